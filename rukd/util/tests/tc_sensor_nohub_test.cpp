// A phone without a hub: KXTF9 and L3G4200D with the sensors HAL switched off first, CT405, and
// the MPU6050 of its own profile in tc_sensor_mpu6050_test.
#include <fstream>

#include "engine/tc_handlers.h"
#include "sensor_test_util.h"
#include "util/tc_util_sensor_hub.h"

namespace {

// The environment sets up a root of its own for this process, and fixture() and the HAL log below
// work inside it.
Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("nohub.conf")));

rukdstation::Frame call(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
std::string errText(const rukdstation::Frame& f) { return text(f.data).c_str(); }
int16_t be16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] << 8 | d[at + 1]); }
// Opening the stream truncates the file, so each call replaces the whole setup and a "fail
// activate" entry is gone once it is left out. The temporary stream closes at the end of the
// statement, so the file is complete before the next request reads it.
void fixture(const std::string& s) { std::ofstream(gP->root + "/data/sensors_hal.conf") << s << "\n"; }

// The HAL switch comes before any access to the chip, and its failure ends the request.
TEST(NoHub, Kxtf9NeedsTheHalAccelerometerOff) {
    fixture("sensor 3 1 accel;sensor 7 4 gyro;fail activate 3");
    gP->clearTransfers(3);
    rukdstation::Frame f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to query xyz. drv_ret=0, status=1; Failed to disable HAL for KXTF9", errText(f));
    // 0x0f is the accelerometer's address; a transfer to it here would mean that the chip was
    // touched while the HAL still had it.
    for (const auto& e : gP->transfers(3)) EXPECT_NE(0x0f, e.addr) << "the chip was left alone";
    // The fields are sensor number, wanted state and result, so the request tried to switch sensor
    // 3 off and got -5.
    EXPECT_EQ("activate 3 0 -5\n", gP->readFile("/data/sensors_hal.log"));
    fixture("sensor 3 1 accel;sensor 7 4 gyro");
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_NEAR(30, be16(f.data, 0), 8);
    EXPECT_NEAR(1024, be16(f.data, 4), 8);
    // The log grows by one line, which shows that a failed switch is not remembered: the next
    // request tries again.
    EXPECT_EQ("activate 3 0 -5\nactivate 3 0 0\n", gP->readFile("/data/sensors_hal.log"));
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to sample drv_ret=3, status=1; ACCEL sample is not supported", errText(f));
    ASSERT_EQ(0x06, call(TC_ACCEL_handler_main, 0x0e03, {0x01}).result);
}

// In contrast to the accelerometer, the gyroscope goes on when its HAL switch fails, so the
// reading must still arrive.
TEST(NoHub, L3g4200dOnlyLogsAFailedHalSwitch) {
    fixture("sensor 3 1 accel;sensor 7 4 gyro;fail activate 7");
    rukdstation::Frame f = call(TC_GYRO_handler_main, 0x0099, {0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    // Raw counts are scaled by 7 / 100: -200 gives -14 and 300 gives 21.
    EXPECT_NEAR(-200 * 7 / 100, be16(f.data, 0), 1);
    EXPECT_NEAR(300 * 7 / 100, be16(f.data, 2), 1);
    ASSERT_EQ(0x06, call(TC_GYRO_handler_main, 0x0099, {0x00, 0x00}).result);
    // 0x87 and 0x8F differ in bit 3 alone, so switching off and on must leave the other bits of
    // the register as they were.
    EXPECT_EQ((std::vector<uint8_t>{0x87}), gP->set.sensor(3, 0x69)->regs(0x20, 1));  // PD cleared
    ASSERT_EQ(0x06, call(TC_GYRO_handler_main, 0x0099, {0x00, 0x01}).result);
    EXPECT_EQ((std::vector<uint8_t>{0x8F}), gP->set.sensor(3, 0x69)->regs(0x20, 1));
    f = call(TC_GYRO_handler_main, 0x0099, {0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to query factory trim from the driver; driver err = 3,status = 1; Factory trim not supported",
              errText(f));
    ASSERT_EQ(0x06, call(TC_GYRO_handler_main, 0x0099, {0x02, 0x02}).result);
    EXPECT_EQ((std::vector<uint8_t>{0x26}), gP->set.sensor(3, 0x69)->regs(0x23, 1));
}

// Without a hub the sensor can still be enabled and read, but both interrupt line requests end
// with driver result 3.
TEST(NoHub, Ct405WithoutAHubAndNoLineTest) {
    rukdstation::Frame f = call(TC_PROX_handler_main, 0x0084, {0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    f = call(TC_PROX_handler_main, 0x0084, {0x01});
    ASSERT_EQ(5u, f.data.size());
    // The leading 1 says that the sensor is on; four bytes of distance follow it.
    EXPECT_EQ(1, f.data[0]);
    f = call(TC_PROX_handler_main, 0x0084, {0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to read interrupt line; driver err = 3, status = 1; PROX Read Interrupt Line not supported",
              errText(f));
    f = call(TC_PROX_handler_main, 0x0084, {0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to do test_int_line; driver err = 3, status = 1; PROX test_int_line is not supported", errText(f));
}

}  // namespace

namespace {

// The node is reached by name and SPI alone here, while the I2C hub calls at the end must cope
// with there being no such hub.
TEST(NoHub, SpiHubNodeCarriesTheFrameBothWays) {
    char name[TC_UTIL_SENSOR_HUB_NAME_LEN];
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_get_name(name));
    EXPECT_STREQ("stml0xx", name);
    uint8_t w[63];
    // 63 bytes is the most one frame takes. The pattern stays below 256 (62 * 3 = 186), so each
    // byte is distinct and a shifted copy would show.
    for (int i = 0; i < 63; ++i) w[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_spi_xfer(1, 0x40, 63, w, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(w, w + 63), gP->set.stml0xx()->get(0x40, 63));
    uint8_t r[4] = {};
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_spi_xfer(0, 0x41, 4, r, nullptr));
    // Reading from 0x41 starts one byte into the block written at 0x40, so the bytes are w[1] to
    // w[4]. This shows that the register address takes effect on reads as well.
    EXPECT_EQ((std::vector<uint8_t>{3, 6, 9, 12}), std::vector<uint8_t>(r, r + 4));
    // Without an I2C hub a hub transfer succeeds without a transfer, its read part zeroed.
    uint8_t reg = 0x7F, buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // The buffer starts as 0xAA so that the zeroing can be seen.
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_i2c_xfer(1, &reg, 4, buf, nullptr));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), std::vector<uint8_t>(buf, buf + 4));
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_set_bypass(0x68));
}

}  // namespace
