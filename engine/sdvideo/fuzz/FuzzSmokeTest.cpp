// Runs the SD-Video fuzz entry over deterministic mutations of a recorded card's files, so every
// build (not only a clang one) exercises the readers under the sanitizers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// Applies one to six random edits to bytes after the first. Byte 0 is neither edited nor removed,
// since at starts at 1, and cutting to at keeps at least one byte, so the caller may index
// input[0].
Bytes mutate(std::mt19937& rng, Bytes b) {
    // Gives 0 to n - 1; n must not be 0, or n - 1 would wrap to the largest size_t.
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + static_cast<int>(u(6));
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        size_t at = 1 + u(b.size() - 1);
        switch (u(5)) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << u(8)); break;
        case 1: b[at] = static_cast<uint8_t>(u(256)); break;
        case 2: b[at] = 0xFF; break;  // counts and lengths at their largest
        case 3: b.erase(b.begin() + static_cast<long>(at)); break;
        default: b.resize(at); break;
        }
    }
    return b;
}

TEST(SdVideoFuzzSmoke, MutatedCardFiles) {
    uint8_t first = 0;
    LLVMFuzzerTestOneInput(&first, 0);  // builds the entry's card
    std::string card = getenv("TANSY_SDCARD_DIR");
    const char* files[] = {"SD_VIDEO/MGR_INFO/PRG_MGR", "SD_VIDEO/PRG001/PRG001.PGI", "SD_VIDEO/PRG001/MOV001.MOI",
                           "SD_VIDEO/PRG001/MOV001.TOD", "SD_VIDEO/MGR_INFO/MGR_DATA", "SD_VIDEO/PRG001/MOV001.MAI"};
    std::vector<Bytes> seeds;
    for (uint8_t kind = 0; kind < 6; ++kind) {
        std::ifstream in(card + "/" + files[kind], std::ios::binary);
        // The braces make one element holding kind; parentheses would make kind zero bytes
        // instead.
        Bytes s{kind};
        s.insert(s.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A missing or empty card file leaves just the kind byte, so this catches a card that was
        // not recorded properly before any mutation runs.
        ASSERT_GT(s.size(), 1u) << files[kind];
        seeds.push_back(s);
    }
    // The fixed seed repeats the same 150 * 6 = 900 inputs on each run with the same standard
    // library.
    std::mt19937 rng(29);
    for (int round = 0; round < 150; ++round) {
        for (const Bytes& seed : seeds) {
            Bytes input = mutate(rng, seed);
            // The random upper five bits vary the seek, direction and erase or record choices that
            // the entry takes from this byte.
            input[0] = static_cast<uint8_t>(seed[0] | (rng() & 0xF8));
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
}

}  // namespace
