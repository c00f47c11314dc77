/*
 * Queues key and pointer events under a mutex and runs them on the thread that calls the drain.
 * Adding packs the input into a heap event that carries its own run and remove functions; the
 * drain takes one event at a time, runs it and removes it, until the queue is empty or force stop
 * is set. Initialize must succeed before events can be added, and Terminate releases those still
 * waiting.
 */
#include "EventHandler/GingaEventHandler.h"

#include "Porting/GingaDebugPolicy.h"

namespace {

void KeyEvent_Run(uint32_t data, void* context) {
    // The input functions are weak symbols, whose address is null when no definition is linked;
    // the event then has no effect.
    if (Tansy_WendrelKeyInput_Process)
        Tansy_WendrelKeyInput_Process((GingaBase*)context, (int)((data >> 8) & 0xFF), (int)(data & 0xFF));
}

// The context is the player, which the event only borrows, so the event record alone is freed.
void KeyEvent_Remove(GingaEvent* event) { GINGA_OS->OS_Free(event); }

void MouseEvent_Run(uint32_t, void* context) {
    GingaMouseEvent* m = (GingaMouseEvent*)context;
    if (!m || !Tansy_WendrelMouseInput_Process) return;
    Tansy_WendrelMouseInput_Process(m->player, m->type, m->x, m->y, m->rotation);
}

void MouseEvent_Remove(GingaEvent* event) {
    if (!event) return;
    // The pointer record goes first, because its address is read from the event.
    GINGA_OS->OS_Free(event->context);
    GINGA_OS->OS_Free(event);
}

GingaEventHandler* HandlerOf(GingaBase* player) {
    return player && GingaBase_GetEventHandler ? GingaBase_GetEventHandler(player) : nullptr;
}

// The lock covers just the dequeue, so a run function can add events without deadlocking on this
// non-recursive mutex.
GingaEvent* TakeNext(GingaEventHandler* h) {
    pthread_mutex_lock(&h->lock);
    GingaEvent* e = (GingaEvent*)h->queue->deQueue(h->queue);
    pthread_mutex_unlock(&h->lock);
    return e;
}

}  // namespace

int GingaEventHandler_Initialize(GingaEventHandler* handler) {
    if (!handler) return 0;
    // The remover lets terminateQueue release events still waiting, together with their pointer
    // records.
    handler->queue = Ginga_DefaultQueue_CreateQueue(GingaEventHandler_EventRemover);
    if (!handler->queue) return 0;
    if (pthread_mutex_init(&handler->lock, nullptr) != 0) {
        handler->queue->terminateQueue(handler->queue);
        handler->queue = nullptr;
        return 0;
    }
    // Terminate touches the mutex only while this is set, so a repeated Terminate skips the
    // destroyed one.
    handler->lockReady = 1;
    handler->running = 0;
    __atomic_store_n(&handler->forceStop, 0, __ATOMIC_SEQ_CST);
    return 1;
}

int GingaEventHandler_Terminate(GingaEventHandler* handler) {
    if (!handler) return 0;
    if (handler->lockReady) pthread_mutex_lock(&handler->lock);
    if (handler->queue) handler->queue->terminateQueue(handler->queue);
    handler->queue = nullptr;
    if (handler->lockReady) {
        pthread_mutex_unlock(&handler->lock);
        pthread_mutex_destroy(&handler->lock);
        handler->lockReady = 0;
    }
    handler->running = 0;
    __atomic_store_n(&handler->forceStop, 0, __ATOMIC_SEQ_CST);
    return 1;
}

// Returns 1 once the queue owns the event; on 0 the caller still owns it and must free it.
int GingaEventHandler_AddEvent(GingaEventHandler* handler, GingaEvent* event) {
    if (!handler || !event || !handler->queue) return 0;
    pthread_mutex_lock(&handler->lock);
    int ok = handler->queue->enQueue(handler->queue, 0, event);
    pthread_mutex_unlock(&handler->lock);
    return ok ? 1 : 0;
}

int GingaEventHandler_TheNumberOfEvent(GingaEventHandler* handler) {
    if (!handler || !handler->queue) return -1;
    pthread_mutex_lock(&handler->lock);
    int n = handler->queue->size(handler->queue);
    pthread_mutex_unlock(&handler->lock);
    return n;
}

int GingaEventHandler_SetForceStop(GingaEventHandler* handler) {
    if (!handler) return 0;
    // The flag stays set until Initialize or Terminate clears it, so later runs discard their
    // events too.
    __atomic_store_n(&handler->forceStop, 1, __ATOMIC_SEQ_CST);
    return 1;
}

void GingaEventHandler_Run(GingaEventHandler* handler) {
    if (!handler || !handler->queue) return;
    handler->running = 1;
    // Checked between events, so an event already running finishes first.
    while (!__atomic_load_n(&handler->forceStop, __ATOMIC_SEQ_CST)) {
        GingaEvent* e = TakeNext(handler);
        if (!e) {
            handler->running = 0;
            return;
        }
        if (e->run) e->run(e->data, e->context);
        if (e->remove) e->remove(e);
    }
    // Whatever still waits is freed without being delivered.
    for (GingaEvent* e = TakeNext(handler); e; e = TakeNext(handler)) {
        GINGA_TRACE(GINGA_CORE, "GingaEventHandler Run / Force Stop Event( %d )\n", e->kind);
        if (e->remove) e->remove(e);
    }
    handler->running = 0;
}

void GingaEventHandler_EventRemover(void* event) {
    GingaEvent* e = (GingaEvent*)event;
    if (e && e->remove) e->remove(e);
}

int KeyEvent_Add(GingaBase* player, int keyEventType, int keyCode) {
    GingaEvent* e = (GingaEvent*)GINGA_OS->OS_Malloc(sizeof(GingaEvent));
    if (!e) {
        GINGA_TRACE(GINGA_CALLTRACE, "KeyEvent Add / eventInfo malloc Fail / Error\n");
        return 0;
    }
    GINGA_OS->OS_Memset(e, 0, sizeof(*e));
    e->context = player;
    e->remove = KeyEvent_Remove;
    e->run = KeyEvent_Run;
    // Type 1 with code 37 gives 0x0125, which KeyEvent_Run splits back into 1 and 37.
    e->data = ((uint32_t)(keyEventType & 0xFF) << 8) | (uint32_t)(keyCode & 0xFF);
    e->kind = GINGA_EVENT_KEY;
    int ok = GingaEventHandler_AddEvent(HandlerOf(player), e);
    // A null player has no handler, so its add fails and the event is freed here.
    if (!ok) KeyEvent_Remove(e);
    return ok;
}

int MouseEvent_Add(GingaBase* player, int pointerEventType, int x, int y, int rotation) {
    GingaEvent* e = (GingaEvent*)GINGA_OS->OS_Malloc(sizeof(GingaEvent));
    if (!e) {
        GINGA_TRACE(GINGA_CALLTRACE, "MouseEvent Add / eventInfo malloc Fail / Error\n");
        return 0;
    }
    GINGA_OS->OS_Memset(e, 0, sizeof(*e));
    GingaMouseEvent* m = (GingaMouseEvent*)GINGA_OS->OS_Malloc(sizeof(GingaMouseEvent));
    if (!m) {
        GINGA_TRACE(GINGA_CALLTRACE, "MouseEvent Add / mouseEventInfo malloc Fail / Error\n");
        GINGA_OS->OS_Free(e);
        return 0;
    }
    GINGA_OS->OS_Memset(m, 0, sizeof(*m));
    m->player = player;
    m->type = (uint8_t)pointerEventType;
    m->x = x;
    m->y = y;
    m->rotation = (uint8_t)rotation;
    e->context = m;
    e->remove = MouseEvent_Remove;
    e->run = MouseEvent_Run;
    e->data = 0;
    e->kind = GINGA_EVENT_POINTER;
    int ok = GingaEventHandler_AddEvent(HandlerOf(player), e);
    // Frees both allocations, as neither reached the queue.
    if (!ok) MouseEvent_Remove(e);
    return ok;
}
