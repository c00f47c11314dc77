/*
 * Passes call requests to the helper service and keeps failure text in one slot that the getter
 * empties; status stays 3 unless the helper answers with a pass.
 */
#include "tc_call_drv.h"

#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
}

int TC_CMN_DRV_CALL_make_call(const char* number, int* status) {
    *status = 3;
    TC_LOG_INFO("Sending 'make call' request, with phone number: %s", number);
    // Longer numbers are refused before anything is sent, with status still 3 and no error text
    // set.
    if (strlen(number) > 180) return 0;
    uint8_t answer = 0xFF;
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_MAKE_CALL, number, "", &answer, &gSlot) &&
        answer == RUKDHELP_RSP_PASS) {
        TC_LOG_INFO("Call request is successful !");
        *status = 0;
    }
    return 0;
}

int TC_CMN_DRV_CALL_end_call(int* status) {
    *status = 3;
    TC_CMN_DRV_ERR_STR_set(&gSlot, "End call is not supported");
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_CALL_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
