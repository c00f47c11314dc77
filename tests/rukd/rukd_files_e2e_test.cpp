// End to end for the file areas: the real daemon under a device root, dropped to a user without
// rights, with rukd-sim as helper and modem; a station over the local socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rukd_station.h"
#include "rukd_e2e_process.h"

namespace {

using rukde2e::spawn;
using rukde2e::stop;
using rukde2e::readAll;

// TANSY_BINARY_DIR has to be a string literal from the build, because it is joined to "/bin" by
// literal concatenation.
const std::string kBin = TANSY_BINARY_DIR "/bin";
using Bytes = std::vector<uint8_t>;

using rukde2e::waitPath;

// SetUp builds an empty device root and starts only the simulator. Each test then plants its files
// and calls startDaemon with the user it needs, so the daemon sees the tree already prepared. All
// paths hang off mRoot, which keeps runs apart.
class RukdFilesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rukd-files-e2e-XXXXXX";
        mRoot = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700. Without this a daemon running as another
        // user could not even enter its own root.
        chmod(mRoot.c_str(), 0755);
        ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/dev/socket " + mRoot + "/data/local/k7q").c_str()));
        mEnv = {"TANSY_PROPERTY_FILE=" + mRoot + "/properties", "TANSY_LOG_FILE=" + mRoot + "/rukd.log",
                "RUKD_TCP_PORT=0", "RUKD_RUN_DIR=" + mRoot + "/tmp"};
        mSim = spawn({kBin + "/rukd-sim", "--root", mRoot, "--help-socket", mRoot + "/dev/socket/rukdhelp",
                      "--modem", mRoot + "/dev/ttydiag1", "--log", mRoot + "/sim.log"},
                     mEnv);
        // Both simulator endpoints must exist before a test starts the daemon. A failed assertion
        // here skips the test body but still runs TearDown.
        ASSERT_TRUE(waitPath(mRoot + "/dev/ttydiag1"));
        ASSERT_TRUE(waitPath(mRoot + "/dev/socket/rukdhelp"));
    }
    // mDaemon is still 0 when a test skips or fails before startDaemon, so endRoot can be handed a
    // 0 among the pids.
    void TearDown() override { rukde2e::endRoot(mRoot, {mDaemon, mSim}, HasFailure()); }

    // Returns void because FAIL() needs that; the pid goes to mDaemon instead. Passing geteuid()
    // keeps the current user, so those tests also run without root.
    void startDaemon(uid_t uid) {
        std::vector<std::string> env = mEnv;
        env.push_back("RUKD_UID=" + std::to_string(uid));
        mDaemon = spawn({kBin + "/rukd-launch", "--root", mRoot, "--prop", "rukd.zlan.interface=lo", "--prop",
                         "ro.build.description=e2e-build"},
                        env);
        if (!rukde2e::waitLocalListener(mRoot + "/dev/socket/local_rukd")) FAIL() << "daemon did not listen";
    }
    // The fixture holds no connection, only the root path. Whatever spans several calls, such as
    // an open file or suspend mode, is therefore kept on the daemon's side.
    rukdstation::Frame ask(uint16_t op, const Bytes& payload) {
        rukdstation::Frame f = rukde2e::askLocal(mRoot, op, payload, 30000);
        return f;
    }
    // The second argument picks the overload: a hex string returns the printable description,
    // while Bytes returns the raw frame for tests that look at single fields.
    std::string ask(uint16_t op, const std::string& hex) { return rukdstation::describe(ask(op, rukdstation::fromHex(hex))); }

    std::string mRoot;
    std::vector<std::string> mEnv;
    pid_t mSim = 0, mDaemon = 0;
};

TEST_F(RukdFilesE2E, FsacAsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Root ignores file modes: the daemon runs as nobody, the device tree is open to it except
    // for one private file.
    ASSERT_EQ(0, system(("chmod -R a+rwX " + mRoot + "/data").c_str()));
    // Written after the recursive chmod, which would otherwise have to be undone for this file.
    // The test runs as root here, so root owns it and mode 0600 shuts out uid 65534.
    std::ofstream(mRoot + "/data/local/k7q/private") << "root only";
    chmod((mRoot + "/data/local/k7q/private").c_str(), 0600);
    startDaemon(65534);

    // These requests depend on each other and must stay in order: they work on one file that stays
    // open between calls.
    EXPECT_EQ("flags=0x80 seq=1 op=0x004a result=0x06 len=0 data=", ask(0x004a, "0001000000ffffff612e74787400"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x004a result=0x06 len=0 data=", ask(0x004a, "0001000200000003616263"));
    EXPECT_EQ("flags=0x80 seq=1 op=0x004a result=0x06 len=0 data=", ask(0x004a, "000100030000000000"));
    // Ten bytes are asked for and the three written above come back, so a short read is a normal
    // answer. The same request repeated at the end of the file gives the single byte 08.
    EXPECT_EQ("flags=0x82 seq=1 op=0x004a result=0x06 len=3 data=616263", ask(0x004a, "000100010000000a"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x004a result=0x06 len=1 data=08", ask(0x004a, "000100010000000a"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x004a result=0x06 len=3 data=00514a",
              ask(0x004a, "0001001a0000000000000061002e0074007800740000"));
    struct stat st;
    // The owner proves that the daemon itself created the file, and did so after dropping to uid
    // 65534.
    ASSERT_EQ(0, stat((mRoot + "/data/local/k7q/a.txt").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    // The private file: access denied, code 11 with the fail flag.
    EXPECT_EQ("flags=0x86 seq=1 op=0x004a result=0x06 len=1 data=0b",
              ask(0x004a, "0001000000ffffff7072697661746500"));
    EXPECT_EQ("flags=0x86 seq=1 op=0x004a result=0x06 len=1 data=0b",
              ask(0x004a, "0001000000ffffff2f6574632f686f73747300"));
}

TEST_F(RukdFilesE2E, PanicAndContentThroughTheHelper) {
    ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/data/tombstones " + mRoot + "/customize " + mRoot + "/system/etc").c_str()));
    std::ofstream(mRoot + "/data/tombstones/tombstone_00") << "crash";
    std::ofstream(mRoot + "/system/etc/a.conf") << "alpha";
    startDaemon(geteuid());
    EXPECT_EQ("flags=0x82 seq=1 op=0x006e result=0x06 len=6 data=000100010001", ask(0x006e, "0000"));
    // Tombstone bytes come from the helper.
    EXPECT_EQ("flags=0x82 seq=1 op=0x006e result=0x06 len=9 data=0000000004" "72617368",
              ask(0x006e, "0002" "0001" "0000" "00000001" "00000010"));
    // This removes the record, so it has to follow the read above. access() returning nonzero is
    // the sign that the file is gone.
    EXPECT_EQ("flags=0x80 seq=1 op=0x006e result=0x06 len=0 data=", ask(0x006e, "0003ffff"));
    EXPECT_NE(0, access((mRoot + "/data/tombstones/tombstone_00").c_str(), F_OK));
    // Empty folder: the MD5 of nothing; the erase check asks the helper.
    EXPECT_EQ("flags=0x82 seq=1 op=0x010c result=0x06 len=16 data=d41d8cd98f00b204e9800998ecf8427e", ask(0x010c, "02"));
    EXPECT_EQ("flags=0x84 seq=1 op=0x010c result=0x07 len=0 data=", ask(0x010c, "03"));  // no logo partition
    EXPECT_EQ("flags=0x82 seq=1 op=0x008a result=0x06 len=4 data=00000001",
              ask(0x008a, "00" "2f73797374656d2f6574632f2a2e636f6e6600"));
    // Fetches the result of the search just made, so the two requests belong together. Four bytes
    // precede the text, hence the + 4, and the path is the device's own, without mRoot.
    rukdstation::Frame f = ask(0x008a, rukdstation::fromHex("0100000000"));
    EXPECT_EQ("be76331b95dfc399cd776d2fc68021e0db03cc4f  /system/etc/a.conf\n", std::string(f.data.begin() + 4, f.data.end()));
}

// Crash records planted as links to a file outside the device root: the station never receives
// the outside file's bytes or size; each such record answers as one that cannot be read.
TEST_F(RukdFilesE2E, PanicRecordsThatAreLinksAreNotRead) {
    char tmpl[] = "/tmp/rukd-outside-XXXXXX";
    const std::string outside = mkdtemp(tmpl);
    const std::string secret = "----- pid 9 -----\nSECRET OUTSIDE\n----- end 9 -----\n";
    std::ofstream(outside + "/secret") << secret;
    ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/data/tombstones " + mRoot + "/data/anr " + mRoot + "/data/dontpanic")
                            .c_str()));
    // A regular file, so that in the kernel cases only the linked apanic_threads can cause the
    // failure.
    std::ofstream(mRoot + "/data/dontpanic/apanic_console") << "CONSOLE";
    for (const char* rel : {"/data/tombstones/tombstone_00", "/data/dontpanic/apanic_threads", "/data/anr/traces.txt"}) {
        ASSERT_EQ(0, symlink((outside + "/secret").c_str(), (mRoot + rel).c_str())) << rel;
    }
    // The daemon runs as the user who owns the outside file, so permissions would let it read the
    // target. The refusal must come from the link itself: errno 40 is ELOOP on Linux.
    startDaemon(geteuid());
    auto leaks = [](const rukdstation::Frame& f) {
        return std::string(f.data.begin(), f.data.end()).find("SECRET") != std::string::npos;
    };
    auto text = [](const rukdstation::Frame& f) { return std::string(f.data.begin(), f.data.end()); };
    // The first field of a request selects descriptor (0001) or data (0002), the second the kind
    // of record: 0001 tombstone, 0003 kernel, 0004 java. "says" is matched as a substring of the
    // reply.
    const struct {
        const char* what;
        const char* request;
        const char* says;
    } cases[] = {
        {"status", "0000", "Open file failed: /data/anr/traces.txt, errno=40"},
        {"tombstone descriptor", "0001" "0001" "0000", "Open file failed: /data/tombstones/tombstone_00, errno=40"},
        {"tombstone data", "0002" "0001" "0000" "00000000" "00000100", "get ap panic file failed"},
        {"kernel descriptor", "0001" "0003" "0000", "Open file failed: /data/dontpanic/apanic_threads, errno=40"},
        {"kernel data", "0002" "0003" "0000" "00000000" "00000100", "stat kernel log error, errno=40"},
        {"java data", "0002" "0004" "0000" "00000000" "00000100", "Open file failed: /data/anr/traces.txt, errno=40"},
    };
    for (const auto& c : cases) {
        rukdstation::Frame f = ask(0x006e, rukdstation::fromHex(c.request));
        EXPECT_EQ(0x87, f.result) << c.what << ": " << text(f);
        EXPECT_NE(std::string::npos, text(f).find(c.says)) << c.what << ": " << text(f);
        EXPECT_FALSE(leaks(f)) << c.what;
        char size[16];
        // The secret is 51 bytes, so this gives "00000033", the form a 32-bit big-endian size
        // would take in the hex that describe() prints.
        snprintf(size, sizeof size, "%08zx", secret.size());
        EXPECT_EQ(std::string::npos, rukdstation::describe(f).find(size)) << c.what << ": the outside file's size";
    }
    EXPECT_EQ(secret, readAll(outside + "/secret"));
    // This directory lies outside mRoot, the only root endRoot is given, so the test removes it
    // itself.
    ASSERT_EQ(0, system(("rm -rf '" + outside + "'").c_str()));
}

TEST_F(RukdFilesE2E, ElementsInSuspendModeAndNvItems) {
    ASSERT_EQ(0, system(("mkdir -p " + mRoot + "/vrx/wifi").c_str()));
    std::ofstream(mRoot + "/vrx/wifi/nvs_map.bin") << "nvs";
    startDaemon(geteuid());
    // UDD answers only in suspend mode.
    EXPECT_EQ(0x03, ask(0x008c, Bytes{0}).result);
    // Switches the daemon to suspend mode, which lasts beyond this request: the query refused just
    // above now succeeds.
    EXPECT_EQ(6, ask(0x0036, Bytes{0}).result);
    EXPECT_EQ("flags=0x82 seq=1 op=0x008c result=0x06 len=20 data=0000000400004000000040010000400200006000",
              ask(0x008c, "00"));
    EXPECT_EQ("flags=0x82 seq=1 op=0x008c result=0x06 len=16 data=00000001000060000000000000000000",
              ask(0x008c, "02" "00000001" "00006000" "622e62696e00"));
    std::string file = readAll(mRoot + "/data/local/k7q/b.bin");
    // The explicit length keeps the embedded NULs: 12 characters, four NULs, the byte 1, the 9
    // characters of "e2e-build" and a closing NUL make 27. "e2e-build" is the ro.build.description
    // that startDaemon sets.
    EXPECT_EQ(std::string("RUKD Restore\0\0\0\0\1e2e-build\0", 27), file.substr(0, 27));
    // Changes the source after the backup, so "nvs" can only reappear if the restore really writes
    // it back from b.bin. The restore also deletes b.bin, as the last check shows.
    std::ofstream(mRoot + "/vrx/wifi/nvs_map.bin") << "overwritten";
    EXPECT_EQ(6, ask(0x008c, rukdstation::fromHex("03622e62696e00")).result);
    EXPECT_EQ("nvs", readAll(mRoot + "/vrx/wifi/nvs_map.bin"));
    EXPECT_NE(0, access((mRoot + "/data/local/k7q/b.bin").c_str(), F_OK));
    // An NV item written through the modem simulator reads back.
    EXPECT_EQ("flags=0x82 seq=1 op=0x002f result=0x06 len=1 data=00", ask(0x002f, "0042" "0001" "0000" "0002" "beef"));
    // Repeats the four fields of the write without its data; the answer is 00 followed by the two
    // bytes stored, beef.
    EXPECT_EQ("flags=0x82 seq=1 op=0x0020 result=0x06 len=3 data=00beef", ask(0x0020, "0042" "0001" "0000" "0002"));
}

}  // namespace
