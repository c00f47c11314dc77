#pragma once
// VERIFY_EFUSE drivers: check the fuse state and program fuses at the station's request. Each
// returns 0 unless stated and leaves a result byte: 0 pass, 1 fail, 2 invalid, 3 or 4 programming
// errors; a driver given a non-zero result does nothing.
#include <stdint.h>

#include "tc_cmn_drv.h"

enum {
    TC_VERIFY_EFUSE_PASS = 0,
    TC_VERIFY_EFUSE_FAIL = 1,
    TC_VERIFY_EFUSE_INVALID = 2,
    TC_VERIFY_EFUSE_PROGRAM_ERROR = 3,
    TC_VERIFY_EFUSE_VOLTAGE_ERROR = 4,
};

int TC_CMN_DRV_VERIFY_EFUSE_verify_ap_efuse(uint32_t type, uint8_t* result);
int TC_CMN_DRV_VERIFY_EFUSE_blow_ap_efuses(uint8_t* result);
int TC_CMN_DRV_VERIFY_EFUSE_program_not_supported(uint8_t* result);
int TC_CMN_DRV_VERIFY_EFUSE_blow_field_110(uint8_t* result);
int TC_CMN_DRV_VERIFY_EFUSE_get_error_string(uint32_t max_len, char* dst);
