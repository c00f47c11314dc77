#pragma once
// DATABLK_SIGN drivers: the store buffer that collects a signature response, the IMEI record
// transfer to the modem, and the calls into datablock validation. Each returns 0 when it ran (a
// non-zero value is a driver error) with a status through the out-parameter. Callers hold the
// command's lock for a whole action.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_DATABLK_SIGN_STATUS_GEN_FAIL 0x80
#define TC_DATABLK_SIGN_STATUS_MORE_DATA 1
#define TC_DATABLK_SIGN_STATUS_MSG_LEN_TOO_LONG 5
#define TC_DATABLK_SIGN_STATUS_MODEM_FAIL 19
#define TC_DATABLK_SIGN_MODEM_CHUNK 400u
#define TC_DATABLK_SIGN_MODEM_PAUSE_MS 50
#define TC_DATABLK_SIGN_MAX_TYPES 10

typedef struct {
    uint8_t status;  // 0 valid datablock stored, 1 none or invalid, 2 type not handled
    uint8_t fuse;    // fuse field 110 for CID, 0xFF for IMEI
    uint8_t data[4];
} TC_DATABLK_SIGN_PROVISION_STATUS_T;

int TC_CMN_DRV_DATABLK_SIGN_request(uint16_t type, uint32_t capacity, uint32_t* length, uint8_t* buffer,
                                    uint8_t* status);
int TC_CMN_DRV_DATABLK_SIGN_pre_store_db(uint16_t type, uint32_t* status);
int TC_CMN_DRV_DATABLK_SIGN_store_db(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status);
int TC_CMN_DRV_DATABLK_SIGN_post_store_db(uint16_t type, uint8_t store_status, uint32_t* status);
int TC_CMN_DRV_DATABLK_SIGN_query_types(uint8_t* count, uint16_t types[TC_DATABLK_SIGN_MAX_TYPES], uint8_t* status);
int TC_CMN_DRV_DATABLK_SIGN_config(uint16_t type, uint16_t config_type, uint16_t length, const uint8_t* data,
                                   uint8_t* status);
int TC_CMN_DRV_DATABLK_SIGN_provision_status(uint16_t type, TC_DATABLK_SIGN_PROVISION_STATUS_T* record);

int tc_cmn_drv_datablk_sign_request_in_ap(uint16_t type, uint32_t capacity, uint32_t* length, uint8_t* buffer,
                                          uint8_t* status);
int tc_cmn_drv_datablk_sign_store_db_in_ap(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status);
int tc_cmn_drv_datablk_sign_store_db_in_bp(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status);
// 1 when every chunk of the record was taken; no data sends the empty transfer, which asks the
// modem whether its stored IMEI datablock verifies.
int tc_cmn_drv_datablk_sign_send_to_modem(const uint8_t* data, uint32_t length);
