// VRX against a fixture "/vrx/factory" under the device root.
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/tc_vrx_drv.h"
#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the VRX handler on a directory tree under root, checking replies and the files left on
// disk. The first payload byte selects the action: 0 checks access to /vrx, 1 to 5 are refused
// with a fixed text, and 0x80 reads or writes a device info file chosen by the second byte. Reads
// answer with a two-byte length before the data, and later steps of a test rely on what earlier
// writes left behind.
class Vrx : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        mkdirs("/vrx/factory");
        char sink[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_VRX_get_error_string(sizeof sink, sink);
    }
    rukdstation::Frame vrx(const Bytes& p) { return run(TC_VRX_handler_main, 0x009d, p); }
    // The length goes out in two bytes, high first: 8193 bytes of data give 0x20, 0x01.
    static Bytes writeReq(uint8_t type, const Bytes& data) {
        Bytes p{0x80, type, 1, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
};

TEST_F(Vrx, MountAndTheUnsupportedActions) {
    EXPECT_EQ(6, vrx({0}).result);
    struct {
        uint8_t action;
        const char* text;
    } cases[] = {{1, "Failed to unmount VRX, err = 3, status = 0; Not support Unmount"},
                 {2, "Failed to mount VRX, err = 3, status = 0; Not support Mount VRX RDONLY"},
                 {3, "Failed to force update VRX, err = 3, status = 0; Not support Force Update"},
                 {4, "Failed to force VRX restore, err = 3, status = 0; Not support Restore"},
                 {5, "Failed to repair VRX, err = 3, status = 0; Not support Clean Corruptions"}};
    for (auto& c : cases) {
        rukdstation::Frame f = vrx({c.action});
        EXPECT_EQ(0x87, f.result) << int(c.action);
        // The reply carries the closing NUL of the error text, so the comparison adds one.
        EXPECT_EQ(std::string(c.text) + std::string(1, '\0'), text(f.data));
    }
    EXPECT_EQ(0x85, vrx({6}).result);
    EXPECT_EQ(0x80, vrx({}).result);
    ASSERT_EQ(0, system(("rm -rf '" + root + "/vrx'").c_str()));
    rukdstation::Frame f = vrx({0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to access /vrx: errno 2")) << text(f.data);
}

TEST_F(Vrx, DeviceInfoWriteThenRead) {
    EXPECT_EQ(6, vrx(writeReq(0, {'X', 'T', '1', '0', '0'})).result);
    EXPECT_EQ("XT100", readFile("/vrx/factory/model_num"));
    rukdstation::Frame f = vrx({0x80, 0, 0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0, 5, 'X', 'T', '1', '0', '0'}), f.data);
    // A shorter write truncates.
    EXPECT_EQ(6, vrx(writeReq(0, {'Y'})).result);
    EXPECT_EQ((Bytes{0, 1, 'Y'}), vrx({0x80, 0, 0}).data);
    EXPECT_EQ(6, vrx(writeReq(0, {})).result);
    // An empty file reads back like a missing one: length zero and success.
    EXPECT_EQ((Bytes{0, 0}), vrx({0x80, 0, 0}).data);
    // Missing hw_rev: no data, success.
    f = vrx({0x80, 1, 0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0, 0}), f.data);
    // The largest write, and one byte more.
    Bytes big(8192, 'b');
    EXPECT_EQ(6, vrx(writeReq(2, big)).result);
    f = vrx({0x80, 2, 0});
    // 8192 data bytes and the two length bytes.
    ASSERT_EQ(8194u, f.data.size());
    big.push_back('c');
    f = vrx(writeReq(2, big));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos,
              text(f.data).find("Failed to write device info, err = 4, status = 1; Data length 0x2001 > 0x2000 B "
                                "maximum allowed for write"))
        << text(f.data);
    // The length is refused before the file is truncated, so the earlier 8192 bytes survive.
    EXPECT_EQ(std::string(8192, 'b'), readFile("/vrx/factory/carrier_sn"));

    EXPECT_EQ(0x85, vrx({0x80, 4, 0}).result);
    EXPECT_EQ(0x85, vrx({0x80, 0, 2}).result);
    EXPECT_EQ(0x80, vrx({0x80, 0}).result);
    EXPECT_EQ(0x80, vrx({0x80, 0, 1, 0}).result);
    // The header announces three bytes but two follow.
    EXPECT_EQ(0x80, vrx({0x80, 0, 1, 0, 3, 'a', 'b'}).result);
    // None of the rejected requests touched the file, still empty from the zero-length write.
    EXPECT_EQ("", readFile("/vrx/factory/model_num"));
}

TEST_F(Vrx, InvalidFileNameIsNeverOpened) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // A relative file name would resolve against the working directory, so root is made current
    // and the checks below can see whether a file appeared there.
    ASSERT_EQ(0, chdir(root.c_str()));
    rukdstation::Frame f = vrx({0x80, 3, 0});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((Bytes{0, 0}), f.data);
    f = vrx(writeReq(3, {'z'}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos,
              text(f.data).find("Failed to open device info file Invalid_file_name: errno 2 (No such file or directory)"))
        << text(f.data);
    struct stat st;
    EXPECT_NE(0, stat((root + "/Invalid_file_name").c_str(), &st));
    EXPECT_NE(0, stat((root + "/vrx/factory/Invalid_file_name").c_str(), &st));
    ASSERT_EQ(0, chdir(cwd));
    // Without the factory directory both directions fail.
    ASSERT_EQ(0, system(("rm -rf '" + root + "/vrx/factory'").c_str()));
    // A missing file read as empty above, but a missing directory is an error.
    f = vrx({0x80, 0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed to access /vrx or /vrx/factory: errno 2")) << text(f.data);
}

}  // namespace
