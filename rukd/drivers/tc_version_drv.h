/*
 * Declares getters for version texts and ids that write into storage the caller passes in: text
 * getters take a buffer and its size max, some also a length pointer, and id getters take pointers
 * to single bytes. Except for the error-string one, each TC_CMN_DRV_VERSION getter has an int
 * result and a separate status pointer as its last parameter, so a caller has two outcomes to look
 * at.
 */
#pragma once
// Version items: build properties, tokens of "/proc/bootinfo" and "/proc/cpuinfo", the modem's
// version string (NV item 0x0AF8 over the FTM channel) and types forwarded to the modem's engine.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_VERSION_BOOTINFO "/proc/bootinfo"
#define TC_VERSION_CPUINFO "/proc/cpuinfo"
#define TC_VERSION_NV_ITEM 0x0AF8
#define TC_VERSION_NV_REQ_SIZE 133
#define TC_VERSION_MODEM_OFFSET 3
#define TC_VERSION_MODEM_SIZE 40
#define TC_VERSION_BUFFER_SIZE 256

// TC_VERSION_FOUND is 0, so a hit reads as false in a plain truth test. The values have gaps (1
// and 4), so compare by name.
enum {
    TC_VERSION_FOUND = 0,
    TC_VERSION_TOO_LONG = 2,
    TC_VERSION_OPEN_FAILED = 3,
    TC_VERSION_NOT_FOUND = 5,
};

int tc_cmn_drv_version_find_token(const char* path, const char* key, char* out, uint32_t size);
int tc_cmn_drv_get_unsupported_version(char* buffer, uint32_t max, uint32_t* status);

int TC_CMN_DRV_VERSION_get_platform_version(uint8_t* first, uint8_t* second, uint32_t* status);
int TC_CMN_DRV_VERSION_get_ap_build_config_version(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_full_sw_version(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_application_flex_version(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_media_flex_version(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_sw_build_id(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_carrier_id(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_release_label(char* buffer, uint32_t max, uint32_t* status);
int TC_CMN_DRV_VERSION_get_flash_booter_version(char* buffer, uint32_t max, uint16_t* length, uint32_t* status);
int TC_CMN_DRV_VERSION_get_bootinfo_hw_rev(char* buffer, uint32_t max, uint16_t* length, uint32_t* status);
// The length is one byte wide here and can express at most 255, although max is 32 bits.
int TC_CMN_DRV_VERSION_get_product_name(char* buffer, uint32_t max, uint8_t* length, uint32_t* status);
int TC_CMN_DRV_VERSION_get_cpuinfo_revision(char* buffer, uint32_t max, uint8_t* length, uint32_t* status);
int TC_CMN_DRV_VERSION_get_rf_sku_id(uint8_t* id, uint32_t* status);
int TC_CMN_DRV_VERSION_get_sensor_hub_fw_version(uint8_t* version, uint32_t* status);
// Takes max ahead of buffer, the reverse of the text getters above.
int TC_CMN_DRV_VERSION_get_version_from_bp(uint16_t type, uint32_t max, uint8_t* buffer, uint16_t* length,
                                          uint32_t* status);
int TC_CMN_DRV_VERSION_get_error_string(uint32_t max_len, char* dst);
