#pragma once
// Master clear through the helper (optionally erasing the SD card first), modem-only clear, and
// the data and cache wipe through recovery. Each restarts the phone from a thread of its own.
#include <stdint.h>

#define TC_INVM_RECOVERY_DIR "/cache/recovery"
#define TC_INVM_RECOVERY_COMMAND "/cache/recovery/command"
#define TC_INVM_WIPE_LINE "--wipe_data_cache_only\n"

int TC_CMN_DRV_INVM_master_reset(void);
int TC_CMN_DRV_INVM_master_clear(int* status);
int TC_CMN_DRV_INVM_master_clear_bp_only(int* status);
int TC_CMN_DRV_INVM_wipe_data_cache(int* status);
int TC_CMN_DRV_INVM_get_error_string(uint32_t max_len, char* dst);
void* TC_CMN_DRV_INVM_restart_thread(void* arg);
void* TC_CMN_DRV_INVM_recovery_thread(void* arg);

// Removes everything beneath the card's mount point except the dot names at its top, without
// following links or entering another file system; refuses an empty, relative or "/" mount
// point. True when nothing was left behind (an empty card too).
bool TC_CMN_DRV_INVM_erase_sdcard(const char* mount_point);
