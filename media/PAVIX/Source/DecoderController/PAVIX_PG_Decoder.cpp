/*
 * Connects the native playback tasks to a decoder behind the IPAVIXMediaPlayerClient listener.
 * Setup and stop send a request and wait for a confirmation signal; in between, audio frames and
 * filtered video NAL units go out as data messages. Decoded pictures come back through
 * supplyYUVDirectly as buffer indices and leave again as render or release messages, directly or
 * by way of the render task. The state sits in the globals gAudio and gVideo, so a process has one
 * decoder of each kind. Init has to come before setup, and setup before supply.
 */
#include "PAVIX_PG_Decoder.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "../../../jni/PAVIX_JniThread.h"
#include "../../../pavix_service/client/IPAVIXMediaPlayerClient.h"
#include "Porting/PAVIX_PG.h"
#include "Protocol/PAVIX_DecoderProtocol.h"

using android::IPAVIXMediaPlayerClient;
using android::sp;

// The ## before __VA_ARGS__ removes the comma when a trace has no arguments, a GNU extension that
// these macros depend on.
#define AUD_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_AUDIO_DECODER, sev, fmt, ##__VA_ARGS__)
#define VID_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_VIDEO_DECODER, sev, fmt, ##__VA_ARGS__)
#define FLOW_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_DATA_FLOW, sev, fmt, ##__VA_ARGS__)
#define PLAYER_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_PAVIX_PLAYER, sev, fmt, ##__VA_ARGS__)
#define OTHER_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_OTHER, sev, fmt, ##__VA_ARGS__)

namespace {

// The stream parameters of the current setup. A non-null pointer to this record also marks the
// audio side as initialized.
struct AudioDecInfo {
    int32_t channels;
    int32_t sampleRate;
};

struct AudioState {
    AudioDecInfo* info = nullptr;
    PAVIX_Signal signal = nullptr;
    PAVIX_Lock lock = nullptr;
    // 1 from an accepted setup until the stop or a failed confirmation. It keeps a second setup
    // from disturbing a running decoder and a second stop from waiting for an answer to a request
    // that was not sent.
    int setup = 0;
    // Cleared by setup and set by the first supply call, so the first-frame message goes out once
    // per setup.
    int firstAudio = 0;
    // What attachThread returned for the thread that ran the setup; it travels with the audio data
    // messages and is dropped at the stop.
    void* handle = nullptr;
    // The two configuration bytes, high byte first, as buildingCodecSpecificInfo packs them.
    uint8_t asc[2] = {0, 0};
    uint8_t* pcm = nullptr;
    // Size of pcm in bytes. decodedFrameCb raises it together with the buffer; the two must change
    // as a pair.
    int pcmCapacity = 0;
    int selectionId = 2;
    int renderReady = 0;
};

struct VideoState {
    PAVIX_VideoFormat* format = nullptr;
    // Setup goes from DEAD to NORMAL_DEC, trick play switches between NORMAL_DEC and TRICK_PLAY,
    // and stop or deinit leads back to DEAD.
    int decoderState = VIDEO_DEC_IMPL_DEAD;
    PAVIX_Signal signal = nullptr;
    PAVIX_Lock lock = nullptr;
    // Nonzero sends decoded pictures to the render queue instead of straight to the client. It is
    // atomic because supplyYUVDirectly reads it without taking the lock.
    std::atomic<int> renderTask{0};
    // Says that the render side was initialized since the last setup; a change of picture size
    // repeats the initialization all the same.
    int renderReady = 0;
    // The picture size last reported to the client. Both start at 0, so the first real size counts
    // as a change.
    int lastWidth = 0, lastHeight = 0;
    // Progress of filterNalUnit: 1 waits for an SPS, 2 for a PPS, 3 for an IDR picture, 4 lets
    // everything through. At 0, before the first setup, nothing passes.
    int filterState = 0;
    // 0 means that SPS and PPS still have to be sent ahead of the next frame. Setup and a
    // low-buffer report both clear it.
    int firstFrame = 0;
    void* handle = nullptr;
    std::atomic<void*> renderHandle{nullptr};
    int playerState = 0;
    // Captures asked for but not yet served; each takes one later picture.
    int pendingCaptures = 0;
    // Held with an extra zero byte in front, which spsLength includes: a 7-byte set is stored as 8
    // bytes. The PPS is kept the same way.
    uint8_t sps[PAVIX_PARAM_SET_BUFFER_SIZE] = {0};
    int spsLength = 0;
    uint8_t pps[PAVIX_PARAM_SET_BUFFER_SIZE] = {0};
    int ppsLength = 0;
    uint8_t* nal = nullptr;
    uint8_t* trick = nullptr;
    // Outlives the buffer itself: a size grown for a large trick frame is used again by the next
    // PAVIXStartTrickPlay, until a setup returns it to the default.
    int trickSize = PAVIX_TRICK_BUFFER_SIZE;
    int latency = 0;
    int lastFrameLength = 0;  // bytes of lastFrame that hold a copied frame
};

AudioState gAudio;
VideoState gVideo;
// Entry to the render queue, null until installed. Without it, pictures meant for the render task
// are released.
std::atomic<PAVIX_RenderQueuePush> gRenderPush{nullptr};

const char* const kStateNames[] = {"VIDEO_DEC_IMPL_DEAD", "VIDEO_DEC_IMPL_NORMAL_DEC", "VIDEO_DEC_IMPL_TRICK_PLAY"};

// Reads the environment at each wait, so a changed value counts from the next wait on. Just a
// whole number from 0 to 600000 is taken: "2500" gives 2500 ms, while "2500ms", an empty value or
// a negative one falls back to the default.
int waitBoundMs() {
    const char* v = getenv(PAVIX_DECODER_WAIT_ENV);
    if (v && *v) {
        char* end = nullptr;
        long ms = strtol(v, &end, 10);
        // The check on *end refuses trailing text, and also text without digits, where strtol
        // leaves end at the start of the string.
        if (end && *end == '\0' && ms >= 0 && ms <= 600000) return (int)ms;
    }
    return PAVIX_DECODER_WAIT_DEFAULT_MS;
}

// Waits for Java's confirmation of a setup or stop; false when none came in time.
bool waitConfirmation(PAVIX_Signal s, int taskId, const char* name, const char* what) {
    // A wait that runs out is reported here, but undoing the half-finished setup or stop is left
    // to the caller. The task id is 101 for audio and 100 for video and also picks the trace
    // module.
    int bound = waitBoundMs();
    int r = PAVIX_PG_WaitForSignal(taskId, name, s, bound);
    if (r == 0) return true;
    PAVIX_TRACE(taskId == 101 ? PAVIX_MOD_AUDIO_DECODER : PAVIX_MOD_VIDEO_DECODER, PAVIX_SEV_FATL,
                "%s was not confirmed by the decoder within %d ms", what, bound);
    return false;
}

// The position in the table is the sampling frequency index of the AAC configuration: 48000 gives
// 3 and 24000 gives 6. Rates must match exactly; any other gives -1.
int frequencyIndex(int sampleRate) {
    static const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; i++)
        if (kRates[i] == sampleRate) return i;
    return -1;
}

// Tells the client to render or release one decoder buffer. The strong pointer keeps the client
// alive for the length of the call; with no client the message is dropped with a warning.
void sendVideoIndex(int msg, int32_t index, int timestamp) {
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    if (client == nullptr) {
        VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
        return;
    }
    if (msg == PAVIX_MSG_RELEASE_PICTURE) VID_TRACE(PAVIX_SEV_INFO, "drop yuv frame %d", index);
    // Without a render thread of its own the message carries 0; the receiver finds its environment.
    client->notify(msg, index, timestamp, gVideo.renderHandle.load());
    VID_TRACE(PAVIX_SEV_NONE, "video supply done");
}

bool readIndex(const uint8_t* data, int length, int32_t* index) {
    if (data == nullptr || length < 4) {
        VID_TRACE(PAVIX_SEV_WARN, "decoded frame without buffer index (length %d)", length);
        return false;
    }
    // The index is the first four bytes in the machine's own byte order. memcpy is used because
    // the data need not be aligned for an int32_t.
    memcpy(index, data, 4);
    return true;
}

// Keeps a copy of the newest picture for captures that come while no new pictures arrive. Empty or
// oversized data leaves the former copy and its length in place, so the two stay consistent.
void keepLastFrame(const uint8_t* data, int length) {
    PAVIX_VideoFormat* f = gVideo.format;
    if (f && f->lastFrame && data && length > 0 && length <= PAVIX_CAPTURE_MAX_SIZE) {
        memcpy(f->lastFrame, data, (size_t)length);
        gVideo.lastFrameLength = length;
    }
}

// Stores one parameter set (with its start code) behind the zero prefix and runs it through the filter.
void storeParamSet(const uint8_t* set, int length, uint8_t* buffer, int* stored, bool sps) {
    // A missing set returns before the filter, so the stored bytes stay as they were and the
    // filter keeps waiting for a set of this type in the stream.
    if (set == nullptr || length <= 0) {
        if (sps)
            VID_TRACE(PAVIX_SEV_WARN, "No SPS Data");
        else
            VID_TRACE(PAVIX_SEV_WARN, "No PPS Data");
        return;
    }
    // The trace prints six bytes, hence the length check around it.
    if (length > 5) {
        if (sps)
            VID_TRACE(PAVIX_SEV_INFO, "[SUPPLY DEC VIDEO] [  PRE  PAVIX>>DEC] sps video data: %2x %2x %2x %2x %2x %2x",
                      set[0], set[1], set[2], set[3], set[4], set[5]);
        else
            VID_TRACE(PAVIX_SEV_INFO, "[SUPPLY DEC VIDEO] [  PRE  PAVIX>>DEC] pps video data: %2x %2x %2x %2x %2x %2x",
                      set[0], set[1], set[2], set[3], set[4], set[5]);
    }
    // The stored form is one byte longer than the set, so the longest accepted one leaves a byte
    // of the buffer unused. A longer set is not stored, but it still passes through the filter
    // below.
    if (length > PAVIX_PARAM_SET_BUFFER_SIZE - 2) {
        if (sps)
            FLOW_TRACE(PAVIX_SEV_FATL, "SPS information is too long(%d)", length);
        else
            FLOW_TRACE(PAVIX_SEV_FATL, "PPS information is too long(%d)", length);
    } else {
        // The added zero turns the three-byte start code 00 00 01 into the four-byte form 00 00 00
        // 01. SupplyVideoData does the same for each NAL unit it sends.
        buffer[0] = 0;
        memcpy(buffer + 1, set, (size_t)length);
        *stored = length + 1;
    }
    // Called for its effect on the filter state: a good SPS moves it from 1 to 2 and a good PPS
    // from 2 to 3, so the first supplied IDR picture can pass without the sets being repeated in
    // the stream.
    if (filterNalUnit(set, length)) {
        // The filter also rejects sets shorter than four bytes, so the trace must not read bytes
        // that are not there.
        unsigned b1 = length > 1 ? set[1] : 0, b2 = length > 2 ? set[2] : 0, b3 = length > 3 ? set[3] : 0;
        if (sps)
            VID_TRACE(PAVIX_SEV_FATL, "SPS is filtered frame: %2x %2x %2x %2x nalUnitFilterState: %d size: %d", set[0],
                      b1, b2, b3, gVideo.filterState, length);
        else
            VID_TRACE(PAVIX_SEV_FATL, "PPS is filtered frame: %2x %2x %2x %2x nalUnitFilterState: %d size: %d", set[0],
                      b1, b2, b3, gVideo.filterState, length);
    }
}

}  // namespace

// Passing null takes the hook out again; pictures offered to the render task are then released by
// supplyYUVDirectly.
void PAVIX_PG_SetRenderQueuePush(PAVIX_RenderQueuePush push) { gRenderPush.store(push); }

extern "C" {

// 1 stands for success in the init chain below, which compares each part with 1.
int PAVIX_PG_InitMisc(void) { return 1; }
int PAVIX_PG_DeInitMisc(void) { return 1; }
int PAVIX_PG_InitSubtitle(void);
int PAVIX_PG_DeInitSubtitle(void);

// Returns 1 when each part came up and 2 otherwise. The && chain stops at the first part that
// fails, so the ones after it are not started.
int PAVIX_PG_InitializeAVDecoder(int type) {
    if (PAVIX_PG_InitAudioDec() == 1 && PAVIX_PG_InitVideoDec() == 1 && PAVIX_PG_InitSubtitle() == 1 &&
        PAVIX_PG_InitMisc() == 1) {
        PLAYER_TRACE(PAVIX_SEV_INFO, "PAVIX PG Initialize decoder succeed");
        return 1;
    }
    PLAYER_TRACE(PAVIX_SEV_FATL, "PAVIX PG Initialize A/V decoder error");
    return 2;
}

void PAVIX_PG_UninitializeAVDecoder(void) {
    PAVIX_PG_DeInitVideoDec();
    PAVIX_PG_DeInitAudioDec();
    PAVIX_PG_DeInitSubtitle();
    PAVIX_PG_DeInitMisc();
    PLAYER_TRACE(PAVIX_SEV_INFO, "PAVIX PG Uninitialize A/V Decoder");
}

int PAVIX_PG_InitAudioDec(void) {
    AUD_TRACE(PAVIX_SEV_INFO, "Initialize Audio Decoder");
    // A repeated init first gives back what the former one allocated; otherwise the buffer, signal
    // and lock would be lost when their pointers are overwritten.
    if (gAudio.info) PAVIX_PG_DeInitAudioDec();
    gAudio.signal = PAVIX_PG_CreateSignal("audio pg signal", 101, 0);
    gAudio.info = (AudioDecInfo*)PAVIX_PG_Malloc(sizeof(AudioDecInfo));
    if (gAudio.info == nullptr || gAudio.signal == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Init Audio Decoder Error");
        PAVIX_PG_Free(gAudio.info);
        gAudio.info = nullptr;
        return 2;
    }
    memset(gAudio.info, 0, sizeof(AudioDecInfo));
    gAudio.setup = 0;
    // Just a starting size, since decodedFrameCb enlarges the buffer when a decoded block is
    // longer.
    gAudio.pcm = (uint8_t*)PAVIX_PG_Malloc(8192);
    if (gAudio.pcm == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Allocating pcm buffer failed");
        return 2;
    }
    gAudio.pcmCapacity = 8192;
    gAudio.selectionId = 2;
    gAudio.lock = PAVIX_PG_CreateLock("audio_task_lock");
    return gAudio.lock ? 1 : 2;
}

// Tears down in the order buffer, signal, info, lock and sets each pointer to null, so that a
// later init or deinit does not meet freed memory. Missing info means that the decoder was not
// initialized and yields 2.
int PAVIX_PG_DeInitAudioDec(void) {
    AUD_TRACE(PAVIX_SEV_INFO, "Deinit Audio Decoder");
    if (gAudio.pcm) {
        PAVIX_PG_Free(gAudio.pcm);
        gAudio.pcm = nullptr;
        gAudio.pcmCapacity = 0;
        AUD_TRACE(PAVIX_SEV_INFO, "allocated pcm buffer freed");
    } else {
        AUD_TRACE(PAVIX_SEV_FATL, "allocated pcm buffer already is freed");
    }
    PAVIX_PG_DestroySignal(gAudio.signal);
    gAudio.signal = nullptr;
    if (gAudio.info == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Audio Decoder Infomation is null");
        return 2;
    }
    PAVIX_PG_Free(gAudio.info);
    gAudio.info = nullptr;
    PAVIX_PG_DestroyLock(gAudio.lock);
    gAudio.lock = nullptr;
    gAudio.setup = 0;
    return 1;
}

int PAVIX_PG_InitVideoDec(void) {
    VID_TRACE(PAVIX_SEV_INFO, "Initialize Video Decoder");
    // As on the audio side, an existing format record means an earlier init, whose resources have
    // to go first.
    if (gVideo.format) PAVIX_PG_DeInitVideoDec();
    gVideo.signal = PAVIX_PG_CreateSignal("video pg signal", 100, 0);
    gVideo.lock = PAVIX_PG_CreateLock("decMgr.videoTaskLock");
    // Init switches the render task path off, so PAVIXEnableRenderTask has to be called after it
    // to take effect.
    gVideo.renderTask = 0;
    gVideo.decoderState = VIDEO_DEC_IMPL_DEAD;
    gVideo.format = (PAVIX_VideoFormat*)PAVIX_PG_Malloc(sizeof(PAVIX_VideoFormat));
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "init Video Decoder Infomation mem is Null!!");
        return 2;
    }
    // The zeroed size matters: width, height and frameSize of 0 mean "format not known yet" to the
    // supply and capture code.
    memset(gVideo.format, 0, sizeof(PAVIX_VideoFormat));
    gVideo.format->lastFrame = (uint8_t*)PAVIX_PG_Malloc(PAVIX_LAST_FRAME_SIZE);
    gVideo.nal = (uint8_t*)PAVIX_PG_Malloc(PAVIX_NAL_BUFFER_SIZE);
    if (gVideo.format->lastFrame == nullptr || gVideo.nal == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "init Video Decoder latest decoded frame mem is Null!!");
        PAVIX_PG_Free(gVideo.format->lastFrame);
        PAVIX_PG_Free(gVideo.format);
        gVideo.format = nullptr;
        return 2;
    }
    // With 0 bytes held, captureImage refuses a capture that comes before the first picture.
    gVideo.lastFrameLength = 0;
    gVideo.lastWidth = gVideo.lastHeight = 0;
    return gVideo.signal && gVideo.lock ? 1 : 2;
}

int PAVIX_PG_DeInitVideoDec(void) {
    // lastFrame hangs off the format record, so it must be freed before the record itself goes
    // further down.
    if (gVideo.format) {
        PAVIX_PG_Free(gVideo.format->lastFrame);
        gVideo.lastFrameLength = 0;
    }
    VID_TRACE(PAVIX_SEV_INFO, "Deinit Video Decoder");
    PAVIX_PG_DestroyLock(gVideo.lock);
    PAVIX_PG_DestroySignal(gVideo.signal);
    gVideo.lock = nullptr;
    gVideo.signal = nullptr;
    PAVIX_PG_Free(gVideo.format);
    gVideo.format = nullptr;
    PAVIX_PG_Free(gVideo.nal);
    gVideo.nal = nullptr;
    PAVIX_PG_Free(gVideo.trick);
    gVideo.trick = nullptr;
    gVideo.decoderState = VIDEO_DEC_IMPL_DEAD;
    return 1;
}

// Packs 5 bits of object type, 4 of frequency index, 4 of channel count and 3 zero bits. Type 2
// with 48000 Hz and 2 channels gives 0x1000 | 0x0180 | 0x0010 = 0x1190, so the bytes are 11 90;
// 24000 Hz mono gives 13 08.
uint16_t buildingCodecSpecificInfo(int channels, int sampleRate, int objectType) {
    if (channels == 0 || sampleRate == 0)
        AUD_TRACE(PAVIX_SEV_FATL, "wrong channel(%d) or samplerate(%d) set them first", channels, sampleRate);
    int index = frequencyIndex(sampleRate);
    // 15 is the AAC escape value for a rate outside the table. The audio setup refuses such rates
    // beforehand, so it does not get here with one.
    if (index < 0) index = 0xF;
    uint16_t v = (uint16_t)((objectType << 11) | (index << 7) | ((channels & 0xF) << 3));
    gAudio.asc[0] = (uint8_t)(v >> 8);
    gAudio.asc[1] = (uint8_t)v;
    AUD_TRACE(PAVIX_SEV_INFO, "dec specific info %2x %2x", gAudio.asc[0], gAudio.asc[1]);
    return v;
}

// Returns 0 on success and 2 when refused or not confirmed, unlike the video setup, whose success
// is 1. The requests go out under the lock, the wait for the answer comes after it.
int PAVIX_PG_SetupAudioDecoder(void* subscriber, const PAVIX_AudioDecConfig* config) {
    AUD_TRACE(PAVIX_SEV_IMPT, "Setup Audio Decoder in");
    // Attaching concerns the calling thread, so the matching detach in PAVIX_PG_StopAudioDecoder
    // belongs on the same one.
    gAudio.handle = attachThread("audio decoder");
    if (gAudio.setup == 1) {
        AUD_TRACE(PAVIX_SEV_IMPT, "already setup");
        return 2;
    }
    gAudio.renderReady = 0;
    if (gAudio.info == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Audio Decoder Infomation is null");
        return 2;
    }
    if (config == nullptr) {
        AUD_TRACE(PAVIX_SEV_WARN, "Setup Audio Decoder failed. configuration data is NULL");
        return 2;
    }
    // The two-byte configuration has no room for a rate outside the table: refuse it up front.
    if (frequencyIndex(config->sampleRate) < 0) {
        AUD_TRACE(PAVIX_SEV_FATL, "Setup Audio Decoder failed. sampling rate %d is not supported", config->sampleRate);
        return 2;
    }
    FLOW_TRACE(PAVIX_SEV_INFO,
               "[SUPPLY AUDIO INFO] [  PRE  PAVIX>>DEC] Setup Audio Decoder with channel: %d samplerate: %d",
               config->channels, config->sampleRate);
    PAVIX_PG_AcquireLock(gAudio.lock);
    AUD_TRACE(PAVIX_SEV_INFO, "Setup Audio Decoder done with channel: %d samplerate: %d channel selection: %d",
              config->channels, config->sampleRate, gAudio.selectionId);
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    gAudio.info->sampleRate = config->sampleRate;
    // A channel count of 0 means unknown: stereo is assumed and the report to the client carries 1
    // instead of 0 to say so.
    bool assumed = config->channels == 0;
    gAudio.info->channels = assumed ? 2 : config->channels;
    if (client != nullptr)
        client->notify(PAVIX_MSG_AUDIO_CHANNEL_REPORT, assumed ? 1 : 0, 0, nullptr);
    else
        AUD_TRACE(PAVIX_SEV_WARN, "client for audio is null");
    gAudio.setup = 1;
    gAudio.renderReady = 0;
    gAudio.firstAudio = 0;
    // Object type 2 is AAC LC. The values come from info rather than config, so an assumed stereo
    // also ends up in the configuration bytes.
    buildingCodecSpecificInfo(gAudio.info->channels, gAudio.info->sampleRate, 2);
    bool wait = false;
    if (client != nullptr) {
        // Rate, channels and configuration bytes go ahead of the setup request, so the receiver
        // has them when it is told to create the decoder.
        client->notify(PAVIX_MSG_AUDIO_CONFIG, gAudio.info->sampleRate, gAudio.info->channels, nullptr);
        client->sendData(PAVIX_DATA_AUDIO_CONFIG, 2, gAudio.asc, 0, gAudio.handle);
        client->notify(PAVIX_MSG_SETUP_AUDIO_DECODER, 0, 0, nullptr);
        wait = true;
    } else {
        AUD_TRACE(PAVIX_SEV_WARN, "client for audio is null");
    }
    // The wait is bounded and does not hold the lock, so a silent decoder blocks nothing else.
    PAVIX_PG_ReleaseLock(gAudio.lock);
    if (wait) {
        AUD_TRACE(PAVIX_SEV_IMPT, "request setup audio decoder");
        if (!waitConfirmation(gAudio.signal, 101, "audio pg signal", "audio decoder setup")) {
            // Takes back the mark set before the request. Without this, the next attempt would be
            // turned away as already set up.
            PAVIX_PG_AcquireLock(gAudio.lock);
            gAudio.setup = 0;
            PAVIX_PG_ReleaseLock(gAudio.lock);
            return 2;
        }
        AUD_TRACE(PAVIX_SEV_IMPT, "setup audio decoder done");
    }
    AUD_TRACE(PAVIX_SEV_IMPT, "Setup Audio decoder out");
    return 0;
}

int PAVIX_PG_StartAudioDecoder(void* subscriber) { return 1; }

// Sends one AAC frame without its 7-byte ADTS header, as the header's facts already went out with
// the configuration: a frame of 300 bytes is sent as 293. Dropped and malformed frames still
// return 1; 2 is kept for a decoder that was not initialized.
int PAVIX_PG_SupplyAudioData(void* subscriber, const PAVIX_PG_Frame* frame) {
    if (gAudio.info == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Audio Decoder Infomation is null");
        return 2;
    }
    if (frame == nullptr) {
        FLOW_TRACE(PAVIX_SEV_IMPT, "[SUPPLY AUDIO DATA] [\tPRE  PAVIX>>DEC] empty audio frame");
        return 1;
    }
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    // Comes before the data check, so a first frame whose data was dropped also announces the
    // start of audio.
    if (gAudio.firstAudio == 0) {
        if (client != nullptr) client->notify(PAVIX_MSG_FIRST_AUDIO_FRAME, 0, 0, nullptr);
        gAudio.firstAudio = 1;
    }
    if (frame->data == nullptr) {
        FLOW_TRACE(PAVIX_SEV_IMPT, "[SUPPLY AUDIO DATA] [  PRE  PAVIX>>DEC] dropped audio frame ts: %d size: %d",
                   frame->timestamp, frame->length);
        return 1;
    }
    // Fewer than 7 bytes cannot hold the header, and the subtraction below would go negative.
    if (frame->length <= 6) {
        AUD_TRACE(PAVIX_SEV_FATL, "Frame is wrong");
        return 1;
    }
    FLOW_TRACE(PAVIX_SEV_NONE, "[SUPPLY AUDIO DATA] [  PRE  PAVIX>>DEC] size: %d ts: %d ", frame->length,
               frame->timestamp);
    FLOW_TRACE(PAVIX_SEV_NONE, "[SUPPLY AUDIO DATA] [  PRE  PAVIX>>DEC] %2x %2x %2x %2x", frame->data[0],
               frame->data[1], frame->data[2], frame->data[3]);
    if (client != nullptr)
        client->sendData(PAVIX_DATA_AUDIO_FRAME, frame->length - 7, const_cast<uint8_t*>(frame->data + 7),
                         frame->timestamp, gAudio.handle);
    else
        AUD_TRACE(PAVIX_SEV_WARN, "client for audio is null");
    PAVIX_PG_AcquireLock(gAudio.lock);
    PAVIX_PG_ReleaseLock(gAudio.lock);
    return 1;
}

// Asks for the stop and waits for the answer within the bound. The setup mark is cleared whether
// or not the answer came, so a silent decoder does not keep a later setup from starting.
void PAVIX_PG_StopAudioDecoder(void* subscriber) {
    AUD_TRACE(PAVIX_SEV_IMPT, "Stop Audio Decoder in");
    gAudio.handle = nullptr;
    detachThread();
    // Without a setup there is nothing to stop, and a wait here would last the full bound for
    // nothing.
    if (gAudio.setup == 0) {
        AUD_TRACE(PAVIX_SEV_IMPT, "already stopped");
        return;
    }
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    if (client != nullptr) {
        client->notify(PAVIX_MSG_STOP_AUDIO_DECODER, 0, 0, nullptr);
        AUD_TRACE(PAVIX_SEV_IMPT, "request stop audio decoder");
        if (waitConfirmation(gAudio.signal, 101, "audio pg signal", "audio decoder stop"))
            AUD_TRACE(PAVIX_SEV_IMPT, "stop audio decoder done");
    } else {
        AUD_TRACE(PAVIX_SEV_WARN, "client for audio is null");
    }
    if (gAudio.info == nullptr) {
        AUD_TRACE(PAVIX_SEV_FATL, "Audio Decoder Infomation is null");
        return;
    }
    PAVIX_PG_AcquireLock(gAudio.lock);
    gAudio.setup = 0;
    PAVIX_PG_ReleaseLock(gAudio.lock);
    AUD_TRACE(PAVIX_SEV_IMPT, "Stop Audio Decoder out");
}

// One signal serves both setup and stop; the waiting side knows which of the two it asked for.
void PAVIX_PG_GiveAudioSignal(void) {
    AUD_TRACE(PAVIX_SEV_INFO, "signal received");
    PAVIX_PG_SetSignal(101, "audio pg signal", gAudio.signal);
}

// Returns 1 to drop the unit and 0 to pass it. The type is read from the fourth byte, which
// assumes a three-byte start code: 0x67 & 0x1F is 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5
// (IDR picture). Units under four bytes are dropped without touching the state.
int filterNalUnit(const uint8_t* unit, int length) {
    if (unit == nullptr || length < 4) return 1;
    int type = unit[3] & 0x1F;
    int& s = gVideo.filterState;
    switch (s) {
        case 1:
            if (type == 7) {
                s = 2;
                return 0;
            }
            return 1;
        case 2:
            // A repeated SPS passes without a change of state; a PPS is still needed before
            // pictures.
            if (type == 7) return 0;
            if (type == 8) {
                s = 3;
                return 0;
            }
            return 1;
        case 3:
            // A new SPS goes back one step, so that a PPS has to follow it again.
            if (type == 7) {
                s = 2;
                return 0;
            }
            if (type == 8) return 0;
            // Only an IDR picture opens the stream, because other pictures refer to earlier ones
            // the decoder has not seen.
            if (type == 5) {
                s = 4;
                return 0;
            }
            return 1;
        // Once open, nothing is dropped for its type until a setup or a low-buffer report sets the
        // state back.
        case 4:
            return 0;
        default:
            return 1;
    }
}

int PAVIX_PG_GetNalFilterState(void) { return gVideo.filterState; }
int PAVIX_PG_GetVideoDecoderState(void) { return gVideo.decoderState; }

// Returns 1 on success and 2 on failure. Sends the sizes and the setup request, waits for the
// confirmation and then stores the parameter sets; they are not sent here but with the first
// frame.
int PAVIX_PG_SetupVideoDecoder(void* subscriber, void* service, const PAVIX_VideoDecConfig* config) {
    VID_TRACE(PAVIX_SEV_IMPT, "Setup Video Decoder in");
    gVideo.handle = attachThread("video decoder");
    VID_TRACE(PAVIX_SEV_IMPT, "attach thread jniHandle: %p", gVideo.handle);
    if (config == nullptr) {
        VID_TRACE(PAVIX_SEV_WARN, "Setup Video Decoder failed. configuration data is NULL");
        return 2;
    }
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
        return 2;
    }
    // Just a stopped decoder can be set up, so a second setup needs PAVIX_PG_StopVideoDecoder in
    // between.
    if (gVideo.decoderState != VIDEO_DEC_IMPL_DEAD) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should be DEAD(%d) but is %d",
                  VIDEO_DEC_IMPL_DEAD, gVideo.decoderState);
        return 2;
    }
    gVideo.renderReady = 0;
    gVideo.pendingCaptures = 0;
    // Nothing is lost by this: the state is DEAD here, and leaving trick play has already freed
    // the buffer.
    gVideo.trick = nullptr;
    gVideo.trickSize = PAVIX_TRICK_BUFFER_SIZE;
    // Must come before storeParamSet, which moves the filter on from this state. With a good SPS
    // and PPS it stands at 3 when the setup ends.
    gVideo.filterState = 1;
    gVideo.format->subscriber = subscriber;
    gVideo.format->service = service;
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    if (client != nullptr) {
        VID_TRACE(PAVIX_SEV_IMPT, "video plane size: %d X %d, resolution: %d X %d", config->codedWidth,
                  config->codedHeight, config->width, config->height);
        client->notify(PAVIX_MSG_VIDEO_PLANE_SIZE, config->codedWidth, config->codedHeight, gVideo.handle);
        client->notify(PAVIX_MSG_VIDEO_RESOLUTION, config->width, config->height, gVideo.handle);
    } else {
        VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
    }
    gVideo.decoderState = VIDEO_DEC_IMPL_NORMAL_DEC;
    gVideo.firstFrame = 0;
    if (client != nullptr) {
        client->notify(PAVIX_MSG_SETUP_VIDEO_DECODER, 0, 0, gVideo.handle);
        VID_TRACE(PAVIX_SEV_IMPT, "request setup video decoder");
        if (!waitConfirmation(gVideo.signal, 100, "video pg signal", "video decoder setup")) {
            // Back to DEAD, as otherwise the check above would refuse the next setup.
            gVideo.decoderState = VIDEO_DEC_IMPL_DEAD;
            return 2;
        }
        VID_TRACE(PAVIX_SEV_IMPT, "setup video decoder done");
    }
    storeParamSet(config->sps, config->spsLength, gVideo.sps, &gVideo.spsLength, true);
    storeParamSet(config->pps, config->ppsLength, gVideo.pps, &gVideo.ppsLength, false);
    VID_TRACE(PAVIX_SEV_IMPT, "Setup Video Decoder out");
    return 1;
}

// Returns 2 when the format record is missing or the state is not NORMAL_DEC, and 1 otherwise,
// also for a bad or filtered frame. The lock is held throughout, so trick play cannot switch the
// state halfway; the do/while(false) lets each early exit reach the release.
int PAVIX_PG_SupplyVideoData(void* subscriber, void* service, const PAVIX_PG_Frame* frame) {
    PAVIX_PG_AcquireLock(gVideo.lock);
    int result = 1;
    do {
        // The fifth byte is read by the traces below, and the copy with its extra zero has to fit
        // into the NAL buffer, hence the two limits on the length.
        if (frame == nullptr || frame->data == nullptr || frame->length <= 4 ||
            frame->length > PAVIX_NAL_BUFFER_SIZE - 1) {
            VID_TRACE(PAVIX_SEV_WARN, "Frame is wrong");
            break;
        }
        const uint8_t* d = frame->data;
        sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
        // SPS and PPS go out ahead of the filter check, so they are sent even if this very frame
        // is then dropped.
        if (gVideo.firstFrame == 0) {
            if (client != nullptr) {
                client->notify(PAVIX_MSG_FIRST_VIDEO_FRAME, 0, 0, gVideo.handle);
                client->sendData(PAVIX_DATA_SPS, gVideo.spsLength, gVideo.sps, 0, gVideo.handle);
                client->sendData(PAVIX_DATA_PPS, gVideo.ppsLength, gVideo.pps, 0, gVideo.handle);
            } else {
                VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
                VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
            }
            gVideo.firstFrame = 1;
        }
        FLOW_TRACE(PAVIX_SEV_NONE, "[SUPPLY VIDEO DATA] [  PRE  PAVIX>>DEC] video data : %2x %2x length : %d timestamp %d ",
                   d[3], d[4], frame->length, frame->timestamp);
        FLOW_TRACE(PAVIX_SEV_NONE, "[SUPPLY VIDEO DATA] [  PRE  PAVIX>>DEC] %2x %2x %2x %2x %2x", d[0], d[1], d[2], d[3],
                   d[4]);
        PAVIX_VideoFormat* f = gVideo.format;
        if (f == nullptr) {
            VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
            result = 2;
            break;
        }
        if (gVideo.decoderState != VIDEO_DEC_IMPL_NORMAL_DEC) {
            VID_TRACE(PAVIX_SEV_FATL,
                      "Video Decoder IL decoderState is wrong it should be VIDEO_DEC_IMPL_NORMAL_DEC(%d) but is %d",
                      VIDEO_DEC_IMPL_NORMAL_DEC, gVideo.decoderState);
            result = 2;
            break;
        }
        if (filterNalUnit(d, frame->length)) {
            VID_TRACE(PAVIX_SEV_INFO, "video data is filtered frame: %2x %2x %2x %2x nalUnitFilterState: %d size: %d",
                      d[0], d[1], d[2], d[3], gVideo.filterState, frame->length);
        } else {
            // The copy makes room for a leading zero, so the sent length is one more than the
            // frame's.
            gVideo.nal[0] = 0;
            memcpy(gVideo.nal + 1, d, (size_t)frame->length);
            if (client != nullptr)
                client->sendData(PAVIX_DATA_NAL_UNIT, frame->length + 1, gVideo.nal, frame->timestamp, gVideo.handle);
            else
                VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
            bool changed = f->width != gVideo.lastWidth || f->height != gVideo.lastHeight;
            // Starts the render side once the format is complete, and again when the size changes.
            // The second case needs the complete format on its own, because the size comparison
            // below also runs for filtered units and may have used up the change already.
            if ((gVideo.renderReady == 0 || changed) && ((f->width && f->height && f->frameSize) || changed)) {
                PAVIX_PG_InitVideoRender();
                gVideo.renderReady = 1;
            }
        }
        // With 320x240 newly set and 0x0 remembered, the client hears of 320x240 once; the update
        // of the remembered size keeps later frames quiet.
        if (f->width != gVideo.lastWidth || f->height != gVideo.lastHeight) {
            if (client != nullptr) client->notify(PAVIX_MSG_PICTURE_SIZE_CHANGED, f->width, f->height, gVideo.handle);
            gVideo.lastWidth = f->width;
            gVideo.lastHeight = f->height;
        }
    } while (false);
    PAVIX_PG_ReleaseLock(gVideo.lock);
    return result;
}

// The stop request goes out in whatever state the decoder is, and a missing confirmation does not
// keep the rest from being torn down.
void PAVIX_PG_StopVideoDecoder(void* subscriber) {
    VID_TRACE(PAVIX_SEV_IMPT, "Stop Video Decoder in");
    gVideo.handle = nullptr;
    detachThread();
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    if (client != nullptr) {
        client->notify(PAVIX_MSG_STOP_VIDEO_DECODER, 0, 0, nullptr);
        VID_TRACE(PAVIX_SEV_IMPT, "request stop video decoder");
        if (waitConfirmation(gVideo.signal, 100, "video pg signal", "video decoder stop"))
            VID_TRACE(PAVIX_SEV_IMPT, "stop video decoder done");
    } else {
        VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
    }
    VID_TRACE(PAVIX_SEV_INFO, "Stop Video Decoder");
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
        return;
    }
    // Leaves trick play first, which frees its buffer and returns the state to NORMAL_DEC, so that
    // the next branch can take it on to DEAD.
    if (gVideo.decoderState == VIDEO_DEC_IMPL_TRICK_PLAY) PAVIXStopTrickPlay();
    if (gVideo.decoderState == VIDEO_DEC_IMPL_NORMAL_DEC) {
        PAVIX_PG_DeinitVideoRender();
        gVideo.decoderState = VIDEO_DEC_IMPL_DEAD;
        VID_TRACE(PAVIX_SEV_IMPT, "Stop Video Decoder out");
    } else {
        VID_TRACE(PAVIX_SEV_FATL,
                  "Video Decoder IL decoderState is wrong it should be VIDEO_DEC_IMPL_NORMAL_DEC(%d) but is %d",
                  VIDEO_DEC_IMPL_NORMAL_DEC, gVideo.decoderState);
    }
}

void PAVIX_PG_GiveVideoSignal(void) {
    VID_TRACE(PAVIX_SEV_IMPT, "get video decoder setup/stop done signal");
    PAVIX_PG_SetSignal(100, "video pg signal", gVideo.signal);
}

// Just records the format; the next supplied video frame notices a new size, tells the client and
// starts the render side. Without a format record the values are dropped, and the answer is 0
// either way.
int PAVIX_PG_SetVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int frameSize) {
    PAVIX_VideoFormat* f = gVideo.format;
    if (f == nullptr) return 0;
    f->width = width;
    f->height = height;
    f->stride = stride;
    f->sliceHeight = sliceHeight;
    f->pixelFormat = pixelFormat;
    f->frameSize = frameSize;
    // Fixed at 2 whatever the pixel format; captureImage computes its size from it.
    f->bytesPerPixel = 2;
    VID_TRACE(PAVIX_SEV_INFO, "Video format set %dx%d pixel format: %d: ", width, height, pixelFormat);
    return 0;
}

// Gives 0 when the decoder is not initialized or is stopped, and also until PAVIXSetVideoFormat
// has supplied a size, so callers must take 0 as "not known".
static int videoDimension(bool width) {
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
        return 0;
    }
    if (gVideo.decoderState == VIDEO_DEC_IMPL_DEAD) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should not be VIDEO_DEC_IMPL_DEAD (%d) but is %d",
                  VIDEO_DEC_IMPL_DEAD, gVideo.decoderState);
        return 0;
    }
    return width ? gVideo.format->width : gVideo.format->height;
}

int PAVIXGetVideoWidth(void) { return videoDimension(true); }
int PAVIXGetVideoHeight(void) { return videoDimension(false); }

void PAVIXEnableRenderTask(int flag) {
    VID_TRACE(PAVIX_SEV_INFO, "is render task activated: %d ", flag);
    gVideo.renderTask = flag;
}

int PAVIXReportPlayerState(int event) {
    // After a low buffer the parameter sets still count as known, so the filter goes to 3 and
    // waits just for an IDR picture, while SPS and PPS are sent again with the next frame. Open
    // captures are discarded.
    if (event == PAVIX_MSG_LOW_BUFFER) {
        gVideo.filterState = 3;
        gVideo.firstFrame = 0;
        gVideo.pendingCaptures = 0;
    }
    gVideo.playerState = event;
    return 0;
}

static int captureImageReceivedCallback(int size, const uint8_t* frame) {
    sp<IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    if (client == nullptr) {
        VID_TRACE(PAVIX_SEV_WARN, "client for video is null");
        return -1;
    }
    client->sendData(PAVIX_DATA_CAPTURE, size, const_cast<uint8_t*>(frame), 0, nullptr);
    return 0;
}

int captureImage(const uint8_t* frame, int heldBytes) {
    PAVIX_VideoFormat* f = gVideo.format;
    // The first factor is widened so that the whole product is computed in 64 bits and cannot
    // overflow before the range check. 320x240 at 2 bytes per pixel gives 153600; with no format
    // the size is 0 and is refused.
    int64_t size = f ? (int64_t)f->width * f->height * f->bytesPerPixel : 0;
    if (size < 1 || size > PAVIX_CAPTURE_MAX_SIZE) {
        VID_TRACE(PAVIX_SEV_FATL, "capture is requested but wrong size(%lld)", (long long)size);
        return -1;
    }
    // Only bytes the frame really holds go out; a buffer index is no picture.
    if (frame == nullptr || heldBytes < size) {
        VID_TRACE(PAVIX_SEV_FATL, "capture is requested but only %d bytes are held for size(%lld)", heldBytes,
                  (long long)size);
        return -1;
    }
    return captureImageReceivedCallback((int)size, frame);
}

int PAVIXRequestCapture(void) {
    VID_TRACE(PAVIX_SEV_IMPT, "capture requested");
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
        return -1;
    }
    if (gVideo.decoderState == VIDEO_DEC_IMPL_DEAD) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should not be VIDEO_DEC_IMPL_DEAD (%d) but is %d",
                  VIDEO_DEC_IMPL_DEAD, gVideo.decoderState);
        return -1;
    }
    // During a low buffer no new picture is expected soon, so the kept copy is sent at once. In
    // other states the request is counted and supplyYUVDirectly serves it from a later picture.
    if (gVideo.playerState == PAVIX_MSG_LOW_BUFFER && gVideo.format->lastFrame)
        return captureImage(gVideo.format->lastFrame, gVideo.lastFrameLength);
    gVideo.pendingCaptures++;
    return 0;
}

// Returns 0 once trick play is on and -1 otherwise. It needs NORMAL_DEC, and the state changes
// only after the buffer was allocated; from then on PAVIX_PG_SupplyVideoData turns frames away.
int PAVIXStartTrickPlay(void) {
    VID_TRACE(PAVIX_SEV_IMPT, "start trick play");
    if (gVideo.format == nullptr) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder Infomation is null");
        return -1;
    }
    PAVIX_PG_AcquireLock(gVideo.lock);
    VID_TRACE(PAVIX_SEV_IMPT, "lock achieved for start trick play");
    int r = -1;
    if (gVideo.decoderState == VIDEO_DEC_IMPL_NORMAL_DEC) {
        gVideo.trick = (uint8_t*)PAVIX_PG_Malloc((size_t)gVideo.trickSize);
        if (gVideo.trick) {
            gVideo.decoderState = VIDEO_DEC_IMPL_TRICK_PLAY;
            VID_TRACE(PAVIX_SEV_IMPT, "start trick play done");
            r = 0;
        }
    } else {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should be VIDEO_DEC_IMPL_NORMAL_DEC (%d) but is %d",
                  VIDEO_DEC_IMPL_NORMAL_DEC, gVideo.decoderState);
    }
    PAVIX_PG_ReleaseLock(gVideo.lock);
    return r;
}

// Valid only in TRICK_PLAY; elsewhere it changes nothing and returns -1. PAVIX_PG_StopVideoDecoder
// calls it without holding the lock, which is taken here.
int PAVIXStopTrickPlay(void) {
    VID_TRACE(PAVIX_SEV_IMPT, "stop trick play");
    PAVIX_PG_AcquireLock(gVideo.lock);
    VID_TRACE(PAVIX_SEV_IMPT, "lock achieved for stop trick play");
    int r = -1;
    if (gVideo.decoderState == VIDEO_DEC_IMPL_TRICK_PLAY) {
        PAVIX_PG_Free(gVideo.trick);
        gVideo.trick = nullptr;
        gVideo.decoderState = VIDEO_DEC_IMPL_NORMAL_DEC;
        VID_TRACE(PAVIX_SEV_IMPT, "stop trick play done");
        r = 0;
    } else {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should be VIDEO_DEC_IMPL_TRICK_PLAY (%d) but is %d",
                  VIDEO_DEC_IMPL_TRICK_PLAY, gVideo.decoderState);
    }
    PAVIX_PG_ReleaseLock(gVideo.lock);
    return r;
}

int PAVIXDrawVideoFrame(const uint8_t* data, int length, int timestamp) {
    VID_TRACE(PAVIX_SEV_IMPT, "draw trick frame");
    PAVIX_PG_AcquireLock(gVideo.lock);
    int r = -1;
    if (gVideo.decoderState != VIDEO_DEC_IMPL_TRICK_PLAY) {
        VID_TRACE(PAVIX_SEV_FATL, "Video Decoder IL decoderState is wrong it should be VIDEO_DEC_IMPL_TRICK_PLAY (%d) but is %d",
                  VIDEO_DEC_IMPL_TRICK_PLAY, gVideo.decoderState);
    } else if (gVideo.trick && data && length > 0) {
        if (length > gVideo.trickSize) {
            // The new buffer is allocated before the old one is freed. If that fails, the old one
            // stays usable and this frame is refused with -1 by the length check below.
            uint8_t* bigger = (uint8_t*)PAVIX_PG_Malloc((size_t)length);
            if (bigger) {
                PAVIX_PG_Free(gVideo.trick);
                gVideo.trick = bigger;
                gVideo.trickSize = length;
            }
        }
        if (length <= gVideo.trickSize) {
            memcpy(gVideo.trick, data, (size_t)length);
            if (length > 3 && (data[3] & 0x1F) == 5)
                VID_TRACE(PAVIX_SEV_IMPT, "trick frame is drew");
            else
                VID_TRACE(PAVIX_SEV_WARN, "try decode");
            r = 0;
        }
        VID_TRACE(PAVIX_SEV_IMPT, "drawing trick frame done");
    }
    PAVIX_PG_ReleaseLock(gVideo.lock);
    return r;
}

// Limits the value to 0..4000 and returns what was kept: -5 gives 0 and 5000 gives 4000.
int PAVIXSetVideoLatency(int ms) {
    gVideo.latency = ms < 0 ? 0 : ms > 4000 ? 4000 : ms;
    OTHER_TRACE(PAVIX_SEV_INFO, "set video latency with %d", gVideo.latency);
    return gVideo.latency;
}

void PAVIXSetMultiLanguage(int type) { OTHER_TRACE(PAVIX_SEV_INFO, "set multi language type: %d", type); }
int PAVIXGetMultiLanguageSeletionID(void) { return gAudio.selectionId; }
void PAVIXSetSoundEffect(int earjack, int type) {
    OTHER_TRACE(PAVIX_SEV_INFO, "set sound effect earjack: %d type: %d", earjack, type);
}
void PAVIXSetVolume(int left, int right) {}
void PAVIXResetAudioTSInfo(void) {}
void PAVIXResetVideoTSInfo(void) { PAVIX_PG_ResetVideoTSInfo(); }
void PAVIXNotifySurfaceCreated(void) { PAVIX_PG_NotifySurfaceCreated(); }
void PAVIXNotifySurfaceChanged(int width, int height) { PAVIX_PG_NotifySurfaceChanged(width, height); }
void PAVIXNotifySurfaceDestroyed(void) { PAVIX_PG_NotifySurfaceDestroyed(); }
void PAVIX_PG_SetSurface(void* surface) {}
void PAVIX_PG_NotifySurfaceCreated(void) {}
void PAVIX_PG_NotifySurfaceChanged(int width, int height) {}
void PAVIX_PG_NotifySurfaceDestroyed(void) {}
void PAVIX_PG_SetHeapMemoryName(const char* name) {}
const char* PAVIX_PG_GetHeapMemoryName(void) { return nullptr; }
// The rendered-time and latency queries here answer a constant 0, so a caller cannot read a real
// position from them.
int PAVIXGetFirstRenderedAudioTS(void) { return 0; }
int PAVIXGetLatestRenderedAudioTS(void) { return 0; }
int PAVIXGetAudioDeviceLatency(void) { return 0; }
int PAVIXGetFirstRenderedVideoTS(void) { return PAVIX_PG_GetFirstRenderedVideoTS(); }
int PAVIXGetLatestRenderedVideoTS(void) { return PAVIX_PG_GetLatestRenderedVideoTS(); }
int PAVIX_PG_GetFirstRenderedVideoTS(void) { return 0; }
int PAVIX_PG_GetLatestRenderedVideoTS(void) { return 0; }
void PAVIX_PG_ResetVideoTSInfo(void) {}
void PAVIX_GenericFunction(int function, int a, int b, int c) {}
int PAVIX_get3rdModuleLogSeverity(int module) { return 0; }
int PAVIX_get3rdGroupLogSeverity(int group) { return 0; }
int PAVIX_get3rdGlobalLogSeverity(void) { return 0; }
void PAVIX_set3rdModuleLogSeverity(int module, int severity) {}
void PAVIX_set3rdGroupLogSeverity(int group, int severity) {}
void PAVIX_set3rdGlobalLogSeverity(int severity) {}

// The attach inside works on the calling thread, so this callback has to run on the render thread
// itself, and so does the stop callback.
void renderSetupCallback(void) { PAVIX_PG_InitVideoRender(); }
void renderStopCallback(void) { PAVIX_PG_DeinitVideoRender(); }

// The render or release message goes out first and the copy for later captures follows, so the
// copying does not delay the picture.
int renderTaskCallback(int pushType, int playType, PAVIX_RenderFrame frame, void* context) {
    VID_TRACE(PAVIX_SEV_NONE, "OUT DECODED DATA %d ", frame.timestamp);
    PAVIX_PG_SupplyVideoRender(frame.data, frame.timestamp, frame.length, frame.show);
    keepLastFrame(frame.data, frame.length);
    return 0;
}

void PAVIX_PG_InitVideoRender(void) {
    gVideo.renderHandle = attachThread("video render");
    VID_TRACE(PAVIX_SEV_INFO, "attach thread jniHandle: %p", gVideo.renderHandle.load());
}

void PAVIX_PG_DeinitVideoRender(void) {
    VID_TRACE(PAVIX_SEV_INFO, "detached");
    // The handle is cleared before the detach, so that sendVideoIndex does not pick up one whose
    // thread is already detached.
    gVideo.renderHandle = nullptr;
    detachThread();
}

void PAVIX_PG_SupplyVideoRender(const uint8_t* data, int timestamp, int length, int show) {
    int32_t index;
    if (!readIndex(data, length, &index)) return;
    VID_TRACE(PAVIX_SEV_NONE, "video supplied index: %x%x%x%x timestamp: %d", data[3], data[2], data[1], data[0],
              timestamp);
    // A release needs both show 0 and an index of at least 1: index 3 goes out as a release with
    // show 0 and as a render with show 1.
    sendVideoIndex(index >= 1 && show == 0 ? PAVIX_MSG_RELEASE_PICTURE : PAVIX_MSG_RENDER_PICTURE, index, timestamp);
}

void PAVIX_PG_ReleaseVideoRender(const uint8_t* data, int timestamp, int length) {
    int32_t index;
    if (readIndex(data, length, &index)) sendVideoIndex(PAVIX_MSG_RELEASE_PICTURE, index, timestamp);
}

// Entry for decoded pictures. With the render task on, the picture goes to the queue and the task
// decides later; otherwise it is sent, copied and used for captures right here.
void supplyYUVDirectly(const uint8_t* data, int length, int timestamp) {
    if (gVideo.renderTask) {
        // Loaded once into a local, so that the null check and the call use the same pointer even
        // if the hook is replaced meanwhile.
        PAVIX_RenderQueuePush push = gRenderPush.load();
        void* sub = gVideo.format ? gVideo.format->subscriber : nullptr;
        void* svc = gVideo.format ? gVideo.format->service : nullptr;
        // A picture the render task cannot take is released at once, never forgotten.
        if (push == nullptr || push(sub, timestamp, data, length, svc) != 0) {
            VID_TRACE(PAVIX_SEV_WARN, "render task did not take the frame ts: %d, released", timestamp);
            PAVIX_PG_ReleaseVideoRender(data, timestamp, length);
        }
        return;
    }
    PAVIX_VideoFormat* f = gVideo.format;
    int width = f ? f->width : 0;
    VID_TRACE(PAVIX_SEV_NONE, "frame decoded width %d height %d or size %d", width, f ? f->height : 0, length);
    // The width serves as the show flag: as long as no format is known it is 0, and a picture with
    // an index of 1 or more is released instead of shown.
    PAVIX_PG_SupplyVideoRender(data, timestamp, length, width);
    keepLastFrame(data, length);
    if (gVideo.pendingCaptures > 0) {
        if (captureImage(data, length) != 0) VID_TRACE(PAVIX_SEV_FATL, "cpature failed");
        // Counted down even when the capture failed, so a request that cannot be met is not tried
        // again on each following picture.
        gVideo.pendingCaptures--;
        // The message text has "$d" for the count, which is passed all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        VID_TRACE(PAVIX_SEV_IMPT, "capture on video task, frame size: %d $d capture request remains", length,
                  gVideo.pendingCaptures);
#pragma GCC diagnostic pop
    }
}

// Keeps the latest decoded PCM block in gAudio.pcm, each one overwriting the last. Empty blocks
// are ignored.
void decodedFrameCb(void* context, const uint8_t* pcm, int length, int timestamp) {
    if (pcm == nullptr || length <= 0) return;
    if (length > gAudio.pcmCapacity) {
        // The result goes into its own pointer first: if the reallocation fails, the old buffer
        // and its capacity stay valid and just this block is dropped.
        uint8_t* bigger = (uint8_t*)PAVIX_PG_Realloc(gAudio.pcm, (size_t)length);
        if (bigger == nullptr) return;
        gAudio.pcm = bigger;
        gAudio.pcmCapacity = length;
    }
    memcpy(gAudio.pcm, pcm, (size_t)length);
    if (!gAudio.renderReady) AUD_TRACE(PAVIX_SEV_FATL, "render is not inited");
}

}  // extern "C"

// These two stand outside the extern "C" block because overloads of one name cannot both have C
// linkage.
void PAVIXSetISurface(void* surface) {}
void PAVIXSetISurface(const void* surfaceInterface, int kind) {}
