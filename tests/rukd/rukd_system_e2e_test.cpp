// End to end for the system areas: the real daemon under a device root, the service manager, and
// rukd-sim as helper (with its SQLite carriers database), modem, RTC and telephony services.
#include <gtest/gtest.h>
#include <signal.h>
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

const std::string kBin = TANSY_BINARY_DIR "/bin";

using rukde2e::waitPath;

// A file that does not exist reads as an empty string, so a comparison fails instead of the read.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the command's standard output. Trailing newlines are dropped so that a single value from
// sqlite3 compares equal to plain text; if popen() fails, the result is empty.
std::string shell(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The service manager starts first, then the simulator, and the daemon last, from the test itself,
// because the test starts it a second time. All of them get the same mEnv, and with it one
// property file and one binder directory.
class RukdSystemE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before anything is created. TearDown still runs after a skip, with an empty mRoot
        // and pids of 0.
        if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is not installed";
        char tmpl[] = "/tmp/rukd-sys-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket").c_str()));
        mDb = mRoot + "/carriers.db";
        // The database is filled before the simulator is given it, so that its first query finds
        // the carriers.
        ASSERT_EQ(0, system(("sqlite3 " + mDb + " < " TANSY_SOURCE_DIR "/testdata/rukd/carriers.sql").c_str()));
        std::string binder = mRoot + "/binder";
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_BINDER_DIR=" + binder,
                "TANSY_LOG_FILE=" + mRoot + "/rukd.log", "RUKD_TCP_PORT=0",
                "RUKD_UID=" + std::to_string(geteuid())};
        mSm = spawn({kBin + "/servicemanager", "--dir", binder}, mEnv);
        // The simulator offers its phone services through the binder directory, so it is started
        // only once the service manager is there.
        ASSERT_TRUE(waitPath(binder + "/servicemanager"));
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--help-socket", mRoot + "/dev/socket/rukdhelp",
                      "--help-db", mDb, "--modem", mRoot + "/dev/ttydiag1", "--rtc", mRoot + "/dev/rtc0",
                      "--phone-services", "--log", mRoot + "/sim.log"},
                     mEnv);
        // The clock and modem nodes are made by the simulator; waiting here keeps a test's daemon
        // from starting without them.
        ASSERT_TRUE(waitPath(mRoot + "/dev/rtc0"));
        ASSERT_TRUE(waitPath(mRoot + "/dev/ttydiag1"));
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim, mSm}, HasFailure()); }

    // "ro." properties stay in the store across restarts, as on the phone: set only the first time.
    void startDaemon(bool first = true) {
        std::vector<std::string> args = {kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"};
        if (first) {
            args.push_back("--prop");
            args.push_back("ro.hw.device=demo");
        }
        mDaemon = spawn(args, mEnv);
        // The launcher returning says nothing about readiness; the listening socket does.
        if (!rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) FAIL() << "daemon did not listen";
    }
    rukdstation::Frame ask(uint16_t op, const std::vector<uint8_t>& payload) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, op, payload, 20000);
        return f;
    }

    std::string mRoot, mDb;
    std::vector<std::string> mEnv;
    pid_t mSm = 0, mSim = 0, mDaemon = 0;
};

// The suspend and restart steps come last, since they change the mode that the earlier requests
// run in.
TEST_F(RukdSystemE2E, PropertyApnClockTelephonySuspendAndRestart) {
    startDaemon();
    // The request is 00 and the name "ro.hw.device" with its ending NUL. The answer is 00, the
    // length 04 and "demo", the value startDaemon() set.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0102 result=0x06 len=6 data=000464656d6f",
              rukdstation::describe(ask(0x0102, rukdstation::fromHex("00726f2e68772e64657669636500"))));

    // The expected name is read from the database itself, so the test does not depend on the text
    // in the SQL file.
    std::string apn = shell("sqlite3 " + mDb + " 'SELECT apn FROM carriers WHERE profile_id=2 LIMIT 1'");
    rukdstation::Frame f = ask(0x0104, {0, 0, 1});
    ASSERT_EQ(6, f.result);
    // The first byte of the answer is not part of the name.
    EXPECT_EQ(apn, std::string(f.data.begin() + 1, f.data.end()));
    EXPECT_EQ(6, ask(0x0104, {1, 0, 1, 'e', '2', 'e', 0}).result);
    // Read back through sqlite3 and not through the daemon, so this proves that the row itself has
    // changed.
    EXPECT_EQ("e2e", shell("sqlite3 " + mDb + " 'SELECT apn FROM carriers WHERE _id=2'"));

    // The simulated RTC takes 366/0 and reads it back (a few seconds later at most).
    EXPECT_EQ(6, ask(0x0029, {0, 0x01, 0x6E, 0, 0, 0, 0}).result);
    f = ask(0x0029, {1});
    ASSERT_EQ(6, f.result);
    ASSERT_EQ(6u, f.data.size());
    // The day count comes high byte first: 0x01 << 8 | 0x6E is 256 + 110 = 366, as sent above.
    EXPECT_EQ(366, f.data[0] << 8 | f.data[1]);
    // The last byte starts at 0 and may have run on, so a range is checked instead of an exact
    // value.
    EXPECT_LT(f.data[5], 30);

    f = ask(0x0d13, {0, 1});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(4u, f.data.size());
    EXPECT_EQ("flags=0x82 seq=1 op=0x004d result=0x06 len=1 data=00", rukdstation::describe(ask(0x004d, {0})));

    EXPECT_EQ(6, ask(0x0036, {0}).result);
    // The request that was accepted a moment ago now answers 3, because 0x0036 has changed the
    // mode.
    EXPECT_EQ(3, ask(0x004d, {0}).result);
    EXPECT_EQ(6, ask(0x0022, {}).result);
    // The answer to the restart request can arrive before the event is written, so this waits for
    // some content; the comparison below is the actual check.
    testwait::fileMatches(mRoot + "/tmp/rukd_power_events", [](const std::string& t) { return !t.empty(); }, 30000);
    // The whole file is compared, so a second event would fail too.
    EXPECT_EQ("sys.powerctl=reboot\n", readAll(mRoot + "/tmp/rukd_power_events"));

    // After the restart the daemon starts anew in normal mode.
    stop(mDaemon);
    // The property store outlives the daemon, so the "ro." property is not given again.
    startDaemon(false);
    // The mode set to suspend before the restart must not carry over.
    EXPECT_EQ((std::vector<uint8_t>{1}), ask(0x0036, {0x80}).data);
    std::string sim = readAll(mRoot + "/sim.log");
    EXPECT_NE(std::string::npos, sim.find("recv msg_id=17 status=0 size=306")) << sim;
    // The text matches only the start of the 513 byte payload: 0a and then the digits "1234567".
    EXPECT_NE(std::string::npos, sim.find("recv msg_id=38 status=0 size=513 data=0a31323334353637")) << sim;
}

}  // namespace
