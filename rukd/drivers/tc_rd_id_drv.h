#pragma once
// Identity items: IMEI and MEID from the modem's NV memory over the FTM channel (read once, then
// cached), the SIM's MCC/MNC from a property, the processor's unique id from the security driver.
#include <stdint.h>

#include "tc_cmn_drv.h"

enum {
    TC_RD_ID_TYPE_IMEI = 0,
    TC_RD_ID_TYPE_MEID = 1,
    TC_RD_ID_TYPE_WRITE = 2,
    TC_RD_ID_TYPE_MCC_MNC = 3,
    TC_RD_ID_TYPE_PROCESSOR_ID = 4,
    TC_RD_ID_TYPE_HUB_BOOT = 5,
    TC_RD_ID_TYPE_MAX = 6,
};

#define TC_RD_ID_NV_IMEI 550
#define TC_RD_ID_NV_MEID 5598
#define TC_RD_ID_IMEI_SIZE 9
#define TC_RD_ID_MEID_SIZE 7
#define TC_RD_ID_UID_SIZE 16
#define TC_RD_ID_PROP_OPERATOR "gsm.sim.operator.numeric"
#define TC_RD_ID_NV_READ_CMD 0x26
#define TC_RD_ID_NV_REQ_SIZE 9
#define TC_RD_ID_NV_RSP_SIZE 133
#define TC_RD_ID_NV_DATA_MAX 128
#define TC_RD_ID_NV_NOT_PROGRAMMED 5

int TC_CMN_DRV_RD_ID_read_nv_item(uint16_t item, uint16_t length, uint8_t* out);
int TC_CMN_DRV_RD_ID_read(uint32_t type, uint8_t* data, uint8_t* size, uint32_t* status);
int TC_CMN_DRV_RD_ID_write(uint32_t type, const uint8_t* data, uint32_t length, uint32_t* status);
int TC_CMN_DRV_RD_ID_get_error_string(uint32_t max_len, char* dst);
// Drops the cached IMEI (a new IMEI datablock was stored), so the next read asks the modem.
void TC_CMN_DRV_RD_ID_forget_imei(void);
