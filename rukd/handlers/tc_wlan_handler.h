#pragma once
#include <stdint.h>

#include "../engine/tc_cmd.h"

// Band 0, 255 or none (pass 0) allows channels 1-14 and becomes 0; band 1 allows 1-200; only the
// channel's low byte counts. 1, or 0 with the answer's error set.
int TC_WLAN_check_channel(uint32_t channel, uint8_t* band, TC_RSP_BUILDER_T* b);
