/*
 * Gives NCLua scripts their event table: posting tcp, sms and ncl events, registering handlers,
 * and one-shot timers. Handlers sit in lists inside an environment table; register and unregister
 * edit a pending copy, which the next dispatch makes active before calling handlers in order until
 * one returns true. A timer has two halves joined by an id: a C record in g_timer under the timer
 * lock, and a Lua function in a registry table. The first timer starts a task that polls the
 * records and runs due functions under the player lock. luaopen_event has to run first, since it
 * stores the environment.
 */
#include "LuaManager/Lua_Event.h"

#include <string.h>

#include "LuaManager/Lua_Interface.h"
#include "LuaManager/Lua_Player.h"
#include "Porting/GingaDebugPolicy.h"

#define EV_TRACE(...) GINGA_TRACE(GINGA_LUA, __VA_ARGS__)

// A null slot is free. Records are added, fired and cancelled under the timer lock; timer_free
// leaves the locking to its caller.
LuaTimerRecord* g_timer[LUA_TIMER_SLOTS];
void* timerMutex = nullptr;
// 1 from just before the task is created until the task ends, its creation fails or timer_free
// runs. l_timer starts a task only when it reads 0 here.
std::atomic<int> b_timer{0};
std::atomic<int> b_eventTaskStatus{0};
_GingaTaskInitInfo* luaEventTask = nullptr;

namespace {

const char kEnv[] = "luaplayer.Event";
const char kTimers[] = "luaplayer.Timers";
// Negative keys of the environment table. A pending key is absent while no change is waiting,
// which tells Dispatch to keep the active list.
enum { ENV_ACTIVE = -3, ENV_PENDING = -4, ENV_ACTIONS = -5, ENV_TCP_PENDING = -6 };

int g_nextTimerId = 0;

GingaEventDriver* Events() { return &g_gingaEventDriver; }

// The mutex is made on first use. Without a create function in the driver table it stays null, and
// locking and unlocking do nothing.
void TimerLock() {
    if (!timerMutex && Events()->eventPG_mutexCreate) timerMutex = Events()->eventPG_mutexCreate();
    if (timerMutex) Events()->eventPG_mutexLock(timerMutex);
}
void TimerUnlock() {
    if (timerMutex) Events()->eventPG_mutexUnlock(timerMutex);
}

// Pushes the module environment (a table: scripts reach it only through getfenv and may have
// emptied it, never replaced it with another type).
void PushEnv(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kEnv);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        // This substitute is not stored in the registry, so it only lets callers index a table and
        // read nil; what is written to it is lost once it is popped.
        lua_newtable(L);
    }
}

// Anything that is not a table counts as an empty list, so callers need no check for a missing
// entry.
int ListLength(lua_State* L, int index) { return lua_istable(L, index) ? (int)lua_objlen(L, index) : 0; }

// Pushes a new table holding the entries of the list at index.
void CopyList(lua_State* L, int index) {
    // Made absolute first, because the pushes below would shift what a negative index refers to.
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    lua_newtable(L);
    int n = ListLength(L, index);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, index, i);
        lua_rawseti(L, -2, i);
    }
}

// Pending list of the given key, made as a copy of the active list when not set; pushed.
void PushPending(lua_State* L, int env, int key) {
    // env must be an absolute index, since values are pushed before it is used again. The table
    // left on the stack is the stored one, so several changes before the next dispatch build up in
    // it.
    lua_rawgeti(L, env, key);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_rawgeti(L, env, ENV_ACTIVE);
    // A copy is edited, not the active list, because Dispatch may be walking that list when a
    // handler calls register or unregister.
    CopyList(L, -1);
    lua_remove(L, -2);
    lua_pushvalue(L, -1);
    lua_rawseti(L, env, key);
}

// table.insert(list, pos, value) for the value on the top (popped); pos is kept within 1..n+1.
void InsertAt(lua_State* L, int list, int pos) {
    int n = ListLength(L, list);
    if (pos < 1) pos = 1;
    if (pos > n + 1) pos = n + 1;
    // Entries move from the end down so that none is overwritten before it is copied. With n = 3
    // and pos = 2, entry 3 goes to 4, entry 2 to 3, and the new value lands in 2; a pos of 9 is
    // first cut to 4.
    for (int i = n; i >= pos; i--) {
        lua_rawgeti(L, list, i);
        lua_rawseti(L, list, i + 1);
    }
    lua_rawseti(L, list, pos);
}

// Expects the event on the stack top and leaves the stack one lower whether or not a handler took
// it. The handlers are called unprotected, so a script error jumps straight out through this
// function.
int Dispatch(lua_State* L, int pendingKey, const char* field) {
    int event = lua_gettop(L);
    PushEnv(L);
    int env = lua_gettop(L);
    lua_rawgeti(L, env, pendingKey);
    if (lua_istable(L, -1)) {
        // The waiting list becomes active before the walk and its key is cleared. A handler that
        // registers or unregisters during the walk therefore starts a new pending list, and the
        // walk itself is not disturbed.
        lua_rawseti(L, env, ENV_ACTIVE);
        lua_pushnil(L);
        lua_rawseti(L, env, pendingKey);
    } else {
        lua_pop(L, 1);
    }
    lua_rawgeti(L, env, ENV_ACTIVE);
    int list = lua_gettop(L);
    int n = ListLength(L, list);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, list, i);
        if (lua_istable(L, -1)) {
            // Both handler kinds share the active list. An entry of the other kind lacks this
            // field, reads as nil and is passed over.
            lua_getfield(L, -1, field);
            if (lua_isfunction(L, -1)) {
                lua_pushvalue(L, event);
                lua_call(L, 1, 1);
                if (lua_toboolean(L, -1)) {
                    lua_settop(L, event - 1);
                    return 1;
                }
            }
        }
        // Drops the entry and the handler's result but keeps the list, so the stack does not grow
        // with the number of handlers.
        lua_settop(L, list);
    }
    lua_settop(L, event - 1);
    return 0;
}

// "field" of the event table as a string, or an argument error naming it.
const char* CheckField(lua_State* L, int table, const char* field) {
    lua_getfield(L, table, field);
    // lua_tostring turns a number into a string in its stack slot, so the type test after it
    // accepts numbers too: port = 80 yields "80". The value is left on the stack to keep the
    // returned pointer valid for the calling C function.
    const char* s = lua_tostring(L, -1);
    if (!s || lua_type(L, -1) != LUA_TSTRING)
        luaL_error(L, "bad argument #2 to 'post' (field '%s' must be a string)", field);
    return s;
}

int l_post(lua_State* L) {
    EV_TRACE("l_post // start\n");
    GingaOSDriver* os = GINGA_OS;
    // post(evt) is short for post("out", evt). Inserting the destination puts the event at index 2
    // in both forms.
    if (lua_gettop(L) == 1) {
        lua_pushliteral(L, "out");
        lua_insert(L, 1);
    }
    const char* destination = luaL_checkstring(L, 1);
    if (os->OS_StrCmp(destination, "in") == 0) {
        luaL_checktype(L, 2, LUA_TTABLE);
        return 0;
    }
    if (os->OS_StrCmp(destination, "out") != 0) {
        EV_TRACE("l_post // end\n");
        return luaL_argerror(L, 1, "possible values are: 'in', 'out'");
    }
    luaL_checktype(L, 2, LUA_TTABLE);
    const char* cls = CheckField(L, 2, "class");
    if (os->OS_StrCmp(cls, "tcp") == 0) {
        const char* type = CheckField(L, 2, "type");
        if (os->OS_StrCmp(type, "connect") == 0) {
            const char* host = CheckField(L, 2, "host");
            const char* port = CheckField(L, 2, "port");
            const char* timeout = CheckField(L, 2, "timeout");
            EV_TRACE("l_post // tcp\n");
            // These strings belong to Lua and are only sure to live until l_post returns and its
            // stack slots go.
            tcpEvent e = {type, host, port, nullptr, nullptr, nullptr, timeout};
            // A driver table without a connect function is handled like an answer of 99: the event
            // goes directly to LuaPlayer_tcpEvent from this call.
            int rc = Events()->eventPG_tcpConnect ? Events()->eventPG_tcpConnect(&e) : 99;
            if (rc == 99) {
                os->OS_Sleep(10);
                LuaPlayer_tcpEvent(L, &e);
            }
        } else if (os->OS_StrCmp(type, "data") == 0) {
            // An empty connection or value passes the field check but is then dropped without an
            // error to the script.
            const char* connection = CheckField(L, 2, "connection");
            const char* value = CheckField(L, 2, "value");
            const char* timeout = CheckField(L, 2, "timeout");
            // Slot 9, tcpSend.
            if (*connection && *value && Events()->eventPG_tcpSend) {
                tcpEvent e = {type, nullptr, nullptr, connection, value, nullptr, timeout};
                Events()->eventPG_tcpSend(&e);
            }
        } else if (os->OS_StrCmp(type, "disconnect") == 0) {
            const char* connection = CheckField(L, 2, "connection");
            tcpEvent e = {type, nullptr, nullptr, connection, nullptr, nullptr, nullptr};
            if (Events()->eventPG_tcpDisconnect) Events()->eventPG_tcpDisconnect(&e);
        } else {
            EV_TRACE("l_post //  invalid type\n");
        }
        return 0;
    }
    if (os->OS_StrCmp(cls, "sms") == 0) {
        EV_TRACE("l_post // sms 1\n");
        const char* to = CheckField(L, 2, "to");
        const char* value = CheckField(L, 2, "value");
        EV_TRACE("l_post // sms 2\n");
        os->OS_Sleep(1);
        if (Events()->eventPG_smsSend) Events()->eventPG_smsSend(to, value);  // slot 11, smsSend
        return 0;
    }
    if (os->OS_StrCmp(cls, "ncl") == 0) {
        const char* type = CheckField(L, 2, "type");
        // Other ncl types are ignored quietly, whereas an unknown class raises an error at the
        // end.
        if (os->OS_StrCmp(type, "presentation") != 0) return 0;
        const char* action = CheckField(L, 2, "action");
        lua_getfield(L, 2, "label");
        const char* label = "";
        // A missing label counts as the empty one; a label that is present must be a string or a
        // number.
        if (!lua_isnil(L, -1)) label = CheckField(L, 2, "label");
        PushEnv(L);
        lua_rawgeti(L, -1, ENV_ACTIONS);
        // The name is looked up in the table built by luaopen_event, where "stop" is 1. A stop
        // with no label becomes an all-stopped event, while stop with label "a" goes to
        // Event_FromLuaToNcl. A name that is not in the table keeps -1 and is still forwarded as
        // text.
        int code = -1;
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, action);
            if (lua_isnumber(L, -1)) code = (int)lua_tointeger(L, -1);
        }
        GingaBase* base = GingaLua_GetGingaBase(L);
        if (code == 1 && !*label) {
            Event_AllStoppedFromLua(base);
        } else {
            Event_FromLuaToNcl(base, "presentation", action, label, nullptr);
        }
        return 0;
    }
    return luaL_error(L, "invalid event class");
}

int l_uptime(lua_State* L) {
    uint32_t now = GINGA_OS->OS_GetTick();
    // Unsigned 32-bit subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0
    // and a tick of 0x10 give 32.
    lua_pushnumber(L, (lua_Number)(uint32_t)(now - (uint32_t)startTime));
    return 1;
}

int l_register(lua_State* L) {
    EV_TRACE("l_register // start\n");
    // Counted before a position is inserted below, so register(f, "x") has nargs 2 and counts as a
    // tcp registration, with position, f and "x" then at 1, 2 and 3. The string is checked for its
    // type; its text is not compared.
    int nargs = lua_gettop(L);
    if (lua_isfunction(L, 1)) {
        PushEnv(L);
        lua_rawgeti(L, -1, ENV_ACTIVE);
        // The default position comes from the active list, but the insert goes into the pending
        // one. If the active list is empty, f and then g registered before a dispatch both get
        // position 1, and g ends up ahead of f.
        int pos = ListLength(L, -1) + 1;
        lua_pop(L, 2);
        lua_pushinteger(L, pos);
        lua_insert(L, 1);
    }
    bool tcp = nargs == 2;
    int pos = (int)luaL_checkinteger(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    if (tcp) luaL_checkstring(L, 3);
    lua_settop(L, tcp ? 3 : 2);
    PushEnv(L);
    int env = lua_gettop(L);
    PushPending(L, env, tcp ? ENV_TCP_PENDING : ENV_PENDING);
    int list = lua_gettop(L);
    lua_newtable(L);
    lua_pushvalue(L, 2);
    lua_setfield(L, -2, tcp ? "__tcphandler" : "__mainhandler");
    InsertAt(L, list, pos);
    if (tcp) b_RegisterTCP = 1;
    EV_TRACE("l_register // end\n");
    return 0;
}

int l_unregister(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    PushEnv(L);
    int env = lua_gettop(L);
    PushPending(L, env, ENV_PENDING);
    int list = lua_gettop(L);
    // Walking backwards means that closing a gap never moves an entry still to be tested, so a
    // function registered twice loses both entries. In {a, f, b} a match at 2 copies b down and
    // clears slot 3. Entries stored under __tcphandler do not match and stay.
    for (int i = ListLength(L, list); i >= 1; i--) {
        lua_rawgeti(L, list, i);
        bool match = false;
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "__mainhandler");
            match = lua_rawequal(L, -1, 1) != 0;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        if (!match) continue;
        int n = ListLength(L, list);
        for (int j = i; j < n; j++) {
            lua_rawgeti(L, list, j + 1);
            lua_rawseti(L, list, j);
        }
        lua_pushnil(L);
        lua_rawseti(L, list, n);
    }
    return 0;
}

// Maps a timer's id to its script function. The registry reference keeps the function from being
// collected while the timer waits.
void PushTimers(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kTimers);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kTimers);
}

int l_cancel(lua_State* L) {
    EV_TRACE("l_cancel // start\n");
    int id = (int)lua_tointeger(L, lua_upvalueindex(2));
    PushTimers(L);
    lua_rawgeti(L, -1, id);
    // An entry still present means the timer has neither fired nor been cancelled, so a second
    // cancel, or one after firing, changes nothing.
    bool pending = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (pending) {
        TimerLock();
        for (int i = 0; i < LUA_TIMER_SLOTS; i++)
            if (g_timer[i] && g_timer[i]->id == id) {
                GINGA_OS->OS_Free(g_timer[i]);
                g_timer[i] = nullptr;
            }
        TimerUnlock();
        lua_pushnil(L);
        lua_rawseti(L, -2, id);
    }
    EV_TRACE("l_cancel // end\n");
    return 0;
}

// Called by l_timer with the timer lock held. The info block has to outlive the task that reads
// it, so it is freed only after status 2 or a failed creation.
bool StartTask() {
    if (b_eventTaskStatus.load() == 2) {
        if (Events()->eventPG_taskKill) Events()->eventPG_taskKill(luaEventTask);
        GINGA_OS->OS_Free(luaEventTask);
        luaEventTask = nullptr;
        b_eventTaskStatus.store(0);
    }
    luaEventTask = (_GingaTaskInitInfo*)GINGA_OS->OS_Malloc(sizeof(_GingaTaskInitInfo));
    if (!luaEventTask || !Events()->eventPG_taskCreate) return false;
    memset(luaEventTask, 0, sizeof(*luaEventTask));
    luaEventTask->entry = eventtask_func;
    luaEventTask->name = "luaplayerEventTask";
    b_timer.store(1);
    // Marked before the thread exists, so a terminate that comes first waits for it.
    b_eventTaskStatus.store(1);
    if (!Events()->eventPG_taskCreate(luaEventTask)) {
        b_timer.store(0);
        b_eventTaskStatus.store(0);
        GINGA_OS->OS_Free(luaEventTask);
        luaEventTask = nullptr;
        return false;
    }
    return true;
}

int l_timer(lua_State* L) {
    EV_TRACE("l_timer // start\n");
    // Both argument checks come before the allocation, because a Lua error jumps out of the
    // function and would leak the record.
    lua_Integer delay = luaL_checkinteger(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    LuaTimerRecord* r = (LuaTimerRecord*)GINGA_OS->OS_Malloc(sizeof(LuaTimerRecord));
    if (!r) return luaL_error(L, "not enough memory");
    memset(r, 0, sizeof(*r));
    // g_L is stored instead of L, which is a different pointer when the script calls from a
    // coroutine; timer_callback compares this field with g_L.
    r->L = g_L;
    r->id = ++g_nextTimerId;
    r->delay = delay < 0 ? 0 : (int64_t)delay;
    r->start = GINGA_OS->OS_GetTick();
    int slot = -1;
    TimerLock();
    for (int i = 0; i < LUA_TIMER_SLOTS; i++)
        if (!g_timer[i]) {
            slot = i;
            break;
        }
    // With all ten slots taken the script gets nil in place of a cancel function, not an error.
    if (slot < 0) {
        TimerUnlock();
        GINGA_OS->OS_Free(r);
        EV_TRACE("l_timer // g_timer is FULL!!!!!\n");
        lua_pushnil(L);
        return 1;
    }
    r->state = 1;
    g_timer[slot] = r;
    int id = r->id;
    if (b_timer.load() == 0) StartTask();
    TimerUnlock();
    // Done after the unlock: these Lua calls can raise a memory error, which would jump past the
    // unlock and leave the mutex held.
    PushTimers(L);
    lua_pushvalue(L, 2);
    lua_rawseti(L, -2, id);
    lua_pop(L, 1);
    lua_pushvalue(L, 2);
    lua_pushinteger(L, id);
    lua_pushcclosure(L, l_cancel, 2);
    EV_TRACE("l_timer // end\n");
    return 1;
}

int l_requestDevice(lua_State*) {
    EV_TRACE("l_requestDevice // called\n");
    return 0;
}

const luaL_Reg kEventFunctions[] = {{"post", l_post},         {"timer", l_timer},           {"uptime", l_uptime},
                                    {"register", l_register}, {"unregister", l_unregister}, {nullptr, nullptr}};
const luaL_Reg kQeltoFunctions[] = {{"requestDevice", l_requestDevice}, {nullptr, nullptr}};

int TimerBody(lua_State* L) {
    // The id travels as a pointer-sized value, packed by timer_callback, so nothing has to be
    // allocated or freed for it.
    int id = (int)(intptr_t)lua_touserdata(L, 1);
    PushTimers(L);
    lua_rawgeti(L, -1, id);
    // A fired timer's function is not kept: its cancel function then finds nothing to do.
    lua_pushnil(L);
    // With the nil on top, -3 is the timers table. The function's own stack slot keeps it alive
    // after the entry is gone.
    lua_rawseti(L, -3, id);
    if (lua_isfunction(L, -1)) {
        // Garbage collection is switched on for the script's function and off again once it
        // returns.
        lua_gc(L, LUA_GCRESTART, 0);
        lua_call(L, 0, 0);
        lua_gc(L, LUA_GCSTOP, 0);
    }
    return 0;
}

}  // namespace

int luaopen_event(lua_State* L) {
    EV_TRACE("luaopen_event // start\n");
    lua_newtable(L);
    lua_newtable(L);
    lua_rawseti(L, -2, ENV_ACTIVE);
    lua_newtable(L);
    static const char* const kActions[] = {"start", "stop", "pause", "resume", "abort"};
    // Each value is the name's array position, from start 0 to abort 4. l_post relies on stop
    // being 1, so the order matters.
    for (int i = 0; i < 5; i++) {
        lua_pushinteger(L, i);
        lua_setfield(L, -2, kActions[i]);
    }
    lua_rawseti(L, -2, ENV_ACTIONS);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kEnv);
    // Functions made by a C function inherit its environment, so this has to come before
    // luaL_register for post, register and the rest to get the table. The registry reference lets
    // PushEnv find the same table from any caller.
    lua_replace(L, LUA_ENVIRONINDEX);
    EV_TRACE("luaopen_event // call // luaL_register \n");
    luaL_register(L, "event", kEventFunctions);
    EV_TRACE("luaopen_event // end\n");
    return 1;
}

int luaclose_event(lua_State*) { return 1; }

int luaopen_qelto(lua_State* L) {
    EV_TRACE("luaopen_qelto // start\n");
    luaL_register(L, "qelto", kQeltoFunctions);
    EV_TRACE("luaopen_qelto // end\n");
    return 1;
}

int int_dispatch(lua_State* L) {
    EV_TRACE("int_dispatch // start\n");
    int taken = Dispatch(L, ENV_PENDING, "__mainhandler");
    if (taken) EV_TRACE("int_dispatch // handler found\n");
    else EV_TRACE("int_dispatch // end\n");
    return taken;
}

void int_tcpdispatch(lua_State* L) {
    EV_TRACE("int_tcpdispatch \n");
    Dispatch(L, ENV_TCP_PENDING, "__tcphandler");
}

// Expects a record that eventtask_func has moved to state 2. The slots are searched by pointer
// before record is read, so a record that is no longer in a slot is not dereferenced.
void timer_callback(LuaTimerRecord* record) {
    if (b_cancel.load() == 1 || !record) return;
    TimerLock();
    int slot = -1;
    for (int i = 0; i < LUA_TIMER_SLOTS; i++)
        if (g_timer[i] == record) slot = i;
    if (slot < 0 || record->state != 2) {
        TimerUnlock();
        return;
    }
    // Copied out because the record is freed before the script runs. Emptying the slot first lets
    // the function start a new timer even if the table was full, and the released lock can be
    // taken again by its timer and cancel calls.
    lua_State* L = record->L;
    int id = record->id;
    GINGA_OS->OS_Free(record);
    g_timer[slot] = nullptr;
    TimerUnlock();
    // A record of a state that has since been replaced is dropped.
    if (L && L == g_L) GingaLua_Protected(L, TimerBody, (void*)(intptr_t)id);
}

// Takes no lock itself; eventtask_func holds it around the call. Only the C records go, while the
// script functions stay in the registry table.
void timer_free(void) {
    EV_TRACE("timer_free // start\n");
    for (int i = 0; i < LUA_TIMER_SLOTS; i++) {
        GINGA_OS->OS_Free(g_timer[i]);
        g_timer[i] = nullptr;
    }
    b_timer.store(0);
    EV_TRACE("timer_free // end\n");
}

void* eventtask_func(void*) {
    EV_TRACE("eventtask_func // start\n");
    b_eventTaskStatus.store(1);
    // Taking and dropping the lock makes the new task wait until l_timer, which started it under
    // this lock, has finished with the slot table.
    TimerLock();
    TimerUnlock();
    bool running = true;
    while (running) {
        GINGA_OS->OS_Sleep(10);
        LuaPlayer_Lock();
        for (int i = 0; i < LUA_TIMER_SLOTS; i++) {
            // Tested for each slot, so a cancel that arrives during one timer's function ends the
            // pass before the next timer fires.
            if (b_cancel.load() == 1) {
                TimerLock();
                timer_free();
                TimerUnlock();
                running = false;
                break;
            }
            TimerLock();
            LuaTimerRecord* r = g_timer[i];
            // The tick difference is cut to 32 bits before it is widened, so it is never negative
            // and survives a wrap: start 0xFFFFFFF6 and tick 0x0A give 20, which is due for any
            // delay up to 20.
            bool due = r && r->state == 1 && (int64_t)(uint32_t)(GINGA_OS->OS_GetTick() - r->start) >= r->delay;
            if (due) r->state = 2;
            TimerUnlock();
            // Called after the unlock, since timer_callback takes the timer lock itself.
            if (due) timer_callback(r);
        }
        LuaPlayer_Unlock();
    }
    b_timer.store(0);
    _GingaTaskInitInfo* task = luaEventTask;
    if (task && task->endCallback) task->endCallback();
    EV_TRACE("eventtask_func // end\n");
    // Stored last: from here on StartTask may free luaEventTask, which the lines above still use.
    b_eventTaskStatus.store(2);
    return nullptr;
}

void stackDump(lua_State* L) {
    int top = lua_gettop(L);
    for (int i = 1; i <= top; i++) {
        switch (lua_type(L, i)) {
            // lua_tostring is kept to real strings; on a number it would change the very stack
            // slot being inspected.
            case LUA_TSTRING: GINGA_TRACE(GINGA_TEST, "i = %d, TSTRING = %s \n", i, lua_tostring(L, i)); break;
            case LUA_TFUNCTION:
                GINGA_TRACE(GINGA_TEST, "i = %d, LUA_TFUNCTION = %x \n", i, (unsigned)(uintptr_t)lua_topointer(L, i));
                break;
            case LUA_TNUMBER: GINGA_TRACE(GINGA_TEST, "i = %d, TNUMBER = %d \n", i, (int)lua_tointeger(L, i)); break;
            default: GINGA_TRACE(GINGA_TEST, "i = %d, DEFAULT = %s \n", i, luaL_typename(L, i)); break;
        }
    }
}
