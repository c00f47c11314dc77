/*
 * Plays H.264 out one PES late. ISDBT_VideoControl_DataCallbackProcessor keeps the newest PES in a
 * backup buffer and, when the next one brings its PTS, passes the kept NAL units to
 * VideoControl_FrameProcessing with the time between the two spread over the slices. Slices go to
 * the VideoFrame handler and the recording index. An SPS must pass a check made with the bit
 * reader in the second half before it is paired with a PPS for VideoInit. Backup and index are
 * file-wide rather than per processor, so two video processors at once would overwrite each
 * other's state.
 */
#include "mediadata/VideoControl.h"

#include <string.h>

#include "mediadata/SdRecorder.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

// Set by the PMT monitor when it restarts the streams.
uint8_t g_bVideoForceDiscontinuity;

namespace {

#define VIDEO_TRACE(...) DebugPolicy_Trace(QE_MEDIADATA, __FILE__, __LINE__, __VA_ARGS__)

// PES backup: frames are delivered from here, in place, when the next PES arrives.
uint8_t g_pVideoPESBackupBuffer[VIDEO_PES_BACKUP_SIZE];
uint32_t g_nVideoPESBackupBufferLength;
uint32_t g_nVideoPESBackupPTS;
uint32_t g_nPTS_MSB3Bytes_ForRecord;
uint32_t g_nVideoPESBackupDTS;
// Number of slices in the waiting PES, the divisor for the time step between its frames.
uint8_t g_nVideoPESBackupFrameCount;
uint8_t g_nVideoPESBackupDiscontinuity;
uint32_t g_nTsPacketNumberBackup;
uint32_t g_nStartTsIndexBackup_ForRecord;
uint32_t g_nEndTsIndexBackup_ForRecord;

// Recording index (milliseconds).
uint32_t g_nStartPts;
uint32_t g_nTPI;
uint32_t g_nStartTime_Msb3Bytes;
// Time of the last slice fed. A discontinuity ends the open section here, not at the new slice's
// time.
uint32_t g_nPrevStartPts_BeforeDiscontinuous;
uint32_t g_nPrevTPI_BeforeDiscontinuous;
uint32_t g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous;
// 0 means that no IDR slice has been fed yet; until one is, no section opens.
uint32_t g_nPrevIFramePts;
// Despite its name a running total: the time from the first IDR slice to the latest one, with
// backward jumps taken out.
uint32_t g_nIFrameGap;
// Last time before and first time after a backward jump. The Mai pair corrects the section
// duration and the Moi pair the I-frame time. They are kept apart because each is used up at a
// different moment.
uint32_t g_nBackupLastPtsAtTheWrapAround_ForMai;
uint32_t g_nBackupFirstPtsAtTheWrapAround_ForMai;
uint32_t g_nBackupLastPtsAtTheWrapAround_ForMoi;
uint32_t g_nBackupFirstPtsAtTheWrapAround_ForMoi;

const uint32_t kOneSecond = 45000;             // 45 kHz units
// About 66 ms per frame, used when the distance between two PTS values says nothing about the
// frame rate.
const uint32_t kDiscontinuityFrameDuration = 3000;
// Compared with the whole NAL unit, start code and header included.
const uint32_t kMaxParamSetLength = 100;

OSDriver* os() { return TansyBase_GetOSDriver(); }
// Valid only for processors made by ISDBT_VideoControl_CreateVideoInfo, which places a
// VideoParamSets behind the common head.
VideoParamSets* sets(EsProcessor* p) { return static_cast<VideoParamSets*>(p->specificInfo); }

void clearRecordingIndex() {
    g_nStartPts = g_nTPI = g_nStartTime_Msb3Bytes = 0;
    g_nPrevStartPts_BeforeDiscontinuous = g_nPrevTPI_BeforeDiscontinuous = 0;
    g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous = 0;
    g_nPrevIFramePts = g_nIFrameGap = 0;
    g_nBackupLastPtsAtTheWrapAround_ForMai = g_nBackupFirstPtsAtTheWrapAround_ForMai = 0;
    g_nBackupLastPtsAtTheWrapAround_ForMoi = g_nBackupFirstPtsAtTheWrapAround_ForMoi = 0;
    g_nBackupPts = 0;
}

// Leaves g_bVideoForceDiscontinuity alone, because the data callback reads that flag after this
// call to mark the PES it is about to store.
void clearBackup() {
    memset(g_pVideoPESBackupBuffer, 0, sizeof g_pVideoPESBackupBuffer);
    g_nVideoPESBackupBufferLength = 0;
    g_nVideoPESBackupFrameCount = 0;
    g_nVideoPESBackupPTS = 0;
    g_nPTS_MSB3Bytes_ForRecord = 0;
    g_nVideoPESBackupDTS = 0;
    g_nVideoPESBackupDiscontinuity = 0;
}

// Offset of the next 00 00 01 at or after `from`, or `len` when there is none.
uint32_t findStartCode(const uint8_t* b, uint32_t len, uint32_t from) {
    // Written as i + 2 < len so that buffers shorter than three bytes cannot underflow the bound.
    for (uint32_t i = from; i + 2 < len; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
    }
    return len;
}

// Hands fn each NAL unit with its start code in front, so the NAL header is at nal[3]. Bytes
// before the first start code are skipped. With four-byte start codes the extra leading zero ends
// up at the tail of the previous unit, which is why FrameProcessing trims one trailing zero.
template <typename Fn>
void forEachNal(uint8_t* b, uint32_t len, Fn fn) {
    uint32_t start = findStartCode(b, len, 0);
    while (start < len) {
        // Searching from start + 3 steps over the current start code; otherwise the same one would
        // be found forever.
        uint32_t next = findStartCode(b, len, start + 3);
        fn(b + start, next - start);
        start = next;
    }
}

// Turns milliseconds into units of 512 ticks of a 90 kHz clock, rounding down: 1000 ms gives 90000
// >> 9 = 175.
uint32_t sectionTicks(uint32_t ms) { return (ms * 90) >> 9; }

// Keeps the recording index for one slice at time t in milliseconds. The first IDR slice opens a
// section, a forward discontinuity closes it and starts another, and each IDR slice adds an
// I-frame entry. Times of 0 serve as "not set" throughout.
void feedRecordingIndex(int nalType, uint32_t t, uint8_t disc, uint32_t lastPacketIndex) {
    if (lastPacketIndex == 0 || SdRecorder_GetState() != 1 || SdRecorder_GetOperation() != 0) {
        // The recording has stopped or this slice has no packet index. An open section is written
        // out first; the I-frame state stays until the next such call, which finds no open section
        // and clears everything.
        if (g_nStartPts != 0) {
            SdRecorder_insertSECEntry(1, g_nTPI, g_nStartTime_Msb3Bytes, sectionTicks(t - g_nStartPts));
            SdRecorder_WriteInformation();
            g_nStartPts = g_nTPI = g_nStartTime_Msb3Bytes = 0;
            g_nPrevStartPts_BeforeDiscontinuous = g_nPrevTPI_BeforeDiscontinuous = 0;
            g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous = 0;
        } else {
            clearRecordingIndex();
        }
        return;
    }
    g_nBackupPts = t;
    if (g_nPrevIFramePts != 0) {
        uint32_t p = g_nPrevStartPts_BeforeDiscontinuous;
        // Forward jump: the section ends at the last slice before it and the hole gets its own
        // entry of kind 3. With start 1000, p 5000 and t 8000 the entries last sectionTicks(4000)
        // = 703 and sectionTicks(3000) = 527, and the new section starts at 8000.
        if (disc && t > p) {
            uint32_t duration;
            if (g_nBackupLastPtsAtTheWrapAround_ForMai != 0 || g_nBackupFirstPtsAtTheWrapAround_ForMai != 0) {
                // Adds the stretches on both sides of an earlier backward jump. With start 9000,
                // last 10000, first 200 and p 700 that is 1000 + 500 = 1500 ms.
                duration = sectionTicks(g_nBackupLastPtsAtTheWrapAround_ForMai - g_nStartPts + p -
                                        g_nBackupFirstPtsAtTheWrapAround_ForMai);
                g_nBackupLastPtsAtTheWrapAround_ForMai = g_nBackupFirstPtsAtTheWrapAround_ForMai = 0;
            } else {
                duration = sectionTicks(p - g_nStartPts);
            }
            SdRecorder_insertSECEntry(1, g_nTPI, g_nStartTime_Msb3Bytes, duration);
            SdRecorder_insertSECEntry(3, g_nPrevTPI_BeforeDiscontinuous, g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous,
                                      sectionTicks(t - p));
            g_nStartPts = t;
            g_nTPI = 0;
            g_nStartTime_Msb3Bytes = 0;
        } else if (disc && t < p) {
            // The clock went backwards, so no entry is written and the section stays open. Both
            // ends of the jump are remembered for the later duration sums.
            g_nBackupLastPtsAtTheWrapAround_ForMai = g_nBackupLastPtsAtTheWrapAround_ForMoi = p;
            g_nBackupFirstPtsAtTheWrapAround_ForMai = g_nBackupFirstPtsAtTheWrapAround_ForMoi = t;
        }
        g_nPrevStartPts_BeforeDiscontinuous = t;
        g_nPrevTPI_BeforeDiscontinuous = 0;
        g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous = 0;
    }
    if (nalType == 5) {
        // The first IDR slice sets the origin, so its I-frame entry carries time 0.
        if (g_nPrevIFramePts == 0) {
            g_nStartPts = t;
            g_nTPI = 0;
            g_nStartTime_Msb3Bytes = 0;
            g_nPrevStartPts_BeforeDiscontinuous = t;
        } else if (g_nBackupLastPtsAtTheWrapAround_ForMoi != 0 || g_nBackupFirstPtsAtTheWrapAround_ForMoi != 0) {
            // Same two-part sum as for the section, measured from the previous IDR slice. The jump
            // is handled above first, so an IDR slice that itself lands on it already finds the
            // pair filled.
            g_nIFrameGap += g_nBackupLastPtsAtTheWrapAround_ForMoi - g_nPrevIFramePts + t -
                            g_nBackupFirstPtsAtTheWrapAround_ForMoi;
            g_nBackupLastPtsAtTheWrapAround_ForMoi = g_nBackupFirstPtsAtTheWrapAround_ForMoi = 0;
        } else {
            g_nIFrameGap += t - g_nPrevIFramePts;
        }
        SdRecorder_insertTSEInfo(lastPacketIndex, 0, 0, g_nIFrameGap);
        g_nPrevIFramePts = t;
    }
    SdRecorder_SetLastTPI(lastPacketIndex);
}

uint8_t* copyParamSet(const uint8_t* nal, uint32_t len) {
    uint8_t* c = static_cast<uint8_t*>(os()->Malloc(len));
    if (c) os()->Memcpy(c, nal, len);
    return c;
}

void freeParamSets(VideoParamSets* v) {
    if (v->sps) os()->Free(v->sps);
    if (v->pps) os()->Free(v->pps);
    v->sps = v->pps = nullptr;
    v->spsLength = v->ppsLength = 0;
}

void freeSps(VideoParamSets* v) {
    if (v->sps) os()->Free(v->sps);
    v->sps = nullptr;
    v->spsLength = 0;
}

void freePps(VideoParamSets* v) {
    if (v->pps) os()->Free(v->pps);
    v->pps = nullptr;
    v->ppsLength = 0;
}

// Decodes the SPS gate on an emulation-free copy; the stored SPS stays as it was sent.
bool spsPassesGate(const uint8_t* nal, uint32_t len) {
    uint8_t* work = static_cast<uint8_t*>(os()->Malloc(len * 2));
    if (!work) return false;
    os()->Memset(work, 0, len * 2);
    os()->Memcpy(work, nal, len);
    // Starts at 4 to leave the three-byte start code and the NAL header untouched.
    uint32_t rbspLen = ISDBT_VideoControl_EBSPtoRBSP(work, len, 4);
    VideoBitReader* r = static_cast<VideoBitReader*>(os()->Malloc(sizeof(VideoBitReader)));
    bool ok = false;
    if (r) {
        ISDBT_VideoControl_bitstream_reset(r, work, rbspLen);
        ok = ISDBT_VideoControl_decode_seq_parameter_set(r) == 1;
        os()->Free(r);
    }
    os()->Free(work);
    return ok;
}

// Does nothing until both sets are present. The sets are freed as soon as VideoInit returns, so a
// handler that needs the bytes later must take its own copy. They are freed without a handler too,
// so each report needs a fresh SPS and PPS.
void reportPairIfComplete(EsProcessor* p, VideoParamSets* v) {
    if (!v->sps || !v->pps) return;
    v->ready = 1;
    MediaDataInterface* m = TansyBase_GetMediaDataInterface();
    if (m && m->VideoInit) m->VideoInit(p->contextA, p->contextB, ES_MEDIA_H264, v, m->user);
    freeParamSets(v);
    v->ready = 0;
}

// Bytes past the end read as zero, so the cache can be filled near the end of the buffer without
// touching memory outside it.
uint32_t load32(const VideoBitReader* r, uint32_t off) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; ++k) v = (v << 8) | (off + k < r->length ? r->buffer[off + k] : 0);
    return v;
}

void refill(VideoBitReader* r) {
    r->cache = load32(r, r->nextOffset);
    r->nextOffset += 4;
    r->bitsLeft = 32;
}

// Bits consumed so far.
uint64_t position(const VideoBitReader* r) { return static_cast<uint64_t>(r->nextOffset) * 8 - r->bitsLeft; }

}  // namespace

uint32_t g_nBackupPts;

// The outputs are written only when a section is open; on a return of 0 they keep the caller's
// values.
int VideoControl_CloseRecordSection(uint32_t* packetIndex, uint32_t* startTimeWord, uint32_t* duration) {
    if (g_nStartPts == 0) return 0;
    *packetIndex = g_nTPI;
    *startTimeWord = g_nStartTime_Msb3Bytes;
    *duration = sectionTicks(g_nBackupPts - g_nStartPts);
    return 1;
}

// Closes only the section. The I-frame time and total stay until feedRecordingIndex next sees a
// slice while nothing is recording.
void VideoControl_ClearRecordSection(void) {
    g_nStartPts = g_nTPI = g_nStartTime_Msb3Bytes = 0;
    g_nPrevStartPts_BeforeDiscontinuous = g_nPrevTPI_BeforeDiscontinuous = 0;
    g_nPrevStartTime_Msb3Bytes_BeforeDiscontinuous = 0;
}

EsProcessor* ISDBT_VideoControl_CreateVideoInfo(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid) {
    // Head and parameter sets share one allocation, so a single Free releases both. The sets' own
    // buffers are separate and must be freed before it.
    uint32_t size = sizeof(EsProcessor) + sizeof(VideoParamSets);
    EsProcessor* p = static_cast<EsProcessor*>(os()->Malloc(size));
    if (!p) {
        VIDEO_TRACE("[QE_MEDIADATA] ISDBT_VideoControl_CreateVideoInfo / info malloc Fail / Error\n\r");
        return nullptr;
    }
    os()->Memset(p, 0, size);
    p->destroy = ISDBT_VideoControl_ClearVideoInfo;
    p->specificInfo = p + 1;
    p->contextA = contextWordA;
    p->contextB = contextWordB;
    p->pid = pid;
    p->type = ES_MEDIA_H264;
    // Drops any PES still waiting from an earlier processor. The recording index is not touched
    // here.
    clearBackup();
    g_nTsPacketNumberBackup = g_nStartTsIndexBackup_ForRecord = g_nEndTsIndexBackup_ForRecord = 0;
    g_bVideoForceDiscontinuity = 0;
    return p;
}

void ISDBT_VideoControl_ClearVideoInfo(EsProcessor* processor) {
    if (!processor) return;
    freeParamSets(sets(processor));
    os()->Free(processor);
}

int ISDBT_VideoControl_AdaptaionFieldCallback(uint16_t pid, TsAdaptationField*, void*) { return pid; }

// Handles one NAL unit by the type in its header: 1 and 5 are slices, 7 is an SPS, 8 is a PPS, and
// others are ignored. Slices are delivered whether or not a parameter set pair has been reported.
void VideoControl_FrameProcessing(EsProcessor* processor, uint8_t* nal, uint32_t nalLength, uint32_t* ptsSlot,
                                  uint32_t, uint8_t* discontinuitySlot, uint32_t frameDuration, uint32_t, uint32_t,
                                  uint32_t lastPacketIndex) {
    if (!processor || !nal || nalLength < 4) return;
    VideoParamSets* v = sets(processor);
    int type = nal[3] & 0x1F;
    if (type == 1 || type == 5) {
        // A slice dropped here does not advance the time slot, so the next slice takes its time.
        if (nalLength < 9 || nalLength > VIDEO_PES_BACKUP_SIZE) return;
        MediaDataInterface* m = TansyBase_GetMediaDataInterface();
        if (m && m->VideoFrame) {
            uint32_t len = nal[nalLength - 1] == 0 ? nalLength - 1 : nalLength;
            // 45 kHz units to milliseconds, rounded down: 90000 gives 2000.
            uint32_t ms = *ptsSlot / 45;
            m->VideoFrame(processor->contextA, processor->contextB, nal, len, ms, ms, *discontinuitySlot, m->user);
            *discontinuitySlot = 0;
        }
        feedRecordingIndex(type, *ptsSlot / 45, *discontinuitySlot, lastPacketIndex);
        *ptsSlot += frameDuration;
        return;
    }
    if (type == 7) {
        // A new SPS also discards the stored PPS, so a pair completes only when a PPS follows its
        // SPS.
        freeParamSets(v);
        if (nalLength > kMaxParamSetLength) {
            VIDEO_TRACE("VideoControl FrameProcessing / sps length is too Big(Over 100Byte) / Error\n");
            return;
        }
        // A refused SPS leaves both slots empty, and a PPS that follows is stored but not
        // reported.
        if (!spsPassesGate(nal, nalLength)) return;
        uint32_t len = nal[nalLength - 1] == 0 ? nalLength - 1 : nalLength;
        v->sps = copyParamSet(nal, len);
        if (!v->sps) {
            VIDEO_TRACE("VideoControl FrameProcessing / specificInfo->sps malloc Fail / Error\n");
            return;
        }
        v->spsLength = len;
        reportPairIfComplete(processor, v);
        return;
    }
    if (type == 8) {
        // A new PPS replaces the stored one; the SPS it pairs with is kept.
        freePps(v);
        if (nalLength > kMaxParamSetLength) {
            // Drops the SPS as well, so the next report needs a new SPS first.
            freeSps(v);
            VIDEO_TRACE("VideoControl FrameProcessing / pps length is too Big(Over 100Byte) / Error\n");
            return;
        }
        uint32_t len = nal[nalLength - 1] == 0 ? nalLength - 1 : nalLength;
        v->pps = copyParamSet(nal, len);
        if (!v->pps) {
            VIDEO_TRACE("VideoControl FrameProcessing / specificInfo->pps malloc Fail / Error\n");
            return;
        }
        v->ppsLength = len;
        reportPairIfComplete(processor, v);
    }
}

// Plays a PES at once instead of holding it for the next PTS. With no following PTS to interpolate
// towards, all its slices carry the same time.
int ISDBT_VideoControl_XSpeedPlayback(uint16_t, uint8_t* data, uint32_t length, PesHeaderInfo* info,
                                      EsProcessor* processor) {
    if (!data || !info || !processor) return 1;
    uint32_t pts = info->PTS;
    uint8_t disc = 0;
    forEachNal(data, length, [&](uint8_t* nal, uint32_t len) {
        // The last packet index of 0 makes feedRecordingIndex treat these slices as not recorded,
        // which closes an open section.
        VideoControl_FrameProcessing(processor, nal, len, &pts, info->PTS_high, &disc, 0, 0, 0, 0);
    });
    return 1;
}

int ISDBT_VideoControl_DataCallbackProcessor(uint16_t pid, uint8_t* data, uint32_t length, void* infoWord, void* user,
                                             uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex) {
    EsProcessor* p = static_cast<EsProcessor*>(user);
    PesHeaderInfo* info = static_cast<PesHeaderInfo*>(infoWord);
    if (!p || !info) return 0;
    if (mode == ES_MODE_RESET) {
        ISDBT_VideoControl_XSpeedPlayback(pid, data, length, info, p);
        // The PES that was waiting is discarded without being delivered.
        g_nVideoPESBackupBufferLength = 0;
        g_nTsPacketNumberBackup = g_nStartTsIndexBackup_ForRecord = g_nEndTsIndexBackup_ForRecord = 0;
        return 0;
    }
    // A PES without a PTS, or too short or too long for the backup, is skipped and the next stored
    // one is marked. The waiting PES stays and can still be played out by the next usable one.
    if (!data || info->PTS_DTS_flags == 0 || length < 10 || length > VIDEO_PES_BACKUP_SIZE) {
        g_bVideoForceDiscontinuity = 1;
        return 0;
    }
    if (g_nVideoPESBackupBufferLength > 0) {
        // Unsigned, so a wrap of the 32-bit count still gives the true distance, while a step
        // backwards becomes a huge value and ends up as a discontinuity.
        uint32_t d = info->PTS - g_nVideoPESBackupPTS;
        if (d < kOneSecond) {
            // With four slices and d = 6000 the step is 1500, so a PES at 90000 delivers at 2000,
            // 2033, 2066 and 2100 ms. The check for a count of 0 also guards the division.
            uint32_t duration = (info->discontinuity || g_nVideoPESBackupFrameCount == 0)
                                    ? kDiscontinuityFrameDuration
                                    : d / g_nVideoPESBackupFrameCount;
            forEachNal(g_pVideoPESBackupBuffer, g_nVideoPESBackupBufferLength, [&](uint8_t* nal, uint32_t len) {
                VideoControl_FrameProcessing(p, nal, len, &g_nVideoPESBackupPTS, g_nPTS_MSB3Bytes_ForRecord,
                                             &g_nVideoPESBackupDiscontinuity, duration, g_nTsPacketNumberBackup,
                                             g_nStartTsIndexBackup_ForRecord, g_nEndTsIndexBackup_ForRecord);
            });
        } else if (d != kOneSecond) {
            g_bVideoForceDiscontinuity = 1;
        }
    }
    // Must come after the playout, because the frames are delivered straight from this buffer.
    clearBackup();
    os()->Memcpy(g_pVideoPESBackupBuffer, data, length);
    g_nVideoPESBackupBufferLength = length;
    g_nTsPacketNumberBackup = mode;
    g_nStartTsIndexBackup_ForRecord = firstPacketIndex;
    g_nEndTsIndexBackup_ForRecord = lastPacketIndex;
    g_nVideoPESBackupPTS = info->PTS;
    g_nPTS_MSB3Bytes_ForRecord = info->PTS_high;
    g_nVideoPESBackupDTS = info->DTS;
    g_nVideoPESBackupDiscontinuity = info->discontinuity ? 1 : 0;
    // Consumed after the PTS check above, so a jump found there marks the very PES that caused it.
    if (g_bVideoForceDiscontinuity) {
        g_bVideoForceDiscontinuity = 0;
        g_nVideoPESBackupDiscontinuity = 1;
    }
    uint8_t slices = 0;
    bool any = false;
    forEachNal(g_pVideoPESBackupBuffer, length, [&](uint8_t* nal, uint32_t len) {
        any = true;
        if (len > 3) {
            int type = nal[3] & 0x1F;
            if (type == 1 || type == 5) ++slices;
        }
    });
    // Without a slice there is no frame to time, so the PES is dropped and the next one stored is
    // marked.
    if (!any || slices == 0) {
        g_nVideoPESBackupBufferLength = 0;
        g_nTsPacketNumberBackup = g_nStartTsIndexBackup_ForRecord = g_nEndTsIndexBackup_ForRecord = 0;
        g_bVideoForceDiscontinuity = 1;
        return 0;
    }
    g_nVideoPESBackupFrameCount = slices;
    return 0;
}

void ISDBT_VideoControl_bitstream_reset(VideoBitReader* r, const uint8_t* buffer, uint32_t length) {
    memset(r, 0, sizeof *r);
    r->buffer = buffer;
    r->length = buffer ? length : 0;
    r->valid = 1;
    r->nextOffset = 0;
    // Needs buffer, length and nextOffset in place, since it loads the first word at once.
    refill(r);
}

// Reads at most 32 bits, most significant first. bitsLeft stays between 1 and 32 after every call,
// because the word is refilled as soon as its last bit is taken.
uint32_t ISDBT_VideoControl_input_get_bits(VideoBitReader* r, uint32_t n) {
    if (n == 0) return 0;
    if (n > 32) n = 32;
    uint32_t v;
    if (n < r->bitsLeft) {
        v = (r->cache >> (r->bitsLeft - n)) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
        r->bitsLeft -= n;
    } else {
        uint32_t have = r->bitsLeft;
        uint32_t hi = have ? (r->cache & (have == 32 ? 0xFFFFFFFFu : ((1u << have) - 1))) : 0;
        uint32_t need = n - have;
        refill(r);
        if (need == 0) {
            v = hi;
        } else {
            // Joins the rest of the old word to the top of the new one: with 4 bits left and n =
            // 10, hi supplies 4 bits, the new word 6, and 26 remain.
            v = static_cast<uint32_t>((static_cast<uint64_t>(hi) << need) | (r->cache >> (32 - need)));
            r->bitsLeft = 32 - need;
        }
    }
    // Reading past the end still returns zeros, but valid stays cleared, so callers can check it
    // once after a series of reads.
    if (position(r) > static_cast<uint64_t>(r->length) * 8) r->valid = 0;
    return v;
}

uint32_t ISDBT_VideoControl_input_get_one_bit(VideoBitReader* r) { return ISDBT_VideoControl_input_get_bits(r, 1); }

// Reads normally and then restores the whole reader, whose reference frame table makes it over a
// kilobyte, so this is costly in a tight loop.
uint32_t ISDBT_VideoControl_input_peek_bits(VideoBitReader* r, uint32_t n) {
    VideoBitReader saved = *r;
    uint32_t v = ISDBT_VideoControl_input_get_bits(r, n);
    uint8_t valid = r->valid;
    *r = saved;
    (void)valid;
    return v;
}

void ISDBT_VideoControl_input_step_bits(VideoBitReader* r, uint32_t n) {
    // Goes in steps of 32 because input_get_bits cuts larger requests down.
    while (n > 0) {
        uint32_t k = n > 32 ? 32 : n;
        ISDBT_VideoControl_input_get_bits(r, k);
        n -= k;
    }
}

// Works because words are loaded at multiples of four bytes, so bitsLeft modulo 8 is the number of
// unread bits in the current byte. With 29 left, aligning skips 5.
int ISDBT_VideoControl_input_byte_aligned(VideoBitReader* r) { return (r->bitsLeft % 8) == 0; }

void ISDBT_VideoControl_input_align_to_next_byte(VideoBitReader* r) {
    ISDBT_VideoControl_input_step_bits(r, r->bitsLeft % 8);
}

uint32_t ISDBT_VideoControl_input_get_byte(VideoBitReader* r) { return ISDBT_VideoControl_input_get_bits(r, 8); }

int ISDBT_VideoControl_more_rbsp_data(VideoBitReader* r) {
    // More data unless only the stop bit and its zero padding remain.
    uint32_t last = r->length;
    while (last > 0 && r->buffer[last - 1] == 0) --last;
    // All zeros means there is no stop bit. It also guarantees that the loop below finds a set bit
    // and ends.
    if (last == 0) return 0;
    uint8_t b = r->buffer[last - 1];
    uint32_t trailing = 0;
    while (!(b & 1)) {
        b >>= 1;
        ++trailing;
    }
    // Bit index of the stop bit: a last non-zero byte of 0xA0 at offset 9 has 5 trailing zeros, so
    // 80 - 1 - 5 = 74.
    uint64_t stopBit = static_cast<uint64_t>(last) * 8 - 1 - trailing;
    return position(r) < stopBit;
}

// Counts leading zeros up to the first 1, then reads as many more bits: 00101 has two zeros and
// the suffix 01, giving 3 + 1 = 4.
uint32_t ISDBT_VideoControl_get_unsigned_exp_golomb(VideoBitReader* r) {
    uint64_t limit = static_cast<uint64_t>(r->length) * 8;
    uint32_t zeros = 0;
    bool one = false;
    while (position(r) < limit && zeros <= 31) {
        if (ISDBT_VideoControl_input_get_one_bit(r)) {
            one = true;
            break;
        }
        ++zeros;
    }
    if (!one || zeros > 31 || position(r) + zeros > limit || !r->valid) {
        // On failure the last good value is returned, so a result may look plausible; only valid
        // tells the difference.
        r->valid = 0;
        return r->lastExpGolomb;
    }
    uint32_t v = static_cast<uint32_t>((1ull << zeros) - 1 + ISDBT_VideoControl_input_get_bits(r, zeros));
    r->lastExpGolomb = v;
    return v;
}

int32_t ISDBT_VideoControl_get_signed_exp_golomb(VideoBitReader* r) {
    uint32_t k = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
    // Codes alternate in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

// Drops each 03 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The output never
// overtakes the input, so it works in place. The return value is the new length, and bytes beyond
// it are stale.
uint32_t ISDBT_VideoControl_EBSPtoRBSP(uint8_t* buffer, uint32_t length, uint32_t start) {
    if (!buffer || start >= length) return length;
    uint32_t out = start, zeros = 0;
    for (uint32_t i = start; i < length; ++i) {
        if (zeros >= 2 && buffer[i] == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = buffer[i] == 0 ? zeros + 1 : 0;
        buffer[out++] = buffer[i];
    }
    return out;
}

int ISDBT_VideoControl_decode_seq_parameter_set(VideoBitReader* r) {
    ISDBT_VideoControl_input_step_bits(r, 32);  // start code and NAL header
    r->profile_idc = ISDBT_VideoControl_input_get_bits(r, 8);
    if (r->profile_idc != 66 && r->profile_idc != 77 && r->profile_idc != 88 && r->profile_idc != 100) return 0;
    ISDBT_VideoControl_input_step_bits(r, 3 + 5);  // constraint flags, reserved
    r->level_idc = ISDBT_VideoControl_input_get_bits(r, 8);
    ISDBT_VideoControl_get_unsigned_exp_golomb(r);  // seq_parameter_set_id
    r->log2_max_frame_num = ISDBT_VideoControl_get_unsigned_exp_golomb(r) + 4;
    if (r->log2_max_frame_num > 16) return 0;
    r->MaxFrameNum = 1u << r->log2_max_frame_num;
    r->pic_order_cnt_type = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
    if (r->pic_order_cnt_type == 0) {
        r->log2_max_pic_order_cnt_lsb = ISDBT_VideoControl_get_unsigned_exp_golomb(r) + 4;
        if (r->log2_max_pic_order_cnt_lsb > 16) return 0;
        r->MaxPicOrderCntLsb = 1u << r->log2_max_pic_order_cnt_lsb;
    } else if (r->pic_order_cnt_type == 1) {
        r->delta_pic_order_always_zero_flag = ISDBT_VideoControl_input_get_one_bit(r);
        r->offset_for_non_ref_pic = ISDBT_VideoControl_get_signed_exp_golomb(r);
        r->offset_for_top_to_bottom_field = ISDBT_VideoControl_get_signed_exp_golomb(r);
        r->num_ref_frames_in_pic_order_cnt_cycle = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
        // Keeps the index inside offset_for_ref_frame, which has 256 entries.
        if (r->num_ref_frames_in_pic_order_cnt_cycle > 255) return 0;
        for (uint32_t i = 0; i < r->num_ref_frames_in_pic_order_cnt_cycle && r->valid; ++i)
            r->offset_for_ref_frame[i] = ISDBT_VideoControl_get_signed_exp_golomb(r);
    }
    r->num_ref_frames = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
    if (r->num_ref_frames < 1 || r->num_ref_frames > 16) return 0;
    r->gaps_in_frame_num_value_allowed_flag = ISDBT_VideoControl_input_get_one_bit(r);
    uint32_t w = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
    // The coded value is the width in macroblocks minus one, so 9 to 21 admits 160 to 352 pixels.
    if (w < 9 || w > 21) return 0;
    r->pic_width_in_mbs = w + 1;
    r->pic_width = r->pic_width_in_mbs * 16;
    uint32_t h = ISDBT_VideoControl_get_unsigned_exp_golomb(r);
    if (h < 4 || h > 17) return 0;
    r->pic_height_in_map_units = h + 1;
    // Catches any read past the end above, where a repeated old value could have passed the range
    // checks. Fields after the height are not read.
    return r->valid ? 1 : 0;
}
