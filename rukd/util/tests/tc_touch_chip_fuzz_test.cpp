// One touch family (TOUCH_FUZZ_FAMILY: 0 Atmel, 3 Cypress generation 3, 4 generation 4) against a
// controller answering seeded random bytes, every action in turn (run under ASan and UBSan in the
// dev build): information blocks, object tables, page headers, frame counts and sizes as the chip
// gives them.
#include <gtest/gtest.h>

#include <random>

#include "touch_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Random answers, with the registers a family polls mostly answering as a working chip would,
// so that the operations get past their waits.
class RandomTouch : public i2csim::Chip {
public:
    explicit RandomTouch(uint32_t seed) : mRng(seed) {}
    void reseed(uint32_t seed) {
        std::lock_guard<std::mutex> g(mLock);
        mRng.seed(seed);
    }
    int write(const uint8_t* data, size_t n) override {
        std::lock_guard<std::mutex> g(mLock);
        if (pick(500) == 0) return -EIO;
        if (n) mPointer = data[0];
        if (n > 1) mAddress = static_cast<uint16_t>(data[0] | data[1] << 8);
        return 0;
    }
    int read(uint8_t* buf, size_t n) override {
        std::lock_guard<std::mutex> g(mLock);
        if (pick(500) == 0) return -EIO;
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(pick(256));
        if (TOUCH_FUZZ_FAMILY == 4 && n && pick(4)) {
            if (mPointer == 0) buf[0] = 0x00;                                  // operating mode
            if (mPointer == 2) buf[0] = static_cast<uint8_t>(buf[0] | 0x40);  // command complete
        }
        if (TOUCH_FUZZ_FAMILY == 3 && n > 1 && pick(2)) buf[1] = static_cast<uint8_t>(buf[1] & ~0x10);
        if (TOUCH_FUZZ_FAMILY == 0) {
            // A short object table that mostly names the objects the family uses.
            static const uint8_t kTypes[] = {5, 6, 7, 15, 25, 37, 100};
            if (mAddress == 0 && n == 7) buf[6] = static_cast<uint8_t>(1 + pick(16));
            if (n == 6 && mAddress >= 7 && (mAddress - 7) % 6 == 0 && pick(4)) buf[0] = kTypes[pick(sizeof kTypes)];
        }
        return 0;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(mRng); }
    std::mutex mLock;
    std::mt19937 mRng;
    uint8_t mPointer = 0;
    uint16_t mAddress = 0;
};

TEST(TouchChipFuzz, EveryActionOnRandomAnswers) {
    TouchRoot root;
    ASSERT_TRUE(root.make(5));
    auto chip = std::make_shared<RandomTouch>(1);
    root.set.bus(5)->attach(0x24, chip);
    root.set.bus(5)->attach(0x26, chip);
    root.set.registerAll();
    const char* driver = TOUCH_FUZZ_FAMILY == 0 ? "atmel_mxt_ts" : TOUCH_FUZZ_FAMILY == 3 ? "cyttsp3-i2c" : "cyttsp4-i2c";
    std::map<std::string, std::shared_ptr<i2csim::AttrNode>> attrs;
    for (const char* a : {"drv_irq", "reset", "hw_irqstat", "drv_stat", "fw_version"}) {
        std::string name = a;
        attrs[name] = std::make_shared<i2csim::AttrNode>(
            [name] {
                if (name == "drv_irq") return std::string("ENABLED\n");
                if (name == "hw_irqstat") return std::string("Low\n");
                if (name == "drv_stat") return std::string("Driver state is ACTIVE.\nIC state is ACTIVE.\n");
                return std::string(name == "fw_version" ? "1.0\n" : "0\n");
            },
            [](const std::string&) {});
    }
    ASSERT_TRUE(root.bind(driver, 5, 0x24, attrs));

    Bytes rawBlock{0x06, 0x00, 0x06};
    rawBlock.resize(3 + 40, 0x11);
    const std::vector<Bytes> actions = {
        {0x08, 0x00}, {0x00, 0x00}, {0x00, 0x01}, {0x03}, {0x05, 0x02}, {0x06, 0x00, 0x01}, {0x06, 0x00, 0x02},
        {0x06, 0x00, 0x03}, {0x06, 0x00, 0x05}, {0x06, 0x00, 0x04, 0x02, 0x00, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x10},
        {0x06, 0xff, 0xff, 0x00, 0x01, 0x00, 0x09, 0x00, 0x01}, rawBlock, {0x09, 0x03}, {0x06, 0x00, 0x00},
        {0x07}, {0x0b, 0x02}, {0x0b, 0x01}, {0x0b, 0x00}, {0x03},
    };
    for (uint32_t seed : {1u, 2u}) {
        chip->reseed(seed);
        for (const Bytes& a : actions) {
            rukdstation::Frame f = TouchRoot::run(a);
            // Every request is answered with a result code of the frame format.
            ASSERT_NE(0xffff, f.op) << "seed " << seed << " action " << int(a[0]);
            EXPECT_TRUE(f.result == 0x06 || f.result == 0x87 || f.result == 0x85) << int(f.result);
        }
    }
    root.remove();
}

}  // namespace
