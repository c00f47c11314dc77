#pragma once
// The NCLua event module: the `event` table, its listener lists, the ten-slot timer table with
// its task, and the `qelto` table.
#include <stdint.h>

#include <atomic>

#include "LuaManager/Lua_Runtime.h"
#include "Porting/GingaDriverTables.h"

enum { LUA_TIMER_SLOTS = 10 };

struct LuaTimerRecord {
    lua_State* L;
    int id;          // key of the timer's function (addresses are reused; ids are not)
    int64_t delay;   // milliseconds
    uint32_t start;  // OS tick at creation
    int state;       // 0 created, 1 armed, 2 fired
};

extern LuaTimerRecord* g_timer[LUA_TIMER_SLOTS];
extern void* timerMutex;
extern std::atomic<int> b_timer;
extern std::atomic<int> b_eventTaskStatus;  // 0 no task yet, 1 running, 2 ended
extern _GingaTaskInitInfo* luaEventTask;

int luaopen_event(lua_State* L);
int luaclose_event(lua_State* L);
int luaopen_qelto(lua_State* L);
// Dispatch the event table on the stack top (popped); 1 when a handler took it.
int int_dispatch(lua_State* L);
void int_tcpdispatch(lua_State* L);
void timer_callback(LuaTimerRecord* record);
void timer_free(void);
void* eventtask_func(void* argument);
void stackDump(lua_State* L);
