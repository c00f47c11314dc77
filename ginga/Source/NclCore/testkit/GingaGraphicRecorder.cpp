#include "NclCore/testkit/GingaGraphicRecorder.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

namespace {

std::vector<std::string> g_calls;
std::string g_prefix;
intptr_t g_handles = 0;
GingaGraphicDriver g_table;

void Record(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    g_calls.emplace_back(line);
}

std::string Path(const char* path) {
    if (!path) return "(null)";
    std::string p = path;
    if (!g_prefix.empty() && p.compare(0, g_prefix.size(), g_prefix) == 0) return p.substr(g_prefix.size());
    return p;
}

std::string Color(const _QZColor* c) {
    if (!c) return "(null)";
    char text[16];
    snprintf(text, sizeof(text), "#%02X%02X%02X%02X", c->red, c->green, c->blue, c->alpha);
    return text;
}

std::string Handle(void* h) { return h ? "h" + std::to_string((intptr_t)h) : "(null)"; }

void* NewHandle() { return (void*)++g_handles; }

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
        const char* names[8] = {"x-align", "background", "fontColor", "fontFamily",
                                "fontStyle", "fontSize", "fontVariant", "fontWeight"};
        const char* values[8] = {p->xAlign, p->background, p->fontColor, p->fontFamily,
                                 p->fontStyle, p->fontSize, p->fontVariant, p->fontWeight};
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

}  // namespace

GingaGraphicDriver* GingaGraphicRecorder_Table(void) {
    static bool made = false;
    if (!made) {
        g_table = MakeTable();
        made = true;
    }
    return &g_table;
}

void GingaGraphicRecorder_SetScreen(int width, int height, int orientation) {
    GingaGraphicDriver* t = GingaGraphicRecorder_Table();
    t->screenWidth = width;
    t->screenHeight = height;
    t->screenOrientation = orientation;
}

void GingaGraphicRecorder_SetPathPrefix(const std::string& prefix) { g_prefix = prefix; }

std::vector<std::string> GingaGraphicRecorder_Take(void) {
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
}

void GingaGraphicRecorder_Reset(void) {
    g_calls.clear();
    g_handles = 0;
}
