// VIBRATOR: start and stop the timed-output vibrator or the haptic path, raise the CPU clock,
// calibrate the haptic chip.
#include "../drivers/tc_vibrator_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// The reply builder is made first and later branches only fill it in, so one send and one free at
// the end serve each outcome. When no builder can be allocated the function returns without
// sending a reply.
void TC_VIBRATOR_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("TC VIBRATOR: Action: 0x%x", action);
        TC_LOG_INFO("TC VIBRATOR: Remaining Length: %d", TC_CMD_REQ_get_remaining(req));
        // Both start at zero, so a driver call that returns 0 and leaves status untouched counts
        // as success.
        int status = 0, r = 0;
        if (action == 0) {
            TC_LOG_INFO("TC: VIBRATOR cmd handler : Stop Vibrator");
            r = TC_CMN_DRV_VIBRATOR_stop(&status);
            // Either value alone marks a failure: r = 0 with status = 5 is still answered as a
            // driver error reading "err = 0, status = 5". The same test follows each driver call
            // below.
            if (r || status)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VIBRATOR_get_error_string,
                                                "Stop vibrator failed, err = %d, status = %d", r, status);
            else
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else if (action == 1 || action == 2) {
            TC_LOG_INFO("TC: VIBRATOR cmd handler : Start Vibrator");
            TC_LOG_INFO("vibrator type is 0x%x", action);
            // The control path byte is required only for a start. This check counts from the
            // cursor, after the action byte, so a payload of just 01 stops here and the driver is
            // not called.
            if (TC_CMD_REQ_check_min_remaining(req, 1, b)) {
                uint8_t setting = TC_CMD_REQ_get_u8(req);
                TC_LOG_INFO("vibrator ctrl_path is 0x%x", setting);
                // Only 0, 1, 2 and 16 go on to the driver; a setting of 3, for example, is
                // answered with an invalid parameter error showing 0x03.
                if (setting != 0 && setting != 1 && setting != 2 && setting != 16) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Vibrator Setting not supported by handler: 0x%02x",
                                             setting);
                } else {
                    // The action doubles as the vibrator type, so the driver receives 1 or 2 here.
                    r = TC_CMN_DRV_VIBRATOR_start(action, setting, &status);
                    if (r || status)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VIBRATOR_get_error_string,
                                                        "Start vibrator failed, err = %d, status = %d", r, status);
                    else
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (action == 16) {
            // This action number is decimal in the code but hexadecimal in the log and in error
            // texts: 16 appears as 0x10 and 17 as 0x11.
            TC_LOG_INFO("TC: VIBRATOR cmd handler : Configure CPU Clock Speed");
            r = TC_CMN_DRV_VIBRATOR_config_cpu_clock(&status);
            if (r || status)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VIBRATOR_get_error_string,
                                                "Failed to configure CPU clock, err = %d, status = %d", r, status);
            else
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else if (action == 17) {
            TC_LOG_INFO("TC: VIBRATOR cmd handler : Calibrate vibrator");
            r = TC_CMN_DRV_VIBRATOR_calibrate(&status);
            if (r || status)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VIBRATOR_get_error_string,
                                                "vibrator Cal failed, err = %d, status = %d", r, status);
            else
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Action not supported by handler: 0x%02x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
