/*
 * Verifies or programs e-fuses through the driver, as chosen by the first byte of the request.
 * Each driver call yields a return value and a result byte, and one of two helpers turns the pair
 * into an answer: verification may succeed with a negative verdict, while programming either
 * worked or is an error. Whichever way the switch is left, the builder is sent once and then
 * freed.
 */
#include "../drivers/tc_verify_efuse_drv.h"
#include "../engine/tc_handlers.h"

// TYPE1 and TYPE2 are also handed to the driver as the type to verify, so their values cannot be
// renumbered freely.
enum {
    TC_VERIFY_EFUSE_ACTION_TYPE0 = 0,
    TC_VERIFY_EFUSE_ACTION_TYPE1 = 1,
    TC_VERIFY_EFUSE_ACTION_TYPE2 = 2,
    TC_VERIFY_EFUSE_ACTION_BLOW_AP = 3,
    TC_VERIFY_EFUSE_ACTION_PROGRAM = 4,
    TC_VERIFY_EFUSE_ACTION_BLOW_110 = 5,
};

namespace {

// A failed verification is still a successful request: PASS answers 1 and FAIL answers 0. A result
// above FAIL is no verdict and becomes a driver error, as does a nonzero return value.
void answerVerify(TC_RSP_BUILDER_T* b, int ret, uint8_t result) {
    if (ret != 0 || result > TC_VERIFY_EFUSE_FAIL) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VERIFY_EFUSE_get_error_string,
                                        "verify_efuse failed: status = %d , ret_val = %d", result, ret);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, result == TC_VERIFY_EFUSE_PASS ? 1 : 0);
}

// Unlike answerVerify, a nonzero result is an error here, so the data byte of a successful answer
// is 1.
void answerProgram(TC_RSP_BUILDER_T* b, int ret, uint8_t result) {
    if (ret != 0 || result != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_VERIFY_EFUSE_get_error_string,
                                        "programming failed: status = %d , ret_val = %d", result, ret);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, 1);
}

}  // namespace

void TC_VERIFY_EFUSE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        uint8_t result = 0;
        switch (action) {
            case TC_VERIFY_EFUSE_ACTION_TYPE0: {
                // The optional byte picks the variant: without it type 0 is verified, with a 0
                // byte type 3, and another value is refused before the driver is called.
                uint32_t type = 0;
                if (TC_CMD_REQ_get_remaining(req) > 0) {
                    uint8_t opt = TC_CMD_REQ_get_u8(req);
                    if (opt != 0) {
                        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid optional data : %d ", opt);
                        break;
                    }
                    type = 3;
                }
                {
                int ret = TC_CMN_DRV_VERIFY_EFUSE_verify_ap_efuse(type, &result);
                answerVerify(b, ret, result);
            }
                break;
            }
            case TC_VERIFY_EFUSE_ACTION_TYPE1:
            case TC_VERIFY_EFUSE_ACTION_TYPE2:
                {
                // The action itself, 1 or 2, serves as the type.
                int ret = TC_CMN_DRV_VERIFY_EFUSE_verify_ap_efuse(action, &result);
                answerVerify(b, ret, result);
            }
                break;
            case TC_VERIFY_EFUSE_ACTION_BLOW_AP:
                {
                int ret = TC_CMN_DRV_VERIFY_EFUSE_blow_ap_efuses(&result);
                answerProgram(b, ret, result);
            }
                break;
            case TC_VERIFY_EFUSE_ACTION_PROGRAM:
                {
                int ret = TC_CMN_DRV_VERIFY_EFUSE_program_not_supported(&result);
                answerProgram(b, ret, result);
            }
                break;
            case TC_VERIFY_EFUSE_ACTION_BLOW_110:
                {
                int ret = TC_CMN_DRV_VERIFY_EFUSE_blow_field_110(&result);
                answerProgram(b, ret, result);
            }
                break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action : %d ", action);
                break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
