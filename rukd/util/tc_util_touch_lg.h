#pragma once
#include "tc_util_touch.h"

// LG controller (kernel driver "aps_ts"): collect data only.
int LG_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);
int LG_collect_data(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total, uint8_t* buffer,
                    TC_UTIL_TOUCH_ERR_T* err);
int LG_wait_ready(TC_UTIL_TOUCH_ERR_T* err);
