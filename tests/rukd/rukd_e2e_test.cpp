// End to end: the launcher starts the real daemon under a fake device root, stations talk to it
// over TCP on loopback and over the init socket, simulators stand in for the helper and modem.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "rukd_station.h"
#include "rukd_e2e_process.h"

namespace {

using rukde2e::spawn;

const std::string kBin = TANSY_BINARY_DIR "/bin";

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed so that the daemon can listen there.
uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

using rukde2e::readAll;
using rukde2e::waitPath;

// Number of times `what` stands in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" stands
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Exit status of pid within timeout_ms, or -1 (then it is killed).
int waitExit(pid_t pid, int timeout_ms) {
    int st = 0;
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM gives 143. A 0
    // from stopDaemon therefore proves that SIGTERM led to an orderly exit and did not simply kill
    // the process.
    if (testwait::exited(pid, timeout_ms, &st)) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Gives each test its own device root, port and environment. SetUp does not start the daemon: a
// test first adds to mEnv and mExtraArgs, starts the simulators it needs and then calls
// startDaemon. Later changes would not reach the running process.
class RukdE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        mPort = freePort();
        // The port must stay the first entry, because the port 0 test replaces mEnv[0].
        mEnv = {"RUKD_TCP_PORT=" + std::to_string(mPort), "RUKD_UID=" + std::to_string(geteuid()),
                "TANSY_LOG_FILE=" + mRoot + "/rukd.log", "RUKD_FTM_TIMEOUT_MS=30000"};
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket").c_str()));
    }
    void TearDown() override {
        // Does nothing when the test has already stopped the daemon. It goes before the
        // simulators, so they are not taken away under it, and the root is removed last because
        // the log is read from it.
        stopDaemon();
        for (pid_t p : mSims) {
            kill(p, SIGTERM);
            waitExit(p, 3000);
        }
        if (HasFailure()) fprintf(stderr, "daemon log tail:\n%s\n", tail(readAll(mRoot + "/rukd.log")).c_str());
        if (system(("rm -rf '" + mRoot + "'").c_str()) != 0) {
        }
    }
    std::vector<std::string> mExtraArgs;
    static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

    void startSims() {
        // The unnamed streams are closed at the end of their statements, so both scripts are
        // complete before the simulator starts.
        std::ofstream(mRoot + "/help.script") << "reply hex=00\n";
        std::ofstream(mRoot + "/modem.script") << "frame 290001\n";
        mSims.push_back(spawn({kBin + "/rukd-sim", "--help-socket", mRoot + "/dev/socket/rukdhelp", "--help-script",
                               mRoot + "/help.script", "--modem", mRoot + "/dev/ttydiag1", "--modem-script",
                               mRoot + "/modem.script", "--log", mRoot + "/sim.log"},
                              {}));
        waitPath(mRoot + "/dev/ttydiag1");
    }

    void startDaemon() {
        std::vector<std::string> args = {kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"};
        args.insert(args.end(), mExtraArgs.begin(), mExtraArgs.end());
        mDaemon = spawn(args, mEnv);
        // Generous: a loaded machine may take many seconds to start the daemon.
        bool up = testwait::until([&] {
            int fd = rukdstation::connectTcp("127.0.0.1", mPort, "127.0.0.2");
            if (fd >= 0) close(fd);
            return fd >= 0;
        }, 60000);
        if (!up) FAIL() << "daemon did not listen on port " << mPort;
    }
    int stopDaemon() {
        if (mDaemon <= 0) return -1;
        kill(mDaemon, SIGTERM);
        int st = waitExit(mDaemon, 60000);
        // Cleared because the child has been reaped: a second call returns -1 instead of
        // signalling a pid that may have been reused.
        mDaemon = 0;
        return st;
    }
    // The answer to a request, skipping (and counting) broadcast frames that arrive before it.
    rukdstation::Frame answer(int fd, uint16_t op, const std::vector<uint8_t>& payload, uint8_t seq, int* unsol) {
        rukdstation::Frame f;
        EXPECT_EQ(0, rukdstation::sendRequest(fd, op, seq, payload));
        while (rukdstation::readFrame(fd, &f, 60000) == 0) {
            // Bit 0 of the flags marks a broadcast: 0x83 is one, 0x82 is an answer. An op of
            // 0xffff tells the caller that the connection gave no answer.
            if (!(f.flags & 1)) return f;
            ++*unsol;
        }
        f.op = 0xffff;
        return f;
    }
    int tcp() { return rukdstation::connectTcp("127.0.0.1", mPort, "127.0.0.2"); }
    int local() { return rukdstation::connectUnix(mRoot + "/dev/socket/local_rukd"); }
    // Takes the very next frame as the answer. Where broadcasts may already be on their way,
    // answer() has to be used instead.
    rukdstation::Frame ask(int fd, uint16_t op, const std::vector<uint8_t>& payload, uint8_t seq = 1) {
        rukdstation::Frame f;
        EXPECT_EQ(0, rukdstation::sendRequest(fd, op, seq, payload));
        if (rukdstation::readFrame(fd, &f, 60000) != 0) f.op = 0xffff;
        return f;
    }

    std::string mRoot;
    uint16_t mPort = 0;
    std::vector<std::string> mEnv;
    // 0 while no daemon is running.
    pid_t mDaemon = 0;
    std::vector<pid_t> mSims;
};

TEST_F(RukdE2E, EchoOverTcpAndUnixAndBurstToBothClients) {
    startDaemon();
    int t = tcp(), u = local();
    ASSERT_GE(t, 0);
    ASSERT_GE(u, 0);
    for (int fd : {t, u}) {
        rukdstation::Frame f = ask(fd, 0x0fff, {0x61, 0x62, 0x63}, 5);
        EXPECT_EQ("flags=0x82 seq=5 op=0x0fff result=0x06 len=3 data=616263", rukdstation::describe(f));
    }
    // The last two bytes are the number of broadcasts, here 2. The answer to the requester comes
    // first, then both clients get frames 0 and 1, so the plain ask() is enough here.
    rukdstation::Frame f = ask(t, 0x0ffe, {0, 0, 0, 1, 0, 2}, 6);
    EXPECT_EQ(0x80, f.flags);
    for (int fd : {t, u}) {
        for (int i = 0; i < 2; ++i) {
            rukdstation::Frame b;
            ASSERT_EQ(0, rukdstation::readFrame(fd, &b, 60000));
            EXPECT_EQ("flags=0x83 seq=0 op=0x0ffe result=0x06 len=6 data=000" + std::to_string(i) + "deadbeef",
                      rukdstation::describe(b));
        }
    }
    // Loop-back through the daemon's own socket.
    f = ask(u, 0x0ffe, {0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 7);
    // Kind 3 returns the bytes after the four leading ones, so the ten bytes 1 to 10 come back
    // unchanged.
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), f.data);
    close(t);
    close(u);

    // The station tool prints the same line.
    std::string cmd = kBin + "/rukd-station --tcp 127.0.0.1:" + std::to_string(mPort) +
                      " --bind 127.0.0.2 --op 0x0fff --hex 616263";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {0};
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    EXPECT_EQ(0, pclose(p));
    // The tool was given no sequence number, and the line shows 1 where the test's own request
    // above used 5.
    EXPECT_STREQ("flags=0x82 seq=1 op=0x0fff result=0x06 len=3 data=616263\n", line);
    EXPECT_EQ(0, stopDaemon());
}

// Port 0 lets the system choose, so daemons started side by side never contend for one port.
TEST_F(RukdE2E, PortZeroListensOnAFreePortItLogs) {
    mEnv[0] = "RUKD_TCP_PORT=0";
    std::vector<std::string> args = {kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"};
    // Started directly, because startDaemon would probe mPort, where this daemon does not listen.
    mDaemon = spawn(args, mEnv);
    const std::string key = "External listener on port ";
    int port = 0;
    testwait::fileMatches(mRoot + "/rukd.log", [&](const std::string& log) {
        size_t at = log.find(key);
        // The number is parsed only when its line is complete. Otherwise a log caught halfway
        // through a write could give 40 for port 40123.
        if (at != std::string::npos && log.find('\n', at) != std::string::npos) port = atoi(log.c_str() + at + key.size());
        return port != 0;
    }, 60000);
    ASSERT_GT(port, 0);
    EXPECT_NE(11000, port);
    int t = rukdstation::connectTcp("127.0.0.1", static_cast<uint16_t>(port), "127.0.0.2");
    ASSERT_GE(t, 0);
    EXPECT_EQ("flags=0x82 seq=5 op=0x0fff result=0x06 len=1 data=61", rukdstation::describe(ask(t, 0x0fff, {0x61}, 5)));
    close(t);
    EXPECT_EQ(0, stopDaemon());
}

// A station that closes between commands ends its session normally: logged, but not as an error.
TEST_F(RukdE2E, StationClosingBetweenCommandsIsNoError) {
    mExtraArgs = {"--prop", "persist.rukd.log.limit=1"};
    startDaemon();
    int t = tcp();
    ASSERT_GE(t, 0);
    EXPECT_EQ(6, ask(t, 0x0fff, {1, 2, 3}).result);
    close(t);
    // Two sessions end: the start-up probe's and ours.
    std::string log;
    ASSERT_TRUE(testwait::fileMatches(mRoot + "/rukd.log",
                                      [](const std::string& text) { return occurrences(text, "Client added = 0") >= 2; },
                                      60000, &log))
        << "the session did not end";
    std::istringstream lines(log);
    std::string line;
    bool seen = false;
    while (std::getline(lines, line)) {
        if (line.find("Read Failed on fd") == std::string::npos && line.find("Reading RUKD request failed") == std::string::npos)
            continue;
        // Shows that at least one line about the end of a session was checked; without it a log
        // lacking such lines would pass the loop.
        seen = true;
        EXPECT_EQ(std::string::npos, line.find("E/RUKD")) << line;
    }
    EXPECT_TRUE(seen) << "the end of the session is logged";
    EXPECT_EQ(0, stopDaemon());
}

TEST_F(RukdE2E, RefusedPeerSecondInstanceAndPidFile) {
    startDaemon();
    // Peer address equal to the local address: closed at once, nothing sent.
    int same = rukdstation::connectTcp("127.0.0.1", mPort, "");
    // The connection itself succeeds because the kernel completes it before the daemon looks at
    // the peer. The refusal shows only as a close, so the result of the request sent next is not
    // checked.
    ASSERT_GE(same, 0);
    rukdstation::sendRequest(same, 0x0fff, 1, {1});
    rukdstation::Frame f;
    EXPECT_EQ(-1, rukdstation::readFrame(same, &f, 60000));
    close(same);
    std::string pid = readAll(mRoot + "/tmp/ap_rukd.pid");
    EXPECT_FALSE(pid.empty());
    // A second daemon on the same device sees the first and ends.
    pid_t second = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, mEnv);
    // The second daemon has the same root and port. An exit code of -1 reads as 255 here, and the
    // unchanged pid file below shows that it left the first one's file alone.
    EXPECT_EQ(255, waitExit(second, 60000));
    EXPECT_EQ(pid, readAll(mRoot + "/tmp/ap_rukd.pid"));
    int t = tcp();
    EXPECT_EQ(6, ask(t, 0x0fff, {}).result);
    close(t);
}

TEST_F(RukdE2E, HelperAndModemSimulators) {
    startSims();
    startDaemon();
    int u = local();
    ASSERT_GE(u, 0);
    EXPECT_EQ(6, ask(u, 0x0019, {0}).result);
    // The modem's scripted frame 290001 comes back as the three data bytes. The leading 4 is not
    // part of the command: the simulator's log below shows only 2900.
    rukdstation::Frame f = ask(u, 0x0ff0, {4, 0x29, 0x00});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0x29, 0x00, 0x01}), f.data);
    close(u);
    // The answers alone would not prove that the requests left the daemon, so the simulator's own
    // record of what it received is checked too.
    std::string log = readAll(mRoot + "/sim.log");
    EXPECT_NE(std::string::npos, log.find("recv msg_id=38 status=0 size=513 data=16")) << log;
    EXPECT_NE(std::string::npos, log.find("recv cmd=2900 fcs=ok")) << log;
}

// Bytes queued on the daemon's end of the loopback connection from peerPort, to send (tx) and
// to read (rx); false when the connection is not listed.
bool daemonQueues(uint16_t daemonPort, uint16_t peerPort, long* txOut, long* rxOut) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned lport = 0, rport = 0;
        unsigned long tx = 0, rx = 0;
        // Ports and queue sizes are hexadecimal, and skipped fields do not count towards the 4.
        // Both ends of a loopback connection are listed; the daemon's end is the one whose local
        // port is the daemon's. Both ports are compared in host byte order.
        if (sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %*x %lx:%lx", &lport, &rport, &tx, &rx) == 4 &&
            lport == daemonPort && rport == peerPort) {
            *txOut = static_cast<long>(tx);
            *rxOut = static_cast<long>(rx);
            return true;
        }
    }
    return false;
}

// True when the peer closed fd within timeout_ms.
bool closedByPeer(int fd, int timeout_ms) {
    // A frame that arrives makes this false, so nothing may be waiting to be read on fd.
    rukdstation::Frame f;
    return rukdstation::readFrame(fd, &f, timeout_ms) == -1;
}

TEST_F(RukdE2E, StationThatStopsReadingStallsNoOne) {
    // Without the byte dumps the daemon reads A's flood as fast as A sends it.
    mEnv.push_back("TANSY_LOG_LEVEL=D");
    startDaemon();
    int a = tcp();
    ASSERT_GE(a, 0);
    // Station A floods echo requests and never reads an answer.
    std::atomic<size_t> sent{0};
    // Set both when sending fails and when all 400 frames have gone out. Either way A is no longer
    // blocked, which the test takes as a failure.
    std::atomic<bool> ended{false};
    std::thread flood([a, &sent, &ended] {
        std::vector<uint8_t> frame(12 + 65536, 0x5a);
        // The last four bytes are the payload length, high byte first: 00 01 00 00 is 65536,
        // matching the buffer. The 400 frames come to about 26 MB, meant to exceed what the socket
        // buffers take in.
        const uint8_t hdr[12] = {0, 1, 0x0f, 0xff, 0, 0, 0, 0, 0, 1, 0, 0};
        memcpy(frame.data(), hdr, 12);
        for (int i = 0; i < 400; ++i) {
            size_t off = 0;
            while (off < frame.size()) {
                // MSG_NOSIGNAL turns a send on a closed connection into an error; otherwise
                // SIGPIPE would end the whole test process.
                ssize_t w = send(a, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    ended = true;
                    return;
                }
                off += static_cast<size_t>(w);
                sent += static_cast<size_t>(w);
            }
        }
        ended = true;
    });
    int b = tcp(), u = local();
    ASSERT_GE(b, 0);
    ASSERT_GE(u, 0);
    // Wait until the daemon is stuck writing to A: answers wait in its send queue and A's
    // requests in its receive queue, and neither moves.
    sockaddr_in aAddr{};
    socklen_t aLen = sizeof aAddr;
    // A's own port is what finds its connection in the kernel's table.
    getsockname(a, reinterpret_cast<sockaddr*>(&aAddr), &aLen);
    long lastTx = -1, lastRx = -1;
    int still = 0;
    for (int i = 0; i < 1200 && still < 10 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long tx = 0, rx = 0;
        bool listed = daemonQueues(mPort, ntohs(aAddr.sin_port), &tx, &rx);
        // Ten equal samples in a row, half a second without movement, count as stuck; any change
        // starts the count again. The starting values of -1 keep the first sample from matching.
        // The loop gives up after 1200 samples, about a minute.
        still = listed && tx == lastTx && rx == lastRx && tx > 0 && rx > 0 ? still + 1 : 0;
        lastTx = tx;
        lastRx = rx;
    }
    ASSERT_FALSE(ended) << "the daemon took all of A's requests";
    EXPECT_EQ(6, ask(b, 0x0ffe, {0, 0, 0, 1, 0, 6}, 2).result);
    // Meanwhile another station and a new connection are answered at once, not after the
    // broadcast has waited on A.
    auto t0 = std::chrono::steady_clock::now();
    // answer() reads past broadcasts that arrive before its answer. They are counted so that the
    // check further down does not wait for frames already taken.
    int unsolOnU = 0, unsolOnC = 0;
    EXPECT_EQ(6, answer(u, 0x0fff, {1, 2, 3}, 3, &unsolOnU).result);
    int c = local();
    ASSERT_GE(c, 0);
    EXPECT_EQ(6, answer(c, 0x0fff, {4}, 4, &unsolOnC).result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // The broadcast reaches B and the local station.
    for (int fd : {b, u}) {
        // If two broadcasts were passed over on the local station, only four are left to read
        // there. B has had none read so far, so it starts at 0.
        for (int i = fd == u ? unsolOnU : 0; i < 6; ++i) {
            rukdstation::Frame f;
            ASSERT_EQ(0, rukdstation::readFrame(fd, &f, 20000)) << "fd " << fd << " frame " << i;
            EXPECT_EQ(0x83, f.flags);
        }
    }
    // A, whose write timed out, is dropped.
    EXPECT_TRUE(testwait::fileMatches(mRoot + "/rukd.log", [](const std::string& text) {
        return text.find("Dropping client on fd") != std::string::npos;
    }, 30000));
    // Wakes the flood thread if it is still blocked in send, so the join can finish. The
    // descriptor is closed only after the join, while no other thread uses it.
    shutdown(a, SHUT_RDWR);
    flood.join();
    // Later broadcasts no longer wait on the dropped station.
    t0 = std::chrono::steady_clock::now();
    // B's six earlier broadcasts have all been read, so its next frame is this answer.
    EXPECT_EQ(6, ask(b, 0x0ffe, {0, 0, 0, 1, 0, 2}, 5).result);
    rukdstation::Frame f;
    EXPECT_EQ(0, rukdstation::readFrame(b, &f, 20000));
    EXPECT_EQ(0x83, f.flags);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    for (int fd : {a, b, u, c}) close(fd);
    EXPECT_EQ(0, stopDaemon());
}

TEST_F(RukdE2E, IdleStationsLeaveTheLocalSocketReachable) {
    // The limits are read from the environment, so they are set before the daemon starts. Stations
    // over TCP and over the local socket have separate limits.
    mEnv.push_back("RUKD_MAX_CLIENTS=64");
    mEnv.push_back("RUKD_MAX_LOCAL_CLIENTS=16");
    mEnv.push_back("RUKD_FRAME_READ_MS=1000");
    startDaemon();
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        int fd = tcp();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // The 65th station is refused, so all 64 are listed.
    int extra = tcp();
    // Connecting succeeds even for the refused station; the refusal is the close that follows.
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra, 20000));
    close(extra);
    // The factory line still reaches the daemon.
    int u = local();
    ASSERT_GE(u, 0);
    auto t0 = std::chrono::steady_clock::now();
    // Answered while all 64 TCP places are taken, so a full TCP list does not shut out local
    // stations.
    EXPECT_EQ(6, ask(u, 0x0fff, {7}, 1).result);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // A station that stops inside a frame is closed after the read deadline, and its place is free.
    const uint8_t part[5] = {0, 1, 0x0f, 0xff, 0};
    // Five bytes of a 12-byte header: the daemon has begun a frame and cannot finish it.
    ASSERT_EQ(5, write(idle[0], part, sizeof part));
    EXPECT_TRUE(closedByPeer(idle[0], 20000));
    close(idle[0]);
    idle[0] = tcp();
    ASSERT_GE(idle[0], 0);
    // The new connection gets an answer only if the closed station's place was given back, as the
    // other 63 are still connected.
    EXPECT_EQ(6, ask(idle[0], 0x0fff, {8}, 2).result);
    // Idle between frames is not inside one: those stations are still served.
    EXPECT_EQ(6, ask(idle[1], 0x0fff, {9}, 3).result);
    EXPECT_NE(std::string::npos, readAll(mRoot + "/rukd.log").find("Frame not complete within 1000 ms"));
    for (int fd : idle) close(fd);
    close(u);
    EXPECT_EQ(0, stopDaemon());
}

TEST_F(RukdE2E, LinkFlapInNetworkNamespace) {
    // Runs a trial command first, since many systems forbid these namespaces. Inside them the
    // script acts as root over its own network interfaces, without touching those of the machine.
    if (system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no user and network namespaces here";
    if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    std::string script = std::string(RUKD_E2E_DIR) + "/link_flap.sh";
    // The script gets the program directory, root and port as arguments. The fixture starts no
    // daemon for this test, so TearDown has none to stop.
    std::string cmd = "unshare -rn sh " + script + " " + kBin + " " + mRoot + " " + std::to_string(mPort) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int st = pclose(p);
    // The status covers the whole script, and its stderr is joined to the output for the message.
    EXPECT_EQ(0, st) << out << "\n" << tail(readAll(mRoot + "/rukd.log"));
    EXPECT_NE(std::string::npos, out.find("flap: ok")) << out;
    std::string log = readAll(mRoot + "/rukd.log");
    EXPECT_NE(std::string::npos, log.find("TCP Removed!"));
    EXPECT_NE(std::string::npos, log.find("TCP Available!"));
    EXPECT_NE(std::string::npos, log.find("ftmipcd reset ok"));
}

// The device server serves simulated I2C chips to the daemon, which reaches them through
// "/dev/i2c-N" under the device root.
TEST_F(RukdE2E, I2cRowsThroughTheDeviceServer) {
    std::ofstream(mRoot + "/dev.conf") << "i2c-bus 1\nchip 1 0x48 regs8 init=00:1a2b3c4d driver=lm75\n"
                                       << "log " << mRoot << "/i2c.log\ncontrol /i2c.ctl\n";
    mSims.push_back(spawn({kBin + "/rukd-sim", "--root", mRoot, "--devices", mRoot + "/dev.conf", "--log",
                           mRoot + "/sim.log"},
                          {}));
    waitPath(mRoot + "/i2c.ctl");
    char link[256] = {0};
    // The driver link must exist before the daemon starts. One byte of the buffer is kept back
    // because readlink adds no terminator.
    EXPECT_GT(readlink((mRoot + "/sys/bus/i2c/drivers/lm75/1-0048").c_str(), link, sizeof link - 1), 0);
    startDaemon();
    int t = tcp();
    ASSERT_GE(t, 0);
    // Bus 1, kind 0, address 0x0048, length 4. The answer repeats the length as 00 04 and then
    // gives the chip's four registers from 0.
    rukdstation::Frame f = ask(t, 0x0063, {0x01, 0x00, 0x00, 0x48, 0x00, 0x04});
    EXPECT_EQ("flags=0x82 seq=1 op=0x0063 result=0x06 len=6 data=00041a2b3c4d", rukdstation::describe(f));
    // Kind 3 writes first and then reads: one byte, 02, selects the register, then two bytes are
    // read. Registers 2 and 3 hold 3c 4d, so the data is 00 02 3c 4d.
    f = ask(t, 0x0063, {0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x02, 0x00, 0x02});
    EXPECT_EQ("flags=0x82 seq=1 op=0x0063 result=0x06 len=4 data=00023c4d", rukdstation::describe(f));
    // Bus 0x30 does not exist here. The error text is sent with its terminating zero, which the
    // expected string therefore adds.
    f = ask(t, 0x0063, {0x30, 0x00, 0x00, 0x48, 0x00, 0x04});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(std::string("Invalid Bus; ") + '\0', std::string(f.data.begin(), f.data.end()));
    // The same request as the second one but without its last byte, so the read length is
    // incomplete.
    f = ask(t, 0x0063, {0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x02, 0x00});
    EXPECT_EQ(0x80, f.result);
    // A NAKing chip: ten attempts 50 ms apart, as the transaction log's monotonic times show.
    int ctl = rukdstation::connectUnix(mRoot + "/i2c.ctl");
    ASSERT_GE(ctl, 0);
    const std::string cmd = "fault 1 0x48 write EIO always\n";
    ASSERT_EQ(static_cast<ssize_t>(cmd.size()), write(ctl, cmd.data(), cmd.size()));
    char answer[8] = {0};
    // The reply is read before the next request, so the fault is in force when the daemon writes.
    ASSERT_EQ(3, read(ctl, answer, 3));
    EXPECT_STREQ("ok\n", answer);
    close(ctl);
    size_t before = 0;
    // Counts the lines already logged, so that only attempts made after the fault was set are
    // timed.
    for (char c : readAll(mRoot + "/i2c.log")) before += c == '\n';
    f = ask(t, 0x0063, {0x01, 0x01, 0x00, 0x48, 0x00, 0x03, 0x00, 0x11, 0x22});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(std::string("Failed Status 1; I2C driver failed to write 3 bytes to device, errno = 5 "
                          "(Input/output error)") + '\0',
              std::string(f.data.begin(), f.data.end()));
    std::vector<double> times;
    std::istringstream log(readAll(mRoot + "/i2c.log"));
    size_t n = 0;
    for (std::string line; std::getline(log, line); ++n) {
        if (n >= before && line.find("write len=3 data=001122 err=EIO") != std::string::npos)
            times.push_back(std::stod(line));
    }
    ASSERT_EQ(10u, times.size());
    // Ten attempts have nine pauses between them: 9 times 50 ms is 0.45 s.
    EXPECT_GE(times.back() - times.front(), 0.45);
    close(t);
}

// Identity and zgat through the daemon: NV items from the modem simulator's script, zgat items
// from the helper simulator's store.
TEST_F(RukdE2E, IdentityAndZgatThroughTheSimulators) {
    // The item's value is nine bytes long. The answer below puts that length in front, so 09 and
    // the nine bytes make ten.
    std::ofstream(mRoot + "/nv.script") << "nv 550 080a00000011325446\n";
    std::ofstream(mRoot + "/help.script") << "zgat fti 0A1b\n";
    mSims.push_back(spawn({kBin + "/rukd-sim", "--root", mRoot, "--modem", mRoot + "/dev/ttydiag1", "--modem-script",
                           mRoot + "/nv.script", "--help-socket", mRoot + "/dev/socket/rukdhelp", "--help-script",
                           mRoot + "/help.script", "--log", mRoot + "/sim.log"},
                          {}));
    waitPath(mRoot + "/dev/ttydiag1");
    startDaemon();
    int t = tcp();
    ASSERT_GE(t, 0);
    // Asked twice on purpose: both answers must be equal, while the modem's log below may show a
    // single read.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ("flags=0x82 seq=1 op=0x0025 result=0x06 len=10 data=09080a00000011325446",
                  rukdstation::describe(ask(t, 0x0025, {0, 0})));
    }
    EXPECT_EQ("flags=0x82 seq=1 op=0x0108 result=0x06 len=4 data=00020a1b",
              rukdstation::describe(ask(t, 0x0108, {0, 0, 2})));
    // The write form: 1, the item 15, the length 2 and then the two bytes.
    EXPECT_EQ(6, ask(t, 0x0108, {1, 0, 15, 0, 2, 'a', 'b'}).result);
    close(t);
    std::string log = readAll(mRoot + "/sim.log");
    size_t reads = 0;
    // The command is 26 followed by the item number with its low byte first: 550 is 0x0226, so it
    // is sent as 26 02.
    for (size_t p = log.find("recv cmd=262602"); p != std::string::npos; p = log.find("recv cmd=262602", p + 1)) ++reads;
    EXPECT_EQ(1u, reads) << log;
    EXPECT_NE(std::string::npos, log.find("recv msg_id=15 status=0 size=274")) << log;
    EXPECT_NE(std::string::npos, log.find("recv msg_id=38 status=0 size=513 data=23")) << log;
}

// BATCH through the daemon against the engine simulator the daemon itself starts.
class RukdBatchE2E : public RukdE2E {
protected:
    // Writes the engine's script and names the program, script and log in the environment, all
    // before the daemon starts. The daemon launches the engine itself, so the test has no pid for
    // it.
    void startBatch(const std::string& script) {
        std::ofstream(mRoot + "/batch.script") << script;
        mEnv.push_back("RUKD_BATCH_PROGRAM=" + kBin + "/rukd-batch-sim");
        mEnv.push_back("RUKD_BATCH_SIM_SCRIPT=" + mRoot + "/batch.script");
        mEnv.push_back("RUKD_BATCH_SIM_LOG=" + mRoot + "/batch.log");
        startDaemon();
    }
    size_t count(const std::string& file, const std::string& what) { return occurrences(readAll(file), what); }
    // The next solicited answer on fd; unsolicited frames met on the way are kept.
    rukdstation::Frame answer(int fd, uint16_t op, const std::vector<uint8_t>& payload, int timeout_ms = 60000) {
        // Hides the fixture's answer(), which only counts broadcasts. Here they are kept in
        // mUnsol, because the tests compare their contents and order afterwards.
        EXPECT_EQ(0, rukdstation::sendRequest(fd, op, 1, payload));
        for (;;) {
            rukdstation::Frame f;
            if (rukdstation::readFrame(fd, &f, timeout_ms) != 0) {
                f.op = 0xffff;
                return f;
            }
            if (!(f.flags & 0x01)) return f;
            mUnsol[fd].push_back(rukdstation::describe(f));
        }
    }
    // Descriptions of the unsolicited frames by descriptor, in order of arrival.
    std::map<int, std::vector<std::string>> mUnsol;
};

TEST_F(RukdBatchE2E, StartNotificationsToEveryClientAndActions) {
    // Notifications 2 s apart: the run lasts long enough for the queries made while it runs.
    startBatch("notify 3 2000 fail=2\n");
    int t = tcp(), u = local();
    ASSERT_GE(t, 0);
    ASSERT_GE(u, 0);
    // Action 0 starts a batch. After the action come 00 01, the length 00 02 and the two bytes;
    // the engine's log shows the same data without the action.
    rukdstation::Frame f = answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0xab, 0xcd});
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c2f result=0x06 len=2 data=0000", rukdstation::describe(f));
    EXPECT_NE(std::string::npos, readAll(mRoot + "/batch.log").find("recv id=0xa2bc1 len=14 data=00010002abcd"));
    // While the batch runs: state 1, and action 3 is refused by the state check (1025).
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c2f result=0x06 len=2 data=0001",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    // The refusal code is in hexadecimal: 1025 is 0x0401.
    EXPECT_EQ("flags=0x86 seq=1 op=0x0c2f result=0x06 len=2 data=0401",
              rukdstation::describe(answer(t, 0x0c2f, {0, 3, 0x11})));
    for (int fd : {t, u}) {
        // Some of the three may already have been collected by answer() on t. Nothing was asked on
        // u, so all of its frames are read here.
        while (mUnsol[fd].size() < 3) {
            rukdstation::Frame n;
            ASSERT_EQ(0, rukdstation::readFrame(fd, &n, 60000));
            mUnsol[fd].push_back(rukdstation::describe(n));
        }
        EXPECT_EQ((std::vector<std::string>{"flags=0x83 seq=0 op=0x0c2f result=0x06 len=4 data=80000000",
                                            "flags=0x87 seq=0 op=0x0c2f result=0x06 len=4 data=80000005",
                                            "flags=0x83 seq=0 op=0x0c2f result=0x06 len=4 data=80000000"}),
                  mUnsol[fd]);
    }
    // The run over: the engine answers actions 3 and 4 itself; unknown actions are refused.
    testwait::until([&] { return answer(t, 0x0c2f, {0, 2}).data == std::vector<uint8_t>{0, 0}; }, 60000);
    // Action 4 is now answered with 0000, in contrast to the refusal of action 3 during the run.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c2f result=0x06 len=2 data=0000",
              rukdstation::describe(answer(t, 0x0c2f, {0, 4, 0x22})));
    EXPECT_EQ(0x05, answer(t, 0x0c2f, {0, 9}).result);
    EXPECT_EQ(0x80, answer(t, 0x0c2f, {0}).result);
    // The length says two bytes but one follows, so the request is refused as malformed, like the
    // one with half an action above.
    EXPECT_EQ(0x80, answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0xab}).result);
    // The engine logs one "pid " line per start, so a single process served all of these commands.
    EXPECT_EQ(1u, count(mRoot + "/batch.log", "pid "));
    close(t);
    close(u);
}

TEST_F(RukdBatchE2E, StateFileChecks) {
    startBatch("state 2\n");
    int t = tcp();
    ASSERT_GE(t, 0);
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c2f result=0x06 len=2 data=0002",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    auto t0 = std::chrono::steady_clock::now();
    // With state 2 a start is refused. The lower bound on the time shows that the daemon does not
    // give up at once, and the engine's log shows that the start was never passed on.
    EXPECT_EQ(0x07, answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0, 0}).result);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1100));
    EXPECT_EQ(0u, count(mRoot + "/batch.log", "recv id=0xa2bc1"));
    const std::string state = mRoot + "/data/local/tmp/batch_state";
    // Another holder of the lock: the state cannot be read. It holds the lock until told to let go.
    pid_t holder = spawn({"/usr/bin/flock", state, "-c",
                          "touch " + mRoot + "/held; while [ ! -e " + mRoot + "/release ]; do sleep 0.05; done"},
                         {});
    // flock runs its command only once it has the lock, so this file proves that the lock is held.
    waitPath(mRoot + "/held");
    EXPECT_EQ("flags=0x86 seq=1 op=0x0c2f result=0x06 len=2 data=00ff",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    std::ofstream(mRoot + "/release").flush();
    // The lock is surely gone only when the holder has ended, so its exit is awaited before the
    // next step.
    EXPECT_EQ(0, waitExit(holder, 60000));
    // Stop writes 2 as a whole "%4x" text.
    std::ofstream(state) << "   1\n";
    EXPECT_EQ(6, answer(t, 0x0c2f, {0, 1}).result);
    // The file held five characters with its newline and must now hold exactly four: a leftover
    // from the old text would show.
    EXPECT_EQ("   2", readAll(state));
    // Not parsed loosely, and not followed through a symbolic link.
    std::ofstream(state) << "  1x";
    // The text has the right width of four characters but is not a number throughout, and the
    // state is reported as unreadable.
    EXPECT_EQ("flags=0x86 seq=1 op=0x0c2f result=0x06 len=2 data=00ff",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    // The target holds a valid state, so the failure below can only come from the link.
    std::ofstream(mRoot + "/elsewhere") << "   1";
    ASSERT_EQ(0, unlink(state.c_str()));
    ASSERT_EQ(0, symlink((mRoot + "/elsewhere").c_str(), state.c_str()));
    EXPECT_EQ("flags=0x86 seq=1 op=0x0c2f result=0x06 len=2 data=00ff",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    close(t);
}

TEST_F(RukdBatchE2E, SilentEngineTimesOutAndTheNextCommandIsServed) {
    startBatch("silent\n");
    int t = tcp();
    ASSERT_GE(t, 0);
    // The engine never replies, so this result comes from the daemon's own time limit, within the
    // 60 s that answer() waits.
    EXPECT_EQ(0x8c, answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0, 0}).result);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c2f result=0x06 len=2 data=0000",
              rukdstation::describe(answer(t, 0x0c2f, {0, 2})));
    // The timeout must not hold up later commands: the state query is answered promptly on the
    // same connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    close(t);
}

TEST_F(RukdBatchE2E, ExitedEngineStartedAgainByTheNextCommand) {
    startBatch("exit after 1\n");
    int t = tcp();
    ASSERT_GE(t, 0);
    EXPECT_EQ(6, answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0, 0}).result);
    const std::string log = mRoot + "/rukd.log";
    // The engine ends by itself after the first command, so the test waits until the daemon has
    // noticed.
    testwait::fileMatches(log, [](const std::string& text) { return occurrences(text, "BATCH engine connection lost") > 0; },
                          60000);
    ASSERT_EQ(1u, count(log, "BATCH engine connection lost"));
    size_t received = count(log, "Received BATCH message");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // After a second of quiet neither count has grown: the daemon does not keep reading from the
    // lost connection or report it again.
    EXPECT_EQ(received, count(log, "Received BATCH message"));
    EXPECT_EQ(1u, count(log, "BATCH engine connection lost"));
    EXPECT_EQ(6, answer(t, 0x0c2f, {0, 0, 0, 1, 0, 2, 0, 0}).result);
    // Two starts in all: the first command's engine and the one started for the command just sent.
    EXPECT_EQ(2u, count(mRoot + "/batch.log", "pid "));
    close(t);
}

}  // namespace
