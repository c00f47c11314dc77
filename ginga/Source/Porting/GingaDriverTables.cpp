/*
 * Fills three static driver tables with thin functions that forward to Java through the jni_
 * calls. On the way they reorder or drop arguments, supply defaults and turn a Java result into
 * the status the slot promises; a slot with nothing to do here still gets an empty function, so
 * calling it is harmless. The task and mutex slots use pthreads directly and share one task record
 * under g_taskLock. The NCLua side works on separate copies of the canvas and event tables, which
 * start equal to the static ones and can be replaced whole through the setters.
 */
#include "Porting/GingaDriverTables.h"

#include <android/log.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "Porting/GingaJNI.h"

// The format string is the first of the variable arguments, so a call with only a text works too,
// but that text is then read as a format.
#define PG_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "GingaPG", __VA_ARGS__)

namespace {

// ---- Graphic driver ----

void GD_DrawLine(int, int, int, int, int, _QZColor*, int, void*) {}
void GD_DrawCircle(int, int, int, int, uint8_t, _QZColor*, int, void*) {}

void GD_DrawRect(int x, int y, int width, int height, int lineWidth, uint8_t fill, _QZColor* color, int zIndex,
                 void*) {
    static const _QZColor kBlack = {0, 0, 0, 255};
    // A null colour means opaque black. The bytes are stored red, green, blue, alpha but passed on
    // alpha first: a stored {10, 20, 30, 255} goes out as 255, 10, 20, 30.
    const _QZColor* c = color ? color : &kBlack;
    jni_drawRectForNCL(x, y, width, height, lineWidth, fill, c->alpha, c->red, c->green, c->blue, zIndex);
}

void GD_ClearRect(int, int, int, int, void*) {}

void GD_DrawText(int x, int y, int width, int height, const char* text, void*, _QZColor*, _QZColor*, int zIndex,
                 _QZGingaTextParam* p, void*) {
    // All eight entries start null, so a call without a param still passes a full array. The index
    // is the only thing that tells Java which text is which, so it must keep this order. The font
    // and both colour arguments are not used; styling travels in these texts alone.
    const char* texts[8] = {};
    if (p) {
        texts[0] = p->xAlign;
        texts[1] = p->background;
        texts[2] = p->fontColor;
        texts[3] = p->fontFamily;
        texts[4] = p->fontStyle;
        texts[5] = p->fontSize;
        texts[6] = p->fontVariant;
        texts[7] = p->fontWeight;
    }
    jni_drawTextForNCL(x, y, width, height, text, texts, zIndex);
}

void LogImage(const char* slot, const char* path, int x, int y, int w, int h, int option, void* driver, int z) {
    // A null pointer for %s is undefined behaviour, hence the substitute text.
    PG_LOG("%s : _file = %s, _x = %d, _y = %d,  _width = %d,  _height = %d,  _option = %d, _driver = %d, _zIndex = %d",
           slot, path ? path : "(null)", x, y, w, h, option, (int)(intptr_t)driver, z);
}

// The slot delivers z before option, while the Java call takes option before z. Both are int, so a
// mix-up would compile: z 3 and option 1 must end the call as 1, 3. The JPEG and PNG versions turn
// them round in the same way.
void GD_DrawImage_Gif(void*, const char* path, int x, int y, int w, int h, int z, int option, void* driver) {
    LogImage("GD_DrawImage_Gif", path, x, y, w, h, option, driver, z);
    jni_drawImageGIF(path, x, y, w, h, option, z);
}

void GD_DrawImage_Jpeg(void*, const char* path, int x, int y, int w, int h, int z, int option, void* driver) {
    LogImage("GD_DrawImage_Jpeg", path, x, y, w, h, option, driver, z);
    jni_drawImageJPEG(path, x, y, w, h, option, z);
}

// The two byte arguments exist only in the PNG slot and are dropped here, which is why this
// function cannot share a signature with the other two.
void GD_DrawImage_Png(void*, const char* path, int x, int y, int w, int h, uint8_t, uint8_t, int z, int option,
                      void* driver) {
    LogImage("GD_DrawImage_Png", path, x, y, w, h, option, driver, z);
    jni_drawImagePNG(path, x, y, w, h, option, z);
}

void GD_BitBltFromBuffer(void*, int, int, int, void*, int, void*) {}
void GD_ValidateScreen(void*) {}
// There is no movie player on this platform: movie media show only their region border.
void* GD_CreateMoviePlayer(const char*, void*) { return nullptr; }
void GD_PlayMoviePlayer(void*, int, int, int, int) {}
void GD_MovieNoop(void*) {}
void GD_RegisterMoviePlayerCallback(void*, void*) {}
void GD_ChangeMoviePlayerPosition(void*, int, int, int, int) {}

// The Java layer's handle is returned unchanged, because the table puts the jni_ functions for
// play, pause, resume, stop and destroy straight into the slots that receive it.
void* GD_CreateAudioPlayer(const char* path, void*) { return jni_createAudioPlayer(path); }

void* GD_CreateHtmlBrowser(const char* path, void*) {
    PG_LOG("GD_CreateHtmlBrowser : _file = %s", path ? path : "(null)");
    return jni_CreateHtmlBrowser(path);
}

void GD_StartDrawing(void*) {
    PG_LOG("GD_StartDrawing called");
    jni_StartDrawing();
}

void GD_EndDrawing(void*) {
    PG_LOG("GD_EndDrawing called");
    jni_EndDrawing();
}

// Takes neither a path nor a handle: all it passes on is the rectangle for the video.
void GD_PlayMpegTsVideo(int x, int y, int w, int h) { jni_setVideoRegion(x, y, w, h); }

// ---- Canvas driver ----

void* CanvasPG_CreateSurfaceByPath(const char* path, int* width, int* height) {
    // The size query comes first and doubles as the check of the path: on -1 no surface is created
    // and the caller gets null.
    if (jni_getBitmapSize(path, width, height) == -1) return nullptr;
    return jni_CreateSurfaceByPath(path);
}
void* CanvasPG_CreateSurfaceBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8) {
    return jni_CreateSurfaceBySize(a0, a1, a2, a3, a4, a5, a6, a7, a8);
}
// From here to CanvasPG_setRotation each int slot returns 0 whatever happens in Java, so a caller
// cannot use the result to detect a failed drawing call.
int CanvasPG_SetBackground(void* s, int r, int g, int b, int a) { jni_SetBackground(s, r, g, b, a); return 0; }
int CanvasPG_SetClip(void* s, int x, int y, int w, int h) { jni_SetClip(s, x, y, w, h); return 0; }
int CanvasPG_DrawLine(void* s, int x1, int y1, int x2, int y2) { jni_DrawLine(s, x1, y1, x2, y2); return 0; }
int CanvasPG_DrawRect(void* s, int m, int x, int y, int w, int h) { jni_DrawRect(s, m, x, y, w, h); return 0; }
// The two arc sizes are ignored, so the shape is drawn with square corners.
int CanvasPG_DrawRoundRect(void* s, int m, int x, int y, int w, int h, int, int) {
    jni_DrawRect(s, m, x, y, w, h);
    return 0;
}
int CanvasPG_DrawText(void* s, int x, int y, const char* text) { jni_DrawText(s, x, y, text); return 0; }
int CanvasPG_Flush(void* s, uint32_t) { jni_Flush(s); return 0; }
int CanvasPG_Clear(void* s, int x, int y, int w, int h, uint32_t) { jni_Clear(s, x, y, w, h); return 0; }
int CanvasPG_Compose_Crop(void* d, void* s, int a0, int a1, int a2, int a3, int a4, int a5) {
    jni_Compose_Crop(d, s, a0, a1, a2, a3, a4, a5);
    return 0;
}
int CanvasPG_Compose(void* d, void* s, int x, int y) { jni_Compose(d, s, x, y); return 0; }
int CanvasPG_measureText(void* s, const char* text, int* w, int* h) { jni_measureText(s, text, w, h); return 0; }
int CanvasPG_freeSurface(void* s) { jni_freeSurface(s); return 0; }
int CanvasPG_setOpacity(void* s, int o) { jni_setOpacity(s, o); return 0; }
int CanvasPG_setColor(void* s, int r, int g, int b, int a) { jni_setColor(s, r, g, b, a); return 0; }
int CanvasPG_setFont(void* s, const char* face, int size, const char* style) {
    jni_setFont(s, face, size, style);
    return 0;
}
int CanvasPG_setScale(void* s, double h, double v) { jni_setScale(s, h, v); return 0; }
int CanvasPG_setFlip(void* s, int h, int v) { jni_setFlip(s, h, v); return 0; }
int CanvasPG_setRotation(void* s, int d) { jni_setRotation(s, d); return 0; }
void CanvasPG_changeCanvasPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    jni_changeCanvasPosition(a0, a1, a2, a3, a4, a5, a6, a7);
}
void* CanvasPG_setDrawedCanvas(void* p) { return p; }
void CanvasPG_setMediaPosition(void* s, int x, int y) { jni_setMediaPosition(s, x, y); }
void CanvasPG_freeAllSurface(void) { jni_freeAllSurface(); }

// ---- Event driver ----

pthread_mutex_t g_taskLock = PTHREAD_MUTEX_INITIALIZER;
// Owns the heap cell of the latest task, or is null before the first create and after a kill. Read
// and write it only under g_taskLock.
pthread_t* g_pEventTaskHandle = nullptr;

// Acts on the calling thread, so the event task has to call it itself as its last step; JNI
// requires an attached native thread to detach before it exits.
void eventPG_EndCallback(void) { detachCurrentThread(); }

// Starts the thread at once, with a null argument for the entry. Returns null for a missing record
// or entry, for lack of memory or when the thread cannot start. The returned cell stays the
// driver's property: the next create or kill frees it, so the caller must not free it or keep it
// beyond that.
void* eventPG_taskCreate(_GingaTaskInitInfo* task) {
    if (!task || !task->entry) return nullptr;
    auto* cell = (pthread_t*)calloc(1, sizeof(pthread_t));
    if (!cell) return nullptr;
    // The record must carry the end callback before the task can reach its end.
    task->endCallback = eventPG_EndCallback;
    if (pthread_create(cell, nullptr, task->entry, nullptr) != 0) {
        // No task will run, so the record goes back to having no end callback.
        task->endCallback = nullptr;
        free(cell);
        PG_LOG("Event Thread Create Error\n");
        return nullptr;
    }
    // Nobody joins the task: it ends by itself, so its resources go back when it does.
    pthread_detach(*cell);
    pthread_mutex_lock(&g_taskLock);
    // Freeing the older cell does not touch its thread, which is detached and runs on.
    free(g_pEventTaskHandle);
    g_pEventTaskHandle = cell;
    pthread_mutex_unlock(&g_taskLock);
    PG_LOG("InitializeEventThread Success\n");
    return cell;
}

// The thread is already running when create returns, so there is nothing left to start.
int eventPG_taskRun(void*) { return 0; }
int eventPG_taskPause(void*) { return 0; }

// Releases the stored cell without stopping the thread, and ignores its argument. A second call
// frees null, which does nothing. Success is 1 here, not 0.
int eventPG_taskKill(void*) {
    pthread_mutex_lock(&g_taskLock);
    free(g_pEventTaskHandle);
    g_pEventTaskHandle = nullptr;
    pthread_mutex_unlock(&g_taskLock);
    PG_LOG("Ginga PG Event / taskKill / eventPG_taskKill Success\n");
    return 1;
}

void* eventPG_mutexCreate(void) {
    PG_LOG("eventPG_mutexCreate called");
    auto* m = (pthread_mutex_t*)malloc(sizeof(pthread_mutex_t));
    // A mutex that fails to initialise is reported as null, the same as lack of memory. Default
    // attributes make it non-recursive, so a thread must not lock it twice.
    if (m && pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        m = nullptr;
    }
    return m;
}
// A null mutex counts as success, so a caller whose create failed carries on without locking.
// Otherwise the result is the pthread error code, 0 for success.
int eventPG_mutexLock(void* m) { return m ? pthread_mutex_lock((pthread_mutex_t*)m) : 0; }
int eventPG_mutexUnlock(void* m) { return m ? pthread_mutex_unlock((pthread_mutex_t*)m) : 0; }
// The mutex must be unlocked and out of use by then, since its memory is freed here.
int eventPG_mutexDestroy(void* m) {
    if (!m) return 0;
    pthread_mutex_destroy((pthread_mutex_t*)m);
    free(m);
    return 0;
}

// Only a Java result of 1 becomes 0; any other result, or a null event, gives 99.
int eventPG_tcpConnect(const tcpEvent* e) {
    if (!e) return 99;
    if (jni_tcpConnect(e->type, e->host, e->port, e->timeout) == 1) return 0;
    PG_LOG("Ginga PG Event / eventPG_tcpConnect / return 99\n");
    return 99;
}
// Returns 0 even for a null event, so the result says nothing about delivery.
int eventPG_tcpSend(const tcpEvent* e) {
    if (e) jni_tcpData(e->type, e->connection, e->value, e->timeout);
    return 0;
}
int eventPG_tcpDisconnect(const tcpEvent* e) {
    if (e) jni_tcpDisconnect(e->type, e->connection);
    return 0;
}
int eventPG_smsSend(const char* destination, const char* text) {
    jni_sendSMS(destination, text);
    return 0;
}
int eventPG_luaPlayerTerminated_NotifyToUI(void) { return 0; }

}  // namespace

// The initialiser is positional. One empty function serves slots 12 to 15, as their signatures
// match, and the zeros at 31 and 34 to 36 are data slots, not functions.
GingaGraphicDriver g_GraphicDriver = {
    GD_DrawLine, GD_DrawCircle, GD_DrawRect, GD_ClearRect, GD_DrawText, GD_DrawImage_Gif, GD_DrawImage_Jpeg,
    GD_DrawImage_Png, GD_BitBltFromBuffer, GD_ValidateScreen, GD_CreateMoviePlayer, GD_PlayMoviePlayer,
    GD_MovieNoop, GD_MovieNoop, GD_MovieNoop, GD_MovieNoop, GD_RegisterMoviePlayerCallback,
    GD_ChangeMoviePlayerPosition, GD_CreateAudioPlayer, jni_playAudioPlayer, jni_pauseAudioPlayer,
    jni_resumeAudioPlayer, jni_stopAudioPlayer, jni_destroyAudioPlayer, GD_CreateHtmlBrowser, jni_PlayHtmlBrowser,
    jni_ChangeHtmlBrowser, jni_StopHtmlBrowser, jni_DestroyHtmlBrowser, GD_StartDrawing, GD_EndDrawing,
    0, GD_PlayMpegTsVideo, nullptr, 0, 0, 0};

// Slot 0 is data, so the functions start at 1; slot 21 stays null and must not be called.
GingaCanvasDriver g_CanvasDriver = {
    0, CanvasPG_CreateSurfaceByPath, CanvasPG_CreateSurfaceBySize, CanvasPG_SetBackground, CanvasPG_SetClip,
    CanvasPG_DrawLine, CanvasPG_DrawRect, CanvasPG_DrawRoundRect, CanvasPG_DrawText, CanvasPG_Flush, CanvasPG_Clear,
    CanvasPG_Compose_Crop, CanvasPG_Compose, CanvasPG_measureText, CanvasPG_freeSurface, CanvasPG_setOpacity,
    CanvasPG_setColor, CanvasPG_setFont, CanvasPG_setScale, CanvasPG_setFlip, CanvasPG_setRotation, nullptr,
    CanvasPG_changeCanvasPosition, CanvasPG_setDrawedCanvas, CanvasPG_setMediaPosition, CanvasPG_freeAllSurface};

const GingaEventDriver g_EventDriver = {
    eventPG_taskCreate, eventPG_taskRun, eventPG_taskPause, eventPG_taskKill, eventPG_mutexCreate,
    eventPG_mutexLock, eventPG_mutexUnlock, eventPG_mutexDestroy, eventPG_tcpConnect, eventPG_tcpSend,
    eventPG_tcpDisconnect, eventPG_smsSend, eventPG_luaPlayerTerminated_NotifyToUI};

// A copy by value: later writes to g_CanvasDriver do not show here until the setter is called.
GingaCanvasDriver g_gingaCanvasDriver = g_CanvasDriver;
GingaEventDriver g_gingaEventDriver = g_EventDriver;

// Copies the whole table, so the caller may drop its own afterwards. Null keeps the current one.
// No lock is taken, so set it before other threads use the table.
void TansyBase_GingaSetCanvasDriver(const GingaCanvasDriver* table) {
    if (table) g_gingaCanvasDriver = *table;
}
// Hands out the live table and never null; a write through the pointer is seen by all its users.
GingaCanvasDriver* TansyBase_GingaGetCanvasDriver(void) { return &g_gingaCanvasDriver; }
void TansyBase_GingaSetEventDriver(const GingaEventDriver* table) {
    if (table) g_gingaEventDriver = *table;
}

// Returns 1 even when the size query fails, unlike CanvasPG_CreateSurfaceByPath, which checks for
// -1.
int CanvasPG_getBitmapSize(const char* path, int* width, int* height) {
    jni_getBitmapSize(path, width, height);
    return 1;
}
int CanvasPG_setRect(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    return jni_setRect(a0, a1, a2, a3, a4, a5, a6, a7);
}
// Gives back its first argument and reads none of the variable ones.
void* CanvasPG_getTouchPosition(void* first, ...) { return first; }
