/*
 * Performs raw reads, writes and combined transfers on an I2C bus, opening the device for one
 * operation and closing it at the end. Open validates the bus and binds the address, and a local
 * helper turns its outcome into a status for the three transfer calls. Those calls return 0
 * whatever happens, so the outcome is in *status, with the text in the shared slot. Nothing else
 * is kept between operations.
 */
#include "tc_rdwr_i2c_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"

static TC_CMN_DRV_ERR_STR_SLOT gI2cSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

int TC_CMN_DRV_RDWR_I2C_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gI2cSlot);
}

// Returns a descriptor that the caller must close, or -1. Status is written only for an invalid
// bus, so a caller has to preset it to tell that case from a failed open.
int TC_CMN_DRV_RDWR_I2C_open(int bus, uint16_t address, int* status) {
    if (TC_UTIL_check_i2c_bus(bus) < 0) {
        *status = TC_RDWR_I2C_STATUS_INVALID_BUS;
        return -1;
    }
    char path[32];
    snprintf(path, sizeof path, TC_RDWR_I2C_DEVICE_FMT, bus);
    int fd = devio_open(path, O_RDWR);
    if (fd < 0) {
        // errno is saved first because the calls that follow may change it.
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to open bus %s, errno = %d (%s)", path, e, strerror(e));
        return -1;
    }
    // Sets the address even if a kernel driver already holds it. Nothing is sent on the bus, so an
    // absent device shows up only at the transfer.
    if (devio_ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(address)) < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to open slave ioctl on address %d, errno = %d (%s)",
                               address, e, strerror(e));
        devio_close(fd);
        return -1;
    }
    return fd;
}

// Opens for one operation; an open failure on a valid bus is status 1 with its own text.
static int openForTransfer(int bus, uint16_t address, int* status) {
    *status = TC_RDWR_I2C_STATUS_OK;
    int fd = TC_CMN_DRV_RDWR_I2C_open(bus, address, status);
    // The preset OK is still there after an open or ioctl failure and becomes FAILED; INVALID_BUS
    // is left as it is.
    if (fd < 0 && *status != TC_RDWR_I2C_STATUS_INVALID_BUS) {
        *status = TC_RDWR_I2C_STATUS_FAILED;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to connect to device addr 0x%x", address);
    }
    return fd;
}

int TC_CMN_DRV_RDWR_I2C_read(int bus, uint16_t address, uint16_t size, uint8_t* buffer, int* status) {
    int fd = openForTransfer(bus, address, status);
    if (fd < 0) return 0;
    ssize_t r = devio_read(fd, buffer, size);
    // One attempt only, and a short read counts as a failure. errno means something only after -1,
    // so a short read reports 0.
    if (r != static_cast<ssize_t>(size)) {
        int e = r < 0 ? errno : 0;
        *status = TC_RDWR_I2C_STATUS_FAILED;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to read %d bytes from the device, errno = %d (%s)", size,
                               e, strerror(e));
    }
    devio_close(fd);
    return 0;
}

int TC_CMN_DRV_RDWR_I2C_write(int bus, uint16_t address, uint16_t length, const uint8_t* data, int* status) {
    int fd = openForTransfer(bus, address, status);
    if (fd < 0) return 0;
    ssize_t r = -1;
    int e = 0;
    for (int attempt = 1; attempt <= TC_RDWR_I2C_RETRIES; ++attempt) {
        r = devio_write(fd, data, length);
        e = r < 0 ? errno : 0;
        // Only EIO is tried again; a short write has e at 0 and stops at once. The last attempt
        // breaks before the delay, so ten failures cost nine pauses of 50 ms, 450 ms in all.
        if (r == static_cast<ssize_t>(length) || e != EIO || attempt == TC_RDWR_I2C_RETRIES) break;
        TC_LOG_INFO("I2C %s, retry", strerror(e));
        usleep(TC_RDWR_I2C_RETRY_DELAY_MS * 1000);
    }
    TC_LOG_INFO("i2c write data");
    TC_ENGINE_hex_dump(data, length);
    if (r != static_cast<ssize_t>(length)) {
        *status = TC_RDWR_I2C_STATUS_FAILED;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to write %d bytes to device, errno = %d (%s)", length, e,
                               strerror(e));
    }
    devio_close(fd);
    return 0;
}

int TC_CMN_DRV_RDWR_I2C_write_read(int bus, uint16_t address, uint16_t write_length, const uint8_t* write_data,
                                   uint16_t read_length, uint8_t* read_buffer, int* status) {
    int fd = openForTransfer(bus, address, status);
    if (fd < 0) return 0;
    TC_LOG_INFO("I2C data to write prior to read");
    TC_ENGINE_hex_dump(write_data, write_length);
    // Write then read to one address, joined by a repeated start.
    struct i2c_msg msgs[2];
    // I2C_RDWR takes the address from each message, not from the one bound at open, so both must
    // be filled in.
    msgs[0].addr = address;
    msgs[0].flags = 0;
    msgs[0].len = write_length;
    // The kernel structure has no const pointer; a message without I2C_M_RD is only read from.
    msgs[0].buf = const_cast<uint8_t*>(write_data);
    msgs[1].addr = address;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = read_length;
    msgs[1].buf = read_buffer;
    struct i2c_rdwr_ioctl_data xfer = {msgs, 2};
    int r = -1, e = 0;
    for (int attempt = 1; attempt <= TC_RDWR_I2C_RETRIES; ++attempt) {
        r = devio_ioctl(fd, I2C_RDWR, &xfer);
        e = r < 0 ? errno : 0;
        // Success is the number of messages transferred, so any value from 0 up ends the loop. A
        // retry repeats the write part as well as the read.
        if (r >= 0 || e != EIO || attempt == TC_RDWR_I2C_RETRIES) break;
        TC_LOG_INFO("I2C drv failed to write/read to device, errno = %d (%s)", e, strerror(e));
        usleep(TC_RDWR_I2C_RETRY_DELAY_MS * 1000);
    }
    if (r < 0) {
        *status = TC_RDWR_I2C_STATUS_FAILED;
        TC_CMN_DRV_ERR_STR_set(&gI2cSlot, "I2C driver failed to write/read to device, errno = %d (%s)", e,
                               strerror(e));
    } else {
        // The buffer is dumped only after success, since a failed transfer may not have filled it.
        TC_LOG_INFO("I2C read data:");
        TC_ENGINE_hex_dump(read_buffer, read_length);
    }
    devio_close(fd);
    return 0;
}
