/*
 * Wraps I2C transfers for the sensor chip modules and turns raw readings and factory codes into
 * usable numbers. A chip module supplies a query function; warm_up runs it to discard early
 * readings and collect then fills a buffer with readings that change. The trim functions and the
 * self-test table are pure arithmetic on codes read from a chip. Nothing here takes the sensor bus
 * lock, so a caller that needs several transfers to stay together has to hold it.
 */
#include "tc_util_sensor_chip.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"

// data[0] is the register and is also used in the error text, so n must be at least 1. status is
// preset to 1, so a transfer that never reports a status counts as failed.
int TC_UTIL_CHIP_write(const TC_UTIL_CHIP_T* c, const uint8_t* data, uint16_t n, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write(c->bus, c->address, n, data, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C write failed to reg 0x%x, err = %d, status = %d", data[0], r, status);
        return 1;
    }
    return 0;
}

int TC_UTIL_CHIP_write2(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err) {
    const uint8_t d[2] = {reg, value};
    return TC_UTIL_CHIP_write(c, d, 2, err);
}

int TC_UTIL_CHIP_read(const TC_UTIL_CHIP_T* c, uint8_t reg, uint16_t n, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int status = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write_read(c->bus, c->address, 1, &reg, n, buf, &status);
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(err, "I2C write/read for reg %d failed, err = %d, status = %d", reg, r, status);
        return 1;
    }
    return 0;
}

int TC_UTIL_CHIP_warm_up(TC_UTIL_CHIP_QUERY_T query, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int16_t x, y, z;
    // The readings are thrown away; the first failed query ends the run.
    for (int i = 0; i < 50; ++i) {
        int st = query(&x, &y, &z, err);
        if (st) {
            TC_LOG_ERROR("ERROR: ACCEL sample: fail to query xyz. status=%d", st);
            return 1;
        }
    }
    return 0;
}

int TC_UTIL_CHIP_collect(TC_UTIL_CHIP_QUERY_T query, uint8_t* buffer, uint32_t points, int repeat_limit,
                         int* query_status, uint32_t* index, TC_CMN_DRV_ERR_STR_SLOT* err) {
    // The comparison starts from 0, 0, 0, so a first reading of all zeros counts as a repeat and
    // is not stored.
    int16_t px = 0, py = 0, pz = 0;
    int repeats = 0;
    uint32_t i = 0;
    *query_status = 0;
    // buffer needs 6 bytes for each point. After a return of 1, query_status tells the causes
    // apart: non-zero means a failed query, zero means the repeat limit was reached. With points
    // at 0 the loop is skipped and the result is 0.
    while (i < points && repeats < repeat_limit) {
        int16_t x, y, z;
        *query_status = query(&x, &y, &z, err);
        if (*query_status) break;
        if (x == px && y == py && z == pz) {
            ++repeats;
            continue;
        }
        repeats = 0;
        px = x, py = y, pz = z;
        int16_t p[3] = {x, y, z};
        memcpy(buffer + 6 * i, p, 6);
        if (i < 3) {
            TC_LOG_INFO("x = 0x%04x, y= 0x%04x, z = 0x%04x, index = %d, offset = %d", static_cast<uint16_t>(x),
                        static_cast<uint16_t>(y), static_cast<uint16_t>(z), static_cast<int>(i), static_cast<int>(6 * i));
            TC_LOG_INFO("point %d has sample_data:", static_cast<int>(i));
            TC_ENGINE_hex_dump(buffer + 6 * i, 6);
        }
        ++i;
    }
    *index = i;
    return i == points ? 0 : 1;
}

int16_t TC_UTIL_accel_trim(uint8_t code) {
    if (code == 0) return 0;
    // Code 1 makes the exponent 0 and gives 1392 after truncation; code 31 makes it 1 and gives
    // 3768.
    float v = 1392.64f * powf(0.92f / 0.34f, (static_cast<float>(code) - 1.0f) / 30.0f);
    return static_cast<int16_t>(v);
}

int16_t TC_UTIL_gyro_trim(uint8_t code) {
    if (code == 0) return 0;
    // Grows by 4.6 percent per code: code 1 gives 3275, code 2 gives 3425. The 5-bit range
    // matters, since codes in the fifties would no longer fit int16_t.
    float v = 3275.0f * powf(1.046f, static_cast<float>(code) - 1.0f);
    return static_cast<int16_t>(v);
}

// Each code joins the top three bits of its own byte with two bits of the shared byte b[3]. Bytes
// 0xA0, 0x40, 0xE0, 0x1B give x = 5 * 4 + 1 = 21, y = 2 * 4 + 2 = 10 and z = 7 * 4 + 3 = 31.
void TC_UTIL_accel_trim_codes(const uint8_t b[4], uint8_t codes[3]) {
    codes[0] = static_cast<uint8_t>(((b[3] >> 4) & 3) | ((b[0] >> 5) << 2));
    codes[1] = static_cast<uint8_t>(((b[3] >> 2) & 3) | ((b[1] >> 5) << 2));
    codes[2] = static_cast<uint8_t>((b[3] & 3) | ((b[2] >> 5) << 2));
}

uint16_t TC_UTIL_INVENSENSE_st_table(int i) {
    static uint16_t table[256];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // The table is built on first use, and threads arriving meanwhile wait until it is complete.
    // Exact digits keep rounding from pushing an entry across a whole number.
    pthread_once(&once, [] {
        // 2620 x 101^k held in decimal digits, least significant first; entry k drops 2k digits.
        std::vector<uint8_t> d = {0, 2, 6, 2};
        for (int k = 0; k < 256; ++k) {
            uint32_t v = 0;
            // Reads from the top digit down to digit 2k. For k = 1 the number is 264620 and
            // dropping two digits gives 2646. The last entry is about 33,100, which still fits
            // uint16_t.
            for (size_t p = d.size(); p-- > static_cast<size_t>(2 * k);) v = v * 10 + d[p];
            table[k] = static_cast<uint16_t>(v);
            std::vector<uint8_t> n(d.size() + 3, 0);
            unsigned carry = 0;
            for (size_t p = 0; p < n.size(); ++p) {
                // Multiplies by 101 by adding the number to itself shifted two digits. A column
                // sums to at most 9 + 9 + 1, and three extra digits are enough for the product.
                unsigned s = carry + (p < d.size() ? d[p] : 0) + (p >= 2 && p - 2 < d.size() ? d[p - 2] : 0);
                n[p] = static_cast<uint8_t>(s % 10);
                carry = s / 10;
            }
            while (n.size() > 1 && n.back() == 0) n.pop_back();
            d.swap(n);
        }
    });
    return i >= 0 && i < 256 ? table[i] : 0;
}

// Code 1 selects entry 0, so it gives 2620. When a later code is 0, the earlier elements of out
// have already been written and must be ignored.
int TC_UTIL_INVENSENSE_st_otp(const uint8_t codes[3], uint32_t out[3]) {
    for (int i = 0; i < 3; ++i) {
        if (!codes[i]) return 0;
        out[i] = TC_UTIL_INVENSENSE_st_table(codes[i] - 1);
    }
    return 1;
}
