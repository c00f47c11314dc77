// Device controls (adb, diagnostic port, RC calibration, preferred mode, helper block) and the
// clock, RF and ALU commands, against the helper simulator's message table and a simulated RTC.
#include <linux/rtc.h>
#include <sys/stat.h>
#include <time.h>

#include "help_table.h"
#include "rtc_sim.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a helper simulator loaded with the device-control rules. The base SetUp runs
// first because the rules are built from root and installed into help(), both of which come from
// HandlerTest. The shared pointer keeps the rules' state reachable for as long as the fixture
// lives.
class Device : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        rukdsim::HelpTable t;
        state = rukdsim::addDeviceControlRules(t, root);
        t.install(help());
    }
    std::shared_ptr<rukdsim::DeviceControlState> state;
};

// The first payload byte picks the action: 0 switches adb, 1 queries it, 2 writes a host key, 3
// deletes it and 4 asks whether one is present. The results recur in the tests below: 6 is
// success, 0x80 a payload of the wrong length, 0x85 a value out of range and 0x87 a failure while
// carrying the command out. 0x84, the policy refusal, appears only here.
TEST_F(Device, AdbSwitchKeyAndPolicy) {
    // Answer first, then the property.
    rukdstation::Frame f = run(TC_CTRL_ADB_handler_main, 0x0097, {0, 1});
    EXPECT_EQ(6, f.result);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ("1", prop("rukd.ctrl_adb"));
    EXPECT_EQ(0x85, run(TC_CTRL_ADB_handler_main, 0x0097, {0, 2}).result);
    EXPECT_EQ(0x80, run(TC_CTRL_ADB_handler_main, 0x0097, {0}).result);
    // Neither refused request may have touched the property, so the value from the first switch
    // still stands.
    EXPECT_EQ("1", prop("rukd.ctrl_adb"));

    // The property rukd.ctrl_adb is already "1" here, yet the answer is 0: the query follows the
    // state of the adbd service, not the last switch request.
    EXPECT_EQ(Bytes{0}, run(TC_CTRL_ADB_handler_main, 0x0097, {1}).data);
    ASSERT_EQ(0, property_set("init.svc.adbd", "Running"));
    EXPECT_EQ(Bytes{1}, run(TC_CTRL_ADB_handler_main, 0x0097, {1}).data);

    // Key: write, query, delete, query; the helper gets the 1026-byte record.
    EXPECT_EQ(6, run(TC_CTRL_ADB_handler_main, 0x0097, {2, 0, 3, 'k', 'e', 'y'}).result);
    EXPECT_EQ("key", readFile("/data/misc/adb/adb_keys"));
    auto got = help().received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(32u, got.back().msgId);
    ASSERT_EQ(1026u, got.back().data.size());
    // The byte order changes on the way. The request carries the key length high byte first (0,
    // 3), while the helper's record starts with it low byte first (3, 0). The other 1024 of the
    // 1026 bytes are room for the key.
    EXPECT_EQ(3, got.back().data[0] | got.back().data[1] << 8);
    EXPECT_EQ(Bytes{1}, run(TC_CTRL_ADB_handler_main, 0x0097, {4}).data);
    EXPECT_EQ(6, run(TC_CTRL_ADB_handler_main, 0x0097, {3}).result);
    EXPECT_EQ(Bytes{0}, run(TC_CTRL_ADB_handler_main, 0x0097, {4}).data);
    // The key is already gone, so a second delete is an error with text and not a silent success.
    f = run(TC_CTRL_ADB_handler_main, 0x0097, {3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to delete ADB key", text(f.data).substr(0, 24));

    // Both sizes lie just outside what the record can hold, 1025 being sent as 0x04, 0x01. No key
    // bytes follow, yet the answer is 0x85 and not 0x80, so the size must be judged before the
    // payload length is compared with it.
    for (uint16_t bad : {0, 1025}) {
        f = run(TC_CTRL_ADB_handler_main, 0x0097, {2, static_cast<uint8_t>(bad >> 8), static_cast<uint8_t>(bad)});
        EXPECT_EQ(0x85, f.result);
        EXPECT_NE(std::string::npos, text(f.data).find("Invalid key size"));
    }
    // The size 3 is valid but only one key byte follows, which makes this a length error.
    EXPECT_EQ(0x80, run(TC_CTRL_ADB_handler_main, 0x0097, {2, 0, 3, 'k'}).result);
    EXPECT_EQ(0x85, run(TC_CTRL_ADB_handler_main, 0x0097, {9}).result);
    script("reply status=5 text=busyX");
    f = run(TC_CTRL_ADB_handler_main, 0x0097, {3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("rukdhelp return busy")) << text(f.data);

    // The device policy refuses switching, querying and adding a host key.
    ASSERT_EQ(0, property_set("persist.sys.hlvdpm.allow_adb", "0"));
    size_t before = help().received().size();
    // Each request is well formed and would otherwise be accepted, so 0x84 can only come from the
    // policy. The unchanged count of helper messages below shows that the refusal comes before any
    // exchange with the helper.
    for (const Bytes& p : {Bytes{0, 0}, Bytes{1}, Bytes{2, 0, 1, 'x'}}) {
        f = run(TC_CTRL_ADB_handler_main, 0x0097, p);
        EXPECT_EQ(0x84, f.result);
        EXPECT_NE(std::string::npos, text(f.data).find("Command not allowed by device policy manager"));
    }
    EXPECT_EQ("1", prop("rukd.ctrl_adb"));
    EXPECT_EQ(before, help().received().size());
    EXPECT_EQ("", readFile("/data/misc/adb/adb_keys"));
    ASSERT_EQ(0, property_set("persist.sys.hlvdpm.allow_adb", "1"));
}

TEST_F(Device, DiagPortRcCalAndPrefMode) {
    EXPECT_EQ(6, run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {0, 1}).result);
    EXPECT_EQ("1", prop("rukd.ctrl_diag"));
    // Without the functions file the query reports an error; it must not pass for "port off",
    // which is a successful answer of 0.
    rukdstation::Frame f = run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Open android usb file return No such file"));
    writeFile("/sys/class/android_usb/android0/functions", "mtp,diag,adb\n");
    EXPECT_EQ(Bytes{1}, run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {1}).data);
    writeFile("/sys/class/android_usb/android0/functions", "mtp,adb\n");
    EXPECT_EQ(Bytes{0}, run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {1}).data);
    EXPECT_EQ(0x85, run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {0, 5}).result);
    EXPECT_EQ(0x85, run(TC_CTRL_DIAG_PORT_handler_main, 0x0109, {2}).result);

    // Two zero bytes are the one accepted request: a 1 in either position gives 0x85.
    EXPECT_EQ(6, run(TC_CTRL_RC_CAL_handler_main, 0x0010, {0, 0}).result);
    EXPECT_EQ(24u, help().received().back().msgId);
    EXPECT_EQ(0x85, run(TC_CTRL_RC_CAL_handler_main, 0x0010, {0, 1}).result);
    EXPECT_EQ(0x85, run(TC_CTRL_RC_CAL_handler_main, 0x0010, {1, 0}).result);
    EXPECT_EQ(0x80, run(TC_CTRL_RC_CAL_handler_main, 0x0010, {0}).result);
    // A reply of the single byte 1 means the helper failed, and the handler must turn it into an
    // error text.
    script("reply hex=01");
    f = run(TC_CTRL_RC_CAL_handler_main, 0x0010, {0, 0});
    EXPECT_EQ("Failed to disable RC cal", text(f.data).substr(0, 24));

    EXPECT_EQ(Bytes{9}, run(TC_PREF_MODE_handler_main, 0x0076, {1}).data);
    EXPECT_EQ(6, run(TC_PREF_MODE_handler_main, 0x0076, {0, 12}).result);
    // Message 38 holds a selector byte and then a NUL-terminated string. The selector is 26 for
    // the preferred mode, sent as decimal text, and 30 where the system time is set further down.
    auto last = help().received().back();
    EXPECT_EQ(38u, last.msgId);
    EXPECT_EQ(26, last.data[0]);
    EXPECT_EQ("12", std::string(reinterpret_cast<const char*>(last.data.data() + 1)));
    // The first query gave 9; now the mode just written comes back, so the simulator's rules carry
    // state from one exchange to the next.
    EXPECT_EQ(Bytes{12}, run(TC_PREF_MODE_handler_main, 0x0076, {1}).data);
    // Mode 0 while the default is 0: no helper exchange.
    ASSERT_EQ(0, property_set("ro.telephony.default_network", "0"));
    size_t before = help().received().size();
    EXPECT_EQ(6, run(TC_PREF_MODE_handler_main, 0x0076, {0, 0}).result);
    EXPECT_EQ(before, help().received().size());
    EXPECT_EQ(0x85, run(TC_PREF_MODE_handler_main, 0x0076, {2}).result);
    EXPECT_EQ(0x80, run(TC_PREF_MODE_handler_main, 0x0076, {0}).result);
}

// The answer puts a 12-byte header before the first 776 bytes of the helper's reply: 12 + 8 + 768
// = 788. The third request byte is the index; 0xAB and 0xCD do not show up in the answer, whose
// first two bytes are 0. The header also holds the flag at byte 3 and D at byte 4, with D taken
// from offset 780 of the reply.
TEST_F(Device, HelperBlockReLaid) {
    rukdstation::Frame f = run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0xAB, 0xCD, 2});
    ASSERT_EQ(6, f.result);
    ASSERT_EQ(788u, f.data.size());
    Bytes raw = rukdsim::helperBlockFixture(2);  // D = 9 > 8: flag 1
    Bytes head = {0, 0, 2, 1, 9, 0x02, 0x03, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(head, Bytes(f.data.begin(), f.data.begin() + 12));
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 8), Bytes(f.data.begin() + 12, f.data.begin() + 20));
    EXPECT_EQ(Bytes(raw.begin() + 8, raw.begin() + 776), Bytes(f.data.begin() + 20, f.data.end()));
    EXPECT_EQ(1u, help().received().back().data.size());

    // D = 8 for index 2 gives flag 0.
    Bytes eight = raw;
    eight[780] = 8;
    script(("reply hex=" + rukdsim::toHex(eight.data(), eight.size())).c_str());
    EXPECT_EQ(0, run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0, 0, 2}).data[3]);

    EXPECT_EQ(5, run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0, 0, 0}).result);
    f = run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0, 0, 0, 0});  // index 0 still: the third byte
    EXPECT_EQ(5, f.result);
    Bytes failed = raw;
    // A non-zero byte at offset 784 marks the reply as failed: the result is 7 and none of the
    // block is passed on.
    failed[784] = 1;
    script(("reply hex=" + rukdsim::toHex(failed.data(), failed.size())).c_str());
    f = run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0, 0, 3});
    EXPECT_EQ(7, f.result);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(0x80, run(TC_HELPER_BLOCK_handler_main, 0x0d18, {0, 0}).result);
}

// For a refused date the days and seconds are 0 and are not compared.
struct RtcCase {
    const char* date;  // UTC, "YYYY-MM-DD hh:mm:ss"
    int result;
    uint16_t days;
    uint32_t seconds;
};

// Reads the string as UTC: timegm ignores the local time zone, so the tests do not depend on the
// machine's setting. The struct is zeroed first because strptime fills in only the fields it
// parses.
time_t parseUtc(const char* s) {
    struct tm tm = {};
    strptime(s, "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
}

TEST_F(Device, RtcAgainstTheCalendar) {
    auto rtc = std::make_shared<rukdsim::RtcSim>();
    devio::registerDevice("/dev/rtc0", rtc);
    // Days count from 2000-01-01 and must fit 16 bits. 2000-03-01 is day 31 + 29 = 60, and noon is
    // 12 * 3600 = 43200. Day 65535 is 2179-06-06, so the day after it is refused, as are dates
    // before 2000.
    const RtcCase cases[] = {
        {"2000-01-01 00:00:05", 6, 0, 5},
        {"2000-03-01 12:00:00", 6, 60, 43200},
        {"2024-02-29 23:59:59", 6, 8825, 86399},
        {"2179-06-06 00:00:00", 6, 65535, 0},
        {"2179-06-07 00:00:00", 0x87, 0, 0},
        {"1970-01-01 00:00:00", 0x87, 0, 0},
        {"1999-12-31 23:59:59", 0x87, 0, 0},
    };
    for (const RtcCase& c : cases) {
        SCOPED_TRACE(c.date);
        rtc->freeze(parseUtc(c.date));
        rukdstation::Frame f = run(tc_rtcc_handler_dispatch, 0x0029, {1});
        ASSERT_EQ(c.result, f.result) << text(f.data);
        if (c.result == 6) {
            // Independent of the driver: days from timegm, seconds from gmtime_r.
            time_t t = parseUtc(c.date);
            struct tm tm;
            gmtime_r(&t, &tm);
            // 946684800 is 2000-01-01 00:00:00 UTC in Unix time and 86400 the seconds in a day.
            // These two checks test the table itself, before it is used to judge the handler.
            EXPECT_EQ((t - 946684800) / 86400, c.days);
            EXPECT_EQ(static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec), c.seconds);
            // High byte first, two bytes of days and four of seconds: 60 and 43200 become 00 3C 00
            // 00 A8 C0.
            Bytes want = {static_cast<uint8_t>(c.days >> 8), static_cast<uint8_t>(c.days),
                          static_cast<uint8_t>(c.seconds >> 24), static_cast<uint8_t>(c.seconds >> 16),
                          static_cast<uint8_t>(c.seconds >> 8), static_cast<uint8_t>(c.seconds)};
            EXPECT_EQ(want, f.data);
        } else {
            EXPECT_NE(std::string::npos, text(f.data).find("is outside the days field")) << text(f.data);
        }
    }

    // Set 366/0: 2001-01-01 00:00:00 on the RTC; the same value as system time through the helper.
    EXPECT_EQ(6, run(tc_rtcc_handler_dispatch, 0x0029, {0, 0x01, 0x6E, 0, 0, 0, 0}).result);
    // 0x016E is 366, the whole of the leap year 2000, so the date lands on the first day of 2001.
    EXPECT_EQ(parseUtc("2001-01-01 00:00:00"), rtc->now());
    EXPECT_EQ(6, run(tc_rtcc_handler_dispatch, 0x0029, {2, 0x01, 0x6E, 0, 0, 0, 0}).result);
    auto last = help().received().back();
    EXPECT_EQ(38u, last.msgId);
    EXPECT_EQ(30, last.data[0]);
    EXPECT_EQ("20010101.000000", std::string(reinterpret_cast<const char*>(last.data.data() + 1)));
    script("reply hex=01");
    rukdstation::Frame f = run(tc_rtcc_handler_dispatch, 0x0029, {2, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("TC_CMN_DRV_RTCC_set_sys() err: 0, status: 2"));

    // The length depends on the action: setting takes seven bytes, reading just the action byte.
    EXPECT_EQ(0x80, run(tc_rtcc_handler_dispatch, 0x0029, {0, 0, 0}).result);
    EXPECT_EQ(0x80, run(tc_rtcc_handler_dispatch, 0x0029, {1, 0}).result);
    EXPECT_EQ(0x85, run(tc_rtcc_handler_dispatch, 0x0029, {3}).result);
    // This comes last because, with the device gone, both reading and setting the RTC fail.
    devio::unregisterDevice("/dev/rtc0");
    f = run(tc_rtcc_handler_dispatch, 0x0029, {1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Unable to open rtc dev driver"));
    EXPECT_EQ(0x87, run(tc_rtcc_handler_dispatch, 0x0029, {0, 0, 0, 0, 0, 0, 0}).result);
}

// Checks the simulator rather than a handler, so that the clock test above rests on a device that
// rejects bad dates.
TEST_F(Device, RtcSimulatorRefusesInvalidFieldsAsTheKernel) {
    rukdsim::RtcSim rtc;
    struct rtc_time t = {};
    // In rtc_time years count from 1900 and months from 0, so 101 and 1 mean February 2001.
    t.tm_year = 101;
    t.tm_mon = 1;
    t.tm_mday = 29;  // 2001 is no leap year
    EXPECT_EQ(-1, rtc.ioctl(0, RTC_SET_TIME, &t));
    EXPECT_EQ(EINVAL, errno);
    // One field is wrong at a time: the day is now valid and only hour 24 is out of range, so the
    // final success shows that nothing else was being refused.
    t.tm_mday = 28;
    t.tm_hour = 24;
    EXPECT_EQ(-1, rtc.ioctl(0, RTC_SET_TIME, &t));
    t.tm_hour = 23;
    EXPECT_EQ(0, rtc.ioctl(0, RTC_SET_TIME, &t));
}

TEST_F(Device, RfSwitch) {
    EXPECT_EQ(6, run(TC_SWT_RF_handler_main, 0x006c, {1}).result);
    EXPECT_EQ("ON", std::string(reinterpret_cast<const char*>(help().received().back().data.data() + 1)));
    EXPECT_EQ(6, run(TC_SWT_RF_handler_main, 0x006c, {0}).result);
    EXPECT_EQ("OFF", std::string(reinterpret_cast<const char*>(help().received().back().data.data() + 1)));
    // Value 2 passes the range check and is refused by the driver, hence 0x87 with text, while 3
    // below is already out of range and gives 0x85.
    rukdstation::Frame f = run(TC_SWT_RF_handler_main, 0x006c, {2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Driver not supported this function"));
    EXPECT_NE(std::string::npos, text(f.data).find("drv_err = 3"));
    script("reply hex=01");
    EXPECT_EQ(0x87, run(TC_SWT_RF_handler_main, 0x006c, {1}).result);
    EXPECT_EQ(0x85, run(TC_SWT_RF_handler_main, 0x006c, {3}).result);
    EXPECT_EQ(0x80, run(TC_SWT_RF_handler_main, 0x006c, {1, 1}).result);
}

// Builds a 17-byte request, numbers high byte first: nine bytes of header, then a at offset 9 and
// b at offset 13. The defaults make a valid request, so a test can spoil one field and leave the
// rest alone.
Bytes aluRequest(uint16_t op, uint32_t a, uint32_t b, uint8_t action = 0, uint16_t len1 = 4, uint8_t param = 0) {
    return {action, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), param,
            static_cast<uint8_t>(len1 >> 8), static_cast<uint8_t>(len1), 0, 0, 4,
            static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a), static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
            static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
}

// An arithmetic error is still a successful command: the result stays 6, and the failure shows in
// the status word and in flag 0x04.
TEST_F(Device, AluTable) {
    struct Case {
        uint16_t op;
        uint32_t a, b;
        uint16_t status;
        uint32_t result;
    };
    // Status 1 is a zero divisor, 2 a sum past 32 bits and 3 an unknown operation. The shifts (14
    // left, 15 right) use only the low byte of b: 0x11F shifts by 31 and gives 0x80000000, 0x120
    // shifts by 32 and gives 0. A plain C++ shift of a 32-bit value by 32 is undefined, so that
    // count needs its own handling.
    const Case cases[] = {
        {0, 5, 3, 0, 1},           {1, 5, 3, 0, 0},           {2, 3, 3, 0, 1},
        {3, 4, 3, 0, 0},           {4, 7, 7, 0, 1},           {5, 7, 7, 0, 0},
        {6, 2, 0, 0, 0},           {7, 2, 0, 0, 1},           {8, 0xF0F0, 0xFF00, 0, 0x0FF0},
        {9, 0xF0F0, 0xFF00, 0, 0xF000}, {10, 0xF0F0, 0xFF00, 0, 0xFFF0}, {11, 0xFFFFFFFE, 1, 0, 0xFFFFFFFF},
        {11, 0xFFFFFFFF, 1, 2, 0}, {12, 7, 2, 0, 3},          {12, 7, 0, 1, 0},
        {13, 7, 0, 1, 0},          {13, 7, 4, 0, 3},          {14, 1, 0x120, 0, 0},
        {14, 1, 0x11F, 0, 0x80000000}, {15, 0x80000000, 31, 0, 1}, {15, 0x80000000, 32, 0, 0},
        {16, 1, 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " a " << c.a << " b " << c.b);
        rukdstation::Frame f = run(TC_ALU_handler_main, 0x0074, aluRequest(c.op, c.a, c.b));
        EXPECT_EQ(6, f.result);
        Bytes want = {static_cast<uint8_t>(c.status >> 8), static_cast<uint8_t>(c.status)};
        // The four result bytes follow only on status 0; otherwise the answer ends after the
        // status word.
        if (c.status == 0) {
            for (int s = 24; s >= 0; s -= 8) want.push_back(static_cast<uint8_t>(c.result >> s));
        }
        EXPECT_EQ(want, f.data);
        EXPECT_EQ(c.status != 0, (f.flags & 0x04) != 0);
    }
    // One header field is wrong in each request: the action, then the first operand's length, then
    // its param byte.
    EXPECT_EQ(0x85, run(TC_ALU_handler_main, 0x0074, aluRequest(0, 1, 1, 1)).result);
    EXPECT_EQ(0x85, run(TC_ALU_handler_main, 0x0074, aluRequest(0, 1, 1, 0, 2)).result);
    EXPECT_EQ(0x85, run(TC_ALU_handler_main, 0x0074, aluRequest(0, 1, 1, 0, 4, 1)).result);
    Bytes shortReq = aluRequest(0, 1, 1);
    // Cuts the request inside a, first to three of its four bytes and then to one. Both must be
    // length errors, since the header itself is valid.
    shortReq.resize(12);
    EXPECT_EQ(0x80, run(TC_ALU_handler_main, 0x0074, shortReq).result);
    shortReq.resize(10);
    EXPECT_EQ(0x80, run(TC_ALU_handler_main, 0x0074, shortReq).result);
}

}  // namespace
