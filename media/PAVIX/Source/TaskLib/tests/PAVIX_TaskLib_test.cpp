/*
 * Checks the task library from outside: delivery order, a full queue, flags, waiting sends,
 * idling, termination and relaunch, and the bare queue functions. The callbacks write into a
 * shared Recorder guarded by one mutex. Tests about ordering first park the task inside a blocking
 * message, queue their work while nothing is being taken out, then open the gate and compare the
 * recorded events with the expected list.
 */
#include "TaskLib/PAVIX_TaskLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBlock = 100;  // a message whose handler waits until the test opens the gate

// Records every callback; a kBlock message holds the task until release().
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool blocked = false;
    bool open = false;
    std::atomic<int> idles{0};
    std::atomic<int> exits{0};

    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
        cv.notify_all();
    }
    // Gives up after 60 seconds and returns false, so a stuck task fails the test instead of
    // hanging it.
    bool waitBlocked() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return blocked; });
    }
    // The gate stays open from then on: a later kBlock message would pass straight through.
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool waitEvents(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
};

void onStart(int, void* u) { ((Recorder*)u)->add("start"); }
void onExit(int, void* u) { ((Recorder*)u)->exits++; }
void onIdle(int, void* u) { ((Recorder*)u)->idles++; }
// A kBlock message leaves no event. Others are written as type and first payload byte, so type 5
// with tag 5 gives "t5:5", and a call without payload gives just "t1". The wait lets go of the
// mutex, so the test can still use the recorder.
void onMsg(int, int type, const void* payload, int length, void* u) {
    Recorder* r = (Recorder*)u;
    if (type == kBlock) {
        std::unique_lock<std::mutex> g(r->m);
        r->blocked = true;
        r->cv.notify_all();
        r->cv.wait(g, [&] { return r->open; });
        return;
    }
    std::string e = "t" + std::to_string(type);
    if (length > 0) e += ":" + std::to_string(((const uint8_t*)payload)[0]);
    r->add(e);
}

class PavixTaskLib : public ::testing::Test {
protected:
    PAVIX_TaskRecord task{};
    Recorder rec;
    PAVIX_TaskCallbacks cb = {onStart, onMsg, onExit, nullptr, 0};

    void launch() { ASSERT_EQ(PAVIX_TaskLib_Launch(&task, PAVIX_TASK_J_V1, &cb, &rec), 0); }
    // Once this returns, the blocking message has left the queue and the task is inside its
    // handler, so all 64 slots are free.
    void block() {
        ASSERT_EQ(PAVIX_TaskLib_SendMessage(&task, kBlock, nullptr, 0, 128, 0), 0);
        ASSERT_TRUE(rec.waitBlocked());
    }
    int send(int type, unsigned prio, uint8_t tag = 0) {
        return PAVIX_TaskLib_SendMessage(&task, type, &tag, 1, prio, 0);
    }
    // The gate must open before Terminate, which would otherwise keep waiting for the blocked
    // handler. The task has to be gone before rec is, since its callbacks write there.
    void TearDown() override {
        rec.release();
        if (task.thread) {
            EXPECT_EQ(PAVIX_TaskLib_Terminate(&task), 0);
        }
    }
};

// Low numbers come first: 0, 0, 1, 64, 128, 128. The two messages of 128 keep their sending order,
// while the later 0 overtakes the earlier one. Seven events are awaited because "start" counts
// too.
TEST_F(PavixTaskLib, PriorityOrder) {
    launch();
    block();
    EXPECT_EQ(send(1, 128, 1), 0);
    EXPECT_EQ(send(2, 1, 2), 0);
    EXPECT_EQ(send(3, 128, 3), 0);
    EXPECT_EQ(send(4, 0, 4), 0);
    EXPECT_EQ(send(5, 0, 5), 0);  // a second 0 goes in front of the first
    EXPECT_EQ(send(6, 64, 6), 0);
    rec.release();
    ASSERT_TRUE(rec.waitEvents(7));
    std::vector<std::string> want = {"start", "t5:5", "t4:4", "t2:2", "t6:6", "t1:1", "t3:3"};
    EXPECT_EQ(rec.snapshot(), want);
}

TEST_F(PavixTaskLib, FullQueueRefusesOrPurges) {
    launch();
    block();
    // These 63 and the waiting sender's message fill the 64 slots exactly.
    for (int i = 0; i < 63; i++) ASSERT_EQ(send(10, 128, (uint8_t)i), 0) << i;
    // A waiting sender whose message gets purged must not wait for ever.
    auto waiter = std::async(std::launch::async, [&] {
        uint8_t tag = 200;
        return PAVIX_TaskLib_SendMessage(&task, 11, &tag, 1, 128, 1);
    });
    while (task.queue.count < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(send(12, 128), 1);  // 65th of priority 128: refused
    // All 64 queued messages have priority 128, so the purge empties the queue, the waiter's
    // included. The waiter gets 0 although type 11 never reached the handler.
    EXPECT_EQ(send(13, 1, 13), 0);  // priority 1: purges everything above 1
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(send(14, 2, 14), 0);
    rec.release();
    ASSERT_TRUE(rec.waitEvents(3));
    std::vector<std::string> want = {"start", "t13:13", "t14:14"};
    EXPECT_EQ(rec.snapshot(), want);
}

TEST_F(PavixTaskLib, FlagsBeforeMessagesAndComposeLimits) {
    launch();
    block();
    EXPECT_EQ(send(20, 0, 20), 0);
    // Bits 0 and 2 arrive as types 1 and 4, ahead of the priority 0 message queued before them.
    EXPECT_EQ(PAVIX_TaskLib_SetMsgFlag(&task, 0x0005), 0);
    uint8_t big[33] = {};
    // One byte over the 32-byte payload, then a null payload with a length: both are refused as
    // invalid, and neither shows up in the events.
    EXPECT_EQ(PAVIX_TaskLib_SendMessage(&task, 21, big, 33, 128, 0), 6);
    EXPECT_EQ(PAVIX_TaskLib_SendMessage(&task, 21, nullptr, 4, 128, 0), 6);
    EXPECT_EQ(PAVIX_TaskLib_SendMessage(&task, 22, big, 32, 128, 0), 0);
    rec.release();
    ASSERT_TRUE(rec.waitEvents(5));
    std::vector<std::string> want = {"start", "t1", "t4", "t20:20", "t22:0"};
    EXPECT_EQ(rec.snapshot(), want);
}

// The last event can be checked without waiting, because the processed signal is set only after
// the handler has returned.
TEST_F(PavixTaskLib, SendAndWaitReturnsAfterHandling) {
    launch();
    for (int i = 0; i < 20; i++) {
        uint8_t tag = (uint8_t)i;
        ASSERT_EQ(PAVIX_TaskLib_SendMessage(&task, 30, &tag, 1, 128, 1), 0);
        EXPECT_EQ(rec.snapshot().back(), "t30:" + std::to_string(i));
    }
}

TEST_F(PavixTaskLib, IdleRunsOnlyAfterQuietPeriods) {
    cb.OnIdle = onIdle;
    cb.idlePeriodMs = 5;
    launch();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rec.idles < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(rec.idles.load(), 5);
    // While blocked in a message the task does not idle.
    block();
    // The task is held in the handler here, so the count cannot move; 30 ms would be six idle
    // periods of 5 ms.
    int idles = rec.idles;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rec.idles.load(), idles);
}

// Checks the codes for a null argument, 6, and for a record without a thread, 8, then runs the
// record twice. Index 2 holds the second "start", after "start" and "t1:0" from the first run.
TEST_F(PavixTaskLib, TerminateRunsExitAndRecordRelaunches) {
    EXPECT_EQ(PAVIX_TaskLib_Terminate(nullptr), 6);
    memset(&task, 0, sizeof task);
    EXPECT_EQ(PAVIX_TaskLib_Terminate(&task), 8);
    EXPECT_EQ(PAVIX_TaskLib_SendMessage(&task, 1, nullptr, 0, 1, 0), 8);
    EXPECT_EQ(PAVIX_TaskLib_SetMsgFlag(&task, 1), 8);
    EXPECT_EQ(PAVIX_TaskLib_Launch(nullptr, 5, &cb, &rec), 6);
    EXPECT_EQ(PAVIX_TaskLib_Launch(&task, 5, nullptr, &rec), 6);
    launch();
    EXPECT_EQ(send(1, 128), 0);
    ASSERT_TRUE(rec.waitEvents(2));
    EXPECT_EQ(PAVIX_TaskLib_Terminate(&task), 0);
    EXPECT_EQ(rec.exits.load(), 1);
    EXPECT_EQ(task.thread, nullptr);
    EXPECT_EQ(send(1, 128), 8);
    launch();
    EXPECT_EQ(send(2, 128), 0);
    ASSERT_TRUE(rec.waitEvents(4));
    EXPECT_EQ(rec.snapshot()[2], "start");
}

// Reads the thread count Linux gives in /proc/self/status; substr(8) skips the eight characters of
// "Threads:".
int threadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(PavixTaskLib, ThousandLaunchTerminateCyclesLeakNoThreadOrSlot) {
    int before = threadCount();
    int slots = PAVIX_PG_CountUsedTaskSlots();
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(PAVIX_TaskLib_Launch(&task, PAVIX_TASK_J_AVS, &cb, &rec), 0);
        // Only 10 of the 1000 runs send a message; the others are terminated straight after
        // launch, when the thread may not have reached its loop yet.
        if (i % 100 == 0) {
            ASSERT_EQ(send(1, 128), 0);
        }
        ASSERT_EQ(PAVIX_TaskLib_Terminate(&task), 0);
    }
    EXPECT_EQ(rec.exits.load(), 1000);
    EXPECT_EQ(PAVIX_PG_CountUsedTaskSlots(), slots);
    EXPECT_EQ(threadCount(), before);
}

TEST(PavixTaskMsgQueue, NamesAndQueueRules) {
    EXPECT_STREQ(PAVIX_TaskLib_TaskName(7), "J_AVS");
    EXPECT_STREQ(PAVIX_TaskLib_TaskName(10), "J_UNK");
    EXPECT_STREQ(PAVIX_TaskLib_TaskName(0), "J_UNK");
    TaskMsgQueue q;
    ASSERT_EQ(TaskMsgQueue_Create(&q, nullptr, 3), 1);
    TaskMsg m;
    // Queued as 3, 5, 5, which fills the capacity of 3, so the next Put returns 2. The reset with
    // 4 leaves only the 3.
    for (unsigned p : {5u, 3u, 5u}) {
        ASSERT_EQ(TaskMsg_Compose(&m, (int)p, nullptr, 0, nullptr, p), 1);
        EXPECT_EQ(TaskMsgQueue_Put(&q, &m), 0);
    }
    EXPECT_EQ(TaskMsgQueue_Put(&q, &m), 2);
    TaskMsgQueue_AdvancedReset(&q, 4);
    EXPECT_EQ(q.count, 1);
    TaskMsg out;
    EXPECT_EQ(TaskMsgQueue_Get(&q, &out), 0);
    EXPECT_EQ(out.priority, 3);
    EXPECT_EQ(TaskMsgQueue_Get(&q, &out), 2);
    TaskMsgQueue_Destroy(&q);
    TaskMsgQueue z;
    TaskMsgQueue_Create(&z, nullptr, 0);
    EXPECT_EQ(TaskMsgQueue_Put(&z, &m), 3);
    EXPECT_EQ(TaskMsg_Compose(nullptr, 1, nullptr, 0, nullptr, 1), 0);
}

}  // namespace
