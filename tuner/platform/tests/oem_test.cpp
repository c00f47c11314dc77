// The platform layer over the tuner device: transfers, descriptors, semaphores and time.
#include <devio/devio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kivkvtoem.h"

namespace {

// A device whose transfers stop one byte short when asked to.
class ShortDevice : public devio::SimDevice {
public:
    std::atomic<bool> shortTransfers{false};
    bool routesReadWrite() const override { return true; }
    ssize_t read(int, void* buf, size_t n) override {
        memset(buf, 0xAB, n);
        // A request for 8 bytes reports 7, which is not negative, so it passes the error branch of
        // oem_bus_read and tests its comparison with the requested length.
        return shortTransfers ? static_cast<ssize_t>(n) - 1 : static_cast<ssize_t>(n);
    }
    ssize_t write(int, const void*, size_t n) override {
        return shortTransfers ? static_cast<ssize_t>(n) - 1 : static_cast<ssize_t>(n);
    }
    int ioctl(int, unsigned long, void*) override { return 0; }
};

// Each test runs against a driver initialised over the simulated device, with the descriptor
// opened in SetUp handed over through the configuration.
class Oem : public ::testing::Test {
protected:
    // Kept by the fixture as well as registered, so that a test can switch to short transfers
    // while the driver is using the device.
    std::shared_ptr<ShortDevice> dev = std::make_shared<ShortDevice>();
    DriverConfig cfg = {};
    void SetUp() override {
        devio::registerDevice("/dev/isdbt-oem", dev);
        int fd = devio_open("/dev/isdbt-oem", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        cfg.bustype = 2;
        cfg.transporttype = 2;
        cfg.chip.opmode = 2;
        cfg.chip.xtal = 27.0;
        cfg.handle = fd;
        ASSERT_EQ(0, kvt_common_init(&cfg, &__oem, nullptr));
        // Shows that the platform layer took over this very descriptor and did not open another.
        ASSERT_EQ(fd, oem_bus_handle());
    }
    void TearDown() override {
        // The driver goes down first, while the device behind its descriptor is still registered.
        kvt_common_deinit();
        devio::unregisterDevice("/dev/isdbt-oem");
    }
};

TEST_F(Oem, ShortTransfersFail) {
    uint8_t b[8];
    // Full transfers succeed first, so the failures below can come only from the switch.
    EXPECT_EQ(0, __oem.bus_read(b, 8));
    EXPECT_EQ(0, __oem.bus_write(b, 8));
    dev->shortTransfers = true;
    EXPECT_EQ(1, __oem.bus_read(b, 8));
    EXPECT_EQ(1, __oem.bus_burst_read(b, 8));
    EXPECT_EQ(1, __oem.bus_write(b, 8));
}

TEST_F(Oem, ClosedDescriptor) {
    android::LogCapture log;
    EXPECT_EQ(0, __oem.deinit_spi());
    EXPECT_EQ(-1, oem_bus_handle());
    uint8_t b[4];
    EXPECT_EQ(1, __oem.bus_read(b, 4));
    EXPECT_EQ(1, __oem.bus_write(b, 4));
    EXPECT_EQ(1, __oem.interrupt_init());
    // Returns nothing, so the log line checked below is the only sign that the call was refused.
    __oem.power_on();
    EXPECT_EQ(1, __oem.deinit_spi());
    EXPECT_TRUE(log.contains("isdbt", "[oem] oem_bus_read, invalid Kernel fd"));
    EXPECT_TRUE(log.contains("isdbt", "[oem] oem_bus_write, invalid Kernel fd"));
    EXPECT_TRUE(log.contains("isdbt", "[oem] oem_interrupt_init, invalid Kernel fd"));
    EXPECT_TRUE(log.contains("isdbt", "[oem] oem_power_on, invalid Kernel fd"));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] oem_deinit_spi : fail to close the /dev/isdbt....."));
}

TEST_F(Oem, SemaphoresAndNullHandles) {
    android::LogCapture log;
    void* s = nullptr;
    // With a starting count of 1 the get below returns at once and needs no second thread.
    ASSERT_EQ(0, __oem.create_sem(&s, "t", 1));
    EXPECT_EQ(0, __oem.get_sem(s, 0));
    EXPECT_EQ(0, __oem.release_sem(s));
    EXPECT_EQ(0, __oem.delete_sem(&s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(1, __oem.get_sem(nullptr, 0));
    EXPECT_EQ(1, __oem.release_sem(nullptr));
    EXPECT_EQ(1, __oem.delete_sem(&s));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] os_get_sem : sem is NULL"));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] os_release_sem : sem is NULL"));
    EXPECT_TRUE(log.contains("isdbt", "[ydrl oem] os_delete_sem : sem is NULL"));
}

char threadState(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s;
    std::getline(f, s);
    // The line reads like "42 (name) S 1", and the name may itself contain a bracket. The last one
    // is therefore searched for, and the state letter stands two characters after it. A thread
    // that is gone gives an empty line and so '?'.
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

TEST_F(Oem, SignalDuringWaitRetries) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
    struct sigaction old;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    void* s = nullptr;
    // A count of 0 makes the thread block until the release below.
    ASSERT_EQ(0, __oem.create_sem(&s, "t", 0));
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = __oem.get_sem(s, 0);
    });
    while (tid == 0) std::this_thread::yield();
    // The signal must arrive while the thread sleeps in the wait; sent earlier, it would interrupt
    // nothing and the test would prove nothing. The loop gives up after 60000 steps of 1 ms, about
    // a minute.
    for (int i = 0; i < 60000 && threadState(tid) != 'S'; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Aimed at the waiting thread: a signal sent to the whole process could be handled by another
    // one.
    pthread_kill(t.native_handle(), SIGUSR1);
    // get_sem returns 0 or 1, so -1 means that it has not returned yet.
    EXPECT_EQ(-1, result.load()) << "still waiting after the signal";
    EXPECT_EQ(0, __oem.release_sem(s));
    t.join();
    EXPECT_EQ(0, result.load());
    __oem.delete_sem(&s);
    // The handler belongs to the whole process, so the earlier one is put back for later tests.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(Oem, DelayAndTime) {
    uint32_t t0 = __oem.get_time();
    // A second clock, so that the delay is not judged only by the time function it is built on.
    auto c0 = std::chrono::steady_clock::now();
    __oem.delay(30);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c0).count();
    EXPECT_GE(ms, 30);
    EXPECT_GE(__oem.get_time() - t0, 30u);
    EXPECT_EQ(nullptr, __oem.alloc_mem(0));
    void* p = __oem.alloc_mem(16);
    ASSERT_NE(nullptr, p);
    __oem.free_mem(p);
}

}  // namespace
