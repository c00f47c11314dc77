// Allocator of the provisioning crypto code: sizes are 16-bit, and every block is wiped
// before it goes back to the C library, so key material and digests never linger in freed memory.
#pragma once

#include "provisioning/prov_types.h"

// Returns null for a size of 0 or above 0xFFFF, or when the C library has no memory.
void *crypto_mem_alloc(u32 size);
// Wipes and frees a block from crypto_mem_alloc; null is ignored.
void crypto_mem_free(void *p);
// Overwrites n bytes in a way the compiler will not drop.
void crypto_mem_wipe(void *p, size_t n);
// Compares n bytes in time independent of their contents: 0 when equal.
int crypto_mem_ct_diff(const void *a, const void *b, size_t n);
