// Multi-precision modular arithmetic for RSA: Montgomery exponentiation and the
// Chinese-remainder private operation. Byte strings are big-endian.
#pragma once

#include "provisioning/prov_types.h"

enum {
    BN_OK = 240,
    BN_ERR_MEMORY = 101,
    BN_ERR_RANGE = 57,  // input not below the modulus, or the modulus unusable or above 2048 bits
};

#define BN_MAX_MODULUS_BYTES 256u

// out = base^exponent mod modulus; base, modulus and out are `length` bytes. The modulus must be
// odd and above 1; the base below it. Exponents up to 8 bytes use the binary method, longer
// ones a 4-bit window.
int bn_modexp(const u8 *base, const u8 *modulus, u32 length, const u8 *exponent, u32 exponent_length,
              u8 *out);

// out = input^d mod p q from the CRT key; input and out are modulus_length bytes, p, q, dP, dQ and
// qInv (modulus_length + 1) / 2 bytes each.
int bn_modexp_crt(const u8 *input, u32 modulus_length, const u8 *p, const u8 *q, const u8 *dP,
                  const u8 *dQ, const u8 *qInv, u8 *out);

// Bit length of a big-endian number (0 for zero).
u32 bn_bit_length(const u8 *bytes, u32 length);
// out (la + lb bytes) = a * b.
int bn_mul_bytes(const u8 *a, u32 la, const u8 *b, u32 lb, u8 *out);
