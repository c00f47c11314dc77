// VIBRATOR on simulated timed outputs (every write logged with its time) and the CPU clock raise.
#include <memory>

#include "drivers/tc_vibrator_drv.h"
#include "handler_test_util.h"
#include "timed_output_sim.h"

namespace {

// Drives the vibrator handler while simulators stand behind both timed-output enable files and
// record what is written. Action 1 or 2 picks the vibrator and starts it with a setting, 0 stops
// it, and 16 raises the CPU's minimum clock. A start keeps writing from the background until the
// stop, so tests wait for a number of writes rather than a fixed time.
class Vibrator : public HandlerTest {
protected:
    std::shared_ptr<rukdsim::TimedOutputSim> vib = std::make_shared<rukdsim::TimedOutputSim>();
    std::shared_ptr<rukdsim::TimedOutputSim> lvib = std::make_shared<rukdsim::TimedOutputSim>();
    void SetUp() override {
        HandlerTest::SetUp();
        writeFile("/sys/class/timed_output/vibrator/enable", "0");
        writeFile("/sys/class/timed_output/lvibrator/enable", "0");
        devio::registerDevice("/sys/class/timed_output/vibrator/enable", vib);
        devio::registerDevice("/sys/class/timed_output/lvibrator/enable", lvib);
    }
    void TearDown() override {
        // Stops any vibration a failed assertion left running, before the simulators it writes to
        // are unregistered.
        run(TC_VIBRATOR_handler_main, 0x96, {0});
        devio::unregisterDevice("/sys/class/timed_output/vibrator/enable");
        devio::unregisterDevice("/sys/class/timed_output/lvibrator/enable");
        HandlerTest::TearDown();
    }
    rukdstation::Frame vibr(const std::vector<uint8_t>& p) { return run(TC_VIBRATOR_handler_main, 0x96, p); }
};

TEST_F(Vibrator, ThreadRetriggersUntilStopThenZero) {
    ASSERT_EQ(6, vibr({1, 2}).result);
    ASSERT_TRUE(vib->waitWrites(4, 60000));
    ASSERT_EQ(6, vibr({0}).result);
    auto w = vib->writes();
    // Four on-writes were awaited and the stop adds its zero.
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ("30000\n", w[0].text);
    EXPECT_EQ("0\n", w.back().text);
    // Re-triggered about every 127 ms (never sooner).
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(w[1].at - w[0].at).count();
    EXPECT_GE(gap, 120);
    size_t n = vib->writes().size();
    // 400 ms covers three periods of 127 ms, 381 in all.
    EXPECT_FALSE(vib->waitWrites(n + 1, 400));  // nothing after the stop
    // Type 2 on the lvibrator; stop right after start ends cleanly.
    ASSERT_EQ(6, vibr({2, 0}).result);
    ASSERT_EQ(6, vibr({0}).result);
    EXPECT_EQ("268435455\n", lvib->writes().front().text);
    EXPECT_EQ("0\n", lvib->writes().back().text);
    EXPECT_EQ(0x85, vibr({1, 3}).result);
    EXPECT_EQ(0x80, vibr({1}).result);
    EXPECT_EQ(0x85, vibr({5}).result);
    EXPECT_EQ(0x87, vibr({2, 16}).result);
}

TEST_F(Vibrator, FailedOnCallThenNewStartWorks) {
    vib->setFailing(true);
    EXPECT_EQ(0x87, vibr({1, 0}).result);
    vib->setFailing(false);
    // Counted after the failed start, so index n is the new start's first write.
    size_t n = vib->writes().size();
    ASSERT_EQ(6, vibr({1, 0}).result);
    ASSERT_TRUE(vib->waitWrites(n + 2, 60000));
    EXPECT_EQ("29000\n", vib->writes()[n].text);
    ASSERT_EQ(6, vibr({0}).result);
}

TEST_F(Vibrator, CpuClockRaisedToTheLargestNumber) {
    const std::string f = "/sys/devices/system/cpu/cpu0/cpufreq/";
    // The largest value sits in the middle, and as text 998400 would sort above 1512000, so only a
    // numeric comparison passes.
    writeFile(f + "scaling_available_frequencies", "384000 1512000 998400\n");
    writeFile(f + "scaling_min_freq", "300000");
    ASSERT_EQ(6, vibr({16}).result);
    EXPECT_EQ("1512000", readFile(f + "scaling_min_freq"));
}

}  // namespace
