#pragma once
// Dock (hall sensor behind the sensor hub) and flip (lid switch of the input layer, smart cover
// from the hub).
#include <stdint.h>

#include "tc_cmn_drv.h"

int TC_CMN_DRV_DOCK_get_state(uint8_t* state, int* status);
int TC_CMN_DRV_DOCK_get_error_string(uint32_t max_len, char* dst);

int TC_CMN_DRV_FLIP_get_state(uint8_t* flip, int* status);
int TC_CMN_DRV_FLIP_set_state(uint32_t* state, int* status);
int FLIP_query_smart_cover(uint8_t* covered, int* status);
int TC_CMN_DRV_FLIP_get_error_string(uint32_t max_len, char* dst);
