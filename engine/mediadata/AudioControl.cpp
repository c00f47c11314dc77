/*
 * Turns PES payloads holding ADTS audio into single access units with millisecond time stamps and
 * hands them to the AudioInit and AudioFrame slots. Output runs one PES behind: a PES is kept as a
 * backup until the next one with a PTS arrives, since the distance between the two stamps gives
 * the frame duration. ISDBT_AudioControl_DataCallbackProcessor therefore plays the backup out
 * before it stores the new PES. Bytes not yet deliverable wait in the processor's frameBuffer and
 * are joined with the following backup. The backup lives in globals, so one ADTS stream can run at
 * a time.
 */
#include "mediadata/AudioControl.h"

#include <string.h>

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

// Set by the PMT monitor when it restarts the streams.
uint8_t g_bAudioForceDiscontinuity;

namespace {

// PES backup of the ADTS path: the last PES with a PTS and the PTS-less ones that followed it.
uint8_t g_pAudioPESBackupBuffer[AUDIO_PES_BACKUP_SIZE];
// 0 means there is no backup to play out.
uint32_t g_nAudioPESBackupBufferLength;
// In 45 kHz units. playOutBackup advances it by one duration per delivered frame; 0 stands for no
// PTS yet, and storePes then refuses PTS-less data.
uint32_t g_nAudioPESBackupPTS;
uint32_t g_nAudioPESBackupDTS;
// Complete frames in remain plus backup, as counted by storePes; the divisor for the frame
// duration.
uint8_t g_nAudioPESBackupFrameCount;
// Goes out with the first frame of a play-out and is then cleared.
uint8_t g_nAudioPESBackupDiscontinuity;

// Indexed by sampling_frequency_index. parseFull lets only 3 to 8 through (48000 down to 16000),
// which also keeps the 4-bit index inside the table.
const uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

// Duration of a frame when the PES that ends the backup is marked discontinuous (45 kHz).
const uint32_t kDiscontinuityFrameDuration = 1700;
// Two PTS further apart than this (one second in 45 kHz units) do not belong to one stream.
const uint32_t kMaxPtsStep = 45000;

OSDriver* os() { return TansyBase_GetOSDriver(); }

AdtsSpecificInfo* adts(EsProcessor* p) { return static_cast<AdtsSpecificInfo*>(p->specificInfo); }

bool isSync(const uint8_t* b) { return b[0] == 0xFF && (b[1] & 0xF0) == 0xF0; }

// 13 bits spread over three bytes, counting the header itself. Bytes 3 to 5 of 80 19 E2 give 0 +
// (0x19 << 3) + 7 = 207.
uint16_t frameLength(const uint8_t* b) {
    return static_cast<uint16_t>(((b[3] & 0x03) << 11) | (b[4] << 3) | (b[5] >> 5));
}

// Full header check in the order of ISO/IEC 13818-7; 0 when the header is refused.
uint32_t parseFull(const uint8_t* b, AdtsHeader* h) {
    *h = AdtsHeader{};
    h->syncword = static_cast<uint16_t>((b[0] << 4) | (b[1] >> 4));
    h->ID = (b[1] >> 3) & 1;
    h->layer = (b[1] >> 1) & 3;
    h->protection_absent = b[1] & 1;
    h->profile = (b[2] >> 6) & 3;
    h->sampling_frequency_index = (b[2] >> 2) & 0x0F;
    h->private_bit = (b[2] >> 1) & 1;
    h->channel_configuration = static_cast<uint8_t>(((b[2] & 1) << 2) | (b[3] >> 6));
    h->original_copy = (b[3] >> 5) & 1;
    h->home = (b[3] >> 4) & 1;
    h->copyright_identification_bit = (b[3] >> 3) & 1;
    h->copyright_identification_start = (b[3] >> 2) & 1;
    h->frame_length = frameLength(b);
    h->adts_buffer_fullness = static_cast<uint16_t>(((b[5] & 0x1F) << 6) | (b[6] >> 2));
    h->number_of_raw_data_blocks_in_frame = b[6] & 3;
    // The fields are already filled in when a header is refused, so callers must go by the return
    // value.
    if (h->ID != 1 || h->layer != 0 || h->profile >= 3) return 0;
    if (h->sampling_frequency_index < 3 || h->sampling_frequency_index > 8) return 0;
    if (h->frame_length < 9 || h->channel_configuration > 2) return 0;
    // Reads bytes 7 and 8, so a full parse needs 9 readable bytes.
    if (!h->protection_absent) h->crc_check = static_cast<uint16_t>((b[7] << 8) | b[8]);
    return h->protection_absent ? 7 : 9;
}

// Drops remain and backup together and has the next stored PES marked discontinuous. The globals
// are cleared even for a null processor.
void resetPath(EsProcessor* p) {
    if (p && p->specificInfo) adts(p)->remainLength = 0;
    g_nAudioPESBackupBufferLength = 0;
    g_bAudioForceDiscontinuity = 1;
}

// Clears only the remain; unlike resetPath it leaves the backup length as it is.
void dropRemain(AdtsSpecificInfo* s) {
    s->remainLength = 0;
    g_bAudioForceDiscontinuity = 1;
}

// With no output record or no slot set, the call is silently skipped.
void callAudioInit(EsProcessor* p, AdtsSpecificInfo* s) {
    MediaDataInterface* m = TansyBase_GetMediaDataInterface();
    if (m && m->AudioInit) m->AudioInit(p->contextA, p->contextB, ES_MEDIA_AAC_ADTS, &s->audioInit, m->user);
}

void callAudioFrame(EsProcessor* p, uint8_t* au, uint32_t len, uint32_t dtsMs, uint32_t ptsMs, uint8_t disc) {
    MediaDataInterface* m = TansyBase_GetMediaDataInterface();
    if (m && m->AudioFrame) m->AudioFrame(p->contextA, p->contextB, au, len, dtsMs, ptsMs, disc, m->user);
}

// Delivers the backed-up frames now that the next PES tells where they end in time.
// Returns with the frame buffer's remain set (or cleared) for the new PES to be stored.
void playOutBackup(EsProcessor* p, AdtsSpecificInfo* s, const PesHeaderInfo* info) {
    // Three frames and a PTS 2880 later give 960 units per frame, or 21.3 ms. The caller has ruled
    // out a PTS that runs backwards, so the subtraction can't wrap, and a count of 0 never reaches
    // the division.
    uint32_t duration;
    if (info->discontinuity || g_nAudioPESBackupFrameCount == 0)
        duration = kDiscontinuityFrameDuration;
    else
        duration = (info->PTS - g_nAudioPESBackupPTS) / g_nAudioPESBackupFrameCount;

    uint8_t* buf = s->frameBuffer;
    // Fits because the caller has checked remain plus backup against AUDIO_FRAME_BUFFER_SIZE.
    OsDriver_Copy(buf + s->remainLength, g_pAudioPESBackupBuffer, g_nAudioPESBackupBufferLength);
    uint32_t held = s->remainLength + g_nAudioPESBackupBufferLength;
    // Makes the first parse below check the whole header; later frames take the short path of
    // AudioControl_ParsingADTS.
    s->headerParsed = 0;

    const uint8_t* sync = AudioControl_FindSync(buf, held);
    if (!sync) {
        dropRemain(s);
        return;
    }
    if (sync != buf) {
        held -= static_cast<uint32_t>(sync - buf);
        memmove(buf, sync, held);
    }
    // The output gets the format once per play-out, ahead of the frames it applies to.
    if (held > 10) {
        if (AudioControl_ParsingADTS(p, buf, &s->header) == 0) {
            dropRemain(s);
            return;
        }
        s->audioInit.sampleRate = kSampleRates[s->header.sampling_frequency_index];
        s->audioInit.samplingFrequencyIndex = s->header.sampling_frequency_index;
        s->audioInit.channelConfiguration = s->header.channel_configuration;
        callAudioInit(p, s);
    }
    for (;;) {
        // The header bytes always lie inside the frame buffer; what lies past `held` is only
        // trusted once the frame length check below has passed.
        uint32_t hl = AudioControl_ParsingADTS(p, buf, &s->header);
        if (hl == 0) break;
        uint32_t fl = s->header.frame_length;
        // Two bytes past the frame are needed to see the next sync word, so the last frame stays
        // as the remain. With three 200-byte frames held is 600, 400, then 200, and 202 > 200
        // keeps the third.
        if (fl + 2 > held) {
            s->remainLength = held;
            return;
        }
        const uint8_t* next = AudioControl_FindSync(buf + fl, held - fl);
        if (!next) break;
        // 45 units make one millisecond. With flags 2 the DTS goes out as 0.
        uint32_t ptsMs = 0, dtsMs = 0;
        if (info->PTS_DTS_flags == 2) {
            ptsMs = g_nAudioPESBackupPTS / 45;
        } else if (info->PTS_DTS_flags == 3) {
            ptsMs = g_nAudioPESBackupPTS / 45;
            dtsMs = g_nAudioPESBackupDTS / 45;
        }
        uint32_t auLen = static_cast<uint32_t>(next - buf) - hl;
        callAudioFrame(p, buf + hl, auLen, dtsMs, ptsMs, g_nAudioPESBackupDiscontinuity);
        g_nAudioPESBackupDiscontinuity = 0;
        g_nAudioPESBackupPTS += duration;
        uint32_t used = static_cast<uint32_t>(next - buf);
        held -= used;
        memmove(buf, next, held);
    }
    dropRemain(s);
}

// Keeps the new PES as the backup; counts its complete frames. Returns 0.
int storePes(EsProcessor* p, AdtsSpecificInfo* s, const uint8_t* data, uint32_t length, const PesHeaderInfo* info) {
    // A PTS starts a new backup, replacing the one playOutBackup has just read. A PES without a
    // PTS is appended to the current backup.
    if (info->PTS_DTS_flags != 0) {
        os()->Memset(g_pAudioPESBackupBuffer, 0, sizeof g_pAudioPESBackupBuffer);
        g_nAudioPESBackupBufferLength = 0;
        g_nAudioPESBackupFrameCount = 0;
        g_nAudioPESBackupPTS = 0;
        g_nAudioPESBackupDTS = 0;
        g_nAudioPESBackupDiscontinuity = 0;
        if (length > AUDIO_PES_BACKUP_SIZE) {
            dropRemain(s);
            return 0;
        }
        OsDriver_Copy(g_pAudioPESBackupBuffer, data, length);
        g_nAudioPESBackupBufferLength = length;
        g_nAudioPESBackupPTS = info->PTS;
        g_nAudioPESBackupDTS = info->DTS;
        g_nAudioPESBackupDiscontinuity = info->discontinuity ? 1 : 0;
    } else {
        if (g_nAudioPESBackupPTS == 0) {
            resetPath(p);
            return 0;
        }
        // The length is tested on its own first, so the sum can't wrap around 32 bits.
        if (length > AUDIO_PES_BACKUP_SIZE || g_nAudioPESBackupBufferLength + length > AUDIO_PES_BACKUP_SIZE) {
            dropRemain(s);
            return 0;
        }
        OsDriver_Copy(g_pAudioPESBackupBuffer + g_nAudioPESBackupBufferLength, data, length);
        g_nAudioPESBackupBufferLength += length;
    }
    // The global request moves into the backup's own mark and so reaches AudioFrame with this
    // backup's first frame.
    if (g_bAudioForceDiscontinuity) {
        g_bAudioForceDiscontinuity = 0;
        g_nAudioPESBackupDiscontinuity = 1;
    }
    // Remain and backup may each be up to 8192 bytes, so their sum must be checked before both are
    // copied into scratch.
    uint32_t total = s->remainLength + g_nAudioPESBackupBufferLength;
    if (total > AUDIO_FRAME_BUFFER_SIZE) {
        s->remainLength = 0;
        g_nAudioPESBackupBufferLength = 0;
        g_bAudioForceDiscontinuity = 1;
        return 0;
    }
    // Counting needs both parts in one piece, because a frame may start in the remain and end in
    // the new PES. The static buffer keeps 8 KB off the stack but makes the function
    // non-reentrant.
    static uint8_t scratch[AUDIO_FRAME_BUFFER_SIZE];
    OsDriver_Copy(scratch, s->frameBuffer, s->remainLength);
    OsDriver_Copy(scratch + s->remainLength, g_pAudioPESBackupBuffer, g_nAudioPESBackupBufferLength);
    uint8_t count = AudioControl_FindCompleteFrameCount(scratch, total);
    if (count > 0) {
        g_nAudioPESBackupFrameCount = count;
        return 0;
    }
    // No complete frame yet. An old remain that the new data can't complete is given up with it;
    // otherwise the new data becomes the remain and the backup is left empty.
    if (s->remainLength > 0) {
        s->remainLength = 0;
        g_nAudioPESBackupBufferLength = 0;
        g_bAudioForceDiscontinuity = 1;
    } else {
        OsDriver_Copy(s->frameBuffer, g_pAudioPESBackupBuffer, g_nAudioPESBackupBufferLength);
        s->remainLength = g_nAudioPESBackupBufferLength;
        g_nAudioPESBackupBufferLength = 0;
        // The next PTS wipes the backup's mark, so the request is handed back to the global.
        if (g_nAudioPESBackupDiscontinuity) g_bAudioForceDiscontinuity = 1;
    }
    return 0;
}

}  // namespace

EsProcessor* ISDBT_AudioControl_CreateAudioInfo(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid,
                                                uint32_t type) {
    // One block holds both structs, the specific info right behind the processor, so only this
    // block and the frame buffer need freeing.
    uint32_t size = sizeof(EsProcessor) + sizeof(AdtsSpecificInfo);
    EsProcessor* p = static_cast<EsProcessor*>(os()->Malloc(size));
    if (!p) {
        DebugPolicy_Trace(QE_MEDIADATA, __FILE__, __LINE__,
                          "[QE_MEDIADATA] ISDBT_AudioControl_CreateAudioInfo / info malloc Fail / Error\n\r");
        return nullptr;
    }
    os()->Memset(p, 0, size);
    AdtsSpecificInfo* s = reinterpret_cast<AdtsSpecificInfo*>(p + 1);
    s->frameBuffer = static_cast<uint8_t*>(os()->Malloc(AUDIO_FRAME_BUFFER_SIZE));
    if (!s->frameBuffer) {
        DebugPolicy_Trace(QE_MEDIADATA, __FILE__, __LINE__,
                          "[QE_MEDIADATA] ISDBT_AudioControl_CreateAudioInfo / specificInfo->audioFrameBuffer malloc Fail / Error\n\r");
        os()->Free(p);
        return nullptr;
    }
    os()->Memset(s->frameBuffer, 0, AUDIO_FRAME_BUFFER_SIZE);
    s->frameBufferCapacity = AUDIO_FRAME_BUFFER_SIZE;
    p->destroy = ISDBT_AudioControl_ClearAudioInfo;
    p->specificInfo = s;
    p->contextA = contextWordA;
    p->contextB = contextWordB;
    p->pid = pid;
    p->type = type;
    g_nAudioPESBackupPTS = 0;
    g_bAudioForceDiscontinuity = 0;
    // A backup left by the previous service must not play out as this one's first frames.
    g_nAudioPESBackupBufferLength = 0;
    return p;
}

void ISDBT_AudioControl_ClearAudioInfo(EsProcessor* processor) {
    if (!processor) return;
    // The frame buffer goes first, because its pointer lies inside the block freed next.
    if (processor->specificInfo) os()->Free(adts(processor)->frameBuffer);
    os()->Free(processor);
}

int ISDBT_AudioControl_AdaptaionFieldCallback(uint16_t pid, TsAdaptationField*, void*) { return pid; }

const uint8_t* AudioControl_FindSync(const uint8_t* start, uint32_t length) {
    if (!start) return nullptr;
    // Both sync bytes must lie inside the range, so a length of 0 or 1 finds nothing.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (isSync(start + i)) return start + i;
    }
    return nullptr;
}

// After one successful full parse for a processor, calls only refresh frame_length and return the
// remembered header length, until headerParsed is cleared. Without a processor the check is always
// full.
uint32_t AudioControl_ParsingADTS(EsProcessor* processor, const uint8_t* bytes, AdtsHeader* header) {
    if (!bytes || !header || !isSync(bytes)) return 0;
    AdtsSpecificInfo* s = processor ? adts(processor) : nullptr;
    if (s && s->headerParsed) {
        header->frame_length = frameLength(bytes);
        // Refusing lengths below 9 also keeps the play-out loop moving forward.
        return header->frame_length >= 9 ? s->headerLength : 0;
    }
    uint32_t hl = parseFull(bytes, header);
    if (hl && s) {
        s->headerParsed = 1;
        s->headerLength = hl;
    }
    return hl;
}

// Uses parseFull directly, so the processor's headerParsed is not touched. 500 bytes of
// back-to-back 200-byte frames give 2: at offset 400 only 100 bytes are left and the count ends.
uint8_t AudioControl_FindCompleteFrameCount(const uint8_t* bytes, uint32_t length) {
    uint8_t count = 0;
    uint32_t i = 0;
    while (i + 1 < length) {
        if (!isSync(bytes + i)) {
            ++i;
            continue;
        }
        AdtsHeader h;
        // A header needs 9 bytes at most; fewer left cannot hold a complete frame.
        if (length - i < 9) break;
        // A refused header is taken as a chance match, and the search goes on one byte further.
        if (parseFull(bytes + i, &h) == 0) {
            ++i;
            continue;
        }
        if (h.frame_length > length - i) break;
        i += h.frame_length;
        ++count;
    }
    return count;
}

int ISDBT_AudioControl_DataCallbackProcessor(uint16_t, uint8_t* data, uint32_t length, void* infoWord, void* user,
                                             uint32_t mode, uint32_t, uint32_t) {
    EsProcessor* p = static_cast<EsProcessor*>(user);
    const PesHeaderInfo* info = static_cast<const PesHeaderInfo*>(infoWord);
    if (!p || !p->specificInfo || !info) return 0;
    AdtsSpecificInfo* s = adts(p);
    if (mode == ES_MODE_RESET) {
        resetPath(p);
        return 0;
    }
    // Null data counts as an empty PES, so nothing is read through the pointer.
    if (!data) length = 0;
    if (info->PTS_DTS_flags == 0) {
        if (info->discontinuity) {
            resetPath(p);
            return 0;
        }
        return storePes(p, s, data, length, info);
    }
    if (g_nAudioPESBackupBufferLength > 0 &&
        (g_nAudioPESBackupBufferLength < 10 || g_nAudioPESBackupBufferLength > AUDIO_PES_BACKUP_SIZE)) {
        resetPath(p);
        return 0;
    }
    if (s->remainLength + g_nAudioPESBackupBufferLength > AUDIO_FRAME_BUFFER_SIZE) {
        resetPath(p);
        return 0;
    }
    // With no backup there is nothing to time or deliver, so the PTS checks below are skipped.
    if (g_nAudioPESBackupBufferLength == 0) return storePes(p, s, data, length, info);
    // A PTS running backwards discards this PES too, whereas the large step below drops only the
    // held data and keeps the PES as a fresh start. A step of exactly 45000 still counts as
    // continuous.
    if (g_nAudioPESBackupPTS > info->PTS) {
        resetPath(p);
        return 0;
    }
    if (info->PTS - g_nAudioPESBackupPTS > kMaxPtsStep) {
        s->remainLength = 0;
        g_nAudioPESBackupBufferLength = 0;
        g_bAudioForceDiscontinuity = 1;
        return storePes(p, s, data, length, info);
    }
    // The order matters: storePes overwrites the backup that playOutBackup reads, and counts
    // frames with the remain it leaves.
    playOutBackup(p, s, info);
    return storePes(p, s, data, length, info);
}
