#pragma once
// The daemon the rukd benchmarks measure: rukd-launch under a temporary device root of its own,
// reached over TCP loopback on a free port (BenchDaemon), or with a simulator beside it and
// reached on its local socket (LocalWorld).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_spawn.h"
#include "rukd_station.h"
#include "test_wait.h"

struct BenchDaemon {
    std::string root;
    uint16_t port = 0;
    pid_t pid = 0;
    bool ready = false;
    explicit BenchDaemon(const char* name, const std::function<bool(const std::string&)>& prepare = {}) {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        root = mkdtemp(&tmpl[0]);
        if (prepare && !prepare(root)) return;
        port = freePort();
        setenv("RUKD_TCP_PORT", std::to_string(port).c_str(), 1);
        setenv("RUKD_UID", std::to_string(geteuid()).c_str(), 1);
        setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
        pid = spawn({std::string(TANSY_BINARY_DIR) + "/bin/rukd-launch", "--root", root, "--prop",
                     "rukd.zlan.interface=lo", "--prop", "persist.rukd.log.limit=3"});
        // Up to a minute: a loaded machine may take that long to start it.
        ready = testwait::until([this] {
            int fd = rukdstation::connectTcp("127.0.0.1", port, "127.0.0.2");
            if (fd >= 0) close(fd);
            return fd >= 0;
        }, 60000);
    }
    ~BenchDaemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
};

// A simulator and the daemon under a temporary root, the daemon reached on its local socket; the
// processes are ended and the root removed with it. RUKD_UID is this user.
struct LocalWorld {
    std::string root;
    pid_t sim = 0, daemon = 0;
    int fd = -1;
    explicit LocalWorld(const char* name) {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        root = mkdtemp(&tmpl[0]);
        setenv("RUKD_UID", std::to_string(geteuid()).c_str(), 1);
    }
    // Starts rukd-sim with `args` and waits up to a minute for `ready` (under the root) to exist.
    bool startSim(std::vector<std::string> args, const std::string& ready) {
        args.insert(args.begin(), std::string(TANSY_BINARY_DIR) + "/bin/rukd-sim");
        sim = spawn(args);
        return ready.empty() || testwait::pathExists(root + ready, 60000);
    }
    // Starts the daemon with `props` beside the usual ones and connects to its local socket
    // (fd stays -1 when it does not accept within a minute).
    void startDaemon(std::initializer_list<std::string> props = {}) {
        std::vector<std::string> args = {std::string(TANSY_BINARY_DIR) + "/bin/rukd-launch", "--root", root, "--prop",
                                         "rukd.zlan.interface=lo", "--prop", "persist.rukd.log.limit=3"};
        for (const std::string& p : props) {
            args.push_back("--prop");
            args.push_back(p);
        }
        daemon = spawn(args);
        const std::string path = root + "/dev/socket/local_rukd";
        testwait::until([&] { return (fd = rukdstation::connectUnix(path)) >= 0; }, 60000);
    }
    ~LocalWorld() {
        if (fd >= 0) close(fd);
        for (pid_t p : {daemon, sim}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
};
