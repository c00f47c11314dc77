// TOUCH_SCREEN on the Atmel maXTouch model, in process: the handler, the touch driver module and
// the chip layer over the simulated bus, the driver's sysfs attributes, the touch evdev node and
// the frame buffer.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sim/i2c_sim.h>
#include <sim/touch_models.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "fb_sim.h"
#include "input_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Refusal texts in the answers end with a NUL byte. It is built by count because the literal "\0"
// converts to an empty string and would add nothing.
const std::string kNul(1, '\0');
// Path as the handler sees it, without the temporary root. The root is put in front where real
// directories and links are made, while devio registrations take the path as it stands.
const std::string kDev = "/sys/bus/i2c/drivers/atmel_mxt_ts/2-004a";

// One set of simulated devices serves the whole suite, so chip counters, register contents and
// driver state carry over from one test to the next.
struct World {
    std::string root;
    i2csim::DeviceSet set;
    std::shared_ptr<i2csim::AtmelTouch> chip;
    std::shared_ptr<rukdsim::EvdevSim> input;
    std::shared_ptr<rukdsim::FbSim> fb;
};
World* gW = nullptr;

// The tests send whole requests through the handler and then compare the answer with the chip
// model's own state, so a wrong register address or byte order shows up as a mismatch.
class TouchAtmel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gW = new World;
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rukd-touch-atmel-XXXXXX";
        gW->root = mkdtemp(tmpl);
        const std::string& root = gW->root;
        devio_set_root(root.c_str());
        std::string err;
        ASSERT_TRUE(gW->set.apply("i2c-bus 2", &err)) << err;
        gW->chip = std::make_shared<i2csim::AtmelTouch>(24, 14);
        gW->set.bus(2)->attach(0x4a, gW->chip);
        gW->set.registerAll();
        std::string dev = root + "/sys/devices/i2c-2/2-004a";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + root + "/sys/bus/i2c/drivers/atmel_mxt_ts " + root +
                             "/dev/input " + root + "/dev/graphics")
                                .c_str()));
        // The driver directory holds a link to the device directory, as in real sysfs, so the bus
        // number and address can be found from either path.
        ASSERT_EQ(0, symlink(dev.c_str(), (root + kDev).c_str()));
        for (auto& a : gW->chip->attributes()) devio::registerDevice(kDev + "/" + a.first, a.second);
        gW->input = std::make_shared<rukdsim::EvdevSim>("atmel_mxt_ts");
        gW->input->addCapability(EV_ABS, {ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID, ABS_MT_PRESSURE,
                                          ABS_MT_TOUCH_MAJOR});
        // Turns a touch on the chip model into one multitouch event packet; SYN_REPORT closes it.
        // The lambda holds its own shared pointer to the input node, so it does not reach through
        // gW when it fires.
        gW->chip->setInputFeed([in = gW->input](uint16_t x, uint16_t y) {
            in->report(EV_ABS, ABS_MT_TRACKING_ID, 1);
            in->report(EV_ABS, ABS_MT_POSITION_X, x);
            in->report(EV_ABS, ABS_MT_POSITION_Y, y);
            in->report(EV_ABS, ABS_MT_PRESSURE, 40);
            in->report(EV_ABS, ABS_MT_TOUCH_MAJOR, 4);
            in->report(EV_SYN, SYN_REPORT, 0);
        });
        // The empty file gives the node a directory entry under the root; the registration below
        // supplies its behaviour. The frame buffer is done the same way.
        std::ofstream(root + "/dev/input/event1") << "";
        devio::registerDevice("/dev/input/event1", gW->input);
        rukdsim::FbProfile p;
        p.xres = 540;
        p.yres = 960;
        gW->fb = std::make_shared<rukdsim::FbSim>(root + "/fb.raw", root + "/fb.desc", p);
        std::ofstream(root + "/dev/graphics/fb0") << "";
        devio::registerDevice("/dev/graphics/fb0", gW->fb);
    }
    // Order matters: the attribute names come from the chip, and the root path is needed for the
    // removal, so gW is deleted last.
    static void TearDownTestSuite() {
        for (auto& a : gW->chip->attributes()) devio::unregisterDevice(kDev + "/" + a.first);
        devio::unregisterDevice("/dev/input/event1");
        devio::unregisterDevice("/dev/graphics/fb0");
        gW->set.stop();
        devio_set_root(nullptr);
        // The empty branch consumes the result of system; a directory that can't be removed does
        // not fail the suite.
        if (system(("rm -rf '" + gW->root + "'").c_str()) != 0) {
        }
        delete gW;
        gW = nullptr;
    }
    // Runs one request to its end in the calling thread and returns the answer frame. The first
    // payload byte picks the function, such as 0x00 position, 0x06 self test or 0x0b line test.
    // Result 0x06 means done and 0x87 refused or failed.
    static rukdstation::Frame run(const Bytes& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next(60000);
    }
    static std::string text(const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); }
    // One finger as the kernel driver reports it, with the chip's message behind it.
    static void touch(int x, int y, bool key = false) {
        if (key) {
            gW->chip->keyTouch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        } else {
            gW->chip->touch(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        }
    }
    // Reads a big-endian pair without a bounds check, so callers assert the answer's size first.
    // Bytes 02 1c give 0x021c, which is 540.
    static uint16_t be16(const Bytes& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
};

TEST_F(TouchAtmel, VersionPositionAndDownloadState) {
    rukdstation::Frame f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    std::string v = i2csim::AtmelTouch::kVersionText;
    // The answer is one length byte followed by the version text, with no NUL at the end.
    Bytes want{static_cast<uint8_t>(v.size())};
    want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(want, f.data);

    // No touch within the wait: 0xFFFF, 0xFFFF.
    f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    // Two requests have needed the chip by now, yet its information block was read once: it is
    // kept between requests in this process.
    EXPECT_EQ(1, gW->chip->infoReads());
    EXPECT_TRUE(gW->chip->driverIrq());

    // The touch has to be queued before the request, since run does not return until the handler
    // is finished.
    touch(0x123, 0x2ab);
    f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0x01, 0x23, 0x02, 0xab}), f.data);

    // A softkey first: the answer is the next touch, scaled to the 540 x 960 screen from the
    // controller's ranges 1079 x 1919.
    touch(100, 1950, true);
    // Both values are the ends of the controller's ranges, so they map to the full 540 and 960,
    // sent as 02 1c and 03 c0, and not to 539 and 959.
    touch(1079, 1919);
    f = run({0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0x02, 0x1c, 0x03, 0xc0}), f.data);
    EXPECT_TRUE(gW->chip->driverIrq());

    // Pressure is not the Atmel's.
    f = run({0x01});
    EXPECT_EQ(0x87, f.result);

    // The IC state decides the answer: ACTIVE and APP give 0, BOOTLOADER gives 1, and an error
    // state fails. An overlong driver state fails too, even with an ACTIVE IC state.
    struct Case {
        std::string stat;
        uint8_t result;
        Bytes data;
    } cases[] = {
        {"Driver state is ACTIVE.\nIC state is ACTIVE.\n", 0x06, {0x00}},
        {"Driver state is IDLE.\nIC state is APP.\n", 0x06, {0x00}},
        {"Driver state is REFLASH.\nIC state is BOOTLOADER.\n", 0x06, {0x01}},
        {"Driver state is ACTIVE.\nIC state is ERR_BADAPP.\n", 0x87, {}},
        {"Driver state is SOMETHINGVERYLONGSTATE.\nIC state is ACTIVE.\n", 0x87, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        gW->chip->setDrvStat(c.stat);
        f = run({0x05, 0x02});
        EXPECT_EQ(c.result, f.result) << text(f);
        if (c.result == 0x06) {
            EXPECT_EQ(c.data, f.data);
        } else {
            // Nothing follows the semicolon but the NUL: the refusal carries no further detail.
            EXPECT_EQ("Download failed; " + kNul, text(f));
        }
    }
}

TEST_F(TouchAtmel, SensingValuesAreTheChipsReferencesAndDeltas) {
    rukdstation::Frame f = run({0x03});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    const uint32_t channels = 24 * 14;
    // For 24 x 14 = 336 channels this is 1348 bytes: a 4-byte header, then two bytes of reference
    // and two of delta per channel. The header's second word, 1344, leaves the header itself out.
    ASSERT_EQ(4u + 4 * channels, f.data.size());
    EXPECT_EQ(1, be16(f.data, 0));
    EXPECT_EQ(4 * channels, be16(f.data, 2));
    // The answer holds all references first and then all deltas, not pairs. With 336 channels the
    // delta of channel 0 starts at byte 4 + 672 = 676.
    for (uint32_t ch = 0; ch < channels; ++ch) {
        ASSERT_EQ(gW->chip->reference(ch), be16(f.data, 4 + 2 * ch)) << ch;
        ASSERT_EQ(gW->chip->delta(ch), be16(f.data, 4 + 2 * (channels + ch))) << ch;
    }
    EXPECT_TRUE(gW->chip->driverIrq());
}

// Self test mode persists between requests, so the order here is fixed: a refusal before enabling,
// the tests while enabled, and the disabling request last.
TEST_F(TouchAtmel, SelfTestsLimitsAndRawPage) {
    rukdstation::Frame f = run({0x06, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Please enable self test mode before executing self test" + kNul, text(f));

    f = run({0x06, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << text(f);
    // While self test mode is on, the driver's interrupt stays off; the disabling request at the
    // end of this test turns it on again.
    EXPECT_FALSE(gW->chip->driverIrq());
    uint16_t t7 = gW->chip->address(7);
    EXPECT_EQ((Bytes{0xff, 0xff}), gW->chip->bytes(t7, 2));

    size_t writes = gW->chip->selfTestWrites().size();
    // Returns a copy of the latest self test message. The list must not be empty, so it is called
    // after a request that has succeeded in writing one.
    auto lastWrite = [&] { return gW->chip->selfTestWrites().back(); };
    f = run({0x06, 0x00, 0x02});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(Bytes{0x00}, f.data);
    EXPECT_EQ((Bytes{0x03, 0x01}), lastWrite());

    // A failed test answers the message's vendor bytes with the failure flag.
    gW->chip->setSelfTestResult(0x12, {0x12, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    f = run({0x06, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    // A leading 1 marks the failure, then come the first six of the seven message bytes; the
    // closing 0x06 is left out. The request itself still succeeds with result 0x06.
    EXPECT_EQ((Bytes{0x01, 0x12, 0x01, 0x02, 0x03, 0x04, 0x05}), f.data);
    EXPECT_TRUE(f.flags & 0x04);
    EXPECT_EQ((Bytes{0x03, 0x12}), lastWrite());

    // Signal limits: pairs go out little-endian; an upper below its lower is refused unwritten.
    f = run({0x06, 0x00, 0x04, 0x02, 0x03, 0x00, 0x01, 0x00, 0x12, 0x34, 0x00, 0x10});
    ASSERT_EQ(0x06, f.result) << text(f);
    // After the count 02 the request holds big-endian pairs, upper limit first: 0x0300 over
    // 0x0100, then 0x1234 over 0x0010. Each value is swapped on its way out, so 12 34 becomes 34
    // 12.
    EXPECT_EQ((Bytes{0x03, 0x17, 0x00, 0x03, 0x00, 0x01, 0x34, 0x12, 0x10, 0x00}), lastWrite());
    writes = gW->chip->selfTestWrites().size();
    // The first pair is valid and the second reversed. The whole request is refused, so no partial
    // limit table reaches the chip.
    f = run({0x06, 0x00, 0x04, 0x02, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Self test returned error, err = 0, status = 10; high limit of 0x100 cannot be higher than low limit "
              "of 0x300" +
                  kNul,
              text(f));
    // 64 pairs take 256 bytes, and the two command bytes make 258, over the limit of 255. 63 pairs
    // would come to 254.
    Bytes pairs{0x06, 0x00, 0x04, 64};
    for (int i = 0; i < 64; ++i) pairs.insert(pairs.end(), {0x02, 0x00, 0x01, 0x00});
    f = run(pairs);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("does not fit the 255-byte self test message")) << text(f);
    Bytes block{0x06, 0x00, 0x06};
    // 254 raw bytes plus the two command bytes make 256, one more than fits.
    block.resize(3 + 254, 0x5a);
    f = run(block);
    EXPECT_EQ(0x87, f.result);
    // The count was taken before the reversed pair, so it covers all three refused requests.
    EXPECT_EQ(writes, gW->chip->selfTestWrites().size());

    // The largest raw block that fits, and all tests with a limit table.
    block.resize(3 + 253);
    f = run(block);
    ASSERT_EQ(0x06, f.result) << text(f);
    Bytes msg{0x03, 0x17};
    msg.insert(msg.end(), 253, 0x5a);
    EXPECT_EQ(msg, lastWrite());
    f = run({0x06, 0xff, 0xff, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0x03, 0xfe, 0x00, 0x02, 0x00, 0x01}), lastWrite());

    // Raw page: header, Y x 2 bytes from offset 2, X bytes from 42 and from 82 of the swapped page.
    f = run({0x09, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    // The page's own 18 x 12 layout applies here, not the 24 x 14 matrix. The length is (18 + 12 +
    // 3) * 2 = 66, so the answer has 70 bytes: 10 of header, 24 for Y and twice 18 for X.
    const uint8_t X = 18, Y = 12;
    const uint16_t len = (X + Y + 3) * 2;
    ASSERT_EQ(4u + len, f.data.size());
    EXPECT_EQ(len + 2, be16(f.data, 0));
    EXPECT_EQ((Bytes{0x00, 0x03, 0x00, Y, 0x00, X, 0x00, 0x02}), Bytes(f.data.begin() + 2, f.data.begin() + 10));
    // Flipping the lowest index bit swaps the bytes within each 16-bit word: index 2 reads raw
    // byte 3, and index 3 reads raw byte 2.
    auto swapped = [&](uint32_t i) { return gW->chip->rawByte(i ^ 1); };
    for (uint32_t i = 0; i < 2u * Y; ++i) ASSERT_EQ(swapped(2 + i), f.data[10 + i]) << i;
    for (uint32_t i = 0; i < X; ++i) ASSERT_EQ(swapped(42 + i), f.data[10 + 2 * Y + i]) << i;
    for (uint32_t i = 0; i < X; ++i) ASSERT_EQ(swapped(82 + i), f.data[10 + 2 * Y + X + i]) << i;
    f = run({0x09, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("read_raw_data returned error, err = 0, status = 10; The data type 0x00 is not supported" + kNul, text(f));

    f = run({0x06, 0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_TRUE(gW->chip->driverIrq());
}

TEST_F(TouchAtmel, ResetRebuildsAndResetLine) {
    // Earlier tests may already have read the block, so the checks below compare with this
    // starting value. The reset counts are absolute and rely on no earlier test having reset the
    // chip.
    int infoReads = gW->chip->infoReads();
    rukdstation::Frame f = run({0x07});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(1, gW->chip->resets());
    // The table is read again from the chip, the information block is not.
    EXPECT_EQ(infoReads, gW->chip->infoReads());
    uint16_t t100 = gW->chip->address(100);

    f = run({0x0b, 0x02});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(2, gW->chip->resets());
    // The line test is judged by this byte: it is set to 5 before the line is pulled, and a real
    // reset brings back 10.
    EXPECT_EQ(Bytes{10}, gW->chip->bytes(t100 + 6, 1));

    // Without the line the chip keeps the NUMTCH written before the reset.
    gW->chip->setResetLineCut(true);
    f = run({0x0b, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("Failed to test TOUCH reset line.")) << text(f);
    EXPECT_EQ(Bytes{5}, gW->chip->bytes(t100 + 6, 1));
    gW->chip->setResetLineCut(false);

    f = run({0x0b, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("This line type 0x03 is not supported")) << text(f);
    // Neither the resets nor the failed line tests caused the information block to be read again.
    EXPECT_EQ(infoReads, gW->chip->infoReads());
}

}  // namespace
