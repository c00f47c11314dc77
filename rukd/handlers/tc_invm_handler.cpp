// INVM: master clear, modem-only clear and the data and cache wipe. The answer goes out while the
// driver's restart thread waits its second.
#include "../drivers/tc_invm_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Takes exactly one byte, the action. The driver call returns before the answer is built, so its
// outcome can still be reported.
void TC_INVM_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // Status has to start at 0 because action 0 takes no status pointer: its outcome rests on
        // err alone, and any other start value would turn its success into a failure.
        int err = 0, status = 0;
        bool ran = true;
        switch (action) {
            case 0: err = TC_CMN_DRV_INVM_master_reset(); break;
            case 1: err = TC_CMN_DRV_INVM_master_clear(&status); break;
            case 3: err = TC_CMN_DRV_INVM_master_clear_bp_only(&status); break;
            case 4: err = TC_CMN_DRV_INVM_wipe_data_cache(&status); break;
            default:
                // Action 2 lands here too, as the accepted values are 0, 1, 3 and 4. Clearing ran
                // keeps the success branch below from replacing this error.
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Action not supported by handler: 0x%04x", action);
                ran = false;
                break;
        }
        if (!ran) {
        } else if (err != 0) {
            // The return value is checked before status, so when both are set only err is
            // reported. The width in the format is a minimum: 5 prints as 0x0005, -1 as
            // 0xffffffff.
            TC_LOG_ERROR("INVM Driver Failure");
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_INVM_get_error_string,
                                            "Generic Driver Failure: 0x%04x", err);
        } else if (status != 0) {
            TC_LOG_ERROR("INVM Failure");
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_INVM_get_error_string,
                                            "INVM Driver Failure: 0x%04x", status);
        } else {
            TC_LOG_INFO("INVM Successful");
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
