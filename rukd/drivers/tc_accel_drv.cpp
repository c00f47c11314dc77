/*
 * Runs one accelerometer operation per call on whichever chip the probe finds. Each operation
 * first goes through select, which fills a local table of function pointers, then calls the
 * matching pointer if the chip has one. Two results travel separately: the return value is
 * TC_CMN_DRV_NOT_SUPPORTED when the chip lacks the operation and otherwise 0, while *status holds
 * the outcome. A failed probe therefore returns 0 with *status at 1. Error texts share one slot,
 * read back through the get_error_string call.
 */
#include "tc_accel_drv.h"

static TC_CMN_DRV_ERR_STR_SLOT gAccelErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;

int TC_CMN_DRV_ACCEL_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gAccelErr);
}

// 1 with the chip's record, else status 1 (and the probe text where the operation records one).
static int select(TC_UTIL_ACCEL_OPS_T* ops, int* status, int record) {
    *status = 1;
    // The probe runs again on each operation, since the table lives on the caller's stack and
    // nothing is kept between calls.
    if (TC_UTIL_ACCEL_probe_ops(ops, &gAccelErr)) return 1;
    if (record) TC_CMN_DRV_ERR_STR_set(&gAccelErr, "Failed to probe/init device");
    return 0;
}

int TC_CMN_DRV_ACCEL_query_xyz(int16_t* x, int16_t* y, int16_t* z, int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.query_xyz) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "Query function not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.query_xyz(x, y, z, &gAccelErr);
    return 0;
}

int TC_CMN_DRV_ACCEL_set_mode(int mode, int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.set_mode) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "Set mode not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.set_mode(mode, &gAccelErr);
    return 0;
}

int TC_CMN_DRV_ACCEL_test_int_line(int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    // With an STM401 hub present the line is tested through the hub, and the chip's own test is
    // not consulted even if it exists. The hub test answers true for success, so it is turned
    // round into status 0; on failure the 1 stored by select stays.
    if (TC_UTIL_SENSOR_HUB_probe_stm401(nullptr, nullptr)) {
        if (TC_UTIL_SENSOR_HUB_test_gpio_irq(&gAccelErr)) *status = 0;
        else TC_CMN_DRV_ERR_STR_set(&gAccelErr, "Test interrupt line failed on STM401");
        return 0;
    }
    if (!ops.test_int_line) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "Test interrupt line not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.test_int_line(&gAccelErr);
    return 0;
}

int TC_CMN_DRV_ACCEL_sample(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buffer, int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 0)) return 0;
    if (!ops.sample) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "ACCEL sample is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.sample(cfg, buffer, &gAccelErr);
    return 0;
}

int TC_CMN_DRV_ACCEL_query_fact_trim(int16_t* x, int16_t* y, int16_t* z, int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 1)) return 0;
    if (!ops.fact_trim) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "ACCEL fact trim is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.fact_trim(x, y, z, &gAccelErr);
    return 0;
}

int TC_CMN_DRV_ACCEL_execute_self_test(int* status) {
    TC_UTIL_ACCEL_OPS_T ops;
    if (!select(&ops, status, 1)) return 0;
    if (!ops.self_test) {
        TC_CMN_DRV_ERR_STR_set(&gAccelErr, "ACCEL: Execute Self Test is not supported");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = ops.self_test(&gAccelErr);
    return 0;
}
