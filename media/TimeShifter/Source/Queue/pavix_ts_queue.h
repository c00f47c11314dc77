/*
 * Declares the C interface of both containers over plain structs whose fields callers can see. The
 * element queue is set up in a struct the caller provides, whereas the frame ring is allocated by
 * its init and freed by its deinit. Calls that return int give 0 or a count on success and a
 * negative code on failure.
 */
#pragma once
// Growable ring of fixed-size elements, and a byte ring of variable-length frames indexed by one.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_MEDIA_Q 0x800
#define PAVIX_MOD_GENERIC_Q 0x801

#define PAVIX_QUEUE_RET_SUCCESS 0
#define PAVIX_QUEUE_RET_VALIDATE_FAILED (-3)
#define PAVIX_QUEUE_RET_INTERNAL_ERROR (-4)
#define PAVIX_QUEUE_RET_BAD_ARGUMENT (-5)
#define PAVIX_QUEUE_RET_NO_ROOM (-6)  // frame ring; for the element queue: null queue
#define PAVIX_QUEUE_RET_NULL_QUEUE (-6)
#define PAVIX_QUEUE_RET_EMPTY (-7)  // or index out of range
#define PAVIX_QUEUE_RET_TOO_BIG (-8)  // or element queue full and not growable
#define PAVIX_QUEUE_RET_QUEUE_EMPTY (-9)
#define PAVIX_QUEUE_RET_INVALID (-10)  // invalid handle or allocation failure

typedef struct {
    uint8_t* buffer;
    uint32_t elementSize;
    // Set to 1 by init. Once cleared, a push into a full queue returns TOO_BIG instead of
    // enlarging it.
    int growable;
    // Allocated slots, one more than the elements that fit.
    uint32_t slots;
    uint32_t size;
    // Slot of the oldest element; tail is the slot the next push will fill.
    uint32_t head;
    uint32_t tail;
} pavix_ts_queue;

int pavix_ts_queue_init(pavix_ts_queue* out, uint32_t elementSize, uint32_t capacity);
int pavix_ts_queue_push(pavix_ts_queue* q, const void* element);
int pavix_ts_queue_pop(pavix_ts_queue* q, void* out);
int pavix_ts_queue_get(pavix_ts_queue* q, uint32_t i, void* out);
int pavix_ts_queue_size(const pavix_ts_queue* q);
int pavix_ts_queue_capacity(const pavix_ts_queue* q);
int pavix_ts_queue_empty(pavix_ts_queue* q);
int pavix_ts_queue_deinit(pavix_ts_queue* q);

// Describes one stored frame. data points into the ring's pool and is not the receiver's to free;
// userWord is returned just as it was pushed.
typedef struct {
    uint8_t* data;
    uint32_t length;
    int32_t userWord;
} pavix_ts_mediaQ_entry;

typedef struct {
    uint8_t* pool_begin;
    uint32_t pool_length;
    uint32_t push_offset;
    uint32_t pop_offset;
    // Total over both free pieces, so a single frame of this length may still be refused.
    uint32_t free_bytes;
} pavix_ts_mediaQ_info;

typedef struct {
    int valid;
    uint8_t* mem_pool_begin;
    uint8_t* mem_pool_end;
    uint8_t* mem_pool_push_position;
    uint8_t* mem_pool_pop_position;
    uint32_t pool_length;
    // Where the unused end of the pool starts while the ring is wrapped, null otherwise.
    uint8_t* dead_stock;
    // Entries of the stored frames, oldest first.
    pavix_ts_queue index;
} pavix_ts_mediaQ;

// Starting capacity of the index, not a limit on frames, since the index can grow.
#define PAVIX_TS_MEDIAQ_INDEX_CAPACITY 5000

pavix_ts_mediaQ* pavix_ts_mediaQ_init(uint8_t* pool, uint32_t length);
int pavix_ts_mediaQ_push(const void* data, uint32_t length, int32_t userWord, pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_pop(pavix_ts_mediaQ_entry* out, pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_get(uint32_t i, pavix_ts_mediaQ_entry* out, pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_empty(pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_deinit(pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_collect_info(pavix_ts_mediaQ_info* out, pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_print_info(pavix_ts_mediaQ* ring);
int pavix_ts_mediaQ_size(pavix_ts_mediaQ* ring);
void pavix_ts_mediaQ_LoadDefaultTraceFilter(void);

#ifdef __cplusplus
}
#endif
