/*
 * Declares the probe, the self-test check and the record one touch event is decoded into,
 * coordinates 0xFFFF meaning none.
 */
#pragma once
#include "tc_util_touch.h"

// Melfas controller (kernel driver "melfas-ts").
typedef struct {
    uint8_t touched;
    uint8_t touch_found;
    uint8_t index;
    uint16_t x;
    uint16_t y;
    uint8_t width;
    uint8_t strength;
} MLFS_INPUT_INFO_T;

int MLFS_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);
int MLFS_check_self_test(TC_UTIL_TOUCH_ERR_T* err);
