// TOUCH_SCREEN on a Synaptics RMI4 controller found through the device name file (no driver
// link), on the halvsh phone, or with SYN_TEST_HUB=msp430 the msp430 one, or with stml0xx the
// SPI hub: a second F54 query profile and the line tests through the hub.
#include <log/log_capture.h>
#include <sim/touch_synaptics.h>

#include <array>
#include <atomic>

#include "engine/tc_handlers.h"
#include "engine/tc_log.h"
#include "sensor_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using i2csim::SynapticsTouch;

const char kNameFile[] = "/sys/bus/i2c/devices/3-0020/name";
const char kDev[] = "/sys/bus/i2c/drivers/synaptics_rmi4_i2c/3-0020";
const uint16_t kHub = 0x53;

// F54 query profile: R 40 (a register longer than an entry), T 1, family 2 (no Ctrl01 and
// Ctrl04-09, no CBC-2D), Query06 bit 0 only, mode 2, Query09 bits 2 and 5, nothing optional.
const Bytes kSparseQueries = {40, 1, 0, 0, 0, 2, 0, 0x01, 0x02, 0x00, 0x24, 0x00, 0x00};

uint8_t ctrlStart(int offset) { return static_cast<uint8_t>((offset * 37 + 0x11) & 0xFF); }

const std::string kHubKind = getenv("SYN_TEST_HUB") ? getenv("SYN_TEST_HUB") : "halvsh";
const bool kMsp430 = kHubKind == "msp430";
const bool kSpi = kHubKind == "stml0xx";
// The hub's GPIO block that drives the touch interrupt line: register, bytes after it.
const uint8_t kGpioReg = kMsp430 ? 0x7F : 0x7E;
const size_t kGpioLen = kMsp430 ? 6 : 22;

Profile* gP = static_cast<Profile*>(
    ::testing::AddGlobalTestEnvironment(kSpi ? new Profile("nohub.conf", {"program /system/bin/stml0xx"})
                                             : new Profile(kMsp430 ? "msp430-kasimo.conf" : "halvsh.conf")));

struct Touch : ::testing::Environment {
    void SetUp() override {
        setenv("TANSY_LOG_LEVEL", "D", 1);
        setenv("TANSY_LOG_FILE", (gP->root + "/rukd.log").c_str(), 1);
        android::log_reload_settings();
        tc_debug_level_gate = TC_LOG_LEVEL_INFO;
        log = std::make_unique<android::LogCapture>();
        SynapticsTouch::Profile p;
        p.f54Query = kSparseQueries;
        chip = std::make_shared<SynapticsTouch>(p);
        chip->setReg(0, SynapticsTouch::kF01Query, 0x01);  // manufacturer id
        gP->set.bus(3)->attach(0x20, chip);
        if (!kSpi) gP->set.hub(3, kHub)->attachSlave(0x20, std::make_shared<i2csim::HubSideTouch>(chip));
        attrs = i2csim::registerSynapticsAttributes(chip, kDev, [this] { return level(); });
    }
    void TearDown() override {
        for (const std::string& a : attrs) devio::unregisterDevice(a);
        log.reset();
    }
    // The touch interrupt line as the hub's GPIO block drives it, from the last image written:
    // halvsh 0x7E, pin in output mode (bits 2-3 of image byte 3 = 01) at bit 1 of image byte 22;
    // msp430 0x7F, enabled by bit 5 of image byte 6, at bit 5 of image byte 4. Else pulled up.
    int level() {
        if (cut) return 1;
        if (kSpi) {  // stml0xx 0x7F: bits 2-3 of byte 2 = 01, the level at bit 1 of byte 21
            Bytes b = gP->set.stml0xx()->get(0x7F, 22);
            return ((b[2] >> 2) & 3) == 1 ? (b[21] >> 1) & 1 : 1;
        }
        std::vector<i2csim::LogEntry> log = gP->transfers(3);
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            const Bytes& d = it->data;
            if (it->addr != kHub || it->read || it->err || d.size() != kGpioLen + 1 || d[0] != kGpioReg) continue;
            if (kMsp430) return (d[6] & 0x20) ? (d[4] >> 5) & 1 : 1;
            if (((d[3] >> 2) & 3) != 1) return 1;
            return (d[22] >> 1) & 1;
        }
        return 1;
    }
    std::unique_ptr<android::LogCapture> log;
    std::shared_ptr<SynapticsTouch> chip;
    std::vector<std::string> attrs;
    std::atomic<bool> cut{false};
};
Touch* gT = static_cast<Touch*>(::testing::AddGlobalTestEnvironment(new Touch));

rukdstation::Frame run(const Bytes& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
    TC_TOUCH_SCREEN_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next();
}

void writeName(const std::string& text) {
    std::ofstream(gP->root + kNameFile) << text;
}

TEST(SynapticsHub, BackupNameEntersPathsOnlyWhenSafe) {
    ASSERT_EQ(0, system(("mkdir -p " + gP->root + "/sys/bus/i2c/devices/3-0020").c_str()));
    writeName("../../../tmp/x\n");
    rukdstation::Frame f = run({0x08, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to get dev name from file </sys/bus/i2c/devices/3-0020/name>"));
    EXPECT_NE(std::string::npos, text(f.data).find("No Touch Screen driver found"));

    // A failed probe is not remembered; the fallback served Synaptics alone, so Melfas, asked
    // first, did not take the device.
    writeName("synaptics_rmi4_i2c\n");
    f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f.data);
    EXPECT_EQ((Bytes{1, 0x2C}), f.data);
    EXPECT_TRUE(gT->log->contains(nullptr, "Synaptics touchscreen found"));
    EXPECT_FALSE(gT->log->contains(nullptr, "Melfas touchscreen found"));
    // Back to the main device keeps the name from the file.
    f = run({0x04, 0x00});
    EXPECT_EQ(0x06, f.result);
    EXPECT_TRUE(gT->log->contains(nullptr, "drv_name <synaptics_rmi4_i2c>, I2C bus = 3, addr = 0x0020"));
}

TEST(SynapticsHub, CollectWithTheSparseProfile) {
    gT->chip->clearWrites();
    rukdstation::Frame f = run({0x0a, 0x01, 20, 0x00, 0x00, 0x10});
    ASSERT_EQ(0x06, f.result) << text(f.data);
    ASSERT_EQ(16u, f.data.size());
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(SynapticsTouch::reportByte(20, static_cast<uint32_t>(i)), f.data[i]);
    // Offsets by hand: Ctrl00 0, Ctrl02 1-2, Ctrl14 3, Ctrl15 4-43 (R), Ctrl16 44-45 (T 1, at
    // least 2), Ctrl20 46, Ctrl36 47-86 (mode 2: R), Ctrl37 87-88, Ctrl41 89, Ctrl57 90, Ctrl58 91.
    EXPECT_TRUE(gT->log->contains(nullptr, "F54 Query Table has 12 Regs exist with query_base 0x90"));
    EXPECT_TRUE(gT->log->contains(nullptr, "F54 Ctrl Table has 91 Regs exist with ctrl_base 0x0e"));
    EXPECT_TRUE(gT->log->contains(nullptr, "CBC-2D: reg_exist 0"));
    EXPECT_TRUE(gT->log->contains(nullptr, "element 40, F54_RMI_Ctrl15"));
    EXPECT_TRUE(gT->log->contains(nullptr, "F54_RMI_Ctrl15.31"));
    EXPECT_FALSE(gT->log->contains(nullptr, "F54_RMI_Ctrl15.32"));
    EXPECT_TRUE(gT->log->contains(nullptr, "fnc_offset 0x2c, addr 0x3a, data 0x"));
    EXPECT_TRUE(gT->log->contains(nullptr, "element 2, F54_RMI_Ctrl16"));
    EXPECT_TRUE(gT->log->contains(nullptr, "fnc_offset 0x57, addr 0x65, data 0x"));
    EXPECT_TRUE(gT->log->contains(nullptr, "element 2, F54_RMI_Ctrl37"));

    const uint8_t base = SynapticsTouch::kF54Control, clarity = base + 89, cbc0d = base + 90;
    const uint8_t cmd = SynapticsTouch::kF54Command;
    using W = std::pair<uint8_t, Bytes>;
    std::vector<W> seen;
    for (const auto& x : gT->chip->writes())
        if (x.page == SynapticsTouch::kF54Page) seen.push_back({x.addr, x.data});
    const std::vector<W> expected = {
        {cbc0d, {static_cast<uint8_t>(ctrlStart(90) & ~0x10)}},
        {clarity, {static_cast<uint8_t>(ctrlStart(89) | 0x01)}},
        {cmd, {0x04}},
        {cmd, {0x02}},
        {SynapticsTouch::kF54Data, {20, 0, 0}},
        {cmd, {0x01}},
        {cbc0d, {ctrlStart(90)}},
        {clarity, {ctrlStart(89)}},
    };
    EXPECT_EQ(expected, seen);
}

TEST(SynapticsHub, I2cLineThroughTheHub) {
    if (kSpi) {  // no I2C hub to pass through
        rukdstation::Frame f = run({0x0b, 0x01});
        EXPECT_EQ(0x87, f.result);
        EXPECT_NE(std::string::npos, text(f.data).find("Failed to set sensor hub to bypass mode"));
        return;
    }
    rukdstation::Frame f = run({0x0b, 0x01});
    EXPECT_EQ(0x06, f.result) << text(f.data);
    EXPECT_EQ(0x20, gP->set.hub(3, kHub)->slave());

    // A hub that hands on bit 7: the chip answers from another register.
    gP->set.hub(3, kHub)->attachSlave(0x20, gT->chip);
    f = run({0x0b, 0x01});
    gP->set.hub(3, kHub)->attachSlave(0x20, std::make_shared<i2csim::HubSideTouch>(gT->chip));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to test I2C Hub(0x00)-Touch(0x01)"));
}

TEST(SynapticsHub, InterruptLineThroughTheHubGpio) {
    size_t runs = gP->toolRuns().size();
    int resets = gT->chip->resetsToNormal();
    gP->clearTransfers(3);
    Bytes before = kSpi ? gP->set.stml0xx()->get(0x7F, 22) : Bytes();
    rukdstation::Frame f = run({0x0b, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f.data);
    EXPECT_TRUE(gT->log->contains(nullptr, "Test Touch interrupt line seccessful"));
    std::vector<std::string> tool = gP->toolRuns();
    ASSERT_EQ(runs + 1, tool.size());
    EXPECT_EQ("/system/bin/" + kHubKind + " normal", tool.back());
    EXPECT_EQ(resets + 1, gT->chip->resetsToNormal());
    EXPECT_TRUE(gT->chip->driverIrq());
    if (kSpi) {
        EXPECT_EQ(before, gP->set.stml0xx()->get(0x7F, 22));
    } else {
        // Low, high, then the block as it was read.
        std::vector<Bytes> images;
        Bytes read;
        for (const auto& e : gP->transfers(3)) {
            if (e.addr != kHub) continue;
            if (!e.read && e.data.size() == kGpioLen + 1 && e.data[0] == kGpioReg) images.push_back(e.data);
            if (e.read && e.data.size() == kGpioLen && read.empty()) read = e.data;
        }
        ASSERT_EQ(3u, images.size());
        if (kMsp430) {
            EXPECT_EQ(0, images[0][4] & 0x20);
            EXPECT_EQ(0x20, images[0][6] & 0x20);
            EXPECT_EQ(0x20, images[1][4] & 0x20);
        } else {
            EXPECT_EQ(0, (images[0][22] >> 1) & 1);
            EXPECT_EQ(1, (images[1][22] >> 1) & 1);
            EXPECT_EQ(0x04, images[0][3] & 0x0C);
        }
        EXPECT_EQ(read, Bytes(images[2].begin() + 1, images[2].end()));
    }

    // A line that never follows: refused, the block still restored.
    gT->cut = true;
    f = run({0x0b, 0x00});
    gT->cut = false;
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to check state 0, real state is 1"));
    EXPECT_TRUE(gT->chip->driverIrq());
}

}  // namespace
