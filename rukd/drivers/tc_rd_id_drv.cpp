/*
 * Answers identity requests by type: IMEI and MEID from modem NV items, the operator code from a
 * property and the processor id from the security driver. IMEI and MEID pass through a cache
 * guarded by one mutex, so a value read once is served from memory until it is dropped. The size
 * argument carries the buffer's capacity in and the item's length out. A known type that fails
 * usually returns 0 with status 1, so callers must look at status as well as the result.
 */
#include "tc_rd_id_drv.h"

#include <cutils/properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "provisioning/sec_fuse.h"
#include "tc_ftm.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gRdIdSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// IMEI and MEID caches: flag and bytes change together under one lock.
struct IdCache {
    bool saved;
    // Sized for the 9-byte IMEI, the larger of the two items; a MEID fills the first 7 bytes.
    uint8_t bytes[TC_RD_ID_IMEI_SIZE];
};
pthread_mutex_t gCacheLock = PTHREAD_MUTEX_INITIALIZER;
IdCache gImei = {false, {0}};
IdCache gMeid = {false, {0}};

bool cachedCopy(IdCache* c, uint8_t* dst, uint32_t n) {
    bool hit;
    pthread_mutex_lock(&gCacheLock);
    // If the thread is cancelled while it holds the lock, the handler releases it. The pop with 1
    // runs the same handler on the normal path and is the only unlock. Push and pop are macros
    // that must pair up in one block, so no return may be placed between them; hit is declared
    // outside for that reason.
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gCacheLock);
    hit = c->saved;
    if (hit) memcpy(dst, c->bytes, n);
    pthread_cleanup_pop(1);
    return hit;
}

void save(IdCache* c, const uint8_t* src, uint32_t n) {
    pthread_mutex_lock(&gCacheLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gCacheLock);
    // The bytes and the flag are set under the lock, so a reader never sees the flag with
    // half-copied bytes.
    memcpy(c->bytes, src, n);
    c->saved = true;
    pthread_cleanup_pop(1);
}

void logHex(const char* what, const uint8_t* p, uint32_t n) {
    char hex[2 * TC_RD_ID_UID_SIZE + 1] = {0};
    // The cap at 16 bytes keeps the text inside hex; each snprintf writes two digits and a zero
    // that the next one overwrites.
    for (uint32_t i = 0; i < n && i < TC_RD_ID_UID_SIZE; ++i) snprintf(hex + 2 * i, 3, "%02x", p[i]);
    TC_LOG_INFO("%s %s", what, hex);
}

// Types 0 and 1: the cache, else the NV item (a failed read is not cached).
uint32_t readCachedItem(IdCache* c, uint16_t item, uint32_t n, uint8_t* data, const char* copied,
                        const char* saved) {
    if (cachedCopy(c, data, n)) {
        TC_LOG_INFO("%s", copied);
        return 0;
    }
    // Leaving before save keeps the flag false after a failure, so the next request asks the modem
    // again.
    if (TC_CMN_DRV_RD_ID_read_nv_item(item, static_cast<uint16_t>(n), data) != 0) return 1;
    save(c, data, n);
    logHex(saved, data, n);
    return 0;
}

}  // namespace

void TC_CMN_DRV_RD_ID_forget_imei(void) {
    pthread_mutex_lock(&gCacheLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gCacheLock);
    // Clearing the flag is enough: the old bytes stay but are not copied out until save has
    // replaced them.
    gImei.saved = false;
    pthread_cleanup_pop(1);
}

int TC_CMN_DRV_RD_ID_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gRdIdSlot);
}

int TC_CMN_DRV_RD_ID_read_nv_item(uint16_t item, uint16_t length, uint8_t* out) {
    // The reply carries 128 data bytes; a longer read would run past them.
    if (length > TC_RD_ID_NV_DATA_MAX || !out) {
        TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "NV item length %d is greater than max of %d", length,
                               TC_RD_ID_NV_DATA_MAX);
        return 1;
    }
    // Item and length go out low byte first. For the IMEI, item 550 (0x0226) with length 9 gives
    // 26 26 02 00 00 00 00 09 00 in hexadecimal.
    uint8_t cmd[TC_RD_ID_NV_REQ_SIZE] = {TC_RD_ID_NV_READ_CMD,
                                         static_cast<uint8_t>(item),
                                         static_cast<uint8_t>(item >> 8),
                                         0,
                                         0,
                                         0,
                                         0,
                                         static_cast<uint8_t>(length),
                                         static_cast<uint8_t>(length >> 8)};
    uint8_t* rsp = nullptr;
    uint32_t rsp_len = 0;
    int status = 1;
    int err = TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &rsp, &rsp_len, &status);
    // The channel reports trouble in two places, its result and its status, and either one ends
    // the read. The channel's own text is fetched as well, so that the cause is not lost.
    if (err != 0 || status != 0) {
        TC_LOG_ERROR("FTM command failed, driver err = %d, status = %d", err, status);
        char ftm[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_FTM_get_error_string(sizeof ftm, ftm);
        TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "FTM command failed, driver err = %d, status = %d", err, status);
        if (ftm[0]) TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "%s", ftm);
        free(rsp);
        return 1;
    }
    int result = 1;
    // The reply is 3 header bytes, 128 data bytes at 3 to 130 and a 16-bit status at 131 and 132,
    // low byte first. The length is tested first because the bytes after it are indexed; a nonzero
    // high byte matches no status known here.
    if (rsp_len != TC_RD_ID_NV_RSP_SIZE || rsp[132] != 0) {
        TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Read Invalid data");
    } else if (rsp[131] == 0) {
        // out is written only on this path, so a failed read leaves the caller's buffer alone.
        memcpy(out, rsp + 3, length);
        result = 0;
    } else if (rsp[131] == TC_RD_ID_NV_NOT_PROGRAMMED) {
        TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Item never programmed");
    } else {
        TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Read Invalid data");
    }
    free(rsp);
    return result;
}

// The not-supported result is reserved for types outside the cases below, which includes
// TC_RD_ID_TYPE_WRITE.
int TC_CMN_DRV_RD_ID_read(uint32_t type, uint8_t* data, uint8_t* size, uint32_t* status) {
    *status = 1;
    switch (type) {
        case TC_RD_ID_TYPE_IMEI:
            // The capacity must be checked before the read, which copies the full item length
            // without looking at *size. Afterwards *size is set even when the read failed, so it
            // is no sign of success.
            if (*size < TC_RD_ID_IMEI_SIZE) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "imei buffer not big enough");
                return 0;
            }
            *status = readCachedItem(&gImei, TC_RD_ID_NV_IMEI, TC_RD_ID_IMEI_SIZE, data, "Copy saved IMEI ",
                                     "Saved IMEI value");
            *size = TC_RD_ID_IMEI_SIZE;
            return 0;
        case TC_RD_ID_TYPE_MEID:
            if (*size < TC_RD_ID_MEID_SIZE) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "meid buffer not big enough");
                return 0;
            }
            *status = readCachedItem(&gMeid, TC_RD_ID_NV_MEID, TC_RD_ID_MEID_SIZE, data, "Copy saved meid ",
                                     "Saved meid value");
            *size = TC_RD_ID_MEID_SIZE;
            return 0;
        case TC_RD_ID_TYPE_MCC_MNC: {
            char v[PROPERTY_VALUE_MAX];
            int n = property_get(TC_RD_ID_PROP_OPERATOR, v, "");
            if (n <= 0) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "property_get(%s) failed", TC_RD_ID_PROP_OPERATOR);
                return 0;
            }
            // A three-digit country code and a two- or three-digit network code give 5 or 6
            // characters. "00101" is answered as the bytes 0, 0, 1, 0, 1 with *size 5.
            if ((n != 5 && n != 6) || *size < n) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "%s has invalid length = %d", TC_RD_ID_PROP_OPERATOR, n);
                return 0;
            }
            for (int i = 0; i < n; ++i) {
                // A non-digit would answer a byte that is no digit value at all.
                if (v[i] < '0' || v[i] > '9') {
                    TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "%s has invalid value = %s", TC_RD_ID_PROP_OPERATOR, v);
                    return 0;
                }
                // Digits are stored as they are checked, so data may be partly written when a
                // later character is refused; *size and *status change only after the last one.
                data[i] = static_cast<uint8_t>(v[i] - '0');
            }
            *size = static_cast<uint8_t>(n);
            *status = 0;
            return 0;
        }
        case TC_RD_ID_TYPE_PROCESSOR_ID:
            if (*size < TC_RD_ID_UID_SIZE) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "buffer not big enough");
                return 0;
            }
            // The security driver signals success with 1, not 0.
            if (sec_read_processor_uid(data, TC_RD_ID_UID_SIZE) != 1) {
                TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Failed to read processor ID");
                return 0;
            }
            logHex("Processor ID", data, TC_RD_ID_UID_SIZE);
            *size = TC_RD_ID_UID_SIZE;
            *status = 0;
            return 0;
        case TC_RD_ID_TYPE_HUB_BOOT:
            // A known type with no source here: the result is 0 and the failure shows in status.
            TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "RD_ID: Sensor Hub boot status is not supported");
            return 0;
        default:
            TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Data type not supported");
            return TC_CMN_DRV_NOT_SUPPORTED;
    }
}

int TC_CMN_DRV_RD_ID_write(uint32_t type, const uint8_t*, uint32_t, uint32_t* status) {
    *status = 1;
    TC_CMN_DRV_ERR_STR_set(&gRdIdSlot, "Data type %d write not supported", static_cast<int>(type));
    return TC_CMN_DRV_NOT_SUPPORTED;
}
