#pragma once
// Elements of the backup table: files of the persistent data partition, battery elements and
// VORN records of the modem's command engine.
#include <stdint.h>

#define TC_UDD_MAX_IDS 100
#define TC_UDD_CALIBRATED_IMAGER_PROP "ro.hlv.hw.calibratedImager"

enum {
    TC_UDD_KIND_VORN = 0,
    TC_UDD_KIND_FILE = 2,
    TC_UDD_KIND_TCXO = 3,
    TC_UDD_KIND_BATTERY = 4,
};

int TC_CMN_DRV_UDD_query_id_list(uint32_t* count, uint32_t ids[TC_UDD_MAX_IDS], uint32_t* status);
int TC_CMN_DRV_UDD_read_element(uint32_t id, uint32_t* capacity, uint8_t** buffer, uint32_t* length, uint32_t* status);
int TC_CMN_DRV_UDD_write_element(uint32_t id, uint32_t length, const uint8_t* data, uint32_t* status);
int TC_CMN_DRV_UDD_get_sw_version(char* buffer, uint32_t length, uint32_t* status);
int TC_CMN_DRV_UDD_get_error_string(uint32_t max_len, char* dst);
