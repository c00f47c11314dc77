/*
 * Takes recording work off the caller's thread. A sender puts each payload in a byte ring and its
 * description in a parallel record queue, then raises a signal; the agent task wakes, pops both
 * together and hands the payload to the MP4 writer. One lock, queueLock, guards the ring and the
 * record queue, which must stay in step entry for entry. Recording_StartAgent has to succeed
 * before anything is sent. Recording_StopAgent sends its stop message through the same queue, so
 * frames queued earlier are handled first, and then joins the task.
 */
#include <string.h>

#include "Recorder/PAVIX_RecInternal.h"

#define AG_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_REC_AGENT, sev, fmt, ##__VA_ARGS__)
#define QC_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_Q_CONTROLLER, sev, fmt, ##__VA_ARGS__)

namespace {

const int kAgentTaskId = 0;
const char kSignalName[] = "TANSY_PVR";

// Body of the agent task: it waits for the signal, drains the queue and waits again, until a stop
// message or a failed wait ends it. Both exits set agentEnded, which senders and
// Recording_StopAgent poll so that they do not wait for an agent that is gone.
void Recording_TaskProcedure(void* argument) {
    PAVIX_RecContext* ctx = (PAVIX_RecContext*)argument;
    Recording_ReceivedMsg msg;
    // Payloads are copied into a buffer owned by ctx, so the writer runs without queueLock and
    // senders can go on queueing meanwhile.
    msg.buffer = ctx->receiveBuffer;
    msg.bufferSize = sizeof ctx->receiveBuffer;
    for (;;) {
        if (PAVIX_PG_WaitForSignal(kAgentTaskId, kSignalName, ctx->agentSignal, -1) != 0) {
            AG_TRACE(PAVIX_SEV_FATL, "wait signal failed");
            ctx->agentEnded = 1;
            return;
        }
        // One wake-up may stand for several frames, so everything queued is taken before the next
        // wait.
        while (!Recording_MsgQueueIsEmpty(ctx)) {
            int r = Recording_QueueReceiveMsg(ctx, kAgentTaskId, &msg);
            if (r == 254) continue;  // that frame is lost, the next may fit
            if (r != 0) {
                AG_TRACE(PAVIX_SEV_NONE, "msg queu is empty");
                break;
            }
            const Recording_QueueMsg& m = msg.record;
            if (m.type == PAVIX_REC_MSG_DATA) {
                int w = PAVIX_RecordMediaData(m.handle, 1, msg.buffer, (uint32_t)m.length, (uint32_t)m.timestamp, 1,
                                              m.isVideo);
                // The agent cannot answer the caller that sent the frame. The flag makes the next
                // doRecordMedia return PAVIX_REC_SIZE_LIMIT instead, and PAVIX_RecRecordMedia
                // finishes the file on that code.
                if (w == 1) ctx->sizeLimited = 1;
            } else if (m.type == PAVIX_REC_MSG_STOP) {
                AG_TRACE(PAVIX_SEV_INFO, "rec stop message is recevied");
                // The queue goes before agentEnded is set: whoever sees the flag may rely on the
                // agent no longer touching the ring, the records or the lock.
                Recording_MsgQueueTerminate(ctx);
                ctx->agentEnded = 1;
                return;
            }
        }
    }
}

}  // namespace

extern "C" {

// Sets up the ring over ctx->pool, the record queue and the lock that guards them both. Returns 0
// when the lock cannot be had, which Recording_StartAgent takes as failure.
int Recording_MsgQueueinitialize(PAVIX_RecContext* ctx) {
    QC_TRACE(PAVIX_SEV_INFO, "Create Message Queue");
    int result = 1;
    ctx->ring = pavix_ts_mediaQ_init(ctx->pool, sizeof ctx->pool);
    // The record queue lives inside ctx and has no pointer to test, so recordsReady tells whether
    // there is one to use or to tear down.
    ctx->recordsReady = pavix_ts_queue_init(&ctx->records, sizeof(Recording_QueueMsg), PAVIX_REC_QUEUE_CAPACITY) ==
                        PAVIX_QUEUE_RET_SUCCESS;
    if (ctx->ring == nullptr || !ctx->recordsReady) {
        QC_TRACE(PAVIX_SEV_FATL, "queue creation failed2");
        result = 254;
    }
    ctx->queueLock = PAVIX_PG_CreateLock("TANSY_PVR_LOCK");
    if (ctx->queueLock == nullptr) {
        QC_TRACE(PAVIX_SEV_FATL, "lock creation failed");
        return 0;
    }
    QC_TRACE(PAVIX_SEV_INFO, "Create Message Queue is done");
    return result;
}

// Tears down whatever part of the queue exists. It may be called twice, which happens when the
// agent does it on a stop message and Recording_StopAgent does it again after the join.
void Recording_MsgQueueTerminate(PAVIX_RecContext* ctx) {
    if (ctx->queueLock == nullptr) return;
    PAVIX_PG_AcquireLock(ctx->queueLock);
    if (ctx->ring) {
        QC_TRACE(PAVIX_SEV_INFO, "kill media q");
        int r = pavix_ts_mediaQ_deinit(ctx->ring);
        if (r != PAVIX_QUEUE_RET_SUCCESS) QC_TRACE(PAVIX_SEV_WARN, "delete media q failed retuned: %d", r);
        ctx->ring = nullptr;
    }
    if (ctx->recordsReady) {
        QC_TRACE(PAVIX_SEV_INFO, "kill generic q");
        int r = pavix_ts_queue_deinit(&ctx->records);
        if (r != PAVIX_QUEUE_RET_SUCCESS) QC_TRACE(PAVIX_SEV_WARN, "delete q failed retuned: %d", r);
        ctx->recordsReady = 0;
    }
    QC_TRACE(PAVIX_SEV_INFO, "media Q destroyed");
    PAVIX_PG_ReleaseLock(ctx->queueLock);
    PAVIX_PG_DestroyLock(ctx->queueLock);
    // The null pointer marks the queue as gone: a second teardown returns at once, and inserting
    // or receiving answers 255.
    ctx->queueLock = nullptr;
    QC_TRACE(PAVIX_SEV_INFO, "lock destroyed ");
    QC_TRACE(PAVIX_SEV_INFO, "delete message queue completed");
}

// Counts a missing queue as empty, so that the agent's drain loop ends.
int Recording_MsgQueueIsEmpty(PAVIX_RecContext* ctx) {
    if (ctx->queueLock == nullptr) return 1;
    PAVIX_PG_AcquireLock(ctx->queueLock);
    int empty = !ctx->recordsReady || pavix_ts_queue_size(&ctx->records) <= 0;
    PAVIX_PG_ReleaseLock(ctx->queueLock);
    return empty;
}

// Pushes the payload and then its record under one hold of queueLock, so the receiver cannot see
// the first without the second. Returns 0 on success and 255 on failure. A full ring holds the
// caller here in steps of 10 ms until the agent has made room, while a payload bigger than the
// whole ring fails at once.
int Recording_MsgQueueInsert(PAVIX_RecContext* ctx, const Recording_QueueMsg* record) {
    QC_TRACE(PAVIX_SEV_DBUG, "try push");
    if (ctx->queueLock == nullptr || ctx->ring == nullptr || !ctx->recordsReady) return 255;
    int r;
    for (;;) {
        PAVIX_PG_AcquireLock(ctx->queueLock);
        r = pavix_ts_mediaQ_push(record->data, (uint32_t)record->length, 0, ctx->ring);
        if (r != PAVIX_QUEUE_RET_NO_ROOM) break;
        // The lock must be free during the sleep, or the agent could not pop and the ring would
        // stay full.
        PAVIX_PG_ReleaseLock(ctx->queueLock);
        // Only the agent makes room: without it the ring stays full.
        if (ctx->agentEnded || ctx->agent == nullptr) {
            QC_TRACE(PAVIX_SEV_WARN, "MEDIA QUEUE is FULL and the agent has ended");
            return 255;
        }
        QC_TRACE(PAVIX_SEV_INFO, "MEDIA QUEUE is FULL, need scheduling");
        PAVIX_PG_Sleep(10);
    }
    if (r != PAVIX_QUEUE_RET_SUCCESS) {
        PAVIX_PG_ReleaseLock(ctx->queueLock);
        if (r == PAVIX_QUEUE_RET_VALIDATE_FAILED)
            QC_TRACE(PAVIX_SEV_WARN, "MEDIA QUEUE VALIDATION FAILED: internal queue error");
        else if (r == PAVIX_QUEUE_RET_INTERNAL_ERROR)
            QC_TRACE(PAVIX_SEV_WARN, "MEDIA QUEUE INSERT FAILED: internal queue error");
        else if (r == PAVIX_QUEUE_RET_TOO_BIG)
            QC_TRACE(PAVIX_SEV_WARN, "media data is bigger than whole queue!");
        else
            QC_TRACE(PAVIX_SEV_WARN, "MEDIA QUEUE VALIDATION FAILED: error code: %d", r);
        return 255;
    }
    QC_TRACE(PAVIX_SEV_DBUG, "push done");
    QC_TRACE(PAVIX_SEV_DBUG, "push metadata");
    r = pavix_ts_queue_push(&ctx->records, record);
    PAVIX_PG_ReleaseLock(ctx->queueLock);
    if (r != PAVIX_QUEUE_RET_SUCCESS) {
        QC_TRACE(PAVIX_SEV_WARN, "push failed!");
        return 255;
    }
    QC_TRACE(PAVIX_SEV_DBUG, "push metadata done");
    return 0;
}

// Stamps type and length on a copy of the record, queues it and wakes the agent. Returns 1 on
// success and 0 on failure, unlike Recording_MsgQueueInsert, where 0 is success.
int Recording_QueueSendMsg(PAVIX_RecContext* ctx, int task, const void* message, int length, int type) {
    (void)task;
    const Recording_QueueMsg* in = (const Recording_QueueMsg*)message;
    if (in == nullptr || length <= 0) return 0;
    Recording_QueueMsg rec = *in;
    rec.type = type;
    rec.length = length;
    QC_TRACE(PAVIX_SEV_NONE, "handle %p, rec data addr: %p msg len: %d msg type: %d", (void*)rec.handle,
             (const void*)rec.data, length, type);
    if (Recording_MsgQueueInsert(ctx, &rec) != 0) {
        QC_TRACE(PAVIX_SEV_WARN, "inserting queue failed");
        return 0;
    }
    int s = PAVIX_PG_SetSignal(kAgentTaskId, kSignalName, ctx->agentSignal);
    // The message is already queued, so a failed signal is only logged; the agent finds the
    // message the next time it wakes.
    if (s != 1) QC_TRACE(PAVIX_SEV_WARN, "send signal failed ret: %d", s);
    return 1;
}

// Pops a ring entry and its record as a pair and copies the payload to out->buffer. Returns 0 for
// a message, 255 when there is none or a pop fails, and 254 when the payload is larger than the
// buffer.
int Recording_QueueReceiveMsg(PAVIX_RecContext* ctx, int task, Recording_ReceivedMsg* out) {
    (void)task;
    if (ctx->queueLock == nullptr) return 255;
    PAVIX_PG_AcquireLock(ctx->queueLock);
    pavix_ts_mediaQ_entry e;
    int r = ctx->ring ? pavix_ts_mediaQ_pop(&e, ctx->ring) : PAVIX_QUEUE_RET_INVALID;
    if (r != PAVIX_QUEUE_RET_SUCCESS) {
        if (r == PAVIX_QUEUE_RET_EMPTY)
            QC_TRACE(PAVIX_SEV_NONE, "pop failed, queue is empty");
        else
            QC_TRACE(PAVIX_SEV_WARN, "pop failed with ret: %d", r);
        PAVIX_PG_ReleaseLock(ctx->queueLock);
        return 255;
    }
    QC_TRACE(PAVIX_SEV_NONE, "pop return %d pop data addr: %p pop data len: %u", r, (void*)e.data, e.length);
    Recording_QueueMsg rec;
    if (pavix_ts_queue_pop(&ctx->records, &rec) != PAVIX_QUEUE_RET_SUCCESS) {
        PAVIX_PG_ReleaseLock(ctx->queueLock);
        return 255;
    }
    QC_TRACE(PAVIX_SEV_NONE, "msg buffer size: %d msg data size: %d", (int)out->bufferSize, (int)e.length);
    // Both queues have been popped by now, so refusing a payload here drops that frame alone and
    // leaves the two in step for the next one.
    if (e.length > out->bufferSize) {
        QC_TRACE(PAVIX_SEV_WARN, "buffer small");
        PAVIX_PG_ReleaseLock(ctx->queueLock);
        return 254;
    }
    out->record = rec;
    out->record.length = (int32_t)e.length;
    // Copied while queueLock is held, so no sender can push into the ring while e.data is being
    // read. The receiver must use out->buffer, since record.data is the pointer the sender passed
    // in.
    memcpy(out->buffer, e.data, e.length);
    PAVIX_PG_ReleaseLock(ctx->queueLock);
    return 0;
}

int Recording_SendMsgData(PAVIX_RecContext* ctx, const void* message, int length) {
    return Recording_QueueSendMsg(ctx, kAgentTaskId, message, length, PAVIX_REC_MSG_DATA);
}

// Creates queue, signal and task in that order, because the task uses the first two as soon as it
// runs. Returns 1 on success and 0 on failure.
int Recording_StartAgent(PAVIX_RecContext* ctx) {
    if (Recording_MsgQueueinitialize(ctx) == 0) {
        AG_TRACE(PAVIX_SEV_FATL, " start agent failed because lock creation failed");
        return 0;
    }
    // Cleared before the task exists; done later, it could wipe out the flag of an agent that
    // ended at once.
    ctx->agentEnded = 0;
    ctx->agentSignal = PAVIX_PG_CreateSignal(kSignalName, kAgentTaskId, 0);
    if (ctx->agentSignal == nullptr) {
        AG_TRACE(PAVIX_SEV_FATL, "signal creation failed");
        Recording_MsgQueueTerminate(ctx);
        return 0;
    }
    PAVIX_TaskInitInfo info = {Recording_TaskProcedure, kSignalName, ctx, kAgentTaskId, 0};
    ctx->agent = PAVIX_PG_CreateTask(&info);
    if (ctx->agent == nullptr) {
        AG_TRACE(PAVIX_SEV_FATL, "task creation failed");
        PAVIX_PG_DestroySignal(ctx->agentSignal);
        ctx->agentSignal = nullptr;
        Recording_MsgQueueTerminate(ctx);
        return 0;
    }
    AG_TRACE(PAVIX_SEV_INFO, "start agent success");
    return 1;
}

// Ends the agent and joins it, after which the caller alone touches the queue. Returns 1 in either
// case, also when no agent runs. The second loop gives the agent up to 20 times 10 ms, about 200
// ms, to end; a slower one is waited for by the join.
int Recording_StopAgent(PAVIX_RecContext* ctx) {
    if (ctx->agent == nullptr) {
        AG_TRACE(PAVIX_SEV_FATL, " rec task is null");
        return 1;
    }
    static const uint8_t dummy = 0;
    Recording_QueueMsg stop;
    memset(&stop, 0, sizeof stop);
    // A stop needs a payload of one byte: Recording_QueueSendMsg refuses length 0, and the
    // receiver pops a ring entry for every record.
    stop.data = &dummy;
    stop.one1 = stop.one2 = 1;
    int sent = 0;
    for (int i = 0; i < 20 && !sent && !ctx->agentEnded; i++) {
        sent = Recording_QueueSendMsg(ctx, kAgentTaskId, &stop, 1, PAVIX_REC_MSG_STOP);
        AG_TRACE(PAVIX_SEV_WARN, " rec stop message is sent and returned %d", sent);
        if (!sent) {
            AG_TRACE(PAVIX_SEV_WARN, " wait message send");
            PAVIX_PG_Sleep(10);
        }
    }
    for (int i = 0; i < 20 && !ctx->agentEnded; i++) {
        AG_TRACE(PAVIX_SEV_INFO, " wait message reception");
        PAVIX_PG_Sleep(10);
    }
    // The agent owns the queue until it has read the stop message: keep offering it until it
    // has, so that the task can be joined and nothing is freed under it.
    while (!sent && !ctx->agentEnded) {
        sent = Recording_QueueSendMsg(ctx, kAgentTaskId, &stop, 1, PAVIX_REC_MSG_STOP);
        if (!sent) PAVIX_PG_Sleep(10);
    }
    PAVIX_PG_KillTask(ctx->agent);  // joins the agent
    ctx->agent = nullptr;
    AG_TRACE(PAVIX_SEV_INFO, " rec task killed");
    PAVIX_PG_DestroySignal(ctx->agentSignal);
    ctx->agentSignal = nullptr;
    AG_TRACE(PAVIX_SEV_INFO, " rec signal destroyed");
    // An agent that ended on a failed wait left its queue behind.
    Recording_MsgQueueTerminate(ctx);
    return 1;
}

}  // extern "C"
