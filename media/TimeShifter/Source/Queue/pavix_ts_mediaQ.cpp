/*
 * Stores frames of varying length, each in one unbroken piece, inside a byte pool that the caller
 * supplies, while an element queue records address, length and user word in order of arrival. Push
 * copies a frame behind the newest one or, when the end of the pool is too short, at its begin;
 * pop and get hand out pointers into the pool instead of copies. Each successful store is followed
 * by a check of the whole index against the two positions. Equal push and pop positions mean an
 * empty ring, a rule the room calculations protect. Nothing here locks, so calls on one ring must
 * not overlap.
 */
#include <stddef.h>
#include <string.h>

#include "../../../PAVIX/Source/Porting/PAVIX_PG.h"
#include "pavix_ts_queue.h"

#define MQ_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_Q, sev, fmt, ##__VA_ARGS__)

namespace {

bool validHandle(const pavix_ts_mediaQ* q) { return q != nullptr && q->valid == 1; }

// True while the newest frames sit at the begin of the pool and the oldest still lie above them.
bool wrapped(const pavix_ts_mediaQ* q) { return q->mem_pool_push_position < q->mem_pool_pop_position; }

// Tells whether a byte lies between pop and push, the push position itself excluded. In a pool of
// 100 with pop at 60 and push at 50, offsets 60 to 99 and 0 to 49 count as used, including unused
// bytes left at the end by the wrap, and 50 to 59 do not.
bool is_ptr_in_the_valid_used_range(const uint8_t* p, const pavix_ts_mediaQ* q) {
    const uint8_t* push = q->mem_pool_push_position;
    const uint8_t* pop = q->mem_pool_pop_position;
    if (push == pop) return false;
    if (!wrapped(q)) return p >= pop && p < push;
    return (p >= pop && p < q->mem_pool_end) || (p >= q->mem_pool_begin && p < push);
}

// Logs the failed condition, the state of the ring and the numbers push worked with. The first
// bytes of the frame are read only if all five lie inside the pool, since the frame's address may
// be the very thing that is wrong.
void printFailure(const char* condition, pavix_ts_mediaQ* q, int phase, ptrdiff_t found, const uint8_t* writePos,
                  const uint8_t* endOfFree, const uint8_t* frame) {
    MQ_TRACE(PAVIX_SEV_FATL, "validate condition failed: (%s)", condition);
    pavix_ts_mediaQ_print_info(q);
    pavix_ts_mediaQ_print_info(q);
    MQ_TRACE(PAVIX_SEV_FATL, "queue validate fail library reach where it must not");
    pavix_ts_mediaQ_info info;
    pavix_ts_mediaQ_collect_info(&info, q);
    MQ_TRACE(PAVIX_SEV_FATL, "phase: %d found space: %td write pos: %p end of free: %p empty size: %u dead_stock: %p",
             phase, found, (const void*)writePos, (const void*)endOfFree, info.free_bytes, (void*)q->dead_stock);
    if (frame && frame >= q->mem_pool_begin && frame + 5 <= q->mem_pool_end)
        MQ_TRACE(PAVIX_SEV_FATL, "%02x %02x %02x %02x %02x", frame[0], frame[1], frame[2], frame[3], frame[4]);
}

// Fails the check when `failed` holds, naming the condition that did.
#define FAIL_IF(failed, frame)                                                        \
    do {                                                                              \
        if (failed) {                                                                 \
            printFailure(#failed, ts_Q, phase, found, writePos, endOfFree, (frame));  \
            return PAVIX_QUEUE_RET_VALIDATE_FAILED;                                   \
        }                                                                             \
    } while (0)

// FAIL_IF turns its condition into log text and the tests match that text, so this name and the
// exact spelling and spacing of the conditions below are part of the message.
const bool FALSE = false;

// Runs at the end of a push, with the new frame already indexed and the push position moved. It
// visits every entry, so its cost grows with the number of frames held.
int validate_queue(pavix_ts_mediaQ* ts_Q, int phase, ptrdiff_t found, const uint8_t* writePos,
                   const uint8_t* endOfFree) {
    const uint8_t* begin = ts_Q->mem_pool_begin;
    const uint8_t* end = ts_Q->mem_pool_end;
    const uint8_t* push = ts_Q->mem_pool_push_position;
    const uint8_t* pop = ts_Q->mem_pool_pop_position;
    FAIL_IF(begin > end, nullptr);
    FAIL_IF(push < begin || push > end, nullptr);
    FAIL_IF(pop < begin || pop > end, nullptr);
    // At least one frame was just stored, so positions that meet would make a filled ring look
    // empty.
    if (push == pop) {
        printFailure("buffer empty phase", ts_Q, phase, found, writePos, endOfFree, nullptr);
        return PAVIX_QUEUE_RET_VALIDATE_FAILED;
    }
    const uint8_t* expected = pop;
    uint32_t n = ts_Q->index.size;
    for (uint32_t i = 0; i < n; i++) {
        pavix_ts_mediaQ_entry e;
        if (pavix_ts_queue_get(&ts_Q->index, i, &e) != PAVIX_QUEUE_RET_SUCCESS)
            return PAVIX_QUEUE_RET_INTERNAL_ERROR;
        const uint8_t* frame_start = e.data;
        // Address of the last byte, not one past it: the newest frame ends exactly at the push
        // position, which lies outside the used range.
        const uint8_t* frame_end = e.data + e.length - 1;
        // A frame starts where its predecessor ended or, after a wrap, at the begin. With frames
        // at 0 to 59 and 60 to 89, the next may start at 90 or at 0.
        FAIL_IF(frame_start != expected && frame_start != begin, frame_start);
        FAIL_IF(FALSE == is_ptr_in_the_valid_used_range(frame_start,ts_Q), frame_start);
        FAIL_IF(FALSE == is_ptr_in_the_valid_used_range(frame_end,ts_Q), frame_start);
        expected = e.data + e.length;
    }
    return PAVIX_QUEUE_RET_SUCCESS;
}

}  // namespace

extern "C" {

// Returns null for a missing or empty pool or when memory runs out. The pool stays the caller's:
// it must outlive the ring, and deinit does not free it.
pavix_ts_mediaQ* pavix_ts_mediaQ_init(uint8_t* pool, uint32_t length) {
    if (pool == nullptr || length == 0) return nullptr;
    pavix_ts_mediaQ* q = (pavix_ts_mediaQ*)PAVIX_PG_Malloc(sizeof *q);
    if (q == nullptr) {
        MQ_TRACE(PAVIX_SEV_FATL, "mem allocation failed");
        return nullptr;
    }
    memset(q, 0, sizeof *q);
    if (pavix_ts_queue_init(&q->index, sizeof(pavix_ts_mediaQ_entry), PAVIX_TS_MEDIAQ_INDEX_CAPACITY) !=
        PAVIX_QUEUE_RET_SUCCESS) {
        MQ_TRACE(PAVIX_SEV_FATL, "internal queue init failed");
        PAVIX_PG_Free(q);
        return nullptr;
    }
    q->mem_pool_begin = pool;
    q->mem_pool_end = pool + length;
    q->mem_pool_push_position = pool;
    q->mem_pool_pop_position = pool;
    q->pool_length = length;
    q->dead_stock = nullptr;
    q->valid = 1;
    return q;
}

// Copies one frame in, or returns a negative code. NO_ROOM can clear up after some pops, whereas
// TOO_BIG means the frame exceeds the whole pool.
int pavix_ts_mediaQ_push(const void* data, uint32_t length, int32_t userWord, pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    if (data == nullptr || length == 0) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    uint8_t* push = q->mem_pool_push_position;
    uint8_t* pop = q->mem_pool_pop_position;
    uint8_t* begin = q->mem_pool_begin;
    uint8_t* end = q->mem_pool_end;
    uint8_t* writePos = nullptr;
    uint8_t* endOfFree = nullptr;
    int phase;
    ptrdiff_t found = 0;
    if (pop < push) {
        phase = 1;
        // One byte at the end is held back, so a push position of 90 in a pool of 100 leaves 9.
        // With push standing on the end the result is -1, which is why the comparisons are signed.
        found = end - push - 1;
        if (found >= (ptrdiff_t)length) {
            writePos = push;
            endOfFree = end;
        } else if ((found = pop - 1 - begin) >= (ptrdiff_t)length) {
            // The end is too short but the begin has room, so the bytes from here to the end stay
            // unused until the reader has passed them. With pop at 60 and push at 90, a 50-byte
            // frame misses the 9 bytes at the end, fits the 59 at the begin and leaves push at 50.
            q->dead_stock = push;
            writePos = begin;
            endOfFree = pop;
        } else {
            return PAVIX_QUEUE_RET_NO_ROOM;
        }
    } else if (push < pop) {
        phase = 2;
        // One byte stays free below pop, otherwise a filled gap would make the positions equal and
        // the ring look empty. Push at 50 and pop at 60 leave 9.
        found = pop - 1 - push;
        if (found < (ptrdiff_t)length) return PAVIX_QUEUE_RET_NO_ROOM;
        writePos = push;
        endOfFree = pop;
    } else {
        // The ring is empty, and both positions are at the begin because pop and empty put them
        // there. A frame may therefore take the whole pool, which leaves push on the end.
        phase = 3;
        found = (ptrdiff_t)q->pool_length;
        if (length > q->pool_length) {
            MQ_TRACE(PAVIX_SEV_FATL, "too big media data");
            return PAVIX_QUEUE_RET_TOO_BIG;
        }
        writePos = push;
        endOfFree = end;
    }
    pavix_ts_mediaQ_entry e = {writePos, length, userWord};
    // The index is filled before any byte is copied, so if it cannot take the entry, the pool and
    // the push position are unchanged.
    if (pavix_ts_queue_push(&q->index, &e) != PAVIX_QUEUE_RET_SUCCESS) {
        MQ_TRACE(PAVIX_SEV_FATL, "internal queue error while pushing data");
        return PAVIX_QUEUE_RET_INTERNAL_ERROR;
    }
    memcpy(writePos, data, length);
    q->mem_pool_push_position = writePos + length;
    // A failed check is reported after the fact: the frame is already stored and indexed.
    return validate_queue(q, phase, found, writePos, endOfFree);
}

// Removes the oldest frame and returns its entry. The bytes stay where they are in the pool, and a
// later push may overwrite them, so the caller has to be done with them by then.
int pavix_ts_mediaQ_pop(pavix_ts_mediaQ_entry* out, pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    if (out == nullptr) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    if (q->index.size == 0) return PAVIX_QUEUE_RET_EMPTY;
    if (pavix_ts_queue_pop(&q->index, out) != PAVIX_QUEUE_RET_SUCCESS) return PAVIX_QUEUE_RET_INTERNAL_ERROR;
    // Going back to the begin gives the next frame the whole pool in one piece.
    if (q->index.size == 0) {
        q->mem_pool_push_position = q->mem_pool_begin;
        q->mem_pool_pop_position = q->mem_pool_begin;
    } else {
        pavix_ts_mediaQ_entry next;
        if (pavix_ts_queue_get(&q->index, 0, &next) != PAVIX_QUEUE_RET_SUCCESS) return PAVIX_QUEUE_RET_INTERNAL_ERROR;
        // Taken from the next entry instead of adding the popped length, so it skips the unused
        // end of the pool: after a frame at 60 to 89 it goes to 0 if the next one wrapped.
        q->mem_pool_pop_position = next.data;
    }
    // With push no longer below pop the ring is not wrapped, so no unused end is left to mark.
    if (q->mem_pool_push_position >= q->mem_pool_pop_position) q->dead_stock = nullptr;
    return PAVIX_QUEUE_RET_SUCCESS;
}

// Looks at the frame i places behind the oldest without removing it. The entry points into the
// pool, as with pop.
int pavix_ts_mediaQ_get(uint32_t i, pavix_ts_mediaQ_entry* out, pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    if (out == nullptr) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    if (q->index.size == 0 || i >= q->index.size) return PAVIX_QUEUE_RET_EMPTY;
    return pavix_ts_queue_get(&q->index, i, out) == PAVIX_QUEUE_RET_SUCCESS ? PAVIX_QUEUE_RET_SUCCESS
                                                                            : PAVIX_QUEUE_RET_INTERNAL_ERROR;
}

// A negative result is an error code, not a count.
int pavix_ts_mediaQ_size(pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    return (int)q->index.size;
}

// Drops the frames but keeps the index storage and leaves the pool's bytes as they are.
int pavix_ts_mediaQ_empty(pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    pavix_ts_queue_empty(&q->index);
    q->mem_pool_push_position = q->mem_pool_begin;
    q->mem_pool_pop_position = q->mem_pool_begin;
    q->dead_stock = nullptr;
    return PAVIX_QUEUE_RET_SUCCESS;
}

// The index goes first because its struct lives inside the ring's own allocation.
int pavix_ts_mediaQ_deinit(pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    if (pavix_ts_queue_deinit(&q->index) != PAVIX_QUEUE_RET_SUCCESS) return PAVIX_QUEUE_RET_INTERNAL_ERROR;
    q->valid = 0;
    PAVIX_PG_Free(q);
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_mediaQ_collect_info(pavix_ts_mediaQ_info* out, pavix_ts_mediaQ* q) {
    if (!validHandle(q)) return PAVIX_QUEUE_RET_INVALID;
    if (out == nullptr) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    out->pool_begin = q->mem_pool_begin;
    out->pool_length = q->pool_length;
    out->push_offset = (uint32_t)(q->mem_pool_push_position - q->mem_pool_begin);
    out->pop_offset = (uint32_t)(q->mem_pool_pop_position - q->mem_pool_begin);
    // Pop at 60 and push at 50 give 10 free bytes, one more than push will fill. Unwrapped, the
    // free bytes at the end and at the begin are added together: pop at 60 and push at 90 in a
    // pool of 100 give 70, although the largest frame that fits has 59. Use it as a fill level,
    // not as a test of whether a frame fits.
    if (out->pop_offset > out->push_offset)
        out->free_bytes = out->pop_offset - out->push_offset;
    else if (out->pop_offset < out->push_offset)
        out->free_bytes = out->pop_offset - out->push_offset + q->pool_length;
    else
        out->free_bytes = q->pool_length;
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_mediaQ_print_info(pavix_ts_mediaQ* q) {
    pavix_ts_mediaQ_info info;
    int r = pavix_ts_mediaQ_collect_info(&info, q);
    if (r != PAVIX_QUEUE_RET_SUCCESS) return r;
    MQ_TRACE(PAVIX_SEV_INFO, "buffer start: %p buffer size: %u push: %x pop: %x empty size: %u",
             (void*)info.pool_begin, info.pool_length, info.push_offset, info.pop_offset, info.free_bytes);
    return PAVIX_QUEUE_RET_SUCCESS;
}

void pavix_ts_mediaQ_LoadDefaultTraceFilter(void) {
    PAVIX_Trace_RegisterModuleGroup(0x800, PAVIX_TraceTable_MEDIQ);
}

}  // extern "C"
