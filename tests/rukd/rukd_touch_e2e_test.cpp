// End to end for TOUCH_SCREEN (0x0c19): the real daemon under a device root with no touch
// controller, a station over the local socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

// Drives a real daemon process through one touch-screen opcode and compares every reply with a
// table of expected result codes and texts. SetUp works in a fixed order: it builds a directory
// tree that stands for the device, starts the simulator, waits for its help socket, launches the
// daemon and waits for its local listener. The test then sends its requests one by one to that
// single daemon, so the log read at the end covers all of them. TearDown gives both pids and the
// failure state to the shared helper.
const std::string kBin = TANSY_BINARY_DIR "/bin";
using Bytes = std::vector<uint8_t>;

class RukdTouchE2E : public ::testing::Test {
protected:
    // A failed assertion here returns at once and gtest skips the test body, but TearDown still
    // runs. The pids therefore start at 0, which stands for a process that was not started.
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-touch-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700; 0755 also lets processes running under
        // another user id enter it.
        chmod(mRoot.c_str(), 0755);
        // system returns 0 only when the shell ran and mkdir succeeded, so a tree that is only
        // partly made ends the setup here.
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/data/local/k7q " + mRoot +
                             "/sys/bus/i2c/drivers/aps_ts " + mRoot + "/sys/bus/i2c/drivers/melfas-ts")
                                .c_str()));
        // Bound drivers without a device: every family's lookup finds its directory empty.
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/sys/bus/i2c/drivers/atmel_mxt_ts " + mRoot +
                             "/sys/bus/i2c/drivers/cyttsp3-i2c " + mRoot + "/sys/bus/i2c/drivers/cyttsp4-i2c")
                                .c_str()));
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/sys/bus/i2c/drivers/synaptics_dsx_i2c").c_str()));
        // Properties, log and run directory all lie below mRoot, which keeps runs apart from each
        // other. Simulator and daemon receive the same list.
        std::vector<std::string> env = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties",
                                        "TANSY_LOG_FILE=" + mRoot + "/rukd.log", "RUKD_TCP_PORT=0",
                                        "RUKD_RUN_DIR=" + mRoot + "/tmp", "RUKD_UID=" + std::to_string(geteuid())};
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--help-socket", mRoot + "/dev/socket/rukdhelp", "--log",
                      mRoot + "/sim.log"},
                     env);
        // The daemon is launched only after the simulator's socket path exists, so it cannot start
        // ahead of its helper.
        ASSERT_TRUE(waitPath(mRoot + "/dev/socket/rukdhelp"));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo"}, env);
        if (!rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) FAIL() << "daemon did not listen";
    }
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure()); }
    rukdstation::Frame ask(const Bytes& payload) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, 0x0c19, payload, 60000);
        return f;
    }

    std::string mRoot;
    pid_t mSim = 0, mDaemon = 0;
};

// Builds a request for action 0x0a: the count, then four bytes per report, two zero bytes and a
// big-endian size. The last report takes `last`, which lets a caller set the total exactly.
// collect(2, 0xffff, 0x0001) gives 0a 02 00 00 ff ff 00 00 00 01, and 65535 + 1 = 65536 is one
// byte over the limit.
Bytes collect(uint8_t count, uint16_t size, uint16_t last) {
    Bytes p{0x0a, count};
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t s = i + 1 == count ? last : size;
        p.insert(p.end(), {0x00, 0x00, static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    }
    return p;
}

// Most rows differ from a neighbour in one byte or in length, so they pin down both the check of
// each argument and the order in which the checks happen. Result 0x80 goes with payloads of the
// wrong length and has no text to compare.
TEST_F(RukdTouchE2E, EveryActionWithoutAController) {
    // The probe's text, then the entry's (Synaptics' lookup falls back to the device name file).
    const std::string none =
        "open </sys/bus/i2c/devices/3-0020/name> file failed, errno = 2 No such file or directory; "
        "No known touchscreen (Atmel, Cypress, Melfas, LG, or Synaptics) found; No Touch Screen driver found";
    // An empty text means that only the opcode and the result code are compared.
    struct Row {
        Bytes payload;
        uint8_t result;
        std::string text;  // error text, or the data as hex when result is 6
    } rows[] = {
        {{}, 0x80, ""},
        {{0x00, 0x00}, 0x87, "Driver returned error, err = 0, status = 2; " + none + "."},
        {{0x00, 0x01}, 0x87, "Driver returned error, err = 0, status = 2; " + none + "."},
        {{0x00, 0x02}, 0x85, "Invalid position type: 2"},
        {{0x00}, 0x80, ""},
        {{0x01}, 0x87, "Driver returned error, err = 0, status = 3; " + none},
        {{0x02, 0x00, 0x10, 0x00, 0x20}, 0x87, "Driver returned error, err = 3, status = 0; This test is not supported."},
        {{0x02, 0x00, 0x10}, 0x80, ""},
        {{0x03}, 0x87, "Driver returned error, err = 0, status = 7; " + none},
        {{0x04, 0x00}, 0x85, "Invalid touch screen device "},
        {{0x04, 0x01}, 0x85, "Invalid touch screen device "},
        {{0x05, 0x00}, 0x06, "00"},
        {{0x05, 0x02}, 0x87, "Download failed; " + none},
        {{0x05, 0x03}, 0x85, "Invalid DL firmware action 3 "},
        {{0x05}, 0x80, ""},
        {{0x06, 0x00, 0x01}, 0x87, "Self test returned error, err = 0, status = 10; " + none},
        {{0x06, 0x00, 0x00}, 0x87, "Self test returned error, err = 0, status = 10; " + none},
        {{0x06, 0x00, 0x02}, 0x87, "Please enable self test mode before executing self test"},
        {{0x06, 0x00, 0x04, 0x01, 0x00, 0x10, 0x00, 0x01}, 0x87,
         "Please enable self test mode before executing self test"},
        {{0x06, 0xff, 0xff, 0x01}, 0x87, "Please enable self test mode before executing self test"},
        {{0x06, 0x00, 0x07}, 0x85, "Invalid self test action 7 "},
        {{0x06, 0x00}, 0x80, ""},
        {{0x07}, 0x87, "Driver returned error, err = 0, status = 10; " + none},
        {{0x08, 0x00}, 0x87, "Driver returned error, err = 0, status = 10; " + none},
        {{0x08, 0x01}, 0x85, "Invalid version info type: 1"},
        {{0x09, 0x00}, 0x87, "read_raw_data returned error, err = 0, status = 10; " + none},
        {{0x09, 0x03}, 0x87, "read_raw_data returned error, err = 0, status = 10; " + none},
        {{0x09, 0xff}, 0x87, "read_raw_data returned error, err = 0, status = 10; " + none},
        {{0x09, 0x04}, 0x85, "Invalid data type 4 "},
        {{0x09, 0x00, 0x00}, 0x80, ""},
        // 15 reports and 65535 bytes reach the driver; 16 reports or 65536 bytes do not.
        {collect(15, 0x1111, 0x1111), 0x87, "collect_data returned error, err = 0, status = 10; " + none},
        {collect(16, 0x0001, 0x0001), 0x85, "Number of reports 16 > MAX allowed 15"},
        {collect(2, 0xffff, 0x0000), 0x87, "collect_data returned error, err = 0, status = 10; " + none},
        {collect(2, 0xffff, 0x0001), 0x85, "Total size 65536 > MAX allowed"},
        {{0x0a, 0x01, 0x00, 0x00, 0x00}, 0x80, ""},
        {{0x0a, 0x02, 0x00, 0x00, 0x00, 0x01}, 0x80, ""},
        {{0x0b, 0x00}, 0x87, "Driver returned error, err = 0, status = 10; " + none},
        {{0x0c}, 0x85, "Invalid action in RUKD req: 12 "},
        {{0xff}, 0x85, "Invalid action in RUKD req: 255 "},
    };
    for (const Row& r : rows) {
        rukdstation::Frame f = ask(r.payload);
        // The trace is set after the reply has arrived, so a failure below prints the decoded
        // frame it belongs to.
        SCOPED_TRACE(rukdstation::describe(f));
        ASSERT_EQ(0x0c19, f.op);
        EXPECT_EQ(r.result, f.result);
        // Result 6 carries data instead of an error text, and the bytes are turned into hex for
        // the comparison: one zero byte becomes "00".
        if (r.result == 0x06) {
            EXPECT_EQ(0x82, f.flags);
            char hex[3];
            std::string got;
            // The comma operator keeps formatting and appending in one loop body. Three chars hold
            // two digits and the terminator.
            for (uint8_t c : f.data) snprintf(hex, sizeof hex, "%02x", c), got += hex;
            EXPECT_EQ(r.text, got);
        } else if (!r.text.empty()) {
            // Error texts arrive with their terminating zero as part of the data. It is added as a
            // counted string, because appending the literal "\0" would add nothing.
            EXPECT_EQ(r.text + std::string(1, '\0'), std::string(f.data.begin(), f.data.end()));
        }
    }
    // A firmware file is never taken: the download entry refuses it.
    rukdstation::Frame f = ask({0x05, 0x01, 'f', 'w', '.', 'b', 'i', 'n', 0x00});
    EXPECT_EQ(0x87, f.result);
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // "err = 3; " is left open.
    EXPECT_EQ(0u, std::string(f.data.begin(), f.data.end()).rfind("Driver returned error, err = 3; ", 0));
    // No controller is cached: every request probed again.
    std::string log = readAll(mRoot + "/rukd.log");
    // The log excerpt is capped at 2000 characters to keep a failure message readable.
    EXPECT_EQ(std::string::npos, log.find("touchscreen found")) << log.substr(0, 2000);
}

}  // namespace
