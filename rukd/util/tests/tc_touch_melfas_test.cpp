// TOUCH_SCREEN on the Melfas controller model, in process.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <sim/i2c_sim.h>
#include <sim/touch_chips.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

class TouchMelfas : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-touch-mlfs-XXXXXX";
        mRoot = mkdtemp(tmpl);
        devio_set_root(mRoot.c_str());
        std::string err;
        ASSERT_TRUE(mSet.apply("i2c-bus 2", &err)) << err;
        mChip = std::make_shared<i2csim::MelfasTouch>();
        mSet.bus(2)->attach(0x48, mChip);
        mSet.registerAll();
        std::string dev = mRoot + "/sys/devices/2-0048";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + mRoot + "/sys/bus/i2c/drivers/melfas-ts").c_str()));
        ASSERT_EQ(0, symlink(dev.c_str(), (mRoot + "/sys/bus/i2c/drivers/melfas-ts/2-0048").c_str()));
        std::ofstream(dev + "/hw_irqstat") << "LOW\n";
        std::ofstream(dev + "/irq_enabled") << "1";
        // Starts at 0 so that the 1 found at the end of the test can be put down to the reset
        // request.
        std::ofstream(dev + "/hw_reset") << "0";
    }
    void TearDown() override {
        mSet.stop();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + mRoot + "'").c_str()) != 0) {
        }
    }
    rukdstation::Frame run(const Bytes& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next(60000);
    }
    static std::string text(const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); }
    std::string readFile(const std::string& rel) {
        std::ifstream in(mRoot + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mRoot;
    i2csim::DeviceSet mSet;
    std::shared_ptr<i2csim::MelfasTouch> mChip;
};

const std::string kNul(1, '\0');

// The steps form one sequence because self-test mode outlives a request: each run uses a new pair,
// yet the mode set by one still governs the next. Moving a step across the enter or leave request
// changes its expected answer.
TEST_F(TouchMelfas, PositionVersionSelfTestRawAndReset) {
    rukdstation::Frame f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    // The version reply starts with its own length, 6, followed by the six version bytes.
    Bytes want{6};
    want.insert(want.end(), i2csim::MelfasTouch::kVersion, i2csim::MelfasTouch::kVersion + 6);
    EXPECT_EQ(want, f.data);

    // Raw data before self-test mode is refused.
    f = run({0x09, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("read_raw_data returned error, err = 0, status = 10; Please enter self test mode before this test." + kNul,
              text(f));

    // Only events that are not touches: no touch seen.
    mChip->noise();
    f = run({0x00, 0x00});
    EXPECT_EQ(0x06, f.result);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    // A touch queued behind other events must still be found, so the position read has to skip
    // what is not a touch.
    mChip->noise();
    mChip->touch(0x123, 0x2ab, 9);
    f = run({0x00, 0x01});
    EXPECT_EQ(0x06, f.result);
    EXPECT_EQ((Bytes{0x01, 0x23, 0x02, 0xab}), f.data);
    // The third argument is the value that action 1 returns, as two bytes with the high one first:
    // 0x37 gives 00 37.
    mChip->touch(0x10, 0x20, 0x37);
    f = run({0x01});
    EXPECT_EQ(0x06, f.result);
    EXPECT_EQ((Bytes{0x00, 0x37}), f.data);
    EXPECT_EQ("1", readFile("/sys/devices/2-0048/irq_enabled"));

    // Self-test mode: only actions 6 and 9 are served.
    f = run({0x06, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << text(f);
    // The interrupt stays off after the reply, until the request to leave the mode turns it on
    // again.
    EXPECT_EQ("0", readFile("/sys/devices/2-0048/irq_enabled"));
    f = run({0x00, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("In self test mode, please disable self test mode before issuing touch screen commands" + kNul, text(f));
    f = run({0x06, 0x00, 0x07});
    // A request with bad arguments is answered with 0x85. Action 2 below is well formed but not
    // served by this family, and gets 0x87.
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Invalid self test action 7 " + kNul, text(f));
    f = run({0x06, 0x00, 0x04, 0x00});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Number of touch objects cannot be 0" + kNul, text(f));
    f = run({0x06, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Self test returned error, err = 3, status = 0; This test is not supported" + kNul, text(f));

    // All three blocks: 734 + 734 + 370 bytes, 2-byte elements turned big-endian.
    f = run({0x09, 0xff});
    ASSERT_EQ(0x06, f.result) << text(f);
    // A block is a 6-byte header plus 14 x 26 elements: 6 + 364 x 2 = 734 bytes, or 6 + 364 = 370
    // with 1-byte elements.
    ASSERT_EQ(4u + 734 + 734 + 370, f.data.size());
    // The length 0x0730 is 1840: the 1838 bytes of the blocks plus the two bytes 00 ff that follow
    // the length itself.
    EXPECT_EQ((Bytes{0x07, 0x30, 0x00, 0xff}), Bytes(f.data.begin(), f.data.begin() + 4));
    struct Block {
        size_t at;
        uint8_t cmd, elem;
    } blocks[] = {{4, 0x44, 2}, {4 + 734, 0x42, 2}, {4 + 734 + 734, 0x46, 1}};
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.cmd);
        // The block header holds three big-endian values: 14 rows, 26 columns and the element size
        // in bytes.
        EXPECT_EQ((Bytes{0x00, 0x0e, 0x00, 0x1a, 0x00, b.elem}), Bytes(f.data.begin() + b.at, f.data.begin() + b.at + 6));
        // The four corners are enough to catch swapped rows and columns or a wrong stride.
        for (uint8_t r : {0, 13}) {
            for (uint8_t c : {0, 25}) {
                // Elements lie row by row after the header. For row 13, column 25 of a 2-byte
                // block the offset is 6 + 363 x 2 = 732, so the element ends on the block's last
                // byte, 733.
                size_t at = b.at + 6 + (r * 26 + c) * b.elem;
                uint16_t v = b.elem == 2 ? static_cast<uint16_t>(f.data[at] << 8 | f.data[at + 1]) : f.data[at];
                EXPECT_EQ(i2csim::MelfasTouch::element(b.cmd, r, c), v);
            }
        }
    }
    f = run({0x09, 0x01});
    ASSERT_EQ(0x06, f.result);
    EXPECT_EQ(4u + 734, f.data.size());

    // Leaving self-test mode has to come before the reset request, since action 7 is not served
    // while the mode is on.
    f = run({0x06, 0x00, 0x00});
    EXPECT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ("1", readFile("/sys/devices/2-0048/irq_enabled"));
    f = run({0x07});
    EXPECT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ("1", readFile("/sys/devices/2-0048/hw_reset"));
}

}  // namespace
