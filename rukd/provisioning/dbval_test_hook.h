// Test hook: replaces the monotonic clock of the request timer.
#pragma once

#include "provisioning/prov_types.h"

// Seconds on a monotonic clock. Null restores CLOCK_MONOTONIC.
typedef u64 (*DBVAL_CLOCK_FN)(void);
void dbval_set_clock(DBVAL_CLOCK_FN fn);
