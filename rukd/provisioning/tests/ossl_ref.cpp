/*
 * Wraps OpenSSL's bignum and EVP calls so that tests can work on plain big-endian byte vectors.
 * make_rsa_key fills an RsaKey with an EVP_PKEY handle and the same numbers as bytes; the raw
 * operations compute on the bytes through mod_exp, while padded signing and encryption go through
 * the handle. A key must therefore have been made successfully before the other functions take it.
 */
#include "ossl_ref.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

namespace ossl_ref {

// Takes the low 8 bits of one 64-bit draw per byte, so a given seed yields the same bytes again.
Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

Bytes sha1(const Bytes &data)
{
    Bytes out(20);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
    return out;
}

// The first byte fixes the length: for 1025 bits there are 129 bytes and top is 1, so mask and top
// bit are both 0x01; for 1024 bits top is 8, the mask 0xFF and the top bit 0x80. Needs bits of at
// least 1.
Bytes random_odd_modulus(std::mt19937_64 &rng, unsigned bits)
{
    Bytes m = random_bytes(rng, (bits + 7) / 8);
    unsigned top = bits % 8 == 0 ? 8 : bits % 8;
    m[0] &= static_cast<uint8_t>((1u << top) - 1);
    m[0] |= static_cast<uint8_t>(1u << (top - 1));
    m.back() |= 1;
    return m;
}

// Pads with zeros on the left, so 65537 in 4 bytes becomes 00 01 00 01. The length must be enough
// for the number.
Bytes bn_to_bytes(const BIGNUM *bn, size_t length)
{
    Bytes out(length);
    BN_bn2binpad(bn, out.data(), static_cast<int>(length));
    return out;
}

// Draws as many bytes as m has and reduces them modulo m, so the result can be zero but m must not
// be.
Bytes random_below(std::mt19937_64 &rng, const Bytes &m)
{
    BIGNUM *bm = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
    BIGNUM *r = BN_bin2bn(random_bytes(rng, m.size()).data(), static_cast<int>(m.size()), nullptr);
    BN_CTX *ctx = BN_CTX_new();
    BN_mod(r, r, bm, ctx);
    Bytes out = bn_to_bytes(r, m.size());
    BN_free(bm);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

Bytes mod_exp(const Bytes &base, const Bytes &e, const Bytes &m)
{
    BIGNUM *b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
    BIGNUM *x = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    BIGNUM *n = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
    BIGNUM *r = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    BN_mod_exp(r, b, x, n, ctx);
    Bytes out = bn_to_bytes(r, m.size());
    BN_free(b);
    BN_free(x);
    BN_free(n);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}

// The key owns its handle, and copying is deleted so that it is freed once. EVP_PKEY_free accepts
// null, which covers a key that was never generated.
RsaKey::~RsaKey()
{
    EVP_PKEY_free(pkey);
}

namespace {

// Given a null BIGNUM, OpenSSL allocates one, which has to be freed here.
Bytes param(EVP_PKEY *pkey, const char *name, size_t length)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out = bn_to_bytes(bn, length);
    BN_free(bn);
    return out;
}

EVP_PKEY_CTX *pkey_ctx(const RsaKey &key)
{
    return EVP_PKEY_CTX_new(key.pkey, nullptr);
}

}  // namespace

bool make_rsa_key(unsigned bits, unsigned long e, RsaKey *key)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM *be = BN_new();
    BN_set_word(be, e);
    // The chain stops at the first failed step. The set1 call leaves be with this function, so it
    // is freed on both outcomes.
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, be) == 1 && EVP_PKEY_keygen(ctx, &key->pkey) == 1;
    BN_free(be);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        return false;
    }
    // For 1025 bits k is 129 and h is 65: two 512-bit primes could not reach 1025 bits, so one
    // needs the extra byte.
    const size_t k = (bits + 7) / 8;
    const size_t h = (k + 1) / 2;
    key->n = param(key->pkey, OSSL_PKEY_PARAM_RSA_N, k);
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &bn);
    key->e = bn_to_bytes(bn, static_cast<size_t>(BN_num_bytes(bn)));
    BN_free(bn);
    key->d = param(key->pkey, OSSL_PKEY_PARAM_RSA_D, k);
    key->p = param(key->pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
    key->q = param(key->pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
    key->dp = param(key->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
    key->dq = param(key->pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
    key->qinv = param(key->pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
    return true;
}

// Uses the full exponent d, not the CRT parts, and adds no padding. public_raw restores the block
// if it was below n.
Bytes private_raw(const RsaKey &key, const Bytes &block)
{
    return mod_exp(block, key.d, key.n);
}

Bytes public_raw(const RsaKey &key, const Bytes &block)
{
    return mod_exp(block, key.e, key.n);
}

namespace {

// An empty result means that some step failed. salt_length counts for PSS alone.
Bytes sign_with(const RsaKey &key, const Bytes &msg, int padding, int salt_length)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    Bytes sig(key.n.size());
    size_t len = sig.size();
    // pctx belongs to md and must not be freed separately. The padding is set before the salt
    // length because that setting is valid for PSS only.
    bool ok = EVP_DigestSignInit(md, &pctx, EVP_sha1(), nullptr, key.pkey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
              (padding != RSA_PKCS1_PSS_PADDING || (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) == 1 &&
                                                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha1()) == 1)) &&
              EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
        return {};
    }
    sig.resize(len);
    return sig;
}

// EVP_DigestVerify gives 1 for a match and other values for a mismatch or an error, so both of
// these become false.
bool verify_with(const RsaKey &key, const Bytes &msg, const Bytes &sig, int padding, int salt_length)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha1(), nullptr, key.pkey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
              (padding != RSA_PKCS1_PSS_PADDING || (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) == 1 &&
                                                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha1()) == 1)) &&
              EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// Returns an empty vector on failure, for instance when the message is too long for the padding.
Bytes encrypt_with(const RsaKey &key, const Bytes &msg, int padding)
{
    EVP_PKEY_CTX *ctx = pkey_ctx(key);
    Bytes out(key.n.size());
    size_t len = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
              (padding != RSA_PKCS1_OAEP_PADDING || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
                                                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1)) &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    out.resize(len);
    return out;
}

// Starts with a buffer of modulus size, which no plaintext exceeds, then cuts it to the reported
// length. On failure msg ends up empty.
bool decrypt_with(const RsaKey &key, const Bytes &ct, Bytes *msg, int padding)
{
    EVP_PKEY_CTX *ctx = pkey_ctx(key);
    msg->assign(key.n.size(), 0);
    size_t len = msg->size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
              (padding != RSA_PKCS1_OAEP_PADDING || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
                                                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1)) &&
              EVP_PKEY_decrypt(ctx, msg->data(), &len, ct.data(), ct.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    msg->resize(ok ? len : 0);
    return ok;
}

}  // namespace

Bytes sign_pkcs1(const RsaKey &key, const Bytes &msg)
{
    return sign_with(key, msg, RSA_PKCS1_PADDING, 0);
}

Bytes sign_pss(const RsaKey &key, const Bytes &msg, int salt_length)
{
    return sign_with(key, msg, RSA_PKCS1_PSS_PADDING, salt_length);
}

bool verify_pkcs1(const RsaKey &key, const Bytes &msg, const Bytes &sig)
{
    return verify_with(key, msg, sig, RSA_PKCS1_PADDING, 0);
}

bool verify_pss(const RsaKey &key, const Bytes &msg, const Bytes &sig, int salt_length)
{
    return verify_with(key, msg, sig, RSA_PKCS1_PSS_PADDING, salt_length);
}

Bytes encrypt_oaep(const RsaKey &key, const Bytes &msg)
{
    return encrypt_with(key, msg, RSA_PKCS1_OAEP_PADDING);
}

bool decrypt_oaep(const RsaKey &key, const Bytes &ct, Bytes *msg)
{
    return decrypt_with(key, ct, msg, RSA_PKCS1_OAEP_PADDING);
}

Bytes encrypt_pkcs1(const RsaKey &key, const Bytes &msg)
{
    return encrypt_with(key, msg, RSA_PKCS1_PADDING);
}

bool decrypt_pkcs1(const RsaKey &key, const Bytes &ct, Bytes *msg)
{
    return decrypt_with(key, ct, msg, RSA_PKCS1_PADDING);
}

}  // namespace ossl_ref
