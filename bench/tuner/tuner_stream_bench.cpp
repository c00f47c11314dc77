// TS throughput from the tuner host to a listener in another process (the simulator streams
// as fast as the ring drains), beside the binder's own one-way throughput into the same
// listener. "fullseg" is the rate in full-seg streams of about 3 MB/s.
#include <benchmark/benchmark.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ITansyService.h"
#include "TansyService.h"
#include "bench_ratio.h"
#include "sim/tuner_sim.h"

using namespace android;
using Clock = std::chrono::steady_clock;

namespace {

std::string gBin;
std::string gDir;
pid_t gSm = -1, gHost = -1;

class Counter : public BnTansyServiceClient {
public:
    std::atomic<uint64_t> bytes{0}, calls{0};
    void sendData(int32_t, int32_t size, void*, int32_t, int32_t) override {
        bytes += static_cast<uint64_t>(size);
        calls++;
    }
    void notifyPollTimeOut(int32_t, int32_t) override {}
};

// A child that ends with this process, however this process ends.
pid_t spawn(const std::vector<std::string>& args) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool waitUntil(const std::atomic<uint64_t>& v, uint64_t target, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (v.load() < target && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return v.load() >= target;
}

bool startWorld() {
    char tmpl[] = "/tmp/tuner-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    gDir = tmpl;
    mkdir((gDir + "/binder").c_str(), 0700);
    setenv("TANSY_BINDER_DIR", (gDir + "/binder").c_str(), 1);
    setenv("TANSY_LOG_LEVEL", "E", 1);
    if (tunersim::writeTestStream(gDir + "/src.ts", 20000, 3000000) != 0) return false;
    std::ofstream(gDir + "/sim.conf") << "lock_delay_ms 50\nchannel 521143000 file=src.ts rate=drain\n";
    gSm = spawn({gBin + "servicemanager", "--dir", gDir + "/binder"});
    for (int i = 0; i < 500 && access((gDir + "/binder/servicemanager").c_str(), F_OK) != 0; i++) usleep(10000);
    setenv("TANSY_TUNER_DEVICE", (gDir + "/sim.conf").c_str(), 1);
    gHost = spawn({gBin + "tansy_host"});
    unsetenv("TANSY_TUNER_DEVICE");
    ProcessState::self()->startThreadPool();
    for (int i = 0; i < 500; i++) {
        if (defaultServiceManager()->checkService(String16("com.zor.TansyService")) != nullptr) return true;
        usleep(10000);
    }
    return false;
}

// Runs on every way out: the end of main and exit().
void stopWorld() {
    for (pid_t* p : {&gHost, &gSm}) {
        if (*p > 0) {
            kill(*p, SIGTERM);
            waitpid(*p, nullptr, 0);
            *p = -1;
        }
    }
    if (!gDir.empty()) {
        if (system(("rm -rf '" + gDir + "'").c_str()) != 0) fprintf(stderr, "tuner_stream_bench: cannot remove %s\n", gDir.c_str());
        gDir.clear();
    }
}

void BM_TsHostToListener(benchmark::State& state) {
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<Counter> c = new Counter();
    if (svc->Device_Initialize(nullptr, nullptr) != 1 || svc->Device_SetFrequency(521143000, 6000, 1) != 1) {
        state.SkipWithError("tuner did not come up");
        return;
    }
    svc->setListener(c);
    svc->Device_StartGetTsData();
    // Starting the DMA restarts the demodulator, which locks again after the chip's acquisition
    // time (lock_delay_ms): that is the zap's share (tv_zap_bench), not the hand-over's, so the
    // clock starts with the first chunk.
    if (!waitUntil(c->bytes, 1, 30000)) state.SkipWithError("stream did not start");
    const uint64_t step = 3000000;
    for (auto _ : state) {
        uint64_t target = c->bytes.load() + step;
        auto t0 = Clock::now();
        if (!waitUntil(c->bytes, target, 30000)) {
            state.SkipWithError("stream stalled");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    svc->Device_StopGetTSData();
    svc->Device_Terminate();
    svc->setListener(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * step));
    state.counters["fullseg"] = benchmark::Counter(static_cast<double>(state.iterations() * step) / 3e6,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TsHostToListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// About 3 MB in one-way calls of `size` bytes from tansy_cli into the listener.
void oneWayToListener(benchmark::State& state, long count, long size) {
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<Counter> c = new Counter();
    svc->setListener(c);
    for (auto _ : state) {
        uint64_t target = c->bytes.load() + static_cast<uint64_t>(count * size);
        auto t0 = Clock::now();
        pid_t p = spawn({gBin + "tansy_cli", "blast", std::to_string(count), std::to_string(size)});
        bool ok = waitUntil(c->bytes, target, 30000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        waitpid(p, nullptr, 0);
        if (!ok) {
            state.SkipWithError(("one-way calls lost: " + std::to_string(c->bytes.load()) + " in " + std::to_string(c->calls.load()) + " calls, of " + std::to_string(target)).c_str());
            break;
        }
    }
    svc->setListener(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
    state.counters["fullseg"] = benchmark::Counter(static_cast<double>(state.iterations() * count * size) / 3e6,
                                                   benchmark::Counter::kIsRate);
}
// The reference: calls of the driver's whole TS buffer.
void BM_BinderOneWayToListener(benchmark::State& state) { oneWayToListener(state, 366, 8192); }
BENCHMARK(BM_BinderOneWayToListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Calls of the size the tuner hands over (one DMA block of 16 packets): what binder itself does
// with chunks of that size.
void BM_BinderOneWayToListenerAtChunkSize(benchmark::State& state) { oneWayToListener(state, 997, 3008); }
BENCHMARK(BM_BinderOneWayToListenerAtChunkSize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    gBin = self.substr(0, self.rfind('/') + 1);
    // The library's flags first: --help and bad flags end the run before anything is started.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    atexit(stopWorld);
    if (!startWorld()) {
        fprintf(stderr, "tuner_stream_bench: cannot start the service manager and the tuner host\n");
        stopWorld();
        return 1;
    }
    benchratio::runWithRatios({{"TS hand-over (bytes/s, tansy_host / one-way binder into the same listener)",
                                "BM_TsHostToListener/iterations:5/manual_time",
                                "BM_BinderOneWayToListener/iterations:5/manual_time", "bytes_per_second"},
                               {"TS hand-over at its own chunk size (bytes/s, tansy_host / one-way binder of 3008-byte calls)",
                                "BM_TsHostToListener/iterations:5/manual_time",
                                "BM_BinderOneWayToListenerAtChunkSize/iterations:5/manual_time", "bytes_per_second"}});
    benchmark::Shutdown();
    stopWorld();
    return 0;
}
