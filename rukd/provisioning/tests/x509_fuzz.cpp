// Fuzz target over the DER decoder, the X.509 parser and chain validation. Built as a libFuzzer
// target with Clang (RUKD_LIBFUZZER); otherwise a bounded mutation driver runs it as a test and
// also checks that no mutation of a valid signer certificate validates.
#include "provisioning/der.h"
#include "provisioning/x509.h"
#include "provisioning/x509_roots.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes g_issuing;  // the fixture issuing certificate, for chains with the input as signer
// Result of the latest chain check, kept here because the fuzz entry point returns 0 whatever
// happens. It starts at -1 so that it does not read as success, which is 0.
int g_last_signer_result = -1;

// Validates a chain running from the test root through the issuing certificate to the input as its
// last link. The links live on this stack frame and only point at the certificate bytes. Lengths
// are 16 bits wide, so size must not exceed 0xFFFF.
int validate_as_signer(const uint8_t *data, size_t size)
{
    u16 rlen = 0;
    const u8 *root = x509_root_get(X509_ROOT_TEST, &rlen);
    X509_CHAIN_LINK_T signer = {static_cast<u16>(size), data, 0, nullptr};
    X509_CHAIN_LINK_T issuing = {static_cast<u16>(g_issuing.size()), g_issuing.data(), 0, &signer};
    // When g_issuing was never loaded, as in a libFuzzer build where main is compiled out, the
    // root links straight to the signer.
    X509_CHAIN_LINK_T first = {rlen, root, 1, g_issuing.empty() ? &signer : &issuing};
    return x509_validate_chain(2, &first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The decoders take 16-bit lengths; 65536 bytes would be cut to a length of 0. Returning here
    // leaves g_last_signer_result at its previous value, which main has to allow for.
    if (size > 0xFFFF) {
        return 0;
    }
    const u16 n = static_cast<u16>(size);
    X509_CERT_T c;
    if (x509_parse(&c, data, n) == X509_OK) {
        u16 len = 0;
        // Volatile keeps the compiler from dropping the reads. Touching the last byte of each
        // returned field lets a memory checker notice a pointer or length that leaves the input.
        volatile u8 sink = 0;
        const u8 *p = x509_get_tbs(&c, &len);
        sink ^= len ? p[len - 1] : 0;
        p = x509_get_modulus(&c, &len);
        sink ^= len ? p[len - 1] : 0;
        const X509_ATTR_T *a = x509_get_subject(&c, &len);
        // For the subject, len counts attributes, not bytes.
        for (u16 i = 0; i < len; i++) {
            sink ^= a[i].value_length ? a[i].value[a[i].value_length - 1] : 0;
        }
        (void)sink;
        x509_free(&c);
    }
    X509_DER_T der = {n, data};
    X509_KEY_T key;
    if (x509_get_public_key(&der, &key) == X509_OK) {
        x509_key_release(&key);
    }
    g_last_signer_result = validate_as_signer(data, size);
    // The same input as a chain of one, standing in the root's place.
    X509_CHAIN_LINK_T self = {n, data, 1, nullptr};
    x509_validate_chain(1, &self);
    X509_ATTR_T *attrs = nullptr;
    u16 count = 0;
    if (der_decode_name(data, n, &attrs, &count) == DER_OK) {
        der_free_attributes(attrs, count);
    }
    X509_EXT_T *exts = nullptr;
    if (der_decode_extensions(data, n, &exts, &count) == DER_OK) {
        der_free_extensions(exts, count);
    }
    u16 pos = n;
    der_find(data, &pos, DER_TAG_OID, 8, nullptr);
    return 0;
}

#ifndef RUKD_LIBFUZZER

namespace {

// A file that cannot be opened yields an empty vector, not an error, so main tests the fixtures
// for emptiness.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Mutations that reach the decoder's edges: flipped and replaced bytes, long-form and indefinite
// lengths, cuts, insertions, deletions and duplicated ranges.
void mutate(Bytes &b, std::mt19937_64 &rng)
{
    // One to four mutations are stacked, ending early once a cut or deletion has emptied the
    // buffer, since the modulo below needs a size above zero.
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds && !b.empty(); r++) {
        const size_t i = rng() % b.size();
        switch (rng() % 8) {
        case 0:
            b[i] ^= static_cast<u8>(1u << (rng() % 8));
            break;
        case 1:
            b[i] = static_cast<u8>(rng());
            break;
        case 2: {
            static const u8 lengths[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0xFF, 0x00, 0x7F};
            b[i] = lengths[rng() % sizeof(lengths)];
            break;
        }
        case 3:
            // Keeps the first i bytes; i = 0 empties the input.
            b.resize(i);
            break;
        case 4:
            b.insert(b.begin() + static_cast<long>(i), static_cast<u8>(rng()));
            break;
        case 5:
            b.erase(b.begin() + static_cast<long>(i));
            break;
        case 6: {
            const size_t len = 1 + rng() % 32;
            // Skips the step if the range would pass the end or the result would reach 0xFFFF
            // bytes. With 10 bytes, i = 8 and len = 3, the end would be 11, so nothing changes.
            if (i + len <= b.size() && b.size() + len < 0xFFFF) {
                // Copied out first, because a vector may not insert a range of its own elements.
                Bytes part(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + len));
                b.insert(b.begin() + static_cast<long>(rng() % b.size()), part.begin(), part.end());
            }
            break;
        }
        default:
            b[i] = static_cast<u8>(b[i] + 1);
            break;
        }
    }
}

}  // namespace

// Usage: rukd_provisioning_x509_fuzz [--iterations N] [seed files...]
int main(int argc, char **argv)
{
    long iterations = 3000;
    std::vector<Bytes> seeds;
    const std::string data = std::string(RUKD_PROVISIONING_DIR) + "/tests/data/";
    g_issuing = read_file(data + "test_issuing.der");
    const Bytes signer = read_file(data + "test_signer.der");
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::strtol(argv[++i], nullptr, 10);
        } else {
            seeds.push_back(read_file(argv[i]));
        }
    }
    if (g_issuing.empty() || signer.empty()) {
        std::fprintf(stderr, "fixture certificates missing under %s\n", data.c_str());
        return 1;
    }
    // Baseline check: if the untouched signer were refused too, the refusal of every mutant would
    // prove nothing.
    if (validate_as_signer(signer.data(), signer.size()) != 0) {
        std::fprintf(stderr, "the fixture chain does not validate\n");
        return 1;
    }
    for (u32 which : {X509_ROOT_PRODUCTION, X509_ROOT_TEST}) {
        u16 len = 0;
        const u8 *root = x509_root_get(which, &len);
        seeds.emplace_back(root, root + len);
    }
    seeds.push_back(g_issuing);
    // A fixed seed makes a reported iteration repeatable with the same seed files.
    std::mt19937_64 rng(0x5EED);
    long accepted = 0;
    for (long it = 0; it < iterations; it++) {
        // Half the runs mutate the signer: none of those may validate.
        const bool on_signer = it % 2 == 0;
        // seeds is never empty here, as both roots and the issuing certificate were added above.
        Bytes b = on_signer ? signer : seeds[rng() % seeds.size()];
        mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        // Mutations can cancel out, for example a byte replaced by its own value, so an unchanged
        // signer may validate. The size test excludes inputs the entry point skipped, whose result
        // would be left from an earlier run.
        if (on_signer && b != signer && b.size() <= 0xFFFF && g_last_signer_result == 0) {
            std::fprintf(stderr, "a mutated signer certificate validated (iteration %ld)\n", it);
            return 1;
        }
        // Counts inputs that ended up identical to the fixture signer, not those that validated.
        accepted += b == signer;
    }
    std::printf("ok x509 fuzz: %ld inputs, %ld unchanged\n", iterations, accepted);
    return 0;
}

#endif
