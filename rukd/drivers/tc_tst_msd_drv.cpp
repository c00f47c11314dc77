#include "tc_tst_msd_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

struct DeviceFiles {
    uint16_t device;
    const char* serial;
    const char* serialFormat;
    const char* size;
    const char* sizeFormat;
    uint64_t unit;
    const char* type;
};
const DeviceFiles kDevices[] = {
    {TC_TST_MSD_DEVICE_SD, "/sys/block/mmcblk1/device/serial", "0x%x", "/sys/block/mmcblk1/size", "%d", 512,
     "/sys/block/mmcblk1/device/type"},
    {TC_TST_MSD_DEVICE_EMMC, "/sys/class/block/mmcblk0/device/serial", "0x%x", "/sys/class/block/mmcblk0/size", "%d",
     512, "/sys/class/block/mmcblk0/device/type"},
    {TC_TST_MSD_DEVICE_RAM, "/sys/ram/serial", "%d", "/sys/ram/size", "0x%x", 0x100000, "/sys/ram/type"},
};

// Reads a small sysfs file into buf; 0, or 4 with the error texts of `who`.
int readSmall(const char* who, const char* path, char* buf, size_t n, bool missingIs5) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        if (missingIs5 && e == ENOENT) return 5;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s ERROR: open %s failed, errno = %d (%s)", who, path, e, strerror(e));
        return 4;
    }
    ssize_t r = devio_read(fd, buf, n - 1);
    int e = errno;
    devio_close(fd);
    if (r <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s ERROR: read %s failed, errno = %d (%s)", who, path, r < 0 ? e : 0,
                               r < 0 ? strerror(e) : "empty");
        return 4;
    }
    buf[r] = 0;
    return 0;
}

}  // namespace

int tc_cmn_drv_tst_msd_connect_device_get_serial(const char* path, const char* format, uint32_t* serial) {
    char buf[64];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_serial", path, buf, sizeof buf, true);
    if (r != 0) return r;
    unsigned v = 0;
    if (sscanf(buf, format, &v) != 1) return 4;
    *serial = v;
    return 0;
}

int tc_cmn_drv_tst_msd_connect_device_get_size(const char* path, const char* format, uint64_t unit,
                                               uint64_t* capacity) {
    char buf[64];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_size", path, buf, sizeof buf, false);
    if (r != 0) return r;
    unsigned v = 0;
    if (sscanf(buf, format, &v) != 1) return 4;
    *capacity = static_cast<uint64_t>(v) * unit / 1024;
    return 0;
}

int tc_cmn_drv_tst_msd_connect_device_get_type(const char* path, TC_CMN_DRV_TST_MSD_DEVICE_T* record) {
    char buf[16];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_type", path, buf, sizeof buf, false);
    if (r != 0) return r;
    buf[strcspn(buf, "\n")] = 0;
    if (!strncmp(buf, "SD", 2) || !strncmp(buf, "TFR", 3)) {
        record->kind = 1;
    } else if (!strncmp(buf, "S4 SDRAM", 8)) {
        record->kind = 3;
    } else {
        record->kind = 0;
    }
    return 0;
}

int TC_CMN_DRV_TST_MSD_detect_device_status(uint16_t device, TC_CMN_DRV_TST_MSD_DEVICE_T* record, int* status) {
    *status = 1;
    const DeviceFiles* files = nullptr;
    for (const DeviceFiles& d : kDevices) {
        if (d.device == device) files = &d;
    }
    if (!files || !record) return 0;
    memset(record, 0, sizeof *record);
    int r = tc_cmn_drv_tst_msd_connect_device_get_serial(files->serial, files->serialFormat, &record->serial);
    if (r == 0) r = tc_cmn_drv_tst_msd_connect_device_get_size(files->size, files->sizeFormat, files->unit,
                                                               &record->capacity);
    if (r == 0) r = tc_cmn_drv_tst_msd_connect_device_get_type(files->type, record);
    *status = r;
    if (r == 0) {
        TC_LOG_INFO("TC_CMN_DRV_TST_MSD_detect_device_status INFO: type: %d, capacity: 0x%" PRIx64 ", serial: 0x%08x",
                    record->kind, record->capacity, record->serial);
    }
    return 0;
}

int TC_CMN_DRV_TST_MSD_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}

int TC_UTIL_VOLD_get_sdcard_mount_point(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    FILE* f = devio_fopen(TC_VOLD_FSTAB, "r");
    if (!f) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        if (strchr(line, '#') || !strstr(line, "auto") || !strstr(line, "sdcard")) continue;
        const char* path = nullptr;
        bool autoToken = false;
        char* save = nullptr;
        for (char* tok = strtok_r(line, " \t", &save); tok; tok = strtok_r(nullptr, " \t", &save)) {
            if (strstr(tok, "/mnt/") || strstr(tok, "/storage/")) path = tok;
            if (!strcmp(tok, "auto")) autoToken = true;
        }
        if (!path || !autoToken) continue;
        size_t n = strcspn(path, ":");
        if (n > size - 1) n = size - 1;
        memcpy(buf, path, n);
        buf[n] = 0;
        TC_LOG_INFO("From vold.fstab, get mount path: %s, return:%s", buf, "1");
        found = 1;
    }
    fclose(f);
    return found;
}
