#pragma once
// Gyroscope driver: selects the chip (TC_UTIL_GYRO_probe_ops) and runs its operation.
#include <stdint.h>

#include "tc_cmn_drv.h"

int TC_CMN_DRV_GYRO_set_state(int state, int* status);
int TC_CMN_DRV_GYRO_query_xyz(int16_t* x, int16_t* y, int16_t* z, int* status);
int TC_CMN_DRV_GYRO_set_self_test(int setting, int* status);
int TC_CMN_DRV_GYRO_query_factory_trim(int16_t* x, int16_t* y, int16_t* z, int* status);
int TC_CMN_DRV_GYRO_execute_self_test(int* status);
int TC_CMN_DRV_GYRO_get_error_string(uint32_t max_len, char* dst);
