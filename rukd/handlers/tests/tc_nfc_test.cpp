// NFC test against the simulated PN544 (in process), the helper simulator for the firmware
// messages, a preferences file in the device root and decoy NFC stack processes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/tc_ftm.h"
#include "drivers/tc_nfc_drv.h"
#include "handler_test_util.h"
#include "pn544_sim.h"
#include "test_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// A path as the device sees it: writeFile and readFile take it as it is, while stat, chmod and
// unlink need root in front.
const char* kPrefs = "/data/data/com.android.nfc/shared_prefs/NfcServicePrefs.xml";
// Has neither the nfc_on element nor the closing tag. Tests append what they need, and used alone
// it is the broken file that the driver must refuse.
const std::string kPrefsBody =
    "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<map>\n"
    "    <boolean name=\"first_boot\" value=\"false\" />\n";

// The trailing zero bytes are cut because a std::string comparison counts them, so a reply with a
// terminator would differ from the literal.
std::string msg(const rukdstation::Frame& f) {
    std::string t = text(f.data);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

template <typename F>
bool waitFor(F cond, int ms) {
    return testwait::until(cond, ms);
}

// A uid of our own for the decoys, so copies of this suite running at once never kill each
// other's: a fresh one when we may switch users, else ours.
uid_t decoyUid() { return geteuid() == 0 ? static_cast<uid_t>(60000 + getpid() % 5000) : geteuid(); }

// The arguments in this file are separated by zero bytes, so reading up to the first one yields
// argv[0]. A process that is gone gives an empty string.
std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s;
    std::getline(in, s, '\0');
    return s;
}

// A process named `name` (argv[0], as the stack's process shows) owned by uid.
pid_t startDecoy(const std::string& name, uid_t uid) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group changes first, since after setuid the process may no longer have the right to
        // change it. _exit ends the child without running the test program's exit handlers.
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        // The shell's exec -a replaces bash with sleep under the chosen argv[0], so the pid from
        // fork stays valid. The 300 seconds bound the life of a decoy that nobody kills.
        execl("/bin/bash", "bash", "-c", ("exec -a " + name + " sleep 300").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid);
    // Until the exec is done the child still shows the test program's command line and perhaps its
    // uid. A request sent that early would not recognise it as the stack.
    waitFor([&] { return cmdline(pid) == name && stat(dir.c_str(), &st) == 0 && st.st_uid == uid; }, 10000);
    return pid;
}

bool died(pid_t pid, int ms) {
    return testwait::exited(pid, ms);
}

// A failed fork leaves -1, and kill with -1 would signal every process we may signal, so values up
// to 0 are skipped. waitpid also collects a decoy that the driver has killed.
void reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The checksum covers the length byte too and goes in low byte first: {0x03, 0xE6} has 0xA717 and
// becomes 03 E6 17 A7. The length byte must already count the two checksum bytes.
Bytes withCrc(Bytes f) {
    uint16_t c = TC_UTIL_crc16_x25(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(c));
    f.push_back(static_cast<uint8_t>(c >> 8));
    return f;
}

}  // namespace

// Runs the NFC handler inside the test process against a simulated controller. SetUp gives each
// test a new chip, property store and preferences file; decoy processes play the stack that the
// driver looks for by name and owner.
class Nfc : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        uid = decoyUid();
        // Tells the driver which owner marks the stack, so it has to match the uid the decoys are
        // started with.
        setenv("RUKD_NFC_UID", std::to_string(uid).c_str(), 1);
        // The silent-chip test below computes its minimum duration from these 300 ms.
        setenv("RUKD_NFC_READ_TIMEOUT_MS", "300", 1);
        freshProperties();
        writeFile(kPrefs, kPrefsBody + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n");
        chip = std::make_shared<rukdsim::Pn544Sim>();
        chip->registerLocal();
        // The stored mode outlives a test. Without this, an enable request for the mode left by
        // the previous test would count as a repeat and not reach the driver.
        TC_CMN_DRV_NFC_store_mode(TC_NFC_MODE_NOT_SET);
    }
    void TearDown() override {
        chip->unregisterLocal();
        for (pid_t p : decoys) reap(p);
        HandlerTest::TearDown();
    }
    // Boot properties can be set once per store.
    void freshProperties() {
        // The counter is static, so a name is not used twice in the process, even across tests.
        static int n = 0;
        setenv("TANSY_PROPERTY_FILE", (root + "/properties-" + std::to_string(++n)).c_str(), 1);
    }
    // The first payload byte selects the subcommand and the rest are its parameters.
    rukdstation::Frame nfc(const Bytes& payload) { return run(TC_NFC_handler_main, 0x0106, payload); }
    // The value -1 stands for the fixture's uid, because a default argument cannot use a
    // non-static member.
    pid_t decoy(const std::string& name = "com.android.nfc", uid_t owner = static_cast<uid_t>(-1)) {
        pid_t p = startDecoy(name, owner == static_cast<uid_t>(-1) ? uid : owner);
        decoys.push_back(p);
        return p;
    }
    // Test mode through the suspend path, which leaves the stack and its preferences alone.
    void testMode() {
        // Normal mode is restored after the request, so that what the calling test sends next is
        // not handled as in suspend.
        TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
        ASSERT_EQ(6, nfc({0, 2}).result);
        TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
        ASSERT_TRUE(chip->powered());
    }
    // Reads the value with a separate XML parser, so the rewritten file must also be well formed.
    // A missing element or a file that does not parse gives an empty string.
    std::string xpathValue() {
        std::string cmd = "xmllint --xpath 'string(/map/boolean[@name=\"nfc_on\"]/@value)' '" + root + kPrefs + "'";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[64] = {0};
        size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
        if (p) pclose(p);
        while (n && buf[n - 1] == '\n') n--;
        return std::string(buf, n);
    }

    uid_t uid = 0;
    std::shared_ptr<rukdsim::Pn544Sim> chip;
    std::vector<pid_t> decoys;
};

TEST(NfcFrames, TableChecksums) {
    // 0x906E is the published check value of CRC-16/X-25 for these nine digits, so the table is
    // tested against something other than our own code.
    EXPECT_EQ(0x906E, TC_CMN_DRV_NFC_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9));
    // Every fixed frame of the controller carries its CRC-16/X-25, low byte first; the
    // simulator's bitwise CRC agrees with the daemon's table-driven one.
    const Bytes frames[] = {
        {0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE5}, {0x03, 0xE6, 0x17, 0xA7},
        {0x05, 0x80, 0x81, 0x03, 0xEA, 0x39}, {0x03, 0xC1, 0xAA, 0xF2},
        {0x05, 0x89, 0x81, 0x14, 0xCA, 0xC1}, {0x03, 0xC2, 0x31, 0xC0},
        {0x05, 0x92, 0x81, 0x03, 0xC7, 0x09}, {0x03, 0xC3, 0xB8, 0xD1},
        {0x08, 0x9B, 0x81, 0x10, 0x90, 0x00, 0x90, 0xEB, 0x67}, {0x03, 0xC4, 0x07, 0xA5},
        {0x05, 0xA4, 0x82, 0x03, 0xD8, 0x73}, {0x03, 0xC6, 0x15, 0x86},
        {0x05, 0x81, 0x81, 0x80, 0xA5, 0xD5}, {0x05, 0x8A, 0x81, 0x80, 0x03, 0xFC},
        {0x05, 0x93, 0x81, 0x80, 0x88, 0xE5}, {0x0A, 0x9C, 0x81, 0x80, 0x01, 0x90, 0x00, 0x90, 0x02, 0x81, 0x3D},
        {0x03, 0xC5, 0x8E, 0xB4}, {0x05, 0xA5, 0x82, 0x80, 0x97, 0x9F},
        {0x09, 0xAD, 0x82, 0x20, 0x00, 0x01, 0x02, 0x03, 0x33, 0xD2}, {0x06, 0xB6, 0x82, 0x20, 0x79, 0xC8, 0xAA},
    };
    for (const Bytes& f : frames) {
        // The first byte counts the bytes after it: a frame starting with 0x05 is six bytes long.
        ASSERT_EQ(f[0] + 1u, f.size());
        // Drops the two checksum bytes but keeps the length byte, which the checksum covers.
        Bytes body(f.begin(), f.end() - 2);
        EXPECT_EQ(withCrc(body), f) << rukdsim::toHex(f.data(), f.size());
        EXPECT_EQ(TC_CMN_DRV_NFC_crc16(body.data(), body.size()), rukdsim::fcs16(body.data(), body.size()));
    }
}

TEST(NfcPrefs, ValueReplacedOrElementAdded) {
    const std::string head = "<?xml version='1.0' ?>\n<map>\n    <int name=\"x\" value=\"1\" />\n";
    struct {
        std::string in;
        bool on;
        // The expected return value. It is also true when the element had to be added, and false
        // only for text with neither the element nor a closing map tag to insert it before.
        bool found;
        std::string out;
    } cases[] = {
        // "true" without the padding space: the next line stays whole.
        {head + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n", false, true,
         head + "    <boolean name=\"nfc_on\" value=\"false\" />\n</map>\n"},
        {head + "    <boolean name=\"nfc_on\" value=\"false\" />\n</map>\n", true, true,
         head + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n"},
        {head + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n", true, true,
         head + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n"},
        {head + "</map>\n", true, true, head + "<boolean name=\"nfc_on\" value=\"true\" />\n</map>\n"},
        {head + "</map>", false, true, head + "<boolean name=\"nfc_on\" value=\"false\" />\n</map>"},
        {"<map></map>\n", true, true, "<map><boolean name=\"nfc_on\" value=\"true\" />\n</map>\n"},
        {head, true, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        std::string out, line;
        EXPECT_EQ(c.found, TC_CMN_DRV_NFC_prefs_with_nfc_on(c.in, c.on, &out, &line)) << c.in;
        // On failure the contents of out are left unchecked; callers have only the return value to
        // go by.
        if (c.found) {
            EXPECT_EQ(c.out, out) << c.in;
        }
    }
}

TEST_F(Nfc, ModeGateAndParameters) {
    // The test mode has not been entered yet. Commands 1, 2, 3, 4 and 7 stop at the gate, while an
    // unknown command is a parameter error in any case and is printed in hex. The last two
    // requests are too short to hold an enable mode.
    struct {
        Bytes req;
        uint8_t result;
        std::string text;
    } cases[] = {
        {{1}, 0x87, "NFC needs to be in test mode"},
        {{2, 0}, 0x87, "NFC needs to be in test mode"},
        {{3, 1, 0}, 0x87, "NFC needs to be in test mode"},
        {{4, 3}, 0x87, "NFC needs to be in test mode"},
        {{7, 1, 0}, 0x87, "NFC needs to be in test mode"},
        {{8}, 0x85, "Invalid command, 8"},
        {{0xff}, 0x85, "Invalid command, ff"},
        {{0, 3}, 0x85, "Invalid enable_mode, 3"},
        {{0}, 0x80, ""},
        {{}, 0x80, ""},
    };
    for (const auto& c : cases) {
        auto f = nfc(c.req);
        EXPECT_EQ(c.result, f.result) << rukdsim::toHex(c.req.data(), c.req.size());
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, msg(f));
        }
    }
    // The refusals came before any exchange: not one frame has reached the chip.
    EXPECT_TRUE(chip->frames().empty());
    testMode();
    // The same commands past the gate. The antenna test refuses three or five input bytes, whereas
    // none, four or eight are accepted further down. In {3, 2, 0} the count promises two bytes and
    // one follows.
    struct {
        Bytes req;
        uint8_t result;
        std::string text;
    } inTest[] = {
        {{2, 4}, 0x85, "Invalid self test, 4"},
        {{2, 0, 1, 2, 3}, 0x80, ""},
        {{2, 0, 1, 2, 3, 4, 5}, 0x80, ""},
        {{3, 2, 0}, 0x80, ""},
        {{3}, 0x80, ""},
        {{4, 0}, 0x85, "Response size needs to be at least 1"},
        {{4}, 0x80, ""},
    };
    for (const auto& c : inTest) {
        auto f = nfc(c.req);
        EXPECT_EQ(c.result, f.result) << rukdsim::toHex(c.req.data(), c.req.size());
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, msg(f));
        }
    }
    EXPECT_TRUE(chip->frames().empty());
    // Self-test types 2 and 3 are not supported by the driver.
    auto f = nfc({2, 3});
    EXPECT_EQ(0x87, f.result);
    // Comparing the position with 0 checks the start of the text and leaves room for driver
    // details after it.
    EXPECT_EQ(0u, msg(f).find("Self test failed with no error data err = 3, status = 1")) << msg(f);
}

TEST_F(Nfc, EnableModeKillsTheStackAndSetsThePreference) {
    pid_t stack = decoy();
    // The stack's name is a prefix of this one, so the decoy survives only if the driver compares
    // whole names.
    pid_t other = decoy("com.android.nfc2");
    // The first command always reaches the driver, even for "off".
    EXPECT_EQ(6, nfc({0, 0}).result);
    EXPECT_TRUE(died(stack, 10000));
    EXPECT_FALSE(died(other, 200));
    EXPECT_EQ("false", xpathValue());
    // The whole file is compared, so a change to anything but the value would show.
    EXPECT_EQ(kPrefsBody + "    <boolean name=\"nfc_on\" value=\"false\" />\n</map>\n", readFile(kPrefs));
    EXPECT_FALSE(chip->powered());

    // The same mode again calls nothing: no stack process is needed.
    EXPECT_EQ(6, nfc({0, 0}).result);

    // Without a stack process the command fails and the mode stays.
    chmod((root + kPrefs).c_str(), 0640);
    auto f = nfc({0, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0u, msg(f).find("Failed to enable NFC err = 0, status = 1")) << msg(f);
    // Had the failed request stored its mode, the next {0, 1} would count as a repeat and do
    // nothing.
    EXPECT_EQ(TC_NFC_MODE_OFF, TC_CMN_DRV_NFC_get_stored_mode());

    decoy();
    EXPECT_EQ(6, nfc({0, 1}).result);
    EXPECT_EQ("true", xpathValue());
    EXPECT_TRUE(chip->powered());
    struct stat st;
    ASSERT_EQ(0, stat((root + kPrefs).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(getuid(), st.st_uid);

    // A process of the name owned by another user is not the stack.
    setenv("RUKD_NFC_UID", std::to_string(uid + 1).c_str(), 1);
    pid_t kept = decoy();
    // The mode asked for differs from the stored one, so the request does reach the driver and
    // fails there for want of a stack.
    EXPECT_EQ(0x87, nfc({0, 2}).result);
    EXPECT_FALSE(died(kept, 200));
    EXPECT_EQ(TC_NFC_MODE_ON, TC_CMN_DRV_NFC_get_stored_mode());
}

TEST_F(Nfc, PreferencesWithoutTheElement) {
    struct {
        std::string content;
        bool ok;
        std::string after;
    } cases[] = {
        {kPrefsBody + "</map>\n", true, kPrefsBody + "<boolean name=\"nfc_on\" value=\"true\" />\n</map>\n"},
        {kPrefsBody, false, kPrefsBody},
    };
    for (const auto& c : cases) {
        // The first case leaves the mode on, and the second would then be taken as a repeat that
        // needs no work.
        TC_CMN_DRV_NFC_store_mode(TC_NFC_MODE_NOT_SET);
        writeFile(kPrefs, c.content);
        pid_t stack = decoy();
        auto f = nfc({0, 1});
        EXPECT_EQ(c.ok ? 6 : 0x87, f.result) << c.content;
        EXPECT_EQ(c.after, readFile(kPrefs));
        if (c.ok) {
            EXPECT_EQ("true", xpathValue());
            EXPECT_TRUE(died(stack, 10000));
        } else {
            EXPECT_EQ("Failed to enable NFC err = 0, status = 1; Failed to set nfc config to xml file", msg(f));
            // The stack is left running when the preference cannot be set, so a failed request
            // does not cost the user the process.
            EXPECT_FALSE(died(stack, 100));
        }
    }
    // The decoy of the second case is still alive, so the missing file is what fails here; errno 2
    // is ENOENT.
    unlink((root + kPrefs).c_str());
    TC_CMN_DRV_NFC_store_mode(TC_NFC_MODE_NOT_SET);
    auto f = nfc({0, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, msg(f).find("Failed to open nfc xml file,errno = 2 (")) << msg(f);
}

TEST_F(Nfc, SuspendWritesOnlyThePowerNode) {
    // With the element absent, a rewrite would have to add it, so an unchanged file shows that the
    // preferences were left alone. No decoy is started either, so success shows that no stack is
    // needed.
    writeFile(kPrefs, kPrefsBody + "</map>\n");
    testMode();
    EXPECT_EQ(kPrefsBody + "</map>\n", readFile(kPrefs));
    EXPECT_EQ(TC_NFC_MODE_TEST, TC_CMN_DRV_NFC_get_stored_mode());
    // testMode went back to normal mode, so suspend has to be set again before switching off.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    EXPECT_EQ(6, nfc({0, 0}).result);
    EXPECT_FALSE(chip->powered());
}

TEST_F(Nfc, ResetAndRawFrames) {
    testMode();
    EXPECT_EQ(6, nfc({1}).result);
    // A raw frame and a read of part of its answer: the size, then the bytes.
    EXPECT_EQ(6, nfc({3, 6, 0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE5}).result);
    auto f = nfc({4, 3});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{3, 0x03, 0xE6, 0x17}), f.data);
    // The answer has four bytes and three were taken above. The last one is still there for the
    // next read, so a partial read loses nothing.
    f = nfc({4, 1});
    EXPECT_EQ((Bytes{1, 0xA7}), f.data);
    // A frame with a wrong checksum is refused by the chip: the read finds nothing, in time.
    EXPECT_EQ(6, nfc({3, 6, 0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE6}).result);
    EXPECT_FALSE(chip->frames().back().crcOk);
    auto t0 = Clock::now();
    f = nfc({4, 4});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0u, msg(f).find("Failed to read response err = 0, status = 1; read NFC dev failed = 0, errno = 110"))
        << msg(f);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

    // A silent chip: the reset is tried twice, 100 ms apart.
    chip->setFault(rukdsim::Pn544Sim::SILENT, 2);
    size_t before = chip->frames().size();
    t0 = Clock::now();
    f = nfc({1});
    // The lower bound is 700 ms: two reads of 300 ms each that run out and the pause of 100 ms
    // between them.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100 + 2 * 300));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Reset failed. err = 0, status = 1; read rsp to rset failed = 0, errno = 110 Connection timed out; "
              "read rsp to rset failed = 0, errno = 110 Connection timed out;  nfc reset failed after re-try",
              msg(f));
    // One frame for each try, so there was no third.
    EXPECT_EQ(before + 2, chip->frames().size());
    // Once more silent, then answering: the retry passes.
    chip->setFault(rukdsim::Pn544Sim::SILENT, 1);
    EXPECT_EQ(6, nfc({1}).result);
    // A wrong answer fails the exchange like silence.
    chip->pushRaw({{0x03, 0xE6, 0x17, 0xA8}});
    chip->pushRaw({{0x03, 0xE6, 0x17}});
    f = nfc({1});
    EXPECT_EQ(0x87, f.result);

    // Transceive is not supported: result 6, byte 1 and the failure flag.
    f = nfc({7, 2, 0xAA, 0xBB});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{1}), f.data);
    EXPECT_TRUE(f.flags & TC_RSP_HDR_FLAG_FAIL);

    // Powered off the chip answers nothing.
    chip->setPowered(false);
    EXPECT_EQ(0x87, nfc({1}).result);
    EXPECT_FALSE(chip->frames().back().answered);
}

TEST_F(Nfc, InitialisationSequenceAndEachWrongAnswer) {
    testMode();
    EXPECT_EQ(1, TC_CMN_DRV_NFC_init_sequence());
    // All ten frames of the sequence were taken in order, and no answer is left unread.
    EXPECT_EQ(10, chip->initPosition());
    EXPECT_EQ(0u, chip->pending());
    for (int k = 0; k < 7; k++) {
        // The last argument lets k answers pass first, so the one that breaks is response k: with
        // k = 3, responses 0 to 2 match and the error names 3.
        chip->setFault(rukdsim::Pn544Sim::BAD_CRC, 1, 1, k);
        EXPECT_EQ(0, TC_CMN_DRV_NFC_init_sequence()) << k;
        char err[256] = {0};
        TC_CMN_DRV_NFC_get_error_string(sizeof err, err);
        EXPECT_EQ("comparison failed for response " + std::to_string(k), std::string(err));
        // A count of 0 clears the fault, so the next round starts with a chip that answers
        // properly.
        chip->setFault(rukdsim::Pn544Sim::BAD_CRC, 0);
        chip->setPowered(false);  // drops what the broken sequence left
        chip->setPowered(true);
    }
    // A short answer fails the read itself.
    chip->setFault(rukdsim::Pn544Sim::SHORT, 1, 1, 3);
    EXPECT_EQ(0, TC_CMN_DRV_NFC_init_sequence());
    char err[256] = {0};
    TC_CMN_DRV_NFC_get_error_string(sizeof err, err);
    EXPECT_EQ(0u, std::string(err).find("read NFC dev failed = 5")) << err;
}

TEST_F(Nfc, AntennaSelfTest) {
    testMode();
    // Four different bytes, so that a swapped or dropped one can be seen in the reply and in the
    // rebuilt frame.
    chip->setMeasurement({0x5A, 0x6B, 0x7C, 0x8D});
    // No input: the first exchange's measurement goes into the rebuilt frame.
    auto f = nfc({2, 0});
    EXPECT_EQ(6, f.result);
    // A leading 0 means passed, then comes the count 3 and the first three measured bytes. The
    // fourth is not reported but does go into the rebuilt frame.
    EXPECT_EQ((Bytes{0x00, 0x03, 0x5A, 0x6B, 0x7C}), f.data);
    EXPECT_EQ((Bytes{0x5A, 0x6B, 0x7C, 0x8D}), chip->rebuiltData());
    for (const auto& fr : chip->frames())
        EXPECT_TRUE(fr.crcOk && fr.answered) << rukdsim::toHex(fr.bytes.data(), fr.bytes.size());
    // Four input bytes replace them; the chip checked the new checksum.
    f = nfc({2, 0, 0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ((Bytes{0x00, 0x03, 0x5A, 0x6B, 0x7C}), f.data);
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04}), chip->rebuiltData());
    Bytes rebuilt = chip->frames().back().bytes;
    // The length 9 counts three header bytes, four data bytes and the checksum. New data needs a
    // new checksum, or the chip would refuse the frame.
    EXPECT_EQ(withCrc({0x09, 0xBF, 0x82, 0x20, 0x01, 0x02, 0x03, 0x04}), rebuilt);
    // Of eight, the first four.
    nfc({2, 0, 9, 8, 7, 6, 5, 4, 3, 2});
    EXPECT_EQ((Bytes{9, 8, 7, 6}), chip->rebuiltData());
    // A failing antenna: its byte, then the measurement.
    chip->setAntennaResult(0x21);
    f = nfc({2, 0});
    EXPECT_EQ(6, f.result);
    // The command itself still succeeds with result 6; the leading 1 reports the failed antenna.
    // The count is 4 because the antenna's byte 0x21 comes before the three measured ones.
    EXPECT_EQ((Bytes{0x01, 0x04, 0x21, 0x5A, 0x6B, 0x7C}), f.data);
    chip->setAntennaResult(0);
    // An acknowledgement outside 0xC0-0xC8 or a silent chip fails the test.
    chip->setAckControl(0xC9);
    f = nfc({2, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Self test failed with no error data err = 0, status = 1; unexpected acknowledgement 0xc9", msg(f));
    EXPECT_EQ(6, nfc({1}).result);  // the reset drops the answer left unread
    chip->setAckControl(0xC8);
    EXPECT_EQ(6, nfc({2, 0}).result);
    chip->setAckControl(-1);
    chip->setFault(rukdsim::Pn544Sim::SILENT, 1, 1, 10);  // frame A unanswered
    f = nfc({2, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, msg(f).find("read NFC dev failed = 0, errno = 110")) << msg(f);
}

TEST_F(Nfc, SwpSelfTest) {
    testMode();
    auto f = nfc({2, 1});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0x00}), f.data);
    EXPECT_EQ(withCrc({0x05, 0xAD, 0x82, 0x21}), chip->frames().back().bytes);
    // A failing SWP line gives 1, the count 1 and the result byte; a pass is the single byte 0.
    chip->setSwpResult(0x05);
    f = nfc({2, 1});
    EXPECT_EQ((Bytes{0x01, 0x01, 0x05}), f.data);
    // On device sombrel with radio 0x4 or 0x5 the answer is a lone 1 and no frame is sent. The
    // chip still holds the result 5 from above, so the boards that do run the test report 1, 1, 5.
    struct {
        const char* device;
        const char* radio;
        Bytes answer;
        bool talks;
    } boards[] = {
        {"sombrel", "0x4", {0x01}, false},
        {"sombrel", "0x5", {0x01}, false},
        {"sombrel", "0x3", {0x01, 0x01, 0x05}, true},
        {"other", "0x4", {0x01, 0x01, 0x05}, true},
    };
    for (const auto& c : boards) {
        freshProperties();
        property_set("ro.boot.device", c.device);
        property_set("ro.boot.radio", c.radio);
        size_t before = chip->frames().size();
        f = nfc({2, 1});
        EXPECT_EQ(6, f.result);
        EXPECT_EQ(c.answer, f.data) << c.device << " " << c.radio;
        EXPECT_EQ(c.talks, chip->frames().size() > before);
    }
}

TEST_F(Nfc, Firmware) {
    // Commands 5 and 6 work without entering test mode. For the check, the helper's first reply
    // byte is a size: 0 gives 2, and 1 is followed by an ASCII digit, so 0x31 gives 1 and 0x30
    // gives 0. Any other size is an error, as 3 shows.
    struct {
        const char* answer;
        uint8_t result;
        Bytes data;
        std::string text;
    } check[] = {
        {"reply hex=0000", 6, {2}, ""},
        {"reply hex=0131", 6, {1}, ""},
        {"reply hex=0130", 6, {0}, ""},
        {"reply hex=0330", 0x87, {},
         "Firmware check failed. err = 0, status = 1; read firmware returned wrong size read = 3"},
        {"reply status=3", 0x87, {},
         "Firmware check failed. err = 0, status = 1; invalid rukdhelp msg_id, msg_id = 7; rukdhelp did not return "
         "successfully"},
    };
    for (const auto& c : check) {
        script(c.answer);
        auto f = nfc({5});
        EXPECT_EQ(c.result, f.result) << c.answer;
        if (c.result == 6) EXPECT_EQ(c.data, f.data) << c.answer;
        else EXPECT_EQ(c.text, msg(f)) << c.answer;
    }
    script("reply hex=00");
    EXPECT_EQ(6, nfc({6}).result);
    script("reply hex=01");
    auto f = nfc({6});
    EXPECT_EQ("Firmware download failed. err = 0, status = 1; Failed to set NFC FW download", msg(f));
    auto got = help().received();
    ASSERT_EQ(7u, got.size());
    for (size_t i = 0; i < got.size(); i++) {
        // Five checks were sent as message 7 and then two downloads as message 6, none with data.
        // Failed ones count as well, since the helper did receive them.
        EXPECT_EQ(i < 5 ? 7u : 6u, got[i].msgId);
        EXPECT_TRUE(got[i].data.empty());
    }
    TC_ENGINE_set_mode(TC_ENGINE_MODE_SUSPEND);
    f = nfc({6});
    EXPECT_EQ("Firmware download failed. err = 0, status = 1; NFC firmware download is not supported in suspend mode",
              msg(f));
    // The count is still seven: in suspend the request is turned down before the helper is asked.
    EXPECT_EQ(7u, help().received().size());
}

// The model's own rules, written to directly: order of the initialisation, silence while off,
// and its configuration lines.
TEST(Pn544Model, OrderPowerAndConfiguration) {
    // The chip is not registered, so the calls below go straight to the model with no driver
    // between.
    auto chip = std::make_shared<rukdsim::Pn544Sim>();
    // Sends one frame and tells whether the model accepted it, taken from the newest entry of its
    // log.
    auto put = [&](const Bytes& f) {
        chip->write(-1, f.data(), f.size());
        return chip->frames().back().answered;
    };
    const Bytes req0 = {0x05, 0x80, 0x81, 0x03, 0xEA, 0x39}, req1 = {0x03, 0xC1, 0xAA, 0xF2};
    const Bytes req2 = {0x05, 0x89, 0x81, 0x14, 0xCA, 0xC1};
    // The checksum is correct, so the refusal below comes from the order and not from a damaged
    // frame.
    const Bytes frameA = {0x09, 0xAD, 0x82, 0x20, 0x00, 0x01, 0x02, 0x03, 0x33, 0xD2};
    EXPECT_FALSE(put(req0));  // off
    chip->setPowered(true);
    EXPECT_FALSE(put(frameA));  // before the initialisation
    EXPECT_FALSE(put(req2));    // early
    EXPECT_TRUE(put(req0));
    EXPECT_EQ(1u, chip->pending());
    // req1 has to come between the two requests. The refused frame does not disturb the order,
    // since req1 and then req2 are accepted right after it.
    EXPECT_FALSE(put(req2));
    EXPECT_TRUE(put(req1));
    EXPECT_TRUE(put(req2));
    EXPECT_EQ(3, chip->initPosition());
    Bytes badLength = req1;
    // The frame still has four bytes, so its length byte should be 3; with 4 it no longer matches
    // and is refused.
    badLength[0] = 4;
    EXPECT_FALSE(put(badLength));
    uint8_t buf[16];
    EXPECT_EQ(2, chip->read(-1, buf, 2));  // part of the answer; the rest stays
    EXPECT_EQ(4, chip->read(-1, buf, sizeof buf));
    EXPECT_EQ((Bytes{0x81, 0x80, 0xA5, 0xD5}), Bytes(buf, buf + 4));
    EXPECT_EQ(-1, chip->read(-1, buf, sizeof buf));

    std::string err;
    // Every line form the model accepts here, with numbers in both decimal and hex. They are
    // applied in order, so the chip ends up off.
    for (const char* ok : {"measurement 01020304", "antenna-result 0x10", "swp-result 2", "ack c4", "ack auto",
                           "fault badcrc count=2 skip=1", "fault short always cut=3", "fault silent off",
                           "raw 03e617a7,0401", "power off"}) {
        EXPECT_TRUE(chip->apply(ok, &err)) << ok << ": " << err;
    }
    // A measurement needs four bytes, 300 does not fit in one, an acknowledgement is a single
    // byte, and a fault needs a known kind and a count or duration. The rest lack a value or use
    // an unknown word.
    for (const char* bad : {"measurement 0102", "antenna-result 300", "ack c4c5", "fault loud count=1",
                            "fault short", "raw", "power maybe", "sing"}) {
        EXPECT_FALSE(chip->apply(bad, &err)) << bad;
    }
    // The last accepted line was "power off", and the rejected "power maybe" has not changed that.
    EXPECT_FALSE(chip->powered());
}

// When no file can be made beside it, the preferences are rewritten in place and cut to length.
TEST_F(Nfc, PreferencesInPlaceWhenNoFileCanBeMade) {
    writeFile(kPrefs, kPrefsBody + "    <boolean name=\"nfc_on\" value=\"false\" />\n</map>\n");
    std::string dir = std::string(kPrefs).substr(0, std::string(kPrefs).rfind('/'));
    // A directory occupies the name of the temporary file, so creating that file fails even for
    // root, whom file permissions would not stop.
    mkdirs(dir + "/.NfcServicePrefs.xml.rukd");
    struct stat before, after;
    ASSERT_EQ(0, stat((root + kPrefs).c_str(), &before));
    decoy();
    EXPECT_EQ(6, nfc({0, 1}).result);
    // The new value is one character shorter than the old one, so without the cut a leftover byte
    // would follow the last line.
    EXPECT_EQ(kPrefsBody + "    <boolean name=\"nfc_on\" value=\"true\" />\n</map>\n", readFile(kPrefs));
    ASSERT_EQ(0, stat((root + kPrefs).c_str(), &after));
    // The same inode shows that the file was written in place; a new file renamed over it would
    // have another number.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("true", xpathValue());
}
