// TOUCH_SCREEN sensing data on an Atmel controller whose matrix has more channels than the
// answer holds.
#include <gtest/gtest.h>

#include "touch_test_util.h"
#include "util/tc_util_touch_atmel.h"

namespace {

TEST(TouchAtmelMatrix, MoreThan2000ChannelsRefusedAndReportIds) {
    TouchRoot root;
    ASSERT_TRUE(root.make(2));
    auto chip = std::make_shared<i2csim::AtmelTouch>(50, 41);
    root.set.bus(2)->attach(0x4a, chip);
    root.set.registerAll();
    ASSERT_TRUE(root.bind("atmel_mxt_ts", 2, 0x4a, chip->attributes()));

    rukdstation::Frame f = TouchRoot::run({0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, TouchRoot::text(f).find("number of channels 2050 is greater than max of 4000"))
        << TouchRoot::text(f);
    EXPECT_TRUE(chip->driverIrq());

    // The table is held now: first report ids as the chip's instances and ids per instance add up.
    struct Case {
        uint8_t type, count;
    } cases[] = {{6, 1}, {15, 1}, {25, 1}, {100, 12}};
    for (const Case& c : cases) {
        uint8_t count = 0;
        EXPECT_EQ(chip->firstReportId(c.type), ATMEL_get_report_id(c.type, &count)) << int(c.type);
        EXPECT_EQ(c.count, count) << int(c.type);
    }
    EXPECT_EQ(17, chip->firstReportId(25));  // after T15's two instances and T100's twelve ids
    root.remove();
}

}  // namespace
