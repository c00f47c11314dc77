/*
 * Gives each test its own folder, stream file and simulator, then lets it run the driver from the
 * test's own thread. SetUp installs the simulator before init() opens its path; a test then tunes,
 * starts the stream and calls a poll helper. That helper runs the interrupt handler when the bus
 * descriptor is readable, and the received blocks collect in Chunks, to be compared with source().
 */
#pragma once
// Drives the real driver stack (platform layer, API, dispatcher, chip core) against the
// simulated chip registered at a private device path.
#include <devio/devio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kivkvtoem.h"
#include "kvt/kiv_drv.h"
#include "kvt/kivkvt.h"
#include "sim/tuner_sim.h"

namespace tunertest {

inline std::string tempDir() {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/tuner-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// One instance for the whole process, because the driver's callback is a plain function that
// carries no object. It therefore outlives each fixture, and the lock guards every access to the
// list.
struct Chunks {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> chunks;
    static Chunks& get() {
        static Chunks c;
        return c;
    }
    // Copies the bytes during the call, so a chunk doesn't depend on the driver's buffer
    // afterwards.
    static void callback(uint8_t* data, uint32_t size) {
        std::lock_guard<std::mutex> g(get().lock);
        get().chunks.emplace_back(data, data + size);
    }
    std::vector<std::vector<uint8_t>> take() {
        std::lock_guard<std::mutex> g(lock);
        auto c = std::move(chunks);
        // A moved-from vector has an unspecified content; clearing it makes the next count start
        // at 0.
        chunks.clear();
        return c;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return chunks.size();
    }
};

// The data link's driver settings.
inline void driverSettings(DriverConfig* c, int fd) {
    memset(c, 0, sizeof *c);
    c->bustype = KIV_BUS_SPI;
    c->transporttype = KIV_TRANSPORT_SPI;
    c->chip.opmode = KIV_OPMODE_SINGLE;
    c->chip.rfoption = 1;
    c->chip.xtal = 27.0;
    // Counted in packets: 16 * 188 = 3008 bytes, the chunk size the stream tests expect.
    c->dmablocksize = 16;
    c->sqperiod = 1000;
    c->tscb = Chunks::callback;
    c->handle = fd;
}

class TunerTest : public ::testing::Test {
protected:
    static constexpr int32_t kFreq = 521143000;
    static constexpr const char* kPath = "/dev/isdbt-test";

    std::string dir;
    std::string tsFile;
    std::shared_ptr<tunersim::TunerSim> sim;
    DriverConfig cfg;
    int fd = -1;

    // Extra configuration lines for the simulator of a test.
    virtual std::string extraConfig() { return ""; }
    virtual uint32_t streamPackets() { return 2000; }

    void SetUp() override {
        dir = tempDir();
        tsFile = dir + "/stream.ts";
        ASSERT_EQ(0, tunersim::writeTestStream(tsFile, streamPackets(), 2000000.0));
        tunersim::Config c;
        std::string err;
        // extraConfig() runs after dir and tsFile are set, so an override can use both in its
        // lines.
        std::string text = "device " + std::string(kPath) +
                           "\nlock_delay_ms 50\nscan_found_ms 50\nscan_nosignal_ms 150\n"
                           "channel 521143000 file=" + tsFile + " rate=drain snr=124 rssi=-70\n"
                           "channel 527143000 signal=0\n" + extraConfig();
        ASSERT_EQ(0, tunersim::parseConfig(text, dir, &c, &err)) << err;
        sim = std::make_shared<tunersim::TunerSim>(c);
        sim->install();
        // Drops chunks left by an earlier test in the shared list.
        Chunks::get().take();
    }

    // Also runs when SetUp stopped at a failed assertion, hence the check on sim. The driver goes
    // down while the simulator is still installed, and the files go before rmdir, which removes
    // only an empty folder.
    void TearDown() override {
        if (KVT()->down) KVT()->down();
        kvt_common_deinit();
        if (sim) {
            EXPECT_EQ(0u, sim->stats().violations) << (sim->stats().violationLog.empty() ? "" : sim->stats().violationLog[0]);
            sim->uninstall();
        }
        sim.reset();
        unlink(tsFile.c_str());
        rmdir(dir.c_str());
    }

    // Opens the device and initialises the driver as the data link does.
    int init() {
        // The steps run in this order and the first failure ends them, its code being returned; 0
        // means the chip is up and ready for tune().
        fd = devio_open(kPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        driverSettings(&cfg, fd);
        int r = kvt_common_init(&cfg, &__oem, Chunks::callback);
        if (r) return r;
        if ((r = KVT()->set_tv_mode(KVT_TV_ISDBT))) return r;
        uint32_t id = 0;
        if ((r = KVT()->get_chipId(&id))) return r;
        return KVT()->up();
    }

    int tune(int32_t f = kFreq) {
        KivTuneRecord r = {f, 0};
        return KVT()->tune(&r);
    }

    // Runs the poll loop of the data link for a while.
    void pollFor(int ms) {
        int waited = 0;
        while (waited < ms) {
            pollfd p = {get_bus_handle(), POLLIN, 0};
            int r = poll(&p, 1, 20);
            // Counts 20 ms a round even if poll returns early, so pollFor(100) is five rounds,
            // however short.
            waited += 20;
            if (r > 0 && (p.revents & POLLIN)) KVT()->spi_dma_isr_handler();
        }
    }

    // Polls until n chunks arrived or the time runs out.
    bool pollChunks(size_t n, int ms = 60000) {
        // One handler pass can deliver several chunks, so more than n may be waiting at the end.
        for (int waited = 0; waited < ms && Chunks::get().count() < n; waited += 20) {
            pollfd p = {get_bus_handle(), POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) KVT()->spi_dma_isr_handler();
        }
        return Chunks::get().count() >= n;
    }

    std::vector<uint8_t> source() {
        std::vector<uint8_t> ts;
        std::string err;
        tunersim::loadTs(tsFile, &ts, &err);
        return ts;
    }
};

}  // namespace tunertest
