// Montgomery exponentiation and the CRT operation against BN_mod_exp.
#include "provisioning/bn.h"
#include "provisioning/crypto_mem_test_hook.h"

#include "ossl_ref.h"

#include <gtest/gtest.h>

using ossl_ref::Bytes;

namespace {

// The length of m sets the size of base and result alike. The output starts as 0xAA bytes so that
// an unwritten result does not pass for zeros, and an empty exponent is passed as a null pointer
// with length 0.
Bytes our_modexp(const Bytes &base, const Bytes &m, const Bytes &e, int *rc)
{
    Bytes out(m.size(), 0xAA);
    *rc = bn_modexp(base.data(), m.data(), static_cast<u32>(m.size()), e.empty() ? nullptr : e.data(),
                    static_cast<u32>(e.size()), out.data());
    return out;
}

Bytes minus_one(Bytes m)
{
    m.back() -= 1;  // m is odd
    return m;
}

}  // namespace

// The fixed seed makes a failure repeatable. 520 and 1032 bits are 65 and 129 bytes, so the top
// machine word of those moduli is only partly filled.
TEST(BigNum, ModExpMatchesOpenSsl)
{
    std::mt19937_64 rng(4);
    const unsigned sizes[] = {512, 520, 1024, 1032, 2048};
    for (unsigned bits : sizes) {
        for (int i = 0; i < 6; i++) {
            Bytes m = ossl_ref::random_odd_modulus(rng, bits);
            // Short exponents (binary method), a boundary at 8 and 9 bytes, and long ones (window).
            const size_t elens[] = {1, 3, 8, 9, 16, m.size()};
            for (size_t elen : elens) {
                Bytes e = ossl_ref::random_bytes(rng, elen);
                Bytes base = ossl_ref::random_below(rng, m);
                int rc = 0;
                Bytes got = our_modexp(base, m, e, &rc);
                ASSERT_EQ(BN_OK, rc);
                ASSERT_EQ(ossl_ref::mod_exp(base, e, m), got) << bits << " bits, exponent " << elen << " bytes";
            }
        }
    }
}

// Zero, one and m - 1 have results that are easy to foresee: m - 1 squares to 1, so an even
// exponent gives 1 and an odd one gives m - 1. The exponents include zeros of 1 and 12 bytes and a
// 1 behind ten zero bytes, where length and value disagree.
TEST(BigNum, ModExpEdges)
{
    std::mt19937_64 rng(5);
    for (unsigned bits : {512u, 1032u, 2048u}) {
        Bytes m = ossl_ref::random_odd_modulus(rng, bits);
        Bytes zero(m.size(), 0);
        Bytes one(m.size(), 0);
        one.back() = 1;
        const Bytes bases[] = {zero, one, minus_one(m)};
        const Bytes exps[] = {Bytes{0}, Bytes(12, 0), Bytes{1}, Bytes{3}, Bytes{1, 0, 1}, minus_one(m),
                              Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
        for (const Bytes &base : bases) {
            for (const Bytes &e : exps) {
                int rc = 0;
                Bytes got = our_modexp(base, m, e, &rc);
                ASSERT_EQ(BN_OK, rc);
                ASSERT_EQ(ossl_ref::mod_exp(base, e, m), got);
            }
        }
        // A zero exponent gives the block ending in 1.
        int rc = 0;
        EXPECT_EQ(one, our_modexp(minus_one(m), m, Bytes{}, &rc));
        EXPECT_EQ(BN_OK, rc);
    }
    // A modulus with leading zero bytes works on its significant part.
    Bytes m = ossl_ref::random_odd_modulus(rng, 700);
    // The zeros bring the block to 128 bytes, so its length suggests 1024 bits while the value has
    // about 700.
    Bytes padded(128 - m.size(), 0);
    padded.insert(padded.end(), m.begin(), m.end());
    Bytes base = ossl_ref::random_below(rng, padded);
    Bytes e = ossl_ref::random_bytes(rng, 20);
    int rc = 0;
    EXPECT_EQ(ossl_ref::mod_exp(base, e, padded), our_modexp(base, padded, e, &rc));
    EXPECT_EQ(BN_OK, rc);
}

// Each case breaks one condition and keeps the others, so the range error can be tied to that
// condition.
TEST(BigNum, RefusesUnusableInput)
{
    std::mt19937_64 rng(6);
    Bytes m = ossl_ref::random_odd_modulus(rng, 1024);
    Bytes e{1, 0, 1};
    int rc = 0;
    our_modexp(m, m, e, &rc);  // base equal to the modulus
    EXPECT_EQ(BN_ERR_RANGE, rc);
    Bytes above = m;
    // Setting bytes to 0xFF cannot lower them, so the base is at least m whatever the generator
    // gave.
    above[5] = 0xFF;
    above[0] = 0xFF;
    our_modexp(above, m, e, &rc);
    EXPECT_EQ(BN_ERR_RANGE, rc);
    Bytes even = m;
    // Montgomery reduction needs the modulus to have an inverse modulo a power of two, which an
    // even number lacks.
    even.at(even.size() - 1) &= 0xFE;
    our_modexp(Bytes(m.size(), 0), even, e, &rc);
    EXPECT_EQ(BN_ERR_RANGE, rc);
    // The modulus 1 is odd and the base 0 lies below it, so the refusal comes from the modulus
    // alone.
    Bytes one_mod(m.size(), 0);
    one_mod.back() = 1;
    our_modexp(Bytes(m.size(), 0), one_mod, e, &rc);
    EXPECT_EQ(BN_ERR_RANGE, rc);
    // 2056 bits are 257 bytes, one byte above the largest size tested as valid.
    Bytes big = ossl_ref::random_odd_modulus(rng, 2056);
    our_modexp(Bytes(big.size(), 0), big, e, &rc);
    EXPECT_EQ(BN_ERR_RANGE, rc);
}

TEST(BigNum, OutOfMemoryIsReported)
{
    std::mt19937_64 rng(7);
    Bytes m = ossl_ref::random_odd_modulus(rng, 1024);
    Bytes base = ossl_ref::random_below(rng, m);
    const long before = crypto_mem_outstanding();
    // Moving the argument from 0 to 7 lets the failure strike at different allocations. BN_OK is
    // accepted as well, since a later point may lie beyond what the call allocates; the
    // outstanding count must come back to its start in both cases.
    for (long n = 0; n < 8; n++) {
        crypto_mem_fail_after(n);
        int rc = 0;
        our_modexp(base, m, Bytes(16, 0x5A), &rc);
        crypto_mem_fail_after(-1);
        EXPECT_TRUE(rc == BN_ERR_MEMORY || rc == BN_OK) << rc;
        EXPECT_EQ(before, crypto_mem_outstanding());
    }
}

// The parameter is the modulus size in bits. 1032 gives an odd length of 129 bytes, so the
// half-size CRT values round up to 65 bytes.
class Crt : public ::testing::TestWithParam<unsigned> {};

TEST_P(Crt, MatchesPlainExponentiation)
{
    ossl_ref::RsaKey key;
    ASSERT_TRUE(ossl_ref::make_rsa_key(GetParam(), 65537, &key));
    std::mt19937_64 rng(GetParam());
    const u32 k = static_cast<u32>(key.n.size());
    Bytes inputs[] = {Bytes(k, 0), ossl_ref::random_below(rng, key.n), ossl_ref::random_below(rng, key.n),
                      minus_one(key.n)};
    for (const Bytes &c : inputs) {
        Bytes out(k);
        ASSERT_EQ(BN_OK, bn_modexp_crt(c.data(), k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(),
                                       key.qinv.data(), out.data()));
        EXPECT_EQ(ossl_ref::private_raw(key, c), out);
    }
    // The input must be below n.
    Bytes out(k);
    EXPECT_EQ(BN_ERR_RANGE, bn_modexp_crt(key.n.data(), k, key.p.data(), key.q.data(), key.dp.data(),
                                          key.dq.data(), key.qinv.data(), out.data()));
    // p and q swapped (with the matching exponents and coefficient) still work: q may exceed p.
    ossl_ref::RsaKey swapped;
    // With the primes exchanged, the coefficient must be the inverse of the old p modulo the old
    // q, so it is computed afresh. The modulus stays the same product, which is why the original
    // key still supplies the expected result below.
    BIGNUM *p = BN_bin2bn(key.q.data(), static_cast<int>(key.q.size()), nullptr);
    BIGNUM *q = BN_bin2bn(key.p.data(), static_cast<int>(key.p.size()), nullptr);
    BIGNUM *inv = BN_new();
    BN_CTX *bctx = BN_CTX_new();
    BN_mod_inverse(inv, q, p, bctx);
    Bytes qinv = ossl_ref::bn_to_bytes(inv, key.p.size());
    BN_free(p);
    BN_free(q);
    BN_free(inv);
    BN_CTX_free(bctx);
    Bytes c = ossl_ref::random_below(rng, key.n);
    ASSERT_EQ(BN_OK, bn_modexp_crt(c.data(), k, key.q.data(), key.p.data(), key.dq.data(), key.dp.data(),
                                   qinv.data(), out.data()));
    EXPECT_EQ(ossl_ref::private_raw(key, c), out);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Crt, ::testing::Values(512u, 1024u, 1032u, 2048u));
