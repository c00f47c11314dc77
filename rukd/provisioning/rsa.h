// RSA with PKCS #1 v1.5 and PSS (MGF1-SHA-1) signatures, OAEP and v1.5 encryption padding.
#pragma once

#include "provisioning/rng.h"
#include "provisioning/sha1.h"

enum {
    RSA_SCHEME_PKCS1 = 0,
    RSA_SCHEME_PSS = 1,
    RSA_OP_SIGN = 0,
    RSA_OP_VERIFY = 255,
    RSA_PAD_PKCS1 = 0,
    RSA_PAD_OAEP = 1,
    RSA_PAD_NONE = 2,
    RSA_BLOCK_SIGN = 1,     // v1.5 block type 1: 0xFF padding
    RSA_BLOCK_ENCRYPT = 2,  // v1.5 block type 2: non-zero random padding
};

#define RSA_MIN_BITS 512u
#define RSA_MAX_BITS 2048u
#define RSA_MAX_BYTES 256u
#define RSA_MAX_SALT 256u
#define RSA_KEY_MATERIAL 640u
#define RSA_CRT_SPACING 128u
#define RSA_WORK_LEN 264u

typedef struct {
    u32 state;  // 8 ready, 24 wiped
    u32 scheme;
    u32 hash_id;
    u32 option;
    u32 modulus_length;  // bytes
    u32 modulus_bits;
    struct {
        u32 present;
        u32 form;  // 1 CRT: p, q, dP, dQ, qInv at 128-byte spacing; 0 plain: modulus, d at +256
        u8 material[RSA_KEY_MATERIAL];
    } priv;
    struct {
        u32 present;
        u32 exponent_length;  // 1-4
        u8 modulus[RSA_MAX_BYTES];
        u8 exponent[4];
    } pub;
    u8 started;
    u32 operation;
    SHA1_CTX_T sha;
    u8 work[RSA_WORK_LEN];  // the block recovered from a signature, or the PSS hash and salt
    u32 work_length;
    u32 salt_length;
} RSA_CTX_T;

int rsa_init(u32 scheme, u32 hash_id, u32 option, u32 modulus_bits, u32 salt_length, RSA_CTX_T *ctx);
// Buffers are modulus-length bytes (CRT parts half of it, rounded up). A public key needs an odd
// modulus whose first byte is not zero, 512-2048 bits, and an odd exponent of at least 3 in 1-4 bytes.
int rsa_set_key(RSA_CTX_T *ctx, const u8 *modulus, const u8 *exponent, u32 exponent_length,
                const u8 *private_exponent, const u8 *p, const u8 *q, const u8 *dP, const u8 *dQ,
                const u8 *qInv);
// Streaming sign or verify: the signature is taken on the first call of an operation (verify) or
// written on the call with final = 1 (sign, *signature_length in: capacity, out: length).
int rsa_sign_verify(RSA_CTX_T *ctx, RNG_CTX_T *rng, u32 operation, const u8 *data, u32 data_length,
                    u8 *signature, u32 *signature_length, u32 final_flag);
void rsa_clear(RSA_CTX_T *ctx);
// The RSA operation in place on a modulus-length block.
int rsa_primitive(const RSA_CTX_T *ctx, u32 private_flag, u8 *block, u32 length);

// Encodes msg into a block of block_length bytes. rng may be null (a fresh generator is used).
int rsa_pkcs1_pad(u32 type, u32 block_type, RNG_CTX_T *rng, const u8 *label, u32 label_length,
                  const u8 *msg, u32 msg_length, u8 *block, u32 block_length);
// Checks and removes the padding; *msg_length in: capacity of msg, out: message length. Any
// malformed block gives 1.
int rsa_pkcs1_unpad(u32 type, u32 block_type, const u8 *label, u32 label_length, const u8 *block,
                    u32 block_length, u8 *msg, u32 *msg_length);
int rsa_mgf1_sha1(const u8 *seed, u32 seed_length, u8 *out, u32 n);
