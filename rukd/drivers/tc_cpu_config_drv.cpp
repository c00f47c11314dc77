/*
 * Reads and changes CPU frequency limits, the second core and the PVS value, and gets or sets the
 * configuration id. CPU settings are written straight to sysfs, with the helper service asked
 * first for the second core. The id is read by running halvbox and parsing its last output line,
 * but is set through the helper, after which a detached thread restarts the phone. Functions
 * report their outcome through status, and the two groups keep separate error slots, so reading
 * one group's text leaves the other's alone.
 */
#include "tc_cpu_config_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_restart_drv.h"
#include "tc_rukdhelp.h"
#include "tc_run_program.h"

// halvbox's output kept, and its longest run: below the command's 10 s time-out, so a hung tool
// is answered as a failure rather than by the dispatcher's time-out.
#define TC_CONFIG_ID_OUTPUT_MAX (64 * 1024)
#define TC_CONFIG_ID_TOOL_MS 8000

namespace {
TC_CMN_DRV_ERR_STR_SLOT gCpuErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
TC_CMN_DRV_ERR_STR_SLOT gCfgErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
const char* const kMin = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq";
const char* const kMax = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq";
const char* const kAvail = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies";
const char* const kCpu1 = "/sys/devices/system/cpu/cpu1/online";
const char* const kPvs = "/proc/cpu/msm_acpu_pvs";
const char* const kFreqs[3] = {"384000", "1512000", "1728000"};
const uint32_t RUKDHELP_CMD_SET_CONFIG_ID = 5;
const uint8_t RUKDHELP_GENERIC_CPU_SERVICE = 16;

// Turns a tool's exit code into error text for gCfgErr. The get form adds errno for codes outside
// 81 to 83, so callers must not disturb errno before this call.
void recordExit(int exitVal, bool get) {
    switch (exitVal) {
        case 81: TC_CMN_DRV_ERR_STR_set(&gCfgErr, "halvbox returns error HALVBOX_CONFIG_ERR_INVALID_PARAM"); break;
        case 82: TC_CMN_DRV_ERR_STR_set(&gCfgErr, "halvbox returns error HALVBOX_CONFIG_ERR_FILE_OPERATION"); break;
        case 83: TC_CMN_DRV_ERR_STR_set(&gCfgErr, "halvbox returns error HALVBOX_CONFIG_ERR_INVALID_FORMAT"); break;
        default:
            if (get)
                TC_CMN_DRV_ERR_STR_set(&gCfgErr, "system returns error %s, exit_val = %d", strerror(errno), exitVal);
            else
                TC_CMN_DRV_ERR_STR_set(&gCfgErr, "system returns exit_val = %d", exitVal);
    }
}

void* TC_CMN_DRV_CONFIG_ID_restart_thread(void*) {
    // Gives TC_CMN_DRV_CONFIG_ID_set time to return before the restart begins. Restart follows
    // only if preparation both ran and reported status 0; failures from here on can just be
    // logged, since the request is already answered.
    sleep(1);
    int st = 0;
    if (TC_CMN_DRV_RESTART_prepare_restart(&st) != 0 || st != 0) {
        TC_LOG_ERROR("ERROR: Failed to do prep restart");
    } else if (TC_CMN_DRV_RESTART_restart_phone(&st) != 0 || st != 0) {
        TC_LOG_ERROR("ERROR: Failed to do restart");
    } else {
        TC_LOG_INFO("Restarting phone");
    }
    return nullptr;
}
}  // namespace

int TC_CMN_DRV_CPU_CONFIG_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gCpuErr);
}
int TC_CMN_DRV_CONFIG_ID_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gCfgErr);
}

// Returns 1 when the whole text was written in one call, else 0 with the reason in gCpuErr. The
// file must already exist, as O_CREAT is not given.
int TC_CMN_DRV_CPU_CONFIG_write_file(const char* path, const char* text) {
    int fd = devio_open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Open file failed: %s, errno=%d(%s)", path, errno, strerror(errno));
        return 0;
    }
    TC_LOG_INFO("data = %s", text);
    ssize_t n = devio_write(fd, text, strlen(text));
    // A short write counts as a failure as well, though errno then need not describe it.
    if (n != static_cast<ssize_t>(strlen(text)))
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Write error!  errno = %d (%s)", errno, strerror(errno));
    devio_close(fd);
    return n == static_cast<ssize_t>(strlen(text)) ? 1 : 0;
}

// A limit of 1 selects the maximum file and other values the minimum; index picks from kFreqs.
// Limit 1 with index 2 writes "1728000" to scaling_max_freq. A bad index leaves status 1 and is
// logged without error text.
int TC_CMN_DRV_CPU_CONFIG_set_freq(uint8_t limit, uint8_t index, int* status) {
    *status = 1;
    const char* path = limit == 1 ? kMax : kMin;
    if (index >= 3) {
        TC_LOG_ERROR("ERROR: Wrong freq value");
        return 0;
    }
    TC_LOG_INFO("Set cpu freq in %s to %s", path, kFreqs[index]);
    if (TC_CMN_DRV_CPU_CONFIG_write_file(path, kFreqs[index])) {
        TC_LOG_INFO("CPU freq was set successfully");
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Failed to set CPU freq");
    }
    return 0;
}

// The helper's service is started or stopped first, and a refusal ends the request before sysfs is
// touched. Turning the core on needs nothing more here, while turning it off also writes "0" to
// its online file.
int TC_CMN_DRV_CPU_CONFIG_set_cpu1_online(uint8_t on, int* status) {
    *status = 0;
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_CPU_SERVICE, on ? "start" : "stop", nullptr, &answer, &gCpuErr)) {
        *status = 1;
        return 0;
    }
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Failed to execute cpu1 action");
        *status = 1;
        return 0;
    }
    if (!on) {
        if (TC_CMN_DRV_CPU_CONFIG_write_file(kCpu1, "0")) {
            TC_LOG_INFO("Successfully turn off cpu1");
        } else {
            TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Failed to turn of cpu1");
            *status = 1;
        }
    }
    return 0;
}

// Reads up to two characters as hexadecimal, so "1f" gives 31. value is written only on success.
int TC_CMN_DRV_CPU_CONFIG_read_pvs(uint8_t type, uint8_t* value, int* status) {
    *status = 1;
    if (type != 0) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Invalid PVS type %d", type);
        return 0;
    }
    // Two characters at most are read, so the third byte stays zero and ends the string for
    // strtoul.
    char buf[3] = {0, 0, 0};
    int fd = devio_open(kPvs, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Unable to open PVC file");
        return 0;
    }
    ssize_t n = devio_read(fd, buf, 2);
    devio_close(fd);
    if (n <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Unable to open PVC file");
        return 0;
    }
    TC_LOG_INFO("pvs data = %s", buf);
    unsigned long v = strtoul(buf, nullptr, 16);
    TC_LOG_INFO("Converted data = %x", static_cast<unsigned>(v));
    *value = static_cast<uint8_t>(v);
    *status = 0;
    return 0;
}

// Picks the highest entry of the kernel's frequency list: "384000 998400 1512000" gives 1512000. A
// readable file without a usable number gives 0 with status 0, so callers should treat a zero
// frequency as unknown.
int TC_CMN_DRV_CPU_CONFIG_get_max_freq(uint32_t* freq, int* status) {
    *status = 1;
    char buf[4096];
    if (devio_read_file(kAvail, buf, sizeof buf) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gCpuErr, "Unable to open available cpu freq file");
        return 0;
    }
    // Compared as numbers: "998400" is not above "1512000".
    unsigned long long best = 0;
    for (char* tok = strtok(buf, " \t\r\n"); tok; tok = strtok(nullptr, " \t\r\n")) {
        char* end;
        unsigned long long v = strtoull(tok, &end, 10);
        // A token must be digits to its end, and values that do not fit the 32-bit result are
        // passed over instead of being cut.
        if (*end == 0 && v > best && v <= 0xFFFFFFFFull) best = v;
    }
    std::string maxText = std::to_string(best);
    TC_LOG_INFO("max freq: %s", maxText.c_str());
    *freq = static_cast<uint32_t>(best);
    *status = 0;
    return 0;
}

// Status 1 means halvbox could not be run, 2 that it failed or printed no usable id, and 0 that id
// is set. id is left untouched on failure.
int TC_CMN_DRV_CONFIG_ID_get(uint32_t* id, int* status) {
    *status = 4;
    TC_LOG_INFO("Call halvbox to handle Getconfig");
    TC_LOG_INFO("run %s", "/system/bin/halvbox getconfig");
    const char* args[] = {"getconfig", nullptr};
    // Only the last line counts; output past the buffer is dropped.
    const size_t outSize = TC_CONFIG_ID_OUTPUT_MAX;
    char* out = static_cast<char*>(malloc(outSize));
    int ws = 0;
    if (!out ||
        TC_CMN_DRV_run_program_output("/system/bin/halvbox", args, out, outSize, TC_CONFIG_ID_TOOL_MS, &ws) != 0) {
        // Saved before free and the logging can change errno; a failed malloc is reported as
        // ENOMEM.
        int e = out ? errno : ENOMEM;
        free(out);
        TC_LOG_ERROR("ERROR: popen fails");
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "failed to run halvbox getconfig script, error %s", strerror(e));
        *status = 1;
        return 0;
    }
    TC_LOG_INFO("popen succeeds");
    std::string last;
    // strtok skips empty lines, so a trailing newline does not blank the last one. last holds a
    // copy and stays valid after out is freed.
    for (char* line = strtok(out, "\n"); line; line = strtok(nullptr, "\n")) {
        TC_LOG_INFO("output %s", line);
        last = line;
    }
    free(out);
    // Only a normal exit counts; a tool killed by a signal failed.
    int exitVal = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    TC_LOG_INFO("exit_val %d", exitVal);
    if (exitVal == 0) {
        char* end = nullptr;
        const char* s = last.c_str();
        errno = 0;
        unsigned long v = strtoul(s, &end, 10);
        // strtoul alone would accept leading blanks and a sign, so "-1" is refused by the
        // first-digit test. Text after the digits is tolerated: "12 ok" gives 12.
        if (end != s && s[0] >= '0' && s[0] <= '9' && errno == 0 && v <= 0xFFFFFFFFul) {
            *id = static_cast<uint32_t>(v);
            *status = 0;
            return 0;
        }
        *status = 2;
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "halvbox printed no config-id: \"%s\"", last.c_str());
        return 0;
    }
    *status = 2;
    TC_LOG_ERROR("ERROR: Failed to get config-id, system_val = %d, exit_val = %d", ws, exitVal);
    if (!WIFEXITED(ws))
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "halvbox killed by signal %d", WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    else
        recordExit(exitVal, true);
    return 0;
}

// Status 3 means the helper exchange failed, 1 that the helper reported failure, 2 that the tool
// failed, and 4 that the id was set but the restart thread could not be created. On 0 a restart is
// already under way.
int TC_CMN_DRV_CONFIG_ID_set(uint32_t id, int* status) {
    *status = 4;
    TC_LOG_INFO("Sending CONFIG_ID to rukdhelp");
    uint8_t rsp[8];
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_SET_CONFIG_ID, &id, sizeof id, rsp, sizeof rsp, &gCfgErr)) {
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "script failed");
        *status = 3;
        return 0;
    }
    uint32_t sys;
    // The reply holds the tool's wait status in bytes 0 to 3 and the helper's own result in byte
    // 4.
    memcpy(&sys, rsp, 4);
    if (rsp[4] != 0) {
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "script failed - failure result, result is %d", rsp[4]);
        *status = 1;
        return 0;
    }
    // A wait status keeps the exit code in bits 8 to 15: 0x5100 gives 81, which recordExit can
    // name.
    int exitVal = (sys >> 8) & 0xFF;
    // A tool ended by a signal (low bits set) did not succeed either.
    if (exitVal != 0 || (sys & 0x7F) != 0) {
        *status = 2;
        TC_LOG_ERROR("ERROR: Failed to set config-id, system_val = %d, exit_val = %d", sys, exitVal);
        recordExit(exitVal, false);
        return 0;
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins this thread, so it must be detached for its resources to be released when it
    // ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(&t, &attr, TC_CMN_DRV_CONFIG_ID_restart_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        TC_CMN_DRV_ERR_STR_set(&gCfgErr, "Ceate reboot thread failed, status=%d, err=%d(%s)", *status, e, strerror(e));
        return 0;
    }
    TC_LOG_INFO("Create reboot thread %d successful", 0);
    *status = 0;
    return 0;
}
