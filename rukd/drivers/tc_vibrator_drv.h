#pragma once
// Vibrator driver: timed-output vibrators kept on by the vibrate thread, the haptic chip behind
// the sensor hub (setting 16), its calibration, the CPU clock raise.
#include <stdint.h>

int TC_CMN_DRV_VIBRATOR_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_VIBRATOR_write_lvibrator(int ms);
int TC_CMN_DRV_VIBRATOR_start(uint8_t type, uint8_t setting, int* status);
int TC_CMN_DRV_VIBRATOR_stop(int* status);
int TC_CMN_DRV_VIBRATOR_config_cpu_clock(int* status);
int TC_CMN_DRV_VIBRATOR_calibrate(int* status);
// 1 when the helper switched the vibrator GPIO.
int TC_CMN_DRV_VIBRATOR_set_vib_gpio(int on);
// The haptic chip's secondary path through the hub found first (msp430, stm401, halvsh): 0 done.
int TC_CMN_DRV_VIBRATOR_haptic_path(int on);
// The state word (0 idle, 1 on, 2 failed) under the vibrator mutex.
int TC_CMN_DRV_VIBRATOR_set_state(int state);
int TC_CMN_DRV_VIBRATOR_get_state(void);
// Type 1: vibrator_on, type 2: the lvibrator writer; null when its timed output is missing.
typedef int (*TC_CMN_DRV_VIBRATOR_ON_FN)(int ms);
TC_CMN_DRV_VIBRATOR_ON_FN TC_CMN_DRV_VIBRATOR_get_on_function(uint8_t type);
void* TC_CMN_DRV_VIBRATOR_vibrate_thread(void* arg);
