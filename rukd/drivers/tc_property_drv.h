#pragma once
// System properties for the station: get into a caller-owned buffer, set any legal name.
#include <stdint.h>

#define TC_PROPERTY_VALUE_MAX 92

// 0 with *value a heap buffer of TC_PROPERTY_VALUE_MAX bytes (caller frees) and status 0;
// status 1 for an empty or missing property; returns 2 when out of memory.
int TC_CMN_DRV_PROPERTY_get(const char* name, char** value, int* status);
int TC_CMN_DRV_PROPERTY_set(const char* name, const char* value, int* status);
int TC_CMN_DRV_PROPERTY_get_error_string(uint32_t max_len, char* dst);
