// Sections to a complete directory tree through the Brazilian object carousel (the engine's
// demultiplexer, reassembly, inflate, BIOP walk and confined all-or-nothing writes), for the real
// carousel and generated ones of 300 and 10,000 files, beside writing the same files with plain
// write(2); each engine run reports its ratio to the plain writes as x_plain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCManager.h"
#include "os/OSDriver.h"
#include "tsgen/biop.h"

using tsgen::Bytes;

namespace {

// Set by the CarouselCompleted callback that Engine() registers and cleared before each timed run.
// The feed loop in RunEngine stops as soon as it turns true, and a run that leaves it false is
// reported as an error.
bool g_completed = false;

// An empty ts means the test data could not be read, and both runners then skip with an error.
// Paths in files are relative to the root of the tree.
struct Carousel {
    Bytes ts;
    std::vector<std::pair<std::string, Bytes>> files;  // what the tree holds
    // Sum of the file contents, not the size of ts, so the engine and plain-write runs report
    // throughput over the same amount.
    size_t bytes = 0;
};

// The static initialiser runs the setup once per process, however many benchmarks call this. The
// module table, interface and data link are static too, so the addresses handed to the engine stay
// valid after the lambda returns.
void Engine()
{
    static bool once = [] {
        unsetenv("TANSY_LOG_LEVEL");
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        static TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        static InteractiveInterface ii = {};
        // A lambda without captures converts to a plain function pointer, which is why the result
        // goes to a global flag.
        ii.CarouselCompleted = [](const char*, uint32_t) { g_completed = true; };
        TansyBase_Initialize(nullptr, nullptr, nullptr, &ii);
        static DataLink link = {};
        // Answers 1 without touching a tuner, since the stream is fed from memory.
        link.SetFrequency = [](uint32_t, uint32_t, uint32_t) { return 1; };
        TansyBase_SetDataLink(&link);
        TansyBase_SetRegion(1);
        // RunEngine passes the same 479143 with every chunk, so change the two together.
        TansyBase_SetFrequency(479143, 6000, 0);
        return true;
    }();
    (void)once;
}

// A file that cannot be opened gives an empty result rather than an error; Real() relies on this
// to detect absent test data.
Bytes ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Wraps the recorded carousel's sections in a freshly built PAT, PMT and AIT, so the engine can
// find the carousel from the start of the stream. Built on the first call and then shared.
const Carousel& Real()
{
    static Carousel c = [] {
        Carousel out;
        const std::string dir = std::string(TANSY_SHARED_TESTDATA) + "/dsmcc/object-carousel/";
        Bytes ts = ReadAll(dir + "test-203.1.ts");
        if (ts.empty()) return out;
        tsgen::biop::CarouselBrLayout layout;
        layout.carouselPid = 0x076A;
        tsgen::Packetiser p;
        // Programme number 0 points to the network PID, 0x0010; the second entry leads to the PMT
        // that announces the carousel.
        p.section(0, tsgen::pat(0x7FE1, {{0x0000, 0x0010}, {layout.programNumber, layout.pmtPid}}));
        p.section(layout.pmtPid, tsgen::biop::pmtBr(layout));
        p.section(layout.aitPid, tsgen::biop::aitFor(layout, Bytes{'i', 'n', 'd', 'e', 'x', '.', 'h', 't', 'm', 'l'}));
        // Only sections with table id 0x3B, the DSM-CC control messages, have their version set to
        // 0; the data blocks pass through unchanged.
        for (const Bytes& s : tsgen::dsmcc::liftSections(ts, 0x076A))
            p.section(0x076A, s[0] == 0x3B ? tsgen::dsmcc::restampVersion(s, 0) : s);
        p.padTo(30);
        out.ts = p.take();
        // This list feeds PlainWrite and the byte total and is not compared with the engine's
        // output, so for deja.ttf only the length, 756072, matters.
        out.files = {{"deja.ttf", Bytes(756072, 'd')},
                     {"index.html", ReadAll(dir + "test-203.1.file.index.html")},
                     {"rj45.gif", ReadAll(dir + "test-203.1.file.rj45.gif")}};
        for (auto& f : out.files) out.bytes += f.second.size();
        return out;
    }();
    return c;
}

// dirs directories of files files each under the gateway (size bytes and up), zlib modules.
Carousel MakeGenerated(int dirs, int files, size_t size)
{
    Carousel out;
    tsgen::biop::Tree t;
    // Object 0 is the gateway, with key 1. Every later object's key is its index plus one, which
    // keeps keys unique.
    t.objects.resize(1);
    t.objects[0].kind = "srg";
    t.objects[0].key = 1;
    for (int d = 0; d < dirs; ++d) {
        tsgen::biop::Object dir;
        dir.name = "d" + std::to_string(d);
        dir.path = dir.name;
        dir.kind = "dir";
        dir.parent = 0;
        // Before push_back, size() is the index the object is about to get: the first directory
        // lands at index 1 with key 2, and its first file at index 2 with key 3.
        dir.key = (uint32_t)t.objects.size() + 1;
        t.objects.push_back(dir);
        // The parent is kept as an index, because a pointer into the vector would dangle once
        // push_back reallocates.
        const int parent = (int)t.objects.size() - 1;
        for (int f = 0; f < files; ++f) {
            tsgen::biop::Object o;
            o.name = "f" + std::to_string(f) + ".txt";
            o.path = dir.name + "/" + o.name;
            o.kind = "fil";
            o.parent = parent;
            o.key = (uint32_t)t.objects.size() + 1;
            // Lengths repeat every 30 files and fill letters every 26. With size 2000, they run
            // from 2000 to 2000 + 37 * 29 = 3073 bytes.
            o.content.assign(size + 37 * (f % 30), (uint8_t)('a' + f % 26));
            out.files.push_back({o.path, o.content});
            out.bytes += o.content.size();
            t.objects.push_back(o);
        }
    }
    tsgen::biop::CarouselBrLayout layout;
    layout.initialClass = "d0/f0.txt";
    layout.cycles = 2;  // the download takes the module table from the second DII
    layout.zlib = true;
    out.ts = tsgen::biop::generateCarouselBr(t, layout);
    return out;
}

const Carousel& Generated()
{
    // 10 directories of 30 files make 300 files and 760,950 bytes in total.
    static Carousel c = MakeGenerated(10, 30, 2000);
    return c;
}

const Carousel& Generated10k()
{
    // 100 directories of 100 files, 100 to 1173 bytes each, make 5,995,000 bytes in total.
    static Carousel c = MakeGenerated(100, 100, 100);
    return c;
}

// mkdtemp overwrites the six X characters in place, so the template has to be a writable array and
// not a string literal.
std::string TempDir()
{
    char tmpl[] = "/tmp/bench-brazil-XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void Remove(const std::string& dir)
{
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// Seconds to write the carousel's files with open, write and close, their directories made with
// mkdir; false when a write fails.
bool PlainWrite(const Carousel& c, double* seconds)
{
    std::string base = TempDir();
    // The temporary directory is made before the clock starts and removed after it stops, so
    // neither counts towards the result.
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (const auto& f : c.files) {
        std::string path = base + "/" + f.first;
        size_t slash = f.first.rfind('/');
        // Called for every file with the result ignored, as the directory already exists after its
        // first file. It creates one level only, which is as deep as the trees here go.
        if (slash != std::string::npos) mkdir((base + "/" + f.first.substr(0, slash)).c_str(), 0777);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // A short write counts as a failure. After the first failure, the remaining files are
        // still opened and closed but no longer written.
        ok = ok && fd >= 0 && write(fd, f.second.data(), f.second.size()) == (ssize_t)f.second.size();
        if (fd >= 0) close(fd);
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Remove(base);
    return ok;
}

// The carousel to a tree; x_plain is its time over plain writes of the same files (the median of
// a few runs made after the timed ones).
void RunEngine(benchmark::State& state, const Carousel& c)
{
    if (c.ts.empty()) {
        state.SkipWithError("shared test data not present");
        return;
    }
    Engine();
    auto* m = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    double engineSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string base = TempDir();
        // Each iteration starts from a zeroed manager. The reassembly buffers of the previous one
        // were freed at the end of its pass, before this wipes the pointers to them.
        memset(m, 0, sizeof(*m));
        m->pmtPid = 0x1FC8;
        g_completed = false;
        state.ResumeTiming();
        // A second clock over the same span as the resumed timer, because x_plain needs the
        // elapsed seconds as a number.
        auto start = std::chrono::steady_clock::now();
        DSMCC_StartVersionCheck(m, base.c_str(), (uint32_t)base.size());
        // Feeds 40 packets, 7520 bytes, per call; the last call takes what remains. A stream of
        // 100 packets goes in as 40, 40 and 20 unless completion ends the loop earlier.
        for (size_t at = 0; at < c.ts.size() && !g_completed; at += 188 * 40) {
            size_t n = std::min<size_t>(188 * 40, c.ts.size() - at);
            Mpeg2System_ProcessData(TansyBase_GetMpeg2SystemManager(), c.ts.data() + at, (uint32_t)n, 479143, 0);
        }
        DSMCC_StopVersionCheck(m);
        engineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // Slots that were never filled hold null from the memset, which free accepts.
        for (auto& e : m->ddmBuffering) free(e.buffer);
        Remove(base);
        // Checked after the cleanup, so leaving the loop here strands neither the directory nor
        // the buffers; m is freed below.
        if (!g_completed) {
            state.SkipWithError("carousel not complete");
            break;
        }
        state.ResumeTiming();
    }
    free(m);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.bytes);
    std::vector<double> plain;
    for (int i = 0; i < 5; ++i) {
        double t = 0;
        if (!PlainWrite(c, &t)) {
            state.SkipWithError("plain write failed");
            return;
        }
        plain.push_back(t);
    }
    // With five sorted samples, index 2 is the median, so one slow disk write does not shift the
    // ratio.
    std::sort(plain.begin(), plain.end());
    if (state.iterations() > 0 && plain[2] > 0) {
        state.counters["plain_ms"] = plain[2] * 1000;
        // Mean engine time per iteration over the median plain time: 60 ms in 3 iterations against
        // a 5 ms median gives 60 / 3 / 5 = 4.
        state.counters["x_plain"] = engineSeconds / (double)state.iterations() / plain[2];
    }
}

// The same files with open, write and close, their directories made with mkdir.
void RunPlain(benchmark::State& state, const Carousel& c)
{
    if (c.ts.empty()) {
        state.SkipWithError("shared test data not present");
        return;
    }
    for (auto _ : state) {
        double t = 0;
        if (!PlainWrite(c, &t)) state.SkipWithError("write failed");
        // Reports only the span PlainWrite measured; creating and deleting the temporary directory
        // stays out. This needs UseManualTime on the registration.
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.bytes);
}

void BM_RealCarouselToTree(benchmark::State& s) { RunEngine(s, Real()); }
void BM_RealCarouselPlainWrite(benchmark::State& s) { RunPlain(s, Real()); }
void BM_Generated300FilesToTree(benchmark::State& s) { RunEngine(s, Generated()); }
void BM_Generated300FilesPlainWrite(benchmark::State& s) { RunPlain(s, Generated()); }
void BM_Generated10000FilesToTree(benchmark::State& s) { RunEngine(s, Generated10k()); }
void BM_Generated10000FilesPlainWrite(benchmark::State& s) { RunPlain(s, Generated10k()); }

BENCHMARK(BM_RealCarouselToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealCarouselPlainWrite)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Generated300FilesToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generated300FilesPlainWrite)->Unit(benchmark::kMillisecond)->UseManualTime();
// The iteration count is fixed, so the library does not repeat the 10,000-file run to settle on
// one.
BENCHMARK(BM_Generated10000FilesToTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Generated10000FilesPlainWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
