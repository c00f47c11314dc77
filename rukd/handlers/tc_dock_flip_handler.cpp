/*
 * Two independent handlers, one reading the dock state and one reading or setting the flip state.
 * Both take a single request byte that selects the operation, call the driver, and treat a nonzero
 * return value or a nonzero status as failure. Each builds one response, which is sent and freed
 * at the end on every path after its allocation.
 */
#include "../drivers/tc_dock_flip_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

void TC_DOCK_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("Action = %d", action);
        // Reading the state, action 0, is the only operation; every other value is refused before
        // the driver is called.
        if (action != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "RUKD: Not supported action type: 0x%x", action);
        } else {
            TC_LOG_INFO("RUKD: DOCK cmd handler: Reading docking station state");
            uint8_t state = 0;
            // Preset to a failure, so state is returned only if the driver has actually reported
            // status 0.
            int status = 1;
            int r = TC_CMN_DRV_DOCK_get_state(&state, &status);
            if (r || status) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DOCK_get_error_string,
                                                "Failed to get dock type; driver err = %d, status = %d", r, status);
            } else {
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_put_u8(b, state);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// The byte holds both operation and value: 0x00 and 0x40 set the state to 0 and 1, 0x80 reads the
// state and 0x90 asks for the smart cover. Anything else is an invalid parameter.
void tc_flip_handler_dispatch(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 1, b)) {
        uint8_t p = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("parameter=0x%x", p);
        int status = 1, r;
        uint8_t v = 0;
        if (p == 0x00 || p == 0x40) {
            // The new state comes from the choice of code and not from a separate argument: 0x40
            // gives 1.
            uint32_t state = p == 0x00 ? 0 : 1;
            r = TC_CMN_DRV_FLIP_set_state(&state, &status);
            if (r || status)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FLIP_get_error_string,
                                                // clang-format off
                                                "tc_flip_handler_dispatch(). TC_CMN_DRV_FLIP_set_state(). err: %d, status: %d",
                                                // clang-format on
                                                r, status);
            else
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else if (p == 0x80 || p == 0x90) {
            // Both reads fill the same v and status, so they share the checks and the one-byte
            // answer; only the error text and the log line differ.
            r = p == 0x80 ? TC_CMN_DRV_FLIP_get_state(&v, &status) : FLIP_query_smart_cover(&v, &status);
            if (r || status) {
                TC_RSP_BUILDER_set_driver_error(
                    b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FLIP_get_error_string,
                    p == 0x80 ? "tc_flip_handler_dispatch(). TC_CMN_DRV_FLIP_get_state(). err: %d, status: %d"
                              : "tc_flip_handler_dispatch()._FLIP_query_smart_cover(). err: %d, status: %d",
                    r, status);
            } else {
                if (p == 0x80) TC_LOG_INFO("state=0x%x", v);
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_put_u8(b, v);
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "tc_flip_handler_dispatch(). Invalid parameter: 0x%x", p);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
