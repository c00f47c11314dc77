/*
 * Drives a single player for the whole process: the Java native methods at the end call the
 * TansyGinga_ functions, which act on g_pGingaBase. The expected order is NclSetContentRoot if a
 * root is wanted, NclInit to create the player and parse the document, Start to set the geometry
 * and launch the run-event thread, then input and TCP events, and NclTerminate. Player and init
 * record are plain globals that the thread reads without a lock, so teardown joins the thread
 * before either goes away. An atomic state carries the stop request to the thread.
 */
#include "Porting/GingaPG.h"

#include <android/log.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "Interface/Tansy_Wendrel.h"
#include "Porting/GingaJNI.h"
#include "Util/GingaPath.h"

#define PG_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "GingaPG", __VA_ARGS__)
#define NCL_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "NCL", __VA_ARGS__)

// Set in TansyGinga_Init and cleared in TansyGinga_Terminate. It is not atomic, so it may only
// change while no run-event thread exists.
GingaBase* g_pGingaBase = nullptr;
// Allocated here and handed to the player at creation, hence freed only after the player has been
// terminated.
GingaInitInfo* g_pInitInfo = nullptr;

namespace {
// The thread moves it from STOPPED to RUNNING, GINGARUNEventThread_Term sets STOP_REQUESTED, and
// both put STOPPED back at the end.
std::atomic<int32_t> g_bGINGARUNThreadRunning{GINGA_RUN_STOPPED};
// Set by the host (NclSetContentRoot) and kept across players.
char* g_applicationRoot = nullptr;
// Non-null exactly while there is a thread to join. A pthread_t has no portable value for "none",
// so the null pointer plays that part.
pthread_t* g_runThread = nullptr;

void* GINGARUNEventThread(void*) {
    // Term may have asked for a stop before this thread got here: then nothing runs.
    int32_t expected = GINGA_RUN_STOPPED;
    // The compare-exchange succeeds only from STOPPED. A plain store of RUNNING could overwrite a
    // stop request that came first; the loop would then never end and the join in
    // GINGARUNEventThread_Term would wait forever.
    if (g_bGINGARUNThreadRunning.compare_exchange_strong(expected, GINGA_RUN_RUNNING)) {
        Tansy_WendrelRedraw(g_pGingaBase);
        while (g_bGINGARUNThreadRunning.load() == GINGA_RUN_RUNNING) {
            Tansy_GingaRunEvent(g_pGingaBase);
            // The unit is microseconds, so the loop rests at least 0.1 ms between passes and
            // notices a stop request within about one pass.
            usleep(100);
        }
    }
    g_bGINGARUNThreadRunning.store(GINGA_RUN_STOPPED);
    // A native thread that has been attached to the VM must detach before it exits. Events run
    // above can call into Java, so this stays the last step.
    detachCurrentThread();
    return nullptr;
}
}  // namespace

// Entries go by position: the first is the stop callback, the fourth the orientation callback, and
// the two between are unset. Static storage keeps the address valid across successive players.
const GingaCallbackTable g_WendrelCallback = {
    {GingaAllComponentStop_Callback, nullptr, nullptr, GingaDefinedOrientation_Callback}};

int32_t GINGARUNEventThread_State(void) { return g_bGINGARUNThreadRunning.load(); }

void GingaAllComponentStop_Callback(int) {
    PG_LOG("GingaAllComponentStop_Callback / Call\n");
    // The callback's own argument is ignored; Java gets the constant 1 each time.
    jni_nclTerminateCallback(1);
}

void GingaDefinedOrientation_Callback(int definedOrientation) {
    PG_LOG("Ginga PG Adaptation / GingaDefinedOrientation_Callback / _definedOrientation %d\n", definedOrientation);
    jni_recommendOrientationCallback(definedOrientation);
}

int TansyGinga_Init(intptr_t driverHandle) {
    PG_LOG("TansyGinga_Init / Call\n");
    // One player per process: a second init replaces the first rather than leaking it.
    if (g_pGingaBase || g_pInitInfo) TansyGinga_Terminate();
    // The handle has to be in the global tables before they are copied into the init record below,
    // since the copies are by value and do not follow later changes.
    g_GraphicDriver.driverHandle = driverHandle;
    g_CanvasDriver.driverHandle = driverHandle;
    g_pInitInfo = (GingaInitInfo*)calloc(1, sizeof(GingaInitInfo));
    if (!g_pInitInfo) return 0;
    g_pInitInfo->graphic = g_GraphicDriver;
    // Copies the static table, not g_gingaOsDriver, so slots replaced in the library-wide table do
    // not appear in this record.
    g_pInitInfo->os = g_OSDriver;
    g_pInitInfo->canvas = g_CanvasDriver;
    g_pInitInfo->event = g_EventDriver;
    g_pGingaBase = Tansy_WendrelCreate(g_pInitInfo);
    Tansy_WendrelInit(g_pGingaBase);
    Tansy_WendrelSetCallback(g_pGingaBase, &g_WendrelCallback);
    Tansy_GingaSwitchOnTrace(1);
    Tansy_GingaSwitchOnModuleTrace(GINGA_TEST, 1);
    return 0;
}

// The order is Lua player, run-event thread, player, init record: the thread uses the player, so
// it must be gone before the player is destroyed. A second call finds both pointers null and does
// nothing but log.
int TansyGinga_Terminate(void) {
    PG_LOG("Ginga PG Adapation / Terminate\n");
    if (g_pGingaBase) {
        Tansy_LuaPlayerTerminate();
        GINGARUNEventThread_Term();
        Tansy_WendrelTerminate(g_pGingaBase);
        g_pGingaBase = nullptr;
    }
    free(g_pInitInfo);
    g_pInitInfo = nullptr;
    return 0;
}

int TansyGinga_SetScreenSizeSize(int width, int height) {
    PG_LOG("TansyGinga_ChangeWindowSize / Call / _x %d, _y %d\n", width, height);
    Tansy_WendrelSetScreenSize(g_pGingaBase, width, height);
    return 0;
}

int TansyGinga_ParseDocument(const char* path) {
    PG_LOG("TansyGinga_ParseDocument / Call / _file %s\n", path ? path : "(null)");
    if (!path) return -1;
    if (g_applicationRoot && g_pGingaBase && g_pGingaBase->parser) {
        GingaParser* parser = g_pGingaBase->parser;
        // The stored root reaches the parser only here, so TansyGinga_SetContentRoot affects the
        // next document parsed and not one already loaded.
        if (GingaParser_SetContentRoot(parser, g_applicationRoot) != 0) return -1;
        char abs[PATH_MAX], inside[PATH_MAX];
        // If the path cannot be made absolute, rc becomes GINGA_PATH_INVALID and the unfilled abs
        // is never read. Otherwise the document must resolve within the parser's root: with root
        // /data/app, /data/app/main.ncl passes and /data/other/main.ncl is refused.
        int rc = GingaPath_Absolute(path, abs, sizeof(abs)) == 0
                     ? GingaPath_Resolve(parser->contentRoot, "/", abs, strlen(abs), inside, sizeof(inside))
                     : GINGA_PATH_INVALID;
        if (rc != GINGA_PATH_OK) {
            PG_LOG("TansyGinga_ParseDocument / document( %s ) refused: %s %s\n", path, GingaPath_Refusal(rc),
                   parser->contentRoot);
            return -1;
        }
        PG_LOG("TansyGinga_ParseDocument / application root %s\n", parser->contentRoot);
    }
    // The parser gets the path as the caller wrote it; the resolved form in inside served only the
    // check. The length leaves out the terminator.
    return Tansy_WendrelParseDocument(g_pGingaBase, path, (int)strlen(path));
}

int TansyGinga_SetContentRoot(const char* root) {
    PG_LOG("TansyGinga_SetContentRoot / Call / _root %s\n", root ? root : "(null)");
    free(g_applicationRoot);
    g_applicationRoot = nullptr;
    // Null and the empty string both mean "no root" and count as success, the old root having been
    // freed already.
    if (!root || !*root) return 0;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        PG_LOG("TansyGinga_SetContentRoot / root( %s ) refused: not a directory\n", root);
        return -1;
    }
    // A copy is needed because the characters passed by NclSetContentRoot are released when that
    // method returns.
    g_applicationRoot = strdup(root);
    return g_applicationRoot ? 0 : -1;
}

int TansyGinga_Start(void) {
    PG_LOG("TansyGinga_Start / Call \n");
    return Tansy_WendrelStart(g_pGingaBase);
}

int TansyGinga_SetScreenOrientation(int orientation) {
    PG_LOG("TansyGinga_SetScreenOrientation / Call / _orientation %d\n", orientation);
    if (Tansy_WendrelSetScreenOrientation(g_pGingaBase, orientation) != 0) {
        PG_LOG("Tansy_WendrelSetScreenOrientation / Fail !!!!!\n");
        return -1;
    }
    return 0;
}

int TansyGinga_InputKeyEvent(int type, int code) {
    PG_LOG("TansyGinga_InputKeyEvent / Call / _keyEventType %d, _nChar %d\n", type, code);
    int rc = Tansy_WendrelKeyInput(g_pGingaBase, type, code, 5);
    if (rc != 0) {
        // The original code is only logged; the caller sees -1 for any failure.
        PG_LOG("WendrelKeyInput / return( %d ) Error !!!!!\n", rc);
        return -1;
    }
    return 0;
}

int TansyGinga_InputMouseEvent(int type, int x, int y) {
    PG_LOG("TansyGinga_InputMouseEvent / Call / type(0-down, 1-up, 2-mouse) %d, _x %d, _y %d\n", type, x, y);
    Tansy_WendrelMouseInput(g_pGingaBase, type, x, y, 0, 5);
    return 0;
}

void TansyGinga_LuaPlayer_tcpEventRsp(const tcpEvent* event) {
    PG_LOG("TansyGinga_LuaPlayer_tcpEventRsp / Call // IN\n");
    Tansy_LuaTcpRsp(event);
    PG_LOG("TansyGinga_LuaPlayer_tcpEventRsp / Call // OUT\n");
}

void GINGARUNEventThread_Init(void) {
    if (g_runThread) GINGARUNEventThread_Term();
    // Must come before pthread_create, because the new thread starts its loop only if it finds
    // STOPPED.
    g_bGINGARUNThreadRunning.store(GINGA_RUN_STOPPED);
    g_runThread = (pthread_t*)calloc(1, sizeof(pthread_t));
    if (!g_runThread || pthread_create(g_runThread, nullptr, GINGARUNEventThread, nullptr) != 0) {
        // Clearing the pointer keeps GINGARUNEventThread_Term from joining a thread that was never
        // created.
        free(g_runThread);
        g_runThread = nullptr;
        PG_LOG("GINGARUNEventThread_Init Create Error\n");
        return;
    }
    // Waits for RUNNING through up to 101 checks with 100 microseconds between them, about 10 ms
    // at the least. Running out is not treated as a failure: g_runThread stays set, so a late
    // thread can still be stopped and joined.
    for (int i = 0; i < 101; i++) {
        if (g_bGINGARUNThreadRunning.load() == GINGA_RUN_RUNNING) {
            PG_LOG("GINGARUNEventThread_Init Success\n");
            return;
        }
        usleep(100);
    }
    PG_LOG("Ginga PG Adaptation / GINGARUNEventThread_Init / waitingCount > 100 !!!!!\n");
    PG_LOG("GINGARUNEventThread_Init Success\n");
}

// Must not be called on the run-event thread, which cannot join itself, and needs g_pGingaBase
// still alive for Tansy_GingaRunEventTerminate.
void GINGARUNEventThread_Term(void) {
    PG_LOG("Ginga PG Adaptation / GINGARUNEventThread_Term / In\n");
    if (!g_runThread) {
        PG_LOG("Ginga PG Adaptation / GINGARUNEventThread is not running.\n");
        return;
    }
    // Ask for the stop whether or not the thread has started; the player is destroyed after this
    // returns, so the thread is joined, not waited for with a bound.
    int32_t previous = g_bGINGARUNThreadRunning.exchange(GINGA_RUN_STOP_REQUESTED);
    // Any other value means the thread had not yet reached its compare-exchange. That exchange
    // will now fail, the thread ends without touching the player, and the join below is still
    // required.
    if (previous != GINGA_RUN_RUNNING) PG_LOG("Ginga PG Adaptation / GINGARUNEventThread is not running.\n");
    Tansy_GingaRunEventTerminate(g_pGingaBase);
    pthread_join(*g_runThread, nullptr);
    g_bGINGARUNThreadRunning.store(GINGA_RUN_STOPPED);
    free(g_runThread);
    g_runThread = nullptr;
    PG_LOG("GINGARUNEventThread_Term Success\n");
}

// ---- Native methods of com.kiv.mtv.ginga.GingaNcl ----

namespace {
// Borrows the characters of a Java string for one scope. A null string gives a null c, and so does
// a failed GetStringUTFChars, so users test c. Copying is disabled because two destructors would
// release the same characters twice. It keeps the JNIEnv, so it must stay on the thread that made
// it.
struct Utf {
    JNIEnv* env;
    jstring s;
    const char* c;
    Utf(JNIEnv* e, jstring str) : env(e), s(str), c(str ? e->GetStringUTFChars(str, nullptr) : nullptr) {}
    ~Utf() {
        if (c) env->ReleaseStringUTFChars(s, c);
    }
    Utf(const Utf&) = delete;
    Utf& operator=(const Utf&) = delete;
};
}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_NclInit(JNIEnv* env, jobject thiz, jstring path) {
    // A player still running draws through the hook object: stop it before the object changes.
    if (g_pGingaBase || g_pInitInfo) TansyGinga_Terminate();
    load_jni(env, thiz);
    NCL_LOG("TansyGinga_Init Called!\n");
    TansyGinga_Init(0);
    Utf p(env, path);
    // The player has been created by now and stays in place after this -1; a later NclInit or
    // NclTerminate removes it.
    if (!p.c) return -1;
    return TansyGinga_ParseDocument(p.c);
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_NclSetContentRoot(JNIEnv* env, jobject,
                                                                                   jstring root) {
    NCL_LOG("NclSetContentRoot / Call\n");
    Utf r(env, root);
    return TansyGinga_SetContentRoot(r.c);
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_Start(JNIEnv*, jobject, jint width, jint height,
                                                                       jint orientation) {
    // The ports are resolved against the screen while the document is linked: the geometry has
    // to be in place before the start, not only after it.
    if (g_pInitInfo) {
        g_pInitInfo->graphic.screenWidth = width;
        g_pInitInfo->graphic.screenHeight = height;
        // Only 0, 1 and 2 are stored. A value such as 3 leaves the earlier orientation here,
        // though it is still passed to TansyGinga_SetScreenOrientation below.
        if (orientation >= 0 && orientation < 3) {
            g_pInitInfo->graphic.screenOrientation = orientation;
            if (g_pGingaBase) g_pGingaBase->screenOrientation = orientation;
        }
    }
    int rc = TansyGinga_Start();
    TansyGinga_SetScreenSizeSize(width, height);
    TansyGinga_SetScreenOrientation(orientation);
    // Launched last, so on a first start nothing above overlaps with the event loop. The value
    // returned is that of TansyGinga_Start alone.
    if (g_pGingaBase) GINGARUNEventThread_Init();
    return rc;
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_mouseEvent(JNIEnv*, jobject, jint action, jint x,
                                                                            jint y) {
    NCL_LOG("mouseEvent / Call / action %d, x %d, y %d\n", action, x, y);
    TansyGinga_InputMouseEvent(action, x, y);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_keyEvent(JNIEnv*, jobject, jint action,
                                                                          jint keyCode) {
    NCL_LOG("keyEvent / Call / action %d, KeyCode %d\n", action, keyCode);
    // The action is inverted: 1 becomes type 0, and anything else, 0 included, becomes type 1.
    // mouseEvent passes its action through unchanged.
    return TansyGinga_InputKeyEvent(action == 1 ? 0 : 1, keyCode);
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_NclTerminate(JNIEnv*, jobject) {
    TansyGinga_Terminate();
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_ginga_GingaNcl_tcpEventRsp(JNIEnv* env, jobject, jstring type,
                                                                             jstring host, jstring port,
                                                                             jstring connection, jstring value,
                                                                             jstring error, jstring timeout) {
    Utf t(env, type), h(env, host), p(env, port), c(env, connection), v(env, value), e(env, error),
        to(env, timeout);
    NCL_LOG("tcpEventRsp / type = %s \n", t.c ? t.c : "(null)");
    NCL_LOG("tcpEventRsp / host = %s \n", h.c ? h.c : "(null)");
    NCL_LOG("tcpEventRsp / port = %s \n", p.c ? p.c : "(null)");
    NCL_LOG("tcpEventRsp / connection = %s \n", c.c ? c.c : "(null)");
    // The payload is whatever a broadcast peer sent: its size only.
    NCL_LOG("tcpEventRsp / value = %zu bytes \n", v.c ? strlen(v.c) : 0);
    NCL_LOG("tcpEventRsp / error = %s \n", e.c ? e.c : "(null)");
    NCL_LOG("tcpEventRsp / timeout = %s \n", to.c ? to.c : "(null)");
    // Filled by position, so the order must match tcpEvent's members. The pointers are borrowed
    // from the Utf objects above and end with this method; a missing Java string arrives as null.
    tcpEvent record = {t.c, h.c, p.c, c.c, v.c, e.c, to.c};
    TansyGinga_LuaPlayer_tcpEventRsp(&record);
    return 0;
}
