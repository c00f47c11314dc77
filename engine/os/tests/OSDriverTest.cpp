/*
 * Exercises the OS driver table and the code around it: trace filtering, host log levels, memory
 * and string wrappers, files, locks, file-name trimming and heap bookkeeping. The fixture tests
 * work on the one table that TansyBase_GetOSDriver returns, and SetUp registers it anew before
 * each of them, so a slot or trace switch changed in one test does not reach the next. Calls go
 * through the table's slots or through functions that obey its switches, and a log capture then
 * shows what was written.
 */
#include <gtest/gtest.h>
#include <android/log.h>
#include <log/log_capture.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "os/DebugPolicy.h"
#include "os/MemAllocInfo.h"
#include "os/OSDriver.h"

namespace {

class OSDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        os = TansyBase_GetOSDriver();
    }
    std::vector<std::string> Texts(const char* tag) {
        std::vector<std::string> out;
        for (auto& l : capture.lines())
            if (l.tag == tag) out.push_back(l.text);
        return out;
    }
    OSDriver* os = nullptr;
    android::LogCapture capture;
};

TEST_F(OSDriverTest, TemplateHasAllSlotsButTheEmptyOnesAndOnlyTheGlobalSwitchOn) {
    OSDriver t;
    // The 0xAB fill gives the null and zero checks below their meaning: a slot or module switch
    // that registration skipped would still hold 0xAB bytes.
    memset(&t, 0xAB, sizeof(t));
    OsDriver_Local_Regist(&t);
    EXPECT_NE(t.FileOpenBelow, nullptr);
    EXPECT_NE(t.PathBelow, nullptr);
    EXPECT_EQ(t.MakeTime, nullptr);
    EXPECT_NE(t.GetBaseSDPath, nullptr);
    for (int i = 0; i < OSDRIVER_MODULE_COUNT; i++) EXPECT_EQ(t.moduleTrace[i], 0) << i;
    EXPECT_EQ(t.traceOn, 1);
    EXPECT_EQ(TansyBase_VerifyOSDriver(&t), 1);
}

TEST_F(OSDriverTest, TraceFilterPerModuleAndGlobal) {
    // Both switches must be on and the module must lie in the traceable range: 18 is written,
    // while 19 and -1 stay silent with both switches on.
    struct Case {
        int module;
        bool switchOn;
        bool globalOn;
        bool written;
    } cases[] = {
        {0, true, true, false},   // NONE is never traced
        {2, true, true, true},    {2, false, true, false}, {2, true, false, false},
        {3, false, true, false},  {3, true, true, true},   {18, true, true, true},
        {19, true, true, false},  {-1, true, true, false},
    };
    for (const Case& c : cases) {
        OsDriver_Local_Regist(os);
        DebugPolicy_SwitchOnModuleTrace(c.module, c.switchOn);
        DebugPolicy_SwitchOnTrace(c.globalOn);
        capture.clear();
        // The result counts the formatted message without the module prefix: "value 42" and its
        // newline make 9.
        int n = DebugPolicy_Trace(c.module, "", 0, "value %d\n", 42);
        auto lines = Texts(TANSY_TRACE_TAG);
        SCOPED_TRACE(c.module);
        if (c.written) {
            EXPECT_EQ(n, 9);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(std::string("[") + Module_GetModuleString(c.module) + "] value 42", 0), 0u);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_EQ(DebugPolicy_IsSwitchOnModuleTrace(0), 0);
    EXPECT_EQ(DebugPolicy_IsSwitchOnModuleTrace(25), 0);
}

TEST_F(OSDriverTest, TraceWithoutTraceSlotOrWithEmptyMessageWritesNothing) {
    // The module is switched on first, so the silence below comes from the empty message and the
    // null slot and not from the filter.
    DebugPolicy_SwitchOnModuleTrace(QE_BASE, 1);
    EXPECT_EQ(DebugPolicy_Trace(QE_BASE, "", 0, "%s", ""), 0);
    os->Trace = nullptr;
    EXPECT_EQ(DebugPolicy_Trace(QE_BASE, "", 0, "x"), 0);
    EXPECT_TRUE(Texts(TANSY_TRACE_TAG).empty());
}

TEST_F(OSDriverTest, ModuleNames) {
    EXPECT_STREQ(Module_GetModuleString(0), "NONE");
    EXPECT_STREQ(Module_GetModuleString(7), "SERVICE MANAGER");
    EXPECT_STREQ(Module_GetModuleString(11), "EVENT HANDLER");
    EXPECT_STREQ(Module_GetModuleString(18), "HEAP");
    EXPECT_STREQ(Module_GetModuleString(19), "ERROR");
    EXPECT_STREQ(DebugPolicy_GetModuleString(15), "DSMCC");
}

TEST_F(OSDriverTest, ConcurrentTracesKeepEachLineWhole) {
    DebugPolicy_SwitchOnModuleTrace(QE_BASE, 1);
    std::vector<std::thread> threads;
    // Four threads write 200 lines each, giving the 800 expected below. Each thread repeats a
    // single letter 300 times, so a line mixed from two threads would show a second letter after
    // the 7-character prefix.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string body(300, (char)('a' + t));
            for (int i = 0; i < 200; i++) DebugPolicy_Trace(QE_BASE, "", 0, "%s", body.c_str());
        });
    for (auto& th : threads) th.join();
    auto lines = Texts(TANSY_TRACE_TAG);
    ASSERT_EQ(lines.size(), 800u);
    for (auto& l : lines) {
        ASSERT_EQ(l.size(), 7u + 300u);
        EXPECT_EQ(l.find_first_not_of(l[7], 7), std::string::npos) << l;
    }
}

TEST_F(OSDriverTest, HostTraceLevels) {
    struct {
        int level;
        int prio;
    } cases[] = {{1, ANDROID_LOG_DEBUG}, {2, ANDROID_LOG_INFO}, {3, ANDROID_LOG_WARN}, {4, ANDROID_LOG_ERROR}};
    for (auto c : cases) {
        capture.clear();
        EXPECT_EQ(Debug_Trace(c.level, "lvl %d", c.level), 5);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, TANSY_HOST_TRACE_TAG);
        EXPECT_EQ(lines[0].prio, c.prio);
        EXPECT_EQ(lines[0].text, "lvl " + std::to_string(c.level));
    }
    capture.clear();
    // Levels 5 and 0 both log nothing but differ in their result: 5 still returns the message
    // length, 6 for "hidden", while 0 returns 0.
    EXPECT_EQ(Debug_Trace(5, "hidden"), 6);
    EXPECT_EQ(Debug_Trace(0, "hidden"), 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(OSDriverTest, MemoryWrappersRefuseBadArgumentsWithTheirTexts) {
    // One byte more than the Memset limit, so that the refused call below is turned down for its
    // length and not because the buffer is short.
    std::vector<char> big(3000001);
    EXPECT_EQ(os->Memset(big.data(), 1, 3000000), big.data());
    EXPECT_EQ(big[2999999], 1);
    EXPECT_EQ(os->Memset(big.data(), 2, 3000001), nullptr);
    EXPECT_EQ(big[0], 1);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Memset / nLength > 3000000 / Fatal Error\n"));
    EXPECT_EQ(os->Memset(nullptr, 0, 4), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Memset / pDest is NULL / Fatal Error"));
    EXPECT_EQ(os->Memset(big.data(), 0, 0), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Memset / nLength <= 0 / Fatal Error"));

    std::vector<char> dst(2000001);
    EXPECT_EQ(os->Memcpy(dst.data(), big.data(), 2000000), dst.data());
    EXPECT_EQ(os->Memcpy(dst.data(), big.data(), 2000001), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Memcpy / nLength > 2000000 / Fatal Error"));
    EXPECT_EQ(os->Memcpy(dst.data(), nullptr, 4), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Memcpy / pSrc is NULL / Fatal Error"));

    char small[8] = "abc";
    EXPECT_EQ(os->Strncpy(small, nullptr, 4), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_Strncpy / pSrc is NULL / Fatal Error"));
    EXPECT_EQ(os->StrLen(nullptr), 0u);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "##### OS_StrLen / pStr is NULL / Fatal Error"));
    EXPECT_EQ(os->Strcpy(nullptr, "x"), nullptr);
    EXPECT_EQ(os->Strcmp(nullptr, "x"), -1);
    EXPECT_EQ(os->Strstr("abc", nullptr), nullptr);

    EXPECT_EQ(os->Malloc(0), nullptr);
    void* p = os->Malloc(16);
    EXPECT_NE(p, nullptr);
    os->Free(p);
    os->Free(nullptr);
}

TEST_F(OSDriverTest, NullArgumentsToCompareAndFormatDoNotCrash) {
    char buf[16] = "x";
    // Null sorts before a real buffer: -1 when the first is null, 1 when the second is, and 0 when
    // both are.
    EXPECT_EQ(os->Memcmp(nullptr, buf, 4), -1);
    EXPECT_EQ(os->Memcmp(buf, nullptr, 4), 1);
    EXPECT_EQ(os->Memcmp(nullptr, nullptr, 4), 0);
    EXPECT_EQ(os->Memcmp("ab", "ab", 2), 0);
    EXPECT_LT(os->Memcmp("aa", "ab", 2), 0);
    EXPECT_EQ(os->SPrintf(nullptr, "%d", 1), -1);
    EXPECT_EQ(os->SPrintf(buf, nullptr), -1);
    va_list none;
    auto vsn = [&](char* b, uint32_t n, const char* f, ...) {
        va_list ap;
        va_start(ap, f);
        int r = os->VsnPrintf(b, n, f, ap);
        va_end(ap);
        return r;
    };
    (void)none;
    EXPECT_EQ(vsn(buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(buf[0], '\0');
    // The result is the full length even when the text does not fit: 12345 needs 5 characters.
    // With 4 bytes, three digits and the terminator are stored, hence "123".
    EXPECT_EQ(vsn(nullptr, 10, "%d", 12345), 5);
    EXPECT_EQ(vsn(buf, 4, "%d", 12345), 5);
    EXPECT_STREQ(buf, "123");
}

TEST_F(OSDriverTest, FormattingIsBounded) {
    std::string longText(5000, 'z');
    std::vector<char> buf(6000, '#');
    // SPrintf takes no size, so the wrapper cuts at its own limit: the terminator lands at index
    // limit - 1 and the '#' right after it must be untouched. A caller's buffer therefore needs
    // room for the limit or for the whole text.
    int n = os->SPrintf(buf.data(), "%s", longText.c_str());
    EXPECT_EQ(n, OSDRIVER_SPRINTF_LIMIT - 1);
    EXPECT_EQ(strlen(buf.data()), (size_t)OSDRIVER_SPRINTF_LIMIT - 1);
    EXPECT_EQ(buf[OSDRIVER_SPRINTF_LIMIT], '#');

    char small[6];
    // Unlike SPrintf, SnPrintf returns the length the whole text needs, 9, and not the 5
    // characters that fit beside the terminator.
    EXPECT_EQ(os->SnPrintf(small, sizeof(small), "%s", "broadcast"), 9);
    EXPECT_STREQ(small, "broad");

    char num[12];
    EXPECT_EQ(os->Itoa(255, num, 16), 2);
    EXPECT_STREQ(num, "ff");
    EXPECT_EQ(os->Itoa(255, num, 10), 3);
    EXPECT_STREQ(num, "255");
    EXPECT_EQ(os->Itoa(-2147483647 - 1, num, 10), 11);
    EXPECT_EQ(os->Atoi("77"), 77);
    EXPECT_EQ(os->Strtol("0x1f", nullptr, 16), 31);
}

class OSDriverFileTest : public OSDriverTest {
protected:
    void SetUp() override {
        OSDriverTest::SetUp();
        char tmpl[] = "/tmp/engine_os_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a literal.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir;
};

TEST_F(OSDriverFileTest, OpenModesSeekSizeAndTell) {
    std::string path = dir + "/f.bin";
    void* f = os->FileOpen(path.c_str(), 2);  // "wb"
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os->FileWrite(f, "hello", 5), 5u);
    os->FileClose(f);

    f = os->FileOpen(path.c_str(), 7);  // any other value: "a+b", appends and reads
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os->FileWrite(f, "XY", 2), 2u);
    // 5 bytes from the first open plus 2 appended. The position then reads 0 although the write
    // ended at 7, so the read below starts at the beginning without a seek.
    EXPECT_EQ(os->FileSize(f), 7u);
    EXPECT_EQ(os->FileTell(f), 0);
    char buf[8] = {};
    EXPECT_EQ(os->FileRead(f, buf, 7), 7u);
    EXPECT_STREQ(buf, "helloXY");
    // The origin comes before the offset: 7 - 2 lands on 5, origin 0 with 1 lands on 1, and origin
    // 1 with 2 moves from there to 3.
    EXPECT_EQ(os->FileSeek(f, 5, -2), 0);  // origin other than 0 and 1: from the end
    EXPECT_EQ(os->FileTell(f), 5);
    EXPECT_EQ(os->FileSeek(f, 0, 1), 0);
    EXPECT_EQ(os->FileSeek(f, 1, 2), 0);
    EXPECT_EQ(os->FileTell(f), 3);
    os->FileClose(f);

    EXPECT_EQ(os->FileOpen((dir + "/missing").c_str(), 0), nullptr);
    EXPECT_EQ(os->FileSeek(nullptr, 0, 0), -1);
    EXPECT_EQ(os->FileTell(nullptr), -1);
    EXPECT_EQ(os->FileSize(nullptr), 0u);
    EXPECT_EQ(os->FileRead(nullptr, buf, 1), 0u);
    os->FileClose(nullptr);

    std::string sub = dir + "/sub";
    g_LogEnable = 1;
    EXPECT_EQ(os->MakeDir(sub.c_str()), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "TansyT_OS_MakeDir : " + sub));
    EXPECT_EQ(os->RemoveDir(sub.c_str()), 0);
    os->FileRemove(path.c_str());
    g_LogEnable = 0;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Writes below a root: components entered without following links, files made 0666 & ~umask.
TEST_F(OSDriverFileTest, BelowRootNothingFollowsALink) {
    std::string root = dir + "/root";
    std::string outside = dir + "/outside";
    ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    // The target does not exist, so a write that followed the link would create it, and the access
    // checks below would find it outside the root.
    ASSERT_EQ(symlink((outside + "/target").c_str(), (root + "/file-link").c_str()), 0);
    // With the mask fixed at 022, a file made as 0666 comes out as 0644 whatever the environment.
    // The mask belongs to the whole process, so the old one is put back after the check.
    mode_t old = umask(022);
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_MAKE_DIR, root.c_str(), "a", nullptr), 0);
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_MAKE_DIR, root.c_str(), "a", nullptr), 0) << "an existing directory";
    EXPECT_NE(os->PathBelow(OSDRIVER_BELOW_MAKE_DIR, root.c_str(), "link", nullptr), 0) << "a link is no directory";
    void* f = os->FileOpenBelow(root.c_str(), "a/x", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os->FileWrite(f, "abc", 3), 3u);
    os->FileClose(f);
    struct stat st;
    ASSERT_EQ(stat((root + "/a/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    umask(old);
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_RENAME, root.c_str(), "a/x", "a/y"), 0);
    EXPECT_EQ(access((root + "/a/y").c_str(), F_OK), 0);
    struct Refused {
        const char* relative;
        int mode;
    };
    // The refusals cover links, parent steps, absolute and empty paths, and a directory opened as
    // a file. "a//y" and "./a/y" would lead to the file that exists since the rename, yet their
    // empty and dot components are refused.
    for (const Refused& r : {Refused{"link/x", 2}, Refused{"file-link", 2}, Refused{"file-link", 0}, Refused{"../x", 2},
                             Refused{"a/../x", 2}, Refused{"/tmp/x", 2}, Refused{"a//y", 0}, Refused{"./a/y", 0},
                             Refused{"a", 0}, Refused{"", 2}}) {
        EXPECT_EQ(os->FileOpenBelow(root.c_str(), r.relative, r.mode), nullptr) << r.relative;
    }
    EXPECT_NE(os->PathBelow(OSDRIVER_BELOW_MAKE_DIR, root.c_str(), "link/sub", nullptr), 0);
    EXPECT_NE(os->PathBelow(OSDRIVER_BELOW_RENAME, root.c_str(), "a/y", "link/y"), 0);
    EXPECT_NE(os->PathBelow(OSDRIVER_BELOW_REMOVE_FILE, root.c_str(), "link/target", nullptr), 0);
    EXPECT_EQ(access((outside + "/target").c_str(), F_OK), -1) << "nothing made outside";
    EXPECT_EQ(access((outside + "/y").c_str(), F_OK), -1);
    EXPECT_EQ(access((outside + "/sub").c_str(), F_OK), -1);
    // What is there, links not followed: a link, or one standing where a directory should be, counts.
    struct Seen {
        const char* relative;
        int rc;
    };
    // "link/target" gives 0 though nothing was made there, because the link itself stands in the
    // way, and "a/y/z" gives 0 because a/y is a file. "b/z" gives -1: its parent is missing, so
    // nothing is met.
    for (const Seen& e : {Seen{"a", 0}, Seen{"a/y", 0}, Seen{"link", 0}, Seen{"file-link", 0}, Seen{"link/target", 0},
                          Seen{"a/y/z", 0}, Seen{"a/z", -1}, Seen{"b/z", -1}, Seen{"missing", -1}}) {
        EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_EXISTS, root.c_str(), e.relative, nullptr), e.rc) << e.relative;
    }
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_EXISTS, (dir + "/none").c_str(), "a", nullptr), -1) << "no root, nothing";
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_REMOVE_FILE, root.c_str(), "a/y", nullptr), 0);
    EXPECT_EQ(os->PathBelow(OSDRIVER_BELOW_REMOVE_DIR, root.c_str(), "a", nullptr), 0);
}

TEST_F(OSDriverFileTest, BaseSDPathIsASetting) {
    unsetenv("TANSY_SDCARD_DIR");
    EXPECT_STREQ(os->GetBaseSDPath(), "/mnt/sdcard/");
    setenv("TANSY_SDCARD_DIR", dir.c_str(), 1);
    // A changed variable takes effect without registering again, and a slash is added just where
    // the value lacks one.
    EXPECT_EQ(std::string(os->GetBaseSDPath()), dir + "/");
    setenv("TANSY_SDCARD_DIR", (dir + "/").c_str(), 1);
    EXPECT_EQ(std::string(os->GetBaseSDPath()), dir + "/");
    unsetenv("TANSY_SDCARD_DIR");
}

TEST_F(OSDriverTest, LocksExcludeAndRecursiveLockReenters) {
    OSLock lock = os->CreateLock();
    ASSERT_NE(lock, nullptr);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // counter is a plain int, so the lock alone keeps increments from getting lost; 4
            // threads times 10000 must give exactly 40000.
            for (int i = 0; i < 10000; i++) {
                os->AcquireLock(lock);
                counter++;
                os->ReleaseLock(lock);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 40000);
    os->DestroyLock(lock);

    OSLock rec = os->CreateRecursiveLock();
    ASSERT_NE(rec, nullptr);
    // The same thread takes the lock twice, which could block it forever on an ordinary lock, and
    // has to release it as often.
    os->AcquireLock(rec);
    os->AcquireLock(rec);
    os->ReleaseLock(rec);
    os->ReleaseLock(rec);
    os->DestroyLock(rec);
    os->AcquireLock(nullptr);
    os->ReleaseLock(nullptr);
    os->DestroyLock(nullptr);
}

TEST(UtilTest, PureFilename) {
    EXPECT_EQ(Util_GetPureFilename(nullptr), nullptr);
    EXPECT_STREQ(Util_GetPureFilename("C:\\src\\engine\\base.c"), "base.c");
    // A forward slash does not separate directories here: the one between src and base.c survives,
    // and just the leading character is dropped.
    EXPECT_STREQ(Util_GetPureFilename("/src/base.c"), "src/base.c");
    EXPECT_STREQ(Util_GetPureFilename("\\base.c"), "base.c");  // a backslash at index 0 is not looked at
    EXPECT_STREQ(Util_GetPureFilename(""), "");
}

TEST_F(OSDriverTest, HeapBookkeepingReportsLeaksAndStatistics) {
    DebugInfo* info = TansyBase_GetDebugInfo();
    MemAllocInfoList_Initialize(&info->leakList);
    // The failure texts pass through the module filter, so HEAP has to be on for them to be
    // captured.
    DebugPolicy_SwitchOnModuleTrace(QE_HEAP, 1);

    void* a = MemAllocInfo_HeapAlloc(QE_EPG, 10, "epg.c", 11);
    void* b = MemAllocInfo_HeapAlloc(QE_EPG, 20, nullptr, 22);
    void* c = MemAllocInfo_HeapAlloc(QE_EPG, 30, "c.c", 33);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(info->leakList.inserted, 3u);
    EXPECT_EQ(info->leakList.head->block, c);  // newest first
    EXPECT_EQ(info->leakList.head->sequence, 2u);
    MemAllocInfo_HeapFree(c, "", 0);
    EXPECT_EQ(MemAllocInfo_HeapAlloc(QE_EPG, 0, "z.c", 1), nullptr);
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "[HEAP] Memory allocation failed, blocksize: 0\n"));
    MemAllocInfo_HeapFree(nullptr, "", 0);
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "[HEAP] Memory is null\n"));

    capture.clear();
    MemAllocInfoList_DeInitialize(&info->leakList);
    auto lines = Texts(TANSY_TRACE_TAG);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Memory Leak] [File : ] [Line : 22] - [Size : 20]\n");
    EXPECT_EQ(lines[1], "[Memory Leak] [File : epg.c] [Line : 11] - [Size : 10]\n");
    EXPECT_EQ(info->leakList.head, nullptr);
    // Tearing down the list drops the records but not the blocks, so both are still released here,
    // directly through the driver.
    os->Free(a);
    os->Free(b);

    MemStatistics* s = &info->statistics;
    MemStatistics_Initialize(s);
    // The total goes 100, 150, 50, then 0 instead of below zero, and ends at 5. The peak of 150
    // was reached with two blocks held.
    MemStatistics_Increase(s, QE_EPG, 100);
    MemStatistics_Increase(s, QE_DSMCC, 50);
    MemStatistics_Decrease(s, QE_EPG, 100);
    MemStatistics_Decrease(s, QE_EPG, 100);  // more than held: clamps at zero
    MemStatistics_Increase(s, 40, 5);        // unknown module: totals only
    EXPECT_EQ(s->peakBytes, 150u);
    EXPECT_EQ(s->peakBlocks, 2u);
    EXPECT_EQ(s->currentBytes, 5u);
    EXPECT_EQ(s->moduleCurrentBytes[QE_EPG], 0u);
    EXPECT_EQ(s->modulePeakBytes[QE_EPG], 100u);
    capture.clear();
    MemStatistics_DeInitialize(s);
    lines = Texts(TANSY_TRACE_TAG);
    // One heading entry, one for each of 19 modules, the leak total and one module that still
    // holds bytes: 22 entries. The heading shifts the modules by one, hence the index 1 + QE_EPG.
    ASSERT_EQ(lines.size(), 1u + 19u + 1u + 1u);
    EXPECT_EQ(lines[0], "[Memory Statistics] : Max Memory Use : 150Bytes\n[Memory Statistics] : Max Block Count : 2\n");
    EXPECT_EQ(lines[1 + QE_EPG], "    [EPG] Max Memory Use : 100Bytes\n    [EPG] Max Block Count : 1\n");
    // The total says 5 while DSMCC says 50, because the clamped decrease took DSMCC's share out of
    // the total and module 40 counts in the total alone.
    EXPECT_EQ(lines[20], "[Memory Statistics] : Memory Leak - 5\n");
    EXPECT_EQ(lines[21], "    [DSMCC] 50\n");
    EXPECT_EQ(s->peakBytes, 0u);
}

}  // namespace
