#pragma once
// LED driver: display backlight, camera torch, autofocus lamp and the single- and tri-colour LEDs
// whose control methods come from the mapping file.
#include <stdint.h>

typedef struct {
    uint8_t type;
    uint8_t count;
    uint32_t methods[3];
} TC_LEDS_MAP_RECORD_T;

#define TC_LEDS_MAP_MAX 16

int TC_CMN_DRV_LEDS_get_error_string(uint32_t max_len, char* dst);
int tc_cmn_drv_set_leds_state(const char* path, uint32_t value);
int TC_CMN_DRV_LEDS_set_control_method(uint32_t method, uint32_t value);
// 1 when a valid map is loaded (possibly without records), 0 when the file is missing or invalid.
int TC_CMN_DRV_LEDS_load_map(void);
int TC_CMN_DRV_LEDS_find_map(uint32_t type, TC_LEDS_MAP_RECORD_T* record);
int TC_CMN_DRV_LEDS_set_backlight(int on);
int TC_CMN_DRV_LEDS_enable_led(uint32_t type, uint32_t action, uint32_t config, int* status);
int TC_CMN_DRV_LEDS_disable_led(uint32_t type, int* status);
// Tests: forget the loaded map.
void TC_CMN_DRV_LEDS_reset_map(void);
