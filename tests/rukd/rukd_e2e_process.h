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

}  // namespace rukde2e
