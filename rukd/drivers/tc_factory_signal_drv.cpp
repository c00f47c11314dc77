/*
 * Reads and drives factory signals named by one letter, mostly by mapping the letter to a sysfs
 * value file. A get or set finds the letter's row in one table, turns it into a path and moves a
 * single digit through devio; 'y' and 'z' have no row and are read through the helper instead.
 * Some rows also need the helper to open the file's permission before a write and restore it
 * afterwards. Get and set return 0 whatever happens: the outcome is in *status and its text in one
 * shared error slot.
 */
#include "tc_factory_signal_drv.h"

#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSignalSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
pthread_mutex_t gExportLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by gExportLock. Once true, later writes to 'x' skip the export request.
bool gFlashExported = false;

// A null get or set marks a direction the signal does not have. A non-null pattern means the paths
// hold a "%s" to fill in, and permission is looked at for writes only.
struct Signal {
    uint8_t letter;
    const char* get;  // a "%s" path names a directory found under "/sys/devices"
    const char* set;
    const char* pattern;
    bool permission;
};

const Signal kSignals[] = {
    {'<', "/sys/class/gpio/gpio1/value", "/sys/class/gpio/gpio1/value", nullptr, false},
    {'a', "/sys/devices/%s/factory_kill_disable/value", "/sys/devices/%s/factory_kill_disable/value",
     "factory_support", true},
    {'c', "/sys/class/gpio/gpio67/value", nullptr, nullptr, false},
    {'d', nullptr, "/sys/devices/platform/qmu_det/SUSURN_UART_TX_GPIO/value", nullptr, false},
    {'e', "/sys/devices/platform/qmu_det/SUSURN_UART_RX_GPIO/value", nullptr, nullptr, false},
    {'g', "/sys/class/gpio/gpio76/value", nullptr, nullptr, false},
    {'h', "/sys/class/gpio/gpio75/value", nullptr, nullptr, false},
    {'i', nullptr, "/sys/devices/platform/qmu_det/SQMU_ALT_MODE_EN_GPIO/value", nullptr, false},
    {'j', nullptr, "/sys/bus/i2c/devices/3-0048/drv_reset", nullptr, false},
    {'k', nullptr, "/sys/devices/virtual/graphics/fb0/acl_mode", nullptr, false},
    {'l', "/sys/devices/platform/qmu_det/DMB_PPD_DET_GPIO/value", nullptr, nullptr, false},
    {'s', "/sys/class/gpio/gpio162/value", "/sys/class/gpio/gpio162/value", nullptr, false},
    {'t', "/sys/class/gpio/gpio163/value", nullptr, nullptr, false},
    {'u', "/sys/class/power_supply/wireless/device/en1_pin/value",
     "/sys/class/power_supply/wireless/device/en1_pin/value", nullptr, true},
    {'v', "/sys/class/power_supply/wireless/device/ts_ctrl_fault_pin/value",
     "/sys/class/power_supply/wireless/device/ts_ctrl_fault_pin/value", nullptr, true},
    {'w', "/sys/class/power_supply/wireless/device/chrg_b_pin/value", nullptr, nullptr, false},
    {'x', nullptr, "/sys/class/gpio/gpio2/value", nullptr, true},
    {'|', "/sys/devices/%s/id_state", nullptr, "qpnp-charger-factory", false},
};

const Signal* findSignal(uint8_t letter) {
    for (const Signal& s : kSignals) {
        if (s.letter == letter) return &s;
    }
    return nullptr;
}

// The file of a signal; for a directory-named one the first entry of "/sys/devices" whose name
// holds the pattern and whose path fits. False when there is none.
bool signalPath(const Signal& s, const char* format, char* out, size_t n) {
    if (!s.pattern) {
        snprintf(out, n, "%s", format);
        return true;
    }
    // Only the directory listing needs the resolved path; out keeps the "/sys/devices" form, which
    // the callers hand to devio_open.
    char host[4096];
    if (!devio_resolve(TC_FACTORY_SIGNAL_DEVICES, host, sizeof host)) return false;
    DIR* d = opendir(host);
    if (!d) return false;
    bool found = false;
    while (struct dirent* ent = readdir(d)) {
        if (!strstr(ent->d_name, s.pattern)) continue;
        // With a directory "factory_support.5", letter 'a' becomes
        // "/sys/devices/factory_support.5/factory_kill_disable/value". A name that would be cut
        // off is skipped, so a truncated path is never returned.
        int w = snprintf(out, n, format, ent->d_name);
        if (w < 0 || static_cast<size_t>(w) >= n) continue;
        found = true;
        break;
    }
    closedir(d);
    return found;
}

// True only when the exchange worked and the helper also answered PASS; a delivered request that
// was refused counts as failure.
bool generic(uint8_t sub, const char* arg) {
    uint8_t answer = 1;
    return TC_UTIL_RUKDHELP_generic(sub, arg, "", &answer, &gSignalSlot) && answer == RUKDHELP_RSP_PASS;
}

}  // namespace

int TC_CMN_DRV_FACTORY_SIGNAL_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSignalSlot);
}

void TC_CMN_DRV_FACTORY_SIGNAL_reset(void) {
    pthread_mutex_lock(&gExportLock);
    gFlashExported = false;
    pthread_mutex_unlock(&gExportLock);
}

int TC_CMN_DRV_FACTORY_SIGNAL_get_state(uint8_t letter, uint32_t* state, uint32_t* status) {
    *state = 0;
    *status = 2;
    if (letter == 'y' || letter == 'z') {
        // The selector goes out as two raw bytes in the machine's own byte order, and the helper's
        // answer byte becomes the state unchanged, so it is not reduced to 0 or 1 as the file
        // signals are.
        uint16_t which = letter == 'y' ? 0xC608 : 0xC508;
        uint8_t answer = 0;
        if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_FACTORY_SIGNAL, &which, sizeof which, &answer, 1,
                                           &gSignalSlot)) {
            *state = answer;
            *status = 0;
        }
        return 0;
    }
    const Signal* s = findSignal(letter);
    // Write-only rows such as 'd' end here too: status 1 means the signal cannot be read at all,
    // while 2 means that reading it failed.
    if (!s || !s->get) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Signal 0x%x not supported", letter);
        *status = 1;
        return 0;
    }
    char path[512];
    if (!signalPath(*s, s->get, path, sizeof path)) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "No device found for signal %x", letter);
        return 0;
    }
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Unable to open gpio file for signal %x, errno = %d (%s)", letter, e,
                               strerror(e));
        return 0;
    }
    // A value file is expected to give a digit and a newline, "1\n", so exactly two bytes must
    // arrive; a single byte is treated as a read error.
    char buf[2];
    ssize_t r;
    do {
        r = devio_read(fd, buf, sizeof buf);
    } while (r < 0 && errno == EINTR);
    // Saved before the close, which may overwrite errno. It is reported only if the read returned
    // an error; a short read shows 0 and "Success".
    int e = errno;
    devio_close(fd);
    if (r != 2) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Read error!  errno = %d (%s)", r < 0 ? e : 0,
                               r < 0 ? strerror(e) : "Success");
        return 0;
    }
    // Any first character other than '1' leaves the state at 0 and still counts as a good read.
    if (buf[0] == '1') *state = 1;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_FACTORY_SIGNAL_set_state(uint8_t letter, uint8_t state, uint32_t* status) {
    *status = 3;
    const Signal* s = findSignal(letter);
    if (!s || !s->set) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Signal 0x%x not supported", letter);
        *status = 1;
        return 0;
    }
    char path[512];
    if (!signalPath(*s, s->set, path, sizeof path)) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "No device found for signal %x", letter);
        return 0;
    }
    if (letter == 'x') {
        // The lock is held across the helper call so that two threads cannot both request the
        // export. A failed export does not end the call: the flag stays false, the next write to
        // 'x' tries again, and the open below decides this one.
        pthread_mutex_lock(&gExportLock);
        if (!gFlashExported && generic(RUKDHELP_GENERIC_EXPORT_GPIO, "2")) {
            TC_LOG_INFO("Sucessfully exported camera flash gpio");
            gFlashExported = true;
        }
        pthread_mutex_unlock(&gExportLock);
    }
    // Must come before the open, which depends on the granted access. If it is refused nothing was
    // changed, so returning without a restore is right.
    if (s->permission && !generic(RUKDHELP_GENERIC_PERM_OPEN, path)) {
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Unable to chnage permission for signal %x", letter);
        return 0;
    }
    bool written = false;
    int fd = devio_open(path, O_WRONLY);
    // Failure is only recorded here, without a return, because the permission restore below still
    // has to run.
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "Unable to open gpio file for signal %x, errno = %d (%s)", letter, e,
                               strerror(e));
    } else {
        char c = state ? '1' : '0';
        ssize_t w = devio_write(fd, &c, 1);
        int e = errno;
        devio_close(fd);
        if (w == 1) written = true;
        else TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "write error!  errno = %d (%s)", e, strerror(e));
    }
    // Restored whatever the write did: no file is left writable after a granted permission.
    if (s->permission && !generic(RUKDHELP_GENERIC_PERM_RESTORE, path)) {
        // Status stays 3 even if the digit was written, so a set succeeds only when the permission
        // is back as well.
        TC_CMN_DRV_ERR_STR_set(&gSignalSlot, "unable to restore permission for signal %x", letter);
        return 0;
    }
    if (written) *status = 0;
    return 0;
}
