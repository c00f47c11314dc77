#pragma once
// The engine's media output: the five MediaDataInterface slots that hand elementary-stream
// units to the media framework's supply entry points, gated by the player state from Java.
#include <stdint.h>

#include "base/TansyBase.h"
#include "caption/CaptionPatternData.h"

#define MEDIABRIDGE_AUDIO_BUFFER_SIZE 102400
#define MEDIABRIDGE_PATTERN_HEADER_SIZE 14

extern "C" {
extern volatile int g_PavixState;
extern int g_nAudioPts;

__attribute__((visibility("default"))) void notifyPAVIXPlayerState(int state);
__attribute__((visibility("default"))) int getSampleRateInfoFromMW(void);
__attribute__((visibility("default"))) int getChannelInfoFromMW(void);
__attribute__((visibility("default"))) int GetCurrentAudioPts_ForTsRecv(void);
__attribute__((visibility("default"))) void setFirstVideoFlag(int value);
__attribute__((visibility("default"))) int getFirstVideoFlag(void);
}

void VideoInitCallback(uint32_t a, uint32_t b, uint32_t kind, void* info, uintptr_t user);
void AudioInitCallback(uint32_t a, uint32_t b, uint32_t kind, void* info, uintptr_t user);
void VideoFrameReceivedCallback(uint32_t a, uint32_t b, uint8_t* data, uint32_t length, uint32_t ptsA, uint32_t ptsB,
                                uint8_t discontinuity, uintptr_t user);
void AudioFrameReceivedCallback(uint32_t a, uint32_t b, uint8_t* payload, uint32_t length, uint32_t dts, uint32_t pts,
                                uint8_t discontinuity, uintptr_t user);
void CaptionFrameReceivedCallback(uint32_t a, uint32_t b, uint8_t* statement, uint32_t statementLength, uint32_t ptsA,
                                  uint32_t ptsB, void* patterns, uintptr_t user);

// 0 written; 1 sample rate not in the ADTS table (nothing written); 2 more than 2 channels
// (only bytes 0-2 written).
int write_adts_header(uint8_t* buffer, uint32_t size, int channels, int sampleRate, uint32_t payloadLength);
// Writes `count` pattern headers, then the pattern bytes of the whole list; returns the bytes written.
uint32_t patternData2ByteArray(const _QZCaptionPatternData* patterns, uint32_t count, uint8_t* out);

// The five slots in MediaDataInterface order (user word left as it is).
void MediaBridge_Fill(MediaDataInterface* media);
