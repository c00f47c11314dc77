#pragma once
// Byte rings of variable-size frames (each behind a 12-byte header) and the 100-entry frame
// index table handed between the sync decision and the video and subtitle tasks.
#include <stdint.h>

#include "../Porting/PAVIX_PG.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_MEDIA_QUEUE 0x101
// Bytes of the header stored in front of every frame: {size, timestamp, 4 spare}.
#define AVMEDIAQUEUE_HEADER_SIZE 12
#define MEDIAFRAMEBUFFER_ENTRIES 100
#define MEDIAFRAME_START_CODE_LENGTH 3

enum { MEDIA_KIND_AUDIO = 0, MEDIA_KIND_VIDEO = 1, MEDIA_KIND_SUBTITLE = 2 };

// VerifyBuffer / Push results.
enum {
    AVMQ_VERIFY_INVALID = 0,
    AVMQ_VERIFY_FITS = 1,
    AVMQ_VERIFY_WRAPPED = 2,
    AVMQ_VERIFY_CLEARED_EMPTY = 3,
    AVMQ_VERIFY_TOO_BIG = 4,
    AVMQ_VERIFY_OVERFLOW = 5,
};

typedef struct {
    uint32_t size;
    uint32_t timestamp;
    uint8_t* data;
} MediaFrameHeader;

typedef struct {
    uint32_t capacity;
    uint32_t used;
    int count;
    uint8_t* begin;
    uint8_t* end;
    uint8_t* read;
    uint8_t* write;
    uint8_t* external;
    uint8_t* last;
    PAVIX_Lock lock;
    uint8_t* allocated;
    uint8_t* dirty;  // end of the bytes written since the last clear
} AVMediaQueue;

typedef struct {
    MediaFrameHeader frames[MEDIAFRAMEBUFFER_ENTRIES];
    uint32_t count;
} MediaFrameBuffer;

int AVMediaQueue_Create(AVMediaQueue* queue, void* buffer, int size);
void AVMediaQueue_Destroy(AVMediaQueue* queue);
void AVMediaQueue_Clear(AVMediaQueue* queue);
int AVMediaQueue_VerifyBuffer(AVMediaQueue* queue, uint32_t size);
int AVMediaQueue_Push(AVMediaQueue* queue, const MediaFrameHeader* frame);
int AVMediaQueue_Push2In1(AVMediaQueue* queue, const MediaFrameHeader* first, MediaFrameHeader* second,
                          uint8_t** outData);
int AVMediaQueue_Pop(AVMediaQueue* queue, MediaFrameHeader* out);
int AVMediaQueue_Peek(AVMediaQueue* queue, MediaFrameHeader* out);
int AVMediaQueue_SkipOneFrame(AVMediaQueue* queue);
int AVMediaQueue_PeekLastFrame(AVMediaQueue* queue, MediaFrameHeader* out);
int AVMediaQueue_IsEmpty(const AVMediaQueue* queue);
void AVMediaQueue_Dump(AVMediaQueue* queue);
// Bytes a frame of `size` payload bytes takes in the ring.
uint32_t AVMediaQueue_NeededSize(uint32_t size);

int MediaFrame_IsIFrame(const MediaFrameHeader* frame);
int MediaFrame_IsPFrame(const MediaFrameHeader* frame);
int MediaFrame_Is_T_IFrame(const MediaFrameHeader* frame);
int MediaFrame_IsEmptyAudioFrame(const MediaFrameHeader* frame);

void MediaFrameBuffer_Reset(MediaFrameBuffer* table);
int MediaFrameBuffer_Push(MediaFrameBuffer* table, const MediaFrameHeader* frame);
int MediaFrameBuffer_Pop(MediaFrameBuffer* table, MediaFrameHeader* out, unsigned index);

#ifdef __cplusplus
}
#endif
