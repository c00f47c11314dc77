#pragma once
// PKI drivers over libqorp and libzelt, the IMEI and MEID texts and the DRM efuse. Each returns
// 0, 3 (not supported) or 4 (failure, text in the PKI driver's last-error slot) with a status.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_PKI_MAX_TYPES 16
#define TC_PKI_UID_FIELD 46
#define TC_PKI_UID_FIELD_CDMA 47
#define TC_PKI_DRM_TYPE 0x0018
#define TC_PKI_DRM_FUSE_TYPE 0x3014
#define TC_PKI_SBK_TYPE_1 0x00EB
#define TC_PKI_SBK_TYPE_2 0x00EC
#define TC_PKI_IMEI_TEXT 15
#define TC_PKI_MEID_TEXT 14
#define TC_PKI_STATUS_NOT_PROGRAMMED 10

enum { TC_PKI_SECURITY_ENGINEERING = 0, TC_PKI_SECURITY_PRODUCTION = 1 };

int rukd_mode(uint8_t test_mode, uint8_t* pki_mode, uint8_t* status);
int TC_CMN_DRV_PKI_get_security_mode(uint8_t* mode, uint8_t* status);
int TC_CMN_DRV_PKI_get_uid(uint8_t* buffer, uint8_t* length, uint8_t* status);
int TC_CMN_DRV_PKI_get_supported_pki_types(uint8_t pki_mode, uint8_t security_mode, uint16_t types[TC_PKI_MAX_TYPES],
                                           uint8_t groups[TC_PKI_MAX_TYPES], uint8_t* count, uint8_t* status);
int TC_CMN_DRV_PKI_verify_key_pair(uint16_t type, uint8_t pki_mode, uint8_t* invalid, uint8_t* status);
int TC_CMN_DRV_PKI_get_protocol_version(uint8_t* version, uint8_t* status);
int TC_CMN_DRV_PKI_initialise_dh(uint8_t out[128], uint16_t type, uint8_t pki_mode, uint8_t* status);
int TC_CMN_DRV_PKI_process_pki_data(const uint8_t* pack, uint16_t length, uint8_t pki_mode, uint8_t* status);
int TC_CMN_DRV_PKI_process_delete(uint8_t* status);
int TC_CMN_DRV_PKI_get_mua(uint16_t type, uint8_t* mua, uint8_t* length, uint8_t* status);
int TC_CMN_DRV_PKI_burn_drm_efuse(uint8_t* status);
int TC_CMN_DRV_PKI_skip_key_pair_check(uint8_t* skip);
bool TC_CMN_DRV_PKI_is_drm_fuse_type(uint16_t type);
// 15 ASCII digits (the last the Luhn check digit) and a terminating zero.
int TC_CMN_DRV_PKI_get_imei_ascii(char ascii[TC_PKI_IMEI_TEXT + 1], uint8_t* status);
// 14 upper-case hexadecimal characters and a terminating zero.
int TC_CMN_DRV_PKI_get_meid_ascii(char ascii[TC_PKI_MEID_TEXT + 1], uint8_t* status);
int check_imei_or_meid(char ascii[TC_PKI_IMEI_TEXT + 1], uint8_t test_mode, uint8_t* is_imei, uint8_t* status);
int TC_CMN_DRV_PKI_get_error_string(uint32_t max_len, char* dst);
