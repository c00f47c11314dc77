// The diagnostics module: its message table through the service, the gap statistics, the
// analyzer's restart rule and the per-thread memory accounting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PAVIXMediaPlayer.h"
#include "PAVIXSystemMonitor.h"

using namespace android;

TEST(SystemMonitor, MessagesThroughTheService) {
    sp<PAVIXMediaPlayer> mp = PAVIXMediaPlayer::getPavixMediaPlayer();
    ASSERT_NE(mp, nullptr);
    ASSERT_EQ(g_sysmon, mp->systemMonitor());
    struct Row {
        int module, msg, a, b, c, expected;
    } rows[] = {
        {0, 0, 0, 0, 0, 0},       // audio queue usage (nothing playing)
        {0, 0, 23, 0, 0, 0},      // reserved item
        {0, 0, 34, 0, 0, -1},     // no such item
        {0, 0, 50, 0, 0, -1},
        {0, 0, 9, 0, 0, 0},       // no analyzer
        {0, 0, 33, 0, 0, 0},      // memory items need a loaded library
        {0, 1, 34, 0, 0, 0},      // control: nothing
        {0, 1, 99, 0, 0, -1},     // control: wrong message
        {0, 7, 0, 0, 0, 0},       // other messages
        {1, 0, 0, 0, 0, -1},      // no module 1
    };
    for (const Row& r : rows)
        EXPECT_EQ(mp->sendMsgToService(r.module, r.msg, r.a, r.b, r.c), r.expected)
            << r.module << "/" << r.msg << "/" << r.a;
    // Control 35 reaches the core player's buffering time setter (a player not started refuses).
    EXPECT_EQ(mp->sendMsgToService(0, 1, 35, 400, 0), mp->setPlayerBufferingTime(400));
    EXPECT_EQ(mp->getMediaPlayerState(), 0);
}

TEST(SystemMonitor, AveragerHistogramAfterThirtySamples) {
    TimeGabAccumulatedAverager avg(10, 10);
    for (int i = 0; i < 40; i++) avg.giveSample(20);
    EXPECT_EQ(avg.getBucket(0), 9);  // samples 32..40
    avg.giveSample(55);
    EXPECT_NEAR(avg.getAverage(), 20.0 + 35.0 / 41.0, 1e-9);
    EXPECT_EQ(avg.getBucket(3), 1);  // |55 - 20.85| = 34 -> bucket 3
    EXPECT_EQ(avg.getMaximum(), 55);
    EXPECT_EQ(avg.getMinimum(), 0);
    avg.reset();
    EXPECT_EQ(avg.getCount(), 0);
    EXPECT_EQ(avg.getBucket(0), 0);
}

TEST(SystemMonitor, TrackRecordsAndAnalyzerRestart) {
    char name[] = "video";
    Track* t = Track::createTrack(name, 0, 0);
    EXPECT_EQ(t->delivered(5, nullptr), -1);
    t->startNewLab(5);
    EXPECT_EQ(t->delivered(5, nullptr), 0);
    EXPECT_EQ(t->rendered(5, nullptr), 0);
    LabTime lab = t->endLab(5);
    EXPECT_EQ(lab.timestamp, 5u);
    EXPECT_EQ(lab.started, 0u);
    EXPECT_NE(lab.delivered, 0u);
    EXPECT_EQ(t->endLab(5).timestamp, 0u);
    delete t;

    TrackAnalyzer an("video");
    auto sample = [](uint32_t ts, uint32_t t0) {
        LabTime s;
        s.timestamp = ts;
        s.synced = s.rendered = t0;
        return s;
    };
    for (int i = 0; i < 100; i++) an.provideSample(sample(1000 + i, 1));
    EXPECT_EQ(an.firstTimestamp, 0u);  // the first hundred are ignored
    an.provideSample(sample(5000, 100));
    EXPECT_EQ(an.firstTimestamp, 5000u);
    for (int i = 1; i <= 5; i++) an.provideSample(sample(5000 + 33 * i, 100 + 33 * i));
    EXPECT_EQ(an.sampleCount, 5);
    EXPECT_NEAR(an.renderGaps->getAverage(), 33.0, 1e-9);
    an.provideSample(sample(4000, 400));  // before the first: restart
    EXPECT_EQ(an.firstTimestamp, 4000u);
    EXPECT_EQ(an.ignoreCounter, 100);
    EXPECT_EQ(an.sampleCount, 0);
}

TEST(SystemMonitor, MemoryAccountingSlotsAndJournals) {
    char dir[] = "/tmp/pavixmma-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string add = std::string(dir) + "/add", sub = std::string(dir) + "/sub";
    setenv("PAVIX_MMA_ADD_JOURNAL", add.c_str(), 1);
    setenv("PAVIX_MMA_SUB_JOURNAL", sub.c_str(), 1);
    pavix_memory_analyzer_deinit();
    EXPECT_EQ(pavix_memory_analyzer_addition_process(10, 0), -1);  // off
    pavix_memory_analyzer_init();
    pavix_memory_analyzer_reset();
    EXPECT_EQ(pavix_memory_analyzer_get_thread_count(), 32);
    EXPECT_EQ(pavix_memory_analyzer_get_thread_id(32), -1);
    EXPECT_EQ(pavix_memory_analyzer_get_thread_id(-1), -1);

    // A block as the feeding allocator lays it out: owner tid and size in front.
    uint32_t block[4] = {(uint32_t)gettid(), 100, 0, 0};
    EXPECT_EQ(pavix_memory_analyzer_addition_process(100, 0), 0);
    EXPECT_EQ(pavix_memory_analyzer_get_thread_id(0), (int)gettid());
    EXPECT_EQ(pavix_memory_analyzer_get_thread_current_usage(0), 100);
    EXPECT_EQ(pavix_memory_analyzer_addfilewrite_process(&block[2], 100, "/src/dir/file.cpp", 42), 0);
    EXPECT_EQ(pavix_memory_analyzer_subtraction_process(&block[2]), 0);
    EXPECT_EQ(pavix_memory_analyzer_get_thread_id(0), 0);  // its last block: slot freed
    EXPECT_EQ(pavix_memory_analyzer_subfilewrite_process(&block[2], "x"), 0);
    std::ifstream f(add);
    std::string line;
    std::getline(f, line);
    EXPECT_NE(line.find(", file.cpp, 100, 42, "), std::string::npos) << line;

    // 32 threads fill the table; a 33rd is not recorded.
    std::vector<std::thread> ts;
    for (int i = 0; i < 33; i++) ts.emplace_back([] {});
    for (auto& t : ts) t.join();
    pavix_memory_analyzer_reset();
    for (int i = 0; i < 33; i++) std::thread([] { pavix_memory_analyzer_addition_process(8, 0); }).join();
    int used = 0;
    for (int i = 0; i < 32; i++) used += pavix_memory_analyzer_get_thread_id(i) != 0;
    EXPECT_EQ(used, 32);
    pavix_memory_analyzer_reset();
    EXPECT_NE(access(add.c_str(), F_OK), 0);
    rmdir(dir);
}
