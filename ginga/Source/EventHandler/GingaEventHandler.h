#pragma once
// The player's event queue: Java threads add key and pointer events, the run-event thread
// drains them; a force-stop flag makes a running drain discard what is left.
#include <pthread.h>
#include <stdint.h>

#include "Util/Ginga_Containers.h"

struct GingaBase;

enum { GINGA_EVENT_POINTER = 1, GINGA_EVENT_KEY = 2, GINGA_EVENT_LUA = 3 };

struct GingaEvent {
    void* context;                          // key: the player; pointer: its GingaMouseEvent
    void (*remove)(GingaEvent* event);      // frees what the event owns
    void (*run)(uint32_t data, void* context);
    uint32_t data;                          // key: (type << 8) | code
    int kind;
};

struct GingaMouseEvent {
    GingaBase* player;
    uint8_t type;  // 0 down, 1 up, 2 move
    int x;
    int y;
    uint8_t rotation;
};

struct GingaEventHandler {
    Ginga_DefaultQueue* queue;
    uint8_t running;
    uint8_t forceStop;  // set by one thread, read by another: __atomic accesses only
    pthread_mutex_t lock;
    uint8_t lockReady;
};

int GingaEventHandler_Initialize(GingaEventHandler* handler);
int GingaEventHandler_Terminate(GingaEventHandler* handler);
int GingaEventHandler_AddEvent(GingaEventHandler* handler, GingaEvent* event);
int GingaEventHandler_TheNumberOfEvent(GingaEventHandler* handler);
int GingaEventHandler_SetForceStop(GingaEventHandler* handler);
void GingaEventHandler_Run(GingaEventHandler* handler);
void GingaEventHandler_EventRemover(void* event);

int KeyEvent_Add(GingaBase* player, int keyEventType, int keyCode);
int MouseEvent_Add(GingaBase* player, int pointerEventType, int x, int y, int rotation);

// Provided by the player object and the player entry; weak so the queue stands on its own.
GingaEventHandler* GingaBase_GetEventHandler(GingaBase* player) __attribute__((weak));
int Tansy_WendrelKeyInput_Process(GingaBase* player, int keyEventType, int keyCode) __attribute__((weak));
int Tansy_WendrelMouseInput_Process(GingaBase* player, int pointerEventType, int x, int y, int rotation)
    __attribute__((weak));
