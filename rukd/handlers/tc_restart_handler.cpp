// POWER_OFF, RESTART and FLASH_MODE: each answers first and acts only when its answer carried no
// error, so the station hears the result before the phone goes down.
#include "../drivers/tc_restart_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// The work is split around the send. Preparing comes before it and decides what the station is
// told; the power off itself comes after it, when its outcome can only be logged.
void TC_POWER_OFF_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 0, b)) {
        int status = 1;
        int err = TC_CMN_DRV_POWER_OFF_prepare_power_off(&status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_POWER_OFF_get_error_string,
                                            "Failed to prepare power off phone: error= %d,status= %d", err, status);
        } else {
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    // The builder doubles as the go-ahead, so it must outlive the send and is freed last. This
    // relies on a failed length check leaving an error in it, as nothing else here stops a request
    // with an unexpected payload.
    if (!TC_RSP_BUILDER_has_error(b)) {
        int status = 1;
        TC_CMN_DRV_POWER_OFF_power_off_phone(&status);
        if (status == 0) {
            TC_LOG_INFO("Power Off phone");
        } else {
            TC_LOG_ERROR("Unable to Power Off phone status %d", status);
        }
    }
    TC_RSP_BUILDER_free(b);
}

// Follows the same order as power off: prepare, answer, then act if the answer holds no error.
void TC_RESTART_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 0, b)) {
        int status = 1;
        int err = TC_CMN_DRV_RESTART_prepare_restart(&status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RESTART_get_error_string,
                                            "Failed to prepares restart phone: error= %d,status= %d", err, status);
        } else {
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    if (!TC_RSP_BUILDER_has_error(b)) {
        // A fresh status set to 1, separate from the one used for preparing, so an earlier zero
        // cannot pass for a successful restart.
        int status = 1;
        int err = TC_CMN_DRV_RESTART_restart_phone(&status);
        if (err == 0 && status == 0) {
            TC_LOG_INFO("Restarting phone");
        } else {
            TC_LOG_ERROR("Unable to restart phone");
        }
    }
    TC_RSP_BUILDER_free(b);
}

// Sets the flash mode and then restarts the phone. The mode byte is optional: an empty payload
// means mode 0, one byte gives the mode, and anything longer is refused.
void TC_FLASH_MODE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    uint8_t mode = 0;
    uint32_t n = TC_CMD_REQ_get_payload_length(req);
    if (n == 1) {
        mode = TC_CMD_REQ_get_u8(req);
    } else if (n > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid Data Length, expected 0 or 1 byte");
    }
    // The length error above is the only one possible at this point, so this test skips the driver
    // when the payload was too long.
    if (!TC_RSP_BUILDER_has_error(b)) {
        int status = 1;
        int ret = TC_CMN_DRV_RESTART_set_flash_mode(mode, &status);
        // The return value and status are tested apart so that the answer says which of them
        // reported the failure.
        if (ret != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RESTART_get_error_string,
                                            "Failed to set flash mode %d, drv_ret = %d", mode, ret);
        } else if (status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RESTART_get_error_string,
                                            "Failed to set flash mode %d, status = %d", mode, status);
        } else {
            TC_LOG_INFO("Successfully set flash mode %d, status = %d", mode, status);
            // Preparing starts only after the driver has accepted the mode, so a refused mode
            // never leads to a restart.
            int err = TC_CMN_DRV_RESTART_prepare_restart(&status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RESTART_get_error_string,
                                                "Failed to prepare restart phone: error = %d,status = %d", err,
                                                status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    // Reached with no error only if both the mode and the preparation succeeded.
    if (!TC_RSP_BUILDER_has_error(b)) {
        int status = 1;
        int err = TC_CMN_DRV_RESTART_restart_phone(&status);
        if (err == 0 && status == 0) {
            TC_LOG_INFO("Restarting phone");
        } else {
            TC_LOG_ERROR("Failed to restart, driver return %d and driver status %d", err, status);
        }
    }
    TC_RSP_BUILDER_free(b);
}
