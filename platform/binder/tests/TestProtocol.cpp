/*
 * Starts, pins, waits for and ends the processes that the binder tests run against, with plain
 * POSIX calls. A test gets a pid from one of the forking helpers, polls until the child's socket
 * accepts a connection, and later collects the child through a reaping helper. No state is kept
 * between calls: the pid is the handle, and the kernel gives out its exit status once, so
 * whichever helper reaps it first takes the status.
 */
#include "TestProtocol.h"

#include <dirent.h>
#include <sched.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace bindertest {

pid_t spawn(const std::vector<std::string>& argv, const char* binderDir) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        // The prefix is 17 characters long. Dropping the inherited entry leaves the one appended
        // below as the child's single setting.
        if (binderDir && strncmp(*e, "TANSY_BINDER_DIR=", 17) == 0) continue;
        env.push_back(*e);
    }
    if (binderDir) {
        envStore.push_back(std::string("TANSY_BINDER_DIR=") + binderDir);
        env.push_back(const_cast<char*>(envStore.back().c_str()));
    }
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execve(args[0], args.data(), env.data());
        // Skips the parent's exit handlers and buffered output; waitExit then reports 127 for a
        // program that could not be run.
        _exit(127);
    }
    return pid;
}

pid_t spawnHog(int cpu) {
    pid_t pid = fork();
    if (pid == 0) {
        pinTo(cpu);
        // The volatile counter keeps the loop from being optimised away.
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    }
    return pid;
}

int lastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

void stop(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    // A loaded machine may take seconds to run the exit; SIGKILL is for a peer that hangs.
    for (int i = 0; i < 6000; ++i) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        // ECHILD: another wait, such as waitExit, has already collected it.
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int waitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        // Death by signal maps to 128, apart from a clean 0 and from -1 for a timeout.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool waitForPath(const std::string& path, int timeoutMs) {
    // Another process creates it: nothing here to wait on but the file system.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // A bound socket refuses connections until its owner listens, so connecting tells more
        // than the file's existence.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string endpointOf(const std::string& dir, pid_t pid) {
    std::string prefix = "p" + std::to_string(pid) + "-";
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = dir + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

}  // namespace bindertest
