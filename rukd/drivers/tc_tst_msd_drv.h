#pragma once
// Mass-storage driver: device detection from sysfs and the SD card's mount point from vold.fstab.
#include <stddef.h>
#include <stdint.h>

#define TC_TST_MSD_DEVICE_SD 0
#define TC_TST_MSD_DEVICE_RAM 1
#define TC_TST_MSD_DEVICE_EMMC 5
#define TC_VOLD_FSTAB "/system/etc/vold.fstab"

typedef struct {
    uint8_t kind;       // 0 unknown, 1 SD/TFR card, 3 S4 SDRAM
    uint64_t capacity;  // KiB
    uint32_t serial;
} TC_CMN_DRV_TST_MSD_DEVICE_T;

// Status 0 ok, 4 read or open failure, 5 no such device (its serial file is missing), 1 unknown
// device.
int TC_CMN_DRV_TST_MSD_detect_device_status(uint16_t device, TC_CMN_DRV_TST_MSD_DEVICE_T* record, int* status);
int TC_CMN_DRV_TST_MSD_get_error_string(uint32_t max_len, char* dst);
// 1 with the mount point in buf, else 0.
int TC_UTIL_VOLD_get_sdcard_mount_point(char* buf, size_t size);

int tc_cmn_drv_tst_msd_connect_device_get_serial(const char* path, const char* format, uint32_t* serial);
int tc_cmn_drv_tst_msd_connect_device_get_size(const char* path, const char* format, uint64_t unit,
                                               uint64_t* capacity);
int tc_cmn_drv_tst_msd_connect_device_get_type(const char* path, TC_CMN_DRV_TST_MSD_DEVICE_T* record);
