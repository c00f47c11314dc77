/*
 * Keeps the latest stretch of audio and video in a buffer and turns it into a replay file on
 * request. Incoming frames go through supply into the buffered supplier. storeReplayFile opens and
 * configures a recorder, moves the supplier's read position back and starts it; the supplier then
 * calls back with each frame, which is passed to the recorder, and finally with an end event that
 * closes the file and notifies the application. The recorder state in gReplay is shared between
 * threads under its own lock, and isFlushing admits one replay at a time.
 */
#include "TimeShifter/PAVIXTimeShifter.h"

#include <string.h>

#include <mutex>

#include "Recorder/PAVIX_Rec.h"
#include "TimeShifter/PAVIX_TimeShifter.h"

#define TM_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_TIME_SHIFTER, sev, fmt, ##__VA_ARGS__)

using android::sp;

namespace {

// Video units and parameter sets arrive with a start code of this many bytes, which is cut off
// before they reach the recorder.
const int kStartCode = 3;
const int kAdtsHeader = 7;

// Replay glue, shared by the caller's thread and the supplier task.
struct Replay {
    // Guards the fields below. It is not recursive, so code that holds it must not call
    // cleanUpRecorder.
    std::mutex lock;
    // A null slot has no open recorder. A handle leaves its slot when it is closed or when the
    // recorder reports its size limit.
    PAVIX_RecContext* slots[3] = {nullptr, nullptr, nullptr};
    int current = 0;
    int next = 0;  // slots are taken in turn: 0, 1, 2, 0, ...
    // Frames delivered for the running replay. It keeps counting after the recorder has left its
    // slot, and it is compared with the minimum when the data ends.
    int frames = 0;
    int width = 0, height = 0;
};
// The supplier's media callback carries no user pointer, so the state it needs is kept at file
// level.
Replay gReplay;

std::mutex gShifterLock;
sp<PAVIXTimeShifter> gShifter;

// Returns a counted reference, so the object stays alive for a callback even if doDeinit
// unregisters it meanwhile.
sp<PAVIXTimeShifter> theShifter() {
    std::lock_guard<std::mutex> hold(gShifterLock);
    return gShifter;
}

// Called by the supplier for each frame of a replay. The lock is held across the recorder call, so
// the recorder cannot be closed by another thread in the middle of a write.
void recording_supply_when_media_supplied(const uint8_t* data, uint32_t length, int type, uint32_t timestamp) {
    std::lock_guard<std::mutex> hold(gReplay.lock);
    PAVIX_RecContext* rec = gReplay.slots[gReplay.current];
    if (rec != nullptr && type == PAVIX_TS_AUDIO) {
        // A first byte of 0xFF is taken as the start of an ADTS header, which the recorder does
        // not get: a 207-byte frame is written as 200. Other audio passes unchanged.
        uint32_t skip = data[0] == 0xFF ? kAdtsHeader : 0;
        if (length > skip) {
            TM_TRACE(PAVIX_SEV_NONE, "audio supplied from time shifter len: %d ts: %d", (int)(length - skip), (int)timestamp);
            int r = PAVIX_RecRecordMedia(rec, 1, timestamp, data + skip, length - skip);
            if (r != 0) TM_TRACE(PAVIX_SEV_WARN, "supply data to recorder failed %d", r);
            // The handle is dropped here so that neither later frames nor the end event use it
            // again.
            if (r == PAVIX_REC_SIZE_LIMIT) {
                gReplay.slots[gReplay.current] = nullptr;
                return;
            }
        }
    } else if (rec != nullptr && type == PAVIX_TS_VIDEO) {
        // A unit no longer than its start code has nothing to record.
        if (length > (uint32_t)kStartCode) {
            TM_TRACE(PAVIX_SEV_NONE, "video supplied from time shifter len: %d ts: %d", (int)(length - kStartCode), (int)timestamp);
            int r = PAVIX_RecRecordMedia(rec, 0, timestamp, data + kStartCode, length - kStartCode);
            if (r != 0) TM_TRACE(PAVIX_SEV_WARN, "supply data to recorder failed %d", r);
            if (r == PAVIX_REC_SIZE_LIMIT) {
                gReplay.slots[gReplay.current] = nullptr;
                return;
            }
        }
    }
    gReplay.frames++;
    TM_TRACE(PAVIX_SEV_NONE, "%d frames recorded successfully", gReplay.frames);
    if (length > 5)
        TM_TRACE(PAVIX_SEV_NONE, "data %2x %2x %2x %2x %2x %2x", data[0], data[1], data[2], data[3], data[4], data[5]);
}

// Handles the supplier's events. Only the end event does real work: stop the supply, close the
// recorder, free the shifter for the next request, then report the outcome.
void recording_supply_when_event_occurs(int event, int, void*) {
    sp<PAVIXTimeShifter> ts = theShifter();
    if (ts == nullptr) {
        TM_TRACE(PAVIX_SEV_FATL, "time shifter is null");
        return;
    }
    if (event == PAVIX_SUPPLIER_EVENT_FULL) {
        TM_TRACE(PAVIX_SEV_INFO, "ready to time shift");
        return;
    }
    if (event != PAVIX_SUPPLIER_EVENT_END) {
        TM_TRACE(PAVIX_SEV_FATL, "undefined event from time shifter");
        return;
    }
    TM_TRACE(PAVIX_SEV_INFO, "end of data, request stop supply");
    // The supply is stopped before the recorder is taken away. A failed stop is only logged, and
    // the replay is still brought to its end.
    int s = PAVIX_BufferedSupplier_SupplyStop();
    if (s == 0)
        TM_TRACE(PAVIX_SEV_INFO, "stop supply success");
    else
        TM_TRACE(PAVIX_SEV_FATL, "stop supply failed %d", s);
    // Decided under the lock but sent after its release, so the application may ask for another
    // replay from inside the notification.
    int msg;
    {
        std::lock_guard<std::mutex> hold(gReplay.lock);
        // The frame count decides; a recorder that completed its file at its size limit has already
        // left its slot, and the file it wrote is the replay.
        PAVIX_RecContext* rec = gReplay.slots[gReplay.current];
        // Too few frames: the recorder is closed with 0 instead of the 1 and the picture size used
        // for a file that is kept.
        if (gReplay.frames < PAVIXTimeShifter::MIN_REPLAY_FRAMES) {
            TM_TRACE(PAVIX_SEV_FATL, "build replay file failed num of recorded frame is :%d", gReplay.frames);
            if (rec != nullptr)
                PAVIX_RecDeinitRecorder(rec, 0, 0, 0);
            else
                TM_TRACE(PAVIX_SEV_FATL, "recorder for replay handle is null");
            msg = PAVIX_NOTIFY_REPLAY_NOT_STORED;
        } else {
            TM_TRACE(PAVIX_SEV_INFO, "build replay file success");
            msg = PAVIX_NOTIFY_REPLAY_STORED;
            if (rec == nullptr) {
                TM_TRACE(PAVIX_SEV_FATL, "recorder for replay handle is null");
            } else {
                TM_TRACE(PAVIX_SEV_INFO, "rec deinit");
                int r = PAVIX_RecDeinitRecorder(rec, 1, (unsigned)gReplay.width, (unsigned)gReplay.height);
                TM_TRACE(PAVIX_SEV_INFO, "rec out, result is %d", r);
                // A file that could not be completed is not reported as stored.
                if (r != 0) msg = PAVIX_NOTIFY_REPLAY_NOT_STORED;
            }
        }
        // Cleared whatever the outcome, so the handle cannot be closed a second time.
        gReplay.slots[gReplay.current] = nullptr;
        gReplay.frames = 0;
    }
    // Free for the next request before the application hears of this one.
    ts->reportSupplyDone();
    if (!ts->hasNotifier()) TM_TRACE(PAVIX_SEV_WARN, "listener is null");
    ts->notify(msg, 0);
}

}  // namespace

PAVIXTimeShifter::PAVIXTimeShifter()
    : isEnabled(0),
      libraryInited(0),
      bufferSize(DEFAULT_BUFFER_SIZE),
      buffer(nullptr),
      isFlushing(0),
      leadSeconds(2),
      notifier(nullptr),
      notifierUser(nullptr) {
    memset(spsCopy, 0, sizeof spsCopy);
    memset(ppsCopy, 0, sizeof ppsCopy);
    lock = PAVIX_PG_CreateLock("time shifter lock");
}

PAVIXTimeShifter::~PAVIXTimeShifter() {
    // Comes before the lock is destroyed, because it may still clear the flushing flag under that
    // lock.
    deinitTimeShifter();
    PAVIX_PG_DestroyLock(lock);
}

void PAVIXTimeShifter::setNotifier(PAVIX_ModuleNotify notify, void* user) {
    notifier = notify;
    notifierUser = user;
}

// Without a notifier the message is dropped.
void PAVIXTimeShifter::notify(int msg, int ext1) {
    if (notifier) notifier(notifierUser, msg, ext1, 0);
}

// Read under the lock because the supplier's end event clears the flag from another thread.
int PAVIXTimeShifter::flushing() {
    PAVIX_PG_AcquireLock(lock);
    int f = isFlushing;
    PAVIX_PG_ReleaseLock(lock);
    return f;
}

int PAVIXTimeShifter::doInit() {
    {
        // The event callback finds its object through this registration.
        std::lock_guard<std::mutex> hold(gShifterLock);
        gShifter = this;
    }
    // Replay starts out disabled and at the default size, so a buffer size set before this call is
    // lost.
    isEnabled = 0;
    bufferSize = DEFAULT_BUFFER_SIZE;
    return 1;
}

int PAVIXTimeShifter::doDeinit() {
    std::lock_guard<std::mutex> hold(gShifterLock);
    // Unregisters only itself; another instance that has registered since then stays in place.
    if (gShifter.get() == this) gShifter = nullptr;
    return 1;
}

int PAVIXTimeShifter::doStart() {
    TM_TRACE(PAVIX_SEV_INFO, "do start");
    return 1;
}

int PAVIXTimeShifter::doStop() {
    TM_TRACE(PAVIX_SEV_INFO, "do stop");
    return 1;
}

int PAVIXTimeShifter::doOpen() {
    // Memory is taken here only if replay was enabled earlier; otherwise enableBufferForReplay
    // does it later.
    if (isEnabled) initTimeShifter();
    return 1;
}

int PAVIXTimeShifter::doClose() {
    if (isEnabled) deinitTimeShifter();
    return 1;
}

// Acts only on a change of state. Repeating the current state, or passing anything but 0 or 1,
// returns 0 and changes nothing.
int PAVIXTimeShifter::enableBufferForReplay(int enable) {
    if (isEnabled && enable == 1) {
        TM_TRACE(PAVIX_SEV_INFO, "timeshifter already enabled");
        return 0;
    }
    if (isEnabled && enable == 0) {
        TM_TRACE(PAVIX_SEV_INFO, "disable time shifter");
        // Cleared before the teardown, so supply turns new frames away while the buffer goes.
        isEnabled = 0;
        return deinitTimeShifter();
    }
    if (!isEnabled && enable == 1) {
        TM_TRACE(PAVIX_SEV_INFO, "enable time shifter");
        isEnabled = 1;
        return initTimeShifter();
    }
    if (!isEnabled && enable == 0) TM_TRACE(PAVIX_SEV_INFO, "timeshifter already disabled");
    return 0;
}

// Sets the size for the next buffer to be allocated, clamped to the permitted range. While replay
// is enabled the call is refused with 6, since an existing buffer would not follow the new value.
int PAVIXTimeShifter::setReplayBufferSize(int bytes) {
    if (isEnabled) {
        TM_TRACE(PAVIX_SEV_WARN, "can't be adjusted while working");
        return 6;
    }
    if (bytes < MIN_BUFFER_SIZE) {
        bytes = MIN_BUFFER_SIZE;
        TM_TRACE(PAVIX_SEV_INFO, "buffer size is too small, adjusted to %d", bytes);
    } else if (bytes > MAX_BUFFER_SIZE) {
        bytes = MAX_BUFFER_SIZE;
        TM_TRACE(PAVIX_SEV_INFO, "buffer size is too big, adjusted to %d", bytes);
    }
    bufferSize = bytes;
    return 0;
}

int PAVIXTimeShifter::emptyBuffer() {
    TM_TRACE(PAVIX_SEV_IMPT, "empty timeshifter media buffer");
    return PAVIX_BufferedSupplier_EmptyBuffer();
}

// Hands one frame to the supplier. It returns 0 in every case, so failures appear only in the
// trace. It can block the caller while the buffer is frozen, and a negative length is passed on as
// 0.
int PAVIXTimeShifter::supply(int type, const unsigned char* data, int length, unsigned timestamp) {
    if (state != RUNNING || !isEnabled) {
        TM_TRACE(PAVIX_SEV_NONE, "do not supply data to timeshifter, state(%s) isEnabled(%d) isFlushing(%d)",
                 getStateName(state), isEnabled, isFlushing);
        return 0;
    }
    if (data != nullptr && length >= 4)
        TM_TRACE(PAVIX_SEV_NONE, "%s %2x %2x %2x %2x length : %d timestamp %d ", type ? "video" : "audio", data[0],
                 data[1], data[2], data[3], length, (int)timestamp);
    int r;
    // While the reader holds the buffer frozen, wait for it to melt without spinning hot.
    while ((r = PAVIX_BufferedSupplier_SupplyMedia(data, (uint32_t)(length < 0 ? 0 : length), type, timestamp)) ==
           PAVIX_TS_FROZEN)
        PAVIX_PG_Sleep(1);
    // Both 0 and 1 count as normal results.
    if (r != 0 && r != 1) TM_TRACE(PAVIX_SEV_WARN, "timeshifter supply data returned %d", r);
    return 0;
}

int PAVIXTimeShifter::supplyAudioData(const unsigned char* data, int length, unsigned timestamp) {
    return supply(PAVIX_TS_AUDIO, data, length, timestamp);
}

int PAVIXTimeShifter::supplyVideoData(const unsigned char* data, int length, unsigned timestamp) {
    return supply(PAVIX_TS_VIDEO, data, length, timestamp);
}

// Captions are traced but not stored, so a replay has none.
int PAVIXTimeShifter::supplyCaptionData(const unsigned char* data, int length, unsigned timestamp) {
    if (state == RUNNING && isEnabled && data != nullptr && length >= 4)
        TM_TRACE(PAVIX_SEV_NONE, "caption %2x %2x %2x %2x length : %d timestamp %d ", data[0], data[1], data[2],
                 data[3], length, (int)timestamp);
    else
        TM_TRACE(PAVIX_SEV_NONE, "do not supply data to timeshifter, state(%s) isEnabled(%d) isFlushing(%d)",
                 getStateName(state), isEnabled, isFlushing);
    return 0;
}

// Lets the next storeReplayFile through. The end event, a failed set-up and a teardown with an
// open recorder all come here.
void PAVIXTimeShifter::reportSupplyDone() {
    PAVIX_PG_AcquireLock(lock);
    isFlushing = 0;
    PAVIX_PG_ReleaseLock(lock);
}

int PAVIXTimeShifter::initTimeShifter() {
    if (libraryInited) return 0;
    isFlushing = 0;
    // Set before the allocation, so deinitTimeShifter also cleans up after an attempt that got
    // only part of the way.
    libraryInited = 1;
    buffer = (uint8_t*)PAVIX_PG_Malloc((size_t)bufferSize);
    // Without memory the supplier is left uninitialised and the call still returns 0;
    // deinitTimeShifter allows for that case.
    if (buffer != nullptr) {
        int r = PAVIX_BufferedSupplier_Init(recording_supply_when_media_supplied, recording_supply_when_event_occurs,
                                            buffer, (uint32_t)bufferSize, kStartCode);
        if (r != 0) {
            TM_TRACE(PAVIX_SEV_FATL, "timeshifter init failed %d", r);
            return -1;
        }
    }
    TM_TRACE(PAVIX_SEV_INFO, "timeshifter init success");
    return 0;
}

// Undoes initTimeShifter and returns at once if there is nothing to undo. It can block while the
// supplier reports itself frozen.
int PAVIXTimeShifter::deinitTimeShifter() {
    if (!libraryInited) return 0;
    int r;
    bool reported = false;
    // The buffer may only go once the library has let go of it.
    while ((r = PAVIX_BufferedSupplier_Deinit()) == PAVIX_TS_FROZEN) {
        if (!reported) TM_TRACE(PAVIX_SEV_WARN, "timeshifter is frozen, waiting to deinit");
        reported = true;
        PAVIX_PG_Sleep(1);
    }
    PAVIX_PG_Free(buffer);
    buffer = nullptr;
    libraryInited = 0;
    // A replay cut short by the deinit is not stored; the next one may start.
    bool pending;
    {
        std::lock_guard<std::mutex> hold(gReplay.lock);
        // Only looked up here and acted on after the lock is released, because cleanUpRecorder
        // takes the same lock.
        pending = gReplay.slots[gReplay.current] != nullptr;
    }
    if (pending) {
        cleanUpRecorder();
        reportSupplyDone();
    }
    // A buffer that was never had leaves the library uninitialised (-10): nothing failed.
    if (r != 0 && r != PAVIX_TS_NOT_INITED) {
        TM_TRACE(PAVIX_SEV_FATL, "timeshifter deinit failed %d", r);
        return -1;
    }
    TM_TRACE(PAVIX_SEV_INFO, "timeshifter deinit success");
    return 0;
}

// Closes the current recorder, if there is one, without keeping its file. The notification goes
// out even when no recorder was open, so a request that failed early is answered too.
void PAVIXTimeShifter::cleanUpRecorder() {
    {
        std::lock_guard<std::mutex> hold(gReplay.lock);
        PAVIX_RecContext* rec = gReplay.slots[gReplay.current];
        if (rec != nullptr) {
            int r = PAVIX_RecDeinitRecorder(rec, 0, 0, 0);
            // A failed stop is logged as an ordinary outcome when a recording is being abandoned.
            if (r == PAVIX_REC_STOP_FAILED || r == 0)
                TM_TRACE(PAVIX_SEV_INFO, "decoder closed with %d", r);
            else
                TM_TRACE(PAVIX_SEV_FATL, "tried to close recorder but failed with %d", r);
        }
        gReplay.slots[gReplay.current] = nullptr;
        gReplay.frames = 0;
    }
    notify(PAVIX_NOTIFY_REPLAY_NOT_STORED, 0);
}

// Starts writing a replay and returns before it is finished: 0 means the supply is running, and
// the final result comes as a notification. 6 means disabled or busy, 7 a failed set-up. The
// parameter sets are expected with their start codes.
int PAVIXTimeShifter::storeReplayFile(const char* path, int seconds, int sampleRate, int channels,
                                      const unsigned char* sps, int spsLength, const unsigned char* pps,
                                      int ppsLength, int width, int height) {
    if (!isEnabled) {
        TM_TRACE(PAVIX_SEV_WARN, "time shift disabled");
        return 6;
    }
    PAVIX_PG_AcquireLock(lock);
    {
        std::lock_guard<std::mutex> hold(gReplay.lock);
        gReplay.width = width;
        gReplay.height = height;
    }
    if (isFlushing) {
        // Released before the notification, so the listener can call back into this object.
        PAVIX_PG_ReleaseLock(lock);
        TM_TRACE(PAVIX_SEV_FATL, "other replay task is under processing");
        notify(PAVIX_NOTIFY_REPLAY_NOT_STORED, 0);
        return 6;
    }
    // Tested and set under one hold of the lock, so two callers cannot both get through.
    isFlushing = 1;
    PAVIX_PG_ReleaseLock(lock);

    // Common way out once the flag is set. The flag is cleared before the notification goes out,
    // so the application can try again from inside it.
    auto fail = [this]() {
        reportSupplyDone();
        cleanUpRecorder();
        return 7;
    };
    // Each set needs at least one byte after its start code, so a length of 3 is refused, and what
    // follows must fit the member arrays it is copied into.
    if (path == nullptr || sps == nullptr || pps == nullptr || spsLength <= kStartCode || ppsLength <= kStartCode ||
        spsLength - kStartCode > PARAM_SET_AREA || ppsLength - kStartCode > PARAM_SET_AREA) {
        TM_TRACE(PAVIX_SEV_FATL, "replay set-up refused: sps len %d pps len %d", spsLength, ppsLength);
        return fail();
    }
    // The recorder is given 1.3 times the buffer size, so 1,000,000 bytes of buffer become about
    // 1,300,000.
    PAVIX_RecContext* rec = PAVIX_RecInitRecorder(path, (uint32_t)((double)bufferSize * 1.3));
    if (rec == nullptr) {
        TM_TRACE(PAVIX_SEV_FATL, "recorder init failed %d", -1);
        return fail();
    }
    {
        std::lock_guard<std::mutex> hold(gReplay.lock);
        gReplay.current = gReplay.next;
        gReplay.next = (gReplay.next + 1) % 3;
        // Stored before the recorder is configured, because fail finds the handle to close through
        // the current slot.
        gReplay.slots[gReplay.current] = rec;
        gReplay.frames = 0;
        TM_TRACE(PAVIX_SEV_INFO, "current recording handle: %d(%p)", gReplay.current, (void*)rec);
    }
    TM_TRACE(PAVIX_SEV_INFO, "recorder init success");
    // Copied into members, so the pointers in the configuration do not depend on the caller's
    // buffers.
    memcpy(spsCopy, sps + kStartCode, (size_t)(spsLength - kStartCode));
    memcpy(ppsCopy, pps + kStartCode, (size_t)(ppsLength - kStartCode));
    PAVIX_RecH264Config v = {spsCopy, spsLength - kStartCode, ppsCopy, ppsLength - kStartCode};
    int r = PAVIX_RecSetH264VideoConfig(rec, &v, 3);
    const unsigned char* s = spsCopy;
    const unsigned char* p = ppsCopy;
    if (r != 0) {
        TM_TRACE(PAVIX_SEV_FATL, "recorder set video codec config failed with %d sps data: %2x %2x %2x %2x %2x, size: %d",
                 r, s[0], s[1], s[2], s[3], s[4], spsLength - kStartCode);
        TM_TRACE(PAVIX_SEV_FATL, "recorder set video codec config failed with %d pps data: %2x %2x %2x %2x %2x, size: %d",
                 r, p[0], p[1], p[2], p[3], p[4], ppsLength - kStartCode);
        return fail();
    }
    TM_TRACE(PAVIX_SEV_INFO, "recorder set video codec config success with sps data: %2x %2x %2x %2x %2x, size: %d",
             s[0], s[1], s[2], s[3], s[4], spsLength - kStartCode);
    TM_TRACE(PAVIX_SEV_INFO, "recorder set video codec config success with pps data: %2x %2x %2x %2x %2x, size: %d",
             p[0], p[1], p[2], p[3], p[4], ppsLength - kStartCode);
    PAVIX_RecAACConfig a = {2, sampleRate, channels};
    r = PAVIX_RecSetAACAudioConfig(rec, &a, 7);
    if (r != 0) {
        TM_TRACE(PAVIX_SEV_FATL, "recorder set audio codec config failed with %d with sr: %d ch: %d", r, sampleRate,
                 channels);
        return fail();
    }
    TM_TRACE(PAVIX_SEV_INFO, "recorder set audio codec config success with sr: %d ch: %d", sampleRate, channels);
    // The position goes to the newest data first and is then moved back from there.
    PAVIX_BufferedSupplier_SetMediaTime(PAVIX_TS_SEEK_NEWEST, 0);
    // The lead is added to the requested time: 2 + 10 seconds give -12000 milliseconds. The 64-bit
    // product and the clamp keep a very large request from overflowing the 32-bit argument.
    int64_t back = -1000LL * ((int64_t)leadSeconds + seconds);
    if (back < INT32_MIN) back = INT32_MIN;
    PAVIX_BufferedSupplier_SetMediaTime(PAVIX_TS_SEEK_TIME, (int32_t)back);
    // From here on the callbacks may run on the supplier's task, so the recorder has to be in its
    // slot and fully configured by now.
    r = PAVIX_BufferedSupplier_SupplyStart();
    if (r != 0) {
        TM_TRACE(PAVIX_SEV_FATL, "start supply failed %d", r);
        return fail();
    }
    TM_TRACE(PAVIX_SEV_INFO, "start supply success");
    return 0;
}
