#pragma once
// Board temperature sensor (TMP105 or TMP108 on the lm75 driver) and its alert line.
#include <stdint.h>

#include "tc_cmn_drv.h"

int TC_CMN_DRV_TEMP_read_temp(int type, int16_t* result, int* status);
int TC_CMN_DRV_TEMP_intr_line_self_test(int* status);
int TC_CMN_DRV_TEMP_get_error_string(uint32_t max_len, char* dst);
// 12-bit two's complement from the register's two bytes: 0 with the value, 1 when out of range.
int TC_CMN_DRV_TEMP_decode(uint8_t msb, uint8_t lsb, int16_t* result);
