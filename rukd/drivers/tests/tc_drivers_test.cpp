// Driver conventions, shared lookups, the helper-service client against its simulator and the
// FTM channel against the pty modem simulator.
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "drivers/tc_cmn_drv.h"
#include "drivers/tc_debug_level_drv.h"
#include "drivers/tc_ftm.h"
#include "drivers/tc_rukdhelp.h"
#include "drivers/tc_run_program.h"
#include "engine/tc_dispatch.h"
#include "engine/tc_handlers.h"
#include "engine/tc_log.h"
#include "engine/tests/rukd_test_util.h"
#include "rukd_sims.h"

namespace {

std::string gRoot;

void writeFile(const std::string& rel, const std::string& content) {
    std::string path = gRoot + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ofstream(path, std::ios::binary) << content;
}

class RukdDrivers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/rukd-drv-XXXXXX";
        gRoot = mkdtemp(tmpl);
        devio_set_root(gRoot.c_str());
        setenv("ANDROID_SOCKET_DIR", (gRoot + "/dev/socket").c_str(), 1);
        setenv("RUKD_RUN_DIR", gRoot.c_str(), 1);
        // Answers come from the modem simulator's thread, which a loaded machine may run late.
        setenv("RUKD_FTM_TIMEOUT_MS", "60000", 1);
        ASSERT_EQ(0, system(("mkdir -p " + gRoot + "/dev/socket").c_str()));
    }
    static void TearDownTestSuite() {
        devio_set_root(nullptr);
        std::string cmd = "rm -rf '" + gRoot + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string helpPath() { return gRoot + "/dev/socket/rukdhelp"; }
};

int pickUpFallback(int* bus, uint16_t* addr, TC_CMN_DRV_ERR_STR_SLOT*) {
    *bus = 9;
    *addr = 0x77;
    return 1;
}

TEST_F(RukdDrivers, ErrorSlotsJoinAndEmpty) {
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    char out[TC_RSP_ERROR_MAX];
    EXPECT_EQ(0, TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot));
    EXPECT_STREQ("", out);
    TC_CMN_DRV_ERR_STR_set(&slot, "first %d", 1);
    TC_CMN_DRV_ERR_STR_set(&slot, "second");
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_STREQ("first 1; second", out);
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_STREQ("", out);
    std::string long998(998, 'x');
    TC_CMN_DRV_ERR_STR_set(&slot, "%s", long998.c_str());
    TC_CMN_DRV_ERR_STR_set(&slot, "dropped");
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_EQ(long998, out);
    TC_CMN_DRV_ERR_STR_set(&slot, "%s", std::string(2000, 'y').c_str());
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_EQ(999u, strlen(out));
    TC_CMN_DRV_ERR_STR_set(nullptr, "ignored");
}

TEST_F(RukdDrivers, I2cLookups) {
    EXPECT_EQ(47, TC_UTIL_check_i2c_bus(47));
    EXPECT_EQ(-1, TC_UTIL_check_i2c_bus(48));
    const std::string drv = "/sys/bus/i2c/drivers/lm75";
    ASSERT_EQ(0, system(("mkdir -p " + gRoot + drv).c_str()));
    ASSERT_EQ(0, symlink("/nowhere", (gRoot + drv + "/52-0039").c_str()));
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    int bus = -1;
    uint16_t addr = 0;
    EXPECT_EQ(1, TC_UTIL_find_i2c_link(drv.c_str(), &bus, &addr, pickUpFallback, &slot));
    EXPECT_EQ(9, bus);
    char out[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_STREQ("Found link bus over MCU I2C bus limit! link_bus = 34", out);
    unlink((gRoot + drv + "/52-0039").c_str());
    ASSERT_EQ(0, symlink("/nowhere", (gRoot + drv + "/3-0048").c_str()));
    EXPECT_EQ(1, TC_UTIL_find_i2c_link(drv.c_str(), &bus, &addr, nullptr, &slot));
    EXPECT_EQ(3, bus);
    EXPECT_EQ(0x48, addr);
    EXPECT_EQ(0, TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/none", &bus, &addr, nullptr, &slot));
    TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
    EXPECT_EQ(0u, std::string(out).find("Failed to opendir /sys/bus/i2c/drivers/none"));

    uint32_t a = 0x1d;
    writeFile("/proc/device-tree/System@0/I2C@2/I2C,Board@1/i2c,address", std::string("\x10\0\0\0", 4));
    writeFile("/proc/device-tree/System@0/I2C@2/I2C,Board@2/i2c,address",
              std::string(reinterpret_cast<char*>(&a), 4));
    writeFile("/proc/device-tree/System@0/I2C@2/I2C,Board@2/orientation", "ABCD");
    char prop[4];
    EXPECT_EQ(1, TC_UTIL_DT_read_i2c_property(2, 0x1d, "orientation", prop, 4));
    EXPECT_EQ(0, memcmp(prop, "ABCD", 4));
    EXPECT_EQ(0, TC_UTIL_DT_read_i2c_property(2, 0x1d, "orientation", prop, 5));
    EXPECT_EQ(0, TC_UTIL_DT_read_i2c_property(2, 0x55, "orientation", prop, 4));
}

TEST_F(RukdDrivers, CdmaUnicodeAndPower) {
    writeFile("/proc/cpuinfo", "Processor\t: ARMv7\nRadio\t: 3\nMSM Hardware\t: MSM8226\n");
    EXPECT_EQ(1, check_if_unit_has_cdma());
    writeFile("/proc/cpuinfo", "Processor\t: ARMv7\nMSM Hardware\t: MSM8226\n");
    EXPECT_EQ(0, check_if_unit_has_cdma());
    writeFile("/proc/cpuinfo", "Radio\t: 1\nSOC name\t: MSM8226\n");
    EXPECT_EQ(0, check_if_unit_has_cdma());

    const uint16_t w[] = {'A', 0xE9, 0x20AC, 0};
    char* u = TC_UTIL_UNICODE_to_utf8(w);
    EXPECT_STREQ("A\xC3\xA9\xE2\x82\xAC", u);
    free(u);
    EXPECT_EQ(0, TC_UTIL_UNICODE_strlen(nullptr));

    EXPECT_EQ(1, TC_UTIL_power_control(TC_UTIL_POWER_RECOVERY));
    std::ifstream in(gRoot + "/rukd_power_events");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("reboot(recovery)", line);
}

// Input device answering EVIOCGBIT and EVIOCGNAME like a touch panel.
class FakeInput : public devio::SimDevice {
public:
    int ioctl(int, unsigned long request, void* arg) override {
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGNAME(0))) {
            snprintf(static_cast<char*>(arg), _IOC_SIZE(request), "synaptics_rmi4");
            return 0;
        }
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == 0x20 + EV_ABS) {
            memset(arg, 0, _IOC_SIZE(request));
            static_cast<uint8_t*>(arg)[ABS_MT_POSITION_X / 8] |= 1u << (ABS_MT_POSITION_X % 8);
            return 0;
        }
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) >= 0x20 && _IOC_NR(request) < 0x40) {
            memset(arg, 0, _IOC_SIZE(request));
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};

TEST_F(RukdDrivers, InputDeviceSearch) {
    writeFile("/dev/input/event3", "");
    devio::registerDevice("/dev/input/event3", std::make_shared<FakeInput>());
    EXPECT_EQ(-1, TC_UTIL_INPUT_find_device(nullptr, EV_KEY, KEY_MAX));
    EXPECT_EQ(-1, TC_UTIL_INPUT_find_device(nullptr, EV_KEY, KEY_POWER));
    EXPECT_EQ(-1, TC_UTIL_INPUT_get_touch_device("atmel"));
    int fd = TC_UTIL_INPUT_get_touch_device("synaptics");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fd, TC_UTIL_INPUT_get_touch_device("synaptics"));
    devio::unregisterDevice("/dev/input/event3");
}

TEST_F(RukdDrivers, HelperExchangesAndDesyncRecovery) {
    rukdsim::RukdHelpSim sim;
    ASSERT_EQ(0, sim.start(helpPath()));
    TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    char out[TC_RSP_ERROR_MAX];
    auto answer = [&](const char* line) {
        rukdsim::HelpAnswer a;
        ASSERT_TRUE(rukdsim::parseHelpAnswer(line, &a));
        sim.push(a);
    };
    uint8_t rsp = 0xee;
    const uint16_t level = 2;

    answer("reply hex=00");
    EXPECT_EQ(1, TC_UTIL_RUKDHELP_send_recv_msg(12, &level, 2, &rsp, 1, &slot));
    EXPECT_EQ(0, rsp);
    char start[PROPERTY_VALUE_MAX];
    property_get(RUKDHELP_PROP_START, start, "");
    EXPECT_STREQ("1", start);

    struct Case {
        const char* script;
        const char* text;
    };
    const Case cases[] = {
        {"reply status=5 text=0123456789abcdefghiZ", "0123456789abcdefghi"},
        {"reply id=13 hex=00", "mismatch rukdhelp msg_id received, send = 12, recv = 13"},
        {"reply hex=0000", "mismatch rukdhelp data length received, Eexp = 1, Recv = 2"},
        {"reply status=3", "invalid rukdhelp msg_id, msg_id = 12"},
        {"close", "Can't receive rukdhelp message header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        answer(c.script);
        EXPECT_EQ(0, TC_UTIL_RUKDHELP_send_recv_msg(12, &level, 2, &rsp, 1, &slot));
        TC_CMN_DRV_ERR_STR_get(sizeof out, out, &slot);
        EXPECT_STREQ(c.text, out);
        // Whatever went wrong, the next exchange is in step again.
        answer("reply hex=00");
        rsp = 0xee;
        EXPECT_EQ(1, TC_UTIL_RUKDHELP_send_recv_msg(12, &level, 2, &rsp, 1, &slot));
        EXPECT_EQ(0, rsp);
    }
    auto got = sim.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(12u, got[0].msgId);
    EXPECT_EQ((std::vector<uint8_t>{2, 0}), got[0].data);
    // The mismatched-size answer left bytes unread: the connection was renewed for it.
    EXPECT_GE(sim.connections(), 3);
    sim.stop();
    TC_UTIL_RUKDHELP_disconnect();
}

TEST_F(RukdDrivers, DebugLevelAndFtmPortHandlers) {
    rukdsim::RukdHelpSim sim;
    ASSERT_EQ(0, sim.start(helpPath()));
    Pair p;
    auto run = [&](void (*h)(TC_CMD_REQ_T*), const std::vector<uint8_t>& payload) {
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x009e, payload);
        h(req);
        TC_CMD_REQ_free(req);
        return p.next();
    };
    int saved = tc_debug_level_gate;
    rukdstation::Frame f = run(TC_DEBUG_LEVEL_handler_main, {0, 0, 0, 3});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(3, tc_debug_level_gate);
    char v[PROPERTY_VALUE_MAX];
    property_get("persist.rukd.log.limit", v, "");
    EXPECT_STREQ("3", v);
    EXPECT_EQ(3, TC_LOG_read_debug_level_gate());
    f = run(TC_DEBUG_LEVEL_handler_main, {1, 0});
    EXPECT_EQ((std::vector<uint8_t>{0, 3}), f.data);
    f = run(TC_DEBUG_LEVEL_handler_main, {0, 0, 0, 7});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Invalid rukd debug level, 7"));
    EXPECT_EQ(3, tc_debug_level_gate);
    f = run(TC_DEBUG_LEVEL_handler_main, {1, 3});
    EXPECT_NE(std::string::npos, text(f.data).find("Invalid debug level component, 3"));
    EXPECT_EQ(0x80, run(TC_DEBUG_LEVEL_handler_main, {1}).result);
    EXPECT_EQ(0x85, run(TC_DEBUG_LEVEL_handler_main, {4}).result);
    f = run(TC_DEBUG_LEVEL_handler_main, {0, 5, 0, 2});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(2, tc_autolog_level_gate);
    property_set("persist.rukd.log.limit", "9");
    EXPECT_EQ(0, TC_LOG_read_debug_level_gate());
    tc_debug_level_gate = saved;

    size_t before = sim.received().size();
    EXPECT_EQ(6, run(TC_FTM_PORT_handler_main, {0}).result);
    EXPECT_EQ(6, run(TC_FTM_PORT_handler_main, {0}).result);
    auto got = sim.received();
    ASSERT_EQ(before + 1, got.size());
    EXPECT_EQ(38u, got.back().msgId);
    ASSERT_EQ(513u, got.back().data.size());
    EXPECT_EQ(22, got.back().data[0]);
    EXPECT_EQ(0x85, run(TC_FTM_PORT_handler_main, {1}).result);
    EXPECT_EQ(0x80, run(TC_FTM_PORT_handler_main, {0, 0}).result);
    sim.stop();
    TC_UTIL_RUKDHELP_disconnect();
}

TEST_F(RukdDrivers, FtmFramingVectors) {
    EXPECT_EQ(0x906E, TC_UTIL_crc16_x25(reinterpret_cast<const uint8_t*>("123456789"), 9));
    const uint8_t cmd[] = {0x4B, 0x7E, 0x01};
    uint8_t out[32];
    size_t n = TC_CMN_DRV_FTM_encode(cmd, 3, out, sizeof out);
    ASSERT_GE(n, 6u);
    EXPECT_EQ(0x4B, out[0]);
    EXPECT_EQ(0x7D, out[1]);
    EXPECT_EQ(0x5E, out[2]);
    EXPECT_EQ(0x01, out[3]);
    EXPECT_EQ(0x7E, out[n - 1]);
    uint16_t fcs = TC_UTIL_crc16_x25(cmd, 3);
    uint8_t dec[32];
    size_t d = TC_CMN_DRV_FTM_decode(out + 4, n - 4, dec, sizeof dec);
    EXPECT_EQ(fcs & 0xFF, dec[0]);
    EXPECT_EQ(fcs >> 8, dec[1]);
    const uint8_t answer[] = {0x4B, 0x7D, 0x5D, 0x02, 0xAA, 0xBB, 0x7E, 0x99};
    d = TC_CMN_DRV_FTM_decode(answer, sizeof answer, dec, sizeof dec);
    EXPECT_EQ(6u, d);
    EXPECT_EQ(0, memcmp(dec, "\x4B\x7D\x02", 3));
}

TEST_F(RukdDrivers, FtmChannelAgainstModemSim) {
    ASSERT_EQ(0, system(("mkdir -p " + gRoot + "/dev").c_str()));
    rukdsim::ModemSim modem;
    ASSERT_EQ(0, modem.start(gRoot + "/dev/ttydiag1"));
    const uint8_t cmd[] = {0x4B, 0x7E, 0x01, 0x7D};
    uint8_t* ans = nullptr;
    uint32_t alen = 0;
    int status = -1;
    EXPECT_EQ(0, TC_CMN_DRV_FTM_send_command(cmd, sizeof cmd, &ans, &alen, &status));
    ASSERT_EQ(0, status);
    ASSERT_EQ(4u, alen);
    EXPECT_EQ(0, memcmp(ans, cmd, 4));
    free(ans);
    ASSERT_EQ(1u, modem.commands().size());
    EXPECT_EQ(0, modem.badFcs());

    // A modem that stays silent: the channel gives up after its time-out and stays usable.
    modem.push({rukdsim::ModemAnswer::SILENT, {}});
    setenv("RUKD_FTM_TIMEOUT_MS", "300", 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, TC_CMN_DRV_FTM_send_ap_command(cmd, 1, &ans, &alen, &status));
    EXPECT_EQ(1, status);
    EXPECT_EQ(nullptr, ans);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    setenv("RUKD_FTM_TIMEOUT_MS", "60000", 1);
    char out[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_FTM_get_error_string(sizeof out, out);
    EXPECT_STREQ("failed to read FTM port", out);

    // ROUTE 4 passes the raw command and answers the modem's bytes.
    TC_ENGINE_set_handler_table(tc_engine_main_handler_table);
    Pair p;
    modem.push({rukdsim::ModemAnswer::FRAME, {0x29, 0x00, 0x7E}});
    TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0ff0, {4, 0x29, 0x01});
    TC_ROUTE_handler_main(req);
    TC_CMD_REQ_free(req);
    rukdstation::Frame f = p.next();
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0x29, 0x00, 0x7E}), f.data);
    EXPECT_EQ((std::vector<uint8_t>{0x29, 0x01}), modem.commands().back());

    // In diagnostic USB mode nothing reaches the device.
    writeFile("/sys/class/android_usb/android0/functions", "mtp,diag,adb\n");
    size_t seen = modem.commands().size();
    EXPECT_EQ(0, TC_CMN_DRV_FTM_send_command(cmd, 1, &ans, &alen, &status));
    EXPECT_EQ(1, status);
    TC_CMN_DRV_FTM_get_error_string(sizeof out, out);
    EXPECT_STREQ("USB is in diag mode, send FTM is not allowed", out);
    EXPECT_FALSE(modem.waitCommands(seen + 1, 200));
    unlink((gRoot + "/sys/class/android_usb/android0/functions").c_str());
    modem.stop();
}

}  // namespace

namespace {

void program(const std::string& rel, const std::string& body) {
    writeFile(rel, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(0, chmod((gRoot + rel).c_str(), 0755));
}

long msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

TEST_F(RukdDrivers, ProgramRunnerOutputStatusAndBounds) {
    char out[64];
    int ws = -1;
    // Arguments reach the program as they stand: no shell sees them.
    program("/system/bin/args", "printf '%s|' \"$@\"");
    const char* args[] = {"a b", "$(touch x)", ";exit 3", nullptr};
    ASSERT_EQ(0, TC_CMN_DRV_run_program_output("/system/bin/args", args, out, sizeof out, 20000, &ws));
    EXPECT_STREQ("a b|$(touch x)|;exit 3|", out);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);

    // Exit statuses and signals are the caller's to judge; the plain runner answers -1 for a signal.
    program("/system/bin/exit7", "echo hi; exit 7");
    program("/system/bin/killed", "echo hi; kill -9 $$");
    ASSERT_EQ(0, TC_CMN_DRV_run_program_output("/system/bin/exit7", nullptr, out, sizeof out, 20000, &ws));
    EXPECT_STREQ("hi\n", out);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 7);
    ASSERT_EQ(0, TC_CMN_DRV_run_program_output("/system/bin/killed", nullptr, out, sizeof out, 20000, &ws));
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == 9);
    EXPECT_EQ(7, TC_CMN_DRV_run_program("/system/bin/exit7", nullptr));
    EXPECT_EQ(-1, TC_CMN_DRV_run_program("/system/bin/killed", "x"));

    // More output than the buffer: kept cut, the rest drained, so the program ends normally.
    program("/system/bin/chatty", "head -c 1000000 /dev/zero | tr '\\0' x; exit 0");
    char small[16];
    ASSERT_EQ(0, TC_CMN_DRV_run_program_output("/system/bin/chatty", nullptr, small, sizeof small, 60000, &ws));
    EXPECT_STREQ("xxxxxxxxxxxxxxx", small);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);

    // The deadline holds while the program writes nothing, and after it closed its output.
    program("/system/bin/hang", "exec sleep 60");
    program("/system/bin/quiet", "exec >&-; exec sleep 60");
    for (const char* p : {"/system/bin/hang", "/system/bin/quiet"}) {
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(-1, TC_CMN_DRV_run_program_output(p, nullptr, out, sizeof out, 300, &ws)) << p;
        EXPECT_EQ(ETIMEDOUT, errno) << p;
        EXPECT_GE(msSince(t0), 300) << p;
        EXPECT_LT(msSince(t0), 30000) << p;
    }

    // Not started.
    errno = 0;
    EXPECT_EQ(-1, TC_CMN_DRV_run_program_output("/system/bin/absent", nullptr, out, sizeof out, 1000, &ws));
    EXPECT_EQ(ENOENT, errno);
    writeFile("/system/bin/plain", "echo no\n");
    errno = 0;
    EXPECT_EQ(-1, TC_CMN_DRV_run_program_output("/system/bin/plain", nullptr, out, sizeof out, 1000, &ws));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(-1, TC_CMN_DRV_run_program("/system/bin/absent", nullptr));
}
