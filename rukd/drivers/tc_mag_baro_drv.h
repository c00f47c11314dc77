/*
 * Declares the magnetometer and barometer calls, which report their outcome through *status and
 * keep their error texts apart, one getter for each sensor.
 */
#pragma once
#include <stdint.h>

#include "tc_cmn_drv.h"

int TC_CMN_DRV_MAG_read_xyz(int32_t* x, int32_t* y, int32_t* z, int* status);
int TC_CMN_DRV_MAG_set_self_test_mode(int mode, int* status);
int TC_CMN_DRV_MAG_self_test(int* status);
int TC_CMN_DRV_MAG_get_error_string(uint32_t max_len, char* dst);

int TC_CMN_DRV_BAROMETER_set_state(int state, int* status);
int TC_CMN_DRV_BAROMETER_read_pressure(int32_t* pressure, int* status);
int TC_CMN_DRV_BAROMETER_get_error_string(uint32_t max_len, char* dst);
