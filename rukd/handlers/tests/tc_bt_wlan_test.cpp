// Bluetooth and WLAN tests: the handlers against the helper simulator with its radio model, and
// the address files in a private device root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "drivers/tc_bt_drv.h"
#include "drivers/tc_wlan_drv.h"
#include "engine/tc_log.h"
#include "handlers/tc_wlan_handler.h"
#include "handler_test_util.h"
#include "radio_rules.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Failure texts are compared without their trailing NULs, so the expected literals need no
// terminator. A NUL inside the text stays and still breaks the match.
std::string msg(const rukdstation::Frame& f) {
    std::string t = text(f.data);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

// A 256-byte text field as the driver sends it.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Integers in requests go out high byte first: be16(3) gives {0, 3}.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Joins the parts in order. An empty part adds nothing, which is how a WLAN request without
// arguments comes out as the two action bytes alone.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text must be at most 256 bytes, because memcpy copies all of it into the fixed buffer. The
// rest stays zero: "5a" gives two characters and 254 NULs.
Bytes textField(const std::string& s) {
    Bytes v(256, 0);
    memcpy(v.data(), s.data(), s.size());
    return v;
}

}  // namespace

// Fixture for both radio areas. Requests go through the real handlers, the address files live
// under the private root, and the helper simulator gets the radio model only when a test calls
// radio(). Tests of pure refusals or of the files do without it.
class BtWlan : public HandlerTest {
protected:
    // The base SetUp runs first because the paths below are built from root. A failing unlink is
    // ignored: the file may simply not be there, and a test has to start with no address file.
    void SetUp() override {
        HandlerTest::SetUp();
        unlink((root + TC_BT_MAC_FILE).c_str());
        unlink((root + TC_WLAN_MAC_FILE).c_str());
        mkdirs("/persist");
    }
    // The helper with its radio model; script lines queued by a test answer first.
    rukdsim::RadioState& radio() {
        // The rules are installed on the first call only. Later calls return the same state, so
        // its counters and flags add up over the whole test.
        if (!mRadio) {
            rukdsim::HelpTable t;
            mRadio = rukdsim::addRadioRules(t);
            t.install(help());
        }
        return *mRadio;
    }
    rukdstation::Frame bt(const Bytes& payload) { return run(TC_BT_handler_main, 0x0042, payload); }
    // The action is put in front as two bytes, so the length the handler sees is two more than
    // that of rest.
    rukdstation::Frame wlan(uint16_t action, const Bytes& rest = {}) {
        return run(TC_WLAN_handler_main, 0x0c1f, cat({be16(action), rest}));
    }
    std::string btFile() { return readFile(TC_BT_MAC_FILE); }
    // Building the string from iterators keeps zero bytes, which are common in these records.
    void setBtFile(const Bytes& b) { writeFile(TC_BT_MAC_FILE, std::string(b.begin(), b.end())); }

    std::shared_ptr<rukdsim::RadioState> mRadio;
};

TEST_F(BtWlan, BtAddressReadsTheTypeOneRecordReversed) {
    // Records of other types (and a type-1 record of another length) are skipped.
    setBtFile({2, 1, 3, 0xaa, 0xbb, 0xcc, 1, 1, 2, 0x11, 0x22, 1, 1, 6, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9, 1, 0});
    // In the records above, the third byte counts the data bytes after it. The walk passes type 2
    // (3 bytes) and a type 1 of length 2, then takes the type 1 of length 6. The file holds 66 55
    // 44 33 22 11 and the reply turns it round.
    auto f = bt({156});
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), f.data);

    // The last two cases differ in where the file ends. A type-1 header that claims six bytes with
    // three present is a short address. A length of 200 jumps past the end, so the 1, 1, 6 inside
    // that record is not mistaken for an address header and the result is "not found".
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
    // The file is removed before each case, since an empty byte list stands for a missing file and
    // the previous case may have left one.
    for (const auto& c : failures) {
        unlink((root + TC_BT_MAC_FILE).c_str());
        if (!c.file.empty()) setBtFile(c.file);
        f = bt({156});
        EXPECT_EQ(0x87, f.result) << c.name;
        EXPECT_EQ("TC_CMN_DRV_BT_read_mac_address returned error = 0, status = 1; " + c.text, msg(f)) << c.name;
    }

    // The file is never reached through a link.
    unlink((root + TC_BT_MAC_FILE).c_str());
    // The link's target holds a complete address record, so a read that followed the link would
    // succeed. The failure below can therefore come only from the link itself.
    writeFile("/persist/real.bin", std::string("\x01\x01\x06\x01\x02\x03\x04\x05\x06", 9));
    ASSERT_EQ(0, symlink((root + "/persist/real.bin").c_str(), (root + TC_BT_MAC_FILE).c_str()));
    f = bt({156});
    EXPECT_EQ(0x87, f.result);
    // On Linux errno 40 is ELOOP, which open gives for a symbolic link when told not to follow it.
    EXPECT_NE(std::string::npos, msg(f).find("errno = 40")) << msg(f);
    EXPECT_EQ(0x87, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(9u, readFile("/persist/real.bin").size());
    // The fixture's own SetUp removes just the two address files, so the link's target is removed
    // here.
    unlink((root + "/persist/real.bin").c_str());
}

TEST_F(BtWlan, BtAddressWriteCreatesAppendsAndOverwrites) {
    // Created with mode 0660 whatever the umask.
    mode_t old = umask(077);
    // With a umask of 077, a file merely created with mode 0660 would end up as 0600. The 0660
    // expected below thus shows that the mode does not depend on the umask.
    auto f = bt({157, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    // The umask belongs to the whole process. It is restored before the first ASSERT, which would
    // leave the test on failure and keep the changed mask for later tests.
    umask(old);
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_TRUE(f.data.empty());
    // The length is given because the reversed address ends in a zero byte, which would otherwise
    // cut the literal to eight bytes.
    EXPECT_EQ(std::string("\x01\x01\x06\x55\x44\x33\x22\x11\x00", 9), btFile());
    struct stat st;
    ASSERT_EQ(0, stat((root + TC_BT_MAC_FILE).c_str(), &st));
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(0660u, st.st_mode & 0777);

    // Other records stay; the address record is appended after them, then rewritten in place.
    setBtFile({2, 1, 3, 0xaa, 0xbb, 0xcc});
    // Six bytes are already there and the new record takes nine (three of header, six of address),
    // so the file grows to 15.
    ASSERT_EQ(6, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(std::string("\x02\x01\x03\xaa\xbb\xcc\x01\x01\x06\x06\x05\x04\x03\x02\x01", 15), btFile());
    // The second write finds the record at offset 6 and replaces offsets 9 to 14. A size still at
    // 15 shows that no second address record was appended.
    ASSERT_EQ(6, bt({157, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}).result);
    EXPECT_EQ(std::string("\x02\x01\x03\xaa\xbb\xcc\x01\x01\x06\xa6\xa5\xa4\xa3\xa2\xa1", 15), btFile());
    f = bt({156});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}), f.data);

    // A cut-short address record is completed where it stands.
    setBtFile({1, 1, 6, 9, 9});
    // The header claims six bytes and two are present. The write fills in all six after the
    // existing header, ending at nine bytes.
    ASSERT_EQ(6, bt({157, 1, 2, 3, 4, 5, 6}).result);
    EXPECT_EQ(std::string("\x01\x01\x06\x06\x05\x04\x03\x02\x01", 9), btFile());

    // Any other cut-short record fails the write and leaves the file as it was.
    struct {
        Bytes file;
        const char* offset;
    } truncated[] = {{{2, 1, 5, 1, 2}, "0"}, {{2, 1, 1, 7, 3}, "4"}, {{2, 1, 0, 3, 1}, "3"}};
    // The offset reported is where the broken record starts. In the second case the first record
    // takes 3 + 1 bytes, so the lone 3 stands at offset 4. In the third an empty record takes 3
    // bytes, and the cut header begins at 3.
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
    // Called for its effect: the model's rules must be in place before the first request reaches
    // the helper.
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
    // Action 150 answers with its own number and a zero, while action 19 sends the same helper
    // message.
    EXPECT_EQ((Bytes{150, 0}), f.data);
    // Six address bytes and three echo bytes. The address reaches the model as lower-case text
    // with colons, and the reply is a single zero without the action number.
    f = bt({154, 0x00, 0x1b, 0xdc, 0x0f, 0xe2, 0x9a, 7, 8, 9});
    ASSERT_EQ(6, f.result) << msg(f);
    EXPECT_EQ((Bytes{0}), f.data);
    EXPECT_EQ("00:1b:dc:0f:e2:9a", radio().btL2capPeer);
    // The two resets come from requests 19 and 150. Test mode, switched on by request 20, is off
    // again after them.
    EXPECT_EQ(2, radio().btResets);
    EXPECT_FALSE(radio().btDutMode);

    // Reset and terminate are the same message; the echo data are not sent.
    auto got = help().received();
    ASSERT_EQ(5u, got.size());
    // In the order of the requests above: 20 sends message 29, 18 sends 30, 19 and 150 both send
    // 28, and 154 sends 31.
    uint32_t ids[] = {29, 30, 28, 28, 31};
    // Arguments travel as text in a zero-padded 256-byte field: the byte 0x5a becomes the two
    // characters "5a". Messages without an argument carry no data at all.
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
    // The list of received messages is cumulative, so a count still at five shows that none of the
    // actions in the loop contacted the helper.
    EXPECT_EQ(5u, help().received().size());
}

TEST_F(BtWlan, BtFailureTextsByStatusAndReturn) {
    radio();
    // The helper's failure byte or error text follows the handler's own text.
    script("reply hex=01");
    // The scripted reply is used before the model's own answer. Its single nonzero byte counts as
    // failure and appears as the result number at the end of the text.
    auto f = bt({150});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Terminate BT: Generic failure; BT helper command 28 failed, result = 1", msg(f));
    // Here the helper answers with an error status and text, and that text takes the place of the
    // "helper command failed" wording. The closing "!" of the script is not part of the message.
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
    // Both bytes are zero, the value that means success in a one-byte reply, so the length alone
    // makes this fail.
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
    // 0x80 is the answer to a wrong length. The empty payload, which has not even an action byte,
    // gets it too.
    for (const auto& r : shortOrLong) EXPECT_EQ(0x80, bt(r).result) << rukdsim::toHex(r.data(), r.size());
    // Unknown actions answer 0x85 instead. 147 is a gap inside the known range and 158 lies just
    // past its end.
    f = bt({21});
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Invalid parameter in RUKD req : 21 ", msg(f));
    EXPECT_EQ(0x85, bt({147}).result);
    EXPECT_EQ(0x85, bt({158}).result);
}

TEST_F(BtWlan, WlanAddressesFromTheTextFile) {
    // Keys in any case; a last token too short is skipped and the search goes on; CRLF lines.
    writeFile(TC_WLAN_MAC_FILE,
              "# factory data\n"
              "0macaddress=001122334455\n"
              "1MacAddress: 00:1b:dc:0f:e2:9a\n"
              "1MacAddress=A0B1C2D3E4F5\r\n"
              "intf 2MACADDRESS 0a0b0c0d0e0f99\n"
              "3MacAddress = ffeeddccbbaa\n");
    // One request returns all four addresses, keys 0 to 3 in that order, as 24 bytes.
    auto f = wlan(3);
    ASSERT_EQ(6, f.result) << msg(f);
    // The second address comes from the CRLF line, because the earlier 1MacAddress line is passed
    // over. The third value has 14 digits, of which the first 12 are used and the final 99 is
    // ignored.
    EXPECT_EQ(rukdsim::fromHex("001122334455a0b1c2d3e4f50a0b0c0d0e0fffeeddccbbaa"), f.data);

    const std::string file = "/persist/wlan_mac.bin";
    const std::string prefix = "TC_CMN_DRV_WLAN_read_mac_address returned error = 0, status 1; ";
    // The answer is all or nothing: three good addresses out of four still fail, naming the first
    // one missing. The causes are joined, so a missing file gives both the open error and the
    // "cannot be found" text. For a bad digit the pair is shown, here the sixth, "5g".
    struct {
        const char* content;  // null: no file
        std::string text;
    } failures[] = {
        {nullptr, "Failed to open \"" + file + "\", errno = 2 (No such file or directory); MAC #0 address cannot be "
                  "found in file " + file},
        {"0MacAddress=001122334455\n1MacAddress=001122334455\n2MacAddress=001122334455\n",
         "MAC #3 address cannot be found in file " + file},
        {"0MacAddress=00112233445g\n", "MAC string contains an invalid hex character: 5 g; MAC #0 address cannot be "
                                       "found in file " + file},
        {"0MacAddress=0011223344\n0MacAddress\n", "MAC #0 address cannot be found in file " + file},
    };
    for (const auto& c : failures) {
        // Removing the file first makes the null case a truly missing file, since SetUp runs once
        // per test and not per case.
        unlink((root + TC_WLAN_MAC_FILE).c_str());
        if (c.content) writeFile(TC_WLAN_MAC_FILE, c.content);
        f = wlan(3);
        EXPECT_EQ(0x87, f.result);
        EXPECT_EQ(prefix + c.text, msg(f));
    }

    // The finder on its own: n pairs from the token's start, 1 on success.
    writeFile("/persist/other.txt", "x=1\nmy_KEY:abcdef012345\n");
    uint8_t mac[3] = {};
    // Asking for three bytes takes six of the twelve digits, ab cd ef. The search key differs from
    // the file's in case and still matches.
    EXPECT_EQ(1, TC_CMN_DRV_WLAN_find_mac_string("/persist/other.txt", "my_key", mac, 3));
    EXPECT_EQ((Bytes{0xab, 0xcd, 0xef}), Bytes(mac, mac + 3));
    EXPECT_EQ(0, TC_CMN_DRV_WLAN_find_mac_string("/persist/other.txt", "none", mac, 3));
    // The finder was called without the handler, which would have put the driver's error text into
    // a reply. The test fetches that text itself and discards it.
    char drop[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_WLAN_get_error_string(sizeof drop, drop);
}

TEST_F(BtWlan, WlanFirmwareAndPowerThroughTheHelper) {
    radio();
    EXPECT_EQ(6, wlan(1, be16(0)).result);
    // A file name follows the type at two bytes per character, so "fw" takes four bytes.
    EXPECT_EQ(6, wlan(1, cat({be16(3), {0, 'f', 0, 'w'}})).result);
    EXPECT_EQ(2, radio().wlanFirmwareLoads);
    EXPECT_TRUE(radio().wlanFirmware);
    EXPECT_EQ(6, wlan(11).result);
    EXPECT_FALSE(radio().wlanFirmware);
    auto got = help().received();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(8u, got[0].msgId);
    EXPECT_EQ(8u, got[1].msgId);
    EXPECT_EQ(10u, got[2].msgId);
    // Neither the type nor the file name is passed on: both loads send message 8 with no data.
    for (const auto& m : got) EXPECT_TRUE(m.data.empty());

    // For WLAN the failure byte is not shown. 01 here and 07 further down both give a fixed text,
    // whereas the BT messages print the number.
    script("reply hex=01");
    auto f = wlan(1, be16(1));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("TC_CMN_DRV_WLAN_download_firmware returned error = 0, status 1; Download WLAN fw failed", msg(f));
    script("reply status=5 text=no_firmware!");
    f = wlan(1, cat({be16(2), {0, 'x'}}));
    EXPECT_EQ("TC_CMN_DRV_WLAN_download_firmware returned error = 0, status 1; no_firmware", msg(f));
    script("reply hex=07");
    f = wlan(11);
    EXPECT_EQ("TC_CMN_DRV_WLAN_power_enable returned error 0, status 1; Disable Wlan failed", msg(f));

    // Refused before the helper is asked.
    size_t before = help().received().size();
    // Type 2 needs a file name, and the name's length must be even and not zero. Type 0 takes
    // none, so one extra byte is a plain length error without text. Types above 3 are refused by
    // number.
    struct {
        Bytes rest;
        uint8_t result;
        const char* text;
    } refused[] = {
        {be16(4), 0x80, "WLAN download firmware Invalid type specified 4"},
        {{}, 0x80, nullptr},
        {{0}, 0x80, nullptr},
        {cat({be16(0), {0}}), 0x80, nullptr},
        {be16(2), 0x80, "WLAN download firmware Invalid filename length of 0"},
        {cat({be16(3), {0, 'a', 0}}), 0x80, "WLAN download firmware Invalid filename length of 3"},
    };
    for (const auto& c : refused) {
        f = wlan(1, c.rest);
        EXPECT_EQ(c.result, f.result) << rukdsim::toHex(c.rest.data(), c.rest.size());
        if (c.text) {
            EXPECT_EQ(c.text, msg(f));
        }
    }
    EXPECT_EQ(0x80, wlan(11, {0}).result);
    EXPECT_EQ(before, help().received().size());
}

TEST_F(BtWlan, WlanChannelCheck) {
    // The check looks at the low byte of the channel: 0x105 counts as 5 and passes, while 0x100
    // counts as 0 and is refused with that 0 in the text. Band 0, 255 or no band gives the range 1
    // to 14, and band 1 gives 1 to 200.
    struct {
        uint32_t channel;
        int band;  // -1: not given
        const char* refusal;  // null: passes the check
    } cases[] = {
        {1, -1, nullptr},
        {14, -1, nullptr},
        {15, -1, "Invalid channel of 15 is not between 1 and 14"},
        {0, -1, "Invalid channel of 0 is not between 1 and 14"},
        {14, 255, nullptr},
        {0x105, 0, nullptr},
        {0x100, 0, "Invalid channel of 0 is not between 1 and 14"},
        {200, 1, nullptr},
        {201, 1, "Invalid channel of 201 is not between 1 and 200"},
        {36, 2, "Invalid band of 2"},
    };
    for (const auto& c : cases) {
        Bytes rest = be32(c.channel);
        if (c.band >= 0) rest.push_back(uint8_t(c.band));
        // Actions 7 and 9 take the same arguments and must refuse the same values with the same
        // words.
        for (uint16_t action : {7, 9}) {
            auto f = wlan(action, rest);
            std::string where = std::to_string(action) + "/" + std::to_string(c.channel) + "/" + std::to_string(c.band);
            if (c.refusal) {
                EXPECT_EQ(0x85, f.result) << where;
                EXPECT_EQ(c.refusal, msg(f)) << where;
            } else {
                // The driver call itself is unsupported and returns 3. Getting its text instead of
                // a 0x85 refusal is the proof that the channel passed.
                EXPECT_EQ(0x87, f.result) << where;
                EXPECT_EQ(action == 7 ? "TC_CMN_DRV_WLAN_start_rcv_packets returned error = 3, status 1; "
                                      : "TC_CMN_DRV_WLAN_start_rssi returned error = 3, status 1; ",
                          msg(f))
                    << where;
            }
        }
    }
    // The band is read only from a 7-byte request, so here channel 200 is checked against 1-14.
    EXPECT_EQ("Invalid channel of 200 is not between 1 and 14", msg(wlan(7, cat({be32(200), {1, 0}}))));
    // Three bytes cannot hold the four-byte channel.
    EXPECT_EQ(0x80, wlan(7, {0, 0, 1}).result);
    // Calibration takes a u8 channel and its band from an 8-byte request.
    EXPECT_EQ("TC_CMN_DRV_WLAN_calibrate returned error 3, status 1; ", msg(wlan(13, {200, 0, 1, 0, 2, 1})));
    // Without the last byte the request is 7 bytes long in total and no band is taken, so channel
    // 200 falls back to the 1 to 14 range.
    EXPECT_EQ("Invalid channel of 200 is not between 1 and 14", msg(wlan(13, {200, 0, 1, 0, 2})));
    EXPECT_EQ(0x80, wlan(13, {1, 0, 1, 0}).result);

    // The check also writes through the band pointer: 255 comes back as 0, so the caller goes on
    // with a real band. 0x20e has the low byte 14, the highest channel allowed there.
    uint8_t band = 255;
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    EXPECT_EQ(1, TC_WLAN_check_channel(0x20e, &band, b));
    EXPECT_EQ(0, band);
    EXPECT_EQ(0, TC_RSP_BUILDER_has_error(b));
    TC_RSP_BUILDER_free(b);
}

TEST_F(BtWlan, WlanTxAttributesChecksAndDefaults) {
    // waveform, channel, u32, duty cycle, data rate, u32; then the optional preamble, band, u8.
    auto request = [](uint32_t waveform, uint32_t channel, uint16_t duty, uint16_t rate, std::vector<int> tail) {
        // The fixed part is 4 + 4 + 4 + 2 + 2 + 4 = 20 bytes. Each tail entry adds one byte, so
        // the tail's length decides which optional fields are present.
        Bytes r = cat({be32(waveform), be32(channel), be32(7), be16(duty), be16(rate), be32(9)});
        for (int t : tail) r.push_back(uint8_t(t));
        return r;
    };
    int gate = tc_debug_level_gate;
    // The chosen preamble and band are visible only in an info-level log line, so the level is
    // raised for the loop. The loop uses EXPECT and not ASSERT, as an early return would skip
    // restoring it.
    tc_debug_level_gate = TC_LOG_LEVEL_INFO;
    // Without a preamble the data rate picks one: 0 and 3 give 0, 4 and 13 give 2, 16 and 39 give
    // 3. A given preamble is passed on as it is, even 255, while band 255 becomes 0. The duty
    // cycle must be 1 to 100 for waveform 1, yet 0 is accepted for waveforms 0 and 3. Bad
    // waveforms and duty cycles answer 0x87, other bad values 0x85.
    struct {
        uint32_t waveform;
        uint32_t channel;
        uint16_t duty;
        uint16_t rate;
        std::vector<int> tail;
        uint8_t result;
        std::string text;  // the refusal, or the preamble and band the driver got
    } cases[] = {
        {0, 6, 0, 0, {}, 0x87, "preamble 0, band 0"},
        {0, 6, 0, 3, {}, 0x87, "preamble 0, band 0"},
        {0, 6, 0, 4, {}, 0x87, "preamble 2, band 0"},
        {0, 6, 0, 13, {}, 0x87, "preamble 2, band 0"},
        {0, 6, 0, 16, {}, 0x87, "preamble 3, band 0"},
        {0, 6, 0, 39, {}, 0x87, "preamble 3, band 0"},
        {0, 6, 0, 23, {4}, 0x87, "preamble 4, band 0"},
        {0, 6, 0, 23, {255, 255}, 0x87, "preamble 255, band 0"},
        {0, 200, 0, 32, {1, 1, 5}, 0x87, "preamble 1, band 1"},
        {3, 6, 0, 0, {0, 0, 0, 0}, 0x87, "preamble 0, band 0"},
        {1, 6, 1, 0, {}, 0x87, "preamble 0, band 0"},
        {1, 6, 100, 0, {}, 0x87, "preamble 0, band 0"},
        {4, 6, 0, 0, {}, 0x87, "WLAN set TX attributes invalid waveform specified : 4"},
        {0, 15, 0, 0, {}, 0x85, "Invalid channel of 15 is not between 1 and 14"},
        {0, 6, 0, 0, {0, 2}, 0x85, "Invalid band of 2"},
        {0, 6, 0, 14, {}, 0x85, "Data rate of 14 is not valid"},
        {0, 6, 0, 15, {}, 0x85, "Data rate of 15 is not valid"},
        {0, 6, 0, 24, {}, 0x85, "Data rate of 24 is not valid"},
        {0, 6, 0, 31, {}, 0x85, "Data rate of 31 is not valid"},
        {0, 6, 0, 40, {}, 0x85, "Data rate of 40 is not valid"},
        {0, 6, 0, 0, {5}, 0x85, "Preamble mode of 5 is not valid"},
        {0, 6, 0, 0, {254}, 0x85, "Preamble mode of 254 is not valid"},
        {1, 6, 0, 0, {}, 0x87, "WLAN set TX attributes invalid duty_cycle specified : 0"},
        {1, 6, 101, 0, {}, 0x87, "WLAN set TX attributes invalid duty_cycle specified : 101"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a log line from an earlier case from satisfying this
        // one.
        android::LogCapture cap;
        auto f = wlan(5, request(c.waveform, c.channel, c.duty, c.rate, c.tail));
        std::string where = std::to_string(c.waveform) + "/" + std::to_string(c.rate) + "/" + c.text;
        EXPECT_EQ(c.result, f.result) << where;
        // The lower-case "preamble " marks the cases that reach the driver. The refusal texts
        // start with "Preamble mode", so the two cannot be confused.
        if (c.text.compare(0, 9, "preamble ") == 0) {
            EXPECT_EQ("TC_CMN_DRV_WLAN_set_tx_attributes returned error = 3, status 1; ", msg(f)) << where;
            EXPECT_TRUE(cap.contains("RUKD", "data rate " + std::to_string(c.rate) + ", " + c.text)) << where;
        } else {
            EXPECT_EQ(c.text, msg(f)) << where;
        }
    }
    tc_debug_level_gate = gate;
    // One byte less than the 20-byte fixed part.
    EXPECT_EQ(0x80, wlan(5, Bytes(19, 0)).result);
}

TEST_F(BtWlan, WlanStubsLengthsAndUnknownActions) {
    // A scan request is 6 + 4 * 4 + 14 = 36 bytes after the action, so 35 are refused. Action 4
    // wants exactly 24. The status in the texts is not the same for all: 0 for actions 0, 6 and
    // 12, and 1 for the others that print it. Action 0x0100 is reported as 256, which shows that
    // both action bytes count and it is not taken for action 0.
    struct {
        uint16_t action;
        Bytes rest;
        uint8_t result;
        const char* text;
    } cases[] = {
        {0, {0x42}, 0x87, "TC_CMN_DRV_WLAN_send_raw_command returned error = 3, status 0; "},
        {0, {}, 0x80, nullptr},
        {2, be16(1), 0x87, "TC_CMN_DRV_WLAN_reset_ic returned error = 3, status 1; "},
        {2, be16(2), 0x80, "WLAN reset IC Invalid type specified 2"},
        {2, {0}, 0x80, nullptr},
        {3, {0}, 0x80, nullptr},
        {4, Bytes(24, 1), 0x87, ""},
        {4, Bytes(23, 1), 0x80, nullptr},
        {6, {}, 0x87, "TC_CMN_DRV_WLAN_get_tx_attributes returned error = 3, status 0; "},
        {6, {0}, 0x80, nullptr},
        {8, {}, 0x87, "TC_CMN_DRV_WLAN_query_rcv_packets returned error = 3, status 1; "},
        {10, {}, 0x87, "TC_CMN_DRV_WLAN_query_rssi returned error 3, status 1; "},
        {10, {1}, 0x80, nullptr},
        {12, cat({Bytes(6, 0xaa), be32(1), be32(0), be32(0), be32(0), Bytes(14, 1)}), 0x87,
         "TC_CMN_DRV_WLAN_scan returned error 3, status 0; "},
        {12, cat({Bytes(6, 0xaa), be32(4), be32(0), be32(0), be32(0), Bytes(14, 1)}), 0x87,
         "WLAN scan invalid bss_type specified : 4"},
        {12, cat({Bytes(6, 0xaa), be32(0), be32(0), be32(0), be32(0), Bytes(14, 1)}), 0x87,
         "WLAN scan invalid bss_type specified : 0"},
        {12, Bytes(35, 0), 0x80, nullptr},
        {14, {}, 0x85, "Invalid parameter in RUKD(WLAN) request : 14 "},
        {0x0100, {}, 0x85, "Invalid parameter in RUKD(WLAN) request : 256 "},
    };
    for (const auto& c : cases) {
        auto f = wlan(c.action, c.rest);
        EXPECT_EQ(c.result, f.result) << c.action;
        // A null text means that the case checks the result code alone.
        if (c.text) {
            EXPECT_EQ(c.text, msg(f)) << c.action;
        }
    }
    // Sent without wlan(), which adds a full two-byte action and so cannot build a request of one
    // byte.
    EXPECT_EQ(0x80, run(TC_WLAN_handler_main, 0x0c1f, {0}).result);
}
