// SHA-1 (FIPS 180) for certificate-area digests, signatures and the random generator.
#pragma once

#include "provisioning/prov_types.h"

enum {
    CRYPTO_ALG_SHA1 = 13,     // the only hash id accepted anywhere
    CRYPTO_STATE_RSA_READY = 8,
    CRYPTO_STATE_RNG_READY = 18,
    CRYPTO_STATE_WIPED = 24,  // any context wiped or finished
};

// Result codes of the toolkit (0 is success).
enum {
    CRYPTO_OK = 0,
    CRYPTO_ERR_ARG = 1,          // bad argument or state
    CRYPTO_ERR_BUFFER = 3,       // output too small; the needed length is reported
    CRYPTO_ERR_UNSUPPORTED = 5,  // algorithm not supported
    CRYPTO_ERR_NO_KEY = 6,
    CRYPTO_ERR_VERIFY = 10,      // signature does not verify
    CRYPTO_ERR_MEMORY = 11,
};

#define SHA1_DIGEST_LEN 20u
#define SHA1_BLOCK_LEN 64u
// Updates may not take the total to this many bytes (the bit count must fit 32 bits).
#define SHA1_MAX_TOTAL 0x20000000u

typedef struct {
    u32 alg;       // 13 while in use, 24 when finished
    u32 buffered;  // 0-63
    u32 total;     // bytes hashed so far
    u8 block[SHA1_BLOCK_LEN];
    u32 h[5];
} SHA1_CTX_T;

int sha1_init(u32 id, SHA1_CTX_T *ctx);
int sha1_update(SHA1_CTX_T *ctx, const u8 *data, u32 length);
// *length in: capacity of out; out: 20. A null out only reports the length.
int sha1_final(SHA1_CTX_T *ctx, u8 *out, u32 *length);
void sha1_clear(SHA1_CTX_T *ctx);
// The compression function on one 64-byte block: out = in + rounds(in, block).
void sha1_compress(const u8 *block, const u32 in[5], u32 out[5]);
// The standard initial chaining value.
extern const u32 SHA1_IV[5];
// One-shot digest of a buffer (at most SHA1_MAX_TOTAL - 1 bytes); 0 or 1.
int sha1_digest(const u8 *data, u32 length, u8 out[SHA1_DIGEST_LEN]);
