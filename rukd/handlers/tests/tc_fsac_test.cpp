// FSAC against the real file system under a private device root: the path table, the open
// file's read/write/seek, searches against find(1), dumps and checksums against python3.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "drivers/tc_beneath.h"
#include "handler_test_util.h"
#include "handlers/tc_fsac_handler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a payload of the bytes 0 and 1, the operation number high byte first, and the parameters.
// op(12) starts with 0 1 0 12. HandlerChecks shows that a 2 in the second byte is refused.
Bytes op(uint16_t o, const Bytes& params = {}) {
    Bytes b = {0, 1, static_cast<uint8_t>(o >> 8), static_cast<uint8_t>(o)};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Name for the operations that take one byte per character, with its terminating zero.
Bytes name8(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// Widens each byte to a big-endian 16-bit unit and ends with a zero unit, so "a" becomes 0 'a' 0
// 0. This suits ASCII names; a multi-byte UTF-8 character would turn into several units.
Bytes name16(const std::string& s) {
    Bytes b;
    for (unsigned char c : s) b.insert(b.end(), {0, c});
    b.insert(b.end(), {0, 0});
    return b;
}
// Returns the printed output. It is empty when the command could not run, which the checksum test
// uses to skip itself.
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
// Cuts the text at the first zero byte, so the expected strings need no terminator.
std::string txt(const rukdstation::Frame& f) { return text(f.data).c_str(); }
// Several refusals are seen in this header flag with a one-byte code in the data, so tests check
// it apart from the result.
bool failed(const rukdstation::Frame& f) { return (f.flags & TC_RSP_HDR_FLAG_FAIL) != 0; }

// The handler keeps its open file and its search results from one request to the next. A test is
// therefore a sequence of requests whose order matters, such as open, write, seek, read and close.
class Fsac : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // Called on both sides of a test so that a file or search left by an earlier one, perhaps
        // after a failed assertion, does not carry over.
        TC_FSAC_reset();
        // /sdcard has to go as well, since one test creates a link under that name and symlink()
        // fails if the name exists.
        ASSERT_EQ(0, system(("rm -rf '" + root + "/data' '" + root + "/sdcard' '" + root + "/etc'").c_str()));
        mkdirs("/data/local/k7q");
        tc_beneath_force_walk = 0;
    }
    void TearDown() override {
        TC_FSAC_reset();
        // A failed assertion inside the path test can leave the forced walk switched on, so it is
        // cleared here too.
        tc_beneath_force_walk = 0;
        HandlerTest::TearDown();
    }
    rukdstation::Frame fsac(const Bytes& payload) { return run(TC_FSAC_handler_main, 0x004a, payload); }
    // The three 0xff bytes stand where permission digits can be given and select the default mode,
    // 0666.
    rukdstation::Frame open8(const std::string& n) { return fsac(op(0, cat({0, 0xff, 0xff, 0xff}, name8(n)))); }
    rukdstation::Frame read(uint32_t n) { return fsac(op(1, u32(n))); }
    // The byte count goes ahead of the data. The handler compares the two, so a test for a wrong
    // count has to build its payload by hand.
    rukdstation::Frame write(const std::string& s) { return fsac(op(2, cat(u32(s.size()), Bytes(s.begin(), s.end())))); }
};

TEST_F(Fsac, OpenWriteSeekReadClose) {
    auto f = open8("a.txt");
    ASSERT_EQ(6, f.result);
    EXPECT_TRUE(f.data.empty());
    EXPECT_EQ(6, write("abc").result);
    // The seek takes a four-byte offset and an origin byte. Origin 0 counts from the start, and
    // without going back there the read would begin after the "abc" just written.
    EXPECT_EQ(6, fsac(op(3, {0, 0, 0, 0, 0})).result);
    f = read(10);
    EXPECT_EQ(6, f.result);
    EXPECT_EQ(Bytes({'a', 'b', 'c'}), f.data);
    // The end of the file is not a failure: the result stays 6, the flag is clear and the data is
    // the single code 8.
    f = read(10);
    EXPECT_EQ(6, f.result);
    EXPECT_FALSE(failed(f));
    EXPECT_EQ(Bytes{8}, f.data);
    EXPECT_EQ(6, fsac(op(4)).result);
    EXPECT_EQ("abc", readFile("/data/local/k7q/a.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((root + "/data/local/k7q/a.txt").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);  // umask 0
    // Nothing open any more.
    f = read(1);
    EXPECT_TRUE(failed(f));
    EXPECT_EQ(Bytes{1}, f.data);
    f = write("x");
    EXPECT_TRUE(failed(f));
    EXPECT_EQ(Bytes{1}, f.data);
    f = fsac(op(4));
    EXPECT_EQ(Bytes{1}, f.data);

    // The first write truncates an existing file; later ones append at the position.
    writeFile("/data/local/k7q/big", std::string(100, 'x'));
    ASSERT_EQ(6, open8("/data/local/k7q/big").result);
    EXPECT_EQ(6, write("12").result);
    EXPECT_EQ(6, write("34").result);
    EXPECT_EQ(6, fsac(op(4)).result);
    EXPECT_EQ("1234", readFile("/data/local/k7q/big"));
    // After a seek the first write does not truncate.
    ASSERT_EQ(6, open8("/data/local/k7q/big").result);
    // The position is 3, so "Z" replaces the '4'. A truncating write would have lost "123".
    EXPECT_EQ(6, fsac(op(3, {0, 0, 0, 1, 2})).result);  // 1 back from the end
    EXPECT_EQ(6, write("Z").result);
    EXPECT_EQ(6, fsac(op(4)).result);
    EXPECT_EQ("123Z", readFile("/data/local/k7q/big"));

    // Permissions, bad modes, bad lengths, counts.
    ASSERT_EQ(6, fsac(op(0, cat({0, 6, 4, 1}, name8("m.txt")))).result);
    ASSERT_EQ(0, stat((root + "/data/local/k7q/m.txt").c_str(), &st));
    EXPECT_EQ(0641u, st.st_mode & 0777);
    EXPECT_EQ(5, fsac(op(0, cat({0, 6, 0, 1}, name8("n.txt")))).result);
    EXPECT_EQ(0x85, read(0).result);
    ASSERT_EQ(6, open8("c.txt").result);
    // The count says 5 but two bytes follow.
    f = fsac(op(2, cat(u32(5), {'a', 'b'})));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("file write number does not match write request data", txt(f));
    // Origin 3 is one past the values for start, current position and end.
    f = fsac(op(3, {0, 0, 0, 0, 3}));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("lseek parameter error param  = 3", txt(f));
}

TEST_F(Fsac, HandlerChecks) {
    // Requests that are refused before they touch a file, so no setup is needed. The overlong
    // names are 257 characters in both forms: 257 bytes narrow and 514 bytes wide. A null text
    // means that just the result is compared.
    struct Case {
        Bytes payload;
        int result;
        const char* text;
    } cases[] = {
        {{0, 1, 0}, 0x80, nullptr},
        {{0, 2, 0, 0}, 0x05, "Unsupported ap-bp parameter code = 2"},
        {op(9), 0x05, "FSAC invalid parameter"},
        {op(1, {0, 0}), 0x80, "error in file name length or parameter length"},
        {op(0, cat({0, 0xff, 0xff, 0xff}, Bytes(257, 'a'))), 0x80, "error in file name length"},
        {op(18, cat({0, 0xff, 0xff, 0xff}, Bytes(514, 'a'))), 0x80, "error in file name length"},
        {op(18, cat({0, 0xff, 0xff, 0xff}, {0, 'a', 0, 'b'})), 0x87, "file name not null terminated"},
        {op(11, {0, 0, 0}), 0x85, "fsac space not implemented yet"},
        {op(13, cat({0, 255}, name16("abc"))), 0, "error dir/file name"},
        {op(12, cat(u32(0), name8("a"))), 5, "invalid block size"},
        {op(12, cat(u32(0xffffffffu), name8("a"))), 5, "invalid block size"},
        {op(26, cat({2, 0, 0, 0, 0, 0}, name16("a"))), 0x85,
         "chksum_type=2,content=0,max_chksum_len=   0 or not null terminated"},
        {op(5, name8("/etc/passwd")), 0x87, "Access not allowed"},
        {op(14, cat({0, 0xff, 0xff, 0xff}, name8("/etc/x"))), 0x87, "Access not allowed"},
        {op(15, cat(u32(0), name8("/etc/x"))), 0x87, "NO ACCESS ALLOWED"},
    };
    for (const Case& c : cases) {
        auto f = fsac(c.payload);
        // The payload in hex tells which row failed, as the rows have no names.
        EXPECT_EQ(c.result, f.result) << rukdsim::toHex(c.payload.data(), c.payload.size());
        if (c.text) {
            EXPECT_EQ(c.text, txt(f)) << rukdsim::toHex(c.payload.data(), c.payload.size());
        }
    }
    // Kept out of the table because this refusal is checked through the header flag and not
    // through the result.
    auto f = fsac(op(12, cat(u32(4), name8("/etc/hosts"))));
    EXPECT_TRUE(failed(f));
    EXPECT_EQ("ACCESS not allowed pathway =/etc/hosts", txt(f));
}

TEST_F(Fsac, PathsStayBeneathTheirDirectory) {
    writeFile("/etc/hosts", "secret");
    writeFile("/data/local/k7q/inside.txt", "in");
    mkdirs("/data/media/0");
    writeFile("/data/media/0/card.txt", "card");
    // Here the permitted directory is itself a link, and card.txt must open through it in both
    // modes. The refusal of links applies to what lies beneath the directory.
    ASSERT_EQ(0, symlink("data/media/0", (root + "/sdcard").c_str()));
    ASSERT_EQ(0, symlink((root + "/etc/hosts").c_str(), (root + "/data/local/k7q/out-abs").c_str()));
    // Three steps up from k7q reach the private root, so this points to the same file as the
    // absolute link above.
    ASSERT_EQ(0, symlink("../../../etc/hosts", (root + "/data/local/k7q/out-rel").c_str()));
    ASSERT_EQ(0, symlink("inside.txt", (root + "/data/local/k7q/in-link").c_str()));
    // A link to the root as a middle component, for paths that pass through a link and do not end
    // at one.
    ASSERT_EQ(0, symlink(root.c_str(), (root + "/data/local/k7q/rootdir").c_str()));

    struct Case {
        std::string name;
        bool ok;
        std::string content;
    } cases[] = {
        {"/etc/hosts", false, ""},
        {"/data/local/../../etc/hosts", false, ""},
        {"k7q/../x", false, ""},
        {"/data/local/k7q/out-abs", false, ""},
        {"/data/local/k7q/out-rel", false, ""},
        {"/data/local/k7q/rootdir/etc/hosts", false, ""},
        {"inside.txt", true, "in"},
        {"/data/local/k7q/in-link", true, "in"},
        {"/sdcard/card.txt", true, "card"},
    };
    // Pass 0 uses the normal lookup and pass 1 forces the component walk. Both must refuse the
    // same escapes.
    for (int walk = 0; walk < 2; ++walk) {
        tc_beneath_force_walk = walk;
        for (const Case& c : cases) {
            // The walk refuses every link, the kernel only those that leave.
            bool ok = c.ok && !(walk && c.name == "/data/local/k7q/in-link");
            auto f = open8(c.name);
            if (!ok) {
                EXPECT_TRUE(failed(f)) << c.name << " walk " << walk;
                // A refused open is reported by the flag and the code 11, whichever lookup was
                // used.
                EXPECT_EQ(Bytes{11}, f.data) << c.name << " walk " << walk;
                continue;
            }
            ASSERT_EQ(6, f.result) << c.name;
            f = read(100);
            EXPECT_EQ(c.content, std::string(f.data.begin(), f.data.end())) << c.name << " walk " << walk;
            // Closing here lets the next case start with no open file.
            EXPECT_EQ(6, fsac(op(4)).result);
        }
    }
    tc_beneath_force_walk = 0;
    // An open that had followed a link could have changed the target, so its content is checked
    // after both passes.
    EXPECT_EQ("secret", readFile("/etc/hosts"));
    // Delete, dump and checksum through an escaping link fail and leave the target alone.
    EXPECT_EQ(6, fsac(op(5, name8("/data/local/k7q/out-abs"))).result);  // the link itself goes
    EXPECT_EQ("secret", readFile("/etc/hosts"));
    // The absolute link is gone now, so the relative one is used. The same refusal has code 2 from
    // the dump and code 3 from the checksum.
    auto f = fsac(op(12, cat(u32(4), name8("/data/local/k7q/out-rel"))));
    EXPECT_TRUE(failed(f));
    EXPECT_EQ(Bytes{2}, f.data);
    f = fsac(op(26, cat({1, 0, 0, 0, 0, 0}, name16("/data/local/k7q/out-rel"))));
    EXPECT_EQ(Bytes{3}, f.data);
    // Delete may remove a link that is the last component, but it must not pass through one on the
    // way.
    EXPECT_EQ(0x87, fsac(op(5, name8("/data/local/k7q/rootdir/etc/hosts"))).result);
    EXPECT_EQ("secret", readFile("/etc/hosts"));
    // A directory made through a link escape is refused too.
    EXPECT_EQ(0x87, fsac(op(14, cat({0, 0xff, 0xff, 0xff}, name8("/data/local/k7q/rootdir/newdir")))).result);
    struct stat st;
    // The directory would have appeared in the root itself if the link had been followed.
    EXPECT_NE(0, lstat((root + "/newdir").c_str(), &st));
    // A FIFO opens without waiting for a writer.
    ASSERT_EQ(0, mkfifo((root + "/data/local/k7q/fifo").c_str(), 0666));
    EXPECT_EQ(6, open8("fifo").result);
    EXPECT_EQ(6, fsac(op(4)).result);
}

// Runs the narrow and wide forms of the same actions in turn: operation 20 creates the directory,
// 15 and 21 remove directories, and 5 and 19 delete files.
TEST_F(Fsac, DirectoriesAndDelete) {
    auto f = fsac(op(20, cat({0, 7, 5, 5}, name16("/data/local/k7q/sub"))));
    ASSERT_EQ(6, f.result) << txt(f);
    struct stat st;
    ASSERT_EQ(0, stat((root + "/data/local/k7q/sub").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    writeFile("/data/local/k7q/sub/f", "x");
    // The directory still holds a file, so removal must fail. It succeeds after the delete below,
    // and both requests have a trailing slash on the name.
    f = fsac(op(15, cat(u32(0), name8("/data/local/k7q/sub/"))));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(0u, txt(f).find("failed to remove dir errno="));
    EXPECT_EQ(6, fsac(op(19, name16("/data/local/k7q/sub/f"))).result);
    EXPECT_EQ(6, fsac(op(21, cat(u32(0), name16("/data/local/k7q/sub/")))).result);
    EXPECT_NE(0, stat((root + "/data/local/k7q/sub").c_str(), &st));
    f = fsac(op(5, name8("nothing")));
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("delete file failed =No such file or directory", txt(f));
}

TEST_F(Fsac, SearchMatchesFind) {
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.bin"}) writeFile(std::string("/data/local/k7q/") + n, n);
    mkdirs("/data/local/k7q/deep/er");
    writeFile("/data/local/k7q/deep/er/z.txt", "zz");
    // A mode unlike that of the other files shows whether the permissions are really reported per
    // file.
    chmod((root + "/data/local/k7q/b.txt").c_str(), 0640);
    // A search that followed this link would find z.txt a second time and answer 6.
    ASSERT_EQ(0, symlink("deep", (root + "/data/local/k7q/linkdir").c_str()));

    auto f = fsac(op(7, name16("/data/local/k7q/*.txt")));
    ASSERT_EQ(6, f.result);
    ASSERT_EQ(Bytes({0, 5}), f.data);  // four here, one two levels down
    std::set<std::string> got;
    std::vector<int> counts;
    // Operation 8 hands out the results in batches of at most three, so five come as 3 and 2, and
    // then an empty batch marks the end.
    for (int i = 0; i < 3; ++i) {
        f = fsac(op(8));
        ASSERT_EQ(6, f.result);
        ASSERT_GE(f.data.size(), 4u);
        int n = f.data[1];
        counts.push_back(n);
        // After a 4-byte head, each entry has 260 bytes of path, 2 of attributes, 2 of user id and
        // 4 of size, 268 together.
        ASSERT_EQ(4u + n * 268u, f.data.size());
        for (int k = 0; k < n; ++k) {
            const uint8_t* e = f.data.data() + 4 + k * 268;
            // strnlen stays within the field even if a path fills it without a terminator.
            std::string path(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 260));
            uint16_t attr = e[260] << 8 | e[261];
            uint16_t uid = e[262] << 8 | e[263];
            uint32_t size = uint32_t(e[264]) << 24 | e[265] << 16 | e[266] << 8 | e[267];
            char line[400];
            // The permissions sit in three hex digits, one per class, so attribute 0x0640 is
            // printed as octal 640. The line has the same layout as the find output below.
            snprintf(line, sizeof line, "%s %o %u %u", path.c_str(), (attr >> 8 & 7) << 6 | (attr >> 4 & 7) << 3 | (attr & 7),
                     uid, size);
            got.insert(line);
            // The top four bits give the kind of entry: 0 for these files and 1 for the directory
            // further down.
            EXPECT_EQ(0, attr >> 12);
        }
    }
    // The set would hide an entry delivered twice, so the batch sizes are compared as well.
    EXPECT_EQ(std::vector<int>({3, 2, 0}), counts);
    // find's view, with the device root taken off.
    std::string out = shell("cd '" + root + "' && find data/local/k7q -name '*.txt' -type f -printf '/%p %m %U %s\\n'");
    std::set<std::string> want;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        want.insert(out.substr(pos, e - pos));
        pos = e + 1;
    }
    EXPECT_EQ(want, got);

    // UTF-16 answers, a directory entry, and deletes that do not descend.
    f = fsac(op(7, name16("/data/local/k7q/deep")));
    ASSERT_EQ(Bytes({0, 1}), f.data);
    f = fsac(op(22, {1}));
    // Wide entries are not padded to a fixed length. The 20 characters of the path and its
    // terminator take 2 * 21 bytes, followed by the same 8 bytes of attributes, user id and size.
    ASSERT_EQ(4u + 2 * 21 + 8, f.data.size());
    EXPECT_EQ(0x1, f.data[4 + 2 * 21] >> 4);
    std::string path16;
    for (size_t i = 4; i < 4 + 2 * 20; i += 2) path16 += char(f.data[i + 1]);
    EXPECT_EQ("/data/local/k7q/deep", path16);
    // The 2 limits the delete to the directory itself and removes four files. The 1 used next also
    // goes below it and removes the remaining z.txt.
    f = fsac(op(13, cat({0, 2}, name16("/data/local/k7q/*.txt"))));
    ASSERT_EQ(Bytes({0, 4}), f.data);
    EXPECT_EQ("zz", readFile("/data/local/k7q/deep/er/z.txt"));
    f = fsac(op(13, cat({0, 1}, name16("/data/local/k7q/*.txt"))));
    ASSERT_EQ(Bytes({0, 1}), f.data);
    EXPECT_EQ("", readFile("/data/local/k7q/deep/er/z.txt"));
    // "/data/" searches every listed directory; a directory outside answers 0.
    writeFile("/data/anr/traces.txt", "t");
    f = fsac(op(7, name16("traces.txt")));
    EXPECT_EQ(Bytes({0, 1}), f.data);
    // A directory that is not allowed gives an empty result and not an error, and fetching from it
    // returns an empty batch.
    f = fsac(op(7, name16("/etc/*")));
    EXPECT_EQ(Bytes({0, 0}), f.data);
    EXPECT_EQ(Bytes({0, 0, 0, 0}), fsac(op(8)).data);
}

TEST_F(Fsac, SearchResponseUtf16OfInvalidUtf8) {
    // The two bytes 0xff 0xfe can occur in a file name but are not valid UTF-8.
    writeFile(std::string("/data/local/k7q/x\xff\xfey"), "1");
    ASSERT_EQ(Bytes({0, 1}), fsac(op(7, name16("/data/local/k7q/x*"))).data);
    auto f = fsac(op(22));
    std::vector<uint16_t> units;
    // Skips the 4-byte head and leaves out the 8 bytes after the path.
    for (size_t i = 4; i + 1 < f.data.size() - 8; i += 2) units.push_back(f.data[i] << 8 | f.data[i + 1]);
    std::vector<uint16_t> tail(units.end() - 4, units.end());
    // Both invalid bytes together come out as the single unit 0x220E, and the characters around
    // them survive.
    EXPECT_EQ(std::vector<uint16_t>({'x', 0x220E, 'y', 0}), tail);
}

TEST_F(Fsac, DumpInParts) {
    writeFile("/data/local/k7q/ten", "0123456789");
    // The request is made by hand because a dump answers with several frames, which are taken one
    // by one from the pair.
    TC_CMD_REQ_T* req = makeRequest(pair.daemon, 0x004a, op(12, cat(u32(4), name8("ten"))));
    TC_FSAC_handler_main(req);
    TC_CMD_REQ_free(req);
    auto h = pair.next();
    // After four zero bytes come the file size 10 and the number of parts: 4 + 4 + 2 bytes make 3.
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 3}), h.data);
    // Declarators in one declaration are evaluated from left to right, so p1 is the first part to
    // arrive.
    auto p1 = pair.next(), p2 = pair.next(), p3 = pair.next();
    EXPECT_EQ(Bytes({0x00, 1, '0', '1', '2', '3'}), p1.data);
    EXPECT_EQ(Bytes({0x00, 2, '4', '5', '6', '7'}), p2.data);
    // Parts are numbered from 1, and the last one differs from the others in its first byte, 0xE0.
    EXPECT_EQ(Bytes({0xE0, 3, '8', '9'}), p3.data);
    EXPECT_TRUE(pair.quiet());
    writeFile("/data/local/k7q/empty", "");
    auto f = fsac(op(25, cat(u32(4), name16("empty"))));
    EXPECT_TRUE(failed(f));
    // An empty file fails but still gets the full 12-byte header, with code 7 and zero sizes. A
    // missing file gets just its one-byte code.
    EXPECT_EQ(Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), f.data);
    f = fsac(op(12, cat(u32(4), name8("missing"))));
    EXPECT_EQ(Bytes{1}, f.data);
}

TEST_F(Fsac, ChecksumsAgainstPython) {
    writeFile("/data/local/k7q/digits", "123456789");
    auto f = fsac(op(26, cat({0, 0, 0, 0, 0, 0}, name16("digits"))));
    // 0x29B1 and 0xCBF43926 are the well-known check values of these CRCs for "123456789". A
    // leading zero byte comes before the 2 or 4 checksum bytes.
    EXPECT_EQ(Bytes({0, 0x29, 0xB1}), f.data);
    f = fsac(op(26, cat({1, 0, 0, 0, 0, 0}, name16("digits"))));
    EXPECT_EQ(Bytes({0, 0xCB, 0xF4, 0x39, 0x26}), f.data);
    f = fsac(op(26, cat({0, 0, 0, 0, 0, 0}, name16("nothing"))));
    EXPECT_TRUE(failed(f));
    EXPECT_EQ(Bytes{2}, f.data);

    std::mt19937 rng(7);
    std::string data(70000, 0);
    for (char& c : data) c = static_cast<char>(rng());
    writeFile("/data/local/k7q/rand.bin", data);
    std::string host = root + "/data/local/k7q/rand.bin";
    // With content set to 1, the base name is fed into the checksum before the data, so the Python
    // form uses the CRC of the name as the start value. A max of 0 covers the whole file, and 5000
    // stops after that many bytes.
    struct Case {
        uint8_t type, content;
        uint32_t max;
        std::string py;
    } cases[] = {
        {0, 0, 0, "binascii.crc_hqx(d, 0xFFFF)"},
        {1, 0, 0, "zlib.crc32(d)"},
        {0, 1, 0, "binascii.crc_hqx(d, binascii.crc_hqx(b'rand.bin', 0xFFFF))"},
        {1, 1, 5000, "zlib.crc32(d[:5000], zlib.crc32(b'rand.bin'))"},
    };
    for (const Case& c : cases) {
        std::string want = shell("python3 -c \"import binascii,zlib;d=open('" + host + "','rb').read();print(" + c.py + ")\"");
        if (want.empty()) GTEST_SKIP() << "python3 not available";
        f = fsac(op(26, cat(cat({c.type, c.content}, u32(c.max)), name16("rand.bin"))));
        ASSERT_EQ(6, f.result);
        uint32_t got = 0;
        // Starts at 1 to skip the leading byte, and handles the 2-byte and 4-byte checksums alike.
        for (size_t i = 1; i < f.data.size(); ++i) got = got << 8 | f.data[i];
        EXPECT_EQ(std::stoul(want), got) << c.py;
    }
}

// Two threads call the same handler, each with its own connection and its own file name. The
// search can see the other thread's file, so its count is not predictable and just the operation
// of each reply is checked.
TEST_F(Fsac, TwoStationsAtOnce) {
    auto station = [](int id, int* fails) {
        Pair p;
        std::string name = "s" + std::to_string(id) + ".txt";
        for (int i = 0; i < 40; ++i) {
            // The order counts: the seek lets the read find the written bytes, and the fetch needs
            // the search before it.
            for (const Bytes& pl : {op(0, cat({0, 0xff, 0xff, 0xff}, name8(name))), op(2, cat(u32(3), {'a', 'b', 'c'})),
                                    op(3, {0, 0, 0, 0, 0}), op(1, u32(3)), op(4),
                                    op(7, name16("/data/local/k7q/*.txt")), op(8)}) {
                TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x004a, pl);
                TC_FSAC_handler_main(req);
                TC_CMD_REQ_free(req);
                if (p.next().op != 0x004a) ++*fails;
            }
        }
    };
    // Each thread writes to its own counter, and both are read after the joins, so no lock is
    // needed.
    int fa = 0, fb = 0;
    std::thread a(station, 1, &fa), b(station, 2, &fb);
    a.join();
    b.join();
    EXPECT_EQ(0, fa + fb);
}

TEST(FsacUtil, WildcardNamesAndModes) {
    struct M {
        const char* p;
        const char* n;
        int want;
    } ms[] = {{"*", "", 1},         {"*.txt", "a.txt", 1}, {"*.txt", "a.txt.bak", 0}, {"a?c", "abc", 1},
              {"a?c", "ac", 0},     {"*a*b*", "xaybz", 1}, {"tomb*_1", "tomb_x_1", 1}, {"", "a", 0},
              {"**x", "abx", 1},    {"abc", "abc", 1},     {"abc", "abd", 0}};
    for (const M& m : ms) EXPECT_EQ(m.want, TC_FSAC_wildcard_match(m.p, m.n)) << m.p << " " << m.n;
    // The unit 0xFFFE is dropped, 0x00E9 becomes two bytes and 0x20AC three. The zero unit ends
    // the text, so the final 'z' does not appear.
    const uint8_t u[] = {0, 'a', 0xFF, 0xFE, 0x00, 0xE9, 0x20, 0xAC, 0, 0, 0, 'z'};
    EXPECT_EQ("a\xc3\xa9\xe2\x82\xac", TC_FSAC_utf16be_to_utf8(u, sizeof u));
    EXPECT_EQ(0666, TC_FSAC_get_mode(255, 255, 255));
    EXPECT_EQ(0666, TC_FSAC_get_mode(0, 0, 0));
    EXPECT_EQ(0751, TC_FSAC_get_mode(7, 5, 1));
    // 8 is not an octal digit, so the whole mode is refused.
    EXPECT_EQ(-1, TC_FSAC_get_mode(8, 5, 1));
    // A permitted path gives a number from 0 up, and -1 means refused. The name has to match a
    // whole component, so "/data/localx" does not pass as "/data/local". Two dots are refused even
    // inside a name.
    EXPECT_EQ(3, TC_FSAC_is_path_allowed("/data/local/k7q/a"));
    EXPECT_EQ(-1, TC_FSAC_is_path_allowed("/data/localx"));
    EXPECT_EQ(-1, TC_FSAC_is_path_allowed("/sdcard/a..b"));
    EXPECT_EQ(15, TC_FSAC_is_path_allowed("/vrx/wifi/x"));
}

}  // namespace
