#pragma once
// The NCLua player: the one Lua state of the library, the script's main surface, the Lua lock
// that every entry into the script holds, and the key, pointer and network input turned into
// Lua events.
#include <stdint.h>

#include <atomic>

#include "LuaManager/Lua_Runtime.h"
#include "Porting/GingaDriverTables.h"

struct GingaBase;

enum { LUA_PLAYER_PATH_SIZE = 200 };

extern lua_State* g_L;
extern void* g_mutexHandle;  // created by the first start, kept for the process lifetime
extern std::atomic<int> b_cancel;
extern int b_RegisterTCP;
extern std::atomic<int> g_bLuaIsWorking;
extern char path[LUA_PLAYER_PATH_SIZE];
extern int pathLength;
extern uint64_t startTime;

int LuaPlayer_start(const char* filePath, int canvasWidth, int canvasHeight, int left, int top, int width,
                    int height, int zIndex, int orientation, intptr_t graphicHandle, uint8_t first, uint8_t last,
                    _QZGingaTextParam* textParam, GingaBase* gingaBase);
int LuaPlayer_terminate(void);
int LuaPlayer_setRect(int canvasWidth, int canvasHeight, int left, int top, int width, int height, int zIndex,
                      int orientation, intptr_t graphicHandle);
void luaPlayer_post(lua_State* L, int action);
void luaPlayer_play(lua_State* L);
void luaPlayer_stop(lua_State* L);
void luaPlayer_pause(lua_State* L);
void luaPlayer_resume(lua_State* L);
void luaPlayer_abort(lua_State* L);
void luaPlayer_userEvent(lua_State* state, int type, int key);
int luaPlayer_pointerEvent(lua_State* state, int type, int x, int y);
int luaPlayer_tcpEventRsp(const tcpEvent* event);
void LuaPlayer_tcpEvent(lua_State* L, const tcpEvent* event);
// Directory part of the script path (shorter than LUA_PLAYER_PATH_SIZE); -1 when it does not fit.
int SavePath(const char* filePath);
const char* GetPath(int* length);

// The Lua lock, for the event module's timer task.
void LuaPlayer_Lock(void);
void LuaPlayer_Unlock(void);
