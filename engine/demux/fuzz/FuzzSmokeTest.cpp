// Runs the fuzz entry over deterministic mutations of generated streams and sections, so every
// build (not only a clang one) exercises it under the sanitizers.
#include <gtest/gtest.h>

#include <random>

#include "tsgen/tsgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using tsgen::Bytes;

namespace {

// Applies one to eight random edits to its own copy, so the caller's seed stays intact for later
// rounds. Every edit leaves byte 0 alone, because the test puts the mode byte there.
Bytes Mutate(std::mt19937& rng, Bytes b)
{
    // Both distribution bounds are inclusive, hence n - 1; n must not be 0, or the bound would
    // wrap. The size check in the loop guarantees that.
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + (int)u(8);
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        switch (u(5)) {
        case 0: b[1 + u(b.size() - 1)] ^= (uint8_t)(1u << u(8)); break;
        case 1: b[1 + u(b.size() - 1)] = (uint8_t)u(256); break;
        case 2: b.erase(b.begin() + 1 + (long)u(b.size() - 1)); break;
        case 3: b.insert(b.begin() + 1 + (long)u(b.size() - 1), (uint8_t)u(256)); break;
        // Keeps between 1 byte and the full size, so the mode byte survives; a cut to 2 bytes or
        // fewer ends the loop early.
        default: b.resize(1 + u(b.size())); break;
        }
    }
    return b;
}

}  // namespace

TEST(FuzzSmoke, MutatedStreamsAndSections)
{
    tsgen::StreamLayout streamLayout;
    streamLayout.cycles = 2;
    streamLayout.services.push_back(tsgen::ServiceLayout{0x0009, 0x1FC9, 0x0111, 0x0112, "Second", "text", 0, {}});
    Bytes stream = tsgen::generateStream(streamLayout);
    std::vector<Bytes> seeds;
    for (uint8_t mode : {0, 2, 4, 6, 40}) {
        Bytes s{mode};
        s.insert(s.end(), stream.begin(), stream.end());
        seeds.push_back(s);
    }
    for (const Bytes& section : {tsgen::nitFor(streamLayout), tsgen::pmtFor(streamLayout.services[0]), tsgen::totFor(streamLayout),
                                 tsgen::eitFor(streamLayout, streamLayout.services[0])[0],
                                 tsgen::bit(1, true, {}, {{1, tsgen::extensionBroadcasterDescriptor(1, 2, {3}, {})}})}) {
        Bytes s{1};
        s.insert(s.end(), section.begin(), section.end());
        seeds.push_back(s);
    }
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(0xF022);
    int runs = 0;
    for (int round = 0; round < 1000; ++round) {
        for (const Bytes& seed : seeds) {
            // Round 0 feeds each seed unmodified.
            Bytes input = round == 0 ? seed : Mutate(rng, seed);
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    // Ten seeds give 10000 runs; this only confirms that the loops finished.
    EXPECT_EQ(runs, 1000 * (int)seeds.size());
}
