// The fuse layer and VERIFY_EFUSE (0x0c2e) against the simulated security device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "drivers/tc_rd_id_drv.h"
#include "handler_test_util.h"
#include "provisioning/sec_fuse.h"
#include "sec_sim.h"

namespace {

// Fixture that puts a simulated security device at /dev/sec within this process. Requests go
// through the handler and from there to the device, where tests set the fuse words beforehand and
// read the list of blows afterwards. Tests that need a new device for each row register it at the
// same path.
class Efuse : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // Clears a value that may come from the shell running the tests; action 3 would otherwise
        // have something to program in rows that expect it unset.
        unsetenv("RUKD_AP_EFUSE_VALUE");
        sec = std::make_shared<rukdsim::SecSim>();
        devio::registerDevice("/dev/sec", sec);
    }
    void TearDown() override {
        devio::unregisterDevice("/dev/sec");
        unsetenv("RUKD_AP_EFUSE_VALUE");
        HandlerTest::TearDown();
    }
    rukdstation::Frame efuse(const std::vector<uint8_t>& payload) {
        return run(TC_VERIFY_EFUSE_handler_main, 0x0c2e, payload);
    }
    // Belongs to the default device. Once a test registers another one at the path, settings made
    // here no longer reach the code.
    std::shared_ptr<rukdsim::SecSim> sec;
};

TEST_F(Efuse, FieldsReadFromTheirWords) {
    // Word i holds distinct bits so a field read from the wrong word shows.
    const uint32_t words[8] = {0x0007, 0x00ff, 0x0001, 0xffff, 0xa50f, 0x03ff, 0x1234, 0xbeef};
    // Fields 101 to 103 are counts of set bits, so 0x0007 reads as 3 and 0x00ff as 8. The others
    // are bit ranges: 0xa50f holds 5 in bits 8 to 12, which is field 108.
    for (uint32_t i = 0; i < 8; ++i) sec->setWord(i, words[i]);
    struct {
        uint32_t field, value;
    } rows[] = {{101, 3},   {102, 8},    {103, 16},    {104, 1},    {105, 1},   {106, 1},   {107, 0},
                {108, 5},   {109, 1},    {110, 1},     {111, 0x3ff}, {112, 0x1234}, {113, 0xbeef}, {100, 0xFFFFFFFF},
                {114, 0xFFFFFFFF}};
    for (auto& r : rows) {
        int ok = 0;
        EXPECT_EQ(r.value, sec_read_fuse_field(r.field, &ok)) << r.field;
        // ok tells whether the device could be read, not whether the field exists: the unknown
        // fields 100 and 114 give all ones and still report 1.
        EXPECT_EQ(1, ok);
    }
    uint8_t uid[16];
    // A UID takes 16 bytes, so a buffer of 15 is refused, not filled in part.
    EXPECT_EQ(0, sec_read_processor_uid(uid, 15));
}

TEST_F(Efuse, BlowsOnlyWhatTheFieldAllows) {
    struct {
        uint32_t field, value;
        int ok;
        uint32_t word, bits;
    } rows[] = {
        {101, 17, 0, 0, 0},      {101, 3, 1, 0, 0x7},     {101, 16, 1, 0, 0xffff}, {101, 0, 0, 0, 0},
        {103, 2, 1, 3, 0x3},     {104, 1, 1, 2, 0x1},     {105, 1, 1, 4, 0x8000},  {105, 2, 0, 0, 0},
        {105, 0, 0, 0, 0},       {108, 31, 1, 4, 0x1f00}, {108, 32, 0, 0, 0},      {110, 1, 1, 4, 0x2},
        {111, 0x7ff, 1, 5, 0x3ff}, {111, 0x400, 0, 0, 0}, {112, 0x1ffff, 1, 6, 0xffff}, {113, 0, 0, 0, 0},
        {99, 1, 0, 0, 0},
    };
    // A count is blown as that many low bits: 3 gives 0x7 and 17 does not fit a 16-bit word.
    // Fields 111 and 112 drop the bits above their width, so 0x7ff becomes 0x3ff, while 0x400
    // becomes 0 and is refused, as blowing nothing is not a success. Fields 105 and 108 refuse a
    // value that is too large.
    for (auto& r : rows) {
        // All rows use one device and its list keeps growing, so each row compares with the length
        // before its own call.
        size_t before = sec->blows().size();
        EXPECT_EQ(r.ok, sec_blow_fuse_field(r.field, r.value)) << r.field << " " << r.value;
        auto blows = sec->blows();
        if (r.ok) {
            ASSERT_EQ(before + 1, blows.size());
            // The mask holds the full value even where bits are blown already: 16 after 3 in field
            // 101 still sends 0xffff.
            EXPECT_EQ(std::make_pair(r.word, r.bits), blows.back());
        } else {
            EXPECT_EQ(before, blows.size()) << r.field << " " << r.value;
        }
    }
}

TEST_F(Efuse, SecurityState) {
    struct {
        uint32_t word4;
        bool fault;
        int state;
        bool apUnprogrammed;
    } rows[] = {
        {0, false, 2, true},
        {1u << 13, false, 1, true},
        {3u << 13, false, 2, true},
        {1u << 14, false, 2, true},
        {0, true, 2, false},  // a failed read counts as production with every field all ones
    };
    // Only bit 13 set with bit 14 clear gives state 1; every other combination here gives 2.
    for (auto& r : rows) {
        auto s = std::make_shared<rukdsim::SecSim>();
        s->setWord(4, r.word4);
        devio::registerDevice("/dev/sec", s);
        if (r.fault) s->setFault(rukdsim::SecSim::READ, -1);
        // Neither 0 nor 1, so both outcomes prove that the call writes it.
        int ok = -1;
        EXPECT_EQ(r.state, sec_get_security_state(&ok)) << r.word4;
        EXPECT_EQ(r.fault ? 0 : 1, ok);
        // A failed read yields all ones, so the AP field looks programmed; an unreadable device is
        // not taken for a blank one.
        EXPECT_EQ(r.apUnprogrammed, sec_is_ap_fuse_unprogrammed());
    }
}

TEST_F(Efuse, VerifyAndProgramAnswers) {
    struct Row {
        const char* name;
        uint32_t word4, word5;
        const char* apValue;  // RUKD_AP_EFUSE_VALUE, null: unset
        int readFault;        // failing word reads, -1 always
        std::vector<uint8_t> payload;
        uint8_t result;
        // A zero answer is built as std::string(1, '\0') because a literal "\0" would convert to
        // an empty string.
        std::string answer;  // data bytes for 6, error text otherwise
        std::vector<std::pair<uint32_t, uint32_t>> blows;
    } rows[] = {
        {"unfused is production", 0, 0, nullptr, 0, {0}, 6, "\x01", {}},
        {"engineering", 1u << 13, 0, nullptr, 0, {0}, 6, std::string(1, '\0'), {}},
        {"type 3 invalid", 0, 0, nullptr, 0, {0, 0}, 0x87, "verify_efuse failed: status = 2 , ret_val = 0; ", {}},
        {"optional byte", 0, 0, nullptr, 0, {0, 1}, 0x85, "Invalid optional data : 1 ", {}},
        {"type 1 fused", 0, 5, nullptr, 0, {1}, 6, "\x01", {}},
        {"type 1 unfused", 0, 0, nullptr, 0, {1}, 6, std::string(1, '\0'), {}},
        {"type 1 engineering", 1u << 13, 5, nullptr, 0, {1}, 6, std::string(1, '\0'), {}},
        {"type 2", 1u << 13, 0, nullptr, 0, {2}, 6, "\x01", {}},
        {"read fails type 0", 0, 0, nullptr, -1, {0}, 0x87,
         "verify_efuse failed: status = 2 , ret_val = 0; Failed to read fuse word 4", {}},
        {"read fails type 1", 0, 0, nullptr, -1, {1}, 0x87,
         "verify_efuse failed: status = 2 , ret_val = 0; Failed to read fuse word 4", {}},
        {"AP already fused", 0, 1, "0x155", 0, {3}, 6, "\x01", {}},
        {"AP value unset", 0, 0, nullptr, 0, {3}, 0x87, "programming failed: status = 3 , ret_val = 0; Failed to blow AP efuses", {}},
        {"AP value 0", 0, 0, "0", 0, {3}, 0x87, "programming failed: status = 3 , ret_val = 0; Failed to blow AP efuses", {}},
        {"AP blown", 0, 0, "0x155", 0, {3}, 6, "\x01", {{5, 0x155}}},
        {"AP read fails", 0, 0, "0x155", -1, {3}, 0x87,
         "programming failed: status = 3 , ret_val = 0; Failed to read fuse word 5", {}},
        {"program", 0, 0, nullptr, 0, {4}, 0x87, "programming failed: status = 2 , ret_val = 3; ", {}},
        {"field 110", 0, 0, nullptr, 0, {5}, 6, "\x01", {{4, 0x2}}},
        {"bad action", 0, 0, nullptr, 0, {6}, 0x85, "Invalid action : 6 ", {}},
        {"empty", 0, 0, nullptr, 0, {}, 0x80, "", {}},
    };
    // Action 1 answers 1 only when word 5 is set and the state is not engineering. Action 3 blows
    // word 5 only if it reads as zero: once fused it answers 1 without a blow, even though 0x155
    // differs from the 1 found there, and after a failed read it does not blow at all.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto s = std::make_shared<rukdsim::SecSim>();
        s->setWord(4, r.word4);
        s->setWord(5, r.word5);
        if (r.readFault) s->setFault(rukdsim::SecSim::READ, r.readFault);
        devio::registerDevice("/dev/sec", s);
        // The variable outlives a row, so rows without a value have to remove it and not just
        // leave it alone.
        if (r.apValue) setenv("RUKD_AP_EFUSE_VALUE", r.apValue, 1);
        else unsetenv("RUKD_AP_EFUSE_VALUE");
        rukdstation::Frame f = efuse(r.payload);
        SCOPED_TRACE(rukdstation::describe(f));
        EXPECT_EQ(r.result, f.result);
        if (r.result == 6) {
            EXPECT_EQ(r.answer, text(f.data));
        } else if (!r.answer.empty()) {
            // Error texts are sent with their closing zero, which the comparison adds. An empty
            // answer means the text is not checked.
            EXPECT_EQ(r.answer + std::string(1, '\0'), text(f.data));
        }
        // Checked for every row, so the rows without blows also prove that verifying, refusing and
        // failing leave the fuses untouched.
        EXPECT_EQ(r.blows, s->blows());
    }
}

TEST_F(Efuse, NoNode) {
    devio::unregisterDevice("/dev/sec");
    rukdstation::Frame f = efuse({0});
    EXPECT_EQ(0x87, f.result);
    // The text is the same as for a failing read of an existing device: the caller cannot tell the
    // two apart.
    EXPECT_EQ(std::string("verify_efuse failed: status = 2 , ret_val = 0; Failed to read fuse word 4") +
                  std::string(1, '\0'),
              text(f.data));
    uint8_t uid[16];
    EXPECT_EQ(0, sec_read_processor_uid(uid, sizeof uid));
}

// Served as its own process would serve it: the open reply's argument sizes carry the whole UID
// and the {index, value} pair through the socket; the state file keeps the words.
TEST_F(Efuse, RemoteDeviceAndStateFile) {
    // The local device has to leave the path first, so that the calls below travel through the
    // socket.
    devio::unregisterDevice("/dev/sec");
    mkdirs("/dev");
    std::string state = root + "/sec.state";
    // A leftover state file would bring its own words along.
    unlink(state.c_str());
    {
        auto s = std::make_shared<rukdsim::SecSim>();
        bool handled = false;
        std::string err;
        // word=4:0x2000 sets bit 13 alone, which is why the state below is 1. handled reports that
        // the line was meant for this device.
        ASSERT_TRUE(s->apply("sec state=" + state + " uid=00112233445566778899aabbccddeeff word=4:0x2000",
                             &handled, &err))
            << err;
        ASSERT_TRUE(handled);
        ASSERT_EQ(0, devio::serveRemote("/dev/sec", s));
        uint8_t uid[16] = {0};
        ASSERT_EQ(1, sec_read_processor_uid(uid, sizeof uid));
        // Byte 15 is the last one, so a reply cut short on its way would show here even if the
        // call reported success.
        EXPECT_EQ(0xff, uid[15]);
        EXPECT_EQ(0x88, uid[8]);
        EXPECT_EQ(1, sec_get_security_state());
        EXPECT_EQ(1, sec_blow_fuse_field(111, 0x2a));
        // RD_ID type 4 reads the UID through the same layer.
        rukdstation::Frame f = run(TC_RD_ID_handler_main, 0x0025, {0, 4});
        // The first data byte, 0x10, is the length of the UID: 1 + 16 = 17 bytes.
        EXPECT_EQ("flags=0x82 seq=7 op=0x0025 result=0x06 len=17 data=1000112233445566778899aabbccddeeff",
                  rukdstation::describe(f));
        devio::stopRemote("/dev/sec");
    }
    // A new object that has seen neither the configuration line nor the blow, so both words must
    // come from the file: word 4 from the line, word 5 from blowing field 111.
    auto again = std::make_shared<rukdsim::SecSim>();
    again->setStateFile(state);
    EXPECT_EQ(0x2000u, again->word(4));
    EXPECT_EQ(0x2au, again->word(5));
}

}  // namespace
