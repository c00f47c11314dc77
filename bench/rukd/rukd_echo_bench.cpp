// ECHO round trips through the real daemon over TCP loopback with 1, 8 and 32 stations, beside
// a bare TCP echo server of the same frame format in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "rukd_station.h"
#include "bench_daemon.h"

namespace {


// Thread-per-connection server answering every frame with the same payload.
struct BareEcho {
    int listener = -1;
    uint16_t port = 0;
    std::thread acceptor;
    // The listener and port are set before the thread starts, so the accept loop sees the final
    // socket and roundTrips can read the port once construction ends.
    BareEcho() {
        listener = listenLoopback(&port, 64);
        acceptor = std::thread([this] {
            for (;;) {
                int c = accept(listener, nullptr, nullptr);
                // accept fails once the destructor shuts the listener down, which is how this loop
                // ends.
                if (c < 0) return;
                std::thread([c] {
                    std::vector<uint8_t> buf(12 + 4096);
                    for (;;) {
                        size_t got = 0;
                        while (got < 12) {
                            ssize_t r = read(c, buf.data() + got, 12 - got);
                            if (r <= 0) {
                                close(c);
                                return;
                            }
                            got += static_cast<size_t>(r);
                        }
                        // The payload length is big-endian in the last two header bytes: for "abc"
                        // they are 0 and 3, so the loop below reads on until got is 15.
                        uint32_t len = static_cast<uint32_t>(buf[10]) << 8 | buf[11];
                        while (got < 12 + len) {
                            ssize_t r = read(c, buf.data() + got, 12 + len - got);
                            if (r <= 0) {
                                close(c);
                                return;
                            }
                            got += static_cast<size_t>(r);
                        }
                        buf[0] = 0x82;
                        buf[5] = 6;
                        if (write(c, buf.data(), got) != static_cast<ssize_t>(got)) {
                            close(c);
                            return;
                        }
                    }
                }).detach();
            }
        });
    }
    ~BareEcho() {
        // Closing alone need not wake a thread blocked in accept, so shutdown comes first; without
        // it join could wait forever. Connection threads are detached and end when their client
        // closes.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        acceptor.join();
    }
};

// The first caller constructs the local static and C++ makes other threads wait for it, so all
// stations share one daemon.
BenchDaemon& daemon() {
    static BenchDaemon d("rukd-bench");
    return d;
}
BareEcho& bare() {
    static BareEcho b;
    return b;
}

// Each benchmark thread runs this with its own connection and its own latency list, so one thread
// stands for one station and no locking is needed.
void roundTrips(benchmark::State& state, uint16_t port, const char* bindAddr) {
    int fd = rukdstation::connectTcp("127.0.0.1", port, bindAddr);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::vector<uint8_t> payload = {'a', 'b', 'c'};
    std::vector<double> lat;
    // Reserved up front so that push_back does not reallocate inside the timed loop for the first
    // 100000 samples.
    lat.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        rukdstation::Frame f;
        if (rukdstation::sendRequest(fd, 0x0fff, 1, payload) != 0 || rukdstation::readFrame(fd, &f, 10000) != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(fd);
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        // With 1000 samples this picks index 990, and with one sample index 0, so the index stays
        // in range. kAvgThreads then reports the mean of the threads' own p99 values, not a p99
        // over all samples pooled.
        state.counters["p99_us"] = benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.SetItemsProcessed(static_cast<int64_t>(lat.size()));
}

void BM_RukdEcho(benchmark::State& state) { roundTrips(state, daemon().port, "127.0.0.2"); }
void BM_BareTcpEcho(benchmark::State& state) { roundTrips(state, bare().port, "127.0.0.2"); }

// Threads mostly wait for replies, so rates are taken over wall time; CPU time would leave the
// waiting out. UseRealTime also adds the "/real_time" part of the names that main looks up.
BENCHMARK(BM_RukdEcho)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_BareTcpEcho)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<benchratio::Pair> pairs;
    for (const char* t : {"1", "8", "32"}) {
        const std::string ours = std::string("BM_RukdEcho/real_time/threads:") + t;
        const std::string ref = std::string("BM_BareTcpEcho/real_time/threads:") + t;
        pairs.push_back({std::string("ECHO ") + t + " stations (commands/s, rukd / bare echo)", ours, ref,
                         "items_per_second"});
        // This counter is a latency, so here a ratio above 1 means the daemon is slower, the
        // reverse of the commands/s pair.
        pairs.push_back({std::string("ECHO ") + t + " stations (p99, rukd / bare echo)", ours, ref, "p99_us"});
    }
    benchratio::runWithRatios(pairs);
    benchmark::Shutdown();
    return 0;
}
