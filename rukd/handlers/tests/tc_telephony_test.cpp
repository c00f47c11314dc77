// CALL, GET_ALERT_STATE and SEND_SMS against the helper simulator and the simulated "phone" and
// "isms" services behind a real service manager.
#include <signal.h>
#include <sys/wait.h>

#include "help_table.h"
#include "phone_sim.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds no terminator; callers append the NUL where the payload needs one.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The helper's generic message is one command byte followed by 256-byte argument slots, so
// argument 0 starts at offset 1 and argument 1 at 257. The text is read up to its NUL with no
// length check, so the message must really hold that slot.
std::string genericArg(const rukdsim::HelpMessage& m, int which) {
    return std::string(reinterpret_cast<const char*>(m.data.data() + 1 + which * 256));
}

// One service manager process and one set of phone services serve the whole suite, while the
// helper's rules are installed anew for each test. A test that changes the phone state must
// therefore put it back, as the exceptionCode resets do.
class Telephony : public HandlerTest {
protected:
    static pid_t sm;
    static rukdsim::PhoneServices* phone;
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        std::string dir = root + "/binder";
        // Set before the fork so that the child inherits it, and before registerAll so that this
        // process uses the same directory.
        setenv("TANSY_BINDER_DIR", dir.c_str(), 1);
        sm = fork();
        if (sm == 0) {
            std::string bin = std::string(TANSY_BINARY_DIR) + "/bin/servicemanager";
            execl(bin.c_str(), bin.c_str(), "--dir", dir.c_str(), nullptr);
            // Reached only if execl fails. _exit ends the forked copy without running the test
            // program's exit handlers or flushing its buffered output a second time.
            _exit(127);
        }
        // Registration needs a running manager, so this polls for its entry every 10 ms, for at
        // most 6000 rounds or about a minute.
        for (int i = 0; i < 6000 && access((dir + "/servicemanager").c_str(), F_OK) != 0; ++i) usleep(10000);
        phone = new rukdsim::PhoneServices();
        ASSERT_EQ(0, phone->registerAll());
    }
    static void TearDownTestSuite() {
        kill(sm, SIGTERM);
        // Reaps the child, so the manager has ended before the base class tears down.
        waitpid(sm, nullptr, 0);
        HandlerTest::TearDownTestSuite();
    }
    void SetUp() override {
        // The base set-up comes first, because the rules are built on root and installed into its
        // helper.
        HandlerTest::SetUp();
        rukdsim::HelpTable t;
        state = rukdsim::addDeviceControlRules(t, root);
        t.install(help());
    }
    std::shared_ptr<rukdsim::DeviceControlState> state;
};
pid_t Telephony::sm = -1;
rukdsim::PhoneServices* Telephony::phone = nullptr;

// The first byte selects the call: 0 dials the default number, 1 dials the digits that follow, 2
// reaches the driver and fails there with status 3, and 4 is refused as a parameter.
TEST_F(Telephony, CallDefaultGivenAndRefusedNumbers) {
    rukdstation::Frame f = run(TC_CALL_handler_main, 0x004d, {0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(Bytes{0}, f.data);
    auto m = help().received().back();
    EXPECT_EQ(38u, m.msgId);
    EXPECT_EQ(10, m.data[0]);
    EXPECT_EQ("1234567", genericArg(m, 0));

    Bytes req = {1};
    // 41 digits is the longest number accepted.
    std::string number(41, '9');
    Bytes n = bytes(number);
    req.insert(req.end(), n.begin(), n.end());
    EXPECT_EQ(6, run(TC_CALL_handler_main, 0x004d, req).result);
    EXPECT_EQ(number, genericArg(help().received().back(), 0));
    // With its NUL the 41 characters still fit; 42 characters no longer do.
    req.push_back(0);
    EXPECT_EQ(6, run(TC_CALL_handler_main, 0x004d, req).result);
    EXPECT_EQ(number, genericArg(help().received().back(), 0));
    // Swaps the NUL for a 42nd digit, which makes the number one too long.
    req.pop_back();
    req.push_back('9');
    size_t before = help().received().size();
    f = run(TC_CALL_handler_main, 0x004d, req);
    EXPECT_EQ(0x85, f.result);
    // No new helper message means the number was refused before anything was sent.
    EXPECT_EQ(before, help().received().size());
    // The size includes the action byte, so this is 149 digits.
    req.resize(150, '9');
    EXPECT_EQ(0x85, run(TC_CALL_handler_main, 0x004d, req).result);

    f = run(TC_CALL_handler_main, 0x004d, {2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("CALL Failed,driver err = 3, status = 3"));
    EXPECT_EQ(0x85, run(TC_CALL_handler_main, 0x004d, {4}).result);
    script("reply hex=01");
    EXPECT_EQ(0x87, run(TC_CALL_handler_main, 0x004d, {0}).result);
}

// The two-byte id picks the source: 1 asks the phone service for the voicemail count, 2 asks the
// helper, and 3 gives result 5. Counts come back as four bytes, high byte first, so 7 is 00 00 00
// 07.
TEST_F(Telephony, AlertStateByServiceAndHelper) {
    rukdsim::PhoneState& ps = phone->state();
    {
        // The lock is held in short scopes that end before run, so the service can take it while
        // it answers.
        std::lock_guard<std::mutex> g(ps.lock);
        ps.voicemailCount = 7;
    }
    rukdstation::Frame f = run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 1});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0, 0, 0, 7}), f.data);
    ASSERT_EQ(0, property_set("ro.hw.device", "kasimom"));
    EXPECT_EQ(6, run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 1}).result);
    {
        std::lock_guard<std::mutex> g(ps.lock);
        // Two queries, one before and one after the device name was set, leave each counter at 1,
        // so the name decides which call is made.
        EXPECT_EQ(1, ps.calls42);
        EXPECT_EQ(1, ps.calls51);
        EXPECT_EQ(0, ps.refusedTokens);
        ps.exceptionCode = -3;
    }
    f = run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 1});
    EXPECT_EQ(7, f.result);
    EXPECT_TRUE(f.data.empty());
    {
        std::lock_guard<std::mutex> g(ps.lock);
        ps.exceptionCode = 0;
    }

    EXPECT_EQ((Bytes{0, 0, 0, 2}), run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 2}).data);
    EXPECT_EQ(20u, help().received().back().msgId);
    script("reply hex=ffffffff");
    f = run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("rukdhelp failed"));
    script("reply status=4");
    f = run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 2});
    EXPECT_EQ(7, f.result);
    EXPECT_EQ(5, run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0, 3}).result);
    EXPECT_EQ(0x80, run(TC_GET_ALERT_STATE_handler_main, 0x0d13, {0}).result);
}

// Builds the payload as destination, NUL, message, NUL; "12" and "xy" give six bytes.
Bytes sms(const std::string& dest, const std::string& message) {
    Bytes b = bytes(dest);
    b.push_back(0);
    Bytes m = bytes(message);
    b.insert(b.end(), m.begin(), m.end());
    b.push_back(0);
    return b;
}

// The SDK property picks the route: 19 goes through the helper, 15 through the isms service, and
// none at all fails with 7. The answer is four bytes in all these cases, with the first one 1 on
// failure.
TEST_F(Telephony, SmsThroughHelperAndIsms) {
    const Bytes fail = {1, 0, 0, 0}, ok = {0, 0, 0, 0};
    rukdstation::Frame f = run(TC_SEND_SMS_handler_main, 0x0d19, sms("5551234", "hello"));
    EXPECT_EQ(7, f.result);  // no SDK version
    EXPECT_EQ(fail, f.data);

    ASSERT_EQ(0, property_set("ro.build.version.sdk", "19"));
    f = run(TC_SEND_SMS_handler_main, 0x0d19, sms("5551234", "hello"));
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(ok, f.data);
    auto m = help().received().back();
    EXPECT_EQ(31, m.data[0]);
    EXPECT_EQ("5551234", genericArg(m, 0));
    EXPECT_EQ("hello", genericArg(m, 1));

    struct Case {
        const char* what;
        Bytes payload;
        int result;
    };
    // A 32-character destination and a 140-character message get past the limits that give 5, yet
    // together they are too long for the helper and give 7.
    const Case cases[] = {
        {"33-character destination", sms(std::string(33, '1'), "x"), 5},
        {"161-character message", sms("1", std::string(161, 'm')), 5},
        {"too long for the helper", sms(std::string(32, '1'), std::string(140, 'm')), 7},
        {"short", {'1', 0, 'x', 0}, 0x80},
        // The destination fills the whole copy: the message is empty, inside it.
        {"destination filling the copy", Bytes(300, '7'), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f = run(TC_SEND_SMS_handler_main, 0x0d19, c.payload);
        EXPECT_EQ(c.result, f.result);
        EXPECT_EQ(fail, f.data);
    }
    script("reply hex=01");
    EXPECT_EQ(fail, run(TC_SEND_SMS_handler_main, 0x0d19, sms("12", "xy")).data);

    // An older platform: a store of its own, since "ro." properties are set once.
    setenv("TANSY_PROPERTY_FILE", (root + "/properties.sdk15").c_str(), 1);
    ASSERT_EQ(0, property_set("ro.build.version.sdk", "15"));
    rukdsim::PhoneState& ps = phone->state();
    f = run(TC_SEND_SMS_handler_main, 0x0d19, sms("+815550100", "isms text"));
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(ok, f.data);
    {
        std::lock_guard<std::mutex> g(ps.lock);
        ASSERT_EQ(1u, ps.texts.size());
        // The middle field is passed empty; destination and message arrive unchanged.
        EXPECT_EQ((std::vector<std::string>{"+815550100", "", "isms text"}), ps.texts[0]);
        ps.exceptionCode = 1;
    }
    f = run(TC_SEND_SMS_handler_main, 0x0d19, sms("12", "xy"));
    EXPECT_EQ(7, f.result);
    EXPECT_EQ(fail, f.data);
    // Back to the suite's own property store, since the environment outlives this test.
    setenv("TANSY_PROPERTY_FILE", (root + "/properties").c_str(), 1);
    std::lock_guard<std::mutex> g(ps.lock);
    ps.exceptionCode = 0;
}

}  // namespace
