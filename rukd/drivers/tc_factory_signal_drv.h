#pragma once
// Factory signal lines named by letters: GPIO and device files, two lines through the helper.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define RUKDHELP_CMD_FACTORY_SIGNAL 27
#define RUKDHELP_GENERIC_PERM_RESTORE 14
#define RUKDHELP_GENERIC_PERM_OPEN 15
#define RUKDHELP_GENERIC_EXPORT_GPIO 19
#define TC_FACTORY_SIGNAL_DEVICES "/sys/devices"

int TC_CMN_DRV_FACTORY_SIGNAL_get_state(uint8_t letter, uint32_t* state, uint32_t* status);
int TC_CMN_DRV_FACTORY_SIGNAL_set_state(uint8_t letter, uint8_t state, uint32_t* status);
int TC_CMN_DRV_FACTORY_SIGNAL_get_error_string(uint32_t max_len, char* dst);
// Tests: GPIO 2 counts as not yet exported again.
void TC_CMN_DRV_FACTORY_SIGNAL_reset(void);
