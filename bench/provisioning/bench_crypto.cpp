// The provisioning crypto toolkit beside OpenSSL in the same run: SHA-1 throughput, RSA
// verifications per second (the daemon's use) and modular exponentiation at 1024 and 2048 bits.
#include "provisioning/bn.h"
#include "provisioning/rsa.h"
#include "provisioning/sha1.h"

#include "ossl_ref.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <memory>

using ossl_ref::Bytes;

namespace {

// Runs the toolkit's SHA-1, RSA verification and modular exponentiation on the same inputs as
// OpenSSL, so that the figures of a pair can be set against each other. Keys are made once per
// size and shared by the benchmarks of that size; message, signature and operands are prepared
// before the timed loops. Paired functions seed their generators alike, which gives both sides the
// same bytes. The CRT exponentiation has no OpenSSL partner and reads best beside ModExp_Ours at
// the same key size.
const ossl_ref::RsaKey &key_of(unsigned bits)
{
    static std::map<unsigned, std::unique_ptr<ossl_ref::RsaKey>> keys;
    auto &k = keys[bits];
    // operator[] leaves an empty pointer for a size not seen before, so the key is generated on
    // the first request only. The map is static, so the returned reference stays valid for later
    // calls.
    if (!k) {
        k = std::make_unique<ossl_ref::RsaKey>();
        ossl_ref::make_rsa_key(bits, 65537, k.get());
    }
    return *k;
}

void Sha1_Ours(benchmark::State &state)
{
    // The fixed seed matches the one in Sha1_OpenSsl, so both hash the same data.
    std::mt19937_64 rng(1);
    Bytes data = ossl_ref::random_bytes(rng, static_cast<size_t>(state.range(0)));
    u8 out[20];
    for (auto _ : state) {
        sha1_digest(data.data(), static_cast<u32>(data.size()), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha1_OpenSsl(benchmark::State &state)
{
    std::mt19937_64 rng(1);
    Bytes data = ossl_ref::random_bytes(rng, static_cast<size_t>(state.range(0)));
    u8 out[20];
    unsigned int len = 0;
    for (auto _ : state) {
        // The one-shot call sets up and finishes a digest each time, as sha1_digest does with its
        // single call.
        EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One verification as the daemon makes it: init, key, one call over the signed bytes.
void RsaVerify_Ours(benchmark::State &state)
{
    const auto &key = key_of(static_cast<unsigned>(state.range(0)));
    Bytes msg(176, 0x5A);
    // Signed once, outside the loop, by the reference helper; the toolkit only verifies, so a
    // signature it did not make itself is what it has to accept.
    Bytes sig = ossl_ref::sign_pkcs1(key, msg);
    for (auto _ : state) {
        RSA_CTX_T ctx;
        // The context is set up anew in each iteration because the daemon's cost includes it. The
        // size is passed in bits: a modulus of 128 bytes gives 1024.
        rsa_init(0, CRYPTO_ALG_SHA1, 0, static_cast<u32>(8 * key.n.size()), 0, &ctx);
        rsa_set_key(&ctx, key.n.data(), key.e.data(), static_cast<u32>(key.e.size()), nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
        // Passed by address, so it is set again before every call and no iteration depends on what
        // the one before left in it.
        u32 len = static_cast<u32>(sig.size());
        int rc = rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, msg.data(), static_cast<u32>(msg.size()), sig.data(),
                                 &len, 1);
        // A failed verification may return early and look fast, so it ends the run as an error
        // instead of giving a figure.
        if (rc != 0) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void RsaVerify_OpenSsl(benchmark::State &state)
{
    const auto &key = key_of(static_cast<unsigned>(state.range(0)));
    Bytes msg(176, 0x5A);
    Bytes sig = ossl_ref::sign_pkcs1(key, msg);
    for (auto _ : state) {
        if (!ossl_ref::verify_pkcs1(key, msg, sig)) {
            state.SkipWithError("verification failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Full-length exponent: the 4-bit window path, as a private operation without CRT would use.
void ModExp_Ours(benchmark::State &state)
{
    const auto &key = key_of(static_cast<unsigned>(state.range(0)));
    std::mt19937_64 rng(2);
    // The base is drawn below the modulus, so it is already reduced and fits in the modulus
    // length.
    Bytes base = ossl_ref::random_below(rng, key.n);
    Bytes out(key.n.size());
    for (auto _ : state) {
        // This call takes and fills byte buffers, so any conversion to and from its number format
        // is timed.
        bn_modexp(base.data(), key.n.data(), static_cast<u32>(key.n.size()), key.d.data(),
                  static_cast<u32>(key.d.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void ModExp_OpenSsl(benchmark::State &state)
{
    const auto &key = key_of(static_cast<unsigned>(state.range(0)));
    std::mt19937_64 rng(2);
    Bytes base = ossl_ref::random_below(rng, key.n);
    // The conversion from big-endian bytes happens here, before the loop, so BN_mod_exp is timed
    // on ready numbers and its result stays a BIGNUM.
    BIGNUM *b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
    BIGNUM *d = BN_bin2bn(key.d.data(), static_cast<int>(key.d.size()), nullptr);
    BIGNUM *n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
    BIGNUM *r = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    for (auto _ : state) {
        BN_mod_exp(r, b, d, n, ctx);
        benchmark::DoNotOptimize(r);
    }
    BN_free(b);
    BN_free(d);
    BN_free(n);
    BN_free(r);
    BN_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void Crt_Ours(benchmark::State &state)
{
    const auto &key = key_of(static_cast<unsigned>(state.range(0)));
    std::mt19937_64 rng(3);
    Bytes c = ossl_ref::random_below(rng, key.n);
    Bytes out(key.n.size());
    for (auto _ : state) {
        // Takes the primes, the two reduced exponents and qinv in place of d. The result is as
        // long as the modulus, which is why out has the size of n.
        bn_modexp_crt(c.data(), static_cast<u32>(key.n.size()), key.p.data(), key.q.data(), key.dp.data(),
                      key.dq.data(), key.qinv.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// SHA-1 pads with at least 9 bytes to blocks of 64: 64 bytes take 2 blocks and 2404 take 38, so
// the short input shows the cost per call and the 1 MiB one the bulk rate.
BENCHMARK(Sha1_Ours)->Arg(64)->Arg(2404)->Arg(1 << 20);
BENCHMARK(Sha1_OpenSsl)->Arg(64)->Arg(2404)->Arg(1 << 20);
BENCHMARK(RsaVerify_Ours)->Arg(1024)->Arg(2048);
BENCHMARK(RsaVerify_OpenSsl)->Arg(1024)->Arg(2048);
BENCHMARK(ModExp_Ours)->Arg(1024)->Arg(2048);
BENCHMARK(ModExp_OpenSsl)->Arg(1024)->Arg(2048);
BENCHMARK(Crt_Ours)->Arg(1024)->Arg(2048);

BENCHMARK_MAIN();
