/*
 * Declares the battery requests together with the file paths and limits they work with. A handled
 * call returns 0 even when it fails, so a caller checks the return value for 3, then *status for
 * 0, and only then uses the outputs. The text of a failure comes from the get_error_string call of
 * the same group, BATT or RQSB.
 */
#pragma once
// Battery: gas-gauge values, forced-charging controls, power source, FET, VBUS OTG and the
// battery-health file; the battery EEPROM image (RQSB). Operations this platform lacks return 3.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_BATT_DIR "/sys/class/power_supply/battery/"
#define TC_BATT_POWER_SOURCE_FILE "/sys/class/power_supply/battery/device/force_chg_usb_suspend"
#define TC_BATT_FET_FILE "/sys/class/power_supply/battery/device/force_chg_auto_enable"
#define TC_BATT_PARALLEL_FET_FILE "/sys/class/power_supply/usb-parallel/device/force_chg_auto_enable"
#define TC_BATT_FAIL_CLEAR_FILE "/sys/class/power_supply/battery/device/force_chg_fail_clear"
#define TC_BATT_OTG_FILE "/sys/class/power_supply/battery/device/force_chg_usb_otg_ctl"
#define TC_BATT_HEALTH_FILE "/vrx/batt_health"
// Highest valid index, not a count: 7 goes with a table of 8 rows, and the two must change
// together.
#define TC_BATT_GAS_GAUGE_MAX 7
#define TC_BATT_CHARGING_TYPE_MAX 5
// Command number for the helper's generic request, sent together with the path of the health file.
#define RUKDHELP_GENERIC_RM_BATT_HEALTH 2

int BATT_calibrate(uint8_t target, uint32_t* status);
int BATT_read(uint16_t element, uint8_t* value, uint16_t* length, uint8_t* data, uint32_t max, uint32_t* status);
int BATT_write(uint16_t element, uint8_t format, uint16_t value, uint16_t length, const uint8_t* data,
               uint32_t* status);
int BATT_tta_charger_detect(uint8_t* detect, uint32_t* status);
int BATT_generic_charger_detect(uint8_t* detect, uint32_t* status);
int BATT_control_charging(uint8_t enable, uint32_t* status);
int BATT_set_s3_voltage(uint8_t type, uint32_t* status);
int BATT_set_ext_vol_regulator(uint8_t type, uint32_t* status);
int BATT_read_s3_voltage(char* text, uint32_t max, uint32_t* status);
int BATT_enable_disable_ext_vol_regulator(uint8_t enable, uint32_t* status);

int BATT_read_gas_gauge(uint16_t element, uint32_t* value, uint32_t* status);
int BATT_select_power_source(uint8_t source, uint32_t* status);
int BATT_enable_disable_fet(uint8_t action, uint32_t* status);
int BATT_write_charging_data(uint8_t type, int32_t value, uint32_t* status);
// Takes the same type numbers as the write call; *value is set only when status is 0.
int BATT_read_charging_data(uint8_t type, uint32_t* value, uint32_t* status);
int BATT_enable_disable_vbus_otg(uint8_t enable, uint32_t* status);
int BATT_clear_batt_health(uint32_t* status);
int TC_CMN_DRV_BATT_get_error_string(uint32_t max_len, char* dst);

#define TC_RQSB_BRT_FILE "/sys/bus/platform/devices/ozi-battery.0/eeprom.bin"
#define TC_RQSB_VALID_FILE "/sys/bus/platform/devices/ozi-battery.0/is_valid"
#define TC_RQSB_BRT_SIZE 128
// Packed, so the flag is byte 0 and the image follows at bytes 1 to 128. The size check below
// stops the build if a new field changes that layout.
typedef struct __attribute__((packed)) {
    uint8_t valid;
    uint8_t data[TC_RQSB_BRT_SIZE];
} TC_RQSB_BRT_T;
static_assert(sizeof(TC_RQSB_BRT_T) == 129, "battery EEPROM image is 129 bytes");

int TC_CMN_DRV_RQSB_read_brt_data(TC_RQSB_BRT_T* brt, uint32_t* status);
// Has no status argument, so the refusal shows only in the return value and the RQSB text.
int TC_CMN_DRV_RQSB_rq_passthru(uint8_t type, uint32_t length, const uint8_t* data, uint32_t max);
int TC_CMN_DRV_RQSB_get_error_string(uint32_t max_len, char* dst);
