// RTC, RF switch and the ALU exercise.
#include "../drivers/tc_rtcc_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Action 1 reads the clock, 0 sets it through TC_CMN_DRV_RTCC_set and 2 through
// TC_CMN_DRV_RTCC_set_sys. Both setters share one request layout and one branch.
void tc_rtcc_handler_dispatch(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("parameter=0x%x", action);
        TC_CMN_DRV_RTCC_VALUE_T v = {0, 0};
        int status = 1;
        if (action == 1) {
            // The length includes the action byte already taken, so 1 means nothing may follow it.
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                int err = TC_CMN_DRV_RTCC_get(&v, &status);
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RTCC_get_error_string,
                                                    "TC_CMN_DRV_RTCC_get() err: %d, status: %d", err, status);
                } else {
                    TC_LOG_INFO("rtcc_value.days   =0x%x", v.days);
                    TC_LOG_INFO("rtcc_value.seconds=0x%x", v.seconds);
                    // Two bytes of days and four of seconds, in the same order and widths that the
                    // setters read.
                    TC_RSP_BUILDER_alloc_data(b, 6);
                    TC_RSP_BUILDER_put_u16(b, v.days);
                    TC_RSP_BUILDER_put_u32(b, v.seconds);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (action == 0 || action == 2) {
            // One action byte, two for days and four for seconds make 7.
            if (TC_CMD_REQ_check_length(req, 7, b)) {
                v.days = TC_CMD_REQ_get_u16(req);
                v.seconds = TC_CMD_REQ_get_u32(req);
                int err = action == 0 ? TC_CMN_DRV_RTCC_set(&v, &status) : TC_CMN_DRV_RTCC_set_sys(&v, &status);
                if (err != 0 || status != 0) {
                    // The message follows the action so that the error names the setter that was
                    // called.
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RTCC_get_error_string,
                                                    action == 0 ? "TC_CMN_DRV_RTCC_set() err: %d, status: %d"
                                                                : "TC_CMN_DRV_RTCC_set_sys() err: %d, status: %d",
                                                    err, status);
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                     "tc_rtcc_handler_dispatch(). Unsupported parameter: 0x%x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Action 0 disables RF, 1 enables it and 2 reads the state of the disable line. The three driver
// calls share one error check, and only action 2 returns data.
void TC_SWT_RF_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_LOG_INFO("In TC_SWT_RF_handler_main begin to parse Request");
    if (TC_CMD_REQ_check_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("Action = %d", action);
        int status = 1, err = 0;
        uint8_t state = 0;
        // Ruling out larger values first lets the last else below stand for action 2 alone.
        if (action > 2) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "SWT_RF: Invalid action, %d ", action);
        } else {
            if (action == 1) {
                err = TC_CMN_DRV_SWT_RF_enable_rf(&status);
            } else if (action == 0) {
                err = TC_CMN_DRV_SWT_RF_disable_rf(&status);
            } else {
                err = TC_CMN_DRV_SWT_RF_get_disable_line_state(&state, &status);
            }
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_SWT_RF_get_error_string,
                                                "Failed SWT_RF action %d. drv_err = %d, status = %d", action, err,
                                                status);
            } else {
                // state is filled in by the line query alone, so the other two actions answer
                // without data.
                if (action == 2) {
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_put_u8(b, state);
                }
                TC_LOG_INFO("SWT_RF Action successful");
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Status 0 with the result, 1 division by zero, 2 sum overflow, 3 unknown operator.
static uint16_t aluOperate(uint16_t op, uint32_t a, uint32_t b, uint32_t* r) {
    // Only the low byte of b counts as a shift distance: 0x104 shifts by 4, and 0x100 shifts by 0
    // and leaves a unchanged.
    uint32_t shift = b & 0xFF;
    switch (op) {
        case 0: *r = a > b; return 0;
        case 1: *r = a < b; return 0;
        case 2: *r = a >= b; return 0;
        case 3: *r = a <= b; return 0;
        case 4: *r = a == b; return 0;
        case 5: *r = a != b; return 0;
        case 6: *r = a && b; return 0;
        case 7: *r = a || b; return 0;
        case 8: *r = a ^ b; return 0;
        case 9: *r = a & b; return 0;
        case 10: *r = a | b; return 0;
        case 11:
            *r = a + b;
            // Unsigned addition wraps, so a sum below a means a carry was lost: 0xFFFFFFFF + 2
            // gives 1, which is reported as status 2.
            return *r < a ? 2 : 0;
        case 12:
            // Returns before dividing, since integer division by zero is undefined in C++; *r is
            // left untouched.
            if (b == 0) return 1;
            *r = a / b;
            return 0;
        case 13:
            if (b == 0) return 1;
            *r = a % b;
            return 0;
        // Shifting a 32-bit value by 32 or more is undefined in C++, so those distances give 0
        // explicitly.
        case 14: *r = shift >= 32 ? 0 : a << shift; return 0;
        case 15: *r = shift >= 32 ? 0 : a >> shift; return 0;
        default: return 3;
    }
}

// Unpacks an operator and two 32-bit operands, lets aluOperate compute, and sends back a status
// with the result when there is one.
void TC_ALU_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // A first, looser bound that covers the four bytes read next. The exact length is tested after
    // param, so a non-zero param is reported as such even when the length is also wrong.
    if (TC_CMD_REQ_check_min_length(req, 11, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        uint16_t op = TC_CMD_REQ_get_u16(req);
        uint8_t param = TC_CMD_REQ_get_u8(req);
        if (param != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: %d", param);
        } else if (TC_CMD_REQ_check_length(req, 17, b)) {
            uint16_t len1 = TC_CMD_REQ_get_u16(req);
            // This byte is read and dropped to move the cursor on to the second length.
            TC_CMD_REQ_get_u8(req);
            uint16_t len2 = TC_CMD_REQ_get_u16(req);
            uint32_t a = TC_CMD_REQ_get_u32(req);
            uint32_t bv = TC_CMD_REQ_get_u32(req);
            // The operands were already read as 32-bit values, which the length of 17 allowed;
            // here the request's own length fields must agree with that.
            if (action != 0 || len1 != 4 || len2 != 4) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "At least one Invalid parameter: action=%d operand1_len=%d operand2_len=%d",
                                         action, len1, len2);
            } else {
                uint32_t result = 0;
                uint16_t status = aluOperate(op, a, bv, &result);
                // Status alone takes 2 bytes, status and result 6. Dividing 7 by 0 with operator
                // 12 sends status 1 in 2 bytes.
                TC_RSP_BUILDER_alloc_data(b, status == 0 ? 6 : 2);
                TC_RSP_BUILDER_put_u16(b, status);
                if (status == 0) {
                    TC_RSP_BUILDER_put_u32(b, result);
                } else {
                    // An arithmetic failure or unknown operator is marked by this flag and the
                    // status, while the command's result is still set to success below.
                    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                }
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
