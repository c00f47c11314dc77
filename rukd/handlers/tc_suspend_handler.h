#pragma once
// Suspend mode and the power-up check, for other areas that enter suspend or ask for boot state.
#include "../engine/tc_cmd.h"
#include "../engine/tc_dispatch.h"

// Sets "rukd.suspend" to "2" and, when the builder holds no error, the engine mode (result 6).
void TC_SUSPEND_set_ap_mode(TC_ENGINE_MODE_T mode, TC_RSP_BUILDER_T* b);
// Fills the power-up answer: 01 when passed, else 00 and the failed checkpoint's code.
void TC_PWR_UP_CHK_check(TC_RSP_BUILDER_T* b);
