/*
 * Signs and verifies SHA-1 digests with RSA, in PKCS #1 v1.5 or PSS form, and pads and unpads
 * single blocks. A context goes through rsa_init, which fixes scheme and sizes, then rsa_set_key,
 * then any number of rsa_sign_verify runs, until rsa_clear. A run may spread its data over several
 * calls: the hash state, and for a verification the opened signature, wait in the context until
 * the call with final_flag. Both directions reach the modular arithmetic through rsa_primitive.
 * The padding functions and rsa_mgf1_sha1 need no context.
 */
#include "provisioning/rsa.h"

#include "provisioning/bn.h"
#include "provisioning/crypto_mem.h"

#include <cstring>

namespace {

// DigestInfo of SHA-1 (PKCS #1), followed by the 20-byte digest.
const u8 kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Ends the current run but leaves keys, sizes and the ready state alone, so the next
// rsa_sign_verify call starts a new run with the same key. Error paths call it too, so that
// half-hashed data never flows into a later run.
void reset_operation(RSA_CTX_T *ctx)
{
    ctx->started = 0;
    ctx->operation = 0;
    crypto_mem_wipe(ctx->work, sizeof(ctx->work));
    ctx->work_length = 0;
    sha1_clear(&ctx->sha);
}

bool is_odd_exponent_of_use(const u8 *e, u32 n)
{
    // The bytes are big-endian: 01 00 01 gives 65537. The value must fit 32 bits, which
    // rsa_set_key ensures by checking for 1 to 4 bytes before it calls this.
    u32 v = 0;
    for (u32 i = 0; i < n; i++) {
        v = (v << 8) | e[i];
    }
    // e = 1 would make every block its own signature.
    return (v & 1) != 0 && v >= 3;
}

// Expected v1.5 signature block of a digest: 00 01 FF..FF 00 DigestInfo digest, k bytes.
void pkcs1_signature_block(u8 *block, u32 k, const u8 digest[SHA1_DIGEST_LEN])
{
    // The tail is 15 + 20 = 35 bytes. With k = 256 the FF run has 218 bytes at 2..219, the zero is
    // at 220, DigestInfo starts at 221 and the digest at 236. The smallest modulus must leave k
    // well above 38, or the run length would wrap.
    const u32 tail = sizeof(kSha1DigestInfo) + SHA1_DIGEST_LEN;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - 3 - tail);
    block[k - tail - 1] = 0x00;
    std::memcpy(block + k - tail, kSha1DigestInfo, sizeof(kSha1DigestInfo));
    std::memcpy(block + k - SHA1_DIGEST_LEN, digest, SHA1_DIGEST_LEN);
}

// H' = SHA-1(8 zero bytes | mhash | salt)
int pss_hash(const u8 mhash[SHA1_DIGEST_LEN], const u8 *salt, u32 salt_length, u8 out[SHA1_DIGEST_LEN])
{
    static const u8 zeros[8] = {0};
    SHA1_CTX_T s;
    u32 n = SHA1_DIGEST_LEN;
    int rc = sha1_init(CRYPTO_ALG_SHA1, &s);
    if (rc == 0) {
        rc = sha1_update(&s, zeros, sizeof(zeros));
    }
    if (rc == 0) {
        rc = sha1_update(&s, mhash, SHA1_DIGEST_LEN);
    }
    if (rc == 0) {
        rc = sha1_update(&s, salt, salt_length);
    }
    if (rc == 0) {
        return sha1_final(&s, out, &n);
    }
    sha1_clear(&s);
    return rc;
}

// Random bytes from the given generator, or from a fresh one.
int random_bytes(RNG_CTX_T *rng, u8 *out, u32 n)
{
    // rng_generate refuses a request for zero bytes, but a PSS signature with an empty salt is
    // valid, so that case ends here.
    if (n == 0) {
        return CRYPTO_OK;
    }
    if (rng != nullptr) {
        return rng_generate(rng, out, n);
    }
    RNG_CTX_T fresh;
    int rc = rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &fresh);
    if (rc == CRYPTO_OK) {
        rc = rng_generate(&fresh, out, n);
    }
    rng_destroy(&fresh);
    return rc;
}

// EMSA-PSS decoding of the k-byte block into H | salt kept in the context's work area.
int pss_decode(RSA_CTX_T *ctx, const u8 *block)
{
    const u32 k = ctx->modulus_length;
    const u32 em_bits = ctx->modulus_bits - 1;
    const u32 em_len = (em_bits + 7) / 8;
    const u32 slen = ctx->salt_length;
    // The encoded message has one bit less than the modulus. For 2048 bits em_len equals k; for
    // 1025 bits k is 129 but em_len only 128, so the block has one extra leading byte, which must
    // be zero.
    const u8 *em = block + (k - em_len);
    if (k > em_len && block[0] != 0) {
        return CRYPTO_ERR_VERIFY;
    }
    // Room for H, salt, the 0x01 separator and the 0xBC trailer. This check also keeps db_len and
    // ps_len below from wrapping under zero.
    if (em_len < SHA1_DIGEST_LEN + slen + 2 || em[em_len - 1] != 0xBC) {
        return CRYPTO_ERR_VERIFY;
    }
    // Marks the bits of the first byte that lie above em_bits. A 2048-bit modulus gives em_bits =
    // 2047 and the mask 0x80; a 1025-bit one gives 0, as all 1024 bits are in use.
    const u8 top_mask = u8(0xFF << (8 - (8 * em_len - em_bits)));
    if ((em[0] & top_mask) != 0) {
        return CRYPTO_ERR_VERIFY;
    }
    const u32 db_len = em_len - SHA1_DIGEST_LEN - 1;
    const u8 *h = em + db_len;
    u8 db[RSA_MAX_BYTES];
    if (rsa_mgf1_sha1(h, SHA1_DIGEST_LEN, db, db_len) != CRYPTO_OK) {
        return CRYPTO_ERR_ARG;
    }
    for (u32 i = 0; i < db_len; i++) {
        db[i] ^= em[i];
    }
    // The mask bytes also filled the bits above em_bits, which the encoder had cleared, so they
    // are cleared again before the padding is compared with zero.
    db[0] &= u8(~top_mask);
    // DB is ps_len zero bytes, 0x01, then the salt. With 2048 bits and a 20-byte salt db_len is
    // 235, ps_len 214, the separator is at 214 and the salt at 215..234.
    const u32 ps_len = db_len - slen - 1;
    int rc = CRYPTO_OK;
    for (u32 i = 0; i < ps_len; i++) {
        if (db[i] != 0) {
            rc = CRYPTO_ERR_VERIFY;
        }
    }
    if (db[ps_len] != 0x01) {
        rc = CRYPTO_ERR_VERIFY;
    }
    // H and the salt are all the final call needs: it hashes the salt again with the message
    // digest and compares the result with H.
    if (rc == CRYPTO_OK) {
        std::memcpy(ctx->work, h, SHA1_DIGEST_LEN);
        std::memcpy(ctx->work + SHA1_DIGEST_LEN, db + db_len - slen, slen);
        ctx->work_length = SHA1_DIGEST_LEN + slen;
    }
    crypto_mem_wipe(db, sizeof(db));
    return rc;
}

// EMSA-PSS encoding of the digest into a k-byte block.
int pss_encode(const RSA_CTX_T *ctx, RNG_CTX_T *rng, const u8 digest[SHA1_DIGEST_LEN], u8 *block)
{
    const u32 k = ctx->modulus_length;
    const u32 em_bits = ctx->modulus_bits - 1;
    const u32 em_len = (em_bits + 7) / 8;
    const u32 slen = ctx->salt_length;
    // A modulus too small for hash and salt is an argument error here, not a failed verification
    // as in pss_decode.
    if (em_len < SHA1_DIGEST_LEN + slen + 2) {
        return CRYPTO_ERR_ARG;
    }
    u8 salt[RSA_MAX_SALT];
    u8 h[SHA1_DIGEST_LEN];
    int rc = random_bytes(rng, salt, slen);
    if (rc == CRYPTO_OK) {
        rc = pss_hash(digest, salt, slen, h);
    }
    if (rc == CRYPTO_OK) {
        const u32 db_len = em_len - SHA1_DIGEST_LEN - 1;
        std::memset(block, 0, k);
        u8 *em = block + (k - em_len);
        // The mask is written straight into the block and DB is then XORed over it. The zero
        // padding of DB needs no step of its own, since XOR with zero leaves the mask as it is;
        // only the separator and the salt are applied.
        rc = rsa_mgf1_sha1(h, SHA1_DIGEST_LEN, em, db_len);
        if (rc == CRYPTO_OK) {
            em[db_len - slen - 1] ^= 0x01;
            for (u32 i = 0; i < slen; i++) {
                em[db_len - slen + i] ^= salt[i];
            }
            // Clears the bits above em_bits, which keeps the encoded number below the modulus, as
            // the private operation needs. For 2048 bits the first byte is masked with 0x7F.
            em[0] &= u8(0xFF >> (8 * em_len - em_bits));
            std::memcpy(em + db_len, h, SHA1_DIGEST_LEN);
            em[em_len - 1] = 0xBC;
        }
    }
    crypto_mem_wipe(salt, sizeof(salt));
    crypto_mem_wipe(h, sizeof(h));
    return rc;
}

}  // namespace

// PSS is accepted only with option 0, while PKCS #1 v1.5 takes any option and just stores it. Bad
// sizes or schemes are refused before the context is touched; after that point the old content,
// keys included, is gone. A ready context still holds no key, and an operation without one ends in
// CRYPTO_ERR_NO_KEY.
int rsa_init(u32 scheme, u32 hash_id, u32 option, u32 modulus_bits, u32 salt_length, RSA_CTX_T *ctx)
{
    if (ctx == nullptr || modulus_bits < RSA_MIN_BITS || modulus_bits > RSA_MAX_BITS ||
        salt_length > RSA_MAX_SALT) {
        return CRYPTO_ERR_ARG;
    }
    if (scheme != RSA_SCHEME_PKCS1 && !(scheme == RSA_SCHEME_PSS && option == 0)) {
        return CRYPTO_ERR_ARG;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    if (sha1_init(hash_id, &ctx->sha) != CRYPTO_OK) {
        ctx->state = CRYPTO_STATE_WIPED;
        return CRYPTO_ERR_ARG;
    }
    ctx->scheme = scheme;
    ctx->hash_id = hash_id;
    ctx->option = option;
    ctx->modulus_length = (modulus_bits + 7) / 8;
    ctx->modulus_bits = modulus_bits;
    ctx->salt_length = salt_length;
    ctx->state = CRYPTO_STATE_RSA_READY;
    return CRYPTO_OK;
}

// The caller gives no lengths but that of the exponent: modulus and private exponent are read as k
// bytes, the five CRT values as (k + 1) / 2 bytes each, with k fixed by rsa_init. All checks come
// before the first store, so a refused key leaves an earlier one in place. Public and private
// parts may come in separate calls, since each is stored only when given.
int rsa_set_key(RSA_CTX_T *ctx, const u8 *modulus, const u8 *exponent, u32 exponent_length,
                const u8 *private_exponent, const u8 *p, const u8 *q, const u8 *dP, const u8 *dQ,
                const u8 *qInv)
{
    if (ctx == nullptr || ctx->state != CRYPTO_STATE_RSA_READY || ctx->modulus_length > RSA_MAX_BYTES) {
        return CRYPTO_ERR_ARG;
    }
    const u32 k = ctx->modulus_length;
    const int crt_parts = (p != nullptr) + (q != nullptr) + (dP != nullptr) + (dQ != nullptr) + (qInv != nullptr);
    const bool has_public = modulus != nullptr && exponent != nullptr;
    const bool has_plain = modulus != nullptr && private_exponent != nullptr;
    // The CRT values come all together or not at all, an exponent needs its modulus, and at least
    // one complete key must be there.
    if ((crt_parts != 0 && crt_parts != 5) || (exponent != nullptr && modulus == nullptr) ||
        (!has_public && !has_plain && crt_parts == 0)) {
        return CRYPTO_ERR_ARG;
    }

    u32 bits = 0;
    if (modulus != nullptr) {
        // A key from the wire is checked before any use: no leading zero byte, odd, 512-2048 bits.
        bits = bn_bit_length(modulus, k);
        if (modulus[0] == 0 || (modulus[k - 1] & 1) == 0) {
            return CRYPTO_ERR_ARG;
        }
    }
    const u32 hl = (k + 1) / 2;
    // Without a modulus, the size of the key is taken from the product of p and q. With one, the
    // two bit lengths must agree. For k = 129 each factor takes 65 bytes and the product 130.
    if (crt_parts == 5) {
        u8 n[2 * RSA_CRT_SPACING];
        if (bn_mul_bytes(p, hl, q, hl, n) != BN_OK) {
            return CRYPTO_ERR_ARG;
        }
        u32 crt_bits = bn_bit_length(n, 2 * hl);
        crypto_mem_wipe(n, sizeof(n));
        if (modulus == nullptr) {
            bits = crt_bits;
        } else if (crt_bits != bits) {
            return CRYPTO_ERR_ARG;
        }
    }
    // The true bit length must lead to the same k that the buffers were read with. After rsa_init
    // with 2048 bits, moduli of 2041 to 2048 bits pass.
    if (bits < RSA_MIN_BITS || bits > RSA_MAX_BITS || (bits + 7) / 8 != k) {
        return CRYPTO_ERR_ARG;
    }
    if (exponent != nullptr &&
        (exponent_length < 1 || exponent_length > 4 || !is_odd_exponent_of_use(exponent, exponent_length))) {
        return CRYPTO_ERR_ARG;
    }

    if (has_public) {
        std::memset(ctx->pub.modulus, 0, sizeof(ctx->pub.modulus));
        std::memcpy(ctx->pub.modulus, modulus, k);
        std::memset(ctx->pub.exponent, 0, sizeof(ctx->pub.exponent));
        std::memcpy(ctx->pub.exponent, exponent, exponent_length);
        ctx->pub.exponent_length = exponent_length;
        ctx->pub.present = 1;
    }
    // CRT values win when a plain private exponent is given as well. Each value starts at its own
    // multiple of RSA_CRT_SPACING, in the order in which rsa_primitive hands them on. The area is
    // wiped first, so nothing of a longer earlier key remains behind the new one.
    if (crt_parts == 5) {
        crypto_mem_wipe(ctx->priv.material, sizeof(ctx->priv.material));
        const u8 *parts[5] = {p, q, dP, dQ, qInv};
        for (int i = 0; i < 5; i++) {
            std::memcpy(ctx->priv.material + i * RSA_CRT_SPACING, parts[i], hl);
        }
        ctx->priv.form = 1;
        ctx->priv.present = 1;
    } else if (has_plain) {
        // The plain form keeps its own copy of the modulus in front of the private exponent, so
        // the private operation does not depend on a public key being set.
        crypto_mem_wipe(ctx->priv.material, sizeof(ctx->priv.material));
        std::memcpy(ctx->priv.material, modulus, k);
        std::memcpy(ctx->priv.material + RSA_MAX_BYTES, private_exponent, k);
        ctx->priv.form = 0;
        ctx->priv.present = 1;
    }
    // Replaces the size given to rsa_init with the measured one. PSS derives em_len and its
    // top-bit mask from it, so a value one bit off would break both directions.
    ctx->modulus_bits = bits;
    return CRYPTO_OK;
}

// Runs the public or private operation in place on a block of exactly modulus_length bytes. The
// result is built in work and copied back only on success, so a failed call leaves the block as it
// was.
int rsa_primitive(const RSA_CTX_T *ctx, u32 private_flag, u8 *block, u32 length)
{
    if (ctx == nullptr || block == nullptr || ctx->state != CRYPTO_STATE_RSA_READY ||
        length != ctx->modulus_length || length > RSA_MAX_BYTES) {
        return CRYPTO_ERR_ARG;
    }
    u8 work[RSA_MAX_BYTES];
    int rc;
    if (!private_flag) {
        if (!ctx->pub.present) {
            return CRYPTO_ERR_NO_KEY;
        }
        rc = bn_modexp(block, ctx->pub.modulus, length, ctx->pub.exponent, ctx->pub.exponent_length, work);
    } else {
        if (!ctx->priv.present) {
            return CRYPTO_ERR_NO_KEY;
        }
        const u8 *m = ctx->priv.material;
        // Form 1 is the CRT layout and form 0 the modulus with the private exponent, as
        // rsa_set_key stored them.
        if (ctx->priv.form == 1) {
            rc = bn_modexp_crt(block, length, m, m + RSA_CRT_SPACING, m + 2 * RSA_CRT_SPACING,
                               m + 3 * RSA_CRT_SPACING, m + 4 * RSA_CRT_SPACING, work);
        } else {
            rc = bn_modexp(block, m, length, m + RSA_MAX_BYTES, length, work);
        }
    }
    int result;
    if (rc == BN_OK) {
        std::memcpy(block, work, length);
        result = CRYPTO_OK;
    } else {
        result = rc == BN_ERR_MEMORY ? CRYPTO_ERR_MEMORY : CRYPTO_ERR_ARG;
    }
    crypto_mem_wipe(work, sizeof(work));
    return result;
}

// Takes the data in any number of calls, the last one with final_flag set. For a verification the
// signature is read on the first call only; for signing, signature and signature_length matter
// only on the last. Once the data has been accepted, each way out of the final call ends the run,
// whether it succeeds or not.
int rsa_sign_verify(RSA_CTX_T *ctx, RNG_CTX_T *rng, u32 operation, const u8 *data, u32 data_length,
                    u8 *signature, u32 *signature_length, u32 final_flag)
{
    if (ctx == nullptr || ctx->state != CRYPTO_STATE_RSA_READY || ctx->modulus_length > RSA_MAX_BYTES ||
        (operation != RSA_OP_SIGN && operation != RSA_OP_VERIFY) || (data == nullptr && data_length != 0)) {
        return CRYPTO_ERR_ARG;
    }
    // A run cannot change between signing and verifying. The attempt drops the hash collected so
    // far, so the caller has to start again.
    if (ctx->started && ctx->operation != operation) {
        reset_operation(ctx);
        return CRYPTO_ERR_ARG;
    }
    const u32 k = ctx->modulus_length;
    int rc = CRYPTO_OK;
    if (!ctx->started) {
        if (sha1_init(ctx->hash_id, &ctx->sha) != CRYPTO_OK) {
            return CRYPTO_ERR_ARG;
        }
        if (operation == RSA_OP_VERIFY) {
            if (signature == nullptr || signature_length == nullptr || *signature_length > k) {
                reset_operation(ctx);
                return CRYPTO_ERR_ARG;
            }
            u8 block[RSA_MAX_BYTES] = {0};
            // A signature shorter than the modulus is aligned to the right, as its leading zero
            // bytes may have been left out. With k = 256 and 254 signature bytes it starts at
            // offset 2.
            std::memcpy(block + (k - *signature_length), signature, *signature_length);
            // A signature not below the modulus is refused by the primitive.
            rc = rsa_primitive(ctx, 0, block, k);
            if (rc == CRYPTO_OK) {
                if (ctx->scheme == RSA_SCHEME_PKCS1) {
                    std::memcpy(ctx->work, block, k);
                    ctx->work_length = k;
                } else {
                    // A PSS block with bad padding fails on this first call, before any data is
                    // hashed. A v1.5 block is only kept here and judged at the end.
                    rc = pss_decode(ctx, block);
                }
            }
            crypto_mem_wipe(block, sizeof(block));
            if (rc != CRYPTO_OK) {
                reset_operation(ctx);
                return rc;
            }
        }
        // Set only once the signature has been opened, so a call that failed above is followed by
        // a fresh start.
        ctx->started = 1;
        ctx->operation = operation;
    }
    if (sha1_update(&ctx->sha, data, data_length) != CRYPTO_OK) {
        reset_operation(ctx);
        return CRYPTO_ERR_ARG;
    }
    if (!final_flag) {
        return CRYPTO_OK;
    }

    if (operation == RSA_OP_SIGN) {
        if (signature_length == nullptr) {
            reset_operation(ctx);
            return CRYPTO_ERR_ARG;
        }
        // The needed size is reported, but the run is reset as well. A caller that asks for the
        // size this way must pass all the data again.
        if (signature == nullptr || *signature_length < k) {
            *signature_length = k;
            reset_operation(ctx);
            return CRYPTO_ERR_BUFFER;
        }
    }
    u8 digest[SHA1_DIGEST_LEN];
    u32 dlen = sizeof(digest);
    rc = sha1_final(&ctx->sha, digest, &dlen);
    u8 block[RSA_MAX_BYTES];
    if (rc == CRYPTO_OK && operation == RSA_OP_VERIFY) {
        if (ctx->scheme == RSA_SCHEME_PKCS1) {
            // Compare the whole block with the one expected, so that no variation of padding,
            // DigestInfo or trailing bytes is accepted.
            pkcs1_signature_block(block, k, digest);
            rc = (ctx->work_length == k && crypto_mem_ct_diff(block, ctx->work, k) == 0) ? CRYPTO_OK
                                                                                        : CRYPTO_ERR_VERIFY;
        } else {
            // The work area holds the 20-byte H and then the salt, so the salt length follows from
            // what pss_decode stored.
            const u32 slen = ctx->work_length - SHA1_DIGEST_LEN;
            rc = pss_hash(digest, ctx->work + SHA1_DIGEST_LEN, slen, block);
            if (rc == CRYPTO_OK) {
                rc = crypto_mem_ct_diff(block, ctx->work, SHA1_DIGEST_LEN) == 0 ? CRYPTO_OK : CRYPTO_ERR_VERIFY;
            }
        }
    } else if (rc == CRYPTO_OK) {
        if (ctx->scheme == RSA_SCHEME_PKCS1) {
            pkcs1_signature_block(block, k, digest);
        } else {
            rc = pss_encode(ctx, rng, digest, block);
        }
        if (rc == CRYPTO_OK) {
            // The padded block becomes the signature in place. It reaches the caller's buffer only
            // after success, so a failure leaves that buffer unwritten.
            rc = rsa_primitive(ctx, 1, block, k);
        }
        if (rc == CRYPTO_OK) {
            std::memcpy(signature, block, k);
            *signature_length = k;
        }
    }
    crypto_mem_wipe(block, sizeof(block));
    crypto_mem_wipe(digest, sizeof(digest));
    reset_operation(ctx);
    return rc;
}

// Destroys the keys along with any open run. The context needs rsa_init and rsa_set_key again
// before further use.
void rsa_clear(RSA_CTX_T *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    crypto_mem_wipe(ctx, sizeof(*ctx));
    ctx->state = CRYPTO_STATE_WIPED;
}

// Builds the mask from SHA-1(seed | counter), with the counter as four big-endian bytes from 0 up,
// and cuts the last digest to fit. For n = 235 that is eleven full digests and 15 bytes of the
// twelfth.
int rsa_mgf1_sha1(const u8 *seed, u32 seed_length, u8 *out, u32 n)
{
    if ((seed == nullptr && seed_length != 0) || (out == nullptr && n != 0)) {
        return CRYPTO_ERR_ARG;
    }
    u8 digest[SHA1_DIGEST_LEN];
    for (u32 counter = 0; n > 0; counter++) {
        const u8 c[4] = {u8(counter >> 24), u8(counter >> 16), u8(counter >> 8), u8(counter)};
        SHA1_CTX_T s;
        u32 dlen = sizeof(digest);
        if (sha1_init(CRYPTO_ALG_SHA1, &s) != CRYPTO_OK || sha1_update(&s, seed, seed_length) != CRYPTO_OK ||
            sha1_update(&s, c, 4) != CRYPTO_OK || sha1_final(&s, digest, &dlen) != CRYPTO_OK) {
            sha1_clear(&s);
            crypto_mem_wipe(digest, sizeof(digest));
            return CRYPTO_ERR_ARG;
        }
        u32 take = n < SHA1_DIGEST_LEN ? n : SHA1_DIGEST_LEN;
        std::memcpy(out, digest, take);
        out += take;
        n -= take;
    }
    crypto_mem_wipe(digest, sizeof(digest));
    return CRYPTO_OK;
}

// Builds a padded block of block_length bytes, without any RSA operation. Failures past the first
// argument checks wipe the output block, and each failure is reported as CRYPTO_ERR_ARG, whatever
// its cause.
int rsa_pkcs1_pad(u32 type, u32 block_type, RNG_CTX_T *rng, const u8 *label, u32 label_length,
                  const u8 *msg, u32 msg_length, u8 *block, u32 block_length)
{
    if (block == nullptr || block_length == 0 || block_length > RSA_MAX_BYTES ||
        (msg == nullptr && msg_length != 0) || (label == nullptr && label_length != 0)) {
        return CRYPTO_ERR_ARG;
    }
    u8 m[RSA_MAX_BYTES];
    if (msg_length > block_length) {
        return CRYPTO_ERR_ARG;
    }
    // The message is copied before the block is written, so msg may lie inside block.
    if (msg_length > 0) {
        std::memcpy(m, msg, msg_length);
    }
    const u32 k = block_length;
    int rc = CRYPTO_OK;
    if (type == RSA_PAD_NONE) {
        if (msg_length != k) {
            rc = CRYPTO_ERR_ARG;
        } else {
            std::memcpy(block, m, k);
        }
    } else if (type == RSA_PAD_PKCS1) {
        // The 11 bytes are 00, the block type, the closing 00 and at least 8 bytes of padding.
        // With k = 128 the longest message is 117 bytes.
        if ((block_type != RSA_BLOCK_SIGN && block_type != RSA_BLOCK_ENCRYPT) || msg_length + 11 > k) {
            rc = CRYPTO_ERR_ARG;
        } else {
            const u32 ps_len = k - 3 - msg_length;
            block[0] = 0x00;
            block[1] = u8(block_type);
            if (block_type == RSA_BLOCK_SIGN) {
                std::memset(block + 2, 0xFF, ps_len);
            } else {
                // Non-zero random bytes, drawn 20 at a time.
                RNG_CTX_T fresh;
                RNG_CTX_T *g = rng;
                if (g == nullptr) {
                    rc = rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &fresh);
                    g = &fresh;
                }
                u32 filled = 0;
                u8 draw[SHA1_DIGEST_LEN];
                // Zero bytes are thrown away, because the first zero marks the end of the padding
                // when the block is read. The limit of 256 rounds keeps a generator that yields
                // too few usable bytes from looping forever.
                for (u32 round = 0; rc == CRYPTO_OK && filled < ps_len && round < 256; round++) {
                    rc = rng_generate(g, draw, sizeof(draw));
                    for (u32 i = 0; rc == CRYPTO_OK && i < sizeof(draw) && filled < ps_len; i++) {
                        if (draw[i] != 0) {
                            block[2 + filled++] = draw[i];
                        }
                    }
                }
                if (rc == CRYPTO_OK && filled < ps_len) {
                    rc = CRYPTO_ERR_ARG;
                }
                crypto_mem_wipe(draw, sizeof(draw));
                // Only the generator made here is destroyed; the caller's stays ready for its next
                // use.
                if (g == &fresh) {
                    rng_destroy(&fresh);
                }
            }
            block[2 + ps_len] = 0x00;
            std::memcpy(block + 3 + ps_len, m, msg_length);
        }
    } else if (type == RSA_PAD_OAEP) {
        if (k < 2 * SHA1_DIGEST_LEN + 2 || msg_length > k - 2 * SHA1_DIGEST_LEN - 2) {
            rc = CRYPTO_ERR_ARG;
        } else {
            // The block is 00, a 20-byte seed, then DB: label hash, zeros, 0x01, message. With k =
            // 128 and a 16-byte message DB has 107 bytes, with 70 zeros, the separator at 90 and
            // the message at 91..106.
            const u32 db_len = k - SHA1_DIGEST_LEN - 1;
            u8 *seed = block + 1;
            u8 *db = block + 1 + SHA1_DIGEST_LEN;
            u8 mask[RSA_MAX_BYTES];
            block[0] = 0x00;
            rc = sha1_digest(label, label_length, db);
            if (rc == CRYPTO_OK) {
                std::memset(db + SHA1_DIGEST_LEN, 0, db_len - SHA1_DIGEST_LEN - msg_length - 1);
                db[db_len - msg_length - 1] = 0x01;
                std::memcpy(db + db_len - msg_length, m, msg_length);
                rc = random_bytes(rng, seed, SHA1_DIGEST_LEN);
            }
            if (rc == CRYPTO_OK) {
                rc = rsa_mgf1_sha1(seed, SHA1_DIGEST_LEN, mask, db_len);
            }
            if (rc == CRYPTO_OK) {
                // DB is masked from the clear seed first, and the seed is then masked from the
                // masked DB. The order matters, as rsa_pkcs1_unpad undoes the two steps in
                // reverse.
                for (u32 i = 0; i < db_len; i++) {
                    db[i] ^= mask[i];
                }
                rc = rsa_mgf1_sha1(db, db_len, mask, SHA1_DIGEST_LEN);
            }
            if (rc == CRYPTO_OK) {
                for (u32 i = 0; i < SHA1_DIGEST_LEN; i++) {
                    seed[i] ^= mask[i];
                }
            }
            crypto_mem_wipe(mask, sizeof(mask));
        }
    } else {
        rc = CRYPTO_ERR_ARG;
    }
    crypto_mem_wipe(m, sizeof(m));
    if (rc != CRYPTO_OK) {
        crypto_mem_wipe(block, block_length);
        return CRYPTO_ERR_ARG;
    }
    return CRYPTO_OK;
}

// Takes the capacity of msg in *msg_length and returns the message length there, also with
// CRYPTO_ERR_BUFFER, so the caller can retry with enough room. An empty message succeeds even with
// a null msg. RSA_PAD_NONE returns the whole block.
int rsa_pkcs1_unpad(u32 type, u32 block_type, const u8 *label, u32 label_length, const u8 *block,
                    u32 block_length, u8 *msg, u32 *msg_length)
{
    if (block == nullptr || msg_length == nullptr || block_length == 0 || block_length > RSA_MAX_BYTES ||
        (label == nullptr && label_length != 0)) {
        return CRYPTO_ERR_ARG;
    }
    const u32 k = block_length;
    u32 start = 0;  // offset of the message in the (decoded) block
    u8 db[RSA_MAX_BYTES];
    const u8 *src = block;
    if (type == RSA_PAD_NONE) {
        start = 0;
    } else if (type == RSA_PAD_PKCS1) {
        if ((block_type != RSA_BLOCK_SIGN && block_type != RSA_BLOCK_ENCRYPT) || k < 11 || block[0] != 0x00 ||
            block[1] != block_type) {
            return CRYPTO_ERR_ARG;
        }
        u32 i = 2;
        while (i < k && block[i] != 0x00) {
            if (block_type == RSA_BLOCK_SIGN && block[i] != 0xFF) {
                return CRYPTO_ERR_ARG;
            }
            i++;
        }
        // The separator must exist and have at least 8 padding bytes before it. The earliest one
        // allowed is at index 10, which puts the message at 11.
        if (i >= k || i - 2 < 8) {
            return CRYPTO_ERR_ARG;
        }
        start = i + 1;
    } else if (type == RSA_PAD_OAEP) {
        if (k < 2 * SHA1_DIGEST_LEN + 2) {
            return CRYPTO_ERR_ARG;
        }
        // Every check is folded into one flag, so that the failure does not tell which one failed.
        const u32 db_len = k - SHA1_DIGEST_LEN - 1;
        u8 seed[SHA1_DIGEST_LEN];
        u8 lhash[SHA1_DIGEST_LEN];
        u32 bad = block[0];
        bad |= rsa_mgf1_sha1(block + 1 + SHA1_DIGEST_LEN, db_len, seed, SHA1_DIGEST_LEN);
        // The seed comes back first, since its mask depends only on the masked DB. The clear seed
        // then gives the mask for DB.
        for (u32 i = 0; i < SHA1_DIGEST_LEN; i++) {
            seed[i] ^= block[1 + i];
        }
        bad |= rsa_mgf1_sha1(seed, SHA1_DIGEST_LEN, db, db_len);
        for (u32 i = 0; i < db_len; i++) {
            db[i] ^= block[1 + SHA1_DIGEST_LEN + i];
        }
        bad |= sha1_digest(label, label_length, lhash);
        bad |= crypto_mem_ct_diff(lhash, db, SHA1_DIGEST_LEN);
        u32 found = 0;
        u32 index = 0;
        // Runs to the end of DB wherever the separator is. Zeros are passed over, the first 0x01
        // sets index, any other byte before it sets bad, and what follows belongs to the message,
        // further 0x01 bytes included.
        for (u32 i = SHA1_DIGEST_LEN; i < db_len; i++) {
            u32 is_one = db[i] == 0x01;
            u32 is_zero = db[i] == 0x00;
            index = (!found && is_one) ? i : index;
            bad |= (!found && !is_one && !is_zero);
            found |= is_one;
        }
        bad |= !found;
        crypto_mem_wipe(seed, sizeof(seed));
        if (bad) {
            crypto_mem_wipe(db, sizeof(db));
            return CRYPTO_ERR_ARG;
        }
        src = db;
        start = index + 1;
        const u32 n = db_len - start;
        int rc = CRYPTO_OK;
        if (n > 0 && (msg == nullptr || *msg_length < n)) {
            rc = CRYPTO_ERR_BUFFER;
        } else if (n > 0) {
            std::memcpy(msg, src + start, n);
        }
        *msg_length = n;
        crypto_mem_wipe(db, sizeof(db));
        return rc;
    } else {
        return CRYPTO_ERR_ARG;
    }
    const u32 n = k - start;
    const u32 capacity = *msg_length;
    *msg_length = n;
    if (n > 0 && (msg == nullptr || capacity < n)) {
        return CRYPTO_ERR_BUFFER;
    }
    if (n > 0) {
        // memmove, because msg may overlap the block the message is taken from.
        std::memmove(msg, src + start, n);
    }
    return CRYPTO_OK;
}
