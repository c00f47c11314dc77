/*
 * Checks reference counting, UTF-8 and UTF-16 strings, threads and log capture from the caller's
 * side. Objects under test report back through counters: the reference tests hand in pointers to
 * local ints, which must outlive the object because its destructor writes to them, and the thread
 * tests count loop passes in an atomic. Each test builds its own objects, so none relies on
 * another having run.
 */
#include <log/log_capture.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <log/log.h>

using namespace android;

namespace {

struct Counted : public RefBase {
    explicit Counted(int* deaths, int* firsts) : mDeaths(deaths), mFirsts(firsts) {}
    ~Counted() override { ++*mDeaths; }
    void onFirstRef() override { ++*mFirsts; }
    int* mDeaths;
    int* mFirsts;
};

TEST(RefBase, LastStrongReferenceDestroysAndWeakPromoteFailsAfter) {
    int deaths = 0, firsts = 0;
    wp<Counted> weak;
    {
        sp<Counted> a = new Counted(&deaths, &firsts);
        EXPECT_EQ(1, firsts);
        sp<Counted> b = a;
        EXPECT_EQ(2, a->getStrongCount());
        weak = a;
        // b still holds the object here, so clearing a takes the strong count from 2 to 1 and
        // destroys nothing.
        a.clear();
        EXPECT_EQ(0, deaths);
        sp<Counted> p = weak.promote();
        ASSERT_NE(nullptr, p.get());
        EXPECT_EQ(2, p->getStrongCount());
    }
    EXPECT_EQ(1, deaths);
    EXPECT_EQ(nullptr, weak.promote().get());
    EXPECT_EQ(1, firsts);
}

TEST(RefBase, WeakOnlyObjectDiesWithLastWeakReference) {
    int deaths = 0, firsts = 0;
    {
        // Only a weak reference is ever taken, so onFirstRef does not run and dropping w must
        // delete the object.
        wp<Counted> w = new Counted(&deaths, &firsts);
        EXPECT_EQ(0, deaths);
    }
    EXPECT_EQ(1, deaths);
    EXPECT_EQ(0, firsts);
}

TEST(RefBase, ConcurrentPromoteAndReleaseNeverResurrects) {
    for (int round = 0; round < 200; ++round) {
        int deaths = 0, firsts = 0;
        sp<Counted> s = new Counted(&deaths, &firsts);
        wp<Counted> w = s;
        std::atomic<bool> go{false};
        std::thread t([&] {
            while (!go) {
            }
            for (int i = 0; i < 50; ++i) {
                sp<Counted> p = w.promote();
                if (p != nullptr) {
                    // A successful promote holds a strong reference, so the destructor cannot have
                    // run while p is alive.
                    EXPECT_EQ(0, deaths);
                }
            }
        });
        go = true;
        s.clear();
        t.join();
        // After clear and join no strong reference is left, whichever thread dropped the last one,
        // so exactly one death is due.
        EXPECT_EQ(1, deaths);
    }
}

TEST(Strings, Utf16RoundTripAndComparison) {
    String16 s("com.zor.TansyService");
    EXPECT_EQ(20u, s.size());
    EXPECT_EQ(String16(u"com.zor.TansyService"), s);
    EXPECT_EQ(std::string("com.zor.TansyService"), String8(s).string());
    String16 accented("S\xC3\xA3o Paulo \xF0\x9F\x93\xBA");
    EXPECT_EQ(u'\u00E3', accented.string()[1]);
    EXPECT_EQ(std::string("S\xC3\xA3o Paulo \xF0\x9F\x93\xBA"), String8(accented).string());
    EXPECT_LT(String16("a"), String16("b"));
    EXPECT_EQ(String8("x=5"), String8::format("x=%d", 5));
}

struct CountingThread : public Thread {
    std::atomic<int> loops{0};
    int limit;
    explicit CountingThread(int l) : limit(l) {}
    // With limit 5, passes 1 to 4 return true and pass 5 returns false, so loops ends at exactly
    // 5.
    bool threadLoop() override { return ++loops < limit; }
};

TEST(Thread, RunsUntilLoopReturnsFalseAndJoins) {
    sp<CountingThread> t = new CountingThread(5);
    ASSERT_EQ(NO_ERROR, t->run("counting"));
    EXPECT_EQ(NO_ERROR, t->join());
    EXPECT_EQ(5, t->loops.load());
    EXPECT_FALSE(t->isRunning());
}

TEST(Thread, RequestExitAndWaitStopsAnEndlessLoop) {
    // The limit is far too high to be reached here, so the exit request has to be what ends the
    // loop.
    sp<CountingThread> t = new CountingThread(1 << 30);
    ASSERT_EQ(NO_ERROR, t->run("endless"));
    EXPECT_EQ(NO_ERROR, t->requestExitAndWait());
    EXPECT_FALSE(t->isRunning());
}

TEST(Log, LinesAreCapturedWithPriorityAndTag) {
    LogCapture cap;
    __android_log_print(ANDROID_LOG_DEBUG, "isdbt", "value %d", 7);
    __android_log_write(ANDROID_LOG_ERROR, "RUKD", "boom\n");
    auto lines = cap.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(ANDROID_LOG_DEBUG, lines[0].prio);
    EXPECT_EQ("isdbt", lines[0].tag);
    EXPECT_EQ("value 7", lines[0].text);
    EXPECT_TRUE(cap.contains("RUKD", "boom"));
    EXPECT_FALSE(cap.contains("isdbt", "boom"));
}

}  // namespace
