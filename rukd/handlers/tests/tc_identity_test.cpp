// RD_ID (0x0025) against the modem simulator and zgat (0x0108) against the helper simulator.
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <devio/devio.h>

#include <random>
#include <string>
#include <vector>

#include "drivers/tc_rd_id_drv.h"
#include "drivers/tc_rukdhelp.h"
#include "drivers/tc_zgat_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "rukd_sims.h"

namespace {

// Root of the temporary tree that stands in for the phone's file system. SetUpTestSuite fills it
// before the first SetUp builds the simulator paths from it.
std::string gRoot;

// Runs the handlers in the test's own process: run() gives the handler one end of a Pair and reads
// the answer from the other. gtest builds a new fixture object for each test, so the simulators'
// counters restart at zero, while anything the drivers cache belongs to the process and outlives a
// test.
class Identity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rukd-id-XXXXXX";
        gRoot = mkdtemp(tmpl);
        devio_set_root(gRoot.c_str());
        // The same directory in which SetUp starts the helper simulator, so the driver's client
        // and the simulator meet at one socket path.
        setenv("ANDROID_SOCKET_DIR", (gRoot + "/dev/socket").c_str(), 1);
        setenv("RUKD_RUN_DIR", gRoot.c_str(), 1);
        setenv("RUKD_FTM_TIMEOUT_MS", "60000", 1);  // the modem simulator's thread may run late
        // SetUp places both endpoints below gRoot/dev, and -p creates that parent together with
        // the socket directory.
        ASSERT_EQ(0, system(("mkdir -p " + gRoot + "/dev/socket").c_str()));
    }
    static void TearDownTestSuite() {
        devio_set_root(nullptr);
        std::string cmd = "rm -rf '" + gRoot + "'";
        // The empty body uses up system()'s result; a failed cleanup does not fail the suite.
        if (system(cmd.c_str()) != 0) {
        }
    }
    void SetUp() override {
        ASSERT_EQ(0, mModem.start(gRoot + "/dev/ttydiag1"));
        ASSERT_EQ(0, mHelp.start(gRoot + "/dev/socket/rukdhelp"));
    }
    void TearDown() override {
        // The helper connection is process state, so it is dropped before its simulator stops; the
        // next test then connects to the simulator it started itself.
        TC_UTIL_RUKDHELP_disconnect();
        mHelp.stop();
        mModem.stop();
    }
    // The handler is called directly and has returned before the answer is read, so the request
    // can be freed in between. The answer is then awaited on the station's end of the pair, up to
    // the given limit.
    rukdstation::Frame run(void (*handler)(TC_CMD_REQ_T*), uint16_t op, const std::vector<uint8_t>& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, op, payload);
        handler(req);
        TC_CMD_REQ_free(req);
        return p.next(60000);
    }
    // The payload is an action byte (0 reads, 1 writes), a type byte and, for a write, a size byte
    // with that many data bytes.
    rukdstation::Frame rdId(const std::vector<uint8_t>& payload) { return run(TC_RD_ID_handler_main, 0x0025, payload); }
    rukdstation::Frame zgat(const std::vector<uint8_t>& payload) { return run(TC_ZGAT_handler_main, 0x0108, payload); }
    // Error texts travel with their terminating zero as part of the data. std::string compares
    // that byte too, so the expected text needs it added.
    static std::string err(const std::string& s) { return s + std::string(1, '\0'); }
    // Status 0 marks a readable item; another value makes the simulated modem report a failure,
    // such as 5 for an item never programmed.
    static rukdsim::NvItem nv(const std::string& hex, uint16_t status = 0) {
        return rukdsim::NvItem{rukdsim::fromHex(hex), status};
    }
    rukdsim::ModemSim mModem;
    rukdsim::RukdHelpSim mHelp;
};

TEST_F(Identity, ImeiAndMeidReadOnceFailuresNotCached) {
    mModem.setNv(TC_RD_ID_NV_IMEI, nv("", 5));
    rukdstation::Frame f = rdId({0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(err("Failed to read type 0, err = 0, status = 1; Item never programmed"), text(f.data));
    EXPECT_EQ(1, mModem.nvReads(TC_RD_ID_NV_IMEI));
    // The request itself: 0x26, item 550 little-endian, four zeros, length 9 little-endian.
    EXPECT_EQ(rukdsim::fromHex("262602000000000900"), mModem.commands().back());

    // The item now has a value. Because the failure above was not kept, the first pass goes to the
    // modem again, and the second is served from the cache. The nine item bytes follow a length
    // byte of 09, hence len=10.
    mModem.setNv(TC_RD_ID_NV_IMEI, nv("080a00000011325446"));
    for (int i = 0; i < 2; ++i) {
        f = rdId({0, 0});
        EXPECT_EQ("flags=0x82 seq=7 op=0x0025 result=0x06 len=10 data=09080a00000011325446",
                  rukdstation::describe(f));
    }
    // One failed read plus one good one; the second pass of the loop added none.
    EXPECT_EQ(2, mModem.nvReads(TC_RD_ID_NV_IMEI));
    mModem.setNv(TC_RD_ID_NV_MEID, nv("a1a2a3a4a5a6a7"));
    f = rdId({0, 1});
    EXPECT_EQ((std::vector<uint8_t>{7, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7}), f.data);
    EXPECT_EQ(1, mModem.nvReads(TC_RD_ID_NV_MEID));
    // Item 5598 is 0x15de, sent as de 15, and the length 7 goes out as 07 00.
    EXPECT_EQ(rukdsim::fromHex("26de15000000000700"), mModem.commands().back());
    // Reading the MEID in between has not displaced the cached IMEI: the answer succeeds and the
    // modem's count stays at 2.
    f = rdId({0, 0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(2, mModem.nvReads(TC_RD_ID_NV_IMEI));
}

TEST_F(Identity, NvReplyChecks) {
    uint8_t out[TC_RD_ID_NV_DATA_MAX + 1];
    size_t before = mModem.commands().size();
    // A length of 129 is refused before anything is sent, which the unchanged command count shows.
    EXPECT_EQ(1, TC_CMN_DRV_RD_ID_read_nv_item(551, 129, out));
    EXPECT_EQ(before, mModem.commands().size());
    char text[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_RD_ID_get_error_string(sizeof text, text);
    EXPECT_STREQ("NV item length 129 is greater than max of 128", text);
    // A full reply is 133 bytes: 0x26, the item number 551 as 27 02, 128 data bytes, then a
    // two-byte little-endian status at offsets 131 and 132. The 256 hex digits in each long row
    // are the 128 data bytes.
    struct {
        std::string reply;
        const char* error;
    } cases[] = {
        {"26270200", "Read Invalid data"},                                             // short
        {"262702" + std::string(256, '0') + "0001", "Read Invalid data"},              // byte 132 not zero
        {"262702" + std::string(256, '0') + "0300", "Read Invalid data"},              // other status
        {"262702" + std::string(256, 'a') + "0000", nullptr},                          // data
    };
    for (auto& c : cases) {
        // The queued frame is sent as it stands in reply to the next command, which lets a row
        // break the layout in ways setNv cannot.
        mModem.push({rukdsim::ModemAnswer::FRAME, rukdsim::fromHex(c.reply)});
        int r = TC_CMN_DRV_RD_ID_read_nv_item(551, 4, out);
        TC_CMN_DRV_RD_ID_get_error_string(sizeof text, text);
        EXPECT_EQ(c.error ? 1 : 0, r) << c.reply;
        // The good row expects an empty text, so a successful read must also clear the error left
        // by the row before it.
        EXPECT_STREQ(c.error ? c.error : "", text);
    }
    // Four bytes were asked for, so offset 3 is the last one copied from the final row.
    EXPECT_EQ(0xaa, out[3]);
}

TEST_F(Identity, OtherTypesAndRequestChecks) {
    // Results in the table: 0x80 for a payload of the wrong length, 0x85 for a field out of range,
    // 0x87 for a failure in the driver. {1, 2, 21} carries no data yet gets 0x85, so the size
    // limit is tested before the length. An operator of 31041 is answered as its length 5 and then
    // one byte per digit.
    struct Row {
        std::string prop;
        std::vector<uint8_t> payload;
        uint8_t result;
        std::string answer;  // data for 6, error text otherwise (empty: not compared)
    } rows[] = {
        {"31041", {0, 3}, 0x06, std::string("\x05\x03\x01\x00\x04\x01", 6)},
        {"310410", {0, 3}, 0x06, std::string("\x06\x03\x01\x00\x04\x01\x00", 7)},
        {"3104", {0, 3}, 0x87, "Failed to read type 3, err = 0, status = 1; gsm.sim.operator.numeric has invalid length = 4"},
        {"31a41", {0, 3}, 0x87, "Failed to read type 3, err = 0, status = 1; gsm.sim.operator.numeric has invalid value = 31a41"},
        {"", {0, 5}, 0x87, "Failed to read type 5, err = 0, status = 1; RD_ID: Sensor Hub boot status is not supported"},
        {"", {0, 6}, 0x87, "Failed to read type 6, err = 3, status = 1; Data type not supported"},
        {"", {0, 2}, 0x87, "Failed to read type 2, err = 3, status = 1; Data type not supported"},
        {"", {0, 7}, 0x85, "Invalid type, 7"},
        {"", {0, 0, 0}, 0x80, ""},
        {"", {}, 0x80, ""},
        {"", {1, 2, 2, 0xaa, 0xbb}, 0x87, "Failed to write type 2, err = 3, status = 1; Data type 2 write not supported"},
        {"", {1, 3, 0}, 0x85, "Invalid type, 3"},
        {"", {1, 2, 21}, 0x85, "Write size too bigger"},
        {"", {1, 2, 2, 0xaa}, 0x80, ""},
        {"", {1, 2}, 0x80, ""},
        {"", {2, 0}, 0x85, "Invalid action 0x02"},
    };
    for (const Row& r : rows) {
        // Set for each row, also where the value is empty, so that an operator number from an
        // earlier row cannot leak into a later one.
        ASSERT_EQ(0, property_set(TC_RD_ID_PROP_OPERATOR, r.prop.c_str()));
        rukdstation::Frame f = rdId(r.payload);
        SCOPED_TRACE(rukdstation::describe(f));
        EXPECT_EQ(r.result, f.result);
        if (r.result == 6) {
            EXPECT_EQ(r.answer, text(f.data));
        } else if (!r.answer.empty()) {
            EXPECT_EQ(err(r.answer), text(f.data));
        }
    }
    rukdstation::Frame f = rdId({0, 4});
    EXPECT_EQ(0x87, f.result);
    // Just the start of the message is fixed here; what follows it is left open.
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to read processor ID")) << text(f.data);
}

TEST_F(Identity, ZgatReads) {
    // The item's text is hex digits, so "0A1b" is answered as the two bytes 0a 1b behind a
    // two-byte big-endian length.
    mHelp.setZgat("fti", "0A1b");
    // 299 characters and the terminator make 300, the largest size accepted.
    mHelp.setZgat("dtname", std::string(299, 'A'));
    // The third argument overrides the size the helper reports, here one above the limit, whatever
    // the text's real length.
    mHelp.setZgat("msn", "x", 301);
    rukdstation::Frame f = zgat({0, 0, 2});
    EXPECT_EQ("flags=0x82 seq=7 op=0x0108 result=0x06 len=4 data=00020a1b", rukdstation::describe(f));
    // The helper is asked by name: "fti" padded with zeros to 16 bytes.
    EXPECT_EQ(rukdsim::fromHex("66746900000000000000000000000000"), mHelp.received().back().data);
    f = zgat({0, 0, 1});
    // An item the helper has no value for is a success with length 0, not an error.
    EXPECT_EQ("flags=0x82 seq=7 op=0x0108 result=0x06 len=2 data=0000", rukdstation::describe(f));
    f = zgat({0, 0, 0});
    ASSERT_EQ(6, f.result);
    // 0x012b is 299. The literal ends after \x2b because a following A would be read as one more
    // hex digit.
    EXPECT_EQ("\x01\x2b" + std::string(299, 'A'), text(f.data));
    f = zgat({0, 0, 3});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(err("Failure reported by driver, err = 0, status = 2; Zgat item size 301 is greater than max of 300"),
              text(f.data));
    // Sizes the helper may report: up to 300 answered from what it sent, above refused.
    std::mt19937 rng(31);
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 0 to 399, and the fixed seed repeats the same series in each run.
        uint32_t size = rng() % 400;
        mHelp.setZgat("model", std::string(299, 'm'), size);
        f = zgat({0, 0, 4});
        if (size > 300) {
            EXPECT_EQ(0x87, f.result) << size;
        } else {
            ASSERT_EQ(6, f.result) << size;
            // The reported size counts the terminator, so 300 gives 299 bytes and 1 gives none.
            // Size 0 is handled apart because 0 - 1 would wrap around.
            size_t n = size ? size - 1 : 0;
            EXPECT_EQ(2 + n, f.data.size()) << size;
            EXPECT_EQ(n, static_cast<size_t>(f.data[0] << 8 | f.data[1]));
        }
    }
}

TEST_F(Identity, ZgatWritesAndRequestChecks) {
    mHelp.enableZgat();
    // A write carries the action, then item and length as big-endian pairs, then the data: item
    // 15, 6 bytes.
    rukdstation::Frame f = zgat({1, 0, 15, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'});
    EXPECT_EQ("flags=0x80 seq=7 op=0x0108 result=0x06 len=0 data=", rukdstation::describe(f));
    auto got = mHelp.received();
    // Writing bt_mac takes two messages: the item itself and then a follow-up command, 38.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(15u, got[0].msgId);
    ASSERT_EQ(274u, got[0].data.size());
    // Towards the helper the length is little-endian, the reverse of the station's request.
    EXPECT_EQ(6, got[0].data[0] | got[0].data[1] << 8);
    EXPECT_EQ("bt_mac", std::string(reinterpret_cast<const char*>(got[0].data.data() + 2)));
    EXPECT_EQ(38u, got[1].msgId);
    ASSERT_EQ(513u, got[1].data.size());
    // The first byte of message 38 selects the command; the remaining 512 bytes are room for its
    // argument.
    EXPECT_EQ(35, got[1].data[0]);
    EXPECT_EQ("abcdef", mHelp.zgatText("bt_mac"));
    // Another item: one message only.
    f = zgat({1, 0, 16, 0, 2, 'x', 'y'});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(3u, mHelp.received().size());

    std::vector<uint8_t> big = {1, 0, 4, 0x01, 0x01};
    // The length field 0x0101 is 257 and matches the data, so the request passes the length check
    // and fails on the driver's limit of 256.
    big.resize(big.size() + 257, 'z');
    f = zgat(big);
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(err("Failure reported by driver, err = 0, status = 3; 257 bytes to write is greater than max of 256"),
              text(f.data));
    // Still three messages: the oversized write was stopped before it reached the helper.
    EXPECT_EQ(3u, mHelp.received().size());
    // The trailing space in the first two texts is part of the answer. The last three rows are cut
    // short: no full item number, half a length field, and 3 bytes announced with 1 present.
    struct {
        std::vector<uint8_t> payload;
        uint8_t result;
        std::string error;
    } rows[] = {
        {{0, 0, 20}, 0x85, "Invalid item in RUKD req: 0x14 "},
        {{2, 0, 1}, 0x85, "Invalid action in RUKD req: 2 "},
        {{0, 0}, 0x80, ""},
        {{1, 0, 1, 0}, 0x80, ""},
        {{1, 0, 1, 0, 3, 'a'}, 0x80, ""},
    };
    for (auto& r : rows) {
        f = zgat(r.payload);
        EXPECT_EQ(r.result, f.result) << rukdstation::describe(f);
        if (!r.error.empty()) {
            EXPECT_EQ(err(r.error), text(f.data));
        }
    }
}

}  // namespace
