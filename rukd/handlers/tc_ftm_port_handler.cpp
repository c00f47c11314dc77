/*
 * Answers a one-byte request whose only accepted action, 0, enables the ftm port through the
 * driver; an error or a success is put in the builder and sent at the end.
 */
#include "../drivers/tc_ftm.h"
#include "../engine/tc_handlers.h"

void TC_FTM_PORT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", action);
        } else {
            // Starts as failure, so a driver call that returns 0 without writing status is not
            // reported as success.
            int status = 1;
            int err = TC_CMN_DRV_FTM_PORT_enable(&status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FTM_PORT_get_error_string,
                                                "Failed to enable ftm port, err = %d, status = %d", err, status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
