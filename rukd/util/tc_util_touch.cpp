/*
 * Finds out which touch controller family is present and hands its operation record to callers,
 * together with helpers the families use for I2C transfers, sysfs writes and text conversion. The
 * probe asks the families in table order, and the first to answer is cached with its record, so
 * later requests do no probing. A family can locate its I2C device by driver name through the link
 * lookup here, whose result is cached in the same way. An optional fallback function, stored
 * beforehand, is passed on to that lookup.
 */
#include "tc_util_touch.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"
#include "tc_util_touch_atmel.h"
#include "tc_util_touch_cypress.h"
#include "tc_util_touch_lg.h"
#include "tc_util_touch_mlfs.h"
#include "tc_util_touch_synaptics.h"

namespace {

struct Family {
    TC_UTIL_TOUCH_FAMILY_PROBE_T probe;
    const char* found_text;
};

// Probe order: the first family that answers owns the touch area for the life of the process.
// Families register here as they are built.
const Family kFamilies[] = {
    {ATMEL_probe_init, "Atmel touchscreen found"},
    {CYTTSP_probe_init, "Cypress touchscreen found"},
    {MLFS_probe_init, "Melfas touchscreen found"},
    {TOUCH_SYNAPTICS_probe_init, "Synaptics touchscreen found"},
    {LG_probe_init, "LG touchscreen found"},
};

int gProbeFound = 0;
// Record filled by the family that answered. Its contents count only while gProbeFound is 1, and
// it is zeroed again when no family answers.
TC_UTIL_TOUCH_OPS_T gOps;

int gI2cFound = 0;
char gDriverName[32];
uint8_t gI2cBus = 0xFF;
uint16_t gI2cAddress = 0xFFFF;

}  // namespace

TC_UTIL_I2C_LINK_FALLBACK_T tc_util_touch_probe_func_ptr = nullptr;

int TC_UTIL_TOUCH_probe_ops(TC_UTIL_TOUCH_OPS_T* out, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gProbeFound) {
        for (const Family& f : kFamilies) {
            if (!f.probe) continue;
            // Each family starts from an empty record, so slots set by a family that then reported
            // a miss cannot mix with those of the next one.
            memset(&gOps, 0, sizeof gOps);
            if (f.probe(&gOps, err) == 1) {
                gProbeFound = 1;
                // The misses of the families asked before are no error of this request.
                if (err) {
                    char drop[TC_RSP_ERROR_MAX];
                    TC_CMN_DRV_ERR_STR_get(sizeof drop, drop, err);
                }
                TC_LOG_INFO("%s", f.found_text);
                break;
            }
        }
        if (!gProbeFound) {
            memset(&gOps, 0, sizeof gOps);
            if (err) TC_CMN_DRV_ERR_STR_set(err, "No known touchscreen (Atmel, Cypress, Melfas, LG, or Synaptics) found");
        }
    }
    if (!gProbeFound) return 0;
    // The caller gets its own copy. Slots the family did not fill are null, so a slot must be
    // checked before it is called.
    if (out) *out = gOps;
    return 1;
}

int TC_UTIL_TOUCH_i2c_xfer(uint8_t bus, uint16_t address, uint16_t wl, const uint8_t* wr, uint16_t rl, uint8_t* rd,
                           TC_UTIL_TOUCH_ERR_T* err) {
    TC_LOG_INFO("I2C bus = %d, i2c_addr = 0x%04x, write_len = %d, read_len = %d", bus, address, wl, rl);
    // A transfer has two results, the call's own return and the status it stores; it counts as
    // done only when both are 0.
    int status = 0, r;
    if (wl && rl) {
        r = TC_CMN_DRV_RDWR_I2C_write_read(bus, address, wl, wr, rl, rd, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(err, "TS I2c write_read failed, err = %d, status = %d", r, status);
    } else if (wl) {
        r = TC_CMN_DRV_RDWR_I2C_write(bus, address, wl, wr, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(err, "TS I2c write failed, err = %d, status = %d", r, status);
    } else if (rl) {
        r = TC_CMN_DRV_RDWR_I2C_read(bus, address, rl, rd, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(err, "TS I2c read failed, err = %d, status = %d", r, status);
    } else {
        TC_CMN_DRV_ERR_STR_set(err, "TS I2c write_read gets invalid data length passed in.");
        return -1;
    }
    return (r || status) ? -1 : 0;
}

int TC_UTIL_TOUCH_sysfs_write_char(const char* path, char c, int* ret, int* e) {
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        *e = errno;
        *ret = fd;
        return -1;
    }
    // errno is copied out before the close, which may overwrite it. After a successful write the
    // value stored in *e has no meaning.
    ssize_t w = devio_write(fd, &c, 1);
    *e = errno;
    devio_close(fd);
    *ret = static_cast<int>(w);
    return w == 1 ? 0 : -2;
}

std::string TC_UTIL_TOUCH_hex(const uint8_t* p, size_t n) {
    std::string s;
    // Room for two digits, a space and the terminator: 0x0a becomes "0a ", so a non-empty result
    // ends in a space.
    char h[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(h, sizeof h, "%02x ", p[i]);
        s += h;
    }
    return s;
}

uint8_t TC_UTIL_TOUCH_irqstat_level(const char* text) {
    // Only the beginning is compared, so the newline that sysfs text usually ends with does no
    // harm. The case must match exactly.
    if (strncmp(text, "Low", 3) == 0) return 0;
    if (strncmp(text, "High", 4) == 0) return 1;
    TC_LOG_INFO("Invalid irq state");
    return 0xFF;
}

int TC_UTIL_TOUCH_i2c_probe(const char* driver_name, uint8_t* bus, uint16_t* address, TC_UTIL_TOUCH_ERR_T* err) {
    if (gI2cFound) return 1;
    if (!driver_name) {
        if (err) TC_CMN_DRV_ERR_STR_set(err, "No touch driver name passed in for TS i2c_probe");
        return 0;
    }
    char dir[128];
    snprintf(dir, sizeof dir, "/sys/bus/i2c/drivers/%s", driver_name);
    TC_LOG_INFO("I2C file name: %s", dir);
    int b = 0;
    uint16_t a = 0;
    // The lookup yields an int, but the bus is kept in a uint8_t, so a number outside 0 to 255 is
    // treated as not found rather than cut down.
    if (TC_UTIL_find_i2c_link(dir, &b, &a, tc_util_touch_probe_func_ptr, err) == 1 && b >= 0 && b <= 0xFF) {
        snprintf(gDriverName, sizeof gDriverName, "%s", driver_name);
        gI2cBus = static_cast<uint8_t>(b);
        gI2cAddress = a;
        gI2cFound = 1;
        TC_LOG_INFO("Found %s driver with I2C bus = %d, addr = 0x%04x", gDriverName, gI2cBus, gI2cAddress);
        if (bus) *bus = gI2cBus;
        if (address) *address = gI2cAddress;
    } else {
        TC_LOG_INFO("%s touch driver is not found", driver_name);
    }
    return gI2cFound;
}

void TC_UTIL_TOUCH_set_probe_func(TC_UTIL_I2C_LINK_FALLBACK_T func) {
    tc_util_touch_probe_func_ptr = func;
    TC_LOG_INFO("tc_util_touch_probe_func_ptr is set.");
}
