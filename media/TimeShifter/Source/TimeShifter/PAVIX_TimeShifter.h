#pragma once
// Replay buffer: the newest audio and video frames of the live stream in one fixed-size ring
// with a frame index and a read position, and the buffered supplier task "J_TS" that reads
// them back to a consumer from a chosen position.
#include <stdint.h>

#include "Queue/pavix_ts_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_TIMESHIFTER 0x400
#define PAVIX_MOD_BUFFER_SUPPLIER 0x401

enum {
    PAVIX_TS_OK = 0,
    PAVIX_TS_DROPPED = 1,  // stored, after dropping old frames
    PAVIX_TS_INIT_FAILED = -2,
    PAVIX_TS_NOT_INITED = -10,
    PAVIX_TS_FREE_FAILED = -12,
    PAVIX_TS_VALIDATE_FAILED = -13,
    PAVIX_TS_INTERNAL_ERROR = -14,
    PAVIX_TS_BAD_ARGUMENT = -15,
    PAVIX_TS_CALLBACK_SET = -16,
    PAVIX_TS_END_OF_DATA = -17,
    PAVIX_TS_NOT_FROZEN = -18,
    PAVIX_TS_FROZEN = -19,
    PAVIX_TS_TOO_BIG = -20,
};

enum { PAVIX_TS_AUDIO = 0, PAVIX_TS_VIDEO = 1 };

enum {
    PAVIX_TS_SEEK_TIME = 0,
    PAVIX_TS_SEEK_KEEP = 1,
    PAVIX_TS_SEEK_NEWEST = 2,
    PAVIX_TS_SEEK_OLDEST = 3,
    PAVIX_TS_SEEK_INDEX = 4,
    PAVIX_TS_SEEK_PERCENT = 5,
};

#define PAVIX_TS_MAX_FRAME 1048575
#define PAVIX_TS_INDEX_CAPACITY 5000

// One entry of the time-shift index (12 bytes).
typedef struct {
    int32_t type;
    int32_t timestamp;
    uint8_t iframe;
    uint8_t pad[3];
} PAVIX_TimeShifterIndexEntry;

typedef struct {
    int32_t timestamp;
    int32_t index;
} PAVIX_TimeShifterSeekable;

typedef struct {
    PAVIX_TimeShifterIndexEntry current, oldest, newest;
    int32_t readIndex;
    int32_t indexCapacity;
    int32_t indexSize;
    pavix_ts_mediaQ_info ring;
} PAVIX_TimeShifterStateInfo;

typedef void (*PAVIX_TimeShifterFrameCallback)(const uint8_t* data, uint32_t length, int type, uint32_t timestamp);

int PAVIX_TimeShifter_Init(PAVIX_TimeShifterFrameCallback callback, uint8_t* buffer, uint32_t length,
                           int nalHeaderPosition);
int PAVIX_TimeShifter_Deinit(void);
int PAVIX_TimeShifter_SupplyMedia(const uint8_t* data, uint32_t length, int type, uint32_t timestamp);
int PAVIX_TimeShifter_GetNextFramePtr(const uint8_t** dataOut, uint32_t* lengthOut,
                                      PAVIX_TimeShifterIndexEntry* entryOut);
// Copies the frame into `buffer` of `bufferSize` bytes; a frame that does not fit is -20.
int PAVIX_TimeShifter_GetNextFrame(uint8_t* buffer, uint32_t bufferSize, PAVIX_TimeShifterIndexEntry* entryOut,
                                   uint32_t* lengthOut);
int PAVIX_TimeShifter_SetMediaTime(int seekType, int32_t value);
int PAVIX_TimeShifter_EmptyBuffer(void);
void PAVIX_TimeShifter_Freeze(void);
void PAVIX_TimeShifter_Melt(void);
int PAVIX_TimeShifter_GetSeekableTimeList(PAVIX_TimeShifterSeekable* list);
int PAVIX_TimeShifter_IndexSize(void);
int PAVIX_TimeShifter_GetCurrentStateInfo(PAVIX_TimeShifterStateInfo* record);
// The read index (a negative error code after a failed seek).
int32_t PAVIX_TimeShifter_ReadIndex(void);
void PAVIX_TimeShifter_LoadDefaultTraceFilter(void);

typedef void (*PAVIX_BufferedSupplierConsumer)(const uint8_t* data, uint32_t length, int type, uint32_t timestamp);
typedef void (*PAVIX_BufferedSupplierEvent)(int event, int value, void* task);

enum { PAVIX_SUPPLIER_RUNNING = 0, PAVIX_SUPPLIER_STOPPED = 1, PAVIX_SUPPLIER_PAUSED = 2, PAVIX_SUPPLIER_RESUMED = 3 };
enum { PAVIX_SUPPLIER_EVENT_END = 0, PAVIX_SUPPLIER_EVENT_FULL = 1 };

int PAVIX_BufferedSupplier_Init(PAVIX_BufferedSupplierConsumer consumer, PAVIX_BufferedSupplierEvent eventCallback,
                                uint8_t* buffer, uint32_t length, int nalHeaderPosition);
int PAVIX_BufferedSupplier_Deinit(void);
int PAVIX_BufferedSupplier_SupplyMedia(const uint8_t* data, uint32_t length, int type, uint32_t timestamp);
int PAVIX_BufferedSupplier_SupplyStart(void);
int PAVIX_BufferedSupplier_SupplyStop(void);
int PAVIX_BufferedSupplier_SupplyPause(void);
int PAVIX_BufferedSupplier_SupplyResume(void);
int PAVIX_BufferedSupplier_SetMediaTime(int seekType, int32_t value);
int PAVIX_BufferedSupplier_EmptyBuffer(void);
int PAVIX_BufferedSupplier_GetCurrentStateInfo(PAVIX_TimeShifterStateInfo* record);
int PAVIX_BufferedSupplier_IndexSize(void);
int PAVIX_BufferedSupplier_State(void);

#ifdef __cplusplus
}
#endif
