#pragma once
// The recorder context and the agent's message queue, shared by the library's own files.
#include <stdint.h>

#include "Porting/PAVIX_PG.h"
#include "Queue/pavix_ts_queue.h"
#include "Recorder/PAVIX_Rec.h"

// Record of one queued message; the frame bytes travel in the frame ring.
typedef struct {
    int32_t type;  // PAVIX_REC_MSG_DATA or PAVIX_REC_MSG_STOP
    Pvr_Handle* handle;
    const uint8_t* data;
    int32_t timestamp;
    int32_t length;
    uint8_t isVideo;
    uint8_t one1;
    uint8_t one2;
} Recording_QueueMsg;

// A message as the agent receives it: the record plus its own copy of the bytes.
typedef struct {
    Recording_QueueMsg record;
    uint8_t* buffer;
    uint32_t bufferSize;
} Recording_ReceivedMsg;

struct PAVIX_RecContext {
    PAVIX_RecCodecConfig config;  // first: the MP4 writer reads it as its codec configuration
    Pvr_Handle* mp4;
    uint8_t started;
    uint8_t inited;
    uint32_t maxFileSize;
    char path[PAVIX_REC_PATH_SIZE];
    int audioFlags;  // bit 0 rate, bit 1 channels, bit 2 object type
    int videoFlags;  // bit 0 SPS, bit 1 PPS
    volatile int sizeLimited;
    uint8_t firstIdr;
    pavix_ts_queue records;
    int recordsReady;
    pavix_ts_mediaQ* ring;
    uint8_t pool[PAVIX_REC_RING_SIZE];
    PAVIX_Lock queueLock;     // "TANSY_PVR_LOCK"
    PAVIX_Signal agentSignal; // "TANSY_PVR"
    // Sized to the ring: every frame the ring accepts reaches the writer.
    uint8_t receiveBuffer[PAVIX_REC_RING_SIZE];
    PAVIX_TaskHandle agent;
    volatile int agentEnded;
    SyncFilter* filter;
    PAVIX_Lock lock;  // "rec_itf"
    int32_t clusterSize;
};

#ifdef __cplusplus
extern "C" {
#endif
int Recording_MsgQueueinitialize(PAVIX_RecContext* ctx);
void Recording_MsgQueueTerminate(PAVIX_RecContext* ctx);
int Recording_MsgQueueIsEmpty(PAVIX_RecContext* ctx);
int Recording_MsgQueueInsert(PAVIX_RecContext* ctx, const Recording_QueueMsg* record);
int Recording_QueueSendMsg(PAVIX_RecContext* ctx, int task, const void* message, int length, int type);
int Recording_QueueReceiveMsg(PAVIX_RecContext* ctx, int task, Recording_ReceivedMsg* out);
#ifdef __cplusplus
}
#endif
