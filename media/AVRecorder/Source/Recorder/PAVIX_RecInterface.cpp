/*
 * Runs a recording from the first settings to the finished file. PAVIX_RecRecordMedia pushes a
 * frame into the sync filter, which hands frames in timestamp order to syncedDataToAVR;
 * doRecordMedia then waits for complete settings and an IDR slice, opens the file and queues the
 * frame for the agent. Once the agent has flagged the size limit, the next frame delivered makes
 * PAVIX_RecRecordMedia finish the file and free the context. PAVIX_RecInitRecorder must come first
 * and PAVIX_RecDeinitRecorder ends the context; ctx->lock serialises the calls made between them.
 */
#include <string.h>

#include "Recorder/PAVIX_RecInternal.h"

#define AVR_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_AVR_INTERFACE, sev, fmt, ##__VA_ARGS__)

namespace {

// Picture size used when a recording ends at the size limit and its SPS cannot be read.
const unsigned kFallbackWidth = 320;
const unsigned kFallbackHeight = 240;
int gPvrModuleTrace = 0;

bool inited(const PAVIX_RecContext* ctx) { return ctx != nullptr && ctx->inited; }

// Exp-Golomb reader over an RBSP with emulation-prevention bytes removed on the fly.
struct BitReader {
    const uint8_t* p;
    uint32_t n;
    // The position is byte plus bit, where bit 0 is the most significant. cur holds the byte at
    // that position once loaded is set.
    uint32_t byte = 0;
    int bit = 0;
    int zeros = 0;
    // Set when the data runs out and never cleared, so a parser can read on and test it once at
    // the end.
    bool overrun = false;
    uint8_t cur = 0;
    bool loaded = false;

    // Fetches the next payload byte. In 00 00 03 01 the 03 is there only to keep a start code from
    // appearing, so it is skipped after two zeros and the reader sees 00 00 01.
    bool load() {
        for (;;) {
            if (byte >= n) {
                overrun = true;
                return false;
            }
            uint8_t b = p[byte];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                byte++;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            cur = b;
            loaded = true;
            return true;
        }
    }
    // Reads one bit, most significant first. Past the end it returns 0 and leaves overrun set.
    uint32_t u1() {
        if (!loaded && !load()) return 0;
        uint32_t v = (cur >> (7 - bit)) & 1;
        if (++bit == 8) {
            bit = 0;
            byte++;
            loaded = false;
        }
        return v;
    }
    uint32_t u(int count) {
        uint32_t v = 0;
        while (count-- > 0) v = (v << 1) | u1();
        return v;
    }
    // Unsigned Exp-Golomb: n zero bits, a one, then n more bits, worth 2^n - 1 plus the value of
    // those bits. For 00101, lz is 2 and the last two bits are 1, so the result is 3 + 1 = 4.
    uint32_t ue() {
        int lz = 0;
        while (u1() == 0) {
            // Past the end u1 keeps returning 0, so overrun has to end this loop. A run of more
            // than 31 zeros would not fit the 32-bit result and is treated as an overrun too.
            if (overrun || ++lz > 31) {
                overrun = true;
                return 0;
            }
        }
        return lz == 0 ? 0 : ((1u << lz) - 1) + u(lz);
    }
    // Signed form of ue: the codes 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
    int32_t se() {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
};

// Walks over one scaling list without keeping it. Its length in bits varies, so the deltas must be
// decoded to find the end: once next becomes 0 no more deltas are coded and the remaining entries
// consume nothing.
void skipScalingList(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.overrun; j++) {
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

int doRecordMedia(PAVIX_RecContext* ctx, int kind, uint32_t timestamp, const uint8_t* data, uint32_t length);

// Tells whether the file can be opened. Both parameter sets and all three audio values are
// required, so a recording without audio settings never starts. There is no early return, so that
// the log shows both halves that are missing.
bool is_setup_completed(PAVIX_RecContext* ctx) {
    bool ok = true;
    if (ctx->config.video.spsLength == 0 || ctx->config.video.ppsLength == 0) {
        AVR_TRACE(PAVIX_SEV_FATL, "video does not set pps len: %d sps len:%d", ctx->config.video.ppsLength,
                  ctx->config.video.spsLength);
        ok = false;
    }
    const PAVIX_RecAudioConfig& a = ctx->config.audio;
    if (a.sampleRate == 0 || a.channels == 0 || a.objectType == 0) {
        AVR_TRACE(PAVIX_SEV_FATL, "audio does not set ch: %d sr:%d obj type:%d", a.channels, a.sampleRate,
                  a.objectType);
        ok = false;
    }
    return ok;
}

// Keeps a parameter set in an owned buffer; false when it cannot be had.
bool storeSet(uint8_t** buffer, int* length, const uint8_t* set, int n) {
    if (set == nullptr || n <= 0) return false;
    // The buffer is reused when the new set is no longer than the current one. Otherwise the new
    // buffer is allocated before the old one is freed, so a failed allocation leaves the old set
    // intact.
    if (*buffer == nullptr || n > *length) {
        uint8_t* b = (uint8_t*)PAVIX_PG_Malloc((size_t)n);
        if (b == nullptr) return false;
        PAVIX_PG_Free(*buffer);
        *buffer = b;
    }
    memcpy(*buffer, set, (size_t)n);
    *length = n;
    return true;
}

// Gate between the sync filter and the agent; kind 0 is video and 1 is audio. Until the file is
// open it gathers SPS and PPS from the stream and turns frames away. The first IDR slice that
// finds the settings complete opens the gate and goes on to the queue itself, so that the video
// can be decoded from its start. PAVIX_REC_OK means the frame was queued, not that it has been
// written.
int doRecordMedia(PAVIX_RecContext* ctx, int kind, uint32_t timestamp, const uint8_t* data, uint32_t length) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    if (data == nullptr || length == 0 || kind > 1 || kind < 0) {
        AVR_TRACE(PAVIX_SEV_INFO, " param is wrong");
        return PAVIX_REC_WRONG_PARAM;
    }
    if (ctx->sizeLimited) {
        AVR_TRACE(PAVIX_SEV_INFO, "recording stopped because of file size limitation");
        return PAVIX_REC_SIZE_LIMIT;
    }
    if (!ctx->started && kind == 0) {
        // The low five bits of the first byte are the NAL type: 0x67 gives 7, an SPS, 0x68 gives
        // 8, a PPS, and 0x65 gives 5, an IDR slice.
        int nal = data[0] & 0x1F;
        if (nal == 7) {
            AVR_TRACE(PAVIX_SEV_INFO, " sps received");
            if (storeSet(&ctx->config.video.sps, &ctx->config.video.spsLength, data, (int)length))
                ctx->videoFlags |= 1;
        } else if (nal == 8) {
            AVR_TRACE(PAVIX_SEV_INFO, " pps received");
            if (storeSet(&ctx->config.video.pps, &ctx->config.video.ppsLength, data, (int)length))
                ctx->videoFlags |= 2;
        } else if (nal == 5) {
            AVR_TRACE(PAVIX_SEV_INFO, " I slice received");
            if (is_setup_completed(ctx)) ctx->firstIdr = 1;
        } else if (nal != 1) {
            AVR_TRACE(PAVIX_SEV_INFO, " other nal type received");
            return PAVIX_REC_NOT_RECORDABLE;
        }
    }
    // Parameter sets taken above end here while no IDR slice has come, as do audio frames and
    // plain slices that arrive too early.
    if (!is_setup_completed(ctx) || !ctx->firstIdr) {
        AVR_TRACE(PAVIX_SEV_WARN, " recorder needs information to setup itself ");
        return PAVIX_REC_NEED_SETUP;
    }
    if (!ctx->started) {
        AVR_TRACE(PAVIX_SEV_INFO, " start recording...");
        // The file is opened only now because the writer is handed the complete config. On failure
        // started stays 0, so a later frame tries again.
        ctx->mp4 = PAVIX_StartRecording(&ctx->config, ctx->path, ctx->maxFileSize, 0, 4);
        if (ctx->mp4 == nullptr) {
            AVR_TRACE(PAVIX_SEV_FATL, " start recording failed");
            return PAVIX_REC_START_FAILED;
        }
        ctx->started = 1;
        // Applies a size that was set before the writer existed; it is 0 when
        // PAVIX_RecSetClusterSize was never called.
        Pvr_SetClusterSize(ctx->mp4, ctx->clusterSize);
        AVR_TRACE(PAVIX_SEV_IMPT, " cluster size is set to %d", ctx->clusterSize);
    }
    Recording_QueueMsg m;
    memset(&m, 0, sizeof m);
    m.handle = ctx->mp4;
    m.data = data;
    m.timestamp = (int32_t)timestamp;
    m.length = (int32_t)length;
    m.isVideo = kind == 0;
    m.one1 = m.one2 = 1;
    AVR_TRACE(PAVIX_SEV_DBUG, "send msg");
    // This can block while the ring is full. If PAVIX_RecRecordMedia holds ctx->lock at that time,
    // other calls on the context wait as well.
    if (!Recording_SendMsgData(ctx, &m, (int)length)) {
        AVR_TRACE(PAVIX_SEV_WARN, " send msg data failed");
        return PAVIX_REC_QUEUE_FAILED;
    }
    AVR_TRACE(PAVIX_SEV_DBUG, "send msg done");
    return PAVIX_REC_OK;
}

// Callback of the sync filter. PAVIX_RecRecordMedia pushes audio as track 0 and video as track 1,
// and here they become kind 1 and 0. It may run inside SyncFilter_pushData with ctx->lock held, so
// it must not take that lock.
int syncedDataToAVR(void* context, const uint8_t* data, uint32_t length, uint32_t timestamp, int track) {
    PAVIX_RecContext* ctx = (PAVIX_RecContext*)context;
    AVR_TRACE(PAVIX_SEV_DBUG, "give recorder");
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    int r = doRecordMedia(ctx, track == 1 ? 0 : 1, timestamp, data, length);
    AVR_TRACE(PAVIX_SEV_DBUG, "give recorder done");
    return r;
}

// Releases the filter, the lock and the context. The agent must have been stopped or never
// started, and the stored parameter sets must already be freed, because neither is handled here.
void freeContext(PAVIX_RecContext* ctx) {
    if (ctx->filter) SyncFilter_deinit(ctx->filter);
    PAVIX_PG_DestroyLock(ctx->lock);
    PAVIX_PG_Free(ctx);
}

}  // namespace

extern "C" {

// The fields ahead of the size have variable length, so each must be parsed in order to reach it.
// width and height are written only on success, and the caller's values stay as they were
// otherwise.
int PAVIX_RecSpsPictureSize(const uint8_t* sps, uint32_t length, unsigned* width, unsigned* height) {
    if (sps == nullptr || length < 4 || (sps[0] & 0x1F) != 7 || width == nullptr || height == nullptr) return 0;
    BitReader br{sps + 1, length - 1};
    uint32_t profile = br.u(8);
    br.u(16);  // constraint flags, level
    br.ue();   // seq_parameter_set_id
    uint32_t chroma = 1;
    // These profiles carry extra fields for chroma format, bit depths and scaling lists. Reading
    // them for other profiles, or missing them here, would shift every later field. Where they are
    // absent chroma stays 1, which is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
        chroma = br.ue();
        if (chroma == 3) br.u1();
        br.ue();
        br.ue();
        br.u1();
        if (br.u1()) {
            // There are eight lists, or twelve for chroma format 3, each behind a flag bit that
            // tells whether it is coded. The first six have 16 entries and the others 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !br.overrun; i++)
                if (br.u1()) skipScalingList(br, i < 6 ? 16 : 64);
        }
    }
    br.ue();  // log2_max_frame_num
    uint32_t pocType = br.ue();
    if (pocType == 0) {
        br.ue();
    } else if (pocType == 1) {
        br.u1();
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        // The standard allows at most 255 entries, so a larger count means that this is not a
        // readable SPS.
        if (cycle > 255) return 0;
        for (uint32_t i = 0; i < cycle && !br.overrun; i++) br.se();
    }
    br.ue();  // max_num_ref_frames
    br.u1();
    // Sizes are coded in macroblocks of 16 pixels, less one: a coded 119 stands for 120
    // macroblocks, or 1920 pixels.
    uint32_t mbw = br.ue() + 1;
    uint32_t mbh = br.ue() + 1;
    uint32_t frameMbsOnly = br.u1();
    if (!frameMbsOnly) br.u1();
    br.u1();
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (br.u1()) {
        cl = br.ue();
        cr = br.ue();
        ct = br.ue();
        cb = br.ue();
    }
    // One check covers all the reads above, since any that ran past the end left overrun set. The
    // cap of 1024 macroblocks allows a width of 16384 pixels.
    if (br.overrun || mbw > 1024 || mbh > 1024) return 0;
    // Cropping is counted in chroma units, so it scales with the subsampling, and vertically it
    // doubles when fields may be coded. For 1920x1080 in 4:2:0 with frames only, 68 macroblock
    // rows give 1088 lines, and cb = 4 times cropY = 2 takes off 8, leaving 1080.
    uint32_t cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    int64_t w = (int64_t)mbw * 16 - (int64_t)cropX * (cl + cr);
    int64_t h = (int64_t)mbh * 16 * (2 - frameMbsOnly) - (int64_t)cropY * (ct + cb);
    if (w <= 0 || h <= 0) return 0;
    *width = (unsigned)w;
    *height = (unsigned)h;
    return 1;
}

// Creates a context with its lock, sync filter and running agent, or returns null. The file is not
// opened here but by the first usable IDR slice. The caller owns the context and ends it with
// PAVIX_RecDeinitRecorder.
PAVIX_RecContext* PAVIX_RecInitRecorder(const char* path, uint32_t maxFileSize) {
    // A cut path could name another file: refuse what does not fit instead.
    if (path == nullptr || strlen(path) >= PAVIX_REC_PATH_SIZE) {
        AVR_TRACE(PAVIX_SEV_FATL, "path is null or too long");
        return nullptr;
    }
    PAVIX_RecContext* ctx = (PAVIX_RecContext*)PAVIX_PG_Malloc(sizeof *ctx);
    if (ctx == nullptr) {
        AVR_TRACE(PAVIX_SEV_FATL, "context allocation failed");
        return nullptr;
    }
    // The zeros carry meaning: freeContext, storeSet and doRecordMedia read null pointers and
    // cleared flags as not there yet.
    memset(ctx, 0, sizeof *ctx);
    ctx->lock = PAVIX_PG_CreateLock("rec_itf");
    if (ctx->lock == nullptr) {
        PAVIX_PG_Free(ctx);
        return nullptr;
    }
    ctx->maxFileSize = maxFileSize;
    memcpy(ctx->path, path, strlen(path) + 1);
    ctx->filter = SyncFilter_init(2, syncedDataToAVR, PAVIX_REC_TRACK_POOL, ctx);
    if (ctx->filter == nullptr) {
        AVR_TRACE(PAVIX_SEV_FATL, "sync filter creation failed");
        freeContext(ctx);
        return nullptr;
    }
    if (!Recording_StartAgent(ctx)) {
        AVR_TRACE(PAVIX_SEV_FATL, "start agent failed");
        freeContext(ctx);
        return nullptr;
    }
    // Set last, because the other public calls refuse a context until this flag is up.
    ctx->inited = 1;
    return ctx;
}

// which is a bit mask: 1 takes the SPS, 2 the PPS and 3 both. The sets are copied, so the caller
// keeps its buffers. Once both are held, whether from here or from the stream, the answer is
// PAVIX_REC_ALREADY_SET; while one is missing, the other may still be replaced.
int PAVIX_RecSetH264VideoConfig(PAVIX_RecContext* ctx, const PAVIX_RecH264Config* config, int which) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    if (which == 0 || which > 3 || which < 0 || config == nullptr) return PAVIX_REC_WRONG_PARAM;
    PAVIX_PG_AcquireLock(ctx->lock);
    int result = PAVIX_REC_OK;
    if ((ctx->videoFlags & 3) == 3) {
        result = PAVIX_REC_ALREADY_SET;
    } else {
        if ((which & 1) && storeSet(&ctx->config.video.sps, &ctx->config.video.spsLength, config->sps,
                                    config->spsLength))
            ctx->videoFlags |= 1;
        if ((which & 2) && storeSet(&ctx->config.video.pps, &ctx->config.video.ppsLength, config->pps,
                                    config->ppsLength))
            ctx->videoFlags |= 2;
        ctx->config.video.present = 1;
    }
    PAVIX_PG_ReleaseLock(ctx->lock);
    return result;
}

// which is a bit mask: 1 takes the sample rate, 2 the channels and 4 the object type, so 5 takes
// rate and type and leaves the channels to a later call. A zero value counts as not given and
// leaves its flag clear. Once all three are held, the answer is PAVIX_REC_ALREADY_SET.
int PAVIX_RecSetAACAudioConfig(PAVIX_RecContext* ctx, const PAVIX_RecAACConfig* config, int which) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    if (which == 0 || which > 7 || which < 0 || config == nullptr) return PAVIX_REC_WRONG_PARAM;
    PAVIX_PG_AcquireLock(ctx->lock);
    int result = PAVIX_REC_OK;
    if ((ctx->audioFlags & 7) == 7) {
        result = PAVIX_REC_ALREADY_SET;
    } else {
        PAVIX_RecAudioConfig& a = ctx->config.audio;
        if ((which & 1) && config->sampleRate != 0) {
            a.sampleRate = config->sampleRate;
            ctx->audioFlags |= 1;
        }
        if ((which & 2) && config->channels != 0) {
            a.channels = config->channels;
            ctx->audioFlags |= 2;
        }
        if ((which & 4) && config->objectType != 0) {
            a.objectType = config->objectType;
            ctx->audioFlags |= 4;
        }
    }
    PAVIX_PG_ReleaseLock(ctx->lock);
    return result;
}

// Feeds one frame to the sync filter. Push errors are only logged and the caller still gets
// PAVIX_REC_OK, with one exception: PAVIX_REC_SIZE_LIMIT means that the recording has been ended
// and ctx freed, so the caller must not use ctx again, not even for PAVIX_RecDeinitRecorder.
int PAVIX_RecRecordMedia(PAVIX_RecContext* ctx, int isAudio, uint32_t timestamp, const uint8_t* data,
                         uint32_t length) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    PAVIX_PG_AcquireLock(ctx->lock);
    AVR_TRACE(PAVIX_SEV_DBUG, "push sync");
    int r = SyncFilter_pushData(ctx->filter, isAudio ? 0 : 1, data, length, timestamp);
    AVR_TRACE(PAVIX_SEV_DBUG, "push done");
    if (r == PAVIX_REC_SIZE_LIMIT) {
        AVR_TRACE(PAVIX_SEV_FATL, "mem full error, finish recording");
        unsigned w = kFallbackWidth, h = kFallbackHeight;
        if (!PAVIX_RecSpsPictureSize(ctx->config.video.sps, (uint32_t)ctx->config.video.spsLength, &w, &h)) {
            w = kFallbackWidth;
            h = kFallbackHeight;
        }
        // The deinit takes "rec_itf" itself and destroys it.
        PAVIX_PG_ReleaseLock(ctx->lock);
        PAVIX_RecDeinitRecorder(ctx, 1, w, h);
        return PAVIX_REC_SIZE_LIMIT;
    }
    if (r != 0) {
        // Low codes such as PAVIX_REC_NEED_SETUP are expected until the first IDR slice has come,
        // so they are not logged as fatal.
        if (r < 4) {
            if (isAudio)
                AVR_TRACE(PAVIX_SEV_NONE, "data push failed with %d but this can be normal normal startup procedure", r);
            else
                AVR_TRACE(PAVIX_SEV_NONE, "data push failed with %d but this can be normal startup procedure", r);
        } else {
            AVR_TRACE(PAVIX_SEV_FATL, "data push failed with %d", r);
        }
    }
    AVR_TRACE(PAVIX_SEV_DBUG, "rel lock");
    PAVIX_PG_ReleaseLock(ctx->lock);
    return PAVIX_REC_OK;
}

// Stops the agent, closes the file and frees the settings, the filter and ctx. Past the first
// check ctx is gone whatever the result: a recording that never got its first IDR slice answers
// PAVIX_REC_STOP_FAILED and is freed all the same. No other thread may still be using ctx.
int PAVIX_RecDeinitRecorder(PAVIX_RecContext* ctx, uint8_t complete, unsigned width, unsigned height) {
    if (!inited(ctx)) {
        AVR_TRACE(PAVIX_SEV_WARN, "module does not inited");
        return PAVIX_REC_NOT_INITED;
    }
    PAVIX_PG_AcquireLock(ctx->lock);
    // Cleared first, so that new calls and any frame the filter still hands over are refused while
    // the parts are taken down.
    ctx->inited = 0;
    AVR_TRACE(PAVIX_SEV_INFO, " set inited flag to false");
    AVR_TRACE(PAVIX_SEV_INFO, " stop agent call");
    // The agent writes through ctx->mp4, so it has to be joined before PAVIX_StopRecording ends
    // that handle. Its task procedure takes queueLock and not ctx->lock, so holding the latter
    // here does not stop it from finishing.
    Recording_StopAgent(ctx);
    AVR_TRACE(PAVIX_SEV_INFO, " agent stopped successfully");
    int result;
    if (ctx->started) {
        ctx->started = 0;
        AVR_TRACE(PAVIX_SEV_INFO, " set started flag to false");
        if (ctx->mp4 != nullptr) {
            AVR_TRACE(PAVIX_SEV_INFO, " invoke PAVIX_StopRecording");
            if (PAVIX_StopRecording(ctx->mp4, complete, (int)width, (int)height)) {
                AVR_TRACE(PAVIX_SEV_INFO, " PAVIX_StopRecording success");
                result = PAVIX_REC_OK;
            } else {
                AVR_TRACE(PAVIX_SEV_FATL, " PAVIX_StopRecording failed");
                result = PAVIX_REC_STOP_FAILED;
            }
            ctx->mp4 = nullptr;
        } else {
            AVR_TRACE(PAVIX_SEV_FATL, " pvr handle is null");
            result = PAVIX_REC_WRONG_PARAM;
        }
    } else {
        AVR_TRACE(PAVIX_SEV_INFO, " not yet started rec ");
        result = PAVIX_REC_STOP_FAILED;
    }
    PAVIX_PG_Free(ctx->config.video.sps);
    PAVIX_PG_Free(ctx->config.video.pps);
    memset(&ctx->config, 0, sizeof ctx->config);
    ctx->audioFlags = ctx->videoFlags = 0;
    AVR_TRACE(PAVIX_SEV_INFO, "sync filter deinit call");
    SyncFilter_deinit(ctx->filter);
    // Without this freeContext would deinit the filter a second time.
    ctx->filter = nullptr;
    AVR_TRACE(PAVIX_SEV_INFO, "sync filter deinit end");
    AVR_TRACE(PAVIX_SEV_INFO, "wait while task end");
    for (int i = 0; i < 20 && !ctx->agentEnded; i++) {
        AVR_TRACE(PAVIX_SEV_INFO, "wait again");
        PAVIX_PG_Sleep(5);
    }
    AVR_TRACE(PAVIX_SEV_INFO, "task ended up");
    // freeContext destroys this lock, so it has to be released first.
    PAVIX_PG_ReleaseLock(ctx->lock);
    freeContext(ctx);
    return result;
}

// Bytes recorded so far, media plus meta info, and 0 while no file is open. The sum is kept in 64
// bits and capped to fit the int: 3000000000 bytes are reported as 2147483647.
int PAVIX_RecGetResultSize(PAVIX_RecContext* ctx) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    PAVIX_PG_AcquireLock(ctx->lock);
    uint64_t media = 0, info = 0;
    if (ctx->started) Pvr_GetRecordedSizes(ctx->mp4, &media, &info, nullptr);
    PAVIX_PG_ReleaseLock(ctx->lock);
    uint64_t total = media + info;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : (int)total;
}

// Adds the bytes the writer still holds in its buffer to the meta info; media already written is
// left out. The result is 0 before the file is open and capped like that of
// PAVIX_RecGetResultSize.
int PAVIX_RecGetNeedStorageSizeToCompleteRecording(PAVIX_RecContext* ctx) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    PAVIX_PG_AcquireLock(ctx->lock);
    uint64_t info = 0;
    uint32_t buffered = 0;
    if (ctx->started) Pvr_GetRecordedSizes(ctx->mp4, nullptr, &info, &buffered);
    PAVIX_PG_ReleaseLock(ctx->lock);
    if (ctx->started || buffered || info)
        AVR_TRACE(PAVIX_SEV_IMPT, "data size: %d KB meta info: %d KB", (int)(buffered / 1024), (int)(info / 1024));
    uint64_t total = (uint64_t)buffered + info;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : (int)total;
}

// Remembers the size and, with a file open, passes it to the writer at once; otherwise
// doRecordMedia applies it on opening. On success the return value is the size itself, not a
// status code.
int PAVIX_RecSetClusterSize(PAVIX_RecContext* ctx, int bytes) {
    if (!inited(ctx)) return PAVIX_REC_NOT_INITED;
    AVR_TRACE(PAVIX_SEV_IMPT, " cluster size set %d", bytes);
    PAVIX_PG_AcquireLock(ctx->lock);
    ctx->clusterSize = bytes;
    if (ctx->started) {
        Pvr_SetClusterSize(ctx->mp4, bytes);
        AVR_TRACE(PAVIX_SEV_IMPT, " cluster size is set to %d", bytes);
    }
    PAVIX_PG_ReleaseLock(ctx->lock);
    return bytes;
}

void PAVIX_RecLoadDefaultTraceFilter(void) {
    PAVIX_Trace_RegisterModuleGroup(0x200, PAVIX_TraceTable_AVREC);
    pavix_ts_mediaQ_LoadDefaultTraceFilter();
}

// Ignores every module but 12. The state is also kept locally because Pvr_IsSwitchOnModuleTrace
// answers from that copy.
void TansyPvr_SwitchOnModuleTrace(int module, int on) {
    if (module != 12) return;
    gPvrModuleTrace = on;
    PAVIX_SwitchOnModuleTrace(module, on);
}

int Pvr_IsSwitchOnModuleTrace(void) { return gPvrModuleTrace; }

}  // extern "C"
