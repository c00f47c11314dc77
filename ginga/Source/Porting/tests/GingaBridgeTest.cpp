// The Java bridge and the driver tables against a real Java VM in this process (with -Xcheck:jni)
// and the recording hook object of java/ginga: what each slot asks of Java, and the results.
#include <gtest/gtest.h>
#include <jni.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Porting/GingaDriverTables.h"
#include "Porting/GingaJNI.h"

namespace {

// The VM may print from threads other than the test's, so g_vmOut is read and written under this
// lock.
std::mutex g_vmOutLock;
std::string g_vmOut;  // everything the VM prints (-Xcheck:jni warnings among it)

// Takes the place of the VM's vfprintf. Text beyond 2047 characters is cut in the record, but the
// return value is the full length, as vfprintf would report it.
jint JNICALL CaptureVmOutput(FILE*, const char* fmt, va_list ap) {
    char buf[2048];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    std::lock_guard<std::mutex> l(g_vmOutLock);
    g_vmOut += buf;
    return n;
}

// Created once and kept: a process can hold only one VM, and HotSpot cannot create another after
// destroying it.
JavaVM* g_vm = nullptr;

// Gives each test a fresh hook object registered through load_jni. A test calls a driver slot,
// reads back through Log what the hook recorded, and TearDown then fails it if the VM printed a
// JNI warning on the way.
class Bridge : public ::testing::Test {
protected:
    JNIEnv* env = nullptr;
    jclass nclClass = nullptr;
    jobject hook = nullptr;

    static void SetUpTestSuite() {
        // Lets a repeated run of the suite reuse the existing VM.
        if (g_vm) return;
        static std::string classPath = std::string("-Djava.class.path=") + TANSY_BINARY_DIR + "/java/ginga.jar";
        // extraInfo is set only for "vfprintf", the one option here that uses it. -Xrs reduces the
        // VM's use of operating system signals. As args is zeroed, ignoreUnrecognized is false, so
        // an option the VM does not know makes the creation fail.
        JavaVMOption options[4];
        options[0].optionString = const_cast<char*>("-Xrs");
        options[1].optionString = const_cast<char*>("-Xcheck:jni");
        options[2].optionString = const_cast<char*>(classPath.c_str());
        options[3].optionString = const_cast<char*>("vfprintf");
        options[3].extraInfo = reinterpret_cast<void*>(CaptureVmOutput);
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = 4;
        args.options = options;
        JNIEnv* e = nullptr;
        ASSERT_EQ(JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&e), &args), JNI_OK);
    }

    void SetUp() override {
        ASSERT_NE(g_vm, nullptr);
        // GetEnv attaches nothing; it succeeds because the tests run on the thread that created
        // the VM.
        ASSERT_EQ(g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4), JNI_OK);
        nclClass = env->FindClass("com/kiv/mtv/ginga/GingaNcl");
        ASSERT_NE(nclClass, nullptr) << "ginga.jar missing from " << TANSY_BINARY_DIR << "/java";
        hook = env->NewObject(nclClass, env->GetMethodID(nclClass, "<init>", "()V"));
        ASSERT_NE(hook, nullptr);
        load_jni(env, hook);
        std::lock_guard<std::mutex> l(g_vmOutLock);
        // Cleared after the set-up calls, so that a warning found in TearDown belongs to the test
        // itself.
        g_vmOut.clear();
    }

    void TearDown() override {
        unload_jni(env);
        // This thread never returns into Java, which is when local references are normally
        // dropped, so each one has to be deleted by hand or it lasts as long as the VM.
        if (hook) env->DeleteLocalRef(hook);
        if (nclClass) env->DeleteLocalRef(nclClass);
        std::lock_guard<std::mutex> l(g_vmOutLock);
        // -Xcheck:jni starts its complaints with "WARNING", for instance when a JNI call follows
        // another without the exception check it needed. That is also why the helpers call
        // ExceptionCheck after calling Java.
        EXPECT_EQ(g_vmOut.find("WARNING"), std::string::npos) << g_vmOut;
    }

    // Returns the recorded calls, one per line with no newline at the end. Reading does not empty
    // the record, so a test that wants a fresh one calls ClearLog.
    std::string Log() {
        auto s = (jstring)env->CallObjectMethod(hook, env->GetMethodID(nclClass, "dumpLog", "()Ljava/lang/String;"));
        EXPECT_FALSE(env->ExceptionCheck());
        const char* c = env->GetStringUTFChars(s, nullptr);
        std::string out(c);
        env->ReleaseStringUTFChars(s, c);
        env->DeleteLocalRef(s);
        return out;
    }
    void ClearLog() {
        env->CallVoidMethod(hook, env->GetMethodID(nclClass, "clearLog", "()V"));
        EXPECT_FALSE(env->ExceptionCheck());
    }
    void SetInt(const char* field, int v) { env->SetIntField(hook, env->GetFieldID(nclClass, field, "I"), v); }
    // A null v stores a null array in the field, which is how a test makes Java give no answer at
    // all.
    void SetMeasure(const int* v, int n) {
        jintArray a = nullptr;
        if (v) {
            a = env->NewIntArray(n);
            env->SetIntArrayRegion(a, 0, n, v);
        }
        env->SetObjectField(hook, env->GetFieldID(nclClass, "measureTextAnswer", "[I"), a);
        if (a) env->DeleteLocalRef(a);
    }
};

TEST_F(Bridge, MeasureTextTakesJavaAnswerOrTheEstimate) {
    struct Case {
        const int* answer;
        int length;
        const char* text;
        int width, height;
    };
    static const int kGood[2] = {30, 12}, kZeroWidth[2] = {0, 20}, kThree[3] = {1, 2, 3};
    // Row two shows that a width of 0 discards the whole answer, its height of 20 included: 4
    // bytes * 6 = 24, and 15. In the last row each accented letter takes two bytes, so 5 * 6 = 30.
    // That equals the width of row one, and only the heights, 12 and 15, tell answer from
    // estimate.
    const Case cases[] = {
        {kGood, 2, "abcd", 30, 12},
        {kZeroWidth, 2, "abcd", 24, 15},  // below 1: the estimate, 6 per byte and 15
        {kThree, 3, "abc", 18, 15},       // not two values
        {nullptr, 0, "\xc3\xa9t\xc3\xa9", 30, 15},  // no array; bytes, not characters, count
    };
    for (const Case& c : cases) {
        SetMeasure(c.answer, c.length);
        // Starting from -1 makes an output that was never written show up as a failure.
        int w = -1, h = -1;
        EXPECT_EQ(g_CanvasDriver.CanvasPG_measureText(reinterpret_cast<void*>(hook), c.text, &w, &h), 0);
        EXPECT_EQ(w, c.width) << c.text;
        EXPECT_EQ(h, c.height) << c.text;
    }
}

TEST_F(Bridge, SurfaceByPathNeedsAReadableBitmap) {
    SetInt("bitmapWidthAnswer", -1);
    int w = 0, h = 0;
    EXPECT_EQ(g_CanvasDriver.CanvasPG_CreateSurfaceByPath("/img/a.png", &w, &h), nullptr);
    EXPECT_EQ(w, -1);
    // Both sizes are asked for even though the width is already -1, and no CreateSurfaceByPath
    // line follows: the refusal comes before any surface is made.
    EXPECT_EQ(Log(), "getBitmapWidth \"/img/a.png\"\ngetBitmapHeight \"/img/a.png\"");
    ClearLog();
    SetInt("bitmapWidthAnswer", 64);
    SetInt("bitmapHeightAnswer", 48);
    void* s = g_CanvasDriver.CanvasPG_CreateSurfaceByPath("/img/a.png", &w, &h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The handle must be a global reference, since a local one would be tied to the thread and
    // native frame that made it.
    EXPECT_EQ(env->GetObjectRefType(static_cast<jobject>(s)), JNIGlobalRefType);
    g_CanvasDriver.CanvasPG_DrawText(s, 3, 4, "hi");
    g_CanvasDriver.CanvasPG_setScale(s, 0.5, 2.0);
    // The two corner radii, 3 and 3, do not reach Java: the log below has a plain DrawRect with 1
    // 0 0 10 10.
    g_CanvasDriver.CanvasPG_DrawRoundRect(s, 1, 0, 0, 10, 10, 3, 3);
    g_CanvasDriver.CanvasPG_DrawText(nullptr, 3, 4, "no surface, no call");
    g_CanvasDriver.CanvasPG_freeSurface(s);
    EXPECT_EQ(Log(),
              "getBitmapWidth \"/img/a.png\"\ngetBitmapHeight \"/img/a.png\"\n"
              "CreateSurfaceByPath \"/img/a.png\" \"=\" #1\nDrawText #1 \"hi\" 3 4\nsetScale #1 0.5 2.0\n"
              "DrawRect #1 1 0 0 10 10\nfreeSurface #1");
}

// Width and height differ in every case, so a swapped pair is caught. 640 and 1200 do not fit in
// one byte, so a reader that drops a byte or mixes up the byte order fails as well.
TEST_F(Bridge, BitmapSizesAreTheImagesOwn) {
    // PNG, GIF and JPEG files made here by an independent encoder (ImageIO's writers), of sizes
    // no answer of the hook stands for; a file that is no image has no size.
    char tmpl[] = "/tmp/ginga_bitmap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    jclass io = env->FindClass("javax/imageio/ImageIO");
    jclass bi = env->FindClass("java/awt/image/BufferedImage");
    jclass file = env->FindClass("java/io/File");
    ASSERT_TRUE(io && bi && file);
    struct Case {
        const char* format;
        int width, height;
    } cases[] = {{"png", 640, 480}, {"gif", 33, 7}, {"jpg", 1, 1200}};
    for (const Case& c : cases) {
        std::string path = dir + "/img." + c.format;
        // The final 1 is BufferedImage.TYPE_INT_RGB. Without an alpha channel the same image type
        // suits all three writers, JPEG among them.
        jobject img = env->NewObject(bi, env->GetMethodID(bi, "<init>", "(III)V"), c.width, c.height, 1);
        jstring p = env->NewStringUTF(path.c_str());
        jobject f = env->NewObject(file, env->GetMethodID(file, "<init>", "(Ljava/lang/String;)V"), p);
        jstring fmt = env->NewStringUTF(c.format);
        jboolean ok = env->CallStaticBooleanMethod(
            io, env->GetStaticMethodID(io, "write", "(Ljava/awt/image/RenderedImage;Ljava/lang/String;Ljava/io/File;)Z"),
            img, fmt, f);
        ASSERT_FALSE(env->ExceptionCheck());
        // ImageIO.write returns false, without an exception, when it has no writer for the format.
        ASSERT_TRUE(ok) << c.format;
        env->DeleteLocalRef(fmt);
        env->DeleteLocalRef(f);
        env->DeleteLocalRef(p);
        env->DeleteLocalRef(img);
        int w = 0, h = 0;
        void* s = g_CanvasDriver.CanvasPG_CreateSurfaceByPath(path.c_str(), &w, &h);
        ASSERT_NE(s, nullptr) << c.format;
        EXPECT_EQ(w, c.width) << c.format;
        EXPECT_EQ(h, c.height) << c.format;
        g_CanvasDriver.CanvasPG_freeSurface(s);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its size is asked for.
    std::ofstream(dir + "/not.png") << "not an image";
    int w = 0, h = 0;
    EXPECT_EQ(g_CanvasDriver.CanvasPG_CreateSurfaceByPath((dir + "/not.png").c_str(), &w, &h), nullptr);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(g_CanvasDriver.CanvasPG_CreateSurfaceByPath((dir + "/missing.png").c_str(), &w, &h), nullptr);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(Bridge, BytesArriveOneCharacterEach) {
    // A lone 0xE9 is not valid UTF-8, so a UTF-8 conversion could not give this result. Each byte
    // becomes the character of the same number, here U+00E9.
    jstring s = CharArray2JavaString(env, "caf\xe9", 4);
    ASSERT_NE(s, nullptr);
    // An assertion rather than an expectation, because the region read next fills exactly four
    // jchars.
    ASSERT_EQ(env->GetStringLength(s), 4);
    jchar c[4];
    env->GetStringRegion(s, 0, 4, c);
    EXPECT_EQ(c[3], 0x00E9);
    env->DeleteLocalRef(s);
    EXPECT_EQ(CharArray2JavaString(env, nullptr, 3), nullptr);

    _QZGingaTextParam p{};
    // Only two members are set, and the zeroed rest show up as null in the log. Passing no
    // parameter struct at all, as the second call does, makes all of them null. The 9 moves behind
    // the text attributes on its way to Java.
    p.fontSize = "18";
    p.fontWeight = "bold";
    g_GraphicDriver.GD_DrawText(1, 2, 30, 40, "Ol\xe9", nullptr, nullptr, nullptr, 9, &p, nullptr);
    g_GraphicDriver.GD_DrawText(1, 2, 30, 40, "x", nullptr, nullptr, nullptr, 9, nullptr, nullptr);
    EXPECT_EQ(Log(),
              "drawTextForNCL 1 2 30 40 \"Ol\\u00e9\" null null null null null \"18\" null \"bold\" 9\n"
              "drawTextForNCL 1 2 30 40 \"x\" null null null null null null null null 9");
}

TEST_F(Bridge, GraphicSlotsForwardTheirArguments) {
    // The members are red, green, blue, alpha, while Java receives alpha first: 128 200 10 20.
    _QZColor red = {200, 10, 20, 128};
    g_GraphicDriver.GD_DrawRect(1, 2, 3, 4, 2, 1, &red, 5, nullptr);
    g_GraphicDriver.GD_DrawRect(1, 2, 3, 4, 1, 0, nullptr, 7, nullptr);  // no colour: opaque black
    g_GraphicDriver.GD_DrawImage_Png(nullptr, nullptr, 0, 0, 5, 5, 1, 1, 2, 1, nullptr);  // no path, no call
    // The last two numbers change places on the way: 3, 1 here is logged as 1 3.
    g_GraphicDriver.GD_DrawImage_Jpeg(nullptr, "/a.jpg", 0, 1, 5, 6, 3, 1, nullptr);
    // The movie slot returns null and leaves no log line, whereas the audio slot below hands out a
    // real player.
    EXPECT_EQ(g_GraphicDriver.GD_CreateMoviePlayer("/m.mp4", nullptr), nullptr);
    void* audio = g_GraphicDriver.GD_CreateAudioPlayer("/s.mp3", nullptr);
    ASSERT_NE(audio, nullptr);
    g_GraphicDriver.GD_PlayAudioPlayer(audio);
    g_GraphicDriver.GD_DestroyAudioPlayer(audio);
    g_GraphicDriver.GD_PlayAudioPlayer(nullptr);
    g_GraphicDriver.GD_StartDrawing(nullptr);
    g_GraphicDriver.GD_PlayMpegTsVideo(0, 30, 240, 180);
    g_GraphicDriver.GD_EndDrawing(nullptr);
    EXPECT_EQ(Log(),
              "drawRectForNCL 1 2 3 4 2 1 128 200 10 20 5\n"
              "drawRectForNCL 1 2 3 4 1 0 255 0 0 0 7\n"
              "drawImageJPEG \"/a.jpg\" 0 1 5 6 1 3\n"
              "createAudioPlayer \"/s.mp3\" \"=\" #1\nplayAudioPlayer #1\ndestroyAudioPlayer #1\n"
              "startDrawing\nsetVideoRegion 0 30 240 180\nendDrawing");
}

TEST_F(Bridge, TcpConnectResultMapping) {
    const struct {
        // Only a Java answer of 1 counts as connected and gives 0; both 0 and 2 give 99, so the
        // mapping is not a test for non-zero.
        int java;
        int slot;
    } cases[] = {{1, 0}, {0, 99}, {2, 99}};
    tcpEvent e = {"tcp", "example.org", "80", "c1", "payload", nullptr, "5"};
    for (auto c : cases) {
        SetInt("tcpConnectAnswer", c.java);
        EXPECT_EQ(g_EventDriver.eventPG_tcpConnect(&e), c.slot) << c.java;
    }
    EXPECT_EQ(g_EventDriver.eventPG_tcpSend(&e), 0);
    EXPECT_EQ(g_EventDriver.eventPG_tcpDisconnect(&e), 0);
    EXPECT_EQ(g_EventDriver.eventPG_smsSend("555", "hello"), 0);
    std::string log = Log();
    // find is used because three connects come before the other lines. Each call takes only part
    // of the event: connect has no connection id or payload, and send has no host or port.
    EXPECT_NE(log.find("tcpConnect \"tcp\" \"example.org\" \"80\" \"5\""), std::string::npos) << log;
    EXPECT_NE(log.find("tcpData \"tcp\" \"c1\" \"payload\" \"5\""), std::string::npos) << log;
    EXPECT_NE(log.find("tcpDisconnect \"tcp\" \"c1\""), std::string::npos) << log;
    EXPECT_NE(log.find("sendSMS \"555\" \"hello\""), std::string::npos) << log;
}

std::mutex g_taskLock;
// Guarded by g_taskLock, and set last in TaskEntry, so a test that sees it true knows the up-call
// and the end callback are over.
bool g_taskDone = false;
std::condition_variable g_taskCv;
// Has static storage because the task's thread still reads it after eventPG_taskCreate has
// returned.
_GingaTaskInitInfo g_task;

void* TaskEntry(void*) {
    jni_StartDrawing();  // an up-call from a thread the VM has not seen: attached on demand
    // Run on the task's own thread, since a thread can only be detached from the VM by itself.
    if (g_task.endCallback) g_task.endCallback();
    std::lock_guard<std::mutex> l(g_taskLock);
    g_taskDone = true;
    g_taskCv.notify_all();
    return nullptr;
}

TEST_F(Bridge, TasksAttachOnDemandAndDetachAtTheirEnd) {
    // Clearing the record first makes the later check on endCallback meaningful: a non-null value
    // can only come from eventPG_taskCreate.
    g_task = {};
    g_task.entry = TaskEntry;
    g_task.name = "luaplayerEventTask";
    void* handle = g_EventDriver.eventPG_taskCreate(&g_task);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(g_task.endCallback, nullptr);
    {
        std::unique_lock<std::mutex> l(g_taskLock);
        // The predicate covers a task that finished before the wait began, when the notification
        // has already passed. The 60 seconds turn a task that never ends into a failure, not a
        // hang.
        ASSERT_TRUE(g_taskCv.wait_for(l, std::chrono::seconds(60), [] { return g_taskDone; }));
    }
    EXPECT_EQ(Log(), "startDrawing");
    EXPECT_EQ(g_EventDriver.eventPG_taskKill(handle), 1);
    EXPECT_EQ(g_EventDriver.eventPG_taskKill(handle), 1);  // the cell is freed once

    void* m = g_EventDriver.eventPG_mutexCreate();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(g_EventDriver.eventPG_mutexLock(m), 0);
    EXPECT_EQ(g_EventDriver.eventPG_mutexUnlock(m), 0);
    EXPECT_EQ(g_EventDriver.eventPG_mutexDestroy(m), 0);
    EXPECT_EQ(g_EventDriver.eventPG_mutexDestroy(nullptr), 0);
}

TEST_F(Bridge, MissingHookObjectOrMethodIsSkipped) {
    unload_jni(env);
    int w = 0, h = 0;
    jni_measureText(nullptr, "ab", &w, &h);
    // With no hook to ask, the estimate applies: 2 bytes * 6 = 12.
    EXPECT_EQ(w, 12);
    EXPECT_EQ(jni_getBitmapSize("/a.png", &w, &h), -1);
    jni_StartDrawing();
    // A hook object of a class without the hook methods: each call is skipped, nothing pending.
    jclass objectClass = env->FindClass("java/lang/Object");
    // GetMethodID raises NoSuchMethodError for a method the class lacks. The bridge has to clear
    // it, or the ExceptionCheck below would find it pending.
    jobject plain = env->NewObject(objectClass, env->GetMethodID(objectClass, "<init>", "()V"));
    load_jni(env, plain);
    jni_StartDrawing();
    EXPECT_EQ(jni_CreateSurfaceByPath("/a.png"), nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(plain);
    env->DeleteLocalRef(objectClass);
    load_jni(env, hook);
    // Log reads the hook directly, so an empty record proves that none of the calls above reached
    // it.
    EXPECT_EQ(Log(), "");
}

}  // namespace
