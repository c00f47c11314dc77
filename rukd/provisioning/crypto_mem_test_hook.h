// Test hook: makes the crypto allocator fail, to reach the out-of-memory paths.
#pragma once

#include "provisioning/prov_types.h"

// After `successes` more successful allocations every further one fails; -1 turns failing off.
void crypto_mem_fail_after(long successes);
// Blocks currently allocated (for leak checks in tests).
long crypto_mem_outstanding(void);
