/*
 * Serves proximity requests: set the state, query state and distance, read the interrupt line, or
 * test that line. The first payload byte picks the driver call, and the driver's return value and
 * its status must both be zero for the command to succeed. The switch cases only fill the answer
 * builder; every case falls out to the one send and free at the end, which is why a failed length
 * check uses break and not return.
 */
#include "../drivers/tc_prox_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// n counts the whole payload, including the action byte already read: 2 means the action and one
// argument, 1 means the action alone.
static int exactly(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b) {
    return TC_CMD_REQ_check_length(req, n, b);
}

void TC_PROX_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("PROX command action = %d", action);
        // status is shared by the cases and starts as a failure, so a driver call has to clear it.
        int status = 1, r;
        switch (action) {
            case 0: {
                if (!exactly(req, 2, b)) break;
                uint8_t set = TC_CMD_REQ_get_u8(req);
                r = TC_CMN_DRV_PROX_set_state(set, &status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROX_get_error_string,
                                                    "Failed to set proximity; driver err = %d, status = %d", r, status);
                else
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            }
            case 1: {
                if (!exactly(req, 1, b)) break;
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                uint8_t state = 0;
                int32_t distance = 0;
                r = TC_CMN_DRV_PROX_query(&state, &distance, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROX_get_error_string,
                                                    "Failed to query proximity; driver err = %d, status = %d", r,
                                                    status);
                } else {
                    // The answer's size depends on state: 1 byte when it is zero, otherwise 5, the
                    // state byte and a 32-bit distance. The reader must look at the first byte
                    // before expecting a distance.
                    TC_RSP_BUILDER_alloc_data(b, state ? 5 : 1);
                    TC_RSP_BUILDER_put_u8(b, state);
                    // The cast keeps the bit pattern, so a distance of -1 travels as 0xFFFFFFFF
                    // and has to be read back as signed.
                    if (state) TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(distance));
                }
                break;
            }
            case 2: {
                if (!exactly(req, 1, b)) break;
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                uint8_t level = 0;
                r = TC_CMN_DRV_PROX_read_int_line(&level, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROX_get_error_string,
                                                    "Failed to read interrupt line; driver err = %d, status = %d", r,
                                                    status);
                } else {
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_put_u8(b, level);
                }
                break;
            }
            case 3:
                r = TC_CMN_DRV_PROX_test_int_line(&status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROX_get_error_string,
                                                    "Failed to do test_int_line; driver err = %d, status = %d", r,
                                                    status);
                else
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD req : %d ", action);
                break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
