/*
 * Reads and writes small device-information files in the factory directory, picked by a type
 * number from 0 to 3, and refuses the repair and remount requests. Both file functions check the
 * type first, then the directories, and move data in loops that carry on after short or
 * interrupted transfers. Their int result reports bad arguments or lack of memory, while *status
 * reports the file work, 0 for done.
 */
#include "tc_vrx_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_log.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gVrxSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Type 3 names no file: it is never opened, so nothing lands in the working directory.
const char* const kInfoFiles[] = {"/vrx/factory/model_num", "/vrx/factory/hw_rev", "/vrx/factory/carrier_sn",
                                  nullptr};
const char* const kInvalidName = "Invalid_file_name";

// The index is not checked here, so callers first refuse types above TC_VRX_INFO_TYPE_MAX, the
// last index. The substitute name serves messages only and is never opened.
const char* fileName(uint8_t type) { return kInfoFiles[type] ? kInfoFiles[type] : kInvalidName; }

bool directoriesThere() {
    // The && stops at the first failing path, so errno belongs to that one; it is copied before
    // another call can change it.
    if (devio_access(TC_VRX_MOUNT_POINT, F_OK) == 0 && devio_access(TC_VRX_FACTORY_DIR, F_OK) == 0) return true;
    int e = errno;
    TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to access %s or %s: errno %d (%s)", TC_VRX_MOUNT_POINT,
                           TC_VRX_FACTORY_DIR, e, strerror(e));
    return false;
}

// *status is 0 although nothing was done, so a caller learns of the refusal only from the return
// value.
int notSupported(uint32_t* status, const char* what) {
    *status = 0;
    TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "%s", what);
    return TC_CMN_DRV_NOT_SUPPORTED;
}

}  // namespace

int TC_CMN_DRV_VRX_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gVrxSlot); }

// Mounts nothing: status 0 means that the mount point path exists.
int TC_CMN_DRV_VRX_mount(uint32_t* status) {
    if (devio_access(TC_VRX_MOUNT_POINT, F_OK) == 0) {
        TC_LOG_INFO("%s is already mounted for RDWR", TC_VRX_MOUNT_POINT);
        *status = 0;
    } else {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to access %s: errno %d (%s)", TC_VRX_MOUNT_POINT, e, strerror(e));
        *status = 1;
    }
    return 0;
}

int TC_CMN_DRV_VRX_unmount(uint32_t* status) { return notSupported(status, "Not support Unmount"); }
int TC_CMN_DRV_VRX_mount_read_only(uint32_t* status) { return notSupported(status, "Not support Mount VRX RDONLY"); }
int TC_CMN_DRV_VRX_force_update(uint32_t* status) { return notSupported(status, "Not support Force Update"); }
int TC_CMN_DRV_VRX_restore(uint32_t* status) { return notSupported(status, "Not support Restore"); }
int TC_CMN_DRV_VRX_clean_corruptions(uint32_t* status) { return notSupported(status, "Not support Clean Corruptions"); }

// Clears the outputs first, so an early return leaves length 0 and a null buffer. Returns 1 for an
// unknown type and 2 when memory runs out; otherwise it returns 0 and *status tells the outcome.
int TC_CMN_DRV_VRX_read_device_info(uint8_t type, uint16_t* length, uint8_t** data, uint32_t* status) {
    *status = 1;
    *length = 0;
    *data = nullptr;
    if (type > TC_VRX_INFO_TYPE_MAX) return 1;
    const char* name = fileName(type);
    TC_LOG_INFO("Read info_type = 0x%02x, file_name = %s", type, name);
    if (!directoriesThere()) return 0;
    // For type 3 the comma expression sets errno to ENOENT and yields -1, so it ends like a
    // missing file: status 0, length 0, no buffer.
    int fd = kInfoFiles[type] ? devio_open(name, O_RDONLY) : (errno = ENOENT, -1);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            TC_LOG_INFO("File not found but %s is mounted, no data available, set length = 0", TC_VRX_MOUNT_POINT);
            *status = 0;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to open device info file %s: errno %d (%s)", name, e, strerror(e));
        }
        return 0;
    }
    // The extra byte holds the terminator for the log line when all 8192 data bytes are used.
    uint8_t buf[TC_VRX_MAX_DATA + 1];
    size_t got = 0;
    bool failed = false;
    // Asks for the remainder until end of file or a full buffer: after 5000 bytes the next read
    // asks for 3192. Content beyond 8192 bytes is not read, so the count fits the 16-bit length.
    while (got < TC_VRX_MAX_DATA) {
        ssize_t r = devio_read(fd, buf + got, TC_VRX_MAX_DATA - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed = true;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    devio_close(fd);
    if (got > 0) {
        *data = static_cast<uint8_t*>(malloc(got));
        if (!*data) {
            TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to allocate memory for read data");
            return 2;
        }
        memcpy(*data, buf, got);
        *length = static_cast<uint16_t>(got);
        buf[got] = 0;
        TC_LOG_INFO("Read %d byte data: %s", static_cast<int>(got), reinterpret_cast<char*>(buf));
        *status = 0;
    } else if (!failed) {
        TC_LOG_INFO("Successfully read 0 byte data from file <%s>", name);
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to read data from file <%s>", name);
    }
    return 0;
}

int TC_CMN_DRV_VRX_write_device_info(uint8_t type, uint16_t length, const uint8_t* data, uint32_t* status) {
    *status = 1;
    if (type > TC_VRX_INFO_TYPE_MAX) return 1;
    const char* name = fileName(type);
    TC_LOG_INFO("Write info_type = 0x%02x, file_name = %s", type, name);
    // Must come before the open, where O_TRUNC empties the file; a refused length leaves the old
    // contents alone.
    if (length > TC_VRX_MAX_DATA) {
        TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Data length 0x%04x > 0x%04x B maximum allowed for write", length,
                               TC_VRX_MAX_DATA);
        return 4;
    }
    if (!directoriesThere()) return 0;
    // Type 3 takes the same ENOENT route as in reading, but here it is a failure and *status stays
    // 1.
    int fd = kInfoFiles[type] ? devio_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : (errno = ENOENT, -1);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to open device info file %s: errno %d (%s)", name, e, strerror(e));
        return 0;
    }
    // The open has already emptied the file, so a zero length needs no write.
    if (length == 0) {
        TC_LOG_INFO("Successfully write 0 byte data to file <%s>", name);
        *status = 0;
    } else {
        size_t done = 0;
        int e = 0;
        // If 60 of 100 bytes are accepted, the next write starts at data + 60 and asks for 40. A
        // write that takes 0 bytes is treated as EIO, which keeps the loop from spinning.
        while (done < length) {
            ssize_t w = devio_write(fd, data + done, length - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                e = w < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (done == length) {
            TC_LOG_INFO("Successful write %d byte data:", length);
            TC_ENGINE_hex_dump(data, length);
            *status = 0;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gVrxSlot, "Failed to write to device info file errno %d (%s)", e, strerror(e));
        }
    }
    devio_close(fd);
    sync();
    sync();
    return 0;
}
