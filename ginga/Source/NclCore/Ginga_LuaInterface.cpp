/*
 * Passes the core's Lua calls on to a table of hooks held in one pointer shared by the whole
 * process. Without a table, or with the entry in question null, a call does nothing, and one that
 * has a result returns 0.
 */
#include "NclCore/Ginga_LuaInterface.h"

// Weak: a linked Lua player's own definitions take their place.
namespace {
const GingaLuaHooks* g_hooks = nullptr;
}

// Keeps the pointer and makes no copy, so the table must stay alive while it is set. Null turns
// forwarding off.
void GingaLuaInterface_SetHooks(const GingaLuaHooks* hooks) { g_hooks = hooks; }

// The caller cannot tell a missing hook from a hook that itself returned 0.
__attribute__((weak)) int ThrowLuaFile(const char* filePath, int canvasWidth, int canvasHeight, int left, int top,
                                       int width, int height, int zIndex, uint8_t first, uint8_t last,
                                       _QZGingaTextParam* textParam, GingaGraphicDriver* driver, GingaBase* gingaBase) {
    if (g_hooks && g_hooks->file)
        return g_hooks->file(filePath, canvasWidth, canvasHeight, left, top, width, height, zIndex, first, last,
                             textParam, driver, gingaBase);
    return 0;
}

__attribute__((weak)) void ThrowLuaKeyEvent(int keyEventType, int keyEvent) {
    if (g_hooks && g_hooks->key) g_hooks->key(keyEventType, keyEvent);
}

__attribute__((weak)) int ThrowLuaMouseEvent(int type, int xo, int yo, int x, int y) {
    // Both the table and its entry are tested, so a player may fill in just the hooks it needs.
    return g_hooks && g_hooks->mouse ? g_hooks->mouse(type, xo, yo, x, y) : 0;
}

__attribute__((weak)) void ThrowLuaExitEvent(void) {
    if (g_hooks && g_hooks->exit) g_hooks->exit();
}

__attribute__((weak)) void ThrowLuaChangePositionEvent(int canvasWidth, int canvasHeight, int left, int top, int width,
                                                      int height, int zIndex, GingaGraphicDriver* driver) {
    if (g_hooks && g_hooks->changePosition)
        g_hooks->changePosition(canvasWidth, canvasHeight, left, top, width, height, zIndex, driver);
}
