// The register decoders on random bytes (run under UBSan in the dev build): the BMP085
// compensation with fixed widths, the trim formulas and the 12-bit temperature decoder, each
// against an independent computation where one exists.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "drivers/tc_temp_drv.h"
#include "util/tc_util_mag_baro.h"
#include "util/tc_util_gyro.h"
#include "util/tc_util_sensor_chip.h"

namespace {

// Each 16-bit draw is cast to the signedness of its calibration field, so ac4 to ac6 run up to
// 65535 while the others also go negative. The results t and p are left to the sanitizer rather
// than compared, because no second computation exists for random calibration. The fixed seed makes
// a failing set come back on the next run.
TEST(SensorDecodersFuzz, Bmp085OnRandomCalibrationAndReadings) {
    std::mt19937 rng(0x085);
    std::uniform_int_distribution<int> w(0, 0xFFFF);
    int computed = 0;
    for (int i = 0; i < 200000; ++i) {
        TC_UTIL_BMP085_CAL_T c;
        c.ac1 = static_cast<int16_t>(w(rng));
        c.ac2 = static_cast<int16_t>(w(rng));
        c.ac3 = static_cast<int16_t>(w(rng));
        c.ac4 = static_cast<uint16_t>(w(rng));
        c.ac5 = static_cast<uint16_t>(w(rng));
        c.ac6 = static_cast<uint16_t>(w(rng));
        c.b1 = static_cast<int16_t>(w(rng));
        c.b2 = static_cast<int16_t>(w(rng));
        c.mb = static_cast<int16_t>(w(rng));
        c.mc = static_cast<int16_t>(w(rng));
        c.md = static_cast<int16_t>(w(rng));
        int32_t t, p;
        computed += TC_UTIL_BAROMETER_compensate(&c, w(rng), w(rng), &t, &p);
    }
    // The return value is 1 for a computed pair and 0 for a refused one, so the sum counts
    // computed sets. Refusals such as X1 + MD == 0 are rare on random words; the bound leaves room
    // for 5 percent of them.
    EXPECT_GT(computed, 190000);
}

TEST(SensorDecodersFuzz, TrimFormulasOverEveryCode) {
    for (int code = 0; code < 32; ++code) {
        // Code 0 means no trim and must give 0, so it bypasses the formula, which would yield a
        // nonzero value there. The accelerometer curve spreads the factor 0.92 / 0.34 over the 30
        // steps from code 1 to code 31.
        double a = code ? 1392.64 * std::pow(0.92 / 0.34, (code - 1) / 30.0) : 0;
        double g = code ? 3275.0 * std::pow(1.046, code - 1) : 0;
        EXPECT_NEAR(a, TC_UTIL_accel_trim(static_cast<uint8_t>(code)), 1.0) << code;
        EXPECT_NEAR(g, TC_UTIL_gyro_trim(static_cast<uint8_t>(code)), 1.0) << code;
    }
    // The tolerance of 1 above would hide an off-by-one, so the ends are pinned to their truncated
    // values: 1392.64 gives 1392, and 4096 * 0.92 = 3768.32 gives 3768.
    EXPECT_EQ(1392, TC_UTIL_accel_trim(1));
    EXPECT_EQ(3768, TC_UTIL_accel_trim(31));
    EXPECT_EQ(3275, TC_UTIL_gyro_trim(1));
    EXPECT_EQ(12622, TC_UTIL_gyro_trim(31));
    std::mt19937 rng(7);
    for (int i = 0; i < 10000; ++i) {
        uint8_t b[4], codes[3];
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        TC_UTIL_accel_trim_codes(b, codes);
        for (uint8_t c : codes) EXPECT_LT(c, 32);
        // The top three bits of b[0] are the high part of the code and bits 4-5 of b[3] the low
        // part. With b[0] = 0xE0 and b[3] = 0x30 that is 7 * 4 + 3 = 31, the largest code.
        EXPECT_EQ(((b[3] >> 4) & 3) | ((b[0] >> 5) << 2), codes[0]);
    }
}

TEST(SensorDecodersFuzz, TemperatureOverEveryRegisterWord) {
    for (int m = 0; m < 256; ++m) {
        // The low nibble of the second byte is outside the 12-bit value, so steps of 16 visit all
        // 4096 values once.
        for (int l = 0; l < 256; l += 16) {
            int16_t r = 0;
            int raw = (m << 4) | (l >> 4);
            int v = raw >= 0x800 ? raw - 0x1000 : raw;  // 12-bit two's complement
            int bad = TC_CMN_DRV_TEMP_decode(static_cast<uint8_t>(m), static_cast<uint8_t>(l), &r);
            // -2048 has magnitude 0x800, one more than the 0x7FF the decoder accepts, so this one
            // word must be reported as bad.
            if (v == -2048) {
                EXPECT_EQ(1, bad) << m;
            } else {
                ASSERT_EQ(0, bad) << m << " " << l;
                EXPECT_EQ(v, r);
            }
        }
    }
    int16_t r;
    ASSERT_EQ(0, TC_CMN_DRV_TEMP_decode(0xFF, 0x00, &r));
    EXPECT_EQ(-16, r);
    EXPECT_EQ(1, TC_CMN_DRV_TEMP_decode(0x80, 0x00, &r));
}

// The product needs more than 16 bits (32767 * 7 = 229369), and the division truncates toward
// zero, so -15 gives -1 and not -2. ASSERT stops at the first mismatch instead of printing
// thousands.
TEST(SensorDecodersFuzz, GyroScaleOverEveryRawValue) {
    for (int raw = -32768; raw < 32768; ++raw)
        ASSERT_EQ(raw * 7 / 100, TC_UTIL_GYRO_scale_070(static_cast<int16_t>(raw))) << raw;
    EXPECT_EQ(-14, TC_UTIL_GYRO_scale_070(-200));
}

}  // namespace
