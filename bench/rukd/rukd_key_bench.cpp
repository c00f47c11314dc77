// KEY_SEQUENCE of 20 keys and VERSION round trips through the real daemon and a simulated evdev
// node served by rukd-sim, beside ECHO; and a 2,000-event burst from an in-process simulated
// node until fast-key mode has recorded its last entry, beside a plain read loop on the same node.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <devio/devio.h>

#include "drivers/tc_key_drv.h"
#include "input_sim.h"
#include "bench_daemon.h"
#include "rukd_station.h"

namespace {

const std::string kBin = TANSY_BINARY_DIR "/bin";

// Copies the test root, sets the environment, then starts the simulator and last the daemon, which
// needs the simulated key node. If the copy fails, neither is started, and roundTrips checks fd
// before measuring.
struct World : LocalWorld {
    World() : LocalWorld("rukd-keybench") {
        if (system(("cp -r " TANSY_SOURCE_DIR "/testdata/rukd/root/. " + root).c_str()) != 0) return;
        // The environment has to be set before the processes start, because a child gets its copy
        // at that moment.
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        setenv("RUKD_TCP_PORT", "0", 1);
        startSim({"--root", root, "--help-socket", root + "/dev/socket/rukdhelp", "--input",
                  root + "/dev/input/event2=gpio-keys", "--log", "/dev/null"},
                 "/dev/input/event2");
        startDaemon();
    }
    // Stricter than a result of 6 alone: a reply with bit 0x04 set in its flags counts as failed,
    // so flags 0x82 pass and 0x86 do not.
    bool ask(uint16_t op, const std::vector<uint8_t>& payload) {
        rukdstation::Frame f;
        return rukdstation::sendRequest(fd, op, 1, payload) == 0 && rukdstation::readFrame(fd, &f, 10000) == 0 &&
               f.result == 6 && !(f.flags & 0x04);
    }
};

World& world() {
    static World w;
    return w;
}

void roundTrips(benchmark::State& state, uint16_t op, const std::vector<uint8_t>& payload) {
    World& w = world();
    // One untimed request first, so that starting the daemon and a command it refuses show up
    // before measuring; it is not among the counted items.
    if (w.fd < 0 || !w.ask(op, payload)) {
        state.SkipWithError("the daemon did not answer");
        return;
    }
    for (auto _ : state) {
        if (!w.ask(op, payload)) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Echo(benchmark::State& state) { roundTrips(state, 0x0fff, {'a', 'b', 'c'}); }
void BM_KeySequence20(benchmark::State& state) {
    std::vector<uint8_t> keys;
    // Even positions get 0x74 and odd ones 0x73, ten of each. All 20 travel in one request, so an
    // item in the result is a whole sequence, not a key.
    for (int i = 0; i < 20; ++i) keys.push_back(i % 2 ? 0x73 : 0x74);
    roundTrips(state, 0x0013, keys);
}
void BM_VersionFlashBooter(benchmark::State& state) { roundTrips(state, 0x0039, {0x12, 0x00}); }

// In-process: the fast-key monitor against a plain reader of the same device.
struct Burst {
    std::string root;
    // Kept here as well as registered with devio, so that burst() can inject events into the
    // device that the reader has open.
    std::shared_ptr<rukdsim::EvdevSim> dev = std::make_shared<rukdsim::EvdevSim>("gpio-keys");
    Burst() {
        char tmpl[] = "/tmp/rukd-keyburst-XXXXXX";
        root = mkdtemp(tmpl);
        if (system(("mkdir -p " + root + "/data/local/k7q " + root + "/dev/input && echo '2 1 74 74' > " + root +
                    "/data/local/k7q/key_code_map.txt && touch " + root + "/dev/input/event2")
                       .c_str()) != 0)
            return;
        setenv("TANSY_LOG_LEVEL", "E", 1);
        // The directories and the key map must exist before devio is pointed at the root, and the
        // device gets its key capability before it is registered and can be opened.
        devio_set_root(root.c_str());
        dev->addCapability(EV_KEY, {0x74});
        devio::registerDevice("/dev/input/event2", dev);
    }
    ~Burst() {
        // Undoes the setup in reverse: the device goes first, then the root is reset, and the
        // directory is deleted last.
        devio::unregisterDevice("/dev/input/event2");
        devio_set_root(nullptr);
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    void burst() {
        // 1000 presses and 1000 releases make 2000 key events; the loops that wait for 2000 and
        // the item counts rely on this number.
        for (int i = 0; i < 1000; ++i) {
            dev->key(0x74, 1);
            dev->key(0x74, 0);
        }
    }
};

void BM_FastKeyBurst2000(benchmark::State& state) {
    static Burst b;
    int st = 0;
    TC_CMN_DRV_KEY_start_fast_key(&st);
    if (st != 0) {
        state.SkipWithError("fast-key mode did not start");
        return;
    }
    // Sized to the largest count requested per call, so a full batch fits.
    std::vector<uint16_t> got(TC_KEY_FAST_READ_MAX);
    for (auto _ : state) {
        b.burst();
        uint32_t total = 0;
        // One call may return part of the burst, so the counts are added up until all 2000 entries
        // are in. An empty batch means that recording is still behind, and yielding gives it the
        // processor.
        while (total < 2000) {
            uint32_t n = 0;
            TC_CMN_DRV_KEY_read_fast_keys(got.data(), TC_KEY_FAST_READ_MAX, &n, &st);
            total += n;
            if (n == 0) std::this_thread::yield();
        }
    }
    TC_CMN_DRV_KEY_stop_fast_key(&st);
    state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_PlainReadLoop2000(benchmark::State& state) {
    static Burst b;
    int fd = devio_open("/dev/input/event2", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        state.SkipWithError("the device did not open");
        return;
    }
    for (auto _ : state) {
        b.burst();
        int keys = 0;
        struct input_event ev;
        while (keys < 2000) {
            // With O_NONBLOCK an empty queue returns at once and the loop tries again. Events of
            // other types are consumed but not counted, so keys reaches 2000 with the burst's last
            // key event.
            if (devio_read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) keys += ev.type == EV_KEY;
        }
    }
    devio_close(fd);
    state.SetItemsProcessed(state.iterations() * 2000);
}

BENCHMARK(BM_Echo)->UseRealTime();
BENCHMARK(BM_KeySequence20)->UseRealTime();
BENCHMARK(BM_VersionFlashBooter)->UseRealTime();
// Wall time matters because the recording being waited for is not done by the benchmark thread.
BENCHMARK(BM_FastKeyBurst2000)->UseRealTime();
BENCHMARK(BM_PlainReadLoop2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
