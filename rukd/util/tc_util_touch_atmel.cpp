/*
 * Operates a touch controller bound to the atmel_mxt_ts driver by mixing direct I2C transfers with
 * the driver's sysfs files. The probe stores the bus, the address and the driver's original
 * interrupt state, which everything else depends on. Operations that address chip objects first
 * build a table mapping object types to addresses, and go through it for reads and writes. The
 * chip keeps an address pointer between transfers, so code reading messages must point it back at
 * T5 first. The state, including the current error slot, is shared and not locked here, so
 * operations must run one at a time.
 */
#include "tc_util_touch_atmel.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../drivers/tc_run_program.h"
#include "../engine/tc_log.h"
#include "tc_util_sensor_hub.h"

#define ATMEL_DRIVER "atmel_mxt_ts"
#define ATMEL_SYSFS "/sys/bus/i2c/drivers/"
#define ATMEL_T5 5
#define ATMEL_T6 6
#define ATMEL_T7 7
#define ATMEL_T15 15
#define ATMEL_T25 25
#define ATMEL_T37 37
#define ATMEL_T100 100
// Byte offsets inside T6 and T100, added to the object's start address by the read and write
// helpers.
#define ATMEL_T6_RESET 0
#define ATMEL_T6_DIAG 5
#define ATMEL_T100_NUMTCH 6
// Limit for one diagnostic set: 4000 bytes are 2000 channels of two bytes. The reference and delta
// sets together then give 4000 values, exactly what the response array holds.
#define ATMEL_MAX_DIAG_BYTES 4000
#define ATMEL_RAW_PAGE 112
// Longest T25 message; it also sizes the buffer in ATMEL_write_obj and so caps every object write.
#define ATMEL_T25_MSG_MAX 255

static int gInit = 0;
static uint8_t gBus = 0xFF;
static uint16_t gAddr = 0xFFFF;
// Interrupt state found by the probe: 1 enabled, 0 disabled, -1 not read yet. ATMEL_set_irq uses
// it to avoid enabling an interrupt that was off to begin with.
static signed char gIrqSaved = -1;
static char gDriverName[32] = "";
// Error slot of the operation now running. Each entry point stores its caller's slot here before
// calling a helper, because the helpers have no slot parameter of their own.
static TC_UTIL_TOUCH_ERR_T* gErr = nullptr;

// Set once the chip header is in gInfo. It survives freeObjTbl, so a table rebuilt after a reset
// uses the cached header, including its object count.
static int gInfoRead = 0;
static ATMEL_INFO_T gInfo;
// Heap array of gInfo.num_objects entries. Null means not built, and a failed build returns it to
// null.
static ATMEL_OBJ_T* gObjTbl = nullptr;
// Sizes taken from T100. They are separate from the matrix sizes in gInfo: the raw data reply uses
// these, the sensor data reply uses those in gInfo.
static uint8_t gXSize = 0, gYSize = 0;
static uint16_t gXRange = 1023, gYRange = 1023;
// Input node descriptor, opened by the first position request and kept open for the following
// ones.
static int gTouchFd = -1;

static void msleep(int ms) { TC_UTIL_sleep_ms(static_cast<unsigned>(ms)); }

// Builds the path of a driver attribute from the stored bus and address, so both must be set
// first. Bus 2 and address 0x4a with "reset" give /sys/bus/i2c/drivers/atmel_mxt_ts/2-004a/reset.
static void sysfsPath(char* out, size_t n, const char* attr) {
    snprintf(out, n, "%s%s/%d-%04x/%s", ATMEL_SYSFS, ATMEL_DRIVER, gBus, gAddr, attr);
}

// Does an optional write and then an optional read as two separate transfers, with 10 ms between
// them. A write starts with the chip address and so moves the chip's pointer; a call with wlen 0
// reads from wherever the pointer was left.
static int ATMEL_i2c_xfer(uint16_t wlen, const uint8_t* wbuf, uint16_t rlen, uint8_t* rbuf) {
    int r = 0, status = 0;
    if (wlen) {
        r = TC_CMN_DRV_RDWR_I2C_write(gBus, gAddr, wlen, wbuf, &status);
        msleep(10);
    }
    // After a failed write the pointer is not where the caller wants it, so the read is skipped.
    if (r == 0 && status == 0 && rlen) {
        r = TC_CMN_DRV_RDWR_I2C_read(gBus, gAddr, rlen, rbuf, &status);
        if (r == 0 && status == 0) TC_LOG_INFO("read data dump %d byte: %s", rlen, TC_UTIL_TOUCH_hex(rbuf, rlen).c_str());
    }
    if (r || status) {
        TC_CMN_DRV_ERR_STR_set(gErr, "I2c operation failed, err = %d, status = %d", r, status);
        return -1;
    }
    return 0;
}

// Gives the table index of the first object of this type, or -1 with an error text. A table that
// has not been built gives the same answer as a type the chip lacks.
static int get_obj_tbl_index(uint8_t type) {
    if (gObjTbl) {
        for (int i = 0; i < gInfo.num_objects; ++i) {
            if (gObjTbl[i].type == type) {
                TC_LOG_INFO("found element type T%d at index %d", type, i);
                return i;
            }
        }
    }
    TC_CMN_DRV_ERR_STR_set(gErr, "Failed to get_obj_tbl_index for T%d", type);
    return -1;
}

// Computes the first report id of an object. Ids start at 1 and are handed out in table order,
// each object taking instances times report_ids. With one object of 1 x 1 and one of 2 x 3 before
// it, the object starts at 1 + 1 + 6 = 8. The count given back is per instance.
int ATMEL_get_report_id(uint8_t type, uint8_t* count) {
    int idx = get_obj_tbl_index(type);
    if (idx < 0) return -1;
    int id = 1;
    for (int i = 0; i < idx; ++i) id += gObjTbl[i].instances * gObjTbl[i].report_ids;
    if (count) *count = gObjTbl[idx].report_ids;
    TC_LOG_INFO("report_ids = %d", id);
    return id;
}

// Writes the object's address, low byte first, followed by the data. Start address 0x0123 with
// offset 5 sends 28 01 and then the data. A length of 0 sends the address alone, which only moves
// the chip's pointer.
static int ATMEL_write_obj(uint8_t type, uint16_t offset, uint16_t len, const uint8_t* data) {
    int idx = get_obj_tbl_index(type);
    if (idx < 0) return -1;
    uint8_t buf[2 + ATMEL_T25_MSG_MAX];
    // The buffer holds two address bytes and 255 data bytes; anything longer is refused before the
    // copy.
    if (len > sizeof buf - 2) return -1;
    uint16_t addr = static_cast<uint16_t>(gObjTbl[idx].start_addr + offset);
    buf[0] = static_cast<uint8_t>(addr);
    buf[1] = static_cast<uint8_t>(addr >> 8);
    if (len) memcpy(buf + 2, data, len);
    return ATMEL_i2c_xfer(static_cast<uint16_t>(2 + len), buf, 0, nullptr);
}

// Leaves the chip's pointer at T5, so that reads sent without an address fetch messages. Needed
// after any access to another object and before message reads.
static int ATMEL_point_to_msg(void) { return ATMEL_write_obj(ATMEL_T5, 0, 0, nullptr); }

// Moves the pointer to the object and reads from there. The pointer no longer stands at T5
// afterwards, so a caller that wants messages next must call ATMEL_point_to_msg.
static int ATMEL_read_obj(uint8_t type, uint16_t offset, uint16_t len, uint8_t* out) {
    if (ATMEL_write_obj(type, offset, 0, nullptr) != 0) return -1;
    return ATMEL_i2c_xfer(0, nullptr, len, out);
}

// Switches the driver's interrupt through its drv_irq file. Switching off is written whatever the
// saved state, while switching on is skipped with success when the interrupt was off at probe
// time, so an off and on pair restores the original state. A nonzero wait adds 50 ms after the
// write.
static int ATMEL_set_irq(int on, int wait) {
    TC_LOG_INFO("Saved irq state is %d", gIrqSaved);
    if (on && gIrqSaved == 0) {
        TC_LOG_INFO("Will not turn on irq if it was disabled originally.");
        return 0;
    }
    if (strcmp(gDriverName, ATMEL_DRIVER) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "%s is not a known touch driver ", gDriverName);
        return -1;
    }
    char path[128];
    sysfsPath(path, sizeof path, "drv_irq");
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(gErr, "open irq enable file failed = %d, errno = %d %s", fd, e, strerror(e));
        return -1;
    }
    char c = on ? '1' : '0';
    ssize_t w = devio_write(fd, &c, 1);
    // Kept before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (w != 1) {
        TC_CMN_DRV_ERR_STR_set(gErr, "write irq enable file failed = %d, errno = %d %s", static_cast<int>(w), e,
                               strerror(e));
        return -1;
    }
    TC_LOG_INFO("Successfully wrote %c to touch drv_irq file", c);
    if (wait) msleep(50);
    return 0;
}

static int Get_dev_info(void) {
    if (gInfoRead) {
        TC_LOG_INFO("Get_dev_info: already done.");
        return 0;
    }
    // The seven header bytes lie at chip address 0, and the object table follows them at address
    // 7.
    const uint8_t addr[2] = {0, 0};
    uint8_t b[7];
    if (ATMEL_i2c_xfer(2, addr, 7, b) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "ERROR: Get_dev_info: Failed to get dev info.");
        return -1;
    }
    gInfo = ATMEL_INFO_T{b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
    TC_LOG_INFO("Family_ID = 0x%02x, Variant_ID = 0x%02x", gInfo.family_id, gInfo.variant_id);
    TC_LOG_INFO("Version = 0x%02x, Build = 0x%02x", gInfo.version, gInfo.build);
    TC_LOG_INFO("Matrix_X_Size = 0x%02x, Matrix_Y_Size = 0x%02x", gInfo.matrix_x_size, gInfo.matrix_y_size);
    TC_LOG_INFO("Number of Object Table Elements = 0x%02x (%d)", gInfo.num_objects, gInfo.num_objects);
    gInfoRead = 1;
    return 0;
}

static void freeObjTbl(void) {
    free(gObjTbl);
    gObjTbl = nullptr;
}

// Reads the header and then one 6-byte entry for each object, and finally takes the matrix size
// from T100. Call it with the interrupt off and no table present. Each failure after the
// allocation frees the table, because Build_obj_tbl takes a non-null pointer as a finished table.
static int buildTable(void) {
    if (Get_dev_info() != 0) return -1;
    // At least one element is requested, since calloc may return null for a count of 0 and that
    // would look like lack of memory.
    gObjTbl = static_cast<ATMEL_OBJ_T*>(calloc(gInfo.num_objects ? gInfo.num_objects : 1, sizeof(ATMEL_OBJ_T)));
    if (!gObjTbl) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to allocate memory for objective table");
        return -1;
    }
    for (int i = 0; i < gInfo.num_objects; ++i) {
        // Entries follow the 7-byte header without gaps: entry 2 is at 7 + 12 = 19, sent as 13 00.
        uint16_t a = static_cast<uint16_t>(7 + 6 * i);
        const uint8_t addr[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
        uint8_t e[6];
        if (ATMEL_i2c_xfer(2, addr, 6, e) != 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "reading element %d for obj table failed", i);
            freeObjTbl();
            return -1;
        }
        // The start address arrives low byte first. Size and instance count are stored on the chip
        // as one less than their real value, so a size byte of 0x81 means 130 bytes and an
        // instance byte of 0 means one instance.
        gObjTbl[i] = ATMEL_OBJ_T{e[0], static_cast<uint16_t>(e[1] | e[2] << 8), static_cast<uint16_t>(e[3] + 1),
                                 static_cast<uint16_t>(e[4] + 1), e[5]};
    }
    TC_LOG_INFO("Object Table built!");
    TC_LOG_INFO("Index,  Type,  Start_Addr,  Size,  Instances,  NumberOfRepIDsPerInstance");
    for (int i = 0; i < gInfo.num_objects; ++i) {
        const ATMEL_OBJ_T& o = gObjTbl[i];
        TC_LOG_INFO(" %02d,  T%02d (0x%02x),    0x%04x,   0x%02x,    0x%02x,   0x%02x", i, o.type, o.type,
                    o.start_addr, o.size, o.instances, o.report_ids);
    }
    // T100 is required: if it is missing from the table or cannot be read, the whole build fails.
    // 25 bytes are enough to reach offset 20.
    uint8_t t100[25];
    if (ATMEL_read_obj(ATMEL_T100, 0, sizeof t100, t100) != 0) {
        freeObjTbl();
        return -1;
    }
    gXSize = t100[9];
    gYSize = t100[20];
    TC_LOG_INFO("MULTI_TOUCH: actual x_size = 0x%02x (%d), y_size = 0x%02x (%d)", gXSize, gXSize, gYSize, gYSize);
    return 0;
}

// Builds the table once; later calls return at once until ATMEL_reset_ts_ic frees it. When it does
// build, it ends by switching the interrupt back on, so callers needing it off must do that after
// this call.
static int Build_obj_tbl(void) {
    if (gObjTbl) {
        TC_LOG_INFO("object table built already");
        return 0;
    }
    // With the interrupt off, transfers the driver makes in response to it cannot move the chip's
    // pointer between the address writes and reads of the build.
    if (ATMEL_set_irq(0, 1) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Build_obj_tbl: Failed to disable the interrupt");
        return -1;
    }
    int r = buildTable();
    // Runs after a failed build too, so the interrupt does not stay off.
    if (ATMEL_set_irq(1, 1) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Build_obj_tbl: Failed to enable the interrupt");
        r = -1;
    }
    return r;
}

// Refreshes the coordinate ranges from T100, low byte first: FF 03 gives 0x03FF = 1023. A failed
// read is not passed on; both ranges fall back to 1023. It leaves the chip's pointer at T100.
static void ATMEL_read_touch_range(void) {
    uint8_t b[32];
    if (ATMEL_read_obj(ATMEL_T100, 0, sizeof b, b) != 0) {
        gXRange = gYRange = 1023;
        return;
    }
    gXRange = static_cast<uint16_t>(b[13] | b[14] << 8);
    gYRange = static_cast<uint16_t>(b[24] | b[25] << 8);
    TC_LOG_INFO("MULTI_TOUCH: X_Range = 0x%04x (%d), Y_Range = 0x%04x (%d)", gXRange, gXRange, gYRange, gYRange);
}

// 0 with *touched and *key set, -1 on a failure.
static int ATMEL_is_touched(int* touched, int* key) {
    *touched = 0;
    *key = 0;
    // Both ids are looked up before the interrupt goes off, so a missing object can return without
    // anything to undo. The controller must have T15 as well as T100.
    int keyId = ATMEL_get_report_id(ATMEL_T15, nullptr);
    uint8_t mtCount = 0;
    int mtId = ATMEL_get_report_id(ATMEL_T100, &mtCount);
    if (keyId < 0 || mtId < 0) return -1;
    TC_LOG_INFO("key array report_id = %d, multi touch = %d", keyId, mtId);
    if (ATMEL_set_irq(0, 0) != 0) return -1;
    uint8_t m[2];
    // No address is sent, so this takes the first two bytes of a message only because
    // ATMEL_read_position pointed the chip at T5.
    int r = ATMEL_i2c_xfer(0, nullptr, 2, m);
    if (r == 0) {
        TC_LOG_INFO("report id = 0x%x, touch status = 0x%x", m[0], m[1]);
        // The top status bit alone decides whether there is a touch, whichever object sent the
        // message. The report id only decides whether it came from the key array.
        if (m[1] & 0x80) {
            TC_LOG_INFO("Detect status bit set, there is a touched event");
            *touched = 1;
        }
        if (m[0] == keyId) {
            TC_LOG_INFO("touched event is from key array");
            *key = 1;
        } else if ((m[0] < mtId || m[0] >= mtId + mtCount) && m[0] != 0xFF) {
            TC_LOG_INFO("report id don't match");
        }
    }
    // The interrupt comes back on even when the read failed, and a failure here fails the whole
    // check.
    if (ATMEL_set_irq(1, 0) != 0) r = -1;
    return r;
}

// Converts raw coordinates to display pixels, multiplying in 32 bits before dividing. With a range
// of 4095 and 1080 pixels, 2048 becomes 2211840 / 4095 = 540. A range of 0 gives 0 instead of a
// division by zero.
static int scaleToScreen(uint16_t* x, uint16_t* y) {
    TC_LOG_INFO("raw xpos = %d, ypos = %d", *x, *y);
    int fd = devio_open("/dev/graphics/fb0", O_RDWR);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(gErr, "failed to open disp dev = %d, errno = %d %s", fd, e, strerror(e));
        return -1;
    }
    struct fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    int r = devio_ioctl(fd, FBIOGET_VSCREENINFO, &var);
    // Saved before the close so that the text below reports the ioctl's error.
    int e = errno;
    devio_close(fd);
    if (r < 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "failed to get disp resolution, errno = %d %s", e, strerror(e));
        return -1;
    }
    TC_LOG_INFO("screen resolution x = %d, y = %d", var.xres, var.yres);
    TC_LOG_INFO("touch x_range = %d, y_range = %d", gXRange, gYRange);
    *x = static_cast<uint16_t>(gXRange ? static_cast<uint32_t>(*x) * var.xres / gXRange : 0);
    *y = static_cast<uint16_t>(gYRange ? static_cast<uint32_t>(*y) * var.yres / gYRange : 0);
    TC_LOG_INFO("xpos = %d, ypos = %d", *x, *y);
    return 0;
}

// Waits for a touch and returns its position: 0 on success, 6 for no touch, 2 for a failure. The
// coordinates come from the kernel's input node, while the chip itself is asked whether the screen
// is touched and whether a softkey was hit. Type 1 scales the result to the display, other types
// give raw values. *x and *y are written only on success.
static int ATMEL_read_position(uint8_t type, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (Build_obj_tbl() != 0) return 2;
    ATMEL_read_touch_range();
    // Must come after the range read, which left the pointer at T100; ATMEL_is_touched reads
    // messages without sending an address.
    if (ATMEL_point_to_msg() != 0) return 2;
    if (gTouchFd < 0) {
        gTouchFd = TC_UTIL_INPUT_get_touch_device(gDriverName);
        if (gTouchFd < 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "failed to open touch screen devices");
            return 2;
        }
    }
    // index counts the absolute-axis events and valid those carrying X or Y, so their difference
    // is the number of other axis events seen.
    int index = 0, valid = 0, haveX = 0, haveY = 0, status = -1;
    uint16_t px = 0, py = 0;
    while (status < 0) {
        struct pollfd p = {gTouchFd, POLLIN, 0};
        int n = devio_poll(&p, 1, 500);
        if (n > 0) {
            struct input_event ev;
            ssize_t got = devio_read(gTouchFd, &ev, sizeof ev);
            if (got != static_cast<ssize_t>(sizeof ev)) {
                TC_CMN_DRV_ERR_STR_set(gErr, "Wrong bytes read = %d", static_cast<int>(got));
                return 2;
            }
            if (ev.type != EV_ABS) {
                TC_LOG_INFO("Wrong EV type = %x", ev.type);
                continue;
            }
            if (ev.code == ABS_MT_POSITION_X) {
                px = static_cast<uint16_t>(ev.value);
                haveX = 1;
                ++valid;
            } else if (ev.code == ABS_MT_POSITION_Y) {
                py = static_cast<uint16_t>(ev.value);
                haveY = 1;
                ++valid;
            } else {
                TC_LOG_INFO("Neither x nor y, code = 0x%x", ev.code);
            }
            ++index;
            // A position is examined once at least two other axis events have come and X is known.
            // For tracking id, X, Y, pressure the difference runs 1, 1, 1, 2, so the check happens
            // at the fourth event. If Y is still missing, the loop reads on.
            if (index - valid > 1 && haveX) {
                if (!haveY) continue;
                TC_LOG_INFO("index = %d, valid count = %d", index, valid);
                int touched = 0, key = 0;
                if (ATMEL_is_touched(&touched, &key) != 0) {
                    TC_CMN_DRV_ERR_STR_set(gErr, "is touched function returned error");
                    return 2;
                }
                if (!touched) {
                    TC_LOG_INFO("touch screen is not touched");
                    return 6;
                }
                if (key) {
                    // A softkey: wait for the next touch with its own coordinates.
                    index = valid = haveX = haveY = 0;
                    continue;
                }
                TC_LOG_INFO("touch not a softkey event");
                status = 0;
            }
        } else if (n == 0) {
            // A finger held still may send no new events, so after 500 ms of silence the chip is
            // asked directly and the last coordinates received are used.
            int touched = 0, key = 0;
            if (ATMEL_is_touched(&touched, &key) != 0) return 2;
            // A touch whose coordinates never reached the input node (it came before the node was
            // opened) has no position to answer: no touch rather than a made-up (0, 0).
            if (!touched || !haveX || !haveY) {
                TC_LOG_INFO("poll timed out waiting for event %s ", strerror(ETIMEDOUT));
                return 6;
            }
            TC_LOG_INFO("x = %d, y = %d", px, py);
            status = 0;
        } else {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(gErr, "poll error %s ", strerror(e));
            return 2;
        }
    }
    // Scaling comes after the loop, so both ways of finding a touch pass through it.
    if (type == 1 && scaleToScreen(&px, &py) != 0) return 2;
    *x = px;
    *y = py;
    return 0;
}

// Free-running acquisition: the chip never sleeps while the station reads it.
static int freeRun(void) {
    const uint8_t v[2] = {0xFF, 0xFF};
    return ATMEL_write_obj(ATMEL_T7, 0, 2, v);
}

// Reads one diagnostic set page by page from T37 into its half of the response; returns 0 or 7. A
// page is a 2-byte header, mode and page number, followed by data. With 600 channels and a T37
// size of 130, 1200 bytes are read as nine pages of 128 and a last one of 48.
static int ATMEL_read_diag_data(uint8_t mode, uint16_t t37Size, uint32_t channels, uint16_t t37Addr,
                                TC_UTIL_TOUCH_SENS_RSP_T* rsp) {
    uint32_t total = 2 * channels;
    if (total > ATMEL_MAX_DIAG_BYTES) {
        TC_CMN_DRV_ERR_STR_set(gErr, "number of bytes to read %d is greater than max of %d", static_cast<int>(total),
                               ATMEL_MAX_DIAG_BYTES);
        return 7;
    }
    // A page needs its 2-byte header and at least one value pair.
    if (t37Size < 3) {
        TC_CMN_DRV_ERR_STR_set(gErr, "T37 size %d is too small for a diagnostic page", t37Size);
        return 7;
    }
    // This write to T6 selects the data that T37 will show, starting with page 0.
    if (ATMEL_write_obj(ATMEL_T6, ATMEL_T6_DIAG, 1, &mode) != 0) return 7;
    uint8_t bytes[ATMEL_MAX_DIAG_BYTES];
    uint32_t have = 0;
    uint16_t per = static_cast<uint16_t>(t37Size - 2);
    const uint8_t hdrAddr[2] = {static_cast<uint8_t>(t37Addr), static_cast<uint8_t>(t37Addr >> 8)};
    const uint16_t dataAddr = static_cast<uint16_t>(t37Addr + 2);
    const uint8_t datAddr[2] = {static_cast<uint8_t>(dataAddr), static_cast<uint8_t>(dataAddr >> 8)};
    for (unsigned page = 0; have < total; ++page) {
        int ok = 0;
        // The chip needs time to fill a page, so the header is read up to 20 times, 20 ms apart. A
        // failed transfer ends the attempts at once.
        for (int i = 0; i < 20 && !ok; ++i) {
            msleep(20);
            uint8_t h[2];
            if (ATMEL_i2c_xfer(2, hdrAddr, 2, h) != 0) break;
            TC_LOG_INFO("mode = 0x%02x, page index = 0x%02x", h[0], h[1]);
            // Both header bytes must match before the data is taken; otherwise T37 still holds the
            // previous page or the previous mode.
            if (h[0] == mode && h[1] == static_cast<uint8_t>(page)) {
                TC_LOG_INFO("got expected data");
                ok = 1;
            } else {
                TC_LOG_INFO("debug data not updated, read again");
            }
        }
        if (!ok) {
            TC_CMN_DRV_ERR_STR_set(gErr, "failed to grab debug data");
            return 7;
        }
        // The last page is read only as far as needed, which keeps the copy inside the total
        // checked at the start.
        uint32_t n = total - have < per ? total - have : per;
        if (ATMEL_i2c_xfer(2, datAddr, static_cast<uint16_t>(n), bytes + have) != 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "failed to grab debug data");
            return 7;
        }
        have += n;
        // The next page is requested only while data is still due.
        if (have < total) {
            const uint8_t up = 0x01;
            if (ATMEL_write_obj(ATMEL_T6, ATMEL_T6_DIAG, 1, &up) != 0) {
                TC_CMN_DRV_ERR_STR_set(gErr, "set diag page up failed");
                return 7;
            }
        }
    }
    // Mode 0x11 fills the first half of the values and the other mode the second half, so the two
    // calls do not overwrite each other.
    uint32_t base = mode == 0x11 ? 0 : channels;
    // Values arrive high byte first: 12 34 becomes 0x12 * 256 + 0x34 = 4660.
    for (uint32_t i = 0; i < channels; ++i)
        rsp->data.atmel.values[base + i] = static_cast<uint16_t>(bytes[2 * i] * 256 + bytes[2 * i + 1]);
    return 0;
}

// Returns the reference values followed by the delta values of all channels. The result is 0 on
// success, 7 when the data could not be read and 10 when the chip's pointer or the interrupt could
// not be put back afterwards.
static int ATMEL_read_sensor_data(TC_UTIL_TOUCH_SENS_RSP_T* rsp, TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    rsp->format = 1;
    // The order matters: Build_obj_tbl may end by switching the interrupt on, so it is switched
    // off only after that.
    if (Build_obj_tbl() != 0 || ATMEL_set_irq(0, 1) != 0) return 7;
    int status = 7;
    int idx = -1;
    if (freeRun() == 0 && (idx = get_obj_tbl_index(ATMEL_T37)) >= 0) {
        const ATMEL_OBJ_T& t37 = gObjTbl[idx];
        TC_LOG_INFO("Diag Debug Obj index %d, type T%d", idx, t37.type);
        TC_LOG_INFO("start_pos_addr 0x%04x, page_size %d", t37.start_addr, t37.size);
        uint32_t channels = static_cast<uint32_t>(gInfo.matrix_x_size) * gInfo.matrix_y_size;
        TC_LOG_INFO("number of channels = %d", static_cast<int>(channels));
        if (2 * channels > ATMEL_MAX_DIAG_BYTES) {
            TC_CMN_DRV_ERR_STR_set(gErr, "number of channels %d is greater than max of %d", static_cast<int>(channels),
                                   ATMEL_MAX_DIAG_BYTES);
        } else if (channels) {
            // The length is in bytes: two sets of two bytes for each channel, so 600 channels give
            // 2400. At the limit of 2000 channels it is 8000.
            rsp->data.atmel.length = static_cast<uint16_t>(4 * channels);
            TC_LOG_INFO("sens_rsp data len = %d", rsp->data.atmel.length);
            TC_LOG_INFO("Retreive sensitivity reference data");
            status = ATMEL_read_diag_data(0x11, t37.size, channels, t37.start_addr, rsp);
            if (status == 0) {
                TC_LOG_INFO("Retreive sensitivity delta data");
                status = ATMEL_read_diag_data(0x10, t37.size, channels, t37.start_addr, rsp);
            }
            // If either set fails the length goes back to 0, so a half-filled array is not
            // announced as data.
            if (status != 0) rsp->data.atmel.length = 0;
        }
    }
    // Reached on success and failure alike once the interrupt is off. A failure to restore
    // replaces the earlier status with 10.
    if (ATMEL_point_to_msg() != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "reset touch pointer failed");
        status = 10;
    }
    if (ATMEL_set_irq(1, 1) != 0) status = 10;
    return status;
}

// Starts a self test through T25, waits for it to finish and looks for its result message. Returns
// 0 for a pass, 11 for a reported failure and 10 when the test could not be run or gave no
// message. Only with 11 are result and result_len written. The object table must be built
// beforehand.
static int ATMEL_run_self_test(uint8_t code, uint8_t count, const TC_UTIL_TOUCH_SIG_LIMIT_T* limits,
                               uint32_t* result_len, uint8_t* result) {
    uint8_t msg[ATMEL_T25_MSG_MAX];
    uint32_t len = 2;
    msg[0] = 0x03;
    msg[1] = code;
    int bad = 0;
    // Only these two codes carry limits. Any other code is sent as the two leading bytes alone.
    if (code == 0x17 || code == 0xFE) {
        if (limits && limits[0].format == 1) {
            // A raw block is copied as it stands, and a null pointer counts as no data. With two
            // bytes already used, 253 bytes is the most that fits.
            uint32_t n = limits[0].raw ? limits[0].raw_len : 0;
            if (len + n > sizeof msg) {
                TC_CMN_DRV_ERR_STR_set(gErr, "limit data of %d bytes does not fit the %d-byte self test message",
                                       static_cast<int>(n), ATMEL_T25_MSG_MAX);
                return 10;
            }
            if (n) memcpy(msg + len, limits[0].raw, n);
            len += n;
        } else if (limits) {
            // Each object needs four bytes: 63 objects make 2 + 252 = 254 and fit, 64 make 258 and
            // are refused.
            if (len + 4u * count > sizeof msg) {
                TC_CMN_DRV_ERR_STR_set(gErr, "limit data of %d bytes does not fit the %d-byte self test message",
                                       4 * count, ATMEL_T25_MSG_MAX);
                return 10;
            }
            for (uint8_t i = 0; i < count && !bad; ++i) {
                if (limits[i].upper < limits[i].lower) {
                    TC_CMN_DRV_ERR_STR_set(gErr, "high limit of 0x%x cannot be higher than low limit of 0x%x",
                                           limits[i].upper, limits[i].lower);
                    bad = 1;
                    break;
                }
                // Each limit goes out low byte first, upper before lower: 0x1388 and 0x0BB8 are
                // sent as 88 13 B8 0B.
                msg[len++] = static_cast<uint8_t>(limits[i].upper);
                msg[len++] = static_cast<uint8_t>(limits[i].upper >> 8);
                msg[len++] = static_cast<uint8_t>(limits[i].lower);
                msg[len++] = static_cast<uint8_t>(limits[i].lower >> 8);
            }
        }
    }
    int ok = 0;
    if (!bad && ATMEL_write_obj(ATMEL_T25, 0, static_cast<uint16_t>(len), msg) == 0) {
        for (int i = 0; i < 20 && !ok; ++i) {
            msleep(20);
            uint8_t st[2];
            // No address is sent, so the read starts at T25, where the write above put the
            // pointer. The second byte is the place of the test code, and a zero there is taken as
            // completion.
            if (ATMEL_i2c_xfer(0, nullptr, 2, st) != 0) {
                TC_LOG_INFO("i2c_write_read failed");
                break;
            }
            if (st[1] == 0) {
                TC_LOG_INFO("self test is completed");
                ok = 1;
            }
        }
    }
    msleep(300);
    if (!ok) return 10;
    // The result comes as a message, so the pointer has to leave T25 for T5 before the reads
    // below.
    if (ATMEL_point_to_msg() != 0) return 10;
    int id = ATMEL_get_report_id(ATMEL_T25, nullptr);
    if (id < 0) return 10;
    for (int i = 0; i < 30; ++i) {
        msleep(20);
        uint8_t m[8];
        if (ATMEL_i2c_xfer(0, nullptr, sizeof m, m) != 0) return 10;
        // Messages of other objects may come first. They are skipped, but each one uses up one of
        // the 30 tries.
        if (m[0] != id) continue;
        if (m[1] == 0xFE) {
            TC_LOG_INFO("self test passed");
            return 0;
        }
        // Copies the byte after the report id and the five that follow, so result[0] is the status
        // that was not 0xFE.
        memcpy(result, m + 1, 6);
        *result_len = 6;
        TC_LOG_INFO("vendor err data = %s", TC_UTIL_TOUCH_hex(m + 1, 6).c_str());
        return 11;
    }
    TC_CMN_DRV_ERR_STR_set(gErr, "no self test message from T%d", ATMEL_T25);
    return 10;
}

// Runs a test that needs no limits: type 2 selects code 0x01 and type 3 code 0x12. Other types are
// refused before any access to the chip.
static int ATMEL_self_test(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                           TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    uint8_t code;
    if (type == 2) {
        code = 0x01;
    } else if (type == 3) {
        code = 0x12;
    } else {
        TC_CMN_DRV_ERR_STR_set(gErr, "This test is not supported by ATMEL touch driver");
        return 10;
    }
    if (Build_obj_tbl() != 0) return 10;
    return ATMEL_run_self_test(code, 0, nullptr, result_len, result);
}

// Runs the limit test with the caller's limits. The format of the first entry decides how they are
// all read: 1 means one raw block held in that entry, anything else a pair in each of the count
// entries.
static int ATMEL_sig_limit_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                                     uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (Build_obj_tbl() != 0) return 10;
    return ATMEL_run_self_test(0x17, count, limits, result_len, result);
}

static int ATMEL_exe_all_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                                   uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (Build_obj_tbl() != 0) return 10;
    return ATMEL_run_self_test(0xFE, count, limits, result_len, result);
}

// Mode 1 prepares the chip for tests and leaves the driver's interrupt off after returning. Any
// other mode points the chip back at its messages and restores the interrupt, so a call with mode
// 1 has to be followed by one with another mode.
static int ATMEL_set_self_test_mode(uint8_t mode, TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (mode == 1) {
        if (Build_obj_tbl() != 0 || freeRun() != 0 || ATMEL_set_irq(0, 1) != 0) return 10;
        return 0;
    }
    if (ATMEL_point_to_msg() != 0 || ATMEL_set_irq(1, 1) != 0) return 10;
    return 0;
}

// '1' to a driver file; 0 or -1 with the open or write text.
static int writeOne(const char* path, const char* openText, const char* writeText) {
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(gErr, openText, fd, e, strerror(e));
        return -1;
    }
    ssize_t w = devio_write(fd, "1", 1);
    int e = errno;
    devio_close(fd);
    if (w != 1) {
        TC_CMN_DRV_ERR_STR_set(gErr, writeText, static_cast<int>(w), e, strerror(e));
        return -1;
    }
    return 0;
}

static int hwReset(void) {
    char path[128];
    sysfsPath(path, sizeof path, "reset");
    if (writeOne(path, "open hw reset file failed = %d, errno = %d %s", "write hw reset file failed = %d, errno = %d %s") !=
        0)
        return -1;
    TC_LOG_INFO("successful write to hw reset file");
    return 0;
}

// Resets the chip through the driver's reset file and rebuilds the table, trying up to five times
// because the chip may not answer yet after the first 300 ms. When a build works but pointing to
// T5 fails, the next round finds the table present and repeats only the remaining steps.
static int ATMEL_reset_ts_ic(TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    TC_LOG_INFO("free Obj table in ATMEL_reset_ts_ic");
    // Dropped before the reset: otherwise Build_obj_tbl would take the old table as finished and
    // not read the chip again.
    freeObjTbl();
    if (hwReset() != 0) return 10;
    msleep(300);
    for (int i = 0; i < 5; ++i) {
        msleep(20);
        TC_LOG_INFO("Retry %d to build Obj table after IC reset", i);
        if (Build_obj_tbl() != 0) continue;
        ATMEL_read_touch_range();
        if (ATMEL_point_to_msg() != 0) continue;
        TC_LOG_INFO("Built Obj table after IC reset <%s>", gDriverName);
        return 0;
    }
    return 10;
}

// Text after `key` up to the first '.', when shorter than 15 characters.
static int stateAfter(const char* line, const char* key, char* out, size_t n) {
    const char* p = strstr(line, key);
    if (!p) return 0;
    p += strlen(key);
    // A line end also closes the text, so a state without a final dot is accepted. "Driver state
    // is ACTIVE." gives "ACTIVE".
    size_t len = strcspn(p, ".\r\n");
    // The limit leaves at most 14 characters, which fit the callers' 16-byte buffers with the
    // terminator. A longer text leaves the output unchanged.
    if (len >= 15) {
        TC_LOG_INFO("Drv state string %s is not expected", p);
        return 0;
    }
    snprintf(out, n, "%.*s", static_cast<int>(len), p);
    return 1;
}

// Judges from the driver's drv_stat file whether a firmware download is finished: 0 for finished,
// 1 for in progress, 2 for anything else, including a file that cannot be opened.
static int ATMEL_get_download_status(TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (strcmp(gDriverName, ATMEL_DRIVER) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "%s is not a known touch driver ", gDriverName);
        return 2;
    }
    char path[128];
    sysfsPath(path, sizeof path, "drv_stat");
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(gErr, "open download status failed, errno = %d %s", e, strerror(e));
        return 2;
    }
    char text[512];
    size_t have = 0;
    ssize_t n;
    // Keeps reading until the end of the file, an error or a full buffer, as one read may return
    // only part of the text. One byte is left for the terminator.
    while (have < sizeof text - 1 && (n = devio_read(fd, text + have, sizeof text - 1 - have)) > 0)
        have += static_cast<size_t>(n);
    devio_close(fd);
    text[have] = 0;
    char drv[16] = "", ic[16] = "";
    int haveDrv = 0, haveIc = 0;
    for (char* line = text; *line && !(haveDrv && haveIc);) {
        char* end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        char one[51];
        // Works on a copy of at most 50 characters, so a search cannot run on into the next line.
        snprintf(one, sizeof one, "%.*s", static_cast<int>(len < 50 ? len : 50), line);
        if (strstr(one, "Driver state is ")) {
            // The last term keeps an earlier success when a later line of the same kind cannot be
            // used.
            haveDrv = stateAfter(one, "Driver state is ", drv, sizeof drv) || haveDrv;
        } else if (strstr(one, "IC state is ")) {
            haveIc = stateAfter(one, "IC state is ", ic, sizeof ic) || haveIc;
        }
        // Steps over the newline when there is one. A last line without it ends on the terminator,
        // which stops the loop.
        line += len + (end ? 1 : 0);
    }
    if (haveDrv && haveIc) TC_LOG_INFO("Successfuly got both drv_stat and ic_stat strings");
    // The IC state can veto a good driver state: ACTIVE with ERR_BADAPP fails here, is not in
    // progress either, and ends as 2. A missing IC line leaves an empty string, which vetoes
    // nothing.
    if ((!strcmp(drv, "ACTIVE") || !strcmp(drv, "IDLE")) && strcmp(ic, "ERR_BADAPP") && strcmp(ic, "UNAVAILABLE") &&
        strcmp(ic, "ERR_HWCONFIG")) {
        TC_LOG_INFO("upgrade is completed");
        return 0;
    }
    if (!strcmp(drv, "PROBE") || !strcmp(drv, "REFLASH")) {
        TC_LOG_INFO("upgrade is in progress");
        return 1;
    }
    return 2;
}

// Returns the driver's fw_version text, for type 0 only. The text is copied without a terminator,
// so the caller must go by *length. A failed read is answered as an empty text.
static int ATMEL_read_version(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX],
                              TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (type != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "This type of version 0x%02x is not supported", type);
        return 10;
    }
    char path[128];
    sysfsPath(path, sizeof path, "fw_version");
    TC_LOG_INFO("fw_version file name is %s", path);
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(gErr, "open touch fw_version failed. error = %d(%s)", e, strerror(e));
        return 10;
    }
    char buf[256];
    memset(buf, 0, sizeof buf);
    // At most 255 bytes are read, so the length fits its single byte and the zeroed buffer keeps a
    // terminator for the log line.
    ssize_t n = devio_read(fd, buf, 255);
    devio_close(fd);
    if (n < 0) n = 0;
    size_t len = strnlen(buf, static_cast<size_t>(n));
    memcpy(text, buf, len);
    *length = static_cast<uint8_t>(len);
    TC_LOG_INFO("Read %d-B fw version done: %s", static_cast<int>(len), buf);
    return 0;
}

// Answers type 3 with one diagnostic page rearranged behind a 6-byte header. The header holds the
// Y size, the X size and 2 as pairs with the high byte first. Then follow 2 x Y bytes from page
// offset 2, X bytes from 42 and X bytes from 82. For Y = 20 and X = 18 the length is 6 + 40 + 18 +
// 18 = 82.
static int ATMEL_read_raw_data(uint8_t type, uint16_t* length, uint8_t data[TC_UTIL_TOUCH_RAW_MAX],
                               TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (type != 3) {
        TC_CMN_DRV_ERR_STR_set(gErr, "The data type 0x%02x is not supported", type);
        return 10;
    }
    if (Build_obj_tbl() != 0 || ATMEL_set_irq(0, 1) != 0 || freeRun() != 0) return 10;
    const uint8_t one = 0x01, raw = 0xF8;
    if (ATMEL_write_obj(ATMEL_T6, ATMEL_T6_RESET, 1, &one) != 0) return 10;
    // The reset command needs time to take effect before the next command is written to the same
    // object, and that one again before T37 is read.
    msleep(100);
    if (ATMEL_write_obj(ATMEL_T6, ATMEL_T6_DIAG, 1, &raw) != 0) return 10;
    msleep(100);
    uint8_t page[ATMEL_RAW_PAGE];
    if (ATMEL_read_obj(ATMEL_T37, 0, sizeof page, page) != 0) return 10;
    // Swaps the two bytes of each pair in the page, so 34 12 becomes 12 34 before the parts are
    // copied out.
    for (size_t i = 0; i + 1 < sizeof page; i += 2) {
        uint8_t t = page[i];
        page[i] = page[i + 1];
        page[i + 1] = t;
    }
    // Sizes come from the chip: bytes past the page go out as zeros.
    auto from = [&](uint32_t off) -> uint8_t { return off < sizeof page ? page[off] : 0; };
    uint32_t pos = 0;
    const uint8_t head[6] = {0, gYSize, 0, gXSize, 0, 2};
    memcpy(data, head, sizeof head);
    pos = sizeof head;
    for (uint32_t i = 0; i < 2u * gYSize; ++i) data[pos++] = from(2 + i);
    for (uint32_t i = 0; i < gXSize; ++i) data[pos++] = from(42 + i);
    for (uint32_t i = 0; i < gXSize; ++i) data[pos++] = from(82 + i);
    *length = static_cast<uint16_t>(pos);
    return 0;
}

// Level 0 (low) or 1 (high) of the touch interrupt line; 0 when seen, -1 otherwise.
static int ATMEL_check_irq_state(int level) {
    char path[128];
    sysfsPath(path, sizeof path, "hw_irqstat");
    msleep(50);
    int state = 255;
    for (int i = 0; i < 150; ++i) {
        msleep(10);
        int fd = devio_open(path, O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(gErr, "open hw_irqstat file failed, errno = %d %s", e, strerror(e));
            return -1;
        }
        // One byte more than is read, so the zeroed text stays terminated for the comparisons.
        char text[33];
        memset(text, 0, sizeof text);
        ssize_t n = devio_read(fd, text, 32);
        devio_close(fd);
        if (n == 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "Successfully read 0 byte data from state file <%s>", path);
            return -1;
        }
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "Failed to read data from file <%s>", path);
            return -1;
        }
        if (!strncasecmp(text, "Low", 3)) {
            state = 0;
        } else if (!strncasecmp(text, "High", 4)) {
            state = 1;
        } else {
            TC_LOG_INFO("Invalid irq state");
            state = 255;
        }
        if (state == level) {
            TC_LOG_INFO("Check interrupt state %d successful", level);
            return 0;
        }
    }
    TC_CMN_DRV_ERR_STR_set(gErr, "Failed to check state %d, real state is %d", level, state);
    return -1;
}

// Makes one transfer to the sensor hub instead of the touch chip, asking the probe for its bus and
// address each time. With both lengths given it is a single combined write and read; with both 0
// it is refused.
static int ATMEL_hub_i2c_xfer(uint16_t wlen, const uint8_t* wbuf, uint16_t rlen, uint8_t* rbuf) {
    uint8_t bus = 0;
    uint16_t addr = 0;
    if (!TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr)) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to probe Sensor Hub stm401");
        return -1;
    }
    int r, status = 0;
    if (wlen && rlen) {
        r = TC_CMN_DRV_RDWR_I2C_write_read(bus, addr, wlen, wbuf, rlen, rbuf, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(gErr, "Hub I2C wr_rd failed, err=%d, status=%d", r, status);
    } else if (wlen) {
        r = TC_CMN_DRV_RDWR_I2C_write(bus, addr, wlen, wbuf, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(gErr, "Hub I2C write failed, err = %d, status = %d", r, status);
    } else if (rlen) {
        r = TC_CMN_DRV_RDWR_I2C_read(bus, addr, rlen, rbuf, &status);
        if (r || status) TC_CMN_DRV_ERR_STR_set(gErr, "Hub I2c read failed, err = %d, status = %d", r, status);
    } else {
        TC_CMN_DRV_ERR_STR_set(gErr, "Hub I2c wr_rd gets invalid data length passed in.");
        return -1;
    }
    return (r || status) ? -1 : 0;
}

// Checks the touch interrupt line by having the hub drive it low and then high, while the touch
// driver's hw_irqstat file must show the same level. The hub's driver is stopped for this and the
// touch driver's interrupt is switched off. Returns 0 when both levels were seen, 10 otherwise.
static int interruptLineTest(void) {
    uint8_t bus = 0;
    uint16_t addr = 0;
    if (!TC_UTIL_SENSOR_HUB_probe_stm401(&bus, &addr) || !TC_UTIL_SENSOR_HUB_disable_driver()) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to disable hub driver");
        return 10;
    }
    if (ATMEL_set_irq(0, 1) != 0) return 10;
    int ok = 0, saved = 0;
    uint8_t image[25];
    const uint8_t unlock[2] = {0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK};
    // The register address goes in front of the 24 bytes read from it, so the whole array can
    // later be sent back as one write that restores them.
    image[0] = 0x7E;
    // The unlock is sent before the register block is read or written.
    if (ATMEL_hub_i2c_xfer(2, unlock, 0, nullptr) != 0) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to probe Sensor Hub STM401");
    } else if (ATMEL_hub_i2c_xfer(1, image, 24, image + 1) == 0) {
        saved = 1;
        uint8_t copy[25];
        // Changes are made in a copy, because the image must keep the original values for the
        // restore.
        memcpy(copy, image, sizeof copy);
        // Puts 01 into bits 2 and 3 and leaves the others: 0xFF becomes 0xF7. Bit 1 of byte 22
        // then sets the level, cleared for low and set for high.
        copy[3] = static_cast<uint8_t>((copy[3] & ~0x0C) | 0x04);
        copy[22] = static_cast<uint8_t>(copy[22] & ~0x02);
        if (ATMEL_hub_i2c_xfer(sizeof copy, copy, 0, nullptr) == 0 && ATMEL_check_irq_state(0) == 0) {
            copy[22] = static_cast<uint8_t>(copy[22] | 0x02);
            if (ATMEL_hub_i2c_xfer(sizeof copy, copy, 0, nullptr) == 0 && ATMEL_check_irq_state(1) == 0) {
                TC_LOG_INFO("Test Touch interrupt line seccessful");
                ok = 1;
            }
        }
    }
    // Written back only when the block was really read; before that the image has no valid
    // contents beyond its address byte.
    if (saved) ATMEL_hub_i2c_xfer(sizeof image, image, 0, nullptr);
    ATMEL_set_irq(1, 0);
    TC_LOG_INFO("Reseting Sensor Hub stm401 ...");
    // Brings the hub back to normal operation after its driver was disabled, whether the test
    // passed or not.
    TC_CMN_DRV_run_program("/system/bin/stm401", "normal");
    return ok ? 0 : 10;
}

// Checks the hub's I2C connection to the touch chip. The hub is given the chip's address, the
// seven header bytes are read directly, and the same bytes are then fetched through the hub and
// compared. The first difference or failed transfer ends the test with 10.
static int i2cLineTest(void) {
    const uint8_t bypass[2] = {0x25, static_cast<uint8_t>(gAddr)};
    TC_LOG_INFO("Set Hub to bypass mode: slave reg 0x%02x, addr 0x%02x", bypass[0], bypass[1]);
    if (ATMEL_hub_i2c_xfer(2, bypass, 0, nullptr) != 0) return 10;
    const uint8_t zero[2] = {0, 0};
    uint8_t info[7];
    if (ATMEL_i2c_xfer(2, zero, 7, info) != 0) return 10;
    for (uint8_t i = 0; i < 7; ++i) {
        // Hub registers 0x80 to 0x86 are expected to hold header bytes 0 to 6, one for each turn.
        const uint8_t w[2] = {static_cast<uint8_t>(0x80 + i), 0x00};
        uint8_t v = 0;
        if (ATMEL_hub_i2c_xfer(2, w, 1, &v) != 0) {
            TC_CMN_DRV_ERR_STR_set(gErr, "Failed to Hub wr_rd at index %d", i);
            return 10;
        }
        if (v != info[i]) {
            TC_CMN_DRV_ERR_STR_set(gErr, "Failed: Hub 0x%02x !=  Touch0x%02x", v, info[i]);
            return 10;
        }
    }
    return 0;
}

// Checks the reset line by changing a T100 setting, resetting the chip through the driver and
// waiting until the setting reads 10. The temporary value is 5 or 6, so reading 10 shows that the
// reset took place. Returns 0 or 10.
static int resetLineTest(void) {
    TC_LOG_INFO("Test touch reset line");
    if (Build_obj_tbl() != 0) return 10;
    uint8_t numtch = 0;
    if (ATMEL_read_obj(ATMEL_T100, ATMEL_T100_NUMTCH, 1, &numtch) != 0) return 10;
    // The value must differ from the present one, or the write would prove nothing: 5 becomes 6
    // and any other value becomes 5.
    uint8_t target = numtch == 5 ? 6 : 5;
    TC_LOG_INFO("NUMTCH: original = 0x%02x, config = 0x%02x", numtch, target);
    if (ATMEL_write_obj(ATMEL_T100, ATMEL_T100_NUMTCH, 1, &target) != 0) return 10;
    int hits = 0;
    // Three matching reads out of 15 are enough and need not follow each other. The reads send no
    // address, since the write left the pointer at this setting.
    for (int i = 0; i < 15 && hits < 3; ++i) {
        msleep(5);
        uint8_t v = 0;
        if (ATMEL_i2c_xfer(0, nullptr, 1, &v) != 0) {
            TC_LOG_INFO("Failed to I2C read after write to NUMTCH");
            break;
        }
        if (v == target) ++hits;
        TC_LOG_INFO("loop %d, target count %d, NUMTCH = 0x%02x", i, hits, v);
    }
    if (hits < 3) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to config NUMTCH.");
        return 10;
    }
    if (hwReset() != 0) return 10;
    TC_LOG_INFO("Got touch reset line done");
    hits = 0;
    // Here the three matches must come in a row, because a miss sets the count back to 0; a single
    // good value while the chip restarts is not enough.
    for (int i = 0; i < 150 && hits < 3; ++i) {
        msleep(5);
        uint8_t v = 0;
        int r = TC_CMN_DRV_OK, status = 0;
        // Calls the driver directly rather than ATMEL_i2c_xfer, because failures are expected
        // during the reset and must not be stored as error texts.
        r = TC_CMN_DRV_RDWR_I2C_read(gBus, gAddr, 1, &v, &status);
        if (r == 0 && status == 0 && v == 10) {
            ++hits;
        } else {
            hits = 0;
            // The chip may be busy resetting: pointing again can fail and is tried on the next turn.
            const ATMEL_OBJ_T* t100 = nullptr;
            int idx = get_obj_tbl_index(ATMEL_T100);
            if (idx >= 0) t100 = &gObjTbl[idx];
            if (t100) {
                // The reset may have lost the chip's pointer, so it is set to the NUMTCH byte
                // again before the next read.
                uint16_t a = static_cast<uint16_t>(t100->start_addr + ATMEL_T100_NUMTCH);
                const uint8_t p[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
                TC_CMN_DRV_RDWR_I2C_write(gBus, gAddr, 2, p, &status);
            }
        }
    }
    if (hits < 3) {
        TC_CMN_DRV_ERR_STR_set(gErr, "Failed to test TOUCH reset line.");
        return 10;
    }
    TC_LOG_INFO("Test touch reset line successful");
    // Leaves the chip ready for message reads. The test has already passed, so the result is not
    // checked.
    ATMEL_point_to_msg();
    return 0;
}

static int ATMEL_test_int_line(uint8_t type, TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    switch (type) {
        case 0: return interruptLineTest();
        case 1: return i2cLineTest();
        case 2: return resetLineTest();
        default:
            TC_CMN_DRV_ERR_STR_set(gErr, "This line type 0x%02x is not supported", type);
            return 10;
    }
}

// Looks for the driver's I2C device and reads its interrupt state once, then fills the operation
// record on each call. Returns 1 with the record filled and 0 otherwise. Slots without a function
// here keep what the caller put there, and TC_UTIL_TOUCH_probe_ops zeroes them beforehand.
int ATMEL_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err) {
    gErr = err;
    if (!gInit) {
        uint8_t bus = 0xFF;
        uint16_t addr = 0xFFFF;
        if (!TC_UTIL_TOUCH_i2c_probe(ATMEL_DRIVER, &bus, &addr, err)) return 0;
        // Stored before the path is built, as sysfsPath reads the bus and address from these
        // variables.
        gBus = bus;
        gAddr = addr;
        snprintf(gDriverName, sizeof gDriverName, "%s", ATMEL_DRIVER);
        char path[128];
        sysfsPath(path, sizeof path, "drv_irq");
        int fd = devio_open(path, O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(err, "open irq enable file failed = %d, errno = %d %s", fd, e, strerror(e));
            return 0;
        }
        char text[65];
        memset(text, 0, sizeof text);
        ssize_t n = devio_read(fd, text, 64);
        int e = errno;
        devio_close(fd);
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(err, "read irq enable file failed = %d, errno = %d %s", static_cast<int>(n), e,
                                   strerror(e));
            return 0;
        }
        // "DISABLED" does not contain "ENABLED", so testing for the latter first cannot mistake
        // one for the other. At the start of the text case is ignored, further in it must match.
        if (!strncasecmp(text, "ENABLED", 7) || strstr(text, "ENABLED")) {
            gIrqSaved = 1;
        } else if (!strncasecmp(text, "DISABLED", 8) || strstr(text, "DISABLED")) {
            gIrqSaved = 0;
        } else {
            // Without a known state ATMEL_set_irq could not tell whether to switch the interrupt
            // back on, so the controller is not accepted.
            TC_LOG_INFO("Unknown drv_irq state");
            return 0;
        }
        gInit = 1;
        TC_LOG_INFO("ATMEL driver init done");
    }
    ops->read_position = ATMEL_read_position;
    ops->read_sensor_data = ATMEL_read_sensor_data;
    ops->get_download_status = ATMEL_get_download_status;
    ops->set_self_test_mode = ATMEL_set_self_test_mode;
    ops->self_test = ATMEL_self_test;
    ops->sig_limit_self_test = ATMEL_sig_limit_self_test;
    ops->exe_all_self_test = ATMEL_exe_all_self_test;
    ops->reset_ts_ic = ATMEL_reset_ts_ic;
    ops->read_version = ATMEL_read_version;
    ops->read_raw_data = ATMEL_read_raw_data;
    ops->test_int_line = ATMEL_test_int_line;
    return 1;
}
