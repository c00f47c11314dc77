#pragma once
// Power off, restart and the flash-mode flag that sends every later restart to the bootloader.
#include <stdint.h>

#include <atomic>

// Set by FLASH_MODE 1; stays set for the daemon's run.
extern std::atomic<int> tc_restart_flash_mode;

int TC_CMN_DRV_POWER_OFF_prepare_power_off(int* status);
int TC_CMN_DRV_POWER_OFF_power_off_phone(int* status);
int TC_CMN_DRV_POWER_OFF_get_error_string(uint32_t max_len, char* dst);

int TC_CMN_DRV_RESTART_prepare_restart(int* status);
int TC_CMN_DRV_RESTART_restart_phone(int* status);
int TC_CMN_DRV_RESTART_set_flash_mode(int mode, int* status);
int TC_CMN_DRV_RESTART_get_error_string(uint32_t max_len, char* dst);
