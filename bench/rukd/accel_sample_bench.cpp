// ACCEL sampling (action 4, n = 10: 1024 points) through the real daemon and the device server on
// the stm401 profile, as points per second beside the simulated chip's output rate for the same
// rate index (8 kHz / (1 + index) with the low-pass filter off).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "rukd_station.h"

namespace {

const std::string kBin = TANSY_BINARY_DIR "/bin";

struct World : LocalWorld {
    World() : LocalWorld("rukd-accelbench") {
        startSim({"--root", root, "--devices", TANSY_SOURCE_DIR "/testdata/rukd/profiles/stm401.conf", "--log",
                  "/dev/null"},
                 "/dev/i2c-3");
        setenv("RUKD_TCP_PORT", "0", 1);
        startDaemon();
    }
    bool ask(uint16_t op, const std::vector<uint8_t>& payload) {
        rukdstation::Frame f;
        return rukdstation::sendRequest(fd, op, 1, payload) == 0 && rukdstation::readFrame(fd, &f, 60000) == 0 &&
               f.result == 6;
    }
};

World& world() {
    static World w;
    return w;
}

void BM_AccelSampleN10(benchmark::State& state) {
    World& w = world();
    uint8_t rate = static_cast<uint8_t>(state.range(0));
    const std::vector<uint8_t> req = {0x04, 0x00, 0x00, 0x00, rate, 0x00, 0x0a};
    if (!w.ask(0x0e03, {0x00})) {
        state.SkipWithError("no accelerometer on the stm401 profile");
        return;
    }
    for (auto _ : state) {
        if (!w.ask(0x0e03, req)) {
            state.SkipWithError("ACCEL sample failed");
            return;
        }
    }
    state.counters["points_per_s"] = benchmark::Counter(1024.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["chip_output_hz"] = 8000.0 / (1 + rate);
}
BENCHMARK(BM_AccelSampleN10)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
