#pragma once
// Touch-controller layer: the operation record a controller family fills, the probe over the
// families and the lookup of the touch driver's I2C device.
#include <stdint.h>

#include <string>

#include "../drivers/tc_cmn_drv.h"

#define TC_UTIL_TOUCH_SENS_MAX_VALUES 4000
#define TC_UTIL_TOUCH_RESULT_MAX 140
#define TC_UTIL_TOUCH_VERSION_MAX 256
#define TC_UTIL_TOUCH_RAW_MAX 2500

typedef struct {
    uint16_t format;
    union {
        struct {
            uint16_t length;  // bytes of values
            uint16_t values[TC_UTIL_TOUCH_SENS_MAX_VALUES];
        } atmel;
        struct {
            uint16_t num_tx;
            uint16_t num_rx;
            uint16_t num_third;
            uint8_t elem_size;
            uint8_t* data;      // heap, freed by the handler
            uint32_t data_len;  // bytes the buffer holds
        } cypress;
    } data;
} TC_UTIL_TOUCH_SENS_RSP_T;

typedef struct {
    uint16_t upper;
    uint16_t lower;
    uint8_t format;  // 0 one pair per object, 1 one raw block
    uint16_t raw_len;
    const uint8_t* raw;
} TC_UTIL_TOUCH_SIG_LIMIT_T;

typedef struct {
    uint8_t report_type;
    uint8_t test_mode;
    uint16_t read_size;
} TC_UTIL_TOUCH_REPORT_DESC_T;

typedef TC_CMN_DRV_ERR_STR_SLOT TC_UTIL_TOUCH_ERR_T;

typedef struct {
    int (*read_position)(uint8_t type, uint16_t* x, uint16_t* y, TC_UTIL_TOUCH_ERR_T* err);
    int (*read_pressure)(uint16_t* pressure, TC_UTIL_TOUCH_ERR_T* err);
    int (*read_sensor_data)(TC_UTIL_TOUCH_SENS_RSP_T* out, TC_UTIL_TOUCH_ERR_T* err);
    int (*get_download_status)(TC_UTIL_TOUCH_ERR_T* err);
    int (*set_self_test_mode)(uint8_t mode, TC_UTIL_TOUCH_ERR_T* err);
    int (*self_test)(uint16_t type, uint32_t* result_len, uint8_t result[TC_UTIL_TOUCH_RESULT_MAX],
                     TC_UTIL_TOUCH_ERR_T* err);
    int (*sig_limit_self_test)(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                               uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], TC_UTIL_TOUCH_ERR_T* err);
    int (*exe_all_self_test)(uint8_t count, TC_UTIL_TOUCH_SIG_LIMIT_T* limits, uint32_t* result_len,
                             uint8_t result[TC_UTIL_TOUCH_RESULT_MAX], TC_UTIL_TOUCH_ERR_T* err);
    int (*reset_ts_ic)(TC_UTIL_TOUCH_ERR_T* err);
    int (*read_version)(uint8_t type, uint8_t* length, char text[TC_UTIL_TOUCH_VERSION_MAX],
                        TC_UTIL_TOUCH_ERR_T* err);
    int (*read_raw_data)(uint8_t type, uint16_t* length, uint8_t data[TC_UTIL_TOUCH_RAW_MAX],
                         TC_UTIL_TOUCH_ERR_T* err);
    int (*select_device)(uint8_t type, TC_UTIL_TOUCH_ERR_T* err);
    int (*collect_data)(uint8_t count, TC_UTIL_TOUCH_REPORT_DESC_T* descs, uint16_t total, uint8_t* buffer,
                        TC_UTIL_TOUCH_ERR_T* err);
    int (*test_int_line)(uint8_t type, TC_UTIL_TOUCH_ERR_T* err);
} TC_UTIL_TOUCH_OPS_T;

// A family's presence check: 1 when its controller answers, after filling its slots.
typedef int (*TC_UTIL_TOUCH_FAMILY_PROBE_T)(TC_UTIL_TOUCH_OPS_T* ops, TC_UTIL_TOUCH_ERR_T* err);

int TC_UTIL_TOUCH_probe_ops(TC_UTIL_TOUCH_OPS_T* out, TC_UTIL_TOUCH_ERR_T* err);
int TC_UTIL_TOUCH_i2c_probe(const char* driver_name, uint8_t* bus, uint16_t* address, TC_UTIL_TOUCH_ERR_T* err);
// One transfer to a controller: write-read, write (read 0) or read (write 0); 0, or -1 with the
// error text set (both lengths 0 are refused).
int TC_UTIL_TOUCH_i2c_xfer(uint8_t bus, uint16_t address, uint16_t wl, const uint8_t* wr, uint16_t rl, uint8_t* rd,
                           TC_UTIL_TOUCH_ERR_T* err);
void TC_UTIL_TOUCH_set_probe_func(TC_UTIL_I2C_LINK_FALLBACK_T func);
// One character to a driver's sysfs attribute: 0, -1 when the open failed, -2 when the write did;
// *ret gets the open's or the write's return, *e its errno.
int TC_UTIL_TOUCH_sysfs_write_char(const char* path, char c, int* ret, int* e);
// Bytes as "xx xx …" for the log.
std::string TC_UTIL_TOUCH_hex(const uint8_t* p, size_t n);
// A driver's hw_irqstat text: 0 for "Low", 1 for "High", 0xFF otherwise ("Invalid irq state").
uint8_t TC_UTIL_TOUCH_irqstat_level(const char* text);
