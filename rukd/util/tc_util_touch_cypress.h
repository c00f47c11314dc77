#pragma once
#include "tc_util_touch.h"

// Cypress TrueTouch controllers: generation 3 (kernel driver "cyttsp3-i2c") and generation 4,
// the TMA884 (kernel driver "cyttsp4-i2c").
int CYTTSP_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);
int CYTTSP4_wait_cmd(TC_UTIL_TOUCH_ERR_T* err);

// The controller's address; raised by 2 while the generation-4 bootloader is addressed.
extern uint16_t tc_util_touch_cyp_i2c_addr;
