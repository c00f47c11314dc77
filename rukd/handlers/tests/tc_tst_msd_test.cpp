// TST_MSD (0x0c1b) on a fake sysfs tree, a sparse card image over 4 GiB, the volume-daemon
// simulator and the helper simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "drivers/tc_tst_msd_drv.h"
#include "handler_test_util.h"
#include "vold_sim.h"

namespace {

// Cut to 32 bits this is 0x200, exactly where the other pattern lies, so a truncated read returns
// 0x10, 0x11 and so on instead of 0xa0, 0xa1.
const uint64_t kHigh = (1ull << 32) + 0x200;
// Ends 0x1000 past 4 GiB, which leaves the high pattern at 0x200 and the last 8 bytes clear of
// each other.
const uint64_t kImageSize = (1ull << 32) + 0x1000;

// High byte first, as the requests carry their numbers: 5 becomes {0, 5}.
std::vector<uint8_t> be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Appends the highest byte first, with shifts 24, 16, 8 and 0. The counter must be signed, because
// the loop ends when it reaches -8.
void add32(std::vector<uint8_t>* p, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p->push_back(uint8_t(v >> s));
}
// NUL-terminated messages in a row, as the daemon sends them.
std::string msgs(std::initializer_list<const char*> list) {
    // The terminator is added by hand, since building a string from a C string drops it and the
    // parser needs it to find the end of a message.
    std::string out;
    for (const char* m : list) out += std::string(m) + '\0';
    return out;
}
std::string text(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }

// The card image is built once for the suite and just read afterwards. The small sysfs files and
// the fstab are rewritten before each test, so tests may delete or change them freely.
class TstMsd : public HandlerTest {
protected:
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        // The card: distinct bytes at 0x200 and above 4 GiB, so a truncated address shows.
        mkdirs("/dev/block");
        int fd = open((root + TC_TST_MSD_SD_BLOCK).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data, so an image of over 4 GiB takes little disk
        // space. Parts never written read as zeros.
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kImageSize)));
        // The comma joins two pushes in one loop body: low becomes 0x10 to 0x1f and high 0xa0 to
        // 0xaf.
        for (int i = 0; i < 16; ++i) low.push_back(uint8_t(0x10 + i)), high.push_back(uint8_t(0xa0 + i));
        tail.assign(8, 0x5a);
        ASSERT_EQ(16, pwrite(fd, low.data(), 16, 0x200));
        // This offset does not fit in 32 bits, so the test needs a 64-bit off_t.
        ASSERT_EQ(16, pwrite(fd, high.data(), 16, static_cast<off_t>(kHigh)));
        ASSERT_EQ(8, pwrite(fd, tail.data(), 8, static_cast<off_t>(kImageSize - 8)));
        close(fd);
    }
    void SetUp() override {
        HandlerTest::SetUp();
        // A timeout set in the surrounding environment must not reach the tests; the one that
        // needs a short wait sets its own.
        unsetenv("RUKD_VOLD_TIMEOUT_MS");
        // Three devices are laid out: mmcblk1 is device 0 (the card), the ram files are device 1
        // and mmcblk0 is device 5. The serials differ, so an answer taken from the wrong directory
        // is noticed.
        writeFile("/sys/block/mmcblk1/device/serial", "0x1234abcd\n");
        writeFile("/sys/block/mmcblk1/size", "15523840\n");
        writeFile("/sys/block/mmcblk1/device/type", "SD\n");
        writeFile("/sys/class/block/mmcblk0/device/serial", "0x00c0ffee\n");
        writeFile("/sys/class/block/mmcblk0/size", "30535680\n");
        writeFile("/sys/class/block/mmcblk0/device/type", "MMC\n");
        writeFile("/sys/ram/serial", "77\n");
        writeFile("/sys/ram/size", "0x800\n");
        writeFile("/sys/ram/type", "S4 SDRAM\n");
        writeFile("/sys/class/gpio/gpio171/value", "0\n");
        // The mount point carries the suffix ":auto", which must be stripped before the path is
        // used in volume commands.
        writeFile(TC_VOLD_FSTAB, "# card\ndev_mount sdcard /storage/sdcard1:auto auto /devices/msm_sdcc.3/mmc_host\n");
    }
    void TearDown() override {
        // The daemon's socket lies under the device root, so the simulator is stopped before the
        // base class tears down.
        vold.stop();
        unsetenv("RUKD_VOLD_TIMEOUT_MS");
        HandlerTest::TearDown();
    }
    rukdstation::Frame msd(const std::vector<uint8_t>& payload) { return run(TC_TST_MSD_handler_main, 0x0c1b, payload); }
    // Category 2: two bytes each for category and device, four for the address, two for the count.
    // This form cannot reach beyond 4 GiB.
    std::vector<uint8_t> read32(uint32_t address, uint16_t count, uint16_t device = 0) {
        std::vector<uint8_t> p = be16(2);
        auto d = be16(device);
        p.insert(p.end(), d.begin(), d.end());
        add32(&p, address);
        p.push_back(uint8_t(count >> 8)), p.push_back(uint8_t(count));
        return p;
    }
    // Category 5 has the same layout, except that the address takes eight bytes, upper half first.
    // The device is fixed at 0.
    std::vector<uint8_t> read64(uint64_t address, uint16_t count) {
        std::vector<uint8_t> p = be16(5);
        p.push_back(0), p.push_back(0);
        add32(&p, uint32_t(address >> 32));
        add32(&p, uint32_t(address));
        p.push_back(uint8_t(count >> 8)), p.push_back(uint8_t(count));
        return p;
    }
    // The script is loaded before the daemon starts, so no command can arrive ahead of its answer.
    // A failed assertion here leaves just this helper, not the calling test.
    void startVold(std::initializer_list<const char*> lines) {
        for (const char* l : lines) ASSERT_TRUE(vold.addScriptLine(l)) << l;
        ASSERT_EQ(0, vold.start(root + "/dev/socket/vold"));
    }
    static std::vector<uint8_t> low, high, tail;
    // Google Test creates a new fixture object per test, so scripts and recorded commands do not
    // carry over.
    rukdsim::VoldSim vold;
};
std::vector<uint8_t> TstMsd::low, TstMsd::high, TstMsd::tail;

// An answer starts with the number of bytes read, as two bytes, followed by the data. Both widths
// must give this same form.
TEST_F(TstMsd, SdReadsAtBothAddressWidths) {
    auto f = msd(read32(0x200, 16));
    ASSERT_EQ(6, f.result);
    std::vector<uint8_t> want = {0, 16};
    want.insert(want.end(), low.begin(), low.end());
    EXPECT_EQ(want, f.data);

    f = msd(read64(kHigh, 16));
    ASSERT_EQ(6, f.result);
    want = {0, 16};
    want.insert(want.end(), high.begin(), high.end());
    EXPECT_EQ(want, f.data);

    // Over the end: the count actually read; at the very end, none.
    f = msd(read64(kImageSize - 8, 64));
    ASSERT_EQ(6, f.result);
    want = {0, 8};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(want, f.data);
    f = msd(read64(kImageSize, 64));
    ASSERT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0, 0}), f.data);
}

// Codes separate a value that is out of range (0x85) from one that is known but cannot be carried
// out (0x87): file system 3 and format level 2 are invalid, file system 1 and level 0 are merely
// unsupported. The category is printed in hex, so bytes 1, 0 appear as 100.
TEST_F(TstMsd, RequestChecks) {
    struct {
        std::vector<uint8_t> payload;
        uint8_t result;
        const char* text;
    } rows[] = {
        {{0x00}, 0x80, nullptr},
        {{0x00, 0x01}, 0x85, "TST_MSD: Unsupported MSD category,    1"},
        {{0x01, 0x00}, 0x85, "TST_MSD: Unsupported MSD category,  100"},
        {{0x00, 0x04}, 0x85, "TST_MSD: Invalid MSD category,    4"},
        {read32(0x200, 16, 5), 0x85, "TST_MSD: Read is not allowed on eMMC device"},
        {read32(0x200, 16, 1), 0x87, "TST_MSD : Failed read  msd data , driver error = 0, status = 1"},
        {{0x00, 0x02, 0, 0}, 0x80, nullptr},
        {{0x00, 0x06, 0, 0}, 0x80, "Invalid Data Length, expected either 2 or 4 bytes"},
        {{0x00, 0x03, 0}, 0x80, "Invalid Data Length, expected either 2 or 4 bytes"},
        {{0x00, 0x07, 5}, 0x85, "Invalid LPDDR mem type, 5"},
        {{0x00, 0x08, 2}, 0x85, "Invalid EMMC mem type, 2"},
        {{0x00, 0x10, 0, 1, 0, 1}, 0x85, "Invalid device id, 1"},
        {{0x00, 0x10, 0, 0, 3, 1}, 0x85, "Invalid file system type, 3"},
        {{0x00, 0x10, 0, 0, 0, 2}, 0x85, "Invalid format level, 2"},
        {{0x00, 0x10, 0, 0, 1, 1}, 0x87, "File system type 1 is not supported"},
        {{0x00, 0x10, 0, 0, 0, 0}, 0x87, "Format level 0 is not supported"},
        {{0x00, 0x11, 0, 1, 0}, 0x85, "Invalid device id, 1"},
        {{0x00, 0x11, 0, 0, 1}, 0x85, "Invalid mount option, 1"},
        {{0x00, 0x12, 3}, 0x85, "Invalid mem stress test action, 3"},
    };
    for (auto& r : rows) {
        auto f = msd(r.payload);
        EXPECT_EQ(r.result, f.result) << text(f.data);
        if (r.text) {
            EXPECT_NE(std::string::npos, text(f.data).find(r.text)) << text(f.data);
        }
    }
}

// A present device answers ten bytes: presence, kind, capacity in KiB and serial, the last two as
// four bytes each, high byte first. Without a device number, device 0 is meant. For device 5,
// 30535680 sectors halve to 15267840 KiB, which is 0x00e8f800.
TEST_F(TstMsd, DeviceStatusTable) {
    struct {
        std::vector<uint8_t> payload;
        std::vector<uint8_t> data;
    } rows[] = {
        // 15523840 sectors of 512 bytes = 7761920 KiB
        {{0x00, 0x03}, {1, 1, 0x00, 0x76, 0x70, 0x00, 0x12, 0x34, 0xab, 0xcd}},
        {{0x00, 0x03, 0, 0}, {1, 1, 0x00, 0x76, 0x70, 0x00, 0x12, 0x34, 0xab, 0xcd}},
        // 0x800 MiB = 0x200000 KiB; serial read as decimal
        {{0x00, 0x03, 0, 1}, {1, 3, 0x00, 0x20, 0x00, 0x00, 0, 0, 0, 77}},
        // "MMC" is no known kind
        {{0x00, 0x03, 0, 5}, {1, 0, 0x00, 0xe8, 0xf8, 0x00, 0x00, 0xc0, 0xff, 0xee}},
    };
    for (auto& r : rows) {
        auto f = msd(r.payload);
        EXPECT_EQ(6, f.result);
        EXPECT_EQ(r.data, f.data);
    }
    // Capacity beyond 32-bit sector counts (the low 32 bits of KiB are answered).
    writeFile("/sys/block/mmcblk1/size", "4294967296\n");  // 2 TiB
    TC_CMN_DRV_TST_MSD_DEVICE_T rec;
    // Starts at 1, so the 0 checked below must have been written by the driver call.
    int status = 1;
    TC_CMN_DRV_TST_MSD_detect_device_status(0, &rec, &status);
    EXPECT_EQ(0, status);
    // 2^32 sectors of 512 bytes are 2^31 KiB. A sector count held in 32 bits would have wrapped to
    // 0.
    EXPECT_EQ(2ull << 30, rec.capacity);

    // A missing serial file means that no card is present, which is a valid answer: success with a
    // single zero byte.
    unlink((root + "/sys/block/mmcblk1/device/serial").c_str());
    auto f = msd({0x00, 0x03});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0}), f.data);
    // The serial is put back so that the device counts as present again. Then the missing type
    // file is a real error, status 4, and not an absent card.
    writeFile("/sys/block/mmcblk1/device/serial", "0x1");
    unlink((root + "/sys/block/mmcblk1/device/type").c_str());
    f = msd({0x00, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Failed read  msd status , driver error = 0, status = 4"));
    EXPECT_NE(std::string::npos, text(f.data).find("tc_cmn_drv_tst_msd_connect_device_get_type ERROR: open"));
}

// The card-detect pin is inverted: "0" answers 1 for present, "1" answers 0. An unreadable pin is
// reported as a failure, not as an absent card.
TEST_F(TstMsd, PresenceLpddrAndEmmc) {
    EXPECT_EQ((std::vector<uint8_t>{1}), msd({0x00, 0x06}).data);
    writeFile("/sys/class/gpio/gpio171/value", "1\n");
    EXPECT_EQ((std::vector<uint8_t>{0}), msd({0x00, 0x06}).data);
    unlink((root + "/sys/class/gpio/gpio171/value").c_str());
    EXPECT_EQ(0x87, msd({0x00, 0x06}).result);

    writeFile("/sys/ram/mr5", "0x01\n");
    writeFile("/sys/ram/mr8", "ab");  // short: the rest stays zero
    writeFile("/sys/ram/info", "LPDDR2 S4 2048MB 533MHz extra");
    auto f = msd({0x00, 0x07, 0});
    EXPECT_EQ(6, f.result);
    // Register answers are four bytes long, so the newline of the file is cut off.
    EXPECT_EQ("0x01", text(f.data));
    f = msd({0x00, 0x07, 3});
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0, 0}), f.data);
    f = msd({0x00, 0x07, 4});
    // The info text is limited to 22 bytes, which ends it in the middle of "533MHz".
    EXPECT_EQ("LPDDR2 S4 2048MB 533MH", text(f.data));
    f = msd({0x00, 0x07, 1});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Unable to open file for memory 1"));

    writeFile("/sys/class/block/mmcblk0/device/cid", "150100474e443352");
    f = msd({0x00, 0x08, 0});
    ASSERT_EQ(6, f.result);
    // The answer has a fixed size of 32 bytes. The file holds 16 characters, so the other half
    // must be zero.
    std::vector<uint8_t> want(32, 0);
    std::string cid = "150100474e443352";
    std::copy(cid.begin(), cid.end(), want.begin());
    EXPECT_EQ(want, f.data);
    EXPECT_EQ(0x87, msd({0x00, 0x08, 1}).result);
}

// A line counts when it is a dev_mount entry labelled sdcard with "auto" as a token of its own
// after the mount point. A line starting with # and one with 17 in that place give no mount point,
// and the emmc line is passed over for the one below it.
TEST_F(TstMsd, MountPointFromVoldFstab) {
    struct {
        const char* content;
        const char* mount;  // null: none
    } rows[] = {
        {"dev_mount sdcard /storage/sdcard1:auto auto /devices/x\n", "/storage/sdcard1"},
        {"#dev_mount sdcard /storage/sdcard1 auto /d\n", nullptr},
        {"dev_mount sdcard /storage/sdcard1 17 /d\n", nullptr},
        {"dev_mount sdcard /mnt/sdcard:auto 17 /d\n", nullptr},  // "auto" only inside a token
        {"dev_mount emmc /mnt/emmc auto /d\ndev_mount sdcard /mnt/sdcard auto /d\n", "/mnt/sdcard"},
        {"", nullptr},
    };
    for (auto& r : rows) {
        writeFile(TC_VOLD_FSTAB, r.content);
        char buf[64] = "unchanged";
        int got = TC_UTIL_VOLD_get_sdcard_mount_point(buf, sizeof buf);
        EXPECT_EQ(r.mount ? 1 : 0, got) << r.content;
        // The buffer is compared just when a mount point was found.
        if (r.mount) {
            EXPECT_STREQ(r.mount, buf);
        }
    }
    writeFile(TC_VOLD_FSTAB, "dev_mount sdcard /storage/sdcard1 auto /d\n");
    // Eight bytes hold seven characters and the NUL, so the path is cut to "/storag", yet the call
    // still returns 1. Callers must supply a buffer large enough for the whole path.
    char small[8];
    EXPECT_EQ(1, TC_UTIL_VOLD_get_sdcard_mount_point(small, sizeof small));
    EXPECT_STREQ("/storag", small);
    unlink((root + TC_VOLD_FSTAB).c_str());
    EXPECT_EQ(0, TC_UTIL_VOLD_get_sdcard_mount_point(small, sizeof small));
}

// Messages with code 605 are passed over as notices, while 200, 400 and 500 count as answers.
// Parsed messages are removed from the pending text and an unfinished one stays. In the last row
// the third message remains whole: three digits and its NUL make 4 bytes.
TEST_F(TstMsd, VoldAnswerParsing) {
    struct {
        std::string bytes;
        int counted, last;
        size_t left;
    } rows[] = {
        {msgs({"605 Volume sdcard state", "200 0 ok", "200 0 ok"}), 2, 200, 0},
        {msgs({"605 x", "400 bad"}), 1, 400, 0},
        {"20", 0, -1, 2},                          // incomplete: kept for the next read
        {msgs({"ab", "2x0", ""}) + "200", 0, -1, 3},  // no code, no count
        {msgs({"200", "500", "200"}), 2, 500, 4},  // stops after two
    };
    for (auto& r : rows) {
        // The parser consumes its input, so it works on a copy. The -1 stays in place when no
        // answer was counted.
        std::string pending = r.bytes;
        int counted = 0, last = -1;
        EXPECT_EQ(r.counted, TC_UTIL_VOLD_parse_answers(&pending, &counted, &last));
        EXPECT_EQ(r.last, last);
        EXPECT_EQ(r.left, pending.size());
    }
}

// The "|" puts two messages into one answer. The 605 notice comes first and must not be taken for
// the reply to the unmount, or the following 200 would be matched to the wrong command.
TEST_F(TstMsd, RemountThroughVold) {
    startVold({"answer 605 Volume sdcard1 /storage/sdcard1 state changed|200 0 Volume unmounted",
               "answer 200 0 Volume mounted"});
    auto f = msd({0x00, 0x11, 0, 0, 0});
    EXPECT_EQ(6, f.result) << text(f.data);
    EXPECT_TRUE(f.data.empty());
    // Order matters: the forced unmount has to be sent before the mount.
    EXPECT_EQ((std::vector<std::string>{"0 volume unmount /storage/sdcard1 force", "0 volume mount /storage/sdcard1"}),
              vold.commands());
}

// The answers arrive in pieces, so a read can end inside a message and the rest must be joined to
// it. The payload asks for file system 0 at level 1, the combination that gets past the checks.
TEST_F(TstMsd, FormatWithSplitAnswer) {
    startVold({"split 5 605 a|200 0 unmounted", "split 2 200 0 formatted"});
    auto f = msd({0x00, 0x10, 0, 0, 0, 1});
    EXPECT_EQ(6, f.result) << text(f.data);
    EXPECT_EQ((std::vector<std::string>{"0 volume unmount /storage/sdcard1 force", "0 volume format /storage/sdcard1"}),
              vold.commands());
}

TEST_F(TstMsd, VoldFailures) {
    // Keeps the silent row short: the wait for an answer ends after 1.5 seconds instead of the
    // default time.
    setenv("RUKD_VOLD_TIMEOUT_MS", "1500", 1);
    struct {
        std::vector<const char*> script;
        const char* text;
    } rows[] = {
        {{"answer 605 a|200 0 unmounted", "answer 400 0 Volume busy"}, "VOLD returned = 400"},
        {{"answer 200 0 unmounted", "close"}, "VOLD returned = 200"},
        {{"silent", "silent"}, "VOLD returned = -1"},
    };
    // The rows fail differently: a refused mount reports its code 400, a connection closed after
    // the unmount still reports the earlier 200 but as an error, and a silent daemon leaves -1.
    for (auto& r : rows) {
        for (const char* l : r.script) ASSERT_TRUE(vold.addScriptLine(l)) << l;
        ASSERT_EQ(0, vold.start(root + "/dev/socket/vold"));
        auto t0 = std::chrono::steady_clock::now();
        auto f = msd({0x00, 0x11, 0, 0, 0});
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(0x87, f.result);
        EXPECT_NE(std::string::npos, text(f.data).find("Mount MSD returned error, err = 0, status = 6"));
        EXPECT_NE(std::string::npos, text(f.data).find(r.text)) << text(f.data);
        EXPECT_LT(took, std::chrono::seconds(30));  // bounded, not for ever
        // The next row starts the same simulator on the same socket path, so this run has to end
        // first.
        vold.stop();
    }
    // No mount point: nothing is sent.
    unlink((root + TC_VOLD_FSTAB).c_str());
    ASSERT_EQ(0, vold.start(root + "/dev/socket/vold"));
    // The simulator object was already used by the rows above, so its command count is compared
    // with itself and not with zero.
    size_t before = vold.commands().size();
    auto f = msd({0x00, 0x11, 0, 0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Can't find mount point."));
    EXPECT_EQ(before, vold.commands().size());
    // No card serial: status 5 before the daemon is asked.
    unlink((root + "/sys/block/mmcblk1/device/serial").c_str());
    // The fstab is still missing here, so status 5 also shows that the card is checked before the
    // mount point is looked up.
    f = msd({0x00, 0x11, 0, 0, 0});
    EXPECT_NE(std::string::npos, text(f.data).find("status = 5"));
}

// Replies are consumed in order: starting takes two (message 39, then 38 with sub 33), stopping
// one (38 with sub 34), and the two queries one each (message 40). The second byte of a query
// reply comes back inverted: 0001 answers 0 and 0000 answers 1.
TEST_F(TstMsd, MemoryStressThroughHelper) {
    script("reply hex=00");
    script("reply hex=00");
    script("reply hex=00");
    script("reply hex=0001");
    script("reply hex=0000");
    EXPECT_EQ(6, msd({0x00, 0x12, 0}).result);
    EXPECT_EQ(6, msd({0x00, 0x12, 1}).result);
    auto f = msd({0x00, 0x12, 2});
    EXPECT_EQ(6, f.result);
    EXPECT_EQ((std::vector<uint8_t>{0}), f.data);
    f = msd({0x00, 0x12, 2});
    EXPECT_EQ((std::vector<uint8_t>{1}), f.data);
    auto got = help().received();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(39u, got[0].msgId);
    // The name travels in a fixed field of 50 bytes and ends at its NUL, so the size is checked
    // apart from the text.
    ASSERT_EQ(50u, got[0].data.size());
    EXPECT_EQ("memtest_mode", std::string(reinterpret_cast<const char*>(got[0].data.data())));
    EXPECT_EQ(38u, got[1].msgId);
    EXPECT_EQ(33, got[1].data.at(0));
    EXPECT_EQ(38u, got[2].msgId);
    EXPECT_EQ(34, got[2].data.at(0));
    EXPECT_EQ(40u, got[3].msgId);
    EXPECT_TRUE(got[3].data.empty());

    // A nonzero first reply byte makes the start fail, and the message carries status 6.
    script("reply hex=01");
    f = msd({0x00, 0x12, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos, text(f.data).find("Mem stress test failed, err = 0, status = 6"));
}

}  // namespace
