#pragma once
// Register helpers of the ICM20645 and MPU6515 shared by their accelerometer and gyroscope
// modules. The ICM20645's current register bank is cached; both are used under the sensor-bus
// mutex only.
#include <stdint.h>

#include "tc_util_sensor_chip.h"

void TC_UTIL_ICM20645_set_i2c(uint8_t bus, uint16_t address);
int TC_UTIL_ICM20645_select_bank(uint8_t bank, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ICM20645_write_reg(uint8_t bank, uint16_t length, const uint8_t* bytes, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ICM20645_read_reg(uint8_t bank, uint8_t reg, uint16_t length, uint8_t* buffer,
                              TC_CMN_DRV_ERR_STR_SLOT* err);
// type 1 accelerometer, 0 gyroscope.
int TC_UTIL_ICM20645_average_xyz(int type, int count, int32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ICM20645_read_st_otp(uint8_t bank, uint8_t reg, uint32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err);
// One self-test setting of the ICM20645 (bank 2 registers): the register saved and restored beside
// bank 0's 0x85, three configuration writes, self-test on and off, and where ST_OTP is read.
typedef struct {
    int type;  // 1 accelerometer, 0 gyroscope (for the averages)
    uint8_t saved;
    uint8_t cfg[3][2];
    uint8_t on[2], off[2];
    int settle_first;  // wait 20 ms before the first average too
    uint8_t otp_reg;
} TC_UTIL_ICM20645_ST_T;
// 200-sample averages without and with self-test, the two saved registers restored whatever
// failed, the ST_OTP codes; 0 when every step succeeded. `b` is the saved bank 2 register's value,
// read first, so that the configuration can be built from it.
int TC_UTIL_ICM20645_self_test_capture(const TC_UTIL_ICM20645_ST_T* t, uint8_t a, uint8_t b, int32_t normal[3],
                                       int32_t st[3], uint32_t otp[3], TC_CMN_DRV_ERR_STR_SLOT* err);
// Reaches the chip through the halvsh hub (its address found by the hub probe when none is set),
// in bypass, and writes the start-up configuration with `odr` in bank 2; 1 when it answered.
int TC_UTIL_ICM20645_open(TC_UTIL_CHIP_T* c, const uint8_t odr[2], TC_CMN_DRV_ERR_STR_SLOT* err);

int TC_UTIL_MPU6515_set_i2c(uint8_t bus, uint16_t address);
int TC_UTIL_MPU6515_write_reg(uint16_t length, const uint8_t* bytes, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_MPU6515_read_reg(uint8_t reg, uint16_t length, uint8_t* buffer, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_MPU6515_average_xyz(int type, int count, int32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_MPU6515_read_st_otp(uint8_t reg, uint32_t out[3], TC_CMN_DRV_ERR_STR_SLOT* err);
// One self-test capture of the MPU6515 (type 1 accelerometer with its configuration at 0x9C,
// 0 gyroscope at 0x9B): 200-sample averages without and with self-test, the sample-rate and
// configuration registers restored whatever failed (the accelerometer restores 0x9A first), and
// the ST_OTP codes at otp_reg. 0 when every step succeeded.
int TC_UTIL_MPU6515_self_test_capture(int type, uint8_t otp_reg, int32_t normal[3], int32_t st[3], uint32_t otp[3],
                                      TC_CMN_DRV_ERR_STR_SLOT* err);

// Ratio of each axis: (self-test - normal) / (ST_OTP + 0.000001).
void TC_UTIL_INVENSENSE_ratios(const int32_t normal[3], const int32_t st[3], const uint32_t otp[3], double out[3]);
