// VRX: the persistent factory-data partition and its device-information files.
#include <cstdlib>

#include "../drivers/tc_vrx_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Serves action 0x80, whose action byte the caller has already consumed. The minimum length still
// counts the whole payload: action, type and option make 3. It sets the result itself on each path
// it completes, and the caller does the sending.
static void deviceInfo(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 3, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    uint8_t option = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Info_Type = 0x%02x, RD_WR_option = 0x%02x", type, option);
    if (type > TC_VRX_INFO_TYPE_MAX) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid Device Info Type 0x%02x", type);
        return;
    }
    uint32_t status = 0;
    if (option == 0) {
        uint16_t length = 0;
        uint8_t* data = nullptr;
        // The driver hands back a buffer through data, and this function has to release it.
        int err = TC_CMN_DRV_VRX_read_device_info(type, &length, &data, &status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VRX_get_error_string,
                                            "Failed to read device info, err = %d, status = %d", err, status);
        } else {
            // The answer is a 16-bit length followed by the data, so 10 bytes of information need
            // 12 bytes. Empty information is still a success and yields only the two length bytes.
            TC_RSP_BUILDER_alloc_data(b, 2u + length);
            TC_RSP_BUILDER_put_u16(b, length);
            if (length) TC_RSP_BUILDER_put_bytes(b, data, length);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
        // Runs after success and failure alike, once the bytes have been put into the answer. The
        // pointer starts null, so freeing it is harmless if the driver never set it.
        free(data);
    } else if (option == 1) {
        // A write adds a 16-bit length to the three bytes already read, hence 5.
        if (!TC_CMD_REQ_check_min_length(req, 5, b)) return;
        uint16_t length = TC_CMD_REQ_get_u16(req);
        // The declared length is compared with what is left in the request before the driver is
        // told to read that many bytes.
        if (!TC_CMD_REQ_check_remaining(req, length, b)) return;
        // The cursor now stands just past the length field, so the driver reads the data directly
        // from the request without a copy here.
        int err = TC_CMN_DRV_VRX_write_device_info(type, length, TC_CMD_REQ_get_cursor_ptr(req), &status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VRX_get_error_string,
                                            "Failed to write device info, err = %d, status = %d", err, status);
        } else {
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid read/witer parameter 0x%02x", option);
    }
}

void TC_VRX_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("VRX action param = 0x%02x", action);
        uint32_t status = 0;
        int err = 0;
        // Also acts as a flag: it is set only by actions 0 to 5, whose outcome is judged after the
        // switch.
        const char* fail = nullptr;
        switch (action) {
            case 0: err = TC_CMN_DRV_VRX_mount(&status); fail = "Failed to mount VRX, err = %d, status = %d"; break;
            case 1: err = TC_CMN_DRV_VRX_unmount(&status); fail = "Failed to unmount VRX, err = %d, status = %d"; break;
            case 2:
                err = TC_CMN_DRV_VRX_mount_read_only(&status);
                fail = "Failed to mount VRX, err = %d, status = %d";
                break;
            case 3:
                err = TC_CMN_DRV_VRX_force_update(&status);
                fail = "Failed to force update VRX, err = %d, status = %d";
                break;
            case 4:
                err = TC_CMN_DRV_VRX_restore(&status);
                fail = "Failed to force VRX restore, err = %d, status = %d";
                break;
            case 5:
                err = TC_CMN_DRV_VRX_clean_corruptions(&status);
                fail = "Failed to repair VRX, err = %d, status = %d";
                break;
            // fail must stay null here and in the default case. Their err and status remain zero,
            // so the shared code below would otherwise replace the answer already set with a
            // success.
            case 0x80: deviceInfo(req, b); break;
            default: TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD req : 0x%02x", action);
        }
        if (fail) {
            if (err != 0 || status != 0) {
                // fail is used as the format string, so each text assigned above has to take err
                // first and status second.
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VRX_get_error_string, fail, err,
                                                status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
