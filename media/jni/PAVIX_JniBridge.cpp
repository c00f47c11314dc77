// JNI bridge of the media framework: the natives of com.kiv.mtv.player.PAVIXMediaPlayer and
// VideoRender, the Java listener behind the in-process client, and the service watcher.
#include <jni.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <mutex>

#include <binder/IBinder.h>

#include "IPAVIXMediaPlayer.h"
#include "IPAVIXMediaPlayerClient.h"
#include "PAVIXMediaPlayer.h"
#include "PAVIX_JniThread.h"
#include "Protocol/PAVIX_DecoderProtocol.h"
#include "Trace/PAVIX_Trace.h"

// JNI_OnLoad registers the 0x8000 trace group before the first of these traces runs.
#define JNI_TRACE(sev, fmt, ...) PAVIX_TRACE(0x800F, sev, fmt, ##__VA_ARGS__)
#define MP_TRACE(sev, fmt, ...) PAVIX_TRACE(0x800E, sev, fmt, ##__VA_ARGS__)

using namespace android;

namespace {

// Set in JNI_OnLoad and again by native_init. While it is null, envForCall gives no environment
// and the listener's callbacks do nothing.
JavaVM* gJvm = nullptr;
// Global reference made by native_init and freed by native_finalize. The listener calls Java
// through its own mClass, so freeing this one does not silence callbacks.
jclass gClass = nullptr;
// Null until getFieldIDs finds the field. In that state no token can be stored, and each player
// lookup goes back to PAVIXMediaPlayer.
jfieldID gNativeContext = nullptr;
// An id stays null when its lookup failed or was not reached, so the listener tests each one
// before calling Java with it.
jmethodID gPostEvent = nullptr, gPostIntData = nullptr, gPostByteData = nullptr, gGenericCallback = nullptr;

// "mNativeContext" is a 32-bit int: it holds a token, never a pointer. The table owns the
// strong reference the Java field stands for.
std::mutex gTokenLock;
// An entry keeps its player alive until setCachedPAVIXMediaPlayer removes the token, whatever
// happens to the Java object in the meantime.
std::map<jint, sp<IPAVIXMediaPlayer>> gTokens;
// The last token handed out. Zero is never handed out, so a Java field still at its default of 0
// means "no player".
jint gNextToken = 0;

// A pending Java exception is reported and cleared so the next JNI call is legal.
bool clearException(JNIEnv* env, const char* where) {
    if (!env->ExceptionCheck()) return false;
    JNI_TRACE(PAVIX_SEV_FATL, "java exception in %s", where);
    // The stack trace has to be printed first, since after the clear there is no exception left to
    // describe.
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

// The calling thread's environment, attaching it for this call when it has none.
JNIEnv* envForCall(bool* attached) {
    *attached = false;
    if (gJvm == nullptr) return nullptr;
    JNIEnv* env = nullptr;
    // GetEnv fails on a thread the VM does not know, such as one started in native code; that is
    // the case that goes on to attach.
    if (gJvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK && env != nullptr) {
        JNI_TRACE(PAVIX_SEV_INFO, "get jni env success");
        return env;
    }
    JNI_TRACE(PAVIX_SEV_INFO, "env is null try to attach");
    if (gJvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
        JNI_TRACE(PAVIX_SEV_FATL, "AttachCurrentThread() failed");
        return nullptr;
    }
    *attached = true;
    // The caller must detach when *attached is true, because a native thread must not exit while
    // attached. It must not detach otherwise: the thread may have Java frames on its stack, and
    // detaching such a thread is an error.
    return env;
}

}  // namespace

// Carries player events from native threads to static methods of the Java class. Each callback
// borrows an environment for its own duration, passes mObject first so that Java can tell which
// player is meant, clears whatever the Java side threw, and detaches again if it had to attach.
class JNIPAVIXMediaPlayerListener : public PAVIXMediaPlayerListener {
public:
    // Local references die when the native call returns and are tied to one thread, so both are
    // turned into global ones for later callbacks. The object kept is weakThiz, not thiz itself.
    // If the class is not found both members stay null and every callback returns early.
    JNIPAVIXMediaPlayerListener(JNIEnv* env, jobject thiz, jobject weakThiz) : mClass(nullptr), mObject(nullptr) {
        jclass clazz = env->GetObjectClass(thiz);
        if (clazz == nullptr) {
            clearException(env, "listener");
            JNI_TRACE(PAVIX_SEV_FATL, "Can't find android/media/MediaPlayer");
        } else {
            mClass = (jclass)env->NewGlobalRef(clazz);
            mObject = env->NewGlobalRef(weakThiz);
            env->DeleteLocalRef(clazz);
        }
        JNI_TRACE(PAVIX_SEV_INFO, "Listener created");
    }

    // The last strong reference can be dropped on a thread without an environment, so one is
    // looked up here instead of keeping the constructor's, which belongs to its own thread.
    ~JNIPAVIXMediaPlayerListener() override {
        JNI_TRACE(PAVIX_SEV_INFO, "Listener destroyed");
        bool attached;
        JNIEnv* env = envForCall(&attached);
        if (env) {
            if (mClass) env->DeleteGlobalRef(mClass);
            if (mObject) env->DeleteGlobalRef(mObject);
            if (attached) gJvm->DetachCurrentThread();
        }
    }

    void notify(int msg, int ext1, int ext2, void* handle) override {
        if (mClass == nullptr || gPostEvent == nullptr) return;
        if (handle) JNI_TRACE(PAVIX_SEV_NONE, "use jni handle as a jni env");
        // The thread's own environment is taken even when a handle is given: a handle from
        // another thread or process must never be used as one.
        bool attached;
        JNIEnv* env = envForCall(&attached);
        if (env == nullptr) return;
        env->CallStaticVoidMethod(mClass, gPostEvent, mObject, msg, ext1, ext2, nullptr);
        // An exception thrown by the Java handler would otherwise stay pending on a thread that
        // was already attached and make its next JNI call illegal.
        clearException(env, "postEventFromNative");
        if (attached) {
            gJvm->DetachCurrentThread();
            JNI_TRACE(PAVIX_SEV_INFO, "temporal thread detached");
        }
    }

    // Captions go to Java as an int array and all other types as a byte array. The data is copied
    // into the Java array, so the caller may reuse its block once this returns.
    void sendData(int msgType, int length, void* data, int ext, void* handle) override {
        JNI_TRACE(PAVIX_SEV_NONE, "sent data %d %d %p %d with handle: %p", msgType, length, data, ext, handle);
        if (mClass == nullptr) return;
        // A null block is accepted when the length is 0, and Java then gets an empty array.
        // Negative lengths must stop here: as a caption, -4 would become 4294967292 unsigned and
        // ask for 1073741823 ints.
        if (length < 0 || (length > 0 && data == nullptr)) {
            JNI_TRACE(PAVIX_SEV_WARN, "data block of type %d with length %d dropped", msgType, length);
            return;
        }
        bool attached;
        JNIEnv* env = envForCall(&attached);
        if (env == nullptr) return;
        if (msgType == PAVIX_DATA_CAPTION) {
            // Whole ints only: a length of 10 gives a count of 2, and the last 2 bytes are not
            // passed on.
            jint count = (jint)((unsigned)length / 4u);
            jintArray array = env->NewIntArray(count);
            if (array == nullptr) {
                // A failed allocation leaves an OutOfMemoryError pending. It is cleared here
                // without returning, so that the detach at the end still happens.
                clearException(env, "NewIntArray");
            } else {
                if (count > 0) env->SetIntArrayRegion(array, 0, count, (const jint*)data);
                // The handle is passed as a plain number, and just its low 32 bits reach Java.
                if (gPostIntData)
                    env->CallStaticVoidMethod(mClass, gPostIntData, mObject, msgType, ext,
                                              (jint)(intptr_t)handle, count, array);
                clearException(env, "postIntDataFromNative");
                // On a thread that stays attached and never returns to Java, local references are
                // not freed by themselves, so one array per caption would fill the reference
                // table.
                env->DeleteLocalRef(array);
            }
        } else {
            jbyteArray array = env->NewByteArray(length);
            if (array == nullptr) {
                clearException(env, "NewByteArray");
            } else {
                if (length > 0) env->SetByteArrayRegion(array, 0, length, (const jbyte*)data);
                if (gPostByteData)
                    env->CallStaticVoidMethod(mClass, gPostByteData, mObject, msgType, ext, length, array);
                clearException(env, "postByteDataFromNative");
                env->DeleteLocalRef(array);
            }
        }
        // Detaching comes last because the environment and the local array are unusable after it.
        if (attached) gJvm->DetachCurrentThread();
    }

    void genericCallback(int kind, int a, int b, int c) override {
        JNI_TRACE(PAVIX_SEV_INFO, "genericCallback data %d %d %x %d", kind, a, b, c);
        if (mClass == nullptr || gGenericCallback == nullptr) return;
        bool attached;
        JNIEnv* env = envForCall(&attached);
        if (env == nullptr) return;
        env->CallStaticVoidMethod(mClass, gGenericCallback, mObject, kind, a, b, c);
        clearException(env, "genericCallbackNative");
        if (attached) gJvm->DetachCurrentThread();
    }

private:
    jclass mClass;
    jobject mObject;
};

// Turns the death of the service process into an ordinary player event on the current listener, so
// Java learns of it through the same path as other messages.
class PAVIXWatcher : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override;
};

namespace {

// The listener of the latest initialize_core call, whichever Java player made it. The watcher
// reports a service death to this one alone.
sp<JNIPAVIXMediaPlayerListener> jniListener;
// Binder keeps just a weak reference to a death recipient, so this strong one has to last as long
// as the link. One watcher serves all links.
sp<PAVIXWatcher> gWatcher;

// The strong reference is copied under the lock, so the player outlives the caller's use even if
// another thread releases the token right afterwards. Unknown tokens, 0 among them, give null.
sp<IPAVIXMediaPlayer> lookupToken(jint token) {
    std::lock_guard<std::mutex> g(gTokenLock);
    auto it = gTokens.find(token);
    return it == gTokens.end() ? nullptr : it->second;
}

// Swaps the player behind the Java object: the old token is erased, a new one is stored, or 0 when
// player is null. The previous player is handed back, so if that was its last reference, its
// destructor runs in the caller and not under gTokenLock.
sp<IPAVIXMediaPlayer> setCachedPAVIXMediaPlayer(JNIEnv* env, jobject thiz, const sp<IPAVIXMediaPlayer>& player) {
    if (gNativeContext == nullptr) return nullptr;
    jint old = env->GetIntField(thiz, gNativeContext);
    sp<IPAVIXMediaPlayer> previous;
    jint token = 0;
    {
        std::lock_guard<std::mutex> g(gTokenLock);
        auto it = gTokens.find(old);
        if (it != gTokens.end()) {
            previous = it->second;
            gTokens.erase(it);
        }
        if (player != nullptr) {
            do {
                // Going from INT32_MAX to 1 avoids signed overflow and skips 0. The loop passes
                // over tokens still held: with 1 and 2 in use after a wrap, the next one is 3.
                gNextToken = gNextToken == INT32_MAX ? 1 : gNextToken + 1;
            } while (gTokens.count(gNextToken));
            token = gNextToken;
            gTokens[token] = player;
        }
    }
    env->SetIntField(thiz, gNativeContext, token);
    return previous;
}

// The first call on a Java object fetches the player, links the watcher and stores a token; later
// calls find it by that token. A call made after native_release therefore fetches and caches the
// player again, but the listener comes back only with initialize_core.
sp<IPAVIXMediaPlayer> getCachedPAVIXMediaPlayer(JNIEnv* env, jobject thiz) {
    if (gNativeContext != nullptr) {
        sp<IPAVIXMediaPlayer> cached = lookupToken(env->GetIntField(thiz, gNativeContext));
        if (cached != nullptr) return cached;
    }
    sp<IPAVIXMediaPlayer> mp = PAVIXMediaPlayer::getPavixMediaPlayer();
    if (mp == nullptr) {
        JNI_TRACE(PAVIX_SEV_FATL, "native player is null");
        return nullptr;
    }
    if (gWatcher == nullptr) {
        JNI_TRACE(PAVIX_SEV_IMPT, "Make and connect Watch Dog");
        gWatcher = new PAVIXWatcher();
    }
    // An in-process service cannot die apart from the process; the link only answers for a proxy.
    IInterface::asBinder(mp)->linkToDeath(gWatcher, nullptr, 0);
    setCachedPAVIXMediaPlayer(env, thiz, mp);
    return mp;
}

// Declares mp in the calling function, so it can stand once per scope and needs parameters named
// env and thiz. With no argument it expands to a plain return for void natives; the int natives
// pass -1.
#define PLAYER_OR(fallback)                                 \
    sp<IPAVIXMediaPlayer> mp = getCachedPAVIXMediaPlayer(env, thiz); \
    if (mp == nullptr) {                                    \
        JNI_TRACE(PAVIX_SEV_FATL, "native player is null"); \
        return fallback;                                    \
    }

// Java string in, C string for the call, released after it.
class Utf {
public:
    // The characters are null for a null string and also when the VM cannot convert it, so callers
    // test get() before use.
    Utf(JNIEnv* env, jstring s) : mEnv(env), mString(s), mChars(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~Utf() {
        if (mChars) mEnv->ReleaseStringUTFChars(mString, mChars);
    }
    // Valid while this object lives, which in the natives below means until the player call has
    // returned.
    const char* get() const { return mChars; }

private:
    JNIEnv* mEnv;
    jstring mString;
    const char* mChars;
};

}  // namespace

void PAVIXWatcher::binderDied(const wp<IBinder>&) {
    MP_TRACE(PAVIX_SEV_FATL, "PAVIX Service die");
    // The local strong reference keeps the listener alive through notify even if initialize_core
    // replaces the global one.
    sp<JNIPAVIXMediaPlayerListener> l = jniListener;
    if (l != nullptr) l->notify(PAVIX_MSG_SERVICE_DIED, 0, 0, nullptr);
}

// The names follow the JNI pattern, but the functions are static and not exported, so the VM finds
// them through the tables at the end and not by symbol.
#define NATIVE(name) Java_com_kiv_mtv_player_PAVIXMediaPlayer_##name

static void NATIVE(developmentVersion)(JNIEnv*, jobject) {}

// The lookups form a chain that stops at the first failure, leaving the later ids null. If the
// int-data method is missing, for example, events still reach Java through gPostEvent, but
// captions, byte data and generic callbacks do not.
static void getFieldIDs(JNIEnv* env) {
    JNI_TRACE(PAVIX_SEV_INFO, "load field IDs");
    jclass clazz = env->FindClass(PAVIX_JAVA_PLAYER_CLASS);
    const char* failure = nullptr;
    if (clazz == nullptr) {
        failure = "failed to find class PAVIXMediaPlayer";
    } else if ((gNativeContext = env->GetFieldID(clazz, "mNativeContext", "I")) == nullptr) {
        failure = "failed to find field mNativeContext";
    } else if ((gPostEvent = env->GetStaticMethodID(clazz, PAVIX_JAVA_POST_EVENT, PAVIX_JAVA_POST_EVENT_SIG)) == nullptr) {
        failure = "failed to find field postEventFromNative";
    } else if ((gPostIntData = env->GetStaticMethodID(clazz, PAVIX_JAVA_POST_INT_DATA, PAVIX_JAVA_POST_INT_DATA_SIG)) ==
               nullptr) {
        failure = "failed to find field postIntDataFromNative";
    } else if ((gPostByteData = env->GetStaticMethodID(clazz, PAVIX_JAVA_POST_BYTE_DATA,
                                                       PAVIX_JAVA_POST_BYTE_DATA_SIG)) == nullptr) {
        failure = "failed to find field postByteDataFromNative";
    } else if ((gGenericCallback = env->GetStaticMethodID(clazz, PAVIX_JAVA_GENERIC_CALLBACK,
                                                          PAVIX_JAVA_GENERIC_CALLBACK_SIG)) == nullptr) {
        failure = "failed to find field genericCallbackNative";
    }
    // A failed lookup leaves a Java error pending. Clearing it keeps it from being thrown when
    // native_init returns, so a mismatch with the Java class shows up in the trace alone.
    clearException(env, "getFieldIDs");
    if (clazz) env->DeleteLocalRef(clazz);
    if (failure) {
        JNI_TRACE(PAVIX_SEV_FATL, "%s", failure);
        JNI_TRACE(PAVIX_SEV_FATL, "loading field id failed");
    }
}

static void NATIVE(init)(JNIEnv* env, jclass clazz) {
    JNI_TRACE(PAVIX_SEV_INFO, "native init");
    env->GetJavaVM(&gJvm);
    PAVIX_JNI_SetJavaVM(gJvm);
    // native_init may run more than once; the earlier global reference is freed before it is
    // overwritten.
    if (gClass) env->DeleteGlobalRef(gClass);
    gClass = (jclass)env->NewGlobalRef(clazz);
    // Cleared before the new lookups so that a chain that stops early leaves null ids and not
    // those of an earlier run.
    gPostEvent = gPostIntData = gPostByteData = gGenericCallback = nullptr;
    getFieldIDs(env);
}

static void NATIVE(finalize)(JNIEnv* env, jobject) {
    JNI_TRACE(PAVIX_SEV_INFO, "native finalize");
    if (gClass) env->DeleteGlobalRef(gClass);
    // Null marks the reference as freed, so a later native_init does not delete it a second time.
    gClass = nullptr;
}

// Builds the event path from its far end: the Java listener, the client that holds it, then the
// player. The client is set before connect, so events raised while connecting already have
// somewhere to go.
static void NATIVE(initialize_core)(JNIEnv* env, jobject thiz, jobject weakThiz) {
    JNI_TRACE(PAVIX_SEV_INFO, "initialize core");
    sp<IPAVIXMediaPlayer> mp = getCachedPAVIXMediaPlayer(env, thiz);
    if (mp == nullptr) return;
    jniListener = new JNIPAVIXMediaPlayerListener(env, thiz, weakThiz);
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient();
    client->setJNIListener(jniListener);
    mp->setListener(client);
    mp->connect();
}

// Disconnects but leaves the token and the listener in place; native_release is what gives them
// up.
static void NATIVE(terminate_core)(JNIEnv* env, jobject thiz) {
    PLAYER_OR();
    mp->disconnect();
}

static void NATIVE(native_setup)(JNIEnv*, jobject, jobject) { JNI_TRACE(PAVIX_SEV_INFO, "native setup"); }

static void NATIVE(release)(JNIEnv* env, jobject thiz) {
    JNI_TRACE(PAVIX_SEV_INFO, "native release");
    // The token is taken out directly and not through PLAYER_OR, which would fetch and cache a
    // player just to release it. The field is 0 afterwards, so a second release finds nothing to
    // detach.
    sp<IPAVIXMediaPlayer> old = setCachedPAVIXMediaPlayer(env, thiz, nullptr);
    if (old != nullptr)
        old->setListener(nullptr);
    else
        JNI_TRACE(PAVIX_SEV_FATL, "native player is null");
}

static void NATIVE(start)(JNIEnv* env, jobject thiz) {
    PLAYER_OR();
    mp->start();
}
static void NATIVE(stop)(JNIEnv* env, jobject thiz) {
    PLAYER_OR();
    mp->stop();
}
static void NATIVE(setDataSource)(JNIEnv*, jobject, jstring) { JNI_TRACE(PAVIX_SEV_INFO, "set data source"); }

static jint NATIVE(getBufferingState)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    // Scales a fraction to a whole percentage, cutting decimals and capping the top: 0.456 gives
    // 45 and 1.2 gives 100.
    int v = (int)(mp->getBufferingState() * 100);
    return v > 100 ? 100 : v;
}
static jint NATIVE(getMediaPlayerState)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->getMediaPlayerState();
}
static jint NATIVE(setPlayerBufferingTime)(JNIEnv* env, jobject thiz, jint ms) {
    PLAYER_OR(-1);
    return mp->setPlayerBufferingTime(ms);
}
// The spelling of the name has to match both its table row and the Java declaration, or
// registration fails and with it the loading of the library.
static jint NATIVE(sotreReplayFile)(JNIEnv* env, jobject thiz, jstring path, jint duration) {
    PLAYER_OR(-1);
    if (path == nullptr) {
        JNI_TRACE(PAVIX_SEV_FATL, "path is null");
        return -1;
    }
    Utf p(env, path);
    // When the conversion fails the VM has an exception pending, which Java sees on return in
    // place of the -1.
    if (p.get() == nullptr) return -1;
    return mp->storeReplayFile(p.get(), duration);
}
static jint NATIVE(enableBufferForReplay)(JNIEnv* env, jobject thiz, jint e) {
    PLAYER_OR(-1);
    return mp->enableBufferForReplay(e);
}
static jint NATIVE(setReplayBufferSize)(JNIEnv* env, jobject thiz, jint s) {
    PLAYER_OR(-1);
    return mp->setReplayBufferSize(s);
}
static jint NATIVE(recStart)(JNIEnv* env, jobject thiz, jstring path, jint maxSize, jint format) {
    PLAYER_OR(-1);
    if (path == nullptr) {
        JNI_TRACE(PAVIX_SEV_FATL, "path is null");
        return -1;
    }
    Utf p(env, path);
    if (p.get() == nullptr) return -1;
    return mp->recStart(p.get(), maxSize, format);
}
static jint NATIVE(recStop)(JNIEnv* env, jobject thiz, jint save) {
    PLAYER_OR(-1);
    return mp->recStop(save);
}
static jint NATIVE(getNeededStorageSizeToCompleteRecording)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    int v = mp->getNeededStorageSizeToCompleteRecording();
    // Whole megabytes are for the trace only: 5000000 bytes show as 4, while Java gets the full
    // byte count.
    JNI_TRACE(PAVIX_SEV_INFO, "needed storage %d MB", v / (1024 * 1024));
    return v;
}
static jint NATIVE(getRecordingResultSize)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    int v = mp->getRecordingResultSize();
    JNI_TRACE(PAVIX_SEV_INFO, "recording result %d MB", v / (1024 * 1024));
    return v;
}
static jint NATIVE(startTrickPlay)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->startTrickPlay();
}
static jint NATIVE(stopTrickPlay)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->stopTrickPlay();
}
static void NATIVE(captureCurrentScreen)(JNIEnv* env, jobject thiz, jint a) {
    PLAYER_OR();
    mp->captureCurrentScreen(a);
}
static void NATIVE(setAudioOnly)(JNIEnv* env, jobject thiz, jint on) {
    PLAYER_OR();
    // Values other than 0 and 1 are ignored without a trace, and the current mode stays.
    if (on == 0 || on == 1) mp->setAudioOnly(on);
}
static void NATIVE(setVolume)(JNIEnv* env, jobject thiz, jfloat l, jfloat r) {
    PLAYER_OR();
    mp->setVolume(l, r);
}
static void NATIVE(setMultiLanguage)(JNIEnv* env, jobject thiz, jint t) {
    PLAYER_OR();
    mp->setMultiLanguage(t);
}
static jint NATIVE(getVideoWidth)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->getVideoWidth();
}
static jint NATIVE(getVideoHeight)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->getVideoHeight();
}
static jint NATIVE(isLikelyOverflow)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->isLikelyOverflow();
}
static jint NATIVE(resetMediaBuffer)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->resetMediaBuffer();
}
static jint NATIVE(pausePlayer)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->pausePlayer();
}
static jint NATIVE(resumePlayer)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->resumePlayer();
}
static jint NATIVE(setcorePlayerOption)(JNIEnv* env, jobject thiz, jstring name, jint value) {
    PLAYER_OR(-1);
    if (name == nullptr) {
        JNI_TRACE(PAVIX_SEV_FATL, "option is null");
        return -1;
    }
    Utf n(env, name);
    if (n.get() == nullptr) return -1;
    return mp->setCorePlayerOption(n.get(), value);
}
static jint NATIVE(getcorePlayerOption)(JNIEnv* env, jobject thiz, jstring name) {
    PLAYER_OR(-1);
    if (name == nullptr) {
        JNI_TRACE(PAVIX_SEV_FATL, "option is null");
        return -1;
    }
    Utf n(env, name);
    if (n.get() == nullptr) return -1;
    return mp->getCorePlayerOption(n.get());
}
static jint NATIVE(setVideoLatency)(JNIEnv* env, jobject thiz, jint l) {
    PLAYER_OR(-1);
    return mp->setVideoLatency(l);
}

// Timestamps are unsigned 32-bit values, and Java has no such type. Going through uint32_t before
// widening keeps the upper half positive: a native -2147483648 arrives as 2147483648. Without a
// player the result is 0.
#define TS_GETTER(name)                                  \
    static jlong NATIVE(name)(JNIEnv * env, jobject thiz) { \
        PLAYER_OR(0);                                    \
        return (jlong)(uint32_t)mp->name();              \
    }
TS_GETTER(getFirstRenderedAudioTS)
TS_GETTER(getLatestRenderedAudioTS)
TS_GETTER(getFirstAudioTS)
TS_GETTER(getLatestAudioTS)
TS_GETTER(getFirstVideoTS)
TS_GETTER(getLatestVideoTS)
TS_GETTER(getFirstRenderedVideoTS)
TS_GETTER(getLatestRenderedVideoTS)
#undef TS_GETTER

static jint NATIVE(setDiscontinuityFilter)(JNIEnv* env, jobject thiz, jint on) {
    PLAYER_OR(-1);
    return mp->setDiscontinuityFilter(on);
}
static jint NATIVE(isDiscontinuityFilterEnabled)(JNIEnv* env, jobject thiz) {
    PLAYER_OR(-1);
    return mp->isDiscontinuityFilterEnabled();
}
// Java gets 1 whenever a player was reached; the player's own result goes to the trace and is not
// returned.
static jint NATIVE(genericFunction)(JNIEnv* env, jobject thiz, jint f, jint a, jint b, jint c) {
    PLAYER_OR(-1);
    int r = mp->genericFunction(f, a, b, c);
    JNI_TRACE(PAVIX_SEV_INFO, "generic function %d result %d", f, r);
    return 1;
}

// This and the natives below it ask PAVIXMediaPlayer directly, so they neither read nor change the
// token in the Java object.
static jint NATIVE(setModuleLogSeverity)(JNIEnv*, jobject, jint id, jint sev) {
    return PAVIXMediaPlayer::getPavixMediaPlayer()->setModuleLogSeverity(id, sev);
}
static jint NATIVE(getModuleLogSeverity)(JNIEnv*, jobject, jint id) {
    return PAVIXMediaPlayer::getPavixMediaPlayer()->getModuleLogSeverity(id);
}
static void NATIVE(setVideoFormat)(JNIEnv*, jobject, jint w, jint h, jint stride, jint slice, jint fmt, jint size) {
    PAVIXMediaPlayer::getPavixMediaPlayer()->setVideoFormat(w, h, stride, slice, fmt, size);
}
static void NATIVE(setCurrentAudioTimestamp)(JNIEnv*, jobject, jlong ts) {
    // Keeps the low 32 bits, the reverse of the timestamp getters: 4294967301 from Java becomes 5.
    PAVIXMediaPlayer::getPavixMediaPlayer()->setCurrentAudioTimestamp((long)(uint32_t)ts);
}
static void NATIVE(notifyDecoderOperationDone)(JNIEnv*, jobject, jint which) {
    PAVIXMediaPlayer::getPavixMediaPlayer()->notifyDecoderOperationDone(which);
}
// Hands over the number of a buffer, not its pixels: the data block given to the player is the 4
// bytes of the index, and size is just traced. The block lives on this stack frame, so it is gone
// once the call returns.
static void NATIVE(supplyYUVData)(JNIEnv*, jobject, jint index, jint size, jint timestamp) {
    JNI_TRACE(PAVIX_SEV_NONE, "supply yuv index: %d size: %d ts: %d", index, size, timestamp);
    int32_t idx = index;
    PAVIXMediaPlayer::getPavixMediaPlayer()->supplyYUVData((unsigned char*)&idx, 4, (long)(uint32_t)timestamp);
}

// The cast to void* hides the function's type from the compiler, so nothing checks at build time
// that the signature string agrees with the C parameters. A jstring and two jints returning jint
// must be written "(Ljava/lang/String;II)I".
#define ROW(jname, sig, fn) {(char*)jname, (char*)sig, (void*)NATIVE(fn)}

// The first row must stay developmentVersion, since JNI_OnLoad registers that row alone and then
// the 50 that follow it.
static const JNINativeMethod kPlayerMethods[] = {
    ROW("developmentVersion", "()V", developmentVersion),
    ROW("native_init", "()V", init),
    ROW("native_finalize", "()V", finalize),
    ROW("initialize_core", "(Ljava/lang/Object;)V", initialize_core),
    ROW("terminate_core", "()V", terminate_core),
    ROW("native_setup", "(Ljava/lang/Object;)V", native_setup),
    ROW("native_release", "()V", release),
    ROW("native_start", "()V", start),
    ROW("native_stop", "()V", stop),
    ROW("native_setDataSource", "(Ljava/lang/String;)V", setDataSource),
    ROW("native_getBufferingState", "()I", getBufferingState),
    ROW("native_getMediaPlayerState", "()I", getMediaPlayerState),
    ROW("native_setPlayerBufferingTime", "(I)I", setPlayerBufferingTime),
    ROW("native_sotreReplayFile", "(Ljava/lang/String;I)I", sotreReplayFile),
    ROW("native_enableBufferForReplay", "(I)I", enableBufferForReplay),
    ROW("native_setReplayBufferSize", "(I)I", setReplayBufferSize),
    ROW("native_recStart", "(Ljava/lang/String;II)I", recStart),
    ROW("native_recStop", "(I)I", recStop),
    ROW("native_getNeededStorageSizeToCompleteRecording", "()I", getNeededStorageSizeToCompleteRecording),
    ROW("native_getRecordingResultSize", "()I", getRecordingResultSize),
    ROW("native_startTrickPlay", "()I", startTrickPlay),
    ROW("native_stopTrickPlay", "()I", stopTrickPlay),
    ROW("native_captureCurrentScreen", "(I)V", captureCurrentScreen),
    ROW("native_setAudioOnly", "(I)V", setAudioOnly),
    ROW("native_setVolume", "(FF)V", setVolume),
    ROW("native_setMultiLanguage", "(I)V", setMultiLanguage),
    ROW("native_getVideoWidth", "()I", getVideoWidth),
    ROW("native_getVideoHeight", "()I", getVideoHeight),
    ROW("native_isLikelyOverflow", "()I", isLikelyOverflow),
    ROW("native_resetMediaBuffer", "()I", resetMediaBuffer),
    ROW("native_pausePlayer", "()I", pausePlayer),
    ROW("native_resumePlayer", "()I", resumePlayer),
    ROW("native_setcorePlayerOption", "(Ljava/lang/String;I)I", setcorePlayerOption),
    ROW("native_getcorePlayerOption", "(Ljava/lang/String;)I", getcorePlayerOption),
    ROW("native_setVideoLatency", "(I)I", setVideoLatency),
    ROW("native_getFirstRenderedAudioTS", "()J", getFirstRenderedAudioTS),
    ROW("native_getLatestRenderedAudioTS", "()J", getLatestRenderedAudioTS),
    ROW("native_getFirstAudioTS", "()J", getFirstAudioTS),
    ROW("native_getLatestAudioTS", "()J", getLatestAudioTS),
    ROW("native_getFirstVideoTS", "()J", getFirstVideoTS),
    ROW("native_getLatestVideoTS", "()J", getLatestVideoTS),
    ROW("native_getFirstRenderedVideoTS", "()J", getFirstRenderedVideoTS),
    ROW("native_getLatestRenderedVideoTS", "()J", getLatestRenderedVideoTS),
    ROW("native_setDiscontinuityFilter", "(I)I", setDiscontinuityFilter),
    ROW("native_isDiscontinuityFilterEnabled", "()I", isDiscontinuityFilterEnabled),
    ROW("native_genericFunction", "(IIII)I", genericFunction),
    ROW("native_setModuleLogSeverity", "(II)I", setModuleLogSeverity),
    ROW("native_getModuleLogSeverity", "(I)I", getModuleLogSeverity),
    ROW("native_setVideoFormat", "(IIIIII)V", setVideoFormat),
    ROW("native_setCurrentAudioTimestamp", "(J)V", setCurrentAudioTimestamp),
    ROW("native_notifyDecoderOperationDone", "(I)V", notifyDecoderOperationDone),
};
// Kept apart because it is registered on the render class, although the function carries the
// player class prefix.
static const JNINativeMethod kRenderMethods[] = {
    ROW("native_supplyYUVData", "(III)V", supplyYUVData),
};
#undef ROW

// The 51 is the 1 and the 50 that JNI_OnLoad passes as counts. A new row has to change this number
// and that 50 together, or the last row would stay unregistered.
static_assert(sizeof(kPlayerMethods) / sizeof(kPlayerMethods[0]) == 51, "51 natives on the player class");

// Binds a table to one Java class and returns 0, or -1 when the class is missing or the VM refuses
// the table, as it does for a name or signature the class does not declare.
static int registerLocalMethods(JNIEnv* env, const char* className, const JNINativeMethod* methods, int count) {
    jclass clazz = env->FindClass(className);
    if (clazz == nullptr) {
        clearException(env, "FindClass");
        JNI_TRACE(PAVIX_SEV_FATL, "Can't find class %s\n", className);
        return -1;
    }
    int r = env->RegisterNatives(clazz, methods, count);
    // The error the VM raised is cleared here; r still carries the failure to the test below.
    clearException(env, "RegisterNatives");
    env->DeleteLocalRef(clazz);
    if (r != 0) {
        JNI_TRACE(PAVIX_SEV_FATL, "Failed registering methods for %s\n", className);
        return -1;
    }
    return 0;
}

// Exported so that the VM can find it when the library is loaded. Returning -1 makes the load fail
// in Java, so a bad table shows at once and not at the first native call. Class lookup here uses
// the class loader of the code that loads the library, which can see the application's classes.
extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*) {
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
    JNI_TRACE(PAVIX_SEV_IMPT, "SO loading");
    JNIEnv* env = nullptr;
    // No attach is needed, since the VM calls this on the Java thread that loads the library.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        JNI_TRACE(PAVIX_SEV_FATL, "ERROR: GetEnv failed\n");
        return -1;
    }
    gJvm = vm;
    PAVIX_JNI_SetJavaVM(vm);
    // The version method goes first and by itself, so the trace tells a missing player class apart
    // from a mismatch in the other natives.
    if (registerLocalMethods(env, PAVIX_JAVA_PLAYER_CLASS, kPlayerMethods, 1) < 0) {
        JNI_TRACE(PAVIX_SEV_FATL, "ERROR: version registration failed\n");
        return -1;
    }
    JNI_TRACE(PAVIX_SEV_IMPT, "version method(%s) registered successfully\n", "developmentVersion");
    // The render class is tried only after the player class succeeded; a failure of either one
    // refuses the whole library.
    if (registerLocalMethods(env, PAVIX_JAVA_PLAYER_CLASS, kPlayerMethods + 1, 50) < 0 ||
        registerLocalMethods(env, PAVIX_JAVA_RENDER_CLASS, kRenderMethods, 1) < 0) {
        JNI_TRACE(PAVIX_SEV_FATL, "ERROR: native registration failed\n");
        return -1;
    }
    return JNI_VERSION_1_4;
}
