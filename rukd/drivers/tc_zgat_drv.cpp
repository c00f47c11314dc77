#include "tc_zgat_drv.h"

#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_rukdhelp.h"

static TC_CMN_DRV_ERR_STR_SLOT gZgatSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

const char* const tc_zgat_item_names[TC_ZGAT_ITEM_COUNT] = {
    "dtname",  "barcode", "fti",  "msn",   "model",    "carrier", "log_switch", "baseband",   "display", "bootmode",
    "imei",    "sku",     "date", "iccid", "cust_md5", "bt_mac",  "wifi_mac",   "build_vars", "battid",  "bare_board",
};

int TC_CMN_DRV_ZGAT_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gZgatSlot);
}

static int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

static bool validIndex(uint32_t index) {
    if (index < TC_ZGAT_ITEM_COUNT) return true;
    TC_CMN_DRV_ERR_STR_set(&gZgatSlot, "Invalid zgat item %u", index);
    return false;
}

int TC_CMN_DRV_ZGAT_read(uint32_t index, uint8_t* out, uint16_t* length, uint32_t* status) {
    *status = 2;
    if (!validIndex(index)) return 0;
    const char* name = tc_zgat_item_names[index];
    char req[TC_ZGAT_NAME_SIZE] = {0};
    snprintf(req, sizeof req, "%s", name);
    static_assert(sizeof(TC_ZGAT_READ_RSP_T) == sizeof(uint32_t) + TC_ZGAT_READ_DATA_MAX, "packed reply");
    TC_ZGAT_READ_RSP_T rsp;
    memset(&rsp, 0, sizeof rsp);
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_ZGAT_READ, req, sizeof req, &rsp, sizeof rsp, &gZgatSlot)) {
        return 0;
    }
    if (rsp.size == 0) {
        TC_LOG_INFO("Zgat item does not exist");
        *length = 0;
        *status = 0;
        return 0;
    }
    // The reply holds 300 data bytes; a larger size would be read from beyond them.
    if (rsp.size > TC_ZGAT_READ_DATA_MAX) {
        TC_CMN_DRV_ERR_STR_set(&gZgatSlot, "Zgat item size %u is greater than max of %d", rsp.size,
                               TC_ZGAT_READ_DATA_MAX);
        return 0;
    }
    TC_LOG_INFO("Zgat item %s, size = %u", name, rsp.size);
    TC_ENGINE_hex_dump(rsp.data, rsp.size);
    if (strcmp(name, "fti") == 0) {
        uint32_t n = rsp.size / 2;
        for (uint32_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(hexValue(rsp.data[2 * i]) << 4 | hexValue(rsp.data[2 * i + 1]));
        *length = static_cast<uint16_t>(n);
    } else {
        *length = static_cast<uint16_t>(rsp.size - 1);
        memcpy(out, rsp.data, *length);
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_ZGAT_write(uint32_t index, const uint8_t* data, uint32_t length, uint32_t* status) {
    *status = 3;
    if (!validIndex(index)) return 0;
    if (length > TC_ZGAT_WRITE_DATA_MAX) {
        TC_CMN_DRV_ERR_STR_set(&gZgatSlot, "%d bytes to write is greater than max of %d", static_cast<int>(length),
                               TC_ZGAT_WRITE_DATA_MAX);
        return 0;
    }
    const char* name = tc_zgat_item_names[index];
    TC_ZGAT_WRITE_REQ_T req;
    memset(&req, 0, sizeof req);
    req.length = static_cast<uint16_t>(length);
    snprintf(req.name, sizeof req.name, "%s", name);
    if (length) memcpy(req.data, data, length);
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_ZGAT_WRITE, &req, sizeof req, &answer, 1, &gZgatSlot)) return 0;
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gZgatSlot, "Failed to write zgat item %s, rsp = %d", name, answer);
        return 0;
    }
    if (strcmp(name, "bt_mac") == 0) {
        TC_LOG_INFO("Need to remove old blueooth mac files");
        answer = 0xFF;
        if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_RM_BT_MAC, "", "", &answer, &gZgatSlot)) return 0;
        if (answer != RUKDHELP_RSP_PASS) {
            TC_CMN_DRV_ERR_STR_set(&gZgatSlot, "Failed to remove old bluetooth mac files, rsp = %d", answer);
            return 0;
        }
    }
    *status = 0;
    return 0;
}
