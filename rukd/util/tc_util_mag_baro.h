#pragma once
// Magnetometer (AKM, directly or behind the hub) and barometer (BMP085).
#include <stdint.h>

#include "tc_util_sensor_chip.h"

// 1 when the chip is ready (probed, bypass set again behind a hub).
int TC_UTIL_MAG_AKM_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_MAG_AKM_write(uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err);  // 1 on success
int TC_UTIL_MAG_AKM_read(uint8_t reg, uint8_t* value, TC_CMN_DRV_ERR_STR_SLOT* err);  // 1 on success
int TC_UTIL_MAG_AKM_read_data(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);  // 1 on success

int TC_UTIL_BAROMETER_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int tc_util_barometer_write(uint8_t reg, uint8_t value, TC_CMN_DRV_ERR_STR_SLOT* err);  // 1 on success
int TC_UTIL_BAROMETER_read_pressure(int32_t* pressure, TC_CMN_DRV_ERR_STR_SLOT* err);   // 1 on success

// The data sheet's integer compensation at oversampling 0. cal: AC1..MD in register order, AC4..AC6
// as unsigned. 1 with the temperature (0.1 degree C) and pressure (Pa); 0 on a zero divisor.
typedef struct {
    int16_t ac1, ac2, ac3;
    uint16_t ac4, ac5, ac6;
    int16_t b1, b2, mb, mc, md;
} TC_UTIL_BMP085_CAL_T;
int TC_UTIL_BAROMETER_compensate(const TC_UTIL_BMP085_CAL_T* cal, int32_t ut, int32_t up, int32_t* t, int32_t* p);
