#pragma once
// The daemon the rukd benchmarks measure: rukd-launch under a temporary device root of its own,
// reached over TCP loopback on a free port; `prepare` fills the root before the daemon starts.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bench_spawn.h"
#include "rukd_station.h"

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
        for (int i = 0; i < 6000 && !ready; ++i) {
            int fd = rukdstation::connectTcp("127.0.0.1", port, "127.0.0.2");
            if (fd >= 0) {
                close(fd);
                ready = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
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
