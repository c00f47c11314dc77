/*
 * Declares the C interface that feeds compressed audio and video into the controller and gets
 * decoded pictures and events back. PAVIX_AV_Initialize takes the function pointers and queue
 * set-up, then PAVIX_AV_StartPlayer turns codec descriptions into a service handle that
 * PAVIX_AV_PushMediaData needs with each frame. Control calls select a subscriber by play type
 * instead. Status, pictures and reordered-frame data flow the other way, through the callbacks
 * from the init block.
 */
#pragma once
// A/V controller: one process-wide agent with three service slots and three subscribers (main
// picture, picture-in-picture, recorder). It queues the compressed frames of each subscriber,
// runs the tasks that decode and pace them and reports playback events through one callback.
#include <stdint.h>

#include "DecoderController/PAVIX_PG_Decoder.h"

#define PAVIX_MOD_AV_CONTROLLER 0x102
#define PAVIX_MOD_AV_SYNC 0x106
#define PAVIX_MOD_AUDIO_TASK 0x107
#define PAVIX_MOD_VIDEO_TASK 0x108
#define PAVIX_MOD_SUBTITLE_TASK 0x109
#define PAVIX_MOD_RENDER_TASK 0x10A

// The agent declares services[4], so this count is not that array's length and the two are not
// interchangeable as loop bounds.
#define PAVIX_AV_SERVICE_SLOTS 3
#define PAVIX_AV_SUBSCRIBERS 3

// Numbering starts at 1, so a play type is not a direct index into the agent's subscribers[3]:
// PAVIX_AV_PLAY_RECORDER, 3, would land one past the last element.
typedef enum { PAVIX_AV_PLAY_MAIN = 1, PAVIX_AV_PLAY_SUB = 2, PAVIX_AV_PLAY_RECORDER = 3 } _PAVIXAVPlayType;

typedef enum {
    PAVIX_AV_EVENT_FIRST_VIDEO_FRAME = 1,
    PAVIX_AV_EVENT_LOW_BUFFER = 2,
    PAVIX_AV_EVENT_BUFFERING_START = 3,
    PAVIX_AV_EVENT_FIRST_AUDIO_FRAME = 4,
    PAVIX_AV_EVENT_FIRST_AUDIO_FRAME_NO_VIDEO = 5,
    PAVIX_AV_EVENT_VIDEO_DELAYED = 6,
} _PAVIXAVControllerStatus;

enum {
    PAVIX_AV_OK = 0,
    PAVIX_AV_ERR_NULL = 1,
    PAVIX_AV_ERR_TWICE = 4,
    PAVIX_AV_ERR_START = 5,
    PAVIX_AV_ERR_LOCK = 9,
    PAVIX_AV_ERR_NOT_INITIALISED = 10,
    PAVIX_AV_ERR_PLAY_TYPE = 14,
    PAVIX_AV_ERR_HANDLE = 15,
    PAVIX_AV_ERR_NOT_RECORDING = 16,
    PAVIX_AV_ERR_NO_RECORDER = 17,
};

// No method has the value 0, so a zero-filled init block names none of these.
enum { PAVIX_SYNC_AUDIO_CLOCK = 1, PAVIX_SYNC_OWN_CLOCK = 2, PAVIX_SYNC_VIDEO_ONLY = 3 };

typedef void (*PAVIX_AVStatusCallback)(int status, int playType, void* serviceHandle, void* user);
// (1, play type, timestamp, value, word, extra)
typedef void (*PAVIX_AVReorderedCallback)(int kind, int playType, uint32_t timestamp, uint32_t value, uint32_t word,
                                          void* extra);
// Draining the render queue also goes through this callback, with show = 0, so a call alone does
// not mean that the picture is to be displayed.
typedef int (*PAVIX_AVRenderCallback)(int pushType, int playType, PAVIX_RenderFrame frame, void* context);
typedef void (*PAVIX_AVRenderHook)(void);

// Queues of one subscriber: video, audio, subtitle, render (null buffer = allocate).
typedef struct {
    void* buffers[4];
    int sizes[4];
} PAVIX_AVQueueConfig;
// Index into both buffers and sizes. The order differs from the queue members of AVSubscriber,
// which begin with audio, so the two cannot be matched by position.
enum { PAVIX_AVQ_VIDEO = 0, PAVIX_AVQ_AUDIO = 1, PAVIX_AVQ_SUBTITLE = 2, PAVIX_AVQ_RENDER = 3 };

typedef struct {
    PAVIX_AVStatusCallback callback;
    PAVIX_AVReorderedCallback reorderedCallback;
    PAVIX_AVRenderCallback renderCallback;
    PAVIX_AVRenderHook renderSetup;
    PAVIX_AVRenderHook renderStop;
    PAVIX_AVQueueConfig mainQueues;
    PAVIX_AVQueueConfig pipQueues;
    int syncInterval;
    uint16_t audioMode;  // 1 audio task, 2 decoder driven directly
    uint16_t mainSyncMethod;
    uint16_t subSyncMethod;
    int decoderType;
} PAVIX_AVInitParam;

// Padding makes memcmp unreliable on this block: with 4-byte ints the five flags from
// wrapAroundClear end at offset 41 and renderBufferingTime starts at 44.
typedef struct {
    int initialBufferingTime;
    int reBufferingTime;
    int lateWindow;
    int earlyWindow;
    int videoOffset;
    int fastVideoSlack;
    int startCodeLength;
    uint8_t videoDecoderFollowsBuffering;
    uint8_t keepIFrameLock;
    uint8_t passAllNalTypes;
    uint8_t fastVideo;
    int audioLatency;
    uint8_t wrapAroundClear;
    uint8_t lowBufferClear;
    uint8_t audioSync;
    uint8_t videoSync;
    uint8_t skipLateVideo;
    int renderBufferingTime;
} PAVIX_AVOptions;

typedef struct {
    int codec;
    // Binary data that may contain zero bytes, so spsLength gives its end. Assigning the struct
    // copies only the address, not the bytes.
    uint8_t* sps;
    int spsLength;
    uint8_t* pps;
    int ppsLength;
    // Ticks per second of the video timestamps. At 90000, 3000 ticks are about 33 ms and a 32-bit
    // timestamp wraps after about 13 hours.
    uint32_t clockRate;
    // Height precedes width here, but the coded pair below has width first, so positional
    // initialisers are easy to get wrong.
    int height;
    int width;
    int codedWidth;
    int codedHeight;
} PAVIX_AVVideoStart;

typedef struct {
    int codec;
    int sampleRate;
    int channels;
    uint8_t* config;
    int configLength;
    uint32_t word0;
    uint32_t clockRate;
} PAVIX_AVAudioStart;

// The value is the address of a 4-byte block belonging to the service; pass it back unchanged.
typedef void* PAVIX_AVHandle;

// The controller's function interface is exported from the library.
#define PAVIX_AV_EXPORT __attribute__((visibility("default")))

extern "C" {
// Debug switch: one line per supplied frame.
extern int g_debugMDRCB;

PAVIX_AV_EXPORT int PAVIX_AV_Initialize(const PAVIX_AVInitParam* init);
PAVIX_AV_EXPORT int PAVIX_AV_Terminate(void);
PAVIX_AV_EXPORT PAVIX_AVHandle PAVIX_AV_StartPlayer(unsigned playType, const PAVIX_AVAudioStart* audio, const PAVIX_AVVideoStart* video);
// Takes the handle's address, while PAVIX_AV_PushMediaData takes the handle itself. Any object
// pointer converts to void*, so the compiler accepts a mix-up there.
PAVIX_AV_EXPORT int PAVIX_AV_StopPlayer(unsigned playType, PAVIX_AVHandle* handle);
PAVIX_AV_EXPORT int PAVIX_AV_PushMediaData(PAVIX_AVHandle handle, int status, const void* data, int length, unsigned timestamp,
                           unsigned syncFlag, int kind);
PAVIX_AV_EXPORT int PAVIX_AV_SuspendPlayer(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_ResumePlayer(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_MediaBufferReset(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_ControlPlayer(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_GetOptions(unsigned playType, PAVIX_AVOptions* out);
PAVIX_AV_EXPORT int PAVIX_AV_SetOptions(unsigned playType, const PAVIX_AVOptions* options);
PAVIX_AV_EXPORT int PAVIX_AV_GetQueueUsage(unsigned playType, uint32_t* audioUsed, uint32_t* videoUsed);
PAVIX_AV_EXPORT PAVIX_AVHandle PAVIX_AV_GetServiceHandle(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_SetAudioTimeStamp(unsigned playType, unsigned ms);
PAVIX_AV_EXPORT int PAVIX_AV_PullAudioData(unsigned playType, void* dst, int capacity, int* timestamp);
PAVIX_AV_EXPORT int PAVIX_AV_StartRecorder(void);
PAVIX_AV_EXPORT int PAVIX_AV_StopRecorder(int ignored, PAVIX_AVHandle* out);
PAVIX_AV_EXPORT int PAVIX_AV_IsRecording(void);
PAVIX_AV_EXPORT void PAVIX_LoadDefaultTraceFilter(void);

// Picture-in-picture, audio focus and swaps.
PAVIX_AV_EXPORT int PAVIX_AV_SetSyncMethod(unsigned playType, int method);
PAVIX_AV_EXPORT int PAVIX_AV_GetSyncMethod(unsigned playType);
PAVIX_AV_EXPORT int PAVIX_AV_SetAudioFocus(unsigned focus);
PAVIX_AV_EXPORT int PAVIX_AV_SwapAudioFocus(void);
// The agent has flags for postponing a swap, so do not count on the exchange being complete on
// return.
PAVIX_AV_EXPORT int PAVIX_AV_SwapMainSubAV(void);
PAVIX_AV_EXPORT void PAVIX_AV_ZirkelWorkAround1(unsigned type);
PAVIX_AV_EXPORT void PAVIX_AV_Info(void);

// Render path (the Java decoder hands decoded pictures back).
PAVIX_AV_EXPORT int PAVIX_PushDecodedVideoFrame(unsigned playType, uint32_t timestamp, const uint8_t* data, int length,
                                PAVIX_AVHandle serviceHandle);
// No play type is passed, and RenderTask_Decider takes no subscriber either, so the tuned clock is
// not selected per subscriber.
PAVIX_AV_EXPORT void PAVIX_TuneRendererClock(unsigned audioTs);

// Reordered frames (streams with B frames).
PAVIX_AV_EXPORT void PAVIX_DecodedFrame_PushData(unsigned playType, uint32_t timestamp, uint32_t value, int ignored, void* extra);
PAVIX_AV_EXPORT void PAVIX_DecodedFrame_Reset(unsigned playType, void* extra);
}
