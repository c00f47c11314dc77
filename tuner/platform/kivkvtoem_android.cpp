// Platform layer of the tuner driver over the tuner device.
#include "kivkvtoem.h"

#include <devio/devio.h>
#include <errno.h>
#include <log/log.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

// Supplies the driver with its platform operations, gathered in the __oem table: power and reset
// lines, bus transfers, interrupt requests, memory, semaphores and time. The bus, line and
// interrupt functions share one descriptor, which oem_init_spi must obtain first and
// oem_deinit_spi gives up; without it they log an error and do nothing. Functions that report a
// status return 0 for success and 1 for failure, with the cause only in the log. The assertion
// stops the build if the request numbers shift.
static_assert(_IO('t', 0) == ISDBT_IOC_POWER_ON && _IO('t', 8) == ISDBT_IOC_INTR_DONE, "ioctl numbering");

// -1 while no device is held, which is what the < 0 guards test.
static int gBusFd = -1;

// Lets the data link see which descriptor the driver holds after a failed initialisation, so that
// it closes only its own.
int oem_bus_handle(void) { return gBusFd; }

static int ioctlCall(unsigned long req, const char* name) {
    if (gBusFd < 0) {
        kiv_print_log(KVT_LOG_ERROR, "[oem] %s, invalid Kernel fd\n", name);
        return 1;
    }
    if (devio_ioctl(gBusFd, req, nullptr) < 0) {
        // errno is saved at once, because the logging call may change it.
        int e = errno;
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] %s ioctl fail Error: %d (%s)\n\n", name, e, strerror(e));
        return 1;
    }
    return 0;
}

static void lineCall(unsigned long req, const char* name, const char* done) {
    // Checked here as well as in ioctlCall, so that the done text is not logged when there is no
    // device at all.
    if (gBusFd < 0) {
        kiv_print_log(KVT_LOG_ERROR, "[oem] %s, invalid Kernel fd\n", name);
        return;
    }
    ioctlCall(req, name);
    kiv_print_log(KVT_LOG_DETAIL, "%s", done);
}

static void oem_power_on(void) { lineCall(ISDBT_IOC_POWER_ON, "oem_power_on", "[ydrl oem] powered on\n"); }
static void oem_power_off(void) { lineCall(ISDBT_IOC_POWER_OFF, "oem_power_off", "[ydrl oem] powered off\n"); }
static void oem_rst_dn_dtv(void) { lineCall(ISDBT_IOC_RESET_LOW, "oem_rst_dn_dtv", "[ydrl oem]ISDBT reset low\n"); }
static void oem_rst_up_dtv(void) { lineCall(ISDBT_IOC_RESET_HIGH, "oem_rst_up_dtv", "[ydrl oem] ISDBT reset high\n"); }

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// is.
static void os_print_string(const char* text) { __android_log_print(ANDROID_LOG_DEBUG, "isdbt", "%s", text); }

static int oem_init_spi(void) {
    gBusFd = get_bus_handle();
    if (gBusFd < 0) {
        // Any negative result becomes -1, the one value that callers of oem_bus_handle compare
        // with.
        gBusFd = -1;
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] oem_init_spi : fail to open the /dev/isdbt.....\n");
        return 1;
    }
    return 0;
}

static int oem_deinit_spi(void) {
    if (gBusFd < 0) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] oem_deinit_spi : fail to close the /dev/isdbt.....\n");
        return 1;
    }
    int fd = gBusFd;
    // Cleared before the close, so that even a failed close leaves no number behind that the
    // system may soon give to another file. A second call then fails at the guard above.
    gBusFd = -1;
    if (devio_close(fd) != 0) {
        int e = errno;
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] oem_deinit_spi close fail Error: %d (%s)\n\n", e, strerror(e));
        return 1;
    }
    return 0;
}

static int oem_bus_write(const uint8_t* b, int n) {
    if (gBusFd < 0) {
        kiv_print_log(KVT_LOG_ERROR, "[oem] oem_bus_write, invalid Kernel fd\n");
        return 1;
    }
    // n must not be negative: the cast would turn -1 into the largest size_t.
    ssize_t r = devio_write(gBusFd, b, static_cast<size_t>(n));
    if (r < 0) {
        int e = errno;
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] oem_bus_write write fail Error: %d (%s)\n\n", e, strerror(e));
        return 1;
    }
    // A short transfer leaves the chip with part of a frame: not a success.
    return r == n ? 0 : 1;
}

static int oem_bus_read(uint8_t* b, int n) {
    if (gBusFd < 0) {
        kiv_print_log(KVT_LOG_ERROR, "[oem] oem_bus_read, invalid Kernel fd\n");
        return 1;
    }
    ssize_t r = devio_read(gBusFd, b, static_cast<size_t>(n));
    if (r < 0) {
        int e = errno;
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] oem_bus_read read fail Error: %d (%s)\n\n", e, strerror(e));
        return 1;
    }
    // Bytes not transferred would be read as stale chip replies.
    return r == n ? 0 : 1;
}

static int oem_interrupt_init(void) { return ioctlCall(ISDBT_IOC_INTR_INIT, "oem_interrupt_init"); }
static int oem_interrupt_deinit(void) { return ioctlCall(ISDBT_IOC_INTR_DEINIT, "oem_interrupt_deinit"); }
static int oem_interrupt_enable(void) { return ioctlCall(ISDBT_IOC_INTR_ENABLE, "oem_interrupt_enable"); }
static int oem_interrupt_disable(void) { return ioctlCall(ISDBT_IOC_INTR_DISABLE, "oem_interrupt_disable"); }
static int oem_interrupt_done(void) { return ioctlCall(ISDBT_IOC_INTR_DONE, "oem_interrupt_done"); }

// malloc(0) may return null or a unique pointer; here it is null on every platform.
static void* os_alloc_mem(uint32_t size) { return size == 0 ? nullptr : malloc(size); }
static void os_free_mem(void* p) { free(p); }
static void os_set_mem(void* p, int v, uint32_t n) {
    if (p) memset(p, v, n);
}
// The blocks must not overlap, as memcpy requires.
static void os_copy_mem(void* d, const void* s, uint32_t n) {
    if (d && s) memcpy(d, s, n);
}

static int os_create_sem(void** handle, const char*, int value) {
    if (!handle) return 1;
    sem_t* s = static_cast<sem_t*>(malloc(sizeof(sem_t)));
    // A failed allocation gives -1 without reaching sem_init, so one branch handles both failures;
    // free accepts the null pointer there.
    int ret = s ? sem_init(s, 0, static_cast<unsigned>(value)) : -1;
    if (ret != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_create_sem : fail to create semaphore, ret (%d)\n", ret);
        free(s);
        *handle = nullptr;
        return 1;
    }
    *handle = s;
    return 0;
}

// The second argument is ignored: the wait has no time limit and ends only with a post or an
// error.
static int os_get_sem(void* handle, uint32_t) {
    if (!handle) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_get_sem : sem is NULL\n");
        return 1;
    }
    int ret;
    // A signal interrupting the wait is not a failure: wait again.
    do {
        ret = sem_wait(static_cast<sem_t*>(handle));
    } while (ret != 0 && errno == EINTR);
    if (ret != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_get_sem : fail to get semaphore, ret (%d)\n", ret);
        return 1;
    }
    return 0;
}

static int os_release_sem(void* handle) {
    if (!handle) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_release_sem : sem is NULL\n");
        return 1;
    }
    int ret = sem_post(static_cast<sem_t*>(handle));
    if (ret != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_release_sem : fail to release semaphore, ret (%d)\n", ret);
        return 1;
    }
    return 0;
}

// Takes the address of the handle so that it can clear it: a second delete finds null and returns
// 1. No thread may still be waiting on the semaphore.
static int os_delete_sem(void** handle) {
    if (!handle || !*handle) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_delete_sem : sem is NULL\n");
        return 1;
    }
    sem_t* s = static_cast<sem_t*>(*handle);
    int ret = sem_destroy(s);
    free(s);
    *handle = nullptr;
    if (ret != 0) {
        kiv_print_log(KVT_LOG_ERROR, "[ydrl oem] os_delete_sem : fail to delete semaphore, ret (%d)\n", ret);
        return 1;
    }
    return 0;
}

// Only differences of this value are used, so a monotonic clock serves (and never jumps).
static uint32_t os_get_time(void) {
    struct timespec ts;
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ret != 0) {
        kvt_assert_failed("ret == 0", "os_get_time", "platform/kivkvtoem_android", 62);
        return 0;
    }
    // The sum is made in 64 bits and then cut to 32, so 12 s and 345678901 ns give 12345. The
    // value wraps after about 49.7 days, but unsigned differences survive that: from 4294967290 to
    // 4 is 10 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

static void os_delay(uint32_t ms) {
    uint32_t t0 = os_get_time();
    // A signal can end this sleep early, and above 4294967 ms the product wraps in 32 bits. The
    // loop below sleeps on in 1 ms steps until the clock shows the full delay.
    usleep(static_cast<useconds_t>(ms) * 1000u);
    while (os_get_time() - t0 < ms) usleep(1000);
}

// The entries are positional and must follow the field order of KivOemOps: two swapped functions
// of the same signature would still compile. A nullptr marks an operation this platform does not
// provide, and oem_bus_read stands twice because burst reads use the same transfer.
const KivOemOps __oem = {
    oem_power_on,
    oem_power_off,
    nullptr,
    oem_rst_dn_dtv,
    nullptr,
    oem_rst_up_dtv,
    os_print_string,
    oem_init_spi,
    oem_deinit_spi,
    nullptr,
    nullptr,
    oem_bus_write,
    oem_bus_read,
    oem_bus_read,
    oem_interrupt_init,
    oem_interrupt_deinit,
    oem_interrupt_enable,
    oem_interrupt_disable,
    oem_interrupt_done,
    os_alloc_mem,
    os_free_mem,
    os_set_mem,
    os_copy_mem,
    os_create_sem,
    os_get_sem,
    os_release_sem,
    os_delete_sem,
    os_get_time,
    os_delay,
};
