/*
 * Drives the event queue through its public calls and checks what comes out. The player lookup and
 * the two input functions are defined here in place of the weak declarations, so a delivered event
 * ends as a line of text in one global list that the fixture clears before each test. The tests
 * compare that list, the number of waiting events and the running flag, covering order, field
 * packing, force stop, release on Terminate, concurrent adders and events added from a run
 * function.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventHandler/GingaEventHandler.h"
#include "Porting/GingaDebugPolicy.h"

// The player object of these tests is just its event handler.
struct GingaBase {
    GingaEventHandler handler;
};

namespace {
// Needs no lock: only the thread running the queue appends, and the tests read it from that same
// thread or after joining it.
std::vector<std::string> g_processed;
}

GingaEventHandler* GingaBase_GetEventHandler(GingaBase* player) { return &player->handler; }

int Tansy_WendrelKeyInput_Process(GingaBase*, int type, int code) {
    g_processed.push_back("key " + std::to_string(type) + " " + std::to_string(code));
    return 0;
}

int Tansy_WendrelMouseInput_Process(GingaBase*, int type, int x, int y, int rotation) {
    g_processed.push_back("mouse " + std::to_string(type) + " " + std::to_string(x) + "," + std::to_string(y) + " r" +
                          std::to_string(rotation));
    return 0;
}

namespace {

class EventQueue : public ::testing::Test {
protected:
    void SetUp() override {
        g_processed.clear();
        // Zeroed before Initialize, because TearDown still runs if SetUp fails and Terminate reads
        // the queue pointer and lockReady.
        memset(&player_.handler, 0, sizeof(player_.handler));
        ASSERT_EQ(GingaEventHandler_Initialize(&player_.handler), 1);
    }
    void TearDown() override { GingaEventHandler_Terminate(&player_.handler); }
    GingaBase player_;
};

TEST_F(EventQueue, EmptyRunReturnsAtOnce) {
    GingaEventHandler_Run(&player_.handler);
    EXPECT_EQ(player_.handler.running, 0);
    EXPECT_EQ(GingaEventHandler_TheNumberOfEvent(&player_.handler), 0);
    EXPECT_EQ(GingaEventHandler_TheNumberOfEvent(nullptr), -1);
    EXPECT_EQ(GingaEventHandler_AddEvent(nullptr, nullptr), 0);
    EXPECT_EQ(GingaEventHandler_AddEvent(&player_.handler, nullptr), 0);
    GingaEventHandler_Run(nullptr);
}

TEST_F(EventQueue, EventsRunInOrderWithTheirFields) {
    EXPECT_EQ(KeyEvent_Add(&player_, 0, 37), 1);   // press
    EXPECT_EQ(KeyEvent_Add(&player_, 1, 37), 1);   // release
    EXPECT_EQ(MouseEvent_Add(&player_, 2, 640, 360, 3), 1);
    // 0x1FF & 0xFF is 255 and 0x1AB & 0xFF is 171, hence "key 255 171" below.
    EXPECT_EQ(KeyEvent_Add(&player_, 0x1FF, 0x1AB), 1) << "type and code are cut to 8 bits";
    EXPECT_EQ(GingaEventHandler_TheNumberOfEvent(&player_.handler), 4);
    GingaEventHandler_Run(&player_.handler);
    EXPECT_EQ(g_processed, (std::vector<std::string>{"key 0 37", "key 1 37", "mouse 2 640,360 r3", "key 255 171"}));
    EXPECT_EQ(GingaEventHandler_TheNumberOfEvent(&player_.handler), 0);
    EXPECT_EQ(KeyEvent_Add(nullptr, 0, 1), 0) << "no player, no handler";
}

TEST_F(EventQueue, ForceStopDiscardsPendingEvents) {
    GingaOSDriver saved = g_gingaOsDriver;
    // Both the global and the module switch are turned on so that the discard messages can be
    // counted.
    GingaDebugPolicy_SwitchOnTrace(1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
    android::LogCapture cap;
    KeyEvent_Add(&player_, 0, 1);
    KeyEvent_Add(&player_, 1, 1);
    MouseEvent_Add(&player_, 0, 1, 2, 0);
    EXPECT_EQ(GingaEventHandler_SetForceStop(&player_.handler), 1);
    GingaEventHandler_Run(&player_.handler);
    g_gingaOsDriver = saved;
    EXPECT_TRUE(g_processed.empty());
    // Kind 2 is a key event, added twice; kind 1 is the single pointer event.
    EXPECT_EQ(cap.count("Ginga_Debug", "GingaEventHandler Run / Force Stop Event( 2 )\n"), 2u);
    EXPECT_EQ(cap.count("Ginga_Debug", "GingaEventHandler Run / Force Stop Event( 1 )\n"), 1u);
    EXPECT_EQ(GingaEventHandler_TheNumberOfEvent(&player_.handler), 0);
    EXPECT_EQ(player_.handler.running, 0);
}

TEST_F(EventQueue, TerminateReleasesPendingPointerEvents) {
    // ASan reports the pointer records if the remove functions miss them.
    MouseEvent_Add(&player_, 0, 1, 1, 0);
    MouseEvent_Add(&player_, 1, 1, 1, 0);
    KeyEvent_Add(&player_, 0, 5);
    // Run was not called, so the queue's remover alone has to release the three events.
    EXPECT_EQ(GingaEventHandler_Terminate(&player_.handler), 1);
    EXPECT_TRUE(g_processed.empty());
    EXPECT_EQ(GingaEventHandler_Terminate(nullptr), 0);
    // A terminated handler can be initialised again, which also leaves TearDown a live one.
    ASSERT_EQ(GingaEventHandler_Initialize(&player_.handler), 1);
}

// Four threads add 250 events each, using the thread index as key type so that the 1000 results
// can be told apart.
TEST_F(EventQueue, JavaThreadsAddWhileTheRunThreadDrains) {
    const int kThreads = 4, kEach = 250;
    std::atomic<int> started{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; t++)
        adders.emplace_back([&, t] {
            started++;
            // The codes run from 0 to 199 and then from 0 to 49, staying within the 8 bits an
            // event keeps.
            for (int i = 0; i < kEach; i++) KeyEvent_Add(&player_, t, i % 200);
        });
    std::atomic<bool> done{false};
    std::thread runner([&] {
        while (!done) GingaEventHandler_Run(&player_.handler);
        // The loop can end with events added after its last Run. Since done is set after the
        // adders are joined, one more Run takes all that remain.
        GingaEventHandler_Run(&player_.handler);
    });
    for (auto& a : adders) a.join();
    done = true;
    runner.join();
    ASSERT_EQ(g_processed.size(), (size_t)(kThreads * kEach));
    // Each adder's events keep their order.
    for (int t = 0; t < kThreads; t++) {
        int next = 0;
        // Events of different threads may interleave freely, so each type is filtered out and
        // checked against its own counter.
        for (const std::string& s : g_processed)
            if (s.rfind("key " + std::to_string(t) + " ", 0) == 0) {
                EXPECT_EQ(s, "key " + std::to_string(t) + " " + std::to_string(next % 200));
                next++;
            }
        EXPECT_EQ(next, kEach);
    }
}

int g_reentrant = 0;
// Runs inside the drain, when TakeNext has already released the lock, so this add can take it.
void AddAnotherFromRun(uint32_t, void* context) {
    g_reentrant++;
    if (g_reentrant < 3) KeyEvent_Add((GingaBase*)context, 9, 9);
}
void FreeEvent(GingaEvent* e) { GINGA_OS->OS_Free(e); }

TEST_F(EventQueue, RunFunctionsMayAddEventsHandledInTheSameRun) {
    GingaEvent* e = (GingaEvent*)GINGA_OS->OS_Malloc(sizeof(GingaEvent));
    memset(e, 0, sizeof(*e));
    e->context = &player_;
    e->run = AddAnotherFromRun;
    e->remove = FreeEvent;
    e->kind = 3;
    ASSERT_EQ(GingaEventHandler_AddEvent(&player_.handler, e), 1);
    // The key event is queued before the drain looks for its next one, so the same Run handles it.
    // It carries KeyEvent_Run, not this test's function, so the counter stays at 1.
    GingaEventHandler_Run(&player_.handler);
    EXPECT_EQ(g_reentrant, 1);
    EXPECT_EQ(g_processed, (std::vector<std::string>{"key 9 9"}));
}

}  // namespace
