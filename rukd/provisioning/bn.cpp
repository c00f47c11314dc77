#include "provisioning/bn.h"

#include "provisioning/crypto_mem.h"

#include <cstring>

namespace {

// Words are 32-bit, least significant first. Products and carries use 64-bit arithmetic.

template <typename W>
void from_bytes(W *w, u32 nw, const u8 *b, u32 nb)
{
    const u32 bits = 8 * sizeof(W);
    std::memset(w, 0, nw * sizeof(W));
    for (u32 i = 0; i < nb; i++) {
        u32 bit = (nb - 1 - i) * 8;
        if (bit / bits < nw) {
            w[bit / bits] |= W(b[i]) << (bit % bits);
        }
    }
}

template <typename W>
void to_bytes(u8 *b, u32 nb, const W *w, u32 nw)
{
    const u32 bits = 8 * sizeof(W);
    for (u32 i = 0; i < nb; i++) {
        u32 bit = (nb - 1 - i) * 8;
        b[i] = bit / bits < nw ? u8(w[bit / bits] >> (bit % bits)) : 0;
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
template <typename W>
int cmp_words(const W *a, const W *b, u32 n)
{
    for (u32 i = n; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// r = a - b over n words; returns the borrow.
template <typename W>
W sub_words(W *r, const W *a, const W *b, u32 n)
{
    W borrow = 0;
    for (u32 i = 0; i < n; i++) {
        const W ai = a[i];
        const W d = ai - b[i] - borrow;
        borrow = (ai < b[i]) || (ai - b[i] < borrow) ? 1 : 0;
        r[i] = d;
    }
    return borrow;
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

// Montgomery arithmetic uses the widest limb the compiler multiplies natively: 64-bit limbs
// with a 128-bit product where available, 32-bit limbs with a 64-bit product otherwise (as on
// 32-bit ARM, or with BN_LIMB32 defined). R = 2^(limb bits * k) follows the limb.
#if defined(__SIZEOF_INT128__) && !defined(BN_LIMB32)
typedef u64 Limb;
typedef unsigned __int128 DLimb;
#else
typedef u32 Limb;
typedef u64 DLimb;
#endif
const u32 kLimbBits = 8 * sizeof(Limb);
const u32 kWordsPerLimb = sizeof(Limb) / sizeof(u32);

struct Mont {
    const Limb *n;  // k limbs
    u32 k;
    Limb n0inv;     // -n[0]^-1 mod 2^kLimbBits
    Limb *t;        // scratch, 2k + 3 limbs
};

// The inverse of the odd limb n0 modulo 2^kLimbBits by lifting one bit at a time, negated.
Limb mont_constant(Limb n0)
{
    Limb inv = 1;
    for (u32 i = 1; i < kLimbBits; i++) {
        const Limb bit = Limb(1) << i;
        if ((n0 * inv) & bit) {
            inv |= bit;
        }
    }
    return Limb(0) - inv;
}

// r = t / R mod n for t of 2k + 1 limbs (t < n R).
void mont_reduce(const Mont &m, Limb *r, Limb *t)
{
    const u32 k = m.k;
    for (u32 i = 0; i < k; i++) {
        const Limb q = t[i] * m.n0inv;
        DLimb carry = 0;
        for (u32 j = 0; j < k; j++) {
            carry += DLimb(q) * m.n[j] + t[i + j];
            t[i + j] = Limb(carry);
            carry >>= kLimbBits;
        }
        for (u32 j = i + k; carry != 0 && j < 2 * k + 1; j++) {
            carry += t[j];
            t[j] = Limb(carry);
            carry >>= kLimbBits;
        }
    }
    Limb *hi = t + k;  // k + 1 limbs
    if (hi[k] != 0 || cmp_words(hi, m.n, k) >= 0) {
        sub_words(r, hi, m.n, k);
    } else {
        std::memcpy(r, hi, k * sizeof(Limb));
    }
}

// r = a b / R mod n, product accumulation interleaved with the reduction limb by limb: each
// pass adds a b[i] and q n (q = t0 (-n0^-1)) and shifts down one limb. r may alias a or b.
void mont_mul(const Mont &m, Limb *r, const Limb *a, const Limb *b)
{
    const u32 k = m.k;
    const Limb *n = m.n;
    Limb *t = m.t;  // k + 1 limbs used
    std::memset(t, 0, (k + 1) * sizeof(Limb));
    for (u32 i = 0; i < k; i++) {
        const DLimb bi = b[i];
        DLimb s = t[0] + a[0] * bi;
        const Limb q = Limb(s) * m.n0inv;
        DLimb c1 = s >> kLimbBits;
        DLimb c2 = (DLimb(Limb(s)) + DLimb(q) * n[0]) >> kLimbBits;
        for (u32 j = 1; j < k; j++) {
            s = t[j] + a[j] * bi + c1;
            c1 = s >> kLimbBits;
            const DLimb s2 = DLimb(Limb(s)) + DLimb(q) * n[j] + c2;
            c2 = s2 >> kLimbBits;
            t[j - 1] = Limb(s2);
        }
        s = t[k] + c1 + c2;
        t[k - 1] = Limb(s);
        t[k] = Limb(s >> kLimbBits);
    }
    if (t[k] != 0 || cmp_words(t, n, k) >= 0) {
        sub_words(r, t, n, k);
    } else {
        std::memcpy(r, t, k * sizeof(Limb));
    }
}

// r = a^2 / R mod n: the off-diagonal products once, doubled, then the diagonal, then reduction.
void mont_sqr(const Mont &m, Limb *r, const Limb *a)
{
    const u32 k = m.k;
    Limb *t = m.t;  // 2k + 1 limbs used
    std::memset(t, 0, (2 * k + 1) * sizeof(Limb));
    for (u32 i = 0; i + 1 < k; i++) {
        DLimb carry = 0;
        const DLimb ai = a[i];
        for (u32 j = i + 1; j < k; j++) {
            carry += ai * a[j] + t[i + j];
            t[i + j] = Limb(carry);
            carry >>= kLimbBits;
        }
        t[i + k] = Limb(carry);
    }
    Limb top = 0;
    for (u32 i = 0; i < 2 * k; i++) {
        const Limb w = t[i];
        t[i] = (w << 1) | top;
        top = w >> (kLimbBits - 1);
    }
    DLimb carry = 0;
    for (u32 i = 0; i < k; i++) {
        const DLimb sq = DLimb(a[i]) * a[i];
        carry += DLimb(t[2 * i]) + Limb(sq);
        t[2 * i] = Limb(carry);
        carry >>= kLimbBits;
        carry += DLimb(t[2 * i + 1]) + Limb(sq >> kLimbBits);
        t[2 * i + 1] = Limb(carry);
        carry >>= kLimbBits;
    }
    t[2 * k] = Limb(carry);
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
    void *blocks[12];
    int count;
};

template <typename W = u32>
W *take(Buffers &b, u32 words)
{
    void *p = crypto_mem_alloc(words * sizeof(W));
    if (p != nullptr) {
        b.blocks[b.count++] = p;
    }
    return static_cast<W *>(p);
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

// Work buffers of one exponentiation, sized for the class of K 32-bit words.
struct ModexpBuffers {
    u32 *nw;       // modulus words (K)
    u32 *r2w;      // R^2 mod n (K)
    u32 *div;      // dividend and division work (5K + 3)
    Limb *n;       // modulus limbs (KL)
    Limb *x;       // base in Montgomery form (KL)
    Limb *acc;     // accumulator (KL)
    Limb *r2;      // R^2 mod n limbs (KL)
    Limb *scratch; // Montgomery scratch (2KL + 3)
    Limb *table;   // base^1 .. base^15 for long exponents (16 KL)
};

void modexp_generic(const u8 *base, const u8 *modulus, u32 length, const u8 *exponent, u32 exponent_length,
                    u8 *out, u32 K, const ModexpBuffers &w)
{
    const u32 KL = K / kWordsPerLimb;
    from_bytes(w.nw, K, modulus, length);
    const u32 k32 = significant_words(w.nw, K);
    const u32 k = (k32 + kWordsPerLimb - 1) / kWordsPerLimb;
    from_bytes(w.n, KL, modulus, length);
    Mont m{w.n, k, mont_constant(w.n[0]), w.scratch};

    // R^2 mod n by long division of 2^(2 kLimbBits k).
    const u32 dwords = 2 * k * kWordsPerLimb + 1;
    std::memset(w.div, 0, dwords * sizeof(u32));
    w.div[dwords - 1] = 1;
    mod_words(w.r2w, w.div, dwords, w.nw, k32, w.div + dwords);
    std::memset(w.r2, 0, KL * sizeof(Limb));
    for (u32 i = 0; i < k32; i++) {
        w.r2[i / kWordsPerLimb] |= Limb(w.r2w[i]) << (32 * (i % kWordsPerLimb));
    }

    from_bytes(w.x, KL, base, length);
    mont_mul(m, w.x, w.x, w.r2);  // base in Montgomery form

    Limb *acc = w.acc;
    bool started = false;
    if (!exponent_is_short(exponent_length)) {
        Limb *entry[16];
        for (u32 i = 1; i < 16; i++) {
            entry[i] = w.table + i * KL;
        }
        std::memcpy(entry[1], w.x, k * sizeof(Limb));
        for (u32 i = 2; i < 16; i++) {
            mont_mul(m, entry[i], entry[i - 1], w.x);
        }
        for (u32 i = 0; i < exponent_length * 2; i++) {
            u32 nib = (exponent[i / 2] >> ((i & 1) ? 0 : 4)) & 0xF;
            if (!started) {
                if (nib != 0) {
                    std::memcpy(acc, entry[nib], k * sizeof(Limb));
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
                    std::memcpy(acc, w.x, k * sizeof(Limb));
                    started = true;
                }
                continue;
            }
            mont_sqr(m, acc, acc);
            if (bit) {
                mont_mul(m, acc, acc, w.x);
            }
        }
    }

    if (!started) {
        // Zero exponent.
        std::memset(out, 0, length);
        out[length - 1] = 1;
        return;
    }
    Limb *one = w.x;
    std::memset(one, 0, KL * sizeof(Limb));
    one[0] = 1;
    mont_mul(m, acc, acc, one);  // out of Montgomery form
    std::memset(acc + k, 0, (KL - k) * sizeof(Limb));
    to_bytes(out, length, acc, KL);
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
    const u32 KL = K / kWordsPerLimb;
    Buffers b{};
    ModexpBuffers w{};
    w.nw = take(b, K);
    w.r2w = take(b, K);
    w.div = take(b, 5 * K + 3);
    w.n = take<Limb>(b, KL);
    w.x = take<Limb>(b, KL);
    w.acc = take<Limb>(b, KL);
    w.r2 = take<Limb>(b, KL);
    w.scratch = take<Limb>(b, 2 * KL + 3);
    w.table = exponent_is_short(exponent_length) ? w.n : take<Limb>(b, 16 * KL + KL);
    if (w.nw == nullptr || w.r2w == nullptr || w.div == nullptr || w.n == nullptr || w.x == nullptr ||
        w.acc == nullptr || w.r2 == nullptr || w.scratch == nullptr || w.table == nullptr) {
        release(b);
        return BN_ERR_MEMORY;
    }
    modexp_generic(base, modulus, length, exponent, exponent_length, out, K, w);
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
