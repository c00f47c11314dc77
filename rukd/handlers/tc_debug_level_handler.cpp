/*
 * Sets or reads the debug level of one component, chosen by the first request byte. Each branch
 * checks the remaining length before taking its arguments, calls the driver, and succeeds only if
 * both the returned error and the separate status are zero. Whatever the outcome, the one response
 * is sent and freed at the end.
 */
#include "../drivers/tc_debug_level_drv.h"
#include "../engine/tc_handlers.h"

void TC_DEBUG_LEVEL_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // Starts as a failure, so a driver call that returns 0 without setting status is not taken
        // for success.
        int status = 1;
        if (action == 0) {
            // One byte of component and two of level must follow the action.
            if (TC_CMD_REQ_check_remaining(req, 3, b)) {
                uint8_t component = TC_CMD_REQ_get_u8(req);
                uint16_t level = TC_CMD_REQ_get_u16(req);
                int err = TC_CMN_DRV_DEBUG_LEVEL_set(component, level, &status);
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DEBUG_LEVEL_get_error_string,
                                                    "Failed to set debug level, err = %d, status = %d", err, status);
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (action == 1) {
            if (TC_CMD_REQ_check_remaining(req, 1, b)) {
                uint8_t component = TC_CMD_REQ_get_u8(req);
                uint16_t level = 0;
                int err = TC_CMN_DRV_DEBUG_LEVEL_get(component, &level, &status);
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DEBUG_LEVEL_get_error_string,
                                                    "Failed to get debug level, err = %d, status = %d", err, status);
                } else {
                    // Only reading returns data, the 16-bit level; a successful set answers with
                    // the result alone.
                    TC_RSP_BUILDER_alloc_data(b, 2);
                    TC_RSP_BUILDER_put_u16(b, level);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
