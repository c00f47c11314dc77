// One-IMEI store steps per second through datablock validation, beside OpenSSL doing the same four
// verifications (issuing certificate, signer certificate, response signature, datablock signature)
// and the CRC in the same run. The response is signed once by rukd-signer; a fixed entropy source
// gives every request the same nonce, so the one response answers each of them.
#include <benchmark/benchmark.h>
#include <devio/devio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "provisioning/dbval.h"
#include "provisioning/rng_test_hook.h"
#include "rukd_sims.h"
#include "sec_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * 13 + 5 cut to eight bits: 5, 18, 31, and at i = 20 the sum 265 becomes 9.
int fixedEntropy(u8* out, u32 n) {
    for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(i * 13 + 5);
    return 0;
}

// Prepares the simulated device and the one signed response that both benchmarks share. The order
// counts: root, device and entropy source are in place before the request is made, so the signer
// answers the same nonce that later requests carry. A failed step aborts, as there is no benchmark
// state here to report it to.
struct Setup {
    std::string root;
    std::shared_ptr<rukdsim::SecSim> sec = std::make_shared<rukdsim::SecSim>();
    Bytes response;
    Setup() {
        char tmpl[] = "/tmp/rukd-dbval-bench-XXXXXX";
        root = mkdtemp(tmpl);
        devio_set_root(root.c_str());
        setenv("TANSY_LOG_LEVEL", "E", 1);
        sec->setUid(rukdsim::fromHex("00112233445566778899aabbccddeeff"));
        sec->setWord(4, 1u << 14);  // production
        devio::registerDevice("/dev/sec", sec);
        rng_set_entropy_source(fixedEntropy);
        u32 n = DBVAL_IMEI_REQ_BUFFER_SIZE;
        Bytes req(n);
        if (dbval_provision_req(DBVAL_TYPE_IMEI, req.data(), &n) != DBVAL_ERR_NONE) abort();
        std::string out = root + "/rsp.bin";
        std::string cmd = std::string(RUKD_SIGNER_PATH) + " imei --chain production --request " +
                          rukdsim::toHex(req.data(), req.size()) + " --out " + out;
        if (system(cmd.c_str()) != 0) abort();
        std::ifstream in(out, std::ios::binary);
        response.assign(std::istreambuf_iterator<char>(in), {});
        // The OpenSSL benchmark's fixed offsets rest on this size. They divide the response into
        // 154 bytes, a 68-byte datablock, its 128-byte signature, the 128-byte response signature
        // at 350, and 2408 bytes from 478 holding two 1202-byte certificate slots and the CRC.
        if (response.size() != 2886) abort();
    }
    ~Setup() {
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_DbvalStoreStep(benchmark::State& state) {
    Setup& s = setup();
    Bytes work;
    for (auto _ : state) {
        // The request and the copy of the response are made off the clock. The store receives a
        // writable buffer and length, so each pass starts from a fresh copy instead of whatever
        // the previous call left.
        state.PauseTiming();
        u32 n = DBVAL_IMEI_REQ_BUFFER_SIZE;
        Bytes req(n);
        dbval_provision_req(DBVAL_TYPE_IMEI, req.data(), &n);
        work = s.response;
        state.ResumeTiming();
        u32 len = static_cast<u32>(work.size());
        u8 stage = 0;
        if (dbval_provision_store(work.data(), &len, &stage) != DBVAL_ERR_NONE) state.SkipWithError("store failed");
    }
}
BENCHMARK(BM_DbvalStoreStep)->Unit(benchmark::kMicrosecond);

// Borrows the key and frees only its own context, on success and failure alike. Verification runs
// only if initialisation succeeded.
bool verifySha1(EVP_PKEY* key, const uint8_t* data, size_t n, const uint8_t* sig, size_t sigLength) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, sigLength, data, n) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// d2i_X509 advances the pointer it is given, so it gets a local one. The caller owns the result,
// which is null when the bytes do not parse.
X509* parse(const uint8_t* der, size_t n) {
    const unsigned char* p = der;
    return d2i_X509(nullptr, &p, static_cast<long>(n));
}

void BM_OpenSslSameChecks(benchmark::State& state) {
    Setup& s = setup();
    const Bytes& r = s.response;
    const uint8_t* area = r.data() + r.size() - 2408;
    FILE* f = fopen(RUKD_PRODUCTION_ROOT, "rb");
    if (!f) return state.SkipWithError("no root");
    // Read once, outside the loop, so file access is not timed; the buffer is then cut to the
    // bytes actually read.
    Bytes rootDer(4096);
    rootDer.resize(fread(rootDer.data(), 1, rootDer.size(), f));
    fclose(f);
    for (auto _ : state) {
        // The CRC covers everything but the last four bytes, which hold it big-endian: 12 34 56 78
        // is compared as 0x12345678.
        bool ok = crc32(0L, r.data(), static_cast<uInt>(r.size() - 4)) ==
                  (static_cast<uLong>(r[r.size() - 4]) << 24 | static_cast<uLong>(r[r.size() - 3]) << 16 |
                   static_cast<uLong>(r[r.size() - 2]) << 8 | r[r.size() - 1]);
        X509* root = parse(rootDer.data(), rootDer.size());
        // Each slot starts with a two-byte big-endian length, then the DER bytes: 03 84 means 900.
        // The signer's slot comes first, the issuing certificate's at 1202.
        X509* issuing = parse(area + 1204, static_cast<size_t>(area[1202] << 8 | area[1203]));
        X509* signer = parse(area + 2, static_cast<size_t>(area[0] << 8 | area[1]));
        // These keys are borrowed from their certificates, so the certificates may be freed only
        // after the last check below.
        EVP_PKEY* rootKey = X509_get0_pubkey(root);
        EVP_PKEY* issuingKey = X509_get0_pubkey(issuing);
        EVP_PKEY* signerKey = X509_get0_pubkey(signer);
        // Follows the chain from the root to the issuing certificate to the signer. X509_verify
        // checks the signature alone, not validity dates or names.
        ok = ok && X509_verify(issuing, rootKey) == 1 && X509_verify(signer, issuingKey) == 1;
        // The response signature covers the first 2886 - 2536 = 350 bytes, including the datablock
        // and its own signature.
        ok = ok && verifySha1(signerKey, r.data(), r.size() - 2536, r.data() + r.size() - 2536, 128);
        ok = ok && verifySha1(signerKey, r.data() + 154, 68, r.data() + 154 + 68, 128);
        X509_free(root);
        X509_free(issuing);
        X509_free(signer);
        if (!ok) state.SkipWithError("OpenSSL check failed");
    }
}
BENCHMARK(BM_OpenSslSameChecks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
