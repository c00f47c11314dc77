/*
 * Points device, property, socket and run paths at a temporary directory, then lets tests call a
 * handler directly and inspect its answer. The directory belongs to the suite, so files left by
 * one test are visible to the next, while the socket pair and helper simulator belong to each
 * test. A test prepares files and scripted helper answers first, calls run, and then examines the
 * frame, properties or power record.
 */
#pragma once
// Fixture of the area handler tests: a private device root, property store, socket directory and
// run directory per test suite; handlers run on the calling thread and answer on a socket pair.
#include <cutils/properties.h>
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "drivers/tc_rukdhelp.h"
#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "rukd_sims.h"

class HandlerTest : public ::testing::Test {
protected:
    static std::string root;
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/rukd-hnd-XXXXXX";
        root = mkdtemp(tmpl);
        devio_set_root(root.c_str());
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        setenv("ANDROID_SOCKET_DIR", (root + "/dev/socket").c_str(), 1);
        setenv("RUKD_RUN_DIR", root.c_str(), 1);
        setenv("RUKD_FTM_TIMEOUT_MS", "60000", 1);  // the modem simulator's thread may run late
        unsetenv("TANSY_LOG_LEVEL");
        unsetenv("TANSY_LOG_FILE");
        // Comes after the variables are cleared, so that logging picks up the changed environment.
        android::log_reload_settings();
        mkdirs("/dev/socket");
    }
    static void TearDownTestSuite() {
        TC_UTIL_RUKDHELP_disconnect();
        devio_set_root(nullptr);
        // The empty branch uses the result of system without failing the suite when removal fails.
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
    void SetUp() override { TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL); }
    void TearDown() override {
        TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
        // The client side is disconnected before the simulator stops. stop also runs in tests that
        // never started it.
        TC_UTIL_RUKDHELP_disconnect();
        helpSim.stop();
    }

    // Paths here are appended directly to root, so they must begin with a slash.
    static void mkdirs(const std::string& rel) {
        ASSERT_EQ(0, system(("mkdir -p '" + root + rel + "'").c_str()));
    }
    static void writeFile(const std::string& rel, const std::string& content) {
        std::string path = root + rel;
        // Creates the parent first: "/sys/a/b" makes "/sys/a", and "/x" leaves an empty part,
        // meaning root itself.
        mkdirs(rel.substr(0, rel.rfind('/')));
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string readFile(const std::string& rel) {
        // A missing file reads as an empty string, so an absent power record simply contains no
        // events.
        std::ifstream in(root + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string prop(const char* name) {
        char v[PROPERTY_VALUE_MAX];
        property_get(name, v, "");
        return v;
    }
    std::string powerEvents() { return readFile("/rukd_power_events"); }
    void clearPowerEvents() { unlink((root + "/rukd_power_events").c_str()); }
    // Waits until the power record holds `text`: woken by each write to the root directory (the
    // restart threads record after their delay), up to a minute.
    bool waitPowerEvent(const std::string& text) {
        int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The watch is set before the record is first read, so a write between that read and poll
        // still wakes the loop.
        if (fd >= 0) inotify_add_watch(fd, root.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool found;
        while (!(found = powerEvents().find(text) != std::string::npos) && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The cast drops fractions of a millisecond; adding 1 keeps 0.4 ms from becoming a
            // zero timeout.
            if (fd < 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) < 0) break;
            char events[4096];
            // Drains the queued events so that the next poll waits for new ones. The descriptor is
            // non-blocking, which is what ends this loop.
            while (read(fd, events, sizeof events) > 0) {
            }
        }
        if (fd >= 0) close(fd);
        return found;
    }

    // The handler answers before it returns, so the request can be freed before the frame is read
    // from the other end of the pair.
    rukdstation::Frame run(void (*h)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
        TC_CMD_REQ_T* req = makeRequest(pair.daemon, op, payload);
        h(req);
        TC_CMD_REQ_free(req);
        return pair.next();
    }
    // A helper simulator at the daemon's socket path, started on first use.
    rukdsim::RukdHelpSim& help() {
        if (!helpStarted) {
            // Uses EXPECT because the ASSERT macros return from the function without a value,
            // which one returning a reference cannot do.
            EXPECT_EQ(0, helpSim.start(root + "/dev/socket/rukdhelp"));
            helpStarted = true;
        }
        return helpSim;
    }
    void script(const char* line) {
        rukdsim::HelpAnswer a;
        // A line that does not parse fails the test and queues nothing.
        ASSERT_TRUE(rukdsim::parseHelpAnswer(line, &a)) << line;
        help().push(a);
    }

    Pair pair;
    rukdsim::RukdHelpSim helpSim;
    bool helpStarted = false;
};

// inline lets several test sources include this header without defining root twice.
inline std::string HandlerTest::root;
