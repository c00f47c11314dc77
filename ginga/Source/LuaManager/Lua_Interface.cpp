/*
 * Connects the NCL side and the Lua player in both directions. Toward the player, the ThrowLua
 * functions trace their arguments and pass them on, gated by g_bLuaIsWorking: ThrowLuaFile raises
 * it, ThrowLuaExitEvent clears it, and the others return early while it is 0. Toward the NCL core,
 * a script's event is copied to the heap and queued on the base's event handler, so the script's
 * call returns without waiting for it. Each queued event carries the functions that deliver and
 * free it.
 */
#include "LuaManager/Lua_Interface.h"

#include <string.h>

#include "LuaManager/Lua_Player.h"
#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_UserInterface.h"
#include "Porting/GingaDebugPolicy.h"

#define IF_TRACE(...) GINGA_TRACE(GINGA_LUA, __VA_ARGS__)

namespace {

int Orientation(GingaGraphicDriver* g) { return g ? (int)g->screenOrientation : 0; }
intptr_t Handle(GingaGraphicDriver* g) { return g ? g->driverHandle : 0; }

// A script's event for the NCL core. It is run by the player's run-event thread once the Lua
// lock is free: the core takes no lock, and stopping the script's own media must not end the
// script from inside its own handler.
struct LuaNclEvent {
    // Borrowed and not freed by Remove, unlike the three strings, which are the event's own
    // copies.
    GingaBase* base;
    int allStopped;
    char* type;
    char* action;
    char* label;
};

// Null comes back both for a null input and for a failed allocation; Queue tells them apart by
// looking at the source pointer.
char* Copy(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char* c = (char*)GINGA_OS->OS_Malloc(n + 1);
    if (c) memcpy(c, s, n + 1);
    return c;
}

// Queue also uses this on an event that could not be queued, so some of the strings may still be
// null.
void Remove(GingaEvent* e) {
    if (!e) return;
    LuaNclEvent* n = (LuaNclEvent*)e->context;
    if (n) {
        GINGA_OS->OS_Free(n->type);
        GINGA_OS->OS_Free(n->action);
        GINGA_OS->OS_Free(n->label);
        GINGA_OS->OS_Free(n);
    }
    GINGA_OS->OS_Free(e);
}

void Run(uint32_t, void* context) {
    LuaNclEvent* n = (LuaNclEvent*)context;
    if (!n || !n->base) return;
    if (n->allStopped) {
        // Tested again although Event_AllStoppedFromLua has done so, because the event runs later
        // and the callbacks may have changed by then.
        if (n->base->callbacks && n->base->callbacks->slot[0]) n->base->callbacks->slot[0](0);
        return;
    }
    int rc = GingaUI_EventFromLua(n->base, n->type, n->action, n->label, nullptr);
    if (rc != 0) IF_TRACE("EventFromLua / return value( %d ) / Fail !!!!!\n", rc);
}

// base must not be null, which both callers check. Returns 0 once the event is queued and -1 if
// memory or the handler refused it.
int Queue(GingaBase* base, int allStopped, const char* type, const char* action, const char* label) {
    GingaEvent* e = (GingaEvent*)GINGA_OS->OS_Malloc(sizeof(GingaEvent));
    LuaNclEvent* n = (LuaNclEvent*)GINGA_OS->OS_Malloc(sizeof(LuaNclEvent));
    if (!e || !n) {
        GINGA_OS->OS_Free(e);
        GINGA_OS->OS_Free(n);
        return -1;
    }
    memset(e, 0, sizeof(*e));
    memset(n, 0, sizeof(*n));
    n->base = base;
    n->allStopped = allStopped;
    n->type = Copy(type);
    n->action = Copy(action);
    n->label = Copy(label);
    e->context = n;
    e->remove = Remove;
    e->run = Run;
    e->kind = GINGA_EVENT_LUA;
    // AddEvent is reached only when every string that was given has been copied; an all-stopped
    // event has three null strings and passes those tests. If anything fails, the event still
    // belongs to this function and is freed here. After success it must not be touched, as another
    // thread may already be running it.
    if ((type && !n->type) || (action && !n->action) || (label && !n->label) ||
        !GingaEventHandler_AddEvent(base->eventHandler, e)) {
        Remove(e);
        return -1;
    }
    return 0;
}

}  // namespace

int ThrowLuaFile(const char* filePath, int canvasWidth, int canvasHeight, int left, int top, int width, int height,
                 int zIndex, uint8_t first, uint8_t last, _QZGingaTextParam* textParam, GingaGraphicDriver* driver,
                 GingaBase* gingaBase) {
    IF_TRACE("[Ginga / NCL LUA Interface] ThrowLuaFile / _filePath %s, _first %d, _last %d\n",
             filePath ? filePath : "(null)", first, last);
    LuaPlayer_start(filePath, canvasWidth, canvasHeight, left, top, width, height, zIndex, Orientation(driver),
                    Handle(driver), first, last, textParam, gingaBase);
    // Raised after LuaPlayer_start has returned, so on a first start any event that arrives
    // earlier is dropped by the checks below.
    g_bLuaIsWorking.store(1);
    return 0;
}

void ThrowLuaKeyEvent(int keyEventType, int keyEvent) {
    IF_TRACE("[Ginga / NCL LUA Interface] ThrowLuaKeyEvent / _keyEventType %d,  _keyEvent %d\n", keyEventType,
             keyEvent);
    if (!g_bLuaIsWorking.load()) {
        IF_TRACE("[Ginga / NCL LUA Interface] Lua is not working, so just return\n");
        return;
    }
    luaPlayer_userEvent(g_L, keyEventType, keyEvent);
}

int ThrowLuaMouseEvent(int mouseEventType, int xInOriginalWidth, int yInOriginalHeight, int x, int y) {
    IF_TRACE("[Ginga / NCL LUA Interface] ThrowLuaMouseEvent / _mouseEventType %d, _xInOriginalWidth %d, _yInOriginalHeight %d, _x %d, _y %d\n",
             mouseEventType, xInOriginalWidth, yInOriginalHeight, x, y);
    if (!g_bLuaIsWorking.load()) {
        IF_TRACE("[Ginga / NCL LUA Interface] Lua is not working, so just return\n");
        return 0;
    }
    // Only the original-size coordinates reach the player; x and y are just traced.
    return luaPlayer_pointerEvent(g_L, mouseEventType, xInOriginalWidth, yInOriginalHeight);
}

void ThrowLuaExitEvent(void) {
    IF_TRACE("[Ginga / NCL LUA Interface] ThrowLuaExitEvent\n");
    if (!g_bLuaIsWorking.load()) {
        IF_TRACE("[Ginga / NCL LUA Interface] Lua is not working, so just return\n");
        return;
    }
    // The flag stays up until the player has terminated, and a later second call then returns at
    // the check above.
    LuaPlayer_terminate();
    g_bLuaIsWorking.store(0);
}

void ThrowLuaChangePositionEvent(int canvasWidth, int canvasHeight, int left, int top, int width, int height,
                                 int zIndex, GingaGraphicDriver* driver) {
    IF_TRACE("[Ginga / NCL LUA Interface] ThrowLuaChangePositionEvent\n");
    if (!g_bLuaIsWorking.load()) {
        IF_TRACE("[Ginga / NCL LUA Interface] Lua is not working, so just return\n");
        return;
    }
    // A null driver is allowed and gives orientation 0 and handle 0.
    LuaPlayer_setRect(canvasWidth, canvasHeight, left, top, width, height, zIndex, Orientation(driver),
                      Handle(driver));
}

int Event_FromLuaToNcl(GingaBase* gingaBase, const char* type, const char* action, const char* label,
                       const char* name) {
    IF_TRACE("[Ginga / NCL LUA Interface] Event_FromLuaToNcl / _gingaBase 0x%x, _type %s, _action %s, _label %s, _name %s\n",
             (unsigned)(uintptr_t)gingaBase, type ? type : "(null)", action ? action : "(null)",
             label ? label : "(null)", name ? name : "(null)");
    if (!gingaBase) {
        IF_TRACE("FromLuaToNcl / _gingaBase is NULL Error !!!!!\n");
        return -1;
    }
    // name goes no further than the trace, and Run gives the core a null in its place. A 0
    // returned here means queued, not accepted: a failure in the core shows up only in Run's
    // trace.
    return Queue(gingaBase, 0, type, action, label);
}

int Event_AllStoppedFromLua(GingaBase* gingaBase) {
    // With no callback to call, nothing is queued and the caller gets -1.
    if (!gingaBase || !gingaBase->callbacks || !gingaBase->callbacks->slot[0]) return -1;
    return Queue(gingaBase, 1, nullptr, nullptr, nullptr);
}
