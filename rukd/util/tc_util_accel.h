#pragma once
// Accelerometer chip modules; each probe fills the selector's cached record when it succeeds.
#include "tc_util_sensor_chip.h"

int TC_UTIL_ACCEL_ICM20645_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_KXTF9_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_LIS3DH_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_LSM330D_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_LSM330D_reset(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_MPU6050_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_ACCEL_MPU6515_probe(TC_CMN_DRV_ERR_STR_SLOT* err);
