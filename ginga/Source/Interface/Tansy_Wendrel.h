#pragma once
// The player API: thin, null-checked operations on one player object. The glue layer drives the
// process's player through it, and <importNCL> drives the players of imported documents.
#include "NclCore/Ginga_Base.h"
#include "Porting/GingaDriverTables.h"

// Imports nested deeper than this are refused (each one is a whole running player).
enum { WENDREL_MAX_IMPORT_DEPTH = 8 };

GingaBase* Tansy_WendrelCreate(GingaInitInfo* initInfo);
int Tansy_WendrelSetCallback(GingaBase* player, const GingaCallbackTable* callbacks);
int Tansy_WendrelInit(GingaBase* player);
int Tansy_WendrelTerminate(GingaBase* player);
int Tansy_WendrelParseDocument(GingaBase* player, const char* path, int pathLength);
int Tansy_WendrelStart(GingaBase* player);
int Tansy_WendrelStop(GingaBase* player);
int Tansy_WendrelKeyInput(GingaBase* player, int keyEventType, int keyCode, int limit);
int Tansy_WendrelKeyInput_Process(GingaBase* player, int keyEventType, int keyCode);
int Tansy_WendrelMouseInput(GingaBase* player, int pointerEventType, int x, int y, int rotation, int limit);
int Tansy_WendrelMouseInput_Process(GingaBase* player, int pointerEventType, int x, int y, int rotation);
int Tansy_WendrelRedraw(GingaBase* player);
int Tansy_WendrelSetScreenSize(GingaBase* player, int width, int height);
int Tansy_WendrelSetScreenOrientation(GingaBase* player, int orientation);
int Tansy_LuaPlayerTerminate(void);
int Tansy_LuaTcpRsp(const tcpEvent* event);
void Tansy_GingaSwitchOnModuleTrace(int module, int on);
void Tansy_GingaSwitchOnTrace(int on);
void Tansy_GingaRunEvent(GingaBase* player);
void Tansy_GingaRunEventTerminate(GingaBase* player);

// Remaps a pointer position for a rotation selector on a W x H screen (1, 2, 3; others keep it).
void Tansy_WendrelRemapPointer(int rotation, int width, int height, int* x, int* y);

// NCLua player entry points the API reaches (LuaManager/Lua_Player).
int LuaPlayer_terminate(void);
int luaPlayer_tcpEventRsp(const tcpEvent* event);
