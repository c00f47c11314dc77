// Factory signal: reads or sets a factory signal line named by a letter.
#include "../drivers/tc_factory_signal_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Payload is action, one ignored byte, signal letter and, for action 1, a state byte. The branches
// leave driver results in err and status, which are judged together at the end.
void TC_FACTORY_SIGNAL_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 3, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_CMD_REQ_get_u8(req);
        uint8_t letter = TC_CMD_REQ_get_u8(req);
        // Both start at 0 so that a branch which made no driver call passes the driver check
        // below.
        uint32_t status = 0;
        int err = 0;
        if (letter < 0x30 || letter > 0x80) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid signal in RUKD req: 0x%x ", letter);
        } else if (action == 0) {
            uint32_t state = 0;
            err = TC_CMN_DRV_FACTORY_SIGNAL_get_state(letter, &state, &status);
            // Data is added for a good read only; a failure is answered by the shared check.
            if (err == 0 && status == 0) {
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(state));
            }
        } else if (action == 1) {
            // Setting needs the fourth byte, which the minimum of 3 does not cover.
            if (TC_CMD_REQ_check_length(req, 4, b)) {
                uint8_t state = TC_CMD_REQ_get_u8(req);
                if (state > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid state in RUKD req: %d ", state);
                } else {
                    err = TC_CMN_DRV_FACTORY_SIGNAL_set_state(letter, state, &status);
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD req: %d ", action);
        }
        // Success is set last, and just when no branch has recorded an error, so a parameter error
        // is not overwritten.
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FACTORY_SIGNAL_get_error_string,
                                            "Failure reported by driver, err = %d, status = %d", err, status);
        } else if (!TC_RSP_BUILDER_has_error(b)) {
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
