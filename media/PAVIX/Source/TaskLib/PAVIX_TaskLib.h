#pragma once
// Message-loop tasks: a thread, a 64-entry priority queue, event flags and an idle callback.
#include <stdint.h>

#include "../Porting/PAVIX_PG.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_SYSTEM 0x103

#define PAVIX_TASK_MSG_PAYLOAD 32
#define PAVIX_TASK_QUEUE_CAPACITY 64
#define PAVIX_TASK_FLAG_TERMINATE 0x8000

enum {
    PAVIX_TASKLIB_OK = 0,
    PAVIX_TASKLIB_QUEUE_FAILED = 1,
    PAVIX_TASKLIB_WAIT_FAILED = 2,
    PAVIX_TASKLIB_THREAD_FAILED = 3,
    PAVIX_TASKLIB_LOCK_FAILED = 4,
    PAVIX_TASKLIB_SIGNAL_FAILED = 5,
    PAVIX_TASKLIB_INVALID = 6,
    PAVIX_TASKLIB_NOT_RUNNING = 8,
};

enum {
    PAVIX_TASK_J_PRO = 1,
    PAVIX_TASK_J_S1 = 2,
    PAVIX_TASK_J_AVC = 3,
    PAVIX_TASK_J_V2 = 4,
    PAVIX_TASK_J_V1 = 5,
    PAVIX_TASK_J_AUD = 6,
    PAVIX_TASK_J_AVS = 7,
    PAVIX_TASK_J_TS = 8,
    PAVIX_TASK_J_RE = 9,
};

typedef struct {
    void (*OnStart)(int taskId, void* user);
    void (*OnMsg)(int taskId, int type, const void* payload, int length, void* user);
    void (*OnExit)(int taskId, void* user);
    void (*OnIdle)(int taskId, void* user);
    int idlePeriodMs;
} PAVIX_TaskCallbacks;

typedef struct TaskMsg {
    struct TaskMsg* next;
    PAVIX_Signal signal;
    uint16_t type;
    int16_t slot;
    uint16_t length;
    uint16_t priority;
    uint8_t payload[PAVIX_TASK_MSG_PAYLOAD];
} TaskMsg;

typedef struct {
    PAVIX_Lock lock;
    uint16_t count;
    uint16_t capacity;
    TaskMsg* slots;
    TaskMsg* head;
    TaskMsg* tail;
} TaskMsgQueue;

typedef struct {
    PAVIX_TaskHandle thread;
    void* user;
    PAVIX_TaskCallbacks callbacks;
    PAVIX_Signal processedSignal;
    PAVIX_Lock sendLock;
    PAVIX_Signal wakeSignal;
    PAVIX_Lock flagLock;
    PAVIX_Lock queueLock;
    PAVIX_Signal terminateSignal;
    TaskMsgQueue queue;
    int taskId;
    uint16_t flags;
    volatile uint8_t started;
    // Releases the new thread once the launch is complete (or abandoned).
    PAVIX_Signal startGate;
    char name[8];
} PAVIX_TaskRecord;

const char* PAVIX_TaskLib_TaskName(int taskId);
int PAVIX_TaskLib_StackSize(int taskId);

int PAVIX_TaskLib_Launch(PAVIX_TaskRecord* task, int taskId, const PAVIX_TaskCallbacks* callbacks, void* user);
int PAVIX_TaskLib_SendMessage(PAVIX_TaskRecord* task, int type, const void* payload, int length, unsigned priority,
                              unsigned wait);
int PAVIX_TaskLib_SetMsgFlag(PAVIX_TaskRecord* task, int flags);
// Takes queued messages of `type` out of the queue (only those with exactly this payload when
// `payload` is given) and wakes their waiting senders; returns how many went. A stop that
// overtakes a queued set-up uses it, so the set-up never runs after the stop.
int PAVIX_TaskLib_DropMessages(PAVIX_TaskRecord* task, int type, const void* payload, int length);
int PAVIX_TaskLib_Terminate(PAVIX_TaskRecord* task);

int TaskMsg_Compose(TaskMsg* msg, int type, const void* payload, int length, PAVIX_Signal signal, unsigned priority);
int TaskMsgQueue_Create(TaskMsgQueue* queue, PAVIX_Lock lock, int capacity);
int TaskMsgQueue_Destroy(TaskMsgQueue* queue);
int TaskMsgQueue_Reset(TaskMsgQueue* queue);
int TaskMsgQueue_AdvancedReset(TaskMsgQueue* queue, unsigned priority);
// 0 queued, 2 full, 3 no capacity or no free slot.
int TaskMsgQueue_Put(TaskMsgQueue* queue, const TaskMsg* msg);
// 0 taken, 2 empty.
int TaskMsgQueue_Get(TaskMsgQueue* queue, TaskMsg* out);

#ifdef __cplusplus
}
#endif
