/*
 * Keeps a queue of event records and runs them one by one on whichever thread asks for it.
 * Producers add a record under the queue lock; a runner takes it out under the same lock, runs it
 * under the data lock, then frees it through its own remove callback after releasing both. A run
 * can therefore queue further events. Initialize must succeed first, since a handler without a
 * queue refuses to add or run.
 */
#include "event/EventHandler.h"

#include "os/DebugPolicy.h"

namespace {

EventInfo* Take(EventHandler* handler, OSDriver* os) {
    os->AcquireLock(handler->queueLock);
    // Null means there is nothing left, which the loops below take as their end.
    EventInfo* event = (EventInfo*)handler->queue->DeQueue(handler->queue);
    os->ReleaseLock(handler->queueLock);
    return event;
}

void RunLocked(EventHandler* handler, EventInfo* event, OSDriver* os) {
    // An event without a run callback is skipped without taking the lock; the caller still frees
    // it.
    if (!event->run) return;
    os->AcquireLock(handler->dataLock);
    event->run(event->argument, event->data);
    os->ReleaseLock(handler->dataLock);
}

}  // namespace

void EventHandler_EventRemover(void* item) {
    EventInfo* event = (EventInfo*)item;
    if (event && event->remove) event->remove(event);
}

int EventHandler_Initialize(EventHandler* handler) {
    if (!handler) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    handler->queue = DefaultQueue_CreateQueue(EventHandler_EventRemover);
    handler->queueLock = os->CreateLock();
    // Recursive, so that a callback made from a run may call a reader on the same thread.
    handler->dataLock = os->CreateRecursiveLock ? os->CreateRecursiveLock() : os->CreateLock();
    if (!handler->queue || !handler->queueLock || !handler->dataLock) {
        // Undo whatever was made, then clear the fields so that later calls find no queue and
        // return early.
        if (handler->queue) handler->queue->TerminateQueue(handler->queue);
        os->DestroyLock(handler->queueLock);
        os->DestroyLock(handler->dataLock);
        handler->queue = nullptr;
        handler->queueLock = nullptr;
        handler->dataLock = nullptr;
        return 0;
    }
    return 1;
}

// Takes neither lock, so other threads must be done with the handler before this call.
int EventHandler_Terminate(EventHandler* handler) {
    if (!handler) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    if (handler->queue) handler->queue->TerminateQueue(handler->queue);
    handler->queue = nullptr;
    os->DestroyLock(handler->queueLock);
    os->DestroyLock(handler->dataLock);
    handler->queueLock = nullptr;
    handler->dataLock = nullptr;
    return 1;
}

// On 1 the handler owns the event and may free it at once; on 0 it stays the caller's to free.
int EventHandler_AddEvent(EventHandler* handler, EventInfo* event) {
    if (!handler || !event || !handler->queue) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    os->AcquireLock(handler->queueLock);
    int ok = handler->queue->EnQueue(handler->queue, 0, event);
    os->ReleaseLock(handler->queueLock);
    return ok ? 1 : 0;
}

void EventHandler_Run(EventHandler* handler) {
    if (!handler || !handler->queue) return;
    OSDriver* os = TansyBase_GetOSDriver();
    // The limit lets the event thread look at its stop flag between passes: 50 waiting events take
    // three passes, of 20, 20 and 10.
    for (int i = 0; i < EVENT_HANDLER_EVENTS_PER_PASS; i++) {
        EventInfo* event = Take(handler, os);
        if (!event) break;
        RunLocked(handler, event, os);
        if (event->remove) event->remove(event);
    }
}

int EventHandler_RunWithOutStartService(EventHandler* handler) {
    if (!handler || !handler->queue) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    EventInfo* event;
    // There is no limit here, so events added by the runs are drained too.
    while ((event = Take(handler, os)) != nullptr) {
        DebugPolicy_Trace(QE_BASE, "", 0, "EventHandler RunWithOutStartService / Remain Event %d\n", (int)event->type);
        if (event->type != EVENT_SERVICE_START) RunLocked(handler, event, os);
        if (event->remove) event->remove(event);
    }
    return 1;
}

int EventHandler_Flushing(EventHandler* handler) {
    if (!handler || !handler->queue) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    EventInfo* event;
    while ((event = Take(handler, os)) != nullptr) {
        DebugPolicy_Trace(QE_BASE, "", 0, "EventHandler Flushing / Remain Event %d\n", (int)event->type);
        if (event->remove) event->remove(event);
    }
    return 1;
}

// -1 means no queue, 0 an empty one; the count may be stale once the lock is released.
int EventHandler_TheNumberOfEvent(EventHandler* handler) {
    if (!handler || !handler->queue) return -1;
    OSDriver* os = TansyBase_GetOSDriver();
    os->AcquireLock(handler->queueLock);
    int n = (int)handler->queue->Size(handler->queue);
    os->ReleaseLock(handler->queueLock);
    return n;
}

void EventHandler_AcquireDataLock(EventHandler* handler) {
    if (handler) TansyBase_GetOSDriver()->AcquireLock(handler->dataLock);
}

void EventHandler_ReleaseDataLock(EventHandler* handler) {
    if (handler) TansyBase_GetOSDriver()->ReleaseLock(handler->dataLock);
}

void Tansy_RunEvent(void) { EventHandler_Run(TansyBase_GetEventHandler()); }
