/*
 * Checks the trace filter, the printed line, the id arithmetic, redirection, the debug switches
 * and the memory bookkeeping. The trace tests share process-wide tables, so their fixture resets
 * and registers them again around each test, then sends messages and inspects the captured log or
 * a temporary file. The policy and bookkeeping tests use no fixture; the policy test sets its own
 * switches, and the bookkeeping test works on local structures.
 */
#include "Trace/PAVIX_Trace.h"

#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <string>

#include "Porting/PAVIX_PG.h"
#include "TraceTestSupport.h"

// Registers the tables once before the first test, which also covers tests that do not use the
// fixture.
PAVIX_TRACE_TEST_ENVIRONMENT();

namespace {

// Thresholds changed by one test would otherwise filter the messages of the next.
class PavixTrace : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset must come first: registering restores module thresholds but not the group and
        // global ones, and a reset afterwards would wipe the registrations.
        PAVIX_Trace_ResetForTest();
        PavixRegisterAllTraceTables();
    }
    void TearDown() override {
        PAVIX_Trace_ResetForTest();
        // Leaves the tables registered for tests outside this fixture that run later in the same
        // process.
        PavixRegisterAllTraceTables();
    }
    // True when a message of this module and severity reaches the log.
    static bool prints(int id, unsigned sev) {
        // The capture has to exist before the message is sent, and a fresh one per call keeps
        // earlier probes out of the count.
        android::LogCapture cap;
        PAVIX_Trace_FilterMsg(id, sev, "probe %d", 1);
        return cap.count(nullptr, "probe 1") == 1;
    }
};

// Raises one threshold at a time, module, then group, then global, so each refusal can be traced
// to the level just changed.
TEST_F(PavixTrace, FilterByModuleGroupAndGlobalSeverity) {
    EXPECT_TRUE(prints(0x102, PAVIX_SEV_INFO));
    EXPECT_FALSE(prints(0x102, PAVIX_SEV_DBUG));
    EXPECT_EQ(PAVIX_Trace_SetModSeverity(0x102, 3), 3);
    EXPECT_FALSE(prints(0x102, PAVIX_SEV_INFO));
    EXPECT_TRUE(prints(0x102, PAVIX_SEV_WARN));
    EXPECT_EQ(PAVIX_Trace_SetGrpSeverity(0x100, 6), 6);
    // Module 0x101 still has its registered threshold 2, so severities 2 to 5 are stopped by the
    // group threshold 6 alone.
    for (unsigned sev = 0; sev <= 5; sev++) EXPECT_FALSE(prints(0x101, sev)) << sev;
    EXPECT_TRUE(prints(0x101, PAVIX_SEV_ASRT));
    EXPECT_TRUE(prints(0x203, PAVIX_SEV_INFO));  // other groups untouched

    // Outside every group only the global severity counts.
    EXPECT_TRUE(prints(0x9000, PAVIX_SEV_NONE));
    // 9 is clamped to 6, after which even an id outside every group needs ASRT to print.
    EXPECT_EQ(PAVIX_Trace_SetGlobalSeverity(9), 6);
    EXPECT_EQ(PAVIX_Trace_GetGlobalSeverity(), 6);
    EXPECT_FALSE(prints(0x9000, PAVIX_SEV_FATL));
    EXPECT_TRUE(prints(0x9000, PAVIX_SEV_ASRT));
}

// Sends a registered module, an id outside every group and an unregistered module of a known
// group, to show when each name turns into NODEF.
TEST_F(PavixTrace, LineCarriesGroupModuleAndSeverityNames) {
    android::LogCapture cap;
    PAVIX_Trace_FilterMsg(0x203, PAVIX_SEV_WARN, "hello %s", "there");
    PAVIX_Trace_FilterMsg(0x9000, PAVIX_SEV_WARN, "outside");
    PAVIX_Trace_FilterMsg(0x10B, PAVIX_SEV_WARN, "unregistered");
    PAVIX_Trace_FilterMsg(0x100, 9, "oddsev");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);  // severity 9 reaches no platform log
    // 0x203 splits into group AVREC and module 3; the blanks after File Writer belong to the
    // registered name.
    EXPECT_NE(lines[0].text.find(" : AVREC : File Writer     : WARN] hello there\n"), std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[1].text.find(" : NODEF : NODEF : WARN] outside"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[2].text.find(" : PAVIX : NODEF : WARN] unregistered"), std::string::npos) << lines[2].text;
}

TEST_F(PavixTrace, PrefixMacroNamesFunctionAndLine) {
    android::LogCapture cap;
    // Must stay directly above the macro call, because the expected number is that of the next
    // line; anything put between them makes the test fail.
    int line = __LINE__ + 1;
    PAVIX_TRACE(0x101, PAVIX_SEV_WARN, "queue %d", 5);
    ASSERT_EQ(cap.lines().size(), 1u);
    char expect[128];
    // Repeats the prefix format of PAVIX_TRACE, so a change to the macro has to be made here too.
    snprintf(expect, sizeof expect, "%32s:%4d -- queue 5", __func__, line);
    EXPECT_NE(cap.lines()[0].text.find(expect), std::string::npos) << cap.lines()[0].text;
}

// Covers valid ids next to those just outside a range, such as module index 31 in 0x11F against 32
// in 0x120.
TEST_F(PavixTrace, AccessorsAndIdArithmetic) {
    struct {
        int id;
        const char* group;
        const char* module;
    } names[] = {
        {0x100, "PAVIX", "Heap           "}, {0x10B, "PAVIX", "NODEF"},         {0x120, "PAVIX", "NODEF"},
        {0x801, "MEDIQ", "Generic Q      "}, {0x8012, "CUSTM", "Media Data Flow"}, {0x300, "PAVIX", "Heap           "},  // other group bits: group 0
        {0x8100, "NODEF", "NODEF"},
    };
    // The id is streamed in hex so that a failure shows which row broke.
    for (auto& n : names) {
        EXPECT_STREQ(PAVIX_Trace_GetGrpName(n.id), n.group) << std::hex << n.id;
        EXPECT_STREQ(PAVIX_Trace_GetModName(n.id), n.module) << std::hex << n.id;
    }
    EXPECT_STREQ(PAVIX_Trace_GetSevName(4), "IMPT");
    EXPECT_STREQ(PAVIX_Trace_GetSevName(7), "NODEF");
    EXPECT_EQ(PAVIX_Trace_GetRealModID(3, 5), 0x805);
    // Index 40 is beyond the 32 modules of a group; in the call with group 40, the group number
    // itself is out of range.
    EXPECT_EQ(PAVIX_Trace_GetRealModID(0x200, 40), -1);
    EXPECT_EQ(PAVIX_Trace_GetRealModID(0x200, 4), 0x204);
    EXPECT_EQ(PAVIX_Trace_GetRealModID(40, 1), -1);
    EXPECT_EQ(PAVIX_Trace_GetReadableGrpID(0x105), 0);
    EXPECT_EQ(PAVIX_Trace_GetReadableGrpID(0x8003), 7);
    EXPECT_EQ(PAVIX_Trace_GetRealGrpID(7), 0x8000);
    EXPECT_EQ(PAVIX_Trace_GetRealGrpID(40), 0);
    EXPECT_EQ(PAVIX_Trace_GetReadableModID(0x120), -1);
    EXPECT_EQ(PAVIX_Trace_GetReadableModID(0x11F), 31);
    EXPECT_EQ(PAVIX_Trace_GetGrpSeverity(0x8100), -1);
    EXPECT_EQ(PAVIX_Trace_SetGrpSeverity(0x8100, 1), -1);
    // The group setter clamps 11 to 6, whereas the module setter below keeps 9.
    EXPECT_EQ(PAVIX_Trace_SetGrpSeverity(0x400, 11), 6);
    EXPECT_EQ(PAVIX_Trace_GetModSeverity(0x8005), 3);
    EXPECT_EQ(PAVIX_Trace_GetModSeverity(0x10B), -1);
    EXPECT_EQ(PAVIX_Trace_SetModSeverity(0x10B, 1), -1);
    EXPECT_EQ(PAVIX_Trace_SetModSeverity(0x100, 9), 9);  // stored as given
    EXPECT_EQ(PAVIX_Trace_RedirectMsg(nullptr), -1);
    EXPECT_STREQ(getPGModuleDescriptor()[5].name, "System Porting ");
}

TEST_F(PavixTrace, RedirectedLinesGoToTheFile) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PAVIX_Trace_RedirectMsg(f), 0);
    PAVIX_Trace_FilterMsg(0x400, PAVIX_SEV_INFO, "to file");
    // The stream was just written, so it must be repositioned before it can be read, and the line
    // sits at its start.
    rewind(f);
    char buf[256] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_NE(std::string(buf).find(" : T-SFT : TimeShifter     : INFO] to file\n"), std::string::npos) << buf;
    // Drops the redirect before the file is closed; TearDown would do so only afterwards, leaving
    // the trace with a closed stream in between.
    PAVIX_Trace_ResetForTest();
    fclose(f);
}

TEST(PavixDebugPolicy, SwitchesGateTraceAndVerify) {
    DebugBase_Initialize();
    PAVIX_DebugPolicy_Trace(1, 0, 1, "first %d", 1);
    // DebugBase_Initialize does not clear the text buffer, so this holds only if nothing earlier
    // in the process has written to it.
    EXPECT_STREQ(PAVIX_DebugPolicy_GetOutputBuffer(), "");  // switches off
    PAVIX_SwitchOnTrace(1);
    PAVIX_SwitchOnModuleTrace(1, 1);
    EXPECT_EQ(PAVIX_DebugPolicy_IsSwitchOnModuleTrace(1), 1);
    EXPECT_EQ(PAVIX_DebugPolicy_IsSwitchOnModuleTrace(32), 0);
    PAVIX_DebugPolicy_Trace(1, 0, 1, "first %d", 1);
    EXPECT_STREQ(PAVIX_DebugPolicy_GetOutputBuffer(), "first 1");
    PAVIX_DebugPolicy_Verify("a\\b/c.cpp", 12, 0);
    // The buffer still shows the trace text, which proves that the failed check wrote nothing.
    EXPECT_STREQ(PAVIX_DebugPolicy_GetOutputBuffer(), "first 1");  // verify switch off
    PAVIX_SwitchOnVerify(1);
    PAVIX_DebugPolicy_Verify("dir/x.cpp", 12, 0);
    // Verify replaces the trace text in the same buffer and shortens the path to its last part.
    EXPECT_STREQ(PAVIX_DebugPolicy_GetOutputBuffer(), "x.cpp(12) : ASSERT FAILED");
    EXPECT_STREQ(PAVIX_DebugPolicy_GetModuleString(8), "AVCONTROLLER_VIDEO");
    EXPECT_STREQ(PAIVX_Util_GetPureFilename("a/b\\c/d"), "c/d");
    EXPECT_STREQ(PAIVX_Util_GetPureFilename("a/b"), "b");
    EXPECT_EQ(PAIVX_Util_GetPureFilename(nullptr), nullptr);
    // Switches everything off again so that later tests start without debug output.
    DebugBase_Initialize();
    EXPECT_EQ(DebugBase_GetDebugFlag()->trace, 0);
}

// On index 3, 100 + 50 - 120 leaves 30; 10 more on index 4 makes the total 40, while the peak
// stays at 150.
TEST(PavixMemBookkeeping, StatisticsAndAllocationList) {
    PAVIX_MemStatistics st;
    PAVIX_MemStatistics_Initialize(&st);
    PAVIX_MemStatistics_Increase(&st, 3, 100);
    PAVIX_MemStatistics_Increase(&st, 3, 50);
    PAVIX_MemStatistics_Decrease(&st, 3, 120);
    PAVIX_MemStatistics_Increase(&st, 4, 10);
    EXPECT_EQ(st.total, 40u);
    EXPECT_EQ(st.peakTotal, 150u);
    EXPECT_EQ(st.current[3], 30u);
    EXPECT_EQ(st.peak[3], 150u);

    PAVIX_MemAllocInfoList list;
    PAVIX_MemAllocInfoList_Initialize(&list);
    int a, b;
    // The addresses of a and b serve only as keys; the list frees its records, never these
    // variables.
    PAVIX_MemAllocInfoList_Insert(&list, PAVIX_MemAllocInfo_Allocate(&a, 4, "f.c", 1));
    PAVIX_MemAllocInfoList_Insert(&list, PAVIX_MemAllocInfo_Allocate(&b, 8, "g.c", 2));
    // Insertion is at the head, so the second record comes first and carries sequence 1.
    EXPECT_EQ(list.head->pointer, &b);
    EXPECT_EQ(list.head->sequence, 1u);
    EXPECT_STREQ(list.head->file, "g.c");
    // Removes the record at the tail, which leaves b as both head and last entry for DeInitialize
    // to free.
    EXPECT_EQ(PAVIX_MemAllocInfoList_Remove(&list, &a), 1);
    EXPECT_EQ(list.count, 1u);
    PAVIX_MemAllocInfoList_DeInitialize(&list);
    EXPECT_EQ(list.head, nullptr);
}

}  // namespace
