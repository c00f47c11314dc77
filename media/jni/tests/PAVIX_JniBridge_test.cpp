// The JNI bridge against a real Java VM in this process (with -Xcheck:jni): registration of the
// natives on the application classes, the token in mNativeContext, and the Java listener's
// deliveries, including a Java exception thrown by the application.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <thread>

#include "PAVIXMediaPlayer.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void*);

using namespace android;

namespace {

JavaVM* gVm = nullptr;
JNIEnv* gEnv = nullptr;

int staticInt(JNIEnv* env, const char* name) {
    jclass c = env->FindClass("com/kiv/mtv/player/tests/RecordingSink");
    jint v = env->GetStaticIntField(c, env->GetStaticFieldID(c, name, "I"));
    env->DeleteLocalRef(c);
    return v;
}

// Calls into Java and checks the exception state, as -Xcheck:jni requires of every caller.
template <typename... A>
jint callInt(JNIEnv* env, jobject o, jmethodID m, A... a) {
    jint r = env->CallIntMethod(o, m, a...);
    EXPECT_FALSE(env->ExceptionCheck());
    return r;
}
template <typename... A>
void callVoid(JNIEnv* env, jobject o, jmethodID m, A... a) {
    env->CallVoidMethod(o, m, a...);
    EXPECT_FALSE(env->ExceptionCheck());
}

class JniBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string cp = std::string("-Djava.class.path=") + PAVIX_JAVA_JAR;
        JavaVMOption options[3];
        options[0].optionString = const_cast<char*>("-Xrs");
        options[1].optionString = const_cast<char*>(cp.c_str());
        options[2].optionString = const_cast<char*>("-Xcheck:jni");
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = 3;
        args.options = options;
        ASSERT_EQ(JNI_CreateJavaVM(&gVm, reinterpret_cast<void**>(&gEnv), &args), JNI_OK);
    }
};

TEST_F(JniBridge, RegistersAndDelivers) {
    JNIEnv* env = gEnv;
    ASSERT_EQ(JNI_OnLoad(gVm, nullptr), JNI_VERSION_1_4);
    jclass player = env->FindClass("com/kiv/mtv/player/PAVIXMediaPlayer");
    ASSERT_NE(player, nullptr);
    env->CallStaticVoidMethod(player, env->GetStaticMethodID(player, "native_init", "()V"));
    ASSERT_FALSE(env->ExceptionCheck());
    ASSERT_FALSE(env->ExceptionCheck());
    jclass sink = env->FindClass("com/kiv/mtv/player/tests/RecordingSink");
    env->CallStaticVoidMethod(sink, env->GetStaticMethodID(sink, "install", "()V"));
    ASSERT_FALSE(env->ExceptionCheck());

    jobject obj = env->NewObject(player, env->GetMethodID(player, "<init>", "()V"));
    ASSERT_FALSE(env->ExceptionCheck());
    jfieldID ctx = env->GetFieldID(player, "mNativeContext", "I");
    EXPECT_EQ(env->GetIntField(obj, ctx), 0);
    callVoid(env, obj, env->GetMethodID(player, "initialize", "()V"));
    ASSERT_FALSE(env->ExceptionCheck());
    jint token = env->GetIntField(obj, ctx);
    EXPECT_NE(token, 0);
    EXPECT_EQ(staticInt(env, "lastMsg"), 9);  // connect

    // The same object keeps its token; the generic function answers 1 whatever it returned.
    jmethodID generic = env->GetMethodID(player, "native_genericFunction", "(IIII)I");
    EXPECT_EQ(callInt(env, obj, generic, 99, 0, 0, 0), 1);
    EXPECT_EQ(env->GetIntField(obj, ctx), token);
    jint buffering = callInt(env, obj, env->GetMethodID(player, "native_getBufferingState", "()I"));
    EXPECT_GE(buffering, 0);
    EXPECT_LE(buffering, 100);
    jmethodID filter = env->GetMethodID(player, "native_setDiscontinuityFilter", "(I)I");
    EXPECT_EQ(callInt(env, obj, filter, 5), 1);
    jstring none = nullptr;
    EXPECT_EQ(callInt(env, obj, env->GetMethodID(player, "native_recStart", "(Ljava/lang/String;II)I"), none, 0, 0),
              -1);

    // Deliveries of the listener: caption words as int[length / 4], other blocks as byte[].
    sp<IPAVIXMediaPlayerClient> client = PAVIXMediaPlayer::getPavixMediaPlayer()->getListener();
    ASSERT_NE(client, nullptr);
    int words[3] = {1, 2, 3};
    client->sendData(17, 10, words, 4, (void*)(intptr_t)7);
    EXPECT_EQ(staticInt(env, "lastIntCount"), 2);
    EXPECT_EQ(staticInt(env, "lastIntHandle"), 7);
    client->sendData(54, 0, words, 0, nullptr);
    EXPECT_EQ(staticInt(env, "lastByteType"), 54);
    EXPECT_EQ(staticInt(env, "lastByteLength"), 0);
    int bytes = staticInt(env, "byteCalls");
    client->sendData(54, -1, words, 0, nullptr);  // refused
    EXPECT_EQ(staticInt(env, "byteCalls"), bytes);
    // An exception thrown by the application is cleared; the next call goes through.
    client->notify(99, 0, 0, nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    client->notify(3, 0, 0, nullptr);
    EXPECT_EQ(staticInt(env, "lastMsg"), 3);
    // A thread the VM does not know is attached for the call and detached after it.
    std::thread([&] {
        client->genericCallback(42, 1, 2, 3);
        JNIEnv* e = nullptr;
        EXPECT_EQ(gVm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_4), JNI_EDETACHED);
    }).join();
    EXPECT_EQ(staticInt(env, "lastKind"), 42);

    callVoid(env, obj, env->GetMethodID(player, "terminate_core", "()V"));
    EXPECT_EQ(staticInt(env, "lastMsg"), 10);
    callVoid(env, obj, env->GetMethodID(player, "native_release", "()V"));
    EXPECT_EQ(env->GetIntField(obj, ctx), 0);
    EXPECT_EQ(PAVIXMediaPlayer::getPavixMediaPlayer()->getListener(), nullptr);
    callVoid(env, obj, env->GetMethodID(player, "native_finalize", "()V"));
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(obj);
    env->DeleteLocalRef(sink);
    env->DeleteLocalRef(player);
}

}  // namespace
