// TOUCH_SCREEN line tests of the Atmel controller on the stm401 phone: the interrupt line driven
// through the hub's GPIO block, the I2C line through the hub in bypass.
#include <sim/touch_models.h>
#include <sim/touch_synaptics.h>

#include <atomic>

#include "engine/tc_handlers.h"
#include "sensor_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
const char kDev[] = "/sys/bus/i2c/drivers/atmel_mxt_ts/3-004a";
const uint16_t kHub = 0x53;

Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("stm401.conf")));

struct Atmel : ::testing::Environment {
    void SetUp() override {
        chip = std::make_shared<i2csim::AtmelTouch>(24, 14);
        gP->set.bus(3)->attach(0x4a, chip);
        gP->set.hub(3, kHub)->attachSlave(0x4a, std::make_shared<i2csim::HubSideTouch>(chip));
        chip->setLineLevel([this] { return level(); });
        std::string dev = gP->root + "/sys/devices/i2c-3/3-004a";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + gP->root + "/sys/bus/i2c/drivers/atmel_mxt_ts").c_str()));
        ASSERT_EQ(0, symlink(dev.c_str(), (gP->root + kDev).c_str()));
        for (auto& a : chip->attributes()) {
            devio::registerDevice(std::string(kDev) + "/" + a.first, a.second);
            attrs.push_back(std::string(kDev) + "/" + a.first);
        }
    }
    void TearDown() override {
        for (const std::string& a : attrs) devio::unregisterDevice(a);
    }
    // The stm401's GPIO block 0x7E drives the line while bits 2-3 of image byte 3 are 01: bit 1
    // of image byte 22. Undriven (or cut), the line is not the hub's.
    int level() {
        if (cut) return 1;
        std::vector<i2csim::LogEntry> log = gP->transfers(3);
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            const Bytes& d = it->data;
            if (it->addr != kHub || it->read || it->err || d.size() != 25 || d[0] != 0x7E) continue;
            if (((d[3] >> 2) & 3) != 1) return -1;
            return (d[22] >> 1) & 1;
        }
        return -1;
    }
    std::shared_ptr<i2csim::AtmelTouch> chip;
    std::vector<std::string> attrs;
    std::atomic<bool> cut{false};
};
Atmel* gA = static_cast<Atmel*>(::testing::AddGlobalTestEnvironment(new Atmel));

rukdstation::Frame run(const Bytes& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
    TC_TOUCH_SCREEN_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next(120000);
}
std::string text(const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); }

TEST(TouchAtmelHub, I2cLineThroughTheHub) {
    gP->clearTransfers(3);
    rukdstation::Frame f = run({0x0b, 0x01});
    ASSERT_EQ(0x06, f.result) << text(f);
    bool bypass = false;
    int hubReads = 0;
    for (const i2csim::LogEntry& e : gP->transfers(3)) {
        if (e.addr == kHub && !e.read && e.data == Bytes{0x25, 0x4a}) bypass = true;
        if (e.addr == kHub && e.read && bypass) ++hubReads;
    }
    EXPECT_TRUE(bypass);
    EXPECT_EQ(7, hubReads);
}

TEST(TouchAtmelHub, InterruptLineThroughTheHubGpio) {
    rukdstation::Frame f = run({0x0b, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_TRUE(gA->chip->driverIrq());
    // The saved image went back last, and the hub was reset with its tool.
    std::vector<i2csim::LogEntry> log = gP->transfers(3);
    Bytes saved, last;
    for (size_t i = 0; i < log.size(); ++i) {
        const i2csim::LogEntry& e = log[i];
        if (e.addr != kHub || e.read) continue;
        if (saved.empty() && e.data == Bytes{0x7E} && i + 1 < log.size() && log[i + 1].read &&
            log[i + 1].data.size() == 24) {
            saved = e.data;
            saved.insert(saved.end(), log[i + 1].data.begin(), log[i + 1].data.end());
        }
        if (e.data.size() == 25 && e.data[0] == 0x7E) last = e.data;
    }
    ASSERT_EQ(25u, saved.size());
    EXPECT_EQ(saved, last);
    EXPECT_FALSE(gP->toolRuns().empty());

    // A line that never follows the hub fails on the low level.
    gA->cut = true;
    f = run({0x0b, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("Failed to check state 0, real state is 1")) << text(f);
    gA->cut = false;
    EXPECT_TRUE(gA->chip->driverIrq());
}

}  // namespace
