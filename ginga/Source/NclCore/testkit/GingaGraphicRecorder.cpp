/*
 * Two tables of driver functions draw nothing: nearly every entry formats its arguments into one
 * text line and appends it to a shared list. Functions that create a player or surface take the
 * next number from a shared counter and return it as a pointer, which later calls print as "hN",
 * so a line can be tied to its creation. One mutex guards the list and the counter, so several
 * threads may draw at once. A test installs a table, runs the code, then takes the collected lines
 * out and compares them.
 */
#include "NclCore/testkit/GingaGraphicRecorder.h"

#include <mutex>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// Scripts' timers draw from their own thread.
std::mutex g_lock;
std::vector<std::string> g_calls;
std::string g_prefix;
// The last number given out. It is incremented before use, so the first handle is 1 and a fresh
// one is not null.
intptr_t g_handles = 0;
GingaGraphicDriver g_table;

// Formats into a stack buffer before taking the lock, so the lock covers just the append. A line
// over 1023 characters is cut there. The mutex is not recursive, so a caller must not hold g_lock
// here.
void Record(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.emplace_back(line);
}

// With the prefix "/tmp/x/", the path "/tmp/x/b1.png" becomes "b1.png", which keeps expected lines
// independent of the machine's directories. Null is tested first because a std::string cannot be
// built from it.
std::string Path(const char* path) {
    if (!path) return "(null)";
    std::string p = path;
    // A path shorter than the prefix compares unequal, since compare clamps the length to what is
    // there.
    if (!g_prefix.empty() && p.compare(0, g_prefix.size(), g_prefix) == 0) return p.substr(g_prefix.size());
    return p;
}

// Alpha comes last: opaque red gives "#FF0000FF". The string is returned by value, and the
// temporary in a caller's argument list lives until Record has returned.
std::string Color(const _QZColor* c) {
    if (!c) return "(null)";
    char text[16];
    snprintf(text, sizeof(text), "#%02X%02X%02X%02X", c->red, c->green, c->blue, c->alpha);
    return text;
}

std::string Handle(void* h) { return h ? "h" + std::to_string((intptr_t)h) : "(null)"; }

// The pointer is just a number and must not be dereferenced. The lock is released on return,
// before the caller goes on to Record, which takes it again.
void* NewHandle() {
    std::lock_guard<std::mutex> hold(g_lock);
    return (void*)++g_handles;
}

// The unnamed int and pointer are left out of the line, so a test cannot check them here; DrawRect
// does record its z.
void DrawLine(int x1, int y1, int x2, int y2, int w, _QZColor* c, int, void*) {
    Record("GD_DrawLine(%d,%d,%d,%d,%d,%s)", x1, y1, x2, y2, w, Color(c).c_str());
}
void DrawCircle(int x, int y, int w, int h, uint8_t fill, _QZColor* c, int, void*) {
    Record("GD_DrawCircle(%d,%d,%d,%d,%d,%s)", x, y, w, h, fill, Color(c).c_str());
}
void DrawRect(int x, int y, int w, int h, int line, uint8_t fill, _QZColor* c, int z, void*) {
    Record("GD_DrawRect(%d,%d,%d,%d,line=%d,fill=%d,%s,z=%d)", x, y, w, h, line, fill, Color(c).c_str(), z);
}
void ClearRect(int x, int y, int w, int h, void*) { Record("GD_ClearRect(%d,%d,%d,%d)", x, y, w, h); }
void DrawText(int x, int y, int w, int h, const char* text, void*, _QZColor* fg, _QZColor* bg, int z,
              _QZGingaTextParam* p, void*) {
    std::string params;
    if (p) {
        // The two arrays are paired by index, so a new parameter has to go into both at the same
        // place, and the loop bound must grow with them.
        const char* names[8] = {"x-align", "background", "fontColor", "fontFamily",
                                "fontStyle", "fontSize", "fontVariant", "fontWeight"};
        const char* values[8] = {p->xAlign, p->background, p->fontColor, p->fontFamily,
                                 p->fontStyle, p->fontSize, p->fontVariant, p->fontWeight};
        // Only values that are set are written, in array order: a fontSize of "18" alone ends the
        // line with ",fontSize=18)" after the z.
        for (int i = 0; i < 8; i++)
            if (values[i]) params += std::string(",") + names[i] + "=" + values[i];
    }
    Record("GD_DrawText(%d,%d,%d,%d,\"%s\",%s,%s,z=%d%s)", x, y, w, h, text ? text : "(null)", Color(fg).c_str(),
           Color(bg).c_str(), z, params.c_str());
}
void DrawGif(void*, const char* path, int x, int y, int w, int h, int z, int option, void*) {
    Record("GD_DrawImage_Gif(%s,%d,%d,%d,%d,z=%d,opt=%d)", Path(path).c_str(), x, y, w, h, z, option);
}
void DrawJpeg(void*, const char* path, int x, int y, int w, int h, int z, int option, void*) {
    Record("GD_DrawImage_Jpeg(%s,%d,%d,%d,%d,z=%d,opt=%d)", Path(path).c_str(), x, y, w, h, z, option);
}
void DrawPng(void*, const char* path, int x, int y, int w, int h, uint8_t first, uint8_t last, int z, int option,
             void*) {
    Record("GD_DrawImage_Png(%s,%d,%d,%d,%d,first=%d,last=%d,z=%d,opt=%d)", Path(path).c_str(), x, y, w, h, first,
           last, z, option);
}
// The handle is taken before the line is written so that the line can show it. Another thread may
// record in between, so the order of handles need not be the order of lines.
void* CreateMovie(const char* path, void*) {
    void* h = NewHandle();
    Record("GD_CreateMoviePlayer(%s)=%s", Path(path).c_str(), Handle(h).c_str());
    return h;
}
void PlayMovie(void* h, int x, int y, int w, int hh) {
    Record("GD_PlayMoviePlayer(%s,%d,%d,%d,%d)", Handle(h).c_str(), x, y, w, hh);
}
void* CreateAudio(const char* path, void*) {
    void* h = NewHandle();
    Record("GD_CreateAudioPlayer(%s)=%s", Path(path).c_str(), Handle(h).c_str());
    return h;
}
void PlayAudio(void* h) { Record("GD_PlayAudioPlayer(%s)", Handle(h).c_str()); }
void* CreateHtml(const char* path, void*) {
    void* h = NewHandle();
    Record("GD_CreateHtmlBrowser(%s)=%s", Path(path).c_str(), Handle(h).c_str());
    return h;
}
void PlayHtml(void* h, int x, int y, int w, int hh) {
    Record("GD_PlayHtmlBrowser(%s,%d,%d,%d,%d)", Handle(h).c_str(), x, y, w, hh);
}
void StartDrawing(void*) { Record("GD_StartDrawing()"); }
void EndDrawing(void*) { Record("GD_EndDrawing()"); }
void PlayTs(int x, int y, int w, int h) { Record("GD_PlayMpegTsVideo(%d,%d,%d,%d)", x, y, w, h); }

GingaGraphicDriver MakeTable() {
    // Value initialisation leaves slots not assigned below null and the screen fields zero until
    // SetScreen fills them.
    GingaGraphicDriver t = {};
    t.GD_DrawLine = DrawLine;
    t.GD_DrawCircle = DrawCircle;
    t.GD_DrawRect = DrawRect;
    t.GD_ClearRect = ClearRect;
    t.GD_DrawText = DrawText;
    t.GD_DrawImage_Gif = DrawGif;
    t.GD_DrawImage_Jpeg = DrawJpeg;
    t.GD_DrawImage_Png = DrawPng;
    t.GD_CreateMoviePlayer = CreateMovie;
    t.GD_PlayMoviePlayer = PlayMovie;
    t.GD_CreateAudioPlayer = CreateAudio;
    t.GD_PlayAudioPlayer = PlayAudio;
    t.GD_CreateHtmlBrowser = CreateHtml;
    t.GD_PlayHtmlBrowser = PlayHtml;
    t.GD_StartDrawing = StartDrawing;
    t.GD_EndDrawing = EndDrawing;
    t.GD_PlayMpegTsVideo = PlayTs;
    return t;
}

// ---- Canvas driver ----

const char* H(void* h) {
    // Four buffers per thread are used in turn, so one Record call can hold several results, as
    // CvComposeCrop does with two. The fifth call on a thread overwrites the text of the first, so
    // the pointer must not be kept.
    static thread_local std::string text[4];
    static thread_local int next = 0;
    std::string& t = text[next++ & 3];
    t = Handle(h);
    return t.c_str();
}

// The path is not opened, so a missing file still yields a surface. Either size pointer may be
// null.
void* CvByPath(const char* path, int* w, int* h) {
    void* s = NewHandle();
    if (w) *w = 64;
    if (h) *h = 48;
    Record("CanvasPG_CreateSurfaceByPath(%s)=%s", Path(path).c_str(), H(s));
    return s;
}
void* CvBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8) {
    void* s = NewHandle();
    Record("CanvasPG_CreateSurfaceBySize(%d,%d,%d,%d,%d,%d,%d,%d,%d)=%s", a0, a1, a2, a3, a4, a5, a6, a7, a8, H(s));
    return s;
}
// Like the other canvas functions that return int, this one answers 0 for whatever it is given, so
// a caller's handling of other results is not exercised with this table.
int CvBackground(void* s, int r, int g, int b, int a) {
    Record("CanvasPG_SetBackground(%s,%d,%d,%d,%d)", H(s), r, g, b, a);
    return 0;
}
int CvClip(void* s, int x, int y, int w, int h) {
    Record("CanvasPG_SetClip(%s,%d,%d,%d,%d)", H(s), x, y, w, h);
    return 0;
}
int CvLine(void* s, int x1, int y1, int x2, int y2) {
    Record("CanvasPG_DrawLine(%s,%d,%d,%d,%d)", H(s), x1, y1, x2, y2);
    return 0;
}
int CvRect(void* s, int m, int x, int y, int w, int h) {
    Record("CanvasPG_DrawRect(%s,%d,%d,%d,%d,%d)", H(s), m, x, y, w, h);
    return 0;
}
int CvRoundRect(void* s, int m, int x, int y, int w, int h, int aw, int ah) {
    Record("CanvasPG_DrawRoundRect(%s,%d,%d,%d,%d,%d,%d,%d)", H(s), m, x, y, w, h, aw, ah);
    return 0;
}
int CvText(void* s, int x, int y, const char* text) {
    Record("CanvasPG_DrawText(%s,%d,%d,\"%s\")", H(s), x, y, text ? text : "(null)");
    return 0;
}
int CvFlush(void* s, uint32_t) {
    Record("CanvasPG_Flush(%s)", H(s));
    return 0;
}
int CvClear(void* s, int x, int y, int w, int h, uint32_t) {
    Record("CanvasPG_Clear(%s,%d,%d,%d,%d)", H(s), x, y, w, h);
    return 0;
}
int CvComposeCrop(void* d, void* s, int a0, int a1, int a2, int a3, int a4, int a5) {
    Record("CanvasPG_Compose_Crop(%s,%s,%d,%d,%d,%d,%d,%d)", H(d), H(s), a0, a1, a2, a3, a4, a5);
    return 0;
}
int CvCompose(void* d, void* s, int x, int y) {
    Record("CanvasPG_Compose(%s,%s,%d,%d)", H(d), H(s), x, y);
    return 0;
}
// The width counts bytes, not characters: "abc" is 24 wide, and a two-byte UTF-8 letter counts 16.
// Null text measures 0 wide but still 16 high.
int CvMeasure(void* s, const char* text, int* w, int* h) {
    size_t n = text ? strlen(text) : 0;
    if (w) *w = (int)n * 8;
    if (h) *h = 16;
    Record("CanvasPG_measureText(%s,\"%s\")", H(s), text ? text : "(null)");
    return 0;
}
int CvFree(void* s) {
    Record("CanvasPG_freeSurface(%s)", H(s));
    return 0;
}
int CvOpacity(void* s, int o) {
    Record("CanvasPG_setOpacity(%s,%d)", H(s), o);
    return 0;
}
int CvColor(void* s, int r, int g, int b, int a) {
    Record("CanvasPG_setColor(%s,%d,%d,%d,%d)", H(s), r, g, b, a);
    return 0;
}
int CvFont(void* s, const char* face, int size, const char* style) {
    Record("CanvasPG_setFont(%s,%s,%d,%s)", H(s), face ? face : "(null)", size, style ? style : "(null)");
    return 0;
}
// %g drops trailing zeros, so a scale of 2.0 is recorded as "2" and 1.5 as "1.5".
int CvScale(void* s, double h, double v) {
    Record("CanvasPG_setScale(%s,%g,%g)", H(s), h, v);
    return 0;
}
int CvFlip(void* s, int h, int v) {
    Record("CanvasPG_setFlip(%s,%d,%d)", H(s), h, v);
    return 0;
}
int CvRotation(void* s, int d) {
    Record("CanvasPG_setRotation(%s,%d)", H(s), d);
    return 0;
}
void CvPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    Record("CanvasPG_changeCanvasPosition(%d,%d,%d,%d,%d,%d,%d,%d)", a0, a1, a2, a3, a4, a5, a6, a7);
}
void CvFreeAll(void) { Record("CanvasPG_freeAllSurface()"); }

// The initialisers are positional, so their order must follow the members of GingaCanvasDriver.
// The nullptr entries have no recording function.
GingaCanvasDriver g_canvas = {0,           CvByPath,   CvBySize,  CvBackground, CvClip,     CvLine,
                              CvRect,      CvRoundRect, CvText,   CvFlush,      CvClear,    CvComposeCrop,
                              CvCompose,   CvMeasure,  CvFree,    CvOpacity,    CvColor,    CvFont,
                              CvScale,     CvFlip,     CvRotation, nullptr,     CvPosition, nullptr,
                              nullptr,     CvFreeAll};

}  // namespace

GingaCanvasDriver* GingaGraphicRecorder_CanvasTable(void) { return &g_canvas; }

GingaGraphicDriver* GingaGraphicRecorder_Table(void) {
    // The table is built once. Building it again would wipe the screen values that SetScreen
    // stored in it.
    static bool made = false;
    if (!made) {
        g_table = MakeTable();
        made = true;
    }
    return &g_table;
}

void GingaGraphicRecorder_SetScreen(int width, int height, int orientation) {
    // Going through the accessor makes sure the table is built first; otherwise the first later
    // call to it would overwrite the values stored here.
    GingaGraphicDriver* t = GingaGraphicRecorder_Table();
    t->screenWidth = width;
    t->screenHeight = height;
    t->screenOrientation = orientation;
}

// Affects lines recorded from now on, not those already in the list. Set it before other threads
// draw, because Path reads it without taking g_lock.
void GingaGraphicRecorder_SetPathPrefix(const std::string& prefix) { g_prefix = prefix; }

std::vector<std::string> GingaGraphicRecorder_Take(void) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> hold(g_lock);
    // The swap empties the list under the lock, so a line recorded at the same time ends up either
    // in this result or in the next, not in both.
    out.swap(g_calls);
    return out;
}

void GingaGraphicRecorder_Reset(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_calls.clear();
    // Handles given out earlier will share their names with new ones, so drop the old players and
    // surfaces first. The path prefix and the screen values survive a reset.
    g_handles = 0;
}
