// Differential check of the provisioning crypto toolkit against OpenSSL: one "ok" line per
// primitive, or a FAIL line and exit status 1.
//   crypto_diff [--iterations N] [--seed S]
#include "provisioning/bn.h"
#include "provisioning/rng.h"
#include "provisioning/rng_test_hook.h"
#include "provisioning/rsa.h"
#include "provisioning/sha1.h"
#include "provisioning/x509.h"

#include "ossl_ref.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

using ossl_ref::Bytes;

namespace {

// Runs eight checks in turn, each drawing random input, passing it through the toolkit and through
// OpenSSL, and comparing the results. A check returns true, or stores a reason with fail() and
// returns false; main() then stops that primitive, prints the reason and goes on with the next.
// All draw from this one generator, so the input of a case depends on the seed and on the draws
// made before it. RSA keys are made on first use and shared by the checks that need them.
std::mt19937_64 g_rng;
// The bytes hooked_entropy() hands out. check_rng() fills it before it creates the generator, so
// the reference computation knows the entropy too.
Bytes g_entropy;

// Stands in for the entropy source. A request for another length than the prepared one fails, so a
// change in how much the generator asks for shows up as a failed create.
int hooked_entropy(u8 *out, u32 n)
{
    if (g_entropy.size() != n) {
        return -1;
    }
    std::memcpy(out, g_entropy.data(), n);
    return 0;
}

// Set by fail() and read by main() after a check has returned false.
std::string g_failure;

// Returns false so that a check can store the reason and leave in one statement, also behind ||.
bool fail(const std::string &what)
{
    g_failure = what;
    return false;
}

// Hashes 0 to 4999 bytes in pieces of random size and compares with OpenSSL's digest of the whole,
// so the buffering across block boundaries is tested along with the hash.
bool check_sha1(long)
{
    Bytes data = ossl_ref::random_bytes(g_rng, g_rng() % 5000);
    SHA1_CTX_T ctx;
    sha1_init(CRYPTO_ALG_SHA1, &ctx);
    size_t off = 0;
    while (off < data.size()) {
        // The + 1 allows the whole remainder as well as a piece of 0 bytes, which must leave the
        // state unchanged; the loop then draws again.
        size_t take = g_rng() % (data.size() - off + 1);
        sha1_update(&ctx, data.data() + off, static_cast<u32>(take));
        off += take;
    }
    Bytes out(20);
    u32 len = 20;
    if (sha1_final(&ctx, out.data(), &len) != 0 || out != ossl_ref::sha1(data)) {
        return fail("digest of " + std::to_string(data.size()) + " bytes");
    }
    return true;
}

// x = G(XVAL), one SHA1_Transform of XVAL padded with zeros from the initial value.
Bytes ref_g(const Bytes &xval)
{
    u8 block[64] = {0};
    std::memcpy(block, xval.data(), 20);
    SHA_CTX s;
    // Used for the initial value alone. The transform adds no padding bit or length, so the result
    // differs from a SHA-1 digest of the same 20 bytes.
    SHA1_Init(&s);
    SHA1_Transform(&s, block);
    const unsigned int h[5] = {s.h0, s.h1, s.h2, s.h3, s.h4};
    Bytes x(20);
    for (int i = 0; i < 20; i++) {
        // Writes the words most significant byte first: byte 5 is h[1] >> 16.
        x[i] = static_cast<u8>(h[i / 4] >> (24 - 8 * (i % 4)));
    }
    return x;
}

// Adds two 20-byte big-endian numbers and a carry modulo 2^160. It starts at the last byte, and
// the carry out of byte 0 is dropped: twenty FF bytes plus zero plus a carry of 1 give twenty zero
// bytes.
Bytes add160(const Bytes &a, const Bytes &b, unsigned carry)
{
    Bytes r(20);
    for (int i = 19; i >= 0; i--) {
        carry += a[i] + b[i];
        r[i] = static_cast<u8>(carry);
        carry >>= 8;
    }
    return r;
}

bool check_rng(long)
{
    g_entropy = ossl_ref::random_bytes(g_rng, RNG_ENTROPY_LEN);
    Bytes seed = ossl_ref::random_bytes(g_rng, 1 + g_rng() % 40);
    // The hook is in place for the creation alone and is removed before the result is looked at,
    // so an early return cannot leave it installed.
    rng_set_entropy_source(hooked_entropy);
    RNG_CTX_T ctx;
    int rc = rng_create(CRYPTO_ALG_SHA1, seed.data(), static_cast<u32>(seed.size()), &ctx);
    rng_set_entropy_source(nullptr);
    if (rc != 0) {
        return fail("create");
    }
    Bytes xkey(20, 0);
    // Repeats the seeding: the key starts at zero and takes in the digest of the entropy first,
    // then that of the caller's seed. Each round computes x from key plus digest and then sets the
    // key to key + x + 1. The order matters, since the second round works on the key left by the
    // first.
    for (const Bytes &xseed : {ossl_ref::sha1(g_entropy), ossl_ref::sha1(seed)}) {
        Bytes x = ref_g(add160(xkey, xseed, 0));
        xkey = add160(xkey, x, 1);
    }
    const size_t n = 1 + g_rng() % 100;
    Bytes expected;
    // Output rounds take no further seed and yield 20 bytes each. For n = 45 three rounds give 60
    // bytes, of which the first 45 are kept.
    while (expected.size() < n) {
        Bytes x = ref_g(xkey);
        xkey = add160(xkey, x, 1);
        expected.insert(expected.end(), x.begin(), x.end());
    }
    expected.resize(n);
    Bytes out(n);
    rc = rng_generate(&ctx, out.data(), static_cast<u32>(n));
    rng_destroy(&ctx);
    return (rc == 0 && out == expected) || fail("generator output");
}

bool check_modexp(long)
{
    // 520 and 1032 bits are 65 and 129 bytes, sizes that do not fill whole 32-bit words.
    static const unsigned sizes[] = {512, 520, 768, 1024, 1032, 1536, 2048};
    const unsigned bits = sizes[g_rng() % 7];
    Bytes m = ossl_ref::random_odd_modulus(g_rng, bits);
    Bytes base = ossl_ref::random_below(g_rng, m);
    // The exponent has 1 to m.size() random bytes, so it can be much shorter than the modulus and
    // can begin with zero bytes.
    Bytes e = ossl_ref::random_bytes(g_rng, 1 + g_rng() % m.size());
    Bytes out(m.size());
    if (bn_modexp(base.data(), m.data(), static_cast<u32>(m.size()), e.data(), static_cast<u32>(e.size()),
                  out.data()) != BN_OK ||
        out != ossl_ref::mod_exp(base, e, m)) {
        return fail(std::to_string(bits) + "-bit modulus, " + std::to_string(e.size()) + "-byte exponent");
    }
    return true;
}

// Picks one of three key sizes at random and generates its key on first use, since generation is
// slow. The reference stays valid until the program ends.
const ossl_ref::RsaKey &some_key()
{
    static std::unique_ptr<ossl_ref::RsaKey> keys[3];
    static const unsigned sizes[] = {1024, 1032, 2048};
    const size_t i = g_rng() % 3;
    if (!keys[i]) {
        keys[i] = std::make_unique<ossl_ref::RsaKey>();
        if (!ossl_ref::make_rsa_key(sizes[i], 65537, keys[i].get())) {
            std::fprintf(stderr, "key generation failed\n");
            // Exit status 2 tells a failed set-up from a mismatch, which gives 1.
            std::exit(2);
        }
    }
    return *keys[i];
}

// Fills one static context and returns it, so a result is valid until the next call overwrites it;
// a check must not hold two at a time.
RSA_CTX_T *key_context(const ossl_ref::RsaKey &key, u32 scheme, u32 salt)
{
    static RSA_CTX_T ctx;
    rsa_init(scheme, CRYPTO_ALG_SHA1, 0, static_cast<u32>(8 * key.n.size()), salt, &ctx);
    // The private key goes in as its CRT values p, q, dp, dq and qinv, and the argument before
    // them stays null.
    rsa_set_key(&ctx, key.n.data(), key.e.data(), static_cast<u32>(key.e.size()), nullptr, key.p.data(), key.q.data(),
                key.dp.data(), key.dq.data(), key.qinv.data());
    return &ctx;
}

// Compares the raw private operation on a random number below the modulus, with no padding
// involved, so an error here points to the arithmetic.
bool check_crt(long)
{
    const auto &key = some_key();
    Bytes c = ossl_ref::random_below(g_rng, key.n);
    Bytes out(key.n.size());
    if (bn_modexp_crt(c.data(), static_cast<u32>(key.n.size()), key.p.data(), key.q.data(), key.dp.data(),
                      key.dq.data(), key.qinv.data(), out.data()) != BN_OK ||
        out != ossl_ref::private_raw(key, c)) {
        return fail("CRT result");
    }
    return true;
}

// Works crosswise: each side verifies what the other signed. PSS signatures contain a random salt,
// so two good ones over the same data differ and comparing bytes would not work.
bool check_signature(u32 scheme)
{
    const auto &key = some_key();
    // Salts of 0 to 39 bytes fit the smallest key: 20 for the digest, 39 for the salt and 2 more
    // make 61 of 128 bytes.
    const u32 salt = scheme == RSA_SCHEME_PSS ? static_cast<u32>(g_rng() % 40) : 0;
    Bytes msg = ossl_ref::random_bytes(g_rng, g_rng() % 2000);
    RSA_CTX_T *ctx = key_context(key, scheme, salt);
    // OpenSSL signs, ours verifies (and refuses the signature of other data).
    Bytes sig = scheme == RSA_SCHEME_PSS ? ossl_ref::sign_pss(key, msg, static_cast<int>(salt))
                                         : ossl_ref::sign_pkcs1(key, msg);
    u32 len = static_cast<u32>(sig.size());
    if (rsa_sign_verify(ctx, nullptr, RSA_OP_VERIFY, msg.data(), static_cast<u32>(msg.size()), sig.data(), &len, 1) != 0) {
        return fail("OpenSSL signature refused");
    }
    // One more byte makes a different message. The code must be CRYPTO_ERR_VERIFY; another error
    // would mean that the check broke off for some other reason.
    Bytes other = msg;
    other.push_back(1);
    len = static_cast<u32>(sig.size());
    if (rsa_sign_verify(ctx, nullptr, RSA_OP_VERIFY, other.data(), static_cast<u32>(other.size()), sig.data(), &len,
                        1) != CRYPTO_ERR_VERIFY) {
        return fail("signature of other data accepted");
    }
    // Ours signs, OpenSSL verifies.
    Bytes ours(key.n.size());
    len = static_cast<u32>(ours.size());
    if (rsa_sign_verify(ctx, nullptr, RSA_OP_SIGN, msg.data(), static_cast<u32>(msg.size()), ours.data(), &len, 1) != 0) {
        return fail("signing");
    }
    const bool ok = scheme == RSA_SCHEME_PSS ? ossl_ref::verify_pss(key, msg, ours, static_cast<int>(salt))
                                             : ossl_ref::verify_pkcs1(key, msg, ours);
    return ok || fail("our signature refused by OpenSSL");
}

bool check_pkcs1(long)
{
    return check_signature(RSA_SCHEME_PKCS1);
}

bool check_pss(long)
{
    return check_signature(RSA_SCHEME_PSS);
}

bool check_oaep(long)
{
    const auto &key = some_key();
    const u32 k = static_cast<u32>(key.n.size());
    RSA_CTX_T *ctx = key_context(key, RSA_SCHEME_PKCS1, 0);
    // OAEP with SHA-1 needs 2 * 20 + 2 = 42 bytes, so the message has 0 to k - 42 bytes; with a
    // 1024-bit key that is up to 86.
    Bytes msg = ossl_ref::random_bytes(g_rng, g_rng() % (k - 41));
    Bytes block(k);
    // The padded block is encrypted in place, so it holds the ciphertext when OpenSSL gets it.
    if (rsa_pkcs1_pad(RSA_PAD_OAEP, 0, nullptr, nullptr, 0, msg.data(), static_cast<u32>(msg.size()), block.data(), k) != 0 ||
        rsa_primitive(ctx, 0, block.data(), k) != 0) {
        return fail("encryption");
    }
    Bytes plain;
    if (!ossl_ref::decrypt_oaep(key, block, &plain) || plain != msg) {
        return fail("OpenSSL could not decrypt ours");
    }
    Bytes ct = ossl_ref::encrypt_oaep(key, msg);
    Bytes out(k);
    // Goes in as the capacity of the output and comes out as the length of the message, which is
    // then compared as a prefix.
    u32 olen = k;
    if (rsa_primitive(ctx, 1, ct.data(), k) != 0 ||
        rsa_pkcs1_unpad(RSA_PAD_OAEP, 0, nullptr, 0, ct.data(), k, out.data(), &olen) != 0 ||
        Bytes(out.begin(), out.begin() + olen) != msg) {
        return fail("could not decrypt OpenSSL's");
    }
    return true;
}

std::string random_text(size_t n)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The - 1 leaves out the terminating zero of the literal, which would otherwise be drawn
        // now and then.
        s.push_back(chars[g_rng() % (sizeof(chars) - 1)]);
    }
    return s;
}

// A certificate made in process by OpenSSL with random names and serial, signed by the key.
Bytes make_cert(const ossl_ref::RsaKey &subject_key, const ossl_ref::RsaKey &issuer_key, X509_NAME *subject,
                X509_NAME *issuer)
{
    X509 *x = X509_new();
    // Versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), g_rng() >> 1);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // The end date lies up to 2000000000 seconds ahead, about 63 years.
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(g_rng() % 2000000000));
    X509_set_pubkey(x, subject_key.pkey);
    // Comes after all setters, since the signature covers the fields they fill.
    X509_sign(x, issuer_key.pkey, EVP_sha1());
    unsigned char *out = nullptr;
    int n = i2d_X509(x, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    return der;
}

// Builds 1 to 4 entries alternating between CN and O; the caller frees the name.
X509_NAME *random_name(bool pki_server)
{
    X509_NAME *n = X509_NAME_new();
    const int entries = 1 + static_cast<int>(g_rng() % 4);
    for (int i = 0; i < entries; i++) {
        const char *field = i % 2 ? "O" : "CN";
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(random_text(1 + g_rng() % 30).c_str()), -1,
                                   -1, 0);
    }
    if (pki_server) {
        // Up to four random characters on either side of the text satisfy the mode 2 policy, so a
        // refusal in check_x509() has to come from the signature.
        std::string ou = random_text(g_rng() % 5) + "PKI Server" + random_text(g_rng() % 5);
        X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(ou.c_str()), -1, -1,
                                   0);
    }
    return n;
}

bool check_x509(long)
{
    const auto &root = some_key();
    const auto &signer = some_key();
    X509_NAME *rname = random_name(false);
    X509_NAME *sname = random_name(true);
    Bytes rder = make_cert(root, root, rname, rname);
    Bytes sder = make_cert(signer, root, sname, rname);
    const bool corrupt = g_rng() % 2;
    if (corrupt) {
        // Picks one of the last 64 bytes. The signature is the last field and at least 128 bytes
        // long, so the DER still parses and the signature alone is wrong.
        sder[sder.size() - 1 - g_rng() % 64] ^= 0x10;  // inside the signature
    }
    const unsigned char *p = sder.data();
    X509 *sx = d2i_X509(nullptr, &p, static_cast<long>(sder.size()));
    // OpenSSL's verdict on the signature is the reference for the chain result, whichever way it
    // turns out.
    const bool expected = sx != nullptr && X509_verify(sx, root.pkey) == 1;
    X509_CERT_T c;
    bool ok = sx != nullptr && x509_parse(&c, sder.data(), static_cast<u16>(sder.size())) == 0;
    if (ok) {
        const ASN1_INTEGER *serial = X509_get0_serialNumber(sx);
        ok = c.subject_count == X509_NAME_entry_count(sname) && c.issuer_count == X509_NAME_entry_count(rname) &&
             Bytes(c.serial, c.serial + c.serial_length) ==
                 Bytes(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial)) &&
             Bytes(c.modulus, c.modulus + c.modulus_length) ==
                 Bytes(signer.n.begin() + (signer.n[0] == 0), signer.n.end());
        x509_free(&c);
    }
    X509_CHAIN_LINK_T l2 = {static_cast<u16>(sder.size()), sder.data(), 0, nullptr};
    X509_CHAIN_LINK_T l1 = {static_cast<u16>(rder.size()), rder.data(), 1, &l2};
    const int rc = x509_validate_chain(2, &l1);
    X509_free(sx);
    X509_NAME_free(rname);
    X509_NAME_free(sname);
    if (!ok) {
        return fail("parsed fields differ from OpenSSL's");
    }
    // Disagreement in either direction fails: a corrupt signature accepted as well as a good one
    // refused.
    if ((rc == 0) != expected) {
        return fail("chain result " + std::to_string(rc) + " where X509_verify says " + (expected ? "valid" : "invalid"));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long iterations = 100;
    unsigned long seed = 1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s [--iterations N] [--seed S]\n"
                    "Checks the daemon's DER, X.509, RSA and SHA-1 code against OpenSSL on N random inputs.\n",
                    argv[0]);
        return 0;
    }
    // Options are read in pairs of name and value, so the loop stops before a last name without a
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--iterations") == 0) {
            iterations = std::strtol(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            seed = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    // With complete pairs argc is odd; "--seed" alone makes it 2 and ends in the usage text. Text
    // that is not a number gives 0 iterations and is refused here too.
    if (iterations <= 0 || (argc % 2) == 0) {
        std::fprintf(stderr, "usage: %s [--iterations N] [--seed S]\n", argv[0]);
        return 2;
    }
    g_rng.seed(seed);
    struct {
        const char *name;
        std::function<bool(long)> check;
        long divisor;  // the costly checks run a fraction of the iterations
    } primitives[] = {
        {"sha1", check_sha1, 1},     {"rng", check_rng, 1},        {"modexp", check_modexp, 1},
        {"crt", check_crt, 2},       {"pkcs1-v1.5", check_pkcs1, 2}, {"pss", check_pss, 2},
        {"oaep", check_oaep, 2},     {"x509", check_x509, 4},
    };
    int status = 0;
    for (auto &p : primitives) {
        // Rounds up so that each primitive runs at least once: 100 iterations with divisor 4 give
        // 25 cases, and 1 iteration gives (1 + 3) / 4 = 1.
        const long n = (iterations + p.divisor - 1) / p.divisor;
        long i = 0;
        for (; i < n; i++) {
            if (!p.check(i)) {
                break;
            }
        }
        // The loop was left early exactly when i is still below n, so no separate flag is needed.
        if (i < n) {
            std::printf("FAIL %s at iteration %ld: %s\n", p.name, i, g_failure.c_str());
            status = 1;
        } else {
            std::printf("ok %s (%ld cases against OpenSSL)\n", p.name, n);
        }
    }
    return status;
}
