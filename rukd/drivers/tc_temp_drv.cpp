/*
 * Reads a TMP105 or TMP108 temperature sensor over I2C and tests its alert line. Both operations
 * run under one lock and in the same order: detect settles bus, address, chip kind and alert file,
 * configure writes the configuration register, and further register transfers follow. What detect
 * finds stays in file-level variables, so later calls can skip the search, and a transfer that
 * succeeds on another bus updates the remembered one. Failing steps leave their text in the shared
 * error slot.
 */
#include "tc_temp_drv.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <devio/devio.h>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "../util/tc_util_sensor_hub.h"
#include "tc_rdwr_i2c_drv.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gTempErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Guards the remembered bus, address, kind and paths, and keeps one caller's register sequence
// from mixing with another's.
pthread_mutex_t gTempLock = PTHREAD_MUTEX_INITIALIZER;
// 0 means not looked up yet, so detect searches again while it is 0.
int gBus = 0;
uint16_t gAddr = 0x48;
uint8_t gKind = 0xFF;  // 0 TMP105, 1 TMP108
char gAlertPath[128];
char tc_cmn_drv_temp_tmp108_intr_hwmon_path[100];
uint8_t gHwmonFound;

enum { TMP105 = 0, TMP108 = 1 };

bool opens(const char* path) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) return false;
    devio_close(fd);
    return true;
}

// Each entry's path is built apart and skipped when it does not fit the 100-character buffer.
bool findHwmonAlarm() {
    char dir[4096];
    if (!devio_resolve("/sys/class/hwmon", dir, sizeof dir)) return false;
    DIR* d = opendir(dir);
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        char path[sizeof tc_cmn_drv_temp_tmp108_intr_hwmon_path];
        // The fixed parts take 42 characters, so entry names up to 57 characters fit with the
        // terminator.
        int n = snprintf(path, sizeof path, "%s/%s/device/temp1_alarm/value", "/sys/class/hwmon", e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        if (devio_access(path, F_OK) != 0) continue;
        memcpy(tc_cmn_drv_temp_tmp108_intr_hwmon_path, path, static_cast<size_t>(n) + 1);
        TC_LOG_INFO("tc_cmn_drv_temp_tmp108_intr_hwmon_path: %s", tc_cmn_drv_temp_tmp108_intr_hwmon_path);
        gHwmonFound = 1;
        found = true;
        break;
    }
    closedir(d);
    return found;
}

// 0 detected; 3 no chip.
int detect() {
    if (gBus == 0) {
        int b = -1;
        uint16_t a = 0;
        if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/lm75", &b, &a, nullptr, nullptr) == 1) {
            TC_LOG_INFO("Found temp sensor lm75");
            gBus = b;
            gAddr = a;
        } else {
            gBus = 10;
            gAddr = 0x48;
        }
    }
    // The kind follows from which alert file is present, not from asking the chip, and the first
    // match wins. If none is found the kind stays 0xFF and the next call tries again.
    if (gKind == 0xFF) {
        if (opens("/sys/devices/platform/ozi_factory/temp_sensor/value")) {
            TC_LOG_INFO("Temp Sensor is TMP108.");
            gKind = TMP108;
            snprintf(gAlertPath, sizeof gAlertPath, "/sys/devices/platform/ozi_factory/temp_sensor/value");
        } else if (opens("/sys/class/gpio/gpio67/value")) {
            TC_LOG_INFO("Temp Sensor is TMP105.");
            gKind = TMP105;
            snprintf(gAlertPath, sizeof gAlertPath, "/sys/class/gpio/gpio67/value");
        } else if (findHwmonAlarm()) {
            gKind = TMP108;
            snprintf(gAlertPath, sizeof gAlertPath, "%s", tc_cmn_drv_temp_tmp108_intr_hwmon_path);
        } else {
            TC_CMN_DRV_ERR_STR_set(&gTempErr, "Temp Sensor is not supported");
            return TC_CMN_DRV_NOT_SUPPORTED;
        }
    }
    char c[2] = {0, 0};
    int fd = devio_open(gAlertPath, O_RDONLY);
    if (fd >= 0) {
        if (devio_read(fd, c, 2) > 0) TC_LOG_INFO("Original GPIO state = %c", c[0]);
        else TC_LOG_ERROR("ERROR: Read gpio error!  errno = %d (%s)", errno, strerror(errno));
        devio_close(fd);
    }
    return 0;
}

// On the module's bus, then bus 3, then bus 2; the bus that answers is kept.
int setSensor(const uint8_t* data, uint16_t n) {
    if (!data || !n) {
        TC_CMN_DRV_ERR_STR_set(&gTempErr, "Invalid paramter passed into TEMP set_temp_sensor");
        return 0;
    }
    // Copied before the loop, so updating gBus does not change the list. If gBus is already 3 or
    // 2, a failing transfer is tried twice there.
    const int buses[3] = {gBus, 3, 2};
    int r = 0, st = 1;
    for (int b : buses) {
        r = TC_CMN_DRV_RDWR_I2C_write(b, gAddr, n, data, &st);
        if (r == 0 && st == 0) {
            gBus = b;
            TC_UTIL_sleep_ms(10);
            return 1;
        }
    }
    TC_CMN_DRV_ERR_STR_set(&gTempErr, "Failed to set temp sensor, err = %d, status = %d", r, st);
    return 0;
}

int writeRead(uint8_t reg, uint8_t* buf, uint16_t n) {
    if (!buf || !n) {
        TC_CMN_DRV_ERR_STR_set(&gTempErr, "Invalid paramter passed into TEMP write_read_temp_sensor");
        return 0;
    }
    const int buses[3] = {gBus, 3, 2};
    int r = 0, st = 1;
    for (int b : buses) {
        r = TC_CMN_DRV_RDWR_I2C_write_read(b, gAddr, 1, &reg, n, buf, &st);
        if (r == 0 && st == 0) {
            gBus = b;
            TC_LOG_INFO("Temp sensor i2c bus = %d, address = 0x%04x", gBus, gAddr);
            return 1;
        }
    }
    TC_CMN_DRV_ERR_STR_set(&gTempErr, "Failed to write_read temp sensor, err = %d, status = %d", r, st);
    return 0;
}

// The first byte is the register number. The configuration written has one byte for the TMP105 and
// two for the TMP108, hence the different lengths.
int configure() {
    if (gKind == TMP105) {
        const uint8_t c[2] = {0x01, 0x60};
        return setSensor(c, 2);
    }
    const uint8_t c[3] = {0x01, 0x66, 0x00};
    return setSensor(c, 3);
}

// 0 or 1 from the alert file; -1 on failure.
int alertLevel() {
    int fd = devio_open(gAlertPath, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gTempErr, "Unable to open gpio file <%s>", gAlertPath);
        return -1;
    }
    char c[2] = {0, 0};
    ssize_t n = devio_read(fd, c, 2);
    devio_close(fd);
    TC_LOG_INFO("Read GPIO state = %c", c[0]);
    if (n > 0 && c[0] == '0') return 0;
    if (n > 0 && c[0] == '1') return 1;
    TC_CMN_DRV_ERR_STR_set(&gTempErr, "GPIO reading is invalid");
    return -1;
}

}  // namespace

int TC_CMN_DRV_TEMP_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gTempErr);
}

// The value is 12 bits in two's complement: all of m and the upper half of l. Bytes 0x19 0x00 give
// 0x190 = 400, or 25 degrees. 0xE7 0x00 give 0xE70, magnitude 0x1000 - 0xE70 = 400, so -400, or
// -25 degrees. 0x80 0x00 has magnitude 0x800 and is refused with 1, leaving *result untouched.
int TC_CMN_DRV_TEMP_decode(uint8_t m, uint8_t l, int16_t* result) {
    int raw = m << 4 | l >> 4;
    int sign = m & 0x80;
    int magnitude = sign ? 0x1000 - raw : raw;
    TC_LOG_INFO("source data = 0x%02x%02x, sign_bit = %d", m, l, sign ? 1 : 0);
    TC_LOG_INFO("sign_bit = %d, abs_value %d = 0x%04x", sign ? 1 : 0, magnitude, magnitude);
    if (magnitude >= 0x800) {
        TC_CMN_DRV_ERR_STR_set(&gTempErr, "absolute value (0x%04x > 0x07FF)  is out of 12 bit range", magnitude);
        return 1;
    }
    *result = static_cast<int16_t>(sign ? -magnitude : magnitude);
    TC_LOG_INFO("validated result: %d = 0x%04x", *result, static_cast<uint16_t>(*result));
    TC_LOG_INFO("Real temperature: (result x 0.0625) = %f in degrees C", *result * 0.0625);
    return 0;
}

// Type 1 is the one supported; others answer through the return value with *status 0. For type 1
// the return is 0 and *status tells the outcome, staying 1 when any step of the chain fails.
int TC_CMN_DRV_TEMP_read_temp(int type, int16_t* result, int* status) {
    if (type != 1) {
        *status = 0;
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = 1;
    pthread_mutex_lock(&gTempLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gTempLock);
    uint8_t d[2];
    if (detect() == 0 && configure() && writeRead(0x00, d, 2)) *status = TC_CMN_DRV_TEMP_decode(d[0], d[1], result);
    // Running the handler here is what releases the lock on the normal path too.
    pthread_cleanup_pop(1);
    return 0;
}

// Moves the limits around the actual temperature and watches the alert file. Levels 0 then 1 pass;
// 1 and 1, a line that does not move, fails. -1 marks a phase without a level, and *status then
// stays 1.
int TC_CMN_DRV_TEMP_intr_line_self_test(int* status) {
    *status = 1;
    int ret = 0;
    pthread_mutex_lock(&gTempLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gTempLock);
    if (detect() != 0) {
        ret = TC_CMN_DRV_NOT_SUPPORTED;
    } else if (configure()) {
        const uint8_t lo0[3] = {0x02, 0x00, 0x00}, hi0[3] = {0x03, 0x00, 0x00};
        // Time for the chip to measure against new limits before the line is read.
        unsigned wait = gKind == TMP108 ? 120 : 350;
        int enable = -1, disable = -1;
        if (setSensor(lo0, 3) && setSensor(hi0, 3)) {
            TC_UTIL_sleep_ms(wait);
            enable = alertLevel();
        }
        if (enable >= 0) {
            // In the scale of TC_CMN_DRV_TEMP_decode the TMP108 limits are -128 and 127.9375
            // degrees, the TMP105 ones 75 and 80, so an ordinary temperature no longer triggers
            // the alert. The first phase put both at 0, which a temperature above 0 exceeds.
            const uint8_t lo108[3] = {0x02, 0x80, 0x00}, hi108[3] = {0x03, 0x7F, 0xF0};
            const uint8_t lo105[3] = {0x02, 0x4B, 0x00}, hi105[3] = {0x03, 0x50, 0x00};
            bool ok = gKind == TMP108 ? setSensor(lo108, 3) && setSensor(hi108, 3)
                                      : setSensor(lo105, 3) && setSensor(hi105, 3);
            uint8_t cfg[2];
            if (ok && gKind == TMP108 && !writeRead(0x01, cfg, 2)) {
                TC_CMN_DRV_ERR_STR_set(&gTempErr, "Failed to read Config Reg for TMP108");
                ok = false;
            }
            if (ok) {
                TC_UTIL_sleep_ms(wait);
                disable = alertLevel();
            }
        }
        if (enable >= 0 && disable >= 0) {
            if (enable < disable) {
                TC_LOG_INFO("GPIO state: enable = %x, disable = %x", enable, disable);
                *status = 0;
            } else {
                TC_CMN_DRV_ERR_STR_set(&gTempErr, "GPIO states wrong: enable=%x, disable=%x", enable, disable);
            }
        }
    }
    pthread_cleanup_pop(1);
    return ret;
}
