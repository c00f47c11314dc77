#pragma once
// Mass-storage driver: device detection from sysfs and the SD card's mount point from vold.fstab.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#define TC_TST_MSD_DEVICE_SD 0
#define TC_TST_MSD_DEVICE_RAM 1
#define TC_TST_MSD_DEVICE_EMMC 5
#define TC_VOLD_FSTAB "/system/etc/vold.fstab"
#define TC_TST_MSD_SD_BLOCK "/dev/block/mmcblk1p1"
#define TC_TST_MSD_GPIO_VALUE "/sys/class/gpio/gpio171/value"
#define TC_TST_MSD_LPDDR_MR_SIZE 4
#define TC_TST_MSD_LPDDR_INFO_SIZE 22
#define TC_TST_MSD_EMMC_SIZE 32
#define TC_TST_MSD_MEMTEST_REQ_SIZE 50
#define TC_TST_MSD_MOUNT_MAX 256
#define TC_TST_MSD_VOLD_READ 512
#define TC_TST_MSD_VOLD_ANSWERS 2
#define TC_TST_MSD_VOLD_BROADCAST 605
#define TC_TST_MSD_VOLD_OK 200
// Bound on the volume daemon's answers, below the command's 60 s (RUKD_VOLD_TIMEOUT_MS).
#define TC_TST_MSD_VOLD_TIMEOUT_MS 20000
#define RUKDHELP_CMD_MEM_STRESS_MODE 39
#define RUKDHELP_CMD_MEM_STRESS_RESULT 40
#define RUKDHELP_GENERIC_MEM_STRESS_PREPARE 33
#define RUKDHELP_GENERIC_MEM_STRESS_START 34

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

// All return 0; the status carries the outcome (0 success).
int TC_CMN_DRV_TST_MSD_read(uint16_t device, uint64_t address, uint16_t size, uint8_t* buffer, uint16_t* length,
                            int* status);
int TC_CMN_DRV_TST_MSD_detect_physical_device(int* status, uint8_t* present);
int TC_CMN_DRV_TST_MSD_read_lpddr_data(uint8_t type, uint8_t* buffer, int* status);
int TC_CMN_DRV_TST_MSD_read_emmc_data(uint8_t type, uint8_t* buffer, int* status);
int TC_CMN_DRV_TST_MSD_mem_stress_test_set_mode(int* status);
int TC_CMN_DRV_TST_MSD_mem_stress_test_start(int* status);
int TC_CMN_DRV_TST_MSD_mem_stress_test_get_result(int* status, uint8_t* outcome);
int TC_CMN_DRV_TST_MSD_format(uint8_t fs_type, uint8_t level, int* status);
int TC_CMN_DRV_TST_MSD_mount(int* status);
// Action 0 format, 1 mount: unmount, then the action, then two answers other than 605.
int TC_CMN_DRV_TST_MSD_vold_command(int action, int* status);
ssize_t TC_UTIL_write_retry(int fd, const void* data, size_t length);
// Takes the NUL-terminated messages out of `pending`, counting codes other than 605 (led by three
// digits) until two have come; returns the count.
int TC_UTIL_VOLD_parse_answers(std::string* pending, int* counted, int* last_code);
