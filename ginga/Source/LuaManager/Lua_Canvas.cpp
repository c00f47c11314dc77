/*
 * Gives Lua scripts a canvas object whose methods store drawing attributes and pass drawing calls
 * on to the host's canvas driver. luaopen_canvas registers the metatable and has to run before
 * lua_createcanvas, which wraps a surface in userdata; a script can then make further canvases by
 * calling new on one it already has. Methods first check their receiver, then read arguments,
 * update the stored fields and forward to the driver if there is a surface and the driver fills
 * that slot. A surface made by new counts against the script's memory cap from creation until the
 * collector hook gives the share back.
 */
#include "LuaManager/Lua_Canvas.h"

#include <limits.h>
#include <string.h>

#include "LuaManager/Lua_Player.h"
#include "Porting/GingaDebugPolicy.h"

#define CANVAS_TRACE(...) GINGA_TRACE(GINGA_LUA, __VA_ARGS__)

namespace {

const char kCanvas[] = "luaplayer.Canvas";

// Starts out zeroed in lua_createcanvas, so the getters return 0 for an attribute that has not
// been set, scale included.
struct LuaCanvas {
    // Null when there is nothing to draw on; SURFACE_CALL then skips the driver, while the
    // attributes can still be read and set.
    void* surface;
    int width, height;
    // Non-zero when l_gc has to free the surface; otherwise it belongs to whoever passed it in.
    int owned;
    float scaleX, scaleY;
    int flipVertical, flipHorizontal;
    int rotation;
    int red, green, blue, alpha;
    int cropX, cropY, cropWidth, cropHeight;
    // Set by the first attrCrop call and not cleared again, so from then on compose uses the crop
    // of this canvas as source.
    int cropSet;
    int clipX, clipY, clipWidth, clipHeight;
    char fontFace[LUA_CANVAS_FONT_SIZE];
    int fontSize;
    char fontStyle[LUA_CANVAS_FONT_SIZE];
    size_t reserved;  // bytes of the state's memory cap the surface holds
};

// Sizes a surface may have: a side of the largest screens' textures at most; the pixels (four
// bytes each) and a fixed share for the host's surface object count against the script's
// memory cap, which so bounds how many canvases live at once.
const int kMaxSide = 8192;
const size_t kBytesPerPixel = 4;
const size_t kSurfaceOverhead = 16 << 10;

// A NaN fails both comparisons and is refused. The test comes before the cast to int, which is
// undefined for values outside the int range.
bool SideFits(lua_Number n) { return n >= 1 && n <= kMaxSide; }

GingaCanvasDriver* Driver() { return TansyBase_GingaGetCanvasDriver(); }

// Raises a Lua error for anything but a canvas, so the callers use the result without a null test.
LuaCanvas* Check(lua_State* L, int index = 1) { return (LuaCanvas*)luaL_checkudata(L, index, kCanvas); }

int Int(lua_State* L, int index) { return (int)luaL_checkinteger(L, index); }

// A surface the driver could not make is drawn on by nobody.
#define SURFACE_CALL(c, slot, ...)                                         \
    do {                                                                   \
        if ((c)->surface && Driver()->slot) Driver()->slot(__VA_ARGS__);   \
    } while (0)

// Cuts the text to the field size and ends it with a zero byte; a longer name is shortened without
// an error.
void CopyText(char* out, const char* text) {
    size_t n = strlen(text);
    if (n > LUA_CANVAS_FONT_SIZE - 1) n = LUA_CANVAS_FONT_SIZE - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// "fill" 1, "frame" 0, otherwise -1 (exact, case-sensitive).
int Mode(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) return -1;
    // luaopen_canvas keeps the two mode names in the environment table shared by the methods,
    // "fill" under -3 and "frame" under -4. Lua compares them there as its own strings, embedded
    // zeros included.
    lua_rawgeti(L, LUA_ENVIRONINDEX, -3);
    int fill = lua_rawequal(L, index, -1);
    lua_pop(L, 1);
    if (fill) return 1;
    lua_rawgeti(L, LUA_ENVIRONINDEX, -4);
    int frame = lua_rawequal(L, index, -1);
    lua_pop(L, 1);
    return frame ? 0 : -1;
}

int NotSupported(lua_State* L) {
    Check(L);
    return luaL_error(L, "not supported");
}

// Counts a new surface against the memory cap; one that does not fit is freed and the script
// gets the memory error any allocation past the cap gives.
void Reserve(lua_State* L, LuaCanvas* c, void* surface, int w, int h) {
    // For 1280 by 720 this is 921600 * 4 + 16384 = 3702784 bytes. Sides of at most 8192 keep the
    // pixel part at 268435456 or below.
    size_t bytes = (size_t)w * (size_t)h * kBytesPerPixel + kSurfaceOverhead;
    if (GingaLua_Reserve(L, bytes) != 0) {
        // Has to come before luaL_error, which does not return: the canvas does not hold the
        // surface yet, so its collector hook would not free it.
        if (surface && Driver()->CanvasPG_freeSurface) Driver()->CanvasPG_freeSurface(surface);
        GINGA_REFUSE(GINGA_LUA, "[Lua] canvas:new( %d, %d ) refused: over the script's memory limit( %s ) / Error\n", w,
                    h, LUA_MAX_MEMORY_ENV);
        luaL_error(L, "not enough memory for a %dx%d canvas", w, h);
    }
    // Surface and reservation are stored together after the reservation has succeeded, so l_gc
    // gives back exactly what was counted.
    c->surface = surface;
    c->reserved = bytes;
}

int l_new(lua_State* L) {
    Check(L);
    CANVAS_TRACE("[Lua] luaPlayer // l_new // start \n");
    void* surface = nullptr;
    int w = 0, h = 0;
    // Tests the actual type, so a string of digits is taken as an image path and not as a width.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_Number nw = luaL_checknumber(L, 2), nh = luaL_checknumber(L, 3);
        // A size no screen can show is never asked of the host: the canvas of a surface that
        // could not be made, as a failed creation gives.
        if (!SideFits(nw) || !SideFits(nh)) {
            GINGA_REFUSE(GINGA_LUA, "[Lua] canvas:new( %.14g, %.14g ) refused: each side must be 1 to %d / Error\n", nw,
                        nh, kMaxSide);
            lua_createcanvas(L, nullptr, 1, 0, 0, 0);
            return 1;
        }
        // Fractions are dropped: 100.7 becomes 100.
        w = (int)nw;
        h = (int)nh;
        // The userdata exists before anything is reserved or created, so an error in its
        // allocation cannot strand a surface. From here on the collector hook cleans up what the
        // canvas holds.
        lua_createcanvas(L, nullptr, 1, 0, w, h);
        LuaCanvas* c = Check(L, -1);
        if (Driver()->CanvasPG_CreateSurfaceBySize) {
            // Counted before the host makes it, so a refused one is never made.
            Reserve(L, c, nullptr, w, h);
            c->surface = Driver()->CanvasPG_CreateSurfaceBySize(w, h, 0, 0, 0, 0, 0, 0, 0);
        }
        CANVAS_TRACE("[Lua] luaPlayer // l_new // end \n");
        return 1;
    } else if (lua_type(L, 2) == LUA_TSTRING) {
        const char* image = lua_tostring(L, 2);
        CANVAS_TRACE("[Lua] LuaPlayer // LuaCanvas.c //l_new \\ image_path = %s\n", image);
        int dirLength = 0;
        const char* dir = GetPath(&dirLength);
        char full[LUA_CANVAS_PATH_SIZE];
        size_t n = strlen(image);
        // The >= keeps one byte for the terminating zero, which the second copy brings along with
        // n + 1. Directory and image name are joined as they are, with no separator added.
        if ((size_t)dirLength + n >= sizeof(full)) return luaL_argerror(L, 2, "image path too long");
        memcpy(full, dir, (size_t)dirLength);
        memcpy(full + dirLength, image, n + 1);
        // The image is read by the host: it must lie inside the document like every script path.
        char resolved[PATH_MAX];
        if (GingaLua_ResolvePath(full, 0, resolved, sizeof(resolved)) != 0)
            return luaL_argerror(L, 2, "image path outside the document");
        CANVAS_TRACE("[Lua] LuaPlayer // LuaCanvas.c //l_new \\ path = %s\n", resolved);
        // As in the size branch, made before the surface: a memory error at this point would leave
        // a finished surface without an owner.
        lua_createcanvas(L, nullptr, 1, 0, 0, 0);
        LuaCanvas* c = Check(L, -1);
        if (Driver()->CanvasPG_CreateSurfaceByPath) surface = Driver()->CanvasPG_CreateSurfaceByPath(resolved, &w, &h);
        // The size of an image is known only after the host has loaded it, so one that does not
        // fit is freed here and the script gets an empty canvas of size 0 by 0.
        if (surface && (!SideFits(w) || !SideFits(h))) {
            GINGA_REFUSE(GINGA_LUA, "[Lua] canvas:new( %s ) refused: an image of %dx%d, each side must be 1 to %d / Error\n",
                        image, w, h, kMaxSide);
            if (Driver()->CanvasPG_freeSurface) Driver()->CanvasPG_freeSurface(surface);
            surface = nullptr;
            w = h = 0;
        }
        // Sets c->surface as well; without a surface nothing is counted.
        if (surface) Reserve(L, c, surface, w, h);
        c->width = w;
        c->height = h;
        CANVAS_TRACE("[Lua] luaPlayer // l_new // end \n");
        return 1;
    } else {
        return luaL_argerror(L, 2, "number or string expected");
    }
}

// The opacity goes straight to the driver and is not kept in the canvas, so there is no form that
// reads it back.
int l_attrOpacity(lua_State* L) {
    LuaCanvas* c = Check(L);
    int opacity = Int(L, 2);
    SURFACE_CALL(c, CanvasPG_setOpacity, c->surface, opacity);
    return 0;
}

int l_attrSize(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) > 1) {
        CANVAS_TRACE("[Lua] LuaPlayer // LuaCanvas.c //l_attrSize  //  return error end \n");
        return luaL_error(L, "not supported");
    }
    lua_pushinteger(L, c->width);
    lua_pushinteger(L, c->height);
    return 2;
}

struct NamedColor {
    const char* name;
    int r, g, b;
};
const NamedColor kColors[] = {{"white", 255, 255, 255}, {"gray", 192, 192, 192}, {"maroon", 128, 0, 0},
                              {"fuchsia", 255, 0, 255}, {"purple", 128, 0, 128}, {"lime", 0, 255, 0},
                              {"red", 255, 0, 0},       {"green", 0, 128, 0},    {"olive", 128, 128, 0},
                              {"navy", 0, 0, 128},      {"aqua", 0, 255, 255},   {"teal", 0, 128, 128},
                              {"yellow", 255, 255, 0},  {"blue", 0, 0, 255}};

int l_attrColor(lua_State* L) {
    LuaCanvas* c = Check(L);
    int top = lua_gettop(L);
    if (top == 1) {
        lua_pushinteger(L, c->red);
        lua_pushinteger(L, c->green);
        lua_pushinteger(L, c->blue);
        lua_pushinteger(L, c->alpha);
        return 4;
    }
    // The last argument decides the form: a number means red, green, blue and alpha, anything else
    // a colour name.
    if (lua_type(L, top) == LUA_TNUMBER) {
        // All four are read before the first is stored, so a bad argument leaves the old colour in
        // place.
        int r = Int(L, 2), g = Int(L, 3), b = Int(L, 4), a = Int(L, 5);
        c->red = r;
        c->green = g;
        c->blue = b;
        c->alpha = a;
    } else {
        const char* name = luaL_checkstring(L, top);
        GINGA_OS->OS_Printf("[Lua] LuaPlayer // LuaCanvas.c //l_attrColor  //  text_color = %s", name);
        // A name that is not in the table leaves black. The named form always makes the colour
        // opaque, with alpha 255.
        c->red = c->green = c->blue = 0;
        for (const NamedColor& n : kColors)
            if (GINGA_OS->OS_StrCmp(name, n.name) == 0) {
                c->red = n.r;
                c->green = n.g;
                c->blue = n.b;
                break;
            }
        c->alpha = 255;
    }
    SURFACE_CALL(c, CanvasPG_setColor, c->surface, c->red, c->green, c->blue, c->alpha);
    return 0;
}

int l_attrFont(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushstring(L, c->fontFace);
        lua_pushinteger(L, c->fontSize);
        lua_pushstring(L, c->fontStyle);
        return 3;
    }
    // The arguments are checked before any field changes, so an error keeps the previous font.
    const char* face = luaL_checkstring(L, 2);
    int size = Int(L, 3);
    const char* style = luaL_optstring(L, 4, "normal");
    CopyText(c->fontFace, face);
    c->fontSize = size;
    CopyText(c->fontStyle, style);
    SURFACE_CALL(c, CanvasPG_setFont, c->surface, c->fontFace, c->fontSize, c->fontStyle);
    return 0;
}

int Rect4(lua_State* L, int* x, int* y, int* w, int* h) {
    *x = Int(L, 2);
    *y = Int(L, 3);
    *w = Int(L, 4);
    *h = Int(L, 5);
    return 0;
}

// Not sent to the driver: the rectangle is applied when this canvas is the source in l_compose.
// The clip of l_attrClip, by contrast, goes to the driver of the canvas drawn on.
int l_attrCrop(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushinteger(L, c->cropX);
        lua_pushinteger(L, c->cropY);
        lua_pushinteger(L, c->cropWidth);
        lua_pushinteger(L, c->cropHeight);
        return 4;
    }
    Rect4(L, &c->cropX, &c->cropY, &c->cropWidth, &c->cropHeight);
    c->cropSet = 1;
    return 0;
}

int l_attrClip(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushinteger(L, c->clipX);
        lua_pushinteger(L, c->clipY);
        lua_pushinteger(L, c->clipWidth);
        lua_pushinteger(L, c->clipHeight);
        return 4;
    }
    Rect4(L, &c->clipX, &c->clipY, &c->clipWidth, &c->clipHeight);
    SURFACE_CALL(c, CanvasPG_SetClip, c->surface, c->clipX, c->clipY, c->clipWidth, c->clipHeight);
    return 0;
}

int l_drawLine(lua_State* L) {
    LuaCanvas* c = Check(L);
    int x1 = Int(L, 2), y1 = Int(L, 3), x2 = Int(L, 4), y2 = Int(L, 5);
    SURFACE_CALL(c, CanvasPG_DrawLine, c->surface, x1, y1, x2, y2);
    return 0;
}

int l_drawRect(lua_State* L) {
    LuaCanvas* c = Check(L);
    int fill = Mode(L, 2);
    if (fill < 0) return luaL_argerror(L, 2, "invalid mode");
    int x = Int(L, 3), y = Int(L, 4), w = Int(L, 5), h = Int(L, 6);
    SURFACE_CALL(c, CanvasPG_DrawRect, c->surface, fill, x, y, w, h);
    return 0;
}

int l_drawRoundRect(lua_State* L) {
    LuaCanvas* c = Check(L);
    int fill = Mode(L, 2);
    if (fill < 0) return luaL_argerror(L, 2, "invalid mode");
    int x = Int(L, 3), y = Int(L, 4), w = Int(L, 5), h = Int(L, 6), aw = Int(L, 7), ah = Int(L, 8);
    SURFACE_CALL(c, CanvasPG_DrawRoundRect, c->surface, fill, x, y, w, h, aw, ah);
    return 0;
}

int l_drawText(lua_State* L) {
    LuaCanvas* c = Check(L);
    int x = Int(L, 2), y = Int(L, 3);
    const char* text = luaL_checkstring(L, 4);
    SURFACE_CALL(c, CanvasPG_DrawText, c->surface, x, y, text);
    return 0;
}

int l_flush(lua_State* L) {
    LuaCanvas* c = Check(L);
    SURFACE_CALL(c, CanvasPG_Flush, c->surface, 0);
    return 0;
}

int l_clear(lua_State* L) {
    LuaCanvas* c = Check(L);
    // Without arguments the driver gets a rectangle of zeros.
    int x = 0, y = 0, w = 0, h = 0;
    if (lua_gettop(L) > 1) Rect4(L, &x, &y, &w, &h);
    SURFACE_CALL(c, CanvasPG_Clear, c->surface, x, y, w, h, 0);
    return 0;
}

// The canvas called on is the target and argument 4 the source. A crop set on the source takes
// precedence over a rectangle in the arguments, which counts only when all four values are there,
// making 8 arguments with the receiver.
int l_compose(lua_State* L) {
    LuaCanvas* c = Check(L);
    int x = Int(L, 2), y = Int(L, 3);
    LuaCanvas* src = Check(L, 4);
    if (!src->surface) return 0;
    if (src->cropSet) {
        SURFACE_CALL(c, CanvasPG_Compose_Crop, c->surface, src->surface, x, y, src->cropX, src->cropY,
                     src->cropWidth, src->cropHeight);
    } else if (lua_gettop(L) < 8) {
        SURFACE_CALL(c, CanvasPG_Compose, c->surface, src->surface, x, y);
    } else {
        int sx = Int(L, 5), sy = Int(L, 6), sw = Int(L, 7), sh = Int(L, 8);
        SURFACE_CALL(c, CanvasPG_Compose_Crop, c->surface, src->surface, x, y, sx, sy, sw, sh);
    }
    return 0;
}

int l_measureText(lua_State* L) {
    LuaCanvas* c = Check(L);
    const char* text = luaL_checkstring(L, 2);
    // These stay 0 when the canvas has no surface or the driver cannot measure, so the script
    // still gets two numbers.
    int w = 0, h = 0;
    SURFACE_CALL(c, CanvasPG_measureText, c->surface, text, &w, &h);
    lua_pushinteger(L, w);
    lua_pushinteger(L, h);
    return 2;
}

int l_attrScale(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushnumber(L, c->scaleX);
        lua_pushnumber(L, c->scaleY);
        return 2;
    }
    // An argument that is missing or not a number sets the factor to 0.
    c->scaleX = lua_type(L, 2) == LUA_TNUMBER ? (float)lua_tonumber(L, 2) : 0.0f;
    c->scaleY = lua_type(L, 3) == LUA_TNUMBER ? (float)lua_tonumber(L, 3) : 0.0f;
    SURFACE_CALL(c, CanvasPG_setScale, c->surface, (double)c->scaleX, (double)c->scaleY);
    // Cuts or pads the stack to receiver and two arguments, so the call returns the values as the
    // script passed them, not the stored floats.
    lua_settop(L, 3);
    return 2;
}

int l_attrFlip(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushinteger(L, c->flipHorizontal);
        lua_pushinteger(L, c->flipVertical);
        return 2;
    }
    // Follows Lua's truth rule: only nil and false turn a flip off, and the number 0 turns it on.
    c->flipHorizontal = lua_toboolean(L, 2) ? 1 : 0;
    c->flipVertical = lua_toboolean(L, 3) ? 1 : 0;
    SURFACE_CALL(c, CanvasPG_setFlip, c->surface, c->flipHorizontal, c->flipVertical);
    lua_settop(L, 3);
    return 2;
}

int l_attrRotation(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (lua_gettop(L) == 1) {
        lua_pushinteger(L, c->rotation);
        return 1;
    }
    // Another type keeps the current rotation, which is then sent to the driver again.
    if (lua_type(L, 2) == LUA_TNUMBER) c->rotation = (int)lua_tointeger(L, 2);
    SURFACE_CALL(c, CanvasPG_setRotation, c->surface, c->rotation);
    lua_settop(L, 2);
    return 1;
}

// Also reachable from a script as a method, since the metatable is its own __index. Clearing
// surface and reserved makes a second run do nothing, and later drawing calls find no surface and
// skip the driver.
int l_gc(lua_State* L) {
    LuaCanvas* c = Check(L);
    if (c->owned && c->surface) {
        if (Driver()->CanvasPG_freeSurface) Driver()->CanvasPG_freeSurface(c->surface);
        c->surface = nullptr;
    }
    if (c->reserved) {
        GingaLua_Release(L, c->reserved);
        c->reserved = 0;
    }
    return 0;
}

const luaL_Reg kMethods[] = {{"new", l_new},
                             {"attrOpacity", l_attrOpacity},
                             {"attrSize", l_attrSize},
                             {"attrColor", l_attrColor},
                             {"attrFont", l_attrFont},
                             {"attrCrop", l_attrCrop},
                             {"attrClip", l_attrClip},
                             {"drawLine", l_drawLine},
                             {"drawRect", l_drawRect},
                             {"drawText", l_drawText},
                             {"flush", l_flush},
                             {"clear", l_clear},
                             {"compose", l_compose},
                             {"measureText", l_measureText},
                             {"attrScale", l_attrScale},
                             {"attrFlip", l_attrFlip},
                             {"attrRotation", l_attrRotation},
                             {"pixel", NotSupported},
                             {"drawPolygon", NotSupported},
                             {"drawRoundRect", l_drawRoundRect},
                             {"drawEllipse", NotSupported},
                             {"__gc", l_gc},
                             {nullptr, nullptr}};

}  // namespace

int luaopen_canvas(lua_State* L) {
    lua_newtable(L);
    lua_pushliteral(L, "fill");
    lua_rawseti(L, -2, -3);
    lua_pushliteral(L, "frame");
    lua_rawseti(L, -2, -4);
    // Functions created from here on inherit this environment, so it must be in place before
    // luaL_register makes the methods; Mode depends on it. It also means this function has to be
    // run through a Lua call, as there is no environment to replace outside one.
    lua_replace(L, LUA_ENVIRONINDEX);
    luaL_newmetatable(L, kCanvas);
    lua_pushvalue(L, -1);
    // The metatable serves as its own method table, so canvas:drawLine is found in the same place
    // as __gc.
    lua_setfield(L, -2, "__index");
    luaL_register(L, nullptr, kMethods);
    // The collector hook of a canvas runs where no instruction hook can stop a script's code.
    lua_pushboolean(L, 0);
    // getmetatable in a script now returns false instead of the table, which keeps __gc from being
    // exchanged.
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    // There is no module table to return; a script needs a first canvas from the host before it
    // can call new.
    lua_pushnil(L);
    return 1;
}

// Leaves the new canvas on top of the stack. The size is stored as given, without a check, and the
// unnamed argument is ignored.
void lua_createcanvas(lua_State* L, void* surface, int owned, int, int width, int height) {
    CANVAS_TRACE("[Lua] LuaPlayer // LuaCanvas.c //lua_createcanvas // start\n");
    LuaCanvas* c = (LuaCanvas*)lua_newuserdata(L, sizeof(LuaCanvas));
    // Must come before the metatable is attached: from then on the collector may run l_gc, which
    // reads surface, owned and reserved.
    memset(c, 0, sizeof(*c));
    c->surface = surface;
    c->width = width;
    c->height = height;
    c->owned = owned;
    strcpy(c->fontStyle, "normal");
    luaL_getmetatable(L, kCanvas);
    lua_setmetatable(L, -2);
    CANVAS_TRACE("[Lua] LuaPlayer // LuaCanvas.c //lua_createcanvas // end\n");
}
