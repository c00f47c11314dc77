/*
 * Clears the phone's data and then takes it down from a detached thread, so the caller can still
 * get its answer. A master clear optionally erases the SD card first, then asks the helper to
 * clear and schedules a restart; the BP-only form skips the card. The data and cache wipe instead
 * queues a line in recovery's command file and schedules a boot into recovery. In each flow the
 * thread starts only after the earlier steps succeeded, and failures come back in *status.
 */
#include "tc_invm_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_restart_drv.h"
#include "tc_rukdhelp.h"
#include "tc_tst_msd_drv.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// An empty string means the path could not be resolved.
std::string hostPath(const char* path) {
    char buf[PATH_MAX];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool startThread(void* (*fn)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached because no one joins the thread; its resources are released when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int r = pthread_create(&tid, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Ceate reboot thread failed, status=%d, err=%d(%s)", 8, r, strerror(r));
        return false;
    }
    TC_LOG_INFO("Create reboot thread %d successful", static_cast<int>(tid & 0x7FFFFFFF));
    return true;
}

// Empties the directory open at fd; false when anything stayed.
bool removeBeneath(int fd, dev_t dev, bool top) {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and fd
    // stays usable for the fstatat, openat and unlinkat calls below.
    int dupFd = dup(fd);
    if (dupFd < 0) return false;
    DIR* d = fdopendir(dupFd);
    if (!d) {
        close(dupFd);
        return false;
    }
    // Names are gathered before anything is deleted, since readdir need not give a consistent
    // listing while entries are being removed.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // As the shell's "*" at the top: dot names stay there.
        if (top && e->d_name[0] == '.') continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st;
        // Looks at a symbolic link itself, so a link to a directory is unlinked like a file and
        // its target is left alone.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A different device number means something else is mounted here. It is left
            // untouched, and the whole erase then reports false.
            if (st.st_dev != dev) {
                TC_LOG_ERROR("ERROR: %s is another file system, not erased", name.c_str());
                ok = false;
                continue;
            }
            // O_NOFOLLOW makes the open fail if the entry was replaced by a link after the
            // fstatat.
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            bool emptied = removeBeneath(sub, dev, false);
            close(sub);
            // A directory can be removed only when empty. One failure does not stop the loop: the
            // remaining names are still erased and the result is false.
            if (!emptied || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(fd, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool TC_CMN_DRV_INVM_erase_sdcard(const char* mount_point) {
    // Refuses null, relative paths and paths made only of slashes, such as "/" or "//", which
    // would mean the root. In "/mnt/sd" the leading run is 1 of 7 characters, so it passes.
    if (!mount_point || mount_point[0] != '/' || strspn(mount_point, "/") == strlen(mount_point)) {
        TC_LOG_ERROR("ERROR: Refusing to erase mount point <%s>", mount_point ? mount_point : "");
        return false;
    }
    std::string host = hostPath(mount_point);
    if (host.empty()) return false;
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Cannot open %s, errno = %d (%s)", mount_point, e, strerror(e));
        return false;
    }
    struct stat st;
    // The mount point's own device number is the reference for the whole walk, keeping the erase
    // on that one file system.
    bool ok = fstat(fd, &st) == 0 && removeBeneath(fd, st.st_dev, true);
    close(fd);
    return ok;
}

// Runs after the request has already reported success, so failures here can only be logged. Both
// the return value and status must be 0 before the restart is tried.
void* TC_CMN_DRV_INVM_restart_thread(void*) {
    sleepMs(1000);
    int status = 1;
    if (TC_CMN_DRV_RESTART_prepare_restart(&status) != 0 || status != 0) {
        TC_LOG_ERROR("ERROR: Failed to do prep restart");
        return nullptr;
    }
    if (TC_CMN_DRV_RESTART_restart_phone(&status) != 0 || status != 0) {
        TC_LOG_ERROR("ERROR: Failed to do restart");
    } else {
        TC_LOG_INFO("Restarting phone");
    }
    return nullptr;
}

// Waits as the restart thread does, so the answer leaves before the phone goes down.
void* TC_CMN_DRV_INVM_recovery_thread(void*) {
    sleepMs(1000);
    TC_UTIL_power_control(TC_UTIL_POWER_RECOVERY);
    return nullptr;
}

int TC_CMN_DRV_INVM_master_reset(void) {
    TC_CMN_DRV_ERR_STR_set(&gSlot, "Master reset is not supported");
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_INVM_master_clear(int* status) {
    *status = 6;
    char erase[PROPERTY_VALUE_MAX];
    // The default "error" stands in when the property is unset. Only the exact text "true" turns
    // the card erase on.
    property_get("ro.hlv.mc.erasesdcard", erase, "error");
    TC_LOG_INFO("%s value = %s", "ro.hlv.mc.erasesdcard", erase);
    if (!strcmp(erase, "true")) {
        TC_LOG_INFO("Feature enabled, attempting to detect SD status");
        TC_CMN_DRV_TST_MSD_DEVICE_T card;
        int sdStatus = 1;
        int err = TC_CMN_DRV_TST_MSD_detect_device_status(TC_TST_MSD_DEVICE_SD, &card, &sdStatus);
        char discard[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_TST_MSD_get_error_string(sizeof discard, discard);
        if (err != 0) {
            TC_LOG_ERROR("ERROR: Detecting SD card failed, err = %d", err);
            return 0;
        }
        // Status 5 means that no card is present, which is no obstacle to the clear; other nonzero
        // values end the call with status 6.
        if (sdStatus == 5) {
            TC_LOG_INFO("No card found, skip erase step");
        } else if (sdStatus != 0) {
            TC_LOG_ERROR("ERROR: Detecting SD card failed, status = %d", sdStatus);
            return 0;
        } else {
            char mount[256];
            if (!TC_UTIL_VOLD_get_sdcard_mount_point(mount, sizeof mount)) {
                TC_LOG_ERROR("ERROR: Failed to erase SD card");
                return 0;
            }
            TC_LOG_INFO("Found an SD card, erase it beneath %s", mount);
            if (!TC_CMN_DRV_INVM_erase_sdcard(mount)) {
                TC_LOG_ERROR("ERROR: Failed to erase SD card");
                return 0;
            }
            TC_LOG_INFO("Erase complete");
        }
    }
    // Reached only if the card step was skipped or complete, so a failed card erase stops the call
    // before the helper is asked to clear anything.
    TC_LOG_INFO("Sending INVM MC to rukdhelp");
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_MASTER_CLEAR, "", "", &answer, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "script failed");
        return 0;
    }
    // The exchange and its result are checked separately: the helper may answer and still report
    // that the clear failed.
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "script failed - failure result");
        return 0;
    }
    // Status 8 tells the caller that the clear itself was done but no restart will follow.
    if (!startThread(TC_CMN_DRV_INVM_restart_thread)) {
        *status = 8;
        return 0;
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_INVM_master_clear_bp_only(int* status) {
    *status = 6;
    TC_LOG_INFO("Sending INVM MC BP to rukdhelp");
    uint8_t answer = 0xFF;
    // This has its own command number and no payload. Unlike the full clear, failures here also
    // show in the return value, with status 6 for the helper and 8 for the thread.
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_MC_BP_ONLY, nullptr, 0, &answer, 1, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "INVM MC BP Only failed in rukdhelp");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "INVM MC BP Only - failure result in rukdhelp");
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    if (!startThread(TC_CMN_DRV_INVM_restart_thread)) {
        *status = 8;
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    *status = 0;
    return 0;
}

// Recovery reads its commands from here: only its owner and group may queue them.
int TC_CMN_DRV_INVM_wipe_data_cache(int* status) {
    *status = 8;
    std::string dir = hostPath(TC_INVM_RECOVERY_DIR);
    std::string file = hostPath(TC_INVM_RECOVERY_COMMAND);
    struct stat st;
    // lstat does not follow a link. Only ENOENT leads to creation; other errors end the call with
    // status 8.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "cann't stat %s", TC_INVM_RECOVERY_DIR);
            return 0;
        }
        // mkdir's mode is cut by the umask, for example 0770 to 0750 under 022, so chmod sets it
        // again.
        if (mkdir(dir.c_str(), 0770) != 0 || chmod(dir.c_str(), 0770) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "cann't mkdir %s", TC_INVM_RECOVERY_DIR);
            return 0;
        }
    }
    if (lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "cann't stat %s", TC_INVM_RECOVERY_COMMAND);
            return 0;
        }
        // O_EXCL makes creation fail if the file, or a link of that name, appeared since the
        // lstat.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "cann't create %s", TC_INVM_RECOVERY_COMMAND);
            return 0;
        }
        close(fd);
    }
    // Appending keeps commands already queued in the file.
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "cann't open %s", TC_INVM_RECOVERY_COMMAND);
        return 0;
    }
    size_t n = strlen(TC_INVM_WIPE_LINE);
    ssize_t w = write(fd, TC_INVM_WIPE_LINE, n);
    close(fd);
    // A short write fails the call before the thread starts, so the phone does not enter recovery
    // with half a command line.
    if (w != static_cast<ssize_t>(n)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "write %s error ", TC_INVM_RECOVERY_COMMAND);
        return 0;
    }
    // Started last, once the line is written and the file closed. If it fails, status stays 8 and
    // the line remains queued.
    if (!startThread(TC_CMN_DRV_INVM_recovery_thread)) return 0;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_INVM_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
