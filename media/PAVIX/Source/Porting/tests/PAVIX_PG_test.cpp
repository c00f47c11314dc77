/*
 * Exercises the porting layer against real threads, clocks and files, and reads back its trace
 * output through a log capture. The signal tests pin down the set, consume and time-out rules on
 * which the task tests then build to hold and release their threads. The helpers supply a
 * monotonic clock, the process's thread count and temporary files. Slot table and tick offset are
 * shared by the whole process, so a test that changes them has to put them back.
 */
#include "Porting/PAVIX_PG.h"

#include <gtest/gtest.h>
#include <android/log.h>
#include <log/log_capture.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Uses the clock that signal deadlines follow, so a change of the system time cannot upset the
// measured waits.
int64_t monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Asks the kernel how many threads the process has, which shows threads the slot table no longer
// knows about. Gives -1 when the line is not found.
int threadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The process id in the name keeps test processes running side by side from sharing a file.
std::string tempPath(const char* stem) {
    return std::string(::testing::TempDir()) + stem + std::to_string(getpid());
}

void writeFile(const std::string& p, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the caller goes on.
    std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Walks one signal through its states in a single thread. Zero time-outs serve as a probe: 0 means
// it was set and is now consumed, 2 means it was not set.
TEST(PavixPortingSignal, SetAndWaitRules) {
    PAVIX_Signal s = PAVIX_PG_CreateSignal("sig", 3, 0);
    ASSERT_NE(s, nullptr);
    int64_t t0 = monoMs();
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 0), 2);  // unset, no time-out: at once
    EXPECT_LT(monoMs() - t0, 500);
    PAVIX_PG_SetSignal(3, "sig", s);
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 0), 0);  // set: consumed
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 0), 2);
    PAVIX_PG_SetSignal(3, "sig", s);
    PAVIX_PG_SetSignal(3, "sig", s);                        // two sets count as one
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, -1), 0);  // set before an endless wait
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 0), 2);
    PAVIX_PG_SetSignal(3, "sig", s);
    // A cleared set must leave no trace, so the probe after it times out.
    EXPECT_EQ(PAVIX_PG_ClearSignal(s), 1);
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 0), 2);
    PAVIX_PG_DestroySignal(s);

    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "null", nullptr, 0), 1);
    EXPECT_EQ(PAVIX_PG_SetSignal(3, "null", nullptr), 0);
    EXPECT_EQ(PAVIX_PG_ClearSignal(nullptr), 0);
}

TEST(PavixPortingSignal, TimedWaitLastsItsTimeOutAndWakesOnSet) {
    PAVIX_Signal s = PAVIX_PG_CreateSignal("sig", 3, 0);
    int64_t t0 = monoMs();
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 60), 2);
    // An early wake-up without a set must not shorten the wait, so the full 60 ms have to pass.
    EXPECT_GE(monoMs() - t0, 60);

    std::thread setter([&] {
        PAVIX_PG_Sleep(20);
        PAVIX_PG_SetSignal(3, "sig", s);
    });
    t0 = monoMs();
    // Woken by the set, long before the time-out (however late a loaded machine runs the setter).
    EXPECT_EQ(PAVIX_PG_WaitForSignal(3, "sig", s, 120000), 0);
    EXPECT_LT(monoMs() - t0, 60000);
    // The waiter can return while the setter is still inside PAVIX_PG_SetSignal; joining first
    // keeps the signal alive until it is out.
    setter.join();
    PAVIX_PG_DestroySignal(s);
}

// Fills the table, checks that one more task is refused, then lets all tasks go with a single set.
// Each wait consumes the signal, so each task sets it again for the next one.
TEST(PavixPortingTask, SlotTableHoldsSixteenAndKillJoins) {
    // The count covers the whole process, so this holds only if earlier tests have killed their
    // tasks.
    ASSERT_EQ(PAVIX_PG_CountUsedTaskSlots(), 0);
    PAVIX_Signal release = PAVIX_PG_CreateSignal("release", 0, 0);
    std::atomic<int> ran{0};
    struct Arg {
        PAVIX_Signal release;
        std::atomic<int>* ran;
    } arg{release, &ran};
    auto entry = [](void* p) {
        Arg* a = (Arg*)p;
        PAVIX_PG_WaitForSignal(0, "release", a->release, -1);
        PAVIX_PG_SetSignal(0, "release", a->release);  // pass it on to the next task
        a->ran->fetch_add(1);
    };
    std::vector<PAVIX_TaskHandle> handles;
    PAVIX_TaskInitInfo info = {entry, "T", &arg, 0, 8192};
    for (int i = 0; i < 16; i++) {
        PAVIX_TaskHandle h = PAVIX_PG_CreateTask(&info);
        ASSERT_NE(h, nullptr) << i;
        handles.push_back(h);
    }
    android::LogCapture cap;
    EXPECT_EQ(PAVIX_PG_CreateTask(&info), nullptr);
    EXPECT_TRUE(cap.contains("pavix", "task creation failed, no more slot"));
    // One set is enough to start the chain, and it has to come before the kills, which would
    // otherwise wait for tasks that never return.
    PAVIX_PG_SetSignal(0, "release", release);
    // The order in which tasks wake does not matter: a join on a task released late simply waits
    // until the chain reaches it.
    for (PAVIX_TaskHandle h : handles) PAVIX_PG_KillTask(h);
    EXPECT_EQ(ran.load(), 16);  // every kill waited for its thread
    EXPECT_EQ(PAVIX_PG_CountUsedTaskSlots(), 0);
    PAVIX_PG_KillTask(nullptr);
    EXPECT_TRUE(cap.contains("pavix", "wrong handle"));
    // Every task has been joined by now, so no thread can still be using the signal.
    PAVIX_PG_DestroySignal(release);
}

// Repeats far more often than there are slots, so a slot left occupied by each kill would make
// creation fail on the 17th round. The thread count shows whether the threads themselves are gone.
TEST(PavixPortingTask, ThousandCreateKillCyclesLeakNothing) {
    int before = threadCount();
    auto entry = [](void*) {};
    PAVIX_TaskInitInfo info = {entry, "C", nullptr, 0, 8192};
    for (int i = 0; i < 1000; i++) {
        PAVIX_TaskHandle h = PAVIX_PG_CreateTask(&info);
        ASSERT_NE(h, nullptr);
        PAVIX_PG_KillTask(h);
    }
    EXPECT_EQ(PAVIX_PG_CountUsedTaskSlots(), 0);
    EXPECT_EQ(threadCount(), before);
}

// Covers the branch where the killing thread is the task itself and a join is impossible.
TEST(PavixPortingTask, TaskKillingItselfDetaches) {
    struct Arg {
        PAVIX_TaskHandle self;
        PAVIX_Signal ready;
        PAVIX_Signal done;
    };
    int threads = threadCount();
    Arg arg{nullptr, PAVIX_PG_CreateSignal("ready", 0, 0), PAVIX_PG_CreateSignal("done", 0, 0)};
    auto entry = [](void* p) {
        Arg* a = (Arg*)p;
        // The task can start before its creator has stored the handle in arg.self; waiting here
        // makes sure the handle is there to read.
        PAVIX_PG_WaitForSignal(0, "ready", a->ready, -1);
        PAVIX_PG_KillTask(a->self);
        // Runs after the task's record has been freed, so it shows that a task may carry on after
        // killing itself. It also tells the test that the slot has been cleared.
        PAVIX_PG_SetSignal(0, "done", a->done);
    };
    PAVIX_TaskInitInfo info = {entry, "S", &arg, 0, 0};
    arg.self = PAVIX_PG_CreateTask(&info);
    ASSERT_NE(arg.self, nullptr);
    PAVIX_PG_SetSignal(0, "ready", arg.ready);
    EXPECT_EQ(PAVIX_PG_WaitForSignal(0, "done", arg.done, 120000), 0);
    EXPECT_EQ(PAVIX_PG_CountUsedTaskSlots(), 0);
    // The detached thread may still be inside the set: the signals go once it has ended.
    int64_t end = monoMs() + 60000;
    while (threadCount() != threads && monoMs() < end) PAVIX_PG_Sleep(1);
    // An assert and not an expect: if the thread is still running, the test ends here without
    // destroying signals it may be using.
    ASSERT_EQ(threadCount(), threads);
    PAVIX_PG_DestroySignal(arg.ready);
    PAVIX_PG_DestroySignal(arg.done);
}

TEST(PavixPortingTime, TickFormulaAndWrap) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t wrap = int64_t(1) << 24;
    // Put the clock 100 s before a multiple of 2^24 seconds, then just past it; a loaded machine
    // may stall for many seconds between the steps, but not for 100.
    const int64_t lead = 100;
    // The added wrap keeps the offset positive for any uptime. With a clock at 500,000 s it is
    // 16,777,116 - 500,000 + 16,777,216 = 33,054,332, which moves the clock to 33,554,332, just
    // 100 s short of 2 * 2^24.
    int64_t offset = (wrap - lead) - (ts.tv_sec % wrap) + wrap;
    PAVIX_PG_SetTickOffsetForTest(offset);
    uint32_t before = PAVIX_PG_GetTickCount();
    // The cast cuts the product modulo 2^32 just as the tick does: 16,777,116,000 becomes
    // 3,892,214,112.
    uint32_t expectedBase = (uint32_t)((wrap - lead) * 1000);
    // The unsigned difference also rejects a tick below the base, which would come out as a huge
    // number.
    EXPECT_LT(before - expectedBase, (uint32_t)lead * 1000);  // before the wrap
    PAVIX_PG_SetTickOffsetForTest(offset + lead);
    uint32_t after = PAVIX_PG_GetTickCount();
    // The shifted clock is now at a multiple of 2^24 seconds or slightly past it, so the tick has
    // started again near zero.
    EXPECT_LT(after, (uint32_t)lead * 1000);
    // The offset is global and would otherwise stay in force for every later tick.
    PAVIX_PG_SetTickOffsetForTest(0);
    uint32_t a = PAVIX_PG_GetTickCount();
    PAVIX_PG_Sleep(30);
    EXPECT_GE(PAVIX_PG_GetTickCount() - a, 30u);

    PAVIX_TimeValue start;
    PAVIX_PG_GetCurrentTime(&start);
    PAVIX_PG_Sleep(20);
    // The elapsed time comes from the time of day, which can be adjusted while the test sleeps;
    // the bound leaves one millisecond for that.
    EXPECT_GE(PAVIX_PG_GetElapseTime(&start), 19);
}

// Checks values on the edges of the bands, where a wrong comparison would pick the neighbouring
// message or break the silence at 50 ms.
TEST(PavixPortingTime, ElapseTimeWarnings) {
    struct Case {
        int ms;
        const char* text;
    } cases[] = {
        {50, nullptr},
        {51, "lbl - response is little bit late51"},
        {100, "lbl - response is little bit late100"},
        {101, "lbl - response is late101"},
        {251, "lbl - response is too late 251"},
        {500, "lbl - response is too late 500"},
        {501, "lbl - response is re-considerablly late 501"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the line count covers that one call only.
        android::LogCapture cap;
        PAVIX_PG_PrintElapseTime(c.ms, "lbl");
        if (c.text == nullptr) {
            EXPECT_EQ(cap.lines().size(), 0u) << c.ms;
        } else {
            ASSERT_EQ(cap.lines().size(), 1u) << c.ms;
            EXPECT_NE(cap.lines()[0].text.find(c.text), std::string::npos) << cap.lines()[0].text;
        }
    }
}

TEST(PavixPortingStrings, WrappersAndFormatting) {
    EXPECT_EQ(PAVIX_PG_Strcmp(nullptr, "a"), 1);
    EXPECT_EQ(PAVIX_PG_Strcmp("a", nullptr), 1);
    EXPECT_EQ(PAVIX_PG_Strcmp("a", "a"), 0);
    EXPECT_EQ(PAVIX_PG_Strlen(nullptr), 0u);
    EXPECT_EQ(PAVIX_PG_Strlen("abc"), 3u);
    EXPECT_EQ(PAVIX_PG_Stricmp("AbC", "aBc"), 0);
    char buf[8];
    // The full text has 11 characters, which is what is returned; the 8-byte buffer keeps 7 of
    // them and the terminator.
    EXPECT_EQ(PAVIX_PG_Snprintf(buf, sizeof buf, "%d-%s", 12, "abcdefgh"), 11);
    EXPECT_STREQ(buf, "12-abcd");
    // A va_list can only be made inside a variadic function, so this lambda provides one for
    // PAVIX_PG_Vsnprintf.
    auto vs = [](char* out, size_t n, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int r = PAVIX_PG_Vsnprintf(out, n, fmt, ap);
        va_end(ap);
        return r;
    };
    EXPECT_EQ(vs(buf, sizeof buf, "x%03dy", 7), 5);
    EXPECT_STREQ(buf, "x007y");
}

TEST(PavixPortingFiles, OpenModesSeekSizeAndMerge) {
    std::string base = tempPath("pg_base");
    std::string app = tempPath("pg_app");
    {
        android::LogCapture cap;
        // Mode 3 is none of the defined modes, so the open is refused before the file system is
        // asked.
        EXPECT_EQ(PAVIX_PG_FileOpen(base.c_str(), 3, 0), nullptr);
        EXPECT_TRUE(cap.contains("pavix", base + " is not opened"));
        EXPECT_EQ(PAVIX_PG_FileOpen(nullptr, 2, 0), nullptr);
    }
    EXPECT_EQ(PAVIX_PG_FileOpen(base.c_str(), PAVIX_FILE_RW, 0), nullptr);  // must exist
    FILE* f = PAVIX_PG_FileOpen(base.c_str(), PAVIX_FILE_CREATE, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PAVIX_PG_FileWrite(f, "0123456789abcdefghij", 20), 20u);
    EXPECT_EQ(PAVIX_PG_FileWrite(nullptr, "x", 1), 0u);
    EXPECT_EQ(PAVIX_PG_FileSize(f), 20);
    // Taking the size leaves the file at its start, and the seeks below count from there.
    EXPECT_EQ(ftell(f), 0);
    PAVIX_PG_FileSeek(f, 0, 2);
    PAVIX_PG_FileSeek(f, 7, 10);  // unknown origin counts from the current position
    EXPECT_EQ(ftell(f), 12);
    PAVIX_PG_FileSeek(f, 2, -3);
    // Three back from the end of 20 bytes is 17, where the last three characters, hij, begin.
    EXPECT_EQ(ftell(f), 17);
    char c[3];
    EXPECT_EQ(PAVIX_PG_FileRead(f, c, 3), 3u);
    EXPECT_EQ(std::string(c, 3), "hij");
    PAVIX_PG_FileClose(f);

    // More than two merge buffers of 131,072 bytes, so the copy takes three rounds and the last
    // one is only partly full.
    std::string big(300000, '\0');
    // Steps of 7 run through all 256 byte values, zero and newline among them, so a copy that
    // treated the data as text would show.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    writeFile(app, big);
    EXPECT_EQ(PAVIX_PG_FileMerge(base.c_str(), app.c_str()), 0);
    EXPECT_EQ(readFile(base), "0123456789abcdefghij" + big);
    // The merge deletes the append file only after complete success, so its absence is part of the
    // result.
    EXPECT_NE(access(app.c_str(), F_OK), 0);
    EXPECT_EQ(PAVIX_PG_FileMerge(base.c_str(), app.c_str()), -1);  // append is gone
    EXPECT_EQ(PAVIX_PG_RemoveFile(base.c_str(), 0), 0);
    EXPECT_EQ(PAVIX_PG_MakeDir("x"), 1);
    EXPECT_EQ(PAVIX_PG_MakeDir(nullptr), 0);
}

TEST(PavixPortingTrace, LineFormatTagsAndPriorities) {
    std::string path = tempPath("pg_trace");
    FILE* f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    android::LogCapture cap;
    PAVIX_PG_PrintTraceMsg(f, "PAVIX", "Heap", 0x100, "WARN", PAVIX_SEV_WARN, "hello");
    PAVIX_PG_PrintTraceMsg(nullptr, "CUSTM", "Media Data Flow", 0x8012, "NONE", PAVIX_SEV_NONE, "flow");
    // Severity 7 has no log priority and no file is given, so this call leaves nothing behind;
    // that is why four calls yield three lines.
    PAVIX_PG_PrintTraceMsg(nullptr, "PAVIX", "Heap", 0x100, "NODEF", 7, "silent");
    std::string big(3000, 'x');
    PAVIX_PG_PrintTraceMsg(f, "PAVIX", "Heap", 0x100, "FATL", PAVIX_SEV_FATL, big.c_str());
    // Closed before the path is opened again for reading below.
    fclose(f);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::string expect = "[" + std::to_string(gettid()) + " : PAVIX : Heap : WARN] hello\n";
    EXPECT_EQ(lines[0].text, expect);
    EXPECT_EQ(lines[0].tag, "pavix");
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_WARN);
    EXPECT_EQ(lines[1].tag, "pavixlow");
    EXPECT_EQ(lines[1].prio, ANDROID_LOG_WARN);
    EXPECT_EQ(lines[2].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[2].text.size(), 1023u);  // cut to the 1,024-byte line buffer
    std::string content = readFile(path);
    EXPECT_EQ(content.substr(0, expect.size()), expect);
    // Only the first and last calls were given the file, so it holds exactly the short line and
    // the cut one.
    EXPECT_EQ(content.size(), expect.size() + 1023u);
    remove(path.c_str());
}

}  // namespace
