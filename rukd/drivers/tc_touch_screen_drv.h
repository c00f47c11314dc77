/*
 * Entry points for the touch screen tests, each passing one request to whichever controller the
 * probe finds. Callers check the return value first, since it tells whether the operation exists,
 * and then the status, which holds the driver's outcome. The text of a failure is fetched
 * afterwards with the error string call; all entries share one slot, so a later failure replaces
 * it.
 */
#pragma once
#include <stdint.h>

#include "../util/tc_util_touch.h"
#include "tc_cmn_drv.h"

int TC_CMN_DRV_TOUCH_SCREEN_read_position(uint8_t type, uint16_t* x, uint16_t* y, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_read_pressure(uint16_t* pressure, int* status);
/* Returns not supported on every call and does not write the status. */
int TC_CMN_DRV_TOUCH_SCREEN_simulate_press(uint16_t x, uint16_t y, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_read_sensor_data(TC_UTIL_TOUCH_SENS_RSP_T* out, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_select_device(uint8_t type, int* status);
/* The one entry without a status: a null file_name gives OK and a zeroed value, any other name
   gives not supported. */
int TC_CMN_DRV_TOUCH_SCREEN_download_firmware(const char* file_name, uint8_t* value);
int TC_CMN_DRV_TOUCH_SCREEN_get_download_status(int* status);
int TC_CMN_DRV_TOUCH_SCREEN_set_self_test_mode(uint8_t mode, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_self_test(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                                      int* status);
int TC_CMN_DRV_TOUCH_SCREEN_sig_limit_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits,
                                                uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                                                int* status);
int TC_CMN_DRV_TOUCH_SCREEN_exe_all_self_test(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                                              uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], int* status);
int TC_CMN_DRV_TOUCH_SCREEN_reset_ts_ic(int* status);
int TC_CMN_DRV_TOUCH_SCREEN_read_version(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX],
                                         int* status);
int TC_CMN_DRV_TOUCH_SCREEN_read_raw_data(uint8_t type, uint16_t* length, uint8_t data[TC_UTIL_TOUCH_RAW_MAX],
                                          int* status);
int TC_CMN_DRV_TOUCH_SCREEN_collect_data(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total,
                                         uint8_t* buffer, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_test_int_line(uint8_t type, int* status);
int TC_CMN_DRV_TOUCH_SCREEN_get_error_string(uint32_t max_len, char* dst);
