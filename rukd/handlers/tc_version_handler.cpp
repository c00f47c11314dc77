// VERSION: one version item per request, by type.
#include <cstring>

#include "../drivers/tc_version_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

namespace {

// The return value and the status report failures separately, and checkResult needs both. The text
// must end in a null, since its length is taken with strlen.
typedef int (*TextItem)(char* buffer, uint32_t max, uint32_t* status);

struct TextType {
    uint16_t type;
    TextItem get;
};

// Searched before the other types. The entries for unsupported versions matter: without them those
// types would drop through to the final branch and be asked of
// TC_CMN_DRV_VERSION_get_version_from_bp.
const TextType kTextTypes[] = {
    {0x0003, tc_cmn_drv_get_unsupported_version},
    {0x0007, tc_cmn_drv_get_unsupported_version},
    {0x0008, tc_cmn_drv_get_unsupported_version},
    {0x0009, tc_cmn_drv_get_unsupported_version},
    {0x000B, tc_cmn_drv_get_unsupported_version},
    {0x000C, tc_cmn_drv_get_unsupported_version},
    {0x000D, TC_CMN_DRV_VERSION_get_ap_build_config_version},
    {0x000E, TC_CMN_DRV_VERSION_get_full_sw_version},
    {0x000F, TC_CMN_DRV_VERSION_get_application_flex_version},
    {0x0010, TC_CMN_DRV_VERSION_get_media_flex_version},
    {0x0011, TC_CMN_DRV_VERSION_get_sw_build_id},
    {0x1004, tc_cmn_drv_get_unsupported_version},
    {0x1205, TC_CMN_DRV_VERSION_get_carrier_id},
    {0xFFFF, TC_CMN_DRV_VERSION_get_release_label},
};

// The answer rules in order; true when the driver's result stands.
bool checkResult(TC_RSP_BUILDER_T* b, int err, uint32_t status) {
    // The return value is judged first and the status counts only when it is 0: err = 5 with
    // status = 3 answers a timeout, not a failed open. On false the error is already set, so the
    // caller adds no data.
    TC_CMN_DRV_ERR_STR_GETTER_T g = TC_CMN_DRV_VERSION_get_error_string;
    switch (err) {
        case 0: break;
        case 1: TC_RSP_BUILDER_set_driver_error(b, TC_RES_INVALID_PARAM, g, "Invalid parameter"); return false;
        case 2: TC_RSP_BUILDER_set_driver_error(b, TC_RES_ALLOC_FAILED, g, "Allocate memory failed"); return false;
        case 5:
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_TIMEOUT, g, "Timed out waiting for completion");
            return false;
        default:
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Failed to get result, error = %d", err);
            return false;
    }
    switch (status) {
        case 0: return true;
        case 2: TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Buffer was too small"); return false;
        case 3:
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Failed opening version file");
            return false;
        case 4:
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Failed reading version file");
            return false;
        // Status 1 has no case of its own and is reported here by number.
        default:
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Failed Status = %d", status);
            return false;
    }
}

// Puts a length byte and then the text without its null: "ABC" becomes 03 41 42 43. The length has
// to fit in one byte, so n may be at most 255.
void putText(TC_RSP_BUILDER_T* b, const char* text, size_t n) {
    TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(n) + 1);
    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(n));
    TC_RSP_BUILDER_put_bytes(b, text, static_cast<uint32_t>(n));
}

}  // namespace

void TC_VERSION_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t type = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("Version type = 0x%04x", type);
        char buf[TC_VERSION_BUFFER_SIZE];
        // Zero filling gives strlen an end to find when a getter writes less than the whole
        // buffer.
        memset(buf, 0, sizeof buf);
        uint32_t status = 0;
        int err = 0;
        const TextType* text = nullptr;
        // The search runs to the end, so a type entered twice would use its last entry.
        for (const TextType& t : kTextTypes) {
            if (t.type == type) text = &t;
        }
        if (text) {
            err = text->get(buf, sizeof buf, &status);
            if (checkResult(b, err, status)) putText(b, buf, strlen(buf));
        } else if (type == 0x0001) {
            uint8_t first = 0, second = 0;
            err = TC_CMN_DRV_VERSION_get_platform_version(&first, &second, &status);
            if (checkResult(b, err, status)) {
                // The leading 4 counts the bytes behind it: two zero bytes and the two numbers.
                // Values 3 and 7 give 04 00 00 03 07.
                TC_RSP_BUILDER_alloc_data(b, 5);
                TC_RSP_BUILDER_put_u8(b, 4);
                TC_RSP_BUILDER_put_u16(b, 0);
                TC_RSP_BUILDER_put_u8(b, first);
                TC_RSP_BUILDER_put_u8(b, second);
            }
        } else if (type == 0x1005) {
            uint8_t version = 0;
            err = TC_CMN_DRV_VERSION_get_sensor_hub_fw_version(&version, &status);
            TC_RSP_BUILDER_alloc_data(b, 2);
            // A failure here is part of the data, not an error: the first byte is 1 and no version
            // follows. As no error is set, the request still ends as a success. Otherwise the
            // answer is 0 and the version.
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_put_u8(b, 1);
            } else {
                TC_RSP_BUILDER_put_u8(b, 0);
                TC_RSP_BUILDER_put_u8(b, version);
            }
            err = 0;
            status = 0;
        } else if (type == 0x1200 || type == 0x1201) {
            uint16_t len = 0;
            // The driver supplies the length, so the bytes need no terminator, and they are sent
            // without the length byte that putText adds.
            err = type == 0x1200 ? TC_CMN_DRV_VERSION_get_flash_booter_version(buf, sizeof buf, &len, &status)
                                 : TC_CMN_DRV_VERSION_get_bootinfo_hw_rev(buf, sizeof buf, &len, &status);
            if (checkResult(b, err, status)) {
                TC_RSP_BUILDER_alloc_data(b, len);
                TC_RSP_BUILDER_put_bytes(b, buf, len);
            }
        } else if (type == 0x1202) {
            uint8_t len = 0;
            err = TC_CMN_DRV_VERSION_get_product_name(buf, sizeof buf, &len, &status);
            // The length is an 8-bit value from the driver, so it fits the length byte.
            if (checkResult(b, err, status)) putText(b, buf, len);
        } else if (type == 0x1203) {
            uint8_t len = 0;
            err = TC_CMN_DRV_VERSION_get_cpuinfo_revision(buf, sizeof buf, &len, &status);
            if (checkResult(b, err, status)) putText(b, buf, len);
        } else if (type == 0x1204) {
            uint8_t id = 0;
            err = TC_CMN_DRV_VERSION_get_rf_sku_id(&id, &status);
            // Does not use checkResult, so each failure gets the same result code and wording. The
            // return value is shown if it is nonzero, else the status: err = 0 with status = 4
            // prints 4.
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VERSION_get_error_string,
                                                "Failed Status = %d", err != 0 ? err : static_cast<int>(status));
            } else {
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, id);
            }
        } else {
            uint16_t len = 0;
            // Any type not matched above is handed on as it came, so a new type needs its own
            // branch before this one. The answer is the raw bytes.
            err = TC_CMN_DRV_VERSION_get_version_from_bp(type, sizeof buf, reinterpret_cast<uint8_t*>(buf), &len,
                                                        &status);
            if (checkResult(b, err, status)) {
                TC_RSP_BUILDER_alloc_data(b, len);
                TC_RSP_BUILDER_put_bytes(b, buf, len);
            }
        }
        // One place marks success for all branches, which is why they only put data. An error set
        // on the way is left standing.
        if (!TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    // Reached for a request that is too short as well, so the sender gets that error too.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
