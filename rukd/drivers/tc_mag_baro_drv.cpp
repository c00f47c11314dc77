/*
 * Reads a magnetometer and a barometer over a sensor bus that both share. A reading takes the bus
 * lock, probes the chip and then talks to it. The magnetometer has a self-test mode, remembered in
 * a static flag, and that flag decides how the next reading is triggered and which checks it gets.
 * Results travel through *status, 0 for success and 1 for failure, while the message text waits in
 * a separate error slot for each sensor.
 */
#include "tc_mag_baro_drv.h"

#include "../engine/tc_log.h"
#include "../util/tc_util_mag_baro.h"

static TC_CMN_DRV_ERR_STR_SLOT gMagErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
static TC_CMN_DRV_ERR_STR_SLOT gBaroErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Changes only after both register writes of a mode switch have succeeded, so a failed switch
// leaves the previous mode in force for magRead.
static int tc_cmn_drv_mag_is_self_test_mode;

int TC_CMN_DRV_MAG_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gMagErr); }
int TC_CMN_DRV_BAROMETER_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gBaroErr);
}

// Runs with the bus lock held by the caller. Each early return leaves *status at the 1 set by
// TC_CMN_DRV_MAG_read_xyz, and x, y and z stay untouched.
static void magRead(int32_t* x, int32_t* y, int32_t* z, int* status) {
    if (!TC_UTIL_MAG_AKM_probe(&gMagErr)) {
        TC_CMN_DRV_ERR_STR_set(&gMagErr, "Failed to probe/init mag device");
        return;
    }
    TC_UTIL_sleep_ms(100);
    int ok;
    if (tc_cmn_drv_mag_is_self_test_mode) {
        TC_LOG_INFO("reading self test meas");
        ok = TC_UTIL_MAG_AKM_write(0x0A, 0x00, &gMagErr) && TC_UTIL_MAG_AKM_write(0x0A, 0x08, &gMagErr);
    } else {
        TC_LOG_INFO("reading single meas");
        ok = TC_UTIL_MAG_AKM_write(0x0A, 0x01, &gMagErr);
    }
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gMagErr, "Failed to read measurements");
        return;
    }
    TC_UTIL_sleep_ms(200);
    uint8_t st1 = 0;
    int retry;
    // Polls up to 25 times with 10 ms between tries, so a silent chip costs about 250 ms on top of
    // the 200 ms above. A break leaves retry below 25.
    for (retry = 0; retry < 25; ++retry) {
        if (!TC_UTIL_MAG_AKM_read(0x02, &st1, &gMagErr)) {
            TC_CMN_DRV_ERR_STR_set(&gMagErr, "ERROR: Failed to read ST1 register value for MAG");
            return;
        }
        if (st1 & 1) break;
        TC_LOG_INFO("Measurement data is not ready, st1_reg_value: %d", st1);
        TC_UTIL_sleep_ms(10);
    }
    TC_LOG_INFO("poll_retry = %d, st1_reg_value=%d", retry, st1);
    TC_LOG_INFO("tc_cmn_drv_mag_is_self_test_mode = %d", tc_cmn_drv_mag_is_self_test_mode);
    if (!(st1 & 1)) {
        TC_CMN_DRV_ERR_STR_set(&gMagErr, "Mag data is not ready, retry exceeds %d times", 25);
        return;
    }
    // Only a normal measurement has its ST2 bits checked; a self-test reading goes straight to the
    // data.
    if (!tc_cmn_drv_mag_is_self_test_mode) {
        TC_LOG_INFO("read ST2");
        uint8_t st2 = 0;
        if (!TC_UTIL_MAG_AKM_read(0x09, &st2, &gMagErr)) return;
        TC_LOG_INFO("st2_reg_value: %d", st2);
        if (st2 & 0x01) {
            TC_CMN_DRV_ERR_STR_set(&gMagErr, "Measurement data was read after Data Readable Period ");
            return;
        }
        if (st2 & 0x08) {
            TC_CMN_DRV_ERR_STR_set(&gMagErr, "Measurement data exceeds the range limitation ");
            return;
        }
    }
    int16_t a, b, c;
    if (!TC_UTIL_MAG_AKM_read_data(&a, &b, &c, &gMagErr)) return;
    *x = a;
    *y = b;
    *z = c;
    *status = 0;
}

int TC_CMN_DRV_MAG_read_xyz(int32_t* x, int32_t* y, int32_t* z, int* status) {
    *status = 1;
    TC_LOG_INFO("Enter TC_CMN_DRV_MAG_read_xyz()");
    TC_UTIL_SENSOR_BUS_LOCK();
    magRead(x, y, z, status);
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return 0;
}

int TC_CMN_DRV_MAG_set_self_test_mode(int mode, int* status) {
    *status = 0;
    // Asking for the mode already in force succeeds without touching the bus.
    if (mode == tc_cmn_drv_mag_is_self_test_mode) return 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!TC_UTIL_MAG_AKM_probe(&gMagErr)) {
        TC_CMN_DRV_ERR_STR_set(&gMagErr, "Failed to probe/init mag device");
        *status = 1;
    } else if (mode) {
        // Enabling writes 0x0A before 0x0C, and disabling below does it the other way round. The
        // && skips the second write when the first fails.
        if (TC_UTIL_MAG_AKM_write(0x0A, 0x00, &gMagErr) && TC_UTIL_MAG_AKM_write(0x0C, 0x40, &gMagErr)) {
            tc_cmn_drv_mag_is_self_test_mode = 1;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gMagErr, "enable self test mode failed");
            *status = 1;
        }
    } else if (TC_UTIL_MAG_AKM_write(0x0C, 0x00, &gMagErr) && TC_UTIL_MAG_AKM_write(0x0A, 0x00, &gMagErr)) {
        tc_cmn_drv_mag_is_self_test_mode = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gMagErr, "disable self test mode failed");
        *status = 1;
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return 0;
}

int TC_CMN_DRV_MAG_self_test(int*) { return TC_CMN_DRV_NOT_SUPPORTED; }

int TC_CMN_DRV_BAROMETER_set_state(int state, int* status) {
    TC_LOG_INFO("state to set: %d", state);
    *status = 1;
    if (!TC_UTIL_BAROMETER_probe(&gBaroErr)) return TC_CMN_DRV_NOT_SUPPORTED;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_BAROMETER_read_pressure(int32_t* pressure, int* status) {
    *status = 1;
    TC_UTIL_SENSOR_BUS_LOCK();
    // The pressure is read only after a successful probe; if either step fails, *status keeps the
    // 1 set above.
    if (TC_UTIL_BAROMETER_probe(&gBaroErr) && TC_UTIL_BAROMETER_read_pressure(pressure, &gBaroErr)) {
        *status = 0;
        TC_LOG_INFO("Successfully read pressure data: %d (0x%08x)", *pressure, static_cast<uint32_t>(*pressure));
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return 0;
}
