/*
 * Answers temperature requests: a reading of one temperature type or a self test of the interrupt
 * line. A 16-bit action picks the branch, which checks its parameters, calls the temperature
 * driver and puts either data or an error in the builder. The engine mode is checked before the
 * request is parsed. The paths meet at one send at the end, so refused requests are answered too.
 */
#include "../drivers/tc_temp_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

void TC_TEMP_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_ENGINE_check_phone_mode(TC_ENGINE_MODE_SUSPEND, b) && TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t action = TC_CMD_REQ_get_u16(req);
        // Preset to a failure, so a driver call that leaves status unwritten is not read as
        // success.
        int status = 1, r;
        if (action == 0) {
            if (TC_CMD_REQ_check_remaining(req, 2, b)) {
                uint16_t type = TC_CMD_REQ_get_u16(req);
                if (type >= 3) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid temp type 0x%x", type);
                } else {
                    int16_t t = 0;
                    r = TC_CMN_DRV_TEMP_read_temp(type, &t, &status);
                    if (r || status) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TEMP_get_error_string,
                                                        "Failed to read temp, err = %d, status = %d", r, status);
                    } else {
                        TC_LOG_INFO("Temperature = %d C", t);
                        TC_RSP_BUILDER_alloc_data(b, 2);
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                        // The cast keeps the bit pattern: -5 goes out as 0xFFFB, which the
                        // receiver must read as a signed 16-bit value.
                        TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(t));
                    }
                }
            }
        } else if (action == 1) {
            if (TC_CMD_REQ_check_remaining(req, 2, b)) {
                // The two initializers run left to right, so the first byte is the sensor and the
                // second the format; both must be 0.
                uint8_t sensor = TC_CMD_REQ_get_u8(req), format = TC_CMD_REQ_get_u8(req);
                if (sensor != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid sensor 0x%x", sensor);
                } else if (format != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid format 0x%x", format);
                } else {
                    r = TC_CMN_DRV_TEMP_intr_line_self_test(&status);
                    if (r || status) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TEMP_get_error_string,
                                                        "Failed interrupt line self test, err = %d, status = %d", r,
                                                        status);
                    } else {
                        TC_RSP_BUILDER_alloc_data(b, 1);
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                        TC_RSP_BUILDER_put_u8(b, 0);
                    }
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
