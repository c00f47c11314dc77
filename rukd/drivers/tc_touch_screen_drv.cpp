/*
 * Serves touch screen requests by taking one lock, probing for the controller's table of
 * operations and calling the entry that matches the request. The table is fetched again on each
 * such call, so nothing about the chip is remembered here between calls. The return value tells
 * whether the operation is supported, while the status carries the driver's own outcome or a
 * preset code when no controller answers. Error texts go to one shared slot, which a caller reads
 * after the call that failed.
 */
#include "tc_touch_screen_drv.h"

#include <pthread.h>

static TC_CMN_DRV_ERR_STR_SLOT gTouchErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Chip sequences of two stations must not interleave on the controller: every entry holds this.
static pthread_mutex_t gTouchLock = PTHREAD_MUTEX_INITIALIZER;

// Takes a void pointer because pthread_cleanup_push demands that signature; the argument is the
// mutex itself.
static void unlockTouch(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// The push comes right after the lock, so a thread cancelled inside the driver still releases the
// mutex. It also opens a block that TOUCH_LOCKED_END closes, so both must stand in the same
// function at the same nesting level, with no return between them.
#define TOUCH_LOCKED_BEGIN            \
    pthread_mutex_lock(&gTouchLock); \
    pthread_cleanup_push(unlockTouch, &gTouchLock)
// The argument 1 runs unlockTouch on the normal path too, so there is no separate unlock call. A
// result needed afterwards must be declared before the block opens.
#define TOUCH_LOCKED_END pthread_cleanup_pop(1)

static const char kNoDriver[] = "No Touch Screen driver found";
static const char kNoDriverDot[] = "No Touch Screen driver found.";
static const char kNotSupported[] = "This test is not supported";
static const char kNotSupportedDot[] = "This test is not supported.";

int TC_CMN_DRV_TOUCH_SCREEN_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gTouchErr);
}

// One entry: probe, then the slot; no controller leaves the given status and text, an empty
// slot returns 3 with its text.
#define TOUCH_ENTRY(INIT, SLOT, NOSTATUS, NOTEXT, UNSUPTEXT, CALL) \
    int r = TC_CMN_DRV_OK;                                         \
    *status = (INIT);                                              \
    TOUCH_LOCKED_BEGIN;                                            \
    TC_UTIL_TOUCH_OPS_T ops;                                       \
    if (!TC_UTIL_TOUCH_probe_ops(&ops, &gTouchErr)) {              \
        *status = (NOSTATUS);                                      \
        TC_CMN_DRV_ERR_STR_set(&gTouchErr, "%s", NOTEXT);          \
    } else if (!ops.SLOT) {                                        \
        TC_CMN_DRV_ERR_STR_set(&gTouchErr, "%s", UNSUPTEXT);       \
        r = TC_CMN_DRV_NOT_SUPPORTED;                              \
    } else {                                                       \
        *status = ops.CALL;                                        \
    }                                                              \
    TOUCH_LOCKED_END;                                              \
    return r

// The status is 2 before the probe and stays 2 when the slot is empty, so a caller tells a missing
// operation from a missing controller by the return value.
int TC_CMN_DRV_TOUCH_SCREEN_read_position(uint8_t type, uint16_t* x, uint16_t* y, int* status) {
    TOUCH_ENTRY(2, read_position, 2, kNoDriverDot, kNotSupportedDot, read_position(type, x, y, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_read_pressure(uint16_t* pressure, int* status) {
    TOUCH_ENTRY(3, read_pressure, 3, kNoDriver, kNotSupportedDot, read_pressure(pressure, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_simulate_press(uint16_t, uint16_t, int*) {
    TC_CMN_DRV_ERR_STR_set(&gTouchErr, "%s", kNotSupportedDot);
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_TOUCH_SCREEN_read_sensor_data(TC_UTIL_TOUCH_SENS_RSP_T* out, int* status) {
    // Written before the lock and the probe, so the caller finds format 1 even when no controller
    // answers.
    out->format = 1;
    TOUCH_ENTRY(7, read_sensor_data, 7, kNoDriver, kNotSupportedDot, read_sensor_data(out, &gTouchErr));
}

// Written out instead of using TOUCH_ENTRY because an empty slot is not always a failure here:
// type 0 then succeeds with status 0, while type 1 returns not supported and leaves status 9. With
// no controller the status is also 9, but the return value is OK.
int TC_CMN_DRV_TOUCH_SCREEN_select_device(uint8_t type, int* status) {
    int r = TC_CMN_DRV_OK;
    *status = 9;
    TOUCH_LOCKED_BEGIN;
    TC_UTIL_TOUCH_OPS_T ops;
    if (!TC_UTIL_TOUCH_probe_ops(&ops, &gTouchErr)) {
        TC_CMN_DRV_ERR_STR_set(&gTouchErr, "%s", kNoDriverDot);
    } else if (ops.select_device) {
        *status = ops.select_device(type, &gTouchErr);
    } else if (type == 0) {
        // A controller with one device: type 0 is the only one there is.
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gTouchErr, "%s", kNotSupportedDot);
        r = TC_CMN_DRV_NOT_SUPPORTED;
    }
    TOUCH_LOCKED_END;
    return r;
}

// No controller family takes firmware from the station.
int TC_CMN_DRV_TOUCH_SCREEN_download_firmware(const char* file_name, uint8_t* value) {
    // Any non-null name is refused without being opened, and value is left as it was.
    if (file_name) return TC_CMN_DRV_NOT_SUPPORTED;
    // A null name counts as success with the value 0; value itself may be null.
    if (value) *value = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_TOUCH_SCREEN_get_download_status(int* status) {
    TOUCH_ENTRY(2, get_download_status, 2, kNoDriver, kNotSupportedDot, get_download_status(&gTouchErr));
}

// From here on the preset status is 0 and a missing controller gives 10. An empty slot leaves that
// 0 in place, so the return value has to be checked before the status is believed.
int TC_CMN_DRV_TOUCH_SCREEN_set_self_test_mode(uint8_t mode, int* status) {
    TOUCH_ENTRY(0, set_self_test_mode, 10, kNoDriver, kNotSupportedDot, set_self_test_mode(mode, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_self_test(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                                      int* status) {
    TOUCH_ENTRY(0, self_test, 10, kNoDriver, kNotSupported, self_test(type, result_len, result, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_sig_limit_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits,
                                                uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                                                int* status) {
    TOUCH_ENTRY(0, sig_limit_self_test, 10, kNoDriver, kNotSupported,
                sig_limit_self_test(count, limits, result_len, result, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_exe_all_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                                              uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], int* status) {
    TOUCH_ENTRY(0, exe_all_self_test, 10, kNoDriver, kNotSupported,
                exe_all_self_test(count, limits, result_len, result, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_reset_ts_ic(int* status) {
    TOUCH_ENTRY(0, reset_ts_ic, 10, kNoDriver, kNotSupported, reset_ts_ic(&gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_read_version(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX],
                                         int* status) {
    TOUCH_ENTRY(0, read_version, 10, kNoDriver, kNotSupported, read_version(type, length, text, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_read_raw_data(uint8_t type, uint16_t* length, uint8_t data[TC_UTIL_TOUCH_RAW_MAX],
                                          int* status) {
    TOUCH_ENTRY(0, read_raw_data, 10, kNoDriver, kNotSupported, read_raw_data(type, length, data, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_collect_data(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total,
                                         uint8_t* buffer, int* status) {
    TOUCH_ENTRY(0, collect_data, 10, kNoDriver, kNotSupported,
                collect_data(count, descs, total, buffer, &gTouchErr));
}

int TC_CMN_DRV_TOUCH_SCREEN_test_int_line(uint8_t type, int* status) {
    TOUCH_ENTRY(0, test_int_line, 10, kNoDriver, kNotSupported, test_int_line(type, &gTouchErr));
}
