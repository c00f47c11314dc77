// The stm401 phone: hub layer, GPIO, and the sensor areas on its simulated chips.
#include <fcntl.h>
#include <unistd.h>

#include "sensor_test_util.h"
#include "util/tc_util_sensor_chip.h"
#include "util/tc_util_sensor_hub.h"
#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "input_sim.h"

#include <linux/input.h>

#include <algorithm>
#include <cmath>

namespace {

// The tests depend on their order. The first one needs a daemon that has not probed the hub, the
// first accelerometer test needs the fast-read flag clear, and the gyroscope and proximity tests
// begin with their sensors off. A test placed in front of them, or shuffled runs, would break
// these starting points.
Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(new Profile("stm401.conf")));

// Data bytes of the last write transfer to the hub whose first byte is reg.
std::vector<uint8_t> lastWrite(uint8_t reg) {
    // Later matches overwrite earlier ones, so the last write since clearTransfers remains, or an
    // empty vector if there was none. Refused writes are skipped. Element 0 is the register, so
    // data byte k stands at k + 1.
    std::vector<uint8_t> out;
    for (const auto& e : gP->transfers(3))
        if (!e.read && !e.err && e.addr == 0x53 && !e.data.empty() && e.data[0] == reg) out = e.data;
    return out;
}

TEST(HubStm401, FixedThenGenericProbeEachRunTheToolOnce) {
    uint8_t bus = 0;
    uint16_t addr = 0;
    // Asking for presence does not probe by itself, hence 0 until one of the probes below has
    // found the hub.
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_is_present());
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr));
    EXPECT_EQ(3, bus);
    EXPECT_EQ(0x53, addr);
    // The second call answers from the kept result; the tool log must still hold one line.
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr));
    EXPECT_EQ((std::vector<std::string>{"/system/bin/stm401 normal"}), gP->toolRuns());
    // The generic probe keeps its own flag: it searches and runs the tool once more.
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe(&bus, &addr));
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_probe(&bus, &addr));
    // One run belongs to the fixed probe and one to the generic probe; the repeated calls add
    // none. The simulated hub counts the same two resets.
    EXPECT_EQ(2u, gP->toolRuns().size());
    EXPECT_EQ("ok 2", gP->control("hub-resets 3 0x53"));
    char name[TC_UTIL_SENSOR_HUB_NAME_LEN];
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_get_name(name));
    EXPECT_STREQ("stm401", name);
    // Looking for the other hub type fails on this phone, and that failure must not clear the
    // presence found before.
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_probe_msp430(&bus, &addr));
    EXPECT_EQ(1, TC_UTIL_SENSOR_HUB_is_present());
}

TEST(HubStm401, GpioOutputPinSixBankOne) {
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_probe(nullptr, nullptr));
    gP->clearTransfers(3);
    // The call writes a 22-byte block to register 0x7B for pin 6 of bank 1 with value 1. The
    // transfer is one byte longer because the register goes first.
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_set_gpio_output(0x7B, 22, 6, 1, 1, nullptr));
    std::vector<uint8_t> w = lastWrite(0x7B);
    ASSERT_EQ(23u, w.size());
    // Position 14: mode byte 3, bits 4-5 become binary 01; the mode bytes start as 0xAA.
    EXPECT_EQ(0xAA, w[1 + 2]);
    // Each mode byte holds four positions of two bits: 14 / 4 = 3 with remainder 2, so the shift
    // is 4. Putting 01 there turns 10101010 into 10011010, which is 0x9A.
    EXPECT_EQ(0x9A, w[1 + 3]);
    // The last data byte carries the output levels of bank 1: pin 6 high is 1 << 6 = 0x40. The
    // same call with value 0 must clear that bit.
    EXPECT_EQ(0x40, w[22]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK}), lastWrite(0x00));
    ASSERT_EQ(1, TC_UTIL_SENSOR_HUB_set_gpio_output(0x7B, 22, 6, 0, 1, nullptr));
    EXPECT_EQ(0x00, lastWrite(0x7B)[22]);
    // Without the unlock byte the controller refuses the block.
    ASSERT_EQ("ok", gP->control("hub-reset 3 0x53"));
    // A reset locks the controller again. This block goes out through the raw transfer call, which
    // does not send the unlock byte the way set_gpio_output does.
    uint8_t blk[23] = {0x7B};
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_i2c_xfer(23, blk, 0, nullptr, &slot));
    char text[1000];
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
    // Only the first 41 characters, the fixed part of the message up to the status, are compared.
    EXPECT_EQ(std::string("Hub I2C write failed, err = 0, status = 1"), std::string(text).substr(0, 41));
}

TEST(HubStm401, LineTestsPassFailOnACutWireAndAlwaysRestoreAndReset) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    char text[1000];
    // Both lines go through the same steps; they differ in the register block, the bit in data
    // byte 20 and the name of the simulated wire.
    for (int wake = 0; wake < 2; ++wake) {
        SCOPED_TRACE(wake ? "wakeirq" : "gpio_irq");
        uint8_t reg = wake ? 0x7F : 0x7E;
        size_t runs = gP->toolRuns().size();
        gP->clearTransfers(3);
        // The error slot is used again for each call, and after a success it must read back as an
        // empty string.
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
        // With the wire cut the line cannot reach state 1. The failure path must still write the
        // block back and reset the hub, which brings the tool to two runs since the start of this
        // round.
        EXPECT_EQ(0, wake ? TC_UTIL_SENSOR_HUB_test_wakeirq(&slot) : TC_UTIL_SENSOR_HUB_test_gpio_irq(&slot));
        TC_CMN_DRV_ERR_STR_get(sizeof text, text, &slot);
        EXPECT_STREQ("Interrupt line not in state of 1", text);
        restored = lastWrite(reg);
        ASSERT_EQ(25u, restored.size());
        EXPECT_EQ(0, restored[21] & (wake ? 0x01 : 0x04));
        EXPECT_EQ(runs + 2, gP->toolRuns().size());
        // The wire is joined again because later tests use the same lines through the
        // accelerometer and proximity handlers.
        ASSERT_EQ("ok", gP->control(std::string("wire 3 0x53 ") + (wake ? "wakeirq" : "gpio_irq") + " ok"));
    }
    // The line tests switched the hub driver's interrupt off first.
    EXPECT_EQ("1\n", gP->readFile("/sys/module/stm401/parameters/irq_disable"));
}

TEST(HubStm401, KernelGpioExportDirectionAndValue) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    size_t before = gP->help.received().size();
    // GPIO 0 is refused without any message to the helper. The count of three below covers both
    // calls and would be higher otherwise.
    EXPECT_EQ(0, TC_UTIL_GPIO_export_set_direction(0, 1, &slot));
    ASSERT_EQ(1, TC_UTIL_GPIO_export_set_direction(97, 1, &slot));
    EXPECT_EQ("out", gP->readFile("/sys/class/gpio/gpio97/direction"));
    auto msgs = gP->help.received();
    ASSERT_EQ(before + 3, msgs.size());
    // The first byte of a message is the request type. The first request carries the GPIO number
    // as text, not as a binary number.
    EXPECT_EQ(19, msgs[before].data[0]);
    EXPECT_EQ("97", std::string(reinterpret_cast<const char*>(&msgs[before].data[1])));
    EXPECT_EQ(15, msgs[before + 1].data[0]);
    EXPECT_EQ(14, msgs[before + 2].data[0]);
    // Already "out": neither rewritten nor any permission call.
    ASSERT_EQ(1, TC_UTIL_GPIO_export_set_direction(97, 1, &slot));
    EXPECT_EQ(before + 3, gP->help.received().size());
    // Setting the value takes two more helper messages, which makes five since the start of the
    // test.
    ASSERT_EQ(1, TC_UTIL_GPIO_set_value(97, 1, &slot));
    EXPECT_EQ("1", gP->readFile("/sys/class/gpio/gpio97/value"));
    EXPECT_EQ(before + 5, gP->help.received().size());
}

// The length and the pointer are checked before the frame is built. 63 bytes still fit, so 64 is
// the first length refused, and a null buffer fails with a message of its own.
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

namespace {

// Sends one accelerometer request straight to its handler, in this thread, and returns the first
// reply frame. The request is freed after the handler is done with it.
rukdstation::Frame accel(const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0e03, payload);
    TC_ACCEL_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next();
}

std::string errText(const rukdstation::Frame& f) { return text(f.data).c_str(); }

int16_t be16(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] << 8 | d[at + 1]); }

// Counts the transfers on the hub's bus since the last clear that begin with the given register
// byte. A combined entry is a register read, a write followed by a read; with false it counts
// plain writes.
size_t countTransfers(uint8_t first, bool combined) {
    size_t n = 0;
    for (const auto& e : gP->transfers(3))
        if (!e.read && e.combined == combined && !e.data.empty() && e.data[0] == first) ++n;
    return n;
}

// Runs first: the fast-read flag, once set, stays for the process.
TEST(AccelStm401, FirstQueryReadsTwiceAndAFullPollRoundSwitchesToFastRead) {
    gP->clearTransfers(3);
    rukdstation::Frame f = accel({0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ(6u, f.data.size());
    EXPECT_NEAR(120, be16(f.data, 0), 8);
    EXPECT_NEAR(-340, be16(f.data, 2), 8);
    EXPECT_NEAR(16384, be16(f.data, 4), 8);
    EXPECT_EQ(2u, countTransfers(0xBB, true));  // read count 2 before the first success
    gP->clearTransfers(3);
    ASSERT_EQ(0x06, accel({0x10}).result);
    // Action 0x10 reads the axes too, and now that one query has succeeded a single read is
    // enough.
    EXPECT_EQ(1u, countTransfers(0xBB, true));
    // Data never ready: the 30th empty poll reads anyway, and later queries do not poll.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 never_ready=1"));
    gP->clearTransfers(3);
    ASSERT_EQ(0x06, accel({0x00}).result);
    // Thirty polls of the ready register come first, then one read of the data, and the request
    // succeeds although the data never became ready.
    EXPECT_EQ(30u, countTransfers(0xBA, true));
    EXPECT_EQ(1u, countTransfers(0xBB, true));
    gP->clearTransfers(3);
    ASSERT_EQ(0x06, accel({0x00}).result);
    // The poll round above has set the fast-read flag, so polling is skipped from here on, even
    // after the chip is told to be ready again.
    EXPECT_EQ(0u, countTransfers(0xBA, true));
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 never_ready=0"));
}

// A sample request is exactly 7 bytes, so the 6-byte one fails on length (0x80) before its values
// are looked at. Scale and rate indexes run from 0 to 3 and n goes up to 0x0d; the rows take the
// first value past each limit. The last two rows are actions that succeed.
TEST(AccelStm401, RequestChecks) {
    struct Row {
        std::vector<uint8_t> payload;
        uint8_t result;
        std::string text;
    } rows[] = {
        {{}, 0x80, ""},
        {{0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x80, ""},
        {{0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}, 0x85, "Invalid scale_selection_index = 0x0004"},
        {{0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}, 0x85, "Invalid sample_rate_index = 0x0004"},
        {{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e}, 0x85, "Invalid n = 0x000e, too big"},
        {{0x04, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff}, 0x85, "Invalid n = 0xffff, too big"},
        {{0x07}, 0x85, "ACCEL: Invalid action, 0x07"},
        {{0x01}, 0x06, ""},
        {{0x12}, 0x06, ""},
    };
    for (const Row& r : rows) {
        rukdstation::Frame f = accel(r.payload);
        EXPECT_EQ(r.result, f.result) << errText(f);
        if (!r.text.empty()) {
            EXPECT_EQ(r.text, errText(f));
        }
    }
}

TEST(AccelStm401, SamplePointsDifferInNetworkOrderAndDefaultsComeBack) {
    auto chip = gP->set.sensor(3, 0x68);
    // Scale index 1, rate index 2 and n = 4, so 2^4 = 16 points of 6 bytes make 96 bytes after the
    // length prefix.
    rukdstation::Frame f = accel({0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x04});
    ASSERT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ(2u + 96u, f.data.size());
    EXPECT_EQ(96, f.data[0] << 8 | f.data[1]);
    for (size_t i = 0; i < 16; ++i) {
        size_t at = 2 + 6 * i;
        EXPECT_NEAR(120, be16(f.data, at), 8) << i;
        EXPECT_NEAR(-340, be16(f.data, at + 2), 8) << i;
        if (i) {
            // Two neighbouring points must differ in at least one byte; a repeated point would
            // mean that the same sample was read twice.
            EXPECT_FALSE(std::equal(f.data.begin() + at, f.data.begin() + at + 6, f.data.begin() + at - 6)) << i;
        }
    }
    // Scale and rate were changed for the capture, so both registers are checked for their default
    // values.
    EXPECT_EQ((std::vector<uint8_t>{0x0A}), chip->regs(0x19, 1));
    EXPECT_EQ((std::vector<uint8_t>{0x18}), chip->regs(0x1C, 1));
    // The largest n is accepted.
    f = accel({0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d});
    // 2^13 points of 6 bytes are 49152, which the 2-byte length prefix can hold. n = 14 would need
    // 98304 and overflow it, which agrees with the limit in the request checks.
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(2u + 49152u, f.data.size());
    // A stuck output repeats: the capture fails, and the defaults still come back.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 stuck=1"));
    f = accel({0x04, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    // Point 0 has nothing to be compared with, so the repeat is noticed at index 1 out of 2^2 = 4
    // points.
    EXPECT_EQ("ACCEL: fail to sample drv_ret=0, status=1; "
              "ACCEL: fail to sample: qurey status = 0, index = 1, sample point = 4",
              errText(f));
    EXPECT_EQ((std::vector<uint8_t>{0x0A}), chip->regs(0x19, 1));
    EXPECT_EQ((std::vector<uint8_t>{0x18}), chip->regs(0x1C, 1));
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 stuck=0"));
}

int16_t trimOracle(int code) {
    // The cast truncates instead of rounding, because the results are compared for equality:
    // 1392.64 must give 1392.
    return code ? static_cast<int16_t>(1392.64 * std::pow(0.92 / 0.34, (code - 1) / 30.0)) : 0;
}

TEST(AccelStm401, FactoryTrimCodes) {
    auto chip = gP->set.sensor(3, 0x68);
    std::vector<uint8_t> saved = chip->regs(0x0D, 4);
    // x code 1, y code 31, z code 0.
    chip->setRegs(0x0D, {0x00, 0xE0, 0x00, 0x1C});
    rukdstation::Frame f = accel({0x05});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(1392, be16(f.data, 0));
    EXPECT_EQ(3768, be16(f.data, 2));
    EXPECT_EQ(0, be16(f.data, 4));
    chip->setRegs(0x0D, saved);
    f = accel({0x05});
    ASSERT_EQ(0x06, f.result);
    // The same unpacking is applied to the chip's own codes, so the check does not depend on what
    // values the profile gives them.
    int x = ((saved[3] >> 4) & 3) | ((saved[0] >> 5) << 2), y = ((saved[3] >> 2) & 3) | ((saved[1] >> 5) << 2);
    EXPECT_EQ(trimOracle(x), be16(f.data, 0));
    EXPECT_EQ(trimOracle(y), be16(f.data, 2));
}

TEST(AccelStm401, SelfTestPassesFailsAtRatioOnePointSixAndOnAZeroCode) {
    // st_multiple scales the simulated self-test response against the factory value: 1.0 matches
    // it, and 1.6 lies above the upper bound of 1.5.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=1.0"));
    rukdstation::Frame f = accel({0x06});
    EXPECT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=1.6"));
    f = accel({0x06});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to execute self test, drv_ret=0, status=1; ACCEL Self Test evaluation failed", errText(f));
    // The factory value is the divisor of the ratio, so zero codes must be refused with their own
    // message even though the response itself is good.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=1.0 st_otp_zero=1"));
    f = accel({0x06});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("ACCEL: fail to execute self test, drv_ret=0, status=1; MPU6515: ST_OTP invalid (0, 0, 0)", errText(f));
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_otp_zero=0"));
    // The configuration registers are back as they were.
    EXPECT_EQ((std::vector<uint8_t>{0x18}), gP->set.sensor(3, 0x68)->regs(0x1C, 1));
}

// Noise off, one code on all three axes: the ratio's bounds are open, and the 0.000001 in the
// denominator puts a delta of exactly 1.5 x ST_OTP just inside them.
TEST(AccelStm401, SelfTestRatioBoundariesWithNoiseOff) {
    auto chip = gP->set.sensor(3, 0x68);
    std::vector<uint8_t> saved = chip->regs(0x0D, 3);
    // The loop moves on to a code with an even table entry, so that half of it is a whole number
    // of counts and the limits can be hit exactly. Table index 0 belongs to code 1, hence code -
    // 1.
    int code = 100;
    while (TC_UTIL_INVENSENSE_st_table(code - 1) % 2) ++code;
    double otp = TC_UTIL_INVENSENSE_st_table(code - 1);
    chip->setRegs(0x0D, {static_cast<uint8_t>(code), static_cast<uint8_t>(code), static_cast<uint8_t>(code)});
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 noise=0"));
    struct Row {
        double delta;
        // At 0.5 * otp the ratio lies just under the lower bound and fails, and one count more
        // passes. At 1.5 * otp it lies just under the upper bound and passes, and one count more
        // fails.
        uint8_t result;
    } rows[] = {{0.5 * otp, 0x87}, {0.5 * otp + 1, 0x06}, {1.5 * otp, 0x06}, {1.5 * otp + 1, 0x87}};
    for (const Row& r : rows) {
        char opt[64];
        // Twelve decimals keep the rounding error of multiple times otp far below one count, which
        // the one-count steps between the rows need.
        snprintf(opt, sizeof opt, "sensor-set 3 0x68 st_multiple=%.12f", r.delta / otp);
        ASSERT_EQ("ok", gP->control(opt));
        EXPECT_EQ(r.result, accel({0x06}).result) << r.delta << " of " << otp;
    }
    // Noise, response and codes go back to their usual values, since later tests read the same
    // chip.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 noise=8 st_multiple=1.0"));
    chip->setRegs(0x0D, saved);
}

TEST(AccelStm401, InterruptLineIsTheHubsGpioIrqLine) {
    rukdstation::Frame f = accel({0x03});
    EXPECT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ("ok", gP->control("wire 3 0x53 gpio_irq cut"));
    f = accel({0x03});
    EXPECT_EQ(0x87, f.result);
    // The message chains two layers: the hub's own text about the line comes first, then the
    // accelerometer's.
    EXPECT_EQ("ACCEL: fail to test interrupt line. drv_ret=0, status=1; Interrupt line not in state of 1; "
              "Test interrupt line failed on STM401",
              errText(f));
    ASSERT_EQ("ok", gP->control("wire 3 0x53 gpio_irq ok"));
}

// floor(2620 x 101^i / 100^i) with base-10^9 limbs.
uint32_t stOracle(int i) {
    // Limbs are stored with the least significant first. All multiplications by 101 come before
    // any division, so nothing is lost on the way, and dropping the remainder at each division by
    // 100 gives the same result as one division by 100^i.
    std::vector<uint64_t> n = {2620};
    auto mul = [&](uint64_t k) {
        uint64_t c = 0;
        for (auto& l : n) {
            // A limb stays below 10^9, so limb * 101 plus the carry fits easily in 64 bits.
            uint64_t v = l * k + c;
            l = v % 1000000000ull;
            c = v / 1000000000ull;
        }
        if (c) n.push_back(c);
    };
    for (int k = 0; k < i; ++k) mul(101);
    for (int k = 0; k < i; ++k) {
        // Long division starts at the most significant limb, and the remainder, below 100, moves
        // down into the next one.
        uint64_t r = 0;
        for (size_t j = n.size(); j-- > 0;) {
            uint64_t cur = n[j] + r * 1000000000ull;
            n[j] = cur / 100;
            r = cur % 100;
        }
        while (n.size() > 1 && n.back() == 0) n.pop_back();
    }
    return static_cast<uint32_t>(n[0] + (n.size() > 1 ? n[1] * 1000000000ull : 0));
}

TEST(AccelFormulas, SelfTestTableIsExact) {
    for (int i = 0; i < 256; ++i) {
        // Driver table and simulator table are each checked against the oracle. Comparing them
        // with each other would not show an error that both share.
        EXPECT_EQ(stOracle(i), TC_UTIL_INVENSENSE_st_table(i)) << i;
        EXPECT_EQ(stOracle(i), i2csim::selfTestEntry(i)) << i;
    }
}

}  // namespace

namespace {

rukdstation::Frame gyro(const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0099, payload);
    TC_GYRO_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next();
}

// Code 0 gives 0 and the cast truncates, as the equality checks below require: code 1 gives 3275.
int16_t gyroTrimOracle(int code) { return code ? static_cast<int16_t>(3275.0f * std::pow(1.046f, code - 1.0f)) : 0; }

TEST(GyroStm401, LengthsEnableGateTrimQueryAndSelfTest) {
    rukdstation::Frame f = gyro({0x00, 0x01, 0x00});
    EXPECT_EQ(0x80, f.result);
    EXPECT_EQ("Invalid Data Length, expected 2 bytes", errText(f));
    // The gyroscope has not been enabled yet in this process, and the trim is refused until it is.
    f = gyro({0x03});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("gyroscope not enabled", errText(f));
    EXPECT_EQ(0x85, gyro({0x00, 0x02}).result);
    EXPECT_EQ(0x85, gyro({0x02, 0x03}).result);
    EXPECT_EQ(0x85, gyro({0x05}).result);
    ASSERT_EQ(0x06, gyro({0x00, 0x01}).result);
    auto chip = gP->set.sensor(3, 0x68);
    std::vector<uint8_t> saved = chip->regs(0x0D, 4);
    // The codes are the low five bits of the first three registers: x = 1, y = 31, z = 0. The y
    // trim comes back negated, so 12622 is expected as -12622.
    chip->setRegs(0x0D, {0x01, 0x1F, 0x00, 0x00});
    f = gyro({0x03});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ(3275, be16(f.data, 0));
    EXPECT_EQ(-12622, be16(f.data, 2));
    EXPECT_EQ(0, be16(f.data, 4));
    chip->setRegs(0x0D, saved);
    f = gyro({0x03});
    ASSERT_EQ(0x06, f.result);
    EXPECT_EQ(gyroTrimOracle(saved[0] & 0x1F), be16(f.data, 0));
    EXPECT_EQ(-gyroTrimOracle(saved[1] & 0x1F), be16(f.data, 2));
    // Switched off again, the trim is refused.
    ASSERT_EQ(0x06, gyro({0x00, 0x00}).result);
    EXPECT_EQ(0x85, gyro({0x03}).result);
    // The plain query is not tied to the enable state: it still answers after the gyroscope was
    // switched off.
    f = gyro({0x01});
    ASSERT_EQ(0x06, f.result);
    EXPECT_NEAR(-25, be16(f.data, 0), 8);
    EXPECT_NEAR(40, be16(f.data, 2), 8);
    ASSERT_EQ(0x06, gyro({0x02, 0x01}).result);
    // Range index 1 must show up in the chip's register. The request with index 0 after it moves
    // the range back before the self test.
    EXPECT_EQ((std::vector<uint8_t>{0xE0}), chip->regs(0x1B, 1));
    ASSERT_EQ(0x06, gyro({0x02, 0x00}).result);
    // No upper bound on the gyroscope's ratio.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=3.0"));
    f = gyro({0x04});
    EXPECT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=0.4"));
    f = gyro({0x04});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to execute GYRO self test; err = 0, status = 1; GYRO Self Test evaluation failed", errText(f));
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x68 st_multiple=1.0"));
}

}  // namespace

namespace {

// Like accel() and gyro() above, but with the handler and opcode as parameters for the remaining
// sensor areas.
rukdstation::Frame call(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return p.next();
}

TEST(ProxStm401, OffQueryTouchesNothingOnReadsDistanceAcrossIgnoredEnables) {
    gP->clearTransfers(3);
    // With the sensor off the answer is a single zero byte, and the transfer count below shows
    // that no data register was read for it.
    rukdstation::Frame f = call(TC_PROX_handler_main, 0x0084, {0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), f.data);
    EXPECT_EQ(0u, countTransfers(0x98, true));
    // The chip drops the first two ENABLE writes; the third pass takes.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x39 enable_ignore=2"));
    f = call(TC_PROX_handler_main, 0x0084, {0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x04}), gP->set.sensor(3, 0x39)->regs(0x0E, 1));  // pulse count
    f = call(TC_PROX_handler_main, 0x0084, {0x01});
    ASSERT_EQ(0x06, f.result);
    ASSERT_EQ(5u, f.data.size());
    EXPECT_EQ(1, f.data[0]);
    // The distance follows the on byte as a big-endian 32-bit number.
    EXPECT_NEAR(300, static_cast<int>(f.data[1] << 24 | f.data[2] << 16 | f.data[3] << 8 | f.data[4]), 3);
    f = call(TC_PROX_handler_main, 0x0084, {0x00, 0x00});
    ASSERT_EQ(0x06, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), call(TC_PROX_handler_main, 0x0084, {0x01}).data);
    // The handler passes the value 2 on, so the error is the driver's 0x87 and not the 0x85 of a
    // bad request.
    EXPECT_EQ(0x87, call(TC_PROX_handler_main, 0x0084, {0x00, 0x02}).result);  // refused by the driver
    EXPECT_EQ(0x80, call(TC_PROX_handler_main, 0x0084, {0x01, 0x00}).result);
    EXPECT_EQ(0x85, call(TC_PROX_handler_main, 0x0084, {0x04}).result);
    // Line test through the hub's wakeirq.
    f = call(TC_PROX_handler_main, 0x0084, {0x03});
    EXPECT_EQ(0x06, f.result) << errText(f);
    f = call(TC_PROX_handler_main, 0x0084, {0x02});
    ASSERT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), f.data);
}

TEST(DockStm401, ExpanderNibbleMapsThroughTheBypassPath) {
    struct Row {
        int hall;
        uint8_t state;
    } rows[] = {{2, 1}, {1, 2}, {3, 0}, {0, 0}};
    for (const Row& r : rows) {
        // The state is set on the expander chip at 0x20, not on the hub, since this phone reads it
        // through the bypass.
        ASSERT_EQ("ok", gP->control("sensor-set 3 0x20 hall=" + std::to_string(r.hall)));
        rukdstation::Frame f = call(TC_DOCK_handler_main, 0x0c38, {0x00});
        ASSERT_EQ(0x06, f.result) << errText(f);
        EXPECT_EQ((std::vector<uint8_t>{r.state}), f.data) << r.hall;
    }
    EXPECT_EQ(0x80, call(TC_DOCK_handler_main, 0x0c38, {0x00, 0x00}).result);
    rukdstation::Frame f = call(TC_DOCK_handler_main, 0x0c38, {0x01});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("RUKD: Not supported action type: 0x1", errText(f));
    // The bypass path leaves the LSM330D's reset bits alone.
    EXPECT_EQ(0, TC_UTIL_SENSOR_HUB_get_reset_flag());
}

TEST(FlipStm401, LidEventsAgreeWithTheSwitchBitmapAndTheSmartCover) {
    auto lid = std::make_shared<rukdsim::EvdevSim>("lid");
    // The simulated input device announces the lid switch and is served below the private root,
    // whose input directory has to exist first.
    lid->addCapability(EV_SW, {SW_LID});
    ASSERT_EQ(0, system(("mkdir -p '" + gP->root + "/dev/input'").c_str()));
    ASSERT_EQ(0, devio::serveRemote("/dev/input/event5", lid));
    // Action 0x00 writes a lid event with value 1, and action 0x40 one with value 0. Reading the
    // switch back with 0x80 gives the opposite number: 0x00 after the first and 0x01 after the
    // second.
    rukdstation::Frame f = call(tc_flip_handler_dispatch, 0x0043, {0x00});
    ASSERT_EQ(0x06, f.result) << errText(f);
    ASSERT_EQ(1u, lid->written().size());
    EXPECT_EQ(EV_SW, lid->written()[0].type);
    EXPECT_EQ(SW_LID, lid->written()[0].code);
    EXPECT_EQ(1, lid->written()[0].value);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), call(tc_flip_handler_dispatch, 0x0043, {0x80}).data);
    ASSERT_EQ(0x06, call(tc_flip_handler_dispatch, 0x0043, {0x40}).result);
    EXPECT_EQ(0, lid->written().back().value);
    EXPECT_EQ((std::vector<uint8_t>{0x01}), call(tc_flip_handler_dispatch, 0x0043, {0x80}).data);
    // 0x90 asks for the smart cover, which comes from the hub. It still reads 0 here while the lid
    // reads 1, so the two sources are independent.
    EXPECT_EQ((std::vector<uint8_t>{0x00}), call(tc_flip_handler_dispatch, 0x0043, {0x90}).data);
    ASSERT_EQ("ok", gP->control("covered 3 0x53 1"));
    EXPECT_EQ((std::vector<uint8_t>{0x01}), call(tc_flip_handler_dispatch, 0x0043, {0x90}).data);
    f = call(tc_flip_handler_dispatch, 0x0043, {0x41});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("tc_flip_handler_dispatch(). Invalid parameter: 0x41", errText(f));
    devio::stopRemote("/dev/input/event5");
}

TEST(TempStm401, ReadsTmp105AndItsAlertLineInSuspendMode) {
    // In normal mode the request is turned away with 0x83; the same payload succeeds once the
    // engine is in suspend mode.
    rukdstation::Frame f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(0x83, f.result);
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(0x06, f.result) << errText(f);
    // The register word 0x1900 without its low nibble is 0x190 = 400, and 400 / 16 = 25.
    EXPECT_EQ(400, be16(f.data, 0));  // 25 degrees in 1/16
    // The last byte selects what is read: 1 is the sensor, 0 passes the request check but fails in
    // the driver with 3, and 3 is rejected as a bad parameter.
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to read temp, err = 3, status = 0; ", errText(f));
    EXPECT_EQ(0x85, call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x03}).result);
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(0x06, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), f.data);
    // 0xFF00 gives the 12-bit value 0xFF0 = 4080, and 4080 - 4096 = -16, which is one degree below
    // zero.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x48 temp=0xFF00"));
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(-16, be16(f.data, 0));
    // 0x8000 gives 0x800, the one 12-bit value whose magnitude does not fit in 0x7FF, so the read
    // fails instead of reporting -128 degrees.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x48 temp=0x8000"));
    f = call(TC_TEMP_handler_main, 0x008f, {0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to read temp, err = 0, status = 1; absolute value (0x0800 > 0x07FF)  is out of 12 bit range",
              errText(f));
    // Chip temperature and engine mode both outlast the test, so they go back to 25 degrees and
    // normal mode.
    ASSERT_EQ("ok", gP->control("sensor-set 3 0x48 temp=0x1900"));
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
}

}  // namespace
