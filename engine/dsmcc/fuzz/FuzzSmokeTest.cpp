// Runs the DSM-CC fuzz entry over deterministic mutations of generated carousel sections, the
// real carousel's sections and hand-built BIOP and descriptor inputs, so every build exercises it
// under the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "tsgen/biop.h"
#include "tsgen/dsmcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using tsgen::Bytes;

namespace {

// Makes one to eight edits: flip a bit, overwrite, erase, insert or cut short. Byte 0 is left
// alone in each case because it selects the mode, so a mutated seed still reaches the decoders it
// was built for. The size test keeps u from being called with 0, where n - 1 would wrap.
Bytes Mutate(std::mt19937& rng, Bytes b)
{
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + (int)u(8);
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

Bytes Records(const std::vector<Bytes>& sections)
{
    // 0x1C & 3 is 0, the record mode, and 0x1C >> 2 is 7, which sets all three accept flags.
    Bytes out{0x1C};  // mode 0, every table taken
    for (const Bytes& s : sections) {
        size_t n = s.size() - 4;  // without the CRC
        // The entry masks this length with 0x0FFF and reads its top bit as the choice of PID
        // 0x151. A section without its CRC has at most 4092 bytes, so an unmutated record keeps
        // that bit clear and goes to 0x150.
        out.push_back((uint8_t)(n >> 8));
        out.push_back((uint8_t)n);
        out.insert(out.end(), s.begin(), s.end() - 4);
    }
    return out;
}

}  // namespace

TEST(DsmccFuzzSmoke, MutatedSectionsModulesAndDescriptors)
{
    std::vector<Bytes> seeds;
    tsgen::dsmcc::CarouselModules m = tsgen::dsmcc::carouselModules(
        {{"a", Bytes(5000, 'a')}, {"b", Bytes(100, 'b')}}, false, 4066, 1, 1);
    std::vector<Bytes> sections{tsgen::dsmcc::dii(m.dii)};
    for (auto& blocks : m.blocks) sections.insert(sections.end(), blocks.begin(), blocks.end());
    tsgen::dsmcc::GeneralEvent e;
    e.eventMsgId = 0xC801;
    e.privateData = tsgen::dsmcc::dpaEmsubi("DMARK", 1, 2, 'T', 'L', "x");
    sections.push_back(tsgen::dsmcc::streamDescriptorSection(1, 1, tsgen::dsmcc::generalEventDescriptor(e)));
    seeds.push_back(Records(sections));
    const std::string real = std::string(TANSY_SHARED_TESTDATA) + "/dsmcc/object-carousel/test-203.1.ts";
    // The seed is optional. All seeds draw on one generator, so later mutations differ between a
    // machine that has the file and one that does not.
    if (access(real.c_str(), F_OK) == 0) {
        std::ifstream f(real, std::ios::binary);
        Bytes ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<Bytes> lifted = tsgen::dsmcc::liftSections(ts, 0x76A);
        if (lifted.size() > 12) lifted.resize(12);
        for (Bytes& s : lifted) {
            if (s[0] == 0x3B) s = tsgen::dsmcc::restampVersion(s, 0);
        }
        seeds.push_back(Records(lifted));
    }
    Bytes loop{0x02};
    Bytes d = tsgen::concat({tsgen::dsmcc::typeDescriptor("t"), tsgen::dsmcc::compressionTypeDescriptor(0, 9),
                             tsgen::dsmcc::generalEventDescriptor(e), tsgen::descriptor(0x04, {2, 'a', 'b', 1, 'c', 'x'}),
                             tsgen::descriptor(0x00, {5, 0, 1, 1, 2, 3, 0xC0, 1, 2})});
    // The list walkers see the whole loop, while the single decoders are handed its start and so
    // work on the first descriptor.
    loop.insert(loop.end(), d.begin(), d.end());
    seeds.push_back(loop);
    Bytes ts{0x03};
    Bytes stream = tsgen::dsmcc::generateCarouselJp(tsgen::dsmcc::CarouselJpLayout{});
    ts.insert(ts.end(), stream.begin(), stream.begin() + std::min<size_t>(stream.size(), 188 * 60));
    seeds.push_back(ts);

    // The Brazilian modes: an AIT section, and a module of a small tree with an evil name.
    tsgen::biop::CarouselBrLayout br;
    Bytes ait{0xF0};
    Bytes aitSection = tsgen::biop::aitFor(br, Bytes{'a', '/', 'b'});
    ait.insert(ait.end(), aitSection.begin(), aitSection.end());
    // The entry computes a fresh CRC before it calls the AIT callback, so mutated sections still
    // arrive with a matching one.
    seeds.push_back(ait);
    tsgen::biop::Tree tree;
    tree.objects.resize(4);
    tree.objects[0].kind = "srg";
    tree.objects[0].key = 1;
    auto object = [&](size_t i, const char* name, const char* kind, int parent) {
        tree.objects[i].name = name;
        tree.objects[i].kind = kind;
        tree.objects[i].parent = parent;
        tree.objects[i].key = (uint32_t)i + 1;
    };
    object(1, "d", "dir", 0);
    object(2, "..", "fil", 1);
    object(3, "f", "fil", 0);
    tree.objects[2].idOverride = Bytes{'.', '.', 0};
    tree.objects[2].content = Bytes(100, 'x');
    tree.objects[3].content = Bytes(50, 'y');
    tsgen::biop::Modules modules = tsgen::biop::packTree(&tree, br);
    Bytes walk{0xF1};
    walk.insert(walk.end(), modules.data[0].begin(), modules.data[0].end());
    seeds.push_back(walk);

    // A fixed seed makes the inputs repeatable with a given standard library;
    // uniform_int_distribution may map the same generator values differently in another.
    std::mt19937 rng(0xD5CC);
    for (int round = 0; round < 300; ++round) {
        for (const Bytes& seed : seeds) {
            // Round 0 runs the seeds unchanged. Nothing is asserted here: a failure shows as a
            // sanitizer report or as the abort in CheckOutsideEmpty.
            Bytes input = round == 0 ? seed : Mutate(rng, seed);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
    }
}
