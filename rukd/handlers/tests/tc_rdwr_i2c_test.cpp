// RDWR_I2C (0x0063) and the I2C driver against simulated chips registered in-process.
#include <gtest/gtest.h>

#include <devio/devio.h>
#include <dirent.h>
#include <sim/i2c_sim.h>

#include <string>
#include <vector>

#include "drivers/tc_rdwr_i2c_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"

namespace {

// Counts the entries of /proc/self/fd whose names don't start with a dot. The descriptor opendir
// itself holds is counted too, but equally in both calls, so comparing before with after still
// works.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

class RdwrI2c : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the template must be a writable array. mRoot keeps
        // its own copy of the path after tmpl is gone.
        char tmpl[] = "/tmp/rukd-i2c-XXXXXX";
        mRoot = mkdtemp(tmpl);
        devio_set_root(mRoot.c_str());
        std::string err;
        // Registers 0 to 3 of the only chip start as 1a 2b 3c 4d, which the reads below rely on.
        // Bus 2 and address 0x49 are not declared, so requests for them must fail.
        for (const char* l : {"i2c-bus 1", "chip 1 0x48 regs8 init=00:1a2b3c4d driver=lm75"}) ASSERT_TRUE(mSet.apply(l, &err));
        mSet.registerAll();
    }
    void TearDown() override {
        // The simulated devices stop while the root is still in place; only then is it reset and
        // its directory removed.
        mSet.stop();
        devio_set_root(nullptr);
        std::string cmd = "rm -rf '" + mRoot + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Calls the handler directly, without the dispatcher, on a Pair that lives for this one
    // request.
    rukdstation::Frame run(const std::vector<uint8_t>& payload) {
        Pair p;
        TC_CMD_REQ_T* req = makeRequest(p.daemon, 0x0063, payload);
        TC_RDWR_I2C_handler_main(req);
        TC_CMD_REQ_free(req);
        return p.next();
    }
    // Error texts arrive with their terminating NUL as part of the data. It is added by count,
    // because appending the literal "\0" would add nothing.
    static std::string err(const std::string& s) { return s + std::string(1, '\0'); }
    std::string mRoot;
    i2csim::DeviceSet mSet;
};

// A payload is bus, action (0 read, 1 write, 3 write then read), a two-byte address and a two-byte
// count, high byte first. Bytes to write follow the count, and action 3 ends with a second count
// for the read: 01 03 0048 0001 02 0002 sends register 2 and gets 3c 4d. Row order matters, as the
// third row stores 99 in register 3 for the fourth to read.
TEST_F(RdwrI2c, Rows) {
    int before = openDescriptors();
    struct Row {
        std::vector<uint8_t> payload;
        uint8_t result;
        std::vector<uint8_t> data;
        // Left empty where the text is not compared, as in the 0x80 rows.
        std::string error;
    } rows[] = {
        {{0x01, 0x00, 0x00, 0x48, 0x00, 0x04}, 0x06, {0x00, 0x04, 0x1a, 0x2b, 0x3c, 0x4d}, ""},
        {{0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x02, 0x00, 0x02}, 0x06, {0x00, 0x02, 0x3c, 0x4d}, ""},
        {{0x01, 0x01, 0x00, 0x48, 0x00, 0x02, 0x03, 0x99}, 0x06, {}, ""},
        {{0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x03, 0x00, 0x01}, 0x06, {0x00, 0x01, 0x99}, ""},
        {{0x30, 0x00, 0x00, 0x48, 0x00, 0x04}, 0x87, {}, "Invalid Bus; "},
        {{0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x02, 0x00}, 0x80, {}, ""},
        {{0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x02, 0x00, 0x02, 0x00}, 0x80, {}, ""},
        {{0x01, 0x01, 0x00, 0x48, 0x00, 0x03, 0xaa}, 0x80, {}, ""},
        {{0x01}, 0x80, {}, ""},
        {{0x01, 0x02, 0x00, 0x48, 0x00, 0x04}, 0x87, {}, "Unknown action type 2"},
        {{0x01, 0x00, 0x00, 0x49, 0x00, 0x01}, 0x87, {},
         "Failed Status 1; I2C driver failed to read 1 bytes from the device, errno = 6 (No such device or address)"},
        {{0x02, 0x00, 0x00, 0x48, 0x00, 0x01}, 0x87, {},
         "Failed Status 1; I2C driver failed to open bus /dev/i2c-2, errno = 2 (No such file or directory); "
         "I2C driver failed to connect to device addr 0x48"},
    };
    for (const Row& r : rows) {
        rukdstation::Frame f = run(r.payload);
        SCOPED_TRACE(rukdstation::describe(f));
        EXPECT_EQ(r.result, f.result);
        if (r.result == 0x06) {
            EXPECT_EQ(r.data, f.data);
        } else if (!r.error.empty()) {
            EXPECT_EQ(err(r.error), text(f.data));
        }
    }
    // The rows that fail to open, fail to transfer or are refused must leave no descriptor behind
    // either.
    EXPECT_EQ(before, openDescriptors());
}

TEST_F(RdwrI2c, DriverLinkFoundByTheSysfsLookup) {
    // Neither start value is the expected one, so a lookup that reports success without filling
    // them fails the test.
    int bus = -1;
    uint16_t addr = 0;
    EXPECT_EQ(1, TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/lm75", &bus, &addr, nullptr, nullptr));
    EXPECT_EQ(1, bus);
    EXPECT_EQ(0x48, addr);
}

TEST_F(RdwrI2c, WritesRetriedOnEioOnlyReadsNever) {
    std::string e;
    auto bus = mSet.bus(1);
    ASSERT_TRUE(mSet.apply("fault 1 0x48 write EIO always", &e));
    rukdstation::Frame f = run({0x01, 0x01, 0x00, 0x48, 0x00, 0x03, 0x00, 0x11, 0x22});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(err("Failed Status 1; I2C driver failed to write 3 bytes to device, errno = 5 (Input/output error)"),
              text(f.data));
    auto log = bus->log();
    ASSERT_EQ(10u, log.size());
    // Ten attempts have nine gaps, so 450 ms in total means at least 50 ms a gap on average.
    EXPECT_GE(log.back().ns - log.front().ns, 450000000ull);
    // The combined transfer is retried the same way.
    bus->clearLog();
    f = run({0x01, 0x03, 0x00, 0x48, 0x00, 0x01, 0x00, 0x00, 0x02});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ(err("Failed Status 1; I2C driver failed to write/read to device, errno = 5 (Input/output error)"),
              text(f.data));
    EXPECT_EQ(20u, bus->log().size());  // both messages of each of 10 attempts
    // Other errors end at the first attempt; reads are not retried even on EIO.
    for (const char* fault : {"fault 1 0x48 write ENXIO always", "fault 1 0x48 read EIO always"}) {
        ASSERT_TRUE(mSet.apply(fault, &e));
        bus->clearLog();
        // The fault's direction picks the request: a two-byte read, or a write holding just the
        // register number.
        bool read = std::string(fault).find("read") != std::string::npos;
        f = read ? run({0x01, 0x00, 0x00, 0x48, 0x00, 0x02}) : run({0x01, 0x01, 0x00, 0x48, 0x00, 0x01, 0x00});
        EXPECT_EQ(0x87, f.result);
        EXPECT_EQ(1u, bus->log().size()) << fault;
    }
    // The fault gone, a transient EIO is absorbed by the retry.
    ASSERT_TRUE(mSet.apply("fault 1 0x48 both off", &e));
    // Three failures stay below the ten attempts counted above, so the fourth write gets through.
    ASSERT_TRUE(mSet.apply("fault 1 0x48 write EIO count=3", &e));
    f = run({0x01, 0x01, 0x00, 0x48, 0x00, 0x02, 0x00, 0x77});
    EXPECT_EQ(0x06, f.result);
    uint8_t b = 0;
    int st = -1;
    EXPECT_EQ(0, TC_CMN_DRV_RDWR_I2C_read(1, 0x48, 1, &b, &st));
    EXPECT_EQ(0, st);
    // 0x2b is also the initial value of register 1. Had a failed write of 00 11 22 been stored, it
    // would read 0x22.
    EXPECT_EQ(0x2b, b);  // the write stored register 0 and left the pointer at 1
    EXPECT_EQ(std::vector<uint8_t>{0x77}, mSet.registers(1, 0x48)->get(0, 1));
}

}  // namespace
