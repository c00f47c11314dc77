/*
 * Runs a task as one thread that sleeps on a wake signal and hands event flags and queued messages
 * to callbacks. Senders copy a message into a fixed pool of slots linked in priority order, or set
 * bits in a flag word, and then set the wake signal; the loop takes flags first and one message
 * per pass. Launch builds locks, queue and signals before the thread and opens a start gate last.
 * Terminate raises the top flag bit, joins the thread, wakes waiting senders and then destroys the
 * parts.
 */
#include "PAVIX_TaskLib.h"

#include <string.h>

#define SYS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYSTEM, sev, fmt, ##__VA_ARGS__)

namespace {

const char* const kTaskNames[] = {"J_UNK", "J_PRO", "J_S1", "J_AVC", "J_V2", "J_V1", "J_AUD", "J_AVS", "J_TS", "J_RE"};

// The acquire load pairs with the release store in setStarted: a thread that sees 1 also sees the
// fields Launch wrote before it.
bool isStarted(const PAVIX_TaskRecord* t) { return __atomic_load_n(&t->started, __ATOMIC_ACQUIRE) != 0; }
void setStarted(PAVIX_TaskRecord* t, uint8_t v) { __atomic_store_n(&t->started, v, __ATOMIC_RELEASE); }

void makeName(char* out, size_t n, const char* stem, const char* suffix) { snprintf(out, n, "%s%s", stem, suffix); }

// Filling with 0xFF makes slot read as -1, the mark of a free slot. It also ruins next and signal,
// so callers must read those first.
void freeSlot(TaskMsg* m) { memset(m, 0xFF, sizeof *m); }

bool queueEmpty(TaskMsgQueue* q) {
    PAVIX_PG_AcquireLock(q->lock);
    bool empty = q->count == 0;
    PAVIX_PG_ReleaseLock(q->lock);
    return empty;
}

// Reads and clears under one lock hold, so a flag raised meanwhile is kept for the next pass. A
// flag set several times before this call is delivered once.
uint16_t takeFlags(PAVIX_TaskRecord* t) {
    PAVIX_PG_AcquireLock(t->flagLock);
    uint16_t f = t->flags;
    t->flags = 0;
    PAVIX_PG_ReleaseLock(t->flagLock);
    return f;
}

// Only looks at the bit, so a stop raised inside a handler ends the loop before the remaining
// flags are delivered.
bool terminateRaised(PAVIX_TaskRecord* t) {
    PAVIX_PG_AcquireLock(t->flagLock);
    bool raised = (t->flags & PAVIX_TASK_FLAG_TERMINATE) != 0;
    PAVIX_PG_ReleaseLock(t->flagLock);
    return raised;
}

// Runs the message loop; returns when bit 15 is raised.
void runLoop(PAVIX_TaskRecord* t) {
    const PAVIX_TaskCallbacks& cb = t->callbacks;
    const int id = t->taskId;
    if (cb.OnStart) cb.OnStart(id, t->user);
    int res = PAVIX_PG_WaitForSignal(id, t->name, t->wakeSignal, cb.idlePeriodMs);
    for (;;) {
        // No wake came. Result 2 is the timeout, and OnIdle runs on it only while the queue is
        // empty.
        if (res != 0) {
            if (queueEmpty(&t->queue)) {
                if (res == 2 && cb.OnIdle) cb.OnIdle(id, t->user);
                res = PAVIX_PG_WaitForSignal(id, t->name, t->wakeSignal, cb.idlePeriodMs);
                continue;
            }
            SYS_TRACE(PAVIX_SEV_IMPT, "signal failed but there is message");
        }
        bool found = false;
        uint16_t f = takeFlags(t);
        if (f & PAVIX_TASK_FLAG_TERMINATE) return;
        for (int bit = 0; bit < 15; bit++) {
            if (!(f & (1u << bit))) continue;
            found = true;
            // The bit value becomes the message type: flags 0x0005 give one call with type 1 and
            // one with type 4, both with a null payload.
            if (cb.OnMsg) cb.OnMsg(id, 1 << bit, nullptr, 0, t->user);
            if (terminateRaised(t)) return;
        }
        TaskMsg m;
        if (TaskMsgQueue_Get(&t->queue, &m) == 0) {
            found = true;
            if (cb.OnMsg) cb.OnMsg(id, m.type, m.payload, m.length, t->user);
            if (m.signal) PAVIX_PG_SetSignal(id, t->name, m.signal);
        }
        if (found) {
            // Uses up a wake that may already be pending. Setting res to 0 forces another pass, so
            // work whose wake was consumed here is still found.
            PAVIX_PG_WaitForSignal(id, t->name, t->wakeSignal, 0);
            res = 0;
        } else {
            res = PAVIX_PG_WaitForSignal(id, t->name, t->wakeSignal, cb.idlePeriodMs);
        }
    }
}

// Holds at the start gate until Launch has stored the thread handle and set started. After the
// loop, started drops before OnExit, so new sends are refused by then; the terminate signal comes
// last because Terminate waits for it.
void PAVIX_Pal_TaskEntry(void* arg) {
    PAVIX_TaskRecord* t = (PAVIX_TaskRecord*)arg;
    PAVIX_PG_WaitForSignal(t->taskId, t->name, t->startGate, -1);
    if (!isStarted(t) || t->thread == nullptr) return;  // launch abandoned: nothing ran
    runLoop(t);
    setStarted(t, 0);
    if (t->callbacks.OnExit) t->callbacks.OnExit(t->taskId, t->user);
    PAVIX_PG_SetSignal(t->taskId, "DestroyTask", t->terminateSignal);
}

// Wakes every sender still waiting on a queued message, so that none waits for ever.
void releaseWaiters(TaskMsgQueue* q, unsigned aboveOrAll, bool all) {
    // The comparison is strict: with aboveOrAll 1, senders of priority 0 and 1 messages stay
    // asleep.
    for (TaskMsg* m = q->head; m; m = m->next)
        if (m->signal && (all || m->priority > aboveOrAll)) PAVIX_PG_SetSignal(0, "DropMsg", m->signal);
}

// The queue only borrows queueLock, so that lock is destroyed here and not by the queue. Also
// undoes a launch that failed part way.
void destroyParts(PAVIX_TaskRecord* t) {
    TaskMsgQueue_Destroy(&t->queue);
    PAVIX_PG_DestroyLock(t->flagLock);
    PAVIX_PG_DestroyLock(t->sendLock);
    PAVIX_PG_DestroyLock(t->queueLock);
    PAVIX_PG_DestroySignal(t->processedSignal);
    PAVIX_PG_DestroySignal(t->wakeSignal);
    PAVIX_PG_DestroySignal(t->terminateSignal);
    PAVIX_PG_DestroySignal(t->startGate);
    t->flagLock = t->sendLock = t->queueLock = nullptr;
    t->processedSignal = t->wakeSignal = t->terminateSignal = t->startGate = nullptr;
}

}  // namespace

extern "C" {

const char* PAVIX_TaskLib_TaskName(int taskId) {
    return taskId >= 1 && taskId <= 9 ? kTaskNames[taskId] : kTaskNames[0];
}

int PAVIX_TaskLib_StackSize(int taskId) { return taskId == 1 ? 65536 : 8192; }

// Returns 1 when built, 0 when refused: 32 payload bytes fit, 33 do not. Type and priority are cut
// to 16 bits. Slot stays -1 until TaskMsgQueue_Put assigns an index.
int TaskMsg_Compose(TaskMsg* msg, int type, const void* payload, int length, PAVIX_Signal signal, unsigned priority) {
    if (msg == nullptr || length < 0 || length > PAVIX_TASK_MSG_PAYLOAD || (length > 0 && payload == nullptr))
        return 0;
    memset(msg, 0, sizeof *msg);
    msg->next = nullptr;
    msg->signal = signal;
    msg->type = (uint16_t)type;
    msg->slot = -1;
    msg->length = (uint16_t)length;
    msg->priority = (uint16_t)priority;
    if (length > 0) memcpy(msg->payload, payload, (size_t)length);
    return 1;
}

// The limit 0x7FFF keeps each index within the signed 16-bit slot field. Capacity 0 gives a queue
// without storage, on which Put returns 3.
int TaskMsgQueue_Create(TaskMsgQueue* queue, PAVIX_Lock lock, int capacity) {
    if (queue == nullptr || capacity < 0 || capacity > 0x7FFF) return 0;
    memset(queue, 0, sizeof *queue);
    queue->lock = lock;
    queue->capacity = (uint16_t)capacity;
    if (capacity > 0) {
        queue->slots = (TaskMsg*)PAVIX_PG_Malloc(sizeof(TaskMsg) * (size_t)capacity);
        if (queue->slots == nullptr) return 0;
        for (int i = 0; i < capacity; i++) freeSlot(&queue->slots[i]);
    }
    return 1;
}

int TaskMsgQueue_Destroy(TaskMsgQueue* queue) {
    if (queue == nullptr) return 0;
    PAVIX_PG_Free(queue->slots);
    queue->slots = nullptr;
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    queue->capacity = 0;
    return 1;
}

int TaskMsgQueue_Reset(TaskMsgQueue* queue) {
    if (queue == nullptr) return 0;
    PAVIX_PG_AcquireLock(queue->lock);
    // Waiters go first, because wiping the slots erases the signals they sleep on.
    releaseWaiters(queue, 0, true);
    for (int i = 0; i < queue->capacity; i++) freeSlot(&queue->slots[i]);
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    PAVIX_PG_ReleaseLock(queue->lock);
    return 1;
}

// Drops messages with a number above priority and relinks the rest in their old order. With 3, 5,
// 5 queued and priority 4, only the 3 stays and count becomes 1.
int TaskMsgQueue_AdvancedReset(TaskMsgQueue* queue, unsigned priority) {
    if (queue == nullptr) return 0;
    PAVIX_PG_AcquireLock(queue->lock);
    releaseWaiters(queue, priority, false);
    TaskMsg* keptHead = nullptr;
    TaskMsg* keptTail = nullptr;
    uint16_t kept = 0;
    for (TaskMsg* m = queue->head; m;) {
        TaskMsg* next = m->next;
        if (m->priority > priority) {
            freeSlot(m);
        } else {
            m->next = nullptr;
            if (keptTail) keptTail->next = m;
            else keptHead = m;
            keptTail = m;
            kept++;
        }
        m = next;
    }
    queue->head = keptHead;
    queue->tail = keptTail;
    queue->count = kept;
    if (kept == 0)
        for (int i = 0; i < queue->capacity; i++) freeSlot(&queue->slots[i]);
    PAVIX_PG_ReleaseLock(queue->lock);
    return 1;
}

// Copies the message into a free slot and links it so that priority numbers rise from head to
// tail. Equal priorities keep arrival order, except 0, which goes in front of earlier zeros too.
// Waking the task is left to the caller.
int TaskMsgQueue_Put(TaskMsgQueue* queue, const TaskMsg* msg) {
    if (queue == nullptr || msg == nullptr) return 3;
    PAVIX_PG_AcquireLock(queue->lock);
    int result = 0;
    if (queue->capacity == 0) {
        result = 3;
    } else if (queue->count >= queue->capacity) {
        result = 2;
    } else {
        int slot = -1;
        for (int i = 0; i < queue->capacity; i++) {
            if (queue->slots[i].slot == -1) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            result = 3;
        } else {
            TaskMsg* m = &queue->slots[slot];
            *m = *msg;
            m->slot = (int16_t)slot;
            m->next = nullptr;
            if (queue->head == nullptr) {
                queue->head = queue->tail = m;
            } else if (m->priority == 0 || m->priority < queue->head->priority) {
                m->next = queue->head;
                queue->head = m;
            } else if (m->priority >= queue->tail->priority) {
                queue->tail->next = m;
                queue->tail = m;
            } else {
                // The priority lies between head and tail. Putting 64 into 1, 64, 128 passes the 1
                // and the old 64 and lands before the 128.
                TaskMsg* at = queue->head;
                while (at->next && at->next->priority <= m->priority) at = at->next;
                m->next = at->next;
                at->next = m;
                if (m->next == nullptr) queue->tail = m;
            }
            queue->count++;
        }
    }
    PAVIX_PG_ReleaseLock(queue->lock);
    return result;
}

// Hands out a copy of the head, the lowest priority number, so its slot is free again before the
// message is handled.
int TaskMsgQueue_Get(TaskMsgQueue* queue, TaskMsg* out) {
    if (queue == nullptr || out == nullptr) return 2;
    PAVIX_PG_AcquireLock(queue->lock);
    int result = 2;
    TaskMsg* m = queue->head;
    if (m) {
        *out = *m;
        out->next = nullptr;
        queue->head = m->next;
        if (queue->head == nullptr) queue->tail = nullptr;
        queue->count--;
        freeSlot(m);
        result = 0;
    }
    PAVIX_PG_ReleaseLock(queue->lock);
    return result;
}

// Clears the whole record, so it may follow Terminate but must not be used on a running task,
// whose handles would be lost. The callbacks are copied; user is kept as a pointer and handed to
// each callback.
int PAVIX_TaskLib_Launch(PAVIX_TaskRecord* task, int taskId, const PAVIX_TaskCallbacks* callbacks, void* user) {
    if (task == nullptr || callbacks == nullptr) return PAVIX_TASKLIB_INVALID;
    memset(task, 0, sizeof *task);
    setStarted(task, 0);
    task->flags = 0;
    const char* stem = PAVIX_TaskLib_TaskName(taskId);
    snprintf(task->name, sizeof task->name, "%s", stem);
    char name[16];

    makeName(name, sizeof name, stem, "3");
    task->flagLock = PAVIX_PG_CreateLock(name);
    if (task->flagLock == nullptr) {
        PAVIX_DebugPolicy_Trace(1, 0, 1, "PAVIX_TaskLib_Launch : Create Lock FAILED");
        return PAVIX_TASKLIB_LOCK_FAILED;
    }
    task->terminateSignal = nullptr;
    task->callbacks = *callbacks;
    // Without OnIdle a timeout has no use, so the loop waits with -1, as the start gate does.
    if (task->callbacks.OnIdle == nullptr) task->callbacks.idlePeriodMs = -1;
    task->taskId = taskId;
    task->user = user;

    makeName(name, sizeof name, stem, "1");
    task->sendLock = PAVIX_PG_CreateLock(name);
    makeName(name, sizeof name, stem, "2");
    task->queueLock = PAVIX_PG_CreateLock(name);
    if (task->sendLock == nullptr || task->queueLock == nullptr ||
        !TaskMsgQueue_Create(&task->queue, task->queueLock, PAVIX_TASK_QUEUE_CAPACITY)) {
        PAVIX_DebugPolicy_Trace(1, 0, 1, "PAVIX_TaskLib_Launch : Create Lock FAILED");
        destroyParts(task);
        return PAVIX_TASKLIB_LOCK_FAILED;
    }

    // Every signal exists before the thread does, so a thread never runs on a half-made record.
    makeName(name, sizeof name, stem, "1");
    task->processedSignal = PAVIX_PG_CreateSignal(name, 1, 0);
    makeName(name, sizeof name, stem, "2");
    task->wakeSignal = PAVIX_PG_CreateSignal(name, 2, 0);
    task->terminateSignal = PAVIX_PG_CreateSignal("DestroyTask", 4, 0);
    task->startGate = PAVIX_PG_CreateSignal(stem, taskId, 0);
    if (!task->processedSignal || !task->wakeSignal || !task->terminateSignal || !task->startGate) {
        PAVIX_DebugPolicy_Trace(1, 0, 1, "PAVIX_TaskLib_Launch : Create Signal FAILED");
        destroyParts(task);
        return PAVIX_TASKLIB_SIGNAL_FAILED;
    }

    PAVIX_TaskInitInfo info = {PAVIX_Pal_TaskEntry, task->name, task, taskId, PAVIX_TaskLib_StackSize(taskId)};
    task->thread = PAVIX_PG_CreateTask(&info);
    if (task->thread == nullptr) {
        PAVIX_DebugPolicy_Trace(1, 0, 1, "PAVIX_TaskLib_Launch : Create Task FAILED");
        destroyParts(task);
        return PAVIX_TASKLIB_THREAD_FAILED;
    }
    // The thread checks started right after the gate and would leave without running if the gate
    // opened first.
    setStarted(task, 1);
    PAVIX_PG_SetSignal(taskId, task->name, task->startGate);
    return PAVIX_TASKLIB_OK;
}

// Only the low byte of wait counts, so 0x100 means no wait. A waiting call returns
// PAVIX_TASKLIB_OK once its message was handled, but also when it was dropped from the queue. Do
// not wait from the task's own callbacks: the loop that sets the signal would be the one asleep.
int PAVIX_TaskLib_SendMessage(PAVIX_TaskRecord* task, int type, const void* payload, int length, unsigned priority,
                              unsigned wait) {
    if (task == nullptr) return PAVIX_TASKLIB_INVALID;
    if (task->thread == nullptr || !isStarted(task)) return PAVIX_TASKLIB_NOT_RUNNING;
    bool verbose = type == 1 || type == 8;
    bool waiting = (wait & 0xFF) != 0;
    if (verbose) SYS_TRACE(PAVIX_SEV_INFO, "send message");
    // Waiting senders share one processedSignal, so sendLock is held until the wait is over;
    // otherwise one could wake on another's message.
    if (waiting) PAVIX_PG_AcquireLock(task->sendLock);
    TaskMsg m;
    if (!TaskMsg_Compose(&m, type, payload, length, waiting ? task->processedSignal : nullptr, priority)) {
        if (waiting) PAVIX_PG_ReleaseLock(task->sendLock);
        return PAVIX_TASKLIB_INVALID;
    }
    int r = TaskMsgQueue_Put(&task->queue, &m);
    // Only priorities 0 and 1 may make room in a full queue. Priority 1 purges 2 and above; if the
    // 64 queued messages are all 0 or 1, nothing goes and the second Put fails too.
    if (r == 2 && priority <= 1) {
        TaskMsgQueue_AdvancedReset(&task->queue, priority);
        SYS_TRACE(PAVIX_SEV_FATL, "Queue is full. therefore it will clean msg queue under high level : %d",
                  task->queue.count);
        r = TaskMsgQueue_Put(&task->queue, &m);
    }
    int result;
    if (r != 0) {
        SYS_TRACE(PAVIX_SEV_FATL, "failed to put message to task ID %d with error %d", task->taskId, r);
        result = PAVIX_TASKLIB_QUEUE_FAILED;
    } else {
        PAVIX_PG_SetSignal(task->taskId, task->name, task->wakeSignal);
        result = PAVIX_TASKLIB_OK;
    }
    if (waiting) {
        if (result == PAVIX_TASKLIB_OK) {
            if (verbose) SYS_TRACE(PAVIX_SEV_INFO, "wait processing message");
            if (PAVIX_PG_WaitForSignal(task->taskId, task->name, task->processedSignal, -1) != 0)
                result = PAVIX_TASKLIB_WAIT_FAILED;
            if (verbose) SYS_TRACE(PAVIX_SEV_INFO, "wait processing message done");
        }
        PAVIX_PG_ReleaseLock(task->sendLock);
    }
    if (verbose) SYS_TRACE(PAVIX_SEV_INFO, "message sent done");
    return result;
}

// Needs no queue slot, so it gets through when the queue is full, which Terminate relies on. The
// bits are stored before the wake, so the woken loop finds them.
int PAVIX_TaskLib_SetMsgFlag(PAVIX_TaskRecord* task, int flags) {
    if (task == nullptr) return PAVIX_TASKLIB_INVALID;
    if (task->thread == nullptr || !isStarted(task)) return PAVIX_TASKLIB_NOT_RUNNING;
    PAVIX_PG_AcquireLock(task->flagLock);
    task->flags = (uint16_t)(task->flags | (uint16_t)flags);
    PAVIX_PG_ReleaseLock(task->flagLock);
    PAVIX_PG_SetSignal(task->taskId, task->name, task->wakeSignal);
    return PAVIX_TASKLIB_OK;
}

// Reaches only messages still queued; one the loop has taken runs on. A null payload matches by
// type alone, a payload with length 0 only messages that carry none.
int PAVIX_TaskLib_DropMessages(PAVIX_TaskRecord* task, int type, const void* payload, int length) {
    if (task == nullptr || task->thread == nullptr || (payload != nullptr && length < 0)) return 0;
    TaskMsgQueue* q = &task->queue;
    int dropped = 0;
    PAVIX_PG_AcquireLock(q->lock);
    TaskMsg* prev = nullptr;
    for (TaskMsg* m = q->head; m;) {
        TaskMsg* next = m->next;
        bool match = m->type == (uint16_t)type &&
                     (payload == nullptr || (m->length == (uint16_t)length && memcmp(m->payload, payload, (size_t)length) == 0));
        if (match) {
            if (prev) prev->next = next;
            else q->head = next;
            if (q->tail == m) q->tail = prev;
            q->count--;
            if (m->signal) PAVIX_PG_SetSignal(0, "DropMsg", m->signal);
            freeSlot(m);
            dropped++;
        } else {
            prev = m;
        }
        m = next;
    }
    PAVIX_PG_ReleaseLock(q->lock);
    return dropped;
}

// Call it from another thread: inside OnMsg it would wait for a loop that cannot go on. Once it
// has joined the thread, the record can be launched again.
int PAVIX_TaskLib_Terminate(PAVIX_TaskRecord* task) {
    if (task == nullptr) return PAVIX_TASKLIB_INVALID;
    if (task->thread == nullptr) return PAVIX_TASKLIB_NOT_RUNNING;
    int result = PAVIX_TASKLIB_OK;
    while (isStarted(task)) {
        int r = PAVIX_TaskLib_SetMsgFlag(task, PAVIX_TASK_FLAG_TERMINATE);
        // The flag is also refused when the thread cleared started after the loop test; the task
        // has then ended, which counts as success.
        if (r != PAVIX_TASKLIB_OK) {
            if (isStarted(task)) result = r;
            break;
        }
        // A timeout, result 2, raises the flag again: a handler busy for 2.5 seconds costs two
        // timeouts and the third wait gets the signal.
        if (PAVIX_PG_WaitForSignal(task->taskId, "DestroyTask", task->terminateSignal, 1000) != 2) break;
    }
    PAVIX_TaskHandle thread = task->thread;
    task->thread = nullptr;
    PAVIX_PG_KillTask(thread);  // joins the thread
    // The thread is gone: release senders still waiting on queued messages, then the parts.
    releaseWaiters(&task->queue, 0, true);
    // A waiting sender holds sendLock until it is done with processedSignal, so taking the lock
    // once lets the sender woken above leave before the signal is destroyed.
    PAVIX_PG_AcquireLock(task->sendLock);
    PAVIX_PG_ReleaseLock(task->sendLock);
    destroyParts(task);
    return result;
}

}  // extern "C"
