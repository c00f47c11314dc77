/*
 * Runs the event queue, its worker thread and the scan watchdog through their C entry points,
 * against fake modules that log each call as a string. The fixture brings the engine up and takes
 * it down around each test. Most tests add events and then call Tansy_RunEvent themselves, so the
 * order and number of runs are fixed and can be compared with fake::R().calls. Where real threads
 * take part, bounded waits, a gate or joins come before the results are read. The last suite uses
 * no fixture and cycles the engine while producers keep adding.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/TansyBase.h"
#include "base/tests/FakeModules.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"

namespace {

using namespace std::chrono_literals;

// Waits, bounded, until pred holds.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60000ms) {
    // The steady clock keeps the deadline unaffected by changes to the wall clock. The predicate
    // is tested before the deadline, so a condition that already holds succeeds whatever the
    // limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gives each test a running engine, an event queue in handler and a trace capture. No event thread
// is started here, so queued events stay put until a test runs a pass or starts the thread.
class EventHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        DebugPolicy_SwitchOnModuleTrace(QE_BASE, 1);
        DebugPolicy_SwitchOnModuleTrace(QE_EVENTHANDLER, 1);
        fake::Reset();
        ASSERT_EQ(TansyBase_Initialize(nullptr, &channel, nullptr, nullptr), 1);
        handler = TansyBase_GetEventHandler();
        // Drops whatever was logged during initialization, so that tests can compare the log from
        // index 0.
        fake::R().calls.clear();
    }
    void TearDown() override {
        // The thread is stopped before the engine it works on goes away. The call is also fine in
        // tests that never started one, where it traces a message and returns 1.
        TerminateEventThread();
        TansyBase_Terminate();
        // The module table and the data link are process-wide, so tests that install their own
        // hooks would pass them on to the next test without these empty ones.
        TansyModules none = {};
        TansyBase_SetModules(&none);
        DataLink link = {};
        TansyBase_SetDataLink(&link);
    }
    int Queued() { return EventHandler_TheNumberOfEvent(handler); }
    ChannelInterface channel = {};
    EventHandler* handler = nullptr;
    android::LogCapture capture;
};

TEST_F(EventHandlerTest, OnePassRunsAtMostTwentyInOrder) {
    // Only the low byte is expected to arrive: 0x100 + 24 is 0x118, which is logged as 24.
    for (uint32_t i = 0; i < 25; i++) ASSERT_EQ(CaptionStartEvent_Add(0x100 + i), 1);
    EXPECT_EQ(Queued(), 25);
    Tansy_RunEvent();
    // One pass takes 20 of the 25 events, and the second pass takes the other 5.
    EXPECT_EQ(Queued(), 5);
    ASSERT_EQ(fake::R().calls.size(), 20u);
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(fake::R().calls[i], "sm.caption " + std::to_string(i)) << i;
    Tansy_RunEvent();
    EXPECT_EQ(Queued(), 0);
    EXPECT_EQ(fake::R().calls.size(), 25u);
    EXPECT_EQ(fake::R().calls.back(), "sm.caption 24");
    // A null handler answers -1, which keeps it apart from an empty queue's 0.
    EXPECT_EQ(EventHandler_TheNumberOfEvent(nullptr), -1);
}

int g_followUps = 0;
// Adds an event with its argument lowered by one from inside its own run, so adding must work
// while a pass is under way on the same thread. Argument 0 ends the chain.
void QueueFollowUp(uint32_t argument, void*) {
    fake::Log("run " + std::to_string(argument));
    if (argument > 0) {
        EventInfo* e = (EventInfo*)calloc(1, sizeof(EventInfo));
        e->run = QueueFollowUp;
        // Each event carries the function that releases it, here matching the calloc above.
        e->remove = [](EventInfo* ev) { free(ev); };
        e->argument = argument - 1;
        e->type = 99;
        EventHandler_AddEvent(TansyBase_GetEventHandler(), e);
        g_followUps++;
    }
}

TEST_F(EventHandlerTest, EventsQueuedByARunRunInTheSamePass) {
    EventInfo* e = (EventInfo*)calloc(1, sizeof(EventInfo));
    e->run = QueueFollowUp;
    e->remove = [](EventInfo* ev) { free(ev); };
    e->argument = 30;  // would chain 31 runs; the pass stops at 20
    ASSERT_EQ(EventHandler_AddEvent(handler, e), 1);
    Tansy_RunEvent();
    EXPECT_EQ(fake::R().calls.size(), 20u);
    // The 20 runs count down from 30 to 11. The last of them has queued argument 10, which is the
    // one event left.
    EXPECT_EQ(fake::R().calls.back(), "run 11");
    EXPECT_EQ(Queued(), 1);
    EXPECT_EQ(EventHandler_AddEvent(handler, nullptr), 0);
    EXPECT_EQ(EventHandler_AddEvent(nullptr, e), 0);
}

TEST_F(EventHandlerTest, ShutdownDrainFreesServiceStartWithoutRunningIt) {
    ASSERT_EQ(ServiceStartEvent_Add(20, 0x0400, 0x7FE0), 1);
    ASSERT_EQ(ServiceStopEvent_Add(), 1);
    // This drain runs the stop event but releases the start event without running it, so only
    // sm.stop is logged and the queue ends empty.
    ASSERT_EQ(EventHandler_RunWithOutStartService(handler), 1);
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"sm.stop"}));
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "[BASE] EventHandler RunWithOutStartService / Remain Event 4\n"));
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "[BASE] EventHandler RunWithOutStartService / Remain Event 5\n"));
    EXPECT_EQ(Queued(), 0);

    // A start event added after the drain runs as usual, so the drain leaves no lasting ban on
    // starts. The new value 21 tells it from the one that was released.
    ASSERT_EQ(ServiceStartEvent_Add(21, 1, 2), 1);
    Tansy_RunEvent();
    EXPECT_EQ(fake::R().calls.back(), "sm.start 21 1 2");
}

TEST_F(EventHandlerTest, FlushingDiscardsEverything) {
    ASSERT_EQ(ServiceStopEvent_Add(), 1);
    ASSERT_EQ(DsmccStartEvent_Add("/data/carousel", 14), 1);
    // Unlike the drain above, flushing runs nothing at all: even the stop event is released unrun.
    ASSERT_EQ(EventHandler_Flushing(handler), 1);
    EXPECT_TRUE(fake::R().calls.empty());
    EXPECT_TRUE(capture.contains(TANSY_TRACE_TAG, "[BASE] EventHandler Flushing / Remain Event 8\n"));
    EXPECT_EQ(Queued(), 0);
}

TEST_F(EventHandlerTest, PayloadsReachTheirManagers) {
    // "/data/carousel" is 14 characters, so the trailing XX must not reach the manager.
    ASSERT_EQ(DsmccStartEvent_Add("/data/carouselXX", 14), 1);  // length excludes the tail
    // The second value is cut to 16 bits: 0x12345 becomes 0x2345, logged as 9029. The audio index
    // below is cut to 8 bits, so 0x201 arrives as 1.
    ASSERT_EQ(StartGetParentRatingEvent_Add(3, 0x12345), 1);
    ASSERT_EQ(ChangeAudioLanguageEvent_Add(0x201), 1);
    uint32_t options[4] = {473143, 1, 2, 3};
    ASSERT_EQ(ServiceDiscoveryStartEvent_Add(options, sizeof(options)), 1);
    options[0] = 0;  // the event holds its own copy
    ASSERT_EQ(ServiceDiscoveryForceNextFrequencyEvent_Add(), 1);
    EXPECT_EQ(ServiceDiscoveryStartEvent_Add(nullptr, 4), 0);
    Tansy_RunEvent();
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"sm.dsmcc /data/carousel", "sm.rating 3 9029", "sm.audio 1",
                                                         "discovery.start 473143", "discovery.next"}));
}

uint32_t g_initOption[3];
DataLinkCallback g_initCallback;
// Starts at a value that the test does not expect, so a callback that never came cannot pass for a
// result.
uint32_t g_deviceInitResult = 99;

TEST_F(EventHandlerTest, DeviceInitCopiesTheOptionAndReportsTheResult) {
    DataLink link = {};
    // The hooks capture nothing, so what they receive is handed to the test through globals.
    link.Initialize = [](DataLinkCallback cb, void* option) {
        g_initCallback = cb;
        memcpy(g_initOption, option, sizeof(g_initOption));
        return 1;
    };
    TansyBase_SetDataLink(&link);
    channel.DeviceInit = [](uint32_t result) { g_deviceInitResult = result; };
    uint32_t option[3] = {7, 8, 9};
    ASSERT_EQ(DeviceInitEvent_Add(option), 1);
    Tansy_RunEvent();
    // The first option word is replaced on the way, 7 arriving as 0, while 8 and 9 arrive
    // unchanged.
    EXPECT_EQ(g_initOption[0], 0u);
    EXPECT_EQ(g_initOption[1], 8u);
    EXPECT_EQ(g_initOption[2], 9u);
    EXPECT_EQ(g_initCallback, EventHandler_DataReceived);
    EXPECT_EQ(g_deviceInitResult, 1u);
}

TEST_F(EventHandlerTest, StaleChunkReachesNoFilterAfterRetune) {
    DataLink link = {};
    link.SetFrequency = [](uint32_t, uint32_t, uint32_t) { return 1; };
    TansyBase_SetDataLink(&link);
    // Two transport packets of 188 bytes, starting with the sync byte 0x47. The chunk sent before
    // the retune is 376 bytes and the one after it 188, so the sizes show which one was processed.
    uint8_t chunk[376] = {0x47};
    ASSERT_EQ(TansyBase_SetFrequency(473143, 6000, 0), 1);
    ASSERT_EQ(EventHandler_DataReceived(chunk, sizeof(chunk), 0), 1);
    ASSERT_EQ(TansyBase_SetFrequency(479143, 6000, 0), 1);
    ASSERT_EQ(EventHandler_DataReceived(chunk, 188, 0), 1);
    Tansy_RunEvent();
    ASSERT_EQ(fake::R().processed.size(), 1u);
    EXPECT_EQ(fake::R().processed[0], std::make_pair(188u, 479143u));

    link.SetFrequency = [](uint32_t, uint32_t, uint32_t) { return 0; };
    TansyBase_SetDataLink(&link);
    // This chunk is queued while the tune to 479143 still stands. The failed tune that follows
    // makes it stale as well, so neither this chunk nor the next is processed.
    ASSERT_EQ(EventHandler_DataReceived(chunk, 188, 0), 1);
    EXPECT_EQ(TansyBase_SetFrequency(485143, 6000, 0), 0);
    ASSERT_EQ(EventHandler_DataReceived(chunk, 188, 0), 1);
    Tansy_RunEvent();
    EXPECT_EQ(fake::R().processed.size(), 1u);  // a failed tune accepts nothing
}

TEST_F(EventHandlerTest, ZeroLengthOrNullChunkIsRefused) {
    uint8_t chunk[188] = {0x47};
    // A zero length is refused with the same trace as a failed buffer allocation, and nothing is
    // queued.
    EXPECT_EQ(EventHandler_DataReceived(chunk, 0, 0), 0);
    EXPECT_TRUE(capture.contains(
        TANSY_TRACE_TAG, "[EVENT HANDLER] [QE_EVENTHANDLER] TsDataProcessEvent_Add / tsEventInfo->buffer malloc Fail / Error\n\r"));
    EXPECT_EQ(EventHandler_DataReceived(nullptr, 188, 0), 0);
    EXPECT_EQ(Queued(), 0);
}

TEST_F(EventHandlerTest, EventThreadRunsQueuedEventsAndStopsOnTheHandshake) {
    EXPECT_EQ(TerminateEventThread(), 1);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "EventThread is not working! Return!!!!\n"));
    ASSERT_EQ(InitializeEventThread(), 1);
    // Only one event thread may exist, so a second start is refused while the first is running.
    EXPECT_EQ(InitializeEventThread(), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "Event Thread is not terminated yet Error\n"));
    // 45 events are more than two passes of 20 can take, so the thread has to keep making passes.
    for (int i = 0; i < 45; i++) ASSERT_EQ(ServiceStopEvent_Add(), 1);
    EXPECT_TRUE(WaitFor([&] { return Queued() == 0; }));
    // Waited for separately, because an empty queue alone does not prove that the last run has
    // logged its call.
    EXPECT_TRUE(WaitFor([&] { return fake::R().calls.size() == 45u; }));
    EXPECT_EQ(TerminateEventThread(), 1);
    // Read without a wait, so the flag must already be cleared when TerminateEventThread returns.
    EXPECT_EQ(g_bEventThreadRunning.load(), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "@@ Outro~ Working EventThread"));
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "TerminateEventThread Success\n"));
    ASSERT_EQ(InitializeEventThread(), 1);  // can start again after the handshake
}

std::mutex g_gateLock;
std::condition_variable g_gate;
// Both flags are guarded by g_gateLock. g_readerIn is atomic because the reader sets it without
// holding that lock.
bool g_runStarted = false, g_runMayEnd = false;
std::atomic<bool> g_readerIn{false};

void BlockingRun(uint32_t, void*) {
    // A reader called back from the run re-enters the data lock.
    EventHandler_AcquireDataLock(TansyBase_GetEventHandler());
    // The pass already holds the data lock here, so without a recursive lock this pair would block
    // its own thread.
    EventHandler_ReleaseDataLock(TansyBase_GetEventHandler());
    std::unique_lock<std::mutex> g(g_gateLock);
    g_runStarted = true;
    g_gate.notify_all();
    // Waiting gives up the gate lock so that the test can set g_runMayEnd. The predicate covers a
    // notification that came before the wait, and the limit keeps a broken test from hanging.
    g_gate.wait_for(g, 60s, [] { return g_runMayEnd; });
    fake::Log(g_readerIn.load() ? "reader was inside" : "run alone");
}

TEST_F(EventHandlerTest, ReadersWaitWhileAnEventRuns) {
    EventInfo* e = (EventInfo*)calloc(1, sizeof(EventInfo));
    e->run = BlockingRun;
    e->remove = [](EventInfo* ev) { free(ev); };
    ASSERT_EQ(EventHandler_AddEvent(handler, e), 1);
    std::thread eventThread([] { Tansy_RunEvent(); });
    {
        std::unique_lock<std::mutex> g(g_gateLock);
        ASSERT_TRUE(g_gate.wait_for(g, 60s, [] { return g_runStarted; }));
    }
    std::thread reader([this] {
        // Must block until the run has ended, because the data lock is held for as long as an
        // event runs.
        EventHandler_AcquireDataLock(handler);
        g_readerIn = true;
        EventHandler_ReleaseDataLock(handler);
    });
    std::this_thread::sleep_for(30ms);  // give the reader a chance to get in wrongly
    {
        std::lock_guard<std::mutex> g(g_gateLock);
        g_runMayEnd = true;
        g_gate.notify_all();
    }
    eventThread.join();
    reader.join();
    // The run sampled g_readerIn just before it ended, so "run alone" means that the reader was
    // still waiting. The next check shows that it got in afterwards.
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"run alone"}));
    EXPECT_TRUE(g_readerIn.load());
}

// Guards the three expiry values below, which the watchdog's thread writes and the test reads.
std::mutex g_expiryLock;
std::condition_variable g_expiryCv;
int g_expiries = 0;
std::thread::id g_expiryThread;
std::chrono::steady_clock::time_point g_expiryTime;

// Replaces the forced-next-frequency slot with a hook that records each expiry's thread and time,
// wakes the waiting test and then queues the real event.
class WatchdogTest : public EventHandlerTest {
protected:
    void SetUp() override {
        EventHandlerTest::SetUp();
        g_expiries = 0;
        TansyBase_GetModules()->ForceNextFrequency = [] {
            std::lock_guard<std::mutex> g(g_expiryLock);
            g_expiryThread = std::this_thread::get_id();
            g_expiryTime = std::chrono::steady_clock::now();
            g_expiries++;
            g_expiryCv.notify_all();
            return ServiceDiscoveryForceNextFrequencyEvent_Add();
        };
    }
    void TearDown() override {
        // The watchdog goes first, so that no expiry can fire into an engine that is being taken
        // down.
        ScanWatchdog_Terminate();
        EventHandlerTest::TearDown();
    }
    bool WaitExpiries(int n, std::chrono::milliseconds limit) {
        // True as soon as at least n expiries have been counted, false at the limit. Tests use the
        // false result to show that no expiry came.
        std::unique_lock<std::mutex> g(g_expiryLock);
        return g_expiryCv.wait_for(g, limit, [n] { return g_expiries >= n; });
    }
};

TEST_F(WatchdogTest, ExpiryQueuesForceNextOnItsOwnThread) {
    ScanWatchdog_ArmMs(20);
    EXPECT_EQ(ScanWatchdog_IsArmed(), 1);
    ASSERT_TRUE(WaitExpiries(1, 60s));
    EXPECT_NE(g_expiryThread, std::this_thread::get_id());
    // Checked as soon as the hook has signalled, so the watchdog must already be disarmed when it
    // calls the hook.
    EXPECT_EQ(ScanWatchdog_IsArmed(), 0);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "ForceNextFrequency"));
    // The expiry only queued the event. The discovery module is reached in this pass, on the
    // test's thread.
    Tansy_RunEvent();
    EXPECT_EQ(fake::R().calls, std::vector<std::string>({"discovery.next"}));
    // One-shot: no second expiry without a new arm.
    EXPECT_FALSE(WaitExpiries(2, 60ms));
}

TEST_F(WatchdogTest, CancelAndReArm) {
    ScanWatchdog_ArmMs(40);
    ScanWatchdog_Cancel();
    EXPECT_EQ(ScanWatchdog_IsArmed(), 0);
    EXPECT_FALSE(WaitExpiries(1, 100ms));
    // Re-arming restarts the period; progress reports keep a live scan from being cut. The
    // period is long enough that a loaded machine re-arms well before the first one ends.
    ScanWatchdog_ArmMs(1000);
    std::this_thread::sleep_for(100ms);
    // Taken before the second arm, so the measured gap cannot come out shorter than the period
    // because of a delay between the two lines.
    auto rearmed = std::chrono::steady_clock::now();
    ScanWatchdog_ArmMs(1000);
    ASSERT_TRUE(WaitExpiries(1, 60s));
    std::unique_lock<std::mutex> g(g_expiryLock);
    EXPECT_GE(g_expiryTime - rearmed, 1000ms);
    EXPECT_EQ(g_expiries, 1);
}

}  // namespace

namespace {

// Binder and file threads keep delivering while the engine record goes away and comes back.
TEST(EventHandlerLifetimeTest, ProducersRaceTerminate) {
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    fake::Reset();
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; t++)
        producers.emplace_back([&] {
            uint8_t chunk[188] = {0x47};
            while (!stop.load()) {
                // The results are ignored, since for part of each round no engine exists and
                // adding may be refused.
                EventHandler_DataReceived(chunk, sizeof(chunk), 0);
                ServiceStopEvent_Add();
            }
        });
    for (int round = 0; round < 200; round++) {
        ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        // One pass runs part of what the producers have queued, and Terminate has to cope with the
        // rest while more keeps arriving.
        Tansy_RunEvent();
        ASSERT_EQ(TansyBase_Terminate(), 1);
    }
    // Set only after the last Terminate, so the producers also meet an engine that stays gone.
    stop = true;
    for (auto& p : producers) p.join();
    TansyModules none = {};
    TansyBase_SetModules(&none);
}

}  // namespace
