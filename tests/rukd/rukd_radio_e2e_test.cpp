// End to end for the Bluetooth and WLAN tests: the real daemon under a device root, rukd-sim as
// the helper with its radio model, the address files in the root's persist directory; a station
// over the local socket.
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
using rukde2e::readAll;

const std::string kBin = TANSY_BINARY_DIR "/bin";
using Bytes = std::vector<uint8_t>;

using rukde2e::stop;

// Two child processes share one root: the simulator, which logs each helper message it receives,
// and the daemon. Tests check both the answer at the station and the traces left in the root's
// files.
class RukdRadioE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-radio-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/persist").c_str()));
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_LOG_FILE=" + mRoot + "/rukd.log",
                "RUKD_TCP_PORT=0", "RUKD_RUN_DIR=" + mRoot + "/tmp", "RUKD_UID=" + std::to_string(geteuid())};
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--help-socket", mRoot + "/dev/socket/rukdhelp", "--log",
                      mRoot + "/sim.log"},
                     mEnv);
        // The helper socket must exist before the daemon is launched, so that its first helper
        // request has something to connect to.
        ASSERT_TRUE(rukde2e::waitPath(mRoot + "/dev/socket/rukdhelp"));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, mEnv);
        ASSERT_TRUE(rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) << "daemon did not listen";
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure()); }

    std::string ask(uint16_t op, const std::string& hex) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, op, rukdstation::fromHex(hex), 30000);
        return rukdstation::describe(f);
    }
    // The helper messages the simulator logged, as "ID:SIZE" words.
    std::string helperMessages() {
        std::string out, log = readAll(mRoot + "/sim.log");
        size_t at = 0;
        while ((at = log.find("recv msg_id=", at)) != std::string::npos) {
            unsigned id = 0, status = 0, size = 0;
            // A result of 3 means all three fields were read, so a line still being written is
            // left out. "recv msg_id=30 status=0 size=256" becomes "30:256".
            if (sscanf(log.c_str() + at, "recv msg_id=%u status=%u size=%u", &id, &status, &size) == 3)
                out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(size);
            // Moves past the start of this match; otherwise find() would return the same position
            // for ever.
            at++;
        }
        return out;
    }

    std::string mRoot;
    std::vector<std::string> mEnv;
    pid_t mSim = 0, mDaemon = 0;
};

// First the address file is read, rewritten and read again, then the commands that go to the
// helper are checked through its log.
TEST_F(RukdRadioE2E, BluetoothAddressAndHelperCommands) {
    // The length 14 is given because the data ends in a zero byte, at which a plain C string would
    // stop. The address sits in the last six bytes in reverse order: 9a e2 0f dc 1b 00 is answered
    // as 001bdc0fe29a.
    std::ofstream(mRoot + "/persist/.bt_nv.bin", std::ios::binary)
        << std::string("\x02\x01\x02\xee\xff\x01\x01\x06\x9a\xe2\x0f\xdc\x1b\x00", 14);
    EXPECT_EQ("flags=0x82 seq=1 op=0x0042 result=0x06 len=6 data=001bdc0fe29a", ask(0x0042, "9c"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0042 result=0x06 len=0 data=", ask(0x0042, "9d0a0b0c0d0e0f"));
    // The first eight bytes must survive the write; only the six address bytes change, again
    // stored last byte first.
    EXPECT_EQ(std::string("\x02\x01\x02\xee\xff\x01\x01\x06\x0f\x0e\x0d\x0c\x0b\x0a", 14),
              readAll(mRoot + "/persist/.bt_nv.bin"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0042 result=0x06 len=6 data=0a0b0c0d0e0f", ask(0x0042, "9c"));

    EXPECT_EQ("flags=0x80 seq=1 op=0x0042 result=0x06 len=0 data=", ask(0x0042, "13"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0042 result=0x06 len=0 data=", ask(0x0042, "14"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0042 result=0x06 len=0 data=", ask(0x0042, "1207"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0042 result=0x06 len=1 data=00", ask(0x0042, "9a001bdc0fe29a010203"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x0042 result=0x06 len=2 data=9600", ask(0x0042, "96"));
    // The log is compared from the start of the test, so an extra, missing or reordered message
    // fails here. The address reads and the write before it have left no message.
    EXPECT_EQ("28:0 29:0 30:256 31:256 28:0", helperMessages());
    std::string log = readAll(mRoot + "/sim.log");
    // The byte 07 of request 1207 reaches the helper as the text "07" (30 37), followed by zeros.
    EXPECT_NE(std::string::npos, log.find("data=3037000000"));
    // The six address bytes of the 9a request go out as the text "00:1b:dc:0f:e2:9a", followed by
    // zeros.
    EXPECT_NE(std::string::npos, log.find("data=30303a31623a64633a30663a65323a3961000000"));

    // Not supported here: the HCI command answers its driver's refusal.
    std::string hci = ask(0x0042, "1101030c00");
    // Position 0 makes this a prefix check, since the refusal carries text after the result code.
    EXPECT_EQ(0u, hci.find("flags=0x86 seq=1 op=0x0042 result=0x87")) << hci;
}

// Covers the addresses read from the persist directory, two commands passed to the helper, and two
// refusals.
TEST_F(RukdRadioE2E, WlanAddressesFirmwareAndPower) {
    std::ofstream(mRoot + "/persist/wlan_mac.bin") << "Intf0MacAddress=00904C1A2B3C\nIntf1MacAddress=00904C1A2B3D\n"
                                                      "Intf2MacAddress=00904C1A2B3E\nIntf3MacAddress=00904C1A2B3F\n";
    // Four addresses of six bytes give the 24 bytes, in the order of the Intf0 to Intf3 lines.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0c1f result=0x06 len=24 "
              "data=00904c1a2b3c00904c1a2b3d00904c1a2b3e00904c1a2b3f",
              ask(0x0c1f, "0003"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0c1f result=0x06 len=0 data=", ask(0x0c1f, "00010000"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x0c1f result=0x06 len=0 data=", ask(0x0c1f, "000b"));
    // Two messages without payload and nothing else: the address query was answered without the
    // helper.
    EXPECT_EQ("8:0 10:0", helperMessages());
    std::string refused = ask(0x0c1f, "0007000000c801");
    EXPECT_EQ(0u, refused.find("flags=0x86 seq=1 op=0x0c1f result=0x87")) << refused;
    // The request differs from the one before in its last byte alone, 02 instead of 01, and gets
    // result 0x85 instead of 0x87.
    EXPECT_EQ(0u, ask(0x0c1f, "0007000000c802").find("flags=0x86 seq=1 op=0x0c1f result=0x85"));
}

}  // namespace
