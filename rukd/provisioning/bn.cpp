#include "provisioning/bn.h"

#include "provisioning/crypto_mem.h"

#include <cstring>

namespace {

// Words are 32-bit, least significant first. Products and carries use 64-bit arithmetic.

void from_bytes(u32 *w, u32 nw, const u8 *b, u32 nb)
{
    std::memset(w, 0, nw * sizeof(u32));
    for (u32 i = 0; i < nb; i++) {
        u32 bit = (nb - 1 - i) * 8;
        if (bit / 32 < nw) {
            w[bit / 32] |= u32(b[i]) << (bit % 32);
        }
    }
}

void to_bytes(u8 *b, u32 nb, const u32 *w, u32 nw)
{
    for (u32 i = 0; i < nb; i++) {
        u32 bit = (nb - 1 - i) * 8;
        b[i] = bit / 32 < nw ? u8(w[bit / 32] >> (bit % 32)) : 0;
    }
}

u32 significant_words(const u32 *w, u32 n)
{
    while (n > 0 && w[n - 1] == 0) {
        n--;
    }
    return n;
}

// a vs b, both n words.
int cmp_words(const u32 *a, const u32 *b, u32 n)
{
    for (u32 i = n; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// r = a - b over n words; returns the borrow.
u32 sub_words(u32 *r, const u32 *a, const u32 *b, u32 n)
{
    u64 borrow = 0;
    for (u32 i = 0; i < n; i++) {
        u64 d = u64(a[i]) - b[i] - borrow;
        r[i] = u32(d);
        borrow = (d >> 32) & 1;
    }
    return u32(borrow);
}

// r = a + b over n words; returns the carry.
u32 add_words(u32 *r, const u32 *a, const u32 *b, u32 n)
{
    u64 carry = 0;
    for (u32 i = 0; i < n; i++) {
        carry += u64(a[i]) + b[i];
        r[i] = u32(carry);
        carry >>= 32;
    }
    return u32(carry);
}

// r (na + nb words) = a * b, schoolbook.
void mul_words(u32 *r, const u32 *a, u32 na, const u32 *b, u32 nb)
{
    std::memset(r, 0, (na + nb) * sizeof(u32));
    for (u32 i = 0; i < na; i++) {
        u64 carry = 0;
        for (u32 j = 0; j < nb; j++) {
            carry += u64(a[i]) * b[j] + r[i + j];
            r[i + j] = u32(carry);
            carry >>= 32;
        }
        r[i + nb] = u32(carry);
    }
}

int clz32(u32 x)
{
    int n = 0;
    while ((x & 0x80000000u) == 0) {
        x <<= 1;
        n++;
    }
    return n;
}

// rem (nv words) = u mod v by long division (Knuth D). u has nu words, v nv significant words
// (top word non-zero). work holds nu + 1 + nv words. False for a zero divisor.
bool mod_words(u32 *rem, const u32 *u, u32 nu, const u32 *v, u32 nv, u32 *work)
{
    if (nv == 0 || v[nv - 1] == 0) {
        return false;
    }
    if (nu < nv) {
        std::memset(rem, 0, nv * sizeof(u32));
        std::memcpy(rem, u, nu * sizeof(u32));
        return true;
    }
    if (nv == 1) {
        u64 r = 0;
        for (u32 i = nu; i-- > 0;) {
            r = ((r << 32) | u[i]) % v[0];
        }
        rem[0] = u32(r);
        return true;
    }
    u32 *un = work;           // nu + 1 words, the normalised dividend
    u32 *vn = work + nu + 1;  // nv words, the normalised divisor
    int s = clz32(v[nv - 1]);
    for (u32 i = nv - 1; i > 0; i--) {
        vn[i] = s ? (v[i] << s) | (v[i - 1] >> (32 - s)) : v[i];
    }
    vn[0] = v[0] << s;
    un[nu] = s ? u[nu - 1] >> (32 - s) : 0;
    for (u32 i = nu - 1; i > 0; i--) {
        un[i] = s ? (u[i] << s) | (u[i - 1] >> (32 - s)) : u[i];
    }
    un[0] = u[0] << s;

    for (u32 j = nu - nv + 1; j-- > 0;) {
        u64 num = (u64(un[j + nv]) << 32) | un[j + nv - 1];
        u64 qhat = num / vn[nv - 1];
        u64 rhat = num % vn[nv - 1];
        // Correct the estimated quotient digit while it is too large.
        while (qhat > 0xFFFFFFFFull || qhat * vn[nv - 2] > ((rhat << 32) | un[j + nv - 2])) {
            qhat--;
            rhat += vn[nv - 1];
            if (rhat > 0xFFFFFFFFull) {
                break;
            }
        }
        // Multiply and subtract.
        u64 borrow = 0;
        u64 carry = 0;
        for (u32 i = 0; i < nv; i++) {
            carry += qhat * vn[i];
            u64 d = u64(un[i + j]) - u32(carry) - borrow;
            un[i + j] = u32(d);
            borrow = (d >> 32) & 1;
            carry >>= 32;
        }
        u64 d = u64(un[j + nv]) - carry - borrow;
        un[j + nv] = u32(d);
        if ((d >> 32) & 1) {
            // Negative remainder: add the divisor back once.
            u64 c = 0;
            for (u32 i = 0; i < nv; i++) {
                c += u64(un[i + j]) + vn[i];
                un[i + j] = u32(c);
                c >>= 32;
            }
            un[j + nv] += u32(c);
        }
    }
    for (u32 i = 0; i < nv; i++) {
        rem[i] = s ? (un[i] >> s) | (un[i + 1] << (32 - s)) : un[i];
    }
    return true;
}

struct Mont {
    const u32 *n;  // k words
    u32 k;
    u32 n0inv;     // -n[0]^-1 mod 2^32
    u32 *t;        // scratch, 2k + 3 words
};

// The inverse of the odd word n0 modulo 2^32 by lifting one bit at a time, negated.
u32 mont_constant(u32 n0)
{
    u32 inv = 1;
    for (int i = 1; i < 32; i++) {
        u32 bit = 1u << i;
        if ((n0 * inv) & bit) {
            inv |= bit;
        }
    }
    return 0u - inv;
}

// r = t / R mod n for t of 2k + 1 words (t < n R); r may alias nothing in t.
void mont_reduce(const Mont &m, u32 *r, u32 *t)
{
    const u32 k = m.k;
    for (u32 i = 0; i < k; i++) {
        u32 q = t[i] * m.n0inv;
        u64 carry = 0;
        for (u32 j = 0; j < k; j++) {
            carry += u64(q) * m.n[j] + t[i + j];
            t[i + j] = u32(carry);
            carry >>= 32;
        }
        for (u32 j = i + k; carry != 0 && j < 2 * k + 1; j++) {
            carry += t[j];
            t[j] = u32(carry);
            carry >>= 32;
        }
    }
    u32 *hi = t + k;  // k + 1 words
    if (hi[k] != 0 || cmp_words(hi, m.n, k) >= 0) {
        sub_words(r, hi, m.n, k);
    } else {
        std::memcpy(r, hi, k * sizeof(u32));
    }
}

// r = a b / R mod n, product accumulation interleaved with the reduction word by word: each
// pass adds a b[i] and m n (m = t0 (-n0^-1) mod 2^32) and shifts down one word. r may alias a or b.
void mont_mul(const Mont &m, u32 *r, const u32 *a, const u32 *b)
{
    const u32 k = m.k;
    const u32 *n = m.n;
    u32 *t = m.t;  // k + 1 words used
    std::memset(t, 0, (k + 1) * sizeof(u32));
    for (u32 i = 0; i < k; i++) {
        const u64 bi = b[i];
        u64 s = t[0] + a[0] * bi;
        const u64 q = u32(s) * m.n0inv;
        u64 c1 = s >> 32;
        u64 c2 = (u64(u32(s)) + q * n[0]) >> 32;
        for (u32 j = 1; j < k; j++) {
            s = t[j] + a[j] * bi + c1;
            c1 = s >> 32;
            const u64 s2 = u64(u32(s)) + q * n[j] + c2;
            c2 = s2 >> 32;
            t[j - 1] = u32(s2);
        }
        s = t[k] + c1 + c2;
        t[k - 1] = u32(s);
        t[k] = u32(s >> 32);
    }
    if (t[k] != 0 || cmp_words(t, n, k) >= 0) {
        sub_words(r, t, n, k);
    } else {
        std::memcpy(r, t, k * sizeof(u32));
    }
}

// r = a^2 / R mod n: the off-diagonal products once, doubled, then the diagonal, then reduction.
void mont_sqr(const Mont &m, u32 *r, const u32 *a)
{
    const u32 k = m.k;
    u32 *t = m.t;  // 2k + 1 words used
    std::memset(t, 0, (2 * k + 1) * sizeof(u32));
    for (u32 i = 0; i + 1 < k; i++) {
        u64 carry = 0;
        u64 ai = a[i];
        for (u32 j = i + 1; j < k; j++) {
            carry += ai * a[j] + t[i + j];
            t[i + j] = u32(carry);
            carry >>= 32;
        }
        t[i + k] = u32(carry);
    }
    u32 top = 0;
    for (u32 i = 0; i < 2 * k; i++) {
        u32 w = t[i];
        t[i] = (w << 1) | top;
        top = w >> 31;
    }
    u64 carry = 0;
    for (u32 i = 0; i < k; i++) {
        u64 sq = u64(a[i]) * a[i];
        carry += u64(t[2 * i]) + u32(sq);
        t[2 * i] = u32(carry);
        carry >>= 32;
        carry += u64(t[2 * i + 1]) + (sq >> 32);
        t[2 * i + 1] = u32(carry);
        carry >>= 32;
    }
    t[2 * k] = u32(carry);
    mont_reduce(m, r, t);
}

// Work-buffer classes: moduli up to 512, 1024 and 2048 bits.
u32 class_words(u32 length)
{
    if (length <= 64) {
        return 16;
    }
    if (length <= 128) {
        return 32;
    }
    return 64;
}

struct Buffers {
    void *blocks[8];
    int count;
};

u32 *take(Buffers &b, u32 words)
{
    void *p = crypto_mem_alloc(words * sizeof(u32));
    if (p != nullptr) {
        b.blocks[b.count++] = p;
    }
    return static_cast<u32 *>(p);
}

void release(Buffers &b)
{
    for (int i = 0; i < b.count; i++) {
        crypto_mem_free(b.blocks[i]);
    }
    b.count = 0;
}

bool exponent_is_short(u32 exponent_length)
{
    return exponent_length <= 8;
}

// The generic routine over buffers sized for the class K (words).
void modexp_generic(const u8 *base, const u8 *modulus, u32 length, const u8 *exponent, u32 exponent_length,
                    u8 *out, u32 K, u32 *nw, u32 *x, u32 *acc, u32 *r2, u32 *scratch, u32 *div, u32 *table)
{
    from_bytes(nw, K, modulus, length);
    const u32 k = significant_words(nw, K);
    Mont m{nw, k, mont_constant(nw[0]), scratch};

    // R^2 mod n by long division of 2^(64 k).
    u32 *dividend = div;  // 2k + 1 words, then 2k + 2 + k words of division work
    std::memset(dividend, 0, (2 * k + 1) * sizeof(u32));
    dividend[2 * k] = 1;
    mod_words(r2, dividend, 2 * k + 1, nw, k, div + 2 * k + 1);

    from_bytes(x, K, base, length);
    mont_mul(m, x, x, r2);  // base in Montgomery form

    bool started = false;
    if (!exponent_is_short(exponent_length)) {
        u32 *entry[16];
        for (u32 i = 1; i < 16; i++) {
            entry[i] = table + i * K;
        }
        std::memcpy(entry[1], x, k * sizeof(u32));
        for (u32 i = 2; i < 16; i++) {
            mont_mul(m, entry[i], entry[i - 1], x);
        }
        for (u32 i = 0; i < exponent_length * 2; i++) {
            u32 nib = (exponent[i / 2] >> ((i & 1) ? 0 : 4)) & 0xF;
            if (!started) {
                if (nib != 0) {
                    std::memcpy(acc, entry[nib], k * sizeof(u32));
                    started = true;
                }
                continue;
            }
            mont_sqr(m, acc, acc);
            mont_sqr(m, acc, acc);
            mont_sqr(m, acc, acc);
            mont_sqr(m, acc, acc);
            if (nib != 0) {
                mont_mul(m, acc, acc, entry[nib]);
            }
        }
    } else {
        for (u32 i = 0; i < exponent_length * 8; i++) {
            bool bit = (exponent[i / 8] >> (7 - i % 8)) & 1;
            if (!started) {
                if (bit) {
                    std::memcpy(acc, x, k * sizeof(u32));
                    started = true;
                }
                continue;
            }
            mont_sqr(m, acc, acc);
            if (bit) {
                mont_mul(m, acc, acc, x);
            }
        }
    }

    if (!started) {
        // Zero exponent.
        std::memset(out, 0, length);
        out[length - 1] = 1;
        return;
    }
    u32 *one = x;
    std::memset(one, 0, K * sizeof(u32));
    one[0] = 1;
    mont_mul(m, acc, acc, one);  // out of Montgomery form
    std::memset(acc + k, 0, (K - k) * sizeof(u32));
    to_bytes(out, length, acc, K);
}

}  // namespace

u32 bn_bit_length(const u8 *bytes, u32 length)
{
    for (u32 i = 0; i < length; i++) {
        if (bytes[i] != 0) {
            u32 bits = 8;
            u8 b = bytes[i];
            while ((b & 0x80) == 0) {
                b <<= 1;
                bits--;
            }
            return (length - 1 - i) * 8 + bits;
        }
    }
    return 0;
}

int bn_modexp(const u8 *base, const u8 *modulus, u32 length, const u8 *exponent, u32 exponent_length,
              u8 *out)
{
    if (base == nullptr || modulus == nullptr || out == nullptr || length == 0 ||
        length > BN_MAX_MODULUS_BYTES || (exponent == nullptr && exponent_length != 0)) {
        return BN_ERR_RANGE;
    }
    // Montgomery reduction needs an odd modulus; 1 has no residues to work with.
    if ((modulus[length - 1] & 1) == 0 || bn_bit_length(modulus, length) < 2) {
        return BN_ERR_RANGE;
    }
    if (std::memcmp(base, modulus, length) >= 0) {
        return BN_ERR_RANGE;
    }
    const u32 K = class_words(length);
    Buffers b{};
    u32 *nw = take(b, K);
    u32 *x = take(b, K);
    u32 *acc = take(b, K);
    u32 *r2 = take(b, K);
    u32 *scratch = take(b, 2 * K + 3);
    u32 *div = take(b, 5 * K + 3);
    u32 *table = exponent_is_short(exponent_length) ? nw : take(b, 16 * K + K);
    if (nw == nullptr || x == nullptr || acc == nullptr || r2 == nullptr || scratch == nullptr ||
        div == nullptr || table == nullptr) {
        release(b);
        return BN_ERR_MEMORY;
    }
    modexp_generic(base, modulus, length, exponent, exponent_length, out, K, nw, x, acc, r2, scratch, div,
                   table);
    release(b);
    return BN_OK;
}

int bn_mul_bytes(const u8 *a, u32 la, const u8 *b, u32 lb, u8 *out)
{
    if (a == nullptr || b == nullptr || out == nullptr || la == 0 || lb == 0 || la > 512 || lb > 512) {
        return BN_ERR_RANGE;
    }
    u32 wa = (la + 3) / 4;
    u32 wb = (lb + 3) / 4;
    Buffers buf{};
    u32 *x = take(buf, wa);
    u32 *y = take(buf, wb);
    u32 *r = take(buf, wa + wb);
    if (x == nullptr || y == nullptr || r == nullptr) {
        release(buf);
        return BN_ERR_MEMORY;
    }
    from_bytes(x, wa, a, la);
    from_bytes(y, wb, b, lb);
    mul_words(r, x, wa, y, wb);
    to_bytes(out, la + lb, r, wa + wb);
    release(buf);
    return BN_OK;
}

int bn_modexp_crt(const u8 *input, u32 modulus_length, const u8 *p, const u8 *q, const u8 *dP,
                  const u8 *dQ, const u8 *qInv, u8 *out)
{
    if (input == nullptr || p == nullptr || q == nullptr || dP == nullptr || dQ == nullptr ||
        qInv == nullptr || out == nullptr || modulus_length == 0 || modulus_length > BN_MAX_MODULUS_BYTES) {
        return BN_ERR_RANGE;
    }
    const u32 hl = (modulus_length + 1) / 2;
    const u32 H = (hl + 3) / 4;              // words of one half
    const u32 W = 2 * H + 1;                 // words of a product of halves, with room for a carry
    Buffers b{};
    u32 *pw = take(b, H);
    u32 *qw = take(b, H);
    u32 *cw = take(b, W);
    u32 *prod = take(b, W);
    u32 *work = take(b, 2 * W + 2);
    u32 *m1 = take(b, H + 1);
    u32 *m2 = take(b, H + 1);
    u8 *bytes = reinterpret_cast<u8 *>(take(b, 2 * H));  // two half-length byte blocks
    if (pw == nullptr || qw == nullptr || cw == nullptr || prod == nullptr || work == nullptr ||
        m1 == nullptr || m2 == nullptr || bytes == nullptr) {
        release(b);
        return BN_ERR_MEMORY;
    }
    int rc = BN_OK;
    from_bytes(pw, H, p, hl);
    from_bytes(qw, H, q, hl);
    const u32 kp = significant_words(pw, H);
    const u32 kq = significant_words(qw, H);
    u8 *hb1 = bytes;
    u8 *hb2 = bytes + H * 4;
    if (kp == 0 || kq == 0) {
        rc = BN_ERR_RANGE;
    }
    if (rc == BN_OK) {
        // The input must be below n = p q.
        mul_words(prod, pw, H, qw, H);
        prod[2 * H] = 0;
        from_bytes(cw, W, input, modulus_length);
        if (cmp_words(cw, prod, W) >= 0) {
            rc = BN_ERR_RANGE;
        }
    }
    u32 wc = significant_words(cw, W);
    if (wc == 0) {
        wc = 1;
    }
    if (rc == BN_OK) {
        // m1 = (c mod p)^dP mod p
        std::memset(m1, 0, (H + 1) * sizeof(u32));
        mod_words(m1, cw, wc, pw, kp, work);
        to_bytes(hb1, hl, m1, H);
        to_bytes(hb2, hl, pw, H);
        rc = bn_modexp(hb1, hb2, hl, dP, hl, hb1);
        from_bytes(m1, H + 1, hb1, hl);
    }
    if (rc == BN_OK) {
        // m2 = (c mod q)^dQ mod q
        std::memset(m2, 0, (H + 1) * sizeof(u32));
        mod_words(m2, cw, wc, qw, kq, work);
        to_bytes(hb1, hl, m2, H);
        to_bytes(hb2, hl, qw, H);
        rc = bn_modexp(hb1, hb2, hl, dQ, hl, hb1);
        from_bytes(m2, H + 1, hb1, hl);
    }
    if (rc == BN_OK) {
        // h = qInv (m1 - m2) mod p. m2 is first reduced modulo p, so one addition of p makes the
        // difference non-negative even when q is much larger than p.
        u32 *pp = work + W + 1;  // p widened to H + 1 words, above the division work
        std::memset(pp, 0, (H + 1) * sizeof(u32));
        std::memcpy(pp, pw, H * sizeof(u32));
        u32 *m2p = prod;
        std::memset(m2p, 0, (H + 1) * sizeof(u32));
        mod_words(m2p, m2, H + 1, pw, kp, work);
        if (sub_words(m1, m1, m2p, H + 1)) {
            add_words(m1, m1, pp, H + 1);
        }
        u32 *qi = cw;  // the input is no longer needed
        std::memset(cw, 0, W * sizeof(u32));
        from_bytes(qi, H, qInv, hl);
        mul_words(prod, qi, H, m1, H + 1);  // 2H + 1 words
        std::memset(m1, 0, (H + 1) * sizeof(u32));
        mod_words(m1, prod, W, pw, kp, work);
        // m = m2 + h q
        mul_words(prod, m1, H, qw, H);
        prod[2 * H] = 0;
        std::memset(cw, 0, W * sizeof(u32));
        std::memcpy(cw, m2, H * sizeof(u32));
        add_words(prod, prod, cw, W);
        to_bytes(out, modulus_length, prod, W);
    }
    crypto_mem_wipe(m1, (H + 1) * sizeof(u32));
    release(b);
    return rc;
}
