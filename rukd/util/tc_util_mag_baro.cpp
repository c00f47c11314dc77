/*
 * Finds a magnetometer and a barometer, behind the sensor hub or through their kernel driver
 * links, and reads them over I2C. Each probe remembers its chip's location, so later probes only
 * point the hub's bypass at that chip again. Register calls use the stored location, so a
 * successful probe has to come first. A pressure reading runs from calibration words through a
 * temperature and a pressure conversion to the compensation formula. The functions return 1 for
 * success, the reverse of the chip layer's 0.
 */
#include "tc_util_mag_baro.h"

#include <time.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"

namespace {

TC_UTIL_CHIP_T gMag = TC_UTIL_CHIP_INIT;
uint8_t gMagInit, gMagViaHub;
TC_UTIL_CHIP_T gBaro = TC_UTIL_CHIP_INIT;
uint8_t gBaroInit;

// Callback for the akm09912 lookup: it reports the fixed location bus 12, address 0x0C, and
// returns 1 without any bus access.
int magBackup(int* bus, uint16_t* address, TC_CMN_DRV_ERR_STR_SLOT*) {
    TC_LOG_INFO("MAG Backup prob");
    *bus = 12;
    *address = 0x0C;
    return 1;
}

// Behind the hub the top bit of the register address is set, so 0x0A goes out as 0x8A; a directly
// attached chip gets 0x0A.
uint8_t magReg(uint8_t reg) { return gMagViaHub ? static_cast<uint8_t>(reg | 0x80) : reg; }

}  // namespace

int TC_UTIL_MAG_AKM_write(uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_CHIP_write2(&gMag, magReg(reg), value, err) == 0;
}

int TC_UTIL_MAG_AKM_read(uint8_t reg, uint8_t* value, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_CHIP_read(&gMag, magReg(reg), 1, value, err) == 0;
}

// The first successful call locates the chip and powers it down. Later calls still have to set the
// bypass, because the barometer probe points the same hub at 0x77.
int TC_UTIL_MAG_AKM_probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    int ok;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!gMagInit) {
        uint8_t bus;
        uint16_t addr;
        int found = 0;
        if (TC_UTIL_SENSOR_HUB_probe(&bus, &addr)) {
            if (TC_UTIL_SENSOR_HUB_set_bypass(0x0C)) {
                gMag.bus = bus;
                gMag.address = addr;
                gMagViaHub = 1;
                found = 1;
            } else {
                TC_CMN_DRV_ERR_STR_set(err, "Failed to reset sensor hub");
            }
        } else {
            int b = -1;
            uint16_t a = 0;
            if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/akm8963", &b, &a, nullptr, nullptr) == 1) {
                TC_LOG_INFO("Found Mag akm8963");
                found = 1;
            } else if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/akm09912", &b, &a, magBackup, err) == 1) {
                TC_LOG_INFO("Found Mag");
                found = 1;
            }
            // The location is stored only after a hit, so the narrowing cast never sees the
            // initial -1.
            if (found) {
                gMag.bus = static_cast<uint8_t>(b);
                gMag.address = a;
            }
        }
        if (found) {
            TC_LOG_INFO("Set to power down mode");
            // Must follow the location and hub flag set above, which the write uses. A failed
            // write leaves the flag at 0, and the next probe searches again.
            gMagInit = static_cast<uint8_t>(TC_UTIL_MAG_AKM_write(0x0A, 0x00, err));
            TC_LOG_INFO(gMagInit ? "Successfully reset MAG ic" : "Failed reset MAG ic");
        }
    } else if (TC_UTIL_SENSOR_HUB_is_present() && !TC_UTIL_SENSOR_HUB_set_bypass(0x0C)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to reset sensor hub slave address");
        // Forgets the chip, so the next probe starts from the search instead of trusting the old
        // location.
        gMagInit = 0;
    }
    ok = gMagInit;
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

// Reads 0x03 to 0x08 one register at a time, low byte first: 0x34, 0x12 makes 0x1234. The outputs
// are written only after all six reads succeed. No bus lock is taken here.
int TC_UTIL_MAG_AKM_read_data(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t d[6];
    for (int i = 0; i < 6; ++i) {
        if (!TC_UTIL_MAG_AKM_read(static_cast<uint8_t>(0x03 + i), &d[i], err)) {
            TC_CMN_DRV_ERR_STR_set(err, "I2C read failed to reg 0x%x ", 0x03 + i);
            return 0;
        }
    }
    *x = static_cast<int16_t>(d[1] << 8 | d[0]);
    *y = static_cast<int16_t>(d[3] << 8 | d[2]);
    *z = static_cast<int16_t>(d[5] << 8 | d[4]);
    TC_LOG_INFO("x = 0x%x, y = 0x%x, z = 0x%x", *x, *y, *z);
    return 1;
}

// Works like the magnetometer probe, but finding the chip is enough: nothing is written to it
// before it counts as ready.
int TC_UTIL_BAROMETER_probe(TC_CMN_DRV_ERR_STR_SLOT* err) {
    int ok;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (gBaroInit) {
        if (TC_UTIL_SENSOR_HUB_is_present() && !TC_UTIL_SENSOR_HUB_set_bypass(0x77)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to reset sensor hub slave address");
            gBaroInit = 0;
        }
    } else {
        uint8_t bus;
        uint16_t addr;
        int b = -1;
        if (TC_UTIL_SENSOR_HUB_probe(&bus, &addr)) {
            if (TC_UTIL_SENSOR_HUB_set_bypass(0x77)) {
                gBaro.bus = bus;
                gBaro.address = addr;
                gBaroInit = 1;
            } else {
                TC_CMN_DRV_ERR_STR_set(err, "Unable to bypass sensor hub");
            }
        } else if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/bmp085", &b, &addr, nullptr, nullptr) == 1) {
            TC_LOG_INFO("Found Barometer BMP085");
            gBaro.bus = static_cast<uint8_t>(b);
            gBaro.address = addr;
            gBaroInit = 1;
        } else {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to probe/init barometer device");
        }
    }
    ok = gBaroInit;
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

int tc_util_barometer_write(uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err) {
    const uint8_t d[2] = {reg, value};
    // Starts as failed, so a transfer that returns 0 without reporting a status is not taken for
    // success.
    int st = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write(gBaro.bus, gBaro.address, 2, d, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(err, "tc_util_barometer_write failed to reg 0x%02x, err = %d, status = %d", reg, r, st);
        return 0;
    }
    TC_LOG_INFO("tc_util_barometer_write success");
    return 1;
}

static int baroRead(uint8_t reg, uint8_t* v, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_CHIP_read(&gBaro, reg, 1, v, err) == 0;
}

static void waitConversion() {
    timespec ts{0, 4500000};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the loop
    // sleeps only the rest of the 4.5 ms.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Turns raw temperature ut and raw pressure up into t, in tenths of a degree Celsius, and p, in
// pascals. Returns 0 instead of dividing by zero; t is already set if the second check, on b4, is
// the one that fails.
int TC_UTIL_BAROMETER_compensate(const TC_UTIL_BMP085_CAL_T* c, int32_t ut, int32_t up, int32_t* t, int32_t* p) {
    // 64-bit products and divisions; B4 and B7 unsigned 32-bit as the data sheet has them.
    int64_t x1 = ((static_cast<int64_t>(ut) - c->ac6) * c->ac5) >> 15;
    int64_t div = x1 + c->md;
    if (div == 0) return 0;
    int64_t x2 = static_cast<int64_t>(c->mc) * 2048 / div;
    int64_t b5 = x1 + x2;
    *t = static_cast<int32_t>((b5 + 8) >> 4);
    // b5 = 4000 gives t = 4008 >> 4 = 250, or 25.0 degrees, and makes b6 zero, so the correction
    // terms built on b6 vanish there.
    int64_t b6 = b5 - 4000;
    x1 = (c->b2 * ((b6 * b6) >> 12)) >> 11;
    x2 = (static_cast<int64_t>(c->ac2) * b6) >> 11;
    int64_t x3 = x1 + x2;
    int64_t b3 = ((static_cast<int64_t>(c->ac1) * 4 + x3) + 2) / 4;
    x1 = (static_cast<int64_t>(c->ac3) * b6) >> 13;
    x2 = (c->b1 * ((b6 * b6) >> 12)) >> 16;
    x3 = ((x1 + x2) + 2) >> 2;
    uint32_t b4 = static_cast<uint32_t>((static_cast<uint64_t>(c->ac4) * static_cast<uint32_t>(x3 + 32768)) >> 15);
    uint32_t b7 = static_cast<uint32_t>((static_cast<uint32_t>(up) - static_cast<uint32_t>(b3)) * 50000u);
    if (b4 == 0) return 0;
    // A smaller b7 is doubled before the division, which keeps more precision: 1000000000 over b4
    // = 30000 gives 66666. From 0x80000000 up the quotient is doubled instead, so 3000000000 gives
    // 200000.
    int64_t pr = b7 < 0x80000000u ? (static_cast<int64_t>(b7) * 2) / b4 : (static_cast<int64_t>(b7 / b4)) * 2;
    x1 = (pr >> 8) * (pr >> 8);
    x1 = (x1 * 3038) >> 16;
    x2 = (-7357 * pr) >> 16;
    // Final correction: for pr = 66666, x1 is 3133 and x2 is -7484, the sum with 3791 is -560, and
    // a sixteenth of it, -35, leaves 66631.
    pr = pr + ((x1 + x2 + 3791) >> 4);
    TC_LOG_INFO("calculated true temperature: %d, coeff b6 = %d", *t, static_cast<int>(b6));
    TC_LOG_INFO("calculated true pressure: p = 0x%08x", static_cast<uint32_t>(pr));
    *p = static_cast<int32_t>(pr);
    return 1;
}

// Holds the bus lock through both conversions, since each one is a start command, a wait and a
// read that other traffic must not split. The calibration is read anew on each call.
int TC_UTIL_BAROMETER_read_pressure(int32_t* pressure, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int ok = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    uint8_t raw[22];
    int i;
    for (i = 0; i < 22; ++i)
        if (!baroRead(static_cast<uint8_t>(0xAA + i), &raw[i], err)) break;
    if (i < 22) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to get calibration data");
    } else {
        TC_LOG_INFO("read cal data successful");
        TC_ENGINE_hex_dump(raw, 22);
        // Builds word k from two bytes, high byte first: w(1) uses raw[2] and raw[3], read from
        // 0xAC and 0xAD. Words 3 to 5 stay unsigned, while the others are cast to signed.
        auto w = [&](int k) { return static_cast<uint16_t>(raw[2 * k] << 8 | raw[2 * k + 1]); };
        TC_UTIL_BMP085_CAL_T c = {static_cast<int16_t>(w(0)), static_cast<int16_t>(w(1)), static_cast<int16_t>(w(2)),
                                  w(3), w(4), w(5), static_cast<int16_t>(w(6)), static_cast<int16_t>(w(7)),
                                  static_cast<int16_t>(w(8)), static_cast<int16_t>(w(9)), static_cast<int16_t>(w(10))};
        TC_LOG_INFO("AC1: %d, AC2: %d, AC3: %d, AC4: %d, AC5: %d, AC6: %d, B1: %d, B2: %d, MB: %d, MC: %d, MD: %d",
                    c.ac1, c.ac2, c.ac3, c.ac4, c.ac5, c.ac6, c.b1, c.b2, c.mb, c.mc, c.md);
        uint8_t d[3];
        // Writing 0x2E to 0xF4 starts the temperature conversion. The comma expression in the next
        // condition waits before the first read; without the wait the result registers could still
        // hold an older value.
        if (!tc_util_barometer_write(0xF4, 0x2E, err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to write reg value to meaure temperature");
        } else if (waitConversion(), !baroRead(0xF6, &d[0], err) || !baroRead(0xF7, &d[1], err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to read uncompensated temperature value");
        } else {
            int32_t ut = d[0] << 8 | d[1];
            TC_LOG_INFO("2-byte temperture raw data:");
            TC_ENGINE_hex_dump(d, 2);
            TC_LOG_INFO("raw_temperature: UT = %d", ut);
            if (!tc_util_barometer_write(0xF4, 0x34, err)) {
                TC_CMN_DRV_ERR_STR_set(err, "Failed to write reg value to meaure pressure");
            } else if (waitConversion(),
                       !baroRead(0xF6, &d[0], err) || !baroRead(0xF7, &d[1], err) || !baroRead(0xF8, &d[2], err)) {
                TC_CMN_DRV_ERR_STR_set(err, "Failed to read uncompensated pressure value");
            } else {
                // Only the first two bytes form the value, so 0x5C, 0x00 gives 23552; the third is
                // read and dumped but not used in it.
                int32_t up = d[0] << 8 | d[1];
                TC_LOG_INFO("3-byte pressure raw data:");
                TC_ENGINE_hex_dump(d, 3);
                TC_LOG_INFO("raw_pressure: UP = %d", up);
                int32_t t;
                if (!TC_UTIL_BAROMETER_compensate(&c, ut, up, &t, pressure)) {
                    TC_CMN_DRV_ERR_STR_set(err, "Devided by zero");
                } else {
                    TC_LOG_INFO("Successfully calculate pressure data: %d (0x%08x)", *pressure,
                                static_cast<uint32_t>(*pressure));
                    ok = 1;
                }
            }
        }
    }
    // Every failure path ends here, so this general message follows the specific one set above.
    if (!ok) TC_CMN_DRV_ERR_STR_set(err, "Failed to read raw pressure value");
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}
