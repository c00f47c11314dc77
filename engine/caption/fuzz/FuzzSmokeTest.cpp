// Runs the caption fuzz entry over deterministic mutations of the real samples and generated
// payloads, records and texts, so every build (not only a clang one) exercises it under the
// sanitizers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "tsgen/tsgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using tsgen::Bytes;

namespace {

// Makes one to eight random edits but never touches byte 0, so a mutated seed keeps the path it
// was written for. It stops early once two or fewer bytes remain.
Bytes Mutate(std::mt19937& rng, Bytes b)
{
    // Gives 0 to n - 1, so n must not be 0; the loop's size check ensures that for the calls
    // below.
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + (int)u(8);
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        switch (u(5)) {
        case 0: b[1 + u(b.size() - 1)] ^= (uint8_t)(1u << u(8)); break;
        case 1: b[1 + u(b.size() - 1)] = (uint8_t)u(256); break;
        case 2: b.erase(b.begin() + 1 + (long)u(b.size() - 1)); break;
        case 3: b.insert(b.begin() + 1 + (long)u(b.size() - 1), (uint8_t)u(256)); break;
        // The new size is between 1 and the current one, so this only cuts and always keeps the
        // first byte.
        default: b.resize(1 + u(b.size())); break;
        }
    }
    return b;
}

// A file that cannot be opened gives an empty result, which the test leaves out, so it still runs
// on the generated payloads.
Bytes Sample(const char* name)
{
    std::ifstream f(std::string(TANSY_SHARED_TESTDATA) + "/captions/libaribcaption/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(CaptionFuzzSmoke, MutatedPayloadsRecordsAndTexts)
{
    std::vector<Bytes> payloads;
    for (const char* name : {"sample_data_1.bin", "sample_data_drcs_1.bin", "sample_data_latin_1.bin"}) {
        Bytes s = Sample(name);
        if (!s.empty()) payloads.push_back(s);
    }
    Bytes drcs{1, 0x41, 0x21, 1, 0x01, 0, 16, 18};
    // The 36 bytes match the 16 and 18 above: 16 * 18 = 288 bits.
    drcs.insert(drcs.end(), 36, 0x5A);
    payloads.push_back(tsgen::captionPayload(tsgen::captionGroup(
        0x01, tsgen::captionStatement({tsgen::captionDataUnit(0x30, drcs),
                                       tsgen::captionDataUnit(0x20, {0x1B, 0x28, 0x20, 0x41, 0x21, 0x0E, 0x41})}))));
    payloads.push_back(tsgen::captionPayload(tsgen::captionGroup(0x00, tsgen::captionManagement({{}}))));
    std::vector<Bytes> seeds;
    for (const Bytes& p : payloads) {
        // All three values take the PES path: plain, with region 1, and with language 1.
        for (uint8_t mode : {0x00, 0x10, 0x20}) {
            Bytes s{mode};
            s.insert(s.end(), p.begin(), p.end());
            seeds.push_back(s);
        }
    }
    Bytes record{0x01, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0x21, 0x41, 1, 1, 0xAA, 0xBB, 0x1B, 0x28, 0x20,
                 0x41, 0x21, 0x9D, 0x20, 0x45, 0x30, 0x21};
    seeds.push_back(record);
    for (uint8_t mode : {2, 3, 4, 5}) {
        seeds.push_back({mode, 0x30, 0x21, 0x0E, 0x41, 0x1B, 0x24, 0x2A, 0x3B, 0x1B, 0x7D, 0xFD, 0xFA, 0x01, 0x21, 0xE3});
    }
    Bytes drcsSeed{6};
    drcsSeed.insert(drcsSeed.end(), drcs.begin(), drcs.end());
    seeds.push_back(drcsSeed);
    // The fixed seed lets a failing run be repeated with the same generator.
    std::mt19937 rng(0xCA23);
    int runs = 0;
    for (int round = 0; round < 600; ++round) {
        for (const Bytes& seed : seeds) {
            // The first round passes the seeds unchanged. Later rounds mutate the original seed
            // again, so edits do not pile up from round to round.
            Bytes input = round == 0 ? seed : Mutate(rng, seed);
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    // Only confirms that the loops ran through; faults in the caption code show up as a crash or
    // sanitizer report.
    EXPECT_EQ(600 * (int)seeds.size(), runs);
}
