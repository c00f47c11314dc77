// TOUCH_SCREEN on the Synaptics RMI4 controller model, in process. The daemon's touch state is
// process-wide, so the tests of this program run in order against one chip.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sim/i2c_sim.h>
#include <sim/touch_synaptics.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tc_log.h"
#include "engine/tests/rukd_test_util.h"
#include "input_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using i2csim::SynapticsTouch;

const std::string kNul(1, '\0');
const char kDev[] = "/sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020";

// F54 query profile: R 12, T 20, family 1, Query05 bit 0, Query06 bits 0-4, mode 1, Query08
// bits 1, 5, 6, Query09 bits 1, 2, 5, Query11 bits 3 and 7 (Query13 with bit 1: Query14), F 3.
const Bytes kRichQueries = {12, 20, 0, 0x34, 0x12, 1, 0x01, 0x1F, 0x01, 0x62, 0x26, 0x00, 0x88, 0x03, 0x02, 0x00, 0x00};

[[maybe_unused]] uint8_t ctrlStart(int offset) { return static_cast<uint8_t>((offset * 37 + 0x11) & 0xFF); }

struct World {
    std::string root;
    i2csim::DeviceSet set;
    std::shared_ptr<SynapticsTouch> chip;
    std::shared_ptr<rukdsim::EvdevSim> input;
    std::vector<std::string> attrs;
    int level = 1;
    android::LogCapture* log = nullptr;
};
World* w;

class Synaptics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        w = new World;
        char tmpl[] = "/tmp/rukd-touch-syn-XXXXXX";
        w->root = mkdtemp(tmpl);
        // The daemon's info lines (debug priority) are the test's evidence; they go to a file.
        setenv("TANSY_LOG_LEVEL", "D", 1);
        setenv("TANSY_LOG_FILE", (w->root + "/rukd.log").c_str(), 1);
        android::log_reload_settings();
        tc_debug_level_gate = TC_LOG_LEVEL_INFO;
        w->log = new android::LogCapture;
        devio_set_root(w->root.c_str());
        std::string err;
        ASSERT_TRUE(w->set.apply("i2c-bus 4", &err)) << err;
        SynapticsTouch::Profile p;
        p.f54Query = kRichQueries;
        w->chip = std::make_shared<SynapticsTouch>(p);
        w->set.bus(4)->attach(0x20, w->chip);
        w->set.registerAll();
        std::string dev = w->root + "/sys/devices/4-0020";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + w->root + "/sys/bus/i2c/drivers/synaptics_dsx_i2c " + w->root +
                             "/dev/input")
                                .c_str()));
        ASSERT_EQ(0, symlink(dev.c_str(), (w->root + kDev).c_str()));
        w->attrs = i2csim::registerSynapticsAttributes(w->chip, kDev, [] { return w->level; });
        w->input = std::make_shared<rukdsim::EvdevSim>("synaptics_dsx_i2c");
        w->input->addCapability(EV_ABS, {ABS_MT_TOUCH_MAJOR, ABS_MT_POSITION_X, ABS_MT_POSITION_Y,
                                         ABS_MT_TRACKING_ID, ABS_MT_PRESSURE});
        std::ofstream(w->root + "/dev/input/event1") << "";
        devio::registerDevice("/dev/input/event1", w->input);
    }
    static void TearDownTestSuite() {
        for (const std::string& a : w->attrs) devio::unregisterDevice(a);
        devio::unregisterDevice("/dev/input/event1");
        w->set.stop();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + w->root + "'").c_str()) != 0) {
        }
        // The drain thread may still hold the input descriptor: the world stays alive.
    }
    static rukdstation::Frame run(const Bytes& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next(60000);
    }
    static std::string text(const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); }
    static bool waitFor(const std::function<bool()>& cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    static bool drainEnded() {
        return w->log->count(nullptr, "Enter touch_synaptics_clear_input") ==
               w->log->count(nullptr, "Exit touch_synaptics_clear_input");
    }
    static void touch(int x, int y) {
        w->input->report(EV_ABS, ABS_MT_TRACKING_ID, 1);
        w->input->report(EV_ABS, ABS_MT_POSITION_X, x);
        w->input->report(EV_ABS, ABS_MT_POSITION_Y, y);
        w->input->report(EV_ABS, ABS_MT_PRESSURE, 30);
        w->input->report(EV_SYN, SYN_REPORT, 0);
    }
    // Register writes to F54's page.
    static std::vector<SynapticsTouch::Write> f54Writes() {
        std::vector<SynapticsTouch::Write> out;
        for (const auto& x : w->chip->writes())
            if (x.page == SynapticsTouch::kF54Page) out.push_back(x);
        return out;
    }
};

TEST_F(Synaptics, ProbeVersionAndSelectDevice) {
    rukdstation::Frame f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{1, 0x2C}), f.data);
    EXPECT_TRUE(w->log->contains(nullptr, "Synaptics touchscreen found"));
    // Both pages' functions found, F54's interrupt counted after F34, F01 and F12's seven.
    EXPECT_TRUE(w->log->contains(nullptr, "PDT has numbers: function  4, interrupts 10"));
    EXPECT_TRUE(w->log->contains(nullptr, "Index 3, Page 0x01, NonStdPpsr 0, IntIndex 9, IntNnum 1, Data:"));

    f = run({0x04, 0x00});
    EXPECT_EQ(0x06, f.result) << text(f);
    f = run({0x04, 0x01});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Invalid touch screen device " + kNul, text(f));

    // Slots the family leaves empty.
    f = run({0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("This test is not supported."));
    f = run({0x09, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("This test is not supported"));
}

TEST_F(Synaptics, ResetRebuildsThePdt) {
    size_t builds = w->log->count(nullptr, "Build PDT now");
    rukdstation::Frame f = run({0x07});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(builds + 1, w->log->count(nullptr, "Build PDT now"));
    f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{1, 0x2C}), f.data);
}

TEST_F(Synaptics, PositionAndTheDrainThread) {
    // No touch within the wait: 0xFFFF, 0xFFFF.
    rukdstation::Frame f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    f = run({0x00, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("POSITION_PIXEL test is not supported."));

    // A touch waiting when the read starts (the drain thread has ended by itself).
    ASSERT_TRUE(waitFor(drainEnded));
    touch(0x123, 0x2ab);
    f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0x01, 0x23, 0x02, 0xab}), f.data);

    // Between reads the drain thread takes what the panel reports: a stale touch is gone.
    touch(0x50, 0x60);
    ASSERT_TRUE(waitFor([] { return w->input->queued() == 0; }));

    // A touch just after the next read started reaches that read, not the drain thread.
    size_t exits = w->log->count(nullptr, "Exit touch_synaptics_clear_input");
    auto next = std::async(std::launch::async, [] { return run({0x00, 0x00}); });
    ASSERT_TRUE(waitFor([&] { return w->log->count(nullptr, "Exit touch_synaptics_clear_input") > exits; }));
    touch(0x321, 0x1ab);
    f = next.get();
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0x03, 0x21, 0x01, 0xab}), f.data);
}

TEST_F(Synaptics, ResetLine) {
    rukdstation::Frame f = run({0x0b, 0x02});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_TRUE(w->log->contains(nullptr, "set SleepMode to 1 : addr 0x30, value 0x01"));
    EXPECT_TRUE(w->log->contains(nullptr, "Test touch reset line successful"));
    EXPECT_TRUE(w->chip->driverIrq());
    f = run({0x0b, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("This line type 0x03 is not supported"));
}

}  // namespace
