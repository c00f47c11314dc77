// VIBRATOR's haptic path (setting 16) and calibration on one phone profile of the device server
// (HAPTIC_PROFILE: halvsh, stm401 or msp430) with a DRV2605 on bus 3, the timed-output vibrator
// in this process and the helper simulator's vibrator-GPIO rule.
#include <sim/haptic_chips.h>

#include "drivers/tc_vibrator_drv.h"
#include "engine/tc_handlers.h"
#include "timed_output_sim.h"
#include "util/tests/sensor_test_util.h"

namespace {

const std::string kHub = HAPTIC_PROFILE;
const char* const kHapticLine = "sensor 3 0x5a drv2605 driver=drv2605";

Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(
    new Profile(kHub == "msp430" ? "msp430-kasimo.conf" : kHub + ".conf", {kHapticLine})));

rukdstation::Frame vibr(const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0096, payload);
    TC_VIBRATOR_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
std::string errText(const rukdstation::Frame& f) { return text(f.data); }

class Haptic : public ::testing::Test {
protected:
    std::shared_ptr<rukdsim::TimedOutputSim> vib = std::make_shared<rukdsim::TimedOutputSim>();
    void SetUp() override {
        chip = std::dynamic_pointer_cast<i2csim::Drv2605>(gP->set.sensor(3, 0x5a));
        ASSERT_TRUE(chip);
        ASSERT_EQ(0, system(("mkdir -p '" + gP->root + "/sys/class/timed_output/vibrator'").c_str()));
        std::ofstream(gP->root + "/sys/class/timed_output/vibrator/enable") << "0";
        devio::registerDevice("/sys/class/timed_output/vibrator/enable", vib);
    }
    void TearDown() override { devio::unregisterDevice("/sys/class/timed_output/vibrator/enable"); }
    uint8_t reg(uint8_t r) { return chip->regs(r, 1)[0]; }
    // Hub writes of the last sequence (the register byte first).
    std::vector<std::vector<uint8_t>> hubWrites() {
        std::vector<std::vector<uint8_t>> out;
        for (const i2csim::LogEntry& e : gP->transfers(3))
            if (e.addr == 0x53 && !e.read && !e.err) out.push_back(e.data);
        return out;
    }
    std::shared_ptr<i2csim::Drv2605> chip;
};

TEST_F(Haptic, OnAndOffThroughTheHub) {
    gP->clearTransfers(3);
    auto f = vibr({1, 16});
    ASSERT_EQ(6, f.result) << errText(f);
    size_t tools = gP->toolRuns().size();  // after the first probe's own reset
    auto hub = gP->set.hub(3, 0x53);
    if (kHub == "msp430") {
        EXPECT_EQ(0x76, reg(0x04));
        // Enable kept in byte 67 bit 3; the trigger pulsed on byte 66 bit 2 and cleared again.
        EXPECT_TRUE(hub->block(0x7F)[67] & 0x08);
        EXPECT_FALSE(hub->block(0x7F)[66] & 0x04);
        bool pulsed = false;
        for (auto& w : hubWrites())
            if (w.size() == 69 && w[0] == 0x7F && (w[1 + 66] & 0x04)) pulsed = true;
        EXPECT_TRUE(pulsed);
    } else if (kHub == "stm401") {
        EXPECT_EQ("1\n", gP->readFile("/data/vib_gpio"));
        EXPECT_EQ((std::vector<uint8_t>{0x7F, 0xFF}), gP->set.sensor(3, 0x20)->regs(0x02, 2));
        EXPECT_EQ((std::vector<uint8_t>{0x7F, 0xFD}), gP->set.sensor(3, 0x20)->regs(0x06, 2));
        EXPECT_EQ(0x00, reg(0x01));
        EXPECT_EQ(1, chip->plays());
    } else {
        EXPECT_EQ(0x01, reg(0x01));
        // VIB_EN: pin 6 of bank 1 (mode byte 3, field 2) high; VIB_TRIG: pin 4 of bank 0 high.
        auto en = hub->block(0x7B), trig = hub->block(0x7E);
        EXPECT_EQ(0x10, en[3] & 0x30);
        EXPECT_TRUE(en[21] & 0x40);
        EXPECT_EQ(0x01, trig[1] & 0x03);
        EXPECT_TRUE(trig[20] & 0x10);
    }
    f = vibr({0});
    ASSERT_EQ(6, f.result) << errText(f);
    auto runs = gP->toolRuns();
    if (kHub == "msp430") {
        EXPECT_FALSE(hub->block(0x7F)[67] & 0x08);
        ASSERT_EQ(tools + 1, runs.size());
        EXPECT_EQ("/system/bin/msp430 normal", runs.back());
    } else if (kHub == "stm401") {
        EXPECT_EQ("0\n", gP->readFile("/data/vib_gpio"));
        EXPECT_EQ(0x40, reg(0x01));
        ASSERT_EQ(tools + 1, runs.size());
        EXPECT_EQ("/system/bin/stm401 normal", runs.back());
    } else {
        EXPECT_FALSE(hub->block(0x7E)[20] & 0x10);
        EXPECT_EQ(tools, runs.size());
    }
    // The timed output was never touched.
    EXPECT_TRUE(vib->writes().empty());
}

TEST_F(Haptic, HubRefusingTheWriteFailsTheStart) {
    ASSERT_EQ("ok", gP->control("fault 3 0x53 write EIO always"));
    auto f = vibr({1, 16});
    gP->control("fault 3 0x53 write off");
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Failed to turn on vibrator")) << errText(f);
    // Type 2 has no haptic path.
    f = vibr({2, 16});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("vibrator type 2, setting 16 not supported")) << errText(f);
}

TEST_F(Haptic, Calibration) {
    if (kHub != "halvsh") GTEST_SKIP() << "hub-independent, run on halvsh";
    int cals = chip->calibrations();
    auto f = vibr({17});
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_EQ(cals + 1, chip->calibrations());
    EXPECT_TRUE(reg(0x1E) & 0x04);
    EXPECT_EQ("0\n", gP->readFile("/data/vib_gpio"));
    // The timed output ran for the second before: on, then off.
    auto w = vib->writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ("29000\n", w.front().text);
    EXPECT_EQ("0\n", w.back().text);
    // A chip that never finishes fails after its two reads.
    ASSERT_TRUE(chip->option("cal", "never"));
    f = vibr({17});
    ASSERT_TRUE(chip->option("cal", "ok"));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Unable to store and validate cal data")) << errText(f);
    // No timed output: the start fails first.
    devio::unregisterDevice("/sys/class/timed_output/vibrator/enable");
    unlink((gP->root + "/sys/class/timed_output/vibrator/enable").c_str());
    f = vibr({17});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Start vibrator failed")) << errText(f);
}

}  // namespace
