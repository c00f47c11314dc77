// Properties, power off, restart, flash mode, suspend and the power-up check.
#include <unistd.h>

#include "drivers/tc_restart_drv.h"
#include "engine/tc_log.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters, embedded NULs included, and adds no terminator. Rows that need one append
// '\0' to the string themselves.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes its first argument by value and returns the extended copy, so calls can be nested to build
// a payload from several parts.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tests call handler entry points through run and check the result code, the answer data and
// the side effects in properties, power events and engine mode. The engine mode and the flash flag
// are process-wide, so tests set them explicitly where a step depends on them.
class System : public HandlerTest {};

// The first payload byte selects get (0) or set (1). A get carries a NUL-terminated name. A set
// carries the name's length, the name without a NUL, then the value with one: 1, 3, "a.b", "1",
// NUL sets a.b to 1.
TEST_F(System, PropertyGetAndSetTable) {
    ASSERT_EQ(0, property_set("ro.hw.device", "demo"));
    struct Case {
        const char* what;
        Bytes payload;
        int result;
        std::string data;  // answer bytes, or a text the error must hold
    };
    const Case cases[] = {
        {"get", cat({0}, bytes(std::string("ro.hw.device") + '\0')), 6, std::string("\x00\x04", 2) + "demo"},
        {"get missing", cat({0}, bytes(std::string("no.such.prop") + '\0')), 0x87,
         "Property no.such.prop not exist or no value"},
        {"get without NUL", cat({0}, bytes("ro.hw.device")), 0x85, "Property name not NULL-terminated"},
        {"get too short", {0, 0}, 0x80, ""},
        {"set a.b", cat({1, 3}, bytes(std::string("a.b") + "1" + '\0')), 6, ""},
        {"set n beyond payload", cat({1, 9}, bytes(std::string("a.b") + "1" + '\0')), 0x80, ""},
        {"set value without NUL", cat({1, 3}, bytes("a.b12")), 0x85, "Property value not NULL-terminated"},
        {"set value too long", cat({1, 3}, cat(bytes("a.c"), cat(Bytes(92, 'v'), {0}))), 0x87,
         "Failed to set property a.c to value"},
        {"set illegal name", cat({1, 3}, bytes(std::string("a/b") + "1" + '\0')), 0x87, "Failed to set property a/b"},
        {"set empty segment", cat({1, 4}, bytes(std::string("a..b") + "1" + '\0')), 0x87, "Failed to set property a..b"},
        {"bad action", {2, 0, 0}, 0x85, "Invalid action 0x02"},
        {"empty", {}, 0x80, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rukdstation::Frame f = run(TC_PROPERTY_handler_main, 0x0102, c.payload);
        EXPECT_EQ(c.result, f.result);
        if (c.result == 6) {
            // A successful get answers a two-byte length, high byte first, then the value without
            // a NUL: 00 04 and "demo". The expected string is built with an explicit size because
            // it starts with a NUL.
            EXPECT_EQ(c.data, text(f.data));
        } else {
            // An empty expected text is found in any answer, so the 0x80 rows check the result
            // code alone.
            EXPECT_NE(std::string::npos, text(f.data).find(c.data)) << text(f.data);
        }
    }
    // The refused set of "12" without its NUL came after the good one, so still reading 1 shows
    // that it changed nothing.
    EXPECT_EQ("1", prop("a.b"));
    EXPECT_EQ("", prop("a.c"));
}

// The answer frame goes out before the power action; a refused command leaves no power line.
TEST_F(System, PowerCommandsAnswerFirstAndActOnlyWithoutError) {
    // A restart reads this flag, so it must be 0 for the plain reboot expected below.
    tc_restart_flash_mode.store(0);
    clearPowerEvents();
    {
        android::LogCapture cap;
        int gate = tc_debug_level_gate;
        // The lines looked for below are captured during this run, so the gate is at INFO just for
        // its length and is put back before the checks.
        tc_debug_level_gate = TC_LOG_LEVEL_INFO;
        rukdstation::Frame f = run(TC_RESTART_handler_main, 0x0022, {});
        tc_debug_level_gate = gate;
        EXPECT_EQ(6, f.result);
        EXPECT_EQ("sys.powerctl=reboot\n", powerEvents());
        EXPECT_EQ("reboot", prop("sys.powerctl"));
        auto lines = cap.lines();
        // lines.size() stands for "not found". A missing action line stops at the ASSERT, and a
        // missing send line leaves sent at the end, so the order check fails as well.
        size_t sent = lines.size(), acted = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (sent == lines.size() && lines[i].text.find("Sending res_code = 0x06") == 0) sent = i;
            if (lines[i].text == "sync, remount, and restart") acted = i;
        }
        ASSERT_LT(acted, lines.size());
        EXPECT_LT(sent, acted);
        EXPECT_TRUE(cap.contains(nullptr, "Restarting phone"));
    }
    clearPowerEvents();
    // Each of these commands is refused: a payload of the wrong length gives 0x80, and flash mode
    // 0, given or implied by an empty payload, gives 0x87. The two checks after them prove that no
    // power event was recorded and the flag stayed 0.
    EXPECT_EQ(0x80, run(TC_POWER_OFF_handler_main, 0x001e, {1}).result);
    EXPECT_EQ(0x80, run(TC_RESTART_handler_main, 0x0022, {0}).result);
    rukdstation::Frame f = run(TC_FLASH_MODE_handler_main, 0x000d, {});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Invalid flash mode 0")) << text(f.data);
    EXPECT_EQ(0x87, run(TC_FLASH_MODE_handler_main, 0x000d, {0}).result);
    EXPECT_EQ(0x80, run(TC_FLASH_MODE_handler_main, 0x000d, {1, 1}).result);
    EXPECT_EQ("", powerEvents());
    EXPECT_EQ(0, tc_restart_flash_mode.load());

    EXPECT_EQ(6, run(TC_POWER_OFF_handler_main, 0x001e, {}).result);
    EXPECT_EQ("sys.powerctl=shutdown\n", powerEvents());

    clearPowerEvents();
    EXPECT_EQ(6, run(TC_FLASH_MODE_handler_main, 0x000d, {1}).result);
    // Flash mode 1 leaves the flag set, so this ordinary restart goes to the bootloader too and
    // the same line appears twice.
    EXPECT_EQ(6, run(TC_RESTART_handler_main, 0x0022, {}).result);
    EXPECT_EQ("sys.powerctl=reboot,bootloader\nsys.powerctl=reboot,bootloader\n", powerEvents());
    // Left set, the flag would turn later plain restarts in this process into bootloader ones.
    tc_restart_flash_mode.store(0);
}

// Payload 0x80 queries the mode, answering 1 for normal, 0 for suspend and 2 for mode 6. The
// values 0, 1, 2 and 4 request a switch, and 3 is refused with 0x85.
TEST_F(System, SuspendQueryAndSwitchOutsideFactoryMode) {
    EXPECT_EQ(Bytes{1}, run(TC_SUSPEND_handler_main, 0x0036, {0x80}).data);
    EXPECT_EQ(0x85, run(TC_SUSPEND_handler_main, 0x0036, {3}).result);
    EXPECT_EQ(0x80, run(TC_SUSPEND_handler_main, 0x0036, {}).result);

    rukdstation::Frame f = run(TC_SUSPEND_handler_main, 0x0036, {0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ("2", prop("rukd.suspend"));
    EXPECT_EQ(TC_ENGINE_MODE_SUSPEND, TC_ENGINE_get_mode());
    EXPECT_EQ(Bytes{0}, run(TC_SUSPEND_handler_main, 0x0036, {0x80}).data);
    EXPECT_EQ(6, run(TC_SUSPEND_handler_main, 0x0036, {4}).result);  // already there

    // Normal-only opcodes now answer 3 through the dispatcher; suspend-only ones run.
    TC_ENGINE_set_handler_table(tc_engine_main_handler_table);
    // run calls a handler directly and so passes over the mode filter. This request goes through
    // the dispatcher, where the filter applies.
    TC_CMD_REQ_T* req = makeRequest(pair.daemon, 0x009a, {0});
    TC_ENGINE_dispatch_request(req);
    EXPECT_EQ(3, pair.next().result);

    // Variant 6 matches neither normal-only nor suspend-only rows.
    EXPECT_EQ(6, run(TC_SUSPEND_handler_main, 0x0036, {2}).result);
    EXPECT_EQ(6u, TC_ENGINE_get_mode());
    EXPECT_EQ(Bytes{2}, run(TC_SUSPEND_handler_main, 0x0036, {0x80}).data);

    // Back to normal only through a restart: answer, then the restart.
    tc_restart_flash_mode.store(0);
    clearPowerEvents();
    EXPECT_EQ(6, run(TC_SUSPEND_handler_main, 0x0036, {1}).result);
    EXPECT_EQ("sys.powerctl=reboot\n", powerEvents());
    // The reboot is just recorded here, so the process lives on and shows that the handler itself
    // did not set the mode back to normal.
    EXPECT_EQ(6u, TC_ENGINE_get_mode());
    TC_ENGINE_set_mode(77);
    f = run(TC_SUSPEND_handler_main, 0x0036, {0x80});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Engine reported unknown mode = 77"));
}

TEST_F(System, SuspendInFactoryModeSwitchesTheModem) {
    ASSERT_EQ(0, property_set("ro.bootmode", "factory"));
    help();
    rukdsim::ModemSim modem;
    ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
    // The answer is queued before the request, since the handler waits for it during run. It
    // repeats the three command bytes and adds a fourth, 01.
    modem.push({rukdsim::ModemAnswer::FRAME, {0x29, 0x07, 0x00, 0x01}});
    EXPECT_EQ(6, run(TC_SUSPEND_handler_main, 0x0036, {0}).result);
    ASSERT_EQ(1u, modem.commands().size());
    EXPECT_EQ((Bytes{0x29, 0x07, 0x00}), modem.commands()[0]);
    EXPECT_EQ(TC_ENGINE_MODE_SUSPEND, TC_ENGINE_get_mode());

    // A two-byte answer is refused and the mode stays.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
    modem.push({rukdsim::ModemAnswer::FRAME, {0x29, 0x07}});
    rukdstation::Frame f = run(TC_SUSPEND_handler_main, 0x0036, {0});
    EXPECT_EQ(0x87, f.result);
    // Compares just the 22 characters of this prefix; whatever follows it is left open.
    EXPECT_EQ("FTM mode switch failed", text(f.data).substr(0, 22));
    EXPECT_EQ(TC_ENGINE_MODE_NORMAL, TC_ENGINE_get_mode());
    // AP-only suspend leaves the modem alone.
    size_t seen = modem.commands().size();
    EXPECT_EQ(6, run(TC_SUSPEND_handler_main, 0x0036, {4}).result);
    EXPECT_EQ(seen, modem.commands().size());

    // Power-up check in factory mode: modem port, then the routing rule once.
    TC_ENGINE_set_mode(TC_ENGINE_MODE_NORMAL);
    ASSERT_EQ(0, property_set("sys.boot_completed", "1"));
    EXPECT_EQ(Bytes{1}, run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    EXPECT_EQ(Bytes{1}, run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    auto got = help().received();
    // Two checks succeeded but one message arrived, so the second check did not send the rule
    // again. It also shows that the suspend requests above sent the helper nothing.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(38u, got[0].msgId);
    EXPECT_EQ(22, got[0].data[0]);
    modem.stop();
    // With the modem stopped as well, the answer is 4 and not 3, so the broadcast property is
    // judged before the modem port. While that property was unset, the check passed.
    ASSERT_EQ(0, property_set("sys.bootbroadcast_completed", "0"));
    EXPECT_EQ((Bytes{0, 4}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    ASSERT_EQ(0, property_set("sys.bootbroadcast_completed", "1"));
    EXPECT_EQ((Bytes{0, 3}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
}

}  // namespace

// Own process state for the boot checks outside factory mode (ro.bootmode is set once).
class PowerUp : public HandlerTest {};

// Success is the single byte 1; failure is 0 followed by a reason. The steps run in boot order,
// and ro.bootmode has to come last: it can be set once, so the case without a boot mode could not
// be tested after it.
TEST_F(PowerUp, BootCheckpoints) {
    EXPECT_EQ((std::vector<uint8_t>{0, 1}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    ASSERT_EQ(0, property_set("sys.boot_completed", "10"));
    EXPECT_EQ((std::vector<uint8_t>{0, 0xFF}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    ASSERT_EQ(0, property_set("sys.boot_completed", "1"));
    EXPECT_EQ((std::vector<uint8_t>{0, 0xFF}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);  // no boot mode
    ASSERT_EQ(0, property_set("ro.bootmode", "normal"));
    EXPECT_EQ((std::vector<uint8_t>{1}), run(TC_PWR_UP_CHK_handler_main, 0x009a, {0}).data);
    // The device counts as booted by now, so 0x85 comes from the payload byte alone.
    EXPECT_EQ(0x85, run(TC_PWR_UP_CHK_handler_main, 0x009a, {1}).result);
}
