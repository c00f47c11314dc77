/*
 * Tests device access on plain files, on a device simulated in this process and on one served to a
 * child process. The Root fixture places absolute paths under a temporary directory, so names such
 * as /sys and /dev do not reach the machine's own. LineDevice handles reads and writes itself and
 * uses its descriptor only as an interrupt line. RemoteDevice relies on a connected pair instead:
 * what it writes to its own end becomes readable for the caller.
 */
#include <devio/devio.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string kChild = std::string(TANSY_BINARY_DIR) + "/bin/platform_child";

class Root : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/devroot-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        devio_set_root(root.c_str());
    }
    void TearDown() override {
        // Resets the root, which is shared by the whole process, before its directory is deleted.
        devio_set_root(nullptr);
        system(("rm -rf " + root).c_str());
    }
    void mkfile(const std::string& rel, const std::string& content) {
        std::string dir = root;
        // Searching from pos + 1 skips the leading slash: "/sys/class/x" creates /sys and then
        // /sys/class. Directories that exist already make mkdir fail harmlessly.
        size_t pos = 0;
        while ((pos = rel.find('/', pos + 1)) != std::string::npos) mkdir((root + rel.substr(0, pos)).c_str(), 0755);
        FILE* f = fopen((root + rel).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(content.c_str(), f);
        fclose(f);
    }
    std::string root;
};

TEST_F(Root, AbsolutePathsResolveUnderTheRoot) {
    mkfile("/sys/class/power_supply/battery/capacity", "87\n");
    char buf[64];
    ASSERT_EQ(3, devio_read_file("/sys/class/power_supply/battery/capacity", buf, sizeof buf));
    EXPECT_STREQ("87\n", buf);
    ASSERT_EQ(0, devio_write_file("/sys/class/power_supply/battery/capacity", "5", 1));
    // A length of 1 rather than 3 shows that the write truncated the old content.
    ASSERT_EQ(1, devio_read_file("/sys/class/power_supply/battery/capacity", buf, sizeof buf));
    EXPECT_STREQ("5", buf);
    char out[256];
    EXPECT_EQ(root + "/dev/isdbt", std::string(devio_resolve("/dev/isdbt", out, sizeof out)));
    EXPECT_STREQ("rel/x", devio_resolve("rel/x", out, sizeof out));
    // A path that does not fit the buffer gives null, not a shortened path.
    EXPECT_EQ(nullptr, devio_resolve("/dev/isdbt", out, 4));
    EXPECT_EQ(-1, devio_read_file("/sys/absent", buf, sizeof buf));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0, devio_access("/sys/class", F_OK));
}

// A device with an interrupt line: readable when raised, ioctls to raise and lower it,
// register traffic through routed read/write.
class LineDevice : public devio::SimDevice {
public:
    int open(int) override {
        // The counter starts at 0, so the line begins lowered. Non-blocking mode makes lowering an
        // idle line fail instead of hang.
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd < 0 ? -errno : fd;
    }
    void closed(int) override { ++closes; }
    bool routesReadWrite() const override { return true; }
    ssize_t read(int, void* buf, size_t n) override {
        static const char reply[] = "reg";
        // Copies at most three bytes and no terminator; the test's zeroed buffer supplies it.
        size_t k = n < 3 ? n : 3;
        memcpy(buf, reply, k);
        return static_cast<ssize_t>(k);
    }
    ssize_t write(int, const void*, size_t n) override {
        written += n;
        return static_cast<ssize_t>(n);
    }
    int ioctl(int fd, unsigned long req, void*) override {
        if (req == _IO('t', 6)) {
            uint64_t one = 1;
            // Adding 1 to the counter makes the descriptor readable, which raises the line. The ::
            // is needed to reach the system call and not the member of the same name.
            return ::write(fd, &one, sizeof one) == sizeof one ? 0 : -1;
        }
        if (req == _IO('t', 8)) {
            uint64_t v;
            // Reading resets the counter to 0 and so lowers the line.
            return ::read(fd, &v, sizeof v) == sizeof v ? 0 : -1;
        }
        errno = ENOTTY;
        return -1;
    }
    std::atomic<int> closes{0};
    std::atomic<size_t> written{0};
};

TEST_F(Root, SimulatedDevicePollsReadableOnItsLine) {
    auto dev = std::make_shared<LineDevice>();
    devio::registerDevice("/dev/isdbt", dev);
    int fd = devio_open("/dev/isdbt", O_RDWR);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout poll only looks, and 0 means the line is still low.
    EXPECT_EQ(0, devio_poll(&p, 1, 0));
    EXPECT_EQ(0, devio_ioctl(fd, _IO('t', 6)));
    EXPECT_EQ(1, devio_poll(&p, 1, 1000));
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(0, devio_ioctl(fd, _IO('t', 8)));
    EXPECT_EQ(0, devio_poll(&p, 1, 0));
    EXPECT_EQ(-1, devio_ioctl(fd, _IO('t', 99)));
    EXPECT_EQ(ENOTTY, errno);
    char b[8] = {0};
    EXPECT_EQ(3, devio_read(fd, b, sizeof b));
    EXPECT_STREQ("reg", b);
    EXPECT_EQ(4, devio_write(fd, "abcd", 4));
    // The bytes reached the device's write method and not the event counter.
    EXPECT_EQ(4u, dev->written.load());
    EXPECT_EQ(0, devio_close(fd));
    EXPECT_EQ(1, dev->closes.load());
    devio::unregisterDevice("/dev/isdbt");
    // No plain file exists at this path either, so the open has nothing to fall back on.
    EXPECT_EQ(-1, devio_open("/dev/isdbt", O_RDWR));
}

// Served to another process: the default socketpair, an ioctl returning a value.
class RemoteDevice : public devio::SimDevice {
public:
    // The device keeps its end of the pair and owns it until closed() closes it.
    void onOpened(int, int deviceFd) override { mDev = deviceFd; }
    void closed(int) override {
        close(mDev);
        ++closes;
    }
    int ioctl(int, unsigned long req, void* arg) override {
        // Any other request fails with ENOTTY before arg is touched.
        if (req != _IOR('t', 9, unsigned int)) {
            errno = ENOTTY;
            return -1;
        }
        *static_cast<unsigned int*>(arg) = 0x010325E0;
        return ::write(mDev, "ts", 2) == 2 ? 0 : -1;  // data becomes readable for the caller
    }
    int mDev = -1;
    std::atomic<int> closes{0};
};

TEST_F(Root, DeviceServedToAnotherProcess) {
    mkdir((root + "/dev").c_str(), 0755);
    auto dev = std::make_shared<RemoteDevice>();
    ASSERT_EQ(0, devio::serveRemote("/dev/isdbt", dev));
    // devio_set_root affects this process only, so the child gets the root through its
    // environment.
    std::string cmd = "TANSY_DEVIO_ROOT=" + root + " " + kChild + " ioctl /dev/isdbt";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[256] = {0};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    // Waits for the child to end, so its use of the device is over before the service stops.
    EXPECT_EQ(0, pclose(p));
    // The value prints without its leading zero; poll=1 and read=ts show that the bytes written
    // during the ioctl reached the other process.
    EXPECT_EQ("ioctl=0 value=0x10325e0 poll=1 read=ts\n", out);
    devio::stopRemote("/dev/isdbt");
    EXPECT_EQ(1, dev->closes.load());
    struct stat st;
    // Nothing may remain at the device's path once it is no longer served.
    EXPECT_NE(0, stat((root + "/dev/isdbt").c_str(), &st));
}

}  // namespace
