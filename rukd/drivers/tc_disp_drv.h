#pragma once
// Frame-buffer display driver of TST_DISP: display table, selection and mapping, blanking,
// backlight, bitmap writes, pan, BMP files and the screen dump. Every operation holds the
// display mutex, so a selection never unmaps memory another connection is drawing into.
#include <stdint.h>

#include "../engine/tc_cmd.h"

#define TC_DISP_MAX_DISPLAYS 5
#define TC_DISP_RECORD_SIZE 9

typedef struct {
    uint8_t id;
    uint8_t state;  // 1 available, 2 selected
    uint8_t bpp;
    uint16_t width;
    uint16_t height;
    uint8_t grayscale;  // 1, or 0xFF
    uint8_t reserved;   // 0xFF
} TC_DISP_RECORD_T;

int TC_CMN_DRV_DISP_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_DISP_get_number_of_displays(uint8_t* count);
int TC_CMN_DRV_DISP_get_displays_conf(uint8_t count, TC_DISP_RECORD_T* records, int* status);
int TC_CMN_DRV_DISP_select_display(uint8_t id, int* status);
int TC_CMN_DRV_DISP_get_current_display_conf(uint16_t size[2], int* status);
int TC_CMN_DRV_DISP_enable(int* status);
int TC_CMN_DRV_DISP_disable(int* status);
int TC_CMN_DRV_DISP_enable_backlight(int* status);
int TC_CMN_DRV_DISP_disable_backlight(int* status);
int TC_CMN_DRV_DISP_write_bitmap_region(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, const uint8_t* rgb,
                                        int* status);
int TC_CMN_DRV_DISP_update_screen(int* status);
int TC_CMN_DRV_DISP_display_image_file(const uint16_t* path, int* status);
int TC_CMN_DRV_DISP_screen_dump(uint8_t dump_type, uint32_t xy0, uint32_t xy1, uint8_t format, uint32_t* size,
                                uint8_t* buffer, int* status);

// The BMP reader under display_image_file: 0 decoded (rows top-down, R, G, B into *rgb, freed
// by the caller), 3 unreadable or malformed. Width and height are set once the header was read.
int TC_CMN_DRV_DISP_read_bmp(const uint8_t* file, uint64_t file_len, int32_t* width, int32_t* height,
                             uint8_t** rgb);

// Tearing-effect line, hub and processor connections, PWM line, module id and panel registers.
// Display-tool commands run the program with the words the command names (no shell) and are
// judged by its output.
int TC_CMN_DRV_DISP_setup_te(uint8_t enable, int* status);
int DISP_read_te_count(uint16_t* count, int* status);
int TC_CMN_DRV_DISP_verify_connection(uint8_t type, int* status);
int TC_CMN_DRV_DISP_config_pwm_line(uint8_t action, int* status);
int TC_CMN_DRV_DISP_get_module_id(uint8_t type, uint8_t* id, int* status);
// buffer: count bytes to write, or count bytes the read fills (bytes without a value keep theirs).
int TC_CMN_DRV_DISP_access_panel_register(uint8_t write, uint8_t high_speed, uint8_t reg, uint8_t count,
                                          uint8_t* buffer, int* status);
int TC_CMN_DRV_DISP_run_disp_util(const char* command);
int TC_CMN_DRV_DISP_check_hub_te_state(uint8_t state, uint8_t reg, uint16_t size, uint8_t bit, int count);
int TC_CMN_DRV_DISP_check_gpio_state(const char* path, int state);
int disp_verify_te_line_to_ap(void);
