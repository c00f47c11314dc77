// Sync decision, sync-task timers, clocks and timestamp descriptors, audio sync decider.
#include <string.h>

#include <mutex>

#include "AVController/PAVIX_AVInternal.h"

namespace {

// Guards the four timer slots and previousSyncTick in the agent data. It is not recursive, so no
// code holding it may call a SyncTask timer function.
std::mutex gTimerLock;

// Gives the timestamp the sync code compares. For decoderType 1 it goes through the video or audio
// timing reference, and failed becomes 1 when only the plain rate division was possible. Other
// decoder types keep the timestamp unchanged and never report failure.
uint32_t convert(AVSubscriber* s, uint32_t ts, bool video, int* failed) {
    *failed = 0;
    if (s->decoderType != 1) return ts;
    return video ? PAVIX_GetVideoNtpTimestamp(s, ts, failed) : PAVIX_GetAudioNtpTimestamp(s, ts, failed);
}

// Adds ts to a 64-bit base counted in clock units and turns the sum into milliseconds. clockRate
// must not be zero, which both callers check. With a rate of 90000 and a sum of 135000, seconds is
// 1, the remainder 45000 gives a 16-bit fraction of 32767, and the result is 1499.
uint32_t ntp(const uint32_t words[2], uint32_t clockRate, uint32_t ts) {
    uint64_t base;
    // The base is stored as two 32-bit words; memcpy reads them as one 64-bit value without
    // alignment or aliasing trouble.
    memcpy(&base, words, 8);
    uint64_t x = base + ts;
    uint64_t seconds = x / clockRate;
    uint64_t fraction = (((x % clockRate) * 0xFFFFFFFFull) / clockRate) >> 16;
    // Seconds are cut to 20 bits so that the milliseconds fit in 32 bits. The result therefore
    // starts again from zero after 1048576 seconds, one of the wraps that DecideSync has to cope
    // with.
    return (uint32_t)((seconds % (1u << 20)) * 1000 + fraction * 1000 / 65535);
}

// Copies the oldest frame of `q` out of the ring while its lock is held.
int popCopy(AVMediaQueue* q, MediaFrameHeader* out) {
    // A queue without a lock is treated as empty.
    if (q->lock == nullptr) return 0;
    PAVIX_PG_AcquireLock(q->lock);
    MediaFrameHeader f;
    int r = AVMediaQueue_Pop(q, &f);
    uint8_t* copy = nullptr;
    if (r) {
        // A zero-sized frame still gets one byte, so a null copy means only that the allocation
        // failed.
        copy = (uint8_t*)PAVIX_PG_Malloc(f.size ? f.size : 1);
        if (copy) memcpy(copy, f.data, f.size);
    }
    PAVIX_PG_ReleaseLock(q->lock);
    if (!r) return 0;
    // By now the frame has left the ring, so a failed allocation loses it and looks like an empty
    // queue to the caller. On success the caller owns out->data and releases it with PAVIX_PG_Free
    // or hands it on.
    if (copy == nullptr) return 0;
    out->size = f.size;
    out->timestamp = f.timestamp;
    out->data = copy;
    return 1;
}

// Reads size and timestamp of the oldest frame without removing it. If nal is given it receives
// the byte at nalOffset, or -1 when the offset lies outside the frame; it is left untouched when
// the queue is empty, so callers preset it.
int peekInfo(AVMediaQueue* q, MediaFrameHeader* out, int nalOffset, int* nal) {
    if (q->lock == nullptr) return 0;
    PAVIX_PG_AcquireLock(q->lock);
    int r = AVMediaQueue_Peek(q, out);
    if (r && nal) *nal = nalOffset >= 0 && (uint32_t)nalOffset < out->size ? out->data[nalOffset] : -1;
    PAVIX_PG_ReleaseLock(q->lock);
    out->data = nullptr;  // the ring slot is not ours outside the lock
    return r;
}

// The NAL header byte follows the start code, and decoderType 1 frames carry four more bytes in
// front of that.
int nalOffsetOf(const AVSubscriber* s) { return s->decoderType == 1 ? 4 + s->options.startCodeLength : s->options.startCodeLength; }

}  // namespace

extern "C" {

// Fallback conversion for streams without a timing reference, which is why failed is set on every
// path. At 90000 the divisor is 90, so 180000 becomes 2000. Rates below 1000 would make the
// divisor zero and are divided first; a rate of zero returns ts as it came.
uint32_t GetRTPTimeStamp(uint32_t clockRate, uint32_t ts, int* failed) {
    if (failed) *failed = 1;
    uint32_t k = clockRate / 1000;
    if (k > 0) return ts / k;
    if (clockRate) return ts / clockRate * 1000;
    return ts;
}

// Uses the timing reference only when it has arrived and the clock rate is known; the rate check
// also protects the divisions in ntp. Otherwise the fallback sets failed, which the peek and pop
// functions report as 2.
uint32_t PAVIX_GetAudioNtpTimestamp(AVSubscriber* s, uint32_t ts, int* failed) {
    uint32_t rate = s->service ? s->service->audio.clockRate : 0;
    if (s->hasAudioTimingRef && rate) {
        *failed = 0;
        return ntp(s->audioTimingRef, rate, ts);
    }
    return GetRTPTimeStamp(rate, ts, failed);
}

uint32_t PAVIX_GetVideoNtpTimestamp(AVSubscriber* s, uint32_t ts, int* failed) {
    uint32_t rate = s->service ? s->service->video.clockRate : 0;
    if (s->hasVideoTimingRef && rate) {
        *failed = 0;
        return ntp(s->videoTimingRef, rate, ts);
    }
    return GetRTPTimeStamp(rate, ts, failed);
}

// Returns 0 for no frame, 1 for a frame with a usable timestamp and 2 when the timestamp came from
// the fallback. After 1 or 2 the caller owns the copied data.
int AVController_PopAudioFrame(AVSubscriber* s, MediaFrameHeader* out) {
    if (!popCopy(&s->audioQ, out)) return 0;
    int failed;
    out->timestamp = convert(s, out->timestamp, false, &failed);
    return failed ? 2 : 1;
}

int AVController_PeekAudioFrame(AVSubscriber* s, MediaFrameHeader* out) {
    if (!peekInfo(&s->audioQ, out, -1, nullptr)) return 0;
    int failed;
    out->timestamp = convert(s, out->timestamp, false, &failed);
    return failed ? 2 : 1;
}

int AVController_PopVideoFrame(AVSubscriber* s, MediaFrameHeader* out) {
    if (!popCopy(&s->videoQ, out)) return 0;
    int failed;
    out->timestamp = convert(s, out->timestamp, true, &failed);
    return failed ? 2 : 1;
}

int AVController_PeekVideoFrame(AVSubscriber* s, MediaFrameHeader* out, int* nal) {
    if (!peekInfo(&s->videoQ, out, nalOffsetOf(s), nal)) return 0;
    int failed;
    out->timestamp = convert(s, out->timestamp, true, &failed);
    return failed ? 2 : 1;
}

// Estimates where audio is now from the last reported value. With videoSync on, a value of 5000
// reported at tick 1000 gives 5040 at tick 1040; with it off the value is used as reported.
// Returns 0 and leaves out alone when audio is not playing or has not reported yet.
static int referenceOf(AVSubscriber* s, uint32_t now, uint32_t value, uint32_t* out) {
    if (!s->audioPlaying || s->audioReportTick == 0) return 0;
    uint32_t a = value;
    if (s->options.videoSync) {
        // If the tick counter has wrapped since the report, the subtraction would give a huge
        // advance, so the value is left as it is.
        if (now >= s->audioReportTick)
            a += now - s->audioReportTick;
        else
            SYNC_TRACE(PAVIX_SEV_IMPT, "Tick gets smaller. time stamp reported time: %u current time: %d",
                       s->audioReportTick, (int)now);
    }
    *out = a;
    return 1;
}

int AVSubscriber_GetReferenceTimeStamp(AVSubscriber* s, uint32_t now, uint32_t* out) {
    return referenceOf(s, now, s->audioClock, out);
}

int AVSubscriber_GetLastPlayedAudioTimeStamp(AVSubscriber* s, uint32_t now, uint32_t* out) {
    return referenceOf(s, now, s->lastReportedAudio, out);
}

// Zero in both fields means no anchor; the next video pass in DecideSync then sets a new one.
void AVSync_ClearAnchors(AVSubscriber* s) {
    s->anchorTick = 0;
    s->anchorTimestamp = 0;
}

int DecideSync(AVSubscriber* s, MediaFrameBuffer* table, uint32_t now, int interval) {
    AVService* svc = s->service;
    if (s->videoPaused || svc == nullptr || svc->handle == nullptr) return 0;
    const int L = s->options.lateWindow, E = s->options.earlyWindow;
    // Without audio there is no clock to follow, so mode 3 forces the self-paced branch below.
    int mode = svc->hasAudio ? s->syncMethod : 3;
    MediaFrameHeader vf = {0, 0, nullptr}, sf = {0, 0, nullptr};
    int nal = -1;
    int vr = AVController_PeekVideoFrame(s, &vf, &nal);
    int sr = peekInfo(&s->subtitleQ, &sf, -1, nullptr);
    if (!vr) {
        // A drained queue breaks the timeline: the old reference and pacing anchor must not be
        // compared with whatever arrives next.
        s->lastReference = 0;
        SYNC_TRACE(PAVIX_SEV_NONE, "No video frame");
        ReportLowBuffer(s, 1);
        AVSync_ClearAnchors(s);
        if (!sr) return 0;
    }
    const uint32_t v = vf.timestamp;
    uint32_t R = 0, P = 0, A = 0;
    int hasP = 0;
    // Audio drives the reference only in sync method 1 with a running audio clock and a video
    // timestamp that did not come from the fallback, since fallback values are not on the same
    // time base as audio.
    if (AVSubscriber_GetReferenceTimeStamp(s, now, &A) && mode == 1 && vr == 1) {
        R = A - (uint32_t)s->options.videoOffset;
        hasP = AVSubscriber_GetLastPlayedAudioTimeStamp(s, now, &P);
    } else {
        if (!vr) return 0;
        if (vr == 2 || s->syncMethod == 1) SYNC_TRACE(PAVIX_SEV_INFO, "-No Sync referenceTimeStamp = frame.timestamp ");
        // In this method queued audio is consumed here to keep level with video, at most six
        // frames a call so that the task is not held up.
        if (s->syncMethod == 3) {
            for (int round = 0; round < 6; round++) {
                MediaFrameHeader af;
                if (!AVController_PeekAudioFrame(s, &af)) break;
                uint32_t a = af.timestamp;
                SYNC_TRACE(PAVIX_SEV_INFO, "[PIP_SYNC] v Timestamp =%u, a TimeStamp=%u last=%u ", v, a, s->audioClock);
                // Video more than 10000 behind audio is taken as a restarted timeline, not as lag.
                // With v at 2000 and a at 50000, 2000 is below 40000, so the stale audio is
                // cleared.
                if (v < a - 10000) {
                    SYNC_TRACE(PAVIX_SEV_INFO, "wrap around (no sync)");
                    PAVIX_PG_AcquireLock(s->audioQ.lock);
                    AVMediaQueue_Clear(&s->audioQ);
                    PAVIX_PG_ReleaseLock(s->audioQ.lock);
                    s->audioClock = a;
                    s->audioReportTick = now;
                    break;
                }
                // Audio at or before the video frame is dropped and recorded as the current audio
                // clock. The loop goes on only while video is strictly later.
                if (v >= a) {
                    PAVIX_PG_AcquireLock(s->audioQ.lock);
                    AVMediaQueue_SkipOneFrame(&s->audioQ);
                    PAVIX_PG_ReleaseLock(s->audioQ.lock);
                    s->audioClock = a;
                    s->audioReportTick = now;
                }
                if (!(v > a)) break;
            }
        }
        hasP = AVSubscriber_GetLastPlayedAudioTimeStamp(s, now, &P);
        // Self-paced mode plays a frame at once by using its own timestamp as reference, unless
        // media time has run too far ahead of wall time since the anchor. The first frame has
        // nothing to be paced against.
        if (s->lastPassTick != 0) {
            int gap = 0;
            if (now < s->anchorTick) {
                AVSync_ClearAnchors(s);
            } else if (s->anchorTimestamp != 0 && v >= s->anchorTimestamp) {
                // Positive when video is ahead. With an anchor at tick 1000 and timestamp 5000, a
                // frame of 5300 at tick 1100 gives 300 - 100 = 200.
                gap = (int)((v - s->anchorTimestamp) - (now - s->anchorTick));
                SYNC_TRACE(PAVIX_SEV_INFO, "NO SYNC mode: tsdiff=%u, wtdiff=%u, gap=%d", v - s->anchorTimestamp,
                           now - s->anchorTick, gap);
            } else {
                AVSync_ClearAnchors(s);
            }
            R = v;
            // Moving the reference back by more than the early window makes the frame count as
            // early, so the tests below can hold it. Half the task interval is taken off because
            // the next chance comes only one interval later.
            if (gap > s->pacingThreshold - interval / 2) R = v - (uint32_t)(s->options.videoOffset + E + 100);
        } else {
            R = v;
        }
    }
    // With no audio report, subtitles follow the video reference.
    if (!hasP) P = R;

    if (sr && !s->subtitlePaused) {
        uint32_t st = sf.timestamp;
        // A subtitle is due once it is less than earlyWindow ahead of the last played audio; a
        // later one stays queued. Its timestamp is used as queued, without conversion.
        if (st < P - (uint32_t)L || st < P + (uint32_t)E) {
            MediaFrameHeader own;
            if (popCopy(&s->subtitleQ, &own)) {
                SYNC_TRACE(PAVIX_SEV_INFO, "frame: %x len: %d", st, (int)own.size);
                int idx = AVHandoff_Push(s, &s->subtitleTable, &own);
                if (idx >= 0 && s->subtitleTaskRunning) {
                    // The task receives only the slot index; the frame itself waits in the
                    // hand-off table.
                    int32_t index = idx;
                    PAVIX_TaskLib_SendMessage(&s->subtitleTask, 4, &index, 4, 128, 0);
                }
            }
        }
    }
    if (!vr) {
        s->lastReference = R;
        return 0;
    }

    // 1 plays the frame, 2 skips late frames, 3 waits for a later call and 4 handles a wrap. The
    // order of the tests matters: an unfinished wrap skip comes before any comparison with R.
    int c;
    if (s->wrapSkip) {
        PAVIX_PG_AcquireLock(s->subtitleQ.lock);
        AVMediaQueue_Clear(&s->subtitleQ);
        PAVIX_PG_ReleaseLock(s->subtitleQ.lock);
        c = 4;
    } else if (v < R - (uint32_t)L) {
        // The frame is older than the late window. With R at 10000 and lateWindow at 200, a frame
        // of 9700 is late; it is still played when skipping is turned off.
        c = s->options.skipLateVideo ? 2 : 1;
        SYNC_TRACE(PAVIX_SEV_NONE, "possiblePlay is %d", c);
        SYNC_TRACE(PAVIX_SEV_NONE, "timestamp: %u referenceTime: %u ref - frame: %d", v, R, (int)(R - v));
    } else if (v < R + (uint32_t)E) {
        SYNC_TRACE(PAVIX_SEV_NONE, "possiblePlay is %d", 1);
        SYNC_TRACE(PAVIX_SEV_NONE, "timestamp: %u referenceTime: %u ref - frame: %d", v, R, (int)(R - v));
        if (s->skipToI) {
            SYNC_TRACE(PAVIX_SEV_INFO, "_subscriber->syncSkipType == 1 ");
            if (nal < 0 || (nal & 0x0F) != 5) {
                SYNC_TRACE(PAVIX_SEV_INFO, "Skip and Not I Frame skip ~ ");
                c = 2;
            } else {
                SYNC_TRACE(PAVIX_SEV_INFO, "Find I Frame and Play~ ");
                s->skipToI = 0;
                c = 1;
            }
        } else {
            c = 1;
        }
    } else if (s->syncMethod == 1 && (uint64_t)R + 10000 < s->lastReference && v > R - (uint32_t)L) {
        // The reference fell by more than 10000 since the last call, for example from 50000 to
        // 300, while the frame is still ahead: audio has wrapped and video has not. The 64-bit sum
        // keeps the test valid near the top of the range.
        SYNC_TRACE(PAVIX_SEV_WARN, "== Wrap around: last=%u, ref=%u, type=%d ==", s->lastReference, R, s->playType);
        c = 4;
    } else if (s->options.fastVideo) {
        c = 3;
        // An unchanged reference means the audio clock has stalled. The early frame may then go
        // out if as much wall time as media time has passed since the last one and it is within
        // fastVideoSlack of the window.
        if (R == s->lastReference) {
            SYNC_TRACE(PAVIX_SEV_INFO, "same reference time");
            if (now - s->lastPassTick >= v - s->lastPassTimestamp &&
                v <= R + (uint32_t)E + (uint32_t)s->options.fastVideoSlack) {
                SYNC_TRACE(PAVIX_SEV_NONE, "gap 1   %u gap2   %u  get %u  ", now - s->lastPassTick,
                           v - s->lastPassTimestamp, v);
                SYNC_TRACE(PAVIX_SEV_NONE, "same pretimestamp--  audio %u video  %u  get %u  ", R, v, now);
                c = 1;
            }
        }
    } else if (now - s->lastPassTick >= v - s->lastPassTimestamp + 10) {
        // Here wall time alone can release an early frame. After a pass at tick 1000 with
        // timestamp 5000, a frame of 5040 goes out from tick 1050, so a stuck reference does not
        // freeze the picture.
        SYNC_TRACE(PAVIX_SEV_NONE,
                   "actual duration is getting bigger than media duration, actual duration: %u media duration: %u  current time %u",
                   now - s->lastPassTick, v - s->lastPassTimestamp, now);
        SYNC_TRACE(PAVIX_SEV_NONE, "same reference time: %u current video timestamp: %u", R, v);
        c = 1;
    } else {
        c = 3;
    }
    SYNC_TRACE(PAVIX_SEV_NONE, "type=%d p=%u, v ts=%u, a Ts=%u, s->sm=%d, sm=%d, q size=%u", c, P, v, R, s->syncMethod,
               mode, s->videoQ.used);

    int result = 0;
    if (c == 1) {
        MediaFrameHeader own;
        int pr = AVController_PopVideoFrame(s, &own);
        if (!pr) {
            SYNC_TRACE(PAVIX_SEV_WARN, "Pop failed with %d", pr);
        } else if (s->syncMethod != 1 && AVController_IsPipClone()) {
            // These frames are taken from the queue to keep it moving but not shown. The pop made
            // a private copy, so it must be freed here.
            PAVIX_PG_Free(own.data);
        } else if (!s->videoFirstPlayed) {
            PAVIX_PG_Free(own.data);
        } else {
            int isI = nal >= 0 && (nal & 0x0F) == 5, isP = nal >= 0 && (nal & 0x0F) == 1;
            int idx = AVHandoff_Push(s, table, &own);
            // More than five frames waiting in the table means the consumer is falling behind,
            // which is reported through the status callback.
            uint32_t held = AVHandoff_Count(s, table);
            if (idx >= 0 && held > 5) {
                PAVIX_AVStatusCallback cb = GetAVAgentData()->callback;
                if (cb) cb(PAVIX_AV_EVENT_VIDEO_DELAYED, s->playType, svc->handle, nullptr);
                if (!s->renderRunning) SYNC_TRACE(PAVIX_SEV_WARN, "video frame delayed !!! %d ", (int)held);
            }
            if (idx < 0) {
                if (s->playType == 1)
                    SYNC_TRACE(PAVIX_SEV_WARN, "Passing video frame failed, MAIN");
                else
                    SYNC_TRACE(PAVIX_SEV_WARN, "Passing video frame failed, SUB");
                s->iFrameService = nullptr;
            } else {
                // Set only after a successful hand-over, because it is the base for the media gap
                // in later early-frame tests.
                s->lastPassTimestamp = v;
                int32_t index = idx;
                if (s->videoTaskRunning) PAVIX_TaskLib_SendMessage(&s->videoTask, 4, &index, 4, 128, 0);
                result = (s->decoderType == 1 && !isI && !isP) ? 2 : 1;
            }
        }
        s->lastPassTick = now;
        // Starts pacing from this frame if the anchor was cleared, or again if the tick counter
        // wrapped.
        if ((s->anchorTick == 0 && s->anchorTimestamp == 0) || now < s->anchorTick) {
            s->anchorTick = now;
            s->anchorTimestamp = v;
        }
    } else if (c == 2) {
        // The lock is held over the whole loop, so the queue functions are called directly instead
        // of the AVController ones, which take the same lock themselves.
        PAVIX_PG_AcquireLock(s->videoQ.lock);
        MediaFrameHeader f;
        while (AVMediaQueue_Peek(&s->videoQ, &f)) {
            int failed;
            uint32_t t = convert(s, f.timestamp, true, &failed);
            // Frames are in order, so the first one inside the window ends the skip.
            if (t > R - (uint32_t)L) break;
            AVMediaQueue_SkipOneFrame(&s->videoQ);
        }
        PAVIX_PG_ReleaseLock(s->videoQ.lock);
        s->skipToI = 1;
    } else if (c == 4) {
        MediaFrameHeader f;
        int again = AVController_PeekVideoFrame(s, &f, nullptr);
        if ((again && f.timestamp > R - (uint32_t)L) || s->wrapSkip) {
            SYNC_TRACE(PAVIX_SEV_IMPT, "== Wrap around and skip start (type=%d) ==", s->playType);
            PAVIX_PG_AcquireLock(s->videoQ.lock);
            // Two ways to get rid of frames from before the wrap: empty the queue at once, or drop
            // a few and look for the point where the timestamps restart.
            if (s->options.wrapAroundClear) {
                AVMediaQueue_Clear(&s->videoQ);
                SYNC_TRACE(PAVIX_SEV_INFO, "== Wrap around and skip video Q clear ==");
                SYNC_TRACE(PAVIX_SEV_INFO, "== Wrap around skip end ==");
                s->wrapSkip = 0;
            } else {
                uint32_t first = again ? f.timestamp : 0;
                int dropped = 0;
                MediaFrameHeader g;
                while (dropped < 5 && AVMediaQueue_Peek(&s->videoQ, &g)) {
                    int failed;
                    uint32_t t = convert(s, g.timestamp, true, &failed);
                    // The new timeline starts where a timestamp is zero or more than 10000 below
                    // the first one. With first at 60000, a frame of 200 stops the loop and stays
                    // queued.
                    if (t == 0 || (uint64_t)t + 10000 < first) break;
                    AVMediaQueue_SkipOneFrame(&s->videoQ);
                    dropped++;
                }
                // Five drops without finding the restart leave wrapSkip set, so the next call
                // comes straight back here; this bounds the work done under the lock.
                if (dropped >= 5) {
                    s->wrapSkip = 1;
                    SYNC_TRACE(PAVIX_SEV_INFO, "== Wrap around and skip video Q clear ==");
                } else {
                    SYNC_TRACE(PAVIX_SEV_INFO, "== Wrap around skip end ==");
                    s->wrapSkip = 0;
                }
            }
            PAVIX_PG_ReleaseLock(s->videoQ.lock);
        } else {
            SYNC_TRACE(PAVIX_SEV_INFO, "== Wrap around but no skip ==");
        }
        // The anchor belongs to the old timeline and would give a meaningless gap.
        AVSync_ClearAnchors(s);
    }
    // The next call compares against this to detect a wrap or a stalled audio clock.
    s->lastReference = R;
    return result;
}

// Sync-task timers. Callbacks run outside the timer lock (they start other timers).
void SyncTask_StartTimerAt(int index, void (*callback)(void), uint32_t durationMs, uint32_t startTick) {
    // There are four slots. Starting one that is already running replaces its callback and
    // deadline.
    if (index < 0 || index > 3) return;
    AVAgentData* a = GetAVAgentData();
    std::lock_guard<std::mutex> g(gTimerLock);
    a->timers[index].callback = callback;
    a->timers[index].duration = durationMs;
    a->timers[index].start = startTick;
    a->timers[index].active = 1;
}

void SyncTask_StartTimer(int index, void (*callback)(void), uint32_t durationMs) {
    SyncTask_StartTimerAt(index, callback, durationMs, PAVIX_PG_GetTickCount());
}

void SyncTask_CancelTimer(int index) {
    if (index < 0 || index > 3) return;
    std::lock_guard<std::mutex> g(gTimerLock);
    GetAVAgentData()->timers[index].active = 0;
}

int SyncTask_TimerActive(int index) {
    if (index < 0 || index > 3) return 0;
    std::lock_guard<std::mutex> g(gTimerLock);
    return GetAVAgentData()->timers[index].active;
}

void SyncTask_ResetPreviousTick(uint32_t tick) {
    std::lock_guard<std::mutex> g(gTimerLock);
    GetAVAgentData()->previousSyncTick = tick;
}

void SyncTask_OnStart(int, void*) {
    AVAgentData* a = GetAVAgentData();
    std::lock_guard<std::mutex> g(gTimerLock);
    // Leaves all slots inactive, so a timer started before the task starts is lost. Setting the
    // previous tick to now keeps the first run from mistaking it for a wrap.
    memset(a->timers, 0, sizeof a->timers);
    a->previousSyncTick = PAVIX_PG_GetTickCount();
}

// Fires each due timer once. Due callbacks are gathered under the lock and called after it is
// released, in slot order.
void SyncTask_RunTimers(uint32_t now) {
    AVAgentData* a = GetAVAgentData();
    void (*due[4])(void) = {nullptr, nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> g(gTimerLock);
        // The tick counter has wrapped, so running timers are rebased to start at 0 with what
        // remains. One started 100 ticks before the maximum with a duration of 250 keeps 150.
        if (now < a->previousSyncTick) {
            for (int i = 0; i < 4; i++) {
                AVSyncTimer* t = &a->timers[i];
                if (!t->active) continue;
                uint32_t beforeWrap = 0xFFFFFFFFu - t->start;
                if (t->duration > beforeWrap) {
                    t->duration -= beforeWrap;
                } else {
                    // Already due before the wrap: fire it now rather than in 49 days.
                    SYNC_TRACE(PAVIX_SEV_WARN, "Timer routine error");
                    t->duration = 0;
                }
                t->start = 0;
            }
        }
        for (int i = 0; i < 4; i++) {
            AVSyncTimer* t = &a->timers[i];
            // The 64-bit sum keeps a deadline beyond the 32-bit range from wrapping to a small
            // number and firing too early.
            if (t->active && (uint64_t)t->start + t->duration <= now) {
                // Cleared before the callback runs, so a callback can start its own slot again
                // without that being undone.
                t->active = 0;
                due[i] = t->callback;
            }
        }
        a->previousSyncTick = now;
    }
    for (int i = 0; i < 4; i++)
        if (due[i]) due[i]();
}

// One pass of the sync task: decide for the subscriber with audio, then for the other one, then
// run timers. All use the same tick, so both streams are judged at the same moment.
void SyncTask_OnIdle(int, void*) {
    AVAgentData* a = GetAVAgentData();
    uint32_t now = PAVIX_PG_GetTickCount();
    int mainType = GetAVPlayTypeWithAudio();
    if (mainType == 0) mainType = 1;
    AVSubscriber* main = GetAVSubscriber((unsigned)mainType);
    AVSubscriber* other = GetAVSubscriber((unsigned)GetAnotherType(mainType));
    bool passed = false;
    if (main) {
        // Repeats only while units without a picture are passed, and at most five times, so one
        // stream cannot hold up the other or the timers.
        for (int k = 0; k < 5; k++) {
            int r = DecideSync(main, &main->videoTable, now, a->syncInterval);
            if (r > 0) passed = true;
            if (r != 2) break;
        }
    }
    // A subscriber with a clone set gets no decision of its own here.
    if (other && other->clone == nullptr) {
        for (int k = 0; k < 5; k++) {
            int r = DecideSync(other, &other->videoTable, now, a->syncInterval);
            if (r > 0) passed = true;
            if (r != 2) break;
        }
    }
    if (passed) AVPip_AfterPass();
    SyncTask_RunTimers(now);
}

// Clocks.
void initClockDescriptor(ClockDescriptor* c, int module) {
    memset(c, 0, sizeof *c);
    c->module = module;
}

// The module is passed by value, so it survives the memset that clears everything else.
void resetClock(ClockDescriptor* c) { initClockDescriptor(c, c->module); }

// Follows elapsed ticks across a wrap. The first call only sets the start point; later ones extend
// the current segment and the average gap.
int updateClock(ClockDescriptor* c, uint32_t tick) {
    if (!c->initialised) {
        c->first = c->last = tick;
        c->offset = 0;
        c->average = 0;
        c->count = 0;
        c->initialised = 1;
        return 0;
    }
    double gap;
    if (tick < c->last) {
        PAVIX_TRACE(c->module, PAVIX_SEV_IMPT, "Tick wrap around, last tick: %d current tick: %d", (int)c->last, (int)tick);
        // The finished segment is saved in offset and a new one begins. With first at 100 and last
        // at 600, a tick of 50 gives offset 500; at tick 80 the relative clock is then 530.
        c->offset += c->last - c->first;
        c->first = tick;
        // Using the average as the gap leaves the average unchanged, because the real gap across
        // the wrap is not measured.
        gap = c->average;
    } else {
        c->count++;
        gap = (double)(tick - c->last);
    }
    c->last = tick;
    if (c->count) c->average = ((c->count - 1) * c->average + gap) / c->count;
    return 0;
}

uint32_t getRelativeClock(const ClockDescriptor* c) { return c->offset + c->last - c->first; }

void initTSDescriptor(TSDescriptor* t, int module) {
    memset(t, 0, sizeof *t);
    t->module = module;
}

// Tracks stream timestamps and returns 0 for normal progress, 1 for a wrap and 2 for a forward
// jump. After 1 or 2 the relative time starts at zero again, so the caller must restart its clock
// too.
int updateTS(TSDescriptor* t, uint32_t ts) {
    int result = 0;
    double gap = t->average;
    // Zero doubles as the mark for not started, so a stream beginning at 0 is initialised again
    // until a nonzero timestamp comes.
    if (t->initial == 0) {
        t->initial = ts;
        t->count = 0;
        t->average = 0;
        PAVIX_TRACE(t->module, PAVIX_SEV_INFO, "Clock initialized with %d", (int)ts);
        t->last = ts;
        return 0;
    }
    // Only a drop of more than 10000 counts as a wrap. From 20000, a step to 9000 is a wrap, while
    // 15000 is taken as an ordinary gap of -5000.
    if ((uint64_t)ts + 10000 < t->last) {
        PAVIX_TRACE(t->module, PAVIX_SEV_IMPT, "TS wrap around, last ts: %d current ts: %d wrap around threshold %d",
                    (int)t->last, (int)ts, 10000);
        t->initial = ts;
        t->wrapped = 1;
        t->count = 1;
        result = 1;
    } else if ((uint64_t)ts > (uint64_t)t->last + 5000) {
        PAVIX_TRACE(t->module, PAVIX_SEV_IMPT, "TS jump occurs, last ts: %d current ts: %d out-lier threshold %d",
                    (int)t->last, (int)ts, 5000);
        t->initial = ts;
        // With the count at 1 and the gap equal to the old average, the average is kept but weighs
        // as a single sample from here on.
        t->count = 1;
        result = 2;
    } else {
        t->count++;
        gap = (double)(int32_t)(ts - t->last);
    }
    t->last = ts;
    if (t->count) t->average = ((t->count - 1) * t->average + gap) / t->count;
    PAVIX_TRACE(t->module, PAVIX_SEV_NONE, "init ts: %d, latest ts: %d, avg gap: %f, sample count: %d current gap: %d",
                (int)t->initial, (int)t->last, t->average, (int)t->count, (int)gap);
    return result;
}

uint32_t getRelativeTS(const TSDescriptor* t) { return t->last - t->initial; }
uint32_t getInitialTS(const TSDescriptor* t) { return t->initial; }
// Moves the start point without touching last, which shifts every later relative timestamp.
void adjustFirstTS(TSDescriptor* t, uint32_t ts) { t->initial = ts; }

void initAudioSyncDecider(AudioSyncDecider* d, int latency) {
    initClockDescriptor(&d->clock, PAVIX_MOD_AUDIO_TASK);
    initTSDescriptor(&d->ts, PAVIX_MOD_AUDIO_TASK);
    d->latency = latency;
    AUDT_TRACE(PAVIX_SEV_INFO, "Audio Sync Decider is inited with audio latency: %d", latency);
}

// Returns how far the stream is ahead of the clock: positive means the caller is early, negative
// means late. A start at timestamp 1000 and tick 5000, followed by 1350 at tick 5100, gives 350 -
// 100 = 250.
int waitForAudioSyncAt(AudioSyncDecider* d, uint32_t ts, uint32_t tick) {
    int r = updateClock(&d->clock, tick);
    if (r) AUDT_TRACE(PAVIX_SEV_WARN, "update clock failed with (%d)", r);
    r = updateTS(&d->ts, ts);
    if (r == 1) {
        AUDT_TRACE(PAVIX_SEV_WARN, "video frame wrap around detected, clock reset");
        // The timestamp base has just moved, so the clock must restart at this tick as well; both
        // sides then read zero and so does the difference.
        resetClock(&d->clock);
        updateClock(&d->clock, tick);
    } else if (r == 2) {
        AUDT_TRACE(PAVIX_SEV_WARN, "video frame TS Jump detected, clock reset");
        resetClock(&d->clock);
        updateClock(&d->clock, tick);
    }
    int diff = (int)(getRelativeTS(&d->ts) - getRelativeClock(&d->clock));
    // These limits only choose what is traced. The difference is returned either way, and waiting
    // or dropping is left to the caller.
    if (diff < -5000 || diff > 200) {
        AUDT_TRACE(PAVIX_SEV_NONE, "too different value(%d) between timestamp(%d : %d) and clock(%d : %d : %d)", diff,
                   (int)d->ts.initial, (int)d->ts.last, (int)d->clock.first, (int)d->clock.last, (int)d->clock.offset);
        if (diff > 200)
            AUDT_TRACE(PAVIX_SEV_NONE, "too fast, %dms faster between timestamp(%d : %d) and clock(%d : %d) ,sleep again",
                       diff, (int)d->ts.initial, (int)d->ts.last, (int)d->clock.first, (int)d->clock.last);
        else
            AUDT_TRACE(PAVIX_SEV_INFO, "task running too slow(%d) between timestamp(%d : %d) and clock(%d : %d), drop audio",
                       diff, (int)d->ts.initial, (int)d->ts.last, (int)d->clock.first, (int)d->clock.last);
    }
    updateClock(&d->clock, tick);
    return diff;
}

int waitForAudioSync(AudioSyncDecider* d, uint32_t ts) { return waitForAudioSyncAt(d, ts, PAVIX_PG_GetTickCount()); }

}  // extern "C"
