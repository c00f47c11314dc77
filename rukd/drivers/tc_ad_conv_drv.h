#pragma once
// A/D conversion: one analog channel (voltages, currents, temperatures, battery id, light) from
// the battery files, the PMIC's hwmon entries, the current-limit file or the light sensor.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_AD_CONV_BATT_DIR "/sys/class/power_supply/battery/"
#define TC_AD_CONV_HWMON_DIR "/sys/class/hwmon"
#define TC_AD_CONV_BCL_CURRENT "/sys/class/msm_bcl/current/value"

enum {
    TC_AD_CONV_OK = 0,
    TC_AD_CONV_UNSUPPORTED = 1,
    TC_AD_CONV_NO_FILE = 4,
    TC_AD_CONV_NO_VALUE = 6,
};

int TC_CMN_DRV_AD_CONV_read_channel(uint16_t channel, int32_t* value, uint32_t* status);
int TC_CMN_DRV_AD_CONV_get_error_string(uint32_t max_len, char* dst);
