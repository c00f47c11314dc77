// Runs the services fuzz entry over deterministic mutations of generated NIT, PMT, EIT and TOT
// sections and the real capture's, so every build exercises it under the sanitizers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "tsgen/tsgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using tsgen::Bytes;

namespace {

// Each edit picks an index from 1 up, so byte 0, the mode byte, survives and a mutated seed still
// reaches its own table and region. The loop stops at two bytes, which keeps every range passed to
// u at one or more; u(0) would wrap n - 1. The final resize can cut the input down to the mode
// byte alone, an empty section.
Bytes Mutate(std::mt19937& rng, Bytes b)
{
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + (int)u(6);
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        switch (u(5)) {
        case 0: b[1 + u(b.size() - 1)] ^= (uint8_t)(1u << u(8)); break;
        case 1: b[1 + u(b.size() - 1)] = (uint8_t)u(256); break;
        case 2: b.erase(b.begin() + 1 + (long)u(b.size() - 1)); break;
        case 3: b.insert(b.begin() + 1 + (long)u(b.size() - 1), (uint8_t)u(256)); break;
        default: b.resize(1 + u(b.size())); break;
        }
    }
    return b;
}

Bytes Seed(uint8_t mode, const Bytes& section)
{
    Bytes b{mode};
    b.insert(b.end(), section.begin(), section.end());
    return b;
}

}  // namespace

TEST(ServicesFuzzSmoke, MutatedTables)
{
    using namespace tsgen;
    TransmissionTypeLayout tt;
    tt.serviceIds = {0x0400, 0x0401, 0x0402};
    Bytes nitSection = nit(0x0100, networkNameDescriptor("NET"),
                           {{0x0200, 0x0100, concat({tsInformationDescriptor(3, "ABC", {tt}),
                                                     partialReceptionDescriptor({0x0400, 0x0401, 0x0402})})}});
    Bytes pmtSection = pmt(0x0400, 0x0111, {},
                           {{0x1B, 0x0111, streamIdentifierDescriptor(0x81)}, {0x0F, 0x0115, streamIdentifierDescriptor(0x11)},
                            {0x0F, 0x0116, streamIdentifierDescriptor(0x10)}, {0x11, 0x0117, {}},
                            {0x06, 0x0118, streamIdentifierDescriptor(0x87)}, {0x0D, 0x0119, {}}});
    EventLayout e;
    e.eventId = 1;
    e.descriptors = concat({shortEventDescriptor("jpn", "Name", "Text"), contentDescriptorNibbles({{1, 2, 3, 4}}),
                            parentalRatingDescriptor({{"BRA", 4}, {"JPN", 2}})});
    Bytes eitSection = eit(0x4E, 0x0400, 0x0200, 0x0100, 0, 1, {e, e}, 3);
    LocalTimeOffsetLayout lto;
    lto.regionId = 3;
    lto.offsetHour = 0;
    lto.nextHour = 1;
    // Half an hour after the 23:30 table time, and on a leap day.
    lto.timeOfChange = {2016, 2, 29, 0, 0, 0};
    Bytes totSection = tot({2016, 2, 28, 23, 30, 0}, localTimeOffsetDescriptor({lto}));
    std::vector<Bytes> seeds;
    // The region value is bit 2 of the mode byte: 0x81 | 4 gives 0x85, a PMT for Brazil with its
    // CRC made right after mutation.
    for (uint8_t region : {0, 4}) {
        seeds.push_back(Seed(0x80 | region, nitSection));
        seeds.push_back(Seed(0x81 | region, pmtSection));
        seeds.push_back(Seed(0x82 | region, eitSection));
        seeds.push_back(Seed(0x83 | region, totSection));
        seeds.push_back(Seed(0x01 | region, pmtSection));  // CRC left as mutated
    }
    const std::string real = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    // If the capture can't be opened, the buffer stays empty and just the ten generated seeds run.
    std::ifstream f(real, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t pos = 0; pos + 3 <= all.size();) {
        // The length field counts the bytes after the three-byte header: B0 25 gives 3 + 0x025 =
        // 40 bytes. The size is at least 3, so pos moves on even over zero bytes.
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        // A section cut off by the end of the capture ends the walk.
        if (pos + size > all.size()) break;
        Bytes s(all.begin() + (long)pos, all.begin() + (long)(pos + size));
        uint8_t t = s[0];
        if (t == 0x40) seeds.push_back(Seed(0x84, s));
        if (t == 0x02) seeds.push_back(Seed(0x85, s));
        if (t == 0x4E) seeds.push_back(Seed(0x86, s));
        pos += size;
    }
    // One fixed-seed generator serves all seeds in turn, so adding or reordering seeds changes the
    // mutations of those that follow.
    std::mt19937 rng(0x5E41);
    for (int round = 0; round < 60; ++round) {
        for (const Bytes& seed : seeds) {
            // Round 0 passes the seeds unmutated; the other 59 rounds each mutate the original
            // seed afresh, so edits don't pile up.
            Bytes input = round == 0 ? seed : Mutate(rng, seed);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
}
