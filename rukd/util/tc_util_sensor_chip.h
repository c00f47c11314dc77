#pragma once
// Register access, sampling loop, formulas and the self-test table shared by the sensor chip
// modules. Chip operations return 0 on success and 1 on failure.
#include <stdint.h>

#include "tc_util_sensor_hub.h"

typedef struct {
    uint8_t bus;       // 0xFF until known
    uint16_t address;  // 0xFFFF until known
} TC_UTIL_CHIP_T;
#define TC_UTIL_CHIP_INIT {0xFF, 0xFFFF}

// {register, data...} ("I2C write failed to reg 0x%x, err = %d, status = %d").
int TC_UTIL_CHIP_write(const TC_UTIL_CHIP_T* c, const uint8_t* data, uint16_t n, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_CHIP_write2(const TC_UTIL_CHIP_T* c, uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err);
// One write-read of {register} then n bytes ("I2C write/read for reg %d failed, err = %d, status = %d").
int TC_UTIL_CHIP_read(const TC_UTIL_CHIP_T* c, uint8_t reg, uint16_t n, uint8_t* buf, TC_CMN_DRV_ERR_STR_SLOT* err);

// Burst capture: `query` is read until every point of the buffer is filled with a reading that
// differs from the one before, `repeat_limit` equal readings in a row or a failed query end it.
// Points are stored in host order; 0 when all were collected. *index, *points: where it ended.
typedef int (*TC_UTIL_CHIP_QUERY_T)(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_CHIP_collect(TC_UTIL_CHIP_QUERY_T query, uint8_t* buffer, uint32_t points, int repeat_limit,
                         int* query_status, uint32_t* index, TC_CMN_DRV_ERR_STR_SLOT* err);
// 50 queries before the capture; 0 when all succeeded.
int TC_UTIL_CHIP_warm_up(TC_UTIL_CHIP_QUERY_T query, TC_CMN_DRV_ERR_STR_SLOT* err);

// Factory trim from a 5-bit self-test code (the MPU-6050 register map's formulas); code 0 gives 0.
int16_t TC_UTIL_accel_trim(uint8_t code);
int16_t TC_UTIL_gyro_trim(uint8_t code);
// Accelerometer codes from the four self-test bytes: x, y, z.
void TC_UTIL_accel_trim_codes(const uint8_t b[4], uint8_t codes[3]);

// floor(2620 x 1.01^i) for i 0..255: the InvenSense self-test table.
uint16_t TC_UTIL_INVENSENSE_st_table(int i);
// ST_OTP values of three non-zero codes; 0 when a code is 0.
int TC_UTIL_INVENSENSE_st_otp(const uint8_t codes[3], uint32_t out[3]);
