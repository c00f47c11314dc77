/*
 * Turns magnetometer and barometer requests into driver calls and answers with readings, a plain
 * success or an error text. Both handlers take the same path: create an answer builder, check the
 * payload length, read a selector, call the driver and fill the builder. The selector is two bytes
 * wide for the magnetometer and one byte for the barometer. A branch that fails leaves its error
 * in the builder and falls through to the common send and free, so the builder is released on each
 * path that created it.
 */
#include "../drivers/tc_mag_baro_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

void TC_MAG_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    // Without a builder there is nothing to carry even an error, so the request ends with no
    // answer from here.
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t cmd = TC_CMD_REQ_get_u16(req);
        // status starts at 1, so a driver call that returns 0 without writing a status is treated
        // as a failure.
        int status = 1, r;
        if (cmd == 0) {
            int32_t x = 0, y = 0, z = 0;
            r = TC_CMN_DRV_MAG_read_xyz(&x, &y, &z, &status);
            if (r || status) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_MAG_get_error_string,
                                                "MAG: fail to read xyz. drv_ret=%d, status=%d", r, status);
            } else {
                // 13 bytes hold one leading zero byte and three 4-byte axis values: 1 + 3 * 4.
                TC_RSP_BUILDER_alloc_data(b, 13);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_put_u8(b, 0);
                // The axes are signed and pass through the codec's sign-magnitude conversion
                // before they are written, unlike the barometer pressure, which is cast directly.
                // A reader of the answer has to decode the two differently.
                TC_RSP_BUILDER_put_u32(b, TC_CODEC_to_sign_magnitude(x));
                TC_RSP_BUILDER_put_u32(b, TC_CODEC_to_sign_magnitude(y));
                TC_RSP_BUILDER_put_u32(b, TC_CODEC_to_sign_magnitude(z));
            }
        } else if (cmd == 1) {
            // This command takes exactly one byte after the two-byte selector, hence a total of 3.
            if (TC_CMD_REQ_check_length(req, 3, b)) {
                uint8_t mode = TC_CMD_REQ_get_u8(req);
                // Modes 0 and 1 are passed on; 2 and above are refused before the driver is
                // touched.
                if (mode > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "MAG: Invalid command, %x", mode);
                } else {
                    r = TC_CMN_DRV_MAG_set_self_test_mode(mode, &status);
                    if (r || status)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_MAG_get_error_string,
                                                        "Self test enable failed drv_ret=%d, status=%d", r, status);
                    else
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (cmd == 2) {
            r = TC_CMN_DRV_MAG_self_test(&status);
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_MAG_get_error_string,
                                            "Self test failed ret=%d, status=%d", r, status);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "MAG: Invalid command, %x", cmd);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_BAROMETER_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("requested action = %d", action);
        // As in the magnetometer handler, 1 is a pessimistic start that the driver has to clear.
        int status = 1, r;
        if (action == 0) {
            // The minimum check above covers the action byte alone, so the state byte needs its
            // own check before it is read.
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                TC_LOG_INFO("Enter set state ");
                uint8_t state = TC_CMD_REQ_get_u8(req);
                if (state > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter req : %d ", state);
                } else {
                    r = TC_CMN_DRV_BAROMETER_set_state(state, &status);
                    if (r || status) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BAROMETER_get_error_string,
                                                        "Failed to set barometer; driver err = %d, status = %d", r,
                                                        status);
                    } else {
                        TC_LOG_INFO("set barometer state cmd  sucessfull");
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    }
                }
            }
        } else if (action == 1) {
            int32_t p = 0;
            r = TC_CMN_DRV_BAROMETER_read_pressure(&p, &status);
            if (r || status) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BAROMETER_get_error_string,
                                                "Failed to get pressure from the driver; driver err = %d,status = %d",
                                                r, status);
            } else {
                // One leading zero byte plus a 4-byte pressure makes 5.
                TC_RSP_BUILDER_alloc_data(b, 5);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_put_u8(b, 0);
                // The cast keeps the two's complement bit pattern, so a pressure of -1 is written
                // as 0xFFFFFFFF.
                TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(p));
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter req : %d ", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
