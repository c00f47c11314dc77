#pragma once
// Gyroscope chip modules; each probe fills the selector's cached record when it succeeds.
#include "tc_util_sensor_chip.h"

int TC_UTIL_GYRO_ICM20645_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_L3G4200D_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_LSM330D_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_LSM330D_reset(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_MPU6050_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_MPU6515_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_MPU6515_reset(TC_CMN_DRV_ERR_STR_SLOT* err);
// trunc(raw x 0.07), exactly: the ST parts' 70 mdps per digit.
int16_t TC_UTIL_GYRO_scale_070(int16_t raw);
