#pragma once
// The calls through which the NCL core reaches the NCLua player. Until a Lua player is linked
// in, the core's own definitions stand in: they forward to a hook table when one is set (tests,
// tools) and otherwise do nothing.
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

struct GingaLuaHooks {
    int (*file)(const char* filePath, int canvasWidth, int canvasHeight, int left, int top, int width, int height,
                int zIndex, uint8_t first, uint8_t last, _QZGingaTextParam* textParam, GingaGraphicDriver* driver,
                GingaBase* gingaBase);
    void (*key)(int keyEventType, int keyEvent);
    int (*mouse)(int mouseEventType, int xInOriginalWidth, int yInOriginalHeight, int x, int y);
    void (*exit)(void);
    void (*changePosition)(int canvasWidth, int canvasHeight, int left, int top, int width, int height, int zIndex,
                           GingaGraphicDriver* driver);
};
// Hooks for the stand-in definitions; null clears them.
void GingaLuaInterface_SetHooks(const GingaLuaHooks* hooks);
