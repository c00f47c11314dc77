#pragma once
// The persistent factory-data partition "/vrx": reachability and the device-information files of
// "/vrx/factory". Mounting and repairing belong to the platform here.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_VRX_MOUNT_POINT "/vrx"
#define TC_VRX_FACTORY_DIR "/vrx/factory"
#define TC_VRX_MAX_DATA 8192
#define TC_VRX_INFO_TYPE_MAX 3

int TC_CMN_DRV_VRX_mount(uint32_t* status);
int TC_CMN_DRV_VRX_unmount(uint32_t* status);
int TC_CMN_DRV_VRX_mount_read_only(uint32_t* status);
int TC_CMN_DRV_VRX_force_update(uint32_t* status);
int TC_CMN_DRV_VRX_restore(uint32_t* status);
int TC_CMN_DRV_VRX_clean_corruptions(uint32_t* status);
// On success with data, *data is a heap buffer of *length bytes the caller frees.
int TC_CMN_DRV_VRX_read_device_info(uint8_t type, uint16_t* length, uint8_t** data, uint32_t* status);
int TC_CMN_DRV_VRX_write_device_info(uint8_t type, uint16_t length, const uint8_t* data, uint32_t* status);
int TC_CMN_DRV_VRX_get_error_string(uint32_t max_len, char* dst);
