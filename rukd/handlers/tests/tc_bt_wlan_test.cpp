// Bluetooth and WLAN tests: the handlers against the helper simulator with its radio model, and
// the address files in a private device root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "drivers/tc_bt_drv.h"
#include "handler_test_util.h"
#include "radio_rules.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string msg(const rukdstation::Frame& f) {
    std::string t = text(f.data);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

// A 256-byte text field as the driver sends it.
Bytes textField(const std::string& s) {
    Bytes v(256, 0);
    memcpy(v.data(), s.data(), s.size());
    return v;
}

}  // namespace

class BtWlan : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        unlink((root + TC_BT_MAC_FILE).c_str());
        mkdirs("/persist");
    }
    // The helper with its radio model; script lines queued by a test answer first.
    rukdsim::RadioState& radio() {
        if (!mRadio) {
            rukdsim::HelpTable t;
            mRadio = rukdsim::addRadioRules(t);
            t.install(help());
        }
        return *mRadio;
    }
    rukdstation::Frame bt(const Bytes& payload) { return run(TC_BT_handler_main, 0x0042, payload); }
    std::string btFile() { return readFile(TC_BT_MAC_FILE); }
    void setBtFile(const Bytes& b) { writeFile(TC_BT_MAC_FILE, std::string(b.begin(), b.end())); }

    std::shared_ptr<rukdsim::RadioState> mRadio;
};

TEST_F(BtWlan, BtAddressReadsTheTypeOneRecordReversed) {
    // Records of other types (and a type-1 record of another length) are skipped.
    setBtFile({2, 1, 3, 0xaa, 0xbb, 0xcc, 1, 1, 2, 0x11, 0x22, 1, 1, 6, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9, 1, 0});
    auto f = bt({156});
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), f.data);

    struct {
        const char* name;
        Bytes file;  // empty: no file
        std::string text;
    } failures[] = {
        {"no file", {}, "failed to open file /persist/.bt_nv.bin: errno = 2 (No such file or directory)"},
        {"no record", {2, 1, 1, 0, 3, 1, 0}, "failed to find BT MAC addtess in file /persist/.bt_nv.bin"},
        {"short address", {1, 1, 6, 1, 2, 3}, "failed to read the BT MAC address"},
        {"record past the end", {2, 1, 200, 1, 1, 6}, "failed to find BT MAC addtess in file /persist/.bt_nv.bin"},
    };
    for (const auto& c : failures) {
        unlink((root + TC_BT_MAC_FILE).c_str());
        if (!c.file.empty()) setBtFile(c.file);
        f = bt({156});
        EXPECT_EQ(0x87, f.result) << c.name;
        EXPECT_EQ("TC_CMN_DRV_BT_read_mac_address returned error = 0, status = 1; " + c.text, msg(f)) << c.name;
    }

    // The file is never reached through a link.
    unlink((root + TC_BT_MAC_FILE).c_str());
    writeFile("/persist/real.bin", std::string("\x01\x01\x06\x01\x02\x03\x04\x05\x06", 9));
    ASSERT_EQ(0, symlink((root + "/persist/real.bin").c_str(), (root + TC_BT_MAC_FILE).c_str()));
    f = bt({156});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, msg(f).find("errno = 40")) << msg(f);
    EXPECT_EQ(0x87, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(9u, readFile("/persist/real.bin").size());
    unlink((root + "/persist/real.bin").c_str());
}

TEST_F(BtWlan, BtAddressWriteCreatesAppendsAndOverwrites) {
    // Created with mode 0660 whatever the umask.
    mode_t old = umask(077);
    auto f = bt({157, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    umask(old);
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(std::string("\x01\x01\x06\x55\x44\x33\x22\x11\x00", 9), btFile());
    struct stat st;
    ASSERT_EQ(0, stat((root + TC_BT_MAC_FILE).c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);

    // Other records stay; the address record is appended after them, then rewritten in place.
    setBtFile({2, 1, 3, 0xaa, 0xbb, 0xcc});
    ASSERT_EQ(6, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(std::string("\x02\x01\x03\xaa\xbb\xcc\x01\x01\x06\x06\x05\x04\x03\x02\x01", 15), btFile());
    ASSERT_EQ(6, bt({157, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}).result);
    EXPECT_EQ(std::string("\x02\x01\x03\xaa\xbb\xcc\x01\x01\x06\xa6\xa5\xa4\xa3\xa2\xa1", 15), btFile());
    f = bt({156});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}), f.data);

    // A cut-short address record is completed where it stands.
    setBtFile({1, 1, 6, 9, 9});
    ASSERT_EQ(6, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(std::string("\x01\x01\x06\x06\x05\x04\x03\x02\x01", 9), btFile());

    // Any other cut-short record fails the write and leaves the file as it was.
    struct {
        Bytes file;
        const char* offset;
    } truncated[] = {{{2, 1, 5, 1, 2}, "0"}, {{2, 1, 1, 7, 3}, "4"}, {{2, 1, 0, 3, 1}, "3"}};
    for (const auto& c : truncated) {
        setBtFile(c.file);
        f = bt({157, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(0x87, f.result);
        EXPECT_EQ(std::string("TC_CMN_DRV_BT_write_mac_address returned error = 0, status = 1; truncated record at "
                              "offset ") +
                      c.offset + " in file /persist/.bt_nv.bin",
                  msg(f));
        EXPECT_EQ(std::string(c.file.begin(), c.file.end()), btFile());
    }
}

TEST_F(BtWlan, BtHelperMessagesAndTheirPayloads) {
    radio();
    EXPECT_EQ(6, bt({20}).result);
    EXPECT_TRUE(radio().btDutMode);
    auto f = bt({18, 0x5a});
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(0x5a, radio().btContTx);
    EXPECT_EQ(6, bt({19}).result);
    f = bt({150});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ((Bytes{150, 0}), f.data);
    f = bt({154, 0x00, 0x1b, 0xdc, 0x0f, 0xe2, 0x9a, 7, 8, 9});
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_EQ((Bytes{0}), f.data);
    EXPECT_EQ("00:1b:dc:0f:e2:9a", radio().btL2capPeer);
    EXPECT_EQ(2, radio().btResets);
    EXPECT_FALSE(radio().btDutMode);

    // Reset and terminate are the same message; the echo data are not sent.
    auto got = help().received();
    ASSERT_EQ(5u, got.size());
    uint32_t ids[] = {29, 30, 28, 28, 31};
    Bytes data[] = {{}, textField("5a"), {}, {}, textField("00:1b:dc:0f:e2:9a")};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(ids[i], got[i].msgId) << i;
        EXPECT_EQ(data[i], got[i].data) << i;
    }

    // Test mode and firmware reach nothing and answer {action, 0}.
    for (uint8_t a : {144, 145, 146, 148, 149}) {
        f = bt({a});
        EXPECT_EQ(6, f.result) << int(a);
        EXPECT_EQ((Bytes{a, 0}), f.data) << int(a);
    }
    EXPECT_EQ(5u, help().received().size());
}

TEST_F(BtWlan, BtFailureTextsByStatusAndReturn) {
    radio();
    // The helper's failure byte or error text follows the handler's own text.
    script("reply hex=01");
    auto f = bt({150});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Terminate BT: Generic failure; BT helper command 28 failed, result = 1", msg(f));
    script("reply status=5 text=radio_busy!");
    f = bt({19});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("TC_CMN_DRV_BT_reset_ic returned error = 0, status = 1; radio_busy", msg(f));
    script("reply hex=02");
    f = bt({20});
    EXPECT_EQ("TC_CMN_DRV_BT_set_dut_mode returned error = 0, status = 1; BT helper command 29 failed, result = 2",
              msg(f));
    script("reply hex=03");
    f = bt({18, 0xff});
    EXPECT_EQ("TC_CMN_DRV_BT_enable_cont_tx returned error = 0, status = 1; BT helper command 30 failed, result = 3",
              msg(f));
    script("reply hex=0000");
    f = bt({154, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("L2Cap Echo Request: Generic failure; mismatch rukdhelp data length received, Eexp = 1, Recv = 2",
              msg(f));

    // The operations this daemon does not support refuse with their return value.
    struct {
        Bytes req;
        const char* text;
    } stubs[] = {
        {{17, 1, 3, 0x0c, 0}, "TC_CMN_DRV_BT_send_HCI_cmd returned 3; "},
        {{151}, "TC_CMN_DRV_BT_set_bt_wake_pin_state returned 3; "},
        {{152}, "TC_CMN_DRV_BT_set_bt_wake_pin_state returned 3; "},
        {{153}, "TC_CMN_DRV_BT_read_bt_host_wake_pin_state returned 3; "},
        {{155, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "TC_CMN_DRV_BT_device_pairing returned 3; "},
    };
    for (const auto& c : stubs) {
        f = bt(c.req);
        EXPECT_EQ(0x87, f.result) << c.text;
        EXPECT_EQ(c.text, msg(f));
    }

    // Lengths are whole-payload lengths.
    Bytes shortOrLong[] = {{},          {17},          {18},          {18, 1, 2}, {144, 0}, {149, 0},
                           {150, 0},    {153, 0},      {154, 1, 2},   {155, 1},   {156, 0}, {157, 1, 2, 3, 4, 5},
                           {157, 1, 2, 3, 4, 5, 6, 7}};
    for (const auto& r : shortOrLong) EXPECT_EQ(0x80, bt(r).result) << rukdsim::toHex(r.data(), r.size());
    f = bt({21});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Invalid parameter in RUKD req : 21 ", msg(f));
    EXPECT_EQ(0x85, bt({147}).result);
    EXPECT_EQ(0x85, bt({158}).result);
}
