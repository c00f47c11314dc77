/*
 * Reads the dock and smart cover states over I2C from the sensor hub, and reads or injects the lid
 * switch through an input device. Past any pointer checks, each operation sets *status to 1 and
 * clears it to 0 only on success, so callers must look at it as well as the return value. Hub
 * accesses run under the sensor bus lock; lid switch accesses take no lock here and close their
 * descriptor before returning. Dock and flip failures have separate message slots.
 */
#include "tc_dock_flip_drv.h"

#include <errno.h>
#include <linux/input.h>
#include <string.h>
#include <unistd.h>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "../util/tc_util_sensor_hub.h"
#include "tc_rdwr_i2c_drv.h"

static TC_CMN_DRV_ERR_STR_SLOT gDockErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
static TC_CMN_DRV_ERR_STR_SLOT gFlipErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Hub location from the first successful probe, kept for the life of the process since nothing
// here clears gDockFound. Only the dock query uses it; the smart cover query probes on every call.
static uint8_t gDockBus = 0xFF, gDockFound;
static uint16_t gDockAddr = 0xFFFF;

int TC_CMN_DRV_DOCK_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gDockErr);
}

int TC_CMN_DRV_FLIP_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gFlipErr);
}

// Needs the sensor bus lock held and the hub location known. It writes the enable bytes, reads one
// byte from register 0x3F, then writes the disable bytes; the two sleeps add 200 ms under that
// lock. On an early return *state is untouched and *status keeps the caller's 1.
static void dockControlPath(uint8_t* state, int* status) {
    int st = 1, r;
    const uint8_t en[3] = {0x1A, 0x01, 0x00}, dis[3] = {0x1A, 0x00, 0x00};
    uint8_t reg = 0x3F, hall = 0;
    r = TC_CMN_DRV_RDWR_I2C_write(gDockBus, gDockAddr, 3, en, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "Write sensor hub ctrl failed, err = %d, status = %d", r, st);
        return;
    }
    TC_UTIL_sleep_ms(100);
    r = TC_CMN_DRV_RDWR_I2C_write_read(gDockBus, gDockAddr, 1, &reg, 1, &hall, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "Read hall effect sensor failed, err = %d, status = %d", r, st);
        return;
    }
    TC_UTIL_sleep_ms(100);
    r = TC_CMN_DRV_RDWR_I2C_write(gDockBus, gDockAddr, 3, dis, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "sensor hub ctrl disable failed, err = %d, status = %d", r, st);
        return;
    }
    TC_LOG_INFO("got hall effect sensor data successfully");
    // Only 0, 1 and 2 pass, and they are handed on unchanged, without the swap used for the other
    // read path; a reading of 3 is an error.
    if (hall > 2) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "invalid hall effect state 0x%x", hall);
        return;
    }
    *state = hall;
    *status = 0;
}

int TC_CMN_DRV_DOCK_get_state(uint8_t* state, int* status) {
    *status = 1;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!gDockFound && TC_UTIL_SENSOR_HUB_probe(&gDockBus, &gDockAddr)) gDockFound = 1;
    if (!gDockFound) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "unable to probe sensor hub");
    } else if (devio_access("/dev/stm401", F_OK) != 0) {
        dockControlPath(state, status);
        // The control path disturbs the LSM330D: both halves rerun their start-up before next use.
        TC_UTIL_SENSOR_HUB_set_reset_flag(TC_UTIL_SENSOR_RESET_ACCEL | TC_UTIL_SENSOR_RESET_GYRO);
    } else if (!TC_UTIL_SENSOR_HUB_set_bypass(0x20)) {
        TC_CMN_DRV_ERR_STR_set(&gDockErr, "Failed to set sensor hub to bypass mode");
    } else {
        uint8_t reg = 0x80, d[2] = {0, 0};
        int st = 1;
        int r = TC_CMN_DRV_RDWR_I2C_write_read(gDockBus, gDockAddr, 1, &reg, 2, d, &st);
        if (r || st) {
            TC_CMN_DRV_ERR_STR_set(&gDockErr, "Read hall effect sensor failed, err = %d, status = %d", r, st);
        } else {
            TC_LOG_INFO("hall effect sensor data[0]: 0x%x", d[0]);
            TC_LOG_INFO("hall effect sensor LSB data[0]: 0x%x", d[0] & 0x0F);
            TC_LOG_INFO("hall effect sensor data[1]: 0x%x", d[1]);
            // Only the low nibble of the first byte counts, with 1 and 2 swapped: 0x32 gives state
            // 1, 0x31 gives state 2, and other nibbles give 0.
            uint8_t n = d[0] & 0x0F;
            *state = n == 2 ? 1 : n == 1 ? 2 : 0;
            *status = 0;
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return 0;
}

int TC_CMN_DRV_FLIP_get_state(uint8_t* flip, int* status) {
    if (!flip || !status) {
        TC_LOG_ERROR("TC_CMN_DRV_FLIP_get_state: Invalid parameter!");
        return 1;
    }
    *status = 1;
    int fd = TC_UTIL_INPUT_find_flip_device();
    if (fd < 0) return 0;
    uint8_t bits[2] = {0, 0};
    // The kernel fills a bitmap with one bit per switch code. SW_LID is code 0, so bit 0 of
    // bits[0] is the lid, and a set bit means closed.
    if (devio_ioctl(fd, EVIOCGSW(sizeof bits), bits) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gFlipErr, "tc_cmn_drv_flip_get_flip_state: IOCTL ERROR! errno = %d(%s)", errno,
                               strerror(errno));
    } else if (bits[0] & 1) {
        *flip = 0;
        TC_LOG_INFO("tc_cmn_drv_flip_get_flip_state: Flip Closed!");
        *status = 0;
    } else {
        *flip = 1;
        TC_LOG_INFO("tc_cmn_drv_flip_get_flip_state: Flip Opened!");
        *status = 0;
    }
    devio_close(fd);
    return 0;
}

int TC_CMN_DRV_FLIP_set_state(uint32_t* state, int* status) {
    if (!state || !status) {
        TC_LOG_ERROR("TC_CMN_DRV_FLIP_set_state: Invalid Pointer!");
        return 1;
    }
    *status = 1;
    // A value above 1 is reported through *status with return 0, whereas null pointers return 1.
    if (*state > 1) {
        TC_CMN_DRV_ERR_STR_set(&gFlipErr, "TC_CMN_DRV_FLIP_set_state: Invalid parameter *state_s = %d!", *state);
        return 0;
    }
    int fd = TC_UTIL_INPUT_find_flip_device();
    if (fd < 0) return 0;
    TC_LOG_INFO(*state == 0 ? "TC_CMN_DRV_FLIP_set_state: Set flip state to CLOSED!"
                            : "TC_CMN_DRV_FLIP_set_state: Set flip state to OPENED!");
    // One switch event, no SYN_REPORT after it, as the phone writes it.
    struct input_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = EV_SW;
    ev.code = SW_LID;
    // The switch value is the inverse of the caller's state: 0 (closed) sends 1, and 1 (opened)
    // sends 0.
    ev.value = *state == 0 ? 1 : 0;
    if (devio_write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
        TC_CMN_DRV_ERR_STR_set(&gFlipErr,
                               "tc_cmn_drv_flip_set_flip_state: Write input_event error! Error : errno = %d(%s)", errno,
                               strerror(errno));
    } else {
        *status = 0;
    }
    devio_close(fd);
    return 0;
}

int FLIP_query_smart_cover(uint8_t* covered, int* status) {
    *status = 1;
    int r = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    uint8_t bus;
    uint16_t addr;
    if (!TC_UTIL_SENSOR_HUB_probe(&bus, &addr)) {
        TC_CMN_DRV_ERR_STR_set(&gFlipErr, "Probe Sensor Hub failed.");
    } else {
        uint8_t reg = 0x7F, d[66];
        int st = 1;
        // The state sits in the last of the 66 bytes: bit 0x20 of d[65] set means uncovered (0),
        // clear means covered (1). A non-zero r is also returned to the caller, unlike in the dock
        // query, which returns 0 throughout.
        r = TC_CMN_DRV_RDWR_I2C_write_read(bus, addr, 1, &reg, sizeof d, d, &st);
        if (r || st) {
            TC_CMN_DRV_ERR_STR_set(&gFlipErr, "FLIP_query_smart_cover failed, err=%d, i2c_status=%d", r, st);
        } else {
            TC_LOG_INFO("Sensor Hub reads %d byte data:", 66);
            TC_ENGINE_hex_dump(d, sizeof d);
            *covered = d[65] & 0x20 ? 0 : 1;
            TC_LOG_INFO(*covered ? "Smart Cover state is Covered." : "Smart Cover state is Uncovered.");
            *status = 0;
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return r;
}
