// TOUCH_SCREEN on the Cypress generation-3 model, in process.
#include <gtest/gtest.h>

#include "touch_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kNul(1, '\0');

TouchRoot* gRoot = nullptr;
std::shared_ptr<i2csim::CypressTouch3> gChip;

class TouchCypress3 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A key of this deployment's bootloader, read by the daemon and the model alike.
        setenv("RUKD_CYTTSP3_BL_KEY", "a1b2c3d4e5f60718", 1);
        gRoot = new TouchRoot;
        ASSERT_TRUE(gRoot->make(3));
        gChip = std::make_shared<i2csim::CypressTouch3>(10, 20);
        gRoot->set.bus(3)->attach(0x24, gChip);
        gRoot->set.registerAll();
        ASSERT_TRUE(gRoot->bind("cyttsp3-i2c", 3, 0x24, gChip->attributes()));
    }
    static void TearDownTestSuite() {
        gRoot->remove();
        delete gRoot;
        gChip.reset();
    }
    static rukdstation::Frame run(const Bytes& p) { return TouchRoot::run(p); }
    static std::string text(const rukdstation::Frame& f) { return TouchRoot::text(f); }
};

TEST_F(TouchCypress3, Position) {
    rukdstation::Frame f = run({0x00, 0x00});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0xff, 0xff, 0xff, 0xff}), f.data);
    gChip->touch(0x123, 0x2ab);
    f = run({0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_EQ((Bytes{0x01, 0x23, 0x02, 0xab}), f.data);
    gChip->release();
    EXPECT_TRUE(gChip->driverIrq());
}

// The record as the controller's frames give it: local then global IDAC bytes, cut at
// (third x TX + 120) x 2, then the baselines, all within 2 x (TX x third + TX x RX) bytes.
Bytes expectedRecord(uint32_t tx, uint32_t rx, uint32_t c) {
    uint32_t nodes = tx * rx;
    uint32_t n = nodes < 240 ? nodes + 7 : 247;
    Bytes idac;
    for (uint32_t i = 0; i < n - 7; ++i) idac.push_back(i2csim::CypressTouch3::localIdac(i));
    uint32_t global = std::min(2 * c, n - 8);
    for (uint32_t i = 0; i < global; ++i) idac.push_back(i2csim::CypressTouch3::globalIdac(i));
    uint32_t third = c / tx;
    idac.resize(std::min<size_t>(idac.size(), (third * tx + 120) * 2));
    Bytes rec = idac;
    uint32_t m = std::min(nodes, 240u);
    for (uint32_t i = 0; i < m; ++i) rec.push_back(i2csim::CypressTouch3::baseline(i));
    rec.resize(2 * (tx * third + tx * rx), 0);
    return rec;
}

TEST_F(TouchCypress3, SensingRecordsByPanelSize) {
    struct Case {
        uint8_t tx, rx, global;
    } cases[] = {
        {10, 20, 25},   // 200 nodes, a global count that is not a multiple of TX
        {12, 20, 30},   // 240 nodes: 247-byte frames
        {16, 16, 40},   // 256 nodes
        {10, 10, 200},  // a global count past the frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tx) + "x" + std::to_string(c.rx));
        gChip->setLines(c.tx, c.rx);
        gChip->setGlobalCount(c.global);
        rukdstation::Frame f = run({0x03});
        ASSERT_EQ(0x06, f.result) << text(f);
        ASSERT_GE(f.data.size(), 8u);
        EXPECT_EQ(5, TouchRoot::be16(f.data, 0));
        EXPECT_EQ(c.tx, TouchRoot::be16(f.data, 2));
        EXPECT_EQ(c.rx, TouchRoot::be16(f.data, 4));
        EXPECT_EQ(c.global / c.tx, TouchRoot::be16(f.data, 6));
        EXPECT_EQ(expectedRecord(c.tx, c.rx, c.global), Bytes(f.data.begin() + 8, f.data.end()));
        EXPECT_TRUE(gChip->driverIrq());
    }
}

TEST_F(TouchCypress3, PinFaultAndSoftReset) {
    rukdstation::Frame f = run({0x06, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << text(f);
    f = run({0x06, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ(Bytes{0x00}, f.data);

    gChip->setPinFault({0x02, 0x10, 0x00});
    f = run({0x06, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_EQ((Bytes{0x01, 0x02, 0x10, 0x00}), f.data);
    EXPECT_TRUE(f.flags & 0x04);
    gChip->setPinFault({0, 0, 0});
    EXPECT_TRUE(gChip->driverIrq());

    // The soft reset leaves the controller in its bootloader; the key takes it out.
    int recal = gChip->recalibrations();
    f = run({0x06, 0x00, 0x05});
    ASSERT_EQ(0x06, f.result) << text(f);
    EXPECT_FALSE(gChip->inBootloader());
    EXPECT_EQ(recal + 1, gChip->recalibrations());
    EXPECT_TRUE(gChip->driverIrq());

    f = run({0x06, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Self test returned error, err = 0, status = 10; CYTTSP3 does not support this self test" + kNul, text(f));
    f = run({0x06, 0x00, 0x00});
    EXPECT_EQ(0x06, f.result) << text(f);

    // Operations the family does not serve.
    f = run({0x08, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f).find("This test is not supported")) << text(f);
}

}  // namespace
