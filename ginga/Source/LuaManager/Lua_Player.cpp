/*
 * Runs one NCLua script at a time in a Lua state shared by the whole process, and turns keys,
 * pointer moves and network answers into event tables for it. LuaPlayer_start ends any earlier
 * script, builds a state with its canvas, loads the file, runs its main chunk and posts the start
 * event; LuaPlayer_terminate closes the state. Both hold g_lifecycle and take the Lua lock inside
 * it, but let go of the Lua lock while they wait for the timer task. The event entry points called
 * from outside take only the Lua lock and look at g_L once they hold it.
 */
#include "LuaManager/Lua_Player.h"

#include <pthread.h>
#include <string.h>

#include "LuaManager/Lua_Canvas.h"
#include "LuaManager/Lua_Event.h"
#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Parser.h"
#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

#define LUA_TRACE(...) GINGA_TRACE(GINGA_LUA, __VA_ARGS__)

// Null while no state exists. It is read and changed here under the Lua lock, so a value seen
// before taking that lock may already be closed.
lua_State* g_L = nullptr;
void* g_mutexHandle = nullptr;
// Set to 1 to make the timer task stop, and cleared only after that task has ended, when the next
// state has been created.
std::atomic<int> b_cancel{0};
// When 1, connect events go to int_tcpdispatch instead of int_dispatch; each start resets it.
int b_RegisterTCP = 0;
std::atomic<int> g_bLuaIsWorking{0};
// The script's directory with its final separator, or an empty string; SavePath keeps pathLength
// in step with it.
char path[LUA_PLAYER_PATH_SIZE];
int pathLength = 0;
uint64_t startTime = 0;

namespace {

pthread_mutex_t g_createLock = PTHREAD_MUTEX_INITIALIZER;
// Start and terminate one at a time (the event thread and a Java thread may both end a script):
// the timer task's record is released outside the Lua lock.
pthread_mutex_t g_lifecycle = PTHREAD_MUTEX_INITIALIZER;
// Set by start even when creating the state fails, so that a later terminate still does its full
// cleanup.
std::atomic<int> g_started{0};
// Atomic so that event threads can fetch the lock without g_createLock. Once created it is neither
// replaced nor freed.
std::atomic<void*> g_lock{nullptr};

GingaEventDriver* Events() { return &g_gingaEventDriver; }
GingaCanvasDriver* Canvas() { return TansyBase_GingaGetCanvasDriver(); }

void* EnsureLock() {
    void* m = g_lock.load();
    if (m) return m;
    pthread_mutex_lock(&g_createLock);
    // Looked up again under g_createLock, since another thread may have created the mutex between
    // the first check and here. If the driver cannot create one, null is returned and Lock and
    // Unlock do nothing.
    m = g_lock.load();
    if (!m && Events()->eventPG_mutexCreate) {
        m = Events()->eventPG_mutexCreate();
        g_mutexHandle = m;
        g_lock.store(m);
    }
    pthread_mutex_unlock(&g_createLock);
    return m;
}

void Lock(void* m) {
    if (m && Events()->eventPG_mutexLock) Events()->eventPG_mutexLock(m);
}
void Unlock(void* m) {
    if (m && Events()->eventPG_mutexUnlock) Events()->eventPG_mutexUnlock(m);
}

const char* ContentRootOf(GingaBase* base) {
    if (!base) return nullptr;
    // The parser's content root comes first, then its document directory, then the base's own.
    // Null tells LuaPlayer_start to fall back to the script's directory.
    if (base->parser && base->parser->contentRoot) return base->parser->contentRoot;
    if (base->parser && base->parser->documentDir) return base->parser->documentDir;
    return base->documentDir;
}

int HexPair(const char* text, int at) {
    // Copies two digits into a string of their own so that the conversion stops after them: in
    // "#80FF00" position 1 gives 128 and position 3 gives 255. The caller has checked the length.
    char pair[3] = {text[at], text[at + 1], 0};
    return (int)GINGA_OS->OS_Strtoul(pair, nullptr, 16);
}

// Carries start's parameters through the single pointer a protected call takes. It lives on the
// stack of LuaPlayer_start, so nothing may keep a pointer to it.
struct StartArgs {
    int canvasWidth, canvasHeight, left, top, width, height, zIndex, orientation;
    _QZGingaTextParam* textParam;
};

int StartBody(lua_State* L) {
    // Runs inside a protected call, so a Lua error while the libraries or the canvas are set up
    // comes back to LuaPlayer_start as a code.
    StartArgs* a = (StartArgs*)lua_touserdata(L, 1);
    lua_pushlightuserdata(L, nullptr);
    lua_setfield(L, LUA_REGISTRYINDEX, "luaplayer.Player");
    // No collection runs while the libraries are half built; it is allowed again once they are
    // open.
    lua_gc(L, LUA_GCSTOP, 0);
    GingaLua_openlibs(L);
    lua_gc(L, LUA_GCRESTART, 0);
    lua_pushcfunction(L, luaopen_event);
    lua_call(L, 0, 0);
    lua_pushcfunction(L, luaopen_canvas);
    lua_call(L, 0, 0);
    lua_pushcfunction(L, luaopen_qelto);
    lua_call(L, 0, 0);
    GingaCanvasDriver* c = Canvas();
    void* surface = c->CanvasPG_CreateSurfaceBySize
                        ? c->CanvasPG_CreateSurfaceBySize(a->canvasWidth, a->canvasHeight, 1, a->left, a->top,
                                                          a->zIndex, a->width, a->height, a->orientation)
                        : nullptr;
    _QZGingaTextParam* t = a->textParam;
    if (t) {
        if (t->xAlign) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->x_align( %s )\n", t->xAlign);
        if (t->background) {
            size_t n = strlen(t->background);
            // A red of -1 marks that no colour was recognised. Nine characters carry an alpha
            // value, so "#FF800080" gives 255, 128, 0 and 128; seven leave alpha at 255; with any
            // other length the background is not set.
            int r = -1, g = 0, b = 0, alpha = 255;
            if (n == 9) {
                r = HexPair(t->background, 1);
                g = HexPair(t->background, 3);
                b = HexPair(t->background, 5);
                alpha = HexPair(t->background, 7);
            } else if (n == 7) {
                r = HexPair(t->background, 1);
                g = HexPair(t->background, 3);
                b = HexPair(t->background, 5);
            }
            if (r >= 0 && c->CanvasPG_SetBackground) c->CanvasPG_SetBackground(surface, r, g, b, alpha);
        }
        if (t->fontColor) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontColor( %s )\n", t->fontColor);
        if (t->fontFamily) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontFamily( %s )\n", t->fontFamily);
        if (t->fontStyle) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontStyle( %s )\n", t->fontStyle);
        if (t->fontSize) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontSize( %s )\n", t->fontSize);
        if (t->fontVariant) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontVariant( %s )\n", t->fontVariant);
        if (t->fontWeight) LUA_TRACE("[Lua] LuaPlayer_start // _textParam->fontWeight( %s )\n", t->fontWeight);
    }
    lua_createcanvas(L, surface, 0, 0, a->canvasWidth, a->canvasHeight);
    lua_setglobal(L, "canvas");
    return 0;
}

int LoadBody(lua_State* L) {
    const char* file = (const char*)lua_touserdata(L, 1);
    if (GingaLua_loadfile(L, file) != 0) {
        LUA_TRACE("[Lua] LuaPlayer // LuaPlayer_start // LuaL_loadfile  load fail\n");
        // Passes the loader's message on as an error, which makes the protected call fail and
        // start return -1.
        return GingaLua_error(L);
    }
    // Replace the body's own slot: the chunk runs as its own protected call below.
    lua_setfield(L, LUA_REGISTRYINDEX, "luaplayer.Main");
    return 0;
}

int PostBody(lua_State* L) {
    // The action number travels inside the pointer argument itself, so there is nothing to
    // allocate or free.
    luaPlayer_post(L, (int)(intptr_t)lua_touserdata(L, 1));
    return 0;
}

// Closes the running state: collector once more, close (runs the owned canvases' collection),
// then every surface of the canvas driver.
void CloseState() {
    // The caller holds the Lua lock. A second call, or one after a state that could not be
    // created, finds null and does nothing.
    if (!g_L) return;
    lua_gc(g_L, LUA_GCRESTART, 0);
    lua_gc(g_L, LUA_GCSTOP, 0);
    GingaLua_close(g_L);
    // Cleared before the lock is released, so an event thread waiting for it finds null and
    // returns.
    g_L = nullptr;
    LUA_TRACE("CanvasPG_freeAllSurface / Call\n");
    if (Canvas()->CanvasPG_freeAllSurface) Canvas()->CanvasPG_freeAllSurface();
}

// Waits for the timer task to end (it stops on b_cancel) and releases it.
void StopTimerTask() {
    while (b_eventTaskStatus.load() == 1) GINGA_OS->OS_Sleep(10);
    // A status of 1 means the task is still running, 2 that it has ended but not been cleaned up,
    // and 0 that there is none. The wait above relies on the caller having set b_cancel.
    if (b_eventTaskStatus.load() == 2) {
        if (Events()->eventPG_taskKill) Events()->eventPG_taskKill(luaEventTask);
        b_eventTaskStatus.store(0);
    }
    if (timerMutex) {
        Events()->eventPG_mutexLock(timerMutex);
        timer_free();
        Events()->eventPG_mutexUnlock(timerMutex);
    }
    // Freed only after the wait, because a running task could still be using its record.
    GINGA_OS->OS_Free(luaEventTask);
    luaEventTask = nullptr;
}

struct KeyArgs {
    int type;
    const char* name;
};

int KeyBody(lua_State* L) {
    KeyArgs* k = (KeyArgs*)lua_touserdata(L, 1);
    lua_newtable(L);
    lua_pushliteral(L, "key");
    lua_setfield(L, -2, "class");
    lua_pushstring(L, k->type == 0 ? "press" : "release");
    lua_setfield(L, -2, "type");
    lua_pushstring(L, k->name);
    lua_setfield(L, -2, "key");
    // Collection is off between events and allowed only while a handler runs, so garbage is
    // reclaimed during dispatch.
    lua_gc(L, LUA_GCRESTART, 0);
    int_dispatch(L);
    lua_gc(L, LUA_GCSTOP, 0);
    return 0;
}

struct PointerArgs {
    int type, x, y, result;
};

int PointerBody(lua_State* L) {
    PointerArgs* p = (PointerArgs*)lua_touserdata(L, 1);
    static const char* const kTypes[] = {"press", "release", "move"};
    lua_newtable(L);
    lua_pushliteral(L, "pointer");
    lua_setfield(L, -2, "class");
    // A type outside 0 to 2 is delivered as "release" rather than used as an index.
    lua_pushstring(L, p->type >= 0 && p->type <= 2 ? kTypes[p->type] : "release");
    lua_setfield(L, -2, "type");
    lua_pushinteger(L, p->x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, p->y);
    lua_setfield(L, -2, "y");
    lua_gc(L, LUA_GCRESTART, 0);
    // The answer goes back through the argument record, since the protected call returns only a
    // status. It stays 0 if an error occurs first.
    p->result = int_dispatch(L);
    lua_gc(L, LUA_GCSTOP, 0);
    return 0;
}

void SetText(lua_State* L, const char* field, const char* value) {
    // A missing text leaves its field out, so the script reads nil there.
    if (!value) return;
    lua_pushstring(L, value);
    lua_setfield(L, -2, field);
}

int TcpResponseBody(lua_State* L) {
    const tcpEvent* e = (const tcpEvent*)lua_touserdata(L, 1);
    GingaOSDriver* os = GINGA_OS;
    lua_newtable(L);
    lua_pushliteral(L, "tcp");
    lua_setfield(L, -2, "class");
    if (e->type && os->OS_StrCmp(e->type, "connect") == 0) {
        LUA_TRACE("[Lua] luaPlayer_tcpEvent // connect\n");
        SetText(L, "type", e->type);
        SetText(L, "host", e->host);
        SetText(L, "port", e->port);
        SetText(L, "connection", e->connection);
        SetText(L, "error", e->error);
        // The collector runs for these too: a script fed by the network must not grow for ever.
        lua_gc(L, LUA_GCRESTART, 0);
        if (b_RegisterTCP == 1) int_tcpdispatch(L);
        else int_dispatch(L);
        lua_gc(L, LUA_GCSTOP, 0);
    } else if (e->type && os->OS_StrCmp(e->type, "data") == 0) {
        LUA_TRACE("[Lua] luaPlayer_tcpEvent // data\n");
        SetText(L, "type", e->type);
        SetText(L, "connection", e->connection);
        SetText(L, "value", e->value);
        SetText(L, "error", e->error);
        lua_gc(L, LUA_GCRESTART, 0);
        // Data events go to int_dispatch whatever b_RegisterTCP says; only connect events can take
        // the other route.
        int_dispatch(L);
        lua_gc(L, LUA_GCSTOP, 0);
    } else {
        LUA_TRACE("[Lua] luaPlayer_tcpEvent // unknown tcp type\n");
    }
    return 0;
}

}  // namespace

// For code that touches the state from elsewhere. Before the first start there is no lock yet, and
// both calls do nothing.
void LuaPlayer_Lock(void) { Lock(g_lock.load()); }
void LuaPlayer_Unlock(void) { Unlock(g_lock.load()); }

int SavePath(const char* filePath) {
    pathLength = 0;
    path[0] = 0;
    if (!filePath) return 0;
    size_t n = strlen(filePath);
    size_t dir = 0;
    // Searches backwards for the last separator of either kind and keeps it: "/app/main.lua" gives
    // a length of 5 and "/app/", while "main.lua" gives an empty directory.
    for (size_t i = n; i > 0; i--)
        if (filePath[i - 1] == '/' || filePath[i - 1] == '\\') {
            dir = i;
            break;
        }
    // One byte is needed for the terminating zero. On this failure path is already empty, not left
    // with the previous script's directory.
    if (dir >= sizeof(path)) return -1;
    memcpy(path, filePath, dir);
    path[dir] = 0;
    pathLength = (int)dir;
    return 0;
}

const char* GetPath(int* length) {
    // The length is optional. The text returned is the shared buffer itself, which the next start
    // overwrites.
    if (length) *length = pathLength;
    return path;
}

int LuaPlayer_start(const char* filePath, int canvasWidth, int canvasHeight, int left, int top, int width,
                    int height, int zIndex, int orientation, intptr_t, uint8_t, uint8_t,
                    _QZGingaTextParam* textParam, GingaBase* gingaBase) {
    pthread_mutex_lock(&g_lifecycle);
    void* m = EnsureLock();
    Lock(m);
    // A script still running is ended first: its timers and surfaces belong to it.
    if (g_L) {
        b_cancel.store(1);
        CloseState();
        // The Lua lock is let go before waiting: a timer task blocked on it could not reach its
        // end, and the wait would not finish.
        Unlock(m);
        StopTimerTask();
        Lock(m);
    }
    g_L = GingaLua_newstate();
    b_cancel.store(0);
    b_RegisterTCP = 0;
    g_started.store(1);
    if (!g_L) {
        LUA_TRACE("[Lua] LuaPlayer // LuaPlayer_start // lua state Fail\n");
        Unlock(m);
        pthread_mutex_unlock(&g_lifecycle);
        return -1;
    }
    // Set before any script code runs and again after the start event, so the clock for later
    // events leaves out the time spent loading.
    startTime = GINGA_OS->OS_GetTick();
    StartArgs a = {canvasWidth, canvasHeight, left, top, width, height, zIndex, orientation, textParam};
    int rc = GingaLua_Protected(g_L, StartBody, &a);
    if (rc == 0 && SavePath(filePath) != 0) {
        LUA_TRACE("[Lua] LuaPlayer // LuaPlayer_start // script directory too long\n");
        rc = -1;
    }
    // Without a document (a host starting a script itself) the script's own directory is the root.
    const char* root = ContentRootOf(gingaBase);
    GingaLua_SetContentRoot(root ? root : path);
    if (rc == 0) rc = GingaLua_Protected(g_L, LoadBody, (void*)filePath);
    if (rc == 0) {
        lua_getfield(g_L, LUA_REGISTRYINDEX, "luaplayer.Main");
        // Clears the registry entry while the chunk stays on the stack for the call, so it can be
        // collected once it has run.
        lua_pushnil(g_L);
        lua_setfield(g_L, LUA_REGISTRYINDEX, "luaplayer.Main");
        // The outcome does not change rc: an error in the main chunk still lets the start event
        // follow and start return 0.
        GingaLua_ProtectedCall(g_L, 0, 0);
        // Comes after the main chunk so that handlers registered there receive the start event.
        luaPlayer_play(g_L);
        lua_gc(g_L, LUA_GCSTOP, 0);
        GingaLua_SetGingaBase(g_L, gingaBase);
        startTime = GINGA_OS->OS_GetTick();
    }
    Unlock(m);
    pthread_mutex_unlock(&g_lifecycle);
    // After a failed load the state stays open with g_started set; terminate or the next start
    // closes it.
    return rc == 0 ? 0 : -1;
}

int LuaPlayer_terminate(void) {
    LUA_TRACE("[Lua Core] LuaPlayer_terminate / Call\n");
    pthread_mutex_lock(&g_lifecycle);
    void* m = g_lock.load();
    // Calling this with nothing started, or a second time, is not an error and returns 0.
    if (!m || !g_started.load()) {
        LUA_TRACE("[Lua Core] LuaPlayer_terminate / Lua is not running!!!\n");
        pthread_mutex_unlock(&g_lifecycle);
        return 0;
    }
    Lock(m);
    b_cancel.store(1);
    CloseState();
    g_started.store(0);
    // Released under the Lua lock and after the state is closed, because the io functions build
    // their paths from it.
    GINGA_OS->OS_Free(filepath);
    filepath = nullptr;
    filepathLength = 0;
    Unlock(m);
    StopTimerTask();
    // The Lua lock and the timer mutex stay for the process: Java threads may be on their way.
    g_bLuaIsWorking.store(0);
    pthread_mutex_unlock(&g_lifecycle);
    return 0;
}

int LuaPlayer_setRect(int canvasWidth, int canvasHeight, int left, int top, int width, int height, int zIndex,
                      int orientation, intptr_t) {
    LUA_TRACE("LuaPlayer_setRect / Call\n");
    // Goes straight to the canvas driver without the Lua lock or a state. The driver takes the
    // position first and the region's width and height last, unlike this function's own order.
    if (Canvas()->CanvasPG_changeCanvasPosition)
        Canvas()->CanvasPG_changeCanvasPosition(left, top, canvasWidth, canvasHeight, zIndex, orientation, width,
                                                height);
    return 0;
}

void luaPlayer_post(lua_State* L, int action) {
    // The index is the action number, so the order must match the 0 to 4 passed by the five
    // functions below; 2, for example, posts class "ncl", type "presentation", action "pause".
    // Other numbers are ignored.
    static const char* const kActions[] = {"start", "stop", "pause", "resume", "abort"};
    if (action < 0 || action > 4) return;
    lua_newtable(L);
    lua_pushliteral(L, "ncl");
    lua_setfield(L, -2, "class");
    lua_pushliteral(L, "presentation");
    lua_setfield(L, -2, "type");
    lua_pushstring(L, kActions[action]);
    lua_setfield(L, -2, "action");
    int_dispatch(L);
}

// This and the next four take no lock, so the caller must hold the Lua lock, as LuaPlayer_start
// does. The protected call keeps a handler's error from leaving them.
void luaPlayer_play(lua_State* L) { GingaLua_Protected(L, PostBody, (void*)(intptr_t)0); }
void luaPlayer_stop(lua_State* L) { GingaLua_Protected(L, PostBody, (void*)(intptr_t)1); }
void luaPlayer_pause(lua_State* L) { GingaLua_Protected(L, PostBody, (void*)(intptr_t)2); }
void luaPlayer_resume(lua_State* L) { GingaLua_Protected(L, PostBody, (void*)(intptr_t)3); }
void luaPlayer_abort(lua_State* L) { GingaLua_Protected(L, PostBody, (void*)(intptr_t)4); }

void luaPlayer_userEvent(lua_State*, int type, int key) {
    LUA_TRACE("KeyEvent // key = %d, keyCode = %d \n", type, key);
    void* m = g_lock.load();
    Lock(m);
    // Checked after locking, because terminate may have closed the state while this thread waited.
    // The state passed by the caller is ignored in favour of g_L.
    if (!g_L) {
        LUA_TRACE("luaPlayer_userEvent // g_L is NULL \n");
        Unlock(m);
        return;
    }
    // A code without a name is not handed to the script.
    KeyArgs k = {type, GingaKey_GetName(key)};
    if (k.name) GingaLua_Protected(g_L, KeyBody, &k);
    Unlock(m);
    LUA_TRACE("KeyEvent end\n");
}

int luaPlayer_pointerEvent(lua_State*, int type, int x, int y) {
    LUA_TRACE("PointerEvent // key = %d, x = %d, y = %d \n", type, x, y);
    void* m = g_lock.load();
    Lock(m);
    if (!g_L) {
        LUA_TRACE("luaPlayer_pointerEvent // g_L is NULL \n");
        Unlock(m);
        return 0;
    }
    PointerArgs p = {type, x, y, 0};
    GingaLua_Protected(g_L, PointerBody, &p);
    Unlock(m);
    LUA_TRACE("PointerEvent end\n");
    // This is what int_dispatch returned for the event, or 0 when the handler failed.
    return p.result;
}

int luaPlayer_tcpEventRsp(const tcpEvent* event) {
    void* m = g_lock.load();
    // No lock means that no script has been started yet, so there is nobody to receive the answer.
    if (!m) return 0;
    Lock(m);
    if (!event) {
        LUA_TRACE("luaPlayer_tcpEventRsp // _param is NULL \n");
        Unlock(m);
        return 0;
    }
    if (!g_L) {
        Unlock(m);
        return 0;
    }
    // The texts are only valid during this call; the Lua strings made from them are copies.
    tcpEvent copy = *event;
    LUA_TRACE("[Lua] LuaPlayer // luaPlayer_tcpEventRsp \n");
    GingaLua_Protected(g_L, TcpResponseBody, &copy);
    Unlock(m);
    return 0;
}

// Reports a failed request from inside a running script: it works on the given state without
// locking or a protected call, so the caller must already hold the Lua lock. Only the type is
// taken from the event, and a null event gives a table without one.
void LuaPlayer_tcpEvent(lua_State* L, const tcpEvent* event) {
    LUA_TRACE("[Lua] LuaPlayer // LuaPlayer_tcpEvent \n");
    GingaOSDriver* os = GINGA_OS;
    lua_newtable(L);
    lua_pushliteral(L, "tcp");
    lua_setfield(L, -2, "class");
    if (event && event->type &&
        (os->OS_StrCmp(event->type, "connect") == 0 || os->OS_StrCmp(event->type, "data") == 0)) {
        lua_pushstring(L, event->type);
        lua_setfield(L, -2, "type");
    }
    lua_pushliteral(L, "errMsg");
    lua_setfield(L, -2, "error");
    lua_gc(L, LUA_GCRESTART, 0);
    // Here b_RegisterTCP decides for data events as well, unlike in TcpResponseBody.
    if (b_RegisterTCP == 1) int_tcpdispatch(L);
    else int_dispatch(L);
    lua_gc(L, LUA_GCSTOP, 0);
}
