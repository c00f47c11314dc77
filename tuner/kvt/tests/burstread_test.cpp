// The burst-read callback over a scripted bus: what it keeps, drops and hands on.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kvt/kiv_drv.h"
#include "kvt/kivkvt.h"

namespace {

// Feeds the driver a counting byte pattern through faked platform slots and compares what reaches
// the stream callback. The fixture starts the driver afresh for each test, and gNext counts the
// bytes taken from the bus, so a test can tell bytes that were dropped from bytes that were never
// read.
uint32_t gNext;
std::vector<std::vector<uint8_t>> gChunks;
int gSem;

int burstRead(uint8_t* b, int n) {
    // The pattern repeats after 251 bytes, so data shifted by 256 or 8192 bytes compares unequal.
    for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(gNext++ % 251);
    return 0;
}
int createSem(void** h, const char*, int v) {
    gSem = v;
    *h = &gSem;
    return 0;
}
// Fails with 1 instead of waiting, so an unbalanced take shows up as an error rather than a hang.
int getSem(void*, uint32_t) { return gSem-- > 0 ? 0 : 1; }
int releaseSem(void*) { return gSem++, 0; }
int deleteSem(void** h) { return *h = nullptr, 0; }
int ok() { return 0; }
void tsCallback(uint8_t* d, uint32_t n) { gChunks.emplace_back(d, d + n); }

std::vector<uint8_t> seq(uint32_t from, uint32_t to) {
    std::vector<uint8_t> v;
    for (uint32_t i = from; i < to; i++) v.push_back(static_cast<uint8_t>(i % 251));
    return v;
}

class BurstRead : public ::testing::Test {
protected:
    KivOemOps oem = {};
    DriverConfig cfg = {};
    void SetUp() override {
        oem.bus_burst_read = burstRead;
        oem.create_sem = createSem;
        oem.get_sem = getSem;
        oem.release_sem = releaseSem;
        oem.delete_sem = deleteSem;
        oem.init_spi = ok;
        cfg.bustype = 2;
        cfg.transporttype = 2;
        cfg.chip.xtal = 27.0;
        cfg.chip.opmode = 2;
        cfg.tscb = tsCallback;
        gNext = 0;
        gChunks.clear();
        ASSERT_EQ(0, kvt_common_init(&cfg, &oem, nullptr));
    }
    void TearDown() override { kvt_common_deinit(); }
};

TEST_F(BurstRead, FullBufferKeepsTheNewestBytes) {
    kiv_bus_t_burstread(8000, 1);
    EXPECT_TRUE(gChunks.empty());
    kiv_bus_t_burstread(500, 0);
    ASSERT_EQ(1u, gChunks.size());
    // The two bursts bring 8500 bytes and 8192 are handed on, so the oldest 308 are gone.
    EXPECT_EQ(seq(308, 8500), gChunks[0]);
    EXPECT_EQ(0u, kiv_drv_ts_pos());
}

TEST_F(BurstRead, OverflowBurstIsReadAndDropped) {
    kiv_bus_t_burstread(100, 1);
    // These 50 bytes take pattern positions 100 to 149 and are lost, so the next burst continues
    // at 150 right behind the first 100.
    kiv_bus_t_burstread(50, -1);
    EXPECT_TRUE(gChunks.empty());
    EXPECT_EQ(100u, kiv_drv_ts_pos());
    kiv_bus_t_burstread(100, 0);
    ASSERT_EQ(1u, gChunks.size());
    std::vector<uint8_t> want = seq(0, 100), tail = seq(150, 250);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(want, gChunks[0]);
    EXPECT_EQ(250u, gNext);  // every announced byte was clocked in
}

TEST_F(BurstRead, NoBufferAfterDeinitDiscards) {
    kiv_bus_t_burstread(100, 1);
    ASSERT_EQ(0, kvt_common_deinit());
    kiv_bus_t_burstread(50, 0);
    EXPECT_TRUE(gChunks.empty());
    EXPECT_EQ(0u, kiv_drv_ts_pos());
    // Leaves a started driver for TearDown to stop.
    ASSERT_EQ(0, kvt_common_init(&cfg, &oem, nullptr));
}
}  // namespace
