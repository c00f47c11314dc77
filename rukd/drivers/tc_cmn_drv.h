#pragma once
// Common driver layer conventions: return 0 (ran) or 3 (not supported) with a status through an
// out-pointer (0 success), and a last-error text per driver module read by its getter.
#include <pthread.h>
#include <stdint.h>

#include "../engine/tc_cmd.h"

#define TC_CMN_DRV_OK 0
#define TC_CMN_DRV_NOT_SUPPORTED 3

// One per driver module. Handlers of one area may run at once, so the text has a lock.
typedef struct {
    pthread_mutex_t lock;
    char* text;  // zeroed 1000-byte buffer, or null when there is none
} TC_CMN_DRV_ERR_STR_SLOT;
#define TC_CMN_DRV_ERR_STR_SLOT_INIT {PTHREAD_MUTEX_INITIALIZER, nullptr}

void TC_CMN_DRV_ERR_STR_set(TC_CMN_DRV_ERR_STR_SLOT* slot, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int TC_CMN_DRV_ERR_STR_get(uint32_t max_len, char* dst, TC_CMN_DRV_ERR_STR_SLOT* slot);

#define TC_UTIL_I2C_MCU_BUS_LIMIT 48
typedef int (*TC_UTIL_I2C_LINK_FALLBACK_T)(int* bus, uint16_t* address, TC_CMN_DRV_ERR_STR_SLOT* slot);

int TC_UTIL_DT_read_i2c_property(int bus, uint32_t address, const char* property, void* dst, uint32_t size);
int TC_UTIL_find_i2c_link(const char* driver_dir, int* bus, uint16_t* address, TC_UTIL_I2C_LINK_FALLBACK_T fallback,
                          TC_CMN_DRV_ERR_STR_SLOT* slot);
int TC_UTIL_check_i2c_bus(int bus);

int TC_UTIL_INPUT_find_device(const char* driver_name, int type, int code);
int TC_UTIL_INPUT_find_flip_device(void);
int TC_UTIL_INPUT_get_touch_device(const char* driver_name);

#define TC_UTIL_POWER_OFF 0
#define TC_UTIL_POWER_RESTART 1
#define TC_UTIL_POWER_BOOTLOADER 2
#define TC_UTIL_POWER_RECOVERY 3
int TC_UTIL_power_control(int mode);
// On this host a power action never reaches the kernel: it is appended as one line to
// "<run dir>/rukd_power_events".
void TC_PAL_record_power_event(const char* what);

uint16_t TC_UTIL_UNICODE_strlen(const uint16_t* text);
int TC_UTIL_UNICODE_utf8_encode(uint16_t unit, char* out);
char* TC_UTIL_UNICODE_to_utf8(const uint16_t* text);

int check_if_unit_has_cdma(void);
int TC_ENGINE_is_protected_access_allowed(void);
