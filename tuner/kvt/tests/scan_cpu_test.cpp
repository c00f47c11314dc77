// kvt_tool as a process on the simulated chip while scans wait for the chip's verdict: the
// waiting must leave the core idle, so the process's CPU time stays far below its wall time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "test_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user and system, all threads
    std::string out;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs argv with its output in `outPath` and reaps it with its resource usage.
bool runMeasured(const std::vector<std::string>& args, const std::string& outPath, int deadlineMs, Measured* r) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Wait on the child's exit without reaping it, then reap it together with its usage.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        pollfd p = {pfd, POLLIN, 0};
        int n = poll(&p, 1, deadlineMs);
        close(pfd);
        if (n <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
    }
    rusage ru{};
    if (wait4(pid, &r->status, 0, &ru) != pid) return false;
    r->wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r->cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r->out = testwait::fileText(outPath);
    return true;
}

class ScanCpu : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/kvt-scan-cpu-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        for (const char* f : {"/sim.conf", "/out.txt"}) unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
};

// Five scans of channels on which the chip gives no verdict in time: each waits the whole
// 600 ms for it, so the process mostly waits. Read back to back, the register polls keep one
// core fully busy (CPU time close to the wall time).
TEST_F(ScanCpu, WaitingForTheVerdictLeavesTheCoreIdle) {
    std::ofstream(dir + "/sim.conf") << "scan_nosignal_ms 100000\nlock_delay_ms 50\n"
                                        "channel 527143000 signal=0\nchannel 533143000 signal=0\n";
    std::vector<std::string> args = {std::string(TANSY_BINARY_DIR) + "/bin/kvt_tool", "--device", dir + "/sim.conf", "up"};
    const int kScans = 5;
    for (int i = 0; i < kScans; i++) {
        args.push_back("scan");
        args.push_back(i % 2 ? "533143000" : "527143000");
    }
    args.push_back("down");
    Measured r;
    ASSERT_TRUE(runMeasured(args, dir + "/out.txt", 120000, &r)) << "kvt_tool did not end";
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    for (const char* f : {"scan 527143000: lock 0 (lock fail)", "scan 533143000: lock 0 (lock fail)"})
        EXPECT_NE(std::string::npos, r.out.find(f)) << r.out;
    // Every scan waited its whole time-out.
    EXPECT_GE(r.wallSeconds, kScans * 0.6) << r.out;
    // A busier machine only stretches the wall time; the bound is loose enough for start-up and
    // the sanitizers.
    EXPECT_LT(r.cpuSeconds, 0.25 * r.wallSeconds) << "CPU " << r.cpuSeconds << " s in " << r.wallSeconds << " s";
}

}  // namespace
