// End to end: the real daemon drives the simulated PN544, served from this process at
// "<root>/dev/pn544" and its power node, with the helper simulator for the firmware messages and
// a decoy NFC stack process; a station on the local socket.
#include <devio/devio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pn544_sim.h"
#include "rukd_sims.h"
#include "rukd_station.h"
#include "rukd_e2e_process.h"

namespace {

using rukde2e::spawn;
using rukde2e::stop;
using rukde2e::readAll;

// TANSY_BINARY_DIR has to be a string literal, since it is joined to "/bin" at compile time.
const std::string kBin = TANSY_BINARY_DIR "/bin";
// The leading slash matters: the path is appended to mRoot, so the test only touches the copy
// under its own device root.
const std::string kPrefs = "/data/data/com.android.nfc/shared_prefs/NfcServicePrefs.xml";


// Arguments in /proc/<pid>/cmdline are separated by NUL bytes, so reading up to the first NUL
// yields argv[0] alone. A process that is gone gives an empty string.
std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s;
    std::getline(in, s, '\0');
    return s;
}

// The chip and helper simulators are members of this process, while the daemon and the decoy are
// children. SetUp brings up the simulators before the daemon; each test decides when the decoy
// starts.
class RukdNfcE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rukd-nfc-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // A uid of our own for the decoy, so suites running at once never kill each other's.
        mUid = geteuid() == 0 ? static_cast<uid_t>(65000 + getpid() % 500) : geteuid();
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/data/data/com.android.nfc/shared_prefs")
                                .c_str()));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon starts.
        std::ofstream(mRoot + kPrefs) << "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<map>\n"
                                         "    <boolean name=\"nfc_on\" value=\"true\" />\n"
                                         "    <int name=\"version\" value=\"3\" />\n</map>\n";
        devio_set_root(mRoot.c_str());
        mChip = std::make_shared<rukdsim::Pn544Sim>();
        // The first three bytes come back in the antenna answers as 0a1b2c; the fourth, 3d, shows
        // up only in what the chip is sent back.
        mChip->setMeasurement({0x0A, 0x1B, 0x2C, 0x3D});
        ASSERT_EQ(0, mChip->serve());
        ASSERT_EQ(0, mHelp.start(mRoot + "/dev/socket/rukdhelp"));
        // Both uid settings name the decoy's user. The 500 ms read time-out keeps the silent chip
        // case short.
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_LOG_FILE=" + mRoot + "/rukd.log",
                "RUKD_TCP_PORT=0", "RUKD_RUN_DIR=" + mRoot, "RUKD_UID=" + std::to_string(mUid),
                "RUKD_NFC_UID=" + std::to_string(mUid), "RUKD_NFC_READ_TIMEOUT_MS=500", "TANSY_LOG_LEVEL=I"};
        // The daemon keeps no capability to signal another user's process: run it, as root, as
        // the decoy's user, on a tree and simulator sockets that user owns.
        const std::string owner = std::to_string(mUid) + ":" + std::to_string(mUid);
        // This has to follow serve() and mHelp.start(): a recursive chown reaches only entries
        // that already exist, and the simulator sockets are among those the daemon needs.
        if (geteuid() == 0) {
            ASSERT_EQ(0, system(("chown -R " + owner + " " + mRoot).c_str()));
        }
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, mEnv);
        ASSERT_TRUE(rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd"));
        // The launcher wrote the property store as root before the daemon took its user.
        if (geteuid() == 0) {
            std::string store = mRoot + "/properties";
            ASSERT_EQ(0, system(("chown " + owner + " " + store + " " + store + ".lock").c_str()));
        }
    }
    // The daemon goes first, while the simulators it talks to are still up; the root is reset once
    // nothing is served under it.
    void TearDown() override {
        stop(mDaemon);
        // Zero means no decoy or one already reaped. The test also keeps 0 and -1 away from
        // kill(), where they would address a whole process group or every process that may be
        // signalled.
        if (mDecoy > 0) {
            kill(mDecoy, SIGKILL);
            waitpid(mDecoy, nullptr, 0);
        }
        mHelp.stop();
        mChip->stopServing();
        devio_set_root(nullptr);
        if (HasFailure()) {
            // A log longer than 6000 bytes is cut to its end: 10000 bytes are printed from offset
            // 4000. The comparison comes first because the unsigned subtraction would wrap for a
            // shorter log.
            std::string log = readAll(mRoot + "/rukd.log");
            fprintf(stderr, "daemon log tail:\n%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        }
        // The empty body just consumes the result of system(); a failed removal does not fail the
        // test.
        if (!mRoot.empty() && system(("rm -rf '" + mRoot + "'").c_str()) != 0) {
        }
    }
    // Forks a process that looks like the NFC stack to anyone reading /proc, and returns once both
    // its name and its owner are in place.
    void startDecoy() {
        mDecoy = fork();
        if (mDecoy == 0) {
            // The group is changed first, because after setuid() the process no longer has the
            // right to change it. The child leaves by _exit so that it does not run the test
            // program's exit handlers.
            if (mUid != geteuid() && (setgid(mUid) != 0 || setuid(mUid) != 0)) _exit(126);
            // bash is named because "exec -a" is not part of a plain POSIX shell. exec replaces
            // the shell, so mDecoy is the pid of the sleep itself, which ends by itself after 300
            // seconds.
            execl("/bin/bash", "bash", "-c", "exec -a com.android.nfc sleep 300", static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st;
        std::string dir = "/proc/" + std::to_string(mDecoy);
        // Right after fork() the child still shows the test program's command line and user, so a
        // request sent too early would not find the decoy.
        ASSERT_TRUE(testwait::until([&] {
            return cmdline(mDecoy) == "com.android.nfc" && stat(dir.c_str(), &st) == 0 && st.st_uid == mUid;
        }, 30000));
    }
    std::string ask(const std::string& hex) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, 0x0106, rukdstation::fromHex(hex), 30000);
        return rukdstation::describe(f);
    }
    std::string mRoot;
    uid_t mUid = 0;
    std::vector<std::string> mEnv;
    pid_t mDaemon = 0, mDecoy = 0;
    std::shared_ptr<rukdsim::Pn544Sim> mChip;
    rukdsim::RukdHelpSim mHelp;
};

// The steps build on each other: test mode is refused, then reached through "0002", and the
// antenna and raw frame commands run after that.
TEST_F(RukdNfcE2E, TestModeResetAntennaAndRawFrames) {
    std::string r = ask("01");
    EXPECT_NE(std::string::npos, r.find("op=0x0106 result=0x87")) << r;
    // The 9 is the length of the text without its terminating NUL; the answer is searched for
    // these bytes in hex.
    EXPECT_NE(std::string::npos, r.find(rukdsim::toHex(reinterpret_cast<const uint8_t*>("NFC needs"), 9))) << r;
    startDecoy();
    EXPECT_EQ("flags=0x80 seq=1 op=0x0106 result=0x06 len=0 data=", ask("0002"));
    int st;
    EXPECT_TRUE(testwait::exited(mDecoy, 30000, &st));
    // The decoy has ended, so TearDown must not signal a pid that may by now belong to another
    // process.
    mDecoy = 0;
    // The whole file is compared, so nfc_on must turn false while the version entry and the layout
    // stay as SetUp wrote them.
    EXPECT_EQ("<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<map>\n"
              "    <boolean name=\"nfc_on\" value=\"false\" />\n    <int name=\"version\" value=\"3\" />\n</map>\n",
              readAll(mRoot + kPrefs));
    EXPECT_TRUE(mChip->powered());

    EXPECT_EQ("flags=0x80 seq=1 op=0x0106 result=0x06 len=0 data=", ask("01"));
    // The four bytes after 0200 are what the chip must receive. In the answer, 03 counts the
    // measured bytes after it.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=5 data=00030a1b2c", ask("020001020304"));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), mChip->rebuiltData());
    // Without bytes in the request, the chip is sent its own four measured bytes instead.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=5 data=00030a1b2c", ask("0200"));
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x3D}), mChip->rebuiltData());
    mChip->setAntennaResult(0x40);
    // The non-zero antenna result turns the first byte to 01 and is itself put before the
    // measurement, so the count rises from 03 to 04: 40 0a 1b 2c.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=6 data=0104400a1b2c", ask("0200"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=1 data=00", ask("0201"));
    for (const auto& f : mChip->frames()) EXPECT_TRUE(f.crcOk) << rukdsim::toHex(f.bytes.data(), f.bytes.size());

    // The 06 counts the six raw bytes after it, 05f90400c3e5.
    EXPECT_EQ("flags=0x80 seq=1 op=0x0106 result=0x06 len=0 data=", ask("030605f90400c3e5"));
    // The read answers its count and then that many bytes: 03 with 03e617 here, 01 with a7 below.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=4 data=0303e617", ask("0403"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=2 data=01a7", ask("0401"));
    EXPECT_EQ("flags=0x86 seq=1 op=0x0106 result=0x06 len=1 data=01", ask("070100"));

    // A silent chip answers a failure well before the command's time-out.
    mChip->setFault(rukdsim::Pn544Sim::SILENT, -1);
    auto t0 = std::chrono::steady_clock::now();
    r = ask("01");
    EXPECT_NE(std::string::npos, r.find("op=0x0106 result=0x87")) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));

    rukdsim::HelpAnswer a;
    ASSERT_TRUE(rukdsim::parseHelpAnswer("reply hex=0131", &a));
    mHelp.push(a);
    EXPECT_EQ("flags=0x82 seq=1 op=0x0106 result=0x06 len=1 data=01", ask("05"));
    // The list covers the whole test, so this also shows that none of the commands before "05"
    // reached the helper.
    ASSERT_EQ(1u, mHelp.received().size());
    EXPECT_EQ(7u, mHelp.received()[0].msgId);
}

}  // namespace
