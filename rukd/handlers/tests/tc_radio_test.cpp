// FM radio through the helper simulator, and the DTV tuner test against the real tuner chain:
// a servicemanager and tansy_host on the simulated chip, the handlers a binder client of it.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "drivers/tc_dtv_drv.h"
#include "drivers/tc_tst_fm_drv.h"
#include "handler_test_util.h"
#include "test_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";

// The body of an FM request to the helper: command, then frequency. memcpy keeps host byte order,
// unlike the big-endian numbers in station frames.
Bytes u32le(uint32_t a, uint32_t b) {
    Bytes v(8);
    memcpy(v.data(), &a, 4);
    memcpy(v.data() + 4, &b, 4);
    return v;
}

// There is no length check, so d must hold at least off + 4 bytes.
uint32_t be32(const Bytes& d, size_t off) {
    return (uint32_t(d[off]) << 24) | (uint32_t(d[off + 1]) << 16) | (uint32_t(d[off + 2]) << 8) | d[off + 3];
}

std::string hex(const Bytes& d) {
    std::string s;
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// A helper answer of message 13: result, 3 bytes, frequency, RSSI (host order).
std::string fmAnswer(uint8_t result, uint32_t freq, int32_t rssi) {
    Bytes d(12, 0);
    d[0] = result;
    memcpy(d.data() + 4, &freq, 4);
    memcpy(d.data() + 8, &rssi, 4);
    return "reply hex=" + hex(d);
}

// The answer's text without its terminating zero.
std::string msg(const rukdstation::Frame& f) {
    std::string t = text(f.data);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

template <typename F>
bool waitFor(F cond, int ms) {
    return testwait::until(cond, ms);
}

// The variables are set in the child, so the test process keeps its own environment. putenv stores
// the pointer it is given, hence the strdup. _exit skips the exit handlers and stdio buffers
// copied from the parent; 126 means the output file could not be opened and 127 that the program
// could not be started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out = "") {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) putenv(strdup(e.c_str()));
        if (!out.empty() && !freopen(out.c_str(), "w", stdout)) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Asks first, then after 5 seconds kills and reaps. Setting pid to -1 makes a second call do
// nothing, so teardown may run with a host that was not started; passing -1 on to kill() would
// reach other processes.
void stopChild(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!testwait::exited(pid, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

}  // namespace

class Radio : public HandlerTest {};

TEST_F(Radio, FmStateGateFrequencyAndRssi) {
    // Off: commands 1-3 are refused without a helper exchange.
    auto f = run(TC_TST_FM_handler_main, 0x0086, {2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("TST_FM: Interface not enabled.", msg(f));
    EXPECT_EQ(0x85, run(TC_TST_FM_handler_main, 0x0086, {0, 2}).result);
    EXPECT_EQ(0x80, run(TC_TST_FM_handler_main, 0x0086, {0, 1, 0}).result);
    f = run(TC_TST_FM_handler_main, 0x0086, {9});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("TST_FM: Invalid TST_FM command, 9", msg(f));
    // Turning off while off calls nothing.
    EXPECT_EQ(6, run(TC_TST_FM_handler_main, 0x0086, {0, 0}).result);

    // The four answers are used in order, one per exchange. The repeated enable must not take one,
    // or the commands after it would get the wrong answers.
    script(fmAnswer(0, 0, 0).c_str());                      // enable
    script(fmAnswer(0, 0, 0).c_str());                      // set frequency
    script(fmAnswer(0, 98100, -70).c_str());                // status: frequency
    script(fmAnswer(0, 98100, -70).c_str());                // status: RSSI
    EXPECT_EQ(6, run(TC_TST_FM_handler_main, 0x0086, {0, 1}).result);
    EXPECT_EQ(6, run(TC_TST_FM_handler_main, 0x0086, {0, 1}).result);  // already on: no call
    // 0x00017f34 is 98100; it goes to the helper in host order and is later answered to the
    // station high byte first.
    EXPECT_EQ(6, run(TC_TST_FM_handler_main, 0x0086, {1, 0x00, 0x01, 0x7f, 0x34}).result);
    f = run(TC_TST_FM_handler_main, 0x0086, {2});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0x00, 0x01, 0x7f, 0x34}), f.data);
    f = run(TC_TST_FM_handler_main, 0x0086, {3});
    EXPECT_EQ(6, f.result);
    // Sign and magnitude: -70 is the top bit plus 0x46, not the two's complement ffffffba.
    EXPECT_EQ((Bytes{0x80, 0x00, 0x00, 0x46}), f.data);

    auto got = help().received();
    ASSERT_EQ(4u, got.size());
    // Helper commands as sent: 0 turns on, 2 sets the frequency and 3 asks for status, which
    // serves both the frequency and the RSSI read. The count of four also shows that the refused
    // and repeated commands sent nothing.
    Bytes expect[] = {u32le(0, 0), u32le(2, 0x17f34), u32le(3, 0), u32le(3, 0)};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(13u, got[i].msgId);
        EXPECT_EQ(expect[i], got[i].data) << i;
    }

    // A helper failure result keeps the radio on and carries the driver's text.
    script(fmAnswer(2, 0, 0).c_str());
    f = run(TC_TST_FM_handler_main, 0x0086, {0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, msg(f).find("TST_FM: Failed to set FM state.return value = 0, status = 1; "));
    script(fmAnswer(0, 0, 0).c_str());
    EXPECT_EQ(6, run(TC_TST_FM_handler_main, 0x0086, {0, 0}).result);
    // Off is sent again, which proves that the failed attempt left the state on; had it been
    // cleared, this call would have succeeded without an exchange.
    EXPECT_EQ(u32le(1, 0), help().received().back().data);
    EXPECT_EQ(0x87, run(TC_TST_FM_handler_main, 0x0086, {3}).result);
}

TEST(DtvConvert, TowardZeroSaturatingNanZero) {
    struct {
        double in;
        uint32_t u;
        int32_t s;
    } cases[] = {{1.9, 1, 1},
                 {-1.9, 0, -1},
                 {NAN, 0, 0},
                 {1e12, UINT32_MAX, INT32_MAX},
                 {-1e12, 0, INT32_MIN},
                 {INFINITY, UINT32_MAX, INT32_MAX},
                 {-INFINITY, 0, INT32_MIN},
                 {4294967295.5, UINT32_MAX, INT32_MAX}};
    // A plain cast of NaN or of a value outside the target range is undefined in C++, so the table
    // pins down the results: 1e12 stops at the type's maximum, and -1.9 gives 0 unsigned and -1
    // signed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.u, TC_CMN_DRV_DTV_to_u32(c.in)) << c.in;
        EXPECT_EQ(c.s, TC_CMN_DRV_DTV_to_s32(c.in)) << c.in;
    }
}

// The Brazilian UHF plan of an independent channel table.
TEST(DtvConvert, ChannelsLieOnTheBrazilianPlan) {
    std::ifstream in(std::string(TANSY_SHARED_TESTDATA) + "/channels/tsduck/tsduck.hfbands.xml");
    if (!in) GTEST_SKIP() << "tsduck.hfbands.xml not present";
    std::string xml((std::istreambuf_iterator<char>(in)), {});
    // The lookahead ends a match at the first closing tag; a greedy body without it could join
    // several bands and credit one region's channels to another.
    std::regex band("<hfband type=\"UHF\">((?:(?!</hfband>)[\\s\\S])*)</hfband>");
    std::regex chans("<channels first_channel=\"(\\d+)\" last_channel=\"(\\d+)\" base_frequency=\"([0-9,]+)\" "
                     "channel_width=\"([0-9,]+)\"");
    auto num = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return std::stod(s);
    };
    int checked = 0;
    for (std::sregex_iterator it(xml.begin(), xml.end(), band), e; it != e; ++it) {
        std::string body = (*it)[1];
        if (body.find("<region name=\"brazil\"/>") == std::string::npos) continue;
        for (std::sregex_iterator c(body.begin(), body.end(), chans); c != e; ++c) {
            int first = std::stoi((*c)[1]), last = std::stoi((*c)[2]);
            double base = num((*c)[3]), width = num((*c)[4]);
            for (int ch = first; ch <= last; ch++) {
                // Channel 14 gives 84000000 + 389143000 = 473143000. The independent table may
                // differ from this by less than 1000 Hz.
                double ours = double(ch) * 6000000 + 389143000;
                EXPECT_LT(fabs(base + (ch - first) * width - ours), 1000.0) << ch;
                checked++;
            }
        }
    }
    // 23 + 32 channels. Without this count the test would pass when the expressions matched
    // nothing.
    EXPECT_EQ(55, checked) << "channels 14-36 and 38-69";
}

// The real tuner chain in directories of this test.
class Dtv : public HandlerTest {
protected:
    static std::string dir;
    static pid_t sm, host;
    static std::vector<std::string> env(const std::string& log) {
        return {"TANSY_BINDER_DIR=" + dir + "/binder", "TANSY_LOG_FILE=" + log, "TANSY_LOG_LEVEL=D"};
    }
    // The servicemanager starts here but the host does not, so the first test finds no service
    // registered and has to run before the one that calls startHost(). The binder directory enters
    // the environment ahead of ProcessState::self(), which creates its object on first use.
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        char tmpl[] = "/tmp/rukd-dtv-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        mkdir((dir + "/binder").c_str(), 0700);
        setenv("TANSY_BINDER_DIR", (dir + "/binder").c_str(), 1);
        setenv("RUKD_DTV_LOOKUP_MS", "1500", 1);
        // The two frequencies are channels 14 and 62 by the formula above, the ones the tuning
        // test locks on. Channel 20 has no entry, which the failing tune needs.
        std::ofstream(dir + "/sim.conf") << "lock_delay_ms 20\n"
                                         << "channel 473143000 rssi=-55 ber=20 per=3\n"
                                         << "channel 761143000 rssi=-81 ber=900 per=40\n";
        sm = spawn({kBin + "servicemanager", "--dir", dir + "/binder"}, env(dir + "/sm.log"));
        ASSERT_TRUE(testwait::pathExists(dir + "/binder/servicemanager", 60000));
        android::ProcessState::self()->startThreadPool();
    }
    static void TearDownTestSuite() {
        stopChild(host);
        stopChild(sm);
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
        HandlerTest::TearDownTestSuite();
    }
    static void startHost() {
        auto e = env(dir + "/host.log");
        e.push_back("TANSY_TUNER_DEVICE=" + dir + "/sim.conf");
        host = spawn({kBin + "tansy_host"}, e);
        // A started process may not have registered yet, so this returns once the service can be
        // looked up by name.
        ASSERT_TRUE(waitFor(
            [] {
                return android::defaultServiceManager()->checkService(android::String16("com.zor.TansyService")) !=
                       nullptr;
            },
            60000));
    }
    // tansy_cli's view: lock, frequency, rssi, ber, per.
    struct Detail {
        // -1 remains when the tool prints no detail line, so a check for lock 0 cannot pass on
        // missing output.
        int lock = -1, frequency = -1;
        double rssi = 0, ber = 0, per = 0;
    };
    // Reads the tuner through a separate process, giving values that did not pass through the
    // handlers. Polling waitpid with WNOHANG both bounds the wait and reaps the child.
    Detail cli() {
        std::string out = dir + "/cli.out";
        pid_t p = spawn({kBin + "tansy_cli", "detail"}, env(dir + "/cli.log"), out);
        int st = 0;
        EXPECT_TRUE(waitFor([&] { return waitpid(p, &st, WNOHANG) == p; }, 60000));
        std::ifstream in(out);
        std::string line;
        Detail d;
        while (std::getline(in, line)) {
            if (line.rfind("detail: ", 0) == 0)
                sscanf(line.c_str(), "detail: lock %d snr %*f dB rssi %lf dBm ber %lf per %lf sqindicator %*d frequency %d",
                       &d.lock, &d.rssi, &d.ber, &d.per, &d.frequency);
        }
        return d;
    }
};
std::string Dtv::dir;
pid_t Dtv::sm = -1;
pid_t Dtv::host = -1;

TEST_F(Dtv, NoServiceAnswersInTimeAndThreadsComeBack) {
    // Taken before the first command. A lookup thread may outlive its answer for a while, so the
    // count is polled below until it is back to this level.
    int before = threadCount();
    auto t0 = Clock::now();
    auto f = run(TC_DTV_handler_main, 0x010e, {0, 1});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to set test mode err = 0, status = 1; Can't find tansy service", msg(f));
    EXPECT_LT(ms, 9000);
    f = run(TC_DTV_handler_main, 0x010e, {2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, msg(f).find("Can't find tansy service"));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }, 30000)) << threadCount() << " " << before;
    EXPECT_EQ(0x85, run(TC_DTV_handler_main, 0x010e, {8}).result);
    EXPECT_EQ(0x85, run(TC_DTV_handler_main, 0x010e, {0, 4}).result);
}

TEST_F(Dtv, TunesReadsAndFollowsARestartedService) {
    startHost();
    EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {0, 1}).result);
    EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {0, 1}).result);  // already there

    struct {
        uint8_t channel;
        int frequency;
    } chans[] = {{14, 473143000}, {62, 761143000}};
    for (const auto& c : chans) {
        EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {1, c.channel}).result);
        Detail d;
        // Lock comes some time after the tune, 20 ms by the simulator's configuration, so the
        // measurements wait until the tool sees it.
        ASSERT_TRUE(waitFor(
            [&] {
                d = cli();
                return d.lock == 1;
            },
            30000));
        EXPECT_EQ(c.frequency, d.frequency);
        auto f = run(TC_DTV_handler_main, 0x010e, {2});
        ASSERT_EQ(6, f.result);
        ASSERT_EQ(8u, f.data.size());
        // BER travels as an integer scaled by 1e8; the allowance of one in a thousand plus 1 takes
        // in digits lost in the tool's printed text. RSSI is scaled by 100, so -55 becomes -5500,
        // carried as a signed value.
        EXPECT_NEAR(d.ber * 1e8, double(be32(f.data, 0)), d.ber * 1e8 * 1e-3 + 1);
        EXPECT_EQ(int32_t(lround(d.rssi * 100)), int32_t(be32(f.data, 4)));
        f = run(TC_DTV_handler_main, 0x010e, {5});
        ASSERT_EQ(4u, f.data.size());
        EXPECT_NEAR(d.per * 1e8, double(be32(f.data, 0)), d.per * 1e8 * 1e-3 + 1);
        f = run(TC_DTV_handler_main, 0x010e, {4});
        EXPECT_EQ(int32_t(lround(d.rssi * 100)), int32_t(be32(f.data, 0)));
    }
    // A channel the chip has no signal on: the tune fails and the chip shows no lock.
    auto f = run(TC_DTV_handler_main, 0x010e, {1, 20});
    EXPECT_EQ(0x87, f.result);
    // Channel 20 works out as 120000000 + 389143000 = 509143000.
    EXPECT_EQ("Tune chan failed. err = 0, status = 1; Device_SetFrequency failed, frequency = 509143000", msg(f));
    Detail none = cli();
    EXPECT_EQ(0, none.lock);

    // A new tansy_host: the dead handle is dropped and the next commands reach the new service.
    stopChild(host);
    startHost();
    // Repeated because the first commands may still meet the dead handle; what counts is that one
    // succeeds within 30 seconds in the same test process.
    bool reached = waitFor([&] { return run(TC_DTV_handler_main, 0x010e, {0, 2}).result == 6; }, 30000);
    EXPECT_TRUE(reached);
    EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {1, 14}).result);
    EXPECT_TRUE(waitFor([&] { return cli().lock == 1; }, 30000));
    EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {3}).result);
    EXPECT_EQ(6, run(TC_DTV_handler_main, 0x010e, {0, 0}).result);
    EXPECT_EQ(0, TC_CMN_DRV_DTV_get_mode());
}
