/*
 * Computes SHA-1 over data that may arrive in pieces. sha1_init loads the starting chaining value,
 * sha1_update compresses whole blocks straight from the caller's data and keeps the remainder in
 * the context, and sha1_final pads, writes the digest and wipes the context. The alg member guards
 * the order of calls: once the context is finished or cleared, update and a digest-writing final
 * are refused until a new init. sha1_digest runs the whole sequence on a local context.
 */
#include "provisioning/sha1.h"

#include "provisioning/crypto_mem.h"

#include <cstring>

const u32 SHA1_IV[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the rounds use 1, 5 and 30.
inline u32 rol(u32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Going byte by byte gives the same word on any host byte order and needs no alignment: 01 02 03
// 04 becomes 0x01020304.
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

// The 80 rounds unrolled; the message schedule is kept in a 16-word ring and the five working
// variables rotate through the macro arguments instead of being moved.
void sha1_compress(const u8 *block, const u32 in[5], u32 out[5])
{
    u32 w[16];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    // in and out may be the same array, as sha1_update passes them: the rounds work on these
    // copies, and each final sum reads only its own element of in.
    u32 a = in[0], b = in[1], c = in[2], d = in[3], e = in[4];

// Modulo 16, adding 13, 8 and 2 means going back 3, 8 and 14 words, and the slot itself still
// holds the word from 16 rounds ago. Round 16 combines slots 13, 8, 2 and 0 and overwrites slot 0,
// so each round must expand this once and in order.
#define SHA1_BLK(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// The first term takes the bit of y where x is 1 and of z where x is 0. u receives the new value
// and x is rotated in place, so the next round only shifts the names by one.
#define SHA1_R0(v, x, y, z, u, i)                                            \
    u += ((x & (y ^ z)) ^ z) + w[i] + 0x5A827999u + rol(v, 5);               \
    x = rol(x, 30);
#define SHA1_R1(v, x, y, z, u, i)                                            \
    u += ((x & (y ^ z)) ^ z) + SHA1_BLK(i) + 0x5A827999u + rol(v, 5);        \
    x = rol(x, 30);
#define SHA1_R2(v, x, y, z, u, i)                                            \
    u += (x ^ y ^ z) + SHA1_BLK(i) + 0x6ED9EBA1u + rol(v, 5);                \
    x = rol(x, 30);
// The first term is the majority: a bit is set when at least two of x, y and z have it.
#define SHA1_R3(v, x, y, z, u, i)                                            \
    u += (((x | y) & z) | (x & y)) + SHA1_BLK(i) + 0x8F1BBCDCu + rol(v, 5);  \
    x = rol(x, 30);
#define SHA1_R4(v, x, y, z, u, i)                                            \
    u += (x ^ y ^ z) + SHA1_BLK(i) + 0xCA62C1D6u + rol(v, 5);                \
    x = rol(x, 30);

    // The argument order repeats every five rounds and 80 is a multiple of five, so a to e are
    // back in their own roles for the final sums.
    SHA1_R0(a, b, c, d, e, 0) SHA1_R0(e, a, b, c, d, 1) SHA1_R0(d, e, a, b, c, 2) SHA1_R0(c, d, e, a, b, 3)
    SHA1_R0(b, c, d, e, a, 4) SHA1_R0(a, b, c, d, e, 5) SHA1_R0(e, a, b, c, d, 6) SHA1_R0(d, e, a, b, c, 7)
    SHA1_R0(c, d, e, a, b, 8) SHA1_R0(b, c, d, e, a, 9) SHA1_R0(a, b, c, d, e, 10) SHA1_R0(e, a, b, c, d, 11)
    SHA1_R0(d, e, a, b, c, 12) SHA1_R0(c, d, e, a, b, 13) SHA1_R0(b, c, d, e, a, 14) SHA1_R0(a, b, c, d, e, 15)
    SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17) SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)
    SHA1_R2(a, b, c, d, e, 20) SHA1_R2(e, a, b, c, d, 21) SHA1_R2(d, e, a, b, c, 22) SHA1_R2(c, d, e, a, b, 23)
    SHA1_R2(b, c, d, e, a, 24) SHA1_R2(a, b, c, d, e, 25) SHA1_R2(e, a, b, c, d, 26) SHA1_R2(d, e, a, b, c, 27)
    SHA1_R2(c, d, e, a, b, 28) SHA1_R2(b, c, d, e, a, 29) SHA1_R2(a, b, c, d, e, 30) SHA1_R2(e, a, b, c, d, 31)
    SHA1_R2(d, e, a, b, c, 32) SHA1_R2(c, d, e, a, b, 33) SHA1_R2(b, c, d, e, a, 34) SHA1_R2(a, b, c, d, e, 35)
    SHA1_R2(e, a, b, c, d, 36) SHA1_R2(d, e, a, b, c, 37) SHA1_R2(c, d, e, a, b, 38) SHA1_R2(b, c, d, e, a, 39)
    SHA1_R3(a, b, c, d, e, 40) SHA1_R3(e, a, b, c, d, 41) SHA1_R3(d, e, a, b, c, 42) SHA1_R3(c, d, e, a, b, 43)
    SHA1_R3(b, c, d, e, a, 44) SHA1_R3(a, b, c, d, e, 45) SHA1_R3(e, a, b, c, d, 46) SHA1_R3(d, e, a, b, c, 47)
    SHA1_R3(c, d, e, a, b, 48) SHA1_R3(b, c, d, e, a, 49) SHA1_R3(a, b, c, d, e, 50) SHA1_R3(e, a, b, c, d, 51)
    SHA1_R3(d, e, a, b, c, 52) SHA1_R3(c, d, e, a, b, 53) SHA1_R3(b, c, d, e, a, 54) SHA1_R3(a, b, c, d, e, 55)
    SHA1_R3(e, a, b, c, d, 56) SHA1_R3(d, e, a, b, c, 57) SHA1_R3(c, d, e, a, b, 58) SHA1_R3(b, c, d, e, a, 59)
    SHA1_R4(a, b, c, d, e, 60) SHA1_R4(e, a, b, c, d, 61) SHA1_R4(d, e, a, b, c, 62) SHA1_R4(c, d, e, a, b, 63)
    SHA1_R4(b, c, d, e, a, 64) SHA1_R4(a, b, c, d, e, 65) SHA1_R4(e, a, b, c, d, 66) SHA1_R4(d, e, a, b, c, 67)
    SHA1_R4(c, d, e, a, b, 68) SHA1_R4(b, c, d, e, a, 69) SHA1_R4(a, b, c, d, e, 70) SHA1_R4(e, a, b, c, d, 71)
    SHA1_R4(d, e, a, b, c, 72) SHA1_R4(c, d, e, a, b, 73) SHA1_R4(b, c, d, e, a, 74) SHA1_R4(a, b, c, d, e, 75)
    SHA1_R4(e, a, b, c, d, 76) SHA1_R4(d, e, a, b, c, 77) SHA1_R4(c, d, e, a, b, 78) SHA1_R4(b, c, d, e, a, 79)
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_BLK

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
    // buffered stays below 64 between calls; a larger value would make the subtraction below wrap
    // and the copy run past the block.
    if (ctx == nullptr || ctx->alg != CRYPTO_ALG_SHA1 || ctx->buffered > SHA1_BLOCK_LEN - 1) {
        return CRYPTO_ERR_ARG;
    }
    // This comes before the null test, so a null pointer with length 0 is accepted.
    if (length == 0) {
        return CRYPTO_OK;
    }
    // Comparing with the room left avoids an overflowing sum. With total at 0x1FFFFFFF the room is
    // 1, and even one byte is refused.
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
        // A block still short must return here, or the copy at the end would overwrite its start.
        // With 60 buffered and 10 new bytes, 4 complete the block and 6 go on.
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
    // A length query leaves the context untouched, so hashing can continue.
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
        // The total is below 2^29, so the bit count fits in 32 bits.
        u32 bits = ctx->total << 3;
        u32 n = ctx->buffered;
        ctx->block[n++] = 0x80;
        // The length needs the last 8 bytes. With 55 bytes buffered n is 56 and one block is
        // enough; with 56 it is 57, so this block is filled with zeros and another follows.
        if (n > SHA1_BLOCK_LEN - 8) {
            std::memset(ctx->block + n, 0, SHA1_BLOCK_LEN - n);
            sha1_compress(ctx->block, ctx->h, ctx->h);
            n = 0;
        }
        // These zeros also cover the upper half of the 64-bit length field.
        std::memset(ctx->block + n, 0, SHA1_BLOCK_LEN - 4 - n);
        store_be32(ctx->block + SHA1_BLOCK_LEN - 4, bits);
        sha1_compress(ctx->block, ctx->h, ctx->h);
        for (int i = 0; i < 5; i++) {
            store_be32(out + 4 * i, ctx->h[i]);
        }
    }
    // Errors wipe the context too, so after a too-small buffer the digest cannot be fetched again.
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
