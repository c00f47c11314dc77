// End to end on the fixture device root: the real daemon, rukd-sim as helper, modem and a
// simulated key node, a station on the local socket (keys, versions, VRX, A/D, BATT, signals).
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

#include "rukd_station.h"
#include "rukd_e2e_process.h"

namespace {

using rukde2e::spawn;
using rukde2e::stop;
using rukde2e::readAll;

const std::string kBin = TANSY_BINARY_DIR "/bin";

using rukde2e::waitPath;

class RukdKeysPowerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-keys-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        ASSERT_EQ(0, system(("cp -r " TANSY_SOURCE_DIR "/testdata/rukd/root/. " + mRoot).c_str()));
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_LOG_FILE=" + mRoot + "/rukd.log",
                "RUKD_TCP_PORT=0", "RUKD_RUN_DIR=" + mRoot, "RUKD_UID=" + std::to_string(geteuid())};
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--help-socket", mRoot + "/dev/socket/rukdhelp", "--modem",
                      mRoot + "/dev/ttydiag1", "--input", mRoot + "/dev/input/event2=gpio-keys", "--input-control",
                      mRoot + "/operator", "--log", mRoot + "/sim.log"},
                     mEnv);
        ASSERT_TRUE(waitPath(mRoot + "/dev/input/event2"));
        ASSERT_TRUE(waitPath(mRoot + "/dev/socket/rukdhelp"));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, mEnv);
        ASSERT_TRUE(rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd"));
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure()); }
    std::string ask(uint16_t op, const std::string& hex) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, op, rukdstation::fromHex(hex), 30000);
        return rukdstation::describe(f);
    }
    std::string mRoot;
    std::vector<std::string> mEnv;
    pid_t mSim = 0, mDaemon = 0;
};

TEST_F(RukdKeysPowerE2E, TheFixtureRootThroughTheDaemon) {
    EXPECT_EQ("flags=0x82 seq=1 op=0x0045 result=0x06 len=1 data=00", ask(0x0045, "8074"));
    std::string sim = readAll(mRoot + "/sim.log");
    EXPECT_NE(std::string::npos, sim.find("input /dev/input/event2 write EV_KEY 0x74 1\ninput /dev/input/event2 write EV_SYN 0x0 0"))
        << sim;
    // An operator's press through the control file becomes the last key.
    std::ofstream(mRoot + "/operator", std::ios::app) << "event2 press 0x73\n";
    std::string last;
    ASSERT_TRUE(testwait::until([&] {
        last = ask(0x003f, "");
        return last == "flags=0x82 seq=1 op=0x003f result=0x06 len=2 data=7300";
    }, 30000)) << last;
    EXPECT_EQ("flags=0x82 seq=1 op=0x0039 result=0x06 len=2 data=1a2b", ask(0x0039, "1200"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0039 result=0x06 len=1 data=03", ask(0x0039, "1204"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x009d result=0x06 len=0 data=", ask(0x009d, "8000010003616263"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x009d result=0x06 len=5 data=0003616263", ask(0x009d, "800000"));
    EXPECT_EQ("flags=0x84 seq=1 op=0x0001 result=0x03 len=0 data=", ask(0x0001, "000c"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0036 result=0x06 len=0 data=", ask(0x0036, "00"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0001 result=0x06 len=2 data=1068", ask(0x0001, "000c"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0001 result=0x06 len=2 data=ff6a", ask(0x0001, "0033"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0085 result=0x06 len=4 data=000001a4", ask(0x0085, "040005"));
    std::string rq = ask(0x0026, "02");
    EXPECT_EQ(0u, rq.find("flags=0x82 seq=1 op=0x0026 result=0x06 len=129 data=01a5a5")) << rq;
    // A signal set: the helper grants, the file takes the state, the helper restores the mode.
    const std::string en1 = mRoot + "/sys/class/power_supply/wireless/device/en1_pin/value";
    chmod(en1.c_str(), 0644);
    EXPECT_EQ("flags=0x80 seq=1 op=0x0c25 result=0x06 len=0 data=", ask(0x0c25, "01007501"));
    EXPECT_EQ('1', readAll(en1)[0]);
    struct stat st;
    ASSERT_EQ(0, stat(en1.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c25 result=0x06 len=1 data=01", ask(0x0c25, "000075"));
}

// An operator line appended before a command that reads the key node is seen by that command,
// at once: no wait between the action and the query. (The first query opens the node; as on the
// phone, keys pressed before that are not seen.)
TEST_F(RukdKeysPowerE2E, AnOperatorLineReachesTheNextCommand) {
    ask(0x003f, "");
    struct Step {
        const char* line;
        const char* answer;
    } steps[] = {{"event2 press 0x73", "7300"},   {"event2 release 0x73", "7301"}, {"event2 press 0x72", "7200"},
                 {"event2 release 0x72", "7201"}, {"event2 press 0x74", "7400"},   {"event2 release 0x74", "7401"}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.line);
        std::ofstream(mRoot + "/operator", std::ios::app) << st.line << "\n";
        EXPECT_EQ(std::string("flags=0x82 seq=1 op=0x003f result=0x06 len=2 data=") + st.answer, ask(0x003f, ""));
    }
}

}  // namespace
