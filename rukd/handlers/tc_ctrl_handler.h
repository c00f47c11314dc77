#pragma once
#include <stdint.h>

#include "../engine/tc_cmd.h"

// Sets the preferred network mode (result 6), through the helper unless the default already is it.
void TC_PREF_MODE_set(uint8_t mode, TC_RSP_BUILDER_T* b);
