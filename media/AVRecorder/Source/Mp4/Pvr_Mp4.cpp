/*
 * Records H.264 video units and AAC audio blocks into an MP4 file with one video and one audio
 * track. Samples gather in a media buffer, and their offsets, sizes and timestamps in two row
 * tables; when one of these fills up, the media is appended to the mdat box of the output and the
 * tables are split into side files, one per column. Stopping with complete set to 1 patches the
 * mdat size and writes moov behind the media, copying the columns in as the sample tables. Callers
 * start, record and stop through a Pvr_Handle, and stopping destroys the handle whatever the
 * result. The handle's lock serialises recording, stopping and the size query, while a global list
 * tells live handles from other pointers.
 */
#include "Pvr_Mp4.h"

#include <pthread.h>
#include <string.h>

#include <vector>

#include "Porting/PAVIX_PG.h"

#define FW_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_FILE_WRITER, sev, fmt, ##__VA_ARGS__)

namespace {

// A video row is four 32-bit words and an audio row three. appendColumn addresses the words by
// index, so a change in a row's layout must be made in Pvr_Mp4_Receive_PreData and
// Mp4_Receive_FilSave together.
const uint32_t kVideoEntrySize = 16;
const uint32_t kAudioEntrySize = 12;
const uint32_t kFtypSize = 24;
// The mdat header starts right after the 24 bytes of ftyp and takes 8 bytes itself, so the first
// media byte lies at 24 + 8 = 32. Chunk offsets and the position of moov are both counted from
// that 32.
const uint32_t kMdatOffset = 24;
const uint32_t kDataOffset = 32;
// The 16 extra bytes hold the suffix: the longest one, _IFrame.dat, needs 11 characters plus the
// terminator.
const size_t kSideNameSize = PVR_PATH_SIZE + 16;

// Side files, by suffix.
enum Side { VP, VTS, IFRAME, VS, STS, SS, SP, S, STTS, SIDE_COUNT };
// Indexed by Side, so the order must match the enum.
const char* const kSideFormat[SIDE_COUNT] = {"%s_vP.dat", "%s_vTS.dat", "%s_IFrame.dat", "%s_vS.dat", "%s_sTS.dat",
                                             "%s_sS.dat", "%s_sP.dat",  "%s_s.dat",      "%s_Stts.dat"};

// The position in this table is the sampling frequency index that goes into the
// AudioSpecificConfig, so entries must not be reordered: 44100 is index 4.
const int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

}  // namespace

// State of one recording. mediaBytes, videoEntries and audioEntries describe what is buffered and
// return to 0 at a flush; mediaDataSize, videoSamples and audioSamples run over the whole
// recording, which keeps chunk offsets and sync numbers absolute. trackDuration belongs to the
// track whose stts was computed last, which is why the video value is saved in videoDuration
// before audio is processed.
struct Mp4CreateContext {
    int videoFlushCount;
    int audioFlushCount;
    uint8_t* mediaBuffer;
    uint32_t mediaBytes;
    uint8_t* videoTable;
    uint32_t videoEntries;
    uint8_t* audioTable;
    uint32_t audioEntries;
    uint32_t videoSamples;
    uint32_t audioSamples;
    uint32_t mediaDataSize;
    uint32_t firstVideoTs, lastVideoTs, firstAudioTs, lastAudioTs;
    int width, height;
    uint32_t creationTime;
    uint32_t timescale;
    uint32_t trackDuration;
    uint32_t videoDuration;
    char path[PVR_PATH_SIZE];
    FILE* output;
    uint32_t boxSize;
    uint32_t moovSizeAfterVideo;
    uint16_t spsLength, ppsLength;
    uint8_t* paramSets;  // [len16][SPS][0x01][len16][PPS]
    uint8_t profile[3];
    int32_t sampleRate;
    uint16_t channels;
    uint16_t audioSpecificConfig;
    int state;
    uint32_t maxFileSize;
    uint64_t estimatedFileSize;
    uint64_t audioDataBytes, videoDataBytes, infoBytes;
    int clusterSize;
};

// What callers hold. firstIdr is 1 once an IDR unit has been let through and goes back to 0 at a
// video call of kind 0 or 2; while it is 0, non-IDR slices are dropped. ctx is null before setup
// is finished and again after stopping, and Pvr_IsValidHandle relies on that.
struct Pvr_Handle {
    int32_t reserved;
    uint8_t firstIdr;
    uint8_t type;
    Mp4CreateContext* ctx;
    PAVIX_Lock lock;
    Pvr_Handle* nextLive;
};

namespace {

// Live handles, so that a stale or foreign pointer is told apart from a recording.
pthread_mutex_t gHandlesLock = PTHREAD_MUTEX_INITIALIZER;
// Head of a singly linked list through nextLive; both are read and changed under gHandlesLock.
Pvr_Handle* gHandles = nullptr;

void sideName(const Mp4CreateContext* c, Side s, char* out) { snprintf(out, kSideNameSize, kSideFormat[s], c->path); }

void put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t t[4];
    intTochar(v, t);
    b.insert(b.end(), t, t + 4);
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    uint8_t t[2];
    shortTochar(v, t);
    b.insert(b.end(), t, t + 2);
}
void put8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void putZero(std::vector<uint8_t>& b, size_t n) { b.insert(b.end(), n, 0); }
void putBytes(std::vector<uint8_t>& b, const void* p, size_t n) {
    b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n);
}
// The size counts the 8 header bytes as well as the content, as MP4 boxes require.
void putHeader(std::vector<uint8_t>& b, uint32_t size, const char* type) {
    put32(b, size);
    putBytes(b, type, 4);
}
void putFullBox(std::vector<uint8_t>& b, uint8_t version, uint32_t flags) {
    uint8_t t[4];
    Make_FullBox(version, flags, t);
    putBytes(b, t, 4);
}
void putMatrix(std::vector<uint8_t>& b) {
    uint8_t m[36];
    Write_Matrix(m);
    putBytes(b, m, 36);
}

bool writeAll(FILE* f, const void* data, size_t n) {
    // Nothing to write counts as success, so a flush with an empty table or no sync samples in it
    // does not fail.
    if (n == 0) return true;
    if (PAVIX_PG_FileWrite(f, data, n) != n) {
        FW_TRACE(PAVIX_SEV_FATL, "file operation writing failed");
        return false;
    }
    return true;
}

// Appends one column of big-endian words to a side file.
bool appendColumn(const Mp4CreateContext* c, Side s, const uint8_t* table, uint32_t entries, uint32_t entrySize,
                  uint32_t field, bool skipZero) {
    char name[kSideNameSize];
    sideName(c, s, name);
    // Append mode lets successive flushes build up one continuous column over the whole recording.
    FILE* f = PAVIX_PG_FileOpen(name, PAVIX_FILE_APPEND, 0);
    if (f == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "Mp4_Receive_FilSave file open Err ");
        return false;
    }
    std::vector<uint8_t> words;
    words.reserve((size_t)entries * 4);
    for (uint32_t i = 0; i < entries; i++) {
        const uint8_t* w = table + (size_t)i * entrySize + field * 4;
        // Used for the sync column, where non-IDR samples hold 0. With IDR units at samples 1 and
        // 31 the rows read 1, 0, ..., 31 and the file receives just the words 1 and 31, which is
        // the form stss wants.
        if (skipZero && charArrToInt(w, 0) == 0) continue;
        putBytes(words, w, 4);
    }
    bool ok = writeAll(f, words.data(), words.size());
    // Buffered bytes may reach the file only at fclose, so its failure counts as a failed write.
    if (fclose(f) != 0) ok = false;
    return ok;
}

// Empties the buffers: each table column goes to the end of its side file and the media to the end
// of the output. Returns 0 on failure; during recording that leads to PVR_STATE_DATA_ERROR, after
// which further samples are refused.
int Mp4_Receive_FilSave(Mp4CreateContext* c) {
    if (c->videoTable == nullptr || c->mediaBuffer == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Record_Mp4_Receive_FilSave() Memory NULL");
        return 0;
    }
    // Video table: {offset, timestamp, sync number, size}.
    if (!appendColumn(c, VP, c->videoTable, c->videoEntries, kVideoEntrySize, 0, false) ||
        !appendColumn(c, VTS, c->videoTable, c->videoEntries, kVideoEntrySize, 1, false) ||
        !appendColumn(c, IFRAME, c->videoTable, c->videoEntries, kVideoEntrySize, 2, true) ||
        !appendColumn(c, VS, c->videoTable, c->videoEntries, kVideoEntrySize, 3, false))
        return 0;
    if (c->mediaBytes > 0) {
        if (c->output == nullptr || fseek(c->output, 0, SEEK_END) != 0 ||
            !writeAll(c->output, c->mediaBuffer, c->mediaBytes))
            return 0;
    }
    // The counters are reset once the video columns and media are written, so the next sample
    // starts again at the front of the buffers. The running totals stay as they are.
    c->videoFlushCount++;
    c->mediaBytes = 0;
    c->videoEntries = 0;
    // The audio table exists from the first audio sample on.
    if (c->audioTable != nullptr) {
        if (!appendColumn(c, STS, c->audioTable, c->audioEntries, kAudioEntrySize, 0, false) ||
            !appendColumn(c, SS, c->audioTable, c->audioEntries, kAudioEntrySize, 1, false) ||
            !appendColumn(c, SP, c->audioTable, c->audioEntries, kAudioEntrySize, 2, false))
            return 0;
        // The table stays allocated after a flush. Its being non-null also marks that firstAudioTs
        // is already set, so freeing it here would make a later block overwrite that start time.
        c->audioEntries = 0;
        c->audioFlushCount++;
    }
    return 1;
}

void freeBuffers(Mp4CreateContext* c) {
    PAVIX_PG_Free(c->mediaBuffer);
    PAVIX_PG_Free(c->videoTable);
    PAVIX_PG_Free(c->audioTable);
    // Both Pvr_Mp4_Receive_Complete and Mp4CreateDeInit call this, so the pointers are cleared to
    // keep the second call from releasing the same memory twice.
    c->mediaBuffer = c->videoTable = c->audioTable = nullptr;
}

bool writeFtypAndMdatHeader(Mp4CreateContext* c) {
    std::vector<uint8_t> b;
    putHeader(b, kFtypSize, "ftyp");
    putBytes(b, "isom", 4);
    put32(b, 0);
    putBytes(b, "isom", 4);
    putBytes(b, "mp41", 4);
    // The media size is not known yet, so 0 stands here until Pvr_Mp4_Receive_Complete overwrites
    // this header in place. These 8 bytes bring the file to kDataOffset.
    putHeader(b, 0, "mdat");
    return writeAll(c->output, b.data(), b.size());
}

// The low five bits of the first byte are the NAL unit type, and 5 is an IDR slice. The unit must
// therefore come without a start code, and the caller must have made sure that there is at least
// one byte.
bool isIdr(const uint8_t* data) { return (data[0] & 0x1F) == 5; }

int Pvr_Mp4_Receive_PreData(Mp4CreateContext* c, int isVideo, const uint8_t* data, uint32_t timestamp,
                            uint32_t length) {
    // Audio ahead of the first stored video sample is dropped, since the output file is created by
    // that video sample. Skipping returns 1 like storing does; 0 is kept for failures that end the
    // recording.
    if (!isVideo && c->videoSamples == 0) return 1;
    if (timestamp == 0) {
        FW_TRACE(PAVIX_SEV_WARN, "Mp4_Receive_PreData TimeStamp Err ");
        return 1;
    }
    if (data == nullptr || length == 0 || length > PVR_MAX_SAMPLE_SIZE) {
        FW_TRACE(PAVIX_SEV_FATL, "Mp4_Receive_PreData TimeStamp Err 2");
        return 1;
    }
    // The file starts with an IDR unit; anything before it has nowhere to go.
    if (isVideo && c->videoSamples == 0 && !isIdr(data)) return 1;
    // Buffers are allocated on the first sample that passes the checks above. The null test on
    // mediaBuffer stands for both allocations, so if the table cannot be had the media buffer is
    // given back too; otherwise a later call would go on without a table.
    if (c->mediaBuffer == nullptr) {
        c->mediaBuffer = (uint8_t*)PAVIX_PG_Malloc(PVR_MEDIA_BUFFER_SIZE);
        if (c->mediaBuffer == nullptr) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Record_cVDataBuf Memory NULL");
            return 0;
        }
        c->videoTable = (uint8_t*)PAVIX_PG_Malloc(PVR_TABLE_BUFFER_SIZE);
        if (c->videoTable == nullptr) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Record_cVInfoBuf Memory NULL");
            PAVIX_PG_Free(c->mediaBuffer);
            c->mediaBuffer = nullptr;
            return 0;
        }
    }
    // Room is checked for the media and for both tables, whichever kind of sample arrives, and one
    // full buffer flushes everything. The copies below need length + 4 bytes for video, so
    // PVR_MAX_SAMPLE_SIZE + 4 has to fit into an emptied media buffer.
    if (c->mediaBytes + length + 22 > PVR_MEDIA_BUFFER_SIZE || c->videoEntries * kVideoEntrySize + 20 >= PVR_TABLE_BUFFER_SIZE ||
        c->audioEntries * kAudioEntrySize + 12 > PVR_TABLE_BUFFER_SIZE) {
        if (!Mp4_Receive_FilSave(c)) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Mp4_Receive Fail FilSave V Save");
            return 0;
        }
    }
    // The caller's limit applies up to PVR_MAX_MP4_SIZE, which caps it.
    uint64_t limit = c->maxFileSize < PVR_MAX_MP4_SIZE ? c->maxFileSize : PVR_MAX_MP4_SIZE;
    if (isVideo) {
        bool idr = isIdr(data);
        if (c->videoSamples == 0) {
            // The output is created with the first IDR unit and not at start, so a recording that
            // receives no usable video creates no output file.
            c->output = PAVIX_PG_FileOpen(c->path, PAVIX_FILE_CREATE, 0);
            if (c->output == nullptr) {
                FW_TRACE(PAVIX_SEV_FATL, "mp4 file open failed");
                return 0;
            }
            if (!writeFtypAndMdatHeader(c)) return 0;
            c->firstVideoTs = timestamp;
        }
        c->videoDataBytes += length;
        c->infoBytes += kVideoEntrySize;
        // The estimate adds 16 bytes of table data to the payload, so a 1000-byte unit counts as
        // 1016. Audio adds 12 per block in the same way.
        c->estimatedFileSize += (uint64_t)length + 16;
        if (c->estimatedFileSize > limit) {
            // Reaching the limit is not a failure: the sample is left out, 1 is returned and the
            // state tells the caller to stop. What was stored before can still be completed into a
            // playable file.
            c->state = PVR_STATE_SIZE_LIMIT;
            FW_TRACE(PAVIX_SEV_IMPT, "DEBG_DAZ_Mp4_Receive_PreData Recode Stop ");
            return 1;
        }
        uint8_t* e = c->videoTable + (size_t)c->videoEntries * kVideoEntrySize;
        // mediaDataSize is read before this sample is added, so it gives the sample's own start. A
        // first unit of 1000 bytes gets offset 32 and size 1004, and the next sample, video or
        // audio, gets offset 1036.
        intTochar(c->mediaDataSize + kDataOffset, e);
        intTochar(timestamp, e + 4);
        // Sync samples are numbered from 1 in MP4, which leaves 0 free to mean that this sample is
        // not one.
        intTochar(idr ? c->videoSamples + 1 : 0, e + 8);
        intTochar(length + 4, e + 12);
        c->videoEntries++;
        c->lastVideoTs = timestamp;
        // MP4 stores a NAL unit behind its length instead of a start code. The prefix is 4 bytes,
        // big-endian, and must agree with the length size announced in avcC; the size in the row
        // includes it.
        intTochar(length, c->mediaBuffer + c->mediaBytes);
        memcpy(c->mediaBuffer + c->mediaBytes + 4, data, length);
        c->mediaBytes += length + 4;
        c->mediaDataSize += length + 4;
        c->videoSamples++;
    } else {
        if (c->audioTable == nullptr) {
            c->audioTable = (uint8_t*)PAVIX_PG_Malloc(PVR_TABLE_BUFFER_SIZE);
            if (c->audioTable == nullptr) {
                FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Record_cAInfoBuf Memory NULL");
                return 0;
            }
            // Runs once per recording, because the table is kept until completion.
            c->firstAudioTs = timestamp;
        }
        c->estimatedFileSize += (uint64_t)length + 12;
        c->audioDataBytes += length;
        c->infoBytes += kAudioEntrySize;
        if (c->estimatedFileSize > limit) {
            c->state = PVR_STATE_SIZE_LIMIT;
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Mp4_Receive_PreData Recode Stop ");
            return 1;
        }
        // Audio rows are ordered {timestamp, size, offset}, unlike the video rows. The block goes
        // into the buffer without a length prefix, so its size in the row is the plain length.
        uint8_t* e = c->audioTable + (size_t)c->audioEntries * kAudioEntrySize;
        intTochar(timestamp, e);
        intTochar(length, e + 4);
        intTochar(c->mediaDataSize + kDataOffset, e + 8);
        c->audioEntries++;
        c->lastAudioTs = timestamp;
        memcpy(c->mediaBuffer + c->mediaBytes, data, length);
        c->mediaBytes += length;
        c->mediaDataSize += length;
        c->audioSamples++;
    }
    return 1;
}

// Reads a whole side file of big-endian words.
bool readWords(const char* name, std::vector<uint32_t>& out) {
    FILE* f = PAVIX_PG_FileOpen(name, PAVIX_FILE_RW, 0);
    if (f == nullptr) return false;
    long size = PAVIX_PG_FileSize(f);
    std::vector<uint8_t> raw((size_t)(size > 0 ? size : 0));
    // A size that is not a multiple of 4 means a word was cut off, and the column is rejected as a
    // whole.
    bool ok = size >= 0 && (size % 4) == 0 && PAVIX_PG_FileRead(f, raw.data(), raw.size()) == raw.size();
    PAVIX_PG_FileClose(f);
    if (!ok) return false;
    out.resize(raw.size() / 4);
    for (size_t i = 0; i < out.size(); i++) out[i] = charArrToInt(raw.data(), (uint32_t)(i * 4));
    return true;
}

// Returns -1 when the file cannot be opened, which callers tell apart from an empty column of size
// 0.
long sideSize(const Mp4CreateContext* c, Side s) {
    char name[kSideNameSize];
    sideName(c, s, name);
    FILE* f = PAVIX_PG_FileOpen(name, PAVIX_FILE_RW, 0);
    if (f == nullptr) return -1;
    long size = PAVIX_PG_FileSize(f);
    PAVIX_PG_FileClose(f);
    return size;
}

void removeSide(const Mp4CreateContext* c, Side s) {
    char name[kSideNameSize];
    sideName(c, s, name);
    PAVIX_PG_RemoveFile(name, 0);
}

// Writes the track's stts entries to the side file and returns their number (0 on failure).
uint32_t CalcSttsEntryCount(Mp4CreateContext* c, int isVideo) {
    // The timestamp column is read whole, since a sample's duration follows from its neighbours.
    // Besides writing the entries this sets trackDuration, which buildTrakHead reads, so it must
    // run for a track right before that track is written.
    char name[kSideNameSize];
    sideName(c, isVideo ? VTS : STS, name);
    std::vector<uint32_t> ts;
    if (!readWords(name, ts)) {
        FW_TRACE(PAVIX_SEV_FATL, "DEBG_CalcSttsEntryCount cannot open Prefile");
        return 0;
    }
    uint32_t duration = 0;
    // The first walk has no output array and just counts, so the second can fill an array of
    // exactly that size. A track without timestamps yields 0 entries, which the caller treats as
    // failure.
    uint32_t needed = Pvr_Mp4_WalkStts(ts.data(), (uint32_t)ts.size(), isVideo, c->firstAudioTs, c->firstVideoTs,
                                       nullptr, 0, &duration);
    std::vector<Pvr_SttsEntry> entries(needed);
    Pvr_Mp4_WalkStts(ts.data(), (uint32_t)ts.size(), isVideo, c->firstAudioTs, c->firstVideoTs, entries.data(),
                     needed, &duration);
    char sttsName[kSideNameSize];
    sideName(c, STTS, sttsName);
    // Both tracks use this same side file, so the video trak must have been written, and the file
    // consumed by copySide, before the audio entries are computed.
    FILE* f = PAVIX_PG_FileOpen(sttsName, PAVIX_FILE_CREATE, 0);
    if (f == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "DEBG_CalcSttsEntryCount cannot open Prefile");
        return 0;
    }
    std::vector<uint8_t> b;
    for (const Pvr_SttsEntry& e : entries) {
        put32(b, e.count);
        put32(b, e.delta);
    }
    bool ok = writeAll(f, b.data(), b.size());
    if (fclose(f) != 0) ok = false;
    if (!ok) return 0;
    PAVIX_PG_RemoveFile(name, 0);
    c->trackDuration = duration;
    return needed;
}

// Copies a side file into the output and removes it; `expected` bytes must be there.
bool copySide(Mp4CreateContext* c, Side s, long expected) {
    char name[kSideNameSize];
    sideName(c, s, name);
    FILE* f = PAVIX_PG_FileOpen(name, PAVIX_FILE_RW, 0);
    if (f == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "DEBG_Mp4FileSaveTrak cannot open Prefile");
        return false;
    }
    long size = PAVIX_PG_FileSize(f);
    // The box header in front of this data was already written with a size derived from the
    // expected count. A file of another length would shift the boxes that follow, so nothing is
    // copied from it.
    bool ok = size == expected;
    std::vector<uint8_t> buf(65536);
    long left = ok ? size : 0;
    while (ok && left > 0) {
        size_t chunk = left < (long)buf.size() ? (size_t)left : buf.size();
        if (PAVIX_PG_FileRead(f, buf.data(), chunk) != chunk) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_Mp4FileSaveTrak cbuf WF_FILEWRITE fail ");
            ok = false;
            break;
        }
        ok = writeAll(c->output, buf.data(), chunk);
        left -= (long)chunk;
    }
    PAVIX_PG_FileClose(f);
    // The side file is removed on failure too; a column can be copied just once.
    PAVIX_PG_RemoveFile(name, 0);
    return ok;
}

// Entry counts and finished box sizes of one track. A box's size precedes its content, so they
// must be known before the first byte of trak is written.
struct Pvr_Mp4_Trak {
    uint32_t sttsEntries, stssEntries, samples;
    uint32_t stsd, stts, stss, stsc, stsz, stco, stbl, minf, mdia, trak;
};

// Adds the sizes up from the innermost boxes outwards, and the constants must match byte for byte
// what buildTrakHead and Mp4FileSaveTrak write. With an SPS of 20 bytes and a PPS of 4, avcC is 43
// and avc1 129, and the 16 bytes of stsd's own header and entry count make 145, the same as 121 +
// 24.
Pvr_Mp4_Trak layoutTrak(const Mp4CreateContext* c, bool video, uint32_t sttsEntries, uint32_t stssEntries) {
    Pvr_Mp4_Trak l = {};
    l.sttsEntries = sttsEntries;
    l.stssEntries = stssEntries;
    l.samples = video ? c->videoSamples : c->audioSamples;
    l.stsd = video ? 121u + c->spsLength + c->ppsLength : 91u;
    l.stts = 16 + 8 * sttsEntries;
    l.stss = video ? 16 + 4 * stssEntries : 0;
    l.stsc = 28;
    l.stsz = 20 + 4 * l.samples;
    l.stco = 16 + 4 * l.samples;
    l.stbl = 8 + l.stsd + l.stts + l.stss + l.stsc + l.stsz + l.stco;
    l.minf = 8 + (video ? 20 : 16) + 36 + l.stbl;
    l.mdia = 8 + 32 + 45 + l.minf;
    l.trak = 8 + 92 + 36 + l.mdia;
    return l;
}

// The trak's boxes down to the stts header.
void buildTrakHead(const Mp4CreateContext* c, bool video, const Pvr_Mp4_Trak& l, std::vector<uint8_t>& b) {
    // Both the track and the media header take this one duration, which works because the movie
    // and the media use the same timescale of 1000.
    uint32_t dur = c->trackDuration;
    putHeader(b, l.trak, "trak");
    putHeader(b, 92, "tkhd");
    putFullBox(b, 0, 0x00000F);
    put32(b, c->creationTime);
    put32(b, c->creationTime);
    // Track 1 is video and track 2 audio; mvhd announces 3 as the next free number.
    put32(b, video ? 1 : 2);
    put32(b, 0);
    put32(b, dur);
    putZero(b, 8);
    put16(b, 0);
    put16(b, 0);
    // Volume in 8.8 fixed point: 0x0100 is full volume for audio, and a video track has 0.
    put16(b, video ? 0 : 0x0100);
    put16(b, 0);
    putMatrix(b);
    // Width and height are 16.16 fixed point, so 1280 is stored as 0x05000000. For the audio track
    // the caller has set both to 0.
    put32(b, (uint32_t)c->width << 16);
    put32(b, (uint32_t)c->height << 16);

    putHeader(b, 36, "edts");
    putHeader(b, 28, "elst");
    putFullBox(b, 0, 0);
    // A single edit plays the whole track from media time 0 at normal speed, so a later start is
    // expressed in stts and not here.
    put32(b, 1);
    put32(b, dur);
    put32(b, 0);
    put16(b, 1);
    put16(b, 0);

    putHeader(b, l.mdia, "mdia");
    putHeader(b, 32, "mdhd");
    putFullBox(b, 0, 0);
    put32(b, c->creationTime);
    put32(b, c->creationTime);
    put32(b, c->timescale);
    put32(b, dur);
    put16(b, 0);
    put16(b, 0);
    putHeader(b, 45, "hdlr");
    putFullBox(b, 0, 0);
    put32(b, 0);
    putBytes(b, video ? "vide" : "soun", 4);
    putZero(b, 12);
    // 13 bytes take in the terminating zero of the 12-letter name, which the fixed hdlr size of 45
    // counts.
    putBytes(b, video ? "VideoHandler" : "SoundHandler", 13);

    putHeader(b, l.minf, "minf");
    if (video) {
        putHeader(b, 20, "vmhd");
        putFullBox(b, 0, 1);
        putZero(b, 8);
    } else {
        putHeader(b, 16, "smhd");
        putFullBox(b, 0, 0);
        putZero(b, 4);
    }
    putHeader(b, 36, "dinf");
    putHeader(b, 28, "dref");
    putFullBox(b, 0, 0);
    put32(b, 1);
    putHeader(b, 12, "url ");
    // Flag 1 says that the media is in this same file, so no location string follows.
    putFullBox(b, 0, 1);

    putHeader(b, l.stbl, "stbl");
    putHeader(b, l.stsd, "stsd");
    putFullBox(b, 0, 0);
    put32(b, 1);
    if (video) {
        uint32_t avcC = 19u + c->spsLength + c->ppsLength;
        putHeader(b, 86 + avcC, "avc1");
        putZero(b, 6);
        put16(b, 1);
        putZero(b, 16);
        put16(b, (uint16_t)c->width);
        put16(b, (uint16_t)c->height);
        // Resolution in 16.16 fixed point, 72 dots per inch in both directions.
        put32(b, 0x00480000);
        put32(b, 0x00480000);
        put32(b, 0);
        put16(b, 1);
        putZero(b, 32);
        put16(b, 0x0018);
        put16(b, 0xFFFF);
        putHeader(b, avcC, "avcC");
        put8(b, 1);
        putBytes(b, c->profile, 3);
        // The upper six bits are reserved ones and the lower two hold the length size minus one:
        // 3, for the 4-byte prefixes that Pvr_Mp4_Receive_PreData writes.
        put8(b, 0xFF);
        // Three reserved ones and a count of one SPS. paramSets continues from here with the SPS
        // length and, after the SPS, the PPS count, so it can be copied in one piece.
        put8(b, 0xE1);
        putBytes(b, c->paramSets, (size_t)c->spsLength + c->ppsLength + 5);
    } else {
        putHeader(b, 75, "mp4a");
        putZero(b, 6);
        put16(b, 1);
        putZero(b, 8);
        put16(b, c->channels);
        put16(b, 16);
        put16(b, 0);
        put16(b, 0);
        put32(b, (uint32_t)c->sampleRate << 16);
        putHeader(b, 39, "esds");
        putFullBox(b, 0, 0);
        put8(b, 3);
        // Descriptor lengths exclude the tag and length bytes. The 25 here are 3 bytes of its own,
        // 15 of the decoder configuration, 4 of the AudioSpecificConfig and 3 of the last
        // descriptor; the 17 below are 13 plus the nested 4.
        put8(b, 25);
        put16(b, 0);
        put8(b, 0);
        put8(b, 4);
        put8(b, 17);
        put8(b, 0x40);
        put8(b, 0x15);
        put8(b, 0x00);
        put16(b, 0x1800);
        put32(b, 0);
        put32(b, 0);
        put8(b, 5);
        put8(b, 2);
        put16(b, c->audioSpecificConfig);
        put8(b, 6);
        put8(b, 1);
        put8(b, 2);
    }
    // The head stops at the entry count, as the entries themselves are copied from the side file
    // next.
    putHeader(b, l.stts, "stts");
    putFullBox(b, 0, 0);
    put32(b, l.sttsEntries);
}

// Writes one trak at `offset`, with moov header and mvhd in front for the video pass.
bool Mp4FileSaveTrak(Mp4CreateContext* c, bool video, const Pvr_Mp4_Trak& l, long offset) {
    if (Mp4_FileSetPos(c->output, offset) != 0) {
        FW_TRACE(PAVIX_SEV_FATL, "file set position value for mp4 is wrong %ld", offset);
        return false;
    }
    std::vector<uint8_t> b;
    if (video) {
        // This size covers the video trak alone, since the audio trak cannot be laid out yet.
        // Pvr_Mp4_Receive_Complete rewrites it once the audio size is known.
        putHeader(b, 8 + 108 + l.trak, "moov");
        putHeader(b, 108, "mvhd");
        putFullBox(b, 0, 0);
        put32(b, c->creationTime);
        put32(b, c->creationTime);
        put32(b, c->timescale);
        put32(b, c->videoDuration);
        put32(b, 0x00010000);
        put16(b, 0x0100);
        putZero(b, 10);
        putMatrix(b);
        putZero(b, 24);
        put32(b, 3);
    }
    buildTrakHead(c, video, l, b);
    if (!writeAll(c->output, b.data(), b.size())) return false;
    // Headers and side files must alternate in the order stts, stss, stsc, stsz, stco, because
    // each write continues where the previous one ended.
    if (!copySide(c, STTS, (long)l.sttsEntries * 8)) return false;
    if (video) {
        std::vector<uint8_t> h;
        putHeader(h, l.stss, "stss");
        putFullBox(h, 0, 0);
        put32(h, l.stssEntries);
        if (!writeAll(c->output, h.data(), h.size()) || !copySide(c, IFRAME, (long)l.stssEntries * 4)) return false;
    }
    std::vector<uint8_t> h;
    putHeader(h, 28, "stsc");
    putFullBox(h, 0, 0);
    // One entry says that from chunk 1 on each chunk holds one sample with description 1. Samples
    // are their own chunks, so audio and video may be interleaved freely and stco needs one offset
    // per sample.
    put32(h, 1);
    put32(h, 1);
    put32(h, 1);
    put32(h, 1);
    putHeader(h, l.stsz, "stsz");
    putFullBox(h, 0, 0);
    // A common size of 0 means that the sizes differ and are listed one by one.
    put32(h, 0);
    put32(h, l.samples);
    if (!writeAll(c->output, h.data(), h.size()) || !copySide(c, video ? VS : SS, (long)l.samples * 4)) return false;
    h.clear();
    putHeader(h, l.stco, "stco");
    putFullBox(h, 0, 0);
    put32(h, l.samples);
    return writeAll(c->output, h.data(), h.size()) && copySide(c, video ? VP : SP, (long)l.samples * 4);
}

// Turns the recording into a finished file. A failed step breaks out of the one-pass loop and
// yields 0, upon which Pvr_StopRecording has the output removed.
int Pvr_Mp4_Receive_Complete(Mp4CreateContext* c, int width, int height) {
    bool ok = false;
    do {
        // Both tracks are required: without video or without audio there is no completed
        // recording.
        if (c->videoSamples == 0 || c->audioSamples == 0 || c->output == nullptr) break;
        // What is still buffered must reach the files first, as the steps below work from the side
        // files alone.
        if (c->videoEntries > 0 || c->audioEntries > 0 || c->mediaBytes > 0) {
            if (!Mp4_Receive_FilSave(c)) {
                FW_TRACE(PAVIX_SEV_FATL, "Mp4_Receive_FilSave for video is failed");
                break;
            }
        }
        freeBuffers(c);
        long stsSize = sideSize(c, STS);
        if (stsSize < 0) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_DAZ_Mp4_Receive_Complete file open Err ");
            break;
        }
        FW_TRACE(PAVIX_SEV_INFO, "Required memory needed for completing recording is %ld kbyte", stsSize / 1024);
        // The distance is taken in whichever direction is positive, as the values are unsigned. At
        // 1000 units per second the limit of 1000000 is about 16 minutes 40 seconds.
        uint32_t gap = c->firstAudioTs > c->firstVideoTs ? c->firstAudioTs - c->firstVideoTs
                                                         : c->firstVideoTs - c->firstAudioTs;
        if (gap > 1000000) {
            FW_TRACE(PAVIX_SEV_FATL, "wrong timestamp");
            break;
        }
        // Fills in the size left at 0 when the file was created; the 8 is the box's own header.
        if (Make_Mp4_BoxHeader(c, "mdat", c->mediaDataSize + 8, kMdatOffset) != 1) {
            FW_TRACE(PAVIX_SEV_FATL, "build mdat size failed");
            break;
        }
        c->state = PVR_STATE_COMPLETING;

        c->width = width;
        c->height = height;
        c->timescale = 1000;
        uint32_t vStts = CalcSttsEntryCount(c, 1);
        long iframeSize = sideSize(c, IFRAME);
        // Each stored sample must have left one 4-byte word in the size and offset columns. This
        // is checked before moov is begun, since layoutTrak derives the box sizes from
        // videoSamples.
        if (vStts == 0 || iframeSize < 0 || sideSize(c, VS) != (long)c->videoSamples * 4 ||
            sideSize(c, VP) != (long)c->videoSamples * 4) {
            FW_TRACE(PAVIX_SEV_FATL, "build trak failed");
            break;
        }
        // The audio pass overwrites trackDuration, while mvhd takes its duration from the video
        // track.
        c->videoDuration = c->trackDuration;
        Pvr_Mp4_Trak vl = layoutTrak(c, true, vStts, (uint32_t)(iframeSize / 4));
        // moov starts directly behind the last media byte.
        if (!Mp4FileSaveTrak(c, true, vl, (long)c->mediaDataSize + kDataOffset)) {
            FW_TRACE(PAVIX_SEV_FATL, "file save trak failed");
            break;
        }
        c->moovSizeAfterVideo = 8 + 108 + vl.trak;

        c->width = 0;
        c->height = 0;
        uint32_t aStts = CalcSttsEntryCount(c, 0);
        if (aStts == 0) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG Complete save FALSE");
            break;
        }
        Pvr_Mp4_Trak al = layoutTrak(c, false, aStts, 0);
        // The moov header is rewritten with the final size, then the audio trak goes directly
        // behind the video trak, at the offset kept in moovSizeAfterVideo.
        if (Make_Mp4_BoxHeader(c, "moov", c->moovSizeAfterVideo + al.trak, (long)c->mediaDataSize + kDataOffset) != 1 ||
            !Mp4FileSaveTrak(c, false, al, (long)c->mediaDataSize + kDataOffset + c->moovSizeAfterVideo)) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG Complete save FALSE");
            break;
        }
        // Flushing here lets a write error turn up while the result can still become a failure.
        if (fflush(c->output) != 0) {
            FW_TRACE(PAVIX_SEV_FATL, "file operation writing failed");
            break;
        }
        ok = true;
    } while (false);
    if (!ok) FW_TRACE(PAVIX_SEV_FATL, "Error occurs while releasing");
    return ok ? 1 : 0;
}

Mp4CreateContext* Mp4CreateInit(const char* path) {
    Mp4CreateContext* c = (Mp4CreateContext*)PAVIX_PG_Malloc(sizeof *c);
    if (c == nullptr) return nullptr;
    // The zeroed context matters: null buffers trigger the first allocations, and a null output
    // marks that no file has been created.
    memset(c, 0, sizeof *c);
    snprintf(c->path, sizeof c->path, "%s", path);
    c->timescale = 1000;
    FW_TRACE(PAVIX_SEV_IMPT, " cluster size is set to %d", c->clusterSize);
    // Creates the side files up front, so that a column without samples is still found as an empty
    // file. STTS lies outside the range because CalcSttsEntryCount creates it. If one cannot be
    // created, those before it are removed again.
    for (int s = VP; s <= S; s++) {
        char name[kSideNameSize];
        sideName(c, (Side)s, name);
        FILE* f = PAVIX_PG_FileOpen(name, PAVIX_FILE_CREATE, 0);
        if (f == nullptr) {
            FW_TRACE(PAVIX_SEV_FATL, "Recoding Start file open Err %s", name);
            for (int r = VP; r < s; r++) removeSide(c, (Side)r);
            PAVIX_PG_Free(c);
            return nullptr;
        }
        PAVIX_PG_FileClose(f);
    }
    return c;
}

// Returns whether the output file was kept.
int Mp4CreateDeInit(Mp4CreateContext* c, int keepOutput) {
    if (c == nullptr) return 0;
    if (c->output) {
        // The last bytes may be written during fclose, so if it fails the file is treated as
        // incomplete and removed below.
        if (fclose(c->output) != 0) keepOutput = 0;
        c->output = nullptr;
    }
    freeBuffers(c);
    PAVIX_PG_Free(c->paramSets);
    const Side order[] = {STTS, VTS, VP, VS, IFRAME, SS, SP, STS, S};
    for (Side s : order) removeSide(c, s);
    if (!keepOutput) PAVIX_PG_RemoveFile(c->path, 0);
    PAVIX_PG_Free(c);
    return keepOutput ? 1 : 0;
}

int Pvr_Mp4_Receive_VideoCodecConfig(Mp4CreateContext* c, const PAVIX_RecVideoConfig* v) {
    // avcC takes the profile bytes from the SPS, whose NAL header comes first.
    if (v->sps == nullptr || v->pps == nullptr || v->spsLength < 4 || v->ppsLength < 1 || v->spsLength > 0xFFFF ||
        v->ppsLength > 0xFFFF)
        return 0;
    // avcC stores these lengths in 16 bits, hence the upper bound checked above.
    c->spsLength = (uint16_t)v->spsLength;
    c->ppsLength = (uint16_t)v->ppsLength;
    // The 5 extra bytes are two 16-bit lengths and the PPS count. With an SPS of 20 bytes and a
    // PPS of 4 the block has 29: length at 0, SPS at 2, the count at 22, length at 23 and PPS at
    // 25.
    size_t n = (size_t)v->spsLength + v->ppsLength + 5;
    c->paramSets = (uint8_t*)PAVIX_PG_Malloc(n);
    if (c->paramSets == nullptr) return 0;
    uint8_t* p = c->paramSets;
    shortTochar(c->spsLength, p);
    memcpy(p + 2, v->sps, c->spsLength);
    p += 2 + c->spsLength;
    *p++ = 0x01;
    shortTochar(c->ppsLength, p);
    memcpy(p + 2, v->pps, c->ppsLength);
    // Skips the NAL header byte; the next three are the profile, the compatibility flags and the
    // level.
    memcpy(c->profile, v->sps + 1, 3);
    return 1;
}

int Pvr_Mp4_Receive_AudioCodecConfig(Mp4CreateContext* c, const PAVIX_RecAudioConfig* a) {
    FW_TRACE(PAVIX_SEV_INFO, "samplerate: %d channel: %d", a->sampleRate, a->channels);
    // The bounds follow the AudioSpecificConfig fields: five bits for the object type, four for
    // the channels, and a rate that has an index in the table.
    if (Pvr_Mp4_SampleRateIndex(a->sampleRate) < 0 || a->channels < 1 || a->channels > 15 || a->objectType == 0 ||
        a->objectType > 31)
        return 0;
    c->sampleRate = a->sampleRate;
    c->channels = (uint16_t)a->channels;
    c->audioSpecificConfig = Pvr_Mp4_AudioSpecificConfig(a->objectType, a->sampleRate, a->channels);
    return 1;
}

// Maps the state to the result for the caller: 0 to go on, 1 when the size limit is reached, 2
// after a data error.
int resultForState(int state) {
    if (state == PVR_STATE_SIZE_LIMIT) {
        FW_TRACE(PAVIX_SEV_FATL, "recordNotify MEMORY_FULL");
        return 1;
    }
    return state == PVR_STATE_DATA_ERROR ? 2 : 0;
}

}  // namespace

extern "C" {

int Pvr_Mp4_SampleRateIndex(int sampleRate) {
    for (int i = 0; i < 13; i++)
        if (kSampleRates[i] == sampleRate) return i;
    return -1;
}

uint16_t Pvr_Mp4_AudioSpecificConfig(int objectType, int sampleRate, int channels) {
    int index = Pvr_Mp4_SampleRateIndex(sampleRate);
    if (index < 0) return 0;
    // Five bits of object type, four of rate index and four of channels, with the low three bits
    // left 0. Object type 2 at 44100 Hz in stereo gives 0x1000 | 0x0200 | 0x0010 = 0x1210.
    return (uint16_t)((objectType << 11) | (index << 7) | ((channels << 3) & 0x7C));
}

uint32_t Pvr_Mp4_WalkStts(const uint32_t* t, uint32_t n, int isVideo, uint32_t firstAudio, uint32_t firstVideo,
                          Pvr_SttsEntry* out, uint32_t max, uint32_t* duration) {
    // Collapses equal sample durations into runs of {count, delta}: c and v are the open run and S
    // is the sum of the durations before the current sample's predecessor is added. When neither
    // track starts later, timestamps 1000, 1040, 1080, 1130 give {2, 40} and {2, 50} and a
    // duration of 180.
    uint32_t emitted = 0;
    auto emit = [&](uint32_t count, uint32_t delta) {
        if (out && emitted < max) out[emitted] = {count, delta};
        // Counts entries even when there is no array or it is full, so a call without output
        // returns the size needed.
        emitted++;
    };
    uint32_t S = 0, c = 0, v = 0;
    bool laterStart = isVideo ? firstAudio < firstVideo : firstAudio > firstVideo;
    // Wraps around when this track starts first, but is used only if laterStart holds.
    uint32_t startDiff = isVideo ? firstVideo - firstAudio : firstAudio - firstVideo;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t d;
        // A timestamp lower than the one before has no usable unsigned difference, so the running
        // total divided by the index takes its place; for the first sample that total is 0.
        if (i + 1 < n)
            d = t[i + 1] >= t[i] ? t[i + 1] - t[i] : (i ? S / i : S);
        else
            d = v;  // the last sample lasts as long as the one before it
        if (i == 0) {
            c = 1;
            v = d;
            continue;
        }
        if (i == 1 && laterStart) {
            // The later track's first sample is given the gap between the two starts as its
            // duration: with video starting at 1000 and audio at 1200, the audio walk emits {1,
            // 200}.
            emit(1, startDiff);
            S += v;
            c = 1;
            continue;
        }
        // A jump of more than 1000000 units is replaced by the running total divided by the index,
        // so one bad timestamp does not stretch the track.
        if (i >= 2 && d > 1000000) d = S / i;
        if (d == v) {
            c++;
            S += v;
        } else {
            emit(c, v);
            S += v;
            c = 1;
            v = d;
        }
    }
    // The last run is still open when the loop ends. Its final duration is not in S yet, which is
    // why v is added to the total below.
    if (n > 0) emit(c, v);
    if (duration) *duration = S + v;
    return emitted;
}

void intTochar(uint32_t value, uint8_t* out) {
    out[0] = (uint8_t)(value >> 24);
    out[1] = (uint8_t)(value >> 16);
    out[2] = (uint8_t)(value >> 8);
    out[3] = (uint8_t)value;
}

void shortTochar(uint16_t value, uint8_t* out) {
    out[0] = (uint8_t)(value >> 8);
    out[1] = (uint8_t)value;
}

uint32_t charArrToInt(const uint8_t* b, uint32_t offset) {
    if (b == nullptr) return 0;
    // The offset counts bytes, not words, which is why readWords passes i * 4.
    b += offset;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

uint16_t int32Toshort(uint32_t value) { return (uint16_t)(value & 0xFFFF); }

void Write_Matrix(uint8_t* out) {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; i++) intTochar(m[i], out + 4 * i);
}

void Write_CreationTime(uint8_t* out) { intTochar(0, out); }

void Make_FullBox(uint8_t version, uint32_t flags, uint8_t* out) {
    out[0] = version;
    out[1] = (uint8_t)(flags >> 16);
    out[2] = (uint8_t)(flags >> 8);
    out[3] = (uint8_t)flags;
}

int Make_Mp4_BoxHeader(Mp4CreateContext* ctx, const char* type, uint32_t size, long offset) {
    if (ctx == nullptr || ctx->output == nullptr || type == nullptr) return 0;
    // An offset of 0 means the current position, so this cannot be used to seek to the start of
    // the file.
    if (offset != 0 && Mp4_FileSetPos(ctx->output, offset) != 0) return 0;
    uint8_t h[8];
    intTochar(size, h);
    memcpy(h + 4, type, 4);
    return writeAll(ctx->output, h, 8) ? 1 : 0;
}

int Mp4_FileSetPos(FILE* file, long offset) { return file ? fseek(file, offset, SEEK_SET) : -1; }

void Mp4_FileRelease(FILE* file) { PAVIX_PG_FileClose(file); }

int Mp4_FileRemove(const char* path) { return PAVIX_PG_RemoveFile(path, 0) == 0 ? 1 : 0; }

// Writes through a heap buffer in chunks of at most PVR_MEDIA_BUFFER_SIZE. The result is the byte
// count of the last chunk attempted, not a total, so it equals the length just for data that fits
// in one chunk.
size_t Mp4_FileWrite(const void* data, size_t length, int reserved, FILE* file) {
    uint8_t* bounce = (uint8_t*)PAVIX_PG_Malloc(PVR_MEDIA_BUFFER_SIZE);
    if (bounce == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "DEBG_FileWrite Mem Fail");
        return 0;
    }
    size_t last = 0;
    const uint8_t* p = (const uint8_t*)data;
    while (length > 0) {
        size_t chunk = length < PVR_MEDIA_BUFFER_SIZE ? length : PVR_MEDIA_BUFFER_SIZE;
        memcpy(bounce, p, chunk);
        last = PAVIX_PG_FileWrite(file, bounce, chunk);
        if (last != chunk) {
            FW_TRACE(PAVIX_SEV_FATL, "DEBG_FileWrite Fail");
            break;
        }
        p += chunk;
        length -= chunk;
    }
    PAVIX_PG_Free(bounce);
    return last;
}

Pvr_Handle* Pvr_AllocateHandle(void) {
    Pvr_Handle* h = (Pvr_Handle*)PAVIX_PG_Malloc(sizeof *h);
    if (h == nullptr) return nullptr;
    // A cleared handle has no context, so it is in the list from here on but does not pass
    // Pvr_IsValidHandle until recording has been set up.
    memset(h, 0, sizeof *h);
    pthread_mutex_lock(&gHandlesLock);
    h->nextLive = gHandles;
    gHandles = h;
    pthread_mutex_unlock(&gHandlesLock);
    return h;
}

void Pvr_DeAllocateHandle(Pvr_Handle* handle) {
    if (handle == nullptr) return;
    pthread_mutex_lock(&gHandlesLock);
    // Walking by the address of the link lets the head of the list be removed like the other
    // elements. The unlinking comes before the release, so the list does not lead to freed memory.
    for (Pvr_Handle** p = &gHandles; *p; p = &(*p)->nextLive) {
        if (*p == handle) {
            *p = handle->nextLive;
            break;
        }
    }
    pthread_mutex_unlock(&gHandlesLock);
    PAVIX_PG_Free(handle);
}

int Pvr_IsValidHandle(const Pvr_Handle* handle) {
    if (handle == nullptr) return 0;
    pthread_mutex_lock(&gHandlesLock);
    bool live = false;
    // The pointer is compared with the live handles and not followed; its fields are read only if
    // it was found.
    for (Pvr_Handle* h = gHandles; h; h = h->nextLive) live |= h == handle;
    pthread_mutex_unlock(&gHandlesLock);
    return live && handle->type >= 1 && handle->type <= 4 && handle->ctx != nullptr;
}

int Pvr_GetState(const Pvr_Handle* handle) {
    return Pvr_IsValidHandle(handle) ? handle->ctx->state : -1;
}

int Pvr_GetRecordedSizes(Pvr_Handle* h, uint64_t* mediaBytes, uint64_t* infoBytes, uint32_t* bufferedBytes) {
    if (!Pvr_IsValidHandle(h)) return 0;
    PAVIX_PG_AcquireLock(h->lock);
    const Mp4CreateContext* c = h->ctx;
    if (mediaBytes) *mediaBytes = c->audioDataBytes + c->videoDataBytes;
    if (infoBytes) *infoBytes = c->infoBytes;
    if (bufferedBytes) *bufferedBytes = c->mediaBytes;
    PAVIX_PG_ReleaseLock(h->lock);
    return 1;
}

int Pvr_SetClusterSize(Pvr_Handle* h, int bytes) {
    if (!Pvr_IsValidHandle(h)) return 0;
    PAVIX_PG_AcquireLock(h->lock);
    h->ctx->clusterSize = bytes;
    PAVIX_PG_ReleaseLock(h->lock);
    return 1;
}

Pvr_Handle* Pvr_StartRecording(const PAVIX_RecCodecConfig* rec, const char* path, uint32_t maxFileSize) {
    if (maxFileSize < PVR_MIN_FILE_SIZE) {
        FW_TRACE(PAVIX_SEV_FATL, "save size is too small %d", (int)maxFileSize);
        return nullptr;
    }
    if (rec == nullptr || path == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "configuration values should be set");
        return nullptr;
    }
    // The context keeps the path in a buffer of PVR_PATH_SIZE including the terminator, and a cut
    // path would lead to another file.
    if (strlen(path) >= PVR_PATH_SIZE) {
        FW_TRACE(PAVIX_SEV_FATL, "file path too long: %zu bytes, at most %d", strlen(path), PVR_PATH_SIZE - 1);
        return nullptr;
    }
    FW_TRACE(PAVIX_SEV_INFO, "start recording");
    Pvr_Handle* h = Pvr_AllocateHandle();
    if (h == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "handle is NULL ");
        return nullptr;
    }
    FW_TRACE(PAVIX_SEV_INFO, "create lock");
    h->lock = PAVIX_PG_CreateLock("PVR");
    if (h->lock == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "return lock is NULL");
        Pvr_DeAllocateHandle(h);
        return nullptr;
    }
    h->type = 4;
    h->ctx = Mp4CreateInit(path);
    if (h->ctx == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "mp4 creation failed");
        PAVIX_PG_DestroyLock(h->lock);
        Pvr_DeAllocateHandle(h);
        return nullptr;
    }
    h->ctx->state = PVR_STATE_ALLOCATED;
    h->ctx->maxFileSize = maxFileSize;
    if (!Pvr_Mp4_Receive_VideoCodecConfig(h->ctx, &rec->video) ||
        !Pvr_Mp4_Receive_AudioCodecConfig(h->ctx, &rec->audio)) {
        FW_TRACE(PAVIX_SEV_FATL, "configuration values should be set");
        // The output has not been opened at this point, so keepOutput is 1: a file that may
        // already exist at this path is left alone while the side files are removed.
        Mp4CreateDeInit(h->ctx, 1);
        PAVIX_PG_DestroyLock(h->lock);
        Pvr_DeAllocateHandle(h);
        return nullptr;
    }
    h->ctx->state = PVR_STATE_CONFIGURED;
    return h;
}

// Takes one sample (kind 1 with flag set) or, with kind 0 or 2 for video, a break in the stream.
// Returns 0 to go on, 1 at the size limit and 2 for an invalid handle or a state that accepts no
// data.
int Pvr_RecordMediaData(Pvr_Handle* h, int kind, const uint8_t* data, uint32_t length, Pvr_MediaInfo info) {
    if (!Pvr_IsValidHandle(h)) return 2;
    PAVIX_PG_AcquireLock(h->lock);
    Mp4CreateContext* c = h->ctx;
    int result;
    if (c->state == PVR_STATE_CONFIGURED) c->state = PVR_STATE_RECORDING;
    if (c->state == PVR_STATE_SIZE_LIMIT) {
        result = 1;
    } else if (c->state != PVR_STATE_RECORDING) {
        result = 2;
    } else if (kind == 1 && info.flag) {
        bool pass = true;
        if (info.isVideo) {
            int nal = data && length ? data[0] & 0x1F : -1;
            // IDR slices pass, and plain slices of type 1 once an IDR has been let through. Other
            // units such as parameter sets are dropped with result 0, as the SPS and PPS were
            // given at start.
            pass = nal == 5 || (nal == 1 && h->firstIdr);
        }
        if (!pass) {
            result = 0;
        } else {
            // data can be read here, because a null or empty video unit got type -1 above and did
            // not pass.
            if (info.isVideo && (data[0] & 0x1F) == 5) h->firstIdr = 1;
            if (!Pvr_Mp4_Receive_PreData(c, info.isVideo, data, info.timestamp, length))
                c->state = PVR_STATE_DATA_ERROR;
            result = resultForState(c->state);
        }
    } else if ((kind == 0 || kind == 2) && info.isVideo) {
        // After a break the following slices would refer to pictures that are not in the file, so
        // video waits for the next IDR unit. Audio goes on being stored.
        h->firstIdr = 0;
        result = resultForState(c->state);
    } else {
        result = 0;
    }
    PAVIX_PG_ReleaseLock(h->lock);
    return result;
}

int Pvr_StopRecording(Pvr_Handle* h, int complete, int width, int height) {
    FW_TRACE(PAVIX_SEV_INFO, "RecordStop");
    if (!Pvr_IsValidHandle(h)) return 0;
    PAVIX_PG_AcquireLock(h->lock);
    Mp4CreateContext* c = h->ctx;
    c->state = PVR_STATE_STOPPING;
    int result = 0;
    // A value of complete other than 1 discards the recording, and so does a failed completion:
    // result stays 0 and Mp4CreateDeInit then removes the output along with the side files.
    if (complete == 1 && Pvr_Mp4_Receive_Complete(c, width, height)) {
        FW_TRACE(PAVIX_SEV_INFO, "Pvr_Mp4_Receive_Complete Suc");
        result = 1;
    } else {
        FW_TRACE(PAVIX_SEV_FATL, "Pvr_Mp4_Receive_Complete Fail");
        c->state = PVR_STATE_DISCARDED;
    }
    // A file that cannot be closed cleanly is not a completed recording.
    if (!Mp4CreateDeInit(c, result) && result) {
        FW_TRACE(PAVIX_SEV_FATL, "Pvr_Mp4_Receive_Complete Fail");
        result = 0;
    }
    // Clearing the context makes Pvr_IsValidHandle reject the handle. The lock must be released
    // before it is destroyed, and the handle that holds it goes last.
    h->ctx = nullptr;
    PAVIX_PG_ReleaseLock(h->lock);
    PAVIX_PG_DestroyLock(h->lock);
    Pvr_DeAllocateHandle(h);
    FW_TRACE(PAVIX_SEV_INFO, "RecordStop is done");
    return result;
}

Pvr_Handle* PAVIX_StartRecording(const PAVIX_RecCodecConfig* ctx, const char* path, uint32_t maxFileSize,
                                 int reserved, int type) {
    // The type is just checked for its range; the handle is given type 4 whichever was asked for.
    if (type < 1 || type > 4) return nullptr;
    return Pvr_StartRecording(ctx, path, maxFileSize);
}

int PAVIX_RecordMediaData(Pvr_Handle* handle, int kind, const uint8_t* data, uint32_t length, uint32_t timestamp,
                          int flag, int isVideo) {
    if (!Pvr_IsValidHandle(handle)) return 2;
    Pvr_MediaInfo info = {timestamp, flag, isVideo};
    return Pvr_RecordMediaData(handle, kind, data, length, info);
}

int PAVIX_StopRecording(Pvr_Handle* handle, int complete, int width, int height) {
    if (handle == nullptr) {
        FW_TRACE(PAVIX_SEV_FATL, "rec handle is null");
        return 0;
    }
    int r = Pvr_StopRecording(handle, complete, width, height);
    if (r == 0) FW_TRACE(PAVIX_SEV_FATL, "Pvr_StopRecording failed");
    return r;
}

}  // extern "C"
