/*
 * Wraps PKI, device and fuse library calls so that callers get an int result plus a status byte,
 * with the failure text kept in one shared error slot. Heap blocks handed out by the libraries are
 * copied into caller buffers and freed here. The identity path runs from check_imei_or_meid to the
 * IMEI or MEID text builder, which reads packed bytes through the RD_ID driver and turns them into
 * ASCII. Apart from the error slot, nothing here is kept between calls.
 */
#include "tc_pki_drv.h"

#include <qorp/qorp.h>
#include <unistd.h>
#include <zelt/zelt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_log.h"
#include "provisioning/sec_fuse.h"
#include "tc_rd_id_drv.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gPkiSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

int fail(uint8_t* status, uint8_t value) {
    if (status) *status = value;
    return 4;
}

}  // namespace

int TC_CMN_DRV_PKI_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gPkiSlot); }

int rukd_mode(uint8_t test_mode, uint8_t* pki_mode, uint8_t* status) {
    *status = 0;
    // An unknown test mode leaves *pki_mode as the caller had it, so the result must be checked
    // before the mode is used.
    switch (test_mode) {
        case 1:
        case 2:
            *pki_mode = 1;
            return 0;
        case 3:
            *pki_mode = 4;
            return 0;
        default:
            TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "rukd_mode: rukd mode %d is invalid", test_mode);
            return fail(status, 1);
    }
}

int TC_CMN_DRV_PKI_get_security_mode(uint8_t* mode, uint8_t* status) {
    *status = 0;
    uint32_t m = 0;
    uint32_t r = ZELT_DEVICE_GetMode(&m);
    if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "Get phone security mode fail, status = %d", static_cast<int>(r));
        return fail(status, 1);
    }
    if (m == ZELT_MODE_ENGINEERING) *mode = TC_PKI_SECURITY_ENGINEERING;
    else if (m == ZELT_MODE_PRODUCTION) *mode = TC_PKI_SECURITY_PRODUCTION;
    else {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "although get mode, but error with mode, mode = %d", static_cast<int>(m));
        return fail(status, 1);
    }
    return 0;
}

// The uid sits at the start of a zero-filled field, and *length is the field size, not the uid's
// own: a 16-byte uid on a unit without CDMA gives 16 bytes, 30 zeros and *length 46. The buffer
// must hold the whole field, 47 bytes on a CDMA unit.
int TC_CMN_DRV_PKI_get_uid(uint8_t* buffer, uint8_t* length, uint8_t* status) {
    *status = 0;
    uint32_t field = check_if_unit_has_cdma() ? TC_PKI_UID_FIELD_CDMA : TC_PKI_UID_FIELD;
    memset(buffer, 0, field);
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint32_t r = ZELT_DEVICE_GetUniqueID(&data, &n);
    // The n > field test bounds both the copy into buffer and the hex text, which has room for 47
    // bytes. free accepts a null pointer, so one exit serves all these cases.
    if (r != 0 || !data || n == 0 || n > field) {
        free(data);
        *length = 0;
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "Get uid failed, status = %d", static_cast<int>(r));
        return fail(status, 1);
    }
    memcpy(buffer, data, n);
    char hex[2 * TC_PKI_UID_FIELD_CDMA + 1] = {0};
    for (uint32_t i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", data[i]);
    TC_LOG_INFO("UID: %s", hex);
    free(data);
    *length = static_cast<uint8_t>(field);
    return 0;
}

int TC_CMN_DRV_PKI_get_supported_pki_types(uint8_t pki_mode, uint8_t security_mode, uint16_t types[TC_PKI_MAX_TYPES],
                                           uint8_t groups[TC_PKI_MAX_TYPES], uint8_t* count, uint8_t* status) {
    *status = 0;
    *count = 0;
    PKI_TYPE_ENTRY_T* list = nullptr;
    uint8_t n = 0;
    // The library wants 0 for production and 1 for any other mode, the reverse of the
    // TC_PKI_SECURITY values. Its heap list is freed on both paths.
    uint8_t r = PKI_get_support_datatype(pki_mode, security_mode == TC_PKI_SECURITY_PRODUCTION ? 0 : 1, &list, &n);
    if (r != PKI_SUCCESS) {
        free(list);
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "pki get supported pki type error: %d", r);
        return fail(status, 1);
    }
    // A missing list or a count outside 1 to 16 copies nothing, and the call still returns 0 with
    // *count at 0.
    if (list && n >= 1 && n <= TC_PKI_MAX_TYPES) {
        for (uint8_t i = 0; i < n; ++i) {
            types[i] = list[i].type;
            groups[i] = list[i].group;
        }
        *count = n;
    }
    free(list);
    return 0;
}

// The verdict is only in *invalid: 0 if the library accepts the pair, 1 for any other code. Result
// and status are 0 either way.
int TC_CMN_DRV_PKI_verify_key_pair(uint16_t type, uint8_t pki_mode, uint8_t* invalid, uint8_t* status) {
    *status = 0;
    *invalid = PKI_validate_key_pair(nullptr, 0, nullptr, type, pki_mode) == PKI_SUCCESS ? 0 : 1;
    return 0;
}

int TC_CMN_DRV_PKI_get_protocol_version(uint8_t* version, uint8_t* status) {
    *status = 0;
    *version = PKI_read_protocol_version();
    // Version 0 is taken as a failed read.
    if (*version == 0) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "pki protocol version error: %d", *version);
        return fail(status, 1);
    }
    return 0;
}

int TC_CMN_DRV_PKI_initialise_dh(uint8_t out[128], uint16_t type, uint8_t pki_mode, uint8_t* status) {
    *status = 0;
    uint8_t r = PKI_initialise_dh(out, type, pki_mode);
    if (r != PKI_SUCCESS) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "pki initialise DH error: %d", r);
        return fail(status, 1);
    }
    return 0;
}

int TC_CMN_DRV_PKI_process_pki_data(const uint8_t* pack, uint16_t length, uint8_t pki_mode, uint8_t* status) {
    *status = 0;
    uint8_t r = PKI_process_pki_data(pack, length, pki_mode);
    if (r != PKI_SUCCESS) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "pki process driver error: %d", r);
        return fail(status, 1);
    }
    return 0;
}

int TC_CMN_DRV_PKI_process_delete(uint8_t* status) {
    *status = 1;
    TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "pki process delete not supported");
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_PKI_get_mua(uint16_t, uint8_t*, uint8_t*, uint8_t* status) {
    *status = 1;
    TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "ERROR: pki get mua not supported");
    return TC_CMN_DRV_NOT_SUPPORTED;
}

// Blowing a fuse cannot be undone. The blow happens only after the voltage was raised, with a 10
// ms pause on each side of it.
int TC_CMN_DRV_PKI_burn_drm_efuse(uint8_t* status) {
    *status = 0;
    usleep(3000);
    bool ok = sec_raise_efuse_voltage() == 1;
    if (!ok) TC_LOG_ERROR("ERROR: raise voltage fail");
    if (ok) {
        usleep(10000);
        ok = sec_blow_drm_fuse() == 1;
        usleep(10000);
        // Once raised, the voltage is lowered even when the blow failed. This line can only clear
        // ok, so a good lowering does not hide a failed blow, while a failed lowering gives status
        // 22 even if the fuse was blown.
        if (sec_lower_efuse_voltage() != 1) ok = false;
    }
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "burn drm efuse fail");
        return fail(status, 22);
    }
    return 0;
}

int TC_CMN_DRV_PKI_skip_key_pair_check(uint8_t* skip) {
    *skip = 1;
    return 0;
}

bool TC_CMN_DRV_PKI_is_drm_fuse_type(uint16_t type) { return type == TC_PKI_DRM_FUSE_TYPE; }

int TC_CMN_DRV_PKI_get_imei_ascii(char ascii[TC_PKI_IMEI_TEXT + 1], uint8_t* status) {
    *status = 0;
    uint8_t item[20] = {0};
    uint8_t size = sizeof item;
    uint32_t st = 1;
    int r = TC_CMN_DRV_RD_ID_read(TC_RD_ID_TYPE_IMEI, item, &size, &st);
    if (r == TC_CMN_DRV_NOT_SUPPORTED) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "get IMEI is not supported");
        *status = 1;
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    // The RD_ID driver can return 0 for a read that failed and report it only in st, so both are
    // tested.
    if (r != 0 || st != 0 || size < TC_RD_ID_IMEI_SIZE) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "get IMEI failed");
        return fail(status, 1);
    }
    int digits[TC_PKI_IMEI_TEXT];
    // Digits are packed two to a byte, low nibble first, starting at the high nibble of byte 1.
    // Bytes 2 to 8 add two each, 1 + 7 * 2 = 15; a byte 0x21 gives 1, then 2.
    digits[0] = item[1] >> 4;
    for (int i = 2, d = 1; i <= 8 && d < TC_PKI_IMEI_TEXT; ++i) {
        digits[d++] = item[i] & 0x0F;
        if (d < TC_PKI_IMEI_TEXT) digits[d++] = item[i] >> 4;
    }
    // The stored 15th digit is ignored: the check digit is computed (Luhn over the first 14).
    int sum = 0;
    // Digits at odd indexes are doubled, less 9 when above 9. For 12345678901234 the sum is 29 +
    // 34 = 63, so the check digit is (10 - 3) % 10 = 7. The outer % 10 turns 10 into 0 when the
    // sum ends in 0.
    for (int i = 0; i < 14; ++i) {
        int d = digits[i] % 10;
        if (i % 2 == 1) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    for (int i = 0; i < 14; ++i) ascii[i] = static_cast<char>('0' + digits[i] % 10);
    ascii[14] = static_cast<char>('0' + (10 - sum % 10) % 10);
    ascii[15] = 0;
    return 0;
}

int TC_CMN_DRV_PKI_get_meid_ascii(char ascii[TC_PKI_MEID_TEXT + 1], uint8_t* status) {
    *status = 0;
    uint8_t item[20] = {0};
    uint8_t size = sizeof item;
    uint32_t st = 1;
    int r = TC_CMN_DRV_RD_ID_read(TC_RD_ID_TYPE_MEID, item, &size, &st);
    if (r == TC_CMN_DRV_NOT_SUPPORTED) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "get MEID is not supported");
        *status = 1;
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    if (r != 0 || st != 0 || size < TC_RD_ID_MEID_SIZE) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "get MEID failed");
        return fail(status, 1);
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < TC_RD_ID_MEID_SIZE; ++i) {
        // The item holds the lowest byte first, so it is walked from the end: bytes 01 02 03 04 05
        // 06 07 become "07060504030201".
        uint8_t b = item[TC_RD_ID_MEID_SIZE - 1 - i];
        ascii[2 * i] = kHex[b >> 4];
        ascii[2 * i + 1] = kHex[b & 15];
    }
    ascii[TC_PKI_MEID_TEXT] = 0;
    return 0;
}

// Units without CDMA give the IMEI, the others the MEID; the buffer is sized for the longer IMEI
// text. On failure the text is emptied and the getter's own result and status are passed on.
int check_imei_or_meid(char ascii[TC_PKI_IMEI_TEXT + 1], uint8_t test_mode, uint8_t* is_imei, uint8_t* status) {
    *status = 0;
    *is_imei = 0;
    ascii[0] = 0;
    int r;
    if (!check_if_unit_has_cdma()) {
        r = TC_CMN_DRV_PKI_get_imei_ascii(ascii, status);
        *is_imei = 1;
    } else {
        r = TC_CMN_DRV_PKI_get_meid_ascii(ascii, status);
        // A MEID text that starts with 35 is flagged as an IMEI.
        if (r == 0 && !strncmp(ascii, "35", 2)) *is_imei = 1;
    }
    if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gPkiSlot, "fail to get imei/meid");
        ascii[0] = 0;
        return r;
    }
    char hex[2 * TC_PKI_IMEI_TEXT + 1] = {0};
    for (size_t i = 0; ascii[i] && i < TC_PKI_IMEI_TEXT; ++i) snprintf(hex + 2 * i, 3, "%02x", ascii[i]);
    TC_LOG_INFO("IMEI/MEID: %s", hex);
    // The last digit of the 15-character text is the one the Luhn step computes for 00000001123456
    // (sum 26, digit 4), so a match survives the recomputed check digit. The result stays 0 and
    // only status tells the caller.
    if ((!strcmp(ascii, "000000011234564") || !strcmp(ascii, "00000000000000")) && test_mode != 3)
        *status = TC_PKI_STATUS_NOT_PROGRAMMED;
    return 0;
}
