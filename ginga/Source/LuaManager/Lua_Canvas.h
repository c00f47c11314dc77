#pragma once
// The NCLua canvas module: "luaplayer.Canvas" objects over the canvas driver's surfaces.
#include "LuaManager/Lua_Runtime.h"

enum { LUA_CANVAS_FONT_SIZE = 20, LUA_CANVAS_PATH_SIZE = 200 };

int luaopen_canvas(lua_State* L);
void lua_createcanvas(lua_State* L, void* surface, int owned, int reserved, int width, int height);
