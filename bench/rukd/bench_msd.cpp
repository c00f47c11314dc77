// TST_MSD card reads through the real daemon over TCP loopback (category 2, 65535 bytes per
// command, the largest count the request holds), beside dd reading the same image with bs=64k in
// the same run. One iteration reads the whole image either way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_daemon.h"
#include "rukd_station.h"

namespace {

// 32 MiB is 33554432 bytes: 512 full chunks of 65535 make 33553920, and a 513th command reads the
// last 512.
const size_t kImageBytes = 32u << 20;
const uint16_t kChunk = 0xffff;

// A card image of random bytes at "/dev/block/mmcblk1p1" under the daemon's root.
struct Card {
    // Member order matters: the daemon's constructor calls write() through the callback, so bytes
    // and image must already be constructed when d is. The two references come after d because
    // they bind to its fields.
    std::vector<uint8_t> bytes;
    std::string image;
    BenchDaemon d;
    bool& ready = d.ready;
    uint16_t& port = d.port;
    // If write() returns false, the daemon is not started and ready stays false, which makes the
    // card read benchmark skip.
    Card() : bytes(kImageBytes), d("rukd-msd-bench", [this](const std::string& root) { return write(root); }) {}
    bool write(const std::string& root) {
        std::string dir = root + "/dev/block";
        if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
        // A xorshift generator with a fixed seed, so each run gets the same bytes. The seed must
        // not be zero, since the shifts and XORs would then yield only zeros.
        uint32_t x = 2463534242u;
        for (auto& v : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            v = static_cast<uint8_t>(x);
        }
        std::string path = dir + "/mmcblk1p1";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // One call has to take the whole image; a short write counts as failure. The :: reaches
        // the system call, which the member of the same name hides.
        bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) close(fd);
        // Set only after a complete write. The dd benchmark tests this rather than ready, so it
        // can run even when the daemon did not come up.
        if (ok) image = path;
        return ok;
    }
};

Card& card() {
    static Card c;
    return c;
}

// Address and count go in big-endian. The last command, at 33553920 for 512 bytes, ends in 01 ff
// fe 00 02 00.
std::vector<uint8_t> readRequest(uint32_t address, uint16_t count) {
    return {0x00, 0x02, 0x00, 0x00, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
            uint8_t(address), uint8_t(count >> 8), uint8_t(count)};
}

void BM_TstMsdRead(benchmark::State& state) {
    Card& c = card();
    int fd = c.ready ? rukdstation::connectTcp("127.0.0.1", c.port, "127.0.0.2") : -1;
    if (fd < 0) {
        state.SkipWithError("no daemon");
        return;
    }
    // Wraps from 255 to 0, which happens twice within the 513 commands of one pass.
    uint8_t seq = 0;
    bool checked = false;
    for (auto _ : state) {
        for (size_t at = 0; at < kImageBytes; at += kChunk) {
            uint16_t n = static_cast<uint16_t>(std::min<size_t>(kChunk, kImageBytes - at));
            rukdstation::Frame f;
            // The reply's data must be exactly two bytes longer than the count asked for, so a
            // short read fails here before the comparison skips those two bytes.
            if (rukdstation::sendRequest(fd, 0x0c1b, ++seq, readRequest(static_cast<uint32_t>(at), n)) != 0 ||
                rukdstation::readFrame(fd, &f, 60000) != 0 || f.result != 6 || f.data.size() != 2u + n) {
                state.SkipWithError("read failed");
                close(fd);
                return;
            }
            // Each chunk's bytes once: a fast wrong answer is no figure.
            if (!checked && memcmp(f.data.data() + 2, c.bytes.data() + at, n) != 0) {
                state.SkipWithError("bytes differ from the image");
                close(fd);
                return;
            }
        }
        // Set only after a full pass has matched, so later passes time the transfer without the
        // comparison.
        checked = true;
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_DdRead(benchmark::State& state) {
    Card& c = card();
    if (c.image.empty()) {
        state.SkipWithError("no image");
        return;
    }
    for (auto _ : state) {
        // A new dd process per pass, so its start-up is part of the measured time. If it cannot be
        // executed, the child exits with 127 and the status check below catches it.
        pid_t pid = spawn({"/bin/dd", "if=" + c.image, "of=/dev/null", "bs=64k", "status=none"});
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("dd failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// The work happens largely in other processes, so wall time is the measure. UseRealTime also adds
// the /real_time suffix that main's ratio names depend on.
BENCHMARK(BM_TstMsdRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchratio::runWithRatios({{"TST_MSD card read (bytes/s, rukd 65535 B per command / dd bs=64k)",
                                "BM_TstMsdRead/real_time", "BM_DdRead/real_time", "bytes_per_second"}});
    benchmark::Shutdown();
    return 0;
}
