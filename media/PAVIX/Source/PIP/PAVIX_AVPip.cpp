// Picture-in-picture: audio focus, role swaps (now or once the new audio side has started) and
// the clone pair of two subscribers showing one service.
#include "AVController/PAVIX_AVInternal.h"

namespace {

AVSubscriber* byType(int type) { return type == 1 || type == 2 ? GetAVSubscriber((unsigned)type) : nullptr; }

void clearPacing(AVSubscriber* s) {
    AVSync_ClearAnchors(s);
    s->audioClock = 0;
    s->audioReportTick = 0;
    s->audioPlaying = 0;
    s->wrapSkip = 0;
}

// Takes video before audio, and unlockQueues releases in reverse. A queue that was not created, or
// was destroyed, has a null lock and is passed over.
void lockQueues(AVSubscriber* s) {
    if (s->videoQ.lock) PAVIX_PG_AcquireLock(s->videoQ.lock);
    if (s->audioQ.lock) PAVIX_PG_AcquireLock(s->audioQ.lock);
}

void unlockQueues(AVSubscriber* s) {
    if (s->audioQ.lock) PAVIX_PG_ReleaseLock(s->audioQ.lock);
    if (s->videoQ.lock) PAVIX_PG_ReleaseLock(s->videoQ.lock);
}

}  // namespace

extern "C" {

int GetAnotherType(int type) { return type == 1 ? 2 : type == 2 ? 1 : 0; }

// Sync methods 1 and 2 count as playing audio. The result is the play type, not the index, because
// swaps change which subscriber has which type; 0 means neither plays audio.
int GetAVPlayTypeWithAudio(void) {
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s1 = &a->subscribers[0];
    AVSubscriber* s2 = &a->subscribers[1];
    if (s1->syncMethod == 1 || s1->syncMethod == 2) return s1->playType;
    if (s2->syncMethod == 1 || s2->syncMethod == 2) return s2->playType;
    return 0;
}

// The null test keeps two subscribers without a service from passing as a clone pair.
int AVController_IsPipClone(void) {
    AVAgentData* a = GetAVAgentData();
    return a->subscribers[1].service != nullptr && a->subscribers[1].service == a->subscribers[0].service;
}

// Exchanges play type and sync method, then returns the other subscriber, which now has the type s
// came with. Without a counterpart, s is returned unchanged.
AVSubscriber* SwapSubscriber(AVSubscriber* s) {
    AVSubscriber* o = byType(GetAnotherType(s->playType));
    if (o == nullptr) return s;
    int t = s->playType;
    s->playType = o->playType;
    o->playType = t;
    int m = s->syncMethod;
    s->syncMethod = o->syncMethod;
    o->syncMethod = m;
    AVC_TRACE(PAVIX_SEV_INFO, "------ Swap Subscriber -----");
    return o;
}

// Moves the audio role from type to the other side by exchanging sync methods, and with swapTypes
// the play types too. The callers here pass the type that has audio now and hold the agent lock.
// If the other side has an audio stream that has not started playing, the request is only
// recorded. Type 0, meaning no side has audio, does nothing.
void SwapAV(int type, int swapTypes) {
    AVAgentData* a = GetAVAgentData();
    int otherType = GetAnotherType(type);
    AVSubscriber* s = byType(type);
    AVSubscriber* o = byType(otherType);
    if (otherType == 0 || s == nullptr || o == nullptr) return;
    bool sVideoOnly = s->syncMethod == 3, oVideoOnly = o->syncMethod == 3;
    // Audio changes sides only when exactly one of the two is video only (method 3).
    bool audioMoves = sVideoOnly != oVideoOnly;
    if (o->service == nullptr) {
        AVC_TRACE(PAVIX_SEV_WARN, "service is not available: av swap failed");
        return;
    }
    if (audioMoves) {
        if (o->service->hasAudio && !o->audioFirstPlayed) {
            // A second request while one is waiting cancels the waiting one instead of queueing
            // another.
            if (a->doSwapAVLater) {
                a->doSwapAVLater = 0;
                if (swapTypes) a->doSwapTypeLater = !a->doSwapTypeLater;
            } else {
                a->doSwapAVLater = 1;
                a->swapArg1 = type;
                // A type swap still owed is folded in: owed and requested cancel out, so swapTypes
                // 1 with doSwapTypeLater 1 stores 0. The immediate path below applies the same
                // exclusive-or.
                a->swapArg2 = (uint8_t)(a->doSwapTypeLater ? !swapTypes : swapTypes);
                a->doSwapTypeLater = 0;
                a->newType = otherType;
            }
            PAVIX_AV_Info();
            return;
        }
        // Stopped before the queue locks are taken; audio on the other side is started only after
        // they are released.
        AVController_StopAudio(s);
    }
    lockQueues(s);
    lockQueues(o);
    if ((swapTypes != 0) != (a->doSwapTypeLater != 0)) {
        int t = s->playType;
        s->playType = o->playType;
        o->playType = t;
    }
    a->doSwapTypeLater = 0;
    int m = s->syncMethod;
    s->syncMethod = o->syncMethod;
    o->syncMethod = m;
    // Anchors and clocks were built up under the sync method each side has just given up, so both
    // start again from nothing.
    clearPacing(s);
    clearPacing(o);
    for (int i = 0; i < 4; i++) SyncTask_CancelTimer(i);
    if (s->audioPaused) s->bufferingStarted = 0;
    if (o->audioPaused) o->bufferingStarted = 0;
    unlockQueues(o);
    unlockQueues(s);
    if (audioMoves && o->service->hasAudio) AVController_SetupAndStartAudio(o);
    PAVIX_AV_Info();
}

// Exchanges only the play types, so the same subscriber keeps the audio under its new type. It
// takes the agent lock itself, unlike SwapAV, and stops and restarts audio outside that lock.
void AVPip_DeferredTypeSwap(int type) {
    AVAgentData* a = GetAVAgentData();
    a->doSwapTypeLater = 0;
    int withAudio = GetAVPlayTypeWithAudio();
    AVSubscriber* wa = byType(withAudio);
    if (wa) AVController_StopAudio(wa);
    if (AVController_IsPipClone()) return;
    PAVIX_PG_AcquireLock(a->lock);
    AVSubscriber* s1 = &a->subscribers[0];
    AVSubscriber* s2 = &a->subscribers[1];
    lockQueues(s1);
    lockQueues(s2);
    int t = s1->playType;
    s1->playType = s2->playType;
    s2->playType = t;
    unlockQueues(s2);
    unlockQueues(s1);
    PAVIX_PG_ReleaseLock(a->lock);
    // Looked up again because the type found before the exchange now belongs to the other
    // subscriber.
    AVSubscriber* now = byType(GetAVPlayTypeWithAudio());
    if (now) AVController_SetupAndStartAudio(now);
}

int PAVIX_AV_SetSyncMethod(unsigned playType, int method) {
    AVAgentData* a = GetAVAgentData();
    if (!a->initialised) return PAVIX_AV_ERR_NOT_INITIALISED;
    AVSubscriber* s = byType((int)playType);
    if (s == nullptr) return PAVIX_AV_ERR_PLAY_TYPE;
    PAVIX_PG_AcquireLock(a->lock);
    // Setting the method already in use keeps the anchors, so a repeated call does not disturb
    // running sync.
    if (s->syncMethod != method) AVSync_ClearAnchors(s);
    s->syncMethod = method;
    PAVIX_PG_ReleaseLock(a->lock);
    return PAVIX_AV_OK;
}

// Answers 3, the value SwapAV treats as video only, when not initialised or when the play type is
// unknown.
int PAVIX_AV_GetSyncMethod(unsigned playType) {
    AVSubscriber* s = GetAVAgentData()->initialised ? byType((int)playType) : nullptr;
    return s ? s->syncMethod : 3;
}

// Gives audio to the chosen side and drops any swap still waiting. Returns 1 when a swap was
// requested from SwapAV, which may still defer it or give up; 0 covers bad input, a clone, and a
// side that is not video only.
int PAVIX_AV_SetAudioFocus(unsigned focus) {
    AVAgentData* a = GetAVAgentData();
    if ((focus != 1 && focus != 2) || !a->initialised) return 0;
    PAVIX_PG_AcquireLock(a->lock);
    a->doSwapAVLater = 0;
    a->doSwapTypeLater = 0;
    AVSubscriber* s = byType((int)focus);
    int result = 0;
    if (s == nullptr || s->clone) {
        result = 0;
    } else if (s->syncMethod == 3) {
        int withAudio = GetAVPlayTypeWithAudio();
        AVC_TRACE(PAVIX_SEV_WARN, "PAVIX_SetAudioFocus: type with audio=%d", withAudio);
        // SwapAV takes the side losing audio, so the current holder is passed, not focus.
        SwapAV(withAudio, 0);
        result = 1;
    } else {
        AVC_TRACE(PAVIX_SEV_WARN, "PAVIX_SetAudioFocus: do nothing");
        PAVIX_AV_Info();
    }
    PAVIX_PG_ReleaseLock(a->lock);
    return result;
}

// Returns 1 for a clone pair, where nothing is exchanged, and 0 otherwise, whether or not a swap
// took place.
static int swapCommon(int swapTypes) {
    AVAgentData* a = GetAVAgentData();
    if (!a->initialised) return 0;
    if (a->subscribers[0].service == nullptr || a->subscribers[1].service == nullptr) return 0;
    if (AVController_IsPipClone()) return 1;
    PAVIX_PG_AcquireLock(a->lock);
    SwapAV(GetAVPlayTypeWithAudio(), swapTypes);
    PAVIX_PG_ReleaseLock(a->lock);
    return 0;
}

int PAVIX_AV_SwapAudioFocus(void) { return swapCommon(0); }
int PAVIX_AV_SwapMainSubAV(void) { return swapCommon(1); }

// For a clone pair, marks the shared service as the I-frame source of each started subscriber that
// has shown no video yet, and reports its first frame. The flags are set before the report, so the
// next pass skips that subscriber.
void AVPip_AfterPass(void) {
    if (!AVController_IsPipClone()) return;
    AVAgentData* a = GetAVAgentData();
    AVService* shared = a->subscribers[0].service;
    for (int i = 0; i < 2; i++) {
        AVSubscriber* s = &a->subscribers[i];
        if (!s->started || s->iFrameService == shared || s->videoFirstPlayed) continue;
        s->iFrameService = shared;
        s->videoFirstPlayed = 1;
        if (s->playType == 2)
            AVC_TRACE(PAVIX_SEV_INFO, "supply I frame first (for sub clone channel)");
        else
            AVC_TRACE(PAVIX_SEV_INFO, "supply I frame first (for main clone channel)");
        ReportFirstVideoFrame(s);
    }
}

void PAVIX_AV_ZirkelWorkAround1(unsigned type) {
    AVAgentData* a = GetAVAgentData();
    if (type != 1 || !a->initialised || !AVController_IsPipClone()) return;
    PAVIX_PG_AcquireLock(a->lock);
    AVSubscriber* s = byType(GetAVPlayTypeWithAudio());
    if (s) {
        ReportFirstVideoFrame(s);
        if (s->lowBufferReported || !s->bufferingStarted || s->audioPaused) {
            AVC_TRACE(PAVIX_SEV_INFO, "Workaround 1: report first video and low buffer");
            // These flags are reset before ReportLowBuffer is called, and audioPaused becomes 1
            // only after it returns; keep this order, as the call receives the same subscriber.
            s->lowBufferReported = 0;
            s->bufferingStarted = 0;
            s->audioPaused = 0;
            s->audioPlaying = 0;
            ReportLowBuffer(s, 0);
            s->audioPaused = 1;
        } else {
            AVC_TRACE(PAVIX_SEV_INFO, "Workaround 1: report first video");
        }
    }
    PAVIX_PG_ReleaseLock(a->lock);
}

// Only traces and changes nothing, so it can be called on any path; SwapAV uses it both after a
// swap and after deferring one. Pointers are printed cut to an unsigned.
void PAVIX_AV_Info(void) {
    AVAgentData* a = GetAVAgentData();
    AVC_TRACE(PAVIX_SEV_INFO, "avAgentData: doSwapAVLater: %d / doSwapTypeLater: %d / swapargs=%d %d %d", a->doSwapAVLater,
              a->doSwapTypeLater, a->swapArg1, a->swapArg2, a->newType);
    for (int i = 0; i < 4; i++) {
        AVService* svc = &a->services[i];
        AVC_TRACE(PAVIX_SEV_INFO, "Service %d: handle=0x%x ", i, (unsigned)(uintptr_t)svc->handle);
        for (int k = 0; k < 3; k++) {
            AVSubscriber* s = svc->subscribers[k];
            if (s == nullptr) continue;
            AVC_TRACE(PAVIX_SEV_INFO,
                      " subscriber=0x%x clone=0x%x type=%d, serviceHandle=0x%x syncMethod=%d bufferingStart=%d started=%d",
                      (unsigned)(uintptr_t)s, (unsigned)(uintptr_t)s->clone, s->playType,
                      (unsigned)(uintptr_t)svc->handle, s->syncMethod, s->bufferingStarted, s->started);
            AVC_TRACE(PAVIX_SEV_INFO, " subscriber a paused=%d q_a=0x%x usage=%d audioFirstPlayed=%d", s->audioPaused,
                      (unsigned)(uintptr_t)&s->audioQ, (int)s->audioQ.used, s->audioFirstPlayed);
            AVC_TRACE(PAVIX_SEV_INFO, " subscriber v paused=%d q_v=0x%x usage=%d, videoFirstPlayed=%d, handleOfIframe=0x%x",
                      s->videoPaused, (unsigned)(uintptr_t)&s->videoQ, (int)s->videoQ.used, s->videoFirstPlayed,
                      (unsigned)(uintptr_t)s->iFrameService);
        }
    }
}

}  // extern "C"
