/*
 * Drives the engine record through its public functions, with the fake managers behind it, and
 * checks the status gate, the tuning path, and creation and teardown. The module table, the links
 * and the fake record are shared by the whole process, so the fixture resets the table and the
 * fakes around each test, and tests that install a link replace it with an empty one before they
 * end. Tests create the record themselves, which leaves room to check behaviour without one. Order
 * is checked by comparing the fakes' call log with a literal list.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/TansyBase.h"
#include "base/TansyModules.h"
#include "base/tests/FakeModules.h"
#include "event/EventHandler.h"

namespace {

class TansyBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        // Refusals are checked through their trace text, so the base module's trace has to be on.
        DebugPolicy_SwitchOnModuleTrace(QE_BASE, 1);
        fake::Reset();
    }
    // Terminates while the fakes are still installed, so the managers are ended through the table
    // that made them. Where a test has already terminated, the second call just gives 0.
    void TearDown() override {
        TansyBase_Terminate();
        TansyModules none = {};
        TansyBase_SetModules(&none);
    }
    android::LogCapture capture;
};

// The transitions as the status table lists them, kept apart from the code's own table.
const std::map<uint32_t, std::set<uint32_t>> kAllowed = {
    {0, {1}},
    {1, {2, 16}},
    {2, {5, 9, 11, 15, 16}},
    {7, {5, 9, 11, 15, 16}},
    {8, {5, 9, 11, 15, 16}},
    {10, {5, 9, 11, 15, 16}},
    {12, {5, 9, 11, 15, 16}},
    {5, {6, 7}},
    {6, {6, 7}},
    {9, {10, 13, 17, 18}},
    {11, {12}},
    {13, {14, 17, 18, 19}},
    {14, {10, 13, 17, 18, 19}},
    {15, {2}},
    {17, {10, 13, 14, 17, 18, 19}},
    {18, {13, 14, 17, 19}},
    {19, {10, 13, 14, 17, 18}},
};

// Tries all 441 pairs of 0 to 20, including 3, 4, 16 and 20, which have no enum name. Those four
// also have no row in kAllowed, so as a current status they must refuse every operation. 16 is
// still admitted as an operation from several states, and 8 from none.
TEST_F(TansyBaseTest, EveryStatusOperationPairFollowsTheTable) {
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    for (uint32_t status = 0; status <= 20; status++) {
        for (uint32_t op = 0; op <= 20; op++) {
            // Set directly for each pair, because an admitted operation would otherwise become the
            // starting status of the next one.
            TansyBase_SetTansyStatus(status);
            capture.clear();
            auto row = kAllowed.find(status);
            bool expected = row != kAllowed.end() && row->second.count(op);
            int got = TansyBase_TansyStatusCheck(op);
            ASSERT_EQ(got, expected ? 1 : 0) << "status " << status << " op " << op;
            EXPECT_EQ(TansyBase_GetTansyStatus(), expected ? op : status);
            std::string trace = "[BASE] TansyBase TansyStatusCheck error / current status(" + std::to_string(status) +
                                "), status to change(" + std::to_string(op) + ")\n\r";
            // Checked both ways: a refusal must leave this exact text, and an admission must not.
            EXPECT_EQ(capture.contains(TANSY_TRACE_TAG, trace), !expected) << status << "/" << op;
        }
    }
}

TEST_F(TansyBaseTest, StatusScenarios) {
    EXPECT_EQ(TansyBase_TansyStatusCheck(1), 0);  // no record: refused without a trace
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(TansyBase_GetTansyStatus(), 0u);

    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(TansyBase_GetTansyStatus(), 0u);
    // The setter bypasses the gate. From here the path is 1, 2, 9, 10, 9, with a start refused at
    // 1 (device not initialised) and a repeated start refused at 9.
    TansyBase_SetTansyStatus(1);
    EXPECT_EQ(TansyBase_TansyStatusCheck(9), 0);
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "current status(1), status to change(9)"));
    EXPECT_EQ(TansyBase_TansyStatusCheck(2), 1);
    EXPECT_EQ(TansyBase_TansyStatusCheck(9), 1);
    EXPECT_EQ(TansyBase_GetTansyStatus(), 9u);
    EXPECT_EQ(TansyBase_TansyStatusCheck(9), 0);
    EXPECT_EQ(TansyBase_TansyStatusCheck(10), 1);
    EXPECT_EQ(TansyBase_TansyStatusCheck(9), 1);

    // A finished scan (8) cannot be requested, even from a running scan (5). It is reached through
    // the setter, after which a service start is admitted.
    TansyBase_SetTansyStatus(5);
    EXPECT_EQ(TansyBase_TansyStatusCheck(8), 0);
    TansyBase_SetTansyStatus(8);
    EXPECT_EQ(TansyBase_TansyStatusCheck(9), 1);
}

// Status 2 admits 9 but 9 does not admit 9, so one of the six threads must win and the other five
// must be refused. If the check and the write were separate steps, two threads could both read 2
// and pass. The rounds repeat because such a race shows up only now and then.
TEST_F(TansyBaseTest, ConcurrentChecksAdmitOneStart) {
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    for (int round = 0; round < 50; round++) {
        TansyBase_SetTansyStatus(2);
        std::atomic<int> admitted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; t++)
            threads.emplace_back([&] {
                // Holds the threads until all are created, so their checks fall close together.
                while (!go.load()) {
                }
                admitted += TansyBase_TansyStatusCheck(9);
            });
        go = true;
        // Joining comes before the count is read, and before the locals the threads hold by
        // reference go away.
        for (auto& th : threads) th.join();
        ASSERT_EQ(admitted.load(), 1) << "round " << round;
    }
}

// The expected numbers fit 6000 kHz per channel, counted from 473143 as 13 in Japan and 14 in
// Brazil: 767143 is 49 steps up, so 13 + 49 = 62, and 803143 is 55 steps up, so 14 + 55 = 69.
// 478000 is 4857 kHz above the base, less than a full step, and stays at 13.
TEST_F(TansyBaseTest, ChannelNumbers) {
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    TansyBase* base = TansyBase_GetTansyBase();
    struct {
        uint32_t kHz;
        uint8_t region;
        uint32_t channel;
    } cases[] = {{473143, 0, 13}, {473143, 1, 14}, {767143, 0, 62}, {479143, 0, 14}, {803143, 1, 69}, {478000, 0, 13}};
    for (auto c : cases) {
        // Written straight into the record, so no link is needed.
        base->currentFrequency = c.kHz;
        TansyBase_SetRegion(c.region);
        EXPECT_EQ(TansyBase_GetCurrentChannel(), c.channel) << c.kHz << " region " << (int)c.region;
    }
}

// Globals, because a lambda stored in a plain function pointer cannot capture. g_linkCalls is
// overwritten by each call and holds just the latest arguments.
int g_linkAnswer = 0;
std::vector<uint32_t> g_linkCalls;

TEST_F(TansyBaseTest, SetFrequencyMovesTheDemultiplexerTarget) {
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    DataLink link = {};
    link.SetFrequency = [](uint32_t kHz, uint32_t bw, uint32_t mode) {
        g_linkCalls = {kHz, bw, mode};
        return g_linkAnswer;
    };
    TansyBase_SetDataLink(&link);
    TansyBase_SetDataLink(nullptr);  // ignored
    g_linkAnswer = 1;
    EXPECT_EQ(TansyBase_SetFrequency(479143, 6000, 1), 1);
    EXPECT_EQ(g_linkCalls, std::vector<uint32_t>({479143, 6000, 1}));
    EXPECT_EQ(fake::R().target, 479143u);
    // When the link refuses, the target becomes 0xFFFFFFFF instead of staying at 479143, yet the
    // current frequency still reports the refused request, 485143.
    g_linkAnswer = 0;
    EXPECT_EQ(TansyBase_SetFrequency(485143, 6000, 0), 0);
    EXPECT_EQ(fake::R().target, 0xFFFFFFFFu);
    EXPECT_EQ(TansyBase_GetCurrentFreuqency(), 485143u);
    // A null pointer is ignored, so an empty link is the way to uninstall this one. The test
    // without modules relies on no link being present.
    DataLink none = {};
    TansyBase_SetDataLink(&none);
}

TEST_F(TansyBaseTest, CreationAndDestructionOrder) {
    MediaDataInterface media = {};
    ChannelInterface channel = {};
    EpgInterface epg = {};
    InteractiveInterface interactive = {};
    ASSERT_EQ(TansyBase_Initialize(&media, &channel, &epg, &interactive), 1);
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"mpeg.init", "sm.init", "epg.init", "discovery.init"}));
    // Compared by address: the engine keeps the host's pointers, so these records must live as
    // long as the engine record.
    EXPECT_EQ(TansyBase_GetMediaDataInterface(), &media);
    EXPECT_EQ(TansyBase_GetChannelInterface(), &channel);
    EXPECT_EQ(TansyBase_GetEpgInterface(), &epg);
    EXPECT_EQ(TansyBase_GetInteractiveInterface(), &interactive);
    EXPECT_NE(TansyBase_GetEventHandler(), nullptr);
    EXPECT_NE(TansyBase_GetScanManagerAnalog(), nullptr);
    EXPECT_EQ(TansyBase_GetCurrentFreuqency(), 0u);
    EXPECT_EQ(TansyBase_GetRegion(), 0);
    fake::R().calls.clear();
    EXPECT_EQ(TansyBase_Terminate(), 1);
    // Teardown is not the reverse of creation: the service manager goes first, ahead of the
    // demultiplexer.
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"sm.term", "mpeg.term", "epg.term", "discovery.term"}));
    EXPECT_EQ(TansyBase_GetTansyBase(), nullptr);
    EXPECT_EQ(TansyBase_GetEventHandler(), nullptr);
    EXPECT_EQ(TansyBase_GetChannelInterface(), nullptr);
    EXPECT_EQ(TansyBase_Terminate(), 0);
}

// The failing member is not terminated, just those made before it, in creation order. With "epg"
// failing, mpeg.term comes before sm.term, unlike a normal Terminate.
TEST_F(TansyBaseTest, FailedMemberUndoesWhatWasMade) {
    struct {
        const char* failing;
        std::vector<std::string> calls;
    } cases[] = {
        {"mpeg", {"mpeg.init"}},
        {"sm", {"mpeg.init", "sm.init", "mpeg.term"}},
        {"epg", {"mpeg.init", "sm.init", "epg.init", "mpeg.term", "sm.term"}},
        {"discovery", {"mpeg.init", "sm.init", "epg.init", "discovery.init", "mpeg.term", "sm.term", "epg.term"}},
    };
    for (auto& c : cases) {
        // Reset also clears failInit, so the failing member is chosen after it.
        fake::Reset();
        fake::R().failInit = c.failing;
        EXPECT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 0) << c.failing;
        EXPECT_EQ(fake::R().calls, c.calls) << c.failing;
        EXPECT_EQ(TansyBase_GetTansyBase(), nullptr);
        EXPECT_EQ(TansyBase_TansyStatusCheck(1), 0);
    }
}

TEST_F(TansyBaseTest, SecondInitializeDestroysTheFirstRecordAndItsEvents) {
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    // From 9 the table admits a stop, and from 10 a start, so the two queued events follow a legal
    // path. Had they run, "sm.stop" and "sm.start 20 1 2" would appear in the log.
    TansyBase_SetTansyStatus(9);
    ASSERT_EQ(ServiceStopEvent_Add(), 1);
    ASSERT_EQ(ServiceStartEvent_Add(20, 1, 2), 1);
    fake::R().calls.clear();
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    // The old queue's events were freed, not run; the new record starts fresh.
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"sm.term", "mpeg.term", "epg.term", "discovery.term",
                                                         "mpeg.init", "sm.init", "epg.init", "discovery.init"}));
    EXPECT_EQ(EventHandler_TheNumberOfEvent(TansyBase_GetEventHandler()), 0);
    EXPECT_EQ(TansyBase_GetTansyStatus(), 0u);
}

TEST_F(TansyBaseTest, MissingModulesStillGiveARecord) {
    TansyModules none = {};
    TansyBase_SetModules(&none);
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    // A zero size still gives a block, so the pointer is set even though no module supplied a
    // size.
    EXPECT_NE(TansyBase_GetMpeg2SystemManager(), nullptr);
    EXPECT_EQ(TansyBase_SetFrequency(473143, 6000, 0), 0);  // no link installed
    EXPECT_EQ(TansyBase_Terminate(), 1);
}

int g_analogArgs[3];
// Works without a record, since nothing here calls Initialize. The link answers 7 but the caller
// gets 1, so its answer is not passed through, and the link's third argument arrives as 0.
TEST_F(TansyBaseTest, AnalogLinkAndOsTableAccessors) {
    DataLink analog = {};
    analog.SetFrequency = [](uint32_t a, uint32_t b, uint32_t c) {
        g_analogArgs[0] = a;
        g_analogArgs[1] = b;
        g_analogArgs[2] = c;
        return 7;
    };
    TansyBase_SetDataLinkAnalog(&analog);
    EXPECT_EQ(TansyBase_SetFrequencyAnalog(11, 22), 1);
    EXPECT_EQ(g_analogArgs[0], 11);
    EXPECT_EQ(g_analogArgs[1], 22);
    EXPECT_EQ(g_analogArgs[2], 0);
    DataLink none = {};
    TansyBase_SetDataLinkAnalog(&none);
    EXPECT_EQ(TansyBase_SetFrequencyAnalog(1, 2), 0);

    OSDriver table;
    OsDriver_Local_Regist(&table);
    // SetUp switches on just the base trace, so a 1 read back for this module comes from the
    // installed table. It must survive the null call below, which is ignored.
    table.moduleTrace[QE_EPG] = 1;
    TansyBase_SetOSDriver(&table);
    EXPECT_EQ(DebugPolicy_IsSwitchOnModuleTrace(QE_EPG), 1);
    TansyBase_SetOSDriver(nullptr);
    EXPECT_EQ(DebugPolicy_IsSwitchOnModuleTrace(QE_EPG), 1);
    EXPECT_NE(TansyBase_GetDebugInfo(), nullptr);
}

}  // namespace
