// End to end for the sensor areas: the real daemon under a device root on the stm401 phone of the
// device server (rukd-sim --devices), a station over the local socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rukd_station.h"
#include "rukd_e2e_process.h"

namespace {

using rukde2e::spawn;
using rukde2e::stop;
using rukde2e::readAll;

const std::string kBin = TANSY_BINARY_DIR "/bin";
using Bytes = std::vector<uint8_t>;

using rukde2e::waitPath;

// SetUp starts only the simulator. The daemon is started by the test through startDaemon(), which
// takes the user it is to run as, so mDaemon stays 0 until then.
class RukdSensorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-sensor-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700; a daemon running as another user could not
        // even enter it.
        chmod(mRoot.c_str(), 0755);
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/data/local/k7q").c_str()));
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_LOG_FILE=" + mRoot + "/rukd.log",
                "RUKD_TCP_PORT=0", "RUKD_RUN_DIR=" + mRoot + "/tmp"};
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--devices",
                      TANSY_SOURCE_DIR "/testdata/rukd/profiles/stm401.conf", "--help-socket",
                      mRoot + "/dev/socket/rukdhelp", "--log", mRoot + "/sim.log"},
                     mEnv);
        // Both sockets must be there before a test starts the daemon: one serves the simulated
        // devices and takes control lines, the other is the helper.
        ASSERT_TRUE(waitPath(mRoot + "/dev/i2c-sim"));
        ASSERT_TRUE(waitPath(mRoot + "/dev/socket/rukdhelp"));
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure()); }

    void startDaemon(uid_t uid) {
        // The uid is added to a copy, so mEnv stays as SetUp left it.
        std::vector<std::string> env = mEnv;
        env.push_back("RUKD_UID=" + std::to_string(uid));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, env);
        // FAIL() returns from the enclosing function, so this method has to return void.
        if (!rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) FAIL() << "daemon did not listen";
    }
    rukdstation::Frame ask(uint16_t op, const Bytes& payload) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, op, payload, 30000);
        return f;
    }
    // fromHex() turns the text into bytes, which selects the overload above; the result is the
    // described frame and not the frame itself.
    std::string ask(uint16_t op, const std::string& hex) { return rukdstation::describe(ask(op, rukdstation::fromHex(hex))); }

    // One command on the device server's control socket; the answer up to its "ok"/"error" line.
    std::string control(const std::string& line) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = mRoot + "/dev/i2c-sim";
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        std::string out;
        // The newline ends the command, so it is part of the write; a connection or write that
        // fails leaves the answer empty.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
            char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
                // Finds where the last line starts, skipping the newline that ends it: in "a\nok
                // 2\n" (7 bytes) the search runs back from index 5 and finds 1, so the tail is "ok
                // 2\n". With a single byte, size() - 2 wraps to a huge value, the comparison fails
                // and 0 is used.
                size_t last = out.rfind('\n', out.size() - 2 < out.size() ? out.size() - 2 : 0);
                std::string tailLine = out.substr(last == std::string::npos ? 0 : last + 1);
                // The tail must end in a newline as well, so an "ok" line that has only partly
                // arrived keeps the loop reading.
                if (!out.empty() && out.back() == '\n' && (tailLine.rfind("ok", 0) == 0 || tailLine.rfind("error", 0) == 0))
                    break;
            }
        }
        close(fd);
        // The added newline lets callers search for "\nok " even when that line is the first of
        // the answer.
        return "\n" + out;
    }

    std::string mRoot;
    std::vector<std::string> mEnv;
    pid_t mSim = 0, mDaemon = 0;
};

// The order matters: the first log check speaks only for the proximity query, and the gyro checks
// depend on the mode set by 0x0036.
TEST_F(RukdSensorE2E, HandlerTablesOnTheRealDaemon) {
    startDaemon(geteuid());
    // PROX query with the sensor off: one byte 0, and no proximity data register read.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0084 result=0x06 len=1 data=00", ask(0x0084, "01"));
    // The log is taken before any other request, so a missing "data=98" can be tied to the query
    // above.
    std::string log = control("log");
    EXPECT_NE(std::string::npos, log.find("i2c-3 0x53")) << log;
    EXPECT_NE(std::string::npos, log.find("\nok ")) << log;
    EXPECT_EQ(std::string::npos, log.find("data=98")) << log;
    rukdstation::Frame f = ask(0x0e03, Bytes{0x00});
    EXPECT_EQ(0x06, f.result);
    EXPECT_EQ(6u, f.data.size());
    // Two requests that differ in the last byte only: 0e is refused with 0x85, 04 is accepted.
    f = ask(0x0e03, Bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e});
    EXPECT_EQ(0x85, f.result);
    f = ask(0x0e03, Bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04});
    EXPECT_EQ(0x06, f.result);
    // Kept as a sum to show the two bytes that come before the 96.
    EXPECT_EQ(2u + 96u, f.data.size());
    // GYRO needs suspend mode; then its length and enable checks.
    EXPECT_EQ(0x03, ask(0x0099, Bytes{0x01}).result);
    // The same opcode that answered 0x03 just before is accepted in the mode this sets.
    EXPECT_EQ(0x06, ask(0x0036, Bytes{0x00}).result);
    // One byte too many gives 0x80.
    EXPECT_EQ(0x80, ask(0x0099, Bytes{0x00, 0x01, 0x00}).result);
    // Request 03 is refused with 0x85 here and accepted two lines on, after 00 01 has switched the
    // sensor on.
    EXPECT_EQ(0x85, ask(0x0099, Bytes{0x03}).result);
    EXPECT_EQ(0x06, ask(0x0099, Bytes{0x00, 0x01}).result);
    EXPECT_EQ(0x06, ask(0x0099, Bytes{0x03}).result);
    // From here on, requests are answered with the suspend mode still in force.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c38 result=0x06 len=1 data=01", ask(0x0c38, "00"));
    f = ask(0x008f, Bytes{0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(0x06, f.result);
    EXPECT_EQ((Bytes{0x01, 0x90}), f.data);
    // The hub tool ran under the root with its one argument.
    EXPECT_NE(std::string::npos, readAll(mRoot + "/data/hub_tool.log").find("/system/bin/stm401 normal"));
}

}  // namespace
