#include "TimeShifter/PAVIX_TimeShifter.h"

#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "RecTestUtil.h"
#include "TimeShifter/PAVIXTimeShifter.h"
#include "TraceTestSupport.h"

PAVIX_TRACE_TEST_ENVIRONMENT();

using namespace rectest;

namespace {

std::vector<uint8_t> video(uint8_t nal, size_t size) {
    std::vector<uint8_t> v(size, 0x33);
    v[0] = 0, v[1] = 0, v[2] = 1, v[3] = nal;
    return v;
}

class Library : public ::testing::Test {
protected:
    std::vector<uint8_t> pool = std::vector<uint8_t>(64 * 1024);
    void SetUp() override { ASSERT_EQ(PAVIX_TimeShifter_Init(nullptr, pool.data(), (uint32_t)pool.size(), 3), 0); }
    void TearDown() override { EXPECT_EQ(PAVIX_TimeShifter_Deinit(), 0); }
    // Frame i: video every other frame, an I-frame every 10th, timestamps 100 ms apart.
    void fill(int n) {
        for (int i = 0; i < n; i++) {
            bool v = i % 2 == 0;
            auto f = v ? video(i % 10 == 0 ? 0x65 : 0x41, 100) : std::vector<uint8_t>(80, 0xFF);
            ASSERT_EQ(PAVIX_TimeShifter_SupplyMedia(f.data(), (uint32_t)f.size(), v ? 1 : 0, 1000 + i * 100), 0);
        }
    }
    static PAVIX_TimeShifterIndexEntry entry(int i) {
        PAVIX_TimeShifterStateInfo st;
        PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_INDEX, i);
        PAVIX_TimeShifter_GetCurrentStateInfo(&st);
        return st.current;
    }
};

TEST_F(Library, IndexesIFramesAndRefusesBadFrames) {
    auto idr = video(0x65, 20), p = video(0x41, 20);
    std::vector<uint8_t> aac(20, 0x65);  // the same byte, but audio: never an I-frame
    uint8_t two[2] = {1, 2};
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(idr.data(), 20, 1, 10), 0);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(p.data(), 20, 1, 20), 0);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(aac.data(), 20, 0, 30), 0);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(two, 2, 1, 40), 0);  // accepted, not stored
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(nullptr, 20, 1, 50), PAVIX_TS_BAD_ARGUMENT);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(idr.data(), 0, 1, 50), PAVIX_TS_BAD_ARGUMENT);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(idr.data(), PAVIX_TS_MAX_FRAME + 1, 1, 50), PAVIX_TS_TOO_BIG);
    std::vector<uint8_t> huge(70 * 1024, 1);
    // A frame bigger than the whole buffer is refused without emptying it.
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(huge.data(), (uint32_t)huge.size(), 0, 50), PAVIX_TS_TOO_BIG);
    PAVIX_TimeShifterStateInfo st;
    ASSERT_EQ(PAVIX_TimeShifter_GetCurrentStateInfo(&st), 0);
    EXPECT_EQ(st.indexSize, 3);
    EXPECT_EQ(entry(0).iframe, 1);
    EXPECT_EQ(entry(1).iframe, 0);
    EXPECT_EQ(entry(2).iframe, 0);
    EXPECT_EQ(PAVIX_TimeShifter_IndexSize(), PAVIX_TS_NOT_FROZEN);
    PAVIX_TimeShifter_Freeze();
    EXPECT_EQ(PAVIX_TimeShifter_IndexSize(), 1);
    PAVIX_TimeShifterSeekable list[4];
    EXPECT_EQ(PAVIX_TimeShifter_GetSeekableTimeList(list), 0);
    EXPECT_EQ(list[0].timestamp, 10);
    EXPECT_EQ(list[0].index, 0);
    EXPECT_EQ(PAVIX_TimeShifter_Deinit(), PAVIX_TS_FROZEN);
    PAVIX_TimeShifter_Melt();
}

TEST_F(Library, FullBufferDropsTheOldestFrames) {
    std::vector<uint8_t> f(1000, 0x21);
    int first = -1;
    for (int i = 0; i < 100 && first < 0; i++)
        if (PAVIX_TimeShifter_SupplyMedia(f.data(), 1000, 0, 100 + i) == PAVIX_TS_DROPPED) first = i;
    ASSERT_GT(first, 50);
    PAVIX_TimeShifterStateInfo st;
    PAVIX_TimeShifter_GetCurrentStateInfo(&st);
    EXPECT_EQ(st.oldest.timestamp, 100 + (first - st.indexSize + 1));
    EXPECT_EQ(st.newest.timestamp, 100 + first);
}

struct SeekCase {
    int type;
    int32_t value;
    int32_t want;
};
class Seeks : public Library, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(Seeks, LandOnAVideoFrame) {
    fill(40);  // 0..39, video at even indexes, I-frames at 0, 10, 20, 30
    ASSERT_EQ(PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_INDEX, 15), 0);
    ASSERT_EQ(PAVIX_TimeShifter_ReadIndex(), 16);
    EXPECT_EQ(PAVIX_TimeShifter_SetMediaTime(GetParam().type, GetParam().value), 0);
    EXPECT_EQ(PAVIX_TimeShifter_ReadIndex(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, Seeks,
                         ::testing::Values(SeekCase{PAVIX_TS_SEEK_KEEP, 0, 16}, SeekCase{PAVIX_TS_SEEK_NEWEST, 0, 38},
                                           SeekCase{PAVIX_TS_SEEK_OLDEST, 0, 0}, SeekCase{PAVIX_TS_SEEK_INDEX, 27, 26},
                                           SeekCase{PAVIX_TS_SEEK_INDEX, 50, 38},
                                           SeekCase{PAVIX_TS_SEEK_INDEX, 9, 10},
                                           SeekCase{PAVIX_TS_SEEK_PERCENT, 150, 38},  // 99 %
                                           SeekCase{PAVIX_TS_SEEK_PERCENT, -3, 0},    // 1 %
                                           SeekCase{PAVIX_TS_SEEK_PERCENT, 50, 20},
                                           // From 16 (t=2600): -1000 ms is 1600, nearest I-frame at index 10
                                           SeekCase{PAVIX_TS_SEEK_TIME, -1000, 10},
                                           SeekCase{PAVIX_TS_SEEK_TIME, -1500, 0},  // 1100: nearer 1000 (0) than 2000 (10)
                                           SeekCase{PAVIX_TS_SEEK_TIME, 100000, 30}, SeekCase{9, 0, 16}));

TEST_F(Library, ReadingEndsAtTheNewestFrame) {
    fill(6);
    const uint8_t* d;
    uint32_t n;
    PAVIX_TimeShifterIndexEntry e;
    PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_OLDEST, 0);
    int frames = 0;
    while (PAVIX_TimeShifter_GetNextFramePtr(&d, &n, &e) == 0) {
        EXPECT_EQ(e.timestamp, 1000 + frames * 100);
        frames++;
    }
    EXPECT_EQ(frames, 6);
    uint8_t small[50];
    PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_OLDEST, 0);
    EXPECT_EQ(PAVIX_TimeShifter_GetNextFrame(small, sizeof small, &e, &n), PAVIX_TS_TOO_BIG);
}

TEST_F(Library, TimeSeekWithoutIFramesEndsTheData) {
    auto p = video(0x41, 50);
    for (int i = 0; i < 5; i++) PAVIX_TimeShifter_SupplyMedia(p.data(), 50, 1, 100 * i + 100);
    PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_NEWEST, 0);
    PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_TIME, -200);
    EXPECT_EQ(PAVIX_TimeShifter_ReadIndex(), PAVIX_TS_END_OF_DATA);
    const uint8_t* d;
    uint32_t n;
    EXPECT_EQ(PAVIX_TimeShifter_GetNextFramePtr(&d, &n, nullptr), PAVIX_TS_END_OF_DATA);
}

TEST(LibraryState, NotInitialised) {
    uint8_t b[8] = {0, 0, 1, 0x65};
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(b, 8, 1, 1), PAVIX_TS_NOT_INITED);
    EXPECT_EQ(PAVIX_TimeShifter_Deinit(), PAVIX_TS_NOT_INITED);
    EXPECT_EQ(PAVIX_TimeShifter_EmptyBuffer(), PAVIX_TS_NOT_INITED);
    EXPECT_EQ(PAVIX_TimeShifter_SetMediaTime(2, 0), PAVIX_TS_NOT_INITED);
}

// The supplier hands the consumer its own copy: live supply wrapping the ring meanwhile must
// not change a frame under the consumer.
struct Checker {
    static std::atomic<int> frames, bad, ends;
    static void consume(const uint8_t* d, uint32_t n, int, uint32_t ts) {
        for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
        }
        uint32_t head;
        memcpy(&head, d, 4);
        bool ok = head == ts;
        for (uint32_t i = 4; i < n && ok; i++) ok = d[i] == (uint8_t)ts;
        if (!ok) bad++;
        frames++;
    }
    static void event(int e, int, void*) {
        if (e == PAVIX_SUPPLIER_EVENT_END) ends++;
    }
};
std::atomic<int> Checker::frames{0}, Checker::bad{0}, Checker::ends{0};

TEST(Supplier, ConsumerFramesSurviveLiveSupply) {
    std::vector<uint8_t> pool(1 << 20);
    ASSERT_EQ(PAVIX_BufferedSupplier_Init(Checker::consume, Checker::event, pool.data(), (uint32_t)pool.size(), 3), 0);
    auto frame = [](uint32_t ts) {
        std::vector<uint8_t> f(10000, (uint8_t)ts);
        memcpy(f.data(), &ts, 4);
        return f;
    };
    uint32_t ts = 1000;
    for (int i = 0; i < 50; i++, ts++) {
        auto f = frame(ts);
        ASSERT_EQ(PAVIX_BufferedSupplier_SupplyMedia(f.data(), (uint32_t)f.size(), 0, ts), 0);
    }
    ASSERT_EQ(PAVIX_BufferedSupplier_SupplyStart(), 0);
    // The consumer is under way before the live supply starts to wrap the ring; a task that has
    // not run yet would wake behind the ring and find nothing to check.
    ASSERT_TRUE(waitUntil([] { return Checker::frames.load() > 0; }));
    std::thread live([&] {
        for (int i = 0; i < 1500; i++, ts++) {
            auto f = frame(ts);
            while (PAVIX_BufferedSupplier_SupplyMedia(f.data(), (uint32_t)f.size(), 0, ts) == PAVIX_TS_FROZEN)
                std::this_thread::yield();
        }
    });
    live.join();
    // At the end of the data the task reports the end and then sends itself a pause; a resume
    // that overtakes that pause finds the supplier running and is ignored. So resume only once
    // the supplier has paused after the last live frame.
    ASSERT_TRUE(waitUntil([] { return PAVIX_BufferedSupplier_State() == PAVIX_SUPPLIER_PAUSED; }));
    int before = Checker::ends.load();
    PAVIX_BufferedSupplier_SupplyResume();
    EXPECT_TRUE(waitUntil([&] { return Checker::ends.load() > before; }));
    // How many frames the consumer takes while the live supply runs past it is the scheduler's
    // business (a starved task falls behind the ring and meets the end of the data early); every
    // frame it did take must be whole.
    EXPECT_EQ(Checker::bad.load(), 0);
    EXPECT_EQ(PAVIX_BufferedSupplier_Deinit(), 0);
}

// The stop that the end of a run asks for may still be queued when the next run is set up (a
// replay stored, the next one requested at once): it must not undo the new run's seek.
struct Rerun {
    static std::mutex m;
    static std::condition_variable cv;
    static int ends;
    static bool released;
    static std::vector<uint32_t> seen;
    static void consume(const uint8_t*, uint32_t, int, uint32_t ts) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(ts);
    }
    static void event(int e, int, void*) {
        if (e != PAVIX_SUPPLIER_EVENT_END) return;
        PAVIX_BufferedSupplier_SupplyStop();  // as the replay module does
        std::unique_lock<std::mutex> g(m);
        ends++;
        cv.notify_all();
        // The first end holds the task, so that the next run is set up before the stop is served.
        if (ends == 1) cv.wait_for(g, std::chrono::seconds(60), [] { return released; });
    }
};
std::mutex Rerun::m;
std::condition_variable Rerun::cv;
int Rerun::ends = 0;
bool Rerun::released = false;
std::vector<uint32_t> Rerun::seen;

TEST(Supplier, AStopLeftFromTheLastRunKeepsTheNextRunsSeek) {
    std::vector<uint8_t> pool(64 * 1024);
    ASSERT_EQ(PAVIX_BufferedSupplier_Init(Rerun::consume, Rerun::event, pool.data(), (uint32_t)pool.size(), 3), 0);
    auto idr = video(0x65, 100);
    for (uint32_t i = 0; i < 10; i++)
        ASSERT_EQ(PAVIX_BufferedSupplier_SupplyMedia(idr.data(), (uint32_t)idr.size(), 1, 100 + i), 0);
    ASSERT_EQ(PAVIX_BufferedSupplier_SupplyStart(), 0);
    std::unique_lock<std::mutex> g(Rerun::m);
    ASSERT_TRUE(Rerun::cv.wait_for(g, std::chrono::seconds(60), [] { return Rerun::ends == 1; }));
    EXPECT_EQ(Rerun::seen.size(), 10u);
    Rerun::seen.clear();
    ASSERT_EQ(PAVIX_BufferedSupplier_SetMediaTime(PAVIX_TS_SEEK_INDEX, 4), 0);
    ASSERT_EQ(PAVIX_BufferedSupplier_SupplyStart(), 0);
    Rerun::released = true;
    Rerun::cv.notify_all();
    ASSERT_TRUE(Rerun::cv.wait_for(g, std::chrono::seconds(60), [] { return Rerun::ends == 2; }));
    EXPECT_EQ(Rerun::seen, (std::vector<uint32_t>{104, 105, 106, 107, 108, 109}));
    g.unlock();
    EXPECT_EQ(PAVIX_BufferedSupplier_Deinit(), 0);
}

struct Notes {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    static void sink(void* user, int msg, int, int) {
        Notes* n = static_cast<Notes*>(user);
        std::lock_guard<std::mutex> hold(n->m);
        n->seen.push_back(msg);
        n->cv.notify_all();
    }
    bool waitFor(int msg, int ms = 60000) {
        std::unique_lock<std::mutex> hold(m);
        return cv.wait_for(hold, std::chrono::milliseconds(ms),
                           [&] { return std::find(seen.begin(), seen.end(), msg) != seen.end(); });
    }
};

class Module : public ::testing::Test {
protected:
    TempDir dir;
    Notes notes;
    PAVIXTimeShifter* ts = new PAVIXTimeShifter();
    android::sp<PAVIXTimeShifter> hold = ts;
    void SetUp() override {
        ts->setNotifier(Notes::sink, &notes);
        ASSERT_EQ(ts->init(), PAVIXBaseState::RESULT_DONE);
        ASSERT_EQ(ts->start(), PAVIXBaseState::RESULT_DONE);
    }
    void TearDown() override {
        ts->enableBufferForReplay(0);
        ts->stop();
        ts->deinit();
    }
    void feed(const Feed& f) {
        for (const Feed::Unit& u : f.units) {
            if (u.video)
                ts->supplyVideoData(u.bytes.data(), (int)u.bytes.size(), u.timestamp);
            else
                ts->supplyAudioData(u.bytes.data(), (int)u.bytes.size(), u.timestamp);
        }
    }
    int store(const Feed& f, const std::string& path, int seconds) {
        return ts->storeReplayFile(path.c_str(), seconds, f.st.sampleRate, f.st.channels, f.spsAnnexB.data(),
                                   (int)f.spsAnnexB.size(), f.ppsAnnexB.data(), (int)f.ppsAnnexB.size(), 320, 240);
    }
};

TEST_F(Module, BufferSizeLimits) {
    EXPECT_EQ(ts->getBufferSize(), 4194304);
    EXPECT_EQ(ts->setReplayBufferSize(100), 0);
    EXPECT_EQ(ts->getBufferSize(), 1048576);
    EXPECT_EQ(ts->setReplayBufferSize(60000000), 0);
    EXPECT_EQ(ts->getBufferSize(), 52428800);
    EXPECT_EQ(ts->setReplayBufferSize(2000000), 0);
    EXPECT_EQ(ts->enableBufferForReplay(1), 0);
    EXPECT_EQ(ts->setReplayBufferSize(3000000), 6);
    EXPECT_EQ(ts->getBufferSize(), 2000000);
    EXPECT_EQ(ts->enableBufferForReplay(1), 0);
    EXPECT_EQ(ts->enableBufferForReplay(0), 0);
    EXPECT_EQ(ts->enableBufferForReplay(0), 0);
    EXPECT_EQ(ts->storeReplayFile("/tmp/x.mp4", 5, 48000, 2, nullptr, 0, nullptr, 0, 0, 0), 6);
}

TEST_F(Module, FirstDropReportsReadyOnce) {
    ts->setReplayBufferSize(1);  // 1 MiB
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    android::LogCapture cap;
    std::vector<uint8_t> f(10000, 0x21);
    for (int i = 0; i < 300; i++) ts->supplyAudioData(f.data(), (int)f.size(), 100 + i * 20);
    EXPECT_EQ(cap.count(nullptr, "ready to time shift"), 1u);
}

// 20 s in the buffer; storing 5 s gives the last 5 + 2 s from an I-frame.
TEST_F(Module, StoreReplayFileWritesTheLastSecondsFromAnIFrame) {
    Feed f;
    if (!loadFeed(f, 10, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    feed(f);
    std::string out = dir.path + "/replay.mp4";
    ASSERT_EQ(store(f, out, 5), 0);
    EXPECT_EQ(store(f, dir.path + "/second.mp4", 5), 6);  // busy: the first one goes on
    ASSERT_TRUE(notes.waitFor(PAVIX_NOTIFY_REPLAY_STORED));
    EXPECT_EQ(notes.seen, (std::vector<int>{15, 14}));
    EXPECT_FALSE(exists(dir.path + "/second.mp4"));
    EXPECT_TRUE(waitUntil([&] { return ts->flushing() == 0; }));
    if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    Probe p = probe(out);
    EXPECT_EQ(p.streams.size(), 2u);
    EXPECT_TRUE(p.decodes);
    EXPECT_EQ(p.firstVideoFlags.substr(0, 1), "K");
    EXPECT_NEAR(p.videoDuration, 7.0, 0.6);
}

TEST_F(Module, FailedSetUpsReportAndFreeTheNextRequest) {
    Feed f;
    if (!loadFeed(f, 2, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    feed(f);
    EXPECT_EQ(store(f, dir.path + "/no/such/dir/x.mp4", 1), 0);  // the file is made later, by the writer
    ASSERT_TRUE(notes.waitFor(PAVIX_NOTIFY_REPLAY_NOT_STORED));
    notes.seen.clear();
    std::string longPath = dir.path + "/" + std::string(300, 'a');
    EXPECT_EQ(store(f, longPath, 1), 7);  // no recorder for it
    EXPECT_EQ(notes.seen, std::vector<int>{15});
    std::vector<uint8_t> bigSps(200, 0x67);
    bigSps[0] = 0, bigSps[1] = 0, bigSps[2] = 1;
    EXPECT_EQ(ts->storeReplayFile((dir.path + "/y.mp4").c_str(), 1, 48000, 2, bigSps.data(), (int)bigSps.size(),
                                  f.ppsAnnexB.data(), (int)f.ppsAnnexB.size(), 320, 240),
              7);
    // After the refusals the next request is taken (a 1 s replay is about 230 frames).
    notes.seen.clear();
    EXPECT_EQ(store(f, dir.path + "/z.mp4", 1), 0);
    EXPECT_TRUE(notes.waitFor(PAVIX_NOTIFY_REPLAY_STORED));
}

TEST_F(Module, DisableDuringAReplayWaitsAndReleases) {
    Feed f;
    if (!loadFeed(f, 4, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    feed(f);
    ASSERT_EQ(store(f, dir.path + "/cut.mp4", 5), 0);
    // Live frames keep coming while the supplier reads.
    std::thread live([&] { feed(f); });
    EXPECT_EQ(ts->enableBufferForReplay(0), 0);
    live.join();
    EXPECT_EQ(ts->flushing(), 0);
    EXPECT_FALSE(notes.seen.empty());
}

// A deinit refused while another thread holds the buffer frozen waits for the melt: the
// buffer is freed only once the library has let go of it.
TEST_F(Module, DisableWhileFrozenWaitsForTheMelt) {
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    auto idr = video(0x65, 500);
    ts->supplyVideoData(idr.data(), (int)idr.size(), 100);
    std::mutex m;
    std::condition_variable cv;
    bool frozen = false, release = false;
    std::thread holder([&] {
        PAVIX_TimeShifter_Freeze();
        {
            std::lock_guard<std::mutex> hold(m);
            frozen = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> hold(m);
        cv.wait_for(hold, std::chrono::seconds(60), [&] { return release; });
        PAVIX_TimeShifter_Melt();
    });
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(60), [&] { return frozen; }));
    }
    std::atomic<int> result{99};
    std::thread disabler([&] { result = ts->enableBufferForReplay(0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 99);  // still waiting
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    disabler.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(PAVIX_TimeShifter_SupplyMedia(idr.data(), (uint32_t)idr.size(), 1, 200), PAVIX_TS_NOT_INITED);
}

TEST_F(Module, ReplaysTakeTheRecorderSlotsInTurnAndEmptySuppliesAreReported) {
    Feed f;
    if (!loadFeed(f, 2, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    ASSERT_EQ(ts->enableBufferForReplay(1), 0);
    {
        android::LogCapture cap;
        ts->supplyVideoData(nullptr, 0, 1000);
        EXPECT_EQ(cap.count(nullptr, "timeshifter supply data returned"), 1u);
    }
    feed(f);
    android::LogCapture cap;
    for (int i = 0; i < 4; i++) {
        {
            std::lock_guard<std::mutex> g(notes.m);
            notes.seen.clear();
        }
        ASSERT_EQ(store(f, dir.path + "/r" + std::to_string(i) + ".mp4", 1), 0);
        ASSERT_TRUE(notes.waitFor(PAVIX_NOTIFY_REPLAY_STORED));
    }
    // The slot numbers follow each other 0, 1, 2, 0, ... (the slots are the process's, so the
    // run may start anywhere in the turn).
    std::vector<int> slots;
    const std::string key = "current recording handle: ";
    for (const android::LogLine& l : cap.lines()) {
        size_t at = l.text.find(key);
        if (at != std::string::npos) slots.push_back(l.text[at + key.size()] - '0');
    }
    ASSERT_EQ(slots.size(), 4u);
    for (size_t i = 1; i < slots.size(); i++) EXPECT_EQ(slots[i], (slots[i - 1] + 1) % 3) << i;
}

}  // namespace
