#pragma once
#include "tc_util_touch.h"

// Synaptics RMI4 controller (kernel driver "synaptics_dsx_i2c"): page-select register, Page
// Description Table, F01 device control and F54 test reporting.

#define SYN_MAX_FUNCTIONS 12
#define SYN_F54_QUERY_REGS 16
#define SYN_F54_CTRL_REGS 59
#define SYN_F54_REG_BYTES 32
#define SYN_MAX_READ_SIZE 2500

typedef struct {
    uint8_t query_base;
    uint8_t command_base;
    uint8_t control_base;
    uint8_t data_base;
    uint8_t int_source_version;  // the descriptor's own byte
    uint8_t fn_number;
    uint8_t int_count;  // bits 0-2 of the byte above
    uint8_t int_index;  // first interrupt bit, 0xFF when the function has none
    uint8_t page;
    uint8_t non_std_psr;  // the page-select register is not at its standard place
} SYN_FN_DESC_T;

typedef struct {
    uint8_t exists;
    uint8_t addr;
    uint8_t offset;
    uint8_t bytes;
    uint8_t data[SYN_F54_REG_BYTES];
} SYN_F54_REG_T;

int TOUCH_SYNAPTICS_probe_init(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);

