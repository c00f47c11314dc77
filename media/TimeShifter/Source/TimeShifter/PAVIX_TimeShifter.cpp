/*
 * Stores media frames in a ring with a parallel index of type, timestamp and I-frame flag, and
 * plays them back through a task. Supplied frames push out the oldest when room runs out; a single
 * read index, moved by seeks and reads, marks the next frame to deliver. On top of this, the
 * buffered supplier runs a task that sends itself one message per frame, copies the frame while
 * the queue is frozen and hands the copy to a consumer. Reaching the end pauses the task, and the
 * next supplied frame resumes it. Both layers keep their state in process-wide globals, so there
 * is one queue and one supplier.
 */
#include "TimeShifter/PAVIX_TimeShifter.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "Porting/PAVIX_PG.h"
#include "TaskLib/PAVIX_TaskLib.h"

#define TS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_TIMESHIFTER, sev, fmt, ##__VA_ARGS__)
#define BS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_BUFFER_SUPPLIER, sev, fmt, ##__VA_ARGS__)

namespace {

struct TimeShifter {
    // Slot i of the ring and entry i of the index describe the same frame, so pushes, pops and
    // clears must be done on both under tsLock.
    pavix_ts_mediaQ* ring = nullptr;
    pavix_ts_queue index{};
    bool indexReady = false;
    // The next frame to read. It may lie outside the index: size after the newest frame was read,
    // negative when drops overtook the reader or a seek found nothing. The get calls treat both as
    // the end of data.
    int32_t readIndex = 0;
    std::atomic<bool> inited{false};
    int nalHeaderPosition = 3;
    int seekType = 0;
    PAVIX_TimeShifterFrameCallback callback = nullptr;
    // Created once and kept for the process: a late caller never meets a destroyed lock.
    PAVIX_Lock tsLock = nullptr;      // "TS Lock": ring, index, read index
    PAVIX_Lock freezeLock = nullptr;  // "FREEZE Lock": held from freeze to melt
    std::atomic<int> frozen{0};
    pthread_t freezer{};
    std::atomic<int> frozenReported{0};
};

TimeShifter gTs;
std::once_flag gLocksOnce;

// Init, Deinit and Freeze can each be the first call made, from different threads, so each of them
// comes through here before touching a lock.
void makeLocks() {
    std::call_once(gLocksOnce, [] {
        gTs.tsLock = PAVIX_PG_CreateLock("TS Lock");
        gTs.freezeLock = PAVIX_PG_CreateLock("FREEZE Lock");
    });
}

int indexSize() { return gTs.indexReady ? pavix_ts_queue_size(&gTs.index) : 0; }

// The sign test has to come before the cast: -1 would otherwise turn into a huge unsigned
// position. Callers rely on this and pass readIndex or size - 1 unchecked.
bool entryAt(int32_t i, PAVIX_TimeShifterIndexEntry* e) {
    return gTs.indexReady && i >= 0 && pavix_ts_queue_get(&gTs.index, (uint32_t)i, e) == PAVIX_QUEUE_RET_SUCCESS;
}

bool isVideo(int32_t i) {
    PAVIX_TimeShifterIndexEntry e;
    return entryAt(i, &e) && e.type == PAVIX_TS_VIDEO;
}

// Moves the read index to a video frame, looking one way only: back from the newer half, forward
// from the older half. With 10 entries, index 6 has 3 entries after it and 6 before it, so the
// walk goes back; index 4 has 5 after and 4 before, so it goes forward. An index already out of
// range is left alone, which keeps a failed seek recognisable. Call with tsLock held.
void find_nearest_video_index() {
    int size = indexSize();
    int32_t i = gTs.readIndex;
    if (i < 0 || i > size - 1) return;
    if ((size - 1 - i) < i) {
        int32_t k = i;
        while (k >= 0 && !isVideo(k)) k--;
        gTs.readIndex = k;  // -1 when there is none
    } else {
        int32_t k = i;
        while (k < size && !isVideo(k)) k++;
        gTs.readIndex = k;  // size when there is none
    }
}

// I-frames in index order; the count, or a negative code.
int collectIFrames(PAVIX_TimeShifterSeekable* list, int capacity) {
    int size = indexSize();
    int n = 0;
    for (int i = 0; i < size; i++) {
        PAVIX_TimeShifterIndexEntry e;
        if (!entryAt(i, &e)) return PAVIX_TS_INTERNAL_ERROR;
        if (e.type != PAVIX_TS_VIDEO || !e.iframe) continue;
        if (list) {
            if (n >= capacity) return PAVIX_TS_INTERNAL_ERROR;
            list[n] = {e.timestamp, i};
        }
        n++;
    }
    return n;
}

// Picks the I-frame closest to the current frame's timestamp plus value, so value is an offset and
// not an absolute time. With the current frame at 10000 and value -5000 the target is 5000;
// I-frames at 4000, 5500 and 8000 are 1000, 500 and 3000 away, and 5500 wins. A failure is left in
// the read index as a code instead of being returned. Needs tsLock.
void seekByTime(int32_t value) {
    PAVIX_TimeShifterIndexEntry cur;
    if (!entryAt(gTs.readIndex, &cur)) {
        gTs.readIndex = PAVIX_TS_INTERNAL_ERROR;
        return;
    }
    // Widened to 64 bits, since adding two 32-bit values could overflow.
    int64_t target = (int64_t)cur.timestamp + value;
    int count = collectIFrames(nullptr, 0);
    if (count < 0) {
        gTs.readIndex = PAVIX_TS_INTERNAL_ERROR;
        return;
    }
    if (count == 0) {
        gTs.readIndex = PAVIX_TS_END_OF_DATA;
        return;
    }
    PAVIX_TimeShifterSeekable* list =
        (PAVIX_TimeShifterSeekable*)PAVIX_PG_Malloc(sizeof(PAVIX_TimeShifterSeekable) * (size_t)count);
    if (list == nullptr) {
        gTs.readIndex = PAVIX_TS_BAD_ARGUMENT;
        return;
    }
    if (collectIFrames(list, count) != count) {
        PAVIX_PG_Free(list);
        gTs.readIndex = PAVIX_TS_INTERNAL_ERROR;
        return;
    }
    int best = 0;
    int64_t bestDistance = -1;
    for (int k = 0; k < count; k++) {
        int64_t d = (int64_t)list[k].timestamp - target;
        if (d < 0) d = -d;
        // Strictly less, so of two I-frames equally far from the target the one earlier in the
        // index is kept.
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    PAVIX_TimeShifterIndexEntry e;
    gTs.readIndex = entryAt(list[best].index, &e) ? list[best].index : PAVIX_TS_INTERNAL_ERROR;
    PAVIX_PG_Free(list);
}

// Buffered supplier.
struct Supplier {
    std::atomic<int> state{PAVIX_SUPPLIER_STOPPED};
    std::atomic<int> readyReported{0};
    PAVIX_BufferedSupplierConsumer consumer = nullptr;
    PAVIX_BufferedSupplierEvent event = nullptr;
    PAVIX_TaskRecord task{};
    bool launched = false;
    // A frame is copied out while frozen: live supply may overwrite the ring right after.
    uint8_t* copy = nullptr;
    uint32_t copySize = 0;
    // Counts starts: the pause a run sends itself at its end must not stop the next run.
    int32_t run = 0;
    // Counts requested starts. The stop the end of a run asks for may still be queued when the
    // next start is requested (a replay stored, the next one set up at once): served then, its
    // seek to the newest frame would undo the new run's seek. A stop carries this count and is
    // dropped when a start was requested after it.
    std::atomic<int32_t> startsRequested{0};
};

Supplier gSup;

enum { MSG_START = 0, MSG_STOP = 1, MSG_PAUSE = 2, MSG_RESUME = 3, MSG_NEXT = 4 };

int sendSelf(int type, unsigned priority) {
    return PAVIX_TaskLib_SendMessage(&gSup.task, type, nullptr, 0, priority, 0);
}

// Delivers one frame and queues the message for the next, so the task returns to its queue between
// frames and can serve a stop or pause there. A MSG_NEXT still queued when the state changes to
// paused or stopped falls out at the state check, which is what ends the loop.
void nextFrame() {
    int s = gSup.state.load();
    if (s != PAVIX_SUPPLIER_RUNNING && s != PAVIX_SUPPLIER_RESUMED) return;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    PAVIX_TimeShifterIndexEntry e{};
    // The pointer returned below leads into the ring itself, so the freeze has to last until the
    // bytes are copied.
    PAVIX_TimeShifter_Freeze();
    int r = PAVIX_TimeShifter_GetNextFramePtr(&data, &length, &e);
    if (r == 0) {
        if (length > gSup.copySize) {
            uint8_t* b = (uint8_t*)PAVIX_PG_Malloc(length);
            if (b == nullptr) {
                PAVIX_TimeShifter_Melt();
                BS_TRACE(PAVIX_SEV_FATL, "frame copy allocation failed, %u bytes", length);
                // The read index has already moved past this frame, so the frame is skipped and
                // the run goes on with the following one.
                sendSelf(MSG_NEXT, 255);
                return;
            }
            // The old copy is released only once the larger one exists, so a failed allocation
            // leaves copy and copySize matching. Its contents need no moving, as the new frame
            // overwrites them.
            PAVIX_PG_Free(gSup.copy);
            gSup.copy = b;
            gSup.copySize = length;
        }
        memcpy(gSup.copy, data, length);
    }
    PAVIX_TimeShifter_Melt();
    if (r == 0) {
        // Called after the melt, so a slow consumer does not block supply. The same copy is reused
        // for the next frame: a consumer that needs the bytes after it returns must take its own.
        if (gSup.consumer) gSup.consumer(gSup.copy, length, e.type, (uint32_t)e.timestamp);
        sendSelf(MSG_NEXT, 255);
    } else if (r == PAVIX_TS_END_OF_DATA) {
        if (gSup.event) gSup.event(PAVIX_SUPPLIER_EVENT_END, 0, &gSup.task);
        int32_t run = gSup.run;
        // Carries the run number. If run 2 ends and a start is served before this message, run is
        // 3 by then and the pause is dropped.
        PAVIX_TaskLib_SendMessage(&gSup.task, MSG_PAUSE, &run, sizeof run, 255, 0);
    }
}

void timeshift_task_func(int, int type, const void* payload, int length, void*) {
    switch (type) {
        case MSG_START: {
            gSup.run++;
            gSup.state = PAVIX_SUPPLIER_RUNNING;
            int r = sendSelf(MSG_NEXT, 255);
            BS_TRACE(PAVIX_SEV_INFO, "buffer supplier started and msg send ret: %d", r);
            break;
        }
        case MSG_STOP: {
            int32_t starts;
            if (length == (int)sizeof starts) {
                memcpy(&starts, payload, sizeof starts);
                // For example, a stop requested after three starts carries 3; if another start is
                // requested before it is served, the counter reads 4 and the stop is ignored.
                if (starts != gSup.startsRequested.load()) break;  // a start was asked for since
            }
            gSup.state = PAVIX_SUPPLIER_STOPPED;
            int r = PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_NEWEST, 0);
            BS_TRACE(PAVIX_SEV_INFO, "buffer supplier stopped and msg send ret: %d", r);
            break;
        }
        case MSG_PAUSE: {
            int32_t run;
            // SupplyPause sends no payload, so its pause skips this test and applies to whichever
            // run is active.
            if (length == (int)sizeof run) {
                memcpy(&run, payload, sizeof run);
                if (run != gSup.run) break;  // left over from an earlier run
            }
            int s = gSup.state.load();
            if (s == PAVIX_SUPPLIER_RUNNING || s == PAVIX_SUPPLIER_RESUMED) {
                gSup.state = PAVIX_SUPPLIER_PAUSED;
                BS_TRACE(PAVIX_SEV_INFO, "buffer supplier paused");
            }
            break;
        }
        case MSG_RESUME:
            // Supply may queue several resumes before the first is served. The first one changes
            // the state, and the rest find it no longer paused, so they do not start extra chains
            // of MSG_NEXT.
            if (gSup.state.load() == PAVIX_SUPPLIER_PAUSED) {
                gSup.state = PAVIX_SUPPLIER_RESUMED;
                int r = sendSelf(MSG_NEXT, 255);
                BS_TRACE(PAVIX_SEV_INFO, "buffer supplier resumed and msg send ret: %d", r);
            }
            break;
        case MSG_NEXT: nextFrame(); break;
        default: break;
    }
}

}  // namespace

extern "C" {

// Takes the caller's memory for the ring, so the buffer must stay valid until Deinit has
// succeeded. A second Init without a Deinit is refused. A non-null callback turns off pulling:
// both get calls then return PAVIX_TS_CALLBACK_SET.
int PAVIX_TimeShifter_Init(PAVIX_TimeShifterFrameCallback callback, uint8_t* buffer, uint32_t length,
                           int nalHeaderPosition) {
    makeLocks();
    if (gTs.tsLock == nullptr || gTs.freezeLock == nullptr) return PAVIX_TS_INIT_FAILED;
    PAVIX_PG_AcquireLock(gTs.tsLock);
    if (gTs.inited || buffer == nullptr || length == 0 || nalHeaderPosition < 0) {
        PAVIX_PG_ReleaseLock(gTs.tsLock);
        TS_TRACE(PAVIX_SEV_FATL, "base queue init failed");
        return PAVIX_TS_INIT_FAILED;
    }
    gTs.ring = pavix_ts_mediaQ_init(buffer, length);
    gTs.indexReady = gTs.ring != nullptr && pavix_ts_queue_init(&gTs.index, sizeof(PAVIX_TimeShifterIndexEntry),
                                                                PAVIX_TS_INDEX_CAPACITY) == PAVIX_QUEUE_RET_SUCCESS;
    if (!gTs.indexReady) {
        if (gTs.ring) pavix_ts_mediaQ_deinit(gTs.ring);
        gTs.ring = nullptr;
        PAVIX_PG_ReleaseLock(gTs.tsLock);
        TS_TRACE(PAVIX_SEV_FATL, "base queue init failed");
        return PAVIX_TS_INIT_FAILED;
    }
    gTs.callback = callback;
    gTs.readIndex = 0;
    gTs.nalHeaderPosition = nalHeaderPosition;
    // Set last, because other calls test it before they take the lock.
    gTs.inited = true;
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return PAVIX_TS_OK;
}

int PAVIX_TimeShifter_Deinit(void) {
    makeLocks();
    // Reports a freeze at once instead of waiting for it. The freeze lock is still taken below, in
    // case another thread freezes right after this test.
    if (gTs.frozen.load()) {
        TS_TRACE(PAVIX_SEV_FATL, "queue freezed");
        return PAVIX_TS_FROZEN;
    }
    // Freeze lock first, then tsLock, the same order as in SupplyMedia and the time seek. Taking
    // them the other way round could deadlock.
    PAVIX_PG_AcquireLock(gTs.freezeLock);
    PAVIX_PG_AcquireLock(gTs.tsLock);
    int result = PAVIX_TS_OK;
    if (!gTs.inited) {
        result = PAVIX_TS_NOT_INITED;
    } else {
        if (pavix_ts_mediaQ_deinit(gTs.ring) != PAVIX_QUEUE_RET_SUCCESS) result = PAVIX_TS_FREE_FAILED;
        if (pavix_ts_queue_deinit(&gTs.index) != PAVIX_QUEUE_RET_SUCCESS) result = PAVIX_TS_FREE_FAILED;
        gTs.ring = nullptr;
        gTs.indexReady = false;
        gTs.inited = false;
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    PAVIX_PG_ReleaseLock(gTs.freezeLock);
    return result;
}

// Stores one frame, dropping the oldest ones until it fits. PAVIX_TS_DROPPED is a success: the
// frame is in, but older ones were lost. PAVIX_TS_FROZEN means nothing was stored and the caller
// has to supply the frame again. Frames under 3 bytes are ignored and still return PAVIX_TS_OK.
int PAVIX_TimeShifter_SupplyMedia(const uint8_t* data, uint32_t length, int type, uint32_t timestamp) {
    if (!gTs.inited) return PAVIX_TS_NOT_INITED;
    if (data == nullptr || length == 0) return PAVIX_TS_BAD_ARGUMENT;
    if (length > PAVIX_TS_MAX_FRAME) return PAVIX_TS_TOO_BIG;
    if (length < 3) return PAVIX_TS_OK;
    PAVIX_TimeShifterIndexEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.type = type;
    entry.timestamp = (int32_t)timestamp;
    int pos = gTs.nalHeaderPosition;
    // The low five bits of an H.264 NAL header give the unit type, and 5 is an IDR slice. With
    // position 4, the bytes 00 00 00 01 65 give 0x65 & 0x1F = 5, an I-frame; 0x41 gives 1, which
    // is not. The position must match the start code length in use.
    entry.iframe = type == PAVIX_TS_VIDEO && (uint32_t)pos < length && (data[pos] & 0x1F) == 5;
    if (gTs.frozen.load()) {
        // Supplies retry while frozen: say so once per freeze, not on every pass.
        if (!gTs.frozenReported.exchange(1)) TS_TRACE(PAVIX_SEV_FATL, "queue freezed");
        return PAVIX_TS_FROZEN;
    }
    PAVIX_TimeShifter_Freeze();
    PAVIX_PG_AcquireLock(gTs.tsLock);
    int result;
    bool dropped = false;
    if (!gTs.inited) {
        result = PAVIX_TS_NOT_INITED;
    } else if (length > gTs.ring->pool_length) {
        // It could never fit: refuse it before dropping anything to make room.
        TS_TRACE(PAVIX_SEV_FATL, "media data is bigger than whole queue!");
        result = PAVIX_TS_TOO_BIG;
    } else {
        for (;;) {
            int r = pavix_ts_mediaQ_push(data, length, 0, gTs.ring);
            if (r == PAVIX_QUEUE_RET_SUCCESS) {
                if (pavix_ts_queue_push(&gTs.index, &entry) != PAVIX_QUEUE_RET_SUCCESS) {
                    TS_TRACE(PAVIX_SEV_FATL, "internal queue error");
                    result = PAVIX_TS_INTERNAL_ERROR;
                } else {
                    result = dropped ? PAVIX_TS_DROPPED : PAVIX_TS_OK;
                }
                break;
            }
            if (r == PAVIX_QUEUE_RET_NO_ROOM) {
                pavix_ts_mediaQ_entry old;
                PAVIX_TimeShifterIndexEntry oldEntry;
                // One frame leaves both queues together, or their positions would no longer match.
                if (pavix_ts_mediaQ_pop(&old, gTs.ring) != PAVIX_QUEUE_RET_SUCCESS ||
                    pavix_ts_queue_pop(&gTs.index, &oldEntry) != PAVIX_QUEUE_RET_SUCCESS) {
                    TS_TRACE(PAVIX_SEV_FATL, "queue says it's empty and full, something wrong");
                    result = PAVIX_TS_FREE_FAILED;
                    break;
                }
                // Positions shift down by one with each drop, so this keeps the reader on the same
                // frame: at 10, two drops give 8. If the reader's own frame is dropped, the index
                // goes negative.
                gTs.readIndex--;
                dropped = true;
                continue;
            }
            if (r == PAVIX_QUEUE_RET_TOO_BIG) {
                TS_TRACE(PAVIX_SEV_FATL, "media data is bigger than whole queue!");
                result = PAVIX_TS_TOO_BIG;
            } else if (r == PAVIX_QUEUE_RET_INTERNAL_ERROR) {
                TS_TRACE(PAVIX_SEV_FATL, "internal queue error");
                result = PAVIX_TS_INTERNAL_ERROR;
            } else if (r == PAVIX_QUEUE_RET_VALIDATE_FAILED) {
                TS_TRACE(PAVIX_SEV_FATL, "media queue validate error");
                result = PAVIX_TS_VALIDATE_FAILED;
            } else {
                result = PAVIX_TS_INTERNAL_ERROR;
            }
            break;
        }
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    PAVIX_TimeShifter_Melt();
    return result;
}

// Hands out a pointer into the ring instead of a copy. tsLock is released on return, so the caller
// must freeze before the call and melt when done with the data, as nextFrame does.
int PAVIX_TimeShifter_GetNextFramePtr(const uint8_t** dataOut, uint32_t* lengthOut,
                                      PAVIX_TimeShifterIndexEntry* entryOut) {
    if (!gTs.inited) return PAVIX_TS_NOT_INITED;
    if (gTs.callback) return PAVIX_TS_CALLBACK_SET;
    PAVIX_PG_AcquireLock(gTs.tsLock);
    // Checked again under the lock, as Deinit may have finished between the first test and here.
    if (!gTs.inited) {
        PAVIX_PG_ReleaseLock(gTs.tsLock);
        return PAVIX_TS_NOT_INITED;
    }
    int result = PAVIX_TS_OK;
    int size = indexSize();
    // The unsigned comparison catches negative indexes as well. The index then steps back to the
    // newest frame and the read below moves it on again: with 5 entries and index 5 it goes to 4
    // and back to 5, so the next frame supplied is the next one read. The outputs describe the
    // newest frame even though the result is PAVIX_TS_END_OF_DATA.
    if ((uint32_t)gTs.readIndex >= (uint32_t)size) {
        gTs.readIndex = size > 0 ? size - 1 : 0;
        result = PAVIX_TS_END_OF_DATA;
    }
    pavix_ts_mediaQ_entry f;
    PAVIX_TimeShifterIndexEntry e;
    if (pavix_ts_mediaQ_get((uint32_t)gTs.readIndex, &f, gTs.ring) == PAVIX_QUEUE_RET_SUCCESS &&
        entryAt(gTs.readIndex, &e)) {
        if (dataOut) *dataOut = f.data;
        if (lengthOut) *lengthOut = f.length;
        if (entryOut) *entryOut = e;
        gTs.readIndex++;
    } else {
        result = PAVIX_TS_END_OF_DATA;
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return result;
}

// Copies under tsLock, so this variant needs no freeze from the caller.
int PAVIX_TimeShifter_GetNextFrame(uint8_t* buffer, uint32_t bufferSize, PAVIX_TimeShifterIndexEntry* entryOut,
                                   uint32_t* lengthOut) {
    if (buffer == nullptr) return PAVIX_TS_BAD_ARGUMENT;
    if (!gTs.inited) return PAVIX_TS_NOT_INITED;
    if (gTs.callback) return PAVIX_TS_CALLBACK_SET;
    // Hold the ring still while the frame is copied out.
    PAVIX_PG_AcquireLock(gTs.tsLock);
    if (!gTs.inited) {
        PAVIX_PG_ReleaseLock(gTs.tsLock);
        return PAVIX_TS_NOT_INITED;
    }
    int32_t at = gTs.readIndex;
    int size = indexSize();
    int result = PAVIX_TS_OK;
    if ((uint32_t)at >= (uint32_t)size) {
        at = size > 0 ? size - 1 : 0;
        result = PAVIX_TS_END_OF_DATA;
    }
    pavix_ts_mediaQ_entry f;
    PAVIX_TimeShifterIndexEntry e;
    if (pavix_ts_mediaQ_get((uint32_t)at, &f, gTs.ring) != PAVIX_QUEUE_RET_SUCCESS || !entryAt(at, &e)) {
        gTs.readIndex = at;
        result = PAVIX_TS_END_OF_DATA;
    } else if (f.length > bufferSize) {
        // The read index stays put, so the caller can ask for the same frame again with a larger
        // buffer.
        result = PAVIX_TS_TOO_BIG;
    } else {
        memcpy(buffer, f.data, f.length);
        if (entryOut) *entryOut = e;
        if (lengthOut) *lengthOut = f.length;
        gTs.readIndex = at + 1;
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return result;
}

// Moves the read index by the chosen rule, then on to a video frame, so playback does not begin on
// audio or captions. value matters for the time, index and percent seeks; the others ignore it.
int PAVIX_TimeShifter_SetMediaTime(int seekType, int32_t value) {
    if (!gTs.inited) return PAVIX_TS_NOT_INITED;
    gTs.seekType = seekType;
    bool timeSeek = seekType == PAVIX_TS_SEEK_TIME;
    if (timeSeek) PAVIX_TimeShifter_Freeze();
    PAVIX_PG_AcquireLock(gTs.tsLock);
    if (gTs.inited) {
        int size = indexSize();
        switch (seekType) {
            case PAVIX_TS_SEEK_TIME: seekByTime(value); break;
            case PAVIX_TS_SEEK_KEEP: break;
            // Gives -1 on an empty index, which the next read reports as the end of data.
            case PAVIX_TS_SEEK_NEWEST: gTs.readIndex = size - 1; break;
            case PAVIX_TS_SEEK_OLDEST: gTs.readIndex = 0; break;
            case PAVIX_TS_SEEK_INDEX: gTs.readIndex = value < size - 1 ? value : size - 1; break;
            case PAVIX_TS_SEEK_PERCENT: {
                // Clamped to 1..99, which keeps the result inside a non-empty index: 99 percent of
                // 250 entries is 247, and 50 percent is 125.
                int32_t pct = value < 1 ? 1 : value > 99 ? 99 : value;
                gTs.readIndex = (int32_t)((int64_t)pct * size / 100);
                break;
            }
            default: break;
        }
        find_nearest_video_index();
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    if (timeSeek) PAVIX_TimeShifter_Melt();
    return gTs.inited ? PAVIX_TS_OK : PAVIX_TS_NOT_INITED;
}

int PAVIX_TimeShifter_EmptyBuffer(void) {
    if (!gTs.inited) return PAVIX_TS_NOT_INITED;
    // Refused while frozen, because the freezing thread may still hold a pointer into the ring.
    if (gTs.frozen.load()) {
        TS_TRACE(PAVIX_SEV_FATL, "queue freezed");
        return PAVIX_TS_FROZEN;
    }
    PAVIX_PG_AcquireLock(gTs.tsLock);
    if (gTs.inited) {
        pavix_ts_mediaQ_empty(gTs.ring);
        pavix_ts_queue_empty(&gTs.index);
        gTs.readIndex = 0;
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return PAVIX_TS_OK;
}

// Blocks until another thread's freeze is over, then keeps the lock until Melt. The owner is
// recorded because Melt must come from the same thread.
void PAVIX_TimeShifter_Freeze(void) {
    makeLocks();
    PAVIX_PG_AcquireLock(gTs.freezeLock);
    gTs.freezer = pthread_self();
    gTs.frozen = 1;
}

void PAVIX_TimeShifter_Melt(void) {
    // Calls without a freeze, or from a thread that does not own it, do nothing, so they cannot
    // release someone else's lock.
    if (!gTs.frozen.load() || !pthread_equal(gTs.freezer, pthread_self())) return;
    // Both flags are cleared before the lock is released; afterwards they could wipe out what the
    // next freezer has set.
    gTs.frozen = 0;
    gTs.frozenReported = 0;
    PAVIX_PG_ReleaseLock(gTs.freezeLock);
}

// No capacity is passed in, so the list must have room for the count IndexSize returns. Take both
// under one freeze, or supply may add I-frames in between.
int PAVIX_TimeShifter_GetSeekableTimeList(PAVIX_TimeShifterSeekable* list) {
    if (!gTs.frozen.load()) return PAVIX_TS_NOT_FROZEN;
    if (!gTs.indexReady) return PAVIX_TS_INTERNAL_ERROR;
    if (list == nullptr) return PAVIX_TS_BAD_ARGUMENT;
    PAVIX_PG_AcquireLock(gTs.tsLock);
    int n = collectIFrames(list, 0x7FFFFFFF);
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return n < 0 ? PAVIX_TS_INTERNAL_ERROR : PAVIX_TS_OK;
}

// Counts I-frames, not index entries; the total is indexSize in the state info.
int PAVIX_TimeShifter_IndexSize(void) {
    if (!gTs.frozen.load()) return PAVIX_TS_NOT_FROZEN;
    if (!gTs.indexReady) return 0;
    PAVIX_PG_AcquireLock(gTs.tsLock);
    int n = collectIFrames(nullptr, 0);
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return n < 0 ? 0 : n;
}

int PAVIX_TimeShifter_GetCurrentStateInfo(PAVIX_TimeShifterStateInfo* record) {
    if (!gTs.inited || record == nullptr) return PAVIX_TS_NOT_INITED;
    memset(record, 0, sizeof *record);
    PAVIX_PG_AcquireLock(gTs.tsLock);
    if (gTs.inited) {
        int size = indexSize();
        entryAt(gTs.readIndex, &record->current);
        entryAt(0, &record->oldest);
        entryAt(size - 1, &record->newest);
        record->readIndex = gTs.readIndex;
        record->indexCapacity = pavix_ts_queue_capacity(&gTs.index);
        record->indexSize = size;
        pavix_ts_mediaQ_collect_info(&record->ring, gTs.ring);
    }
    PAVIX_PG_ReleaseLock(gTs.tsLock);
    return PAVIX_TS_OK;
}

int32_t PAVIX_TimeShifter_ReadIndex(void) { return gTs.readIndex; }

void PAVIX_TimeShifter_LoadDefaultTraceFilter(void) {
    PAVIX_Trace_RegisterModuleGroup(0x400, PAVIX_TraceTable_TSFT);
    pavix_ts_mediaQ_LoadDefaultTraceFilter();
}

int PAVIX_BufferedSupplier_Init(PAVIX_BufferedSupplierConsumer consumer, PAVIX_BufferedSupplierEvent eventCallback,
                                uint8_t* buffer, uint32_t length, int nalHeaderPosition) {
    // Callbacks and state are set before the launch, since the task reads them as soon as it runs.
    gSup.consumer = consumer;
    gSup.event = eventCallback;
    gSup.readyReported = 0;
    gSup.state = PAVIX_SUPPLIER_STOPPED;
    // No frame callback, as the task fetches frames through GetNextFramePtr, which refuses to work
    // with one.
    int r = PAVIX_TimeShifter_Init(nullptr, buffer, length, nalHeaderPosition);
    if (r != 0) return r;
    PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_OLDEST, 0);
    PAVIX_TaskCallbacks cb = {nullptr, timeshift_task_func, nullptr, nullptr, -1};
    gSup.launched = PAVIX_TaskLib_Launch(&gSup.task, PAVIX_TASK_J_TS, &cb, nullptr) == PAVIX_TASKLIB_OK;
    if (!gSup.launched) BS_TRACE(PAVIX_SEV_FATL, "supplier task launch failed");
    return r;
}

int PAVIX_BufferedSupplier_Deinit(void) {
    // The task goes first, so that nothing reads the buffer once it is released.
    if (gSup.launched) {
        PAVIX_TaskLib_Terminate(&gSup.task);
        gSup.launched = false;
    }
    int r = PAVIX_TimeShifter_Deinit();
    // After a frozen result the queue is still up, so the copy is kept until a later call
    // succeeds.
    if (r != PAVIX_TS_FROZEN) {
        PAVIX_PG_Free(gSup.copy);
        gSup.copy = nullptr;
        gSup.copySize = 0;
    }
    return r;
}

int PAVIX_BufferedSupplier_SupplyMedia(const uint8_t* data, uint32_t length, int type, uint32_t timestamp) {
    int r = PAVIX_TimeShifter_SupplyMedia(data, length, type, timestamp);
    // The first drop means the buffer has filled up. The event goes out once per Init; emptying
    // the buffer does not arm it again.
    if (r == PAVIX_TS_DROPPED && !gSup.readyReported.exchange(1) && gSup.event)
        gSup.event(PAVIX_SUPPLIER_EVENT_FULL, 0, &gSup.task);
    // Restarts a task that paused at the end of data. An explicit SupplyPause leaves the same
    // state, so the next supplied frame ends that pause too.
    if (gSup.state.load() == PAVIX_SUPPLIER_PAUSED && gSup.launched) {
        int s = sendSelf(MSG_RESUME, 255);
        BS_TRACE(PAVIX_SEV_INFO, "buffer supplier resumed by supplyMedia and msg send ret: %d", s);
    }
    return r;
}

int PAVIX_BufferedSupplier_SupplyStart(void) {
    // Raised before the message is sent, so a stop already queued counts as outdated even before
    // this start is served.
    gSup.startsRequested++;
    return sendSelf(MSG_START, 128);
}
int PAVIX_BufferedSupplier_SupplyStop(void) {
    int32_t starts = gSup.startsRequested.load();
    return PAVIX_TaskLib_SendMessage(&gSup.task, MSG_STOP, &starts, sizeof starts, 128, 0);
}
int PAVIX_BufferedSupplier_SupplyPause(void) { return sendSelf(MSG_PAUSE, 128); }
int PAVIX_BufferedSupplier_SupplyResume(void) { return sendSelf(MSG_RESUME, 128); }

int PAVIX_BufferedSupplier_SetMediaTime(int seekType, int32_t value) {
    return PAVIX_TimeShifter_SetMediaTime(seekType, value);
}

int PAVIX_BufferedSupplier_EmptyBuffer(void) { return PAVIX_TimeShifter_EmptyBuffer(); }

int PAVIX_BufferedSupplier_GetCurrentStateInfo(PAVIX_TimeShifterStateInfo* record) {
    return PAVIX_TimeShifter_GetCurrentStateInfo(record);
}

// Freezes around the call because the count is refused otherwise. The freeze ends here, so the
// number can be out of date on return.
int PAVIX_BufferedSupplier_IndexSize(void) {
    PAVIX_TimeShifter_Freeze();
    int n = PAVIX_TimeShifter_IndexSize();
    PAVIX_TimeShifter_Melt();
    return n;
}

int PAVIX_BufferedSupplier_State(void) { return gSup.state.load(); }

}  // extern "C"
