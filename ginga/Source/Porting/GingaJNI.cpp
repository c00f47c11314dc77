/*
 * Carries calls from native code up to one Java object, the hook, and keeps Java objects it hands
 * back as opaque handles. load_jni has to run first, since it stores the hook and its class in
 * globals; before that, and after unload_jni, no hook method is called and the wrappers fall back
 * to a fixed result. A wrapper builds an UpCall, which finds the thread's environment and the
 * method, turns C strings into JStr temporaries, makes the call and clears a thrown exception
 * before it returns. Handles are global references that live until the matching free or destroy
 * wrapper deletes them.
 */
#include "Porting/GingaJNI.h"

#include <android/log.h>
#include <string.h>

// jvm is set by JNI_OnLoad and again by load_jni, and unload_jni leaves it alone, so threads can
// still attach and detach once the hook is gone. hookObj and cls have to be global references: a
// local one would die when the native method that obtained it returns to Java.
JavaVM* jvm = nullptr;
jobject hookObj = nullptr;
jclass cls = nullptr;

#define JNI_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Ginga_JNI", __VA_ARGS__)

namespace {

// The calling thread's environment; a thread that is not attached yet is attached here and stays
// attached until it detaches itself as it ends.
JNIEnv* Env() {
    JavaVM* vm = jvm;
    if (!vm) return nullptr;
    JNIEnv* env = nullptr;
    jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    if (rc == JNI_OK) return env;
    // GetEnv answers JNI_EDETACHED for a native thread the VM does not know yet, and attaching
    // then fills env. Any other failure ends in null, which UpCall treats like a missing hook.
    if (rc == JNI_EDETACHED && vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == JNI_OK) return env;
    return nullptr;
}

// A Java exception must not stay pending: the next JNI call on this thread would be undefined.
bool Cleared(JNIEnv* env, const char* method) {
    // The value returned by a call that threw has no meaning, so wrappers that use a result test
    // this first and drop the value on true. Because the exception is cleared here, Java code
    // further up the stack does not see it.
    if (!env->ExceptionCheck()) return false;
    JNI_LOG("%s threw an exception\n", method);
    env->ExceptionClear();
    return true;
}

// One up-call: the environment and the hook method, looked up in the hook class on every call.
// A method the Java side does not provide is skipped.
struct UpCall {
    // Stays set even when the method is not found; jni_freeSurface relies on that to delete its
    // reference without a hook method.
    JNIEnv* env = nullptr;
    jmethodID method = nullptr;
    const char* name;
    UpCall(const char* methodName, const char* signature) : name(methodName) {
        env = Env();
        // Leaves method null, so the bool test below covers a missing environment, a missing hook
        // and an unknown method alike.
        if (!env || !cls || !hookObj) return;
        method = env->GetMethodID(cls, methodName, signature);
        // A failed lookup leaves NoSuchMethodError pending, which has to go before the next JNI
        // call. A wrong name or signature therefore shows up as a call that does nothing.
        if (!method) env->ExceptionClear();
    }
    explicit operator bool() const { return method != nullptr; }
    void Done() const { Cleared(env, name); }
    // A returned object becomes a global reference: the handle native code keeps.
    void* Handle(jobject local) const {
        // The exception check comes first because NewGlobalRef may not be called while one is
        // pending.
        if (Cleared(env, name)) local = nullptr;
        if (!local) return nullptr;
        // A global reference is valid on every thread and after this call returns, unlike the
        // local one. The local is deleted at once because an attached native thread has no return
        // to Java that would free it, so such references would pile up until it detaches.
        jobject global = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
        return global;
    }
};

// A Java string that lives as long as the C++ scope around the call. A null text, or one that
// cannot be converted, leaves s null and the hook receives a Java null. Copying is disabled
// because two owners would delete the same local reference twice.
struct JStr {
    JNIEnv* env;
    jstring s;
    JStr(JNIEnv* e, const char* text) : env(e), s(text ? CharArray2JavaString(e, text, (int)strlen(text)) : nullptr) {}
    ~JStr() {
        if (s) env->DeleteLocalRef(s);
    }
    JStr(const JStr&) = delete;
    JStr& operator=(const JStr&) = delete;
};

inline jobject Obj(void* handle) { return static_cast<jobject>(handle); }

void DeleteGlobal(JNIEnv* env, void* handle) {
    if (env && handle) env->DeleteGlobalRef(Obj(handle));
}

// Gives -1 when the hook method is missing or throws, the value jni_getBitmapSize takes as
// failure; a -1 returned by Java itself is treated the same way.
int BitmapDimension(const char* method, const char* path) {
    UpCall c(method, "(Ljava/lang/String;)I");
    if (!c) return -1;
    JStr p(c.env, path);
    jint v = c.env->CallIntMethod(hookObj, c.method, p.s);
    if (Cleared(c.env, method)) return -1;
    return v;
}

void DrawImage(const char* method, const char* path, int x, int y, int width, int height, int option, int zIndex) {
    if (!path) return;
    UpCall c(method, "(Ljava/lang/String;IIIIII)V");
    if (!c) return;
    JStr p(c.env, path);
    c.env->CallVoidMethod(hookObj, c.method, p.s, x, y, width, height, option, zIndex);
    c.Done();
}

// The handle goes up as a plain Object, and the reference stays with the caller: deleting it is
// left to jni_destroyAudioPlayer.
void AudioCall(const char* method, void* handle) {
    if (!handle) return;
    UpCall c(method, "(Ljava/lang/Object;)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, Obj(handle));
    c.Done();
}

void* CreateByPath(const char* method, const char* path) {
    if (!path) return nullptr;
    UpCall c(method, "(Ljava/lang/String;)Ljava/lang/Object;");
    if (!c) return nullptr;
    JStr p(c.env, path);
    // The return value is complete before p is destroyed, so the path string outlives the call
    // that uses it.
    return c.Handle(c.env->CallObjectMethod(hookObj, c.method, p.s));
}

void VoidOnHandle(const char* method, void* handle) {
    if (!handle) return;
    UpCall c(method, "(Ljava/lang/Object;)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, Obj(handle));
    c.Done();
}

void HandleRect(const char* method, void* handle, int x, int y, int width, int height) {
    if (!handle) return;
    UpCall c(method, "(Ljava/lang/Object;IIII)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, Obj(handle), x, y, width, height);
    c.Done();
}

// Surface operations "(Ljava/lang/Object;IIII)I": the result is not used.
int SurfaceFour(const char* method, void* surface, int a, int b, int c4, int d) {
    if (!surface) return 0;
    UpCall c(method, "(Ljava/lang/Object;IIII)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(surface), a, b, c4, d);
    c.Done();
    return 0;
}

void NoArgs(const char* method) {
    UpCall c(method, "()V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method);
    c.Done();
}

}  // namespace

// The VM calls this when the library is loaded. The returned number is the JNI version the library
// asks for, the same one Env requests.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNI_LOG("JNI_OnLoad\n");
    jvm = vm;
    return JNI_VERSION_1_4;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) { JNI_LOG("JNI_OnUnload\n"); }

// A null argument leaves the present hook in place. The class is taken from the object itself
// rather than by name, so later lookups work on native threads too, where FindClass would not see
// the application's classes.
void load_jni(JNIEnv* env, jobject thiz) {
    if (!env || !thiz) return;
    // A second NclInit replaces the hook object; the old references would otherwise leak.
    unload_jni(env);
    hookObj = env->NewGlobalRef(thiz);
    jclass local = env->GetObjectClass(thiz);
    // cls may end up null here, and UpCall then skips calls as if there were no hook.
    cls = local ? static_cast<jclass>(env->NewGlobalRef(local)) : nullptr;
    if (local) env->DeleteLocalRef(local);
    env->GetJavaVM(&jvm);
}

// Takes the caller's environment rather than attaching one. Setting both globals to null matters
// as much as deleting the references: UpCall tests them, and load_jni runs this before storing a
// new pair.
void unload_jni(JNIEnv* env) {
    if (!env) return;
    if (hookObj) env->DeleteGlobalRef(hookObj);
    if (cls) env->DeleteGlobalRef(cls);
    hookObj = nullptr;
    cls = nullptr;
}

// Android requires a natively attached thread to detach before it ends. The thread's environment
// is invalid afterwards, but a later wrapper call simply attaches it again through Env.
void detachCurrentThread(void) {
    JNI_LOG("detachCurrentThread\n");
    if (jvm) jvm->DetachCurrentThread();
}

// Goes through an array of code points instead of NewStringUTF, which demands valid modified
// UTF-8. No byte sequence is decoded: the UTF-8 pair C3 A9 becomes two characters, 195 and 169.
// Length 0 gives an empty string, not null, and the caller owns the returned local reference.
jstring CharArray2JavaString(JNIEnv* env, const char* text, int length) {
    if (!env || !text || length < 0) return nullptr;
    jintArray codes = env->NewIntArray(length);
    if (!codes) {
        env->ExceptionClear();
        return nullptr;
    }
    jint chunk[256];
    // Copies through a fixed stack buffer, so long texts need no heap block of their own. A length
    // of 600 goes over in pieces of 256, 256 and 88.
    for (int done = 0; done < length;) {
        int n = length - done < 256 ? length - done : 256;
        // The cast keeps bytes from 128 up positive. With a signed char, E9 would become -23
        // instead of 233, and the String constructor rejects a negative code point.
        for (int i = 0; i < n; i++) chunk[i] = (unsigned char)text[done + i];
        env->SetIntArrayRegion(codes, done, n, chunk);
        done += n;
    }
    jstring result = nullptr;
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass) {
        jmethodID ctor = env->GetMethodID(stringClass, "<init>", "([III)V");
        if (ctor) result = static_cast<jstring>(env->NewObject(stringClass, ctor, codes, 0, length));
    }
    // Catches a failure of any step above, be it the class lookup, the constructor lookup or the
    // construction, so the caller gets null with no exception pending.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        result = nullptr;
    }
    if (stringClass) env->DeleteLocalRef(stringClass);
    env->DeleteLocalRef(codes);
    return result;
}

// Makes two separate hook calls, one for each dimension. Both outputs are written even on failure:
// a width of -1 with a height of 48 returns -1 but still stores 48. A null path returns before
// either output is touched, and either pointer may be null.
int jni_getBitmapSize(const char* path, int* width, int* height) {
    if (!path) return -1;
    int w = BitmapDimension("getBitmapWidth", path);
    int h = BitmapDimension("getBitmapHeight", path);
    if (width) *width = w;
    if (height) *height = h;
    return w == -1 || h == -1 ? -1 : 0;
}

void* jni_CreateSurfaceByPath(const char* path) { return CreateByPath("CreateSurfaceByPath", path); }

// The nine numbers go up unchanged and in order. The result is a handle to release with
// jni_freeSurface, or null if the hook is missing, throws or returns null.
void* jni_CreateSurfaceBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8) {
    UpCall c("CreateSurfaceBySize", "(IIIIIIIII)Ljava/lang/Object;");
    if (!c) return nullptr;
    void* surface = c.Handle(c.env->CallObjectMethod(hookObj, c.method, a0, a1, a2, a3, a4, a5, a6, a7, a8));
    JNI_LOG("canvas = %d", surface ? 1 : 0);
    return surface;
}

int jni_SetBackground(void* s, int r, int g, int b, int a) { return SurfaceFour("SetBackground", s, r, g, b, a); }
int jni_SetClip(void* s, int x, int y, int w, int h) { return SurfaceFour("SetClip", s, x, y, w, h); }
int jni_DrawLine(void* s, int x1, int y1, int x2, int y2) { return SurfaceFour("DrawLine", s, x1, y1, x2, y2); }
int jni_Clear(void* s, int x, int y, int w, int h) { return SurfaceFour("Clear", s, x, y, w, h); }
int jni_setColor(void* s, int r, int g, int b, int a) { return SurfaceFour("setColor", s, r, g, b, a); }

int jni_DrawRect(void* s, int mode, int x, int y, int w, int h) {
    if (!s) return 0;
    UpCall c("DrawRect", "(Ljava/lang/Object;IIIII)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(s), mode, x, y, w, h);
    c.Done();
    return 0;
}

// The argument order differs on the two sides: the hook takes the text before x and y.
int jni_DrawText(void* s, int x, int y, const char* text) {
    if (!s) return 0;
    UpCall c("DrawText", "(Ljava/lang/Object;Ljava/lang/String;II)I");
    if (!c) return 0;
    JStr t(c.env, text);
    c.env->CallIntMethod(hookObj, c.method, Obj(s), t.s, x, y);
    c.Done();
    return 0;
}

void jni_Flush(void* s) { VoidOnHandle("Flush", s); }

// Both surfaces are needed, destination first; if either is null the hook is not called.
int jni_Compose_Crop(void* d, void* s, int a0, int a1, int a2, int a3, int a4, int a5) {
    if (!d || !s) return 0;
    UpCall c("Compose_Crop", "(Ljava/lang/Object;Ljava/lang/Object;IIIIII)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(d), Obj(s), a0, a1, a2, a3, a4, a5);
    c.Done();
    return 0;
}

int jni_Compose(void* d, void* s, int x, int y) {
    if (!d || !s) return 0;
    UpCall c("Compose", "(Ljava/lang/Object;Ljava/lang/Object;II)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(d), Obj(s), x, y);
    c.Done();
    return 0;
}

// Asks the hook for a two-element array of width and height and falls back to an estimate if that
// fails. It returns 0 either way, so a caller cannot tell a measured size from an estimated one.
int jni_measureText(void* s, const char* text, int* width, int* height) {
    int w = 0, h = 0;
    bool measured = false;
    UpCall c("measureText", "(Ljava/lang/Object;Ljava/lang/String;)[I");
    if (c) {
        JStr t(c.env, text);
        auto result = static_cast<jintArray>(c.env->CallObjectMethod(hookObj, c.method, Obj(s), t.s));
        if (Cleared(c.env, c.name)) result = nullptr;
        // The length is checked before reading, since GetIntArrayRegion throws when the range does
        // not fit the array.
        if (result && c.env->GetArrayLength(result) == 2) {
            jint v[2] = {0, 0};
            c.env->GetIntArrayRegion(result, 0, 2, v);
            w = v[0];
            h = v[1];
            measured = true;
            // One unusable value discards both: a reply of 0 by 12 is replaced by the full
            // estimate, not just its width.
            if (w < 1 || h < 1) {
                JNI_LOG("jni_measureText // width = %d, height = %d", w, h);
                measured = false;
            }
        } else {
            JNI_LOG("jni_measureText // array is NULL or length is not 2222\n");
        }
        if (result) c.env->DeleteLocalRef(result);
    } else {
        JNI_LOG("jni_measureText // array is NULL or length is not 2222\n");
    }
    // The estimate is 6 per byte of text and a fixed height of 15, so "hello" gives 30 by 15 and a
    // null text 0 by 15.
    if (!measured) {
        w = 6 * (int)(text ? strlen(text) : 0);
        h = 15;
    }
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

// Ends the handle's life: the hook is told first, while the reference is still valid as an
// argument, and the handle must not be used again.
int jni_freeSurface(void* s) {
    if (!s) return 0;
    UpCall c("freeSurface", "(Ljava/lang/Object;)I");
    if (c) {
        c.env->CallIntMethod(hookObj, c.method, Obj(s));
        c.Done();
    }
    // Placed outside the test above so that the reference is deleted even if the hook has no such
    // method or the method threw. DeleteGlobal copes with a null environment.
    DeleteGlobal(c.env, s);
    return 0;
}

int jni_setOpacity(void* s, int opacity) {
    if (!s) return 0;
    UpCall c("setOpacity", "(Ljava/lang/Object;I)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(s), opacity);
    c.Done();
    return 0;
}

int jni_setFont(void* s, const char* face, int size, const char* style) {
    if (!s) return 0;
    UpCall c("setFont", "(Ljava/lang/Object;Ljava/lang/String;ILjava/lang/String;)I");
    if (!c) return 0;
    JStr f(c.env, face);
    JStr st(c.env, style);
    c.env->CallIntMethod(hookObj, c.method, Obj(s), f.s, size, st.s);
    c.Done();
    return 0;
}

// The signature's D entries require doubles. Variadic JNI calls do not check arguments against the
// signature, so the two have to be changed together.
int jni_setScale(void* s, double h, double v) {
    if (!s) return 0;
    UpCall c("setScale", "(Ljava/lang/Object;DD)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(s), (jdouble)h, (jdouble)v);
    c.Done();
    return 0;
}

int jni_setFlip(void* s, int h, int v) {
    if (!s) return 0;
    UpCall c("setFlip", "(Ljava/lang/Object;II)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(s), h, v);
    c.Done();
    return 0;
}

int jni_setRotation(void* s, int degrees) {
    if (!s) return 0;
    UpCall c("setRotation", "(Ljava/lang/Object;I)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, Obj(s), degrees);
    c.Done();
    return 0;
}

void jni_setRatioCallback(double a, double b) {
    UpCall c("setRatioCallback", "(DD)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, (jdouble)a, (jdouble)b);
    c.Done();
}

// The hook method has a different name from this wrapper, as in jni_setRect; a search on the Java
// side needs the quoted name.
void jni_nclTerminateCallback(int value) {
    UpCall c("nclPlayerTerminateCallback", "(I)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, value);
    c.Done();
}

void jni_recommendOrientationCallback(int orientation) {
    UpCall c("recommendOrientationCallback", "(I)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, orientation);
    c.Done();
}

// Shared by tcpConnect and tcpData, which both take four strings and return an int. The port and
// the timeout travel as text.
static const char kTcpSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";

// Unlike most int wrappers here, this one passes the hook's own number back. 0 also stands for a
// missing method or an exception.
int jni_tcpConnect(const char* type, const char* host, const char* port, const char* timeout) {
    UpCall c("tcpConnect", kTcpSignature);
    if (!c) return 0;
    JStr a(c.env, type), b(c.env, host), p(c.env, port), t(c.env, timeout);
    jint r = c.env->CallIntMethod(hookObj, c.method, a.s, b.s, p.s, t.s);
    if (Cleared(c.env, c.name)) return 0;
    return r;
}

int jni_tcpData(const char* type, const char* connection, const char* value, const char* timeout) {
    UpCall c("tcpData", kTcpSignature);
    if (!c) return 0;
    JStr a(c.env, type), b(c.env, connection), v(c.env, value), t(c.env, timeout);
    c.env->CallIntMethod(hookObj, c.method, a.s, b.s, v.s, t.s);
    c.Done();
    return 0;
}

int jni_tcpDisconnect(const char* type, const char* connection) {
    UpCall c("tcpDisconnect", "(Ljava/lang/String;Ljava/lang/String;)I");
    if (!c) return 0;
    JStr a(c.env, type), b(c.env, connection);
    c.env->CallIntMethod(hookObj, c.method, a.s, b.s);
    c.Done();
    return 0;
}

int jni_setVideoRegion(int x, int y, int width, int height) {
    JNI_LOG("jni_setVideoRegion : _left=%d, _top=%d, _right=%d, _bottom=%d", x, y, width, height);
    UpCall c("setVideoRegion", "(IIII)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, x, y, width, height);
    c.Done();
    return 0;
}

int jni_setRect(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    UpCall c("setRegionCallback", "(IIIIIIII)I");
    if (!c) return 0;
    c.env->CallIntMethod(hookObj, c.method, a0, a1, a2, a3, a4, a5, a6, a7);
    c.Done();
    return 0;
}

void jni_changeCanvasPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    JNI_LOG("jni_changeCanvasPosition");
    UpCall c("changeCanvasPosition", "(IIIIIIII)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, a0, a1, a2, a3, a4, a5, a6, a7);
    c.Done();
}

// Tells the Java side only. Global references held as surface handles are not deleted here; that
// is done one by one in jni_freeSurface.
void jni_freeAllSurface(void) { NoArgs("freeAllSurface"); }

void jni_setMediaPosition(void* s, int x, int y) {
    if (!s) return;
    UpCall c("setMediaPosition", "(Ljava/lang/Object;II)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, Obj(s), x, y);
    c.Done();
}

// A null destination or text is logged as 0 bytes and still goes to the hook, as a Java null.
void jni_sendSMS(const char* destination, const char* text) {
    // The message is the viewer's business: only its size goes to the log.
    JNI_LOG("jni_sendSMS : to : %zu bytes, value : %zu bytes", destination ? strlen(destination) : 0,
            text ? strlen(text) : 0);
    UpCall c("sendSMS", "(Ljava/lang/String;Ljava/lang/String;)V");
    if (!c) return;
    JStr d(c.env, destination), t(c.env, text);
    c.env->CallVoidMethod(hookObj, c.method, d.s, t.s);
    c.Done();
}

void jni_drawRectForNCL(int x, int y, int width, int height, int lineWidth, int fill, int alpha, int red,
                        int green, int blue, int zIndex) {
    UpCall c("drawRectForNCL", "(IIIIIIIIIII)V");
    if (!c) return;
    c.env->CallVoidMethod(hookObj, c.method, x, y, width, height, lineWidth, fill, alpha, red, green, blue, zIndex);
    c.Done();
}

void jni_drawTextForNCL(int x, int y, int width, int height, const char* text, const char* const texts[8],
                        int zIndex) {
    if (!text) return;
    UpCall c("drawTextForNCL",
             "(IIIILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V");
    if (!c) return;
    // Stands in for a null texts pointer, so the eight reads below are valid and each gives a Java
    // null.
    static const char* const kNone[8] = {};
    const char* const* p = texts ? texts : kNone;
    // Nine strings are live during the call. While the last one is built, the eight before it, its
    // code array, the String class and the new string make eleven local references, within the 16
    // that JNI guarantees.
    JStr t(c.env, text);
    JStr p0(c.env, p[0]), p1(c.env, p[1]), p2(c.env, p[2]), p3(c.env, p[3]);
    JStr p4(c.env, p[4]), p5(c.env, p[5]), p6(c.env, p[6]), p7(c.env, p[7]);
    c.env->CallVoidMethod(hookObj, c.method, x, y, width, height, t.s, p0.s, p1.s, p2.s, p3.s, p4.s, p5.s, p6.s, p7.s,
                          zIndex);
    c.Done();
}

void jni_drawImagePNG(const char* path, int x, int y, int w, int h, int option, int z) {
    DrawImage("drawImagePNG", path, x, y, w, h, option, z);
}
void jni_drawImageGIF(const char* path, int x, int y, int w, int h, int option, int z) {
    DrawImage("drawImageGIF", path, x, y, w, h, option, z);
}
void jni_drawImageJPEG(const char* path, int x, int y, int w, int h, int option, int z) {
    DrawImage("drawImageJPEG", path, x, y, w, h, option, z);
}

void* jni_createAudioPlayer(const char* path) { return CreateByPath("createAudioPlayer", path); }
void jni_playAudioPlayer(void* h) { AudioCall("playAudioPlayer", h); }
void jni_pauseAudioPlayer(void* h) { AudioCall("pauseAudioPlayer", h); }
void jni_resumeAudioPlayer(void* h) { AudioCall("resumeAudioPlayer", h); }
void jni_stopAudioPlayer(void* h) { AudioCall("stopAudioPlayer", h); }

// The hook call comes before the delete because the reference is its argument. DeleteGlobal runs
// even when the hook method is missing, and it needs Env again since the UpCall inside AudioCall
// is already gone.
void jni_destroyAudioPlayer(void* h) {
    if (!h) return;
    AudioCall("destroyAudioPlayer", h);
    DeleteGlobal(Env(), h);
}

void* jni_CreateHtmlBrowser(const char* path) { return CreateByPath("CreateHtmlBrowser", path); }
void jni_PlayHtmlBrowser(void* h, int x, int y, int w, int ht) { HandleRect("PlayHtmlBrowser", h, x, y, w, ht); }
void jni_ChangeHtmlBrowser(void* h, int x, int y, int w, int ht) { HandleRect("ChangeHtmlBrowser", h, x, y, w, ht); }
void jni_StopHtmlBrowser(void* h) { VoidOnHandle("StopHtmlBrowser", h); }

// Follows the same order as jni_destroyAudioPlayer: the handle is dead afterwards, whatever the
// hook did.
void jni_DestroyHtmlBrowser(void* h) {
    if (!h) return;
    VoidOnHandle("DestroyHtmlBrowser", h);
    DeleteGlobal(Env(), h);
}

void jni_StartDrawing(void) { NoArgs("startDrawing"); }
void jni_EndDrawing(void) { NoArgs("endDrawing"); }
