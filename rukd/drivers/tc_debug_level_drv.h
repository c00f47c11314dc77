/*
 * Declares the set, get and error text calls for two log gates, picked by component number.
 */
#pragma once
#include <stdint.h>

#define TC_DEBUG_LEVEL_COMPONENT_RUKD 0
#define TC_DEBUG_LEVEL_COMPONENT_AUTOLOG 5

int TC_CMN_DRV_DEBUG_LEVEL_set(uint8_t component, uint16_t level, int* status);
int TC_CMN_DRV_DEBUG_LEVEL_get(uint8_t component, uint16_t* level, int* status);
int TC_CMN_DRV_DEBUG_LEVEL_get_error_string(uint32_t max_len, char* dst);
