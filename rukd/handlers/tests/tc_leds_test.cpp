// LEDS on plain sysfs files under the device root, with the mapping file.
#include "drivers/tc_leds_drv.h"
#include "handler_test_util.h"

namespace {

// Sends requests for command 0x003e straight to the LED handler; results are read back as the text
// of the brightness files.
class Leds : public HandlerTest {
protected:
    rukdstation::Frame leds(const std::vector<uint8_t>& p) { return run(TC_LEDS_handler_main, 0x003e, p); }
    // Rewrites the mapping file before the reset, so that a case is not judged by the map of the
    // one before it.
    void map(const std::string& content) {
        writeFile("/data/local/k7q/rukd_leds.cfg", content);
        TC_CMN_DRV_LEDS_reset_map();
    }
    static std::string led(const char* name) { return readFile(std::string("/sys/class/leds/") + name + "/brightness"); }
};

TEST_F(Leds, MapFileValidation) {
    // Numbers in the file are hexadecimal. LED 27 takes three methods and 0a takes one; comments
    // and blank lines are allowed, and one bad line refuses the whole file.
    struct Case {
        std::string file;
        bool valid;
    } cases[] = {
        {"# tri\n27 2 3 4\n", true},
        {"27 2 3\n", false},
        {"127 2\n", false},
        {"0a 2\n27 0 0 0\n", false},
        {"0a 0d\n\n20 0e\n", true},
        {"0a 2 3 4\n", false},
        {"0a 2 3 4 5\n", false},
        {"10a 2\n", false},  // 0x10a is not 0x0a,
        {"0a " + std::string(300, ' ') + "2\n", false},
        {"27 2 3 13\n", false},  // 0x13 = 19
    };
    for (const Case& c : cases) {
        map(c.file);
        EXPECT_EQ(c.valid ? 1 : 0, TC_CMN_DRV_LEDS_load_map()) << c.file;
    }
    // Sixteen entries are the limit, and repeats of one LED count: sixteen lines for 20 load, a
    // seventeenth line fails.
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "20 2\n";
    map(sixteen);
    EXPECT_EQ(1, TC_CMN_DRV_LEDS_load_map());
    map(sixteen + "21 3\n");
    EXPECT_EQ(0, TC_CMN_DRV_LEDS_load_map());
    char drop[1000];
    TC_CMN_DRV_LEDS_get_error_string(sizeof drop, drop);
}

TEST_F(Leds, ActionsOnTheFiles) {
    for (const char* n : {"red", "green", "blue", "lcd-backlight", "led:flash_0", "af-led", "charging"})
        writeFile(std::string("/sys/class/leds/") + n + "/brightness", "0");
    map("27 2 3 4\n0a 0d\n");
    // Action 7 colour 5 (bits 0 and 2) lights methods 2 and 4 (red, blue) of the tri-colour LED.
    auto r = leds({0x27, 7, 5});
    ASSERT_EQ(6, r.result) << text(r.data);
    EXPECT_EQ("255", led("red"));
    EXPECT_EQ("0", led("green"));
    EXPECT_EQ("255", led("blue"));
    EXPECT_EQ(6, leds({0x27, 0}).result);
    EXPECT_EQ("0", led("red"));
    EXPECT_EQ(6, leds({0x0a, 1}).result);
    EXPECT_EQ("255", led("charging"));
    EXPECT_EQ(0x87, leds({0x0a, 7, 1}).result);  // single colour: no combination
    // The colour is a mask of bits 0 to 2, so 0 picks nothing and 8 (bit 3) lies outside; both are
    // parameter errors.
    EXPECT_EQ(0x85, leds({0x27, 7, 0}).result);
    EXPECT_EQ(0x85, leds({0x27, 7, 8}).result);
    EXPECT_EQ(0x80, leds({0x27, 7}).result);
    EXPECT_EQ(0x87, leds({0x28, 1}).result);  // not mapped
    // Backlight, torch, autofocus lamp.
    EXPECT_EQ(6, leds({1, 1}).result);
    EXPECT_EQ("255", led("lcd-backlight"));
    EXPECT_EQ(6, leds({7, 8}).result);
    EXPECT_EQ("255", led("led:flash_0"));
    // Action 9 passes the parameter check for LED 7 and fails in the driver, hence 0x87 with the
    // driver's status and not 0x85.
    r = leds({7, 9});
    EXPECT_EQ(0x87, r.result);
    EXPECT_NE(std::string::npos, text(r.data).find("status = 3")) << text(r.data);
    EXPECT_EQ(6, leds({7, 0}).result);
    EXPECT_EQ("0", led("led:flash_0"));
    // 23 is decimal here, so the LED byte is 0x17.
    EXPECT_EQ(6, leds({23, 1}).result);
    EXPECT_EQ("255", led("af-led"));
    // Action 8 is accepted for LED 7 above but is out of range for LED 1.
    EXPECT_EQ(0x85, leds({1, 8}).result);
    EXPECT_EQ(0x85, leds({1, 5}).result);
    EXPECT_EQ(0x87, leds({2, 0}).result);  // status 2: not supported
    EXPECT_EQ(0x80, leds({1}).result);
}

}  // namespace
