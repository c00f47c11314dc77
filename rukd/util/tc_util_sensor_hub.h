#pragma once
// Sensor hub, hub GPIO controller, kernel GPIOs, the sensors HAL switch and the chip operation
// records the sensor drivers select. Routines taking an error slot write their failure texts
// there (it may be null).
#include <pthread.h>
#include <stdint.h>

#include <hardware/sensor_hub.h>

#include "../drivers/tc_cmn_drv.h"

#define TC_UTIL_SENSOR_HUB_GPIO_UNLOCK SENSOR_HUB_GPIO_UNLOCK
#define TC_UTIL_SENSOR_HUB_NAME_LEN 20
#define TC_UTIL_SENSOR_HUB_PATH_LEN 256

// Sensor reset flag bits: the LSM330D accelerometer / gyroscope must run its start-up again.
#define TC_UTIL_SENSOR_RESET_ACCEL 0x01
#define TC_UTIL_SENSOR_RESET_GYRO 0x02

// One mutex for the sensor bus: the hub's slave register, the hub's tools and the chips behind
// it are shared by every handler thread. Held by each probe and by each chip operation from its
// ready check to its last transfer; recursive, so operations may call the probes.
pthread_mutex_t* TC_UTIL_sensor_bus_mutex(void);
#define TC_UTIL_SENSOR_BUS_LOCK()                    \
    pthread_mutex_lock(TC_UTIL_sensor_bus_mutex()); \
    pthread_cleanup_push(TC_UTIL_sensor_bus_unlock_cleanup, nullptr)
#define TC_UTIL_SENSOR_BUS_UNLOCK() pthread_cleanup_pop(1)
void TC_UTIL_sensor_bus_unlock_cleanup(void*);

int TC_UTIL_SENSOR_HUB_probe(uint8_t* bus, uint16_t* address);
int TC_UTIL_SENSOR_HUB_probe_msp430(uint8_t* bus, uint16_t* address);
int TC_UTIL_SENSOR_HUB_probe_stm401(uint8_t* bus, uint16_t* address);
int TC_UTIL_SENSOR_HUB_probe_halvsh(uint8_t* bus, uint16_t* address);
int TC_UTIL_SENSOR_HUB_is_present(void);
int TC_UTIL_SENSOR_HUB_get_name(char* name);  // name: at least TC_UTIL_SENSOR_HUB_NAME_LEN bytes

int TC_UTIL_SENSOR_HUB_set_bypass(uint8_t slave);
int TC_UTIL_SENSOR_HUB_i2c_xfer(uint16_t wlen, const uint8_t* wbuf, uint16_t rlen, uint8_t* rbuf,
                                TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_SENSOR_HUB_spi_xfer(int write, uint8_t reg, uint8_t len, uint8_t* data, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_SENSOR_HUB_disable_driver(void);
int TC_UTIL_SENSOR_HUB_find_gpio_path(uint8_t bus, uint16_t address, char* name);
int TC_UTIL_SENSOR_HUB_check_gpio_state(const char* path, int target, TC_CMN_DRV_ERR_STR_SLOT* err);

int TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_SENSOR_HUB_set_gpio_output(uint8_t reg, int size, int pin, int level, int bank,
                                       TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_SENSOR_HUB_test_gpio_irq(TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_SENSOR_HUB_test_wakeirq(TC_CMN_DRV_ERR_STR_SLOT* err);

void TC_UTIL_SENSOR_HUB_set_reset_flag(uint8_t bits);
void TC_UTIL_SENSOR_HUB_clear_reset_flag(uint8_t bits);
uint8_t TC_UTIL_SENSOR_HUB_get_reset_flag(void);

int TC_UTIL_GPIO_export_set_direction(int gpio, int output, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GPIO_set_value(int gpio, int high, TC_CMN_DRV_ERR_STR_SLOT* err);

// Android sensor types.
#define TC_UTIL_SENSOR_TYPE_ACCELEROMETER 1
#define TC_UTIL_SENSOR_TYPE_GYROSCOPE 4
int TC_UTIL_SENSORS_HAL_disable_sensor(int type);

int TC_UTIL_MPU6050_read_whoami(void);
int TC_UTIL_MPU6050_read_revision(uint8_t bus, uint16_t address, int* rev_flag, TC_CMN_DRV_ERR_STR_SLOT* err);

// Sample configuration of the accelerometer's burst capture, passed by value.
typedef struct {
    uint16_t scale_index;
    uint16_t rate_index;
    uint16_t n;
    uint16_t data_size;  // 6 x 2^n
} TC_UTIL_ACCEL_SAMPLE_CFG_T;

typedef struct {
    int (*query_xyz)(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*set_mode)(int mode, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*test_int_line)(TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*sample)(TC_UTIL_ACCEL_SAMPLE_CFG_T cfg, uint8_t* buffer, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*fact_trim)(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*self_test)(TC_CMN_DRV_ERR_STR_SLOT* err);
} TC_UTIL_ACCEL_OPS_T;

typedef struct {
    int (*query_xyz)(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*set_state)(int state, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*set_self_test)(int setting, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*fact_trim)(int16_t* x, int16_t* y, int16_t* z, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*self_test)(TC_CMN_DRV_ERR_STR_SLOT* err);
} TC_UTIL_GYRO_OPS_T;

typedef struct {
    int (*set)(int action, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*query)(uint8_t* state, int32_t* value, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*read_int_line)(uint8_t* level, TC_CMN_DRV_ERR_STR_SLOT* err);
    int (*read_als)(uint16_t* light, TC_CMN_DRV_ERR_STR_SLOT* err);  // 1 on success
} TC_UTIL_PROX_OPS_T;

int TC_UTIL_ACCEL_probe_ops(TC_UTIL_ACCEL_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_GYRO_probe_ops(TC_UTIL_GYRO_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err);
int TC_UTIL_PROX_probe_ops(TC_UTIL_PROX_OPS_T* ops, TC_CMN_DRV_ERR_STR_SLOT* err);

// Sleeps whole milliseconds, restarting after signals.
void TC_UTIL_sleep_ms(unsigned ms);
