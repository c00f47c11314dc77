/*
 * Serves touch position, reset, firmware version, raw reports and line tests for an RMI4 touch
 * controller on I2C. The probe fixes bus, address and driver name; SYN_build_pdt then scans the
 * chip's function table, and SYN_find_function gives the later steps their register bases from it.
 * Register access goes through fnRead and fnWrite, which select the function's page and rely on
 * the page number cached in gPage. Collection and line tests turn the driver's interrupt off first
 * and back on at the end. Between position reads a thread empties the input device.
 */
#include "tc_util_touch_synaptics.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../drivers/tc_run_program.h"
#include "../engine/tc_log.h"
#include "tc_util_sensor_hub.h"

#define SYN_DRIVER "synaptics_dsx_i2c"
#define SYN_SYSFS "/sys/bus/i2c/drivers/"
#define SYN_BACKUP_NAME_FILE "/sys/bus/i2c/devices/3-0020/name"
#define SYN_BACKUP_BUS 3
#define SYN_BACKUP_ADDR 0x20
#define SYN_PAGES 8
#define SYN_PSR 0xFF
// The page select and table property registers, followed by the highest and lowest start address
// of a function descriptor. Descriptors are 6 bytes long, so 0xE9 down to 0x0B gives at most 38
// places on a page.
#define SYN_PDT_PROPS 0xEF
#define SYN_PDT_TOP 0xE9
#define SYN_PDT_BOTTOM 0x0B
#define SYN_F01 0x01
#define SYN_F54 0x54
// Upper bound on events for one drain run and for one position read, so a panel that never stops
// reporting cannot hold either of them forever.
#define SYN_DRAIN_MAX_EVENTS 1000

namespace {

// The scan result for one device. built stays 0 until a scan has gone through all pages, so a scan
// that broke off is repeated by the next lookup.
struct Pdt {
    uint8_t built;
    uint8_t fn_count;
    uint8_t int_count;
    SYN_FN_DESC_T fn[SYN_MAX_FUNCTIONS];
};

int gFound = 0;
uint8_t gDevType = 0;
// The driver name used in sysfs paths and to find the input device. The backup probe replaces it
// with the name the kernel reports.
char gDrvName[33] = SYN_DRIVER;
char gBackupName[33];
uint8_t gBus = 0xFF;
uint16_t gAddr = 0xFFFF;
uint8_t gMainBus = 0xFF;
uint16_t gMainAddr = 0xFFFF;
// The page the chip is believed to be on, one slot per device type. 0xFF is no valid page, so it
// forces the next SYN_set_page to write.
uint8_t gPage[1] = {0xFF};
Pdt gPdt[1];
// One-entry cache of the last function found. It has to be cleared whenever the table is rebuilt,
// otherwise old register addresses would live on.
uint8_t gLastFn = 0;  // 0: no lookup kept
SYN_FN_DESC_T gLastDesc;

// Register maps of function 0x54, indexed by register number. Entries with exists 0 are not on
// this chip. data holds the values read when the tables were built, which later serve as the
// defaults to write back.
SYN_F54_REG_T gQuery[SYN_F54_QUERY_REGS];
SYN_F54_REG_T gCtrl[SYN_F54_CTRL_REGS];
int gF54Built = 0;
uint8_t gLastReport = 0xFF;
// 1 when the current report type needs the control settings changed around it; worked out anew
// when the type changes, and kept between collections.
uint8_t gConfigure = 1;
// 1 until the first collection has sent its reset command.
uint8_t gPendingReset = 1;

// The drain thread reads the touch input descriptor between position reads; the next read
// stops it (flag, wake pipe) and joins it before it reads the descriptor itself.
std::atomic<uint8_t> gClearInput{0};
pthread_t gDrain;
bool gDrainRunning = false;
// Read and write end of the pipe that wakes the drain thread; made once and kept for later
// threads.
int gWake[2] = {-1, -1};

void msleep(int ms) { TC_UTIL_sleep_ms(static_cast<unsigned>(ms)); }

// An operation that ends in a success answer leaves no text behind: the retries and misses on
// its way would otherwise ride into the next failure's answer.
int settled(int status, bool noTouchIsSuccess, TC_UTIL_TOUCH_ERR_T* err) {
    if (status == 0 || (noTouchIsSuccess && status == 6)) {
        char drop[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_ERR_STR_get(sizeof drop, drop, err);
    }
    return status;
}

int SYN_i2c_xfer(uint16_t wl, const uint8_t* wr, uint16_t rl, uint8_t* rd, TC_UTIL_TOUCH_ERR_T* err) {
    return TC_UTIL_TOUCH_i2c_xfer(gBus, gAddr, wl, wr, rl, rd, err);
}

int readReg(uint8_t reg, uint8_t* out, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    return SYN_i2c_xfer(1, &reg, n, out, err);
}

int writeReg(uint8_t reg, uint8_t value, TC_UTIL_TOUCH_ERR_T* err) {
    const uint8_t w[2] = {reg, value};
    return SYN_i2c_xfer(2, w, 0, nullptr, err);
}

// Selects a register page, skipping the transfer when the cache says the chip is already there.
// Page numbers run from 0 to 7.
int SYN_set_page(uint8_t page, TC_UTIL_TOUCH_ERR_T* err) {
    if (page >= SYN_PAGES) {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid page number 0x%02x.", page);
        return -1;
    }
    if (gPage[gDevType] == page) return 0;
    const uint8_t w[2] = {SYN_PSR, page};
    uint8_t got = 0xFF;
    // One transfer writes the page and reads a byte back; the page is cached when that byte
    // confirms it.
    if (SYN_i2c_xfer(2, w, 1, &got, err) == 0 && got == page) {
        gPage[gDevType] = page;
        TC_LOG_INFO("Set page 0x%02x done.", page);
        return 0;
    }
    // After a failure the chip's page is unknown, so the cache is voided and the next call writes
    // again.
    gPage[gDevType] = 0xFF;
    TC_CMN_DRV_ERR_STR_set(err, "Failed to set page 0x%02x.", page);
    return -1;
}

// Walks the function table on all 8 pages and keeps up to SYN_MAX_FUNCTIONS descriptors, then
// returns to page 0. An existing table is kept unless force is set. Any failed transfer ends the
// scan with -1.
int SYN_build_pdt(int force, TC_UTIL_TOUCH_ERR_T* err) {
    Pdt& pdt = gPdt[gDevType];
    if (pdt.built && !force) return 0;
    TC_LOG_INFO("Build PDT now ......");
    // Clearing the table also clears built, so a scan that fails below leaves no half-filled table
    // in use.
    memset(&pdt, 0, sizeof pdt);
    gLastFn = 0;
    unsigned ints = 0;
    for (uint8_t page = 0; page < SYN_PAGES; ++page) {
        if (SYN_set_page(page, err) != 0) return -1;
        uint8_t props = 0;
        if (readReg(SYN_PDT_PROPS, &props, 1, err) != 0) return -1;
        uint8_t nonStd = 0;
        if (props & 0x40) {
            TC_LOG_ERROR("ERROR: PSR is not at its standard location!");
            nonStd = 1;
        }
        // Descriptors are laid out downwards from 0xE9 in steps of 6; the first one with function
        // number 0 ends the page, and the scan goes on with the next page.
        for (int addr = SYN_PDT_TOP; addr >= SYN_PDT_BOTTOM; addr -= 6) {
            uint8_t d[6];
            if (readReg(static_cast<uint8_t>(addr), d, 6, err) != 0) return -1;
            if (d[5] == 0) break;
            // The low three bits give the number of interrupt sources of this function.
            uint8_t count = d[4] & 0x07;
            // The table holds 12 functions; the chip may list more.
            if (pdt.fn_count < SYN_MAX_FUNCTIONS) {
                SYN_FN_DESC_T& f = pdt.fn[pdt.fn_count++];
                f.query_base = d[0];
                f.command_base = d[1];
                f.control_base = d[2];
                f.data_base = d[3];
                f.int_source_version = d[4];
                f.fn_number = d[5];
                f.int_count = count;
                // Index of the function's first interrupt, counted over all pages: after functions
                // with 2 and 1 sources, the next one gets index 3. 0xFF is kept for "no
                // interrupt", so real indexes are capped at 0xFE.
                f.int_index = count ? static_cast<uint8_t>(ints > 0xFE ? 0xFE : ints) : 0xFF;
                f.page = page;
                f.non_std_psr = nonStd;
            } else {
                TC_LOG_ERROR("PDT function 0x%02x on page %d dropped: table holds %d", d[5], page, SYN_MAX_FUNCTIONS);
            }
            // Counted for dropped functions as well, otherwise the indexes of all later functions
            // would be too low.
            ints += count;
        }
    }
    pdt.int_count = static_cast<uint8_t>(ints > 0xFF ? 0xFF : ints);
    pdt.built = 1;
    TC_LOG_INFO("PDT Function Descriptor:");
    for (int i = 0; i < pdt.fn_count; ++i) {
        const SYN_FN_DESC_T& f = pdt.fn[i];
        TC_LOG_INFO("Index %d, Page 0x%02x, NonStdPpsr %d, IntIndex %d, IntNnum %d, Data:", i, f.page, f.non_std_psr,
                    f.int_index, f.int_count);
        TC_LOG_INFO("%02x, %02x, %02x, %02x, %02x, %02x", f.query_base, f.command_base, f.control_base, f.data_base,
                    f.int_source_version, f.fn_number);
    }
    TC_LOG_INFO("PDT has numbers: function  %d, interrupts %d", pdt.fn_count, pdt.int_count);
    return SYN_set_page(0, err);
}

// Looks a function up by number, building the table first if there is none. If a number is listed
// twice, the first entry in scan order wins. *out is written on success only.
int SYN_find_function(uint8_t fn, SYN_FN_DESC_T* out, TC_UTIL_TOUCH_ERR_T* err) {
    // Function number 0 means an empty cache and must not count as a hit.
    if (gLastFn == fn && fn != 0) {
        *out = gLastDesc;
        return 0;
    }
    if (!gPdt[gDevType].built && SYN_build_pdt(0, err) != 0) return -1;
    const Pdt& pdt = gPdt[gDevType];
    for (int i = 0; i < pdt.fn_count; ++i) {
        if (pdt.fn[i].fn_number == fn) {
            TC_LOG_INFO("Found function 0x%02x descriptor at index %d", fn, i);
            gLastFn = fn;
            gLastDesc = pdt.fn[i];
            *out = pdt.fn[i];
            return 0;
        }
    }
    TC_CMN_DRV_ERR_STR_set(err, "Not find Fnc Descriptor for fnc_number 0x%02x.", fn);
    return -1;
}

// A function's register: its page selected, then one write-read or one write.
int fnRead(const SYN_FN_DESC_T& f, uint8_t addr, uint8_t* out, uint16_t n, TC_UTIL_TOUCH_ERR_T* err) {
    if (SYN_set_page(f.page, err) != 0) return -1;
    return readReg(addr, out, n, err);
}

int fnWrite(const SYN_FN_DESC_T& f, uint8_t addr, uint8_t value, TC_UTIL_TOUCH_ERR_T* err) {
    if (SYN_set_page(f.page, err) != 0) return -1;
    return writeReg(addr, value, err);
}

// A driver attribute from its path format ("%s%s/%d-%04x/<attribute>").
std::string sysfsPath(const char* format) {
    char path[128];
    snprintf(path, sizeof path, format, SYN_SYSFS, gDrvName, gBus, gAddr);
    return path;
}

// Turns the driver's interrupt handling on or off; with wait set, it gives the change 50 ms to
// take effect before the caller goes on.
int SYN_set_irq(int on, int wait, TC_UTIL_TOUCH_ERR_T* err) {
    std::string path = sysfsPath("%s%s/%d-%04x/drv_irq");
    TC_LOG_INFO("irq enable file name is %s", path.c_str());
    TC_LOG_INFO("write %c to irq enable file", on ? '1' : '0');
    int n = 0, e = 0, r = TC_UTIL_TOUCH_sysfs_write_char(path.c_str(), on ? '1' : '0', &n, &e);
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

// '1' to the driver's reset attribute; 0 or -1.
int hwReset(TC_UTIL_TOUCH_ERR_T* err) {
    std::string path = sysfsPath("%s%s/%d-%04x/reset");
    TC_LOG_INFO("hw reset file name is %s", path.c_str());
    int n = 0, e = 0, r = TC_UTIL_TOUCH_sysfs_write_char(path.c_str(), '1', &n, &e);
    if (r == -1) {
        TC_CMN_DRV_ERR_STR_set(err, "open hw reset file failed = %d, errno = %d %s", n, e, strerror(e));
        return -1;
    }
    if (r == -2) {
        TC_CMN_DRV_ERR_STR_set(err, "write hw reset file failed = %d, errno = %d %s", n, e, strerror(e));
        return -1;
    }
    TC_LOG_INFO("successful write to hw reset file");
    // The controller comes back on page 0 whatever was selected.
    gPage[gDevType] = 0xFF;
    return 0;
}

// Waits until the driver reports the interrupt line at the wanted level, 0 for low and 1 for high.
// After 50 ms it polls up to 50 times with 10 ms in between, roughly 540 ms in all. A file that
// cannot be read ends it at once.
int SYN_check_irq_state(int level, TC_UTIL_TOUCH_ERR_T* err) {
    std::string path = sysfsPath("%s%s/%d-%04x/hw_irqstat");
    TC_LOG_INFO("irq state file name is %s", path.c_str());
    int state = -1;
    msleep(50);
    for (int i = 0; i < 50; ++i) {
        if (i) msleep(10);
        int fd = devio_open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(err, "open hw_irqstat file failed, errno = %d %s", e, strerror(e));
            return -1;
        }
        // One byte more than is read, so the text is always terminated.
        char text[33] = {0};
        ssize_t n = devio_read(fd, text, sizeof text - 1);
        devio_close(fd);
        if (n == 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Successfully read 0 byte data from state file <%s>", path.c_str());
            return -1;
        }
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to read data from file <%s>", path.c_str());
            return -1;
        }
        TC_LOG_INFO("fread %d byte char hw_irqstat string = %s ", static_cast<int>(n), text);
        state = TC_UTIL_TOUCH_irqstat_level(text);
        TC_LOG_INFO("Final hw_irqstat is %d", state);
        TC_LOG_INFO("%d try: ret_val = %d, hw_irqstat = %d, check_state = %d", i, static_cast<int>(n), state, level);
        if (state == level) {
            TC_LOG_INFO("Check interrupt state %d successful", level);
            return 0;
        }
    }
    TC_CMN_DRV_ERR_STR_set(err, "Failed to check state %d, real state is %d", level, state);
    return -1;
}

// Writes 1 to the command register of function 0x01 and gives the controller 300 ms to come back.
// Unlike hwReset, it goes over I2C and not through the driver.
int Reset2Normal(TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f01;
    if (SYN_find_function(SYN_F01, &f01, err) != 0) return -1;
    TC_LOG_INFO("Reset2Normal: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x", f01.command_base, 0,
                f01.command_base, 0x01);
    if (fnWrite(f01, f01.command_base, 0x01, err) != 0) return -1;
    TC_LOG_INFO("Successfully reset touch sensor to normal");
    msleep(300);
    return 0;
}

// Polls the command register of function 0x54 for up to about 500 ms until the chip has cleared
// the command bits. A failed read ends the wait with -1.
int SYN_f54_wait_cmd(TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0) return -1;
    uint8_t v = 0xFF;
    for (int i = 0; i < 50; ++i) {
        msleep(10);
        TC_LOG_INFO("Check F54 Cmd0 bits: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x", f54.command_base, 0,
                    f54.command_base);
        if (fnRead(f54, f54.command_base, &v, 1, err) != 0) return -1;
        // 0x17 covers the four bits written in this code: 0x01 requests a report, 0x02 is
        // ForceCal, 0x04 ForceUpdate and 0x10 InCell. Other bits may stay set.
        if ((v & 0x17) == 0) {
            TC_LOG_INFO("F54 Cmd0 bits clear after %d retry", i);
            return 0;
        }
    }
    TC_CMN_DRV_ERR_STR_set(err, "F54 Cmd0 bits not clear, value = 0x%02x", v);
    return -1;
}

// One F54 command bit (its log line takes base, offset, address and data), then the wait for
// the chip to clear it.
int f54Command(uint8_t bit, const char* logFormat, const char* done, const char* failed, TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0) return -1;
    TC_LOG_INFO(logFormat, f54.command_base, 0, f54.command_base, bit);
    if (fnWrite(f54, f54.command_base, bit, err) != 0) return -1;
    if (SYN_f54_wait_cmd(err) != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "%s", failed);
        return -1;
    }
    TC_LOG_INFO("%s", done);
    return 0;
}

int SYN_f54_force_update(TC_UTIL_TOUCH_ERR_T* err) {
    return f54Command(0x04, "Set ForceUpdate: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x",
                      "F54 ForceUpdate bit clear", "ERROR: Failed to clear ForceUpdate bit", err);
}

int SYN_f54_force_cal(TC_UTIL_TOUCH_ERR_T* err) {
    return f54Command(0x02, "Set ForceCal: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x",
                      "F54 ForceCal bit clear", "ERROR: Failed to clear ForceCal bit", err);
}

// Control register numbers whose settings are changed for a collection and put back afterwards.
const int kCbc2d = 7, kClarity = 41, kCbc0d = 57;

// With defaults 0 it prepares the chip for a report, with defaults 1 it writes the stored values
// back. Both start from the values in gCtrl, not from the chip, so buildF54Tables has to have run.
// A register missing on this chip is skipped.
int SYN_set_cbc_clarity(int defaults, TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0) return -1;
    const struct {
        int reg;
        const char* text;
    } cbc[] = {{kCbc2d, "Set CBC-2D: addr & data: 0x%02x, 0x%02x"}, {kCbc0d, "Set CBC-0D: addr & data: 0x%02x, 0x%02x"}};
    for (const auto& c : cbc) {
        const SYN_F54_REG_T& r = gCtrl[c.reg];
        if (!r.exists) continue;
        // Bit 4 is cleared for the report: a stored 0x1C is sent as 0x0C, and as 0x1C again when
        // the defaults go back.
        uint8_t v = defaults ? r.data[0] : static_cast<uint8_t>(r.data[0] & ~0x10);
        TC_LOG_INFO(c.text, r.addr, v);
        if (fnWrite(f54, r.addr, v, err) != 0) return -1;
    }
    const SYN_F54_REG_T& cl = gCtrl[kClarity];
    if (cl.exists) {
        // Here the change is the other way round: bit 0 is set for the report.
        uint8_t v = defaults ? cl.data[0] : static_cast<uint8_t>(cl.data[0] | 0x01);
        TC_LOG_INFO("Set Clarity: addr & data: 0x%02x, 0x%02x", cl.addr, v);
        if (fnWrite(f54, cl.addr, v, err) != 0) return -1;
    }
    return 0;
}

// Reads one table entry byte by byte at base + offset; the offset moves on by every byte of
// the register, also those past the entry's 32 (they are not read: nothing uses them).
int readEntry(const SYN_FN_DESC_T& f54, uint8_t base, unsigned* offset, unsigned bytes, int index, const char* kind,
              SYN_F54_REG_T* e, TC_UTIL_TOUCH_ERR_T* err) {
    // Registers sit one after the other without gaps, so the running offset is the register's
    // address from base. One wrong length or presence decision would shift all later registers.
    e->exists = 1;
    e->offset = static_cast<uint8_t>(*offset);
    e->addr = static_cast<uint8_t>(base + *offset);
    e->bytes = static_cast<uint8_t>(bytes > 0xFF ? 0xFF : bytes);
    for (unsigned b = 0; b < bytes && b < SYN_F54_REG_BYTES; ++b) {
        uint8_t addr = static_cast<uint8_t>(base + *offset + b);
        if (fnRead(f54, addr, &e->data[b], 1, err) != 0) return -1;
        // The first letter of kind selects the Query or Ctrl log text, nothing else.
        bool query = kind[0] == 'Q';
        if (b == 0 && query) {
            TC_LOG_INFO("fnc_offset 0x%02x, addr 0x%02x, data 0x%02x, element %d, F54_RMI_Query%02d", *offset, addr,
                        e->data[0], bytes, index);
        } else if (b == 0) {
            TC_LOG_INFO("fnc_offset 0x%02x, addr 0x%02x, data 0x%02x, element %d, F54_RMI_Ctrl%02d", *offset, addr,
                        e->data[0], bytes, index);
        } else if (query) {
            TC_LOG_INFO("fnc_offset 0x%02x, addr 0x%02x, data 0x%02x, F54_RMI_Query%02d.%02d", *offset + b, addr,
                        e->data[b], index, b);
        } else {
            TC_LOG_INFO("fnc_offset 0x%02x, addr 0x%02x, data 0x%02x, F54_RMI_Ctrl%02d.%02d", *offset + b, addr,
                        e->data[b], index, b);
        }
    }
    *offset += bytes;
    return 0;
}

// Reads which query registers the chip has, then uses their values to work out which control
// registers exist and how long they are. Both tables are filled in ascending order, because each
// address depends on the registers before it.
int buildF54Tables(TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0) return -1;
    // Absent registers keep zeros, so a test on one of their bits below counts as "not present".
    memset(gQuery, 0, sizeof gQuery);
    TC_LOG_INFO("Built F54 Query Table up to F54_RMI_Query%02d: query_base 0x%02x", SYN_F54_QUERY_REGS - 1,
                f54.query_base);
    unsigned off = 0;
    auto q = [&](int i) { return gQuery[i].data[0]; };
    for (int i = 0; i < SYN_F54_QUERY_REGS; ++i) {
        // Registers 12 to 15 depend on values this same loop has already read: 14, for example,
        // looks at 13, which itself depends on 11.
        bool exists = i <= 11 || (i == 12 && (q(6) & 0x04)) || (i == 13 && (q(11) & 0x08)) ||
                      (i == 14 && (q(13) & 0x02)) || (i == 15 && (q(11) & 0x80));
        if (!exists) continue;
        // Register 3 takes two bytes, so register 4 lies at offset 5 and not 4.
        if (readEntry(f54, f54.query_base, &off, i == 3 ? 2 : 1, i, "Query", &gQuery[i], err) != 0) return -1;
    }
    TC_LOG_INFO("F54 Query Table has %d Regs exist with query_base 0x%02x", off - 1, f54.query_base);

    // The sizes behind the variable-length registers: R and T come from the first two query
    // registers, F from the low four bits of register 12 and is 0 when that one is absent.
    const unsigned R = q(0), T = q(1), F = q(12) & 0x0F, family = q(4), mode = q(7) & 0x03;
    const uint8_t q5 = q(5), q6 = q(6), q8 = q(8), q9 = q(9);
    // Variable-length registers take at least two bytes, even where the chip reports a size of 0
    // or 1.
    auto atLeast2 = [](unsigned n) { return n < 2 ? 2u : n; };
    memset(gCtrl, 0, sizeof gCtrl);
    TC_LOG_INFO("Buld F54 Ctrl Table up to F54_RMI_Ctrl%02d: ctrl_base 0x%02x", SYN_F54_CTRL_REGS - 1,
                f54.control_base);
    off = 0;
    for (int i = 0; i < SYN_F54_CTRL_REGS; ++i) {
        bool ex = false;
        unsigned n = 1;
        bool fam01 = family == 0 || family == 1;
        // ex decides whether the register exists and n how many bytes it takes; n is 1 unless a
        // case sets it.
        switch (i) {
            case 0: case 20: ex = true; break;
            case 1: case 4: case 5: case 6: case 9: ex = fam01; break;
            case 2: ex = true, n = 2; break;
            case 3: ex = q5 & 0x01; break;
            case 7: ex = family == 1; break;
            case 8: ex = fam01, n = 2; break;
            case 10: ex = q6 & 0x02; break;
            case 11: ex = q6 & 0x10, n = 2; break;
            case 12: case 13: ex = q6 & 0x80; break;
            case 14: ex = q6 & 0x01; break;
            case 15: ex = q6 & 0x01, n = atLeast2(R); break;
            case 16: ex = q6 & 0x01, n = atLeast2(T); break;
            case 17: case 18: case 19: ex = q6 & 0x04, n = atLeast2(F); break;
            case 21: ex = q6 & 0x04, n = 2; break;
            case 22: case 25: case 26: ex = q6 & 0x08; break;
            case 23: case 24: case 28: ex = q6 & 0x08, n = 2; break;
            case 27: ex = q8 & 0x02; break;
            case 29: ex = q8 & 0x04; break;
            case 30: ex = q8 & 0x08; break;
            case 31: ex = q8 & 0x10; break;
            case 32: case 33: case 34: case 35: ex = q8 & 0x20, n = 2; break;
            // In mode 1 this register alone covers the larger side; in mode 2 it covers R and
            // register 37 covers T. With R 16 and T 28 that is 28 bytes, or 16 followed by 28.
            case 36: ex = mode == 1 || mode == 2, n = atLeast2(mode == 1 ? (R > T ? R : T) : R); break;
            case 37: ex = mode == 2, n = atLeast2(T); break;
            case 38: case 39: case 40: ex = q8 & 0x40, n = atLeast2(F); break;
            case 41: ex = q9 & 0x04; break;
            case 42: ex = q9 & 0x08, n = 2; break;
            case 43: ex = q9 & 0x02, n = 2; break;
            case 55: case 56: ex = q9 & 0x10; break;
            case 57: case 58: ex = q9 & 0x20; break;
            default: ex = i >= 44 && i <= 54 && (q9 & 0x02); break;
        }
        if (!ex) continue;
        if (readEntry(f54, f54.control_base, &off, n, i, "Ctrl", &gCtrl[i], err) != 0) return -1;
    }
    TC_LOG_INFO("F54 Ctrl Table has %d Regs exist with ctrl_base 0x%02x", off - 1, f54.control_base);
    return 0;
}

// ---- position and the drain thread ----

void* touch_synaptics_clear_input(void*) {
    TC_LOG_INFO("Enter touch_synaptics_clear_input");
    int fd = TC_UTIL_INPUT_get_touch_device(gDrvName);
    int index = 0, e = 0;
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: failed to open touch screen device <%s>.", gDrvName);
    } else {
        while (gClearInput.load() == 1 && index < SYN_DRAIN_MAX_EVENTS) {
            // The pipe is watched together with the device, so a stop request does not have to
            // wait for the timeout.
            struct pollfd p[2] = {{fd, POLLIN, 0}, {gWake[0], POLLIN, 0}};
            int r = devio_poll(p, 2, 500);
            if (r == 0) {
                TC_LOG_INFO("poll timed out waiting for event %s ", gDrvName);
                break;
            }
            if (r < 0) {
                e = errno;
                TC_LOG_ERROR("ERROR: poll error %s ", strerror(e));
                break;
            }
            if (p[1].revents) break;  // the next position read wants the descriptor
            struct input_event ev;
            ssize_t n = devio_read(fd, &ev, sizeof ev);
            if (n != static_cast<ssize_t>(sizeof ev)) {
                e = n < 0 ? errno : 0;
                TC_LOG_ERROR("ERROR: Wrong bytes read = %d", static_cast<int>(n));
                break;
            }
            ++index;
        }
    }
    TC_LOG_INFO("Exit touch_synaptics_clear_input with index = %d, flag = %u, err = %u", index, gClearInput.load(),
                static_cast<unsigned>(e));
    return nullptr;
}

// Stops the drain thread and returns once it is gone. It does nothing more than clear the flag
// when no thread was started. A thread that ended by itself is joined here too.
void stopDrain() {
    // The flag comes before the wake byte, so a thread that misses the byte still ends at its next
    // loop check.
    gClearInput.store(0);
    if (!gDrainRunning) return;
    char c = 1;
    ssize_t w = write(gWake[1], &c, 1);
    (void)w;
    pthread_join(gDrain, nullptr);
    gDrainRunning = false;
    // A thread that had already ended leaves the wake byte in the pipe, where it would stop the
    // next thread at once. The pipe does not block, so this loop ends when it is empty.
    while (read(gWake[0], &c, 1) == 1) {
    }
}

// Starts the drain thread. A failure is logged and not reported, since the position already read
// stays valid; the next read then has no thread to stop.
void startDrain() {
    // Set before the thread exists, because the thread leaves its loop as soon as it sees another
    // value.
    gClearInput.store(1);
    if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Create synaptics_clear_input thread failed, status=%d, err=%d(%s)", -1, e, strerror(e));
        return;
    }
    int s = pthread_create(&gDrain, nullptr, touch_synaptics_clear_input, nullptr);
    if (s != 0) {
        TC_LOG_ERROR("ERROR: Create synaptics_clear_input thread failed, status=%d, err=%d(%s)", s, s, strerror(s));
        return;
    }
    gDrainRunning = true;
}

// Reads input events until they add up to a touch. Returns 0 with x and y, 6 when the panel stayed
// quiet, or 2 on a failure of the device.
int readTouch(uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    int fd = TC_UTIL_INPUT_get_touch_device(gDrvName);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "failed to open touch screen input device <%s>.", gDrvName);
        return 2;
    }
    // index counts absolute-axis events, valid those that carried X or Y, so index - valid is the
    // number of other axis events. events counts every round, whatever it brought.
    int index = 0, valid = 0, touched = 0, events = 0;
    bool haveX = false, haveY = false;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // A panel that never pauses and never gives a whole touch ends the read as a pause would.
        int r = ++events > SYN_DRAIN_MAX_EVENTS ? 0 : devio_poll(&p, 1, 500);
        if (r < 0) {
            int e = errno;
            if (e == EINTR) continue;
            TC_CMN_DRV_ERR_STR_set(err, "poll error %s ", strerror(e));
            return 2;
        }
        if (r == 0) {
            TC_LOG_INFO("Poll time out: is_touched %d, index = %d, valid_cnt = %d", touched, index, valid);
            // At a pause, X and Y together are enough. Without both, one coordinate event with at
            // least two other axis events is taken as a touch.
            if (touched || (valid > 0 && index - valid > 1)) {
                TC_LOG_INFO("Touch event found: x = %d, y = %d", *x, *y);
                return 0;
            }
            TC_CMN_DRV_ERR_STR_set(err, "poll timed out waiting for event %s ", gDrvName);
            return 6;
        }
        struct input_event ev;
        ssize_t n = devio_read(fd, &ev, sizeof ev);
        if (n != static_cast<ssize_t>(sizeof ev)) {
            TC_CMN_DRV_ERR_STR_set(err, "Wrong bytes read = %d", static_cast<int>(n));
            return 2;
        }
        TC_LOG_INFO("Input EV: type 0x%02x, code 0x%02x, value 0x%04x", ev.type, ev.code, ev.value);
        // Other event types, such as the sync events between reports, count neither as valid nor
        // in index.
        if (ev.type != EV_ABS) {
            TC_LOG_INFO("Wrong EV type = %x", ev.type);
            continue;
        }
        ++index;
        if (ev.code == ABS_MT_POSITION_X) {
            *x = static_cast<uint16_t>(ev.value);
            haveX = true;
            ++valid;
            TC_LOG_INFO("X = 0x%04x for valid read count %d", *x, valid);
        } else if (ev.code == ABS_MT_POSITION_Y) {
            *y = static_cast<uint16_t>(ev.value);
            haveY = true;
            ++valid;
            TC_LOG_INFO("Y = 0x%04x for valid read count %d", *y, valid);
        } else {
            TC_LOG_INFO("Neither x nor y, code = 0x%02x", ev.code);
        }
        // Example: tracking id, X, Y, pressure. After Y index is 3 and valid 2, so touched is set;
        // pressure makes index 4, the difference 2, and the read ends.
        if (valid > 1 && haveX && haveY) {
            if (index - valid > 1) {
                TC_LOG_INFO("Touch event found");
                return 0;
            }
            touched = 1;
        }
    }
}

// Returns 0 for a touch, 6 for none and 2 for a failure or for a type other than 0.
int SYN_read_position(uint8_t type, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err) {
    if (type != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "POSITION_PIXEL test is not supported.");
        return 2;
    }
    // The thread has to be gone before the read, otherwise both would take events from the same
    // device and the touch could be lost in the drain.
    stopDrain();
    int status = readTouch(x, y, err);
    startDrain();
    msleep(25);
    return settled(status, true, err);
}

// ---- reset, version, device ----

int SYN_reset_ts_ic(TC_UTIL_TOUCH_ERR_T* err) {
    if (hwReset(err) != 0) return 10;
    msleep(300);
    for (int i = 0; i < 10; ++i) {
        msleep(20);
        TC_LOG_INFO("Retry %d to build PDT after IC reset", i);
        // Forced, because a table from before the reset would otherwise count as success without
        // asking the chip.
        if (SYN_build_pdt(1, err) == 0) {
            TC_LOG_INFO("Built Synaptics driver PDT for <%s> after IC reset", gDrvName);
            gPage[gDevType] = 0;
            return settled(0, false, err);
        }
    }
    return 10;
}

// Reads the firmware revision, one byte at the query base of function 0x01 plus 3. The byte is
// returned raw with length 1, not as text.
int SYN_read_version(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX], TC_UTIL_TOUCH_ERR_T* err) {
    if (type != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "This type of version 0x%02x is not supported", type);
        return 10;
    }
    SYN_FN_DESC_T f01;
    if (SYN_find_function(SYN_F01, &f01, err) != 0) return 10;
    uint8_t addr = static_cast<uint8_t>(f01.query_base + 3);
    TC_LOG_INFO("Read FW revision: query_base 0x%02x, offset 0x%02x, addr 0x%02x", f01.query_base, 3, addr);
    uint8_t v = 0;
    if (fnRead(f01, addr, &v, 1, err) != 0) return 10;
    TC_LOG_INFO("Successfully read FW revision 0x%02x", v);
    text[0] = static_cast<char>(v);
    *length = 1;
    return settled(0, false, err);
}

// Accepts type 0 and answers 9 for any other, leaving the selection as it was. gPage and gPdt have
// one slot each, indexed by gDevType, so a second type would need larger arrays.
int SYN_select_device(uint8_t type, TC_UTIL_TOUCH_ERR_T* err) {
    int status = 0;
    if (type == gDevType) {
        TC_LOG_INFO("Current touch dev is the selected type %02x", type);
    } else if (type == 0) {
        snprintf(gDrvName, sizeof gDrvName, "%s", strlen(gBackupName) >= 2 ? gBackupName : SYN_DRIVER);
        gBus = gMainBus;
        gAddr = gMainAddr;
        gDevType = 0;
        TC_LOG_INFO("Selected touch dev is the main type %02x now.", type);
    } else {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid touch dev type = 0x%02x", type);
        status = 9;
    }
    TC_LOG_INFO("Current driver type %d: drv_name <%s>, I2C bus = %d, addr = 0x%04x", gDevType, gDrvName, gBus, gAddr);
    return settled(status, false, err);
}

// ---- collect ----

int enableF54Interrupt(TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f01, f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0 || SYN_find_function(SYN_F01, &f01, err) != 0) return -1;
    // Without a source the index is 0xFF, which would otherwise lead to a register far outside the
    // enable block.
    if (f54.int_index == 0xFF) {
        TC_CMN_DRV_ERR_STR_set(err, "F54 has no interrupt source");
        return -1;
    }
    unsigned i = f54.int_index;
    // Eight sources share a register and the first one lies at offset 1. Index 3 gives bit 0x08 at
    // offset 1, index 9 gives bit 0x02 at offset 2.
    uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    uint8_t off = static_cast<uint8_t>(1 + i / 8);
    TC_LOG_INFO("int_index %d, int_count %d, int_bit 0x%02x, fnc_offset 0x%02x", i, f54.int_count, bit, off);
    uint8_t addr = static_cast<uint8_t>(f01.control_base + off);
    TC_LOG_INFO("Set Interrupt: ctrl_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x", f01.control_base, off, addr,
                bit);
    // The register is written with this bit alone, not merged with what it held.
    if (fnWrite(f01, addr, bit, err) != 0) return -1;
    TC_LOG_INFO("Successfully set interrupt bits");
    TC_LOG_INFO("int_index %d, int_count %d, int_bit 0x%02x, fnc_offset 0x%02x, int_mask 0x%02x", i, f54.int_count, bit,
                off, bit);
    addr = static_cast<uint8_t>(f01.data_base + off);
    TC_LOG_INFO("Get Interrupt: data_base 0x%02x, offset 0x%02x, addr 0x%02x", f01.data_base, off, addr);
    uint8_t st = 0;
    if (fnRead(f01, addr, &st, 1, err) != 0) return -1;
    TC_LOG_INFO("Got interrupt status: 0x%02x", st & bit);
    return 0;
}

// Steps d to g of one report; the bytes go to buffer + *pos, cut at `room`.
int takeReport(const TC_UTIL_TOUCH_REPORT_DESC_T& d, uint8_t* buffer, uint32_t room, uint32_t* pos,
               TC_UTIL_TOUCH_ERR_T* err) {
    SYN_FN_DESC_T f54;
    if (SYN_find_function(SYN_F54, &f54, err) != 0) return -1;
    // A test mode other than 0 adds one more command, which has to be finished before the report
    // type is written.
    if (d.test_mode != 0) {
        TC_LOG_INFO("Enter InCell: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x", f54.command_base, 0,
                    f54.command_base, 0x10);
        if (fnWrite(f54, f54.command_base, 0x10, err) != 0) return -1;
        if (SYN_f54_wait_cmd(err) != 0) {
            TC_CMN_DRV_ERR_STR_set(err, "ERROR: Failed to clear InCell bit");
            return -1;
        }
        TC_LOG_INFO("F54 InCell bit clear");
    }
    // The register address, then the report type and two zero bytes. The report itself is read
    // from the register after these three, data_base + 3.
    const uint8_t w[4] = {f54.data_base, d.report_type, 0, 0};
    TC_LOG_INFO("Set ReportType: data_base 0x%02x, offset 0x%02x, addr & data: %02x %02x %02x %02x", f54.data_base, 0,
                w[0], w[1], w[2], w[3]);
    if (SYN_set_page(f54.page, err) != 0 || SYN_i2c_xfer(4, w, 0, nullptr, err) != 0) return -1;
    TC_LOG_INFO("Request Report: cmd_base 0x%02x, offset 0x%02x, addr 0x%02x, data 0x%02x", f54.command_base, 0,
                f54.command_base, 0x01);
    if (fnWrite(f54, f54.command_base, 0x01, err) != 0 || SYN_f54_wait_cmd(err) != 0) return -1;
    TC_LOG_INFO("Request Report successful");
    uint8_t addr = static_cast<uint8_t>(f54.data_base + 3);
    TC_LOG_INFO("Read Report: data_base 0x%02x, offset 0x%02x, addr 0x%02x", f54.data_base, 3, addr);
    // Checked before the read, so a report that does not fit leaves the buffer untouched.
    if (*pos + d.read_size > room) {
        TC_CMN_DRV_ERR_STR_set(err, "Report of %d bytes at offset %d passes the total %d", d.read_size,
                               static_cast<int>(*pos), static_cast<int>(room));
        return -1;
    }
    if (d.read_size && fnRead(f54, addr, buffer + *pos, d.read_size, err) != 0) return -1;
    TC_LOG_INFO("Appended %d-byte test report data at offset %d", d.read_size, static_cast<int>(*pos));
    *pos += d.read_size;
    TC_LOG_INFO("Current total byte read = %d ", static_cast<int>(*pos));
    return 0;
}

// Takes count reports and writes them one after the other into buffer. total has to be the exact
// sum of their read sizes. Returns 0, or 10 for any failure; buffer may then hold the reports
// taken so far.
int SYN_collect_data(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total, uint8_t* buffer,
                     TC_UTIL_TOUCH_ERR_T* err) {
    if (SYN_set_irq(0, 1, err) != 0) return 10;
    // Runs for the first collection only: the flag is cleared whatever the reset returned.
    while (gPendingReset) {
        Reset2Normal(err);
        gPendingReset = 0;
    }
    // Built before the first change to a control register, so gCtrl holds the chip's own settings,
    // which are written back after each report.
    if (!gF54Built) {
        if (buildF54Tables(err) != 0) {
            SYN_set_irq(1, 0, err);
            return 10;
        }
        const struct {
            int reg;
            const char* text;
        } show[] = {{kCbc2d, "CBC-2D: reg_exist %d, fnc_offset 0x%02x, addr 0x%02x, data 0x%02x"},
                    {kCbc0d, "CBC-0D: reg_exist %d, fnc_offset 0x%02x, addr 0x%02x, data 0x%02x"},
                    {kClarity, "Clarity: reg_exist %d, fnc_offset 0x%02x, addr 0x%02x, data 0x%02x"}};
        for (const auto& s : show) {
            const SYN_F54_REG_T& r = gCtrl[s.reg];
            TC_LOG_INFO(s.text, r.exists, r.offset, r.addr, r.data[0]);
        }
        gF54Built = 1;
    }
    // Every failure below ends the loop but one: settings not put back after a report fail the
    // collection, and the next report is still taken.
    bool failed = enableF54Interrupt(err) != 0;
    const bool noInterrupt = failed;
    uint32_t pos = 0;
    for (int i = 0; i < count && !noInterrupt; ++i) {
        const TC_UTIL_TOUCH_REPORT_DESC_T& d = descs[i];
        TC_LOG_INFO("Index %d: report_type 0x%02x, test_mode 0x%02x, read_byte = 0x%04x", i, d.report_type, d.test_mode,
                    d.read_size);
        // Sizes up to SYN_MAX_READ_SIZE - 1 are accepted; a larger one ends the collection before
        // the chip is touched for this report.
        if (d.read_size > SYN_MAX_READ_SIZE - 1) {
            TC_CMN_DRV_ERR_STR_set(err, "ReadSize %d for ReportType %d > MAX allowed %d", d.read_size, d.report_type,
                                   SYN_MAX_READ_SIZE);
            failed = true;
            break;
        }
        // Types 22 and 23 are taken with the control settings as they are; other types get them
        // changed before and restored after the report.
        if (d.report_type != gLastReport) {
            gLastReport = d.report_type;
            gConfigure = (d.report_type == 22 || d.report_type == 23) ? 0 : 1;
        }
        if (gConfigure) {
            // The order matters: the new settings are written first, then ForceUpdate and ForceCal
            // run, each waiting until the chip is done.
            if (SYN_set_cbc_clarity(0, err) != 0 || SYN_f54_force_update(err) != 0 || SYN_f54_force_cal(err) != 0 ||
                SYN_f54_wait_cmd(err) != 0) {
                TC_LOG_ERROR("Data collection failure on report type %d", d.report_type);
                failed = true;
                break;
            }
            TC_LOG_INFO("Set F54 Ctrl configs done");
        }
        if (takeReport(d, buffer, total, &pos, err) != 0) {
            TC_LOG_ERROR("Data collection failure on report type %d", d.report_type);
            failed = true;
            break;
        }
        if (gConfigure) {
            if (SYN_set_cbc_clarity(1, err) != 0) {
                failed = true;
            } else {
                TC_LOG_INFO("Set F54 Ctrl defaults done");
            }
        }
    }
    // Done after failures too. The reset comes before the interrupt is turned on, so the driver
    // meets a controller that is out of report mode.
    bool normal = Reset2Normal(err) == 0;
    bool irq = SYN_set_irq(1, 0, err) == 0;
    // Reports that all worked still fail the call when their sizes do not add up to total; that
    // case gets its own message, since nothing before it left one.
    if (!normal || !irq || failed || pos != total) {
        if (!failed && normal && irq)
            TC_CMN_DRV_ERR_STR_set(err, "Collected %d bytes of %d", static_cast<int>(pos), total);
        return 10;
    }
    TC_LOG_INFO("Successfully collected %d byte test report data", static_cast<int>(pos));
    return settled(0, false, err);
}

// ---- line tests ----

// Drives the touch interrupt line through a hub GPIO: image with the line low, then high,
// then the saved image back. `write` puts an image out; 1 when both levels were seen.
template <typename Write>
int lineLowHigh(const uint8_t* saved, size_t n, void (*low)(uint8_t*), void (*high)(uint8_t*), Write write,
                TC_UTIL_TOUCH_ERR_T* err) {
    // Room for the largest image used, 23 bytes; n must not pass 32.
    uint8_t img[32];
    memcpy(img, saved, n);
    low(img);
    int ok = write(img) && SYN_check_irq_state(0, err) == 0;
    if (ok) {
        // Works on the image low has already changed, so pin settings made there stay in force for
        // the high level.
        high(img);
        ok = write(img) && SYN_check_irq_state(1, err) == 0;
    }
    // Runs even when a level was not seen. A fresh copy is used because write takes a non-const
    // image.
    uint8_t back[32];
    memcpy(back, saved, n);
    if (!write(back)) ok = 0;
    return ok;
}

// Checks that a level set on a hub pin shows up on the touch interrupt line as the driver sees it.
// The way to the pin depends on the hub's name. At the end the hub is restarted and the touch
// controller reset. The hub helpers return nonzero for success, the SYN functions 0.
int intLineLocked(TC_UTIL_TOUCH_ERR_T* err) {
    char hub[TC_UTIL_SENSOR_HUB_NAME_LEN];
    if (!TC_UTIL_SENSOR_HUB_get_name(hub)) {
        TC_CMN_DRV_ERR_STR_set(err, "No sensor hub found");
        return 10;
    }
    if (SYN_set_irq(0, 1, err) != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to disable hub driver");
        return 10;
    }
    int ok = 0;
    const uint8_t unlock = TC_UTIL_SENSOR_HUB_GPIO_UNLOCK;
    if (!strcmp(hub, "stml0xx")) {
        uint8_t u = unlock, saved[22];
        // This hub is reached over SPI: the unlock goes to register 0x00, then the 22-byte block
        // at 0x7F is read as the image to restore.
        if (TC_UTIL_SENSOR_HUB_spi_xfer(1, 0x00, 1, &u, err) && TC_UTIL_SENSOR_HUB_spi_xfer(0, 0x7F, 22, saved, err)) {
            auto write = [&](uint8_t* img) { return TC_UTIL_SENSOR_HUB_spi_xfer(1, 0x7F, 22, img, err) != 0; };
            ok = lineLowHigh(
                saved, sizeof saved,
                [](uint8_t* b) {
                    // The two-bit field in bits 2 and 3 is set to 1, so 0x0F becomes 0x07; bit 1
                    // of the last byte then sets the level.
                    b[2] = static_cast<uint8_t>((b[2] & ~0x0C) | 0x04);
                    b[21] = static_cast<uint8_t>(b[21] & ~0x02);
                },
                [](uint8_t* b) { b[21] |= 0x02; }, write, err);
        }
    } else if (!strcmp(hub, "halvsh") || !strcmp(hub, "msp430")) {
        // These hubs are reached over I2C, with their driver out of the way first. If it cannot be
        // disabled, the touch interrupt is turned on again before leaving.
        if (!TC_UTIL_SENSOR_HUB_disable_driver()) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to disable hub driver");
            SYN_set_irq(1, 0, err);
            return 10;
        }
        bool halvsh = !strcmp(hub, "halvsh");
        if (!TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(err)) {
            if (!halvsh) TC_CMN_DRV_ERR_STR_set(err, "Failed to probe Sensor Hub MSP430");
        } else {
            uint8_t reg = halvsh ? 0x7E : 0x7F;
            size_t len = halvsh ? 22 : 6;
            uint8_t saved[23];
            // The image starts with the register number, so it can be sent as one write. The
            // block's bytes therefore sit one place higher than their offset.
            saved[0] = reg;
            if (TC_UTIL_SENSOR_HUB_i2c_xfer(1, &reg, static_cast<uint16_t>(len), saved + 1, err)) {
                auto write = [&](uint8_t* img) {
                    return TC_UTIL_SENSOR_HUB_i2c_xfer(static_cast<uint16_t>(len + 1), img, 0, nullptr, err) != 0;
                };
                if (halvsh) {
                    ok = lineLowHigh(
                        saved, len + 1,
                        [](uint8_t* b) {
                            // The same bits as for the SPI hub, moved up by one: 2 and 21 there
                            // are 3 and 22 here.
                            b[3] = static_cast<uint8_t>((b[3] & ~0x0C) | 0x04);
                            b[22] = static_cast<uint8_t>(b[22] & ~0x02);
                        },
                        [](uint8_t* b) { b[22] |= 0x02; }, write, err);
                } else {
                    ok = lineLowHigh(
                        saved, len + 1,
                        [](uint8_t* b) {
                            // Bit 5 of byte 4 is the level here, and bit 5 of byte 6 has to be set
                            // as well for the test.
                            b[4] = static_cast<uint8_t>(b[4] & ~0x20);
                            b[6] |= 0x20;
                        },
                        [](uint8_t* b) { b[4] |= 0x20; }, write, err);
                }
            }
        }
    } else {
        TC_CMN_DRV_ERR_STR_set(err, "Sensor hub %s has no touch interrupt line", hub);
        SYN_set_irq(1, 0, err);
        return 10;
    }
    if (ok) TC_LOG_INFO("Test Touch interrupt line seccessful");
    SYN_set_irq(1, 0, err);
    TC_LOG_INFO("Resetting Sensor Hub ...");
    // The hub name is one of the three above: the tool path is fixed, no shell.
    char tool[64];
    snprintf(tool, sizeof tool, "/system/bin/%s", hub);
    // The hub is restarted with its own tool whatever the test gave, then gets a second before the
    // touch controller is reset.
    TC_CMN_DRV_run_program(tool, "normal");
    msleep(1000);
    Reset2Normal(err);
    return ok ? 0 : 10;
}

// Checks the I2C line between hub and touch controller: the same register is read once through the
// hub and once directly, and both bytes have to agree. Returns 0 or 10.
int i2cLineLocked(TC_UTIL_TOUCH_ERR_T* err) {
    if (!TC_UTIL_SENSOR_HUB_set_bypass(0x20)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to set sensor hub to bypass mode");
        return 10;
    }
    SYN_FN_DESC_T f01;
    if (SYN_find_function(SYN_F01, &f01, err) != 0 || SYN_set_page(f01.page, err) != 0) return 10;
    // Through the hub the register appears 0x80 higher than on the controller itself, so a query
    // base of 0x10 is read at 0x90 there.
    uint8_t reg = static_cast<uint8_t>(f01.query_base + 0x80), hub = 0, touch = 0;
    if (!TC_UTIL_SENSOR_HUB_i2c_xfer(1, &reg, 1, &hub, err)) return 10;
    if (readReg(f01.query_base, &touch, 1, err) != 0) return 10;
    if (hub != touch) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to test I2C Hub(0x%02x)-Touch(0x%02x)", hub, touch);
        return 10;
    }
    return 0;
}

// The hub's slave register and GPIO blocks are shared with the sensor tests: the whole sequence
// runs under the sensor-bus lock.
int intLineThroughHub(TC_UTIL_TOUCH_ERR_T* err) {
    // The locked part has many exits; they all come back here, so the lock is released on every
    // path.
    int r;
    TC_UTIL_SENSOR_BUS_LOCK();
    r = intLineLocked(err);
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return r;
}

int i2cLineThroughHub(TC_UTIL_TOUCH_ERR_T* err) {
    int r;
    TC_UTIL_SENSOR_BUS_LOCK();
    r = i2cLineLocked(err);
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return r;
}

// Checks the reset line by effect: it sets a sleep mode in control register 0 of function 0x01,
// pulls the reset, and expects the mode bit to be gone. The interrupt is turned on again at the
// end in either case.
int resetLine(TC_UTIL_TOUCH_ERR_T* err) {
    TC_LOG_INFO("Test touch reset line");
    if (SYN_set_irq(0, 1, err) != 0) return 10;
    SYN_FN_DESC_T f01;
    uint8_t v = 0;
    bool ok = SYN_find_function(SYN_F01, &f01, err) == 0;
    if (ok) {
        TC_LOG_INFO("read F01 Ctrl0: ctrl_base 0x%02x, offset 0x%02x, addr 0x%02x", f01.control_base, 0,
                    f01.control_base);
        ok = fnRead(f01, f01.control_base, &v, 1, err) == 0;
    }
    if (ok) {
        // The two low bits become 01 and the rest is kept: 0x84 turns into 0x85.
        uint8_t target = static_cast<uint8_t>((v & ~0x03) | 0x01);
        TC_LOG_INFO("set SleepMode to 1 : addr 0x%02x, value 0x%02x", f01.control_base, target);
        if (fnWrite(f01, f01.control_base, target, err) != 0) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to config SleepMode to 1.");
            ok = false;
        }
        // The value has to be read back three times within 15 tries, not necessarily in a row, to
        // show that the write has taken hold. Otherwise a cleared bit after the reset would prove
        // nothing.
        int hits = 0;
        for (int i = 0; ok && i < 15 && hits < 3; ++i) {
            msleep(5);
            uint8_t got = 0;
            if (fnRead(f01, f01.control_base, &got, 1, err) != 0) {
                TC_LOG_ERROR("Failed to I2C read after write to F01 Ctrl0");
                continue;
            }
            if (got == target) ++hits;
            TC_LOG_INFO("loop %d, target count %d, F01 Ctrl0 = 0x%02x", i, hits, got);
        }
        if (ok && hits < 3) {
            TC_CMN_DRV_ERR_STR_set(err, "Failed to config SleepMode to 1.");
            ok = false;
        }
    }
    if (ok) ok = hwReset(err) == 0;
    if (ok) {
        TC_LOG_INFO("Got touch reset line done");
        // Now three good reads in a row are needed. A failed read or a bit still set starts the
        // count again, so a controller that is just coming up is not accepted too early. 90 tries
        // of 10 ms bound the wait.
        int hits = 0;
        for (int i = 0; i < 90 && hits < 3; ++i) {
            msleep(10);
            uint8_t got = 0;
            if (fnRead(f01, f01.control_base, &got, 1, err) != 0 || (got & 0x01)) {
                hits = 0;
            } else {
                ++hits;
            }
            TC_LOG_INFO("loop %d, target count %d, F01_RMI_Ctrl0 = 0x%02x", i, hits, got);
        }
        ok = hits >= 3;
    }
    SYN_set_irq(1, 0, err);
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to test TOUCH reset line.");
        return 10;
    }
    TC_LOG_INFO("Test touch reset line successful");
    return 0;
}

// Type 0 tests the interrupt line, 1 the I2C line through the hub and 2 the reset line. The answer
// is 0 for a pass and 10 for a failure or an unknown type.
int SYN_test_int_line(uint8_t type, TC_UTIL_TOUCH_ERR_T* err) {
    switch (type) {
        case 0: return settled(intLineThroughHub(err), false, err);
        case 1: return settled(i2cLineThroughHub(err), false, err);
        case 2: return settled(resetLine(err), false, err);
        default:
            TC_CMN_DRV_ERR_STR_set(err, "This line type 0x%02x is not supported", type);
            return 10;
    }
}

// Only names a kernel driver could carry enter the sysfs paths.
bool safeDriverName(const char* s) {
    if (!*s || strstr(s, "..")) return false;
    for (const char* p = s; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// Fallback lookup for a device at bus 3, address 0x20, whose driver goes by another name. On
// success both name buffers take that name, so later paths use it. Returns 1 for found and 0
// otherwise; bus and address may be null.
int touch_synaptics_probe_backup(int* bus, uint16_t* address, TC_CMN_DRV_ERR_STR_SLOT* err) {
    TC_LOG_INFO("TOUCH Synaptics Backup probe");
    int fd = devio_open(SYN_BACKUP_NAME_FILE, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(err, "open <%s> file failed, errno = %d %s", SYN_BACKUP_NAME_FILE, e, strerror(e));
        return 0;
    }
    // 32 bytes at most are read into 33, so the terminator at name[n] fits.
    char name[33] = {0};
    ssize_t n = devio_read(fd, name, 32);
    devio_close(fd);
    if (n < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to read data from file <%s>", SYN_BACKUP_NAME_FILE);
        return 0;
    }
    name[n] = 0;
    TC_LOG_INFO("fread %d byte chars = %s ", static_cast<int>(n), name);
    // The kernel ends the name with a newline, which the character check would refuse.
    if (n > 0 && name[n - 1] == '\n') name[n - 1] = 0;
    if (n == 0) TC_LOG_INFO("Successfully read 0 byte data from file");
    if (!safeDriverName(name)) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to get dev name from file <%s>", SYN_BACKUP_NAME_FILE);
        return 0;
    }
    snprintf(gBackupName, sizeof gBackupName, "%s", name);
    snprintf(gDrvName, sizeof gDrvName, "%s", name);
    if (bus) *bus = SYN_BACKUP_BUS;
    if (address) *address = SYN_BACKUP_ADDR;
    TC_LOG_INFO("TOUCH Synaptics Backup probe Successfully.");
    return 1;
}

}  // namespace

// Finds the controller once and installs its operations; later calls only fill the table again.
// Returns 1 when found, 0 otherwise.
int TOUCH_SYNAPTICS_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err) {
    if (!gFound) {
        // Has to be set before the lookup, which may then call it and change gDrvName.
        TC_UTIL_TOUCH_set_probe_func(touch_synaptics_probe_backup);
        uint8_t bus = 0xFF;
        uint16_t addr = 0xFFFF;
        int found = TC_UTIL_TOUCH_i2c_probe(SYN_DRIVER, &bus, &addr, err);
        // The fallback names this family's device: the other families' lookups must not take it.
        TC_UTIL_TOUCH_set_probe_func(nullptr);
        if (!found) return 0;
        gBus = gMainBus = bus;
        gAddr = gMainAddr = addr;
        gFound = 1;
        TC_LOG_INFO("Synaptics driver probe done");
        // A failed scan does not fail the probe: the table stays unbuilt and SYN_find_function
        // scans again when it is first needed.
        if (SYN_build_pdt(1, err) == 0) {
            TC_LOG_INFO("Built Synaptics driver PDT for <%s> in TOUCH_SYNAPTICS_probe_init", gDrvName);
            gPage[gDevType] = 0;
        }
    }
    ops->read_position = SYN_read_position;
    ops->reset_ts_ic = SYN_reset_ts_ic;
    ops->read_version = SYN_read_version;
    ops->select_device = SYN_select_device;
    ops->collect_data = SYN_collect_data;
    ops->test_int_line = SYN_test_int_line;
    return 1;
}
