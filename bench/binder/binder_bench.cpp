// Binder between two processes: two-way round trip and one-way throughput with the tuner's
// chunk sizes, beside a plain Unix-socket ping-pong and stream between the same two kinds of
// process as the physical floor. Starts its own servicemanager and server process.
#include <benchmark/benchmark.h>
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "bench_ratio.h"

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace android;

namespace {

// A parent process times calls to a Sink living in a child, and the same traffic over a socket
// pair to a second child. The parent forks the raw peer, launches the servicemanager in a
// temporary directory, then runs its own binary again with --serve as the server. It polls until
// the service name resolves, and only then runs the benchmarks, which share gRawFd and gSink.
// cleanUp takes everything down again, whether main reaches its end or leaves early.
enum : uint32_t { kPing = 1, kSink = 2, kReceived = 3 };

class Sink : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kPing:
                return NO_ERROR;
            case kSink: {
                // The layout is a 32-bit length followed by that many bytes, read in place without
                // a copy. A length of zero or less, or a parcel too short for it, yields null and
                // counts nothing.
                int32_t n = data.readInt32();
                const void* p = n > 0 ? data.readInplace(static_cast<size_t>(n)) : nullptr;
                if (p) mBytes += n;
                return NO_ERROR;
            }
            case kReceived:
                reply->writeInt64(mBytes.load());
                return NO_ERROR;
        }
        // Codes not handled here go to the base class, which answers binder's built-in
        // transactions.
        return BBinder::onTransact(code, data, reply, flags);
    }

private:
    // Atomic because a pool thread may answer kReceived while another is still adding a chunk.
    std::atomic<int64_t> mBytes{0};
};

int serve() {
    sp<Sink> sink = new Sink();
    if (defaultServiceManager()->addService(String16("bench.sink"), sink) != NO_ERROR) return 1;
    ProcessState::self()->startThreadPool();
    // Makes the main thread serve calls as well; sink keeps its reference for as long as this loop
    // runs.
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

// The floor: a process that echoes 4-byte pings and swallows stream chunks (acking each 1 MiB).
void rawPeer(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        uint32_t op;
        // End of file on the socket ends the peer here. _exit is used because the fork inherited
        // the parent's atexit handler, which must not run in this process.
        if (read(fd, &op, 4) != 4) _exit(0);
        if (op == 0) {
            if (write(fd, &op, 4) != 4) _exit(0);
            continue;
        }
        // A nonzero op is the number of bytes that follow: 38400 means read 38,400 bytes, then
        // send one ack.
        size_t left = op;
        while (left > 0) {
            // Never asks for more than is left, so the next op is not swallowed as data; a short
            // read just goes round again.
            ssize_t n = read(fd, buf.data(), left < buf.size() ? left : buf.size());
            if (n <= 0) _exit(0);
            left -= static_cast<size_t>(n);
        }
        if (write(fd, &op, 4) != 4) _exit(0);
    }
}

int gRawFd = -1;
sp<IBinder> gSink;

void BM_SocketPingPong(benchmark::State& state) {
    for (auto _ : state) {
        uint32_t op = 0;
        if (write(gRawFd, &op, 4) != 4 || read(gRawFd, &op, 4) != 4) state.SkipWithError("raw peer gone");
    }
}
BENCHMARK(BM_SocketPingPong);

void BM_SocketStream(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> data(chunk, 1);
    for (auto _ : state) {
        uint32_t op = static_cast<uint32_t>(chunk);
        if (write(gRawFd, &op, 4) != 4) state.SkipWithError("raw peer gone");
        size_t off = 0;
        while (off < chunk) {
            // A stream socket may take only part of the chunk, so off tracks how much has gone.
            ssize_t n = write(gRawFd, data.data() + off, chunk - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        if (read(gRawFd, &op, 4) != 4) state.SkipWithError("raw peer gone");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}
BENCHMARK(BM_SocketStream)->Arg(8192)->Arg(38400);

void BM_BinderRoundTrip(benchmark::State& state) {
    Parcel data;
    for (auto _ : state) {
        Parcel reply;
        if (gSink->transact(kPing, data, &reply) != NO_ERROR) state.SkipWithError("transaction failed");
    }
}
// Wall-clock time, because the server's share of the trip runs in another process. It also adds
// the /real_time suffix that the ratio table in main relies on.
BENCHMARK(BM_BinderRoundTrip)->UseRealTime();

void BM_BinderOneWay(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload(chunk, 0x47);
    int64_t full = 0;
    auto received = [] {
        Parcel q, r;
        gSink->transact(kReceived, q, &r);
        return r.readInt64();
    };
    // The sink's total outlives a run, and the library may call this function several times. After
    // 100 chunks of 8192 the next run starts from 819200, not 0.
    const int64_t base = received();
    for (auto _ : state) {
        Parcel d;
        d.writeInt32(static_cast<int32_t>(chunk));
        d.write(payload.data(), chunk);
        status_t st;
        // A full window refuses at once; the sender decides what to do (here: try again).
        while ((st = gSink->transact(kSink, d, nullptr, IBinder::FLAG_ONEWAY)) == FAILED_TRANSACTION) {
            ++full;
            sched_yield();
        }
        if (st != NO_ERROR) state.SkipWithError("transaction failed");
    }
    // Counted only once the receiver has run them all.
    const int64_t expect = base + static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk);
    while (received() < expect) sched_yield();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
    state.counters["window_full_retries"] = static_cast<double>(full);
}
BENCHMARK(BM_BinderOneWay)->Arg(8192)->Arg(38400)->UseRealTime();

// A child that ends with this process, however this process ends.
pid_t spawn(const std::vector<std::string>& argv, int deathSignal) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork: if the parent dies before prctl takes effect, no death signal will
    // come, and the child notices only because getppid no longer matches.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, deathSignal);
        if (getppid() != parent) _exit(1);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void reap(pid_t& pid, int sig) {
    // Guards kill as well as repeat calls: kill with -1 would signal every process this user may
    // signal, and 0 the whole process group.
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// What this run started: stopped and removed on every way out of main and exit().
pid_t gRaw = -1, gSm = -1, gServer = -1;
std::string gDir;

// Runs twice on a normal exit, from main and from atexit, so each step leaves a state that the
// second pass skips. The proxy is released first, while the server and servicemanager still run.
void cleanUp() {
    gSink.clear();
    reap(gServer, SIGKILL);
    reap(gSm, SIGTERM);
    if (gRawFd >= 0) close(gRawFd);
    gRawFd = -1;
    reap(gRaw, SIGKILL);
    if (!gDir.empty()) {
        std::string cmd = "rm -rf '" + gDir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "binder_bench: cannot remove %s\n", gDir.c_str());
        gDir.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before all else, so the server child neither parses benchmark flags nor registers
    // cleanUp.
    if (argc >= 2 && strcmp(argv[1], "--serve") == 0) return serve();
    // The library's flags first: --help and bad flags end the run before anything is started.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    // readlink does not terminate the string; the buffer size passed above leaves room for this
    // byte.
    self[n] = 0;
    std::string binDir(self);
    binDir = binDir.substr(0, binDir.rfind('/'));

    // Registered before the first child starts, so the early returns below also stop what is
    // already running.
    atexit(cleanUp);
    // The raw peer is forked before any binder thread exists; it ends when its socket does.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    gRaw = fork();
    if (gRaw == 0) {
        // If the peer kept its copy of the parent's end, it would never see end of file.
        // SOCK_CLOEXEC likewise keeps both ends out of the programs launched later.
        close(sv[0]);
        rawPeer(sv[1]);
    }
    close(sv[1]);
    gRawFd = sv[0];

    char tmpl[] = "/tmp/tbb-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    gDir = tmpl;
    // Set before the spawns and before this process first asks for the service manager, so that
    // all of them see the same directory. The 0 on the next call keeps a log level the caller has
    // already chosen.
    setenv("TANSY_BINDER_DIR", tmpl, 1);
    setenv("TANSY_LOG_LEVEL", "W", 0);
    gSm = spawn({binDir + "/servicemanager", "--dir", tmpl}, SIGTERM);
    // Up to 500 sleeps of 10 ms, about 5 s. The server starts on the eleventh pass, giving the
    // servicemanager about 100 ms to come up first.
    for (int i = 0; i < 500 && gSink == nullptr; ++i) {
        if (i == 10) gServer = spawn({self, "--serve"}, SIGKILL);
        if (gServer > 0) gSink = defaultServiceManager()->checkService(String16("bench.sink"));
        if (gSink == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int rc = 1;
    if (gSink != nullptr) {
        // The names must match the registered benchmarks exactly, including argument and
        // /real_time suffix.
        benchratio::runWithRatios({
            {"round trip (time, binder / socket ping-pong)", "BM_BinderRoundTrip/real_time", "BM_SocketPingPong",
             "time"},
            {"one-way 8192 (bytes/s, binder / socket stream)", "BM_BinderOneWay/8192/real_time",
             "BM_SocketStream/8192", "bytes_per_second"},
            {"one-way 38400 (bytes/s, binder / socket stream)", "BM_BinderOneWay/38400/real_time",
             "BM_SocketStream/38400", "bytes_per_second"},
        });
        benchmark::Shutdown();
        rc = 0;
    } else {
        fprintf(stderr, "binder_bench: the server did not come up\n");
    }
    cleanUp();
    return rc;
}
