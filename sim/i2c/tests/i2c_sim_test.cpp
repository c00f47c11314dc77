// I2C buses through the devio seam, in-process and served to a peer over the remote wire, on the
// kernel's own i2c-dev structures.
#include <gtest/gtest.h>

#include <devio/devio.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sim/i2c_sim.h>
#include <sim/sensor_chips.h>
#include <sim/touch_synaptics.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs each test twice, with the parameter choosing between devices registered in this process and
// devices served to a peer. The tests reach them through the same devio calls, so both routes must
// give the same results and errno values.
class I2cSeam : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/i2c-sim-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        mRoot = mkdtemp(tmpl);
        // Set before any line is applied, so that the links and sockets the set creates land in
        // this test's own directory.
        devio_set_root(mRoot.c_str());
        std::string err;
        // Chip 0x48 starts with 1a 2b 3c 4d in registers 0 to 3, and register 2 is read-only. Chip
        // 0x50 takes a two-byte register pointer and holds a1 a2 a3 from 0x0100. The tests below
        // rely on these values.
        for (const char* l : {"i2c-bus 1", "i2c-bus 3", "chip 1 0x48 regs8 init=00:1a2b3c4d ro=02-02",
                              "chip 3 0x50 regs16 init=0100:a1a2a3 driver=at24", "control /ctl"}) {
            ASSERT_TRUE(mSet.apply(l, &err)) << err;
        }
        if (remote()) {
            ASSERT_EQ(0, mSet.serve(&err)) << err;
        } else {
            mSet.registerAll();
        }
    }
    void TearDown() override {
        // The devices are stopped while the root is still in place; only then is it reset and its
        // directory deleted.
        mSet.stop();
        devio_set_root(nullptr);
        std::string cmd = "rm -rf '" + mRoot + "'";
        // The empty branch uses up the result, so a directory that cannot be removed does not fail
        // the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    bool remote() const { return GetParam(); }
    int openBus(int bus, uint16_t addr, unsigned long how = I2C_SLAVE_FORCE) {
        int fd = devio_open(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
        if (fd >= 0 && devio_ioctl(fd, how, static_cast<unsigned long>(addr)) != 0) {
            // Closing may overwrite errno, and callers check the cause of the failed ioctl, such
            // as EBUSY for an address held by a driver.
            int e = errno;
            devio_close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    std::string mRoot;
    i2csim::DeviceSet mSet;
};

TEST_P(I2cSeam, ReadWriteAndCombinedTransfer) {
    int fd = openBus(1, 0x48);
    ASSERT_GE(fd, 0);
    unsigned long funcs = 0;
    EXPECT_EQ(0, devio_ioctl(fd, I2C_FUNCS, &funcs));
    // An exact match: plain I2C transfers are offered and no SMBus function bits are set.
    EXPECT_EQ(static_cast<unsigned long>(I2C_FUNC_I2C), funcs);
    uint8_t buf[4] = {0};
    // No pointer has been written yet, so the read starts at register 0 and returns the initial
    // bytes.
    EXPECT_EQ(4, devio_read(fd, buf, 4));
    EXPECT_EQ((std::vector<uint8_t>{0x1a, 0x2b, 0x3c, 0x4d}), std::vector<uint8_t>(buf, buf + 4));
    // Pointer 1, two data bytes: register 2 is read-only and keeps its value.
    const uint8_t w[] = {0x01, 0xee, 0xff};
    EXPECT_EQ(3, devio_write(fd, w, 3));
    uint8_t reg = 0x01, back[3] = {0};
    i2c_msg msgs[2] = {{0x48, 0, 1, &reg}, {0x48, I2C_M_RD, 3, back}};
    i2c_rdwr_ioctl_data x = {msgs, 2};
    // I2C_RDWR returns the number of messages done, not bytes: one write that sets the pointer and
    // one read make 2.
    EXPECT_EQ(2, devio_ioctl(fd, I2C_RDWR, &x));
    EXPECT_EQ((std::vector<uint8_t>{0xee, 0x3c, 0x4d}), std::vector<uint8_t>(back, back + 3));
    // One transfer to two chips on the bus: read bytes land in each caller buffer in order.
    int fd3 = openBus(3, 0x50);
    ASSERT_GE(fd3, 0);
    // The pointer goes out high byte first, so 01 00 addresses 0x0100.
    uint8_t p16[2] = {0x01, 0x00}, a[2] = {0}, b[3] = {0};
    i2c_msg four[3] = {{0x50, 0, 2, p16}, {0x50, I2C_M_RD, 2, a}, {0x50, I2C_M_RD, 3, b}};
    i2c_rdwr_ioctl_data x3 = {four, 3};
    // One pointer write serves both reads. The first takes 0x0100 and 0x0101, and the second
    // carries on at 0x0102, which is why b starts with a3.
    EXPECT_EQ(3, devio_ioctl(fd3, I2C_RDWR, &x3));
    EXPECT_EQ((std::vector<uint8_t>{0xa1, 0xa2}), std::vector<uint8_t>(a, a + 2));
    EXPECT_EQ(0xa3, b[0]);
    devio_close(fd3);
    // Transfer cut at 8192 bytes, as i2c-dev does; the pointer wraps at the map's end.
    std::vector<uint8_t> big(9000);
    EXPECT_EQ(8192, devio_read(fd, big.data(), big.size()));
    devio_close(fd);
    auto log = mSet.bus(1)->log();
    ASSERT_GE(log.size(), 4u);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_LE(log[i - 1].ns, log[i].ns);
    // A find result of 0 means the text begins with the whole seconds and a dot: 12345678901 ns
    // must start with "12.".
    EXPECT_EQ(0u, i2csim::describe(log[0]).find(std::to_string(log[0].ns / 1000000000ull) + "."));
    EXPECT_NE(std::string::npos, i2csim::describe(log[0]).find("i2c-1 0x48 read len=4 data=1a2b3c4d"));
}

TEST_P(I2cSeam, KernelLimitsAndErrors) {
    int fd = openBus(1, 0x48);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    // i2c-dev accepts at most 42 messages in one call. 43 is the first count refused, and the same
    // array with nmsgs lowered to 42 goes through.
    std::vector<i2c_msg> many(43, i2c_msg{0x48, I2C_M_RD, 1, &byte});
    i2c_rdwr_ioctl_data x = {many.data(), 43};
    errno = 0;
    EXPECT_EQ(-1, devio_ioctl(fd, I2C_RDWR, &x));
    EXPECT_EQ(EINVAL, errno);
    x.nmsgs = 42;
    EXPECT_EQ(42, devio_ioctl(fd, I2C_RDWR, &x));
    std::vector<uint8_t> huge(8193);
    // One byte over the 8192 limit for a message. A combined transfer is refused for it, whereas
    // the plain read in the test above is shortened.
    i2c_msg one = {0x48, I2C_M_RD, 8193, huge.data()};
    i2c_rdwr_ioctl_data x1 = {&one, 1};
    EXPECT_EQ(-1, devio_ioctl(fd, I2C_RDWR, &x1));
    EXPECT_EQ(EINVAL, errno);
    // x1 points at this message, so changing it in place is enough for the next call. With the
    // length legal again, the missing chip at 0x49 is the remaining cause of failure.
    one.addr = 0x49;
    one.len = 1;
    EXPECT_EQ(-1, devio_ioctl(fd, I2C_RDWR, &x1));
    EXPECT_EQ(ENXIO, errno);
    // Selecting an address does not probe it: the ioctl succeeds without a chip, and the read that
    // follows reports ENXIO.
    EXPECT_EQ(0, devio_ioctl(fd, I2C_SLAVE_FORCE, 0x49UL));
    EXPECT_EQ(-1, devio_read(fd, &byte, 1));
    EXPECT_EQ(ENXIO, errno);
    // 0x80 is the first value beyond the seven-bit range.
    EXPECT_EQ(-1, devio_ioctl(fd, I2C_SLAVE, 0x80UL));
    EXPECT_EQ(EINVAL, errno);
    devio_close(fd);
    // A driver holds 3-0050: I2C_SLAVE is refused, I2C_SLAVE_FORCE is not; the link is there.
    EXPECT_EQ(-1, openBus(3, 0x50, I2C_SLAVE));
    EXPECT_EQ(EBUSY, errno);
    int forced = openBus(3, 0x50);
    EXPECT_GE(forced, 0);
    devio_close(forced);
    char target[256] = {0};
    // readlink returns the length of the target, so a positive result shows that the entry exists
    // and is a symbolic link.
    EXPECT_GT(readlink((mRoot + "/sys/bus/i2c/drivers/at24/3-0050").c_str(), target, sizeof target - 1), 0);
}

TEST_P(I2cSeam, FaultsCountedAndAlways) {
    std::string err;
    // With count=2 the first two writes fail and the third passes. The read fault below has no
    // count and stays until it is switched off.
    ASSERT_TRUE(mSet.apply("fault 1 0x48 write EIO count=2", &err)) << err;
    ASSERT_TRUE(mSet.apply("fault 1 0x48 read ETIMEDOUT", &err)) << err;
    int fd = openBus(1, 0x48);
    ASSERT_GE(fd, 0);
    const uint8_t w[] = {0x00, 0x55};
    EXPECT_EQ(-1, devio_write(fd, w, 2));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(-1, devio_write(fd, w, 2));
    // This write reaches the chip and stores 0x55 in register 0, the value the combined transfer
    // at the end reads back.
    EXPECT_EQ(2, devio_write(fd, w, 2));
    uint8_t b;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, devio_read(fd, &b, 1));
        EXPECT_EQ(ETIMEDOUT, errno);
    }
    ASSERT_TRUE(mSet.apply("fault 1 0x48 read off", &err)) << err;
    EXPECT_EQ(1, devio_read(fd, &b, 1));
    // A combined transfer fails on its write's fault before the chip sees it.
    ASSERT_TRUE(mSet.apply("fault 1 0x48 write EREMOTEIO count=1", &err)) << err;
    uint8_t reg = 0, back = 0;
    i2c_msg msgs[2] = {{0x48, 0, 1, &reg}, {0x48, I2C_M_RD, 1, &back}};
    i2c_rdwr_ioctl_data x = {msgs, 2};
    EXPECT_EQ(-1, devio_ioctl(fd, I2C_RDWR, &x));
    EXPECT_EQ(EREMOTEIO, errno);
    // The single fault was used up by the call before, so the identical transfer now completes
    // both messages.
    EXPECT_EQ(2, devio_ioctl(fd, I2C_RDWR, &x));
    EXPECT_EQ(0x55, back);
    devio_close(fd);
    // EPERM is not among the error names a fault line accepts, and the line after it names a bus
    // that was not declared.
    EXPECT_FALSE(mSet.apply("fault 1 0x48 write EPERM", &err));
    EXPECT_FALSE(mSet.apply("chip 9 0x10 regs8", &err));
}

TEST_P(I2cSeam, ControlSocket) {
    if (!remote()) GTEST_SKIP() << "the control socket is served with the buses";
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/ctl", mRoot.c_str());
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // Sends one command and collects the answer a byte at a time. Replies such as the log span
    // several lines, so a newline ends the answer only once the text starts with ok or error, or a
    // later line starts with ok. That last newline is not included.
    auto ask = [&](const std::string& cmd) {
        std::string line = cmd + "\n", out;
        EXPECT_EQ(static_cast<ssize_t>(line.size()), write(c, line.data(), line.size()));
        char ch;
        while (read(c, &ch, 1) == 1) {
            if (ch == '\n' && (out.rfind("ok", 0) == 0 || out.rfind("error", 0) == 0 ||
                               out.find("\nok") != std::string::npos))
                break;
            out += ch;
        }
        return out;
    };
    EXPECT_EQ("ok", ask("set 1 0x48 0x10 cafe"));
    EXPECT_EQ("ok cafe", ask("get 1 0x48 0x10 2"));
    EXPECT_EQ("ok", ask("fault 1 0x48 read ENXIO count=1"));
    int fd = openBus(1, 0x48);
    uint8_t b;
    EXPECT_EQ(-1, devio_read(fd, &b, 1));
    EXPECT_EQ(ENXIO, errno);
    devio_close(fd);
    std::string log = ask("log");
    // A transfer stopped by a fault is logged as well, with no data and the name of the error.
    EXPECT_NE(std::string::npos, log.find("i2c-1 0x48 read len=0 data= err=ENXIO")) << log;
    EXPECT_EQ(0u, ask("bogus").rfind("error", 0));
    close(c);
}

INSTANTIATE_TEST_SUITE_P(Both, I2cSeam, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Remote" : "InProcess"; });

// A request code that encodes 4 bytes but carries 16 (the security driver's kind): the device
// declares the real size and the remote call moves all 16 each way.
class Understated : public devio::SimDevice {
public:
    static constexpr unsigned long kReq = _IOWR('s', 1, uint32_t);
    int ioctl(int, unsigned long req, void* arg) override {
        if (req != kReq) {
            errno = ENOTTY;
            return -1;
        }
        auto* p = static_cast<uint8_t*>(arg);
        // Adding one to each byte shows both directions at work: the device must receive the
        // caller's values, and the caller must get the sums back.
        for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(p[i] + 1);
        return 0;
    }
    // States the request code, its real size of 16 bytes and both directions, since the size
    // encoded in kReq is only 4.
    std::vector<ArgSize> argSizes() const override { return {{kReq, 16, _IOC_READ | _IOC_WRITE}}; }
};

TEST(I2cSeamDeclared, ArgumentSizeFromTheOpenReply) {
    char tmpl[] = "/tmp/i2c-sim-XXXXXX";
    std::string root = mkdtemp(tmpl);
    devio_set_root(root.c_str());
    // The root is a fresh directory and nothing else in this test creates /dev in it.
    mkdir((root + "/dev").c_str(), 0755);
    ASSERT_EQ(0, devio::serveRemote("/dev/sec", std::make_shared<Understated>()));
    int fd = devio_open("/dev/sec", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t buf[16];
    // The values run 0, 16, up to 240, so adding one does not wrap. If only the four encoded bytes
    // came back, buf[4] would still be 64 instead of 65.
    for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i * 16);
    EXPECT_EQ(0, devio_ioctl(fd, Understated::kReq, buf));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(i * 16 + 1), buf[i]) << i;
    devio_close(fd);
    devio::stopRemote("/dev/sec");
    devio_set_root(nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace

namespace {

// The touch controllers' hw_irqstat, served, follows the line a sensor hub's GPIO output drives.
std::string readNode(const std::string& path) {
    // Failures are returned as text, so a mismatch in the caller's comparison shows whether the
    // open or the read went wrong.
    int fd = devio_open(path.c_str(), O_RDONLY);
    if (fd < 0) return "open failed";
    char buf[32] = {0};
    ssize_t n = devio_read(fd, buf, sizeof buf - 1);
    devio_close(fd);
    return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
}

// Places a Synaptics chip on bus 4 and an Atmel chip on bus 2 beside one hub, and checks that both
// nodes follow the same hub output. Each case repeats this for another hub kind, because the GPIO
// block's register number and the positions of its mode and level bytes differ.
TEST(TouchLine, HwIrqstatFollowsTheHubGpio) {
    struct Case {
        const char* hub;      // device-file line of the hub ("" for the SPI hub)
        uint8_t reg;          // its GPIO block
        size_t mode, modeBit; // the byte and bit that make the pin drive the line
        uint8_t modeValue;
        size_t level, levelBit;
    } cases[] = {
        {"hub 4 0x39 halvsh", 0x7E, 2, 2, 0x04, 21, 1},
        {"hub 4 0x39 stm401", 0x7E, 2, 2, 0x04, 21, 1},
        {"hub 4 0x39 msp430", 0x7F, 5, 5, 0x20, 3, 5},
        {"stml0xx", 0x7F, 2, 2, 0x04, 21, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub);
        char tmpl[] = "/tmp/i2c-sim-touchline-XXXXXX";
        std::string root = mkdtemp(tmpl);
        devio_set_root(root.c_str());
        std::string err;
        {
            // The inner scope destroys the set before the root is reset and its directory removed.
            i2csim::DeviceSet set;
            for (const char* l : {"i2c-bus 4", c.hub, "touch 4 0x20 synaptics", "i2c-bus 2", "touch 2 0x4a atmel"})
                ASSERT_TRUE(set.apply(l, &err)) << err;
            ASSERT_EQ(0, set.serve(&err)) << err;
            const std::string syn = "/sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020/hw_irqstat";
            const std::string atm = "/sys/bus/i2c/drivers/atmel_mxt_ts/2-004a/hw_irqstat";
            // Inputs at start: undriven, pulled up (the Atmel change line high with no message).
            EXPECT_EQ("High\n", readNode(syn));
            EXPECT_EQ("High\n", readNode(atm));
            // 22 bytes reach index 21, the highest level byte in the table.
            std::vector<uint8_t> image(22, 0);
            auto drive = [&](bool output, int level) {
                // For an input, other mode bits are set while the deciding one stays clear: 0xAA
                // is unchanged by a mode value of 0x04 and becomes 0x8A for 0x20. The line must
                // therefore react to that bit alone and not to any non-zero byte.
                image[c.mode] = static_cast<uint8_t>(output ? c.modeValue : 0xAA & ~c.modeValue);
                // The level is shifted to the case's own bit: 1 becomes 0x02 for bit 1 and 0x20
                // for bit 5.
                image[c.level] = static_cast<uint8_t>(level << c.levelBit);
                // Only "stml0xx" starts with an s. That hub is not on the I2C bus, so its
                // registers are set directly, while the others receive bus writes.
                if (c.hub[0] == 's') {
                    set.stml0xx()->set(c.reg, image);
                    return;
                }
                auto hub = set.hub(4, 0x39);
                const uint8_t unlock[2] = {0x00, 0xA7};
                // A failed ASSERT here leaves only the lambda, so the node checks after the call
                // still run.
                ASSERT_EQ(0, hub->write(unlock, 2));
                // One write carries the register number followed by the whole image, 23 bytes in
                // all.
                std::vector<uint8_t> w{c.reg};
                w.insert(w.end(), image.begin(), image.end());
                ASSERT_EQ(0, hub->write(w.data(), w.size()));
            };
            drive(true, 0);
            EXPECT_EQ("Low\n", readNode(syn));
            EXPECT_EQ("Low\n", readNode(atm));
            drive(true, 1);
            EXPECT_EQ("High\n", readNode(syn));
            EXPECT_EQ("High\n", readNode(atm));
            drive(false, 0);  // back to an input: the level no longer reaches the line
            EXPECT_EQ("High\n", readNode(syn));
            set.stop();
        }
        devio_set_root(nullptr);
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }
}

}  // namespace

namespace {

// The Synaptics line's fail_restore=1: a write putting a test setting back fails; a write that
// changes a control register, or puts back one never changed, goes through.
TEST(TouchLine, SynapticsFailRestore) {
    std::string err;
    i2csim::DeviceSet set;
    ASSERT_TRUE(set.apply("i2c-bus 4", &err)) << err;
    // Only the refusal is checked here; the next line uses the same address and must still be
    // accepted.
    EXPECT_FALSE(set.apply("touch 4 0x20 synaptics fail_restore=2", &err));
    ASSERT_TRUE(set.apply("touch 4 0x20 synaptics fail_restore=1", &err)) << err;
    // The cast gives null if the chip at 0x20 is of another type, and the check below stops the
    // test before it is used.
    auto chip = std::dynamic_pointer_cast<i2csim::SynapticsTouch>(set.bus(4)->chip(0x20));
    ASSERT_TRUE(chip);
    // Writing the page number to 0xFF selects the page that the register writes below refer to.
    const uint8_t page[] = {0xFF, i2csim::SynapticsTouch::kF54Page};
    ASSERT_EQ(0, chip->write(page, sizeof page));
    const uint8_t at = i2csim::SynapticsTouch::kF54Control + 8;
    // The starting value is read from the model, so the test does not depend on a particular
    // default. Flipping one bit of it is certain to give a different value.
    const uint8_t start = chip->reg(i2csim::SynapticsTouch::kF54Page, at);
    const uint8_t same[] = {at, start}, changed[] = {at, static_cast<uint8_t>(start ^ 0x10)};
    EXPECT_EQ(0, chip->write(same, sizeof same));
    EXPECT_EQ(0, chip->write(changed, sizeof changed));
    // The same bytes were accepted two lines earlier, when the register had not been changed. The
    // chip is called directly here, so the error comes back as a negative number and not through
    // errno.
    EXPECT_EQ(-EIO, chip->write(same, sizeof same));
    // The refused write must leave the changed value in place.
    EXPECT_EQ(start ^ 0x10, chip->reg(i2csim::SynapticsTouch::kF54Page, at));
    // With the setting off, the identical write succeeds and the register returns to its starting
    // value.
    chip->setFailRestores(false);
    EXPECT_EQ(0, chip->write(same, sizeof same));
    EXPECT_EQ(start, chip->reg(i2csim::SynapticsTouch::kF54Page, at));
}

}  // namespace
