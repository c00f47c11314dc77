// MB/s of carousel sections through the engine's DSM-CC reassembly, zlib inflate and BIOP walk,
// beside zlib's uncompress alone over the same modules and a plain copy pass, in one run. The
// real object carousel is used when the shared test data is present, else a generated one.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/TansyBase.h"
#include "dsmcc/DSMCCSection.h"
#include "os/OSDriver.h"
#include "tsgen/dsmcc.h"

using tsgen::Bytes;

namespace {

// Everything the three benchmarks share. The modules are collected by running Deliver once over
// the sections, so the zlib pass gets the same bytes that the full path inflates.
struct Input {
    std::vector<Bytes> sections;  // DII re-stamped
    uint16_t pid = 0x76A;
    std::vector<Bytes> modules;   // delivered (compressed) modules, for the zlib pass
    // Total size of the sections, used as the byte count in all three benchmarks so that their
    // rates can be compared directly.
    size_t bytes = 0;
};

// The caller owns the result and releases it with free. Buffer keys are set to 0xFFFFFFFF so that
// an unused slot does not carry the key 0 left by calloc.
QZDSMCCManager* NewManager(uint16_t pid)
{
    auto* m = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    m->DSMCCPid = pid;
    for (auto& e : m->ddmBuffering) e.key = 0xFFFFFFFF;
    return m;
}

// Runs every section through the decoder; hands each delivered module to f.
template <typename F>
void Deliver(const Input& in, F f)
{
    // A new manager for each call makes every pass reassemble from nothing instead of finding its
    // modules already done.
    QZDSMCCManager* m = NewManager(in.pid);
    for (const Bytes& s : in.sections) {
        // The length leaves out the last 4 bytes of the section, its CRC_32.
        DSMCCSection* d = DecodeDSMCCSection(s.data(), (uint32_t)s.size() - 4, m, in.pid, 1, 1, 0);
        if (d == nullptr) continue;
        // The module table is filled from the first control message that lists modules. Once entry
        // 0 has a size, later repeats are skipped, so the done marks survive.
        if (d->table_id == 0x3B && d->message != nullptr && m->moduleTable80[0].moduleSize == 0) {
            auto* u = static_cast<UserNetworkMessage*>(d->message);
            m->blockSize80 = u->blockSize;
            uint32_t i = 0;
            // Stops after 255 modules, whatever the length of the list.
            for (DiiModule* mod = u->firstModule; mod != nullptr && i < 255; mod = mod->next, ++i) {
                m->moduleTable80[i].moduleId = mod->moduleId;
                m->moduleTable80[i].moduleSize = mod->moduleSize;
            }
        } else if (d->table_id == 0x3C && d->message != nullptr) {
            DownloadDataBlock* b = static_cast<DownloadDataMessage*>(d->message)->downloadDataBlock;
            if (b != nullptr && b->blockDataByte != nullptr) {
                // The callback runs before the section is cleared, so it has to copy whatever it
                // wants to keep, as TheInput does.
                f(b->blockDataByte, b->dataLength);
                for (auto& e : m->moduleTable80) {
                    if (e.moduleId == b->moduleId) e.done = 1;
                }
            }
        }
        ClearDSMCCSection(d);
    }
    // Must come before free(m), which releases the manager itself but nothing its buffering
    // entries point to.
    DSMCC_ResetDdmBuffering(m, 0, 1);
    free(m);
}

// Built on first use, so whichever benchmark runs first pays for it, outside its timed loop. The
// OS driver is registered here because Deliver already calls into the engine.
const Input& TheInput()
{
    static Input in = [] {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        Input r;
        std::string real = std::string(TANSY_SHARED_TESTDATA) + "/dsmcc/object-carousel/test-203.1.ts";
        if (access(real.c_str(), F_OK) == 0) {
            std::ifstream f(real, std::ios::binary);
            Bytes ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            r.sections = tsgen::dsmcc::liftSections(ts, 0x76A);
        } else {
            tsgen::dsmcc::CarouselJpLayout layout;
            // Grows by 9 bytes at a time until it reaches 700000, ending at 77778 * 9 = 700002
            // bytes of highly compressible text.
            Bytes text;
            while (text.size() < 700000) text.insert(text.end(), {'c', 'a', 'r', 'o', 'u', 's', 'e', 'l', ' '});
            layout.files = {{"big", text}, {"small", Bytes(3000, 'x')}};
            layout.zlib = true;
            layout.events = false;
            layout.bit = false;
            layout.cycles = 1;
            r.pid = layout.pid80;
            r.sections = tsgen::dsmcc::liftSections(tsgen::dsmcc::generateCarouselJp(layout), layout.pid80);
        }
        for (Bytes& s : r.sections) {
            // Restamped before the Deliver call below, so the collected modules come from the same
            // sections that the benchmarks replay.
            if (s[0] == 0x3B) s = tsgen::dsmcc::restampVersion(s, 0);
            r.bytes += s.size();
        }
        Deliver(r, [&](const uint8_t* p, uint32_t n) { r.modules.emplace_back(p, p + n); });
        return r;
    }();
    return in;
}

// Returns the inflated length, or 0 when nothing was inflated: data not starting with the zlib
// header 78 9C, a corrupt stream, or output larger than out.
uint32_t Inflated(const uint8_t* p, uint32_t n, Bytes& out)
{
    if (n < 2 || p[0] != 0x78 || p[1] != 0x9C) return 0;
    // Holds the capacity of out on the way in and the number of bytes produced on the way out.
    uLongf length = out.size();
    return uncompress(out.data(), &length, p, n) == Z_OK ? (uint32_t)length : 0;
}

void BM_ReassembleInflateBiop(benchmark::State& state)
{
    const Input& in = TheInput();
    // Allocated once outside the loop. A module that inflates to more than 2 MiB yields length 0
    // and is not parsed.
    Bytes out(2u << 20);
    size_t objects = 0;
    for (auto _ : state) {
        Deliver(in, [&](const uint8_t* p, uint32_t n) {
            uint32_t length = Inflated(p, n, out);
            BIOPMessage* first = length != 0 ? DecodeBIOP(out.data(), length) : nullptr;
            // Walking the list gives the parse a visible result, which DoNotOptimize keeps alive
            // after the loop.
            for (BIOPMessage* b = first; b != nullptr; b = b->next) ++objects;
            if (first != nullptr) ClearBIOP(first);
        });
    }
    benchmark::DoNotOptimize(objects);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.bytes);
    state.counters["deliveries"] = (double)in.modules.size();
}
BENCHMARK(BM_ReassembleInflateBiop)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompressOnly(benchmark::State& state)
{
    const Input& in = TheInput();
    Bytes out(2u << 20);
    for (auto _ : state) {
        for (const Bytes& m : in.modules) benchmark::DoNotOptimize(Inflated(m.data(), (uint32_t)m.size(), out));
    }
    // Counted over section bytes rather than module bytes, to match the full path.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.bytes);
}
BENCHMARK(BM_ZlibUncompressOnly)->Unit(benchmark::kMillisecond);

void BM_CopyPass(benchmark::State& state)
{
    const Input& in = TheInput();
    Bytes out(64u << 10);
    for (auto _ : state) {
        for (const Bytes& s : in.sections) {
            // The copy is capped at the 64 KiB buffer, and each section overwrites the one before
            // it.
            memcpy(out.data(), s.data(), std::min(s.size(), out.size()));
            // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.bytes);
}
BENCHMARK(BM_CopyPass);

}  // namespace

BENCHMARK_MAIN();
