// Element backup and restore, element read and store, and YEB over the device root, with the
// modem simulator's NV store and YEB status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "handler_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Multi-byte request fields and replies go high byte first, so u16(0x275E) gives 27 5E. The modem
// frames checked below carry the item number low byte first instead, so these helpers do not fit
// them.
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Names in requests end with a zero byte, and this helper adds it.
Bytes str(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// Going through c_str() cuts the text at its first zero byte, so a terminator in the reply does
// not disturb the comparisons.
std::string txt(const rukdstation::Frame& f) { return text(f.data).c_str(); }
// Returns what the command printed and ignores its exit status. An empty result covers both a
// failed popen and a missing python3, and callers take it as a reason to skip the check.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Requests go straight into the handler mains through run(), with files under the private root and
// the simulator at the diag device. Tests read the reply frame, then look at the files, properties
// or modem commands it should have left behind.
class Element : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // ReadAndStore expects this group on the file it stores. TearDown unsets it again so that
        // it does not reach other tests in the process.
        setenv("RUKD_ELEMENT_GID", "4321", 1);
        // Tests rely on absent files: ReadAndStore reads a missing element as zeros and stores
        // into a file that is not there yet.
        ASSERT_EQ(0, system(("rm -rf '" + root + "/vrx' '" + root + "/data'").c_str()));
        mkdirs("/data/local/k7q");
        mkdirs("/vrx/public/hiddenmenu/data");
        ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
        // The backup header carries this string, so the expected bytes in BackupAndRestore change
        // with it.
        property_set("ro.build.description", "demo-user 1.0 REL");
    }
    // Undoes SetUp in reverse: the simulator stops before the base class takes down the
    // environment it was started in.
    void TearDown() override {
        modem.stop();
        unsetenv("RUKD_ELEMENT_GID");
        HandlerTest::TearDown();
    }
    rukdstation::Frame udd(const Bytes& p) { return run(TC_UDD_handler_main, 0x008c, p); }
    rukdstation::Frame rdelem(const Bytes& p) { return run(TC_RDELEM_handler_main, 0x0020, p); }
    rukdstation::Frame stelem(const Bytes& p) { return run(TC_STELEM_handler_main, 0x002f, p); }
    rukdstation::Frame yeb(uint8_t a) { return run(TC_YEB_handler_main, 0x0d07, {a}); }
    rukdsim::ModemSim modem;
};

TEST_F(Element, BackupAndRestore) {
    // The element list, then with the calibrated imager.
    auto f = udd({0});
    ASSERT_EQ(6, f.result);
    // The count comes first, then the ids. With the imager property set, the count becomes 5 and
    // 0x5000 joins at the end.
    EXPECT_EQ(cat({u32(4), u32(0x4000), u32(0x4001), u32(0x4002), u32(0x6000)}), f.data);
    property_set("ro.hlv.hw.calibratedImager", "1");
    f = udd({0});
    EXPECT_EQ(cat({u32(5), u32(0x4000), u32(0x4001), u32(0x4002), u32(0x6000), u32(0x5000)}), f.data);

    writeFile("/vrx/wifi/nvs_map.bin", "wifi-calibration");
    // 70000 bytes do not fit a 16-bit size, so this element exercises the wider size field of the
    // backup entry.
    writeFile("/vrx/camera/module1/cameracal.bin", std::string(70000, 'c'));
    // Mode 2 takes a count, that many ids and a file name. The bare name lands in /data/local/k7q,
    // where the file is read back below.
    f = udd(cat({{2}, u32(2), u32(0x6000), u32(0x5000), str("backup.bin")}));
    ASSERT_EQ(6, f.result) << txt(f);
    EXPECT_EQ(cat({u32(2), u32(0x6000), u32(0x5000), u32(0), u32(0)}), f.data);
    std::string file = readFile("/data/local/k7q/backup.bin");
    // The explicit lengths keep the zero bytes that a plain literal would end at. After the header
    // come the element count 2, then id 0x6000, size 0x10 for the 16 characters of
    // "wifi-calibration", and the data.
    std::string head = std::string("RUKD Restore") + '\0' + std::string("\0\0\0\1", 4) + "demo-user 1.0 REL" + '\0' +
                       std::string("\0\0\0\2", 4) + std::string("\0\0\x60\0", 4) + std::string("\0\0\0\x10", 4) +
                       "wifi-calibration";
    EXPECT_EQ(head, file.substr(0, head.size()));
    std::string host = root + "/data/local/k7q/backup.bin";
    // The last four bytes hold the CRC-32 of all bytes before them, high byte first. This also
    // covers the second element, which the comparison of the head leaves out.
    std::string check = shell("python3 -c \"import zlib;d=open('" + host +
                              "','rb').read();print(zlib.crc32(d[:-4])==int.from_bytes(d[-4:],'big'))\"");
    if (!check.empty()) {
        EXPECT_EQ("True\n", check);
    }

    // A flipped byte: the CRC fails and the file stays.
    std::string flipped = file;
    // Index 20 lies in the build description, which starts at 13 + 4 = 17, so 'o' becomes 'n'. No
    // length or count changes, which leaves the CRC to notice it.
    flipped[20] ^= 1;
    writeFile("/data/local/k7q/flipped.bin", flipped);
    f = udd(cat({{3}, str("flipped.bin")}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0u, txt(f).find("CRC mismatch, calculated = 0x"));
    EXPECT_EQ(flipped, readFile("/data/local/k7q/flipped.bin"));

    // The file must differ from the backup, or the later comparison would pass without a restore.
    writeFile("/vrx/wifi/nvs_map.bin", "changed");
    f = udd(cat({{3}, str("/data/local/k7q/backup.bin")}));
    ASSERT_EQ(6, f.result) << txt(f);
    // The first group lists the two restored ids. The second has the other three of the five
    // listed elements, which the backup does not hold. Two empty groups follow.
    EXPECT_EQ(cat({u32(2), u32(0x6000), u32(0x5000), u32(3), u32(0x4000), u32(0x4001), u32(0x4002), u32(0), u32(0)}),
              f.data);
    EXPECT_EQ("wifi-calibration", readFile("/vrx/wifi/nvs_map.bin"));
    struct stat st;
    // A successful restore removes the backup file, unlike the failed one above.
    EXPECT_NE(0, stat(host.c_str(), &st));

    // Backup of all stops at the first battery element; a place outside the FSAC directories
    // is refused.
    f = udd(cat({{1}, str("all.bin")}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0u, txt(f).find("Failed to read element id 0x4000, err = 0, status = 1, size = 0; BATT read failed"));
    f = udd(cat({{1}, str("/etc/all.bin")}));
    EXPECT_EQ("Failed to open file /etc/all.bin, errno = 13 (Permission denied)", txt(f));
    f = udd(cat({{2}, u32(0), str("x.bin")}));
    EXPECT_EQ("Invalid number of ids = 0", txt(f));
    f = udd(cat({{2}, u32(1), u32(0x4000), str("x.bin")}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0x85, udd({9}).result);
    // An entry whose size runs into the CRC.
    std::string bad = head.substr(0, head.size() - 16 - 4) + std::string("\0\0\x7f\xff", 4) + "wifi";
    uint32_t crc = 0;
    // The CRC has to be right here, or the restore would stop at the mismatch and never reach the
    // bad size. The bytes travel as hex because they contain zeros.
    std::string crcText = shell("python3 -c \"import zlib,sys;sys.stdout.write(str(zlib.crc32(bytes.fromhex('" +
                                rukdsim::toHex(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()) + "'))))\"");
    if (!crcText.empty()) {
        crc = static_cast<uint32_t>(std::stoul(crcText));
        bad += std::string({char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)});
        writeFile("/data/local/k7q/bad.bin", bad);
        f = udd(cat({{3}, str("bad.bin")}));
        EXPECT_EQ(0x87, f.result);
        EXPECT_EQ(0u, txt(f).find("Failed to read 32767 bytes")) << txt(f);
    }
}

TEST_F(Element, ReadAndStore) {
    writeFile("/vrx/public/hiddenmenu/life_timer", "ABCDEFGH");
    // The fields are item, a number that picks the file within it, offset and length. Length 0
    // asks for the whole element and is accepted with offset 0, where the 8 file bytes follow a
    // zero byte. Offset 6 with length 3 ends at 9, past those 8.
    auto f = rdelem(cat({u16(0x275E), u16(2), u16(4), u16(0)}));
    EXPECT_EQ(0x85, f.result);
    EXPECT_EQ("Can't use length 0 with non-0 offset", txt(f));
    f = rdelem(cat({u16(0x275E), u16(2), u16(0), u16(0)}));
    EXPECT_EQ(cat({{0}, Bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'})}), f.data);
    f = rdelem(cat({u16(0x275E), u16(2), u16(6), u16(3)}));
    EXPECT_EQ("Offset/length too big", txt(f));
    f = rdelem(cat({u16(0x275E), u16(3), u16(0), u16(2)}));
    EXPECT_EQ(Bytes({0, 0, 0}), f.data);  // missing file: zeros

    f = stelem(cat({u16(0x2097), u16(1), u16(0), u16(1), {0x5A}}));
    ASSERT_EQ(6, f.result) << txt(f);
    EXPECT_EQ(Bytes{0}, f.data);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/vrx/public/hiddenmenu/data/akey").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(4321u, st.st_gid);
    EXPECT_EQ("Z", readFile("/vrx/public/hiddenmenu/data/akey"));
    // The file does not exist yet, so the store creates it with four bytes: the 7 goes to offset 2
    // and zeros fill the rest. Its mode is 0640, while akey above gets 0644.
    f = stelem(cat({u16(0x275E), u16(1), u16(2), u16(1), {7}}));
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(std::string("\0\0\x07\0", 4), readFile("/vrx/public/hiddenmenu/life_calls"));
    ASSERT_EQ(0, stat((root + "/vrx/public/hiddenmenu/life_calls").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // Unlike a read, a store refuses length 0. A length of 2 with one byte of data is refused too,
    // with another result.
    EXPECT_EQ("Can't use length 0", txt(stelem(cat({u16(0x275E), u16(1), u16(0), u16(0)}))));
    EXPECT_EQ(0x80, stelem(cat({u16(0x275E), u16(1), u16(0), u16(2), {1}})).result);

    // The hidden-menu property.
    EXPECT_EQ(Bytes({0, 0}), rdelem(cat({u16(0x2099), u16(1), u16(0), u16(0)})).data);
    // The byte 3 is kept as the text "3" in the property and comes back as a byte.
    EXPECT_EQ(6, stelem(cat({u16(0x2099), u16(1), u16(0), u16(1), {3}})).result);
    EXPECT_EQ("3", prop("persist.rukd.hm.info"));
    EXPECT_EQ(Bytes({0, 3}), rdelem(cat({u16(0x2099), u16(1), u16(0), u16(0)})).data);

    // NV items: a never-programmed item counts as zeros, the write lands in the store.
    modem.setNv(0x1234, rukdsim::NvItem{{}, 5});
    f = rdelem(cat({u16(0x1234), u16(0), u16(0), u16(4)}));
    EXPECT_EQ("Item never programmed", txt(f));
    f = stelem(cat({u16(0x1234), u16(0), u16(10), u16(3), {1, 2, 3}}));
    ASSERT_EQ(6, f.result) << txt(f);
    // Reads offsets 9 to 13 around the three stored bytes: after the leading zero byte come 0,
    // then 1 2 3, then 0.
    f = rdelem(cat({u16(0x1234), u16(0), u16(9), u16(5)}));
    EXPECT_EQ(Bytes({0, 0, 1, 2, 3, 0}), f.data);
    f = rdelem(cat({u16(0x1234), u16(0), u16(0), u16(0)}));
    // One leading byte plus the 128 bytes of the whole item. Hence 100 + 40 and 127 + 2 below are
    // both out of range, with different texts for read and store.
    EXPECT_EQ(129u, f.data.size());
    auto cmds = modem.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(Bytes({0x26, 0x34, 0x12, 0, 0, 0, 0, 0x80, 0}), cmds.back());
    f = rdelem(cat({u16(0x1234), u16(0), u16(100), u16(40)}));
    EXPECT_EQ("Offset+length too big", txt(f));
    f = stelem(cat({u16(0x1234), u16(0), u16(127), u16(2), {1, 2}}));
    EXPECT_EQ("offset+length out of range", txt(f));
    // An item the modem never programmed, then a reply that is not an NV reply.
    f = rdelem(cat({u16(0x4321), u16(3), u16(0), u16(1)}));
    EXPECT_EQ("Item never programmed", txt(f));
    // The 3 of the request goes out as 2, while the 0 in the earlier frame stayed 0.
    EXPECT_EQ(Bytes({0x26, 0x21, 0x43, 2, 0, 0, 0, 0x80, 0}), modem.commands().back());
    ASSERT_TRUE(modem.addScriptLine("frame 2621430000"));
    f = rdelem(cat({u16(0x4321), u16(3), u16(0), u16(1)}));
    EXPECT_EQ("Read Invalid data", txt(f));
}

TEST_F(Element, YebSaveCopiesTheWindow) {
    const off_t at = 0xF500000, size = 0x40000;
    std::string ram = root + "/dev/hlv_yeb_ram", part = root + "/dev/block/platform/msm_sdcc.1/by-name/yeb";
    mkdirs("/dev/block/platform/msm_sdcc.1/by-name");
    int fd = open(ram.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, at + size));  // sparse below the window
    std::string pattern;
    // The shift adds 1 for each 512-byte block, so a copy that is off by one block differs: block
    // 0 starts with 0 and block 1 with 1.
    for (off_t i = 0; i < size; ++i) pattern += static_cast<char>(i * 7 + (i >> 9));
    ASSERT_EQ(size, pwrite(fd, pattern.data(), size, at));
    close(fd);
    // The partition starts as zeros, so the comparison can pass only if the window was really
    // copied.
    writeFile("/dev/block/platform/msm_sdcc.1/by-name/yeb", std::string(size, '\0'));

    auto f = yeb(0);
    ASSERT_EQ(6, f.result) << txt(f);
    EXPECT_EQ(u32(0), f.data);
    // cmp skips the offset in the RAM file and nothing in the partition, then compares size bytes.
    // It exits with 0 when they are equal.
    EXPECT_EQ(0, system(("cmp -s -i " + std::to_string(at) + ":0 -n " + std::to_string(size) + " " + ram + " " + part)
                            .c_str()));
    EXPECT_EQ(Bytes({0x4B, 0x0B, 0x00, 0x80, 0x40, 0x80, 0x01, 0, 0, 0, 0}), modem.commands().back());

    EXPECT_EQ(u32(0x38646E68), yeb(3).data);
    EXPECT_EQ(u16(0), yeb(2).data);
    EXPECT_EQ(u16(0), yeb(4).data);
    // The answers of requests 1, 2 and 3 follow the modem status, and a save now fails with 0xFFFA
    // in its data.
    modem.setYebStatus(1);
    f = yeb(0);
    EXPECT_TRUE(f.flags & TC_RSP_HDR_FLAG_FAIL);
    EXPECT_EQ(u32(0xFFFA), f.data);
    EXPECT_EQ(u32(0), yeb(3).data);
    EXPECT_EQ(u16(0xFFFF), yeb(2).data);
    EXPECT_EQ(u32(1), yeb(1).data);
    // Status 0 again, so the next failure comes from the removed partition and shows its own code,
    // 0xFFFB.
    modem.setYebStatus(0);
    unlink(part.c_str());
    f = yeb(0);
    EXPECT_EQ(u32(0xFFFB), f.data);
    EXPECT_EQ("Unknown yeb req  5=", txt(yeb(5)));
}

}  // namespace
