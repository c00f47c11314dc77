/*
 * Drives whichever proximity sensor the probe finds, through a table of function pointers filled
 * in afresh for each operation. A null pointer in that table means the chip lacks the operation,
 * which is answered as not supported. Otherwise the function's return value becomes the caller's
 * status, and failure texts go to one shared slot.
 */
#include "tc_prox_drv.h"

#include "../util/tc_util_sensor_hub.h"

static TC_CMN_DRV_ERR_STR_SLOT gProxErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;

int TC_CMN_DRV_PROX_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gProxErr);
}

// Returns 1 with ops filled in, or 0 with an error text. Status is 1 in both cases, so a caller
// that stops early already reports failure.
static int select(TC_UTIL_PROX_OPS_T* ops, int* status) {
    *status = 1;
    if (TC_UTIL_PROX_probe_ops(ops, &gProxErr)) return 1;
    TC_CMN_DRV_ERR_STR_set(&gProxErr, "Failed to find an prox sensor type");
    return 0;
}

int TC_CMN_DRV_PROX_set_state(int action, int* status) {
    *status = 1;
    // Rejected before any probing, with result 1; a missing sensor gives result 0 and status 1
    // instead.
    if (action >= 2) {
        TC_CMN_DRV_ERR_STR_set(&gProxErr, "Invalid proximity set action: %d", action);
        return 1;
    }
    TC_UTIL_PROX_OPS_T ops;
    if (!select(&ops, status)) return 0;
    if (!ops.set) {
        TC_CMN_DRV_ERR_STR_set(&gProxErr, "PROX set is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.set(action, &gProxErr);
    return 0;
}

int TC_CMN_DRV_PROX_query(uint8_t* state, int32_t* distance, int* status) {
    TC_UTIL_PROX_OPS_T ops;
    if (!select(&ops, status)) return 0;
    if (!ops.query) {
        TC_CMN_DRV_ERR_STR_set(&gProxErr, "PROX query not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.query(state, distance, &gProxErr);
    return 0;
}

int TC_CMN_DRV_PROX_read_int_line(uint8_t* level, int* status) {
    TC_UTIL_PROX_OPS_T ops;
    if (!select(&ops, status)) return 0;
    if (!ops.read_int_line) {
        TC_CMN_DRV_ERR_STR_set(&gProxErr, "PROX Read Interrupt Line not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.read_int_line(level, &gProxErr);
    return 0;
}

int TC_CMN_DRV_PROX_test_int_line(int* status) {
    TC_UTIL_PROX_OPS_T ops;
    if (!select(&ops, status)) return 0;
    // This test goes through the sensor hub rather than the ops table, so it depends on the hub
    // probe as well as on a sensor being found.
    if (!TC_UTIL_SENSOR_HUB_probe_stm401(nullptr, nullptr)) {
        TC_CMN_DRV_ERR_STR_set(&gProxErr, "PROX test_int_line is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    // The hub test answers nonzero for a pass, the opposite sense of status, hence the
    // translation.
    if (TC_UTIL_SENSOR_HUB_test_wakeirq(&gProxErr)) *status = 0;
    return 0;
}

// Here 1 means success and 0 failure, and texts go to the caller's slot rather than this driver's.
// A chip without a light reading gives 0 with no text added here.
int TC_CMN_DRV_PROX_read_als(uint16_t* light, TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_UTIL_PROX_OPS_T ops;
    if (!TC_UTIL_PROX_probe_ops(&ops, err) || !ops.read_als) return 0;
    return ops.read_als(light, err);
}
