#pragma once
// Processes and files of the daemon's end-to-end tests: a child started with its own
// environment, stopped with a bounded wait, and paths and logs waited for or read whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>

#include "rukd_station.h"
#include "test_wait.h"

namespace rukde2e {

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL when the child has not ended within 10 s.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (testwait::exited(pid, 10000)) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Up to a minute: a loaded machine may take that long to start a simulator or the daemon.
inline bool waitPath(const std::string& path) { return testwait::pathExists(path, 60000); }

// The daemon's local socket accepts within a minute: its path appears, then a connection succeeds.
inline bool waitLocalListener(const std::string& path) {
    return waitPath(path) && testwait::until([&] {
        int fd = rukdstation::connectUnix(path);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, 60000);
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request on a new connection to the daemon's local socket under `root`; op 0xffff when no
// answer came within `timeout_ms`.
inline rukdstation::Frame askLocal(const std::string& root, uint16_t op, const std::vector<uint8_t>& payload,
                                   int timeout_ms) {
    int fd = rukdstation::connectUnix(root + "/dev/socket/local_rukd");
    rukdstation::Frame f;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, rukdstation::sendRequest(fd, op, 1, payload));
    if (rukdstation::readFrame(fd, &f, timeout_ms) != 0) f.op = 0xffff;
    if (fd >= 0) close(fd);
    return f;
}

// Stops the processes, prints the end of the daemon's log when the test failed, removes the root.
inline void endRoot(const std::string& root, std::initializer_list<pid_t> pids, bool failed, size_t tail = 4000) {
    for (pid_t p : pids) stop(p);
    if (failed) {
        std::string log = readAll(root + "/rukd.log");
        fprintf(stderr, "daemon log tail:\n%s\n", log.substr(log.size() > tail ? log.size() - tail : 0).c_str());
    }
    if (!root.empty() && system(("rm -rf '" + root + "'").c_str()) != 0) {
    }
}

}  // namespace rukde2e
