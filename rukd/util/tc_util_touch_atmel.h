#pragma once
#include "tc_util_touch.h"

// Atmel maXTouch controller (kernel driver "atmel_mxt_ts"), reached through its object protocol.
typedef struct {
    uint8_t family_id;
    uint8_t variant_id;
    uint8_t version;
    uint8_t build;
    uint8_t matrix_x_size;
    uint8_t matrix_y_size;
    uint8_t num_objects;
} ATMEL_INFO_T;

typedef struct {
    uint8_t type;
    uint16_t start_addr;
    uint16_t size;       // bytes (the table holds size - 1)
    uint16_t instances;  // the table holds instances - 1
    uint8_t report_ids;  // per instance
} ATMEL_OBJ_T;

int ATMEL_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);
int ATMEL_get_report_id(uint8_t type, uint8_t* count);
