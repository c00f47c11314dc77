/*
 * Queues timestamped frames in one growable ring per track and hands them to a single callback,
 * merged in timestamp order. A push stores the frame in its track's ring; once every track has a
 * first timestamp, the same call also delivers whatever is ready. Output begins at the latest of
 * the first timestamps, and older frames are dropped. firstTimestamps controls that start, while
 * lastTimestamp and delivered serve the check for backward jumps. This code takes no lock around
 * the filter's fields, so calls on one filter must not overlap.
 */
#include <string.h>

#include "Porting/PAVIX_PG.h"
#include "Queue/pavix_ts_queue.h"
#include "Recorder/PAVIX_Rec.h"

#define SF_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYNC_FILTER, sev, fmt, ##__VA_ARGS__)

namespace {

pavix_ts_mediaQ* ringOf(SyncFilter_Track* t) { return (pavix_ts_mediaQ*)t->ring; }

// Returns the track to its not-started state: with firstTimestamps back at 0, SyncFilter_pushData
// delivers nothing until an accepted push sets it again.
void emptyTrack(SyncFilter* f, SyncFilter_Track* t) {
    f->firstTimestamps[t->trackNumber] = 0;
    pavix_ts_mediaQ_entry e;
    for (;;) {
        int r = pavix_ts_mediaQ_pop(&e, ringOf(t));
        if (r == PAVIX_QUEUE_RET_EMPTY) break;
        // A failing pop could repeat forever, so the ring is emptied in one call and the loop
        // ends.
        if (r != PAVIX_QUEUE_RET_SUCCESS) {
            SF_TRACE(PAVIX_SEV_FATL, "media queue pop failed with ret: %d", r);
            pavix_ts_mediaQ_empty(ringOf(t));
            break;
        }
    }
    t->lastTimestamp = 0;
    t->delivered = 0;
}

// Moves the track's frames into a bigger pool, in order; false leaves the track as it was.
bool growTrack(SyncFilter_Track* t, uint32_t length) {
    // The new pool holds 60 frames of this length or twice the old size, whichever is larger: from
    // 1024 bytes, a 100-byte frame gives 6000 and a 10-byte frame 2048. The 64-bit products cannot
    // wrap before the cap is checked.
    uint64_t want = (uint64_t)length * 60;
    uint64_t twice = (uint64_t)t->poolSize * 2;
    uint64_t newSize = twice >= want ? twice : want;
    SF_TRACE(PAVIX_SEV_INFO, "queue for track %d is fulled. requires new queue. old queue size: %d new size: %d",
             t->trackNumber, (int)t->poolSize, (int)(newSize > 0x7FFFFFFF ? 0x7FFFFFFF : newSize));
    if (newSize > PAVIX_SYNC_MAX_POOL) {
        SF_TRACE(PAVIX_SEV_WARN, "data is too big so it passed newQSize: %d.", (int)(newSize > 0x7FFFFFFF ? 0x7FFFFFFF : newSize));
        return false;
    }
    uint8_t* pool = (uint8_t*)PAVIX_PG_Malloc((size_t)newSize);
    if (pool == nullptr) return false;
    pavix_ts_mediaQ* ring = pavix_ts_mediaQ_init(pool, (uint32_t)newSize);
    if (ring == nullptr) {
        PAVIX_PG_Free(pool);
        return false;
    }
    pavix_ts_mediaQ* old = ringOf(t);
    int n = pavix_ts_mediaQ_size(old);
    // Reading with get leaves the entries in the old ring, so a failed copy costs only the new
    // ring and pool.
    for (int i = 0; i < n; i++) {
        pavix_ts_mediaQ_entry e;
        if (pavix_ts_mediaQ_get((uint32_t)i, &e, old) != PAVIX_QUEUE_RET_SUCCESS ||
            pavix_ts_mediaQ_push(e.data, e.length, e.userWord, ring) != PAVIX_QUEUE_RET_SUCCESS) {
            SF_TRACE(PAVIX_SEV_FATL, "queue push failed again, this should not happen!!!!");
            pavix_ts_mediaQ_deinit(ring);
            PAVIX_PG_Free(pool);
            return false;
        }
    }
    // The entries were read out of the old ring, so it and its pool may go only after the last
    // copy.
    pavix_ts_mediaQ_deinit(old);
    PAVIX_PG_Free(t->pool);
    t->ring = ring;
    t->pool = pool;
    t->poolSize = (uint32_t)newSize;
    return true;
}

// Returns 0 or PAVIX_SYNC_FAILED. Growing helps only when the ring lacks space, so other errors
// fail at once; after growth the push is tried once more, and a second refusal is final.
int pushTrack(SyncFilter_Track* t, const uint8_t* data, uint32_t length, uint32_t timestamp) {
    int r = pavix_ts_mediaQ_push(data, length, (int32_t)timestamp, ringOf(t));
    if (r == PAVIX_QUEUE_RET_SUCCESS) return 0;
    SF_TRACE(PAVIX_SEV_WARN, "push queue failed with ret %d", r);
    if (r != PAVIX_QUEUE_RET_NO_ROOM && r != PAVIX_QUEUE_RET_TOO_BIG) return PAVIX_SYNC_FAILED;
    if (!growTrack(t, length)) return PAVIX_SYNC_FAILED;
    r = pavix_ts_mediaQ_push(data, length, (int32_t)timestamp, ringOf(t));
    if (r != PAVIX_QUEUE_RET_SUCCESS) {
        SF_TRACE(PAVIX_SEV_WARN, "push queue failed with ret %d", r);
        return PAVIX_SYNC_FAILED;
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns null for a track count outside 1 to 16, a zero pool size or a failed allocation. The
// context pointer is only stored and passed to the callback, so it must stay valid while frames
// are pushed.
SyncFilter* SyncFilter_init(int trackCount, SyncFilter_Callback callback, uint32_t poolSize, void* context) {
    if (trackCount <= 0 || trackCount > 16 || poolSize == 0) return nullptr;
    SyncFilter* f = (SyncFilter*)PAVIX_PG_Malloc(sizeof *f);
    if (f == nullptr) return nullptr;
    memset(f, 0, sizeof *f);
    f->tracks = (SyncFilter_Track*)PAVIX_PG_Malloc(sizeof(SyncFilter_Track) * trackCount);
    f->firstTimestamps = (uint32_t*)PAVIX_PG_Malloc(sizeof(uint32_t) * trackCount);
    f->oldest = (uint32_t*)PAVIX_PG_Malloc(sizeof(uint32_t) * trackCount);
    if (!f->tracks || !f->firstTimestamps || !f->oldest) {
        PAVIX_PG_Free(f->tracks);
        PAVIX_PG_Free(f->firstTimestamps);
        PAVIX_PG_Free(f->oldest);
        PAVIX_PG_Free(f);
        return nullptr;
    }
    // SyncFilter_deinit walks all trackCount tracks, so they must be zeroed before the loop below
    // can fail halfway and call it.
    memset(f->tracks, 0, sizeof(SyncFilter_Track) * trackCount);
    memset(f->firstTimestamps, 0, sizeof(uint32_t) * trackCount);
    memset(f->oldest, 0, sizeof(uint32_t) * trackCount);
    f->trackCount = trackCount;
    f->callback = callback;
    f->context = context;
    for (int i = 0; i < trackCount; i++) {
        SyncFilter_Track* t = &f->tracks[i];
        t->trackNumber = i;
        t->pool = (uint8_t*)PAVIX_PG_Malloc(poolSize);
        t->ring = t->pool ? pavix_ts_mediaQ_init(t->pool, poolSize) : nullptr;
        if (t->ring == nullptr) {
            SF_TRACE(PAVIX_SEV_FATL, "track queue creation failed");
            SyncFilter_deinit(f);
            return nullptr;
        }
        t->poolSize = poolSize;
    }
    return f;
}

// Returns PAVIX_SYNC_FAILED when the frame is refused or cannot be queued, 0 when nothing is
// delivered, and otherwise the last callback's result. A non-zero callback result does not stop
// the merge.
int SyncFilter_pushData(SyncFilter* f, int track, const uint8_t* data, uint32_t length, uint32_t timestamp) {
    if (f == nullptr) return PAVIX_SYNC_FAILED;
    if (data == nullptr || length == 0 || length > PAVIX_SYNC_MAX_FRAME) {
        SF_TRACE(PAVIX_SEV_WARN, "data ptr: %p, data size: %u", (const void*)data, length);
        return PAVIX_SYNC_FAILED;
    }
    if (track < 0 || track >= f->trackCount) {
        SF_TRACE(PAVIX_SEV_WARN, "wrong args(track number)");
        return PAVIX_SYNC_FAILED;
    }
    SyncFilter_Track* t = &f->tracks[track];
    // After a delivery at 20000, a push of 15000 is still queued, but 10000 empties the track and
    // starts it anew.
    if (t->delivered && timestamp + 5000u < t->lastTimestamp) {
        SF_TRACE(PAVIX_SEV_WARN, "track[%d] timestamp corrupted last popped ts: %u current TS: %u", track,
                 t->lastTimestamp, timestamp);
        SF_TRACE(PAVIX_SEV_WARN, "empty all tracks");
        emptyTrack(f, t);
    }
    // firstTimestamps uses 0 for a track that has not started, so a real timestamp of 0 is moved
    // to 1.
    if (timestamp == 0) timestamp = 1;
    if (pushTrack(t, data, length, timestamp) != 0) {
        SF_TRACE(PAVIX_SEV_WARN, "push data to track failed");
        return PAVIX_SYNC_FAILED;
    }
    // Set only after the push succeeded, so a refused frame cannot start its track.
    if (f->firstTimestamps[track] == 0) f->firstTimestamps[track] = timestamp;
    uint32_t flagTS = 0;
    int flagTrack = 0;
    // Finds the latest start, or leaves while a track has none. With starts at 1000 and 1400,
    // flagTS becomes 1400.
    for (int i = 0; i < f->trackCount; i++) {
        if (f->firstTimestamps[i] == 0) return 0;
        if (f->firstTimestamps[i] > flagTS) {
            flagTS = f->firstTimestamps[i];
            flagTrack = i;
        }
    }
    int result = 0;
    for (;;) {
        int pick = -1;
        // The merge needs a queued frame from each track, because an empty track may still bring
        // an older one. The strict comparison gives equal timestamps to the lower track.
        for (int i = 0; i < f->trackCount; i++) {
            pavix_ts_mediaQ_entry e;
            if (pavix_ts_mediaQ_get(0, &e, ringOf(&f->tracks[i])) != PAVIX_QUEUE_RET_SUCCESS) return result;
            f->oldest[i] = (uint32_t)e.userWord;
            if (pick < 0 || f->oldest[i] < f->oldest[pick]) pick = i;
        }
        SyncFilter_Track* p = &f->tracks[pick];
        pavix_ts_mediaQ_entry e;
        if (pavix_ts_mediaQ_pop(&e, ringOf(p)) != PAVIX_QUEUE_RET_SUCCESS) return result;
        uint32_t ts = (uint32_t)e.userWord;
        if (ts < flagTS) {
            SF_TRACE(PAVIX_SEV_INFO, "frame dropped[dropped track no:%d] %u flagTS[track no:%d]: %u", pick, ts,
                     flagTrack, flagTS);
            continue;
        }
        // The popped bytes stay in place until the next push into this track.
        result = f->callback ? f->callback(f->context, e.data, e.length, ts, pick) : 0;
        // Dropped frames never get here, so the backward check compares against delivered
        // timestamps only.
        p->lastTimestamp = ts;
        p->delivered = 1;
    }
}

// Frames still queued are discarded without reaching the callback. Each ring is closed before the
// pool it was built on is freed.
void SyncFilter_deinit(SyncFilter* f) {
    if (f == nullptr) return;
    for (int i = 0; i < f->trackCount; i++) {
        if (f->tracks[i].ring) pavix_ts_mediaQ_deinit(ringOf(&f->tracks[i]));
        PAVIX_PG_Free(f->tracks[i].pool);
    }
    PAVIX_PG_Free(f->tracks);
    PAVIX_PG_Free(f->firstTimestamps);
    PAVIX_PG_Free(f->oldest);
    PAVIX_PG_Free(f);
}

// Returns 0 for a null filter or an unknown track; a live track's size is never 0, because
// SyncFilter_init refuses that.
uint32_t SyncFilter_poolSize(const SyncFilter* f, int track) {
    if (f == nullptr || track < 0 || track >= f->trackCount) return 0;
    return f->tracks[track].poolSize;
}

}  // extern "C"
