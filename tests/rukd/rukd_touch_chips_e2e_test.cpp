// End to end for TOUCH_SCREEN (0x0c19) on the touch controllers of the device server: the real
// daemon under a device root on testdata/rukd/touch/<family>.conf, touches given through the
// device server's control socket, a station over the local socket.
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
using rukde2e::waitPath;
using rukde2e::readAll;

const std::string kBin = TANSY_BINARY_DIR "/bin";
// The trailing slash is needed, as start() appends the bare file name.
const std::string kConf = TANSY_SOURCE_DIR "/testdata/rukd/touch/";

// There is no SetUp: each test calls start() with the configuration of its own controller. A test
// then works from both ends, giving touches through control() and reading them back through ask().
class RukdTouchChipsE2E : public ::testing::Test {
protected:
    // Starts the simulator with the given configuration and then the daemon; extra simulator
    // arguments are optional.
    void start(const std::string& conf, const std::vector<std::string>& simArgs = {}) {
        char tmpl[] = "/tmp/rukd-touch-chips-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // Opens the 0700 directory of mkdtemp to other users.
        chmod(mRoot.c_str(), 0755);
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/data/local/k7q").c_str()));
        std::vector<std::string> env = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties",
                                        "TANSY_LOG_FILE=" + mRoot + "/rukd.log", "RUKD_TCP_PORT=0",
                                        "RUKD_RUN_DIR=" + mRoot + "/tmp", "RUKD_UID=" + std::to_string(geteuid())};
        std::vector<std::string> args = {kBin + "/rukd-sim", "--root", mRoot, "--devices", kConf + conf,
                                         "--help-socket", mRoot + "/dev/socket/rukdhelp", "--log", mRoot + "/sim.log"};
        // Taken by value because it may be rewritten: "{root}/dev/input/event1=..." becomes mRoot
        // plus the rest from index 6, the length of "{root}". The mark counts only at the start of
        // an argument.
        for (std::string a : simArgs) {
            // "{root}" stands for the device root, made here.
            if (a.compare(0, 6, "{root}") == 0) a = mRoot + a.substr(6);
            args.push_back(a);
        }
        mSim = spawn(args, env);
        // The daemon must find the simulated bus and the helper when it starts, so both sockets
        // are awaited first.
        ASSERT_TRUE(waitPath(mRoot + "/dev/i2c-sim"));
        ASSERT_TRUE(waitPath(mRoot + "/dev/socket/rukdhelp"));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, env);
        if (!rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) FAIL() << "daemon did not listen";
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure(), 6000); }
    // "result=0x06 len=… data=…" of one TOUCH_SCREEN request given in hex.
    std::string ask(const std::string& hex) {
        // Allows a minute, twice what the NFC, radio and sensor tests give.
        rukdstation::Frame f = rukde2e::askLocal(mRoot, 0x0c19, rukdstation::fromHex(hex), 60000);
        std::string d = rukdstation::describe(f);
        // Drops flags, sequence and opcode, so the comparisons in the tests say nothing about
        // those.
        return d.substr(d.find("result="));
    }
    std::string control(const std::string& line) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", (mRoot + "/dev/i2c-sim").c_str());
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
            char buf[512];
            // One line is the whole answer here, so reading ends at the first newline, or when the
            // server closes the connection.
            while (out.find('\n') == std::string::npos) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        // Without a newline find() gives npos, and whatever has arrived is returned.
        return out.substr(0, out.find('\n'));
    }
    std::string mRoot;
    pid_t mSim = 0, mDaemon = 0;
};

// The steps share one daemon, so the interrupt, reset and info-read counts add up over the test.
TEST_F(RukdTouchChipsE2E, Atmel) {
    // The framebuffer is 540x960, smaller than the touch coordinates used below, so that scaling
    // becomes visible.
    start("atmel.conf", {"--touch-input", "{root}/dev/input/event1=atmel_mxt_ts", "--fb", "32:540x960"});
    // 07 is the length, followed by the text "2.0.AA" and a newline.
    EXPECT_EQ("result=0x06 len=8 data=07322e302e41410a", ask("0800"));
    // A touch before the first position read opened the input node: the chip reports it, but its
    // coordinates went nowhere, so there is no position to answer.
    EXPECT_EQ("ok", control("touch 2 0x4a 291 683"));
    EXPECT_EQ("result=0x06 len=4 data=ffffffff", ask("0000"));
    // Asked twice: the first read must not have picked up the earlier touch for the second one to
    // return.
    EXPECT_EQ("result=0x06 len=4 data=ffffffff", ask("0000"));
    // A softkey, then a touch: the answer is the touch, scaled to the screen for type 1.
    EXPECT_EQ("ok", control("key-touch 2 0x4a 100 1950"));
    EXPECT_EQ("ok", control("touch 2 0x4a 1079 1919"));
    // Type 1 brings 1079, 1919 down to the screen: 0x021c is 540 and 0x03c0 is 960.
    EXPECT_EQ("result=0x06 len=4 data=021c03c0", ask("0001"));
    EXPECT_EQ("ok", control("touch 2 0x4a 291 683"));
    // Type 0 is not scaled: 0x0123 is 291 and 0x02ab is 683, the values given to the touch.
    EXPECT_EQ("result=0x06 len=4 data=012302ab", ask("0000"));

    EXPECT_EQ("result=0x06 len=0 data=", ask("060001"));
    // 060001 turns the interrupt off, and irq is back at 1 after 060000 below. No reset is
    // involved.
    EXPECT_EQ("ok irq=0 resets=0 info-reads=1", control("touch-state 2 0x4a"));
    EXPECT_EQ("result=0x06 len=1 data=00", ask("060002"));
    EXPECT_EQ("result=0x06 len=1 data=00", ask("060003"));
    std::string raw = ask("0903");
    // 0x0044 is 68, the number of bytes after it, which makes 70 in all. The rest of the data is
    // not compared.
    EXPECT_EQ(0u, raw.find("result=0x06 len=70 data=0044000300"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("060000"));
    EXPECT_EQ("ok irq=1 resets=0 info-reads=1", control("touch-state 2 0x4a"));

    std::string sens = ask("03");
    // 0x0540 is 1344, and with the four bytes shown here that makes 1348.
    EXPECT_EQ(0u, sens.find("result=0x06 len=1348 data=00010540")) << sens.substr(0, 80);
    EXPECT_EQ("result=0x06 len=0 data=", ask("07"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("0b02"));
    // The three commands since the last look bring the resets from 0 to 2, while the chip
    // information is still read just once.
    EXPECT_EQ("ok irq=1 resets=2 info-reads=1", control("touch-state 2 0x4a"));
    EXPECT_EQ("result=0x06 len=1 data=00", ask("0502"));
}

// Reading a position, then entering and leaving self-test mode, with bus 3 and address 0x24 in the
// control lines.
TEST_F(RukdTouchChipsE2E, CypressGeneration3) {
    start("cypress3.conf");
    // This first read has to come before the touch: it opens the input node, and a touch given
    // earlier would be lost.
    EXPECT_EQ("result=0x06 len=4 data=ffffffff", ask("0000"));
    EXPECT_EQ("ok", control("touch 3 0x24 291 683"));
    EXPECT_EQ("result=0x06 len=4 data=012302ab", ask("0000"));
    // A position read leaves the interrupt on; only the commands below touch it.
    EXPECT_EQ("ok irq=1", control("touch-state 3 0x24"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("060001"));
    EXPECT_EQ("result=0x06 len=1 data=00", ask("060003"));
    // Leaves the mode entered by 060001, so the test ends with the controller in normal use.
    EXPECT_EQ("result=0x06 len=0 data=", ask("060000"));
}

TEST_F(RukdTouchChipsE2E, CypressGeneration4) {
    start("cypress4.conf");
    EXPECT_EQ("result=0x06 len=4 data=ffffffff", ask("0000"));
    // Unlike the other controllers here, this one already shows one reset before any reset command
    // is sent.
    EXPECT_EQ("ok irq=1 resets=1", control("touch-state 4 0x24"));
    EXPECT_EQ("ok", control("touch 4 0x24 801 427"));
    // 0x0321 is 801 and 0x01ab is 427.
    EXPECT_EQ("result=0x06 len=4 data=032101ab", ask("0000"));
    std::string sens = ask("03");
    // Only the length and the first five bytes are fixed; the remaining data is left unchecked.
    EXPECT_EQ(0u, sens.find("result=0x06 len=1209 data=0004001400"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("060001"));
    EXPECT_EQ("result=0x06 len=1 data=00", ask("060003"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("060000"));
}

// Goes from version and position through touch strength to raw data, which is asked for once
// outside and once inside self-test mode.
TEST_F(RukdTouchChipsE2E, Melfas) {
    start("melfas.conf");
    // Version: the 6 bytes of the chip's control version.
    EXPECT_EQ("result=0x06 len=7 data=064d4630213137", ask("0800"));
    EXPECT_EQ("result=0x06 len=4 data=ffffffff", ask("0000"));
    EXPECT_EQ("ok", control("touch 2 0x48 291 683"));
    EXPECT_EQ("result=0x06 len=4 data=012302ab", ask("0000"));
    EXPECT_EQ("ok", control("touch 2 0x48 16 32 55"));
    // The strength 55 given with the touch comes back as 0x37.
    EXPECT_EQ("result=0x06 len=2 data=0037", ask("01"));
    EXPECT_EQ("ok irq=1 resets=0", control("touch-state 2 0x48"));
    // The control server refuses the first value past the limit, so tests cannot send a coordinate
    // the simulated chip does not hold.
    EXPECT_EQ("error usage: touch BUS ADDR X Y [STRENGTH] (X, Y below 4096)", control("touch 2 0x48 4096 1"));

    // Raw data only in self-test mode, which holds the driver's interrupt off.
    EXPECT_EQ(0u, ask("0902").find("result=0x87"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("060001"));
    EXPECT_EQ("ok irq=0 resets=0", control("touch-state 2 0x48"));
    std::string raw = ask("0902");
    // 0x0174 is 372, the bytes after the first two. Eight of them are the fields 0002, 000e, 001a
    // and 0001; the other 364 are 14 times 26.
    EXPECT_EQ(0u, raw.find("result=0x06 len=374 data=01740002000e001a0001")) << raw.substr(0, 80);
    EXPECT_EQ("result=0x06 len=0 data=", ask("060000"));
    EXPECT_EQ("ok irq=1 resets=0", control("touch-state 2 0x48"));
    EXPECT_EQ("result=0x06 len=0 data=", ask("07"));
    // Request 07 alone accounts for the step from 0 to 1.
    EXPECT_EQ("ok irq=1 resets=1", control("touch-state 2 0x48"));
}

TEST_F(RukdTouchChipsE2E, Lg) {
    start("lg.conf");
    // The LG family serves collect only.
    const std::string unsupported = "546869732074657374206973206e6f7420737570706f72746564";  // "This test is not supported"
    // Both requests must fail with 0x87 and carry the refusal as text, which is searched for in
    // hex.
    for (const char* req : {"0800", "0000"}) {
        std::string a = ask(req);
        EXPECT_EQ(0u, a.find("result=0x87")) << req << ": " << a;
        EXPECT_NE(std::string::npos, a.find(unsupported)) << req << ": " << a;
    }
    // The control server refuses too, so a touch test on this chip cannot pass by accident.
    EXPECT_EQ("error the LG controller reports no touches", control("touch 3 0x48 291 683"));
    // The last two request bytes are the length: 0x0028 is 40, two columns of 20 bytes. The first
    // counts up from 81, the second from 91.
    EXPECT_EQ("result=0x06 len=40 data=8182838485868788898a8b8c8d8e8f9091929394"
              "9192939495969798999a9b9c9d9e9fa0a1a2a3a4",
              ask("0a0101000028"));
    // 16 columns of 20 bytes in 336: zero-filled past the report.
    std::string all = ask("0a0101000150");
    // 0x0150 is 336. This is an ASSERT because the substr() calls below count back from the end
    // and need the full length.
    ASSERT_EQ(0u, all.find("result=0x06 len=336 data=818283")) << all.substr(0, 80);
    // 16 columns of 20 bytes fill 320, so 16 bytes remain, which are 32 hex digits.
    EXPECT_EQ(std::string(32, '0'), all.substr(all.size() - 32));
    // The 40 digits before the zeros are the last column. Each column starts 0x10 higher, so the
    // sixteenth starts at 0x81 + 0xf0 = 0x171, which wraps to 0x71 in a byte.
    EXPECT_EQ("7172737475767778797a7b7c7d7e7f8081828384", all.substr(all.size() - 32 - 40, 40));
    // Neither the refusals nor the collects leave the interrupt switched off.
    EXPECT_EQ("ok irq=1", control("touch-state 3 0x48"));
}

}  // namespace
