// CUSTOMIZATION digests against md5sum and VERIFY's lists against sha1sum, over a folder and
// a logo partition under the device root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "handler_test_util.h"
#include "handlers/tc_customization_handler.h"
#include "help_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns what the command prints. A failed popen gives an empty string and the exit status is
// dropped, so a broken command shows up only as a mismatch in the caller's comparison.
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
std::string hex(const Bytes& b) { return rukdsim::toHex(b.data(), b.size()); }
// Going through c_str() cuts the text at its first NUL, so the terminator sent with an answer does
// not upset comparisons with plain literals.
std::string txt(const rukdstation::Frame& f) { return text(f.data).c_str(); }

class Customization : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        // Leftovers under the root would change the folder digest and the erase check, so each
        // test starts from empty directories.
        ASSERT_EQ(0, system(("rm -rf '" + root + "/customize' '" + root + "/dev/block' '" + root + "/etc'").c_str()));
        rukdsim::HelpTable t;
        // The returned state is shared with the rules in the table, which lets a test change the
        // helper's replies later, as VerifyListsMatchSha1sum does through verifyResult.
        files = rukdsim::addFileRules(t, root);
        t.install(help());
        mkdirs("/customize");
        mkdirs("/dev/block/platform/msm_sdcc.1/by-name");
    }
    rukdstation::Frame cust(const Bytes& p) { return run(TC_CUSTOMIZATION_handler_main, 0x010c, p); }
    rukdstation::Frame verify(const Bytes& p) { return run(TC_VERIFY_CONTENT_handler_main, 0x008a, p); }
    // Keeps only the 32 hex digits, without file name or newline, so the result compares directly
    // with hex().
    std::string md5sum(const std::string& cmd) { return shell(cmd + " | md5sum | cut -c1-32 | tr -d '\\n'"); }
    std::shared_ptr<rukdsim::FileRulesState> files;
};

TEST_F(Customization, DigestsMatchMd5sum) {
    // A fixed seed gives the same logo bytes on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::string logo(200000, 0);
    for (char& c : logo) c = static_cast<char>(rng());
    logo[0] = 'B';
    logo[1] = 'M';
    // The partition holds 5000 bytes more than the logo. The digest must stop at the 200000 given
    // in .clogo_size.txt; hashing all 205000 bytes would not match.
    writeFile("/dev/block/platform/msm_sdcc.1/by-name/clogo", logo + std::string(5000, 'x'));
    writeFile("/customize/.clogo_size.txt", "200000\n");
    writeFile("/customize/personalization.json", "{\"carrier\": 1}\n");
    writeFile("/customize/media/boot.ogg", std::string(70000, 'b'));
    // Four directories below the folder is still accepted; the end of this test adds a fifth and
    // expects a refusal.
    writeFile("/customize/media/a/b/c/deep.txt", "deep");
    // Names that start with a dot, and whatever lies below such a directory, must stay out of the
    // folder digest. The find command that builds the expected value leaves them out too.
    writeFile("/customize/.hidden", "skip");
    writeFile("/customize/media/.skipdir/x", "skip");
    writeFile("/customize-old/secret", "s");
    writeFile("/etc/hosts", "hosts");
    ASSERT_EQ(0, symlink((root + "/etc/hosts").c_str(), (root + "/customize/hosts-link").c_str()));
    const std::string C = root + "/customize";

    auto f = cust({0});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(md5sum("cat " + C + "/personalization.json"), hex(f.data));
    Bytes named = {1};
    for (char c : std::string("media/boot.ogg")) named.push_back(static_cast<uint8_t>(c));
    named.push_back(0);
    f = cust(named);
    EXPECT_EQ(md5sum("cat " + C + "/media/boot.ogg"), hex(f.data));
    // No file called clogo.bmp exists in the folder: the name stands for the logo partition, cut
    // to its recorded size.
    f = cust({1, 'c', 'l', 'o', 'g', 'o', '.', 'b', 'm', 'p', 0});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(md5sum("head -c 200000 " + root + "/dev/block/platform/msm_sdcc.1/by-name/clogo"), hex(f.data));

    // Outside the folder in every way: by "..", by a link, by a sibling whose name starts alike.
    for (const char* bad : {"../etc/hosts", "hosts-link", "../customize-old/secret", "/../etc/hosts", "missing"}) {
        Bytes p = {1};
        for (const char* c = bad; *c; ++c) p.push_back(static_cast<uint8_t>(*c));
        p.push_back(0);
        f = cust(p);
        // A path outside the folder and a missing file get the same empty answer, so the reply
        // does not tell them apart.
        EXPECT_EQ(7, f.result) << bad;
        EXPECT_TRUE(f.data.empty()) << bad;
    }
    f = cust({1, 'a', 'b'});
    EXPECT_EQ(5, f.result);
    EXPECT_EQ("Filename must be NULL terminated", txt(f));

    // Folder digest: the logo's hex, then every file's in byte order of the paths.
    std::string want = md5sum("( head -c 200000 " + root + "/dev/block/platform/msm_sdcc.1/by-name/clogo | md5sum | cut -c1-32 | tr -d '\\n'; cd " +
                              root + " && find customize -type f -not -path '*/.*' | LC_ALL=C sort | xargs md5sum | cut -c1-32 | tr -d '\\n' ) | tr -d '\\n' | cat");
    // The expected value is a digest of digests. The logo and the three visible regular files give
    // 4 x 32 = 128 hex digits, joined without separators and hashed again. LC_ALL=C fixes the
    // order to deep.txt, boot.ogg, personalization.json; another order would change the result.
    // The symbolic link is not counted, because find is limited to regular files.
    f = cust({2});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(want, hex(f.data));
    // Five levels down is too deep.
    writeFile("/customize/1/2/3/4/5/f", "f");
    EXPECT_EQ(7, cust({2}).result);
    EXPECT_EQ(5, cust({9}).result);
}

TEST_F(Customization, EmptyFolderAndEraseCheck) {
    auto f = cust({2});
    ASSERT_EQ(6, f.result);
    // This is the MD5 of empty input: with no logo and no files, nothing is hashed and the request
    // still succeeds.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex(f.data));
    // An all-zero partition together with an empty folder counts as erased and answers 0.
    writeFile("/dev/block/platform/msm_sdcc.1/by-name/clogo", std::string(64, '\0'));
    f = cust({3});
    ASSERT_EQ(6, f.result);
    EXPECT_EQ(Bytes{0}, f.data);
    writeFile("/dev/block/platform/msm_sdcc.1/by-name/clogo", "BM" + std::string(62, '\0'));
    EXPECT_EQ(Bytes{1}, cust({3}).data);
    // The partition is zeroed again so that the leftover file alone accounts for the answer 1.
    writeFile("/dev/block/platform/msm_sdcc.1/by-name/clogo", std::string(64, '\0'));
    writeFile("/customize/left", "x");
    EXPECT_EQ(Bytes{1}, cust({3}).data);
    auto m = help().received().back();
    EXPECT_EQ(22u, m.msgId);
    // The message is a 256-byte path field followed by one flag byte at offset 256. The path is
    // the device's own, without the test root.
    ASSERT_EQ(257u, m.data.size());
    EXPECT_STREQ("/customize", reinterpret_cast<const char*>(m.data.data()));
    EXPECT_EQ(1, m.data[256]);
    script("close");
    EXPECT_EQ(7, cust({3}).result);
}

TEST_F(Customization, VerifyListsMatchSha1sum) {
    writeFile("/system/etc/a.conf", "alpha");
    writeFile("/system/etc/b.conf", "beta");
    writeFile("/system/etc/c.txt", "gamma");
    Bytes find = {0};
    // The pattern matches the two .conf files and not c.txt, so the scan answers a count of 2 in
    // four bytes, high byte first.
    for (char c : std::string("/system/etc/*.conf")) find.push_back(static_cast<uint8_t>(c));
    find.push_back(0);
    auto f = verify(find);
    ASSERT_EQ(6, f.result) << txt(f);
    EXPECT_EQ(Bytes({0, 0, 0, 2}), f.data);
    // Reads the list left by the scan just made, so the scan has to come first. The answer is the
    // count again, then the list text from offset 4.
    f = verify({1, 0, 0, 0, 0});
    ASSERT_EQ(6, f.result) << txt(f);
    ASSERT_GE(f.data.size(), 4u);
    EXPECT_EQ(Bytes({0, 0, 0, 2}), Bytes(f.data.begin(), f.data.begin() + 4));
    // sha1sum runs inside the root and prints relative paths; sed puts back the leading slash,
    // giving lines of the form "hash  /system/etc/a.conf".
    std::string want = shell("cd " + root + " && sha1sum system/etc/a.conf system/etc/b.conf | sed 's#  #  /#'");
    EXPECT_EQ(want, std::string(f.data.begin() + 4, f.data.end()));

    // Count 0: the count alone.
    script("reply hex=0000000000000000");
    EXPECT_EQ(Bytes({0, 0, 0, 0}), verify({1, 0, 0, 0, 0}).data);
    // Sizes the helper should never report.
    script("reply hex=01000000ffffffff");
    f = verify({1, 0, 0, 0, 0});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Failed to query SHA1 list", txt(f));
    script("reply hex=01000000ffffff7f");
    EXPECT_EQ("Failed to query SHA1 list", txt(verify({1, 0, 0, 0, 0})));
    EXPECT_EQ(0x80, verify({1, 0, 0, 0}).result);

    files->verifyResult = 3;
    EXPECT_EQ(Bytes{3}, verify({2}).data);
    script("reply status=5 text=boom!");  // the last byte becomes the terminator
    f = verify(find);
    EXPECT_EQ("Failed to scan pattern: /system/etc/*.conf; boom", txt(f));
    // As a signed number this reply is -1, which must be reported as a failure and not passed on
    // as a count.
    script("reply hex=ffffffff");
    EXPECT_EQ(0x87, verify(find).result);
    EXPECT_EQ("input pattern must be specified", txt(verify({0})));
    // 301 bytes are the action byte, 299 letters and the terminator, so the pattern itself is over
    // the limit of 256.
    Bytes longp(301, 'a');
    longp[0] = 0;
    longp.back() = 0;
    EXPECT_EQ("Too long string for pattern matching, max is 256", txt(verify(longp)));
    EXPECT_EQ("input pattern must be null terminated", txt(verify({0, 'a'})));
    EXPECT_EQ(0x85, verify({7}).result);
}

}  // namespace
