/*
 * Keeps a vibrator running in one of two ways: a thread repeats the on-call of a timed output
 * until told to stop, or, for type 1 with setting 16, a haptic chip is switched through a sensor
 * hub. Start and stop run one at a time and share type, setting, state and thread handle with the
 * thread under gVibLock; start then waits until the thread reports success or failure. Start,
 * stop, calibration and the clock raise return 0 and give their outcome in *status, 0 for done,
 * with failure texts going to gVibErr.
 */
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
#include "../util/tc_util_sensor_hub.h"
#include "tc_cmn_drv.h"
#include "tc_rdwr_i2c_drv.h"
#include "tc_rukdhelp.h"
#include "tc_run_program.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gVibErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
const char* const kVib = "/sys/class/timed_output/vibrator/enable";
const char* const kLvib = "/sys/class/timed_output/lvibrator/enable";
// Pause between two on-calls. It is far below the shortest timeout requested, 29000 ms, so the
// output is renewed long before it would run out.
const unsigned kPeriodMs = 127;

// Type, setting, thread handle and state under the vibrator mutex; the stop flag is atomic and
// cleared before the thread is made, so an early stop is never lost.
std::mutex gVibLock;
// 0xFF is no supported type, so a stop that comes before any start is not taken for the haptic
// case.
uint8_t gType = 0xFF, gSetting = 0;
int gState = 0;
bool gThreadRunning = false;
pthread_t gThread;
std::atomic<bool> gStop{false};

bool has(const char* path) { return devio_access(path, F_OK) == 0; }

// Resolved on-functions; once found a function stays resolved.
TC_CMN_DRV_VIBRATOR_ON_FN gOn[3];

// Call it without gVibLock, because the getter locks that non-recursive mutex itself. Both types
// are looked up before the test, so one missing output does not hide the other.
int anyOnFunction() {
    TC_CMN_DRV_VIBRATOR_ON_FN a = TC_CMN_DRV_VIBRATOR_get_on_function(1);
    TC_CMN_DRV_VIBRATOR_ON_FN b = TC_CMN_DRV_VIBRATOR_get_on_function(2);
    return a || b;
}

}  // namespace

int TC_CMN_DRV_VIBRATOR_set_state(int s) {
    std::lock_guard<std::mutex> g(gVibLock);
    gState = s;
    return s;
}

int TC_CMN_DRV_VIBRATOR_get_state(void) {
    std::lock_guard<std::mutex> g(gVibLock);
    return gState;
}

// The type is the index into gOn, so slot 0 stays unused. A null result is not stored: an output
// that appears later is found by the next call, while a stored function skips the access check.
TC_CMN_DRV_VIBRATOR_ON_FN TC_CMN_DRV_VIBRATOR_get_on_function(uint8_t type) {
    if (type != 1 && type != 2) {
        TC_LOG_ERROR("ERROR: Wrong vibrator type");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(gVibLock);
    if (!gOn[type]) {
        if (!has(type == 1 ? kVib : kLvib)) {
            TC_LOG_INFO("vibrator type %d is not available", type);
            return nullptr;
        }
        gOn[type] = type == 1 ? vibrator_on : TC_CMN_DRV_VIBRATOR_write_lvibrator;
    }
    return gOn[type];
}

// Each round copies type and setting, makes one on-call and pauses. As the copy is fresh every
// time, a start with other settings reaches a running thread without restarting it.
void* TC_CMN_DRV_VIBRATOR_vibrate_thread(void*) {
    TC_LOG_INFO("start to vibrate");
    for (;;) {
        if (gStop.load()) {
            TC_LOG_INFO("Receive stop vibratring command, exit the loop");
            return nullptr;
        }
        uint8_t type, setting;
        {
            // The lock covers the copy alone. get_on_function and set_state below lock the same
            // mutex and would deadlock inside this scope.
            std::lock_guard<std::mutex> g(gVibLock);
            type = gType;
            setting = gSetting;
        }
        int r = -1;
        TC_CMN_DRV_VIBRATOR_ON_FN on1 = TC_CMN_DRV_VIBRATOR_get_on_function(1);
        TC_CMN_DRV_VIBRATOR_ON_FN on2 = TC_CMN_DRV_VIBRATOR_get_on_function(2);
        // Type 1 falls back to the lvibrator writer when its own output is missing; type 2 without
        // an lvibrator leaves r at -1 and counts as a failed call. For type 1, setting 0 asks for
        // 29000 ms, 1 for 29001 and anything else for 30000. The lvibrator ignores the setting and
        // gets 0x0FFFFFFF, that is 268435455 ms.
        if (type == 1 && on1)
            r = on1(setting == 0 ? 29000 : setting == 1 ? 29001 : 30000);
        else if (on2)
            r = on2(0x0FFFFFFF);
        if (r != 0) {
            TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn on Vibrator failed, exit the loop");
            // The flag goes up before state 2 becomes visible. A waiting start returns on state 2,
            // and the next start joins this finished thread only if gStop is set; in the other
            // order it could take the dead thread for one still vibrating.
            gStop.store(true);
            TC_CMN_DRV_VIBRATOR_set_state(2);
            return nullptr;
        }
        TC_LOG_INFO("invoke api successfully");
        TC_CMN_DRV_VIBRATOR_set_state(1);
        // Sleeps in steps of 1 ms and looks at gStop in between, so the join in stop need not wait
        // out the whole period.
        for (unsigned waited = 0; waited < kPeriodMs && !gStop.load(); waited += 1) usleep(1000);
    }
}

namespace {
// Start and stop of different connections run one at a time; the vibrate thread never takes it.
std::mutex gOpLock;

// Joined outside the vibrator mutex, which the thread takes.
void joinThread() {
    pthread_t t;
    {
        // Handle and flag are taken in one locked step, so a second call finds nothing and no
        // thread is joined twice. The caller sets gStop first, or the join would wait for a thread
        // that keeps looping.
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

// Writes the duration as decimal text with a newline; stop passes 0. The widest int, "-2147483648"
// plus newline and terminator, needs 13 of the 16 bytes. A short write counts as failure, so 0
// means that the whole text was accepted.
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

namespace {

struct Haptic {
    int bus = -1;
    uint16_t addr = 0;
};

int findHaptic(Haptic* h) {
    if (TC_UTIL_find_i2c_link("/sys/bus/i2c/drivers/drv2605", &h->bus, &h->addr, nullptr, nullptr) == 1) return 1;
    TC_CMN_DRV_ERR_STR_set(&gVibErr, "Vibrator does not exist");
    return 0;
}

// st starts at 1, so a transfer that leaves it untouched counts as failed. Success is 1 here, the
// reverse of the haptic path functions, where it is 0.
int hapticWrite(const Haptic& h, uint8_t reg, uint8_t v) {
    const uint8_t cmd[2] = {reg, v};
    int st = 1;
    int r = TC_CMN_DRV_RDWR_I2C_write(static_cast<uint8_t>(h.bus), h.addr, 2, cmd, &st);
    if (r || st) TC_CMN_DRV_ERR_STR_set(&gVibErr, "Haptic chip write {0x%02x, 0x%02x} failed, err = %d, status = %d", reg, v, r, st);
    return r == 0 && st == 0;
}

int hubWrite(const uint8_t* data, uint16_t n) { return TC_UTIL_SENSOR_HUB_i2c_xfer(n, data, 0, nullptr, &gVibErr); }

// Only the presence of the driver link matters; bus and address are dropped because the hub
// transfers take neither.
bool hubFound(const char* driver) {
    int b = -1;
    uint16_t a = 0;
    return TC_UTIL_find_i2c_link(driver, &b, &a, nullptr, nullptr) == 1;
}

// msp430: VIB enable in bit 3 of byte 67 of block 0x7F, the trigger a pulse on bit 2 of byte 66.
int hapticMsp430(const Haptic& h, int on) {
    // Done before the hub is touched, so a failure here leaves the hub as it was.
    if (on && !hapticWrite(h, 0x04, 0x76)) return 1;
    if (!TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(&gVibErr)) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Cannot unlock GPIO controller");
        return 1;
    }
    uint8_t block[69];
    // The register address sits in front of the 68 data bytes, so data byte 66 is block[67] and
    // byte 67 is block[68]. The same buffer goes back as one write of 1 + 68 = 69 bytes, and
    // reading first preserves the bits that are not changed here.
    block[0] = 0x7F;
    int ok = TC_UTIL_SENSOR_HUB_i2c_xfer(1, block, 68, block + 1, &gVibErr);
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to read from controller");
    } else {
        // On raises trigger and enable in one write. Off clears the enable bit and returns the
        // trigger bit as it was read.
        if (on) {
            block[1 + 66] |= 0x04;
            block[1 + 67] |= 0x08;
        } else {
            block[1 + 67] &= static_cast<uint8_t>(~0x08);
        }
        ok = hubWrite(block, 69);
        if (!ok) TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to write back to controller");
    }
    // Off runs the msp430 program even after a failed transfer, but still reports that failure. On
    // never runs it.
    if (!on) {
        TC_CMN_DRV_run_program("/system/bin/msp430", "normal");
        return ok ? 0 : 1;
    }
    if (!ok) return 1;
    // Second half of the pulse: the trigger bit falls while the enable bit, still set in block,
    // stays on.
    block[1 + 66] &= static_cast<uint8_t>(~0x04);
    if (!hubWrite(block, 69)) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to turn off VIB Trigger");
        return 1;
    }
    return 0;
}

int hapticStm401(const Haptic& h, int on) {
    // The GPIO is switched before any hub write, and a failure here ends the call with nothing
    // sent to hub or chip.
    if (!TC_CMN_DRV_VIBRATOR_set_vib_gpio(on)) return 1;
    const uint8_t bypass[2] = {0x25, 0x20}, dir[3] = {0x86, 0x7F, 0xFD}, out[3] = {0x82, 0x7F, 0xFF};
    // Each && chain stops at the first failed write, so the haptic chip is addressed only after
    // the hub writes have worked.
    int ok = hubWrite(bypass, 2) && hubWrite(dir, 3);
    if (on) {
        ok = ok && hubWrite(out, 3);
        if (!ok) return 1;
        hapticWrite(h, 0x04, 0x76);  // the sequence slot may already hold it
        return hapticWrite(h, 0x01, 0x00) && hapticWrite(h, 0x0C, 0x01) ? 0 : 1;
    }
    ok = ok && hapticWrite(h, 0x02, 0x00) && hapticWrite(h, 0x01, 0x40);
    // Reached after failed writes too, so once the GPIO step has passed, an off request runs the
    // program in any case.
    TC_CMN_DRV_run_program("/system/bin/stm401", "normal");
    return ok ? 0 : 1;
}

// On writes the chip, sets VIB_EN, waits and only then sets VIB_TRIG. Off changes VIB_TRIG alone
// and leaves VIB_EN as it stands.
int hapticHalvsh(const Haptic& h, int on) {
    if (on) {
        if (!hapticWrite(h, 0x01, 0x01)) return 1;
        if (!TC_UTIL_SENSOR_HUB_set_gpio_output(0x7B, 22, 6, 1, 1, &gVibErr)) {
            TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to set VIB_EN");
            return 1;
        }
        // Separates enable from trigger. The caller holds the sensor bus lock meanwhile, so other
        // users of that lock wait these 1.2 s as well.
        TC_UTIL_sleep_ms(1200);
    }
    if (!TC_UTIL_SENSOR_HUB_set_gpio_output(0x7E, 21, 4, on, 0, &gVibErr)) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to set VIB_TRIG");
        return 1;
    }
    return 0;
}

}  // namespace

int TC_CMN_DRV_VIBRATOR_set_vib_gpio(int on) {
    TC_LOG_INFO("clearing opt data");
    uint8_t answer = 0xFF;
    // Both must hold: the exchange with the helper worked and its answer is RUKDHELP_RSP_PASS.
    if (TC_UTIL_RUKDHELP_generic(36, on ? "1" : "0", nullptr, &answer, &gVibErr) && answer == RUKDHELP_RSP_PASS) {
        TC_LOG_INFO("Sucessfully enabled or disabled vib gpio");
        return 1;
    }
    TC_CMN_DRV_ERR_STR_set(&gVibErr, "Unable to enable or disable vib gpio");
    return 0;
}

int TC_CMN_DRV_VIBRATOR_haptic_path(int on) {
    Haptic h;
    // Looked up before the bus lock is taken, so this early return has nothing to release. After
    // the lock there is a single way out, through the unlock at the end.
    if (!findHaptic(&h)) return 1;
    int r = 1;
    TC_UTIL_SENSOR_BUS_LOCK();
    if (hubFound("/sys/bus/i2c/drivers/msp430")) {
        TC_LOG_INFO("Found MSP430");
        r = hapticMsp430(h, on);
    } else if (hubFound("/sys/bus/i2c/drivers/stm401")) {
        TC_LOG_INFO("Found STM401");
        r = hapticStm401(h, on);
    } else if (hubFound("/sys/bus/i2c/drivers/halvsh")) {
        TC_LOG_INFO("Found halvsh");
        r = hapticHalvsh(h, on);
    } else {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Secondary path does not exist");
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    return r;
}

int TC_CMN_DRV_VIBRATOR_start(uint8_t type, uint8_t setting, int* status) {
    std::lock_guard<std::mutex> op(gOpLock);
    *status = 1;
    // Clears the result of an earlier start, which the wait loop below would otherwise take for
    // the outcome of this one.
    TC_CMN_DRV_VIBRATOR_set_state(0);
    // Tested ahead of the timed outputs, so the haptic chip can be used where neither of them
    // exists.
    if (type == 1 && setting == 16) {
        if (TC_CMN_DRV_VIBRATOR_haptic_path(1) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to turn on vibrator");
            TC_CMN_DRV_VIBRATOR_set_state(2);
            return 0;
        }
        TC_LOG_INFO("Vibrator on");
        // Kept only once on, so a stop after a failed start still reaches the timed outputs.
        std::lock_guard<std::mutex> g(gVibLock);
        gState = 1;
        gType = type;
        gSetting = setting;
        *status = 0;
        return 0;
    }
    if (!anyOnFunction()) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "None of the vibrator type exsit");
        return 0;
    }
    if (type != 1 && type != 2) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Vibrator type %d not supported", type);
        return 0;
    }
    // Setting 16 is handled above for type 1 only, so type 2 with setting 16 is refused here.
    if (setting > 2) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "vibrator type %d, setting %d not supported", type, setting);
        return 0;
    }
    // A thread that ended by itself (failed on-call) is joined before a new one starts.
    if (gStop.load()) joinThread();
    {
        // Held across pthread_create: the new thread needs this mutex for its first copy, so its
        // first on-call comes after type, setting and gThreadRunning are in place.
        std::lock_guard<std::mutex> g(gVibLock);
        gType = type;
        gSetting = setting;
        if (!gThreadRunning) {
            gStop.store(false);
            int e = pthread_create(&gThread, nullptr, TC_CMN_DRV_VIBRATOR_vibrate_thread, nullptr);
            if (e != 0) {
                TC_CMN_DRV_ERR_STR_set(&gVibErr, "start vibrating thread failed, errno = %d(%s)", e, strerror(e));
                TC_CMN_DRV_ERR_STR_set(&gVibErr, "Turn on Vibrator failed");
                return 0;
            }
            gThreadRunning = true;
        } else {
            TC_LOG_INFO("No need to start vibrator again, still vibrating");
            // State was reset to 0 above; setting it back to 1 ends the wait below at once. The
            // running thread picks up the new type and setting in its next round.
            gState = 1;
        }
    }
    // Bounded wait for the first on-call.
    for (int i = 0; i < 20000; ++i) {
        // 20000 rounds of 500 microseconds limit the wait to roughly 10 s, somewhat more when
        // sleeps overrun. State 2 ends it early, with *status still 1.
        int s = TC_CMN_DRV_VIBRATOR_get_state();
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
    bool haptic;
    {
        std::lock_guard<std::mutex> g(gVibLock);
        // The stored values decide, as stop gets no type of its own. They are kept afterwards, so
        // a stop repeated after a failed turn-off takes the haptic path again.
        haptic = gType == 1 && gSetting == 16;
    }
    if (haptic) {
        if (TC_CMN_DRV_VIBRATOR_haptic_path(0) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gVibErr, "Failed to turn off vibrator");
            TC_CMN_DRV_VIBRATOR_set_state(2);
        } else {
            TC_CMN_DRV_VIBRATOR_set_state(0);
            *status = 0;
        }
        return 0;
    }
    if (!anyOnFunction()) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "None of the vibrator type exsit");
        return 0;
    }
    // The thread must be gone before the off-call, since a live one could switch the output on
    // again right after it.
    gStop.store(true);
    joinThread();
    // Fetched before gVibLock is taken below, because get_on_function locks the same mutex.
    TC_CMN_DRV_VIBRATOR_ON_FN on1 = TC_CMN_DRV_VIBRATOR_get_on_function(1);
    TC_CMN_DRV_VIBRATOR_ON_FN on2 = TC_CMN_DRV_VIBRATOR_get_on_function(2);
    std::lock_guard<std::mutex> g(gVibLock);
    int r = -1;  // a missing function counts as -1
    // Same choice as in the vibrate thread, so the off-call goes to the output that was switched
    // on.
    if (gType == 1 && on1)
        r = on1(0);
    else if (on2)
        r = on2(0);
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

// Raises the lower frequency limit of cpu0 to the highest value its driver lists. Nothing here
// restores the former limit.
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
        // For "960000 1036800" the result is 1036800, where a text comparison would pick 960000. A
        // token with anything after its digits is passed over, as *end is then not the terminator.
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

// Checks plain vibration for a second, then has the haptic chip store its calibration and polls
// for the result. It must not take gOpLock around start and stop, which lock it themselves.
int TC_CMN_DRV_VIBRATOR_calibrate(int* status) {
    *status = 1;
    int st = 1;
    int r = TC_CMN_DRV_VIBRATOR_start(1, 0, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Start vibrator failed, err = %d, status = %d", r, st);
        return 0;
    }
    TC_UTIL_sleep_ms(1000);
    r = TC_CMN_DRV_VIBRATOR_stop(&st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gVibErr, "Stop vibrator failed, err = %d, status = %d", r, st);
        return 0;
    }
    Haptic h;
    if (!findHaptic(&h)) return 0;
    int pass = 0;
    // Once the GPIO is on, every outcome below passes the switch-off at the end of this block,
    // including a failed write.
    if (TC_CMN_DRV_VIBRATOR_set_vib_gpio(1)) {
        if (hapticWrite(h, 0x1E, 0x01)) {
            // Up to two polls, each after a 200 ms pause, so about 400 ms at most. Bit 2 decides:
            // 0x05 passes, 0x03 leads to another poll. rs is preset to 1, so a transfer that
            // reports no status is not evaluated.
            for (int i = 0; i < 2 && !pass; ++i) {
                TC_UTIL_sleep_ms(200);
                TC_LOG_INFO("retry # %d", i);
                uint8_t reg = 0x1E, v = 0;
                int rs = 1;
                TC_CMN_DRV_RDWR_I2C_write_read(static_cast<uint8_t>(h.bus), h.addr, 1, &reg, 1, &v, &rs);
                if (rs != 0) continue;
                TC_LOG_INFO("Vib cal value is %x", v);
                if (v & 0x04) {
                    TC_LOG_INFO("Vib cal data is stored and validated successfully");
                    pass = 1;
                }
            }
        }
        TC_CMN_DRV_VIBRATOR_set_vib_gpio(0);
    }
    if (pass) *status = 0;
    else TC_CMN_DRV_ERR_STR_set(&gVibErr, "Unable to store and validate cal data");
    return 0;
}
