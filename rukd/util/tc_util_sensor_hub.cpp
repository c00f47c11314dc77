/*
 * Finds the sensor hub, resets it once per probe kind, and gives the chip modules a shared route
 * to it over I2C, with separate paths for the SPI hub and for sysfs GPIOs. The probes store the
 * hub's bus and address in file-wide variables, and the I2C transfers, bypass command and line
 * tests work from those. One recursive lock guards this state and the bus, so a function can hold
 * it while calling others that take it too. Most operations return 1 on success, unlike the chip
 * functions. The transfer function probes by itself, so a first call may include a hub reset and a
 * one second wait.
 */
#include "tc_util_sensor_hub.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <devio/devio.h>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../drivers/tc_rukdhelp.h"
#include "../drivers/tc_run_program.h"
#include "../engine/tc_log.h"

namespace {

// Set up at run time through pthread_once because the recursive type is chosen with an attribute
// object.
pthread_mutex_t gBusLock;
pthread_once_t gBusLockOnce = PTHREAD_ONCE_INIT;

void initBusLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Without the recursive type a thread would deadlock on itself, for example when set_bypass
    // holds the lock and calls the probe.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&gBusLock, &a);
    pthread_mutexattr_destroy(&a);
}

// Shared by the generic probe and the three fixed ones; 0xFF and 0xFFFF mean that no hub has been
// found.
uint8_t gHubBus = 0xFF;
uint16_t gHubAddr = 0xFFFF;
char gHubName[TC_UTIL_SENSOR_HUB_NAME_LEN] = "not initialized";
// Listed in search order. Each name serves both as the driver directory and as the reset program
// under /system/bin.
const char* const kHubNames[3] = {"msp430", "stm401", "halvsh"};
// One flag per kind of probe, each guarding its own reset. A hub already found by the generic
// probe is therefore reset once more by the first matching fixed probe.
uint8_t gGenericFound, gMsp430Found, gStm401Found, gHalvshFound;
uint8_t gGpioIrqFound, gWakeirqFound;
// Holds the attribute name until the line is found, then the full path of its value file.
char gGpioIrqPath[TC_UTIL_SENSOR_HUB_PATH_LEN] = "gpio_irq";
char gWakeirqPath[TC_UTIL_SENSOR_HUB_PATH_LEN] = "wakeirq";
uint8_t gResetFlag;

// A name other than msp430 or stm401 falls through to the halvsh directory.
const char* hubDir(const char* driver) {
    if (!strcmp(driver, "msp430")) return "/sys/bus/i2c/drivers/msp430";
    if (!strcmp(driver, "stm401")) return "/sys/bus/i2c/drivers/stm401";
    return "/sys/bus/i2c/drivers/halvsh";
}

// Returns 1 and fills both outputs; on failure they keep their values, so a failed search does not
// disturb a hub that is already known.
int findHub(const char* driver, uint8_t* bus, uint16_t* address) {
    const char* dir = hubDir(driver);
    int b = -1;
    uint16_t a = 0;
    if (TC_UTIL_find_i2c_link(dir, &b, &a, nullptr, nullptr) != 1) return 0;
    *bus = static_cast<uint8_t>(b);
    *address = a;
    return 1;
}

// The result of the program is not passed on: a hub whose reset program fails still counts as
// found.
void runHubTool(const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/system/bin/%s", name);
    TC_CMN_DRV_run_program(path, "normal");
}

// Looks for one named hub, and on the first success resets it and waits wait_ms with the lock
// held, so no other thread that takes the lock talks to a hub that is starting up. Later calls
// return the stored bus and address without a reset. A failed search leaves the flag at 0 and is
// repeated next time.
int fixedProbe(const char* driver, uint8_t* flag, const char* log, unsigned wait_ms, uint8_t* bus,
               uint16_t* address) {
    int found = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!*flag && findHub(driver, &gHubBus, &gHubAddr)) {
        TC_LOG_INFO("%s", log);
        runHubTool(driver);
        *flag = 1;
        TC_UTIL_sleep_ms(wait_ms);
    }
    if (*flag) {
        if (bus) *bus = gHubBus;
        if (address) *address = gHubAddr;
        found = 1;
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return found;
}

// data[0] is the register. Returns 1 on success, and also when no hub is found, as the transfer
// function does.
int hubWrite(const uint8_t* data, uint16_t n, TC_CMN_DRV_ERR_STR_SLOT* err) {
    return TC_UTIL_SENSOR_HUB_i2c_xfer(n, data, 0, nullptr, err);
}

// Shared body of the two interrupt-line tests.
int lineTest(int wake, TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t* found = wake ? &gWakeirqFound : &gGpioIrqFound;
    char* path = wake ? gWakeirqPath : gGpioIrqPath;
    int pass = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    // The search is done once. path goes in as the attribute name and comes back as the full path,
    // so it must not be searched for again after a success.
    if (!*found) {
        if (!TC_UTIL_SENSOR_HUB_disable_driver()) {
            TC_CMN_DRV_ERR_STR_set(err, wake ? "Failed to disable hub driver" : "Failed to disable sensor hub driver");
        } else if (TC_UTIL_SENSOR_HUB_find_gpio_path(gHubBus, gHubAddr, path)) {
            TC_LOG_INFO(wake ? "wakeirq probe success = %s" : "int_irq probe success = %s", path);
            *found = 1;
        } else {
            TC_CMN_DRV_ERR_STR_set(err, wake ? "Failed to probe wakeirq" : "Failed to probe gpio_irq");
        }
    }
    if (*found) {
        const uint8_t unlock[2] = {0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK};
        if (hubWrite(unlock, 2, err)) {
            TC_UTIL_sleep_ms(50);
            // block[0] is the register and the 24 data bytes follow it, so the same array serves
            // as the command for the read and as the complete frame for the write.
            uint8_t block[25], saved[25];
            block[0] = wake ? 0x7F : 0x7E;
            uint8_t bit = wake ? 0x01 : 0x04;
            if (TC_UTIL_SENSOR_HUB_i2c_xfer(1, block, 24, block + 1, err)) {
                // Copies the register byte too, so saved can be sent back as it is.
                memcpy(saved, block, sizeof saved);
                // Data byte 20 sits at index 21 because of the register byte. For wake, 0x12
                // becomes 0x13 here and 0x12 again in the second half.
                block[1 + 20] |= bit;
                int ok = hubWrite(block, 25, err);
                if (ok) {
                    // Lets the new level reach the line before it is read.
                    TC_UTIL_sleep_ms(90);
                    ok = TC_UTIL_SENSOR_HUB_check_gpio_state(path, 1, err);
                }
                if (ok) {
                    block[1 + 20] &= static_cast<uint8_t>(~bit);
                    ok = hubWrite(block, 25, err);
                }
                if (ok) {
                    TC_UTIL_sleep_ms(90);
                    ok = TC_UTIL_SENSOR_HUB_check_gpio_state(path, 0, err);
                }
                pass = ok;
                // Puts the hub's settings back even when a step above failed with the bit still
                // set. The null slot keeps a failure here from touching the error already
                // recorded, and pass is not affected.
                hubWrite(saved, 25, nullptr);
                TC_UTIL_sleep_ms(90);
            }
            // The hub is reset whenever the unlock write went through, whatever the outcome of the
            // test.
            if (wake) {
                TC_LOG_INFO("Reseting sensor hub ...");
                runHubTool(devio_access("/dev/halvsh", F_OK) == 0 ? "halvsh" : "stm401");
                TC_UTIL_sleep_ms(1000);
            } else {
                TC_LOG_INFO("Reseting STM401 ...");
                runHubTool("stm401");
                TC_UTIL_sleep_ms(200);
            }
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return pass;
}

}  // namespace

pthread_mutex_t* TC_UTIL_sensor_bus_mutex(void) {
    pthread_once(&gBusLockOnce, initBusLock);
    return &gBusLock;
}

// Has the signature of a pthread cleanup handler; the argument is not used because there is a
// single lock.
void TC_UTIL_sensor_bus_unlock_cleanup(void*) { pthread_mutex_unlock(TC_UTIL_sensor_bus_mutex()); }

void TC_UTIL_sleep_ms(unsigned ms) {
    // Split into seconds and nanoseconds because nanosleep rejects a nanosecond part of a full
    // second or more: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps for
    // just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Tries the known hubs in order and keeps the first one found. The reset and the one second wait
// happen on that call only; later calls answer from the stored values. bus and address may be null
// when the caller needs only the side effect or the answer.
int TC_UTIL_SENSOR_HUB_probe(uint8_t* bus, uint16_t* address) {
    int found = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    for (int i = 0; i < 3 && !gGenericFound; ++i) {
        if (!findHub(kHubNames[i], &gHubBus, &gHubAddr)) continue;
        TC_LOG_INFO("Resetting sensor hub %s", kHubNames[i]);
        runHubTool(kHubNames[i]);
        gGenericFound = 1;
        snprintf(gHubName, sizeof gHubName, "%s", kHubNames[i]);
        TC_UTIL_sleep_ms(1000);
    }
    if (gGenericFound) {
        if (bus) *bus = gHubBus;
        if (address) *address = gHubAddr;
        found = 1;
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return found;
}

int TC_UTIL_SENSOR_HUB_probe_msp430(uint8_t* bus, uint16_t* address) {
    return fixedProbe("msp430", &gMsp430Found, "Reseting MSP430 ...", 1000, bus, address);
}

int TC_UTIL_SENSOR_HUB_probe_stm401(uint8_t* bus, uint16_t* address) {
    return fixedProbe("stm401", &gStm401Found, "Reseting STM401 ...", 200, bus, address);
}

int TC_UTIL_SENSOR_HUB_probe_halvsh(uint8_t* bus, uint16_t* address) {
    return fixedProbe("halvsh", &gHalvshFound, "Reseting Halvane sensor hub ...", 1000, bus, address);
}

// Reports what earlier probes found and does not search, so it gives 0 before the first successful
// probe even if a hub is fitted.
int TC_UTIL_SENSOR_HUB_is_present(void) { return gGenericFound || gMsp430Found || gStm401Found || gHalvshFound; }

// name must have room for TC_UTIL_SENSOR_HUB_NAME_LEN bytes, or be null.
int TC_UTIL_SENSOR_HUB_get_name(char* name) {
    int ok = 1;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!gGenericFound && !TC_UTIL_SENSOR_HUB_probe(nullptr, nullptr)) {
        // The SPI hub has no I2C address, so only its name is recorded. No found flag is set, and
        // the I2C probe is tried again on the next call.
        if (devio_access("/dev/stml0xx", F_OK) == 0) {
            TC_LOG_INFO("stml0xx exists, spi interface");
            snprintf(gHubName, sizeof gHubName, "stml0xx");
        } else {
            ok = 0;
        }
    }
    if (name) snprintf(name, TC_UTIL_SENSOR_HUB_NAME_LEN, "%s", ok ? gHubName : "not initialized");
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

// Points the hub's bypass at slave and returns 1 on success. The probe comes first because it may
// reset the hub, and a bypass set before that reset could be lost. The newest call decides the
// slave, so chip modules call this again before they use their chip.
int TC_UTIL_SENSOR_HUB_set_bypass(uint8_t slave) {
    int r;
    TC_UTIL_SENSOR_BUS_LOCK();
    r = TC_UTIL_SENSOR_HUB_probe(nullptr, nullptr);
    if (gHubBus != 0xFF && gHubAddr != 0xFFFF) {
        const uint8_t cmd[2] = {0x25, slave};
        // Only the status decides the outcome. It is preset to 1, so a write that never reports
        // one counts as failed.
        int status = 1;
        TC_CMN_DRV_RDWR_I2C_write(gHubBus, gHubAddr, 2, cmd, &status);
        if (status != 0) {
            TC_LOG_ERROR("ERROR: Unable to set sensor hub slave register");
            r = 0;
        } else {
            TC_LOG_INFO("Successfully set sensor hub in bypass mode");
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return r;
}

// The lengths and pointers choose the kind of transfer: both parts give a combined write-read, one
// part alone a plain write or read. A length whose pointer is null is treated as absent. Returns 1
// on success.
int TC_UTIL_SENSOR_HUB_i2c_xfer(uint16_t wlen, const uint8_t* wbuf, uint16_t rlen, uint8_t* rbuf,
                                TC_CMN_DRV_ERR_STR_SLOT* err) {
    int ok = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (!TC_UTIL_SENSOR_HUB_probe(nullptr, nullptr)) {
        // No hub: succeeds without a transfer, as the callers expect; the read part reads as zeros.
        if (rbuf && rlen) memset(rbuf, 0, rlen);
        ok = 1;
    } else {
        int status = 1, r;
        if (wlen && wbuf && rlen && rbuf) {
            r = TC_CMN_DRV_RDWR_I2C_write_read(gHubBus, gHubAddr, wlen, wbuf, rlen, rbuf, &status);
            if (r || status) TC_CMN_DRV_ERR_STR_set(err, "Hub I2C wr_rd failed, err=%d, status=%d", r, status);
        } else if (wlen && wbuf) {
            r = TC_CMN_DRV_RDWR_I2C_write(gHubBus, gHubAddr, wlen, wbuf, &status);
            if (r || status) TC_CMN_DRV_ERR_STR_set(err, "Hub I2C write failed, err = %d, status = %d", r, status);
        } else if (rlen && rbuf) {
            r = TC_CMN_DRV_RDWR_I2C_read(gHubBus, gHubAddr, rlen, rbuf, &status);
            if (r || status) TC_CMN_DRV_ERR_STR_set(err, "Hub I2c read failed, err = %d, status = %d", r, status);
        } else {
            // Neither part is usable. This is reached only with a hub present, since the branch
            // above answers first when there is none.
            TC_CMN_DRV_ERR_STR_set(err, "Hub I2c wr_rd gets invalid data length passed in.");
            r = 1;
        }
        ok = r == 0 && status == 0;
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

// Sends or fetches one register block through the stml0xx device; 1 on success. On a failed read
// the caller's data is left unchanged, because the copy back happens only after the ioctl
// succeeded.
int TC_UTIL_SENSOR_HUB_spi_xfer(int write, uint8_t reg, uint8_t len, uint8_t* data, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (!data) {
        TC_CMN_DRV_ERR_STR_set(err, "data is null");
        return 0;
    }
    // The frame holds 63 data bytes; a longer transfer would run past it.
    if (len > STML0XX_MAX_DATA) {
        TC_CMN_DRV_ERR_STR_set(err, "spi length %d above %d", len, STML0XX_MAX_DATA);
        return 0;
    }
    int fd = devio_open("/dev/stml0xx", O_WRONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "open stml0xx failed, errno = %d (%s)", errno, strerror(errno));
        return 0;
    }
    stml0xx_frame frame;
    // Clears the data area, so for a read the dump below shows zeros there instead of leftover
    // stack bytes.
    memset(&frame, 0, sizeof frame);
    frame.reg = reg;
    frame.len = len;
    if (write) memcpy(frame.data, data, len);
    TC_LOG_INFO("spi data = ");
    TC_ENGINE_hex_dump(&frame, static_cast<uint32_t>(len) + 4);
    int r = devio_ioctl(fd, write ? STML0XX_IOCTL_WRITE_REG : STML0XX_IOCTL_READ_REG, &frame);
    if (r < 0) TC_CMN_DRV_ERR_STR_set(err, "ioctl failed, errno = %d (%s)", errno, strerror(errno));
    else if (!write) memcpy(data, frame.data, len);
    devio_close(fd);
    return r >= 0;
}

// Stops the hub driver's interrupt handling through its module parameter, so the driver does not
// compete for the lines under test. Returns 1 on success; a missing parameter file counts as
// failure.
int TC_UTIL_SENSOR_HUB_disable_driver(void) {
    static const char* const kFiles[] = {"/sys/module/halvsh/parameters/irq_disable",
                                         "/sys/module/msp430/parameters/irq_disable",
                                         "/sys/module/stm401/parameters/irq_disable"};
    int ok = 1, used = -1, fd = -1;
    TC_UTIL_SENSOR_BUS_LOCK();
    // Stops at the first file that opens. used keeps its index, since the stm401 needs extra
    // steps.
    for (int i = 0; i < 3 && fd < 0; ++i) {
        fd = devio_open(kFiles[i], O_WRONLY);
        if (fd >= 0) used = i;
    }
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: Open sensor hub irq_disable file failed!");
        ok = 0;
    } else {
        if (devio_write(fd, "1", 1) != 1) {
            TC_LOG_ERROR("ERROR: write sensor hub interrupt file failed!");
            ok = 0;
        }
        devio_close(fd);
    }
    if (ok) {
        TC_LOG_INFO("Sensor Hub disabled");
        TC_UTIL_sleep_ms(200);
        if (used == 2) {
            TC_LOG_INFO("Cleanup Regs: 0x1A, 0x1B, 0x26 for stm401");
            // Each array is a register followed by its zero bytes. The writes stop at the first
            // failure, which makes the whole call fail.
            const uint8_t a[4] = {0x1A, 0, 0, 0}, b[3] = {0x1B, 0, 0}, c[3] = {0x26, 0, 0};
            ok = hubWrite(a, 4, nullptr) && hubWrite(b, 3, nullptr) && hubWrite(c, 3, nullptr);
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

// name is the attribute to look for and must be a buffer of TC_UTIL_SENSOR_HUB_PATH_LEN bytes,
// because a match overwrites it with the full path. Bus 3, address 0x48 and "wakeirq" give
// "/sys/bus/i2c/drivers/stm401/3-0048/wakeirq/value" for the last format. Without a match it
// returns 0 and name is unchanged.
int TC_UTIL_SENSOR_HUB_find_gpio_path(uint8_t bus, uint16_t address, char* name) {
    if (!name) return 0;
    static const char* const kFormats[] = {"/sys/bus/i2c/drivers/halvsh/%d-%04x/%s/value",
                                           "/sys/bus/i2c/drivers/msp430/%d-%04x/%s/value",
                                           "/sys/bus/i2c/drivers/stm401/%d-%04x/%s/value"};
    for (const char* fmt : kFormats) {
        // Formatted apart from `name`, which is an argument of the format.
        char path[TC_UTIL_SENSOR_HUB_PATH_LEN];
        int n = snprintf(path, sizeof path, fmt, bus, address, name);
        // A path that was cut short could name a different file, so it is skipped.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        if (devio_access(path, F_OK) == 0) {
            // The added 1 copies the terminating zero.
            memcpy(name, path, static_cast<size_t>(n) + 1);
            return 1;
        }
    }
    return 0;
}

// Returns 1 when the line is at target, 0 when it is not or cannot be read. Each call opens the
// file anew, so the read starts at the beginning and gets the present level.
int TC_UTIL_SENSOR_HUB_check_gpio_state(const char* path, int target, TC_CMN_DRV_ERR_STR_SLOT* err) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Open gpio file returns %d(%s)", errno, strerror(errno));
        return 0;
    }
    char c = 0;
    ssize_t n = devio_read(fd, &c, 1);
    // Saved before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (n != 1) {
        TC_CMN_DRV_ERR_STR_set(err, "Read error!  errno = %d (%s)", e, strerror(e));
        return 0;
    }
    TC_LOG_INFO("GPIO State = %d, Target is %d", c - '0', target);
    if (c - '0' != target) {
        TC_CMN_DRV_ERR_STR_set(err, "Interrupt line not in state of %d", target);
        return 0;
    }
    return 1;
}

int TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(TC_CMN_DRV_ERR_STR_SLOT* err) {
    const uint8_t cmd[2] = {0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK};
    int ok = hubWrite(cmd, 2, err);
    // The hub gets 50 ms before the next command, and the wait also follows a failed write.
    TC_UTIL_sleep_ms(50);
    return ok;
}

// Makes one pin an output and sets its level by reading the register block, changing a few bits
// and writing it all back. The block has size data bytes: four pins share each mode byte, two bits
// per pin, and the last byte carries the levels. A non-zero bank moves the mode field on by eight
// pins.
int TC_UTIL_SENSOR_HUB_set_gpio_output(uint8_t reg, int size, int pin, int level, int bank,
                                       TC_CMN_DRV_ERR_STR_SLOT* err) {
    int p = pin + (bank ? 8 : 0);
    // Keeps the mode byte inside the block. The upper limit of 255 leaves room for the register
    // byte in the 256-byte array.
    if (size < 1 || size > 255 || pin < 0 || p / 4 >= size) {
        TC_CMN_DRV_ERR_STR_set(err, "Invalid gpio block: size %d, pin %d, bank %d", size, pin, bank);
        return 0;
    }
    int ok = 0;
    TC_UTIL_SENSOR_BUS_LOCK();
    uint8_t block[256];
    if (TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(err)) {
        TC_LOG_INFO("reading the gpio data");
        block[0] = reg;
        if (TC_UTIL_SENSOR_HUB_i2c_xfer(1, block, static_cast<uint16_t>(size), block + 1, err)) {
            uint8_t& mode = block[1 + p / 4];
            int field = p % 4;
            // Writes 01 into the pin's two bits and leaves its neighbours alone. Pin 5 in bank 0
            // uses field 1 of the second mode byte, so 0x00 becomes 0x04 and 0xFF becomes 0xF7.
            mode = static_cast<uint8_t>((mode | (1u << (2 * field))) & ~(1u << (2 * field + 1)));
            TC_LOG_INFO("new mode byte = 0x%x", mode);
            // Uses pin, not p, so the level bit does not move with the bank. From pin 8 on the
            // mask is 0 and the level byte is written back as read.
            uint8_t mask = pin < 8 ? static_cast<uint8_t>(1u << pin) : 0;
            TC_LOG_INFO("mask = 0x%x", mask);
            // The data starts at index 1, so index size is the last data byte.
            if (level) block[size] |= mask;
            else block[size] &= static_cast<uint8_t>(~mask);
            ok = hubWrite(block, static_cast<uint16_t>(size + 1), err);
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return ok;
}

int TC_UTIL_SENSOR_HUB_test_gpio_irq(TC_CMN_DRV_ERR_STR_SLOT* err) { return lineTest(0, err); }

int TC_UTIL_SENSOR_HUB_test_wakeirq(TC_CMN_DRV_ERR_STR_SLOT* err) { return lineTest(1, err); }

// Adds bits to those already set, so separate users can each hold their own; clear_reset_flag
// removes just the bits it is given, so 0x05 without 0x01 leaves 0x04.
void TC_UTIL_SENSOR_HUB_set_reset_flag(uint8_t bits) {
    TC_UTIL_SENSOR_BUS_LOCK();
    gResetFlag |= bits;
    TC_LOG_INFO("sensor reset flag is 0x%x", gResetFlag);
    TC_UTIL_SENSOR_BUS_UNLOCK();
}

void TC_UTIL_SENSOR_HUB_clear_reset_flag(uint8_t bits) {
    TC_UTIL_SENSOR_BUS_LOCK();
    gResetFlag &= static_cast<uint8_t>(~bits);
    TC_LOG_INFO("sensor reset flag is 0x%x", gResetFlag);
    TC_UTIL_SENSOR_BUS_UNLOCK();
}

uint8_t TC_UTIL_SENSOR_HUB_get_reset_flag(void) { return gResetFlag; }

// Makes sure the GPIO is exported and has the wanted direction; 1 on success. The export has to
// come first because the direction file exists only for an exported GPIO. GPIO number 0 is
// refused.
int TC_UTIL_GPIO_export_set_direction(int gpio, int output, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (gpio == 0) return 0;
    char value[64], direction[64], num[16];
    snprintf(value, sizeof value, "/sys/class/gpio/gpio%d/value", gpio);
    snprintf(direction, sizeof direction, "/sys/class/gpio/gpio%d/direction", gpio);
    uint8_t answer = 0xFF;
    if (devio_access(value, F_OK) != 0) {
        TC_LOG_INFO("gpio does not exist, export gpio");
        snprintf(num, sizeof num, "%d", gpio);
        // Both the call and the helper's answer must be good; a delivered request that was refused
        // counts as failure.
        if (!TC_UTIL_RUKDHELP_generic(19, num, nullptr, &answer, err) || answer != RUKDHELP_RSP_PASS) return 0;
    } else {
        TC_LOG_INFO("gpio already exists");
    }
    const char* want = output ? "out" : "in";
    int fd = devio_open(direction, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Unable to open %s, errno = %d (%s)", direction, errno, strerror(errno));
        return 0;
    }
    char cur[5] = {};
    ssize_t n = devio_read(fd, cur, 4);
    devio_close(fd);
    if (n <= 0) return 0;
    // Two characters are enough to tell "in" from "out", and the trailing newline that sysfs adds
    // does not matter. A match returns before any file permission is touched.
    if (cur[0] == want[0] && cur[1] == want[1]) {
        TC_LOG_INFO("direction is the same");
        return 1;
    }
    TC_LOG_INFO("change gpio direction file permission");
    // Request 15 opens up the file for the write, and request 14 follows once the write was tried,
    // even if the open or the write failed.
    if (!TC_UTIL_RUKDHELP_generic(15, direction, nullptr, &answer, err) || answer != RUKDHELP_RSP_PASS) return 0;
    int ok = 0;
    fd = devio_open(direction, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Unable to open %s, errno = %d (%s)", direction, errno, strerror(errno));
    } else {
        size_t len = strlen(want);
        if (devio_write(fd, want, len) == static_cast<ssize_t>(len)) {
            if (output) TC_LOG_INFO("successfully configure gpio direction to out");
            else TC_LOG_INFO("successfully configure gpio direction to in");
            ok = 1;
        } else {
            TC_CMN_DRV_ERR_STR_set(err, "Unable to write %s, errno = %d (%s)", direction, errno, strerror(errno));
        }
        devio_close(fd);
    }
    TC_UTIL_RUKDHELP_generic(14, direction, nullptr, &answer, err);
    return ok;
}

// Sets the level of a GPIO that is already exported as an output; it neither exports nor changes
// direction, so TC_UTIL_GPIO_export_set_direction comes first. The write is bracketed by the same
// two helper requests as there.
int TC_UTIL_GPIO_set_value(int gpio, int high, TC_CMN_DRV_ERR_STR_SLOT* err) {
    if (gpio == 0) return 0;
    char value[64];
    snprintf(value, sizeof value, "/sys/class/gpio/gpio%d/value", gpio);
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_generic(15, value, nullptr, &answer, err) || answer != RUKDHELP_RSP_PASS) return 0;
    int ok = 0;
    int fd = devio_open(value, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Unable to open %s, errno = %d (%s)", value, errno, strerror(errno));
    } else {
        char c = high ? '1' : '0';
        TC_LOG_INFO("write %c", c);
        ok = devio_write(fd, &c, 1) == 1;
        if (!ok) TC_CMN_DRV_ERR_STR_set(err, "Unable to write %s, errno = %d (%s)", value, errno, strerror(errno));
        devio_close(fd);
    }
    TC_UTIL_RUKDHELP_generic(14, value, nullptr, &answer, err);
    return ok;
}

// Returns 1 when the chip at bus 12, address 0x68 answers its identity register 0x75 with 0x68.
// Any other value means a different device, and a failed transfer gives 0 as well.
int TC_UTIL_MPU6050_read_whoami(void) {
    uint8_t reg = 0x75, v = 0;
    int status = 1;
    TC_CMN_DRV_RDWR_I2C_write_read(12, 0x68, 1, &reg, 1, &v, &status);
    if (status != 0) {
        TC_LOG_ERROR("Failed to read whoami from MPU6050, status = %d", status);
        return 0;
    }
    if (v != 0x68) return 0;
    TC_LOG_INFO("mpu6050 is present");
    return 1;
}

// Sorts the revision byte into two groups: 38 and above sets rev_flag to 1, 4 to 37 sets it to 0.
// A value below 4 is unsupported and, like a failed read, returns 0 with rev_flag unchanged.
int TC_UTIL_MPU6050_read_revision(uint8_t bus, uint16_t address, int* rev_flag, TC_CMN_DRV_ERR_STR_SLOT* err) {
    uint8_t reg = 0x0C, v = 0;
    int status = 1, ok = 1;
    TC_CMN_DRV_RDWR_I2C_write_read(bus, address, 1, &reg, 1, &v, &status);
    if (status != 0) {
        TC_CMN_DRV_ERR_STR_set(err, "Failed to read revision from MPU6050, status = %d", status);
        ok = 0;
    } else if (v >= 38) {
        *rev_flag = 1;
    } else if (v >= 4) {
        *rev_flag = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(err, "Not support part revision = %d", v);
        ok = 0;
    }
    TC_LOG_INFO("Part Reversion read = 0x%02x, rev_flag = %u", v, rev_flag ? static_cast<unsigned>(*rev_flag) : 0u);
    return ok;
}
