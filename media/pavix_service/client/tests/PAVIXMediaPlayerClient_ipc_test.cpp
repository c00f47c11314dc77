// The client interface between two real processes: this test holds a proxy, the peer process
// the in-process client with a listener that records what arrives.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "IPAVIXMediaPlayerClient.h"

using namespace android;

namespace {

// Both helper programs, the service manager and the peer, are run from this directory, so they
// have to be built before the test starts.
const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";

// The child replaces itself with argv[0]. If execv fails it leaves through _exit, which skips the
// exit handlers and buffered output copied from the parent, and the failure shows up as exit code
// 127.
pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Polls in steps of 10 ms and returns the exit code, 128 if a signal ended the child, or -1 after
// the timeout. In the last case the child is killed and reaped here, so the caller must not wait
// for it again.
int waitExit(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool waitForPath(const std::string& p, int timeoutMs) {
    struct stat st;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (stat(p.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A file that cannot be opened gives an empty vector, so the caller's check of the line count
// fails before any line is indexed.
std::vector<std::string> readLines(const std::string& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
}

// Stops what the test started, however it ends.
struct Processes {
    // Holds children that still have to be reaped. The test removes the peer once waitExit has
    // collected it, because its number may then belong to another process.
    std::vector<pid_t> pids;
    std::string dir;
    ~Processes() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
};

TEST(PavixClientIpc, CallsArriveInOrderCutNeutralisedAndWhole) {
    char tmpl[] = "/tmp/pavixipc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Processes procs;
    std::string dir = tmpl;
    procs.dir = dir;
    // Set before the forks so that both children inherit it, and before this process first asks
    // for the service manager.
    setenv("TANSY_BINDER_DIR", tmpl, 1);
    pid_t sm = spawn({kBin + "servicemanager", "--dir", dir});
    procs.pids.push_back(sm);
    ASSERT_TRUE(waitForPath(dir + "/servicemanager", 60000));
    std::string out = dir + "/calls.txt";
    pid_t peer = spawn({kBin + "pavix_client_peer", "test.pavix.client", out});
    procs.pids.push_back(peer);

    sp<IBinder> b;
    // The peer registers at its own pace, so the lookup is repeated for about 10 seconds (1000
    // tries, 10 ms apart).
    for (int i = 0; i < 1000 && b == nullptr; i++) {
        b = defaultServiceManager()->checkService(String16("test.pavix.client"));
        if (b == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(b, nullptr);
    sp<IPAVIXMediaPlayerClient> client = IPAVIXMediaPlayerClient::asInterface(b);
    ASSERT_NE(client, nullptr);
    int local;
    client->notify(19, 1, 0, &local);
    // One byte more than RECEIVE_BUFFER_SIZE, so the peer has to report 307201.
    std::vector<uint8_t> big(307202, 7);
    client->sendData(66, (int)big.size(), big.data(), 1000, &local);
    int words[3] = {1, 2, 3};
    client->sendData(17, 12, words, 3, (void*)(intptr_t)2);
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; t++)
        senders.emplace_back([&, t] {
            // Each sender fills its blocks with its own value, 10 to 12, so a block mixed from two
            // senders would be reported as uniform=0.
            std::vector<uint8_t> block(30000, (uint8_t)(10 + t));
            for (int i = 0; i < 20; i++) client->sendData(54, (int)block.size(), block.data(), i, nullptr);
        });
    for (auto& s : senders) s.join();
    // Sent after the senders are joined, so it is the last call; kind 99 makes the peer close its
    // file and exit.
    client->genericCallback(99, 1, 2, 3);
    EXPECT_EQ(waitExit(peer, 30000), 0);  // reaped (or killed) there
    procs.pids.pop_back();

    auto lines = readLines(out);
    // Three single calls, 3 * 20 blocks and the final generic callback make 64.
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[0], "notify 19 1 0 handle=0");
    EXPECT_EQ(lines[1], "data 66 307201 1000 handle=0 first=7 uniform=1");
    EXPECT_EQ(lines[2], "data 17 12 3 handle=2 first=1 uniform=0");
    // The order among the three senders is not fixed, so only the wholeness of each block is
    // checked.
    for (size_t i = 3; i < 63; i++) EXPECT_NE(lines[i].find("uniform=1"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[63], "generic 99 1 2 3");
}

}  // namespace
