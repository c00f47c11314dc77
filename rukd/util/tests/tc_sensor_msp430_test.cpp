// The msp430 phone "kasimo" p3: LSM330D behind the hub (accelerometer at 0x19, gyroscope at 0x6A),
// dock through the hub's control path, smart cover.
#include <cutils/properties.h>

#include <thread>

#include "engine/tc_handlers.h"
#include "sensor_test_util.h"
#include "util/tc_util_sensor_hub.h"

namespace {

Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("msp430-kasimo.conf")));

rukdstation::Frame call(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
std::string errText(const rukdstation::Frame& f) { return text(f.data).c_str(); }
int16_t be16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] << 8 | d[at + 1]); }

// Writes to the hub's bus whose bytes are exactly `w`.
size_t writesOf(const std::vector<uint8_t>& w) {
    size_t n = 0;
    for (const auto& e : gP->transfers(3))
        if (!e.read && !e.err && e.data == w) ++n;
    return n;
}

// Runs first, on a daemon that has probed nothing: parallel selections share one probe.
TEST(Msp430, ParallelSelectionsRunEachHubToolOnce) {
    property_set("ro.hw.device", "kasimo");
    property_set("ro.hw.revision", "p3");
    std::vector<std::thread> threads;
    int found[4] = {};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&found, i] {
            TC_UTIL_ACCEL_OPS_T ops;
            found[i] = TC_UTIL_ACCEL_probe_ops(&ops, nullptr);
        });
    for (auto& t : threads) t.join();
    for (int f : found) EXPECT_EQ(1, f);
    // The fixed msp430 probe once, the generic probe (behind the bypass request) once.
    EXPECT_EQ((std::vector<std::string>{"/system/bin/msp430 normal", "/system/bin/msp430 normal"}), gP->toolRuns());
    EXPECT_EQ(1u, writesOf({0xA4, 0x40}));  // one start-up of the chip
}

TEST(Msp430, Lsm330dRewritesItsStartUpAfterTheDockControlPath) {
    rukdstation::Frame f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_NEAR(60, be16(f.data, 0), 8);
    EXPECT_NEAR(1000, be16(f.data, 4), 8);
    EXPECT_LE(1u, writesOf({0x25, 0x19}));  // kasimo p3: the accelerometer at 0x19
    f = call(TC_GYRO_handler_main, 0x0099, {0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_NEAR(-200 * 7 / 100, be16(f.data, 0), 1);
    gP->clearTransfers(3);
    ASSERT_EQ("ok", gP->control("hall 3 0x53 1"));
    f = call(TC_DOCK_handler_main, 0x0c38, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x01}), f.data);
    EXPECT_EQ(1u, writesOf({0x1A, 0x01, 0x00}));
    EXPECT_EQ(1u, writesOf({0x1A, 0x00, 0x00}));
    EXPECT_EQ(TC_UTIL_SENSOR_RESET_ACCEL | TC_UTIL_SENSOR_RESET_GYRO, TC_UTIL_SENSOR_HUB_get_reset_flag());
    // The next accelerometer and gyroscope commands first rerun the chip's start-up writes.
    EXPECT_EQ(0u, writesOf({0xA0, 0x77}));
    ASSERT_EQ(0x06, call(TC_ACCEL_handler_main, 0x0e03, {0x00}).result);
    EXPECT_EQ(1u, writesOf({0xA0, 0x77}));
    EXPECT_EQ(1u, writesOf({0xA4, 0x40}));
    EXPECT_EQ(TC_UTIL_SENSOR_RESET_GYRO, TC_UTIL_SENSOR_HUB_get_reset_flag());
    ASSERT_EQ(0x06, call(TC_GYRO_handler_main, 0x0099, {0x01}).result);
    EXPECT_EQ(1u, writesOf({0xA0, 0x8F}));
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_get_reset_flag());
    ASSERT_EQ(0x06, call(TC_ACCEL_handler_main, 0x0e03, {0x00}).result);
    EXPECT_EQ(1u, writesOf({0xA0, 0x77}));  // no second reset
    // A control-path state above 2 fails, and still sets the bits.
    ASSERT_EQ("ok", gP->control("hall 3 0x53 3"));
    f = call(TC_DOCK_handler_main, 0x0c38, {0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to get dock type; driver err = 0, status = 1; invalid hall effect state 0x3", errText(f));
    EXPECT_EQ(TC_UTIL_SENSOR_RESET_ACCEL | TC_UTIL_SENSOR_RESET_GYRO, TC_UTIL_SENSOR_HUB_get_reset_flag());
}

TEST(Msp430, Lsm330dSampleAndSmartCover) {
    rukdstation::Frame f = call(TC_ACCEL_handler_main, 0x0e03, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(2u + 24u, f.data.size());
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to sample drv_ret=0, status=1; Invalid parameter", errText(f));
    EXPECT_EQ((std::vector<uint8_t>{0x00}), call(tc_flip_handler_dispatch, 0x0043, {0x90}).data);
    ASSERT_EQ("ok", gP->control("covered 3 0x53 1"));
    EXPECT_EQ((std::vector<uint8_t>{0x01}), call(tc_flip_handler_dispatch, 0x0043, {0x90}).data);
    // KXTF9-only areas: the LSM330D has no trim or self test.
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x05});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to query factory trim, drv_ret=3, status=1; ACCEL fact trim is not supported", errText(f));
}

}  // namespace
