// Pid file and single instance, privilege drop, netlink parsing and the accept checks on
// real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <devio/devio.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>

#include "engine/tc_engine_main.h"
#include "engine/tc_settings.h"
#include "rukd_test_util.h"

namespace {

// Filled in once by SetUpTestSuite and used as the root for everything the fixture's tests create,
// so files left by one test are visible to the next.
std::string gDir;

// A path that can't be opened gives an empty string, so a /proc entry that is gone simply fails
// the comparison made on it.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs sleep under a chosen argv[0], which lets a harmless process show up in /proc with the
// engine's command line. If exec fails, _exit ends the child before it can go on running the
// parent's tests.
pid_t spawnSleeper(const char* argv0) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The waitpid matters as much as the kill: until it is reaped, a killed child stays a zombie and
// its pid still counts as existing.
void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The child's command line shows argv[0] once exec has happened.
void waitExec(pid_t pid, const char* argv0) {
    for (int i = 0; i < 30000; ++i) {  // up to a minute on a loaded machine
        // Between fork and exec the child still shows the test binary's own command line, so a
        // check made too early would see the wrong name.
        std::string c = readAll("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes, so only the first strlen(argv0)
        // characters are compared and the "30" after them is ignored.
        if (c.compare(0, strlen(argv0), argv0) == 0) return;
        usleep(2000);
    }
}

class RukdStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/rukd-start-XXXXXX";
        gDir = mkdtemp(tmpl);
        setenv("RUKD_RUN_DIR", gDir.c_str(), 1);
        devio_set_root(gDir.c_str());
    }
    static void TearDownTestSuite() {
        devio_set_root(nullptr);
        if (system(("rm -rf '" + gDir + "'").c_str()) != 0) {
        }
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is complete on disk before the next call reads it.
    void writePid(const std::string& text) { std::ofstream(TC_PAL_pid_file_path()) << text; }
};

TEST_F(RukdStartup, StalePidTable) {
    pid_t live = spawnSleeper("/system/bin/rukd");
    pid_t other = spawnSleeper("sleep");
    // Forked and reaped at once, which yields a number that was a real pid a moment ago but has no
    // process behind it.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    waitExec(live, "/system/bin/rukd");
    waitExec(other, "sleep");
    struct Case {
        pid_t pid;
        int result;
        bool fileKept;
    };
    // Only a live process with the engine's command line gives -1. A live process with another
    // name and a dead pid both count as stale, and the file goes. Our own pid and 0 give 0 and
    // leave the file in place.
    const Case cases[] = {{live, -1, true}, {other, 0, false}, {dead, 0, false}, {getpid(), 0, true}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        writePid(std::to_string(c.pid));
        EXPECT_EQ(c.result, TC_PAL_remove_stale_pid_file());
        EXPECT_EQ(c.fileKept, access(TC_PAL_pid_file_path().c_str(), F_OK) == 0);
    }
    // A live process owning the file stops the engine; a dead one is replaced by our pid.
    writePid(std::to_string(other));
    // The same sleeper was judged stale above because of its name; here being alive is enough to
    // report another instance.
    EXPECT_EQ(1, TC_PAL_is_single_instance_running());
    reap(live);
    reap(other);
    // Above the largest pid Linux can hand out (4194304), so no process can match it.
    writePid("99999999");
    EXPECT_EQ(0, TC_PAL_is_single_instance_running());
    EXPECT_EQ(std::to_string(getpid()), readAll(TC_PAL_pid_file_path()));
}

TEST_F(RukdStartup, PidFileLinkIsNotFollowed) {
    std::string target = gDir + "/victim";
    std::ofstream(target) << "keep";
    // symlink fails when the path exists, and an earlier test may have left a pid file there.
    unlink(TC_PAL_pid_file_path().c_str());
    ASSERT_EQ(0, symlink(target.c_str(), TC_PAL_pid_file_path().c_str()));
    EXPECT_EQ(0, TC_PAL_is_single_instance_running());
    // The call succeeds, yet the link's target must keep its content: writing through the link
    // would have replaced "keep" with a pid.
    EXPECT_EQ("keep", readAll(target));
    unlink(TC_PAL_pid_file_path().c_str());
}

TEST_F(RukdStartup, PrivilegeDropKeepsFourCapabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "privilege drop happens only when started as root";
    // Dropped privileges can't be regained, so the drop runs in a child and the test process stays
    // root. The exit code tells which step failed: 1 the drop, 2 reading the capabilities, 3 a set
    // that differs.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("RUKD_UID", "0", 1);
        if (TC_PAL_drop_privileges() != 0) _exit(1);
        struct __user_cap_header_struct h = {TC_PAL_CAP_VERSION, 0};
        struct __user_cap_data_struct d;
        if (syscall(SYS_capget, &h, &d) != 0) _exit(2);
        _exit(d.effective == TC_PAL_RUKD_CAPS && d.permitted == TC_PAL_RUKD_CAPS && d.inheritable == 0 ? 0 : 3);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

// Builds one link message with a single name attribute. For "usb0" that is 32 bytes for the two
// headers plus 12 for the attribute, 44 in all; fields not set here stay zero.
std::vector<uint8_t> linkMsg(const char* name, unsigned flags, unsigned change, uint16_t type = RTM_NEWLINK) {
    std::vector<uint8_t> m(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(strlen(name) + 1));
    nlmsghdr* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_len = static_cast<uint32_t>(m.size());
    h->nlmsg_type = type;
    ifinfomsg* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    ifi->ifi_flags = flags;
    ifi->ifi_change = change;
    rtattr* rta = reinterpret_cast<rtattr*>(m.data() + NLMSG_SPACE(sizeof(ifinfomsg)));
    rta->rta_type = IFLA_IFNAME;
    // The attribute length leaves out the padding: 4 + 5 = 9 for "usb0", although 12 bytes are
    // reserved.
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(strlen(name) + 1));
    memcpy(RTA_DATA(rta), name, strlen(name) + 1);
    return m;
}

// The parser takes a plain function, which can't capture a local, so the count lives in a global
// that the test resets first.
int gRemoved = 0;
void onRemoved() { ++gRemoved; }

TEST(RukdNetlink, ParserOverCraftedBuffers) {
    auto parse = [](const std::vector<uint8_t>& b) { return TC_PAL_parse_net_update(b.data(), b.size(), "usb0", onRemoved); };
    gRemoved = 0;
    // Expected results: 0 for a link that is up, 1 for one that is down, and 3 when nothing in the
    // buffer applies, be it an empty change mask, another interface or another message type.
    EXPECT_EQ(0, parse(linkMsg("usb0", IFF_UP | IFF_RUNNING, IFF_UP)));
    EXPECT_EQ(1, parse(linkMsg("usb0", 0, IFF_UP)));
    EXPECT_EQ(1, gRemoved);
    EXPECT_EQ(3, parse(linkMsg("usb0", IFF_UP, 0)));
    EXPECT_EQ(3, parse(linkMsg("usb1", IFF_UP, IFF_UP)));
    EXPECT_EQ(3, parse(linkMsg("usb0", 0, IFF_UP, RTM_DELLINK)));
    EXPECT_EQ(3, parse(linkMsg("usb0", IFF_UP, IFF_UP, NLMSG_DONE)));
    // Two messages: the last decides.
    std::vector<uint8_t> two = linkMsg("usb0", IFF_UP, IFF_UP);
    std::vector<uint8_t> down = linkMsg("usb0", 0, IFF_RUNNING);
    // Each message is padded to a multiple of four bytes, so the second one starts aligned right
    // behind the first.
    two.insert(two.end(), down.begin(), down.end());
    EXPECT_EQ(1, parse(two));
    // Lengths that lie are never followed.
    std::vector<uint8_t> bad = linkMsg("usb0", IFF_UP, IFF_UP);
    reinterpret_cast<nlmsghdr*>(bad.data())->nlmsg_len = 4000;
    EXPECT_EQ(3, parse(bad));
    bad = linkMsg("usb0", IFF_UP, IFF_UP);
    reinterpret_cast<rtattr*>(bad.data() + NLMSG_SPACE(sizeof(ifinfomsg)))->rta_len = 200;
    EXPECT_EQ(3, parse(bad));
    bad = linkMsg("usb0", IFF_UP, IFF_UP);
    // The three bytes cut off are only padding, but the header still claims 44 bytes where 41 are
    // given, so the message is refused.
    EXPECT_EQ(3, TC_PAL_parse_net_update(bad.data(), bad.size() - 3, "usb0", nullptr));
    EXPECT_EQ(3, TC_PAL_parse_net_update(bad.data(), 10, "usb0", nullptr));
    EXPECT_EQ(3, TC_PAL_parse_net_update(bad.data(), bad.size(), nullptr, nullptr));
    // One call from the single down message and one from the pair; the malformed buffers added
    // none.
    EXPECT_EQ(2, gRemoved);
}

int listenOn(const char* addr, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof a;
    // The port was left at 0, so the kernel picked a free one at bind; it has to be read back
    // before a client can connect.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int acceptedFrom(int listener, uint16_t port, const char* bindAddr) {
    // The connection completes against the listen backlog, so client and server can share one
    // thread and the accept below finds it waiting.
    int c = rukdstation::connectTcp("127.0.0.1", port, bindAddr);
    if (c < 0) return -1;
    int s = accept(listener, nullptr, nullptr);
    int allowed = TC_PAL_is_connection_allowed(s);
    close(s);
    close(c);
    return allowed;
}

TEST_F(RukdStartup, AcceptChecksOnLoopback) {
    ASSERT_EQ(0, property_set(TC_PROP_ZLAN_INTERFACE, "lo"));
    uint16_t port = 0;
    int l = listenOn("127.0.0.1", &port);
    ASSERT_GE(l, 0);
    // The server end is 127.0.0.1. A peer with another address on the interface is allowed, while
    // a peer with the server's own address is refused.
    EXPECT_EQ(1, acceptedFrom(l, port, "127.0.0.2"));
    EXPECT_EQ(0, acceptedFrom(l, port, "127.0.0.1"));
    ASSERT_EQ(0, property_set(TC_PROP_ZLAN_INTERFACE, "usb9"));
    EXPECT_EQ(0, acceptedFrom(l, port, "127.0.0.2"));
    close(l);

    // The ZLAN interface is found by its description when the property is empty.
    ASSERT_EQ(0, property_set(TC_PROP_ZLAN_INTERFACE, ""));
    ASSERT_EQ(0, system(("mkdir -p " + gDir + "/sys/class/net/usb1 " + gDir + "/sys/class/net/usb0").c_str()));
    std::ofstream(gDir + "/sys/class/net/usb0/description") << "Other gadget\n";
    // The number at the end of the description must not prevent the match, and the other gadget
    // must be passed over.
    std::ofstream(gDir + "/sys/class/net/usb1/description") << "Halvane ZLAN Interface 2\n";
    char* name = TC_PAL_get_zlan_interface();
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("usb1", name);
    free(name);
    char v[PROPERTY_VALUE_MAX];
    property_get(TC_PROP_ZLAN_INTERFACE, v, "");
    // The name found by the search is also stored in the property.
    EXPECT_STREQ("usb1", v);

    ASSERT_EQ(0, property_set(TC_PROP_ZLAN_INTERFACE, "lo"));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    EXPECT_EQ(1, TC_PAL_get_zlan_address(s, &addr));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), addr.sin_addr.s_addr);
    close(s);
}

TEST_F(RukdStartup, UnixPeersByPathAndCredentials) {
    std::string dir = gDir + "/dev/socket";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    setenv("ANDROID_SOCKET_DIR", dir.c_str(), 1);
    // Both sockets are made by the same process, so the peer credentials are equal and the path
    // alone decides the result.
    for (const char* name : {"local_rukd", "elsewhere"}) {
        SCOPED_TRACE(name);
        std::string path = dir + "/" + name;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, listen(l, 1));
        int c = rukdstation::connectUnix(path);
        int s = accept(l, nullptr, nullptr);
        EXPECT_EQ(strcmp(name, "local_rukd") == 0 ? 1 : 0, TC_PAL_is_connection_allowed(s));
        close(s);
        close(c);
        close(l);
        unlink(path.c_str());
    }
    // Later tests in this process would otherwise inherit the directory.
    unsetenv("ANDROID_SOCKET_DIR");
}

}  // namespace
