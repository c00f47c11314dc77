/*
 * Answers accelerometer requests: it reads an action byte, calls the matching driver function and
 * sends one reply. TC_ACCEL_handler_main creates the reply builder, and its helpers only fill it
 * in, with either data and a success result or an error; sending and freeing happen once, at the
 * end of the handler. A driver call counts as successful only when both its return value and its
 * status are zero. Sampling is the one action that takes parameters, and it checks them all before
 * it allocates a buffer or touches the driver.
 */
#include <stdlib.h>
#include <string.h>

#include "../drivers/tc_accel_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Largest n: 6 x 2^13 = 49152 fits the 16-bit data size; 2^n is never formed for a larger n.
#define TC_ACCEL_MAX_N 13

// Six bytes, two per axis. The casts keep the bit pattern of negative readings, so -1 goes out as
// 0xFFFF and the receiver has to read the values as signed.
static void putXyz(TC_RSP_BUILDER_T* b, int16_t x, int16_t y, int16_t z) {
    TC_RSP_BUILDER_alloc_data(b, 6);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(x));
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(y));
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(z));
}

void TC_ACCEL_set_mode(int mode, TC_RSP_BUILDER_T* b, uint8_t action) {
    // Starts as a failure, so a driver that returns 0 without writing the status is not taken for
    // a success. The other driver calls here do the same.
    int status = 1;
    // The action matters only for this log line: 1 and 2 belong to index 0, 17 and 18 to index 1,
    // and the driver call gets just the mode.
    TC_LOG_INFO("ACCEL: Set mode = %d for accel index = %d", mode, action >= 16 ? 1 : 0);
    int r = TC_CMN_DRV_ACCEL_set_mode(mode, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                        "ACCEL: fail to set mode %d. drv_ret=%d, status=%d", mode, r, status);
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
}

static void sample(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    // Three 16-bit values follow the action byte, and they must be read in this order.
    if (!TC_CMD_REQ_check_min_remaining(req, 6, b)) return;
    TC_UTIL_ACCEL_SAMPLE_CFG_T cfg;
    cfg.scale_index = TC_CMD_REQ_get_u16(req);
    cfg.rate_index = TC_CMD_REQ_get_u16(req);
    cfg.n = TC_CMD_REQ_get_u16(req);
    if (cfg.scale_index > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid scale_selection_index = 0x%04x", cfg.scale_index);
        return;
    }
    if (cfg.rate_index > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid sample_rate_index = 0x%04x", cfg.rate_index);
        return;
    }
    // Has to come before the shift below, which relies on n being at most 13 for its result to
    // fit.
    if (cfg.n > TC_ACCEL_MAX_N) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid n = 0x%04x, too big", cfg.n);
        return;
    }
    // Six bytes per sample and 2^n samples: n = 0 gives 6 bytes, n = 5 gives 192, n = 13 gives
    // 49152.
    cfg.data_size = static_cast<uint16_t>(6u << cfg.n);
    TC_LOG_INFO("scale_select = 0x%04x, sample_rate_divider= 0x%04x", cfg.scale_index, cfg.rate_index);
    TC_LOG_INFO("n = 0x%04x, sampe_data_size = 0x%04x", cfg.n, cfg.data_size);
    uint8_t* buf = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(cfg.data_size, b));
    if (!buf) return;
    // Bytes the driver doesn't fill go out as zeros and not as old heap content.
    memset(buf, 0, cfg.data_size);
    int status = 1;
    int r = TC_CMN_DRV_ACCEL_sample(cfg, buf, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                        "ACCEL: fail to sample drv_ret=%d, status=%d", r, status);
    } else {
        // Two extra bytes for the size that precedes the samples. The sum is formed as unsigned
        // int, so the largest request, 49154, doesn't wrap.
        TC_RSP_BUILDER_alloc_data(b, cfg.data_size + 2u);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_put_u16(b, cfg.data_size);
        TC_RSP_BUILDER_put_bytes(b, buf, cfg.data_size);
    }
    // Reached after a driver failure as well as after success, so neither path leaks the buffer.
    free(buf);
}

void TC_ACCEL_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // When the action byte is missing, the switch is skipped but the reply is still sent, with
    // what the check left in the builder.
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("ACCEL: action = %d", action);
        int16_t x = 0, y = 0, z = 0;
        int status = 1, r;
        switch (action) {
            // Actions 16 to 18 are the counterparts of 0 to 2 for index 1. The remaining actions
            // have no such twin and fall into the default case.
            case 0:
            case 16:
                TC_LOG_INFO("ACCEL: Query for accel index = %d", action == 16 ? 1 : 0);
                r = TC_CMN_DRV_ACCEL_query_xyz(&x, &y, &z, &status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                                    "ACCEL: fail to query xyz. drv_ret=%d, status=%d", r, status);
                else
                    putXyz(b, x, y, z);
                break;
            case 1:
            case 17:
                TC_ACCEL_set_mode(1, b, action);
                break;
            case 2:
            case 18:
                TC_ACCEL_set_mode(0, b, action);
                break;
            case 3:
                r = TC_CMN_DRV_ACCEL_test_int_line(&status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                                    "ACCEL: fail to test interrupt line. drv_ret=%d, status=%d", r,
                                                    status);
                else
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            case 4:
                sample(req, b);
                break;
            case 5:
                r = TC_CMN_DRV_ACCEL_query_fact_trim(&x, &y, &z, &status);
                if (r || status)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                                    "ACCEL: fail to query factory trim, drv_ret=%d, status=%d", r,
                                                    status);
                else
                    putXyz(b, x, y, z);
                break;
            case 6:
                r = TC_CMN_DRV_ACCEL_execute_self_test(&status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ACCEL_get_error_string,
                                                    "ACCEL: fail to execute self test, drv_ret=%d, status=%d", r,
                                                    status);
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_LOG_INFO("Executed ACCEL self test successful");
                }
                break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "ACCEL: Invalid action, 0x%02x", action);
                break;
        }
    }
    // Every action ends up here, so a new case must only fill the builder and never send or free
    // it.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
