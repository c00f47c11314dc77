#pragma once
// LED driver: the display backlight.
#include <stdint.h>

int TC_CMN_DRV_LEDS_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_LEDS_set_backlight(int on);
int TC_CMN_DRV_LEDS_enable_led(uint32_t type, uint32_t action, uint32_t config, int* status);
int TC_CMN_DRV_LEDS_disable_led(uint32_t type, int* status);
