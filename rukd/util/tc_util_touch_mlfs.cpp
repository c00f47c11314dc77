/*
 * Reads touches, pressure, version and raw sensor data from one I2C touch controller and installs
 * these operations in the caller's table. MLFS_probe_init stores bus and address in statics that
 * the transfers and sysfs paths use, so it has to run first. Position and pressure share one event
 * poll, run with the driver's interrupt off so that the driver does not take the events. Raw data
 * needs self-test mode: MLFS_set_self_test_mode(1) sets gSelfTest, MLFS_read_raw_data checks it,
 * and mode 0 ends the session and gives the interrupt back to the driver.
 */
#include "tc_util_touch_mlfs.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_log.h"

#define MLFS_DRIVER "melfas-ts"
#define MLFS_SYSFS "/sys/bus/i2c/drivers/"
// The sensor grid is fixed: 14 rows of 26 elements, so 728 bytes with 2-byte elements and 364 with
// 1-byte ones.
#define MLFS_ROWS 14
#define MLFS_COLS 26

static int gFound = 0;
static uint8_t gBus = 0xFF;
static uint16_t gAddr = 0xFFFF;
// 1 between a confirmed entry into self-test mode and a confirmed exit; MLFS_read_raw_data refuses
// to run while it is 0.
static int gSelfTest = 0;
// The last six version bytes read from register 0xF0, refreshed by the first probe and by a chip
// reset.
static uint8_t gVersion[6];

static void msleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// One transfer on the probed bus and address, with the bytes logged in hex: written ones before
// the transfer, read ones after it succeeded.
static int MLFS_i2c_xfer(const uint8_t* wr, uint16_t wl, uint8_t* rd, uint16_t rl, TC_UTIL_TOUCH_ERR_T* err) {
    if (wl && wr) TC_LOG_INFO("I2C write %d byte data: %s", wl, TC_UTIL_TOUCH_hex(wr, wl).c_str());
    int r = TC_UTIL_TOUCH_i2c_xfer(gBus, gAddr, wl, wr, rl, rd, err);
    if (r == 0 && rl && rd) TC_LOG_INFO("I2C read %d byte data: %s", rl, TC_UTIL_TOUCH_hex(rd, rl).c_str());
    return r;
}

static int readReg(uint8_t reg, uint8_t* out, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    return MLFS_i2c_xfer(&reg, 1, out, n, err);
}

// The bus number as it appears in sysfs paths: a bus at or above the limit is written as 255
// there, while transfers go on using gBus itself.
#define MLFS_PATH_BUS (gBus < TC_UTIL_I2C_MCU_BUS_LIMIT ? gBus : 255)

static int MLFS_set_irq(int on, int wait, TC_UTIL_TOUCH_ERR_T* err) {
    char path[128];
    snprintf(path, sizeof path, "%s%s/%d-%04x/irq_enabled", MLFS_SYSFS, MLFS_DRIVER, MLFS_PATH_BUS, gAddr);
    TC_LOG_INFO("irq enable file name is %s", path);
    TC_LOG_INFO("write %c to irq enable file", on ? '1' : '0');
    // The helper's result tells the two failures apart: -1 for the open, -2 for the write. n and e
    // carry its return value and errno for the message.
    int n = 0, e = 0, r = TC_UTIL_TOUCH_sysfs_write_char(path, on ? '1' : '0', &n, &e);
    if (r == -1) {
        TC_CMN_DRV_ERR_STR_set(err, "open irq enable file failed = %d, errno = %d %s", n, e, strerror(e));
        return -1;
    }
    if (r == -2) {
        TC_CMN_DRV_ERR_STR_set(err, "write irq enable file failed = %d, errno = %d %s", n, e, strerror(e));
        return -1;
    }
    TC_LOG_INFO("successful write to irq enable file");
    if (wait) msleep(50);
    return 0;
}

// Polls up to 80 times, 10 ms apart, until a packet holds an event of type 1 with the touched bit
// set. No touch is not an error: the result is 0 with touch_found 0 and both coordinates 0xFFFF.
// -1 means a bad pointer or an I2C failure.
static int tc_util_touch_mlfs_get_input_info(MLFS_INPUT_INFO_T* info, TC_UTIL_TOUCH_ERR_T* err) {
    if (!info) {
        TC_CMN_DRV_ERR_STR_set(err, "tc_util_touch_mlfs_get_input_info has invalid parameter passed in.");
        return -1;
    }
    *info = MLFS_INPUT_INFO_T{0, 0, 0, 0xFFFF, 0xFFFF, 0, 0};
    for (int i = 0; i < 80 && !info->touch_found; ++i) {
        msleep(10);
        uint8_t size = 0;
        if (readReg(0x0F, &size, 1, err) != 0) return -1;
        TC_LOG_INFO("Input Event Packet Size: 0x%02x", size);
        if (size) {
            // The packet size is one byte from the chip, so 255 bytes hold any answer.
            uint8_t data[255];
            if (readReg(0x10, data, size, err) != 0) return -1;
            TC_LOG_INFO("Read %d byte Input Event Inf Data: ", size);
            // Whole 6-byte events only: a size that is not a multiple leaves the tail unread.
            for (int off = 0; off + 6 <= size; off += 6) {
                const uint8_t* e = data + off;
                // Example event A1 21 34 56: touched 1, type 1, index 1; the low nibble of byte 1
                // heads x, giving 0x134, and its high nibble heads y, giving 0x256.
                uint8_t touched = e[0] >> 7, type = (e[0] >> 5) & 3, index = e[0] & 0x0F;
                uint16_t x = static_cast<uint16_t>((e[1] & 0x0F) * 256 + e[2]);
                uint16_t y = static_cast<uint16_t>((e[1] >> 4) * 256 + e[3]);
                TC_LOG_INFO("is_touched = 0x%02x, touch_type = 0x%02x, touch_index = 0x%02x", touched, type, index);
                TC_LOG_INFO("index = %d, x_coord = 0x%.4x, y_coord = 0x%.4x", index, x, y);
                TC_LOG_INFO("index = %d, touch_width = 0x%02x, touch_strength = 0x%02x", index, e[4], e[5]);
                if (type == 1 && touched) {
                    *info = MLFS_INPUT_INFO_T{touched, 1, index, x, y, e[4], e[5]};
                    TC_LOG_INFO("This is a touch event: index = %d", index);
                    // Leaves the event loop with the first match; touch_found then ends the outer
                    // loop too.
                    break;
                }
            }
        }
        TC_LOG_INFO("%d re-try to get input info with is_touch_found = %d", i, info->touch_found);
    }
    return 0;
}

// Returns 0 for a touch, 6 for none and 2 for a failure. Without a touch the caller's x and y
// become 0xFFFF. A failure to turn the interrupt on again overrides a touch that was found.
static int MLFS_read_position(uint8_t, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    if (MLFS_set_irq(0, 0, err) != 0) return 2;
    MLFS_INPUT_INFO_T info;
    int r = tc_util_touch_mlfs_get_input_info(&info, err);
    int status = 2;
    if (r == 0) {
        *x = info.x;
        *y = info.y;
        if (info.touched && info.touch_found) {
            TC_LOG_INFO("Touch position sensed: x_coord = 0x%04x, y_coord = 0x%04x", info.x, info.y);
            status = 0;
        } else {
            TC_LOG_INFO("No touch position sensed: status = %d", 6);
            status = 6;
        }
    }
    if (MLFS_set_irq(1, 0, err) != 0) return 2;
    return status;
}

// Reports the strength byte of the first touch. No touch within the poll gives pressure 0 and
// still status 0; 3 means the interrupt could not be turned off or the read failed, 10 that the
// interrupt could not be turned on again.
static int MLFS_read_pressure(uint16_t* pressure, TC_UTIL_TOUCH_ERR_T* err) {
    if (MLFS_set_irq(0, 0, err) != 0) return 3;
    MLFS_INPUT_INFO_T info;
    if (tc_util_touch_mlfs_get_input_info(&info, err) != 0) {
        MLFS_set_irq(1, 0, err);
        return 3;
    }
    *pressure = info.strength;
    if (MLFS_set_irq(1, 0, err) != 0) return 10;
    return 0;
}

// Size read (0 when the chip had none); -1 on an I2C failure.
static int read_self_test_rsp(int expected, uint8_t* buf, TC_UTIL_TOUCH_ERR_T* err) {
    int size = 0;
    for (int i = 1; i <= 50; ++i) {
        msleep(10);
        uint8_t s = 0;
        if (readReg(0xAE, &s, 1, err) != 0) return -1;
        TC_LOG_INFO("Retry %d to get result data size: 0x%02x", i, s);
        if (s == 0) {
            TC_LOG_INFO("No data got for retry %d in read_self_test_rsp", i);
            continue;
        }
        if (readReg(0xAF, buf, s, err) != 0) return -1;
        TC_LOG_INFO("Get %d-byte result for expected size %d in retry %d.", s, expected, i);
        size = s;
        if (expected == 255 || expected == s || i == 50) break;
    }
    return size;
}

// Confirms a mode change in two stages: first the interrupt line has to read LOW within 150 polls,
// then the chip has to answer with the single byte 1. Returns 0 or -1.
int MLFS_check_self_test(TC_UTIL_TOUCH_ERR_T* err) {
    char path[128];
    snprintf(path, sizeof path, "%s%s/%d-%04x/hw_irqstat", MLFS_SYSFS, MLFS_DRIVER, MLFS_PATH_BUS, gAddr);
    int state = -1, i;
    for (i = 0; i < 150; ++i) {
        int fd = devio_open(path, O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(err, "open hw_irqstat file failed, errno = %d %s", e, strerror(e));
            return -1;
        }
        char text[16] = {0};
        ssize_t n = devio_read(fd, text, sizeof text - 1);
        devio_close(fd);
        if (n == 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Successfully read 0 byte data from state file <%s>", path);
            return -1;
        }
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to read data from file <%s>", path);
            return -1;
        }
        // Prefix compares, so a newline after the word does not matter.
        if (strncmp(text, "LOW", 3) == 0) {
            state = 0;
        } else if (strncmp(text, "HIGH", 4) == 0) {
            state = 1;
        } else {
            TC_LOG_INFO("Invalid irq state");
            state = -1;
        }
        if (state == 0) break;
        msleep(10);
    }
    if (state != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to check hw_irqstat %d, real state is %d", i, state);
        return -1;
    }
    TC_LOG_INFO("Check interrupt state successful");
    // Each round may itself wait about half a second in read_self_test_rsp, so a silent chip holds
    // the caller for some 25 seconds. An I2C failure ends the loop at once.
    for (int t = 0; t < 50; ++t) {
        uint8_t buf[255] = {0};
        int size = read_self_test_rsp(1, buf, err);
        TC_LOG_INFO("%d try: size = ox%02x and state = 0x%02x", t, size, buf[0]);
        if (size < 0) break;
        if (size == 1 && buf[0] == 1) {
            TC_LOG_INFO("Check self test status successful with %d retry", t);
            return 0;
        }
        msleep(10);
    }
    TC_CMN_DRV_ERR_STR_set(err, "Check self test status failed");
    return -1;
}

// Sends the exit command, waits and checks the status. The check is skipped when the command could
// not be sent. Returns 0 when the command, the check and the interrupt write all worked. gSelfTest
// is left to the caller.
static int leaveSelfTest(TC_UTIL_TOUCH_ERR_T* err) {
    const uint8_t cmd[2] = {0xA0, 0x4F};
    int ok = MLFS_i2c_xfer(cmd, 2, nullptr, 0, err) == 0;
    msleep(50);
    ok = ok && MLFS_check_self_test(err) == 0;
    // The driver's interrupt comes back whatever the chip said.
    if (MLFS_set_irq(1, 1, err) != 0) ok = 0;
    return ok ? 0 : -1;
}

// Mode 1 enters and mode 0 leaves self-test mode; asking for the mode already set does nothing and
// returns 0. The flag changes after the chip has confirmed, so a failed exit keeps it at 1 and
// mode 0 can be tried again.
static int MLFS_set_self_test_mode(uint8_t mode, TC_UTIL_TOUCH_ERR_T* err) {
    if (mode == 1) {
        if (gSelfTest) {
            TC_LOG_INFO("Toush Screen is already in Self Test Mode = %d", gSelfTest);
            return 0;
        }
        const uint8_t cmd[2] = {0xA0, 0x40};
        // The interrupt goes off before the command and stays off for the whole session;
        // leaveSelfTest turns it on again.
        if (MLFS_set_irq(0, 0, err) == 0 && MLFS_i2c_xfer(cmd, 2, nullptr, 0, err) == 0) {
            TC_LOG_INFO("Delay 2 seconds to get all self tests done");
            msleep(2000);
            if (MLFS_check_self_test(err) == 0) {
                TC_LOG_INFO("Enter self test mode successful");
                gSelfTest = 1;
                return 0;
            }
        }
        // A failed entry is undone whichever step failed, because the interrupt may already be off
        // and the chip may have changed mode.
        leaveSelfTest(err);
        TC_LOG_INFO("Clean up self test mode for Enable failure");
        return 10;
    }
    if (mode == 0) {
        if (!gSelfTest) {
            TC_LOG_INFO("Toush Screen is already out of Self Test Mode = %d", gSelfTest);
            return 0;
        }
        if (leaveSelfTest(err) != 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Enable irq_enabled after Exit self test failed");
            return 10;
        }
        TC_LOG_INFO("Exit self test mode successful");
        gSelfTest = 0;
        return 0;
    }
    TC_CMN_DRV_ERR_STR_set(err, "Invalid action = %d for set self test mode", mode);
    return 10;
}

// Resets the chip through sysfs, waits 300 ms and then takes a readable version register as the
// sign that it is back. Ten tries 20 ms apart follow before it gives up with 10.
static int MLFS_reset_ts_ic(TC_UTIL_TOUCH_ERR_T* err) {
    char path[128];
    snprintf(path, sizeof path, "%s%s/%d-%04x/hw_reset", MLFS_SYSFS, MLFS_DRIVER, MLFS_PATH_BUS, gAddr);
    TC_LOG_INFO("hw reset file name is %s", path);
    int n = 0, e = 0, r = TC_UTIL_TOUCH_sysfs_write_char(path, '1', &n, &e);
    if (r == -1) {
        TC_CMN_DRV_ERR_STR_set(err, "open hw_reset file failed = %d, errno = %d %s", n, e, strerror(e));
        return 10;
    }
    if (r == -2) {
        TC_CMN_DRV_ERR_STR_set(err, "write hw reset file failed = %d, errno = %d %s", n, e, strerror(e));
        return 10;
    }
    TC_LOG_INFO("successful write to hw_reset file");
    msleep(300);
    for (int i = 0; i < 10; ++i) {
        msleep(20);
        // Read into a local first, so a failed try leaves gVersion as it was.
        uint8_t v[6];
        if (readReg(0xF0, v, 6, err) == 0) {
            TC_LOG_INFO("Read HW_SW control version successful with %d-byte data", 6);
            memcpy(gVersion, v, 6);
            return 0;
        }
        TC_LOG_INFO("Read HW_SW control version retry %d", i);
    }
    return 10;
}

static int MLFS_read_version(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX],
                             TC_UTIL_TOUCH_ERR_T* err) {
    if (type != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "This type of version 0x%02x is not supported", type);
        return 10;
    }
    uint8_t v[6];
    if (readReg(0xF0, v, 6, err) != 0) return 10;
    TC_LOG_INFO("Read HW_SW control version successful");
    // The six bytes are copied raw, without a terminating zero; the caller has to go by *length.
    memcpy(text, v, 6);
    *length = 6;
    return 0;
}

// Header {rows, columns, element size} big-endian, then the data.
static int touch_mlfs_pack_rsp_data(uint16_t rows, uint16_t cols, uint16_t elem, const uint8_t* data, uint8_t* out,
                                    uint32_t room, uint32_t* packed, TC_UTIL_TOUCH_ERR_T* err) {
    if (!out || !packed) {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid parameter passed in touch_mlfs_pack_rsp_data");
        return -1;
    }
    // The widening cast keeps the product unsigned and 32 bits wide. For 14 x 26 elements of 2
    // bytes n is 6 + 728 = 734, and the header reads 00 0E 00 1A 00 02.
    uint32_t n = 6u + static_cast<uint32_t>(rows) * cols * elem;
    if (n > TC_UTIL_TOUCH_RAW_MAX - 1 || n > room) {
        TC_CMN_DRV_ERR_STR_set(err, "pack_rsp_data has size %d > MAX allowed %d", static_cast<int>(n), TC_UTIL_TOUCH_RAW_MAX);
        return -1;
    }
    const uint16_t head[3] = {rows, cols, elem};
    for (int i = 0; i < 3; ++i) {
        out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    memcpy(out + 6, data, n - 6);
    *packed = n;
    TC_LOG_INFO("Packed %d-byte sensor data", static_cast<int>(n));
    return 0;
}

// Fetches the grid row by row with command {0xA0, cmd, 0xFF, row} and packs it behind a header
// into out. One row that fails or stays empty fails the whole block.
static int MLFS_collect_raw_data(uint8_t cmd, uint16_t rows, uint16_t cols, uint16_t elem, uint8_t* out,
                                 uint32_t room, uint32_t* packed, TC_UTIL_TOUCH_ERR_T* err) {
    uint32_t total = static_cast<uint32_t>(rows) * cols * elem;
    if (total > TC_UTIL_TOUCH_RAW_MAX) {
        TC_CMN_DRV_ERR_STR_set(err, "Collect_raw_data has size %d > MAX allowed %d", static_cast<int>(total), TC_UTIL_TOUCH_RAW_MAX);
        return -1;
    }
    uint8_t data[TC_UTIL_TOUCH_RAW_MAX];
    // A row shorter than expected leaves zeros in the rest of its place.
    memset(data, 0, sizeof data);
    uint32_t rowBytes = static_cast<uint32_t>(cols) * elem;
    for (uint16_t r = 0; r < rows; ++r) {
        const uint8_t w[4] = {0xA0, cmd, 0xFF, static_cast<uint8_t>(r)};
        if (MLFS_i2c_xfer(w, 4, nullptr, 0, err) != 0) return -1;
        msleep(10);
        uint8_t buf[255];
        int size = read_self_test_rsp(static_cast<int>(rowBytes), buf, err);
        if (size < 0) return -1;
        if (size == 0) {
            TC_CMN_DRV_ERR_STR_set(err, "No data read for CMD_ID = 0x%02x at (0xFF, 0x%02x)", cmd, r);
            return -1;
        }
        TC_LOG_INFO("Successfully read %d byte data for (oxFF, 0x%02x)", size, r);
        // Two-byte elements are swapped so that they match the big-endian header: 34 12 becomes 12
        // 34. An odd size is left as it came.
        if (elem == 2 && size % 2 == 0) {
            TC_LOG_INFO("Replace data from host (little) to network (big) endian");
            for (int i = 0; i + 1 < size; i += 2) {
                uint8_t t = buf[i];
                buf[i] = buf[i + 1];
                buf[i + 1] = t;
            }
        }
        // A row is the chip's size cut at the row's place: the chip cannot write past the block.
        uint32_t take = static_cast<uint32_t>(size) < rowBytes ? static_cast<uint32_t>(size) : rowBytes;
        // With 52-byte rows, row 13 starts at 676 and ends with byte 727, the last of the block.
        memcpy(data + r * rowBytes, buf, take);
    }
    return touch_mlfs_pack_rsp_data(rows, cols, elem, data, out, room, packed, err);
}

// Types 0, 1 and 2 each give one packed block; 0xFF gives all three back to back in table order:
// 734 + 734 + 370 = 1838 bytes. *length is set on success alone, and any block that fails ends the
// call.
static int MLFS_read_raw_data(uint8_t type, uint16_t* length, uint8_t data[TC_UTIL_TOUCH_RAW_MAX],
                              TC_UTIL_TOUCH_ERR_T* err) {
    if (!gSelfTest) {
        TC_CMN_DRV_ERR_STR_set(err, "Please enter self test mode before this test.");
        return 10;
    }
    static const struct {
        uint8_t type, cmd, elem;
    } kTypes[] = {{0, 0x44, 2}, {1, 0x42, 2}, {2, 0x46, 1}};
    uint32_t pos = 0;
    bool any = false;
    for (const auto& t : kTypes) {
        if (type != 0xFF && type != t.type) continue;
        any = true;
        uint32_t packed = 0;
        // Each block gets the room the earlier ones left, so the packing step can refuse one that
        // would pass the end of data.
        if (MLFS_collect_raw_data(t.cmd, MLFS_ROWS, MLFS_COLS, t.elem, data + pos, TC_UTIL_TOUCH_RAW_MAX - pos,
                                  &packed, err) != 0)
            return 10;
        pos += packed;
    }
    if (!any) {
        TC_CMN_DRV_ERR_STR_set(err, "The data type 0x%02x is not supported", type);
        return 10;
    }
    if (type == 0xFF) TC_LOG_INFO("read_all_data has %d byte data returned", static_cast<int>(pos));
    *length = static_cast<uint16_t>(pos);
    TC_LOG_INFO("Read touchscreen sensor data successful for type = 0x%02x", type);
    return 0;
}

int MLFS_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gFound) {
        uint8_t bus = 0xFF;
        uint16_t addr = 0xFFFF;
        if (!TC_UTIL_TOUCH_i2c_probe(MLFS_DRIVER, &bus, &addr, err)) return 0;
        gBus = bus;
        gAddr = addr;
        gFound = 1;
        TC_LOG_INFO("MELFAS driver init done");
        // A version that cannot be read does not fail the probe; the bytes are for the log and
        // gVersion.
        if (readReg(0xF0, gVersion, 6, err) == 0) {
            TC_LOG_INFO("Read 6-byte HW_SW control version data");
            TC_LOG_INFO("Touch Screen FW version is %02x", gVersion[3]);
        }
    }
    ops->read_position = MLFS_read_position;
    ops->read_pressure = MLFS_read_pressure;
    ops->set_self_test_mode = MLFS_set_self_test_mode;
    ops->reset_ts_ic = MLFS_reset_ts_ic;
    ops->read_version = MLFS_read_version;
    ops->read_raw_data = MLFS_read_raw_data;
    return 1;
}
