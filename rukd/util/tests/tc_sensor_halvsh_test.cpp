// The halvsh phone: ICM20645 (banked, no polling), BMP085, AKM and a TMP108 found through hwmon.
#include <cmath>

#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "sensor_test_util.h"
#include "util/tc_util_mag_baro.h"
#include "util/tc_util_sensor_hub.h"

namespace {

// The environment is registered before main, but its SetUp serves the simulated phone just before
// the first test, so gP->root and the chips are usable inside tests and not in other static
// initializers. The tests share one daemon state and one set of chips: what a test changes is what
// the next one finds.
Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("halvsh.conf")));

// Runs a handler in this thread and returns the first frame it sends. The new Pair per call keeps
// an unread reply from reaching the next request.
rukdstation::Frame call(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
// Going through c_str() cuts the reply at its first NUL byte, so it compares equal to a plain
// literal.
std::string errText(const rukdstation::Frame& f) { return text(f.data).c_str(); }
int16_t be16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] << 8 | d[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
    return static_cast<uint32_t>(d[at] << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]);
}

TEST(Halvsh, AccelAndGyroOnTheBankedIcm20645) {
    rukdstation::Frame f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    // The reply holds three signed big-endian 16-bit axes, x at 0, y at 2 and z at 4.
    EXPECT_NEAR(16384, be16(f.data, 4), 8);
    // This compares the whole tool log, so it holds only while no earlier test has made the daemon
    // probe the hub.
    EXPECT_EQ((std::vector<std::string>{"/system/bin/halvsh normal", "/system/bin/halvsh normal"}), gP->toolRuns());
    // After the action byte come scale index, rate index and n, each big-endian 16-bit. n is an
    // exponent: 3 asks for 2^3 = 8 points of 6 bytes, 48 bytes behind a 2-byte length.
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(2u + 48u, f.data.size());
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x06});
    EXPECT_EQ(0x06, f.result) << errText(f);
    f = call(TC_GYRO_handler_main, 0x0099, {0x04});
    EXPECT_EQ(0x06, f.result) << errText(f);
    f = call(TC_GYRO_handler_main, 0x0099, {0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_NEAR(40, be16(f.data, 2), 8);
}

TEST(Halvsh, BarometerGivesTheDataSheetExample) {
    rukdstation::Frame f = call(TC_BAROMETER_handler_main, 0x0098, {0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    f = call(TC_BAROMETER_handler_main, 0x0098, {0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ(5u, f.data.size());
    EXPECT_EQ(0, f.data[0]);
    // The pressure in pascals follows the leading zero byte, big-endian.
    EXPECT_EQ(69964u, be32(f.data, 1));
    TC_UTIL_BMP085_CAL_T c = {408, -72, -14383, 32741, 32757, 23153, 6190, 4, -32768, -8711, 2868};
    int32_t t, p;
    ASSERT_EQ(1, TC_UTIL_BAROMETER_compensate(&c, 27898, 23843, &t, &p));
    EXPECT_EQ(150, t);
    EXPECT_EQ(69964, p);
    // X1 is (27898 - 23153) * 32757 >> 15 = 4743, so md becomes -4743 and the divisor X1 + MD is
    // zero. The function has to refuse this with 0 before it divides.
    c.md = static_cast<int16_t>(-(((27898 - 23153) * 32757) >> 15));
    EXPECT_EQ(0, TC_UTIL_BAROMETER_compensate(&c, 27898, 23843, &t, &p));  // X1 + MD == 0
    // A wrong argument value answers 0x85, a wrong payload length 0x80.
    EXPECT_EQ(0x85, call(TC_BAROMETER_handler_main, 0x0098, {0x00, 0x02}).result);
    EXPECT_EQ(0x80, call(TC_BAROMETER_handler_main, 0x0098, {0x00}).result);
}

// Mirrors the reply's number format: the top bit is the sign and the rest the magnitude, so -5
// becomes 0x80000005 and not the two's complement 0xFFFFFFFB.
uint32_t signMagnitude(int v) { return v < 0 ? (0x80000000u | static_cast<uint32_t>(-v)) : static_cast<uint32_t>(v); }

TEST(Halvsh, MagnetometerReadsBehindTheHubWithBitSeven) {
    rukdstation::Frame f = call(TC_MAG_handler_main, 0x0083, {0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    // One leading byte and three 32-bit axes: x at 1, y at 5, z at 9.
    ASSERT_EQ(13u, f.data.size());
    EXPECT_EQ(0, f.data[0]);
    uint32_t y = be32(f.data, 5);
    EXPECT_EQ(0x80000000u, y & 0x80000000u);  // -220 in sign-magnitude
    EXPECT_NEAR(220, static_cast<int>(y & 0x7FFFFFFF), 8);
    EXPECT_EQ(signMagnitude(-5), 0x80000005u);
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x0c overflow=1"));
    f = call(TC_MAG_handler_main, 0x0083, {0x00, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("MAG: fail to read xyz. drv_ret=0, status=1; Measurement data exceeds the range limitation ", errText(f));
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x0c overflow=0"));
    // With the last byte 1 the z reading moves to about 400. The request with 0 further down takes
    // the chip out of that state again.
    ASSERT_EQ(0x06, call(TC_MAG_handler_main, 0x0083, {0x00, 0x01, 0x01}).result);
    f = call(TC_MAG_handler_main, 0x0083, {0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_NEAR(400, static_cast<int>(be32(f.data, 9) & 0x7FFFFFFF), 8);
    ASSERT_EQ(0x06, call(TC_MAG_handler_main, 0x0083, {0x00, 0x01, 0x00}).result);
    f = call(TC_MAG_handler_main, 0x0083, {0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    // The result 3 is the one that the other sensors return along with their "not supported"
    // messages.
    EXPECT_EQ("Self test failed ret=3, status=1; ", errText(f));
    EXPECT_EQ(0x85, call(TC_MAG_handler_main, 0x0083, {0x00, 0x01, 0x02}).result);
    EXPECT_EQ(0x85, call(TC_MAG_handler_main, 0x0083, {0x00, 0x03}).result);
}

TEST(Halvsh, Tmp108FoundThroughHwmonAndItsLatchedAlert) {
    // Temperature requests are refused in normal mode. The mode belongs to the process, so it is
    // put back at the end for the tests that follow.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    rukdstation::Frame f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(400, be16(f.data, 0));
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(0x06, f.result) << errText(f);
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
}

TEST(Halvsh, DockControlPathSetsTheResetBits) {
    rukdstation::Frame f = call(TC_DOCK_handler_main, 0x0c38, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), f.data);
    // Reading the dock state over the hub's control path leaves both bits set, a mark for the
    // accelerometer and gyroscope to be set up again. A failed read further down follows the same
    // path.
    EXPECT_EQ(TC_UTIL_SENSOR_RESET_ACCEL | TC_UTIL_SENSOR_RESET_GYRO, TC_UTIL_SENSOR_HUB_get_reset_flag());
    ASSERT_EQ("ok", gP->control("hall 3 0x53 3"));
    f = call(TC_DOCK_handler_main, 0x0c38, {0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to get dock type; driver err = 0, status = 1; invalid hall effect state 0x3", errText(f));
}

}  // namespace
