#include "tc_vibrator_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <hardware_legacy/vibrator.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gVibErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
const char* const kVib = "/sys/class/timed_output/vibrator/enable";
const char* const kLvib = "/sys/class/timed_output/lvibrator/enable";
const unsigned kPeriodMs = 127;

// Type, setting, thread handle and state under the vibrator mutex; the stop flag is atomic and
// cleared before the thread is made, so an early stop is never lost.
std::mutex gVibLock;
uint8_t gType = 0xFF, gSetting = 0;
int gState = 0;
bool gThreadRunning = false;
pthread_t gThread;
std::atomic<bool> gStop{false};

int setState(int s) {
    std::lock_guard<std::mutex> g(gVibLock);
    gState = s;
    return s;
}
int getState() {
    std::lock_guard<std::mutex> g(gVibLock);
    return gState;
}
bool has(const char* path) { return devio_access(path, F_OK) == 0; }

void* vibrateThread(void*) {
    TC_LOG_INFO("start to vibrate");
    for (;;) {
        if (gStop.load()) {
            TC_LOG_INFO("Receive stop vibratring command, exit the loop");
            return nullptr;
        }
        uint8_t type, setting;
        {
            std::lock_guard<std::mutex> g(gVibLock);
            type = gType;
            setting = gSetting;
        }
        int r = -1;
        if (type == 1 && has(kVib))
            r = vibrator_on(setting == 0 ? 29000 : setting == 1 ? 29001 : 30000);
        else if (has(kLvib))
            r = TC_CMN_DRV_VIBRATOR_write_lvibrator(0x0FFFFFFF);
        if (r != 0) {
            TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn on Vibrator failed, exit the loop");
            gStop.store(true);
            setState(2);
            return nullptr;
        }
        TC_LOG_INFO("invoke api successfully");
        setState(1);
        for (unsigned waited = 0; waited < kPeriodMs && !gStop.load(); waited += 1) usleep(1000);
    }
}

// Start and stop of different connections run one at a time; the vibrate thread never takes it.
std::mutex gOpLock;

// Joined outside the vibrator mutex, which the thread takes.
void joinThread() {
    pthread_t t;
    {
        std::lock_guard<std::mutex> g(gVibLock);
        if (!gThreadRunning) return;
        t = gThread;
        gThreadRunning = false;
    }
    if (pthread_join(t, nullptr) != 0) TC_CMN_DRV_ERR_STR_set(&gVibErr, "wait for thread terminate failed");
}
}  // namespace

int TC_CMN_DRV_VIBRATOR_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gVibErr);
}

int TC_CMN_DRV_VIBRATOR_write_lvibrator(int ms) {
    int fd = devio_open(kLvib, O_RDWR | O_TRUNC);
    if (fd < 0) {
        TC_LOG_ERROR("open failed = %d, errno = %d %s", fd, errno, strerror(errno));
        return -1;
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", ms);
    ssize_t w = devio_write(fd, text, static_cast<size_t>(n));
    devio_close(fd);
    if (w != n) {
        TC_LOG_ERROR("write_ret = %d, errno = %d %s", static_cast<int>(w), errno, strerror(errno));
        return -1;
    }
    TC_LOG_INFO("write succesffully");
    return 0;
}

int TC_CMN_DRV_VIBRATOR_start(uint8_t type, uint8_t setting, int* status) {
    std::lock_guard<std::mutex> op(gOpLock);
    *status = 1;
    setState(0);
    if (setting == 16) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, type == 1 ? "Vibrator does not exist" : "vibrator type %d, setting %d not supported",
                               type, setting);
        if (type == 1) TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to turn on vibrator");
        return 0;
    }
    if (!has(kVib) && !has(kLvib)) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "None of the vibrator type exsit");
        return 0;
    }
    if (type != 1 && type != 2) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Vibrator type %d not supported", type);
        return 0;
    }
    if (setting > 2) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "vibrator type %d, setting %d not supported", type, setting);
        return 0;
    }
    // A thread that ended by itself (failed on-call) is joined before a new one starts.
    if (gStop.load()) joinThread();
    {
        std::lock_guard<std::mutex> g(gVibLock);
        gType = type;
        gSetting = setting;
        if (!gThreadRunning) {
            gStop.store(false);
            int e = pthread_create(&gThread, nullptr, vibrateThread, nullptr);
            if (e != 0) {
                TC_CMN_DRV_ERR_STR_set(&gVibErr, "start vibrating thread failed, errno = %d(%s)", e, strerror(e));
                TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn on Vibrator failed");
                return 0;
            }
            gThreadRunning = true;
        } else {
            TC_LOG_INFO("No need to start vibrator again, still vibrating");
            gState = 1;
        }
    }
    // Bounded wait for the first on-call.
    for (int i = 0; i < 20000; ++i) {
        int s = getState();
        if (s == 1) {
            TC_LOG_INFO("Vibrator on");
            *status = 0;
            return 0;
        }
        if (s == 2) return 0;
        usleep(500);
    }
    TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn on Vibrator failed");
    return 0;
}

int TC_CMN_DRV_VIBRATOR_stop(int* status) {
    std::lock_guard<std::mutex> op(gOpLock);
    *status = 1;
    if (!has(kVib) && !has(kLvib)) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "None of the vibrator type exsit");
        return 0;
    }
    gStop.store(true);
    joinThread();
    std::lock_guard<std::mutex> g(gVibLock);
    int r = -1;
    if (gType == 1 && has(kVib))
        r = vibrator_on(0);
    else if (has(kLvib))
        r = TC_CMN_DRV_VIBRATOR_write_lvibrator(0);
    if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn off function returns %d", r);
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn off Vibrator failed");
        return 0;
    }
    TC_LOG_INFO("Vibrator off");
    TC_LOG_INFO("Vibrator off");
    gState = 0;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_VIBRATOR_config_cpu_clock(int* status) {
    *status = 1;
    char buf[4096];
    if (devio_read_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies", buf, sizeof buf) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "open avail freq failed, errno = %d (%s)", errno, strerror(errno));
        return 0;
    }
    // Compared as numbers, not as text.
    unsigned long long best = 0;
    for (char* t = strtok(buf, " \t\r\n"); t; t = strtok(nullptr, " \t\r\n")) {
        char* end;
        unsigned long long v = strtoull(t, &end, 10);
        if (*end == 0 && v > best) {
            best = v;
            TC_LOG_INFO("new max_freq = %s", t);
        }
    }
    std::string text = std::to_string(best);
    int fd = devio_open("/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq", O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "open freq file failed, errno = %d(%s)", errno, strerror(errno));
        return 0;
    }
    ssize_t w = devio_write(fd, text.data(), text.size());
    devio_close(fd);
    if (w != static_cast<ssize_t>(text.size())) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "write freq file failed, errno = %d(%s)", errno, strerror(errno));
        return 0;
    }
    *status = 0;
    return 0;
}
