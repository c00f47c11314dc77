// TOUCH_SCREEN on the Cypress generation-4 (TMA884) model with its bootloader at address + 2,
// in process.
#include <gtest/gtest.h>

#include "drivers/tc_rdwr_i2c_drv.h"
#include "touch_test_util.h"
#include "util/tc_util_touch_cypress.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kNul(1, '\0');

// One root and one model serve the whole suite, so state carries from test to test. The first test
// expects a reset count of 1 from the probe and the second relies on the operating mode that the
// position read leaves behind, which makes the order of the tests matter.
TouchRoot* gRoot = nullptr;
std::shared_ptr<i2csim::CypressTouch4> gChip;

class TouchCypress4 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gRoot = new TouchRoot;
        ASSERT_TRUE(gRoot->make(4));
        gChip = std::make_shared<i2csim::CypressTouch4>(20, 30);
        gRoot->set.bus(4)->attach(0x24, gChip);
        gRoot->set.bus(4)->attach(0x26, gChip->bootloader());
        gRoot->set.registerAll();
        ASSERT_TRUE(gRoot->bind("cyttsp4-i2c", 4, 0x24, gChip->attributes()));
    }
    static void TearDownTestSuite() {
        gRoot->remove();
        delete gRoot;
        gChip.reset();
    }
    static rukdstation::Frame run(const Bytes& p) { return TouchRoot::run(p); }
    static std::string text(const rukdstation::Frame& f) { return TouchRoot::text(f); }
};

TEST_F(TouchCypress4, ProbeResetsThenPosition) {
    rukdstation::Frame f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    // The probe restarted the controller through its bootloader.
    EXPECT_EQ(1, gChip->resets());
    gChip->touch(0x321, 0x1ab);
    f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    // Each coordinate comes back as two bytes, high byte first: 0x321 gives 03 21 and 0x1ab gives
    // 01 ab. Four 0xff bytes, as above, stand for no touch.
    EXPECT_EQ((Bytes{0x03, 0x21, 0x01, 0xab}), f.data);
    gChip->release();
    EXPECT_TRUE(gChip->driverIrq());
}

TEST_F(TouchCypress4, CommandCompletesOnTheLastRead) {
    // Operating mode after the position read: a get-parameter command.
    auto command = [] {
        // The parameter number 0x11 goes to register 3 before the command goes to register 2,
        // since the second write starts the command. A failed assertion here returns from the
        // lambda and not from the test.
        int status = 0;
        const uint8_t sel[2] = {0x03, 0x11}, cmd[2] = {0x02, 0x02};
        ASSERT_EQ(0, TC_CMN_DRV_RDWR_I2C_write(4, 0x24, 2, sel, &status));
        ASSERT_EQ(0, TC_CMN_DRV_RDWR_I2C_write(4, 0x24, 2, cmd, &status));
    };
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    // The two runs sit on either side of the polling limit: completion on read 101 is still
    // accepted, while 102 ends the wait with an error text.
    gChip->setCompleteAfter(101);
    command();
    EXPECT_EQ(0, CYTTSP4_wait_cmd(&slot));
    gChip->setCompleteAfter(102);
    command();
    EXPECT_EQ(-1, CYTTSP4_wait_cmd(&slot));
    char text[256];
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
    EXPECT_STREQ("Reached max number of retries: 101", text);
    // The model outlives this test, so a completion count within the limit is put back for the
    // ones that follow.
    gChip->setCompleteAfter(3);
}

TEST_F(TouchCypress4, BaselinesThroughShortRetrievals) {
    struct Case {
        uint8_t tx, rx;
    } cases[] = {{20, 30}, {30, 30}};  // 600 nodes; 900, of which 828 are read
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tx) + "x" + std::to_string(c.rx));
        gChip->setLines(c.tx, c.rx);
        rukdstation::Frame f = run({0x03});
        ASSERT_EQ(0x06, f.result) << text(f);
        uint32_t nodes = uint32_t{c.tx} * c.rx;
        // The reply has 6 header bytes, 3 bytes ahead of the baselines and 2 per node: 1209 bytes
        // for 20x30 and 1809 for 30x30.
        ASSERT_EQ(6u + nodes * 2 + 3, f.data.size());
        EXPECT_EQ(4, TouchRoot::be16(f.data, 0));
        EXPECT_EQ(c.tx, TouchRoot::be16(f.data, 2));
        EXPECT_EQ(c.rx, TouchRoot::be16(f.data, 4));
        Bytes want{gChip->idacRange(), gChip->idacValue(), 2};
        for (uint32_t i = 0; i < std::min(nodes, 828u); ++i) {
            Bytes b = i2csim::CypressTouch4::baselineBytes(i);
            want.insert(want.end(), b.begin(), b.end());
        }
        // The reply keeps its full size for a panel of more than 828 nodes. With 900 nodes, the
        // last 72 are not read and must come back as zeroes.
        want.resize(nodes * 2 + 3, 0);
        EXPECT_EQ(want, Bytes(f.data.begin() + 6, f.data.end()));
        // The scan ran with parameter 0x11 at 18; the backup is back.
        EXPECT_EQ(0x0010, gChip->param(0x11));
    }
}

// The shorts test's 126 bytes from the pin vectors, for a panel that reads back `r` given what
// the packet drove.
const uint8_t kM[9] = {0x3C, 0xFF, 0xFF, 0x3C, 0xFF, 0xFF, 0xFF, 0xFC, 0x3F};
const uint8_t kH[6][9] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFC, 0x3F}, {0x00, 0x00, 0x0F, 0x3C, 0xFF, 0x00, 0x00, 0xFC, 0x3F},
    {0x00, 0x0F, 0xF0, 0x0C, 0xFF, 0x00, 0xFF, 0x00, 0x3F}, {0x00, 0xF0, 0xF0, 0x3C, 0x0F, 0x0F, 0x0F, 0x0C, 0x0F},
    {0x0C, 0x33, 0x33, 0x0C, 0x33, 0x33, 0x33, 0x30, 0x33}, {0x14, 0x55, 0x55, 0x14, 0x55, 0x55, 0x55, 0x54, 0x15},
};

// Builds the record in the order 9 + 9 + 54 + 54 = 126 bytes, where a set bit marks a pin that
// read back differently from what was driven. The short is modelled by clearing the forcedLow bits
// in byte shortByte; -1 matches no byte and so gives a panel without shorts.
Bytes expectedShorts(int shortByte, uint8_t forcedLow) {
    auto readBack = [&](const uint8_t* driven, int j) {
        uint8_t v = driven[j];
        if (j == shortByte) v = static_cast<uint8_t>(v & ~forcedLow);
        return v;
    };
    uint8_t zero[9] = {0};
    Bytes out;
    // Here the pins in kM are driven high and those that read low are kept. With byte 1 and
    // forcedLow 0x04, 0xFF reads back as 0xFB, so the second output byte is 0x04.
    for (int j = 0; j < 9; ++j) out.push_back(static_cast<uint8_t>(kM[j] & ~readBack(kM, j)));
    // The opposite case, with nothing driven high: a pin that reads high would show. A pin forced
    // low leaves these 9 bytes at zero.
    for (int j = 0; j < 9; ++j) out.push_back(static_cast<uint8_t>(readBack(zero, j) & kM[j]));
    // The exclusive or leaves the bits that changed on the way. For a low short on bit 0x04 of
    // byte 1, rows 2 (0x0F) and 5 (0x55) drive that bit high and report 0x04; the other rows drive
    // it low and report zero.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 9; ++j) out.push_back(static_cast<uint8_t>((readBack(kH[i], j) & kM[j]) ^ kH[i][j]));
    for (int i = 0; i < 6; ++i) {
        uint8_t l[9];
        // The complement of the row within kM, so that a pin driven low in the previous pass is
        // driven high in this one. The same short now shows in rows 0, 1, 3 and 4, the ones that
        // missed it before.
        for (int j = 0; j < 9; ++j) l[j] = static_cast<uint8_t>(kM[j] & ~kH[i][j]);
        for (int j = 0; j < 9; ++j) out.push_back(static_cast<uint8_t>((readBack(l, j) & kM[j]) ^ l[j]));
    }
    return out;
}

TEST_F(TouchCypress4, ShortsTest) {
    rukdstation::Frame f = run({0x06, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << text(f);
    // Entering self-test mode leaves the driver's interrupt disabled between requests, unlike a
    // position read, which restores it before it ends.
    EXPECT_FALSE(gChip->driverIrq());
    f = run({0x06, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(Bytes{0x00}, f.data);
    // Ties the helper to the passing case: without a short its 126 bytes must be zero, which needs
    // the kH rows to stay within the pins of kM.
    EXPECT_EQ(Bytes(126, 0), expectedShorts(-1, 0));
    std::vector<Bytes> packets = gChip->testPackets();
    ASSERT_EQ(14u, packets.size());
    // Shorts-Low: the header, then Z, M+2, Z+3, M.
    Bytes low{0x03, 0x00, 0x00, 0x00, 0x27, 0x02, 0x01, 0x09, 0x32};
    low.insert(low.end(), 9, 0x00);
    Bytes m2(kM, kM + 9), z3(9, 0);
    // Byte 7 of kM is 0xFC, with its two low bits clear. M+2 sets one of them, giving 0xFE, and
    // Z+3 sets both in an otherwise zero vector, giving 0x03. The packet is then 9 header bytes
    // plus four vectors of 9, or 45 bytes.
    m2[7] |= 0x02;
    z3[7] |= 0x03;
    low.insert(low.end(), m2.begin(), m2.end());
    low.insert(low.end(), z3.begin(), z3.end());
    low.insert(low.end(), kM, kM + 9);
    EXPECT_EQ(low, packets[0]);
    EXPECT_EQ(82u, packets[13].size());

    // Pin 2 of the second byte shorted to ground.
    gChip->setShort(1, 0x00, 0x04);
    f = run({0x06, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    // A failed test is still a successful request: the data starts with 0x01 instead of 0x00, the
    // 126-byte record follows, and flag 0x04 is set.
    Bytes want{0x01};
    Bytes shorts = expectedShorts(1, 0x04);
    want.insert(want.end(), shorts.begin(), shorts.end());
    EXPECT_EQ(want, f.data);
    EXPECT_TRUE(f.flags & 0x04);
    gChip->setShort(1, 0, 0);

    f = run({0x06, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Self test returned error, err = 0, status = 10; CYTTSP4 does not support this self test" + kNul, text(f));

    // A command that never completes ends the first test with its step's text and its own.
    gChip->setCompleteAfter(1000);
    f = run({0x06, 0x00, 0x03});
    EXPECT_EQ(0x87, f.result);
    // The texts run from the innermost cause outwards: the expired wait, the step that issued the
    // command, then the test. The closing NUL is part of the data, hence kNul.
    EXPECT_EQ("Self test returned error, err = 0, status = 10; Reached max number of retries: 101; Failed to Load Test "
              "Data command in Shorts-Low Test; Failed to run Shorts-Low test" +
                  kNul,
              text(f));
    // Restored before the request to leave self-test mode, so that it meets a controller that
    // completes in time.
    gChip->setCompleteAfter(3);

    // Earlier requests reset the controller too, so the reset on leaving is measured from a count
    // taken just before it.
    int resets = gChip->resets();
    f = run({0x06, 0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(resets + 1, gChip->resets());
}

}  // namespace
