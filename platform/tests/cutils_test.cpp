/*
 * Tests the property store, the lookup of inherited control sockets and local sockets. The library
 * takes its file, descriptor and directory settings from the environment, so each test sets them
 * before its first call. A helper program run through the shell inherits the same environment,
 * which shows that values and descriptors really cross a process boundary. The Properties fixture
 * gives each test a fresh store.
 */
#include <cutils/properties.h>
#include <cutils/sockets.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const std::string kChild = std::string(TANSY_BINARY_DIR) + "/bin/platform_child";

// Returns what the child printed and ignores its exit status, so a failing child shows up only
// through its output.
std::string runChild(const std::string& args) {
    FILE* p = popen((kChild + " " + args).c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[256] = {0};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

class Properties : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/props-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("TANSY_PROPERTY_FILE", (dir + "/store").c_str(), 1);
    }
    void TearDown() override {
        system(("rm -rf " + dir).c_str());
        unsetenv("TANSY_PROPERTY_FILE");
    }
    std::string dir;
};

TEST_F(Properties, DefaultsForMissingOrEmptyKeys) {
    char v[PROPERTY_VALUE_MAX];
    // The result is the length of the value delivered: 3 for "off".
    EXPECT_EQ(3, property_get("rukd.suspend", v, "off"));
    EXPECT_STREQ("off", v);
    EXPECT_EQ(0, property_get("rukd.suspend", v, nullptr));
    EXPECT_STREQ("", v);
    // A key set to an empty value reads like a missing one, so the default applies.
    ASSERT_EQ(0, property_set("rukd.suspend", ""));
    property_get("rukd.suspend", v, "dflt");
    EXPECT_STREQ("dflt", v);
    EXPECT_EQ(-1, property_set("bad key", "1"));
    // PROPERTY_VALUE_MAX includes the terminator, so a value of that many characters is one too
    // long.
    EXPECT_EQ(-1, property_set("k", std::string(PROPERTY_VALUE_MAX, 'x').c_str()));
    EXPECT_EQ(-1, property_set("k", "two\nlines"));
    // Only the platform's name characters, and no empty segment.
    for (const char* bad : {"a/b", "a..b", ".a", "a.", "a;b", "a$b", "a\tb", "a*"}) {
        EXPECT_EQ(-1, property_set(bad, "1")) << bad;
        // Reading a refused name falls back to the default, here empty with length 0.
        EXPECT_EQ(0, property_get(bad, v, "")) << bad;
    }
    EXPECT_EQ(0, property_set("Sys.x_y-z:1@2", "1"));
}

TEST_F(Properties, PersistAcrossProcessesAndReadOnlyKeysStick) {
    ASSERT_EQ(0, property_set("persist.rukd.log.limit", "3"));
    EXPECT_EQ("3\n", runChild("getprop persist.rukd.log.limit"));
    EXPECT_EQ("", runChild("setprop rukd.zlan.interface usb0"));
    char v[PROPERTY_VALUE_MAX];
    property_get("rukd.zlan.interface", v, "");
    EXPECT_STREQ("usb0", v);
    EXPECT_EQ(3, property_get_int32("persist.rukd.log.limit", -1));
    EXPECT_EQ(0, property_set("ro.serialno", "A1"));
    // A name starting with "ro." can be set once: the second write fails and the first value
    // stays.
    EXPECT_EQ(-1, property_set("ro.serialno", "B2"));
    property_get("ro.serialno", v, "");
    EXPECT_STREQ("A1", v);
}

// Eight processes write ten different keys each at the same time. If one overwrote the store with
// a stale copy, keys would vanish and the final count would be below 80.
TEST_F(Properties, ConcurrentWritersLoseNothing) {
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int k = 0; k < 10; ++k) {
                std::string key = "p" + std::to_string(i) + "." + std::to_string(k);
                if (property_set(key.c_str(), "v") != 0) _exit(1);
            }
            // Leaves without running the exit handlers and buffered output copied from the test
            // process.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_EQ(0, WEXITSTATUS(st));
    }
    int n = 0;
    property_list([](const char*, const char*, void* c) { ++*static_cast<int*>(c); }, &n);
    EXPECT_EQ(80, n);
}

TEST(ControlSocket, HandedOverThroughTheEnvironment) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // The variable is ANDROID_SOCKET_ plus the name, and its value is the descriptor number in
    // decimal.
    setenv("ANDROID_SOCKET_local_rukd", std::to_string(sv[1]).c_str(), 1);
    EXPECT_EQ(sv[1], android_get_control_socket("local_rukd"));
    // The pair was created without close-on-exec, so the child inherits sv[1] under the same
    // number.
    EXPECT_EQ("", runChild("ctlsock local_rukd"));
    char buf[32] = {0};
    ASSERT_EQ(10, read(sv[0], buf, sizeof buf));
    EXPECT_STREQ("from-child", buf);
    close(sv[1]);
    EXPECT_EQ(-1, android_get_control_socket("local_rukd"));  // no longer open
    unsetenv("ANDROID_SOCKET_local_rukd");
    EXPECT_EQ(-1, android_get_control_socket("local_rukd"));
    setenv("ANDROID_SOCKET_x", "12abc", 1);
    // Digits followed by letters are not accepted as a descriptor.
    EXPECT_EQ(-1, android_get_control_socket("x"));
    close(sv[0]);
}

TEST(LocalSockets, ReservedNamespaceFollowsTheSocketDirectory) {
    char tmpl[] = "/tmp/socks-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    setenv("ANDROID_SOCKET_DIR", tmpl, 1);
    int srv = socket_local_server("rukdhelp", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(srv, 0);
    int cli = socket_local_client("rukdhelp", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(cli, 0);
    // One thread can play both ends, because the connection waits in the server's queue until it
    // is accepted.
    int acc = accept(srv, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    ASSERT_EQ(2, write(cli, "hi", 2));
    char b[3] = {0};
    EXPECT_EQ(2, read(acc, b, 2));
    EXPECT_EQ(-1, socket_local_client("absent", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM));
    close(acc);
    close(cli);
    close(srv);
    unsetenv("ANDROID_SOCKET_DIR");
    system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
