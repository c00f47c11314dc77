// Test hook: replaces the operating-system entropy of rng_create, for reproducible runs.
#pragma once

#include "provisioning/prov_types.h"

// The source fills n bytes and returns 0, or fails with non-zero. Null restores getrandom().
typedef int (*RNG_ENTROPY_FN)(u8 *out, u32 n);
void rng_set_entropy_source(RNG_ENTROPY_FN fn);
