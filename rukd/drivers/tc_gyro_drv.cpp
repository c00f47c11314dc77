/*
 * Runs gyroscope operations through a table of function pointers that is probed afresh on every
 * call, so no chip choice is kept between calls. Each entry point probes, checks that the chip
 * offers the operation, and passes the arguments on together with the shared error slot. A failed
 * probe returns 0 with *status 1, while a missing operation returns TC_CMN_DRV_NOT_SUPPORTED;
 * callers need to check both values.
 */
#include "tc_gyro_drv.h"

#include "../util/tc_util_sensor_hub.h"

static TC_CMN_DRV_ERR_STR_SLOT gGyroErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;

int TC_CMN_DRV_GYRO_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gGyroErr);
}

// Returns 1 when ops is filled in. Status is preset to 1 so that callers can leave at once on
// failure. A nonzero record adds a general probe message to the slot.
static int select(TC_UTIL_GYRO_OPS_T* ops, int* status, int record) {
    *status = 1;
    if (TC_UTIL_GYRO_probe_ops(ops, &gGyroErr)) return 1;
    if (record) TC_CMN_DRV_ERR_STR_set(&gGyroErr, "Failed to probe/init device");
    return 0;
}

int TC_CMN_DRV_GYRO_set_state(int state, int* status) {
    TC_UTIL_GYRO_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    // A null pointer means the probed chip lacks this operation; status is still 1 from the probe
    // step.
    if (!ops.set_state) {
        TC_CMN_DRV_ERR_STR_set(&gGyroErr, "Set function not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.set_state(state, &gGyroErr);
    return 0;
}

int TC_CMN_DRV_GYRO_query_xyz(int16_t* x, int16_t* y, int16_t* z, int* status) {
    TC_UTIL_GYRO_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.query_xyz) {
        TC_CMN_DRV_ERR_STR_set(&gGyroErr, "Query function not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.query_xyz(x, y, z, &gGyroErr);
    return 0;
}

int TC_CMN_DRV_GYRO_set_self_test(int setting, int* status) {
    TC_UTIL_GYRO_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.set_self_test) {
        TC_CMN_DRV_ERR_STR_set(&gGyroErr, "Self test not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.set_self_test(setting, &gGyroErr);
    return 0;
}

int TC_CMN_DRV_GYRO_query_factory_trim(int16_t* x, int16_t* y, int16_t* z, int* status) {
    TC_UTIL_GYRO_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.fact_trim) {
        TC_CMN_DRV_ERR_STR_set(&gGyroErr, "Factory trim not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.fact_trim(x, y, z, &gGyroErr);
    return 0;
}

int TC_CMN_DRV_GYRO_execute_self_test(int* status) {
    TC_UTIL_GYRO_OPS_T ops;
    // The only caller that asks for the general probe message.
    if (!select(&ops, status, 1)) return 0;
    if (!ops.self_test) {
        TC_CMN_DRV_ERR_STR_set(&gGyroErr, "GYRO: Execute Self Test is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.self_test(&gGyroErr);
    return 0;
}
