/*
 * Checks the fuse state and blows fuses through the sec_ functions, turning their outcome into one
 * result byte. That byte is input as well as output, so a caller clears it before the first call
 * and can then chain calls that stop at the first failure. Failed fuse reads and voltage changes
 * also leave a text in one slot for the error-string call.
 */
#include "tc_verify_efuse_drv.h"

#include "provisioning/sec_fuse.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gEfuseSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// A failed word read would otherwise read as all ones and pass the check.
void readFailed(uint8_t* result, uint8_t code, uint32_t field) {
    *result = code;
    TC_CMN_DRV_ERR_STR_set(&gEfuseSlot, "Failed to read fuse word %d", sec_fuse_field_word(field));
}

}  // namespace

int TC_CMN_DRV_VERIFY_EFUSE_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gEfuseSlot);
}

int TC_CMN_DRV_VERIFY_EFUSE_verify_ap_efuse(uint32_t type, uint8_t* result) {
    if (*result != 0) return 0;
    int ok = 1;
    switch (type) {
        case 0: {
            bool prod = sec_get_security_state(&ok) == SEC_STATE_PRODUCTION;
            // The comma form stores code and text, then returns 0. An unreadable state is
            // "invalid", not "fail".
            if (!ok) return readFailed(result, TC_VERIFY_EFUSE_INVALID, SEC_FIELD_STATE_PROD), 0;
            *result = prod ? TC_VERIFY_EFUSE_PASS : TC_VERIFY_EFUSE_FAIL;
            break;
        }
        case 1: {
            int okState = 1;
            bool prod = sec_get_security_state(&okState) == SEC_STATE_PRODUCTION;
            if (!okState) return readFailed(result, TC_VERIFY_EFUSE_INVALID, SEC_FIELD_STATE_PROD), 0;
            // The state was checked separately above, so the error text names the word that could
            // not be read.
            bool fused = !sec_is_ap_fuse_unprogrammed(&ok);
            if (!ok) return readFailed(result, TC_VERIFY_EFUSE_INVALID, SEC_FIELD_AP), 0;
            *result = prod && fused ? TC_VERIFY_EFUSE_PASS : TC_VERIFY_EFUSE_FAIL;
            break;
        }
        case 2:
            *result = TC_VERIFY_EFUSE_PASS;
            break;
        default:
            *result = TC_VERIFY_EFUSE_INVALID;
            break;
    }
    return 0;
}

int TC_CMN_DRV_VERIFY_EFUSE_blow_ap_efuses(uint8_t* result) {
    // A blown fuse cannot be restored, so an earlier failure stops the call before the voltage is
    // touched.
    if (*result != 0) return 0;
    if (!sec_raise_efuse_voltage()) {
        *result = TC_VERIFY_EFUSE_VOLTAGE_ERROR;
        TC_CMN_DRV_ERR_STR_set(&gEfuseSlot, "Failed to raise efuse voltage reg");
        return 0;
    }
    int readFailure = 0;
    if (!sec_blow_ap_efuses(&readFailure)) {
        if (readFailure) {
            readFailed(result, TC_VERIFY_EFUSE_PROGRAM_ERROR, SEC_FIELD_AP);
        } else {
            *result = TC_VERIFY_EFUSE_PROGRAM_ERROR;
            TC_CMN_DRV_ERR_STR_set(&gEfuseSlot, "Failed to blow AP efuses");
        }
    }
    // Runs after a failed blow too, so that the voltage is not left raised. The blow's code is
    // then kept, but a failure here sets its own text.
    if (!sec_lower_efuse_voltage()) {
        if (*result == 0) *result = TC_VERIFY_EFUSE_VOLTAGE_ERROR;
        TC_CMN_DRV_ERR_STR_set(&gEfuseSlot, "Failed to lower efuse voltage reg");
    }
    return 0;
}

int TC_CMN_DRV_VERIFY_EFUSE_program_not_supported(uint8_t* result) {
    *result = TC_VERIFY_EFUSE_INVALID;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_VERIFY_EFUSE_blow_field_110(uint8_t* result) {
    if (*result != 0) return 0;
    *result = sec_blow_fuse_field(SEC_FIELD_CID, 1) ? TC_VERIFY_EFUSE_PASS : TC_VERIFY_EFUSE_PROGRAM_ERROR;
    return 0;
}
