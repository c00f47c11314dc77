// TST_DISP at 1080 x 1920, 32 bpp, through the real daemon (rukd-launch) drawing into rukd-sim's
// frame buffer: a full-screen pattern (the handler's bitmap written whole, then the pan) and a
// full-screen dump (the frame read back as RGB and sent as unsolicited packets of the size
// asked for), beside a memcpy of the frame in the same run. Every figure counts the frame's
// bytes (1080 x 1920 x 4) per iteration, so the ratios compare like with like.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_daemon.h"
#include "fb_sim.h"
#include "rukd_station.h"

namespace {

const std::string kBin = TANSY_BINARY_DIR "/bin";
const uint32_t kW = 1080, kH = 1920;
const size_t kFrameBytes = size_t(kW) * kH * 4;
const size_t kDumpBytes = size_t(kW) * kH * 3;

// A port of its own for the daemon's TCP listener (the station talks over the local socket).
struct World : LocalWorld {
    uint8_t seq = 0;
    World() : LocalWorld("rukd-disp-bench") {
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        setenv("RUKD_TCP_PORT", std::to_string(freePort()).c_str(), 1);
        startSim({"--root", root, "--fb", "32:" + std::to_string(kW) + "x" + std::to_string(kH), "--log", "/dev/null"},
                 "/dev/graphics/fb0");
        startDaemon();
        if (fd >= 0 && !ask({1, 0})) {
            close(fd);
            fd = -1;
        }
    }
    bool ask(const std::vector<uint8_t>& payload, rukdstation::Frame* out = nullptr) {
        rukdstation::Frame f;
        if (rukdstation::sendRequest(fd, 0x0037, ++seq, payload) != 0 || rukdstation::readFrame(fd, &f, 60000) != 0 ||
            f.result != 6 || (f.flags & 0x04))
            return false;
        if (out) *out = std::move(f);
        return true;
    }
    // What the panel shows, decoded by the simulator's own description.
    std::vector<uint8_t> panel() {
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgb;
        if (!rukdsim::readPanel(root + "/sim/fb0.mem", root + "/sim/fb0.desc", "", &w, &h, &rgb) || w != kW ||
            h != kH)
            rgb.clear();
        return rgb;
    }
};

World& world() {
    static World w;
    return w;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Pattern 8 (16 bands: the converted-pixel cache hits along each row) or 2 (single-pixel
// checkerboard: every pixel converted).
void BM_DispPattern(benchmark::State& state) {
    World& w = world();
    uint8_t pattern = static_cast<uint8_t>(state.range(0));
    if (w.fd < 0 || !w.ask({2, pattern})) {
        state.SkipWithError("the daemon did not draw");
        return;
    }
    // Once: the panel shows the pattern (a fast wrong answer is no figure).
    std::vector<uint8_t> p = w.panel();
    const uint8_t* last = p.empty() ? nullptr : &p[(size_t(kH - 1) * kW + kW - 1) * 3];
    bool right = last && (pattern == 8 ? (last[0] == 0x80 && last[1] == 0xFF && last[2] == 0xFF)
                                       : (p[0] == 0xFF && p[3] == 0 && last[0] == ((kW - 1 + kH - 1) % 2 ? 0 : 0xFF)));
    if (!right) {
        state.SkipWithError("the panel does not show the pattern");
        return;
    }
    for (auto _ : state) {
        if (!w.ask({2, pattern})) {
            state.SkipWithError("a pattern failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// The whole screen in packets of state.range(0) bytes: the count, then every packet.
void BM_DispDump(benchmark::State& state) {
    World& w = world();
    uint32_t maxp = static_cast<uint32_t>(state.range(0));
    if (w.fd < 0 || !w.ask({2, 8})) {
        state.SkipWithError("the daemon did not draw");
        return;
    }
    std::vector<uint8_t> want = w.panel();
    std::vector<uint8_t> req = {19, 0, uint8_t(maxp >> 24), uint8_t(maxp >> 16), uint8_t(maxp >> 8), uint8_t(maxp), 0,
                                0, 0, 0, uint8_t((kW - 1) >> 8), uint8_t(kW - 1), uint8_t((kH - 1) >> 8),
                                uint8_t(kH - 1), 0};
    std::vector<uint8_t> got;
    bool checked = false;
    for (auto _ : state) {
        rukdstation::Frame f;
        if (!w.ask(req, &f) || f.data.size() != 4) {
            state.SkipWithError("the dump was refused");
            return;
        }
        uint32_t packets = be32(f.data.data());
        size_t total = 0;
        if (!checked) got.clear();
        for (uint32_t i = 0; i < packets; ++i) {
            if (rukdstation::readFrame(w.fd, &f, 60000) != 0 || f.result != 6 || f.data.size() < 5 ||
                be32(f.data.data()) != i) {
                state.SkipWithError("a packet went missing");
                return;
            }
            total += f.data.size() - 4;
            if (!checked) got.insert(got.end(), f.data.begin() + 4, f.data.end());
        }
        if (total != kDumpBytes || (!checked && got != want)) {
            state.SkipWithError("the dump differs from the panel");
            return;
        }
        checked = true;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> a(kFrameBytes, 0x5A), b(kFrameBytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kFrameBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        a[0] ^= 1;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(BM_DispPattern)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispDump)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* ref = "BM_MemcpyFrame/real_time";
    benchratio::runWithRatios(
        {{"TST_DISP pattern 8, 1080x1920 (frame bytes/s, rukd / memcpy)", "BM_DispPattern/8/real_time", ref,
          "bytes_per_second"},
         {"TST_DISP pattern 2, 1080x1920 (frame bytes/s, rukd / memcpy)", "BM_DispPattern/2/real_time", ref,
          "bytes_per_second"},
         {"TST_DISP dump, 64 KiB packets (frame bytes/s, rukd / memcpy)", "BM_DispDump/65536/real_time", ref,
          "bytes_per_second"},
         {"TST_DISP dump, 1 MiB packets (frame bytes/s, rukd / memcpy)", "BM_DispDump/1048576/real_time", ref,
          "bytes_per_second"}});
    benchmark::Shutdown();
    return 0;
}
