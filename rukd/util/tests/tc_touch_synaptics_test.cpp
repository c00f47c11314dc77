// TOUCH_SCREEN on the Synaptics RMI4 controller model, in process. The daemon's touch state is
// process-wide, so the tests of this program run in order against one chip.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sim/i2c_sim.h>
#include <sim/touch_synaptics.h>
#include <unistd.h>

#include <array>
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
#include "test_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using i2csim::SynapticsTouch;

const std::string kNul(1, '\0');
const char kDev[] = "/sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020";

// F54 query profile: R 12, T 20, family 1, Query05 bit 0, Query06 bits 0-4, mode 1, Query08
// bits 1, 5, 6, Query09 bits 1, 2, 5, Query11 bits 3 and 7 (Query13 with bit 1: Query14), F 3.
const Bytes kRichQueries = {12, 20, 0, 0x34, 0x12, 1, 0x01, 0x1F, 0x01, 0x62, 0x26, 0x00, 0x88, 0x03, 0x02, 0x00, 0x00};

uint8_t ctrlStart(int offset) { return static_cast<uint8_t>((offset * 37 + 0x11) & 0xFF); }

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
    static bool waitFor(const std::function<bool()>& cond) { return testwait::until(cond, 30000); }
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

    // A panel streaming without a whole touch: the read ends after 1000 events as a pause would.
    ASSERT_TRUE(waitFor(drainEnded));
    for (int i = 0; i < 600; ++i) {
        w->input->report(EV_ABS, ABS_MT_TOUCH_MAJOR, 1 + i % 2);
        w->input->report(EV_SYN, SYN_REPORT, 0);
    }
    f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    EXPECT_TRUE(w->log->contains(nullptr, "Poll time out: is_touched 0, index = 500, valid_cnt = 0"));
}

TEST_F(Synaptics, ResetLine) {
    rukdstation::Frame f = run({0x0b, 0x02});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_TRUE(w->log->contains(nullptr, "set SleepMode to 1 : addr 0x30, value 0x01"));
    EXPECT_TRUE(w->log->contains(nullptr, "Test touch reset line successful"));
    EXPECT_TRUE(w->chip->driverIrq());
    // The earlier no-touch read and the NAKs during the reset leave nothing in the next answer.
    f = run({0x0b, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Driver returned error, err = 0, status = 10; This line type 0x03 is not supported" + kNul, text(f));
}

Bytes collectRequest(const std::vector<std::array<int, 3>>& reports) {
    Bytes p{0x0a, static_cast<uint8_t>(reports.size())};
    for (const auto& r : reports)
        p.insert(p.end(), {static_cast<uint8_t>(r[0]), static_cast<uint8_t>(r[1]), static_cast<uint8_t>(r[2] >> 8),
                           static_cast<uint8_t>(r[2])});
    return p;
}

Bytes reportBytes(uint8_t type, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(SynapticsTouch::reportByte(type, static_cast<uint32_t>(i)));
    return b;
}

TEST_F(Synaptics, CollectReports) {
    // Test settings at their offsets in this profile's control table, counted by hand: CBC-2D
    // Ctrl07 at 8, Clarity Ctrl41 at 107, CBC-0D Ctrl57 at 121; the last byte (Ctrl58) at 122.
    const uint8_t base = SynapticsTouch::kF54Control, cbc2d = base + 8, clarity = base + 107, cbc0d = base + 121;
    const uint8_t cmd = SynapticsTouch::kF54Command;
    int traffic = w->chip->trafficWithDriverIrq();
    int resets = w->chip->resetsToNormal();
    w->chip->clearWrites();

    rukdstation::Frame f = run(collectRequest({{20, 0, 16}, {22, 1, 100}}));
    ASSERT_EQ(0x06, f.result) << text(f);
    Bytes want = reportBytes(20, 16), more = reportBytes(22, 100);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, f.data);
    EXPECT_TRUE(w->log->contains(nullptr, "F54 Query Table has 16 Regs exist with query_base 0x90"));
    EXPECT_TRUE(w->log->contains(nullptr, "F54 Ctrl Table has 122 Regs exist with ctrl_base 0x0e"));
    // Ctrl36 holds the larger of R and T in mode 1; Ctrl16 T bytes.
    EXPECT_TRUE(w->log->contains(nullptr, "fnc_offset 0x4e, addr 0x5c, data 0x" ));
    EXPECT_TRUE(w->log->contains(nullptr, ", element 20, F54_RMI_Ctrl36"));
    EXPECT_TRUE(w->log->contains(nullptr, "fnc_offset 0x1c, addr 0x2a, data 0x"));
    EXPECT_TRUE(w->log->contains(nullptr, "fnc_offset 0x2f, addr 0x3d, data 0x"));
    EXPECT_TRUE(w->log->contains(nullptr, "F54_RMI_Ctrl16.19"));

    // The first collect of the process resets to normal before it builds its tables, and each
    // collect once at its end.
    EXPECT_EQ(resets + 2, w->chip->resetsToNormal());
    std::vector<SynapticsTouch::Write> all = w->chip->writes();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(0, all.front().page);
    EXPECT_EQ(SynapticsTouch::kF01Command, all.front().addr);
    // F54's interrupt is number 9: F01 control 1 + 1, bit 1.
    bool enabled = false;
    for (const auto& x : all) enabled |= x.page == 0 && x.addr == SynapticsTouch::kF01Control + 2 && x.data == Bytes{0x02};
    EXPECT_TRUE(enabled);

    using W = std::pair<uint8_t, Bytes>;
    std::vector<W> seen;
    for (const auto& x : f54Writes()) seen.push_back({x.addr, x.data});
    const std::vector<W> expected = {
        // type 20: settings for the test, force update, force cal, the report, defaults back
        {cbc2d, {static_cast<uint8_t>(ctrlStart(8) & ~0x10)}},
        {cbc0d, {static_cast<uint8_t>(ctrlStart(121) & ~0x10)}},
        {clarity, {static_cast<uint8_t>(ctrlStart(107) | 0x01)}},
        {cmd, {0x04}},
        {cmd, {0x02}},
        {SynapticsTouch::kF54Data, {20, 0, 0}},
        {cmd, {0x01}},
        {cbc2d, {ctrlStart(8)}},
        {cbc0d, {ctrlStart(121)}},
        {clarity, {ctrlStart(107)}},
        // type 22 in test mode 1: in-cell, the report, nothing configured
        {cmd, {0x10}},
        {SynapticsTouch::kF54Data, {22, 0, 0}},
        {cmd, {0x01}},
    };
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(traffic, w->chip->trafficWithDriverIrq());
    EXPECT_TRUE(w->chip->driverIrq());

    // Later collects: no reset before; 22 and 23 never configured, every other report is, also
    // one of the type just taken; 2499 bytes in one report.
    w->chip->clearWrites();
    f = run(collectRequest({{22, 0, 2499}, {23, 0, 1}, {20, 0, 4}, {20, 0, 4}}));
    ASSERT_EQ(0x06, f.result) << text(f);
    ASSERT_EQ(2508u, f.data.size());
    EXPECT_EQ(reportBytes(22, 2499), Bytes(f.data.begin(), f.data.begin() + 2499));
    EXPECT_EQ(reportBytes(23, 1), Bytes(f.data.begin() + 2499, f.data.begin() + 2500));
    EXPECT_EQ(reportBytes(20, 4), Bytes(f.data.begin() + 2504, f.data.end()));
    EXPECT_EQ(resets + 3, w->chip->resetsToNormal());
    int cbcWrites = 0;
    for (const auto& x : f54Writes()) cbcWrites += x.addr == cbc2d;
    EXPECT_EQ(4, cbcWrites);

    f = run(collectRequest({{20, 0, 2500}}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("collect_data returned error, err = 0, status = 10; "));
    EXPECT_NE(std::string::npos, text(f).find("ReadSize 2500 for ReportType 20 > MAX allowed 2500"));
    EXPECT_TRUE(w->chip->driverIrq());

    // A chip that never clears its command bits: the collection fails, the driver gets its
    // interrupt back.
    w->chip->setStuckCommand(true);
    f = run(collectRequest({{20, 0, 4}}));
    w->chip->setStuckCommand(false);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("F54 Cmd0 bits not clear, value = 0x04"));
    EXPECT_TRUE(w->chip->driverIrq());
}

// Settings that cannot be put back after a report fail the collection, but the reports after it
// are still taken, each configured before (its own settings written).
TEST_F(Synaptics, CollectTakesTheNextReportAfterAFailedRestore) {
    const uint8_t cbc2d = SynapticsTouch::kF54Control + 8;
    w->chip->clearWrites();
    w->chip->setFailRestores(true);
    rukdstation::Frame f = run(collectRequest({{20, 0, 4}, {21, 0, 4}, {24, 0, 4}}));
    w->chip->setFailRestores(false);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("collect_data returned error, err = 0, status = 10; ")) << text(f);
    std::vector<uint8_t> requested;
    int settings = 0;
    for (const auto& x : f54Writes()) {
        if (x.addr == SynapticsTouch::kF54Data) requested.push_back(x.data[0]);
        settings += x.addr == cbc2d && x.data == Bytes{static_cast<uint8_t>(ctrlStart(8) & ~0x10)};
    }
    EXPECT_EQ((std::vector<uint8_t>{20, 21, 24}), requested);
    EXPECT_EQ(3, settings);
    EXPECT_TRUE(w->chip->driverIrq());

    // Nothing failing: the same reports collect.
    f = run(collectRequest({{20, 0, 4}, {21, 0, 4}}));
    ASSERT_EQ(0x06, f.result) << text(f);
    Bytes want = reportBytes(20, 4), more = reportBytes(21, 4);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, f.data);
}

}  // namespace
