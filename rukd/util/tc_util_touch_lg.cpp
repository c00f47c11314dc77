/*
 * Collects raw sensor reports from one I2C touch controller for the generic touch operations.
 * LG_probe_init finds the bus and address, keeps them in the file's statics and installs
 * LG_collect_data; transfers and sysfs paths are built from those statics, so the probe has to
 * come first. A collection turns the driver's interrupt off, puts the chip in test mode, reads the
 * report column by column, leaves test mode and turns the interrupt on again. After each mode or
 * start command LG_wait_ready has to confirm before the work goes on.
 */
#include "tc_util_touch_lg.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"

#define LG_DRIVER "aps_ts"
#define LG_SYSFS "/sys/bus/i2c/drivers/"

// Set once by the first successful probe; until then bus 0xFF and address 0xFFFF stand for "not
// found".
static int gLgFound = 0;
static uint8_t gLgBus = 0xFF;
static uint16_t gLgAddr = 0xFFFF;

// Register access on {0x10, register}: write-read, write (read_len 0) or read (write_len 0).
static int LG_i2c_xfer(const uint8_t* wr, uint16_t write_len, uint8_t* rd, uint16_t read_len,
                       TC_UTIL_TOUCH_ERR_T* err) {
    return TC_UTIL_TOUCH_i2c_xfer(gLgBus, gLgAddr, write_len, wr, read_len, rd, err);
}

static int readReg(uint8_t reg, uint8_t* out, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    uint8_t a[2] = {0x10, reg};
    return LG_i2c_xfer(a, 2, out, n, err);
}

static int command(const uint8_t* cmd, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) { return LG_i2c_xfer(cmd, n, nullptr, 0, err); }


// Writes '1' or '0' to the driver's drv_irq attribute. For bus 3 and address 0x20 the path ends in
// aps_ts/3-0020/drv_irq.
static int LG_set_irq(int on, TC_UTIL_TOUCH_ERR_T* err) {
    char path[128];
    snprintf(path, sizeof path, "%s%s/%d-%04x/drv_irq", LG_SYSFS, LG_DRIVER, gLgBus, gLgAddr);
    TC_LOG_INFO("driver irq file name is %s", path);
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(err, "open drv irq file failed = %d, errno = %d %s", fd, e, strerror(e));
        return -1;
    }
    char c = on ? '1' : '0';
    TC_LOG_INFO("write %c to drv irq file", c);
    ssize_t w = devio_write(fd, &c, 1);
    // errno is taken before devio_close, which could overwrite it.
    int e = errno;
    devio_close(fd);
    if (w != 1) {
        TC_CMN_DRV_ERR_STR_set(err, "write drv irq file failed = %d, errno = %d %s", static_cast<int>(w), e,
                               strerror(e));
        return -1;
    }
    TC_LOG_INFO("successful write to drv irq file");
    return 0;
}

// 1 when the chip reports ready (result register 12) with the line low; 0 otherwise.
int LG_wait_ready(TC_UTIL_TOUCH_ERR_T* err) {
    char path[128];
    snprintf(path, sizeof path, "%s%s/%d-%04x/hw_irqstat", LG_SYSFS, LG_DRIVER, gLgBus, gLgAddr);
    // High and low readings are counted apart and either one reaching 100 ends the wait: about 10
    // seconds for a steady line, at most 199 rounds for a changing one.
    int high = 0, low = 0, ret = 0, state = 0xFF;
    while (high < 100 && low < 100) {
        usleep(100 * 1000);
        int fd = devio_open(path, O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(err, "open hw_irqstat file failed, errno = %d %s", e, strerror(e));
            break;
        }
        char text[16] = {0};
        ssize_t n = devio_read(fd, text, sizeof text - 1);
        devio_close(fd);
        if (n <= 0) break;
        text[n] = 0;
        TC_LOG_INFO("fread %d byte char hw_irqstat string = %s ", static_cast<int>(n), text);
        state = TC_UTIL_TOUCH_irqstat_level(text);
        if (state != 0) {
            ++high;
            continue;
        }
        ++low;
        uint8_t size = 0, result = 0;
        // A low line with an empty packet ends the wait as not ready; a packet with another result
        // code is polled again.
        if (readReg(0x0F, &size, 1, err) != 0 || size == 0) break;
        if (readReg(0x10, &result, 1, err) != 0) break;
        if (result == 12) {
            ret = 1;
            break;
        }
    }
    if (!ret) TC_LOG_INFO("%d try: ret_val = %d, hw_irqstat = 0x%02x", high + low, ret, state);
    return ret;
}

// Starts the report, then fetches it one column at a time. Type 1 uses commands 0x41 and 0x44,
// type 0 uses 0x48 and 0x50. The loop runs on rc[1], the column count.
static int getReport(uint8_t type, uint16_t total, uint8_t* buffer, TC_UTIL_TOUCH_ERR_T* err) {
    TC_LOG_INFO("Get report");
    uint8_t rc[2] = {0, 0};
    if (readReg(0x0B, rc, 2, err) != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to read row and column number");
        return -1;
    }
    uint8_t start[3] = {0x10, 0xA0, static_cast<uint8_t>(type == 1 ? 0x41 : 0x48)};
    if (command(start, 3, err) != 0 || !LG_wait_ready(err)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to start get report test");
        return -1;
    }
    uint32_t pos = 0;
    for (uint8_t c = 0; c < rc[1]; ++c) {
        TC_LOG_INFO("Column %d", c);
        uint8_t cmd[5] = {0x10, 0xA0, static_cast<uint8_t>(type == 1 ? 0x44 : 0x50), 0xFF, c};
        uint8_t len = 0;
        if (command(cmd, 5, err) != 0 || readReg(0xAE, &len, 1, err) != 0 || len == 0) return -1;
        // The chip sets the size: read into a scratch that holds any length, then cut at the buffer.
        uint8_t scratch[255];
        if (readReg(0xAF, scratch, len, err) != 0) return -1;
        uint32_t take = len;
        // With total 100 and 28-byte columns the copies are 28, 28, 28 and 16; later columns are
        // still read from the chip but add 0 bytes.
        if (pos + take > total) take = total - pos;
        memcpy(buffer + pos, scratch, take);
        pos += take;
    }
    // A report shorter than total is filled up with zeros and still counts as a success.
    if (pos < total) memset(buffer + pos, 0, total - pos);
    return 0;
}

int LG_collect_data(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total, uint8_t* buffer,
                    TC_UTIL_TOUCH_ERR_T* err) {
    // Just the first descriptor is used, and its type must be 0 or 1.
    if (count == 0 || !descs || !buffer || descs[0].report_type > 1) {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid report type");
        return 10;
    }
    if (LG_set_irq(0, err) != 0) return 10;
    int ok = 0;
    TC_LOG_INFO("Enter test mode");
    const uint8_t enter[3] = {0x10, 0xA0, 0x40};
    if (command(enter, 3, err) != 0 || !LG_wait_ready(err)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to enter test mode");
    } else {
        ok = getReport(descs[0].report_type, total, buffer, err) == 0;
        TC_LOG_INFO("Exit test mode");
        const uint8_t leave[3] = {0x10, 0xA0, 0x6F};
        if (command(leave, 3, err) != 0 || !LG_wait_ready(err)) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to exit test mode");
            // A report that was read still fails the call when the chip did not confirm leaving
            // test mode.
            ok = 0;
        }
    }
    // Reached whether the collection worked or not, so the driver gets its interrupt back.
    LG_set_irq(1, err);
    return ok ? 0 : 10;
}

int LG_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gLgFound) {
        uint8_t bus = 0xFF;
        uint16_t addr = 0xFFFF;
        // The statics are filled after a hit, so a failed probe can be repeated by the next call.
        if (!TC_UTIL_TOUCH_i2c_probe(LG_DRIVER, &bus, &addr, err)) return 0;
        gLgBus = bus;
        gLgAddr = addr;
        gLgFound = 1;
        TC_LOG_INFO("LG driver init done");
    }
    ops->collect_data = LG_collect_data;
    return 1;
}
