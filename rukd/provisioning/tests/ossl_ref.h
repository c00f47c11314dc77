// OpenSSL as the reference for the provisioning crypto tests and the crypto_diff tool.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ossl_ref {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937_64 &rng, size_t n);
Bytes sha1(const Bytes &data);
// A random odd number of exactly `bits` bits, as `(bits + 7) / 8` big-endian bytes.
Bytes random_odd_modulus(std::mt19937_64 &rng, unsigned bits);
// A random number below m, same length as m.
Bytes random_below(std::mt19937_64 &rng, const Bytes &m);
// base^e mod m by BN_mod_exp, as m.size() bytes.
Bytes mod_exp(const Bytes &base, const Bytes &e, const Bytes &m);
Bytes bn_to_bytes(const BIGNUM *bn, size_t length);

// An RSA key with its parts as big-endian bytes (CRT parts padded to half the modulus length).
struct RsaKey {
    EVP_PKEY *pkey = nullptr;
    Bytes n, e, d, p, q, dp, dq, qinv;
    RsaKey() = default;
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;
    ~RsaKey();
};
// A fresh key of the size and public exponent; false on failure.
bool make_rsa_key(unsigned bits, unsigned long e, RsaKey *key);

// Raw RSA with the private key: block^d mod n.
Bytes private_raw(const RsaKey &key, const Bytes &block);
Bytes public_raw(const RsaKey &key, const Bytes &block);
// Signatures and encryption made or checked by OpenSSL, SHA-1 throughout.
Bytes sign_pkcs1(const RsaKey &key, const Bytes &msg);
Bytes sign_pss(const RsaKey &key, const Bytes &msg, int salt_length);
bool verify_pkcs1(const RsaKey &key, const Bytes &msg, const Bytes &sig);
bool verify_pss(const RsaKey &key, const Bytes &msg, const Bytes &sig, int salt_length);
Bytes encrypt_oaep(const RsaKey &key, const Bytes &msg);
bool decrypt_oaep(const RsaKey &key, const Bytes &ct, Bytes *msg);
Bytes encrypt_pkcs1(const RsaKey &key, const Bytes &msg);
bool decrypt_pkcs1(const RsaKey &key, const Bytes &ct, Bytes *msg);

}  // namespace ossl_ref
