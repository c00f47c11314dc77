#pragma once
#include <stdint.h>

#include "tc_cmn_drv.h"

int TC_CMN_DRV_PROX_set_state(int action, int* status);
int TC_CMN_DRV_PROX_query(uint8_t* state, int32_t* distance, int* status);
int TC_CMN_DRV_PROX_read_int_line(uint8_t* level, int* status);
int TC_CMN_DRV_PROX_test_int_line(int* status);
int TC_CMN_DRV_PROX_get_error_string(uint32_t max_len, char* dst);
// Ambient light of the proximity chip (A/D conversion): 1 on success.
int TC_CMN_DRV_PROX_read_als(uint16_t* light, TC_CMN_DRV_ERR_STR_SLOT* err);
