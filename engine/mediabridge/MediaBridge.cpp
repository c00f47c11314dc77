/*
 * Connects a media source to the PAVIX player: MediaBridge_Fill installs five callbacks, and these
 * pass video, audio and caption data on to the single gServer object. While g_PavixState is zero
 * nothing is forwarded, and stream settings that arrive then are not stored. An accepted audio
 * init has to come before audio frames, because each frame gets an ADTS header built from the
 * channel count and sample rate which that init saved. Captions are flattened from a linked list
 * into one contiguous record before they are handed over.
 */
#include "mediabridge/MediaBridge.h"

#include <stdlib.h>
#include <string.h>

#include <PAVIXMediaPlayerServer.h>

#include "mediadata/AudioControl.h"
#include "mediadata/VideoControl.h"
#include "os/DebugPolicy.h"

extern "C" {
// Gate for the callbacks: any non-zero value lets data through. It changes only through
// notifyPAVIXPlayerState or through outside code that links to this symbol.
volatile int g_PavixState = 0;
int g_nAudioPts = 0;
}

// Region of the engine (0 Japan, 1 Brazil), owned and set by the host layer before the engine starts.
extern "C" int g_nRegionSetting;

namespace {

PAVIXMediaPlayerServer gServer;
// Reused for every audio frame: the first 7 bytes take the ADTS header and the payload follows, so
// the next frame overwrites the previous one.
uint8_t audio_buf[MEDIABRIDGE_AUDIO_BUFFER_SIZE];
int gSampleRate = 0;
int gChannels = 0;
int is_latm_audio = 0;
int g_VideoCallbackFlag = 0;
uint32_t ex_presentationTimeStamp = 0;
uint32_t gVideoFrames = 0, gAudioInits = 0, gAudioFrames = 0;

// A rate's position is the sampling frequency index written into the ADTS header, so the order
// must not change; 48000 is index 3.
const int kAdtsRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// The counter is raised before the test, so the first trace comes on the 100th call, not the
// first.
void every100(uint32_t* counter, const char* text) {
    if (++*counter % 100 == 0) Debug_Trace(1, "%s", text);
}

uint32_t countPatterns(const _QZCaptionPatternData* p, uint32_t* total) {
    uint32_t n = 0;
    *total = 0;
    for (; p; p = p->next) {
        ++n;
        *total += p->patternLength;
    }
    return n;
}

}  // namespace

extern "C" void notifyPAVIXPlayerState(int state) { g_PavixState = state; }

// Stays 0 until an audio init of a known type arrives while the player state is non-zero.
extern "C" int getSampleRateInfoFromMW(void) {
    Debug_Trace(1, "player requested samplerate");
    return gSampleRate;
}

extern "C" int getChannelInfoFromMW(void) {
    Debug_Trace(1, "player requested channel number");
    return gChannels;
}

extern "C" int GetCurrentAudioPts_ForTsRecv(void) { return g_nAudioPts; }
extern "C" void setFirstVideoFlag(int value) { g_VideoCallbackFlag = value; }
extern "C" int getFirstVideoFlag(void) { return g_VideoCallbackFlag; }

// Returns 0 on success, 1 for a missing or short buffer or a rate outside the table, and 2 for an
// unsupported channel count. On 2 the first three bytes are already overwritten, so the buffer
// must not be used after a non-zero result.
int write_adts_header(uint8_t* buffer, uint32_t size, int channels, int sampleRate, uint32_t payloadLength) {
    if (!buffer || size < 7) return 1;
    int index = -1;
    for (int i = 0; i < 12; ++i) {
        if (kAdtsRates[i] == sampleRate) {
            index = i;
            break;
        }
    }
    if (index < 0) return 1;
    // The ADTS length field counts the 7 header bytes too. A 500-byte payload gives 507, which
    // puts 0 in the low bits of byte 3, 0x3F in byte 4 and 0x62 in byte 5.
    uint32_t L = payloadLength + 7;
    buffer[0] = 0xFF;
    buffer[1] = 0xF9;
    // The upper bits select AAC LC and the index sits at bits 2 to 5, so 48000 Hz gives 0x4C.
    buffer[2] = static_cast<uint8_t>(0x40 | (index << 2));
    uint8_t b3;
    // The channel configuration's low two bits are the top bits of byte 3. A count of 0 is written
    // as stereo.
    if (channels == 1)
        b3 = 0x40;
    else if (channels == 0 || channels == 2)
        b3 = 0x80;
    else
        return 2;
    // The frame length is 13 bits: its two top bits live in byte 3.
    buffer[3] = static_cast<uint8_t>(b3 | ((L >> 11) & 3));
    buffer[4] = static_cast<uint8_t>((L >> 3) & 0xFF);
    buffer[5] = static_cast<uint8_t>(((L << 5) | 2) & 0xFF);
    buffer[6] = 0x14;
    return 0;
}

// Writes all headers first, then all pattern bytes in the same order, and returns the bytes used.
// Only the header loop is limited by count; the data loop runs to the end of the list, so the list
// must end after count nodes and out must have room for everything.
uint32_t patternData2ByteArray(const _QZCaptionPatternData* patterns, uint32_t count, uint8_t* out) {
    if (!out) return 0;
    uint32_t off = 0;
    const _QZCaptionPatternData* p = patterns;
    for (uint32_t i = 0; i < count && p; ++i, p = p->next) {
        // The link word says only whether another header follows; pointers do not cross.
        uint32_t link = (i + 1 < count && p->next) ? 1 : 0;
        uint32_t pointer = 0;
        memcpy(out + off, &link, 4);
        memcpy(out + off + 4, &pointer, 4);
        memcpy(out + off + 8, &p->patternLength, 2);
        memcpy(out + off + 10, &p->characterCode, 2);
        out[off + 12] = p->width;
        out[off + 13] = p->height;
        off += MEDIABRIDGE_PATTERN_HEADER_SIZE;
    }
    for (p = patterns; p; p = p->next) {
        // A pattern with a length but no data still advances the offset, which keeps later
        // patterns aligned with their headers; its bytes keep what the caller put there.
        if (p->patternLength && p->patternData) memcpy(out + off, p->patternData, p->patternLength);
        off += p->patternLength;
    }
    return off;
}

void VideoInitCallback(uint32_t, uint32_t, uint32_t, void* info, uintptr_t) {
    Debug_Trace(1, "video init call back invoked");
    if (!g_PavixState || !info) return;
    const VideoParamSets* v = static_cast<const VideoParamSets*>(info);
    gServer.supplyVideoInfo(v->sps, static_cast<int>(v->spsLength), v->pps, static_cast<int>(v->ppsLength));
}

void VideoFrameReceivedCallback(uint32_t, uint32_t, uint8_t* data, uint32_t length, uint32_t, uint32_t ptsB,
                                uint8_t discontinuity, uintptr_t) {
    // Set ahead of the state check, so getFirstVideoFlag reports arriving video even while the
    // player takes none. It stays 1 until setFirstVideoFlag changes it.
    g_VideoCallbackFlag = 1;
    every100(&gVideoFrames, "video frame received");
    if (!g_PavixState) return;
    ex_presentationTimeStamp = ptsB;
    gServer.supplyVideoData(data, static_cast<int>(length), ptsB, discontinuity);
}

void AudioInitCallback(uint32_t, uint32_t, uint32_t kind, void* info, uintptr_t) {
    if (!g_PavixState || !info) return;
    every100(&gAudioInits, "audio init call back invoked");
    if (kind == ES_MEDIA_AAC_ADTS) {
        const AdtsAudioInit* a = static_cast<const AdtsAudioInit*>(info);
        is_latm_audio = 0;
        if (a->channelConfiguration != gChannels)
            Debug_Trace(1, "audio channel number is changed from %d to %d", gChannels, a->channelConfiguration);
        gChannels = a->channelConfiguration;
        gSampleRate = static_cast<int>(a->sampleRate);
    } else if (kind == ES_MEDIA_AAC_LATM) {
        const LatmMuxElement* e = static_cast<const LatmMuxElement*>(info);
        is_latm_audio = 1;
        gChannels = static_cast<int>(e->channelConfiguration);
        gSampleRate = static_cast<int>(e->samplingFrequency);
    } else {
        Debug_Trace(1, "other type of audio audio type: %d", kind);
        // An unknown type leaves the earlier channel count and rate in force and tells the player
        // nothing.
        return;
    }
    gServer.supplyAudioInfo(gChannels, gSampleRate);
}

void AudioFrameReceivedCallback(uint32_t, uint32_t, uint8_t* payload, uint32_t length, uint32_t, uint32_t pts,
                                uint8_t discontinuity, uintptr_t) {
    every100(&gAudioFrames, "audio frame received");
    if (!g_PavixState || discontinuity || !payload) return;
    // Keeps 7 bytes free for the header, so the copy below cannot run past audio_buf.
    if (length > MEDIABRIDGE_AUDIO_BUFFER_SIZE - 7) return;
    // A frame whose header cannot be rebuilt would go out behind the previous frame's header.
    int r = write_adts_header(audio_buf, sizeof audio_buf, gChannels, gSampleRate, length);
    if (r != 0) {
        Debug_Trace(3, "audio frame dropped: no ADTS header for %d channels at %d Hz", gChannels, gSampleRate);
        return;
    }
    memcpy(audio_buf + 7, payload, length);
    gServer.supplyAudioData(audio_buf, static_cast<int>(length + 7), pts, 0);
}

// Builds one record: 4 bytes of region, 1 byte of pattern count, the pattern block, then the
// statement. Without patterns the block is empty and the statement starts at offset 5.
void CaptionFrameReceivedCallback(uint32_t, uint32_t, uint8_t* statement, uint32_t statementLength, uint32_t,
                                  uint32_t ptsB, void* patternsWord, uintptr_t) {
    if (!g_PavixState) return;
    const _QZCaptionPatternData* patterns = static_cast<const _QZCaptionPatternData*>(patternsWord);
    uint32_t total = 0;
    uint32_t n = patterns ? countPatterns(patterns, &total) : 0;
    if (n > 255) {
        // The count travels in one byte: keep the first 255 patterns and only their bytes.
        n = 255;
        total = 0;
        const _QZCaptionPatternData* p = patterns;
        for (uint32_t i = 0; i < n; ++i, p = p->next) total += p->patternLength;
    }
    uint32_t block = MEDIABRIDGE_PATTERN_HEADER_SIZE * n + total;
    uint32_t size = 5 + block + statementLength;
    uint8_t* record = static_cast<uint8_t*>(malloc(size));
    if (!record) return;
    uint32_t region = static_cast<uint32_t>(g_nRegionSetting);
    memcpy(record, &region, 4);
    record[4] = static_cast<uint8_t>(n);
    if (n) {
        // Patterns without data are skipped during the copy, so zeroing first gives their bytes a
        // defined value.
        memset(record + 5, 0, block);
        // Headers of the first n patterns, then the bytes of exactly those patterns.
        _QZCaptionPatternData* copies = static_cast<_QZCaptionPatternData*>(malloc(sizeof(_QZCaptionPatternData) * n));
        if (!copies) {
            free(record);
            return;
        }
        const _QZCaptionPatternData* p = patterns;
        for (uint32_t i = 0; i < n; ++i, p = p->next) {
            // Copies only the node, so patternData still points at the source's bytes. Relinking
            // the copies ends the list after n nodes, as patternData2ByteArray needs, and leaves
            // the caller's list unchanged.
            copies[i] = *p;
            copies[i].next = i + 1 < n ? &copies[i + 1] : nullptr;
        }
        patternData2ByteArray(copies, n, record + 5);
        free(copies);
    }
    if (statementLength && statement) memcpy(record + 5 + block, statement, statementLength);
    gServer.supplyCaptionData(record, static_cast<int>(size), ptsB, 0);
    free(record);
}

// Sets only these five members and leaves any others in the structure as they were; a null pointer
// is ignored.
void MediaBridge_Fill(MediaDataInterface* media) {
    if (!media) return;
    media->VideoInit = VideoInitCallback;
    media->AudioInit = AudioInitCallback;
    media->VideoFrame = VideoFrameReceivedCallback;
    media->AudioFrame = AudioFrameReceivedCallback;
    media->CaptionFrame = CaptionFrameReceivedCallback;
}
