// VERSION against fixture bootinfo and cpuinfo files, the property store and the modem
// simulator's NV store.
#include <cstring>
#include <random>

#include "drivers/tc_version_drv.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends VERSION requests to the handler and compares the reply's result byte and data with what
// the fixtures hold. SetUp lays down bootinfo and cpuinfo, names a property store and starts the
// modem simulator; a test then changes one of these sources and asks again, so the same request
// can be seen to fail and to succeed. Result 6 comes with data, 0x87 with error text, and 0x80
// answers a payload of the wrong length. Two tests skip the handler and call the driver's token
// search directly.
class Version : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // ro. properties are set once: every test has a store of its own.
        setenv("TANSY_PROPERTY_FILE", (root + "/props-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(), 1);
        // The X_TXB_VERSION line holds the key past its start; a substring search that kept the
        // last hit would return 0x9999.
        writeFile("/proc/bootinfo", "TXB_VERSION : 0x1A2B\nHW_REV : 0x8300\nX_TXB_VERSION : 0x9999\n");
        writeFile("/proc/cpuinfo",
                  "Processor\t: ARMv7\nHardware\t: Qualcomm MSM8974\nRevision\t: 82b0\nRadio\t: 3\n");
        ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
        char sink[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_VERSION_get_error_string(sizeof sink, sink);
    }
    void TearDown() override {
        modem.stop();
        HandlerTest::TearDown();
    }
    // The type travels high byte first: 0x1204 becomes the payload 0x12, 0x04.
    rukdstation::Frame version(uint16_t type) {
        return run(TC_VERSION_handler_main, 0x0039, {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
    }
    void setModemString(const std::string& s) {
        rukdsim::NvItem it;
        it.data.assign(s.begin(), s.end());
        modem.setNv(TC_VERSION_NV_ITEM, it);
    }
    rukdsim::ModemSim modem;
};

// Statuses seen here: 0 for a value found, 2 for a value that does not fit the buffer, 3 for a
// file that is missing, 5 for a key that is absent.
TEST_F(Version, TokenSearch) {
    char out[16];
    EXPECT_EQ(0, tc_cmn_drv_version_find_token("/proc/bootinfo", "TXB_VERSION", out, sizeof out));
    EXPECT_STREQ("0x1A2B", out);  // the key at line start only, not X_TXB_VERSION
    EXPECT_EQ(0, tc_cmn_drv_version_find_token("/proc/cpuinfo", "Hardware", out, sizeof out));
    EXPECT_STREQ("MSM8974", out);  // the last token
    EXPECT_EQ(5, tc_cmn_drv_version_find_token("/proc/cpuinfo", "Device", out, sizeof out));
    EXPECT_EQ(3, tc_cmn_drv_version_find_token("/proc/nothing", "Device", out, sizeof out));
    writeFile("/proc/bootinfo", "HW_REV : 0x123456789\nHW_REV : 0x12\n");
    EXPECT_EQ(0, tc_cmn_drv_version_find_token("/proc/bootinfo", "HW_REV", out, 6));
    EXPECT_STREQ("0x12", out);  // a too-long token, then a line that fits
    // The size counts the NUL: 0x12 takes four characters plus one, so 5 bytes suffice, while with
    // 4 neither line fits and the status is 2.
    EXPECT_EQ(0, tc_cmn_drv_version_find_token("/proc/bootinfo", "HW_REV", out, 5));
    EXPECT_EQ(2, tc_cmn_drv_version_find_token("/proc/bootinfo", "HW_REV", out, 4));
    // Colons and blanks yield no token of their own, so the first line's only token is the key. It
    // counts as found, and the 0x7 on the next line is not reached.
    writeFile("/proc/bootinfo", "HW_REV ::  \nHW_REV:0x7\n");
    EXPECT_EQ(0, tc_cmn_drv_version_find_token("/proc/bootinfo", "HW_REV", out, sizeof out));
    EXPECT_STREQ("HW_REV", out);  // the key is a token too
}

// Random files and keys: a found value fits, holds no separator and is the last token of a line
// that begins with the key.
TEST_F(Version, TokenSearchOnRandomFiles) {
    // A fixed seed repeats the same 500 files on each run, so a failure can be reproduced.
    std::mt19937 rng(1138);
    const char alphabet[] = "AB: \n\t0x1";
    char sink[TC_RSP_ERROR_MAX];
    for (int i = 0; i < 500; ++i) {
        TC_CMN_DRV_VERSION_get_error_string(sizeof sink, sink);
        std::string content;
        size_t n = rng() % 300;
        for (size_t k = 0; k < n; ++k) content += alphabet[rng() % (sizeof alphabet - 1)];
        writeFile("/proc/bootinfo", content);
        std::string key(1 + rng() % 3, 'A');
        if (rng() % 2) key[0] = 'B';
        uint32_t size = 1 + rng() % 12;
        char out[16];
        // With non-zero filler, a missing terminator makes strnlen run on to 16, and the length
        // check below fails because size is at most 12.
        memset(out, 0x55, sizeof out);
        int r = tc_cmn_drv_version_find_token("/proc/bootinfo", key.c_str(), out, size);
        ASSERT_TRUE(r == 0 || r == 2 || r == 5) << r;
        if (r != 0) continue;
        size_t len = strnlen(out, sizeof out);
        ASSERT_LT(len, size);
        std::string v(out, len);
        EXPECT_EQ(std::string::npos, v.find_first_of(" :\n"));
        EXPECT_NE(std::string::npos, content.find(v));
    }
    TC_CMN_DRV_VERSION_get_error_string(sizeof sink, sink);
}

TEST_F(Version, FileItems) {
    rukdstation::Frame f = version(0x1200);
    EXPECT_EQ(6, f.result);
    // Both bootinfo items are two bare bytes, high byte first, whereas 0x1202 and 0x1203 put a
    // count before their data and 0x1204 is one bare byte.
    EXPECT_EQ((Bytes{0x1a, 0x2b}), f.data);
    EXPECT_EQ((Bytes{0x83, 0x00}), version(0x1201).data);
    EXPECT_EQ((Bytes{7, 'M', 'S', 'M', '8', '9', '7', '4'}), version(0x1202).data);  // no Device: Hardware
    EXPECT_EQ((Bytes{2, 0x82, 0xb0}), version(0x1203).data);
    EXPECT_EQ((Bytes{3}), version(0x1204).data);
    // Device now wins over Hardware, and with no Radio line the 0x1204 request must fail with the
    // search's status 5.
    writeFile("/proc/cpuinfo", "Device : phone-x\nHardware : MSM\nRevision : 0x1fffe\n");
    EXPECT_EQ((Bytes{7, 'p', 'h', 'o', 'n', 'e', '-', 'x'}), version(0x1202).data);
    EXPECT_EQ((Bytes{2, 0xff, 0xfe}), version(0x1203).data);  // cut to 16 bits
    f = version(0x1204);
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed Status = 5", text(f.data).substr(0, 17));
    writeFile("/proc/bootinfo", "HW_REV : 0x8300\n");
    f = version(0x1200);
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed Status = 5", text(f.data).substr(0, 17));
    unlink((root + "/proc/bootinfo").c_str());
    f = version(0x1201);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed opening version file; Failed to open \"/proc/bootinfo\""))
        << text(f.data);
}

TEST_F(Version, PropertyItemsAndUnsupported) {
    rukdstation::Frame f = version(0x0003);
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to get result, error = 3", text(f.data).substr(0, 31));
    f = version(0x1005);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(Bytes{1}, f.data);
    f = version(0x0011);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed Status = 1; Failed to get the Halv SW version!")) << text(f.data);
    // The request that just failed succeeds once the property exists, so its value is looked up
    // per request; 14 is the length of the string.
    ASSERT_EQ(0, property_set("ro.build.id", "KXB21.14-L1.40"));
    EXPECT_EQ((Bytes{14, 'K', 'X', 'B', '2', '1', '.', '1', '4', '-', 'L', '1', '.', '4', '0'}), version(0x0011).data);
    ASSERT_EQ(0, property_set("ro.carrier", "retbr"));
    EXPECT_EQ((Bytes{5, 'r', 'e', 't', 'b', 'r'}), version(0x1205).data);
    // Not in the table: the modem's engine, which this platform does not have.
    f = version(0x0002);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed Status = 1; BP rukd failed, rsp code = 0x")) << text(f.data);
    EXPECT_EQ(0x80, run(TC_VERSION_handler_main, 0x0039, {0x12}).result);
}

TEST_F(Version, ReleaseLabelInNormalBootMode) {
    rukdstation::Frame f = version(0xFFFF);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to get AP release version!"));
    ASSERT_EQ(0, property_set("ro.build.description", "phone-user 5.1 LPB23"));
    ASSERT_EQ(0, property_set("ro.bootmode", "normal"));
    f = version(0xFFFF);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ("\x14phone-user 5.1 LPB23", text(f.data));
    // In normal mode the label is the description alone, 20 characters or 0x14, and the modem is
    // not asked.
    EXPECT_EQ(0, modem.nvReads(TC_VERSION_NV_ITEM));
    // The platform version of a modem whose item was never programmed: status 5 and zero data.
    f = version(0x0001);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{4, 0, 0, 0, 0}), f.data);
}

TEST_F(Version, ReleaseLabelAndPlatformFromTheModem) {
    ASSERT_EQ(0, property_set("ro.build.description", "phone-user"));
    ASSERT_EQ(0, property_set("ro.bootmode", "factory"));
    setModemString("M8974_1234");
    rukdstation::Frame f = version(0xFFFF);
    EXPECT_EQ(6, f.result);
    // In factory mode the modem's ten characters follow the ten of the description, giving the
    // count 0x14.
    EXPECT_EQ("\x14phone-userM8974_1234", text(f.data));
    f = version(0x0001);
    EXPECT_EQ(6, f.result);
    // The last two bytes are the characters at offsets 2 and 3 of M8974_1234.
    EXPECT_EQ((Bytes{4, 0, 0, '9', '7'}), f.data);
    // 40 bytes without a NUL: the string ends there, not in the bytes after it.
    setModemString(std::string(40, 'A') + "TAIL");
    f = version(0xFFFF);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(std::string("\x32phone-user") + std::string(40, 'A'), text(f.data));
    // A short reply is a failure.
    modem.stop();
    rukdsim::ModemSim shortModem;
    ASSERT_EQ(0, shortModem.start(root + "/dev/ttydiag1"));
    shortModem.push(rukdsim::ModemAnswer{rukdsim::ModemAnswer::FRAME, rukdsim::fromHex("26f80a414243")});
    f = version(0x0001);
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed Status = 1; Modem version reply too short")) << text(f.data);
    // Each push supplies one answer, so the second request needs its own.
    shortModem.push(rukdsim::ModemAnswer{rukdsim::ModemAnswer::FRAME, rukdsim::fromHex("26f80a414243")});
    EXPECT_EQ(0x87, version(0xFFFF).result);
    shortModem.stop();
}

}  // namespace
