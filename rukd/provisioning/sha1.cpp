#include "provisioning/sha1.h"

#include "provisioning/crypto_mem.h"

#include <cstring>

const u32 SHA1_IV[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

namespace {

inline u32 rol(u32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline u32 load_be32(const u8 *p)
{
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

inline void store_be32(u8 *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

}  // namespace

// The message schedule is kept in a 16-word ring; the round macros are unrolled by the
// compiler from the fixed-count loops.
void sha1_compress(const u8 *block, const u32 in[5], u32 out[5])
{
    u32 w[16];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    u32 a = in[0], b = in[1], c = in[2], d = in[3], e = in[4];

#define SHA1_W(t) (w[(t) & 15] = rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define SHA1_STEP(f, k, wt)                                  \
    do {                                                     \
        u32 tmp = rol(a, 5) + (f) + e + (k) + (wt);          \
        e = d;                                               \
        d = c;                                               \
        c = rol(b, 30);                                      \
        b = a;                                               \
        a = tmp;                                             \
    } while (0)

    for (int t = 0; t < 16; t++) {
        SHA1_STEP((b & c) | (~b & d), 0x5A827999u, w[t]);
    }
    for (int t = 16; t < 20; t++) {
        SHA1_STEP((b & c) | (~b & d), 0x5A827999u, SHA1_W(t));
    }
    for (int t = 20; t < 40; t++) {
        SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, SHA1_W(t));
    }
    for (int t = 40; t < 60; t++) {
        SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, SHA1_W(t));
    }
    for (int t = 60; t < 80; t++) {
        SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, SHA1_W(t));
    }
#undef SHA1_STEP
#undef SHA1_W

    out[0] = in[0] + a;
    out[1] = in[1] + b;
    out[2] = in[2] + c;
    out[3] = in[3] + d;
    out[4] = in[4] + e;
    crypto_mem_wipe(w, sizeof(w));
}

int sha1_init(u32 id, SHA1_CTX_T *ctx)
{
    if (ctx == nullptr || id != CRYPTO_ALG_SHA1) {
        return CRYPTO_ERR_ARG;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->alg = CRYPTO_ALG_SHA1;
    std::memcpy(ctx->h, SHA1_IV, sizeof(ctx->h));
    return CRYPTO_OK;
}

int sha1_update(SHA1_CTX_T *ctx, const u8 *data, u32 length)
{
    if (ctx == nullptr || ctx->alg != CRYPTO_ALG_SHA1 || ctx->buffered > SHA1_BLOCK_LEN - 1) {
        return CRYPTO_ERR_ARG;
    }
    if (length == 0) {
        return CRYPTO_OK;
    }
    if (data == nullptr || length >= SHA1_MAX_TOTAL - ctx->total) {
        return CRYPTO_ERR_ARG;
    }
    ctx->total += length;
    if (ctx->buffered > 0) {
        u32 take = SHA1_BLOCK_LEN - ctx->buffered;
        if (take > length) {
            take = length;
        }
        std::memcpy(ctx->block + ctx->buffered, data, take);
        ctx->buffered += take;
        data += take;
        length -= take;
        if (ctx->buffered < SHA1_BLOCK_LEN) {
            return CRYPTO_OK;
        }
        sha1_compress(ctx->block, ctx->h, ctx->h);
        ctx->buffered = 0;
    }
    while (length >= SHA1_BLOCK_LEN) {
        sha1_compress(data, ctx->h, ctx->h);
        data += SHA1_BLOCK_LEN;
        length -= SHA1_BLOCK_LEN;
    }
    std::memcpy(ctx->block, data, length);
    ctx->buffered = length;
    return CRYPTO_OK;
}

int sha1_final(SHA1_CTX_T *ctx, u8 *out, u32 *length)
{
    if (ctx == nullptr || length == nullptr) {
        return CRYPTO_ERR_ARG;
    }
    if (out == nullptr) {
        *length = SHA1_DIGEST_LEN;
        return CRYPTO_OK;
    }
    u32 capacity = *length;
    *length = SHA1_DIGEST_LEN;
    int rc = CRYPTO_OK;
    if (ctx->alg != CRYPTO_ALG_SHA1 || ctx->buffered > SHA1_BLOCK_LEN - 1) {
        rc = CRYPTO_ERR_ARG;
    } else if (capacity < SHA1_DIGEST_LEN) {
        rc = CRYPTO_ERR_BUFFER;
    } else {
        u32 bits = ctx->total << 3;
        u32 n = ctx->buffered;
        ctx->block[n++] = 0x80;
        if (n > SHA1_BLOCK_LEN - 8) {
            std::memset(ctx->block + n, 0, SHA1_BLOCK_LEN - n);
            sha1_compress(ctx->block, ctx->h, ctx->h);
            n = 0;
        }
        std::memset(ctx->block + n, 0, SHA1_BLOCK_LEN - 4 - n);
        store_be32(ctx->block + SHA1_BLOCK_LEN - 4, bits);
        sha1_compress(ctx->block, ctx->h, ctx->h);
        for (int i = 0; i < 5; i++) {
            store_be32(out + 4 * i, ctx->h[i]);
        }
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->alg = CRYPTO_STATE_WIPED;
    return rc;
}

void sha1_clear(SHA1_CTX_T *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->alg = CRYPTO_STATE_WIPED;
}

int sha1_digest(const u8 *data, u32 length, u8 out[SHA1_DIGEST_LEN])
{
    SHA1_CTX_T ctx;
    u32 n = SHA1_DIGEST_LEN;
    int rc = sha1_init(CRYPTO_ALG_SHA1, &ctx);
    if (rc == CRYPTO_OK) {
        rc = sha1_update(&ctx, data, length);
    }
    if (rc == CRYPTO_OK) {
        return sha1_final(&ctx, out, &n);
    }
    sha1_clear(&ctx);
    return rc;
}
