#pragma once
// Raw I2C access: the bus device "/dev/i2c-%d" is opened per operation with the address forced
// (I2C_SLAVE_FORCE); writes and combined write-then-read transfers are retried on EIO.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_RDWR_I2C_DEVICE_FMT "/dev/i2c-%d"
#define TC_RDWR_I2C_RETRIES 10
#define TC_RDWR_I2C_RETRY_DELAY_MS 50

enum {
    TC_RDWR_I2C_STATUS_OK = 0,
    TC_RDWR_I2C_STATUS_FAILED = 1,
    TC_RDWR_I2C_STATUS_INVALID_BUS = 2,
};

int TC_CMN_DRV_RDWR_I2C_open(int bus, uint16_t address, int* status);
int TC_CMN_DRV_RDWR_I2C_read(int bus, uint16_t address, uint16_t size, uint8_t* buffer, int* status);
int TC_CMN_DRV_RDWR_I2C_write(int bus, uint16_t address, uint16_t length, const uint8_t* data, int* status);
int TC_CMN_DRV_RDWR_I2C_write_read(int bus, uint16_t address, uint16_t write_length, const uint8_t* write_data,
                                   uint16_t read_length, uint8_t* read_buffer, int* status);
int TC_CMN_DRV_RDWR_I2C_get_error_string(uint32_t max_len, char* dst);
