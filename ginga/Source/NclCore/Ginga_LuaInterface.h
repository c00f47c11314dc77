#pragma once
// The calls through which the NCL core reaches the NCLua player (defined by the player,
// LuaManager/Lua_Interface).
#include <stdint.h>

#include "NclCore/Ginga_GraphicDriver.h"

struct GingaBase;

int ThrowLuaFile(const char* filePath, int canvasWidth, int canvasHeight, int left, int top, int width, int height,
                 int zIndex, uint8_t first, uint8_t last, _QZGingaTextParam* textParam, GingaGraphicDriver* driver,
                 GingaBase* gingaBase);
void ThrowLuaKeyEvent(int keyEventType, int keyEvent);
int ThrowLuaMouseEvent(int mouseEventType, int xInOriginalWidth, int yInOriginalHeight, int x, int y);
void ThrowLuaExitEvent(void);
void ThrowLuaChangePositionEvent(int canvasWidth, int canvasHeight, int left, int top, int width, int height,
                                 int zIndex, GingaGraphicDriver* driver);
