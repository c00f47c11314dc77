// FIPS 186-2 (Appendix 3.1) general-purpose random generator, b = 160, with G built from the
// SHA-1 compression function. Used for request nonces.
#pragma once

#include "provisioning/sha1.h"

#define RNG_XKEY_LEN 20u
// Bytes of operating-system entropy taken when a generator is created.
#define RNG_ENTROPY_LEN 32u

typedef struct {
    u32 state;  // 18 ready, 24 wiped
    u8 xkey[RNG_XKEY_LEN];
} RNG_CTX_T;

// ids 14-17: 5 (known, not supported); other ids but 13: 1. The generator is keyed from
// RNG_ENTROPY_LEN bytes of getrandom(); extra seed bytes, when given, are mixed in afterwards.
int rng_create(u32 id, const u8 *seed, u32 seed_length, RNG_CTX_T *ctx);
int rng_generate(RNG_CTX_T *ctx, u8 *out, u32 n);
void rng_destroy(RNG_CTX_T *ctx);
