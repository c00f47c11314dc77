#pragma once
// Records shared by the controller, its tasks, the sync decision and the swaps. Not an API.
#include "AVController/PAVIX_AVController.h"
#include "MediaQueue/AVMediaQueue.h"
#include "TaskLib/PAVIX_TaskLib.h"

struct AVService;

typedef struct {
    uint32_t timestamp;
    uint32_t value;
    uint32_t word;
} AVReorderedEntry;

typedef struct {
    AVReorderedEntry entries[3];
    int filled;
    uint32_t lastTimestamp;
} AVReorderedTable;

typedef struct AVSubscriber {
    AVMediaQueue audioQ, videoQ, renderQ, subtitleQ;
    PAVIX_TaskRecord videoTask, subtitleTask, renderTask;
    // Frames handed from the sync decision to the video and subtitle tasks; every entry owns a
    // copy of its payload (the ring slot it came from may be overwritten at once).
    MediaFrameBuffer videoTable, subtitleTable;
    PAVIX_Lock handoffLock;
    // Pacing state.
    uint32_t lastPassTick;       // T_last
    uint32_t lastPassTimestamp;  // V_last
    uint32_t audioClock;         // A
    uint32_t lastReportedAudio;  // P
    uint32_t audioReportTick;
    uint32_t lastReference;  // R_last
    uint32_t anchorTick;     // W0
    uint32_t anchorTimestamp;  // S0
    int pacingThreshold;
    struct AVService* iFrameService;  // I-frame lock
    struct AVService* service;
    struct AVSubscriber* clone;
    PAVIX_AVOptions options;
    int playType;
    int syncMethod;
    volatile uint8_t audioPlaying, audioFirstPlayed, audioPaused, videoPaused, subtitlePaused, videoFirstPlayed,
        lowBufferReported, bufferingStarted, skipToI, started, wrapSkip;
    uint32_t firstVideoTimestamp;
    uint8_t firstIFrameShown;
    uint32_t videoTimingRef[2];
    uint32_t audioTimingRef[2];
    uint8_t hasVideoTimingRef, hasAudioTimingRef;
    int decoderType;
    AVReorderedTable reordered;
    uint32_t firstIFrameTimestamp;  // 0: none yet (see FirstIFrameStamp)
    uint8_t queuesCreated;
    uint8_t renderRunning;  // the render task of this subscriber runs
    uint8_t videoTaskRunning, subtitleTaskRunning;
} AVSubscriber;

typedef struct AVService {
    void* handle;  // 4-byte block; its address is the service handle
    PAVIX_AVVideoStart video;
    PAVIX_AVAudioStart audio;
    uint8_t hasVideo, hasAudio;
    AVSubscriber* subscribers[3];
    uint8_t count;
} AVService;

typedef struct {
    uint8_t active;
    void (*callback)(void);
    uint32_t duration;
    uint32_t start;
} AVSyncTimer;

typedef struct {
    uint32_t first, last, offset;
    double average;
    uint32_t count;
    int module;
    uint8_t initialised;
} ClockDescriptor;

typedef struct {
    uint32_t initial, last;
    double average;
    uint32_t count;
    int module;
    uint8_t wrapped;
} TSDescriptor;

typedef struct {
    ClockDescriptor clock;
    TSDescriptor ts;
    int latency;
} AudioSyncDecider;

typedef struct {
    ClockDescriptor clock;
    TSDescriptor audio;
    TSDescriptor video;
    int latency;
} RenderSyncDecider;

typedef struct {
    PAVIX_AVStatusCallback callback;
    PAVIX_AVReorderedCallback reorderedCallback;
    PAVIX_AVRenderCallback renderCallback;
    PAVIX_AVRenderHook renderSetup, renderStop;
    AVService services[4];
    AVSyncTimer timers[4];
    PAVIX_TaskRecord syncTask;
    AVSubscriber* audioTaskSubscriber;
    PAVIX_TaskRecord audioTask;
    int audioMode;
    AVSubscriber subscribers[3];
    uint8_t recording;
    volatile uint8_t initialised;
    PAVIX_Lock lock;
    uint8_t subtitleTaskRunning;
    uint8_t doSwapAVLater, doSwapTypeLater;
    int swapArg1;
    uint8_t swapArg2;
    int newType;
    int syncInterval;
    PAVIX_AVOptions defaults;
    uint8_t syncTaskRunning, audioTaskRunning;
    uint32_t previousSyncTick;
} AVAgentData;

// The first I frame's timestamp as stored: 0 stands for "none yet", so a picture stamped exactly 0
// (right at the timestamp wrap) is kept as 1 ms rather than lost with the video start.
inline uint32_t FirstIFrameStamp(uint32_t ts) { return ts ? ts : 1; }

extern "C" {
AVAgentData* GetAVAgentData(void);
AVSubscriber* GetAVSubscriber(unsigned playType);
AVService* GetAVService(AVAgentData* agent, void* handle);
int PAVIX_AV_ServiceHandleInvalid(AVAgentData* agent, void* handle);
AVService* PAVIX_AV_Create(AVAgentData* agent);
int PAVIX_AV_Destroy(AVAgentData* agent, void* handle);
int AVService_Subscribe(AVService* service, AVSubscriber* subscriber);
int AVService_Unsubscribe(AVService* service, AVSubscriber* subscriber);
void AVService_Initialize(AVService* service);
void AVSubscriber_Reset(AVSubscriber* subscriber);
int AVSubscriber_InitializeMediaQueue(AVSubscriber* subscriber, const PAVIX_AVQueueConfig* config);
void PAVIX_AV_LoadDefaultOptions(PAVIX_AVOptions* options);

void ReportLowBuffer(AVSubscriber* s, int fromVideo);
void ReportBufferingStart(AVSubscriber* s, int fromVideo);
void ReportFirstVideoFrame(AVSubscriber* s);
void ReportFirstAudioFrame(AVSubscriber* s);
void AVController_StopAudio(AVSubscriber* s);
void AVController_SetupAndStartAudio(AVSubscriber* s);
void AVController_StopTasksForBuffering(AVSubscriber* s);
void AVController_StartAV(int type);
// Drains the render queue, giving each picture to the render callback with show = 0.
void AVController_DrainRender(AVSubscriber* s);

// Hand-off tables (copies owned by the entries).
int AVHandoff_Push(AVSubscriber* s, MediaFrameBuffer* table, MediaFrameHeader* ownedFrame);
int AVController_PullAudioData(AVSubscriber* s, void* dst, int capacity, int* timestamp);
int AVHandoff_Pop(AVSubscriber* s, MediaFrameBuffer* table, unsigned index, MediaFrameHeader* out);
void AVHandoff_Reset(AVSubscriber* s, MediaFrameBuffer* table);
uint32_t AVHandoff_Count(AVSubscriber* s, MediaFrameBuffer* table);

// Timestamp conversion and queue access (AVSync). Pops hand back a malloc'd copy in out->data.
int AVController_PopAudioFrame(AVSubscriber* s, MediaFrameHeader* out);
int AVController_PeekAudioFrame(AVSubscriber* s, MediaFrameHeader* out);
int AVController_PopVideoFrame(AVSubscriber* s, MediaFrameHeader* out);
int AVController_PeekVideoFrame(AVSubscriber* s, MediaFrameHeader* out, int* nalByte);
uint32_t PAVIX_GetAudioNtpTimestamp(AVSubscriber* s, uint32_t ts, int* failed);
uint32_t PAVIX_GetVideoNtpTimestamp(AVSubscriber* s, uint32_t ts, int* failed);
uint32_t GetRTPTimeStamp(uint32_t clockRate, uint32_t ts, int* failed);
int AVSubscriber_GetReferenceTimeStamp(AVSubscriber* s, uint32_t now, uint32_t* out);
int AVSubscriber_GetLastPlayedAudioTimeStamp(AVSubscriber* s, uint32_t now, uint32_t* out);
int DecideSync(AVSubscriber* s, MediaFrameBuffer* table, uint32_t now, int interval);
void AVSync_ClearAnchors(AVSubscriber* s);

void SyncTask_StartTimer(int index, void (*callback)(void), uint32_t durationMs);
void SyncTask_StartTimerAt(int index, void (*callback)(void), uint32_t durationMs, uint32_t startTick);
int SyncTask_TimerActive(int index);
// Forgets the tick of the previous run (tests).
void SyncTask_ResetPreviousTick(uint32_t tick);
void SyncTask_CancelTimer(int index);
void SyncTask_OnStart(int taskId, void* user);
void SyncTask_OnIdle(int taskId, void* user);
// One timer pass at `now` (the sync task's step 4).
void SyncTask_RunTimers(uint32_t now);

void initClockDescriptor(ClockDescriptor* c, int module);
void resetClock(ClockDescriptor* c);
int updateClock(ClockDescriptor* c, uint32_t tick);
uint32_t getRelativeClock(const ClockDescriptor* c);
void initTSDescriptor(TSDescriptor* t, int module);
int updateTS(TSDescriptor* t, uint32_t ts);
uint32_t getRelativeTS(const TSDescriptor* t);
uint32_t getInitialTS(const TSDescriptor* t);
void adjustFirstTS(TSDescriptor* t, uint32_t ts);

void initAudioSyncDecider(AudioSyncDecider* d, int latency);
int waitForAudioSync(AudioSyncDecider* d, uint32_t ts);
int waitForAudioSyncAt(AudioSyncDecider* d, uint32_t ts, uint32_t tick);
void initRenderSyncDecider(RenderSyncDecider* d, int latency);
void tuneRenderSyncClock(RenderSyncDecider* d, uint32_t ref);
uint32_t getAbsoluteReferenceTS(RenderSyncDecider* d);
int checkEvent(RenderSyncDecider* d, uint32_t videoTs);
int waitForRenderSync(RenderSyncDecider* d, uint32_t videoTs);
// The same at a given tick (tests).
void tuneRenderSyncClockAt(RenderSyncDecider* d, uint32_t ref, uint32_t tick);
int checkEventAt(RenderSyncDecider* d, uint32_t videoTs, uint32_t tick);
int waitForRenderSyncAt(RenderSyncDecider* d, uint32_t videoTs, uint32_t tick);

void RenderTask_OnMsg(int taskId, int type, const void* payload, int length, void* user);
void RenderTask_OnIdle(int taskId, void* user);
// Show step of the render task at `now` (tests).
void RenderTask_ShowStep(AVSubscriber* s, uint32_t now);
RenderSyncDecider* RenderTask_Decider(void);
// Forgets the render-task state (the render task is gone).
void RenderTask_Reset(void);
// Statistics for soak runs: distribution of the offsets of shown pictures.
typedef struct {
    uint32_t shown, dropped, outOfWindow;
    int minOffset, maxOffset;
    uint32_t buckets[8];  // <-100, -100..-76, -75..-51, -50..-26, -25..-1, 0, 1..200, >200
} PAVIX_RenderStats;
void PAVIX_RenderStats_Get(PAVIX_RenderStats* out);
void PAVIX_RenderStats_Reset(void);

// Tasks.
void AudioTask_OnMsg(int taskId, int type, const void* payload, int length, void* user);
void AudioTask_OnExit(int taskId, void* user);
void VideoTask_OnMsg(int taskId, int type, const void* payload, int length, void* user);
void SubTitleTask_OnMsg(int taskId, int type, const void* payload, int length, void* user);
void AudioTask_DecodeAudio(AVSubscriber* s);
AudioSyncDecider* AudioTask_Decider(void);
void AVReordered_Flush(AVSubscriber* s, void* extra);

// Swaps.
int GetAnotherType(int type);
int GetAVPlayTypeWithAudio(void);
int AVController_IsPipClone(void);
AVSubscriber* SwapSubscriber(AVSubscriber* s);
void SwapAV(int type, int swapTypes);
void AVPip_AfterPass(void);
void AVPip_DeferredTypeSwap(int type);
}

#define AVC_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_AV_CONTROLLER, sev, fmt, ##__VA_ARGS__)
#define SYNC_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_AV_SYNC, sev, fmt, ##__VA_ARGS__)
#define AUDT_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_AUDIO_TASK, sev, fmt, ##__VA_ARGS__)
#define VIDT_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_VIDEO_TASK, sev, fmt, ##__VA_ARGS__)
#define SUBT_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SUBTITLE_TASK, sev, fmt, ##__VA_ARGS__)
#define REND_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_RENDER_TASK, sev, fmt, ##__VA_ARGS__)
