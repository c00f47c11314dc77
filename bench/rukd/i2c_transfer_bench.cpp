// Write-then-read I2C transfers (I2C_RDWR, register pointer then N bytes) per second through the
// device server (rukd-sim --devices, another process, the remote devio wire) beside the same chip
// registered in-process, in the same run.
#include <benchmark/benchmark.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <sim/i2c_sim.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Both sides are built from this one description, so the two benchmarks differ in the route to the
// chip and not in the chip.
const char kChip[] = "regs8 init=00:1a2b3c4d";

// Puts the served chip on bus 1 and the in-process one on bus 2, so the bus number alone selects
// the route.
struct Setup {
    std::string root;
    pid_t server = 0;
    i2csim::DeviceSet local;
    Setup() {
        char tmpl[] = "/tmp/i2c-bench-XXXXXX";
        root = mkdtemp(tmpl);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the server is forked.
        std::ofstream(root + "/dev.conf") << "i2c-bus 1\nchip 1 0x48 " << kChip << "\n";
        server = fork();
        if (server == 0) {
            std::string bin = TANSY_BINARY_DIR "/bin/rukd-sim";
            execl(bin.c_str(), bin.c_str(), "--root", root.c_str(), "--devices", (root + "/dev.conf").c_str(), "--log",
                  "/dev/null", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit ends the child without running the parent's exit
            // handlers or static destructors.
            _exit(127);
        }
        devio_set_root(root.c_str());
        std::string err;
        for (std::string l : {std::string("i2c-bus 2"), std::string("chip 2 0x48 ") + kChip}) local.apply(l, &err);
        local.registerAll();
        // Waits at most 500 * 10 ms = 5 s for the server's node. A timeout is not reported here;
        // transfers() checks its own open.
        for (int i = 0; i < 500 && access((root + "/dev/i2c-1").c_str(), F_OK) != 0; ++i) usleep(10000);
    }
    ~Setup() {
        local.stop();
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        devio_set_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void transfers(benchmark::State& state, int bus) {
    setup();
    int fd = devio_open(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
    if (fd < 0 || devio_ioctl(fd, I2C_SLAVE_FORCE, 0x48UL) != 0) {
        state.SkipWithError("cannot open the bus");
        return;
    }
    uint8_t reg = 0;
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    // Both messages go in one I2C_RDWR call: one byte sets the register pointer to 0, then the
    // read fills buf. They hold raw pointers, so reg and buf must outlive the loop.
    i2c_msg msgs[2] = {{0x48, 0, 1, &reg}, {0x48, I2C_M_RD, static_cast<uint16_t>(buf.size()), buf.data()}};
    i2c_rdwr_ioctl_data x = {msgs, 2};
    for (auto _ : state) {
        // I2C_RDWR returns the number of messages carried out, so anything but 2 is a failure. The
        // break, unlike a return, still reaches devio_close.
        if (devio_ioctl(fd, I2C_RDWR, &x) != 2) {
            state.SkipWithError("transfer failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts only the bytes read: an argument of 256 gives 256 per transfer, without the pointer
    // byte.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    devio_close(fd);
}

void BM_I2cWriteReadInProcess(benchmark::State& state) { transfers(state, 2); }
void BM_I2cWriteReadDeviceServer(benchmark::State& state) { transfers(state, 1); }

BENCHMARK(BM_I2cWriteReadInProcess)->Arg(4)->Arg(256);
BENCHMARK(BM_I2cWriteReadDeviceServer)->Arg(4)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
