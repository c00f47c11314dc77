// SHA-1 and the FIPS 186-2 generator against OpenSSL.
#include "provisioning/rng.h"
#include "provisioning/rng_test_hook.h"
#include "provisioning/sha1.h"

#include "ossl_ref.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>

using ossl_ref::Bytes;

namespace {

// Hashes data through the streaming calls in chunks of random size, so that the digest must not
// depend on where the input is cut. The caller's generator is shared, which ties data and cuts to
// one seeded sequence and makes a failure repeatable. Empty data skips the loop and finishes a
// fresh context.
Bytes our_sha1_split(const Bytes &data, std::mt19937_64 &rng)
{
    SHA1_CTX_T ctx;
    EXPECT_EQ(0, sha1_init(CRYPTO_ALG_SHA1, &ctx));
    size_t off = 0;
    while (off < data.size()) {
        // Ranges from 0 to everything left, so zero-length updates and one single large update
        // both occur. A zero draw makes no progress and the loop simply draws again.
        size_t take = rng() % (data.size() - off + 1);
        EXPECT_EQ(0, sha1_update(&ctx, data.data() + off, static_cast<u32>(take)));
        off += take;
    }
    Bytes out(20);
    // In and out: the capacity of the buffer before sha1_final, the digest length after it.
    u32 len = 20;
    EXPECT_EQ(0, sha1_final(&ctx, out.data(), &len));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_WIPED), ctx.alg);
    return out;
}

}  // namespace

TEST(Sha1, MatchesOpenSslOverRandomLengthsAndSplits)
{
    std::mt19937_64 rng(1);
    // Every length around the block and padding boundaries, then longer random ones.
    for (size_t n = 0; n < 300; n++) {
        // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block
        // while 56 need a second. Lengths 0 to 299 cross that edge and the block edge several
        // times.
        Bytes data = ossl_ref::random_bytes(rng, n);
        ASSERT_EQ(ossl_ref::sha1(data), our_sha1_split(data, rng)) << "length " << n;
    }
    for (int i = 0; i < 40; i++) {
        Bytes data = ossl_ref::random_bytes(rng, rng() % 20000);
        ASSERT_EQ(ossl_ref::sha1(data), our_sha1_split(data, rng)) << "length " << data.size();
    }
}

TEST(Sha1, CompressionMatchesOpenSslTransform)
{
    std::mt19937_64 rng(2);
    for (int i = 0; i < 50; i++) {
        Bytes block = ossl_ref::random_bytes(rng, 64);
        // Random chaining words instead of the standard initial values, so a compression that
        // ignored its input state would fail.
        u32 in[5];
        for (auto &w : in) {
            w = static_cast<u32>(rng());
        }
        SHA_CTX ref;
        SHA1_Init(&ref);
        // Must follow SHA1_Init, which would otherwise overwrite these words with the standard
        // start values.
        ref.h0 = in[0], ref.h1 = in[1], ref.h2 = in[2], ref.h3 = in[3], ref.h4 = in[4];
        SHA1_Transform(&ref, block.data());
        u32 out[5];
        sha1_compress(block.data(), in, out);
        EXPECT_EQ(ref.h0, out[0]);
        EXPECT_EQ(ref.h1, out[1]);
        EXPECT_EQ(ref.h2, out[2]);
        EXPECT_EQ(ref.h3, out[3]);
        EXPECT_EQ(ref.h4, out[4]);
    }
}

TEST(Sha1, ArgumentAndStateErrors)
{
    SHA1_CTX_T ctx;
    EXPECT_EQ(1, sha1_init(12, &ctx));
    EXPECT_EQ(1, sha1_init(14, &ctx));

    // Output capacity: null reports the length, 19 bytes is too small and finishes the context.
    ASSERT_EQ(0, sha1_init(CRYPTO_ALG_SHA1, &ctx));
    u32 len = 0;
    // A length query leaves the context usable: the next call still gets as far as the capacity
    // check and returns 3, not the 1 of a finished context.
    EXPECT_EQ(0, sha1_final(&ctx, nullptr, &len));
    EXPECT_EQ(20u, len);
    u8 out[20];
    len = 19;
    EXPECT_EQ(3, sha1_final(&ctx, out, &len));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_WIPED), ctx.alg);
    // A finished context takes no more data.
    const u8 byte = 0;
    EXPECT_EQ(1, sha1_update(&ctx, &byte, 1));
    len = 20;
    EXPECT_EQ(1, sha1_final(&ctx, out, &len));

    // The total may not reach 2^29 bytes.
    ASSERT_EQ(0, sha1_init(CRYPTO_ALG_SHA1, &ctx));
    // Set directly to avoid hashing that much data. Adding 63 bytes gives the maximum minus 1,
    // which is accepted; one more byte would reach the maximum and is refused.
    ctx.total = SHA1_MAX_TOTAL - 64;
    u8 block[64] = {0};
    EXPECT_EQ(0, sha1_update(&ctx, block, 63));
    EXPECT_EQ(1, sha1_update(&ctx, block, 1));
    // A corrupted buffer count is refused, not used as an offset.
    ASSERT_EQ(0, sha1_init(CRYPTO_ALG_SHA1, &ctx));
    ctx.buffered = 64;
    EXPECT_EQ(1, sha1_update(&ctx, block, 1));
    sha1_clear(&ctx);
    EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_WIPED), ctx.alg);
}

namespace {

// The entropy hook is a plain function pointer without a user argument, so the bytes it hands out
// have to live in a global.
Bytes g_entropy;
int fixed_entropy(u8 *out, u32 n)
{
    // Demands the exact length, so a generator that asks for a different amount of entropy fails
    // in rng_create.
    if (g_entropy.size() != n) {
        return -1;
    }
    std::memcpy(out, g_entropy.data(), n);
    return 0;
}
int failing_entropy(u8 *, u32)
{
    return -1;
}

// The generator modelled with OpenSSL: G is one SHA1_Transform of XVAL padded with zeros.
struct RefGenerator {
    // Generator state, below 2^160 between rounds. The struct owns its raw OpenSSL pointers and
    // frees them in the destructor, so it must not be copied.
    BIGNUM *xkey = BN_new();
    BIGNUM *mod = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    RefGenerator()
    {
        BN_zero(xkey);
        // BN_new yields zero, so setting bit 160 alone makes the modulus 2^160.
        BN_set_bit(mod, 160);
    }
    ~RefGenerator()
    {
        BN_free(xkey);
        BN_free(mod);
        BN_CTX_free(ctx);
    }
    // One generator step: XVAL = (XKEY + xseed) mod 2^160, x = G(XVAL), then XKEY = (XKEY + x + 1)
    // mod 2^160. xseed must hold at least 20 bytes. The new XKEY builds on the old one, not on
    // XVAL, so the seed reaches the state only through x.
    Bytes round(const Bytes &xseed)
    {
        BIGNUM *s = BN_bin2bn(xseed.data(), 20, nullptr);
        BIGNUM *xval = BN_new();
        BN_mod_add(xval, xkey, s, mod, ctx);
        u8 block[64] = {0};
        // Keeps leading zeros: a value of 1 becomes 19 zero bytes and then 0x01. Bytes 20 to 63
        // stay zero, with no SHA-1 end marker or length, which is why the bare transform is used
        // below.
        BN_bn2binpad(xval, block, 20);
        SHA_CTX sha;
        SHA1_Init(&sha);
        SHA1_Transform(&sha, block);
        const unsigned int h[5] = {sha.h0, sha.h1, sha.h2, sha.h3, sha.h4};
        Bytes x(20);
        for (int i = 0; i < 5; i++) {
            // Words are written big-endian, so 0x01020304 gives the bytes 01 02 03 04.
            x[4 * i] = static_cast<u8>(h[i] >> 24);
            x[4 * i + 1] = static_cast<u8>(h[i] >> 16);
            x[4 * i + 2] = static_cast<u8>(h[i] >> 8);
            x[4 * i + 3] = static_cast<u8>(h[i]);
        }
        BIGNUM *bx = BN_bin2bn(x.data(), 20, nullptr);
        BN_add(xkey, xkey, bx);
        BN_add_word(xkey, 1);
        BN_mod(xkey, xkey, mod, ctx);
        BN_free(s);
        BN_free(xval);
        BN_free(bx);
        return x;
    }
};

}  // namespace

TEST(Rng, FollowsFips186GeneratorFromTheHookedEntropy)
{
    std::mt19937_64 rng(3);
    for (int seeded = 0; seeded < 2; seeded++) {
        g_entropy = ossl_ref::random_bytes(rng, RNG_ENTROPY_LEN);
        Bytes seed = ossl_ref::random_bytes(rng, 37);
        rng_set_entropy_source(fixed_entropy);
        RNG_CTX_T ctx;
        ASSERT_EQ(0, rng_create(CRYPTO_ALG_SHA1, seeded ? seed.data() : nullptr, seeded ? 37 : 0, &ctx));
        // The hook is dropped before any output is drawn, so the stream checked below must rest on
        // what rng_create took in.
        rng_set_entropy_source(nullptr);
        EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_RNG_READY), ctx.state);

        RefGenerator ref;
        // Seeding is a normal round on the hash of the entropy with its output thrown away; a
        // caller seed adds a second such round. Order matters, because each round changes XKEY.
        ref.round(ossl_ref::sha1(g_entropy));
        if (seeded) {
            ref.round(ossl_ref::sha1(seed));
        }
        Bytes expected;
        // Output rounds add no further seed, so XVAL equals XKEY in them.
        const Bytes zero(20, 0);
        for (int i = 0; i < 4; i++) {
            Bytes x = ref.round(zero);
            expected.insert(expected.end(), x.begin(), x.end());
        }
        // 75 bytes: three whole blocks and a cut one.
        Bytes out(75);
        ASSERT_EQ(0, rng_generate(&ctx, out.data(), 75));
        EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 75), out);
        rng_destroy(&ctx);
        EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_WIPED), ctx.state);
        EXPECT_EQ(1, rng_generate(&ctx, out.data(), 1));
    }
}

TEST(Rng, OperatingSystemSeedingGivesDistinctStreams)
{
    RNG_CTX_T a, b;
    // Neither context gets a caller seed, so only the entropy drawn in rng_create can make the
    // streams differ.
    ASSERT_EQ(0, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &a));
    ASSERT_EQ(0, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &b));
    u8 x[32], y[32];
    ASSERT_EQ(0, rng_generate(&a, x, sizeof(x)));
    ASSERT_EQ(0, rng_generate(&b, y, sizeof(y)));
    EXPECT_NE(0, std::memcmp(x, y, sizeof(x)));
    rng_destroy(&a);
    rng_destroy(&b);
}

TEST(Rng, ErrorsAndMissingEntropy)
{
    RNG_CTX_T ctx;
    // Two kinds of refusal are kept apart: 5 for some identifiers, 1 for the others.
    struct {
        u32 id;
        int rc;
    } ids[] = {{15, 5}, {14, 5}, {17, 5}, {12, 1}, {18, 1}, {0, 1}};
    for (auto &c : ids) {
        EXPECT_EQ(c.rc, rng_create(c.id, nullptr, 0, &ctx)) << "id " << c.id;
    }
    EXPECT_EQ(1, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, nullptr));
    // A null seed is accepted only with length 0, as in the test above; with length 5 it is an
    // argument error.
    EXPECT_EQ(1, rng_create(CRYPTO_ALG_SHA1, nullptr, 5, &ctx));

    rng_set_entropy_source(failing_entropy);
    EXPECT_EQ(1, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &ctx));
    rng_set_entropy_source(nullptr);
    u8 out[4];
    // A failed rng_create must not leave a context that produces output.
    EXPECT_EQ(1, rng_generate(&ctx, out, 4));

    // A working context is needed here, so that the two errors below come from the arguments and
    // not from the state.
    ASSERT_EQ(0, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &ctx));
    EXPECT_EQ(1, rng_generate(&ctx, nullptr, 4));
    EXPECT_EQ(1, rng_generate(&ctx, out, 0));
    rng_destroy(&ctx);
}
