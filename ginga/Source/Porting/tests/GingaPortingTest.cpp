/*
 * Checks the OS driver table and the debug policy by calling the real slots and comparing return
 * values, stream positions and captured log lines. File, string and memory tests go through
 * GINGA_OS, while the trace tests change the process-wide g_gingaOsDriver and must put it back, or
 * later tests would run with other switches or another sink. Log output is read through
 * LogCapture, or through g_sunk when a test installs its own sink. The heap test expects no
 * allocation record to be open when it starts.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <log/log_capture.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "Porting/GingaDebugPolicy.h"
#include "Porting/GingaOSDriver.h"

namespace {

// Copies the whole driver table before each test and writes it back after, so the switches and the
// sink pointer return to their old values even when an assertion ends the test early.
class TraceSwitches : public ::testing::Test {
protected:
    void SetUp() override { saved_ = g_gingaOsDriver; }
    void TearDown() override { g_gingaOsDriver = saved_; }
    GingaOSDriver saved_;
};

std::vector<std::string> g_sunk;
int RecordingSink(const char* text) {
    g_sunk.push_back(text);
    return 1;
}

// The caller closes the stream, and the temporary file goes with it. The rewind puts the position
// back to 0, where the reads in the tests begin.
FILE* TempFileWith(const char* text) {
    FILE* f = tmpfile();
    fputs(text, f);
    rewind(f);
    return f;
}

TEST(GingaOSDriver, TableHasItsSlotsAndStartsAsTheStaticTable) {
    EXPECT_EQ(offsetof(GingaOSDriver, DebugFunction_Trace) / sizeof(void*), 76u);
    // Reads the struct as an array of pointers, which works only while the function slots lie
    // together at its start; the offset check above fails if a slot is added or removed before the
    // trace slot.
    const void* const* slots = reinterpret_cast<const void* const*>(&g_OSDriver);
    for (int i = 0; i < GINGA_OS_SLOT_COUNT; i++) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    for (int m = 0; m < GINGA_MODULE_COUNT; m++) EXPECT_EQ(g_OSDriver.moduleTrace[m], 0);
    EXPECT_EQ(g_OSDriver.globalTrace, 0);
    EXPECT_EQ(g_gingaOsDriver.OS_Malloc, g_OSDriver.OS_Malloc);
}

TEST(GingaOSDriver, SetterCopiesTheWholeTableAndIgnoresNull) {
    // No fixture here, so the table is saved and restored by hand; a failed EXPECT does not leave
    // the test, so the last line is still reached.
    GingaOSDriver saved = g_gingaOsDriver;
    GingaOSDriver mine = g_OSDriver;
    mine.moduleTrace[3] = 1;
    mine.globalTrace = 1;
    TansyBase_GingaSetOSDriver(&mine);
    EXPECT_EQ(TansyBase_GingaGetOSDriver()->moduleTrace[3], 1);
    EXPECT_EQ(TansyBase_GingaGetOSDriver()->globalTrace, 1);
    TansyBase_GingaSetOSDriver(nullptr);
    EXPECT_EQ(g_gingaOsDriver.globalTrace, 1);
    g_gingaOsDriver = saved;
}

TEST(GingaOSDriver, FileSlots) {
    GingaOSDriver* os = GINGA_OS;
    FILE* f = TempFileWith("0123456789");
    EXPECT_EQ(os->OS_FileSize(f), 10);
    EXPECT_EQ(ftell(f), 0) << "size leaves the position at the start";
    // From 4 the next seek adds 2, so the read gives '6' and leaves the position at 7; UnGetC
    // steps back to 6, and '6' is read again instead of the pushed 'x'.
    EXPECT_EQ(os->OS_FileSeek(f, GINGA_SEEK_START, 4), 0);
    EXPECT_EQ(os->OS_FileSeek(f, 5, 2), 0) << "an unknown origin seeks from the current position";
    EXPECT_EQ(os->OS_GetC(f), '6');
    EXPECT_EQ(os->OS_UnGetC('x', f), 0);
    EXPECT_EQ(os->OS_GetC(f), '6') << "UnGetC moves back one byte whatever the character";
    EXPECT_EQ(os->OS_FileSeek(f, GINGA_SEEK_END, -1), 0);
    EXPECT_EQ(os->OS_GetC(f), '9');
    EXPECT_EQ(os->OS_GetC(f), -1);
    char b[4];
    EXPECT_EQ(os->OS_FileRead(nullptr, b, 4), 0u);
    EXPECT_EQ(os->OS_FileRead(f, nullptr, 4), 0u);
    EXPECT_EQ(os->OS_FileSize(nullptr), 0);
    EXPECT_EQ(os->OS_FileClose(f), 0);
    EXPECT_EQ(os->OS_FileOpen(nullptr, GINGA_FILE_READ, 0), nullptr);
    EXPECT_EQ(os->OS_FileOpen("/dev/null", 4, 0), nullptr);
    EXPECT_EQ(os->OS_ChangeDir("/"), -1);
    EXPECT_EQ(os->OS_MakeDir(nullptr), 0);
}

TEST(GingaOSDriver, FgetS) {
    GingaOSDriver* os = GINGA_OS;
    FILE* f = TempFileWith("ab\ncdef");
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // The size counts the terminator: 1 leaves no room for text, 8 stops early after the newline,
    // and 3 takes two characters, leaving "ef" for the next call.
    EXPECT_EQ(os->OS_FgetS(buf, 1, f), buf);
    EXPECT_EQ(buf[0], 0) << "size 1 stores only the terminator";
    EXPECT_EQ(ftell(f), 0) << "and reads nothing";
    EXPECT_STREQ(os->OS_FgetS(buf, 8, f), "ab\n");
    EXPECT_STREQ(os->OS_FgetS(buf, 3, f), "cd");
    EXPECT_STREQ(os->OS_FgetS(buf, 8, f), "ef");
    memcpy(buf, "keep", 5);
    EXPECT_EQ(os->OS_FgetS(buf, 8, f), nullptr);
    EXPECT_STREQ(buf, "keep") << "a first failed read leaves the buffer as it was";
    EXPECT_EQ(os->OS_FgetS(nullptr, 8, f), nullptr);
    EXPECT_EQ(os->OS_FgetS(buf, 8, nullptr), nullptr);
    fclose(f);
}

TEST(GingaOSDriver, StringAndMemorySlots) {
    GingaOSDriver* os = GINGA_OS;
    EXPECT_EQ(os->OS_StrCmp("Media", "media"), 0);
    EXPECT_EQ(os->OS_StrCmp("ONBEGIN", "onBegin"), 0);
    EXPECT_NE(os->OS_StrCmp("onBegin ", "onBegin"), 0);
    EXPECT_LT(os->OS_StrCmp("a", "B"), 0);
    EXPECT_EQ(os->OS_StrLen(nullptr), 0u);
    char dst[4];
    os->OS_Strncpy(dst, "abcdef", 4);
    EXPECT_EQ(memcmp(dst, "abcd", 4), 0) << "no terminator when the source is longer";
    EXPECT_EQ(os->OS_Itoa(12, dst, 10), nullptr);
    EXPECT_EQ(os->OS_Atoi("42px"), 42);
    EXPECT_EQ(os->OS_Atoi("99999999999999%"), INT_MAX) << "saturates, never wraps";
    EXPECT_EQ(os->OS_Atoi("2147483648"), INT_MAX);
    EXPECT_EQ(os->OS_Atoi("2147483647"), INT_MAX);
    EXPECT_EQ(os->OS_Atoi("-2147483649"), INT_MIN);
    EXPECT_EQ(os->OS_Atoi("-999999999999999999999999"), INT_MIN);

    void* p = os->OS_Malloc(16);
    memset(p, 7, 16);
    // The arguments are pointer, old size, new size. A smaller or zero new size hands back the
    // same block, so p is still owned here; after growing to 64 only q may be used, and byte 15,
    // the last of the old 16, must have been carried over.
    EXPECT_EQ(os->OS_Realloc(p, 16, 0), p) << "no shrinking, nothing freed";
    EXPECT_EQ(os->OS_Realloc(p, 16, 8), p);
    unsigned char* q = (unsigned char*)os->OS_Realloc(p, 16, 64);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[15], 7);
    os->OS_Free(q);
    EXPECT_EQ(os->OS_Realloc(nullptr, 0, 0), nullptr);
    void* fresh = os->OS_Realloc(nullptr, 0, 8);
    EXPECT_NE(fresh, nullptr);
    os->OS_Free(fresh);
    os->OS_Free(nullptr);
}

TEST(GingaOSDriver, StubsLogUnderTheirTag) {
    android::LogCapture cap;
    GINGA_OS->OS_Rename("a", "b");
    // OS_Exit only logs: the checks after it run in the same process.
    GINGA_OS->OS_Exit(3);
    EXPECT_TRUE(cap.contains("Tansy_GingaPG", "[Lua ] pg // OS_Rename !!!!!!!!!!!!! \n"));
    EXPECT_TRUE(cap.contains("Tansy_GingaPG", "[Lua ] pg // OS_Exit !!!!!!!!!!!!!   error = 3 \n"));
    std::string longText(2000, 'x');
    EXPECT_EQ(GINGA_OS->OS_Printf("%s", longText.c_str()), 1);
    bool cut = false;
    for (const auto& l : cap.lines())
        if (l.tag == "Tansy_GingaPG" && l.text.size() == 1023) cut = true;
    EXPECT_TRUE(cut) << "Printf output is cut at 1023 characters";
}

TEST_F(TraceSwitches, TraceIsGatedByGlobalAndModuleSwitches) {
    android::LogCapture cap;
    EXPECT_EQ(GINGA_TRACE(GINGA_CORE, "hidden %d\n", 1), 0);
    GingaDebugPolicy_SwitchOnTrace(1);
    EXPECT_EQ(GINGA_TRACE(GINGA_CORE, "hidden %d\n", 2), 0) << "module switch still off";
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
    EXPECT_EQ(GingaDebugPolicy_IsSwitchOnModuleTrace(GINGA_CORE), 1);
    // The return value counts the formatted message alone: "shown 3" and its newline are 8
    // characters, without the prefix seen in the log.
    EXPECT_EQ(GINGA_TRACE(GINGA_CORE, "shown %d\n", 3), 8);
    EXPECT_EQ(GINGA_TRACE(GINGA_NONE, "never\n"), 0) << "module 0 never traces";
    GingaDebugPolicy_SwitchOnModuleTrace(0, 1);
    GingaDebugPolicy_SwitchOnModuleTrace(9, 1);
    EXPECT_EQ(GingaDebugPolicy_IsSwitchOnModuleTrace(0), 0);
    EXPECT_EQ(GingaDebugPolicy_IsSwitchOnModuleTrace(9), 0);
    // The low 8 bits of 0x100 are clear, so this turns the module off again although the argument
    // is not zero.
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 0x100);
    EXPECT_EQ(GingaDebugPolicy_IsSwitchOnModuleTrace(GINGA_CORE), 0) << "only the low 8 bits are stored";
    EXPECT_EQ(cap.count("Ginga_Debug", "hidden"), 0u);
    EXPECT_EQ(cap.count("Ginga_Debug", "[GINGA_CORE] shown 3\n"), 1u);
    EXPECT_EQ(cap.count("Ginga_Debug", "never"), 0u);
    // The global switch is still on and the module is switched on again below, so the 0 comes from
    // the null sink alone.
    g_gingaOsDriver.DebugFunction_Trace = nullptr;
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
    EXPECT_EQ(GINGA_TRACE(GINGA_CORE, "no sink\n"), 0);
}

TEST(GingaDebugPolicy, ModuleNames) {
    EXPECT_STREQ(GingaModule_GetModuleString(0), "GINGA_NONE");
    EXPECT_STREQ(GingaModule_GetModuleString(2), "GINGA_CORE");
    EXPECT_STREQ(GingaDebugPolicy_GetModuleString(7), "GINGA_HEAP");
    EXPECT_STREQ(GingaModule_GetModuleString(8), "ERROR");
    EXPECT_STREQ(GingaModule_GetModuleString(9), "ERROR");
    EXPECT_STREQ(GingaModule_GetModuleString(-1), "ERROR");
}

TEST_F(TraceSwitches, LongMessagesAreBoundedAndTracesFromManyThreadsStayWhole) {
    android::LogCapture cap;
    GingaDebugPolicy_SwitchOnTrace(1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_TEST, 1);
    std::string big(5000, 'y');
    g_sunk.clear();
    g_gingaOsDriver.DebugFunction_Trace = RecordingSink;
    // The sink gets the 13-character prefix plus 2085 characters, so the return value cannot serve
    // as the length of what was stored.
    EXPECT_EQ(GINGA_TRACE(GINGA_TEST, "%s", big.c_str()), 5000) << "returns the full formatted length";
    ASSERT_EQ(g_sunk.size(), 1u);
    EXPECT_EQ(g_sunk[0], "[GINGA_TEST] " + std::string(2085, 'y')) << "the message is cut at 2085 characters";
    g_gingaOsDriver.DebugFunction_Trace = g_OSDriver.DebugFunction_Trace;
    cap.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) GINGA_TRACE(GINGA_TEST, "thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto& th : threads) th.join();
    size_t whole = 0;
    for (const auto& l : cap.lines()) {
        int t = -1, i = -1;
        char tail[128] = {0};
        // Each thread sends its own letter 100 times, thread 2 for instance 'c', so a line mixed
        // from two threads does not match. The letter is rebuilt from t only once the three fields
        // were read.
        if (sscanf(l.text.c_str(), "[GINGA_TEST] thread %d line %d %127s", &t, &i, tail) == 3 &&
            std::string(tail) == std::string(100, 'a' + t))
            whole++;
    }
    EXPECT_EQ(whole, 800u);
}

TEST(GingaDebugPolicy, HeapBookReportsLeaks) {
    android::LogCapture cap;
    void* a = GingaMemAllocInfo_HeapAlloc(GINGA_CORE, 24, "a.c", 10);
    void* b = GingaMemAllocInfo_HeapAlloc(GINGA_CORE, 8, "b.c", 20);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(TansyBase_GingaGetDebugInfo()->leaks.count, 2u);
    GingaMemAllocInfo_HeapFree(a, "a.c", 11);
    GingaMemAllocInfo_HeapFree(nullptr, "a.c", 12);
    EXPECT_EQ(TansyBase_GingaGetDebugInfo()->leaks.count, 1u);
    // Reports the record still open and empties the list, but b's memory is left to the free
    // below.
    GingaMemAllocInfoList_DeInitialize();
    EXPECT_TRUE(cap.contains("Ginga_Debug", "[Memory Leak] [File : b.c] [Line : 20] - [Size : 8]\n"));
    EXPECT_FALSE(cap.contains("Ginga_Debug", "a.c"));
    EXPECT_EQ(TansyBase_GingaGetDebugInfo()->leaks.count, 0u);
    free(b);

    GingaMemStatistics s = {};
    // 100 + 50 sets the peak at 150; taking 100 away leaves 50 bytes in one block, and the peak
    // does not go down with it.
    GingaMemStatistics_Increase(&s, GINGA_LUA, 100);
    GingaMemStatistics_Increase(&s, GINGA_LUA, 50);
    GingaMemStatistics_Decrease(&s, GINGA_LUA, 100);
    EXPECT_EQ(s.maxBytes, 150u);
    EXPECT_EQ(s.module[GINGA_LUA].curBlocks, 1u);
    cap.clear();
    GingaMemStatistics_DeInitialize(&s);
    EXPECT_TRUE(cap.contains("Ginga_Debug", "[Memory Statistics] : Max Memory Use : 150Bytes\n"));
    EXPECT_TRUE(cap.contains("Ginga_Debug", "[Memory Statistics] : Memory Leak - 50\n"));
    EXPECT_TRUE(cap.contains("Ginga_Debug", "    [GINGA_LUA] 50\n"));
    EXPECT_EQ(s.maxBytes, 0u);
}

}  // namespace
