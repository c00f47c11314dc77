#pragma once
// Vibrator driver: timed-output vibrators kept on by the vibrate thread, the CPU clock raise.
#include <stdint.h>

int TC_CMN_DRV_VIBRATOR_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_VIBRATOR_write_lvibrator(int ms);
int TC_CMN_DRV_VIBRATOR_start(uint8_t type, uint8_t setting, int* status);
int TC_CMN_DRV_VIBRATOR_stop(int* status);
int TC_CMN_DRV_VIBRATOR_config_cpu_clock(int* status);
