// TOUCH_SCREEN collect on the LG controller model, in process.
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

class TouchLg : public ::testing::Test {
protected:
    // Builds a fresh bus, model and sysfs tree for each test. The driver directory links to
    // 3-0048, that is bus 3 and address 0x48, matching where the model is attached. The attributes
    // are plain files, so what the daemon writes can be read back.
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-touch-lg-XXXXXX";
        mRoot = mkdtemp(tmpl);
        devio_set_root(mRoot.c_str());
        std::string err;
        ASSERT_TRUE(mSet.apply("i2c-bus 3", &err)) << err;
        mChip = std::make_shared<i2csim::LgTouch>(2, 3, 4);
        mSet.bus(3)->attach(0x48, mChip);
        mSet.registerAll();
        std::string dev = mRoot + "/sys/devices/3-0048";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + mRoot + "/sys/bus/i2c/drivers/aps_ts").c_str()));
        ASSERT_EQ(0, symlink(dev.c_str(), (mRoot + "/sys/bus/i2c/drivers/aps_ts/3-0048").c_str()));
        std::ofstream(dev + "/hw_irqstat") << "Low\n";
        std::ofstream(dev + "/drv_irq") << "1";
    }
    void TearDown() override {
        // The simulated devices stop while their root is still set, and the tree is deleted last.
        // A failed delete does not fail the test.
        mSet.stop();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + mRoot + "'").c_str()) != 0) {
        }
    }
    // Calls the handler directly on the test's thread with a request bound to the daemon end of
    // the pair, then reads the reply frame from that pair.
    rukdstation::Frame run(const std::vector<uint8_t>& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next();
    }
    std::string readFile(const std::string& rel) {
        std::ifstream in(mRoot + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mRoot;
    i2csim::DeviceSet mSet;
    std::shared_ptr<i2csim::LgTouch> mChip;
};

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST_F(TouchLg, CollectFillsCutsAndRefuses) {
    // Three columns of 4 bytes in a 16-byte buffer: the rest is zero-filled.
    rukdstation::Frame f = run({0x0a, 0x01, 0x01, 0x00, 0x00, 0x10});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    std::vector<uint8_t> want = concat({mChip->column(1, 0), mChip->column(1, 1), mChip->column(1, 2)});
    want.resize(16, 0);
    EXPECT_EQ(want, f.data);
    // The command 0x44 appears three times, once for each of the three columns, and the bytes
    // around it must keep their order as well.
    EXPECT_EQ((std::vector<uint8_t>{0x40, 0x41, 0x44, 0x44, 0x44, 0x6F}), mChip->commands());
    EXPECT_EQ("1", readFile("/sys/devices/3-0048/drv_irq"));

    // Two reports of 3 bytes: the report of type 0 is cut at the total.
    f = run({0x0a, 0x02, 0x00, 0x00, 0x00, 0x03, 0x05, 0x05, 0x00, 0x03});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    want = concat({mChip->column(0, 0), mChip->column(0, 1)});
    // The total is 3 + 3 = 6 bytes. Two columns of type 0 supply 8, cut to 6, so the first report
    // runs on past its own 3 bytes and the second entry, type 5, adds no data and raises no error.
    want.resize(6);
    EXPECT_EQ(want, f.data);

    // Type 2 in the first entry is refused by the operation itself, which reports err 0 and status
    // 10. An operation the family lacks, as below, reports err 3 and status 0.
    f = run({0x0a, 0x01, 0x02, 0x00, 0x00, 0x04});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("collect_data returned error, err = 0, status = 10; Invalid report type" + std::string(1, '\0'),
              std::string(f.data.begin(), f.data.end()));
    // LG fills only the collect slot.
    f = run({0x08, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Driver returned error, err = 3, status = 0; This test is not supported" + std::string(1, '\0'),
              std::string(f.data.begin(), f.data.end()));
}

}  // namespace
