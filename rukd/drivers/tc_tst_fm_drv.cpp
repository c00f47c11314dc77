/*
 * Drives the FM radio by sending the helper a sub-command and a value, then reading a 12-byte
 * answer whose first byte is the result. Frequency and signal strength both come from the same
 * status query, at different offsets. The stored on/off state is separate from the radio calls:
 * switching the radio does not update it, so callers do both under the area lock.
 */
#include "tc_tst_fm_drv.h"

#include <string.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
uint8_t gState = 0;

enum { FM_ENABLE = 0, FM_DISABLE = 1, FM_SET_FREQUENCY = 2, FM_STATUS = 3 };

// One message 13 exchange; the 12-byte answer lands in rsp. True when the helper answered 0.
bool exchange(uint32_t sub, uint32_t value, uint8_t rsp[12]) {
    uint32_t req[2] = {sub, value};
    // Filled with 0xFF so that a result byte the helper did not write is not mistaken for 0, which
    // means success.
    memset(rsp, 0xFF, 12);
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_FM, req, sizeof req, rsp, 12, &gSlot)) return false;
    if (rsp[0] != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "FM command %u failed, result = %d", sub, rsp[0]);
        return false;
    }
    return true;
}

// Copies the four bytes because the offset into a byte array need not be aligned for a uint32_t;
// the byte order is the machine's own.
uint32_t field(const uint8_t* rsp, size_t off) {
    uint32_t v;
    memcpy(&v, rsp + off, sizeof v);
    return v;
}
}  // namespace

std::mutex& TC_CMN_DRV_TST_FM_area_lock() {
    // A function-local static is built on first use, and C++11 makes that safe between threads.
    static std::mutex m;
    return m;
}

uint8_t TC_CMN_DRV_TST_FM_get_stored_state() { return gState; }
void TC_CMN_DRV_TST_FM_store_state(uint8_t state) { gState = state; }

// State 1 enables; every other value disables.
int TC_CMN_DRV_TST_FM_set_state(uint8_t state, int* status) {
    uint8_t rsp[12];
    *status = exchange(state == 1 ? FM_ENABLE : FM_DISABLE, 0, rsp) ? 0 : 1;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_TST_FM_set_frequency(uint32_t frequency, int* status) {
    uint8_t rsp[12];
    *status = exchange(FM_SET_FREQUENCY, frequency, rsp) ? 0 : 1;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_TST_FM_get_frequency(uint32_t* frequency, int* status) {
    uint8_t rsp[12];
    *status = 1;
    if (exchange(FM_STATUS, 0, rsp)) {
        *frequency = field(rsp, 4);
        *status = 0;
    }
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_TST_FM_read_rssi(uint32_t* rssi, int* status) {
    uint8_t rsp[12];
    *status = 1;
    if (exchange(FM_STATUS, 0, rsp)) {
        *rssi = field(rsp, 8);
        *status = 0;
    }
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_TST_FM_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
