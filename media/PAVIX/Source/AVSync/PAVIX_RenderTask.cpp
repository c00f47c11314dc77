// Render pacing: decoded pictures wait in the render queue until the render clock, which follows
// the reported audio timestamps, reaches them; then they are shown or dropped.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <mutex>

#include "AVController/PAVIX_AVInternal.h"

namespace {

// Paces decoded pictures against a clock steered by reported audio timestamps.
// PAVIX_PushDecodedVideoFrame fills the subscriber's render queue, and while rendering runs the
// idle handler keeps raising message 4, whose show step peeks at the oldest picture. checkEventAt
// first settles timestamp wraps, then waitForRenderSyncAt measures the distance to the clock, and
// the picture is shown, dropped or left queued. The setup message must come first, since pushes
// and show steps are refused until it sets the running flag.
RenderSyncDecider gRender;
volatile uint8_t gRenderRunning = 0;
uint32_t gLastShownTick = 0;
std::mutex gStatsLock;
PAVIX_RenderStats gStats = {0, 0, 0, 0, 0, {0}};

void recordShown(int d) {
    std::lock_guard<std::mutex> g(gStatsLock);
    // While shown is 0 the first offset sets both extremes; otherwise the zeroed fields would pass
    // for a measured offset of 0.
    if (gStats.shown == 0 || d < gStats.minOffset) gStats.minOffset = d;
    if (gStats.shown == 0 || d > gStats.maxOffset) gStats.maxOffset = d;
    gStats.shown++;
    if (d < -100 || d > 0) gStats.outOfWindow++;
    // The tests run from late to early, so each one needs only an upper limit: -50 fails -76 and
    // -51, passes -26 and lands in bucket 3.
    int b = d < -100 ? 0 : d <= -76 ? 1 : d <= -51 ? 2 : d <= -26 ? 3 : d <= -1 ? 4 : d == 0 ? 5 : d <= 200 ? 6 : 7;
    gStats.buckets[b]++;
}

void recordDropped() {
    std::lock_guard<std::mutex> g(gStatsLock);
    gStats.dropped++;
}

// V counts from A's first timestamp, always: a jump or wrap of the pictures must not move that
// base, or a picture far ahead of the clock (and the very first one) would be shown at once.
void updateV(RenderSyncDecider* d, uint32_t ts) {
    if (d->video.initial == 0) d->video.initial = d->audio.initial;
    uint32_t last = d->video.last;  // the message names the timestamp before this one
    int r = updateTS(&d->video, ts);
    // updateTS moves the base when it reports a wrap or a jump, so the audio base is put back
    // here. With base and clock at 10000, a picture at 16000 must stay 6000 ahead; counted from
    // its own new base it would come out as 0.
    d->video.initial = d->audio.initial;
    if (r == 1)
        REND_TRACE(PAVIX_SEV_IMPT, "video frame wrap around detected, clock reset, last timestamp(%d) current timestamp(%d)",
                   (int)last, (int)ts);
    else if (r == 2)
        REND_TRACE(PAVIX_SEV_IMPT, "video frame TS Jump detected, clock reset, last timestamp(%d) current timestamp(%d)",
                   (int)last, (int)ts);
}

void feedA(RenderSyncDecider* d, uint32_t ts) {
    int r = updateTS(&d->audio, ts);
    if (r == 1) REND_TRACE(PAVIX_SEV_IMPT, "Render Sync detect audio wrap around");
    if (r == 2) REND_TRACE(PAVIX_SEV_IMPT, "Render Sync detect audio ts jump");
}

// Pops the oldest picture (copied under the lock) and hands it to the render callback.
void popAndRender(AVSubscriber* s, int show) {
    MediaFrameHeader f;
    std::vector<uint8_t> picture;  // the ring slot is not ours once the lock is released
    PAVIX_PG_AcquireLock(s->renderQ.lock);
    int r = AVMediaQueue_Pop(&s->renderQ, &f);
    if (r) picture.assign(f.data, f.data + f.size);
    PAVIX_PG_ReleaseLock(s->renderQ.lock);
    if (!r) return;
    PAVIX_AVRenderCallback cb = GetAVAgentData()->renderCallback;
    // The callback also runs for dropped pictures, with show 0. rf points into the local vector,
    // so its data is valid only until the callback returns.
    if (cb) {
        PAVIX_RenderFrame rf = {(int32_t)f.timestamp, picture.data(), (int32_t)picture.size(), show};
        cb(0, s->playType, rf, nullptr);
    }
}

}  // namespace

extern "C" {

RenderSyncDecider* RenderTask_Decider(void) { return &gRender; }

void RenderTask_Reset(void) {
    gRenderRunning = 0;
    gLastShownTick = 0;
}

void PAVIX_RenderStats_Get(PAVIX_RenderStats* out) {
    std::lock_guard<std::mutex> g(gStatsLock);
    *out = gStats;
}

void PAVIX_RenderStats_Reset(void) {
    std::lock_guard<std::mutex> g(gStatsLock);
    memset(&gStats, 0, sizeof gStats);
}

void initRenderSyncDecider(RenderSyncDecider* d, int latency) {
    initClockDescriptor(&d->clock, PAVIX_MOD_RENDER_TASK);
    initTSDescriptor(&d->audio, PAVIX_MOD_RENDER_TASK);
    initTSDescriptor(&d->video, PAVIX_MOD_RENDER_TASK);
    d->latency = latency;
    REND_TRACE(PAVIX_SEV_INFO, "Render Sync Decider is inited with audio latency: %d", latency);
}

// Moves the render clock to the audio timestamp ref only when the two differ by 200 ms or more, so
// small variations in the reports do not disturb the pacing. With audio.last 5000 and 100 ms
// elapsed the clock stands at 5100: a ref of 5250 changes nothing, a ref of 5500 is taken over.
void tuneRenderSyncClockAt(RenderSyncDecider* d, uint32_t ref, uint32_t tick) {
    d->video.initial = d->audio.initial;
    updateClock(&d->clock, tick);
    uint32_t org = d->audio.last + getRelativeClock(&d->clock);
    if ((int)(org - ref) > -200 && (int)(org - ref) < 200) return;
    REND_TRACE(PAVIX_SEV_INFO, "adjusting render clock, org: %d ref: %d", (int)org, (int)ref);
    // org goes in first so that ref is compared with where the clock had got to, not with the
    // older audio.last.
    feedA(d, org);
    feedA(d, ref);
    // ref stands for this very tick, so the elapsed time must restart at zero; otherwise the time
    // since the last change would be added on top of it.
    resetClock(&d->clock);
    updateClock(&d->clock, tick);
    d->video.initial = d->audio.initial;
}

void tuneRenderSyncClock(RenderSyncDecider* d, uint32_t ref) { tuneRenderSyncClockAt(d, ref, PAVIX_PG_GetTickCount()); }

uint32_t getAbsoluteReferenceTS(RenderSyncDecider* d) {
    updateClock(&d->clock, PAVIX_PG_GetTickCount());
    return d->audio.last + getRelativeClock(&d->clock);
}

// Returns 2 when the picture can go on to the timing test and 0 when it must be dropped because
// audio and video are on different sides of a wrap. The wrapped flags persist between calls, and a
// result of 0 leaves them set so that the next picture is judged again.
int checkEventAt(RenderSyncDecider* d, uint32_t videoTs, uint32_t tick) {
    updateClock(&d->clock, tick);
    updateV(d, videoTs);
    uint32_t ref = d->audio.last + getRelativeClock(&d->clock);
    int diff = (int)(videoTs - ref);
    bool near = diff >= -9999 && diff <= 9999;
    uint8_t vw = d->video.wrapped, aw = d->audio.wrapped;
    if ((!vw && !aw) || (aw != 0 && aw != 1)) return 2;
    if (vw && aw) {
        d->video.wrapped = d->audio.wrapped = 0;
        REND_TRACE(PAVIX_SEV_IMPT, "wrap around resolved");
        return 2;
    }
    if (aw) {
        REND_TRACE(PAVIX_SEV_IMPT, "wrap around stuck, audio: %d video: %d", (int)ref, (int)videoTs);
        if (near) {
            d->video.wrapped = d->audio.wrapped = 0;
            REND_TRACE(PAVIX_SEV_IMPT, "wrap around resolved, both are in the boundary(%d). video delay ref: %d video: %d",
                       10000, (int)ref, (int)videoTs);
            return 2;
        }
        // Only audio has wrapped here, so a large video timestamp still belongs to the time
        // before: with ref at 200, a picture at 95000 is old and is dropped.
        if (videoTs >= ref) {
            REND_TRACE(PAVIX_SEV_IMPT, "should fine video wrap around, drop video ref: %d video: %d", (int)ref, (int)videoTs);
            return 0;
        }
        d->video.wrapped = d->audio.wrapped = 0;
        REND_TRACE(PAVIX_SEV_IMPT,
                   "wrap around resolved, wrap-around audio ts is bigger than video ts, video delay ref: %d video: %d",
                   (int)ref, (int)videoTs);
        return 2;
    }
    REND_TRACE(PAVIX_SEV_IMPT, "wait audio, hold video ref: %d video: %d", (int)ref, (int)videoTs);
    if (near) {
        d->video.wrapped = d->audio.wrapped = 0;
        REND_TRACE(PAVIX_SEV_IMPT, "wrap around resolved, by video delay ref: %d video: %d", (int)ref, (int)videoTs);
        return 2;
    }
    // The mirror case, with only video wrapped. A picture at 200 against a ref of 95000 is not
    // above ref, so it falls through to 0.
    if (videoTs > ref) {
        d->video.wrapped = d->audio.wrapped = 0;
        REND_TRACE(PAVIX_SEV_IMPT,
                   "wrap around resolved, wrap-around video ts is bigger than audio ts, video delay ref: %d video: %d",
                   (int)ref, (int)videoTs);
        return 2;
    }
    REND_TRACE(PAVIX_SEV_IMPT, "should wait audio wrap around ref: %d video: %d", (int)ref, (int)videoTs);
    return 0;
}

int checkEvent(RenderSyncDecider* d, uint32_t videoTs) { return checkEventAt(d, videoTs, PAVIX_PG_GetTickCount()); }

// Returns how many milliseconds the picture is ahead of the clock, negative when it is late. Both
// sides count from the same base, so with audio.last 10000, 40 ms on the clock and a picture at
// 9950 the result is 9950 - 10040 = -90.
int waitForRenderSyncAt(RenderSyncDecider* d, uint32_t videoTs, uint32_t tick) {
    updateClock(&d->clock, tick);
    updateV(d, videoTs);
    uint32_t relV = getRelativeTS(&d->video), relC = getRelativeClock(&d->clock), relA = getRelativeTS(&d->audio);
    int diff = (int)(relV - (relC + relA));
    // The limits of 200 choose only what is traced. RenderTask_ShowStep decides from the returned
    // value, with limits of its own.
    if (diff > 200 || diff < -200) {
        REND_TRACE(PAVIX_SEV_INFO, "too different value(%d) between timestamp(%d : %d) and clock(%d : %d + %d)", diff,
                   (int)d->video.initial, (int)videoTs, (int)d->clock.first, (int)relC, (int)relA);
        if (diff > 200)
            REND_TRACE(PAVIX_SEV_INFO, "too fast, %dms faster between timestamp(%d : %d) and clock(%d : %d + %d) sleep again",
                       diff, (int)d->video.initial, (int)videoTs, (int)d->clock.first, (int)relC, (int)relA);
        else
            REND_TRACE(PAVIX_SEV_INFO, "task running too slow(%d) timestamp(%d : %d) and clock(%d : %d + %d), drop video frame",
                       diff, (int)d->video.initial, (int)videoTs, (int)d->clock.first, (int)relC, (int)relA);
    }
    if (diff > 0)
        REND_TRACE(PAVIX_SEV_NONE, "task running fast, need %dms of sleep, timestamp(%d : %d) and clock(%d : %d + %d) sleep again",
                   diff, (int)d->video.initial, (int)videoTs, (int)d->clock.first, (int)relC, (int)relA);
    else
        REND_TRACE(PAVIX_SEV_NONE, "task running slowly(%dms) but keep going, timestamp(%d : %d) and clock(%d : %d + %d)",
                   diff, (int)d->video.initial, (int)videoTs, (int)d->clock.first, (int)relC, (int)relA);
    return diff;
}

int waitForRenderSync(RenderSyncDecider* d, uint32_t videoTs) {
    return waitForRenderSyncAt(d, videoTs, PAVIX_PG_GetTickCount());
}

void PAVIX_TuneRendererClock(unsigned audioTs) {
    AVSubscriber* s = &GetAVAgentData()->subscribers[0];
    if (!s->renderRunning) return;
    // The timestamp travels as a message so that the decider is changed on the task that also runs
    // the show steps.
    uint32_t ts = audioTs;
    int r = PAVIX_TaskLib_SendMessage(&s->renderTask, 0, &ts, 4, 1, 0);
    if (r != 0) REND_TRACE(PAVIX_SEV_INFO, "tune clock message sent failed ret: %d", r);
}

int PAVIX_PushDecodedVideoFrame(unsigned playType, uint32_t timestamp, const uint8_t* data, int length,
                                PAVIX_AVHandle serviceHandle) {
    AVAgentData* a = GetAVAgentData();
    if (!a->initialised || data == nullptr || length <= 0) return 0;
    AVSubscriber* s = nullptr;
    for (int i = 0; i < PAVIX_AV_SERVICE_SLOTS && s == nullptr; i++) {
        AVService* svc = &a->services[i];
        if (svc->handle == nullptr || svc->handle != serviceHandle) continue;
        for (int k = 0; k < 3; k++) {
            AVSubscriber* c = svc->subscribers[k];
            if (c && (unsigned)c->playType == playType && c->clone == nullptr) {
                s = c;
                break;
            }
        }
    }
    if (s == nullptr || s->renderQ.lock == nullptr) return 0;
    if (!gRenderRunning) {
        REND_TRACE(PAVIX_SEV_FATL,
                   "rendered data couldn't be pushed to the render task because renderer isn't running now");
        return 0;
    }
    // Waits up to five times 50 ms for room for two pictures of this length, for example 8000 free
    // bytes for one of 4000. The lock is released before sleeping, or the render task could not
    // take pictures out meanwhile.
    for (int tries = 0; tries < 5; tries++) {
        PAVIX_PG_AcquireLock(s->renderQ.lock);
        uint32_t free = s->renderQ.capacity - s->renderQ.used;
        uint32_t used = s->renderQ.used;
        PAVIX_PG_ReleaseLock(s->renderQ.lock);
        if (free >= 2u * (uint32_t)length) break;
        PAVIX_PG_Sleep(50);
        REND_TRACE(PAVIX_SEV_NONE, "rendered queue full wait, data size: %d, queue capa: %d, current usage: %d", length,
                   (int)s->renderQ.capacity, (int)used);
        if (tries == 4) {
            REND_TRACE(PAVIX_SEV_FATL, "wait failed drop a frame");
            // After the last wait the oldest picture gives way. Its callback runs on the pushing
            // thread, and the push below is tried whether or not enough room came free.
            popAndRender(s, 0);
            recordDropped();
        }
    }
    MediaFrameHeader f = {(uint32_t)length, timestamp, const_cast<uint8_t*>(data)};
    PAVIX_PG_AcquireLock(s->renderQ.lock);
    int r = AVMediaQueue_Push(&s->renderQ, &f);
    uint32_t used = s->renderQ.used;
    PAVIX_PG_ReleaseLock(s->renderQ.lock);
    if (r == 0 || r == 4 || r == 5) {
        if (r == 0)
            REND_TRACE(PAVIX_SEV_FATL, "render queue failed");
        else
            REND_TRACE(PAVIX_SEV_FATL, "Push rendered frame failed, len=%d, result=%d, usageSize=%u", length, r, used);
        // Held pictures are answered before the queue is emptied: each one gets its release.
        AVController_DrainRender(s);
        return 0;
    }
    return 1;
}

void RenderTask_ShowStep(AVSubscriber* s, uint32_t now) {
    if (s->videoPaused) {
        // Restarting the clock on each step of a pause keeps the paused time out of it; otherwise
        // the first pictures after resuming would look late and be dropped.
        resetClock(&gRender.clock);
        return;
    }
    MediaFrameHeader f;
    PAVIX_PG_AcquireLock(s->renderQ.lock);
    int r = AVMediaQueue_Peek(&s->renderQ, &f);
    uint32_t used = s->renderQ.used;
    PAVIX_PG_ReleaseLock(s->renderQ.lock);
    if (!r) {
        REND_TRACE(PAVIX_SEV_NONE, "no data in render queue(usage: %d)", (int)used);
        if (s->audioQ.used <= 2047 && s->videoQ.used == 0 && !s->lowBufferReported) {
            REND_TRACE(PAVIX_SEV_WARN, "audio q: %d video q: %d render q: %d, entirely low buffer ", (int)s->audioQ.used,
                       (int)s->videoQ.used, (int)used);
            PAVIX_PG_AcquireLock(s->audioQ.lock);
            AVMediaQueue_Clear(&s->audioQ);
            PAVIX_PG_ReleaseLock(s->audioQ.lock);
        }
        return;
    }
    uint32_t ts = f.timestamp;
    // This comes before the timing test because a difference taken across an unresolved wrap means
    // nothing. Both calls get the same now, so they judge the picture against the same clock.
    int e = checkEventAt(&gRender, ts, now);
    if (e == 0) {
        REND_TRACE(PAVIX_SEV_IMPT, "audio wrap-arounded");
        popAndRender(s, 0);
        recordDropped();
        return;
    }
    int d = waitForRenderSyncAt(&gRender, ts, now);
    if (d < -100) {
        REND_TRACE(PAVIX_SEV_INFO, "drop, too late video frame ref: %d frame ts: %d diff: %d",
                   (int)(gRender.audio.last + getRelativeClock(&gRender.clock)), (int)ts, d);
        popAndRender(s, 0);
        recordDropped();
        return;
    }
    if (d > 0) {
        // An early picture normally stays queued for a later step. It is dropped only when it is
        // beyond both 5000 ms and one and a half times the rebuffering time: with 4000 that makes
        // 6000, so 5500 ahead still waits.
        if (d > s->options.reBufferingTime * 3 / 2 && d > 5000) {
            REND_TRACE(PAVIX_SEV_FATL, "drop, out of bound video ref: %d frame ts: %d diff: %d",
                       (int)(gRender.audio.last + getRelativeClock(&gRender.clock)), (int)ts, d);
            popAndRender(s, 0);
            recordDropped();
        }
        return;
    }
    REND_TRACE(PAVIX_SEV_NONE, "duration: %d", (int)(now - gLastShownTick));
    gLastShownTick = now;
    recordShown(d);
    popAndRender(s, 1);
}

void RenderTask_OnMsg(int, int type, const void* payload, int length, void* user) {
    AVSubscriber* s = (AVSubscriber*)user;
    AVAgentData* a = GetAVAgentData();
    switch (type) {
        case 0: {
            uint32_t ts = 0;
            if (payload && length >= 4) memcpy(&ts, payload, 4);
            tuneRenderSyncClock(&gRender, ts);
            break;
        }
        case 8:
            REND_TRACE(PAVIX_SEV_INFO, "render task get setup message");
            initRenderSyncDecider(&gRender, s->options.audioLatency);
            // Set after the decider is initialised, so that no picture is accepted or judged
            // against a clock from an earlier run.
            gRenderRunning = 1;
            gLastShownTick = 0;
            if (a->renderSetup) a->renderSetup();
            REND_TRACE(PAVIX_SEV_INFO, "render task setup done");
            break;
        case 1:
            REND_TRACE(PAVIX_SEV_INFO, "render task get stop message");
            // The flag goes down first so that new pushes are refused while the queue is being
            // emptied.
            gRenderRunning = 0;
            AVController_DrainRender(s);
            AVReordered_Flush(s, nullptr);
            // A picture pushed while the stop ran is answered too, not cleared away.
            AVController_DrainRender(s);
            if (a->renderStop) a->renderStop();
            REND_TRACE(PAVIX_SEV_INFO, "render task stop done");
            break;
        case 4:
            if (gRenderRunning) RenderTask_ShowStep(s, PAVIX_PG_GetTickCount());
            break;
        default:
            break;
    }
}

void RenderTask_OnIdle(int, void* user) {
    AVSubscriber* s = (AVSubscriber*)user;
    // Raising message 4 whenever the task is idle repeats the show step; after a stop nothing is
    // raised here.
    if (gRenderRunning) PAVIX_TaskLib_SetMsgFlag(&s->renderTask, 4);
}

}  // extern "C"
