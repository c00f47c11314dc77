#pragma once
// Real-time clock and system time as days since 2000-01-01 and seconds of the day; RF switch.
#include <stdint.h>

#define TC_RTCC_DEVICE "/dev/rtc0"
#define TC_RTCC_EPOCH_2000 946684800

typedef struct {
    uint16_t days;
    uint32_t seconds;
} TC_CMN_DRV_RTCC_VALUE_T;

int TC_CMN_DRV_RTCC_get(TC_CMN_DRV_RTCC_VALUE_T* value, int* status);
int TC_CMN_DRV_RTCC_set(const TC_CMN_DRV_RTCC_VALUE_T* value, int* status);
int TC_CMN_DRV_RTCC_set_sys(const TC_CMN_DRV_RTCC_VALUE_T* value, int* status);
int TC_CMN_DRV_RTCC_get_error_string(uint32_t max_len, char* dst);

int TC_CMN_DRV_SWT_RF_enable_rf(int* status);
int TC_CMN_DRV_SWT_RF_disable_rf(int* status);
int TC_CMN_DRV_SWT_RF_get_disable_line_state(uint8_t* state, int* status);
int TC_CMN_DRV_SWT_RF_get_error_string(uint32_t max_len, char* dst);
