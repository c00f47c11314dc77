#pragma once
// Voice calls through the helper service.
#include <stdint.h>

#define TC_CALL_DEFAULT_NUMBER "1234567"
#define TC_CALL_NUMBER_FIELD 42

int TC_CMN_DRV_CALL_make_call(const char* number, int* status);
int TC_CMN_DRV_CALL_end_call(int* status);
int TC_CMN_DRV_CALL_get_error_string(uint32_t max_len, char* dst);
