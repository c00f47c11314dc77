// FSAC read and write throughput through the real daemon over TCP loopback (4 KiB, 64 KiB and
// 1 MiB per command) beside a bare TCP server moving the same frames; CRC-32 beside zlib; the
// customization folder digest beside md5sum.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <devio/devio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "handlers/tc_customization_handler.h"
#include "handlers/tc_fsac_handler.h"
#include "rukd_station.h"
#include "bench_daemon.h"

namespace {

using Bytes = std::vector<uint8_t>;
// 8 MiB, which holds 2048 transfers of 4 KiB or 8 of 1 MiB before a connection has to start again
// from the beginning.
constexpr size_t kFileSize = 8 << 20;

// A fixed seed gives the same bytes in every run, so results do not vary with the data; each byte
// is the low byte of one generator output.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}


// Answers every frame as FSAC would: a read (op 1) with that many bytes of an in-memory file,
// anything else with an empty success.
struct BareServer {
    int listener = -1;
    uint16_t port = 0;
    std::thread acceptor;
    // Filled as a member initializer, so the data is complete before the constructor body starts
    // the thread that serves it. Connection threads share it and just read it.
    Bytes file = randomBytes(kFileSize, 2);
    BareServer() {
        listener = listenLoopback(&port, 8);
        acceptor = std::thread([this] {
            for (;;) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    // Returns true once exactly n bytes have arrived, however TCP splits them; an error or the
    // peer closing the connection gives false.
    static bool readN(int fd, uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, p + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void serve(int c) {
        Bytes in;
        // The read position belongs to this connection, so parallel clients do not move each
        // other's place in the file.
        size_t pos = 0;
        for (;;) {
            uint8_t h[12];
            if (!readN(c, h, 12)) break;
            // This frame length is 32 bits wide and big-endian: 0, 1, 0, 8 in bytes 8 to 11 means
            // 65544 payload bytes.
            uint32_t len = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
            in.resize(len);
            // An empty payload skips the read, because in.data() may be null then and there is
            // nothing to wait for.
            if (len && !readN(c, in.data(), len)) break;
            uint32_t n = 0;
            // Matches the layout built by fsac(): the low byte of op is at index 3 and the count
            // follows at 4 to 7. A 4096-byte read carries 0, 0, 16, 0. For other requests n stays
            // 0 and the reply has no data.
            if (len >= 8 && in[3] == 1) n = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
            // A read that ends exactly at the end of the file is still served; the next one starts
            // over. transfer() rewinds at the same point, so the server need not interpret the
            // rewind request.
            if (pos + n > file.size()) pos = 0;
            // Header and data in one write, as the daemon sends a frame.
            Bytes out = {static_cast<uint8_t>(n ? 0x82 : 0x80), h[1], h[2], h[3], 0, 6, 0, 0,
                         uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            out.insert(out.end(), file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + n));
            if (write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
            pos += n;
        }
        close(c);
    }
    ~BareServer() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        acceptor.join();
    }
};

BenchDaemon& daemon() {
    // The callback fills the given root with the file that the read benchmark opens, and returns
    // false if the directory cannot be made. The ofstream is a temporary, so the data is flushed
    // and closed before the callback returns.
    static BenchDaemon d("rukd-files-bench", [](const std::string& root) {
        if (system(("mkdir -p " + root + "/data/local/k7q").c_str()) != 0) return false;
        Bytes data = randomBytes(kFileSize, 1);
        std::ofstream(root + "/data/local/k7q/big.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return true;
    });
    return d;
}
BareServer& bare() {
    static BareServer b;
    return b;
}

// Puts 0, 1 and the big-endian op in front of the parameters, so op 2 starts with 0, 1, 0, 2.
Bytes fsac(uint16_t op, const Bytes& params) {
    Bytes b = {0, 1, uint8_t(op >> 8), uint8_t(op)};
    b.reserve(b.size() + params.size());
    b.insert(b.end(), params.begin(), params.end());
    return b;
}
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// True means that a reply frame arrived, not that the command succeeded; callers that care also
// check f->result.
bool ask(int fd, const Bytes& p, rukdstation::Frame* f) {
    return rukdstation::sendRequest(fd, 0x004a, 1, p) == 0 && rukdstation::readFrame(fd, f, 30000) == 0;
}

// Opens a file, moves one chunk per iteration and closes it again. Opening and building the
// requests happen before the loop and so are not timed. Both servers go through this same code,
// which keeps the client's share of the cost equal in a ratio.
void transfer(benchmark::State& state, uint16_t port, bool write) {
    const uint32_t chunk = static_cast<uint32_t>(state.range(0));
    int fd = rukdstation::connectTcp("127.0.0.1", port, "127.0.0.2");
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    rukdstation::Frame f;
    const char* name = write ? "w.bin" : "big.bin";
    Bytes open = fsac(0, {0, 0xff, 0xff, 0xff});
    // The + 1 sends the terminating NUL along with the name.
    open.insert(open.end(), name, name + strlen(name) + 1);
    if (!ask(fd, open, &f) || f.result != 6) {
        state.SkipWithError("open failed");
        close(fd);
        return;
    }
    // The request holds the 4-byte prefix, the 4-byte count and then the data: 4104 bytes for a
    // 4096-byte chunk.
    Bytes wr = fsac(2, u32(chunk));
    Bytes payload = randomBytes(chunk, 3);
    wr.insert(wr.end(), payload.begin(), payload.end());
    const Bytes rd = fsac(1, u32(chunk)), rewind = fsac(3, {0, 0, 0, 0, 0});
    uint64_t pos = 0, bytes = 0;
    for (auto _ : state) {
        // Starts over before a chunk would cross 8 MiB. With 1 MiB chunks the ninth iteration
        // finds pos at 8 MiB and rewinds first. The extra round trip is timed but adds nothing to
        // bytes.
        if (pos + chunk > kFileSize) {
            if (!ask(fd, rewind, &f)) break;
            pos = 0;
        }
        if (!ask(fd, write ? wr : rd, &f) || f.result != 6) {
            state.SkipWithError("transfer failed");
            break;
        }
        pos += chunk;
        bytes += chunk;
    }
    // Sent after a failed transfer too; the reply is not checked, since the measurement is already
    // over.
    ask(fd, fsac(4, {}), &f);
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FsacRead(benchmark::State& s) { transfer(s, daemon().port, false); }
void BM_FsacWrite(benchmark::State& s) { transfer(s, daemon().port, true); }
void BM_BareTcpRead(benchmark::State& s) { transfer(s, bare().port, false); }
void BM_BareTcpWrite(benchmark::State& s) { transfer(s, bare().port, true); }
BENCHMARK(BM_FsacRead)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareTcpRead)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_FsacWrite)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareTcpWrite)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

const Bytes& crcData() {
    static Bytes b = randomBytes(1 << 20, 4);
    return b;
}
void BM_FsacCrc32(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a result that nothing else uses.
    for (auto _ : state) benchmark::DoNotOptimize(TC_FSAC_crc32_update(0xFFFFFFFFu, crcData().data(), crcData().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crcData().size()));
}
void BM_ZlibCrc32(benchmark::State& state) {
    // zlib does the initial and final inversion itself, so its starting value is 0 where the call
    // above passes all ones.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, crcData().data(), static_cast<uInt>(crcData().size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crcData().size()));
}
BENCHMARK(BM_FsacCrc32);
BENCHMARK(BM_ZlibCrc32);

// 64 files of 64 KiB in a customization folder under a private root.
const std::string& folderRoot() {
    // The lambda runs once, at the first call; later callers get the same folder. If the
    // directories cannot be made, it returns before devio is pointed at the root.
    static std::string root = [] {
        char tmpl[] = "/tmp/rukd-digest-bench-XXXXXX";
        std::string r = mkdtemp(tmpl);
        if (system(("mkdir -p " + r + "/customize/media " + r + "/dev/block/platform/msm_sdcc.1/by-name").c_str()) != 0) {
            return r;
        }
        Bytes logo = randomBytes(64 << 10, 9);
        std::ofstream(r + "/dev/block/platform/msm_sdcc.1/by-name/clogo", std::ios::binary)
            .write(reinterpret_cast<const char*>(logo.data()), static_cast<std::streamsize>(logo.size()));
        // Records 65536, the exact size of the logo written above; the two have to change
        // together.
        std::ofstream(r + "/customize/.clogo_size.txt") << (64 << 10);
        for (int i = 0; i < 64; ++i) {
            // Seeds 10 to 73 give each file its own content, different from the logo's seed 9.
            Bytes d = randomBytes(64 << 10, 10 + i);
            std::ofstream(r + "/customize/media/f" + std::to_string(i), std::ios::binary)
                .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        }
        devio_set_root(r.c_str());
        return r;
    }();
    return root;
}
void BM_FolderDigest(benchmark::State& state) {
    // Called before the loop so that creating the files is not timed, and so that devio already
    // uses this root when the digest runs.
    folderRoot();
    uint8_t digest[16];
    for (auto _ : state) {
        if (TC_CUSTOMIZATION_md5_folder(digest) != 0) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    // 64 << 16 is 4194304 bytes, the 64 media files of 64 KiB; the small size file and the logo
    // are not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (64 << 16)));
}
void BM_Md5sumFolder(benchmark::State& state) {
    // Hashes each file, joins the 32-digit hex sums without newlines and hashes that text. Sorting
    // in the C locale fixes the order by byte value, so f10 comes before f2 whatever the user's
    // locale is.
    std::string cmd = "cd " + folderRoot() +
                      " && find customize -type f | LC_ALL=C sort | xargs md5sum | cut -c1-32 | tr -d '\\n' | md5sum >/dev/null";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (64 << 16)));
}
BENCHMARK(BM_FolderDigest)->UseRealTime();
// The work runs in child processes, whose CPU time is not charged to the benchmark thread, so wall
// time is needed here.
BENCHMARK(BM_Md5sumFolder)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<benchratio::Pair> pairs;
    // These strings must equal the registered names: Arg(1 << 20) appears as 1048576. The CRC pair
    // below has no "/real_time" because those benchmarks are registered without UseRealTime.
    for (const char* n : {"4096", "65536", "1048576"}) {
        pairs.push_back({std::string("FSAC read ") + n + " B (bytes/s, rukd / bare TCP)",
                         std::string("BM_FsacRead/") + n + "/real_time", std::string("BM_BareTcpRead/") + n + "/real_time",
                         "bytes_per_second"});
        pairs.push_back({std::string("FSAC write ") + n + " B (bytes/s, rukd / bare TCP)",
                         std::string("BM_FsacWrite/") + n + "/real_time",
                         std::string("BM_BareTcpWrite/") + n + "/real_time", "bytes_per_second"});
    }
    pairs.push_back({"CRC-32 (bytes/s, ours / zlib; goal >= 0.5)", "BM_FsacCrc32", "BM_ZlibCrc32", "bytes_per_second"});
    pairs.push_back({"folder digest (bytes/s, ours / md5sum)", "BM_FolderDigest/real_time", "BM_Md5sumFolder/real_time",
                     "bytes_per_second"});
    benchratio::runWithRatios(pairs);
    benchmark::Shutdown();
    // Asking for the path creates the folder if no digest benchmark has run, so this works with a
    // benchmark filter too. A failed removal does not change the exit code.
    if (system(("rm -rf '" + folderRoot() + "'").c_str()) != 0) {
    }
    return 0;
}
