/*
 * Collects version and identity values from system properties, the boot and CPU information files,
 * and the modem. Three helpers do most of the work: one copies a property, one asks the modem for
 * its version string, and one turns a hexadecimal token from a file into two bytes. The public
 * calls mostly choose the name, key and error texts for them. Results go into the caller's buffer,
 * with a status where 0 is success, and failure texts share one slot that the error-string call
 * reads.
 */
#include "tc_version_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_aux.h"
#include "../engine/tc_log.h"
#include "tc_ftm.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gVersionSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// A property item: 1 missing, 2 not shorter than max.
int propertyItem(const char* name, char* buffer, uint32_t max, uint32_t* status, const char* missing,
                 const char* tooLarge) {
    char value[PROPERTY_VALUE_MAX] = {0};
    int n = property_get(name, value, "");
    // An unset property and an empty one look the same here, and both count as missing.
    if (n <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "%s", missing);
        *status = 1;
        return 0;
    }
    // The terminating NUL needs room too: a value of 9 characters is refused with max 9 and
    // accepted with max 10. `tooLarge` is itself a format taking the size and max; a null one
    // leaves the status as the only sign.
    if (static_cast<uint32_t>(n) >= max) {
        if (tooLarge) TC_CMN_DRV_ERR_STR_set(&gVersionSlot, tooLarge, n, max);
        *status = 2;
        return 0;
    }
    memcpy(buffer, value, static_cast<size_t>(n) + 1);
    *status = 0;
    return 0;
}

// The modem's version string: up to the first NUL of the 40 bytes at reply offset 3. The bytes
// need not end in NUL, and a reply shorter than offset and string is a failure.
uint32_t modemVersion(char* out, uint32_t* length) {
    // The item number follows the command byte with its low byte first; the remaining bytes of the
    // request are zero.
    uint8_t cmd[TC_VERSION_NV_REQ_SIZE] = {0x26, TC_VERSION_NV_ITEM & 0xFF, TC_VERSION_NV_ITEM >> 8};
    uint8_t* answer = nullptr;
    uint32_t answerLen = 0;
    int status = 1;
    int err = TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &answer, &answerLen, &status);
    if (err != 0 || status != 0 || !answer) {
        TC_LOG_ERROR("ERROR: FTM command failed, driver err = %d, status = %d", err, status);
        char drv[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_FTM_get_error_string(sizeof drv, drv);
        // The FTM driver keeps its text in a slot of its own, so it is copied here for callers
        // that ask this driver for the error.
        if (drv[0]) TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "%s", drv);
        free(answer);
        return 1;
    }
    // With offset 3 and 40 bytes of string, the shortest usable reply is 43 bytes. Checking this
    // first keeps strnlen and memcpy inside the reply.
    if (answerLen < TC_VERSION_MODEM_OFFSET + TC_VERSION_MODEM_SIZE) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Modem version reply too short, length = %u", answerLen);
        free(answer);
        return 1;
    }
    const char* s = reinterpret_cast<const char*>(answer + TC_VERSION_MODEM_OFFSET);
    size_t n = strnlen(s, TC_VERSION_MODEM_SIZE);
    memcpy(out, s, n);
    // `out` needs room for 41 bytes, since a string that fills all 40 still gets a NUL here.
    out[n] = 0;
    *length = static_cast<uint32_t>(n);
    free(answer);
    return 0;
}

// A hexadecimal token stored as two bytes, high first.
int hexItem(const char* path, const char* key, char* buffer, uint32_t max, uint16_t* length, uint32_t* status,
            const char* tooLarge) {
    // Checked before the file is opened, so a buffer that is too small costs no read. The result
    // is two raw bytes without a NUL.
    if (max < 2) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, tooLarge, max);
        *status = 2;
        return 0;
    }
    char token[TC_VERSION_BUFFER_SIZE];
    int r = tc_cmn_drv_version_find_token(path, key, token, sizeof token);
    // The search result is passed on as the status unchanged, so the TC_VERSION_ codes are visible
    // to callers.
    if (r != TC_VERSION_FOUND) {
        *status = static_cast<uint32_t>(r);
        return 0;
    }
    unsigned long v = strtoul(token, nullptr, 16);
    // Only the low 16 bits are kept: "1234" gives 0x12 0x34, and "12345" gives 0x23 0x45.
    buffer[0] = static_cast<char>(v >> 8);
    buffer[1] = static_cast<char>(v);
    *length = 2;
    *status = 0;
    return 0;
}

}  // namespace

int TC_CMN_DRV_VERSION_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gVersionSlot);
}

// Finds a line that begins with `key` and copies its last token to `out`; `size` includes the NUL.
// The key is matched as a prefix, so a longer name starting with it matches too. A key that is not
// found leaves no error text, unlike a failed open or a token that is too long.
int tc_cmn_drv_version_find_token(const char* path, const char* key, char* out, uint32_t size) {
    FILE* f = devio_fopen(path, "r");
    if (!f) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Failed to open \"%s\", errno = %d (%s)", path, e, strerror(e));
        return TC_VERSION_OPEN_FAILED;
    }
    int result = TC_VERSION_NOT_FOUND;
    size_t keyLen = strlen(key);
    char line[100];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, keyLen) != 0) continue;
        line[strcspn(line, "\n")] = 0;
        char* save = nullptr;
        const char* last = nullptr;
        // Spaces and colons separate tokens, and the last one wins: "Revision : 0020" gives
        // "0020", while "Hardware : Foo Bar" gives "Bar".
        for (char* t = strtok_r(line, " :", &save); t; t = strtok_r(nullptr, " :", &save)) last = t;
        if (!last) continue;
        size_t n = strlen(last);
        if (n + 1 <= size) {
            memcpy(out, last, n + 1);
            result = TC_VERSION_FOUND;
            break;
        }
        // The search goes on after a token that is too long. A later matching line that fits still
        // gives "found"; otherwise this result stands.
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Version string size of %d too large for buffer size %d",
                               static_cast<int>(n), static_cast<int>(size));
        result = TC_VERSION_TOO_LONG;
    }
    fclose(f);
    return result;
}

// Reports through the return value 3 while the status stays 0, so a caller has to look at both.
// The buffer is left untouched.
int tc_cmn_drv_get_unsupported_version(char*, uint32_t, uint32_t* status) {
    *status = 0;
    return 3;
}

int TC_CMN_DRV_VERSION_get_platform_version(uint8_t* first, uint8_t* second, uint32_t* status) {
    char s[TC_VERSION_MODEM_SIZE + 1];
    uint32_t n = 0;
    *status = modemVersion(s, &n);
    if (*status == 0) {
        // Bytes 2 and 3 of the 40; those past the string are zero.
        char full[TC_VERSION_MODEM_SIZE] = {0};
        // The string is at most 40 bytes, so it fits. "AB12" gives '1' and '2', while "AB" gives
        // two zeros. On a modem failure neither output is written.
        memcpy(full, s, n);
        *first = static_cast<uint8_t>(full[2]);
        *second = static_cast<uint8_t>(full[3]);
    }
    return 0;
}

// The null format means that a value too large gives status 2 without a text.
int TC_CMN_DRV_VERSION_get_ap_build_config_version(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.build.config.version", buffer, max, status, "Failed to get AP build config version!",
                        nullptr);
}
int TC_CMN_DRV_VERSION_get_full_sw_version(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.build.version.full", buffer, max, status, "Failed to get Glint SW version!",
                        "Glint SW too large, version size = %d, max = %d");
}
int TC_CMN_DRV_VERSION_get_application_flex_version(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.build.config.version.app", buffer, max, status, "Failed to get Application Flex version!",
                        "Application Flex version too large: size = %d, max = %d");
}
int TC_CMN_DRV_VERSION_get_media_flex_version(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.build.config.version.media", buffer, max, status, "Failed to get Media Flex version!",
                        "Media Flex version too large: size = %d, max = %d");
}
int TC_CMN_DRV_VERSION_get_sw_build_id(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.build.id", buffer, max, status, "Failed to get the Halv SW version!",
                        "Halv SW version too large: size = %d, max = %d");
}
int TC_CMN_DRV_VERSION_get_carrier_id(char* buffer, uint32_t max, uint32_t* status) {
    return propertyItem("ro.carrier", buffer, max, status, "Failed to get carrier ID!",
                        "Carrier ID too large, version size = %d, max = %d");
}

// Builds the label from the build description and, in the two factory boot modes, the modem's
// version appended directly with no separator. In those modes a modem failure fails the whole
// label; in others the modem is not asked.
int TC_CMN_DRV_VERSION_get_release_label(char* buffer, uint32_t max, uint32_t* status) {
    char value[PROPERTY_VALUE_MAX] = {0};
    int n = property_get("ro.build.description", value, "");
    if (n <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Failed to get AP release version!");
        *status = 1;
        return 0;
    }
    char mode[PROPERTY_VALUE_MAX] = {0};
    property_get("ro.bootmode", mode, "");
    char modem[TC_VERSION_MODEM_SIZE + 1] = {0};
    uint32_t modemLen = 0;
    if (!strcmp(mode, "factory") || !strcmp(mode, "hlv-factory")) {
        *status = modemVersion(modem, &modemLen);
        if (*status != 0) return 0;
    }
    uint32_t total = static_cast<uint32_t>(n) + modemLen;
    // The sum has to leave room for the NUL: 60 characters of description and 12 of modem version
    // need a max of at least 73. Nothing is copied before this check, so a refusal leaves the
    // buffer unchanged.
    if (total >= max) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot,
                               "ERROR: release_label version too long, release_label version size = %d, max = %d",
                               static_cast<int>(total), static_cast<int>(max));
        *status = 2;
        return 0;
    }
    memcpy(buffer, value, static_cast<size_t>(n));
    memcpy(buffer + n, modem, modemLen);
    buffer[total] = 0;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_VERSION_get_flash_booter_version(char* buffer, uint32_t max, uint16_t* length, uint32_t* status) {
    return hexItem(TC_VERSION_BOOTINFO, "TXB_VERSION", buffer, max, length, status,
                   "BL version too large, bl version size = 2, max = %d");
}

int TC_CMN_DRV_VERSION_get_bootinfo_hw_rev(char* buffer, uint32_t max, uint16_t* length, uint32_t* status) {
    return hexItem(TC_VERSION_BOOTINFO, "HW_REV", buffer, max, length, status,
                   "HW_REV version too large, HW_REV version size = 2, max = %d");
}

int TC_CMN_DRV_VERSION_get_product_name(char* buffer, uint32_t max, uint8_t* length, uint32_t* status) {
    char token[TC_VERSION_BUFFER_SIZE];
    int r = tc_cmn_drv_version_find_token(TC_VERSION_CPUINFO, "Device", token, sizeof token);
    // "Hardware" is tried only when "Device" is absent. An open failure or a name that is too long
    // is reported as it is.
    if (r == TC_VERSION_NOT_FOUND) r = tc_cmn_drv_version_find_token(TC_VERSION_CPUINFO, "Hardware", token, sizeof token);
    if (r != TC_VERSION_FOUND) {
        *status = static_cast<uint32_t>(r);
        return 0;
    }
    size_t n = strlen(token);
    if (n >= max) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Product name too large, size = %d, max = %d", static_cast<int>(n),
                               static_cast<int>(max));
        *status = 2;
        return 0;
    }
    // The name comes from a line of at most 99 characters, so its length fits the one-byte
    // `length`.
    memcpy(buffer, token, n + 1);
    *length = static_cast<uint8_t>(n);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_VERSION_get_cpuinfo_revision(char* buffer, uint32_t max, uint8_t* length, uint32_t* status) {
    // hexItem sets the length only on success, so starting from 0 makes a failure report length 0.
    // The value is 0 or 2 and survives the narrowing to one byte.
    uint16_t len = 0;
    hexItem(TC_VERSION_CPUINFO, "Revision", buffer, max, &len, status,
            "HW_REV version too large, HW_REV version size = 2, max = %d");
    *length = static_cast<uint8_t>(len);
    return 0;
}

int TC_CMN_DRV_VERSION_get_rf_sku_id(uint8_t* id, uint32_t* status) {
    // Room for one character and its NUL, so a longer id ends as "too long". The id is thus a
    // single hexadecimal digit: "a" gives 10.
    char token[2];
    int r = tc_cmn_drv_version_find_token(TC_VERSION_CPUINFO, "Radio", token, sizeof token);
    if (r != TC_VERSION_FOUND) {
        *status = static_cast<uint32_t>(r);
        return 0;
    }
    char* end = nullptr;
    unsigned long v = strtoul(token, &end, 16);
    // strtoul returns 0 for text that is no number as well as for "0"; the end pointer tells them
    // apart, so "g" is refused and "0" accepted.
    if (end == token) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Invalid RF SKU id <%s>", token);
        *status = 1;
        return 0;
    }
    *id = static_cast<uint8_t>(v);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_VERSION_get_sensor_hub_fw_version(uint8_t*, uint32_t* status) {
    // The answer carries no text, so nothing is left in the slot.
    TC_LOG_ERROR("ERROR: No sensor hub available");
    *status = 1;
    return 0;
}

// Asks the modem's command engine for the version named by `type`, sent high byte first. The
// return value is 2 when no reply builder can be had and 0 otherwise, with status 1 and length 0
// standing until a usable reply arrives.
int TC_CMN_DRV_VERSION_get_version_from_bp(uint16_t type, uint32_t max, uint8_t* buffer, uint16_t* length,
                                          uint32_t* status) {
    *status = 1;
    *length = 0;
    uint8_t req[2] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return 2;
    TC_AUX_UTIL_send_request(0, 0x0039, sizeof req, req, b);
    uint32_t result = TC_RSP_BUILDER_get_result(b);
    uint32_t n = TC_RSP_BUILDER_get_length(b);
    if (result != TC_RES_SUCCESS) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "BP rukd failed, rsp code = 0x%x", result);
    } else if (n == 0 || n > max) {
        TC_CMN_DRV_ERR_STR_set(&gVersionSlot, "Invalid BP response length = %d", static_cast<int>(n));
    } else {
        memcpy(buffer, TC_RSP_BUILDER_get_data(b), n);
        *length = static_cast<uint16_t>(n);
        *status = 0;
    }
    // The reply data is read through the builder, so it is freed only after the copy.
    TC_RSP_BUILDER_free(b);
    return 0;
}
