/*
 * Keeps variable-size media frames in a byte ring, in arrival order. A push first has
 * AVMediaQueue_VerifyBuffer find room, which may wrap the write position or drop everything held;
 * store() then copies header and payload in one piece. Pop and the peeks hand out a data pointer
 * into the ring, good until a later push or clear overwrites those bytes. The queue's lock is
 * created here but no queue function takes it, so locking is left to callers. Tests on a frame's
 * leading bytes and a fixed table of frame headers complete the code.
 */
#include "AVMediaQueue.h"

#include <string.h>

#define MQ_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_QUEUE, sev, fmt, ##__VA_ARGS__)

namespace {

// The stored header keeps its 12 bytes on every word size; the payload follows it.
uint32_t storedSize(const uint8_t* at) {
    uint32_t v;
    memcpy(&v, at, 4);
    return v;
}

// The payload is not copied: data becomes an address inside the ring, which the caller only
// borrows.
void readHeader(const uint8_t* at, MediaFrameHeader* out) {
    memcpy(&out->size, at, 4);
    memcpy(&out->timestamp, at + 4, 4);
    out->data = const_cast<uint8_t*>(at) + AVMEDIAQUEUE_HEADER_SIZE;
}

void writeHeader(uint8_t* at, uint32_t size, uint32_t timestamp) {
    memcpy(at, &size, 4);
    memcpy(at + 4, &timestamp, 4);
    memset(at + 8, 0, 4);
}

// Rounds up to a multiple of 4, so 5 gives 8. The three largest uint32_t values wrap to 0, which
// is why VerifyBuffer compares the raw size first.
uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Advances the read position past the oldest frame (steps 3 and 4 of a pop).
void advanceRead(AVMediaQueue* q, uint32_t size) {
    uint32_t needed = AVMediaQueue_NeededSize(size);
    uint8_t* next = q->read + needed;
    bool overwrap = false;
    // The popped frame was the newest, so both positions return to begin and the ring is in one
    // piece again. This must be tested before the size word at next, since bytes at the write
    // position may be left from an earlier lap.
    if (next == q->write) {
        q->read = q->write = q->begin;
        MQ_TRACE(PAVIX_SEV_NONE, "pop same position");
    } else if (next < q->end) {
        // Zero is the wrap marker left by VerifyBuffer; no stored frame has size 0 because pushes
        // refuse it. In a ring of 100, a 20-byte frame at 52 takes 32, and a zero word at 84 sends
        // the reader to begin.
        uint32_t nextSize = storedSize(next);
        if (nextSize != 0) {
            q->read = next;
            MQ_TRACE(PAVIX_SEV_NONE, "pop next position is valid size: %d", (int)nextSize);
        } else {
            q->read = q->begin;
            MQ_TRACE(PAVIX_SEV_NONE, "pop next position zero");
        }
    } else {
        MQ_TRACE(PAVIX_SEV_WARN, "pop next position is overwrap");
        q->read = q->begin;
        overwrap = true;
    }
    if (overwrap)
        MQ_TRACE(PAVIX_SEV_WARN, "buffer begin size: %u", storedSize(q->begin));
    else
        MQ_TRACE(PAVIX_SEV_NONE, "buffer begin size: %u", storedSize(q->begin));
    MQ_TRACE(PAVIX_SEV_NONE, "pop usesize: %d", (int)q->used);
    q->used -= needed;
    q->count--;
}

// Checks that the queue can be popped; clears it when its counters disagree.
bool popable(AVMediaQueue* q) {
    if (q->used == 0) {
        MQ_TRACE(PAVIX_SEV_WARN, "Empty Queue");
        return false;
    }
    if (q->count == 0) {
        MQ_TRACE(PAVIX_SEV_WARN, "pop count 0 error return ~~~");
        AVMediaQueue_Clear(q);
        return false;
    }
    return true;
}

// Appends one frame from up to two pieces at the write position. It checks no bounds: VerifyBuffer
// must have just accepted the same size, and aLen + bLen must equal it.
void store(AVMediaQueue* q, uint32_t size, uint32_t timestamp, const uint8_t* a, uint32_t aLen, const uint8_t* b,
           uint32_t bLen) {
    uint32_t needed = AVMediaQueue_NeededSize(size);
    uint8_t* at = q->write;
    writeHeader(at, size, timestamp);
    if (aLen) memcpy(at + AVMEDIAQUEUE_HEADER_SIZE, a, aLen);
    if (bLen) memcpy(at + AVMEDIAQUEUE_HEADER_SIZE + aLen, b, bLen);
    q->last = at;
    q->write += needed;
    // A high-water mark: after a wrap, write lies below it, and keeping the larger value lets
    // Clear wipe the earlier lap as well.
    if (q->write > q->dirty) q->dirty = q->write;
    q->used += needed;
    q->count++;
}

}  // namespace

extern "C" {

uint32_t AVMediaQueue_NeededSize(uint32_t size) { return AVMEDIAQUEUE_HEADER_SIZE + align4(size); }

// Returns 1 on success; on failure a non-null queue is left zeroed. A caller's buffer gives up its
// last 4 bytes as the spare ones behind end, so 104 bytes make a capacity of 100, while an
// allocated ring gets them on top of size.
int AVMediaQueue_Create(AVMediaQueue* queue, void* buffer, int size) {
    if (queue == nullptr) return 0;
    memset(queue, 0, sizeof *queue);
    if (size <= 0) return 0;
    if (buffer) {
        if (size <= 4) return 0;
        queue->external = (uint8_t*)buffer;
        queue->begin = queue->external;
        queue->capacity = (uint32_t)size - 4;
    } else {
        MQ_TRACE(PAVIX_SEV_INFO, "AVMediaQueue_Create: size=%u + %u = %u", (unsigned)size, 4u, (unsigned)size + 4);
        queue->allocated = (uint8_t*)PAVIX_PG_Malloc((size_t)size + 4);
        if (queue->allocated == nullptr) return 0;
        queue->begin = queue->allocated;
        queue->capacity = (uint32_t)size;
    }
    queue->end = queue->begin + queue->capacity;
    AVMediaQueue_Clear(queue);
    char name[32];
    snprintf(name, sizeof name, "PAVIX_LOCK_%x", (unsigned)(uintptr_t)queue->begin);
    queue->lock = PAVIX_PG_CreateLock(name);
    if (queue->lock == nullptr) {
        PAVIX_PG_Free(queue->allocated);
        memset(queue, 0, sizeof *queue);
        return 0;
    }
    return 1;
}

// A buffer supplied by the caller is not freed. Zeroing the struct makes later pushes and pops
// return 0.
void AVMediaQueue_Destroy(AVMediaQueue* queue) {
    if (queue == nullptr) return;
    if (queue->allocated) {
        MQ_TRACE(PAVIX_SEV_INFO, "queue destroy");
        PAVIX_PG_Free(queue->allocated);
    }
    PAVIX_PG_DestroyLock(queue->lock);
    memset(queue, 0, sizeof *queue);
}

void AVMediaQueue_Clear(AVMediaQueue* queue) {
    if (queue == nullptr || queue->begin == nullptr) return;
    // The ring reads as zero-filled after a clear; only bytes written since the last one can
    // be nonzero, so only those are wiped (a near-empty queue is cleared on most pushes).
    uint8_t* limit = queue->begin + queue->capacity + 4;
    uint8_t* dirtyEnd = queue->dirty ? queue->dirty : limit;
    if (dirtyEnd > limit) dirtyEnd = limit;
    memset(queue->begin, 0, (size_t)(dirtyEnd - queue->begin));
    queue->dirty = queue->begin;
    queue->used = 0;
    queue->count = 0;
    queue->read = queue->write = queue->begin;
    queue->last = nullptr;
}

// More than a check: it may clear the ring or move write, so it has to run directly before
// store(). Results 3 and 5 mean the ring was cleared, 2 that write went back to begin; the frame
// itself is not written here.
int AVMediaQueue_VerifyBuffer(AVMediaQueue* queue, uint32_t size) {
    if (queue == nullptr || queue->begin == nullptr || size == 0) return AVMQ_VERIFY_INVALID;
    // A frame the empty ring could not take is refused in every position, queue untouched.
    if (size >= queue->capacity || AVMediaQueue_NeededSize(size) >= queue->capacity) return AVMQ_VERIFY_TOO_BIG;
    uint32_t needed = AVMediaQueue_NeededSize(size);
    if (queue->read == queue->write) {
        AVMediaQueue_Clear(queue);
        return AVMQ_VERIFY_CLEARED_EMPTY;
    }
    if (queue->read > queue->write) {
        if (needed <= (uint32_t)(queue->read - queue->write)) return AVMQ_VERIFY_FITS;
        AVMediaQueue_Clear(queue);
        return AVMQ_VERIFY_OVERFLOW;
    }
    // The space behind write is tried first, then the space before read; they are not added up,
    // since a frame is stored in one piece. With capacity 100, write at 84 and read at 52, a frame
    // needing 36 misses the last 16 bytes but fits in the first 52.
    if (needed <= (uint32_t)(queue->end - queue->write)) return AVMQ_VERIFY_FITS;
    if (needed <= (uint32_t)(queue->read - queue->begin)) {
        // The zero size word marks the wrap; the ring has 4 spare bytes behind its end for it.
        if (queue->write < queue->end) {
            memset(queue->write, 0, 4);
            if (queue->write + 4 > queue->dirty) queue->dirty = queue->write + 4;
        }
        queue->write = queue->begin;
        return AVMQ_VERIFY_WRAPPED;
    }
    AVMediaQueue_Clear(queue);
    return AVMQ_VERIFY_OVERFLOW;
}

// Results 1, 2, 3 and 5 all mean the frame was copied in; 5 also tells the caller that the frames
// held before were dropped.
int AVMediaQueue_Push(AVMediaQueue* queue, const MediaFrameHeader* frame) {
    if (queue == nullptr || frame == nullptr || frame->size == 0 || frame->data == nullptr) return 0;
    int r = AVMediaQueue_VerifyBuffer(queue, frame->size);
    if (r == AVMQ_VERIFY_INVALID || r == AVMQ_VERIFY_TOO_BIG) return r;
    store(queue, frame->size, frame->timestamp, frame->data, frame->size, nullptr, 0);
    return r;
}

// Stores two payloads as one frame under the second one's timestamp: 3 and 6 bytes become a frame
// of 9 that takes 12 + 12 = 24. On success second->size becomes the joined size and outData
// receives the joined payload's address in the ring.
int AVMediaQueue_Push2In1(AVMediaQueue* queue, const MediaFrameHeader* first, MediaFrameHeader* second,
                          uint8_t** outData) {
    if (queue == nullptr || first == nullptr || second == nullptr || first->data == nullptr ||
        second->data == nullptr || first->size == 0 || second->size == 0 ||
        first->size > UINT32_MAX - second->size) {
        MQ_TRACE(PAVIX_SEV_INFO, "wrong frame frame1 = %p, frame1->size = %u", (const void*)first,
                 first ? first->size : 0u);
        return AVMQ_VERIFY_INVALID;
    }
    uint32_t total = first->size + second->size;
    int r = AVMediaQueue_VerifyBuffer(queue, total);
    if (r == AVMQ_VERIFY_INVALID || r == AVMQ_VERIFY_TOO_BIG) {
        MQ_TRACE(PAVIX_SEV_WARN, "Wrong state of buffer verify result, AVMediaQueue status = %d", r);
        return r;
    }
    MQ_TRACE(PAVIX_SEV_NONE, "frame info: write pos: %p, timestamp: %u, size: %u", (void*)queue->write,
             second->timestamp, total);
    MQ_TRACE(PAVIX_SEV_NONE, "original size: %d", (int)total);
    MQ_TRACE(PAVIX_SEV_NONE, "align size: %d", (int)align4(total));
    // Taken after VerifyBuffer, which may move write to begin, and before store(), which moves it
    // past the frame.
    uint8_t* payload = queue->write + AVMEDIAQUEUE_HEADER_SIZE;
    store(queue, total, second->timestamp, first->data, first->size, second->data, second->size);
    second->size = total;
    if (outData) *outData = payload;
    return r;
}

int AVMediaQueue_Pop(AVMediaQueue* queue, MediaFrameHeader* out) {
    if (queue == nullptr || out == nullptr || !popable(queue)) return 0;
    readHeader(queue->read, out);
    MQ_TRACE(PAVIX_SEV_NONE, "Pop size info, addr: %p, alignsize: %u, size: %u", (void*)queue->read,
             AVMediaQueue_NeededSize(out->size), out->size);
    advanceRead(queue, out->size);
    return 1;
}

int AVMediaQueue_Peek(AVMediaQueue* queue, MediaFrameHeader* out) {
    if (queue == nullptr || out == nullptr || queue->used == 0 || queue->count == 0) return 0;
    readHeader(queue->read, out);
    return 1;
}

int AVMediaQueue_SkipOneFrame(AVMediaQueue* queue) {
    if (queue == nullptr || !popable(queue)) return 0;
    advanceRead(queue, storedSize(queue->read));
    return 1;
}

// Pops leave last as it is, so the used test is what hides a frame that has already been taken
// out.
int AVMediaQueue_PeekLastFrame(AVMediaQueue* queue, MediaFrameHeader* out) {
    if (queue == nullptr || out == nullptr || queue->used == 0 || queue->last == nullptr) return 0;
    readHeader(queue->last, out);
    return 1;
}

int AVMediaQueue_IsEmpty(const AVMediaQueue* queue) { return queue != nullptr && queue->used == 0; }

void AVMediaQueue_Dump(AVMediaQueue* queue) {
    if (queue == nullptr || queue->begin == nullptr) return;
    MQ_TRACE(PAVIX_SEV_INFO, "======================================================");
    uint8_t* at = queue->read;
    // Walks the way pops would, but on a local position. A zero size word, or too little room for
    // a header before end, leads back to begin; a zero at begin ends the walk.
    for (int n = 0; n < queue->count; n++) {
        if (at + AVMEDIAQUEUE_HEADER_SIZE > queue->end) at = queue->begin;
        uint32_t size = storedSize(at);
        if (size == 0) {
            if (at == queue->begin) break;
            at = queue->begin;
            size = storedSize(at);
            if (size == 0) break;
        }
        MediaFrameHeader h;
        readHeader(at, &h);
        MQ_TRACE(PAVIX_SEV_INFO, "addr: %p, timestamp: %u, size: %u", (void*)at, h.timestamp, h.size);
        at += AVMediaQueue_NeededSize(size);
    }
    MQ_TRACE(PAVIX_SEV_INFO, "======================================================");
}

// Byte 3 is the first after the start code, so at least 4 bytes are needed. The start code is
// assumed, not compared.
static int nalByte(const MediaFrameHeader* f, uint8_t* out) {
    if (f == nullptr || f->data == nullptr || f->size <= MEDIAFRAME_START_CODE_LENGTH) return 0;
    *out = f->data[MEDIAFRAME_START_CODE_LENGTH];
    return 1;
}

// The low 4 bits decide: 0x65 gives 5 and matches here, 0x41 gives 1 and matches
// MediaFrame_IsPFrame.
int MediaFrame_IsIFrame(const MediaFrameHeader* frame) {
    uint8_t b;
    return nalByte(frame, &b) && (b & 0x0F) == 5;
}

int MediaFrame_IsPFrame(const MediaFrameHeader* frame) {
    uint8_t b;
    return nalByte(frame, &b) && (b & 0x0F) == 1;
}

int MediaFrame_Is_T_IFrame(const MediaFrameHeader* frame) {
    uint8_t b;
    return nalByte(frame, &b) && b == 0xB3;
}

int MediaFrame_IsEmptyAudioFrame(const MediaFrameHeader* frame) {
    return frame != nullptr && frame->data != nullptr && frame->size == 1 && frame->data[0] == 0;
}

void MediaFrameBuffer_Reset(MediaFrameBuffer* table) {
    if (table) memset(table, 0, sizeof *table);
}

// Copies the header, not the payload, into the lowest entry whose data is null and returns its
// index, which Pop needs later. When the table is full it is emptied, and the new frame is not
// stored either.
int MediaFrameBuffer_Push(MediaFrameBuffer* table, const MediaFrameHeader* frame) {
    if (table == nullptr || frame == nullptr) return -1;
    if (table->count >= MEDIAFRAMEBUFFER_ENTRIES) {
        MediaFrameBuffer_Reset(table);
        MQ_TRACE(PAVIX_SEV_WARN, "***** MediaFrameBuffer_Push failed *****");
        return -1;
    }
    MQ_TRACE(PAVIX_SEV_NONE, "Finding media frame");
    for (int i = 0; i < MEDIAFRAMEBUFFER_ENTRIES; i++) {
        if (table->frames[i].data != nullptr) continue;
        table->frames[i] = *frame;
        table->count++;
        MQ_TRACE(PAVIX_SEV_NONE, "FOUND media frame, %d", i);
        return i;
    }
    // Occupied entries disagree with the count: start afresh, as for a full table.
    MediaFrameBuffer_Reset(table);
    MQ_TRACE(PAVIX_SEV_WARN, "***** MediaFrameBuffer_Push failed *****");
    return -1;
}

int MediaFrameBuffer_Pop(MediaFrameBuffer* table, MediaFrameHeader* out, unsigned index) {
    if (table == nullptr || out == nullptr || index >= MEDIAFRAMEBUFFER_ENTRIES) {
        MQ_TRACE(PAVIX_SEV_WARN, "***** MediaFrameBuffer_Pop failed *****");
        return 0;
    }
    if (table->count == 0) return 0;
    *out = table->frames[index];
    memset(&table->frames[index], 0, sizeof table->frames[index]);
    table->count--;
    MQ_TRACE(PAVIX_SEV_NONE, "GET frame idx: %d", (int)index);
    return 1;
}

}  // extern "C"

