// The stm401 phone: hub layer, GPIO, and the sensor areas on its simulated chips.
#include <fcntl.h>
#include <unistd.h>

#include "sensor_test_util.h"
#include "util/tc_util_sensor_hub.h"

namespace {

Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("stm401.conf")));

// Data bytes of the last write transfer to the hub whose first byte is reg.
std::vector<uint8_t> lastWrite(uint8_t reg) {
    std::vector<uint8_t> out;
    for (const auto& e : gP->transfers(3))
        if (!e.read && !e.err && e.addr == 0x53 && !e.data.empty() && e.data[0] == reg) out = e.data;
    return out;
}

TEST(HubStm401, FixedThenGenericProbeEachRunTheToolOnce) {
    uint8_t bus = 0;
    uint16_t addr = 0;
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_is_present());
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr));
    EXPECT_EQ(3, bus);
    EXPECT_EQ(0x53, addr);
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr));
    EXPECT_EQ((std::vector<std::string>{"/system/bin/stm401 normal"}), gP->toolRuns());
    // The generic probe keeps its own flag: it searches and runs the tool once more.
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe(&bus, &addr));
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe(&bus, &addr));
    EXPECT_EQ(2u, gP->toolRuns().size());
    EXPECT_EQ("ok 2", gP->control("hub-resets 3 0x53"));
    char name[TC_UTIL_SENSOR_HUB_NAME_LEN];
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_get_name(name));
    EXPECT_STREQ("stm401", name);
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_probe_msp430(&bus, &addr));
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_is_present());
}

TEST(HubStm401, GpioOutputPinSixBankOne) {
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_probe(nullptr, nullptr));
    gP->clearTransfers(3);
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_set_gpio_output(0x7B, 22, 6, 1, 1, nullptr));
    std::vector<uint8_t> w = lastWrite(0x7B);
    ASSERT_EQ(23u, w.size());
    // Position 14: mode byte 3, bits 4-5 become binary 01; the mode bytes start as 0xAA.
    EXPECT_EQ(0xAA, w[1 + 2]);
    EXPECT_EQ(0x9A, w[1 + 3]);
    EXPECT_EQ(0x40, w[22]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK}), lastWrite(0x00));
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_set_gpio_output(0x7B, 22, 6, 0, 1, nullptr));
    EXPECT_EQ(0x00, lastWrite(0x7B)[22]);
    // Without the unlock byte the controller refuses the block.
    ASSERT_EQ("ok", gP->control("hub-reset 3 0x53"));
    uint8_t blk[23] = {0x7B};
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_i2c_xfer(23, blk, 0, nullptr, &slot));
    char text[1000];
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
    EXPECT_EQ(std::string("Hub I2C write failed, err = 0, status = 1"), std::string(text).substr(0, 41));
}

TEST(HubStm401, LineTestsPassFailOnACutWireAndAlwaysRestoreAndReset) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    char text[1000];
    for (int wake = 0; wake < 2; ++wake) {
        SCOPED_TRACE(wake ? "wakeirq" : "gpio_irq");
        uint8_t reg = wake ? 0x7F : 0x7E;
        size_t runs = gP->toolRuns().size();
        gP->clearTransfers(3);
        EXPECT_EQ(1, wake ? TC_UTIL_SENSOR_HUB_test_wakeirq(&slot) : TC_UTIL_SENSOR_HUB_test_gpio_irq(&slot));
        TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
        EXPECT_STREQ("", text);
        // The saved block went back before the reset, and the reset ran the tool.
        std::vector<uint8_t> restored = lastWrite(reg);
        ASSERT_EQ(25u, restored.size());
        EXPECT_EQ(0, restored[21] & (wake ? 0x01 : 0x04));
        EXPECT_EQ(runs + 1, gP->toolRuns().size());
        EXPECT_EQ("/system/bin/stm401 normal", gP->toolRuns().back());
        ASSERT_EQ("ok", gP->control(std::string("wire 3 0x53 ") + (wake ? "wakeirq" : "gpio_irq") + " cut"));
        gP->clearTransfers(3);
        EXPECT_EQ(0, wake ? TC_UTIL_SENSOR_HUB_test_wakeirq(&slot) : TC_UTIL_SENSOR_HUB_test_gpio_irq(&slot));
        TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
        EXPECT_STREQ("Interrupt line not in state of 1", text);
        restored = lastWrite(reg);
        ASSERT_EQ(25u, restored.size());
        EXPECT_EQ(0, restored[21] & (wake ? 0x01 : 0x04));
        EXPECT_EQ(runs + 2, gP->toolRuns().size());
        ASSERT_EQ("ok", gP->control(std::string("wire 3 0x53 ") + (wake ? "wakeirq" : "gpio_irq") + " ok"));
    }
    // The line tests switched the hub driver's interrupt off first.
    EXPECT_EQ("1\n", gP->readFile("/sys/module/stm401/parameters/irq_disable"));
}

TEST(HubStm401, KernelGpioExportDirectionAndValue) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    size_t before = gP->help.received().size();
    EXPECT_EQ(0, TC_UTIL_GPIO_export_set_direction(0, 1, &slot));
    ASSERT_EQ(1, TC_UTIL_GPIO_export_set_direction(97, 1, &slot));
    EXPECT_EQ("out", gP->readFile("/sys/class/gpio/gpio97/direction"));
    auto msgs = gP->help.received();
    ASSERT_EQ(before + 3, msgs.size());
    EXPECT_EQ(19, msgs[before].data[0]);
    EXPECT_EQ("97", std::string(reinterpret_cast<const char*>(&msgs[before].data[1])));
    EXPECT_EQ(15, msgs[before + 1].data[0]);
    EXPECT_EQ(14, msgs[before + 2].data[0]);
    // Already "out": neither rewritten nor any permission call.
    ASSERT_EQ(1, TC_UTIL_GPIO_export_set_direction(97, 1, &slot));
    EXPECT_EQ(before + 3, gP->help.received().size());
    ASSERT_EQ(1, TC_UTIL_GPIO_set_value(97, 1, &slot));
    EXPECT_EQ("1", gP->readFile("/sys/class/gpio/gpio97/value"));
    EXPECT_EQ(before + 5, gP->help.received().size());
}

TEST(HubStm401, SpiTransferRefusesMoreThanTheFrameHolds) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    uint8_t data[64] = {};
    char text[1000];
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_spi_xfer(1, 0x10, 64, data, &slot));
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
    EXPECT_STREQ("spi length 64 above 63", text);
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_spi_xfer(0, 0x10, 4, nullptr, &slot));
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
    EXPECT_STREQ("data is null", text);
}

}  // namespace
