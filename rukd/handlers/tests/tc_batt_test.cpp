// A/D conversion, BATT, RQSB and factory signals against sysfs files under the device root and
// the helper simulator's message table.
#include <sys/stat.h>

#include "drivers/tc_ad_conv_drv.h"
#include "drivers/tc_batt_drv.h"
#include "drivers/tc_factory_signal_drv.h"
#include "engine/tc_dispatch.h"
#include "help_table.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the A/D, battery, RQSB and factory signal handlers against plain files that stand for sysfs
// under a temporary root. A test writes the files first, sends request bytes through one of the
// short helpers, and then looks at the answer, the files and the messages the helper simulator
// received. The simulator's rules work on the same root, so permission changes, GPIO exports and
// file removals made by the helper are visible to the test. Engine mode also matters: the RQSB
// image read is refused until a test switches to suspend mode.
class Power : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        rukdsim::HelpTable t;
        // The returned state is shared with the simulator's rules, so a test can change what the
        // helper will answer later.
        factory = rukdsim::addFactoryRules(t, root);
        rukdsim::addGpioRules(t, root);
        t.install(help());
        char sink[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_AD_CONV_get_error_string(sizeof sink, sink);
        TC_CMN_DRV_BATT_get_error_string(sizeof sink, sink);
        TC_CMN_DRV_FACTORY_SIGNAL_get_error_string(sizeof sink, sink);
        // One test counts the GPIO exports of the driver and expects a single one, so the driver
        // must not start with what it remembers from an earlier test.
        TC_CMN_DRV_FACTORY_SIGNAL_reset();
    }
    rukdstation::Frame ad(uint16_t ch) {
        // The channel is sent as 16 bits, high byte first.
        return run(TC_AD_CONV_handler_main, 0x0001, {static_cast<uint8_t>(ch >> 8), static_cast<uint8_t>(ch)});
    }
    rukdstation::Frame batt(const Bytes& p) { return run(TC_BATT_handler_main, 0x0085, p); }
    rukdstation::Frame signal(const Bytes& p) { return run(TC_FACTORY_SIGNAL_handler_main, 0x0c25, p); }
    static mode_t mode(const std::string& rel) {
        struct stat st;
        // A missing file gives 0, which no comparison with 0644 can mistake for a match.
        return stat((root + rel).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Counts the messages received so far with this id and, unless sub is negative, with sub as
    // the first data byte. The log is cumulative, so a test that has already caused such messages
    // compares with a count taken before.
    size_t helpCount(uint32_t id, int sub) {
        size_t n = 0;
        for (auto& m : help().received())
            if (m.msgId == id && (sub < 0 || (!m.data.empty() && m.data[0] == sub))) ++n;
        return n;
    }
    std::shared_ptr<rukdsim::FactoryState> factory;
};

// Relative to the device root. The slash at the end lets a file name be appended directly.
const char* kBatt = "/sys/class/power_supply/battery/";

TEST_F(Power, AdChannels) {
    writeFile(std::string(kBatt) + "voltage_now", "4200000\n");
    writeFile(std::string(kBatt) + "current_now", "-150000\n");
    writeFile(std::string(kBatt) + "temp", "-215\n");
    writeFile("/sys/class/hwmon/hwmon0/device/vph_pwr", "Result:3800499 Raw:8a1c\n");
    writeFile("/sys/class/hwmon/hwmon1/device/usbin", "Result:5000500 Raw:9000\n");
    writeFile("/sys/class/hwmon/hwmon1/device/wchg_therm", "Result:98765 Raw:1234\n");
    writeFile("/sys/class/hwmon/hwmon1/device/batt_id", "Result:900000 Raw:6000\n");
    writeFile("/sys/class/msm_bcl/current/value", "1200000\n");
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    // Expected values as 16-bit numbers, negative ones in two's complement: -150 is 65536 - 150 =
    // 0xFF6A. Most sources are divided by 1000, so 3800499 gives 3800 and 5000500 gives 5001. The
    // raw 98765 keeps its low 16 bits, 98765 - 65536 = 33229. The ratio 900000 / 1800000 x 32767
    // is 16383.5 and loses its fraction.
    struct {
        uint16_t ch;
        uint16_t value;
    } ok[] = {
        {0x0C, 0x1068},  // 4200
        {0x33, 0xFF6A},  // -150
        {0x12, 0xFF29},  // -215, no division
        {0x0A, 3800},    // rounded down
        {0x10, 5001},    // "usbin" when there is no "usb_in"; rounded up
        {0x57, static_cast<uint16_t>(98765)},  // raw, cut to 16 bits
        {0x54, 16383},   // 900000 / 1800000 x 32767
        {0x21, 1200},
    };
    for (auto& c : ok) {
        rukdstation::Frame f = ad(c.ch);
        EXPECT_EQ(6, f.result) << std::hex << c.ch << " " << text(f.data);
        EXPECT_EQ((Bytes{static_cast<uint8_t>(c.value >> 8), static_cast<uint8_t>(c.value)}), f.data) << std::hex << c.ch;
    }
    // "usb_in" wins over "usbin" in a later entry.
    writeFile("/sys/class/hwmon/hwmon0/device/usb_in", "Result:4000000\n");
    // 4000000 / 1000 = 4000 = 0x0FA0. The older usbin file still holds 5000500, so an answer of
    // 5001 would mean that the wrong name won.
    EXPECT_EQ((Bytes{0x0f, 0xa0}), ad(0x10).data);

    // 40000000 / 1000 = 40000 is above 32767 and does not fit the signed 16-bit answer, so an
    // error is expected and not a wrapped number.
    writeFile(std::string(kBatt) + "voltage_now", "40000000\n");
    rukdstation::Frame f = ad(0x0C);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Driver error occured, err = 0, status = 6; absolute value")) << text(f.data);
    // INT32_MIN has no 32-bit magnitude.
    writeFile(std::string(kBatt) + "temp", "2147483648\n");
    f = ad(0x12);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("(0x80000000 > 0x7FFF)")) << text(f.data);
    writeFile(std::string(kBatt) + "temp", "x\n");
    EXPECT_NE(std::string::npos, text(ad(0x12).data).find("No value found in file </sys/class/power_supply/battery/temp>"));
    f = ad(0x43);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("status = 4; PM file pa_therm0 doesn't exist")) << text(f.data);
    f = ad(0x30);  // no light sensor
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("status = 6; Failed to find the light sensor type")) << text(f.data);
    // These channels are refused as parameters with 0x85. The channels before them are known to
    // the driver but lack their file or sensor, which is a driver error, 0x87.
    for (uint16_t ch : {0x42, 0x99}) {
        f = ad(ch);
        EXPECT_EQ(0x85, f.result) << ch;
        // Position 0 means that the answer starts with this text; the other checks accept it
        // anywhere.
        EXPECT_EQ(0u, text(f.data).find("Parameter not supported by driver: 0x00")) << text(f.data);
    }
    EXPECT_EQ(0x80, run(TC_AD_CONV_handler_main, 0x0001, {0x0C}).result);
}

TEST_F(Power, AdOnlyInSuspendMode) {
    TC_ENGINE_set_handler_table(tc_engine_main_handler_table);
    const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(0x0001);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(TC_AD_CONV_handler_main, e->handler);
    // Compares the whole mode mask, so an entry that also allowed a second mode would fail.
    EXPECT_EQ(static_cast<uint32_t>(TC_ENGINE_MODE_SUSPEND), e->mode);
}

TEST_F(Power, BattGasGaugeAndControls) {
    writeFile(std::string(kBatt) + "voltage_now", "4200000\n");
    writeFile(std::string(kBatt) + "capacity", "87\n");
    writeFile("/sys/class/power_supply/bms/resistance_id", "330000\n");
    rukdstation::Frame f = batt({4, 0, 5});
    EXPECT_EQ(6, f.result);
    // The file holds 4200000, but three characters are read for this element: 420 is 0x01A4.
    // Answers are 32 bits, high byte first.
    EXPECT_EQ((Bytes{0, 0, 1, 0xa4}), f.data);  // the first 3 characters: 420
    EXPECT_EQ((Bytes{0, 0, 0, 87}), batt({4, 0, 0}).data);
    // 330000 is 0x00050910, which needs all six characters of the file.
    EXPECT_EQ((Bytes{0, 5, 0x09, 0x10}), batt({4, 0, 7}).data);  // 6 characters: 330000
    // Element 1 is within the request's range but unknown to the driver, so the result is 0x87.
    // Element 8 below is out of range and gives 0x85 before the driver is asked.
    f = batt({4, 0, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Read gas gauge failed, driver err = 0, status = 1; element ID  0x1 not supported"))
        << text(f.data);
    f = batt({4, 0, 3});
    EXPECT_NE(std::string::npos, text(f.data).find("status = 7; Open element ID 0x3 mentioned file failed!")) << text(f.data);
    EXPECT_EQ(0x85, batt({4, 0, 8}).result);
    EXPECT_EQ(0x80, batt({4, 0}).result);

    // The control file is created empty, so the 1 read back can only come from the handler.
    writeFile(std::string(kBatt) + "device/force_chg_usb_suspend", "");
    EXPECT_EQ(6, batt({6, 1}).result);
    EXPECT_EQ("1", readFile(std::string(kBatt) + "device/force_chg_usb_suspend"));
    EXPECT_EQ(0x85, batt({6, 2}).result);
    writeFile(std::string(kBatt) + "device/force_chg_auto_enable", "");
    writeFile(std::string(kBatt) + "device/force_chg_fail_clear", "");
    writeFile("/sys/class/power_supply/usb-parallel/device/force_chg_auto_enable", "");
    // One request writes two files: charging is enabled and the stored failure is cleared. Value 3
    // below writes 0 to the parallel charger's file instead.
    EXPECT_EQ(6, batt({7, 0}).result);
    EXPECT_EQ("1", readFile(std::string(kBatt) + "device/force_chg_auto_enable"));
    EXPECT_EQ("1", readFile(std::string(kBatt) + "device/force_chg_fail_clear"));
    EXPECT_EQ(6, batt({7, 3}).result);
    EXPECT_EQ("0", readFile("/sys/class/power_supply/usb-parallel/device/force_chg_auto_enable"));
    EXPECT_EQ(0x85, batt({7, 4}).result);

    writeFile(std::string(kBatt) + "device/force_chg_iusb", "");
    // 0x05DC is 1500 and is stored in the file as decimal text. The read that follows turns the
    // same text back into a 32-bit answer.
    EXPECT_EQ(6, batt({8, 1, 1, 0x05, 0xdc}).result);
    EXPECT_EQ("1500", readFile(std::string(kBatt) + "device/force_chg_iusb"));
    EXPECT_EQ((Bytes{0, 0, 0x05, 0xdc}), batt({8, 0, 1}).data);
    // Charging type 3 is valid in a request but has no file in the driver, so it fails with 0x87,
    // whereas type 6 is refused with 0x85.
    f = batt({8, 0, 3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("status = 2; Charging type 0x3 not supported")) << text(f.data);
    EXPECT_EQ(0x85, batt({8, 2, 1}).result);
    EXPECT_EQ(0x85, batt({8, 0, 6}).result);
    f = batt({8, 0, 4});  // the parallel charger's file is missing
    EXPECT_EQ(0x87, f.result);

    writeFile(std::string(kBatt) + "device/force_chg_usb_otg_ctl", "");
    EXPECT_EQ(6, batt({10, 1}).result);
    EXPECT_EQ("1", readFile(std::string(kBatt) + "device/force_chg_usb_otg_ctl"));
    // Without the file the open fails with errno 2, ENOENT, and that number is part of the answer.
    unlink((root + kBatt + "device/force_chg_usb_otg_ctl").c_str());
    f = batt({10, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to disable/enable VBUS OTG; driver err = 0, status = 1; Failed to open VBUS OTG file, errno 2"))
        << text(f.data);

    // Battery health through the helper, which removes the file.
    writeFile("/vrx/batt_health", "bad");
    EXPECT_EQ(6, batt({15}).result);
    EXPECT_EQ(1u, helpCount(38, 2));
    EXPECT_NE(0, access((root + "/vrx/batt_health").c_str(), F_OK));
    // The first request removed the file, so the same request now fails in the helper and its
    // refusal must reach the answer.
    f = batt({15});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Driver returned error, status = 1; failed to rm batt health file")) << text(f.data);
    EXPECT_EQ(0x85, batt({16}).result);
}

TEST_F(Power, BattUnsupportedOperations) {
    // These requests are complete and in range, so they get as far as the driver, and the answer
    // must match its text in full, including the NUL. The second table holds values that are
    // stopped earlier with 0x85.
    struct {
        Bytes req;
        const char* text;
    } cases[] = {
        {{0, 0, 1}, "BATT read failed, driver err = 3, status = 0; BATT_read is not supported"},
        {{1, 0, 1, 0, 0, 7, 0, 1, 0xAA}, "BATT write failed, driver err = 3, status = 0; BATT_write is not supported"},
        {{2, 3}, "Failed BATT calibration; driver err = 3, status = 0; BATT_calibrate is not supported"},
        {{3, 0}, "Failed TTA charger detection; driver err = 3, status = 0; BATT_tta_charger_detect is not supported"},
        {{5, 0}, "Failed Generic charger detection; err = 3, status = 0; BATT_generic_charger_detect is not supported"},
        {{9, 1}, "Failed to disable/enable charging; driver err = 3, status = 0; BATT_control_charging is not supported"},
        {{11, 2}, "Failed to set s3 voltage; driver err = 3, status = 0; BATT_set_s3_voltage is not supported"},
        {{12, 1}, "Failed to set ext voltage regulator action; driver err = 3, status = 0; "
                  "BATT_enable_disable_ext_vol_regulator is not supported"},
        {{13}, "Failed to read s3 voltage; err = 3, status = 0; BATT_read_s3_voltage is not supported"},
        {{14, 0}, "Failed to set ext voltage regulator; driver err = 3, status = 0; BATT_set_ext_vol_regulator is not supported"},
    };
    for (auto& c : cases) {
        rukdstation::Frame f = batt(c.req);
        EXPECT_EQ(0x87, f.result) << c.text;
        EXPECT_EQ(std::string(c.text) + std::string(1, '\0'), text(f.data));
    }
    struct {
        Bytes req;
        const char* text;
    } bad[] = {
        {{0, 0, 3}, "Invalid Element"},
        {{1, 0, 1, 1, 0, 7, 0, 0}, "Invalid Format"},
        {{2, 4}, "Invalid BATT calibration parameter = 0x04"},
        {{3, 1}, "Invalid BATT TTA Charger Detect parameter = 0x01"},
        {{11, 3}, "Invalid s3 voltage type : 3"},
        {{14, 2}, "Invalid ext voltage regulator type = 2"},
        {{0x20}, "Invalid action = 0x20"},
    };
    for (auto& c : bad) {
        rukdstation::Frame f = batt(c.req);
        EXPECT_EQ(0x85, f.result) << c.text;
        EXPECT_EQ(std::string(c.text) + std::string(1, '\0'), text(f.data));
    }
    // The length field says 2 but one data byte follows. The same request with length 1 is
    // complete and appears in the first table.
    EXPECT_EQ(0x80, batt({1, 0, 1, 0, 0, 7, 0, 2, 0xAA}).result);
    EXPECT_EQ(0x80, batt({}).result);
}

TEST_F(Power, RqsbImageInSuspendModeOnly) {
    const std::string dir = "/sys/bus/platform/devices/ozi-battery.0/";
    std::string image(128, '\0');
    // Since 3 and 256 share no factor, the 128 bytes all differ, even where i x 3 wraps. A shifted
    // or repeated part of the image would be noticed.
    for (int i = 0; i < 128; ++i) image[i] = static_cast<char>(i * 3);
    writeFile(dir + "eeprom.bin", image);
    writeFile(dir + "is_valid", "1\n");
    rukdstation::Frame f = run(TC_RQSB_handler_main, 0x0026, {2});
    EXPECT_EQ(0x83, f.result);
    EXPECT_EQ(std::string("Phone must be in suspend mode") + std::string(1, '\0'), text(f.data));
    // The same request was refused with 0x83 just before, although the files were already in
    // place, so the mode alone makes the difference.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    f = run(TC_RQSB_handler_main, 0x0026, {2});
    EXPECT_EQ(6, f.result);
    // One byte with the value 1 comes before the 128 bytes of the image.
    ASSERT_EQ(129u, f.data.size());
    EXPECT_EQ(1, f.data[0]);
    EXPECT_EQ(image, std::string(f.data.begin() + 1, f.data.end()));
    // With one byte too many the read returns 129 and the image is refused, not cut to 128.
    writeFile(dir + "eeprom.bin", image + "x");
    f = run(TC_RQSB_handler_main, 0x0026, {2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("RQSB failed, err: 0, status: 1; Read BRT data failed: read_size = 129"))
        << text(f.data);
    f = run(TC_RQSB_handler_main, 0x0026, {5, 1, 2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(std::string("RQ passthru failed, err = 3, status = 0; QCOM 8960 not support this RQ type = 0x05") +
                  std::string(1, '\0'),
              text(f.data));
}

TEST_F(Power, SignalSetGrantsWritesAndRestores) {
    const std::string en1 = "/sys/class/power_supply/wireless/device/en1_pin/value";
    writeFile(en1, "0\n");
    // Sets a known mode, so that the check after the write can tell that the permission went back
    // to 0644.
    chmod((root + en1).c_str(), 0644);
    EXPECT_EQ(6, signal({1, 0, 'u', 1}).result);
    EXPECT_EQ('1', readFile(en1)[0]);
    EXPECT_EQ(0644u, mode(en1));
    auto got = help().received();
    ASSERT_GE(got.size(), 2u);
    // Helper operation 15 grants write access and carries the path after its first byte; 14 takes
    // it back. They must be the last two messages in this order, because the file is written
    // between them.
    EXPECT_EQ(15, got[got.size() - 2].data[0]);
    EXPECT_EQ(en1, std::string(reinterpret_cast<const char*>(got[got.size() - 2].data.data() + 1)));
    EXPECT_EQ(14, got.back().data[0]);
    rukdstation::Frame f = signal({0, 0, 'u'});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(Bytes{1}, f.data);

    // A write that fails still gives the permission back.
    const std::string fault = "/sys/class/power_supply/wireless/device/ts_ctrl_fault_pin/value";
    // Opening a directory for writing fails even for root, for whom a read-only file would still
    // open.
    mkdirs(fault);  // a directory: opening it for writing fails
    size_t restores = helpCount(38, 14);
    f = signal({1, 0, 'v', 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failure reported by driver, err = 0, status = 3; Unable to open gpio file for signal 76"))
        << text(f.data);
    // The count was taken before the failed write. One more restore shows that the error path also
    // gives the permission back.
    EXPECT_EQ(restores + 1, helpCount(38, 14));
    EXPECT_EQ(0644u, mode(fault));

    // The camera flash GPIO is exported once.
    EXPECT_EQ(6, signal({1, 0, 'x', 1}).result);
    EXPECT_EQ(6, signal({1, 0, 'x', 0}).result);
    // Two writes, one export: operation 19 must not be sent again for a GPIO that is already
    // exported.
    EXPECT_EQ(1u, helpCount(38, 19));
    EXPECT_EQ('0', readFile("/sys/class/gpio/gpio2/value")[0]);
    // This signal can be set but not read. The 'c' that follows is the reverse, as the get test
    // reads it.
    f = signal({0, 0, 'x'});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Signal 0x78 not supported")) << text(f.data);
    f = signal({1, 0, 'c', 1});
    EXPECT_NE(std::string::npos, text(f.data).find("status = 1; Signal 0x63 not supported")) << text(f.data);
    // A refused grant: nothing written.
    script("reply hex=01");
    f = signal({1, 0, 'u', 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Unable to chnage permission for signal 75")) << text(f.data);
    // The file still holds the 1 from the first request, although 0 was asked for, so nothing was
    // written after the refusal.
    EXPECT_EQ('1', readFile(en1)[0]);
}

TEST_F(Power, SignalGet) {
    writeFile("/sys/class/gpio/gpio67/value", "1\n");
    writeFile("/sys/class/gpio/gpio76/value", "0\n");
    writeFile("/sys/class/gpio/gpio75/value", "7\n");  // neither 0 nor 1: reads 0
    writeFile("/sys/class/gpio/gpio163/value", "1");    // one byte only: a read error
    writeFile("/sys/devices/platform/qmu_det/DMB_PPD_DET_GPIO/value", "1\n");
    writeFile("/sys/devices/soc.0/factory_support.9/factory_kill_disable/value", "0\n");  // not a direct entry
    // This entry lies directly under devices and holds 1, while the nested one above holds 0. The
    // value answered shows which of the two the search found.
    writeFile("/sys/devices/factory_support.71/factory_kill_disable/value", "1\n");
    writeFile("/sys/devices/qpnp-charger-factory.42/id_state", "1\n");
    struct {
        uint8_t letter;
        uint8_t state;
    } ok[] = {{'c', 1}, {'g', 0}, {'h', 0}, {'l', 1}, {'a', 1}, {'|', 1}};
    for (auto& c : ok) {
        rukdstation::Frame f = signal({0, 0, c.letter});
        EXPECT_EQ(6, f.result) << c.letter << " " << text(f.data);
        EXPECT_EQ(Bytes{c.state}, f.data) << c.letter;
    }
    rukdstation::Frame f = signal({0, 0, 't'});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("status = 2; Read error!")) << text(f.data);
    // 'y' and 'z' ask the helper with their codes.
    {
        // The simulator may read this state while it answers a request, so the change is made
        // under its lock.
        std::lock_guard<std::mutex> g(factory->lock);
        factory->signalStates[0xC608] = 1;
    }
    // The code for 'y' was set to 1 above. The code for 'z' was not, and reads 0. The order
    // matters, because the last message is examined next and has to be the one for 'z'.
    EXPECT_EQ(Bytes{1}, signal({0, 0, 'y'}).data);
    EXPECT_EQ(Bytes{0}, signal({0, 0, 'z'}).data);
    auto got = help().received();
    ASSERT_EQ(27u, got.back().msgId);
    ASSERT_EQ(2u, got.back().data.size());
    uint16_t which = 0;
    // The helper message holds the code in the machine's own byte order, unlike the big-endian
    // station requests, so it is copied straight into the number.
    memcpy(&which, got.back().data.data(), 2);
    EXPECT_EQ(0xC508, which);
    // No entry for the pattern: a failure.
    ASSERT_EQ(0, system(("rm -rf '" + root + "/sys/devices/qpnp-charger-factory.42'").c_str()));
    EXPECT_EQ(0x87, signal({0, 0, '|'}).result);

    f = signal({0, 0, 0x2f});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ(std::string("Invalid signal in RUKD req: 0x2f ") + std::string(1, '\0'), text(f.data));
    // 0x2f and 0x81 lie outside the accepted letters. The rest are an unknown action, a state
    // other than 0 or 1, a set without its state and a get without its letter; the last two are
    // too short and give 0x80.
    EXPECT_EQ(0x85, signal({0, 0, 0x81}).result);
    EXPECT_EQ(0x85, signal({2, 0, 'c'}).result);
    EXPECT_EQ(0x85, signal({1, 0, 'u', 2}).result);
    EXPECT_EQ(0x80, signal({1, 0, 'u'}).result);
    EXPECT_EQ(0x80, signal({0, 0}).result);
}

}  // namespace
