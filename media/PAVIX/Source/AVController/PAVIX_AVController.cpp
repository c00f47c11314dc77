#include "AVController/PAVIX_AVInternal.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "Caption/PAVIX_PG_Caption.h"

#define PAVIX_VERSION_TEXT "PAVIX A/V controller 2.1"

// Non-zero makes PAVIX_AV_PushMediaData trace each call. It stands outside the namespace, so other
// sources can set it.
int g_debugMDRCB = 0;

namespace {

// The single instance behind all the functions here. It is zeroed at initialise and again at
// terminate, so a cleared initialised flag marks it as unusable.
AVAgentData gAgent;

// The fields are start, message, exit and idle handler, then the idle interval. Of these four
// tasks only the render task does idle work, at interval 5; the sync task's table is built in
// PAVIX_AV_Initialize because its interval is configurable.
const PAVIX_TaskCallbacks kVideoTask = {nullptr, VideoTask_OnMsg, nullptr, nullptr, 0};
const PAVIX_TaskCallbacks kSubtitleTask = {nullptr, SubTitleTask_OnMsg, nullptr, nullptr, 0};
const PAVIX_TaskCallbacks kRenderTask = {nullptr, RenderTask_OnMsg, nullptr, RenderTask_OnIdle, 5};
const PAVIX_TaskCallbacks kAudioTask = {nullptr, AudioTask_OnMsg, AudioTask_OnExit, nullptr, 0};

// Type 3 is left out on purpose: it names the recording subscriber, which the player commands must
// not start, stop or pause.
bool validType(unsigned t) { return t == 1 || t == 2; }

// Tolerates a missing subscriber or service by reporting play type 0 or a null handle, so callers
// need not check before they report.
void report(AVSubscriber* s, int status) {
    PAVIX_AVStatusCallback cb = gAgent.callback;
    void* handle = s && s->service ? s->service->handle : nullptr;
    if (cb) cb(status, s ? s->playType : 0, handle, nullptr);
}

// A null lock marks a queue that was not set up, for instance the subtitle queue of a player
// configured without one. Such a queue is passed over. The caller must not already hold the
// queue's lock.
void clearQueue(AVMediaQueue* q) {
    if (q->lock == nullptr) return;
    PAVIX_PG_AcquireLock(q->lock);
    AVMediaQueue_Clear(q);
    PAVIX_PG_ReleaseLock(q->lock);
}

// Returns null for a missing or empty source as well as for a failed allocation.
// PAVIX_AV_StartPlayer relies on this to set the stored length to 0 whenever there are no bytes
// behind it.
uint8_t* copyBytes(const uint8_t* p, int n) {
    if (p == nullptr || n <= 0) return nullptr;
    uint8_t* c = (uint8_t*)PAVIX_PG_Malloc((size_t)n);
    if (c) memcpy(c, p, (size_t)n);
    return c;
}

// Frees only the three blocks made by copyBytes. Zeroing both structures afterwards removes the
// old pointers, so a later call on the same service does not free them twice.
void freeStartCopies(AVService* svc) {
    PAVIX_PG_Free(svc->video.sps);
    PAVIX_PG_Free(svc->video.pps);
    PAVIX_PG_Free(svc->audio.config);
    memset(&svc->video, 0, sizeof svc->video);
    memset(&svc->audio, 0, sizeof svc->audio);
    svc->hasVideo = svc->hasAudio = 0;
}

bool isIFrame(const AVSubscriber* s, const uint8_t* data, int length) {
    int sc = s->options.startCodeLength;
    if (s->decoderType > 2) return true;
    if (sc < 0 || sc >= length) return false;
    uint8_t b = data[sc];
    if (s->decoderType == 0) return b == 0xB3;
    return (b & 0x0F) == 5;
}

// Timer callbacks take no argument, so each play type needs its own function. Timers 0 and 1 end
// the buffering of types 1 and 2, timers 2 and 3 thaw their video.
void bufferingTimer0() { AVController_StartAV(1); }
void bufferingTimer1() { AVController_StartAV(2); }
void thawTimer(int type) {
    AVSubscriber* s = GetAVSubscriber((unsigned)type);
    if (s == nullptr) return;
    AVC_TRACE(PAVIX_SEV_INFO, "----------- StartIFameThawCallback  --------------- (%d), audio bufsize=%d", type,
              (int)s->audioQ.used);
    s->videoPaused = 0;
    s->subtitlePaused = 0;
}
void thawTimer2() { thawTimer(1); }
void thawTimer3() { thawTimer(2); }

void startThawTimer(AVSubscriber* s, uint32_t ms) {
    if (s->playType == 1)
        SyncTask_StartTimer(2, thawTimer2, ms);
    else
        SyncTask_StartTimer(3, thawTimer3, ms);
}

// Arms the delay after which AVController_StartAV runs. It may be called for each pushed frame:
// bufferingStarted lets only the first call through until an empty audio queue or a stop clears
// the flag.
void startBufferingTimer(AVSubscriber* s) {
    if (!s->started || s->bufferingStarted) {
        AVC_TRACE(PAVIX_SEV_NONE, "subscriber did not started(%d) or already buffering(%d) now", s->started,
                  s->bufferingStarted);
        return;
    }
    // Once audio has played, a refill uses the rebuffering time; before that the initial time
    // applies. Both default to 1200 ms, and a negative setting is treated as 0 when the timer is
    // started.
    int ms = s->audioFirstPlayed ? s->options.reBufferingTime : s->options.initialBufferingTime;
    AVC_TRACE(PAVIX_SEV_IMPT, "StartAVTimer (%d), %d ms", s->playType, ms);
    s->bufferingStarted = 1;
    if (s->playType == 1)
        SyncTask_StartTimer(0, bufferingTimer0, (uint32_t)(ms < 0 ? 0 : ms));
    else
        SyncTask_StartTimer(1, bufferingTimer1, (uint32_t)(ms < 0 ? 0 : ms));
}

// Message 8 is the set-up message, as for the audio task. The render task is given the service
// pointer in the message, while the video task gets no payload.
void sendSetupToVideoAndRender(AVSubscriber* s) {
    if (s->videoTaskRunning) PAVIX_TaskLib_SendMessage(&s->videoTask, 8, nullptr, 0, 128, 0);
    if (s->renderRunning) {
        AVService* svc = s->service;
        PAVIX_TaskLib_SendMessage(&s->renderTask, 8, &svc, sizeof svc, 128, 1);
    }
}

// Returns 0 at the first launch that fails. Tasks started before that keep their running flags,
// and PAVIX_AV_Terminate uses those flags to stop exactly what was started.
int launchSubscriberTasks(AVSubscriber* s, const PAVIX_AVQueueConfig* cfg, int videoTaskId, bool isMain) {
    if (PAVIX_TaskLib_Launch(&s->videoTask, videoTaskId, &kVideoTask, s) != PAVIX_TASKLIB_OK) return 0;
    s->videoTaskRunning = 1;
    // Subtitle and render tasks exist only for the main player, and only when their queue was
    // configured by a buffer or a size. The agent-wide subtitle flag is raised too, because
    // PAVIX_AV_StartPlayer tests both flags.
    if (isMain && (cfg->buffers[PAVIX_AVQ_SUBTITLE] || cfg->sizes[PAVIX_AVQ_SUBTITLE])) {
        if (PAVIX_TaskLib_Launch(&s->subtitleTask, PAVIX_TASK_J_S1, &kSubtitleTask, s) != PAVIX_TASKLIB_OK) return 0;
        s->subtitleTaskRunning = 1;
        gAgent.subtitleTaskRunning = 1;
    }
    if (isMain && (cfg->buffers[PAVIX_AVQ_RENDER] || cfg->sizes[PAVIX_AVQ_RENDER])) {
        if (PAVIX_TaskLib_Launch(&s->renderTask, PAVIX_TASK_J_RE, &kRenderTask, s) != PAVIX_TASKLIB_OK) return 0;
        s->renderRunning = 1;
    }
    return 1;
}

// The decoder controller's render hook: a decoded picture for the render task.
int renderQueuePush(void* subscriber, int timestamp, const uint8_t* data, int length, void* service) {
    // The subscriber arrives as an untyped pointer. The picture is passed on by play type and
    // service handle, and the boolean answer becomes 0 or -1 for the decoder side.
    AVSubscriber* s = (AVSubscriber*)subscriber;
    if (s == nullptr || service == nullptr) return -1;
    AVService* svc = (AVService*)service;
    return PAVIX_PushDecodedVideoFrame((unsigned)s->playType, (uint32_t)timestamp, data, length, svc->handle) ? 0 : -1;
}

}  // namespace

extern "C" {

AVAgentData* GetAVAgentData(void) { return &gAgent; }

// Types 1 and 2 are searched for by their playType field and not used as an index, so the result
// follows the field's current value. Type 3 is fixed to the last slot. Type 0 is refused, since a
// zeroed subscriber would otherwise match it.
AVSubscriber* GetAVSubscriber(unsigned playType) {
    if (playType == 3) return &gAgent.subscribers[2];
    for (int i = 0; i < 2; i++)
        if ((unsigned)gAgent.subscribers[i].playType == playType && playType != 0) return &gAgent.subscribers[i];
    return nullptr;
}

AVService* GetAVService(AVAgentData* agent, void* handle) {
    // A free slot has a null handle, so without this test a null handle would find a free slot and
    // pass as a valid service.
    if (handle == nullptr) return nullptr;
    for (int i = 0; i < PAVIX_AV_SERVICE_SLOTS; i++)
        if (agent->services[i].handle == handle) return &agent->services[i];
    return nullptr;
}

// The result is non-zero when the handle does belong to a service, which is the opposite of what
// the name suggests. PAVIX_AV_StopPlayer depends on this sense.
int PAVIX_AV_ServiceHandleInvalid(AVAgentData* agent, void* handle) { return GetAVService(agent, handle) != nullptr; }

void AVService_Initialize(AVService* service) { memset(service, 0, sizeof *service); }

// A slot is free while its handle is null. The handle is a small allocation whose address serves
// as the identity of the service; lookups compare the address and do not read the content. If the
// allocation fails, the slot simply stays free.
AVService* PAVIX_AV_Create(AVAgentData* agent) {
    for (int i = 0; i < PAVIX_AV_SERVICE_SLOTS; i++) {
        AVService* svc = &agent->services[i];
        if (svc->handle) continue;
        AVService_Initialize(svc);
        svc->handle = PAVIX_PG_Malloc(4);
        if (svc->handle == nullptr) return nullptr;
        memset(svc->handle, 0, 4);
        return svc;
    }
    return nullptr;
}

int PAVIX_AV_Destroy(AVAgentData* agent, void* handle) {
    AVService* svc = GetAVService(agent, handle);
    if (svc == nullptr) return 0;
    // The copies must go first, because AVService_Initialize wipes the pointers to them. Clearing
    // the handle there is also what makes the slot free again.
    freeStartCopies(svc);
    PAVIX_PG_Free(svc->handle);
    AVService_Initialize(svc);
    return 1;
}

void PAVIX_AV_LoadDefaultOptions(PAVIX_AVOptions* o) {
    memset(o, 0, sizeof *o);
    o->initialBufferingTime = 1200;
    o->reBufferingTime = 1200;
    o->lateWindow = 50;
    o->earlyWindow = 50;
    o->videoOffset = 0;
    o->fastVideoSlack = 300;
    o->startCodeLength = 0;
    o->passAllNalTypes = 1;
    o->audioLatency = 0;
    o->wrapAroundClear = 1;
    o->lowBufferClear = 1;
    o->renderBufferingTime = 1200;
}

// Puts the playback state back to that of a stopped player. Play type, sync method, options,
// queues and task flags are not touched, so it can run while the subscriber's tasks exist; frames
// still in the queues stay there.
void AVSubscriber_Reset(AVSubscriber* s) {
    s->started = 0;
    s->videoPaused = s->audioPaused = s->subtitlePaused = 1;
    s->videoFirstPlayed = s->audioFirstPlayed = s->audioPlaying = 0;
    s->lastPassTick = s->lastPassTimestamp = s->audioClock = s->lastReportedAudio = s->audioReportTick = 0;
    s->lastReference = s->anchorTick = s->anchorTimestamp = 0;
    memset(s->videoTimingRef, 0, sizeof s->videoTimingRef);
    memset(s->audioTimingRef, 0, sizeof s->audioTimingRef);
    s->hasVideoTimingRef = s->hasAudioTimingRef = 0;
    s->firstVideoTimestamp = 0;
    s->iFrameService = nullptr;
    s->firstIFrameShown = 0;
    s->skipToI = 0;
    s->wrapSkip = 0;
    memset(&s->reordered, 0, sizeof s->reordered);
    // Starting as already reported keeps a low-buffer event from coming before any data, and lets
    // the first ReportBufferingStart go out.
    s->lowBufferReported = 1;
    s->bufferingStarted = 0;
    s->pacingThreshold = 40;
    s->service = nullptr;
    s->clone = nullptr;
    s->firstIFrameTimestamp = 0;
    AVC_TRACE(PAVIX_SEV_IMPT, "Reset PAVIX done");
}

int AVSubscriber_InitializeMediaQueue(AVSubscriber* s, const PAVIX_AVQueueConfig* c) {
    int ok = 1;
    // The order must match the PAVIX_AVQ_ indexes into the configuration's buffers and sizes.
    AVMediaQueue* qs[4] = {&s->videoQ, &s->audioQ, &s->subtitleQ, &s->renderQ};
    for (int i = 0; i < 4; i++) {
        // No buffer and no size means the queue is not wanted, which is not an error. A queue that
        // fails to be created does not stop the loop, but the result is then 0.
        if (c->buffers[i] == nullptr && c->sizes[i] <= 0) continue;
        if (!AVMediaQueue_Create(qs[i], c->buffers[i], c->sizes[i])) ok = 0;
    }
    s->queuesCreated = 1;
    return ok;
}

// Attaching a subscriber that is already attached returns early and keeps its playback state. A
// new attachment takes the first of three free places and fails when none is left.
int AVService_Subscribe(AVService* svc, AVSubscriber* s) {
    for (int i = 0; i < 3; i++)
        if (svc->subscribers[i] == s) {
            s->service = svc;
            return 1;
        }
    int slot = -1;
    for (int i = 0; i < 3; i++)
        if (svc->subscribers[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot < 0) return 0;
    svc->subscribers[slot] = s;
    svc->count++;
    // The reset clears the service pointer, so it has to come before the assignment below.
    AVSubscriber_Reset(s);
    s->service = svc;
    // Every new attachment starts from the agent's defaults. Options set earlier for this play
    // type are replaced here, so settings for one player belong after its start.
    s->options = gAgent.defaults;
    if (svc->hasVideo) {
        s->pacingThreshold = 40;
        if (s->videoTaskRunning) PAVIX_TaskLib_SendMessage(&s->videoTask, 8, nullptr, 0, 128, 0);
        if (s->renderRunning) PAVIX_TaskLib_SendMessage(&s->renderTask, 8, &svc, sizeof svc, 128, 1);
    }
    return 1;
}

// Removes only the link. The service stays allocated even when its count reaches 0, and the caller
// decides whether to destroy it.
int AVService_Unsubscribe(AVService* svc, AVSubscriber* s) {
    for (int i = 0; i < 3; i++)
        if (svc->subscribers[i] == s) {
            svc->subscribers[i] = nullptr;
            if (svc->count) svc->count--;
            s->service = nullptr;
            return 1;
        }
    return 0;
}

void PAVIX_LoadDefaultTraceFilter(void) { PAVIX_Trace_RegisterModuleGroup(0x100, PAVIX_TraceTable_PAVIX); }

// Builds everything under the agent lock. A failure is noted in failed and later stages are
// skipped, so a single call to PAVIX_AV_Terminate at the end can undo whatever was done.
int PAVIX_AV_Initialize(const PAVIX_AVInitParam* init) {
    AVC_TRACE(PAVIX_SEV_IMPT, "%s", PAVIX_VERSION_TEXT);
    if (gAgent.initialised) {
        AVC_TRACE(PAVIX_SEV_WARN, "PAVIX AVController was not terminated");
        return PAVIX_AV_ERR_TWICE;
    }
    if (init == nullptr) {
        AVC_TRACE(PAVIX_SEV_WARN, "pArg == NULL");
        return PAVIX_AV_ERR_NULL;
    }
    if (init->callback == nullptr) {
        AVC_TRACE(PAVIX_SEV_WARN, "pArg->callback == NULL");
        return PAVIX_AV_ERR_NULL;
    }
    memset(&gAgent, 0, sizeof gAgent);
    gAgent.lock = PAVIX_PG_CreateLock("PAVIX_AVAGENT");
    if (gAgent.lock == nullptr) return PAVIX_AV_ERR_LOCK;
    // Set this early because PAVIX_AV_Terminate refuses to work on an agent that is not
    // initialised, and the failure path below needs it. If the lock cannot be created, the flag is
    // still 0 and the call can be repeated.
    gAgent.initialised = 1;
    PAVIX_AV_LoadDefaultOptions(&gAgent.defaults);
    // An interval outside 1 to 1000 is replaced and not clamped: 0 and 5000 both become 20.
    gAgent.syncInterval = init->syncInterval >= 1 && init->syncInterval <= 1000 ? init->syncInterval : 20;
    PAVIX_PG_AcquireLock(gAgent.lock);
    gAgent.callback = init->callback;
    gAgent.reorderedCallback = init->reorderedCallback;
    if (init->reorderedCallback) AVC_TRACE(PAVIX_SEV_INFO, " BFrame callback set ");
    gAgent.renderCallback = init->renderCallback;
    if (init->renderCallback) AVC_TRACE(PAVIX_SEV_INFO, " Render callback set ");
    gAgent.renderSetup = init->renderSetup;
    gAgent.renderStop = init->renderStop;
    gAgent.audioMode = init->audioMode;
    int failed = 0;
    if (PAVIX_PG_InitializeAVDecoder(init->decoderType) != 1) failed = 1;
    for (int i = 0; i < 4; i++) AVService_Initialize(&gAgent.services[i]);
    for (int i = 0; i < 3; i++) {
        AVSubscriber* s = &gAgent.subscribers[i];
        s->handoffLock = PAVIX_PG_CreateLock(i == 0 ? "PAVIX_HANDOFF1" : i == 1 ? "PAVIX_HANDOFF2" : "PAVIX_HANDOFF3");
        if (s->handoffLock == nullptr) failed = 1;
        AVSubscriber_Reset(s);
        s->decoderType = init->decoderType;
        s->options = gAgent.defaults;
    }
    AVSubscriber* main = &gAgent.subscribers[0];
    AVSubscriber* sub = &gAgent.subscribers[1];
    gAgent.subscribers[2].playType = 3;
    // Queues come before tasks, since the tasks launched below work on them.
    if (!failed) {
        if (!AVSubscriber_InitializeMediaQueue(main, &init->mainQueues)) failed = 1;
        if (!AVSubscriber_InitializeMediaQueue(sub, &init->pipQueues)) failed = 1;
    }
    // Must be set before the tasks start and before GetAVSubscriber is used, because types 1 and 2
    // are found by this field.
    main->playType = 1;
    main->syncMethod = init->mainSyncMethod;
    sub->playType = 2;
    sub->syncMethod = init->subSyncMethod;
    if (!failed) {
        // Installed before the launches so that the hook is in place when the decoding tasks
        // begin.
        PAVIX_PG_SetRenderQueuePush(renderQueuePush);
        if (!launchSubscriberTasks(main, &init->mainQueues, PAVIX_TASK_J_V1, true)) failed = 1;
    }
    // The second player gets its video task only when it has a video queue. It still exists as a
    // subscriber without one.
    if (!failed && (init->pipQueues.buffers[PAVIX_AVQ_VIDEO] || init->pipQueues.sizes[PAVIX_AVQ_VIDEO])) {
        if (!launchSubscriberTasks(sub, &init->pipQueues, PAVIX_TASK_J_V2, false)) failed = 1;
    }
    // Only audio mode 1 uses a task of its own. In mode 2 the audio decoder is called directly by
    // AVController_SetupAndStartAudio and AVController_StopAudio.
    if (!failed && gAgent.audioMode == 1) {
        if (PAVIX_TaskLib_Launch(&gAgent.audioTask, PAVIX_TASK_J_AUD, &kAudioTask, nullptr) != PAVIX_TASKLIB_OK)
            failed = 1;
        else
            gAgent.audioTaskRunning = 1;
    }
    if (!failed) {
        // The sync task is launched last, when the queues and the other tasks it may act on are
        // ready.
        PAVIX_TaskCallbacks cb = {SyncTask_OnStart, nullptr, nullptr, SyncTask_OnIdle, gAgent.syncInterval};
        if (PAVIX_TaskLib_Launch(&gAgent.syncTask, PAVIX_TASK_J_AVS, &cb, &gAgent) != PAVIX_TASKLIB_OK)
            failed = 1;
        else
            gAgent.syncTaskRunning = 1;
    }
    PAVIX_PG_ReleaseLock(gAgent.lock);
    // The lock has to be released before this point, because PAVIX_AV_Terminate takes it itself.
    if (failed) {
        PAVIX_AV_Terminate();
        return PAVIX_AV_ERR_START;
    }
    return PAVIX_AV_OK;
}

// Takes things down in order of dependence: the sync task, then the other tasks, then their queues
// and hand-off tables, then services, the decoder and the lock. Freeing a queue earlier would
// leave a running task working on released memory.
int PAVIX_AV_Terminate(void) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    PAVIX_PG_AcquireLock(gAgent.lock);
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 0");
    if (gAgent.syncTaskRunning) PAVIX_TaskLib_Terminate(&gAgent.syncTask);
    gAgent.syncTaskRunning = 0;
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 1");
    for (int i = 0; i < 3; i++) {
        AVSubscriber* s = &gAgent.subscribers[i];
        if (s->subtitleTaskRunning) PAVIX_TaskLib_Terminate(&s->subtitleTask);
        s->subtitleTaskRunning = 0;
        gAgent.subtitleTaskRunning = 0;
        if (s->videoTaskRunning) PAVIX_TaskLib_Terminate(&s->videoTask);
        s->videoTaskRunning = 0;
        if (s->renderRunning) PAVIX_TaskLib_Terminate(&s->renderTask);
        s->renderRunning = 0;
        AVC_TRACE(PAVIX_SEV_INFO, "JTAVC %d", 2 + i);
    }
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 5");
    if (gAgent.audioTaskRunning) PAVIX_TaskLib_Terminate(&gAgent.audioTask);
    gAgent.audioTaskRunning = 0;
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 6");
    // A second pass over the subscribers, started only after the audio task has ended too, because
    // that task is handed subscriber pointers and may use their queues.
    for (int i = 0; i < 3; i++) {
        AVSubscriber* s = &gAgent.subscribers[i];
        // The hand-off tables own copies of frames that no task has taken. They are emptied while
        // the hand-off lock still exists.
        AVHandoff_Reset(s, &s->videoTable);
        AVHandoff_Reset(s, &s->subtitleTable);
        AVMediaQueue_Destroy(&s->subtitleQ);
        AVMediaQueue_Destroy(&s->audioQ);
        AVMediaQueue_Destroy(&s->videoQ);
        AVMediaQueue_Destroy(&s->renderQ);
        PAVIX_PG_DestroyLock(s->handoffLock);
        s->handoffLock = nullptr;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 7");
    for (int i = 0; i < 4; i++) {
        AVService* svc = &gAgent.services[i];
        // A service may still be in use if a player was not stopped first, so its copies and
        // handle are released here.
        if (svc->handle) {
            freeStartCopies(svc);
            PAVIX_PG_Free(svc->handle);
        }
        AVService_Initialize(svc);
    }
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 8");
    PAVIX_PG_SetRenderQueuePush(nullptr);
    RenderTask_Reset();
    PAVIX_PG_UninitializeAVDecoder();
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 9");
    // Kept in a local variable because the memset below wipes gAgent.lock. The same memset clears
    // initialised, which allows a new PAVIX_AV_Initialize.
    PAVIX_Lock lock = gAgent.lock;
    PAVIX_PG_ReleaseLock(lock);
    PAVIX_PG_DestroyLock(lock);
    memset(&gAgent, 0, sizeof gAgent);
    AVC_TRACE(PAVIX_SEV_INFO, "JTAVC 10");
    return 1;
}

// Returns the handle under which media must be pushed and the player stopped, or null on failure.
// Starting only opens the way for data: playback waits until frames arrive and the buffering timer
// has run.
PAVIX_AVHandle PAVIX_AV_StartPlayer(unsigned playType, const PAVIX_AVAudioStart* audio, const PAVIX_AVVideoStart* video) {
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX AV Start 1");
    if (!gAgent.initialised || !validType(playType)) return nullptr;
    PAVIX_PG_AcquireLock(gAgent.lock);
    AVC_TRACE(PAVIX_SEV_INFO, "get command lock for starting player");
    AVService* svc = PAVIX_AV_Create(&gAgent);
    if (svc == nullptr) {
        AVC_TRACE(PAVIX_SEV_INFO, "JSTARTP 2-FALSE");
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return nullptr;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX AV Start 2");
    freeStartCopies(svc);
    if (video) {
        // The structure copy brings along the caller's pointers, so each is replaced at once by a
        // private copy. The caller may then release its own buffers after this call.
        svc->video = *video;
        svc->video.sps = copyBytes(video->sps, video->spsLength);
        svc->video.spsLength = svc->video.sps ? video->spsLength : 0;
        svc->video.pps = copyBytes(video->pps, video->ppsLength);
        svc->video.ppsLength = svc->video.pps ? video->ppsLength : 0;
        svc->hasVideo = 1;
    }
    if (audio) {
        svc->audio = *audio;
        svc->audio.config = copyBytes(audio->config, audio->configLength);
        svc->audio.configLength = svc->audio.config ? audio->configLength : 0;
        svc->hasAudio = 1;
    }
    AVSubscriber* s = GetAVSubscriber(playType);
    if (s == nullptr) {
        AVC_TRACE(PAVIX_SEV_FATL, "subscriber is null");
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return nullptr;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX AV Start 3");
    // With no place left, the service created above has no user and is destroyed again.
    if (!AVService_Subscribe(svc, s)) {
        PAVIX_AV_Destroy(&gAgent, svc->handle);
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return nullptr;
    }
    AVSubscriber* other = GetAVSubscriber((unsigned)GetAnotherType((int)playType));
    if (other && other->service == svc) {
        if (s->syncMethod == 1 && other->syncMethod == 3) {
            int m = s->syncMethod;
            s->syncMethod = other->syncMethod;
            other->syncMethod = m;
            AVC_TRACE(PAVIX_SEV_INFO, "Same channel -> swap sync method ~~~~~~~");
            AVController_SetupAndStartAudio(other);
        }
        s->clone = other;
    }
    s->started = 1;
    s->videoFirstPlayed = 0;
    s->audioFirstPlayed = 0;
    if (gAgent.subtitleTaskRunning && s->subtitleTaskRunning)
        PAVIX_TaskLib_SendMessage(&s->subtitleTask, 8, nullptr, 0, 128, 0);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX AV Start 4");
    AVC_TRACE(PAVIX_SEV_INFO, "release command lock for starting player");
    AVC_TRACE(PAVIX_SEV_INFO, "JCAVP 2-TRUE");
    // Read under the lock, since another thread could stop the player and clear the service once
    // the lock is released.
    void* handle = svc->handle;
    PAVIX_PG_ReleaseLock(gAgent.lock);
    return handle;
}

// In mode 2 the decoder is stopped directly and the subscriber is marked as paused. Mode 1 leaves
// the work to the audio task, and other modes do nothing.
void AVController_StopAudio(AVSubscriber* s) {
    if (gAgent.audioMode == 2) {
        PAVIX_PG_StopAudioDecoder(s);
        s->audioPaused = 1;
        return;
    }
    if (gAgent.audioMode != 1) return;
    // A set-up of this subscriber still queued would run after the stop (it has the lower
    // priority), on a subscriber whose service the caller may be releasing.
    if (gAgent.audioTaskRunning && PAVIX_TaskLib_DropMessages(&gAgent.audioTask, 8, &s, sizeof s) > 0)
        AVC_TRACE(PAVIX_SEV_INFO, "queued audio setup dropped by the stop");
    // The stop carries no payload and has priority value 1, against 128 for a set-up, so it is
    // taken ahead of set-ups that are waiting.
    AVC_TRACE(PAVIX_SEV_INFO, "send stop message to audio task");
    if (gAgent.audioTaskRunning && PAVIX_TaskLib_SendMessage(&gAgent.audioTask, 1, nullptr, 0, 1, 1) == 0)
        AVC_TRACE(PAVIX_SEV_INFO, "Audio stop message is sent successfully");
    else
        AVC_TRACE(PAVIX_SEV_WARN, "Can't send audio stop audio msg");
}

void AVController_SetupAndStartAudio(AVSubscriber* s) {
    if (s == nullptr || s->service == nullptr || s->service->handle == nullptr) {
        AVC_TRACE(PAVIX_SEV_WARN, "Service stopped");
        return;
    }
    if (gAgent.audioMode == 2) {
        // Cleared before the decoder starts, because AVController_PullAudioData refuses to deliver
        // while the flag is set.
        s->audioPaused = 0;
        PAVIX_AudioDecConfig cfg = {s->service->audio.codec, s->service->audio.sampleRate, s->service->audio.channels};
        PAVIX_PG_SetupAudioDecoder(s, &cfg);
        PAVIX_PG_StartAudioDecoder(s);
        return;
    }
    // The message holds the subscriber's address, which is also what AVController_StopAudio
    // matches when it drops a set-up that is still queued.
    AVC_TRACE(PAVIX_SEV_INFO, "send setup message to audio task");
    if (gAgent.audioTaskRunning && PAVIX_TaskLib_SendMessage(&gAgent.audioTask, 8, &s, sizeof s, 128, 0) == 0)
        AVC_TRACE(PAVIX_SEV_INFO, "Audio setup message is sent successfully");
    else
        AVC_TRACE(PAVIX_SEV_WARN, "Can't send audio setup audio msg");
}

// Silences the subscriber, stops its tasks, detaches it and destroys the service when nobody else
// uses it. The work is done under the agent lock, and an unknown handle is refused before any
// state changes.
int PAVIX_AV_StopPlayer(unsigned playType, PAVIX_AVHandle* handle) {
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX Stop 1");
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    PAVIX_PG_AcquireLock(gAgent.lock);
    AVC_TRACE(PAVIX_SEV_INFO, "get command lock for stopping player");
    void* h = handle ? *handle : nullptr;
    if (!PAVIX_AV_ServiceHandleInvalid(&gAgent, h)) {
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return PAVIX_AV_ERR_HANDLE;
    }
    AVC_TRACE(PAVIX_SEV_IMPT, "stop player process is started");
    // A swap still waiting for the buffering timer is cancelled, or it would later exchange
    // players when one of them is gone.
    gAgent.doSwapAVLater = 0;
    gAgent.doSwapTypeLater = 0;
    // The first of a clone pair hands its role to the other, which is then stopped.
    if (s->clone == nullptr && AVController_IsPipClone()) {
        AVSubscriber* other = GetAVSubscriber((unsigned)GetAnotherType((int)playType));
        if (other && other->clone == s) {
            // The fed subscriber keeps playing under the other's play type; the clone goes.
            SwapSubscriber(s);
            other->clone = nullptr;
            s = other;
        }
    }
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX Stop 2");
    if (s->subtitleTaskRunning) PAVIX_TaskLib_SendMessage(&s->subtitleTask, 1, nullptr, 0, 128, 0);
    // Pausing first makes audio pulls return -2, so the queue cleared below is not taken for an
    // empty buffer and no low-buffer event is sent.
    s->audioPaused = 1;
    if (s->syncMethod == 1 || s->syncMethod == 2) AVController_StopAudio(s);
    s->videoPaused = 1;
    s->subtitlePaused = 1;
    s->started = 0;
    s->videoFirstPlayed = 0;
    clearQueue(&s->audioQ);
    if (s->syncMethod == 1 || s->syncMethod == 2) {
        AVC_TRACE(PAVIX_SEV_INFO, "stop audio");
        AVController_StopAudio(s);
    }
    s->audioFirstPlayed = 0;
    s->bufferingStarted = 0;
    s->audioPlaying = 0;
    s->videoPaused = 1;
    s->subtitlePaused = 1;
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX Stop 3");
    // The subscriber's own service is preferred, and the one behind the handle serves when the
    // subscriber has none. The stop messages need it while it is still allocated.
    AVService* svc = s->service ? s->service : GetAVService(&gAgent, h);
    if (s->renderRunning) {
        AVC_TRACE(PAVIX_SEV_INFO, "send stop message to render task");
        PAVIX_TaskLib_SendMessage(&s->renderTask, 1, &svc, sizeof svc, 1, 1);
    }
    AVC_TRACE(PAVIX_SEV_INFO, "send stop message to video task");
    // As for audio: a queued video set-up must not run after the stop, on a released service.
    if (s->videoTaskRunning && PAVIX_TaskLib_DropMessages(&s->videoTask, 8, nullptr, 0) > 0)
        AVC_TRACE(PAVIX_SEV_INFO, "queued video setup dropped by the stop");
    if (s->videoTaskRunning) PAVIX_TaskLib_SendMessage(&s->videoTask, 1, &svc, sizeof svc, 1, 1);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX Stop 4");
    AVService* target = GetAVService(&gAgent, h);
    if (target == nullptr) {
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return PAVIX_AV_ERR_HANDLE;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX Stop 5");
    AVC_TRACE(PAVIX_SEV_INFO, "JDAVP 2");
    AVService_Unsubscribe(target, s);
    // Both directions of the link are cut. A clone pointer left on the other player would keep
    // sending its pulls to a subscriber that has stopped.
    if (s->clone) {
        s->clone->clone = nullptr;
        s->clone = nullptr;
    }
    for (int i = 0; i < 2; i++)
        if (gAgent.subscribers[i].clone == s) gAgent.subscribers[i].clone = nullptr;
    AVC_TRACE(PAVIX_SEV_INFO, "JDAVP 3");
    // A service shared by two subscribers outlives the first stop. Only the last one to leave
    // releases the copies and the handle.
    if (target->count == 0) {
        if (handle) *handle = target->handle;
        PAVIX_AV_Destroy(&gAgent, target->handle);
    }
    AVC_TRACE(PAVIX_SEV_INFO, "JDAVP 4");
    AVC_TRACE(PAVIX_SEV_INFO, "JDAVP 5");
    PAVIX_PG_ReleaseLock(gAgent.lock);
    AVC_TRACE(PAVIX_SEV_INFO, "release command lock for stopping player");
    AVC_TRACE(PAVIX_SEV_IMPT, "stop player done");
    return PAVIX_AV_OK;
}

void ReportFirstVideoFrame(AVSubscriber* s) { report(s, PAVIX_AV_EVENT_FIRST_VIDEO_FRAME); }

// The event tells the receiver whether video is to be expected as well, judged by whether the
// service was started with video settings.
void ReportFirstAudioFrame(AVSubscriber* s) {
    report(s, s->service && s->service->hasVideo ? PAVIX_AV_EVENT_FIRST_AUDIO_FRAME
                                                 : PAVIX_AV_EVENT_FIRST_AUDIO_FRAME_NO_VIDEO);
}

// Empties the render queue and hands each picture to the render callback; without a callback the
// pictures are dropped. The callback runs after the lock is released, so it can take its time or
// reach the queue without blocking on this thread.
void AVController_DrainRender(AVSubscriber* s) {
    if (s->renderQ.lock == nullptr) return;
    for (;;) {
        MediaFrameHeader f;
        std::vector<uint8_t> picture;  // the ring slot is not ours once the lock is released
        PAVIX_PG_AcquireLock(s->renderQ.lock);
        int r = AVMediaQueue_Pop(&s->renderQ, &f);
        if (r) picture.assign(f.data, f.data + f.size);
        PAVIX_PG_ReleaseLock(s->renderQ.lock);
        if (!r) break;
        if (gAgent.renderCallback) {
            PAVIX_RenderFrame rf = {(int32_t)f.timestamp, picture.data(), (int32_t)picture.size(), 0};
            gAgent.renderCallback(0, s->playType, rf, nullptr);
        }
    }
}

void AVController_StopTasksForBuffering(AVSubscriber* s) {
    AVService* svc = s->service;
    if (s->renderRunning) PAVIX_TaskLib_SendMessage(&s->renderTask, 1, &svc, sizeof svc, 1, 1);
    if (s->videoTaskRunning) PAVIX_TaskLib_SendMessage(&s->videoTask, 1, &svc, sizeof svc, 1, 1);
}

// Handles a queue that has run empty. The video side counts only for a service without audio,
// since otherwise the audio queue decides. lowBufferReported limits this to one event per
// shortage, until ReportBufferingStart clears it.
void ReportLowBuffer(AVSubscriber* s, int fromVideo) {
    s->firstIFrameShown = 0;
    if (s->lowBufferReported) {
        AVC_TRACE(PAVIX_SEV_IMPT, "already low buffer");
        return;
    }
    AVService* svc = s->service;
    if (svc == nullptr) return;
    if (fromVideo) {
        if (svc->hasVideo && !svc->hasAudio && !s->videoPaused) {
            s->lowBufferReported = 1;
            report(s, PAVIX_AV_EVENT_LOW_BUFFER);
            if (s->options.videoDecoderFollowsBuffering) AVController_StopTasksForBuffering(s);
        }
        return;
    }
    // Pictures waiting for the video task belong to the interrupted stretch and are freed, along
    // with queued video when lowBufferClear is set.
    AVHandoff_Reset(s, &s->videoTable);
    if (s->options.lowBufferClear) {
        clearQueue(&s->videoQ);
        AVController_DrainRender(s);
    }
    if (s->syncMethod != 2) {
        s->videoPaused = 1;
        s->subtitlePaused = 1;
        s->videoFirstPlayed = 0;
        AVSync_ClearAnchors(s);
        s->firstVideoTimestamp = 0;
    }
    if (s->options.videoDecoderFollowsBuffering) AVController_StopTasksForBuffering(s);
    // Needs audioPaused still unset, so AVController_PullAudioData raises that flag only after
    // this call.
    if (svc->hasAudio && !s->audioPaused) {
        s->lowBufferReported = 1;
        report(s, PAVIX_AV_EVENT_LOW_BUFFER);
    }
}

// The counterpart of ReportLowBuffer: it speaks only after a shortage or a reset, and only for the
// stream that leads, which is audio if the service has it and video if not. Further frames find
// the flag cleared and report nothing.
void ReportBufferingStart(AVSubscriber* s, int fromVideo) {
    if (!s->lowBufferReported || s->service == nullptr) return;
    bool videoOnly = s->service->hasVideo && !s->service->hasAudio;
    if (fromVideo ? !videoOnly : !s->service->hasAudio) return;
    s->lowBufferReported = 0;
    report(s, PAVIX_AV_EVENT_BUFFERING_START);
}

// Runs when the buffering timer fires. It takes the first case that applies: a postponed swap of
// the players, the start of the audio, or a postponed swap of the types.
void AVController_StartAV(int type) {
    AVSubscriber* s = GetAVSubscriber((unsigned)type);
    if (s == nullptr || s->service == nullptr) return;
    // The flag keeps the event to one per start and also switches later buffering to the
    // rebuffering time.
    if (s->service->hasAudio && !s->audioFirstPlayed) {
        ReportFirstAudioFrame(s);
        s->audioFirstPlayed = 1;
    }
    if (gAgent.doSwapAVLater && gAgent.newType == type) {
        AVC_TRACE(PAVIX_SEV_INFO, "StartAV: doSwapAVLater=1, arg1=%d, arg2=%d", gAgent.swapArg1, gAgent.swapArg2);
        PAVIX_PG_AcquireLock(gAgent.lock);
        // Cleared before the swap so that the request is carried out once, even if the timer fires
        // again.
        gAgent.doSwapAVLater = 0;
        SwapAV(gAgent.swapArg1, gAgent.swapArg2);
        PAVIX_PG_ReleaseLock(gAgent.lock);
        return;
    }
    if ((s->syncMethod == 1 || s->syncMethod == 2) && s->service->hasAudio) {
        AVC_TRACE(PAVIX_SEV_IMPT, "StartAV: setup/start: buf size=%d", (int)s->audioQ.used);
        AVController_SetupAndStartAudio(s);
        return;
    }
    if (gAgent.doSwapTypeLater) {
        AVPip_DeferredTypeSwap(type);
        return;
    }
    AVC_TRACE(PAVIX_SEV_INFO, "do nothing: doSwapAVLater=%d, arg1=%d, arg2=%d newType=%d syncmethod=%d",
              gAgent.doSwapAVLater, gAgent.swapArg1, gAgent.swapArg2, gAgent.newType, s->syncMethod);
}

// Passes one frame to the subscribers of the handle's service. Status 1 is media data and status 3
// a timing reference; other values report a loss or an error. Once a frame has passed the first
// checks the result is PAVIX_AV_OK even if a queue did not take it, so the caller learns of such
// drops only from the trace.
int PAVIX_AV_PushMediaData(PAVIX_AVHandle handle, int status, const void* data, int length, unsigned timestamp,
                           unsigned syncFlag, int kind) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    if (g_debugMDRCB)
        AVC_TRACE(PAVIX_SEV_INFO, "MediaDataReceivedCallback== %c sync=%d timestamp=%u len=%u", kind == 0 ? 'a' : 'v',
                  (int)syncFlag, timestamp, (unsigned)length);
    if (status != 1 && status != 3) {
        if (status == 2)
            AVC_TRACE(PAVIX_SEV_WARN, "Frame loss: _mediaType=%d", kind);
        else
            AVC_TRACE(PAVIX_SEV_WARN, "Error on MediaData: _mediaType=%d err=%d", kind, status);
        AVService* svc = GetAVService(&gAgent, handle);
        if (svc == nullptr) return PAVIX_AV_ERR_HANDLE;
        for (int i = 0; i < 3; i++) {
            AVSubscriber* s = svc->subscribers[i];
            if (s == nullptr || s->playType == 3) continue;
            // Lost audio is marked by a one-byte frame holding zero. AVController_PullAudioData
            // recognises it and returns -1, so the gap reaches the audio side at its place in the
            // stream.
            if (kind == MEDIA_KIND_AUDIO) {
                static const uint8_t zero = 0;
                MediaFrameHeader f = {1, timestamp, const_cast<uint8_t*>(&zero)};
                AVC_TRACE(PAVIX_SEV_INFO, "Push empty audio buffer: %d", i);
                if (s->audioQ.lock) {
                    PAVIX_PG_AcquireLock(s->audioQ.lock);
                    AVMediaQueue_Push(&s->audioQ, &f);
                    PAVIX_PG_ReleaseLock(s->audioQ.lock);
                }
            } else if (kind == MEDIA_KIND_VIDEO && !gAgent.defaults.keepIFrameLock) {
                AVC_TRACE(PAVIX_SEV_INFO, "service[%d], subscriber[%d]->serviceHandleOfIFrame = 0;",
                          (int)(svc - gAgent.services), i);
                s->firstVideoTimestamp = 0;
                s->iFrameService = nullptr;
            }
        }
        return PAVIX_AV_OK;
    }
    AVService* svc = GetAVService(&gAgent, handle);
    if (svc == nullptr) return PAVIX_AV_ERR_HANDLE;
    if (data == nullptr || length <= 0) return PAVIX_AV_ERR_NULL;
    // Status 3 carries a two-word timing reference ahead of nothing else: it must hold 8 bytes.
    if (status == 3 && length < 8) {
        AVC_TRACE(PAVIX_SEV_WARN, "timing reference too short: %d", length);
        return PAVIX_AV_ERR_NULL;
    }
    const uint8_t* bytes = (const uint8_t*)data;
    for (int i = 0; i < 3; i++) {
        AVSubscriber* s = svc->subscribers[i];
        // A subscriber with a clone is not fed itself: its audio pulls are redirected to the
        // clone, which receives the data. The recording slot is not fed here either.
        if (s == nullptr || s->clone != nullptr || s->playType == 3) continue;
        if (status == 3) {
            if (kind == MEDIA_KIND_AUDIO) {
                memcpy(s->audioTimingRef, bytes, 8);
                s->hasAudioTimingRef = 1;
            } else if (kind == MEDIA_KIND_VIDEO) {
                memcpy(s->videoTimingRef, bytes, 8);
                s->hasVideoTimingRef = 1;
            }
            continue;
        }
        if (kind == MEDIA_KIND_SUBTITLE) {
            if (s->subtitleQ.lock == nullptr) continue;
            uint32_t ts = timestamp;
            // A subtitle without a time takes that of the newest queued audio frame, or stays at 0
            // if there is none. The audio lock is released before the subtitle lock is taken, so
            // the two are not held together.
            if (ts == 0 && s->audioQ.lock) {
                MediaFrameHeader last;
                PAVIX_PG_AcquireLock(s->audioQ.lock);
                if (AVMediaQueue_PeekLastFrame(&s->audioQ, &last)) ts = last.timestamp;
                PAVIX_PG_ReleaseLock(s->audioQ.lock);
            }
            PAVIX_PG_AcquireLock(s->subtitleQ.lock);
            MediaFrameHeader f = {(uint32_t)length, ts, const_cast<uint8_t*>(bytes)};
            AVMediaQueue_Push(&s->subtitleQ, &f);
            PAVIX_PG_ReleaseLock(s->subtitleQ.lock);
            continue;
        }
        if (kind == MEDIA_KIND_AUDIO) {
            if (!s->options.fastVideo && !s->videoFirstPlayed) {
                AVC_TRACE(PAVIX_SEV_INFO, "There is no I frame yet, audio dropped");
                return PAVIX_AV_OK;
            }
            if (s->audioQ.lock == nullptr) continue;
            MediaFrameHeader f = {(uint32_t)length, timestamp, const_cast<uint8_t*>(bytes)};
            PAVIX_PG_AcquireLock(s->audioQ.lock);
            AVC_TRACE(PAVIX_SEV_NONE, "push audio, timestamp %u", timestamp);
            int r = AVMediaQueue_Push(&s->audioQ, &f);
            uint32_t used = s->audioQ.used;
            PAVIX_PG_ReleaseLock(s->audioQ.lock);
            // Results 0, 4 and 5 mean that the frame was not stored. Both queues are emptied,
            // because dropping just one stream would leave the other ahead of it.
            if (r == 0 || r == 4 || r == 5) {
                AVC_TRACE(PAVIX_SEV_WARN, "Push failed: type=%d len=%d, result=%d, usageSize=%u", kind, length, r, used);
                clearQueue(&s->audioQ);
                clearQueue(&s->videoQ);
                continue;
            }
            if (!s->options.fastVideo) {
                if (s->firstIFrameTimestamp == 0) {
                    AVC_TRACE(PAVIX_SEV_NONE, "Audio frame(ts: %u)push success", timestamp);
                    continue;
                }
                if (timestamp <= s->firstIFrameTimestamp && s->firstIFrameTimestamp - timestamp <= 10000) {
                    AVC_TRACE(PAVIX_SEV_INFO, "Audio is not proper, keep buffering I Frame ts: %d audio TS: %d",
                              (int)s->firstIFrameTimestamp, (int)timestamp);
                    continue;
                }
                AVC_TRACE(PAVIX_SEV_INFO, "Try to start AV first I frame TS: %u current audio frame TS: %u",
                          s->firstIFrameTimestamp, timestamp);
            }
            ReportBufferingStart(s, 0);
            startBufferingTimer(s);
            continue;
        }
        if (kind != MEDIA_KIND_VIDEO) continue;
        bool iframe = isIFrame(s, bytes, length);
        if (s->iFrameService != svc) {
            if (iframe) {
                s->iFrameService = svc;
                AVC_TRACE(PAVIX_SEV_INFO, "first I FRAME received ts:%u", timestamp);
            } else {
                AVC_TRACE(PAVIX_SEV_INFO, "NOT I FRAME, skip");
            }
        }
        if (s->firstVideoTimestamp == 0) {
            s->firstVideoTimestamp = timestamp;
            AVC_TRACE(PAVIX_SEV_INFO, "NOT I FRAME: first video data skip: timestamp=%u", timestamp);
        }
        bool madeFirstPlayed = false;
        if (iframe) {
            AVC_TRACE(PAVIX_SEV_INFO, "I frame supplied: isStarted: %d, video first played: %d, first I displayed: %d first I TS: %d",
                      s->started, s->videoFirstPlayed, s->firstIFrameShown, (int)s->firstIFrameTimestamp);
            if (!s->options.fastVideo && s->firstIFrameTimestamp > timestamp) {
                AVC_TRACE(PAVIX_SEV_WARN, "Video looks wrap arounded while buffering previous: %d current: %d",
                          (int)s->firstIFrameTimestamp, (int)timestamp);
                s->firstIFrameTimestamp = FirstIFrameStamp(timestamp);
            }
            if (s->started && !s->videoFirstPlayed) {
                s->videoFirstPlayed = 1;
                madeFirstPlayed = true;
                if (!s->options.fastVideo) {
                    s->firstIFrameTimestamp = FirstIFrameStamp(timestamp);
                    AVC_TRACE(PAVIX_SEV_INFO, "Fist I Frame stamp is stored: %d", (int)timestamp);
                    if (s->playType == 2) startThawTimer(s, (uint32_t)s->options.reBufferingTime);
                }
                if (s->options.videoDecoderFollowsBuffering) sendSetupToVideoAndRender(s);
            }
        }
        if (s->iFrameService != svc) {
            AVC_TRACE(PAVIX_SEV_INFO, "I frame does not supplied frame passed.");
            continue;
        }
        if (!s->options.passAllNalTypes && s->decoderType != 0) {
            int sc = s->options.startCodeLength;
            // With passAllNalTypes off, only types 5 and 1 get through: 0x65 gives 5 and passes,
            // 0x67 gives 7 and is dropped. A position outside the data gives -1 and is dropped
            // too.
            int nal = sc >= 0 && sc < length ? (bytes[sc] & 0x0F) : -1;
            if (nal != 5 && nal != 1) break;
        }
        if (s->videoQ.lock == nullptr) continue;
        PAVIX_PG_AcquireLock(s->videoQ.lock);
        AVC_TRACE(PAVIX_SEV_NONE, " push video timestamp %u :", timestamp);
        int r;
        uint8_t* stored = nullptr;
        // Decoder type 1 gets a four-byte start code ahead of the frame, so a frame of 1000 bytes
        // is pushed as 1004. Both parts go in with one call under the lock, which keeps them
        // together.
        if (s->decoderType == 1) {
            static const uint8_t sc[4] = {0, 0, 0, 1};
            MediaFrameHeader a = {4, timestamp, const_cast<uint8_t*>(sc)};
            MediaFrameHeader b = {(uint32_t)length, timestamp, const_cast<uint8_t*>(bytes)};
            r = AVMediaQueue_Push2In1(&s->videoQ, &a, &b, &stored);
        } else {
            MediaFrameHeader f = {(uint32_t)length, timestamp, const_cast<uint8_t*>(bytes)};
            r = AVMediaQueue_Push(&s->videoQ, &f);
        }
        uint32_t used = s->videoQ.used;
        PAVIX_PG_ReleaseLock(s->videoQ.lock);
        if (r == 0 || r == 4 || r == 5) {
            AVC_TRACE(PAVIX_SEV_WARN, "Push failed: type=%d len=%d, result=%d, usageSize=%u", kind, length, r, used);
            clearQueue(&s->audioQ);
            clearQueue(&s->videoQ);
            break;
        }
        ReportBufferingStart(s, 1);
        if (madeFirstPlayed && !s->firstIFrameShown) {
            if (s->options.fastVideo && s->decoderType != 0) {
                // The caller's bytes need not outlast this call, while the video task reads them
                // later, so the table gets a copy of its own. The task is sent only the index of
                // the entry. AVHandoff_Push takes over the copy, also when it fails.
                MediaFrameHeader own = {(uint32_t)length, timestamp, (uint8_t*)PAVIX_PG_Malloc((size_t)length)};
                if (own.data) {
                    memcpy(own.data, bytes, (size_t)length);
                    int idx = AVHandoff_Push(s, &s->videoTable, &own);
                    if (idx >= 0 && s->videoTaskRunning) {
                        int32_t index = idx;
                        PAVIX_TaskLib_SendMessage(&s->videoTask, 2, &index, 4, 128, 0);
                    }
                }
            }
            AVC_TRACE(PAVIX_SEV_IMPT, "firstIFrameDisplay is set to %d", 1);
            s->firstIFrameShown = 1;
            if (s->options.fastVideo) {
                AVC_TRACE(PAVIX_SEV_INFO, "supply I frame first");
                int failed = 0;
                uint32_t offset = GetRTPTimeStamp(svc->video.clockRate, timestamp - s->firstVideoTimestamp, &failed);
                ReportFirstVideoFrame(s);
                startThawTimer(s, (uint32_t)s->options.reBufferingTime + offset);
            }
        }
        // Without audio, no audio frame will arm the timer, so video does it.
        if (!svc->hasAudio) startBufferingTimer(s);
    }
    return PAVIX_AV_OK;
}

// Only the flags change. Queues keep filling and the tasks keep running, and audio pulls return -2
// until PAVIX_AV_ResumePlayer clears the flags.
int PAVIX_AV_SuspendPlayer(unsigned playType) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    s->audioPaused = s->videoPaused = s->subtitlePaused = 1;
    return PAVIX_AV_OK;
}

int PAVIX_AV_ResumePlayer(unsigned playType) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    s->audioPaused = s->videoPaused = s->subtitlePaused = 0;
    // Clearing the flag alone does not wake the audio task, so it is told which subscriber goes
    // on.
    if (gAgent.audioTaskRunning) PAVIX_TaskLib_SendMessage(&gAgent.audioTask, 4, &s, sizeof s, 128, 0);
    return PAVIX_AV_OK;
}

// Empties the four queues but leaves the subscriber attached, with its flags and timing unchanged,
// so playback goes on with the next frames pushed.
int PAVIX_AV_MediaBufferReset(unsigned playType) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_MediaBufferReset 1");
    clearQueue(&s->audioQ);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_MediaBufferReset audio buffer reset");
    clearQueue(&s->videoQ);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_MediaBufferReset video buffer reset");
    // Pictures still held by the decoder side are answered, not forgotten.
    AVController_DrainRender(s);
    clearQueue(&s->renderQ);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_MediaBufferReset render buffer reset");
    clearQueue(&s->subtitleQ);
    AVC_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_MediaBufferReset subtitle buffer reset");
    return PAVIX_AV_OK;
}

int PAVIX_AV_ControlPlayer(unsigned playType) { return validType(playType) ? PAVIX_AV_OK : PAVIX_AV_ERR_PLAY_TYPE; }

// Play type 0 stands for the agent's defaults. Before initialisation these do not exist yet, and
// the built-in values are given instead.
int PAVIX_AV_GetOptions(unsigned playType, PAVIX_AVOptions* out) {
    if (out == nullptr) return PAVIX_AV_ERR_NULL;
    if (playType == 0) {
        if (!gAgent.initialised) PAVIX_AV_LoadDefaultOptions(out);
        else *out = gAgent.defaults;
        return PAVIX_AV_OK;
    }
    AVSubscriber* s = playType <= 3 ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    *out = s->options;
    return PAVIX_AV_OK;
}

// A null pointer restores the built-in values. Setting type 0 changes what later starts copy;
// subscribers already attached keep their own options.
int PAVIX_AV_SetOptions(unsigned playType, const PAVIX_AVOptions* options) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    PAVIX_AVOptions o;
    if (options)
        o = *options;
    else
        PAVIX_AV_LoadDefaultOptions(&o);
    if (playType == 0) {
        gAgent.defaults = o;
        return PAVIX_AV_OK;
    }
    AVSubscriber* s = playType <= 3 ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    s->options = o;
    return PAVIX_AV_OK;
}

// Either output may be null when only the other figure is wanted. The values are those of the
// moment and can change as soon as they are read.
int PAVIX_AV_GetQueueUsage(unsigned playType, uint32_t* audioUsed, uint32_t* videoUsed) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = playType >= 1 && playType <= 3 ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    if (audioUsed) *audioUsed = s->audioQ.used;
    if (videoUsed) *videoUsed = s->videoQ.used;
    return PAVIX_AV_OK;
}

PAVIX_AVHandle PAVIX_AV_GetServiceHandle(unsigned playType) {
    if (!gAgent.initialised) return nullptr;
    AVSubscriber* s = playType >= 1 && playType <= 3 ? GetAVSubscriber(playType) : nullptr;
    return s && s->service ? s->service->handle : nullptr;
}

// Takes the time of the audio now playing and makes it the clock of the subscriber that is really
// fed, which for a clone pair is the clone.
int PAVIX_AV_SetAudioTimeStamp(unsigned playType, unsigned ms) {
    if (!gAgent.initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    if (s->clone) s = s->clone;
    s->lastReportedAudio = ms;
    // With a render task, pictures wait an extra renderBufferingTime, so the clock runs ahead by
    // as much: a report of 5000 becomes 6200 with the default 1200. lastReportedAudio keeps the
    // plain value.
    if (s->renderRunning) {
        PAVIX_TuneRendererClock(ms);
        ms += (unsigned)s->options.renderBufferingTime;
    }
    s->audioClock = ms;
    // Stored together with the clock, so that the time passed since the report can be worked out.
    s->audioReportTick = PAVIX_PG_GetTickCount();
    if (!s->options.fastVideo && s->firstIFrameTimestamp != 0) {
        AVC_TRACE(PAVIX_SEV_IMPT, "audio timestamp triggered differenceBetweenMediaTimeAndFirstIFrame: %d ", 1);
        ReportFirstVideoFrame(s);
        startThawTimer(s, 1);
        s->firstIFrameTimestamp = 0;
    }
    return PAVIX_AV_OK;
}

// Returns the number of bytes copied, -1 for a frame marked as lost, -2 when paused or without a
// queue, and 0 when the queue is empty or the frame does not fit. A frame that does not fit has
// already left the queue and is not offered again.
int AVController_PullAudioData(AVSubscriber* s, void* dst, int capacity, int* timestamp) {
    if (s->audioPaused) return -2;
    if (s->audioQ.lock == nullptr) return -2;
    PAVIX_PG_AcquireLock(s->audioQ.lock);
    MediaFrameHeader f;
    int r = AVMediaQueue_Pop(&s->audioQ, &f);
    int result = 0;
    if (r) {
        AVC_TRACE(PAVIX_SEV_INFO, "pass audio buffer type=%d: timestamp: %d, size: %d, usageSize=%u", s->playType,
                  (int)f.timestamp, (int)f.size, s->audioQ.used);
        if (MediaFrame_IsEmptyAudioFrame(&f)) {
            AVC_TRACE(PAVIX_SEV_INFO, "Missing audio frames");
            result = -1;
        } else if (dst != nullptr && capacity >= 0 && f.size <= (uint32_t)capacity) {
            // Copied while the lock is held, because a later push may reuse the popped frame's
            // place in the ring.
            memcpy(dst, f.data, f.size);
            // A caller that asks for the timestamp gets it and the clock stays as it is. Otherwise
            // the clock follows the frame directly.
            if (timestamp)
                *timestamp = (int)f.timestamp;
            else
                s->audioClock = f.timestamp;
            s->audioPlaying = 1;
            result = (int)f.size;
        }
    }
    PAVIX_PG_ReleaseLock(s->audioQ.lock);
    // An empty queue starts a new buffering round. This runs after the lock is released, since
    // ReportLowBuffer takes other queue locks and calls the status callback. bufferingStarted is
    // cleared so that the next push can arm the timer again.
    if (!r) {
        s->bufferingStarted = 0;
        s->audioPlaying = 0;
        PAVIX_PG_StopAudioDecoder(s);
        ReportLowBuffer(s, 0);
        // Must stay behind ReportLowBuffer, which sends no event for a subscriber that is already
        // paused.
        s->audioPaused = 1;
        if (s->syncMethod != 2) s->videoPaused = s->subtitlePaused = 1;
        AVC_TRACE(PAVIX_SEV_WARN, "pass audio buffer failed, frame size is invalid, time:%d size: %d", 0, 0);
        return 0;
    }
    return result;
}

int PAVIX_AV_PullAudioData(unsigned playType, void* dst, int capacity, int* timestamp) {
    if (!gAgent.initialised) return -2;
    AVSubscriber* s = validType(playType) ? GetAVSubscriber(playType) : nullptr;
    if (s == nullptr) return -2;
    if (s->clone) s = s->clone;
    // Before buffering has begun there is nothing to play, and an empty queue must not be treated
    // as a shortage. Afterwards audioPaused holds the pull back until the audio is started.
    if (!s->bufferingStarted) return -2;
    return AVController_PullAudioData(s, dst, capacity, timestamp);
}

int PAVIX_AV_StartRecorder(void) { return gAgent.recording ? PAVIX_AV_ERR_TWICE : PAVIX_AV_ERR_NO_RECORDER; }

int PAVIX_AV_StopRecorder(int ignored, PAVIX_AVHandle* out) {
    if (!gAgent.recording) return PAVIX_AV_ERR_NOT_RECORDING;
    AVSubscriber* s = &gAgent.subscribers[2];
    AVService* svc = s->service;
    if (svc) {
        AVService_Unsubscribe(svc, s);
        // Only when the recording was the last user does the caller get the handle back; the
        // service itself is not destroyed here.
        if (svc->count == 0 && out) *out = svc->handle;
    }
    // Comes after the detachment, because it clears the service pointer read above.
    AVSubscriber_Reset(s);
    gAgent.recording = 0;
    return PAVIX_AV_OK;
}

int PAVIX_AV_IsRecording(void) { return gAgent.recording; }

// Hand-off tables: the entry owns its copy until the task takes it. A full table is reset and
// the push fails (the caller then waits for the next I frame); the copies it held are freed.
int AVHandoff_Push(AVSubscriber* s, MediaFrameBuffer* table, MediaFrameHeader* own) {
    PAVIX_PG_AcquireLock(s->handoffLock);
    // A push into a full table discards its entries, so their copies are freed beforehand while
    // the pointers can still be reached.
    if (table->count >= MEDIAFRAMEBUFFER_ENTRIES)
        for (int i = 0; i < MEDIAFRAMEBUFFER_ENTRIES; i++) PAVIX_PG_Free(table->frames[i].data);
    int idx = MediaFrameBuffer_Push(table, own);
    PAVIX_PG_ReleaseLock(s->handoffLock);
    // On failure the copy is freed here and the pointer cleared. The caller therefore gives up the
    // copy in either case and must not free it.
    if (idx < 0) {
        PAVIX_PG_Free(own->data);
        own->data = nullptr;
    }
    return idx;
}

// On success the copy passes to the caller, who then has to free it. An index outside the table
// gives 0, as does an entry that a reset has emptied since the message was sent.
int AVHandoff_Pop(AVSubscriber* s, MediaFrameBuffer* table, unsigned index, MediaFrameHeader* out) {
    PAVIX_PG_AcquireLock(s->handoffLock);
    // An empty entry is missing, and must not count as taken.
    int r = index < MEDIAFRAMEBUFFER_ENTRIES && table->frames[index].data ? MediaFrameBuffer_Pop(table, out, index) : 0;
    PAVIX_PG_ReleaseLock(s->handoffLock);
    return r;
}

void AVHandoff_Reset(AVSubscriber* s, MediaFrameBuffer* table) {
    // The lock may be null here: PAVIX_AV_Terminate also cleans up after an initialisation that
    // failed before the lock was made.
    if (s->handoffLock) PAVIX_PG_AcquireLock(s->handoffLock);
    // The copies are freed before the table is reset, since the reset would lose the pointers to
    // them.
    for (int i = 0; i < MEDIAFRAMEBUFFER_ENTRIES; i++) PAVIX_PG_Free(table->frames[i].data);
    MediaFrameBuffer_Reset(table);
    if (s->handoffLock) PAVIX_PG_ReleaseLock(s->handoffLock);
}

uint32_t AVHandoff_Count(AVSubscriber* s, MediaFrameBuffer* table) {
    PAVIX_PG_AcquireLock(s->handoffLock);
    uint32_t n = table->count;
    PAVIX_PG_ReleaseLock(s->handoffLock);
    return n;
}

}  // extern "C"
