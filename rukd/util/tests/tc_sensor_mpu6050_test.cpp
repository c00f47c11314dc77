// MPU6050 directly on bus 12: whoami, revision flag, the first query reading twice.
#include "engine/tc_handlers.h"
#include "sensor_test_util.h"

namespace {

// SetUp of this environment serves the phone before the first test runs; the daemon state it leads
// to lasts for the whole process.
Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("mpu6050.conf")));

rukdstation::Frame call(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
std::string errText(const rukdstation::Frame& f) { return text(f.data).c_str(); }

// Counts the data block reads on bus 12 since the last clearTransfers. A register read is logged
// as a combined write whose data is just the register byte, so plain writes and the read halves
// are left out.
size_t dataReads() {
    size_t n = 0;
    for (const auto& e : gP->transfers(12))
        if (!e.read && e.combined && e.data == std::vector<uint8_t>{0xBB}) ++n;
    return n;
}

TEST(Mpu6050, FirstQueryReadsTwiceThenOnceAndSampleRestoresDefaults) {
    rukdstation::Frame f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    // The doubled read lasts until the first success in the process, so no accelerometer query may
    // run before this one.
    EXPECT_EQ(2u, dataReads());
    gP->clearTransfers(12);
    ASSERT_EQ(0x06, call(TC_ACCEL_handler_main, 0x0e03, {0x00}).result);
    EXPECT_EQ(1u, dataReads());
    // Revision 0x26 sets the flag: the start-up range byte was 0x10.
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(2u + 48u, f.data.size());
    auto chip = gP->set.sensor(12, 0x68);
    // The sample ran with scale index 2 and rate index 1, and afterwards both configuration
    // registers must hold their defaults again.
    EXPECT_EQ((std::vector<uint8_t>{0x0A}), chip->regs(0x19, 1));
    EXPECT_EQ((std::vector<uint8_t>{0x18}), chip->regs(0x1C, 1));
    // Unlike the stm401 phone, where an exhausted poll round reads anyway, this path reports data
    // that never gets ready as an error.
    ASSERT_EQ("ok", gP->control("sensor-set 12 0x68 never_ready=1"));
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to query xyz. drv_ret=0, status=1; No data is ready for qurey", errText(f));
    ASSERT_EQ("ok", gP->control("sensor-set 12 0x68 never_ready=0"));
    f = call(TC_ACCEL_handler_main, 0x0e03, {0x06});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to execute self test, drv_ret=3, status=1; ACCEL: Execute Self Test is not supported",
              errText(f));
}

}  // namespace
