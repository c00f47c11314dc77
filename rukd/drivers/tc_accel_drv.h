/*
 * Declares the accelerometer calls; a caller must check both results, because a 0 return only
 * means the operation was not reported as unsupported, while *status tells whether it worked.
 */
#pragma once
// Accelerometer driver: selects the chip (TC_UTIL_ACCEL_probe_ops) and runs its operation.
#include <stdint.h>

#include "../util/tc_util_sensor_hub.h"
#include "tc_cmn_drv.h"

int TC_CMN_DRV_ACCEL_query_xyz(int16_t* x, int16_t* y, int16_t* z, int* status);
int TC_CMN_DRV_ACCEL_set_mode(int mode, int* status);
int TC_CMN_DRV_ACCEL_test_int_line(int* status);
int TC_CMN_DRV_ACCEL_sample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buffer, int* status);
int TC_CMN_DRV_ACCEL_query_fact_trim(int16_t* x, int16_t* y, int16_t* z, int* status);
int TC_CMN_DRV_ACCEL_execute_self_test(int* status);
int TC_CMN_DRV_ACCEL_get_error_string(uint32_t max_len, char* dst);
