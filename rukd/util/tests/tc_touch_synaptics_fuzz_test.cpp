// The Synaptics family against a controller answering seeded random bytes (run under ASan and
// UBSan in the dev build): descriptors, PSR flags, F54 queries and sizes as the chip gives them.
// Then a PDT longer than its table.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sim/i2c_sim.h>
#include <sim/touch_synaptics.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/tc_handlers.h"
#include "engine/tc_log.h"
#include "engine/tests/rukd_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Random answers; the page-select register mostly echoes the page written and descriptors
// mostly name a function the family uses, so the scans and the F54 tables get on.
class RandomRmi : public i2csim::Chip {
public:
    // The seed fixes the sequence of answers, so a failing run can be repeated as long as the
    // transfers come in the same order.
    explicit RandomRmi(uint32_t seed) : mRng(seed) {}
    int write(const uint8_t* data, size_t n) override {
        std::lock_guard<std::mutex> g(mLock);
        // About one write in 500 fails before any state changes, so the register pointer and the
        // page stay as the last good write left them.
        if (pick(500) == 0) return -EIO;
        if (n) mPointer = data[0];
        if (n > 1 && data[0] == 0xFF) mPage = data[1];
        return 0;
    }
    int read(uint8_t* buf, size_t n) override {
        std::lock_guard<std::mutex> g(mLock);
        if (pick(500) == 0) return -EIO;
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(pick(256));
        // Nine reads in ten of the page register return the page last written; the tenth keeps its
        // random byte, which exercises a page select that does not verify.
        if (mPointer == 0xFF && n && pick(10)) buf[0] = mPage;
        static const uint8_t kFns[] = {0x01, 0x54, 0x12, 0x34, 0x00, 0x00};
        // Three in four 6-byte reads in this address range get a listed function number in byte 5.
        // Zero stands twice among the six entries, so a third of those picks give function 0,
        // which marks the end of a page's descriptors in RMI4.
        if (n == 6 && mPointer >= 0x0B && mPointer <= 0xE9 && pick(4)) buf[5] = kFns[pick(sizeof kFns)];
        return 0;
    }

private:
    // Both bounds are inclusive, hence n - 1; n must be at least 1, since 0 would wrap to the
    // largest unsigned. The caller already holds mLock, which is not recursive, so it is not taken
    // here.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(mRng); }
    std::mutex mLock;
    std::mt19937 mRng;
    uint8_t mPointer = 0, mPage = 0;
};

class SynapticsFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-touch-synfuzz-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // Both variables must be set before the reload that applies them; the test later counts
        // debug-priority lines.
        setenv("TANSY_LOG_LEVEL", "D", 1);
        setenv("TANSY_LOG_FILE", (mRoot + "/rukd.log").c_str(), 1);
        android::log_reload_settings();
        tc_debug_level_gate = TC_LOG_LEVEL_INFO;
        devio_set_root(mRoot.c_str());
        std::string err;
        ASSERT_TRUE(mSet.apply("i2c-bus 4", &err)) << err;
        mSet.registerAll();
        std::string dev = mRoot + "/sys/devices/4-0020";
        ASSERT_EQ(0, system(("mkdir -p " + dev + " " + mRoot + "/sys/bus/i2c/drivers/synaptics_dsx_i2c").c_str()));
        // The link name carries bus 4 and address 0x20, the same place where the test attaches its
        // chips.
        ASSERT_EQ(0, symlink(dev.c_str(), (mRoot + "/sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020").c_str()));
        // These are ordinary files, not simulated attributes, so their content does not follow the
        // chip.
        for (const char* f : {"drv_irq", "reset", "hw_irqstat"}) std::ofstream(dev + "/" + f) << "Low\n";
    }
    void TearDown() override {
        mSet.stop();
        devio_set_root(nullptr);
        if (system(("rm -rf '" + mRoot + "'").c_str()) != 0) {
        }
    }
    static rukdstation::Frame run(const Bytes& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0c19, payload);
        TC_TOUCH_SCREEN_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next(60000);
    }
    std::string mRoot;
    i2csim::DeviceSet mSet;
};

TEST_F(SynapticsFuzz, RandomControllerThenLongPdt) {
    mSet.bus(4)->attach(0x20, std::make_shared<RandomRmi>(0x5173));
    // Requests draw from their own generator, so their sequence does not depend on how many bytes
    // the chip has handed out.
    std::mt19937 rng(0x173);
    auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    int answered = 0;
    android::LogCapture fuzzLog;
    for (int i = 0; i < 150; ++i) {
        Bytes req;
        switch (pick(5)) {
            case 0: req = {0x08, 0x00}; break;
            case 1: req = {0x0b, static_cast<uint8_t>(pick(2) ? 1 : 2)}; break;
            case 2: req = {0x04, static_cast<uint8_t>(pick(2))}; break;
            case 3: if (pick(8) == 0) req = {0x07}; else req = {0x08, 0x00}; break;
            default: {
                uint8_t n = static_cast<uint8_t>(1 + pick(3));
                req = {0x0a, n};
                for (uint8_t k = 0; k < n; ++k) {
                    // Sizes reach 2599 while the daemon refuses 2500 and more, so about one report
                    // in 26 is over the limit.
                    uint16_t size = static_cast<uint16_t>(pick(2600));
                    // Each report takes four bytes: type, mode, then the size high byte first, so
                    // 2499 goes out as 0x09, 0xC3.
                    req.insert(req.end(), {static_cast<uint8_t>(pick(30)), static_cast<uint8_t>(pick(2)),
                                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
                }
            }
        }
        rukdstation::Frame f = run(req);
        ASSERT_EQ(0x0c19, f.op) << "no answer to request " << i;
        // A refusal is as good as a success here; what counts is a well-formed answer to every
        // request.
        ASSERT_TRUE(f.result == 0x06 || f.result == 0x85 || f.result == 0x87) << rukdstation::describe(f);
        answered += f.result == 0x06;
        if (f.result == 0x06 && req[0] == 0x0a) {
            size_t total = 0;
            // Entries start after the opcode and the count. For {0x0a, 1, 20, 0, 0x01, 0x02} only
            // k = 2 fits, adding 0x0102 = 258.
            for (size_t k = 2; k + 3 < req.size(); k += 4) total += req[k + 2] << 8 | req[k + 3];
            EXPECT_EQ(total, f.data.size());
        }
    }
    // Without this the loop could pass with every request refused.
    EXPECT_GT(answered, 0);
    // The scans got as far as the F54 tables and reports on the random answers.
    EXPECT_GT(fuzzLog.count(nullptr, "F54 Ctrl Table has"), 0u);
    EXPECT_GT(fuzzLog.count(nullptr, "Appended"), 0u);

    // Seventeen functions on page 0: the table keeps the first 12, so F54 on page 1 is not among
    // them; F01 still is.
    i2csim::SynapticsTouch::Profile p;
    // The 14 come on top of the model's own F34, F01 and F12 on that page.
    p.extraPage0Functions = 14;
    auto chip = std::make_shared<i2csim::SynapticsTouch>(p);
    mSet.bus(4)->attach(0x20, chip);
    android::LogCapture log;
    // The reset makes the daemon rebuild its PDT from the new chip; otherwise it would go on with
    // the table read from the random one.
    rukdstation::Frame f = run({0x07});
    ASSERT_EQ(0x06, f.result) << rukdstation::describe(f);
    EXPECT_TRUE(log.contains(nullptr, "PDT has numbers: function  12, interrupts 24"));
    f = run({0x08, 0x00});
    ASSERT_EQ(0x06, f.result);
    EXPECT_EQ((Bytes{1, 0x2C}), f.data);
    // A well-formed request for 4 bytes of report 20, so the refusal comes from the missing F54
    // descriptor alone.
    f = run({0x0a, 0x01, 20, 0x00, 0x00, 0x04});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos,
              std::string(f.data.begin(), f.data.end()).find("Not find Fnc Descriptor for fnc_number 0x54."));
}

}  // namespace
