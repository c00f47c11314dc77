#pragma once
// zgat items (the maker's configuration-tag store), read and written by the helper service.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_ZGAT_ITEM_COUNT 20
#define TC_ZGAT_NAME_SIZE 16
#define TC_ZGAT_READ_DATA_MAX 300
#define TC_ZGAT_WRITE_DATA_MAX 256
#define RUKDHELP_CMD_ZGAT_READ 14
#define RUKDHELP_CMD_ZGAT_WRITE 15
#define RUKDHELP_GENERIC_RM_BT_MAC 35

typedef struct __attribute__((packed)) {
    uint32_t size;  // 0: the item does not exist
    uint8_t data[TC_ZGAT_READ_DATA_MAX];
} TC_ZGAT_READ_RSP_T;
static_assert(sizeof(TC_ZGAT_READ_RSP_T) == 304, "zgat read reply is 304 bytes");

typedef struct __attribute__((packed)) {
    uint16_t length;
    char name[TC_ZGAT_NAME_SIZE];
    uint8_t data[TC_ZGAT_WRITE_DATA_MAX];
} TC_ZGAT_WRITE_REQ_T;
static_assert(sizeof(TC_ZGAT_WRITE_REQ_T) == 274, "zgat write request is 274 bytes");

extern const char* const tc_zgat_item_names[TC_ZGAT_ITEM_COUNT];

// out holds TC_ZGAT_READ_DATA_MAX bytes.
int TC_CMN_DRV_ZGAT_read(uint32_t index, uint8_t* out, uint16_t* length, uint32_t* status);
int TC_CMN_DRV_ZGAT_write(uint32_t index, const uint8_t* data, uint32_t length, uint32_t* status);
int TC_CMN_DRV_ZGAT_get_error_string(uint32_t max_len, char* dst);
