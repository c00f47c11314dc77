// RSA signatures and padding against OpenSSL, and forged blocks that must not verify.
#include "provisioning/crypto_mem_test_hook.h"
#include "provisioning/rsa.h"

#include "ossl_ref.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

using ossl_ref::Bytes;

namespace {

// Keys are costly to make under the sanitizers: one per size and exponent for the whole run.
const ossl_ref::RsaKey &key_of(unsigned bits, unsigned long e = 65537)
{
    // The map owns the keys through pointers, so returned references stay valid as more keys are
    // added. A slot is filled before generation, so after a failure later calls get the same key
    // without its parts and do not try again.
    static std::map<std::pair<unsigned, unsigned long>, std::unique_ptr<ossl_ref::RsaKey>> keys;
    auto &slot = keys[{bits, e}];
    if (!slot) {
        slot = std::make_unique<ossl_ref::RsaKey>();
        if (!ossl_ref::make_rsa_key(bits, e, slot.get())) {
            ADD_FAILURE() << "key generation failed";
        }
    }
    return *slot;
}

// The size is passed in whole bytes times eight, so a 1025-bit key of 129 bytes is announced as
// 1032 bits. Leaving out d and the CRT parts gives a context that can verify but not sign.
int setup_public(RSA_CTX_T *ctx, const ossl_ref::RsaKey &key, u32 scheme = RSA_SCHEME_PKCS1, u32 salt = 0)
{
    int rc = rsa_init(scheme, CRYPTO_ALG_SHA1, 0, static_cast<u32>(8 * key.n.size()), salt, ctx);
    if (rc == 0) {
        rc = rsa_set_key(ctx, key.n.data(), key.e.data(), static_cast<u32>(key.e.size()), nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr);
    }
    return rc;
}

// Hands over either the five CRT parts or d, never both, so that a test knows which private
// calculation it exercises.
int setup_private(RSA_CTX_T *ctx, const ossl_ref::RsaKey &key, bool crt, u32 scheme = RSA_SCHEME_PKCS1,
                  u32 salt = 0)
{
    int rc = rsa_init(scheme, CRYPTO_ALG_SHA1, 0, static_cast<u32>(8 * key.n.size()), salt, ctx);
    if (rc == 0) {
        rc = crt ? rsa_set_key(ctx, key.n.data(), key.e.data(), static_cast<u32>(key.e.size()), nullptr,
                               key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data())
                 : rsa_set_key(ctx, key.n.data(), key.e.data(), static_cast<u32>(key.e.size()), key.d.data(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return rc;
}

// The daemon's use: one verify call with the whole message.
int verify(const ossl_ref::RsaKey &key, const Bytes &msg, const Bytes &sig, u32 scheme = RSA_SCHEME_PKCS1,
           u32 salt = 0)
{
    RSA_CTX_T ctx;
    int rc = setup_public(&ctx, key, scheme, salt);
    if (rc != 0) {
        return rc;
    }
    // The call takes a writable signature buffer, so it gets a copy and the caller's bytes stay as
    // they are. The last argument, 1, marks the end of the message.
    Bytes s = sig;
    u32 len = static_cast<u32>(s.size());
    rc = rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, msg.data(), static_cast<u32>(msg.size()), s.data(), &len, 1);
    rsa_clear(&ctx);
    return rc;
}

// Uses EXPECT rather than ASSERT because the fatal gtest macros need a function that returns void.
// len goes in as the buffer size and must come out as the modulus length.
Bytes sign(const ossl_ref::RsaKey &key, const Bytes &msg, bool crt, u32 scheme = RSA_SCHEME_PKCS1, u32 salt = 0)
{
    RSA_CTX_T ctx;
    EXPECT_EQ(0, setup_private(&ctx, key, crt, scheme, salt));
    Bytes sig(key.n.size());
    u32 len = static_cast<u32>(sig.size());
    EXPECT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_SIGN, msg.data(), static_cast<u32>(msg.size()), sig.data(),
                                 &len, 1));
    EXPECT_EQ(key.n.size(), len);
    rsa_clear(&ctx);
    return sig;
}

// Block -> "signature" with the raw private operation, for hand-made encodings.
Bytes forge(const ossl_ref::RsaKey &key, const Bytes &block)
{
    // Raising to e undoes raising to d, so a verifier recovers exactly this block as long as its
    // value is below n.
    return ossl_ref::private_raw(key, block);
}

// The last byte, 0x14, is the length of the 20-byte digest that the tests append; one malformed
// case below swaps it for 0x15.
const Bytes kDigestInfoSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kDigestInfoSha256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// 00 01 FF*ps 00 | tail, left-filled to k bytes; ps is whatever makes up the length.
Bytes block_with(size_t k, const Bytes &tail, uint8_t separator = 0x00)
{
    // With k = 128 and a tail of 15 + 20 = 35 bytes this gives 90 bytes of 0xFF, and 2 + 90 + 1 +
    // 35 is 128 again. The tail must not be longer than k - 3, or the unsigned subtraction wraps.
    Bytes b{0x00, 0x01};
    b.insert(b.end(), k - 3 - tail.size(), 0xFF);
    b.push_back(separator);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Takes a by value and extends that copy, so shared constants such as kDigestInfoSha1 can be
// passed as the first part.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns an empty string on failure. The caller must check this before building paths and must
// remove the directory itself.
std::string temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rsa_test_XXXXXX";
    char *dir = mkdtemp(&tmpl[0]);
    return dir ? std::string(dir) : std::string();
}

}  // namespace

TEST(RsaInit, BoundsOfSizesSchemesAndSalt)
{
    // The rows sit on both sides of each limit: 511 and 2049 bits are refused while 512 and 2048
    // pass, and a salt of 256 passes while 257 does not. Unknown schemes, hashes and options are
    // refused with the same code 1.
    RSA_CTX_T ctx;
    struct {
        u32 scheme, hash, option, bits, salt;
        int rc;
    } cases[] = {
        {0, 13, 0, 511, 0, 1},   {0, 13, 0, 512, 0, 0},  {0, 13, 0, 2048, 0, 0}, {0, 13, 0, 2049, 0, 1},
        {1, 13, 0, 1024, 20, 0}, {1, 13, 1, 1024, 20, 1}, {2, 13, 0, 1024, 0, 1}, {0, 14, 0, 1024, 0, 1},
        {1, 13, 0, 1024, 256, 0}, {1, 13, 0, 1024, 257, 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.rc, rsa_init(c.scheme, c.hash, c.option, c.bits, c.salt, &ctx))
            << c.scheme << "/" << c.hash << "/" << c.option << "/" << c.bits << "/" << c.salt;
        // The context is looked at only after success; the refused rows check the return code
        // alone.
        if (c.rc == 0) {
            EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_RSA_READY), ctx.state);
            EXPECT_EQ((c.bits + 7) / 8, ctx.modulus_length);
        }
    }
    EXPECT_EQ(1, rsa_init(0, 13, 0, 1024, 0, nullptr));
}

TEST(RsaSetKey, KeysAreCheckedBeforeUse)
{
    const auto &key = key_of(1024);
    RSA_CTX_T ctx;
    ASSERT_EQ(0, setup_public(&ctx, key));
    EXPECT_EQ(1024u, ctx.modulus_bits);

    // The modulus is a product of odd primes, so clearing the lowest bit is enough to make it
    // even.
    Bytes even = key.n;
    even.back() &= 0xFE;
    Bytes leading_zero = key.n;
    leading_zero[0] = 0;
    struct {
        const char *what;
        Bytes n;
        Bytes e;
    } bad[] = {
        {"even modulus", even, key.e},
        {"leading zero byte", leading_zero, key.e},
        {"even exponent", key.n, Bytes{1, 0, 0}},
        {"exponent 1", key.n, Bytes{1}},
        {"zero exponent", key.n, Bytes{0, 0}},
        {"five-byte exponent", key.n, Bytes{0, 1, 0, 0, 1}},
        {"empty exponent", key.n, Bytes{}},
    };
    // A new rsa_init before each case keeps one refusal from influencing the next.
    for (auto &c : bad) {
        ASSERT_EQ(0, rsa_init(0, 13, 0, 1024, 0, &ctx));
        // An empty vector may have a null data pointer, so a real pointer goes with length 0 and
        // the case tests the length, not the pointer.
        EXPECT_EQ(1, rsa_set_key(&ctx, c.n.data(), c.e.empty() ? key.e.data() : c.e.data(),
                                 static_cast<u32>(c.e.size()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            << c.what;
        // A refused key must not be left marked as present, or a later operation could use it.
        EXPECT_EQ(0u, ctx.pub.present) << c.what;
    }
    // A 1024-bit key in a context sized for 2048 bits has leading zero bytes: refused.
    Bytes wide(256 - key.n.size(), 0);
    // 128 zero bytes followed by the 128 key bytes: the value is the same valid modulus, but its
    // top bit is far below the announced size.
    wide.insert(wide.end(), key.n.begin(), key.n.end());
    ASSERT_EQ(0, rsa_init(0, 13, 0, 2048, 0, &ctx));
    EXPECT_EQ(1, rsa_set_key(&ctx, wide.data(), key.e.data(), 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
    // No key at all, or a partial CRT key.
    EXPECT_EQ(1, rsa_set_key(&ctx, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, rsa_init(0, 13, 0, 1024, 0, &ctx));
    // p and q without dp, dq and qinv are not enough for the CRT calculation.
    EXPECT_EQ(1, rsa_set_key(&ctx, nullptr, nullptr, 0, nullptr, key.p.data(), key.q.data(), nullptr, nullptr,
                             nullptr));
    // Operations without the needed key part.
    Bytes block(128, 0);
    // The second argument picks the direction, 0 for the public and 1 for the private operation.
    // Both give 6 here, which also shows that the refused partial key left nothing usable.
    EXPECT_EQ(6, rsa_primitive(&ctx, 0, block.data(), 128));
    EXPECT_EQ(6, rsa_primitive(&ctx, 1, block.data(), 128));
    // A CRT key alone sets the bit length from p q.
    ASSERT_EQ(0, rsa_init(0, 13, 0, 1024, 0, &ctx));
    ASSERT_EQ(0, rsa_set_key(&ctx, nullptr, nullptr, 0, nullptr, key.p.data(), key.q.data(), key.dp.data(),
                             key.dq.data(), key.qinv.data()));
    EXPECT_EQ(1024u, ctx.modulus_bits);
    rsa_clear(&ctx);
    EXPECT_EQ(static_cast<u32>(CRYPTO_STATE_WIPED), ctx.state);
    // A cleared context does not take a key again without a new rsa_init, even though this key is
    // valid.
    EXPECT_EQ(1, rsa_set_key(&ctx, key.n.data(), key.e.data(), 3, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
}

TEST(RsaPkcs1, VerifiesSignaturesOfTheOpensslCommand)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    for (unsigned bits : {512u, 1024u, 2048u}) {
        const std::string key = dir + "/k.pem", msg = dir + "/m.bin", sig = dir + "/s.bin";
        // Seeding with the key size gives each round its own repeatable message, from 1512 to 3048
        // bytes.
        std::mt19937_64 rng(bits);
        Bytes m = ossl_ref::random_bytes(rng, 1000 + bits);
        {
            // The stream is a temporary that closes at the end of the statement; openssl would
            // otherwise read an incomplete file.
            std::ofstream(msg, std::ios::binary).write(reinterpret_cast<const char *>(m.data()), m.size());
        }
        const std::string cmd = "openssl genrsa -out " + key + " " + std::to_string(bits) +
                                " 2>/dev/null && openssl dgst -sha1 -sign " + key + " -out " + sig + " " + msg;
        ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
        std::ifstream sf(sig, std::ios::binary);
        Bytes s((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
        // The public key as the daemon gets it: modulus and exponent bytes.
        FILE *f = std::fopen(key.c_str(), "r");
        ASSERT_NE(nullptr, f);
        EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(nullptr, pkey);
        BIGNUM *n = nullptr;
        EVP_PKEY_get_bn_param(pkey, "n", &n);
        // The three sizes are multiples of 8, so bits / 8 is the exact modulus length.
        Bytes nb = ossl_ref::bn_to_bytes(n, bits / 8);
        BN_free(n);
        EVP_PKEY_free(pkey);
        RSA_CTX_T ctx;
        ASSERT_EQ(0, rsa_init(0, 13, 0, bits, 0, &ctx));
        // These bytes are 65537, the exponent openssl genrsa uses by default.
        const u8 e[3] = {1, 0, 1};
        ASSERT_EQ(0, rsa_set_key(&ctx, nb.data(), e, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        u32 len = static_cast<u32>(s.size());
        EXPECT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, m.data(), static_cast<u32>(m.size()), s.data(),
                                     &len, 1))
            << bits;
        // Flips one message bit and verifies again in the same context, so a finished verify must
        // leave the key in place for the next one. len is set anew because the call takes it by
        // pointer.
        m[7] ^= 1;
        len = static_cast<u32>(s.size());
        EXPECT_EQ(10, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, m.data(), static_cast<u32>(m.size()),
                                      s.data(), &len, 1));
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(RsaPkcs1, StreamingAndBothDirectionsWithOpenssl)
{
    std::mt19937_64 rng(8);
    for (unsigned bits : {512u, 1032u, 2048u}) {
        const auto &key = key_of(bits);
        Bytes m = ossl_ref::random_bytes(rng, 777);
        Bytes s = ossl_ref::sign_pkcs1(key, m);
        // Data over several calls; the signature is taken on the first.
        RSA_CTX_T ctx;
        ASSERT_EQ(0, setup_public(&ctx, key));
        u32 len = static_cast<u32>(s.size());
        // The message is cut into 100, 0 and 677 bytes, 777 in total. The empty middle call must
        // neither end the operation nor disturb the hash, and the calls after the first pass no
        // signature.
        ASSERT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, m.data(), 100, s.data(), &len, 0));
        ASSERT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, m.data() + 100, 0, nullptr, nullptr, 0));
        EXPECT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, m.data() + 100, 677, nullptr, nullptr, 1));
        // The final call must reset the started mark, or the next operation would be taken for a
        // continuation.
        EXPECT_EQ(0, ctx.started);
        // A shorter signature (leading zero bytes dropped) is right-aligned.
        Bytes trimmed = s;
        while (!trimmed.empty() && trimmed[0] == 0) {
            trimmed.erase(trimmed.begin());
        }
        // If s has no leading zero byte, trimmed equals s and this is an ordinary verify.
        EXPECT_EQ(0, verify(key, m, trimmed));
        // Ours, plain and CRT, verified by OpenSSL; deterministic, so equal to OpenSSL's.
        EXPECT_EQ(s, sign(key, m, true));
        EXPECT_EQ(s, sign(key, m, false));
        EXPECT_TRUE(ossl_ref::verify_pkcs1(key, m, sign(key, m, true)));
    }
    // The signing buffer must hold the modulus length.
    const auto &key = key_of(1024);
    RSA_CTX_T ctx;
    ASSERT_EQ(0, setup_private(&ctx, key, true));
    // One byte less than the 128 that a 1024-bit key needs. The call fails with 3 and reports the
    // required size in len, so a caller can allocate and retry.
    Bytes sig(127);
    u32 len = 127;
    const u8 msg[3] = {1, 2, 3};
    EXPECT_EQ(3, rsa_sign_verify(&ctx, nullptr, RSA_OP_SIGN, msg, 3, sig.data(), &len, 1));
    EXPECT_EQ(128u, len);
    // A verify started and continued as a sign is refused.
    Bytes s = ossl_ref::sign_pkcs1(key, Bytes(msg, msg + 3));
    len = static_cast<u32>(s.size());
    // The 0 at the end leaves the verify open after one byte. setup_private also loaded n and e,
    // so this context can go both ways and the refusal comes from the change of operation, not
    // from a missing key.
    ASSERT_EQ(0, rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, msg, 1, s.data(), &len, 0));
    EXPECT_EQ(1, rsa_sign_verify(&ctx, nullptr, RSA_OP_SIGN, msg + 1, 2, sig.data(), &len, 1));
}

TEST(RsaPkcs1, ForgedAndMalformedBlocksFail)
{
    const auto &key = key_of(1024);
    const size_t k = key.n.size();
    std::mt19937_64 rng(9);
    Bytes m = ossl_ref::random_bytes(rng, 64);
    Bytes h = ossl_ref::sha1(m);
    Bytes good = block_with(k, cat(kDigestInfoSha1, h));
    // Proves that the forging path itself works. Without this check the cases below could fail for
    // an unrelated reason and still look right.
    ASSERT_EQ(0, verify(key, m, forge(key, good)));

    Bytes short_padding;  // 00 01 FF*7 00 DigestInfo digest, zero-filled at the end
    {
        // The parts take 2 + 7 + 1 + 15 + 20 = 45 bytes, and zeros fill the remaining 83. A
        // verifier that searches for the separator and ignores what follows the digest would
        // accept it.
        Bytes b{0x00, 0x01};
        b.insert(b.end(), 7, 0xFF);
        b.push_back(0x00);
        b = cat(cat(b, kDigestInfoSha1), h);
        b.resize(k, 0x00);
        short_padding = b;
    }
    // The two extra bytes come out of the padding: 88 bytes of 0xFF instead of 90, so the block
    // still has length k.
    Bytes tail_garbage = block_with(k, cat(cat(kDigestInfoSha1, h), Bytes{0xDE, 0xAD}));
    // Length byte and digest are changed together, 0x15 with 21 bytes, so the structure agrees
    // with itself and only the digest size is wrong.
    Bytes digest_too_long = block_with(k, cat(cat(Bytes(kDigestInfoSha1.begin(), kDigestInfoSha1.end() - 1),
                                                  Bytes{0x15}),
                                              cat(h, Bytes{0x00})));
    // Here the length byte still says 20 while 19 digest bytes follow; one more 0xFF keeps the
    // block at k bytes.
    Bytes digest_short = block_with(k, cat(kDigestInfoSha1, Bytes(h.begin(), h.end() - 1)));
    Bytes wrong_type = good;
    wrong_type[1] = 0x02;
    // The SHA-1 digest is stretched with 12 zeros to 32 bytes, the length a SHA-256 digest has.
    Bytes sha256_info = block_with(k, cat(kDigestInfoSha256, cat(h, Bytes(12, 0))));
    Bytes params_absent = block_with(k, cat(Bytes{0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A,
                                                  0x04, 0x14},
                                            h));
    Bytes not_ff = good;
    // Index 10 lies inside the 0xFF run, which covers indexes 2 to 91 in this block.
    not_ff[10] = 0xFE;
    Bytes top_byte = good;
    // A 1024-bit modulus starts with a byte of at least 0x80, so the changed block is still below
    // n and survives the round trip unreduced.
    top_byte[0] = 0x01;

    struct {
        const char *what;
        Bytes block;
    } cases[] = {
        {"7 bytes of 0xFF then the rest shifted", short_padding},
        {"wrong separator", block_with(k, cat(kDigestInfoSha1, h), 0x01)},
        {"trailing garbage", tail_garbage},
        {"digest length 21", digest_too_long},
        {"digest length 19", digest_short},
        {"block type 2", wrong_type},
        {"SHA-256 DigestInfo", sha256_info},
        {"DigestInfo without NULL parameters", params_absent},
        {"padding byte not 0xFF", not_ff},
        {"first byte not zero", top_byte},
        {"digest of other data", block_with(k, cat(kDigestInfoSha1, ossl_ref::sha1(Bytes{1})))},
    };
    for (auto &c : cases) {
        // Code 10 is demanded exactly, so a case stopped earlier with another error would show up
        // here.
        EXPECT_EQ(10, verify(key, m, forge(key, c.block))) << c.what;
    }
    // A signature not below the modulus, and one longer than the modulus.
    EXPECT_NE(0, verify(key, m, key.n));
    Bytes above(k, 0xFF);
    EXPECT_NE(0, verify(key, m, above));
    // The added zero byte keeps the value of a valid signature but makes it 129 bytes long, so it
    // is refused for its length with code 1.
    EXPECT_EQ(1, verify(key, m, cat(Bytes{0}, forge(key, good))));
}

TEST(RsaPkcs1, CubeRootForgeryWithExponent3Fails)
{
    // With exponent 3 a small signature can be cubed without ever passing the modulus, so a
    // matching block can be built from the public key alone.
    const auto &key = key_of(2048, 3);
    std::mt19937_64 rng(10);
    Bytes m = ossl_ref::random_bytes(rng, 50);
    Bytes h = ossl_ref::sha1(m);
    // 00 01 FF*8 00 DigestInfo digest, then garbage chosen so the block is a perfect cube.
    Bytes prefix{0x00, 0x01};
    prefix.insert(prefix.end(), 8, 0xFF);
    prefix.push_back(0x00);
    prefix = cat(cat(prefix, kDigestInfoSha1), h);
    // The prefix has 2 + 8 + 1 + 15 + 20 = 46 bytes, which leaves 210 bytes, or 1680 bits, free to
    // take any value.
    Bytes target = prefix;
    target.resize(key.n.size(), 0x00);
    BIGNUM *t = BN_bin2bn(target.data(), static_cast<int>(target.size()), nullptr);
    // Integer cube root by bisection, rounded up.
    BIGNUM *lo = BN_new(), *hi = BN_new(), *mid = BN_new(), *cube = BN_new();
    BN_CTX *bctx = BN_CTX_new();
    BN_zero(lo);
    BN_one(hi);
    // 2^700 cubed is 2^2100, more than any 2048-bit target, so the root is certain to lie between
    // lo and hi.
    BN_lshift(hi, hi, 700);
    // Keeps the smallest number whose cube reaches t between lo and hi. Adding 1 to mid before it
    // becomes lo guarantees progress when the two are neighbours, so the loop ends with lo equal
    // to hi.
    while (BN_cmp(lo, hi) < 0) {
        BN_add(mid, lo, hi);
        BN_rshift1(mid, mid);
        BN_sqr(cube, mid, bctx);
        BN_mul(cube, cube, mid, bctx);
        if (BN_cmp(cube, t) < 0) {
            BN_add_word(mid, 1);
            BN_copy(lo, mid);
        } else {
            BN_copy(hi, mid);
        }
    }
    Bytes sig = ossl_ref::bn_to_bytes(lo, key.n.size());
    // Rounding up can only add to the target. Near a root of about 2^678 neighbouring cubes lie
    // about 2^1357 apart, well within the 1680 free bits, so the prefix is not touched.
    BN_sqr(cube, lo, bctx);
    BN_mul(cube, cube, lo, bctx);
    Bytes cubed = ossl_ref::bn_to_bytes(cube, key.n.size());
    BN_free(t);
    BN_free(lo);
    BN_free(hi);
    BN_free(mid);
    BN_free(cube);
    BN_CTX_free(bctx);
    // The forgery is real: its cube starts with the whole prefix a lax parser would check.
    ASSERT_EQ(prefix, Bytes(cubed.begin(), cubed.begin() + static_cast<long>(prefix.size())));
    EXPECT_EQ(10, verify(key, m, sig));
    // The key itself works.
    EXPECT_EQ(0, verify(key, m, ossl_ref::sign_pkcs1(key, m)));
}

TEST(RsaPss, BothDirectionsWithOpenssl)
{
    std::mt19937_64 rng(11);
    // 1025 bits puts the encoded message one byte short of the modulus.
    for (unsigned bits : {1024u, 1025u, 2048u}) {
        const auto &key = key_of(bits);
        for (u32 salt : {0u, 20u, 32u}) {
            Bytes m = ossl_ref::random_bytes(rng, 300);
            Bytes s = ossl_ref::sign_pss(key, m, static_cast<int>(salt));
            ASSERT_FALSE(s.empty());
            EXPECT_EQ(0, verify(key, m, s, RSA_SCHEME_PSS, salt)) << bits << "/" << salt;
            // The salt length must match exactly: a signature made with 20 bytes does not verify
            // when 21 are expected.
            EXPECT_EQ(10, verify(key, m, s, RSA_SCHEME_PSS, salt + 1)) << bits << "/" << salt;
            Bytes other = m;
            other[0] ^= 0x80;
            EXPECT_EQ(10, verify(key, other, s, RSA_SCHEME_PSS, salt));
            Bytes ours = sign(key, m, true, RSA_SCHEME_PSS, salt);
            EXPECT_TRUE(ossl_ref::verify_pss(key, m, ours, static_cast<int>(salt))) << bits << "/" << salt;
            EXPECT_EQ(0, verify(key, m, ours, RSA_SCHEME_PSS, salt));
        }
        // Trailer and top-bit checks.
        Bytes m{1, 2, 3};
        // The public operation turns a good signature back into its encoded message. Changing the
        // last byte, signing that raw and verifying then tests the trailer alone.
        Bytes em = ossl_ref::public_raw(key, ossl_ref::sign_pss(key, m, 20));
        Bytes bad_trailer = em;
        bad_trailer.back() = 0xBD;
        EXPECT_EQ(10, verify(key, m, ossl_ref::private_raw(key, bad_trailer), RSA_SCHEME_PSS, 20));
    }
    // A salt too long for the modulus cannot sign.
    const auto &key = key_of(1024);
    RSA_CTX_T ctx;
    // For 1024 bits and SHA-1 the longest salt is 128 - 20 - 2 = 106 bytes. rsa_init accepts 107
    // since it is under its limit of 256, so the refusal has to come from signing.
    ASSERT_EQ(0, setup_private(&ctx, key, true, RSA_SCHEME_PSS, 107));
    Bytes sig(128);
    u32 len = 128;
    EXPECT_EQ(1, rsa_sign_verify(&ctx, nullptr, RSA_OP_SIGN, sig.data(), 4, sig.data(), &len, 1));
}

TEST(RsaPadding, OaepAndPkcs1EncryptionBothDirections)
{
    std::mt19937_64 rng(12);
    RNG_CTX_T gen;
    ASSERT_EQ(0, rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &gen));
    for (unsigned bits : {1024u, 2048u}) {
        const auto &key = key_of(bits);
        const u32 k = static_cast<u32>(key.n.size());
        RSA_CTX_T ctx;
        ASSERT_EQ(0, setup_private(&ctx, key, true));
        for (u32 type : {static_cast<u32>(RSA_PAD_OAEP), static_cast<u32>(RSA_PAD_PKCS1)}) {
            // OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes and v1.5 costs 11, so a 128-byte modulus
            // holds messages of up to 86 or 117 bytes.
            const u32 max = type == RSA_PAD_OAEP ? k - 42 : k - 11;
            for (u32 n : {0u, 1u, 33u, max}) {
                Bytes m = ossl_ref::random_bytes(rng, n);
                // Ours padded and encrypted, OpenSSL decrypts.
                Bytes block(k);
                // Odd lengths pass a generator and even ones pass null, so both ways of getting
                // random padding are covered.
                ASSERT_EQ(0, rsa_pkcs1_pad(type, RSA_BLOCK_ENCRYPT, n % 2 ? &gen : nullptr, nullptr, 0, m.data(), n,
                                           block.data(), k));
                // Works in place: block goes in padded and comes out as ciphertext.
                ASSERT_EQ(0, rsa_primitive(&ctx, 0, block.data(), k));
                Bytes plain;
                ASSERT_TRUE(type == RSA_PAD_OAEP ? ossl_ref::decrypt_oaep(key, block, &plain)
                                                 : ossl_ref::decrypt_pkcs1(key, block, &plain));
                EXPECT_EQ(m, plain);
                // OpenSSL encrypts, ours decrypts and unpads.
                Bytes ct = type == RSA_PAD_OAEP ? ossl_ref::encrypt_oaep(key, m) : ossl_ref::encrypt_pkcs1(key, m);
                ASSERT_EQ(k, ct.size());
                ASSERT_EQ(0, rsa_primitive(&ctx, 1, ct.data(), k));
                Bytes out(k);
                u32 olen = k;
                ASSERT_EQ(0, rsa_pkcs1_unpad(type, RSA_BLOCK_ENCRYPT, nullptr, 0, ct.data(), k, out.data(), &olen));
                out.resize(olen);
                EXPECT_EQ(m, out);
                // One flipped byte of the decoded block is refused.
                ct[1 + rng() % (k - 1)] ^= 0x01;
                // A changed v1.5 padding byte can still be valid nonzero padding, so a refusal is
                // expected for OAEP only.
                if (type == RSA_PAD_OAEP) {
                    olen = k;
                    EXPECT_EQ(1, rsa_pkcs1_unpad(type, RSA_BLOCK_ENCRYPT, nullptr, 0, ct.data(), k, out.data(),
                                                 &olen));
                }
            }
            Bytes block(k);
            Bytes big(max + 1, 1);
            EXPECT_EQ(1, rsa_pkcs1_pad(type, RSA_BLOCK_ENCRYPT, &gen, nullptr, 0, big.data(), max + 1, block.data(), k));
        }
        // The label takes part in OAEP.
        Bytes block(k);
        const u8 label[5] = {'l', 'a', 'b', 'e', 'l'};
        const u8 msg[4] = {9, 8, 7, 6};
        ASSERT_EQ(0, rsa_pkcs1_pad(RSA_PAD_OAEP, 0, &gen, label, 5, msg, 4, block.data(), k));
        u8 out[256];
        u32 olen = sizeof(out);
        // The block was padded with a label, so unpadding without one must fail, and the same
        // block must open once the label is given. olen is reset in between because it serves as
        // both capacity and result.
        EXPECT_EQ(1, rsa_pkcs1_unpad(RSA_PAD_OAEP, 0, nullptr, 0, block.data(), k, out, &olen));
        olen = sizeof(out);
        EXPECT_EQ(0, rsa_pkcs1_unpad(RSA_PAD_OAEP, 0, label, 5, block.data(), k, out, &olen));
        EXPECT_EQ(4u, olen);
        // v1.5 type 1 padding, and no padding at all.
        ASSERT_EQ(0, rsa_pkcs1_pad(RSA_PAD_PKCS1, RSA_BLOCK_SIGN, nullptr, nullptr, 0, msg, 4, block.data(), k));
        EXPECT_EQ(0x01, block[1]);
        // The message fills the last 4 bytes and the separator sits at k - 5, so k - 6 is the
        // final padding byte.
        EXPECT_EQ(0xFF, block[k - 6]);
        olen = sizeof(out);
        EXPECT_EQ(0, rsa_pkcs1_unpad(RSA_PAD_PKCS1, RSA_BLOCK_SIGN, nullptr, 0, block.data(), k, out, &olen));
        EXPECT_EQ(4u, olen);
        // Without padding the message has to fill the block exactly: 4 bytes are refused and k
        // bytes accepted.
        EXPECT_EQ(1, rsa_pkcs1_pad(RSA_PAD_NONE, 0, nullptr, nullptr, 0, msg, 4, block.data(), k));
        Bytes whole(k, 7);
        EXPECT_EQ(0, rsa_pkcs1_pad(RSA_PAD_NONE, 0, nullptr, nullptr, 0, whole.data(), k, block.data(), k));
        // Short v1.5 padding in a block to unpad.
        Bytes shortpad{0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x00};
        // Only 7 padding bytes stand before the separator at index 9, one fewer than the 8 that
        // v1.5 requires.
        shortpad.resize(k, 0x41);
        olen = sizeof(out);
        EXPECT_EQ(1, rsa_pkcs1_unpad(RSA_PAD_PKCS1, RSA_BLOCK_ENCRYPT, nullptr, 0, shortpad.data(), k, out, &olen));
    }
    rng_destroy(&gen);
}

TEST(RsaMgf1, MatchesTheDefinition)
{
    std::mt19937_64 rng(13);
    Bytes seed = ossl_ref::random_bytes(rng, 20);
    Bytes expected;
    // The counter follows the seed as four big-endian bytes. Four rounds give 80 bytes, more than
    // the 71 compared, so the function under test has to cut its last digest block to 11 bytes.
    for (u8 c = 0; c < 4; c++) {
        Bytes input = cat(seed, Bytes{0, 0, 0, c});
        Bytes d = ossl_ref::sha1(input);
        expected.insert(expected.end(), d.begin(), d.end());
    }
    Bytes out(71);
    ASSERT_EQ(0, rsa_mgf1_sha1(seed.data(), 20, out.data(), 71));
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 71), out);
}

TEST(RsaPrimitive, OutOfMemoryIsCode11)
{
    const auto &key = key_of(1024);
    RSA_CTX_T ctx;
    ASSERT_EQ(0, setup_public(&ctx, key));
    Bytes block(128, 0);
    block[5] = 1;
    // With the hook set to 0 the operation must end in 11 instead of crashing; -1 lifts the limit.
    // The same context then succeeds, so a failed allocation does not spoil the loaded key.
    crypto_mem_fail_after(0);
    EXPECT_EQ(11, rsa_primitive(&ctx, 0, block.data(), 128));
    crypto_mem_fail_after(-1);
    EXPECT_EQ(0, rsa_primitive(&ctx, 0, block.data(), 128));
    // The block length must equal the modulus length, so 127 bytes are refused for a 128-byte
    // modulus.
    EXPECT_EQ(1, rsa_primitive(&ctx, 0, block.data(), 127));
}
