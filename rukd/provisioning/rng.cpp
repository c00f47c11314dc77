/*
 * Produces pseudo-random bytes from a 20-byte state, XKEY, that moves on with each 20-byte output
 * block. rng_create must succeed first: it works hashed entropy, then the optional caller seed,
 * into XKEY and marks the context ready. rng_generate then runs one round for each block, and
 * rng_destroy clears the state so that later requests are refused. XKEY is updated without a lock,
 * so two threads must not use one context at once; only the entropy source pointer is atomic.
 */
#include "provisioning/rng.h"
#include "provisioning/rng_test_hook.h"

#include "provisioning/crypto_mem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

std::atomic<RNG_ENTROPY_FN> g_entropy{nullptr};

int os_entropy(u8 *out, u32 n)
{
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until all n bytes are there.
    u32 got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        got += static_cast<u32>(r);
    }
    return 0;
}

// (a + b + carry_in) mod 2^160 over big-endian 20-byte values.
void add160(u8 out[RNG_XKEY_LEN], const u8 a[RNG_XKEY_LEN], const u8 b[RNG_XKEY_LEN], u32 carry)
{
    // The lowest byte is the last one, so the carry runs from index 19 to 0 and what leaves index
    // 0 is dropped. Each byte is read before it is written, so out may be a or b.
    for (int i = RNG_XKEY_LEN - 1; i >= 0; i--) {
        carry += u32(a[i]) + u32(b[i]);
        out[i] = u8(carry);
        carry >>= 8;
    }
}

// G(t, XVAL): one SHA-1 compression of XVAL padded with zeros to a block, from the standard IV.
void fips_g(const u8 xval[RNG_XKEY_LEN], u8 x[SHA1_DIGEST_LEN])
{
    u8 block[SHA1_BLOCK_LEN] = {0};
    u32 h[5];
    std::memcpy(block, xval, RNG_XKEY_LEN);
    sha1_compress(block, SHA1_IV, h);
    for (int i = 0; i < 5; i++) {
        x[4 * i] = u8(h[i] >> 24);
        x[4 * i + 1] = u8(h[i] >> 16);
        x[4 * i + 2] = u8(h[i] >> 8);
        x[4 * i + 3] = u8(h[i]);
    }
    crypto_mem_wipe(block, sizeof(block));
    crypto_mem_wipe(h, sizeof(h));
}

// One generator step: x = G((XKEY + XSEED) mod 2^b); XKEY = (1 + XKEY + x) mod 2^b.
void fips_round(RNG_CTX_T *ctx, const u8 xseed[RNG_XKEY_LEN], u8 x[SHA1_DIGEST_LEN])
{
    u8 xval[RNG_XKEY_LEN];
    add160(xval, ctx->xkey, xseed, 0);
    fips_g(xval, x);
    add160(ctx->xkey, ctx->xkey, x, 1);
    crypto_mem_wipe(xval, sizeof(xval));
}

}  // namespace

void rng_set_entropy_source(RNG_ENTROPY_FN fn)
{
    g_entropy.store(fn);
}

int rng_create(u32 id, const u8 *seed, u32 seed_length, RNG_CTX_T *ctx)
{
    if (ctx == nullptr) {
        return CRYPTO_ERR_ARG;
    }
    if (id >= 14 && id <= 17) {
        return CRYPTO_ERR_UNSUPPORTED;
    }
    if (id != CRYPTO_ALG_SHA1 || (seed == nullptr && seed_length != 0)) {
        return CRYPTO_ERR_ARG;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->state = CRYPTO_STATE_WIPED;

    u8 entropy[RNG_ENTROPY_LEN];
    u8 xseed[SHA1_DIGEST_LEN];
    u8 x[SHA1_DIGEST_LEN];
    RNG_ENTROPY_FN source = g_entropy.load();
    int rc = source != nullptr ? source(entropy, RNG_ENTROPY_LEN) : os_entropy(entropy, RNG_ENTROPY_LEN);
    // Without entropy there is no generator: a guessable nonce is worse than none.
    if (rc == 0) {
        rc = sha1_digest(entropy, RNG_ENTROPY_LEN, xseed);
    }
    if (rc == 0) {
        fips_round(ctx, xseed, x);
        // The caller's seed is hashed to the 20 bytes of XSEED, so its length is free, and it only
        // adds to the entropy already in XKEY.
        if (seed_length > 0) {
            rc = sha1_digest(seed, seed_length, xseed);
            if (rc == 0) {
                fips_round(ctx, xseed, x);
            }
        }
    }
    crypto_mem_wipe(entropy, sizeof(entropy));
    crypto_mem_wipe(xseed, sizeof(xseed));
    crypto_mem_wipe(x, sizeof(x));
    if (rc != 0) {
        crypto_mem_wipe(ctx, sizeof(*ctx));
        ctx->state = CRYPTO_STATE_WIPED;
        return CRYPTO_ERR_ARG;
    }
    ctx->state = CRYPTO_STATE_RNG_READY;
    return CRYPTO_OK;
}

int rng_generate(RNG_CTX_T *ctx, u8 *out, u32 n)
{
    if (ctx == nullptr || ctx->state != CRYPTO_STATE_RNG_READY || out == nullptr || n == 0) {
        return CRYPTO_ERR_ARG;
    }
    static const u8 zero_seed[RNG_XKEY_LEN] = {0};
    u8 x[SHA1_DIGEST_LEN];
    while (n > 0) {
        // For n = 45 three rounds give 20, 20 and 5 bytes; the other 15 of the last block are
        // dropped, not kept for the next call.
        fips_round(ctx, zero_seed, x);
        u32 take = n < SHA1_DIGEST_LEN ? n : SHA1_DIGEST_LEN;
        std::memcpy(out, x, take);
        out += take;
        n -= take;
    }
    crypto_mem_wipe(x, sizeof(x));
    return CRYPTO_OK;
}

void rng_destroy(RNG_CTX_T *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->state = CRYPTO_STATE_WIPED;
}
