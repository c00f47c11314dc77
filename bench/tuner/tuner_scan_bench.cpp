// Band scans of the tuner driver in its own process (kvt_tool on the simulated chip, loaded in
// that process as in the tuner host's device mode): the wall time of the scan beside the CPU
// time the process spent on it. Waiting for the chip's verdict on a channel should cost no CPU.
//   BM_BandScan           the 50 UHF channels from 473.143 MHz, three of them on air; the chip
//                         answers "no signal" after 300 ms, as by default
//   BM_ScanWithoutVerdict 10 channels on which the chip gives no verdict in time: each scan
//                         waits its whole 600 ms
// Counters: wall_s and cpu_s per scan, and cpu_per_wall (1 = one core busy all the time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string gBin;

struct Usage {
    bool ok = false;
    double wall = 0, cpu = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs kvt_tool with `config` as its simulator and one scan per frequency.
Usage scanProcess(const std::string& config, const std::vector<long>& frequencies) {
    Usage u;
    char tmpl[] = "/tmp/tuner-scan-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return u;
    std::string dir = tmpl, conf = dir + "/sim.conf";
    std::ofstream(conf) << config;
    std::vector<std::string> args = {gBin + "kvt_tool", "--device", conf, "up"};
    for (long f : frequencies) {
        args.push_back("scan");
        args.push_back(std::to_string(f));
    }
    args.push_back("down");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        u.ok = true;
        u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        u.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    }
    unlink(conf.c_str());
    rmdir(dir.c_str());
    return u;
}

void report(benchmark::State& state, double wall, double cpu, size_t scans) {
    double n = static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
    state.counters["scans"] = static_cast<double>(scans);
}

void runScans(benchmark::State& state, const std::string& config, const std::vector<long>& frequencies) {
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        Usage u = scanProcess(config, frequencies);
        if (!u.ok) {
            state.SkipWithError("kvt_tool failed");
            return;
        }
        state.SetIterationTime(u.wall);
        wall += u.wall;
        cpu += u.cpu;
    }
    report(state, wall, cpu, frequencies.size());
}

void BM_BandScan(benchmark::State& state) {
    std::vector<long> band;
    for (int c = 0; c < 50; c++) band.push_back(473143000L + 6000000L * c);
    std::string config = "lock_delay_ms 200\nscan_found_ms 100\nscan_nosignal_ms 300\n";
    for (long f : {479143000L, 521143000L, 641143000L}) config += "channel " + std::to_string(f) + "\n";
    runScans(state, config, band);
}
BENCHMARK(BM_BandScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScanWithoutVerdict(benchmark::State& state) {
    std::vector<long> band;
    for (int c = 0; c < 10; c++) band.push_back(473143000L + 6000000L * c);
    runScans(state, "scan_nosignal_ms 100000\n", band);
}
BENCHMARK(BM_ScanWithoutVerdict)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // kvt_tool is built beside this program.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    gBin = path.substr(0, path.rfind('/') + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
