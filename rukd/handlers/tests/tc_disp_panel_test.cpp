// TST_DISP actions 20-25 on one phone profile of the device server (PANEL_PROFILE: halvsh,
// stm401 or msp430): the panel's TE nodes and wire in this process, the scripted display tool
// under the root, the helper simulator's GPIO rules.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "drivers/tc_disp_drv.h"
#include "engine/tc_handlers.h"
#include "panel_sim.h"
#include "util/tests/sensor_test_util.h"
#include "test_wait.h"

namespace {

// This must stay above gP: objects of one source file are initialised in order of definition, and
// gP's initialiser compares and joins this string.
const std::string kHub = PANEL_PROFILE;
constexpr int kTeGpio = 57;

// GoogleTest owns the environment and sets environments up in the order they were added. Profile
// is added before PanelEnv, so PanelEnv::SetUp can already use gP->root and gP->set.
Profile* gP = static_cast<Profile*>(::testing::AddGlobalTestEnvironment(
    new Profile(kHub == "msp430" ? "msp430-kasimo.conf" : kHub + ".conf")));

// One panel serves the whole program, from PanelEnv::SetUp to its TearDown, and is null outside
// that span. Its TE state and count therefore carry over from test to test, unlike the tool's
// script and log.
rukdsim::PanelTe* gPanel = nullptr;

class PanelEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // The same number goes to the simulated hub through setTeGpio below; if the two differed,
        // the code and the simulator would be speaking of different lines.
        setenv("RUKD_HALVSH_TE_GPIO", std::to_string(kTeGpio).c_str(), 1);
        gPanel = new rukdsim::PanelTe();
        gPanel->registerNodes();
        gPanel->attach();
        // The directories come before the link because symlink fails when the parent is missing.
        // It also fails when the link exists, so the root has to be a fresh one.
        ASSERT_EQ(0, system(("mkdir -p '" + gP->root + "/system/bin' '" + gP->root + "/sys/class/gpio'").c_str()));
        ASSERT_EQ(0, symlink(RUKD_FAKE_TOOL_PATH, (gP->root + "/system/bin/disp_util").c_str()));
        auto h = gP->set.hub(3, 0x53);
        ASSERT_TRUE(h);
        h->setTeGpio(kTeGpio);
    }
    void TearDown() override {
        delete gPanel;
        gPanel = nullptr;
    }
};
::testing::Environment* gPanelEnv = ::testing::AddGlobalTestEnvironment(new PanelEnv);

// Calls the handler directly with opcode 0x0037 and returns the first frame it sent. Every call
// makes its own Pair, so no answer can be left over from an earlier request. The request stays the
// caller's and is freed here. In these tests 6 is success, 0x80 a payload of the wrong length,
// 0x85 a value out of range and 0x87 an operation that failed.
rukdstation::Frame disp(const std::vector<uint8_t>& payload) {
    Pair p;
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0037, payload);
    TC_TST_DISP_handler_main(req);
    TC_CMD_REQ_free(req);
    return p.next();
}
std::string errText(const rukdstation::Frame& f) { return text(f.data); }

class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty script and a deleted log start each test, so no rule or recorded call of the
        // previous test can satisfy an expectation.
        script("");
        clearCalls();
    }
    void clearCalls() { unlink((gP->root + "/data/disp_util.log").c_str()); }
    // The display tool's rules for this test.
    void script(const std::string& rules) { std::ofstream(gP->root + "/data/disp_util.script") << rules; }
    // Gives one string per recorded call, oldest first. The log grows until clearCalls, so indexes
    // and sizes count from the start of the test, not from the last request.
    std::vector<std::string> toolCalls() {
        std::vector<std::string> out;
        std::istringstream in(gP->readFile("/data/disp_util.log"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The rules of a panel that answers every setting and the handover check.
    static std::string workingPanel() {
        // Success is printed after another line because the tool's last line is the one that
        // counts. The second rule's 0xDE is the byte the handover check looks for: the same answer
        // ending in 0x00 fails it.
        return "-lp -sh 0x?? 0x?? 0x?? => print set done; print Success\n"
               "-lp -gh 0xe5 2 => print reading; print 0xE5 = 0x0 0xDE\n";
    }
};

bool only(const char* hub) { return kHub == hub; }

TEST_F(Panel, TeEnableAndCount) {
    if (!only("halvsh")) GTEST_SKIP() << "profile-independent, run on halvsh";
    // The answer holds the low 16 bits of the count, high byte first: 70000 - 65536 = 4464 =
    // 0x1170, hence 0x11, 0x70. A smaller base would not show the cut.
    gPanel->setCountBase(70000);
    auto f = disp({21});
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x70}), f.data);
    ASSERT_EQ(6, disp({20, 1}).result);
    EXPECT_TRUE(gPanel->enabled());
    // The counter runs at 60 Hz while TE is on.
    uint32_t start = gPanel->count();
    testwait::until([&] { return gPanel->count() >= start + 3; }, 60000);
    f = disp({21});
    ASSERT_EQ(6, f.result);
    // Both sides are cut to 16 bits, as the answer is. The comparison is "at least" because the
    // counter keeps running between the wait and the request. Starting near 4464, the low half is
    // some 61000 counts away from wrapping, about 17 minutes at 60 Hz.
    EXPECT_GE(static_cast<uint16_t>(f.data[0] << 8 | f.data[1]), static_cast<uint16_t>(start + 3));
    ASSERT_EQ(6, disp({20, 0}).result);
    EXPECT_FALSE(gPanel->enabled());
    // The whole list is compared, so an extra or repeated write to the enable node fails here;
    // reading the count must not write to it.
    EXPECT_EQ((std::vector<std::string>{"1", "0"}), gPanel->enableWrites());
    f = disp({20, 2});
    EXPECT_EQ(0x85, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Invalid setup TE action 2")) << errText(f);
    // Length is told apart from value: one byte too many or a missing argument gives 0x80, while a
    // complete request with an unknown argument gives 0x85.
    EXPECT_EQ(0x80, disp({20, 1, 0}).result);
    EXPECT_EQ(0x80, disp({22}).result);
    EXPECT_EQ(0x85, disp({22, 3}).result);
    EXPECT_EQ(0x85, disp({23, 1}).result);
    EXPECT_EQ(0x80, disp({23}).result);
}

TEST_F(Panel, ModuleIdFromTheToolsLastLine) {
    if (!only("halvsh")) GTEST_SKIP() << "profile-independent, run on halvsh";
    struct Case {
        const char* out;
        int result;
        uint8_t id;
        const char* text;
    } cases[] = {
        {"print reading; print 0xDA = 0x5A", 6, 0x5A, nullptr},
        {"print 0xDA = 0x01 0x02", 6, 0x01, nullptr},
        {"print 0xDA = 90", 0x87, 0, "failed to get register value: 0xDA = 90"},
        {"print ERROR: 0xDA = 0x5A", 0x87, 0, "failed to get register value"},
        {"print 0xDA = 0x5A; print done", 0x87, 0, "failed to get register value: done"},
        {"signal 9", 0x87, 0, "failed to get register value: "},
    };
    // The last line must hold the 0x pair: text before it is ignored, text after it fails the
    // read. Of two values the first is the id. Decimal 90 equals 0x5A but is refused without the
    // prefix, and ERROR spoils an otherwise good line. A killed tool leaves an empty line in the
    // message.
    for (const Case& c : cases) {
        script(std::string("-hs -gh 0xDA 1 => ") + c.out + "\n");
        auto f = disp({24, 0});
        EXPECT_EQ(c.result, f.result) << c.out << ": " << errText(f);
        if (c.result == 6) EXPECT_EQ(std::vector<uint8_t>{c.id}, f.data) << c.out;
        else EXPECT_NE(std::string::npos, errText(f).find(c.text)) << c.out << ": " << errText(f);
    }
    script("-hs -gh 0xDC 1 => print 0xDC = 0x7");
    // Argument 2 reads register 0xDC where 0 read 0xDA, and a single hex digit is accepted: 0x7
    // gives 7.
    auto f = disp({24, 2});
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_EQ(std::vector<uint8_t>{7}, f.data);
    EXPECT_EQ(0x80, disp({24}).result);
    EXPECT_EQ(0x85, disp({24, 3}).result);
}

TEST_F(Panel, RegisterReadAndWrite) {
    if (!only("halvsh")) GTEST_SKIP() << "profile-independent, run on halvsh";
    script("-lp -gh A 3 => print reading A; print 0x0A = 0x01 0x02\n"
           "-hs -gh 5 2 => print Error reading = 0x11 0x22\n"
           "-hs -sh C * => print Success\n");
    // After 25 come action (0 read, 1 write), mode (0 gives -lp, 1 gives -hs), register and byte
    // count. The register reaches the tool as bare upper-case hex, 0x0A as A. The answer starts
    // with the requested count, 3, and the byte the tool did not print is filled with 0.
    auto f = disp({25, 0, 0, 0x0A, 3});
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_EQ((std::vector<uint8_t>{3, 1, 2, 0}), f.data);
    EXPECT_EQ(0x87, disp({25, 0, 1, 0x05, 2}).result);
    // A 200-byte write reaches the tool whole, one argument per byte.
    std::vector<uint8_t> w = {25, 1, 1, 0x0C, 200};
    std::string expect = "-hs -sh C";
    // The values run from 0x10 to 0xd7, so each has two digits, and the data bytes are expected in
    // lower case although the register is in upper case.
    for (int i = 0; i < 200; ++i) {
        w.push_back(static_cast<uint8_t>(i + 16));
        char b[8];
        snprintf(b, sizeof b, " %x", i + 16);
        expect += b;
    }
    f = disp(w);
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_TRUE(f.data.empty());
    // The two reads above were logged as well, which makes the write the third call.
    ASSERT_EQ(3u, toolCalls().size());
    EXPECT_EQ(expect, toolCalls()[2]);
    // The count still says 200 but 199 bytes follow, so the request is refused for its length.
    w.pop_back();
    EXPECT_EQ(0x80, disp(w).result);
    EXPECT_EQ(0x80, disp({25, 0, 0, 1}).result);
    f = disp({25, 0, 0, 1, 0});
    EXPECT_EQ(0x85, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Invalid action: 0 or mode 0 or num bytes 0")) << errText(f);
    EXPECT_EQ(0x85, disp({25, 2, 0, 1, 1}).result);
    EXPECT_EQ(0x85, disp({25, 0, 2, 1, 1}).result);
    // A tool that does not end with "Success" fails the write.
    script("* => print Success; print later");
    f = disp({25, 1, 0, 0x0C, 1, 0xAB});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("return failure: later")) << errText(f);
}

TEST_F(Panel, TeLineToTheProcessor) {
    if (!only("halvsh")) GTEST_SKIP() << "profile-independent, run on halvsh";
    // The panel drives GPIO 926 as the tool switches TE; the helper exports it on first use.
    unlink((gP->root + "/sys/class/gpio/gpio926/value").c_str());
    script("-sh 0x35 0x01 => write /sys/class/gpio/gpio926/value 1; print Success\n"
           "-sh 0x34 => write /sys/class/gpio/gpio926/value 0; print Success\n");
    // The two rules play the panel: switching TE on raises the pin's file to 1, switching it off
    // drops it to 0. The handler has to see both levels between its calls.
    auto f = disp({22, 2});
    ASSERT_EQ(6, f.result) << errText(f);
    EXPECT_EQ((std::vector<std::string>{"-sh 0x35 0x01", "-sh 0x34"}), toolCalls());
    // A line that never rises fails.
    script("-sh 0x35 0x01 => print Success\n-sh 0x34 => print Success\n");
    // The tool still reports Success, but nothing writes the pin, which stays at the 0 left by the
    // first pass. The tool's word alone is not enough.
    f = disp({22, 2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("for GPIO state 1")) << errText(f);
}

TEST_F(Panel, PwmLineByDevice) {
    // One device per program: the read-only properties are set once.
    if (only("halvsh")) {
        // Only the revision differs from the stm401 program's kasimom, p1 against p3, so the
        // refusal below depends on the revision and not on the device name alone.
        ASSERT_EQ(0, property_set("ro.hw.device", "kasimom"));
        ASSERT_EQ(0, property_set("ro.hw.revision", "p1"));
    } else if (only("stm401")) {
        ASSERT_EQ(0, property_set("ro.hw.device", "kasimom"));
        ASSERT_EQ(0, property_set("ro.hw.revision", "p3"));
    } else {
        ASSERT_EQ(0, property_set("ro.hw.device", "vireda"));
        ASSERT_EQ(0, property_set("ro.hw.revision", "a"));
    }
    script("-lp -sh 51 00 => print Success\n");
    auto f = disp({23, 0});
    if (only("halvsh")) {
        EXPECT_EQ(0x87, f.result);
        EXPECT_NE(std::string::npos, errText(f).find("not supported on kasimom p1")) << errText(f);
        // The refusal has to come before the tool is started, not after a failed setting.
        EXPECT_TRUE(toolCalls().empty());
    } else {
        EXPECT_EQ(6, f.result) << errText(f);
        EXPECT_EQ(std::vector<std::string>{"-lp -sh 51 00"}, toolCalls());
    }
}

TEST_F(Panel, TeLineToTheHub) {
    // The runs of earlier tests are in this list too, so the checks compare with the count taken
    // here.
    size_t runs = gP->toolRuns().size();
    std::string tool = "/system/bin/" + kHub + " normal";
    auto f = disp({22, 0});
    ASSERT_EQ(6, f.result) << errText(f);
    auto after = gP->toolRuns();
    // Shows that this request ran something, and keeps back() off an empty list.
    ASSERT_GT(after.size(), runs);
    EXPECT_EQ(tool, after.back());
    if (!only("halvsh")) {  // the test ends with TE on
        EXPECT_TRUE(gPanel->enabled());
    }
    // A cut wire fails the test; the hub is reset all the same.
    ASSERT_EQ("ok", gP->control("wire 3 0x53 te cut"));
    runs = gP->toolRuns().size();
    f = disp({22, 0});
    // The wire is mended before the checks, because a failing ASSERT leaves the test at once and
    // would hand a cut wire to the next one.
    ASSERT_EQ("ok", gP->control("wire 3 0x53 te ok"));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Failed to check TE INT state 0x01")) << errText(f);
    ASSERT_EQ(runs + 1, gP->toolRuns().size());
    EXPECT_EQ(tool, gP->toolRuns().back());
}

TEST_F(Panel, HubToDisplayHandover) {
    if (only("msp430")) GTEST_SKIP() << "the msp430 leaves 0x24 to its accelerometer";
    script(workingPanel());
    auto f = disp({22, 1});
    ASSERT_EQ(6, f.result) << errText(f);
    // Three settings and then the check reading, in this order; a check made before the settings
    // would show up at another index.
    auto calls = toolCalls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("-lp -sh 0xf0 0x5a 0x5a", calls[0]);
    EXPECT_EQ("-lp -gh 0xe5 2", calls[3]);
    // The check line missing fails the validation.
    script("-lp -sh * => print Success\n-lp -gh 0xe5 2 => print 0xE5 = 0x0 0x00\n");
    f = disp({22, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("HUB to DISP handover validation test failed")) << errText(f);
    // A hub that never hands over fails after its 25 reads.
    script(workingPanel());
    gP->set.hub(3, 0x53)->setHandoverReads(-1);
    f = disp({22, 1});
    // The count is put back before the checks, since the hub object is shared with the other
    // tests.
    gP->set.hub(3, 0x53)->setHandoverReads(3);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, errText(f).find("Sensor hub to display handover failed")) << errText(f);
    // A failing setting stops before the hub.
    script("-lp -sh 0xf0 0x5a 0x5a => print Error\n");
    // Without this the single call expected below would be counted together with those of the
    // three earlier requests.
    clearCalls();
    f = disp({22, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(1u, toolCalls().size());
}

}  // namespace
