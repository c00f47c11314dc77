/*
 * Creates signing requests for datablocks, stores the signed responses and reports provisioning
 * state. IMEI and CID types go through the dbval library here, while stores of other types are
 * forwarded to the modem processor. A response may arrive in several chunks, collected in
 * gStoreBuffer until the expected size is reached, then validated and stored in one call; IMEI
 * data is also sent on to the modem. A new request discards a partial store, so a request must not
 * come between the chunks of one response.
 */
#include "tc_datablk_sign_drv.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../engine/tc_aux.h"
#include "../engine/tc_log.h"
#include "provisioning/dbval.h"
#include "provisioning/dbval_pal.h"
#include "provisioning/sec_fuse.h"
#include "tc_ftm.h"
#include "tc_rd_id_drv.h"

namespace {

// The response collected from the Store chunks; guarded by the command's lock.
uint8_t* gStoreBuffer = nullptr;
// Bytes collected so far, and so the offset at which the next chunk lands.
uint32_t gStoreCount = 0;

// Resets pointer and count together, so the next chunk starts a fresh buffer at offset 0.
void dropStoreBuffer() {
    free(gStoreBuffer);
    gStoreBuffer = nullptr;
    gStoreCount = 0;
}

}  // namespace

// Types other than IMEI and CID are answered with status 1, leaving length and buffer untouched.
int TC_CMN_DRV_DATABLK_SIGN_request(uint16_t type, uint32_t capacity, uint32_t* length, uint8_t* buffer,
                                    uint8_t* status) {
    if (type == DBVAL_TYPE_IMEI || type == DBVAL_TYPE_CID)
        return tc_cmn_drv_datablk_sign_request_in_ap(type, capacity, length, buffer, status);
    *status = 1;
    return 0;
}

// Asks dbval twice, first with a null buffer for the size and then for the data. Return 2 marks a
// failure before the work buffer exists; later failures return 0 with a nonzero status and length
// 0.
int tc_cmn_drv_datablk_sign_request_in_ap(uint16_t type, uint32_t capacity, uint32_t* length, uint8_t* buffer,
                                          uint8_t* status) {
    *status = 0;
    dropStoreBuffer();  // a new request abandons a partial store
    *length = 0;
    uint32_t n = 0;
    if (dbval_provision_req(type, nullptr, &n) != DBVAL_ERR_NONE) {
        *status = 6;
        return 2;
    }
    if (n > capacity) {
        *status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
        return 2;
    }
    uint8_t* work = static_cast<uint8_t*>(malloc(n));
    if (!work) {
        *status = 6;
        return 2;
    }
    // The CID template must be copied into place before the request is built from it, so a failed
    // copy sets status 8 and skips the build.
    if (type == DBVAL_TYPE_CID) {
        uint8_t stage = 0;
        if (dbval_copy_cid_datablock_template_from_ro_flex(&stage) != DBVAL_ERR_NONE) *status = 8;
    }
    if (*status == 0) {
        if (dbval_provision_req(type, work, &n) != DBVAL_ERR_NONE) {
            *status = work[0];
        } else {
            // The first byte of the dbval result is a status and is not passed on: a 33-byte
            // result gives the caller 32 bytes.
            memcpy(buffer, work + 1, n - 1);
            *length = n - 1;
        }
    }
    free(work);
    return 0;
}

int TC_CMN_DRV_DATABLK_SIGN_pre_store_db(uint16_t, uint32_t* status) {
    // Storing an IMEI datablock is always permitted on this platform.
    *status = 0;
    return 0;
}

int TC_CMN_DRV_DATABLK_SIGN_store_db(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status) {
    if (type == DBVAL_TYPE_IMEI || type == DBVAL_TYPE_CID)
        return tc_cmn_drv_datablk_sign_store_db_in_ap(type, length, chunk, status);
    return tc_cmn_drv_datablk_sign_store_db_in_bp(type, length, chunk, status);
}

// Adds one chunk and answers MORE_DATA until the total hits an accepted size, then stores the
// whole. A null or overlong chunk is refused without dropping what was collected, whereas a
// finished attempt empties the buffer whether it succeeded or not.
int tc_cmn_drv_datablk_sign_store_db_in_ap(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status) {
    *status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
    uint32_t expected = 0;
    uint8_t stage = 0;
    if (dbval_provision_store(nullptr, &expected, &stage) != DBVAL_ERR_NONE) return 0;
    // An IMEI response may carry one more datablock, so two totals are accepted, expected and
    // expected + extra. For other types both are the same.
    uint32_t extra = type == DBVAL_TYPE_IMEI ? DBVAL_IMEI_DB_SIZE : 0;
    if (!chunk) {
        TC_LOG_ERROR("tc_cmn_drv_datablk_sign_store_db_in_ap : db_data is NULL TC_CMN_DRV_DATABLK_SIGN_STORE_GEN_FAIL");
        return 0;
    }
    // The sum is made in 64 bits, so a huge length cannot wrap around and pass the test.
    if (static_cast<uint64_t>(gStoreCount) + length > expected + extra) {
        TC_LOG_ERROR("tc_cmn_drv_datablk_sign_store_db_in_ap TC_CMN_DRV_DATABLK_SIGN_STORE_MSG_LEN_TOO_LONG");
        *status = TC_DATABLK_SIGN_STATUS_MSG_LEN_TOO_LONG;
        return 0;
    }
    if (!gStoreBuffer) {
        gStoreBuffer = static_cast<uint8_t*>(malloc(expected + extra));
        gStoreCount = 0;
        if (!gStoreBuffer) return 0;
    }
    if (length) memcpy(gStoreBuffer + gStoreCount, chunk, length);
    gStoreCount += length;
    // Reaching the smaller size stores at once, so a sender of the longer IMEI form must not end a
    // chunk exactly there.
    if (gStoreCount != expected && gStoreCount != expected + extra) {
        *status = TC_DATABLK_SIGN_STATUS_MORE_DATA;
        return 0;
    }
    uint32_t n = gStoreCount;
    if (dbval_provision_store(gStoreBuffer, &n, &stage) == DBVAL_ERR_NONE) {
        *status = 0;
        if (type == DBVAL_TYPE_IMEI) {
            // The modem's IMEI changes now: a cached copy would go on answering the old one.
            TC_CMN_DRV_RD_ID_forget_imei();
            // The datablock is already stored at this point, so MODEM_FAIL means the modem was not
            // updated, not that the store was undone. A second IMEI record goes out through the
            // same buffer, and its success does not clear an earlier failure.
            if (!tc_cmn_drv_datablk_sign_send_to_modem(gStoreBuffer, DBVAL_IMEI_RECORD_SIZE))
                *status = TC_DATABLK_SIGN_STATUS_MODEM_FAIL;
            if (dbval_copy_second_imei_db(gStoreBuffer) == DBVAL_ERR_NONE &&
                !tc_cmn_drv_datablk_sign_send_to_modem(gStoreBuffer, DBVAL_IMEI_RECORD_SIZE))
                *status = TC_DATABLK_SIGN_STATUS_MODEM_FAIL;
        }
    } else {
        TC_LOG_ERROR("tc_cmn_drv_datablk_sign_store_db_in_ap: Status %d", stage);
    }
    dropStoreBuffer();
    return 0;
}

// Forwards a single chunk without collecting it. If the modem answers with data, its first byte
// becomes status and 0 is returned; otherwise the return value is 1 for an invalid value, 2 for
// result 10 and 4 for the rest. Failed allocation also returns 2.
int tc_cmn_drv_datablk_sign_store_db_in_bp(uint16_t type, uint32_t length, const uint8_t* chunk, uint8_t* status) {
    *status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
    uint8_t* payload = static_cast<uint8_t*>(malloc(3u + length));
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!payload || !b) {
        free(payload);
        TC_RSP_BUILDER_free(b);
        return 2;
    }
    payload[0] = 1;
    // The type goes high byte first, so 0x0102 is sent as 01 02.
    payload[1] = static_cast<uint8_t>(type >> 8);
    payload[2] = static_cast<uint8_t>(type);
    if (length && chunk) memcpy(payload + 3, chunk, length);
    TC_AUX_UTIL_send_request(0, 0x0c31, 3u + (chunk ? length : 0), payload, b);
    free(payload);
    int ret = 0;
    if (TC_RSP_BUILDER_get_length(b) > 0) {
        *status = TC_RSP_BUILDER_get_data(b)[0];
    } else {
        uint32_t result = TC_RSP_BUILDER_get_result(b);
        ret = result == TC_RES_INVALID_VALUE ? 1 : result == 10 ? 2 : 4;
        TC_LOG_ERROR("ERROR: TC_CMN_DRV_DATABLK_SIGN_store_db: BP error = %d", static_cast<int>(result));
    }
    TC_RSP_BUILDER_free(b);
    return ret;
}

// Splits data into frames and stops at the first one the modem does not confirm; frames already
// accepted are not taken back. Returns 1 when the last frame is confirmed.
int tc_cmn_drv_datablk_sign_send_to_modem(const uint8_t* data, uint32_t length) {
    uint32_t sent = 0;
    // The body runs at least once, so length 0 still sends an empty frame. The provisioning query
    // relies on this.
    do {
        uint32_t remaining = length - sent;
        uint32_t n = remaining > TC_DATABLK_SIGN_MODEM_CHUNK ? TC_DATABLK_SIGN_MODEM_CHUNK : remaining;
        // Byte 4 of the frame is 1 while more data follows and 0 on the last one. The length after
        // it goes low byte first, so 0x0123 is sent as 23 01.
        uint8_t cmd[7 + TC_DATABLK_SIGN_MODEM_CHUNK] = {0x4B, 0x00, 0x15, 0x00,
                                                        static_cast<uint8_t>(remaining > TC_DATABLK_SIGN_MODEM_CHUNK),
                                                        static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
        if (n) memcpy(cmd + 7, data + sent, n);
        uint8_t* rsp = nullptr;
        uint32_t rspLength = 0;
        int st = 1;
        int err = TC_CMN_DRV_FTM_send_command(cmd, 7 + n, &rsp, &rspLength, &st);
        bool ok = false;
        if (err != 0 || st != 0) {
            TC_LOG_ERROR("FTM command failed, driver err = %d", err != 0 ? err : st);
        } else if (rspLength != 5 || rsp[0] != 0x4B || rsp[1] != 0x00 || rsp[2] != 0x15) {
            TC_LOG_ERROR("Unexpected FTM response");
        } else if (rsp[4] != 0) {
            TC_LOG_ERROR("Store or provision failed with error %d", rsp[4]);
        } else {
            ok = true;
        }
        // The response belongs to this function and is released on the failure path too.
        free(rsp);
        if (!ok) return 0;
        sent += n;
        usleep(TC_DATABLK_SIGN_MODEM_PAUSE_MS * 1000);
    } while (sent < length);
    return 1;
}

int TC_CMN_DRV_DATABLK_SIGN_post_store_db(uint16_t type, uint8_t store_status, uint32_t* status) {
    TC_LOG_INFO("post store: type = %d, store status = %d", type, store_status);
    *status = 0;
    return 0;
}

// The list holds a count in byte 1 and then two bytes per type, high byte first. On failure count
// is 0 and types is not written.
int TC_CMN_DRV_DATABLK_SIGN_query_types(uint8_t* count, uint16_t types[TC_DATABLK_SIGN_MAX_TYPES], uint8_t* status) {
    *status = TC_DATABLK_SIGN_STATUS_GEN_FAIL;
    *count = 0;
    uint32_t n = 0;
    if (dbval_query_supported_types(nullptr, &n) != DBVAL_ERR_NONE || n < 2) return 0;
    uint8_t* list = static_cast<uint8_t*>(calloc(1, n + 1));
    if (!list) return 0;
    // The count is checked against both the caller's array and the bytes received: two types need
    // 2 + 4 = 6 bytes.
    if (dbval_query_supported_types(list, &n) == DBVAL_ERR_NONE && list[1] <= TC_DATABLK_SIGN_MAX_TYPES &&
        2u + 2u * list[1] <= n) {
        *count = list[1];
        for (uint8_t i = 0; i < *count; ++i) types[i] = static_cast<uint16_t>(list[2 + 2 * i] << 8 | list[3 + 2 * i]);
        *status = 0;
    }
    free(list);
    return 0;
}

// Writes the CID template. Another type gives status 130, and a config_type other than 1 gives
// 129, before data is looked at.
int TC_CMN_DRV_DATABLK_SIGN_config(uint16_t type, uint16_t config_type, uint16_t length, const uint8_t* data,
                                   uint8_t* status) {
    if (type != DBVAL_TYPE_CID) {
        *status = 130;
        return 0;
    }
    if (config_type != 1) {
        *status = 129;
        return 0;
    }
    uint32_t n = length;
    uint8_t r = dbval_write_cid_datablock_template(data, &n);
    *status = r == DBVAL_ERR_NONE ? 0 : 1;
    if (*status) TC_LOG_ERROR("tc_cmn_drv_datablk_sign_config_in_ap: error writing template, dbval_rsp :%d", r);
    return 0;
}

// record->status is 0 for provisioned, 1 for not provisioned and 2 for a type not handled here. In
// that last case fuse and data are left as the caller had them.
int TC_CMN_DRV_DATABLK_SIGN_provision_status(uint16_t type, TC_DATABLK_SIGN_PROVISION_STATUS_T* record) {
    record->status = 2;
    if (type == DBVAL_TYPE_CID) {
        uint8_t cid[4];
        record->fuse = static_cast<uint8_t>(sec_read_fuse_field(SEC_FIELD_CID));
        if (dbval_pal_validate_and_retrieve_cid_data(cid) == DBVAL_ERR_NONE) {
            record->status = 0;
            memcpy(record->data, cid, 4);
        } else {
            // A fixed marker takes the place of the CID, so data is filled even when validation
            // fails.
            static const uint8_t kDead[4] = {0x00, 0x00, 0xDE, 0xAD};
            record->status = 1;
            memcpy(record->data, kDead, 4);
        }
    } else if (type == DBVAL_TYPE_IMEI) {
        // An empty frame carries no record, so the modem's reply alone decides the status. Fuse
        // and data have no value for IMEI and are filled with 0xFF.
        record->status = tc_cmn_drv_datablk_sign_send_to_modem(nullptr, 0) ? 0 : 1;
        record->fuse = 0xFF;
        memset(record->data, 0xFF, 4);
    }
    return 0;
}
