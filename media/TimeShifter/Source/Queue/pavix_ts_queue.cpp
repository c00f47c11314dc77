/*
 * Keeps elements of one fixed size in a circular buffer and copies them in and out by value. One
 * slot always stays unused, so a full queue can be told from an empty one by head and tail. Push
 * doubles the buffer when it is full, unless growable has been cleared, and the elements are then
 * laid out afresh from slot 0. A queue that failed to initialise or was deinitialised has no
 * buffer, and the other calls report it as a null queue. There is no locking.
 */
#include "pavix_ts_queue.h"

#include <string.h>

#include "../../../PAVIX/Source/Porting/PAVIX_PG.h"

#define GQ_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_GENERIC_Q, sev, fmt, ##__VA_ARGS__)

extern "C" {

// The struct is zeroed before the sizes are checked, so it needs no preparation and holds no stray
// pointer after a failure. It must not be called on a live queue, whose buffer pointer would be
// lost.
int pavix_ts_queue_init(pavix_ts_queue* out, uint32_t elementSize, uint32_t capacity) {
    if (out == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    memset(out, 0, sizeof *out);
    if (capacity == 0 || elementSize == 0) return PAVIX_QUEUE_RET_EMPTY;
    // One slot more than the capacity: 2 elements of 4 bytes take 3 slots, 12 bytes. The product
    // is formed in 64 bits so it cannot wrap before the size check.
    uint64_t bytes = (uint64_t)elementSize * ((uint64_t)capacity + 1);
    // The largest capacity is refused because adding one would wrap the slot count to 0.
    if (capacity == UINT32_MAX || bytes > SIZE_MAX / 2) return PAVIX_QUEUE_RET_INVALID;
    out->buffer = (uint8_t*)PAVIX_PG_Malloc((size_t)bytes);
    if (out->buffer == nullptr) {
        GQ_TRACE(PAVIX_SEV_FATL, "mem allocation failed");
        return PAVIX_QUEUE_RET_INVALID;
    }
    memset(out->buffer, 0, (size_t)bytes);
    out->elementSize = elementSize;
    out->growable = 1;
    out->slots = capacity + 1;
    return PAVIX_QUEUE_RET_SUCCESS;
}

// Doubles the slots, so 3 become 6 and the capacity goes from 2 to 5. The old buffer is freed only
// after the copy, and a failure leaves the queue as it was.
static int grow(pavix_ts_queue* q) {
    if (!q->growable || q->slots > UINT32_MAX / 2) return PAVIX_QUEUE_RET_TOO_BIG;
    uint64_t newSlots = (uint64_t)q->slots * 2;
    uint64_t bytes = newSlots * q->elementSize;
    if (bytes > SIZE_MAX / 2) return PAVIX_QUEUE_RET_TOO_BIG;
    uint8_t* nb = (uint8_t*)PAVIX_PG_Malloc((size_t)bytes);
    if (nb == nullptr) {
        GQ_TRACE(PAVIX_SEV_FATL, "mem allocation failed");
        return PAVIX_QUEUE_RET_TOO_BIG;
    }
    memset(nb, 0, (size_t)bytes);
    // Copies in queue order, which undoes any wrap: with head 1, two elements and 3 slots, slots 1
    // and 2 move to 0 and 1. Head and tail are then set to match.
    for (uint32_t i = 0; i < q->size; i++)
        memcpy(nb + (size_t)i * q->elementSize, q->buffer + (size_t)((q->head + i) % q->slots) * q->elementSize,
               q->elementSize);
    PAVIX_PG_Free(q->buffer);
    q->buffer = nb;
    q->slots = (uint32_t)newSlots;
    q->head = 0;
    q->tail = q->size;
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_queue_push(pavix_ts_queue* q, const void* element) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    if (element == nullptr) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    // Full when the tail's next step would meet the head: with 3 slots, head 0 and tail 2, (2 + 1)
    // % 3 is 0. Growing moves the tail, so the write below reads it afresh.
    if ((q->tail + 1) % q->slots == q->head) {
        int r = grow(q);
        if (r != PAVIX_QUEUE_RET_SUCCESS) return r;
    }
    memcpy(q->buffer + (size_t)q->tail * q->elementSize, element, q->elementSize);
    q->tail = (q->tail + 1) % q->slots;
    q->size++;
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_queue_pop(pavix_ts_queue* q, void* out) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    if (q->size == 0) return PAVIX_QUEUE_RET_QUEUE_EMPTY;
    // A null out is allowed and simply discards the element.
    if (out) memcpy(out, q->buffer + (size_t)q->head * q->elementSize, q->elementSize);
    q->head = (q->head + 1) % q->slots;
    q->size--;
    return PAVIX_QUEUE_RET_SUCCESS;
}

// Copies the element i places behind the head and leaves it queued. An empty queue and an index
// past the last element give different codes.
int pavix_ts_queue_get(pavix_ts_queue* q, uint32_t i, void* out) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    if (q->size == 0) return PAVIX_QUEUE_RET_QUEUE_EMPTY;
    if (i >= q->size) return PAVIX_QUEUE_RET_EMPTY;
    if (out == nullptr) return PAVIX_QUEUE_RET_BAD_ARGUMENT;
    memcpy(out, q->buffer + (size_t)((q->head + i) % q->slots) * q->elementSize, q->elementSize);
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_queue_size(const pavix_ts_queue* q) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    return (int)q->size;
}

int pavix_ts_queue_capacity(const pavix_ts_queue* q) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    return (int)(q->slots - 1);
}

// Keeps the buffer, including any size it has grown to.
int pavix_ts_queue_empty(pavix_ts_queue* q) {
    if (q == nullptr || q->buffer == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    q->size = q->head = q->tail = 0;
    return PAVIX_QUEUE_RET_SUCCESS;
}

int pavix_ts_queue_deinit(pavix_ts_queue* q) {
    if (q == nullptr) return PAVIX_QUEUE_RET_NULL_QUEUE;
    PAVIX_PG_Free(q->buffer);
    memset(q, 0, sizeof *q);
    return PAVIX_QUEUE_RET_SUCCESS;
}

}  // extern "C"
