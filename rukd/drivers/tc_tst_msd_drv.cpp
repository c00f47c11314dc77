/*
 * Tests storage and memory: identifies devices from sysfs, reads raw card blocks and chip
 * registers, starts memory stress through the helper, and formats or mounts the SD card through
 * the volume daemon. Most entries return 0 and report through the status, which starts at a
 * failure code and becomes 0 at the end. Formatting and mounting first read the card's serial to
 * see that it is there, then unmount it and send the second command on the same socket. Failure
 * texts go to one slot shared by all entries.
 */
#include "tc_tst_msd_drv.h"

#include <devio/devio.h>
#include <cutils/sockets.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <inttypes.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Where one device's serial, size and type are found and how the numbers are written there. The
// unit is the number of bytes that one count in the size file stands for.
struct DeviceFiles {
    uint16_t device;
    const char* serial;
    const char* serialFormat;
    const char* size;
    const char* sizeFormat;
    uint64_t unit;
    const char* type;
};
// The SD card must stay the first row: format and mount use kDevices[0] for their presence check.
const DeviceFiles kDevices[] = {
    {TC_TST_MSD_DEVICE_SD, "/sys/block/mmcblk1/device/serial", "0x%x", "/sys/block/mmcblk1/size", "%d", 512,
     "/sys/block/mmcblk1/device/type"},
    {TC_TST_MSD_DEVICE_EMMC, "/sys/class/block/mmcblk0/device/serial", "0x%x", "/sys/class/block/mmcblk0/size", "%d",
     512, "/sys/class/block/mmcblk0/device/type"},
    {TC_TST_MSD_DEVICE_RAM, "/sys/ram/serial", "%d", "/sys/ram/size", "0x%x", 0x100000, "/sys/ram/type"},
};

// Reads a small sysfs file into buf; 0, or 4 with the error texts of `who`.
int readSmall(const char* who, const char* path, char* buf, size_t n, bool missingIs5) {
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        // A missing file gets its own code, 5, and no text, so the slot still holds whatever was
        // there before.
        if (missingIs5 && e == ENOENT) return 5;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s ERROR: open %s failed, errno = %d (%s)", who, path, e, strerror(e));
        return 4;
    }
    // One byte is kept back for the terminator written below, so callers can treat the content as
    // a string.
    ssize_t r = devio_read(fd, buf, n - 1);
    // Saved before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    // An empty file fails as well as a read error; its text then shows errno 0 and "empty".
    if (r <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s ERROR: read %s failed, errno = %d (%s)", who, path, r < 0 ? e : 0,
                               r < 0 ? strerror(e) : "empty");
        return 4;
    }
    buf[r] = 0;
    return 0;
}

}  // namespace

// Returns 5 when the file does not exist, which for a card means it is absent, and 4 when it
// cannot be read or parsed. The serial is written only on success.
int tc_cmn_drv_tst_msd_connect_device_get_serial(const char* path, const char* format, uint32_t* serial) {
    char buf[64];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_serial", path, buf, sizeof buf, true);
    if (r != 0) return r;
    unsigned v = 0;
    // The format's literal part must match too: with "0x%x" the text "0x1a2b" gives 6699, while
    // "1a2b" without the prefix is refused.
    if (sscanf(buf, format, &v) != 1) return 4;
    *serial = v;
    return 0;
}

// Gives the capacity in KiB. An SD size of 15523840 sectors is 15523840 * 512 / 1024 = 7761920,
// and a RAM size of 0x400 is 1024 * 0x100000 / 1024 = 1048576.
int tc_cmn_drv_tst_msd_connect_device_get_size(const char* path, const char* format, uint64_t unit,
                                               uint64_t* capacity) {
    char buf[64];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_size", path, buf, sizeof buf, false);
    if (r != 0) return r;
    // 64-bit: a 32-bit count of 512-byte sectors overflows at 1 TiB.
    const bool hex = strstr(format, "%x") != nullptr;
    const char* p = buf;
    if (hex && (p[0] == '0') && (p[1] == 'x' || p[1] == 'X')) p += 2;
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would fail a good
    // number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(p, &end, hex ? 16 : 10);
    // No digit at all or a number too big for 64 bits is refused; text after the digits, such as
    // the newline, is accepted.
    if (end == p || errno == ERANGE) return 4;
    *capacity = static_cast<uint64_t>(v) * unit / 1024;
    return 0;
}

int tc_cmn_drv_tst_msd_connect_device_get_type(const char* path, TC_CMN_DRV_TST_MSD_DEVICE_T* record) {
    char buf[16];
    int r = readSmall("tc_cmn_drv_tst_msd_connect_device_get_type", path, buf, sizeof buf, false);
    if (r != 0) return r;
    buf[strcspn(buf, "\n")] = 0;
    // Compares beginnings only, so "SDHC" is also kind 1. "S4 SDRAM" is not caught here because it
    // does not start with "SD".
    if (!strncmp(buf, "SD", 2) || !strncmp(buf, "TFR", 3)) {
        record->kind = 1;
    } else if (!strncmp(buf, "S4 SDRAM", 8)) {
        record->kind = 3;
    } else {
        // An unknown type is no error: the call succeeds with kind 0.
        record->kind = 0;
    }
    return 0;
}

// Status 1 means an unknown device or a null record. Otherwise it is the code of the first of the
// three reads that fails, and 5 can come only from the serial.
int TC_CMN_DRV_TST_MSD_detect_device_status(uint16_t device, TC_CMN_DRV_TST_MSD_DEVICE_T* record, int* status) {
    *status = 1;
    const DeviceFiles* files = nullptr;
    for (const DeviceFiles& d : kDevices) {
        if (d.device == device) files = &d;
    }
    if (!files || !record) return 0;
    // Cleared first, so the fields behind a failed read are 0 and not left over from an earlier
    // call.
    memset(record, 0, sizeof *record);
    int r = tc_cmn_drv_tst_msd_connect_device_get_serial(files->serial, files->serialFormat, &record->serial);
    if (r == 0) r = tc_cmn_drv_tst_msd_connect_device_get_size(files->size, files->sizeFormat, files->unit,
                                                               &record->capacity);
    if (r == 0) r = tc_cmn_drv_tst_msd_connect_device_get_type(files->type, record);
    *status = r;
    if (r == 0) {
        TC_LOG_INFO("TC_CMN_DRV_TST_MSD_detect_device_status INFO: type: %d, capacity: 0x%llx, serial: 0x%08x",
                    record->kind, static_cast<unsigned long long>(record->capacity), record->serial);
    }
    return 0;
}

int TC_CMN_DRV_TST_MSD_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}

// Returns 1 with the path from the first fitting line, or 0 with the buffer untouched. The line
// "dev_mount sdcard /mnt/sdcard auto /devices/x" gives "/mnt/sdcard".
int TC_UTIL_VOLD_get_sdcard_mount_point(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    FILE* f = devio_fopen(TC_VOLD_FSTAB, "r");
    if (!f) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        // A '#' anywhere drops the line, not just at its start. The other two tests are a quick
        // filter; "auto" must still turn up as a whole word below.
        if (strchr(line, '#') || !strstr(line, "auto") || !strstr(line, "sdcard")) continue;
        const char* path = nullptr;
        bool autoToken = false;
        char* save = nullptr;
        // strtok_r cuts the line in place and path points into it, so the path has to be copied
        // out before the next fgets.
        for (char* tok = strtok_r(line, " \t", &save); tok; tok = strtok_r(nullptr, " \t", &save)) {
            if (strstr(tok, "/mnt/") || strstr(tok, "/storage/")) path = tok;
            if (!strcmp(tok, "auto")) autoToken = true;
        }
        if (!path || !autoToken) continue;
        // Anything from a colon on is not part of the path: "/storage/ext:x" becomes
        // "/storage/ext". The result is then cut to fit the buffer.
        size_t n = strcspn(path, ":");
        if (n > size - 1) n = size - 1;
        memcpy(buf, path, n);
        buf[n] = 0;
        TC_LOG_INFO("From vold.fstab, get mount path: %s, return:%s", buf, "1");
        found = 1;
    }
    fclose(f);
    return found;
}

// ---- SD read, card presence, LPDDR and eMMC registers ----

int TC_CMN_DRV_TST_MSD_read(uint16_t device, uint64_t address, uint16_t size, uint8_t* buffer, uint16_t* length,
                            int* status) {
    *length = 0;
    // Only the SD card can be read this way; other devices are refused before anything is opened.
    if (device != TC_TST_MSD_DEVICE_SD) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid device id :%d", device);
        *status = 1;
        return 0;
    }
    int fd = devio_open(TC_TST_MSD_SD_BLOCK, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "TC_CMN_DRV_TST_MSD_read ERROR: open  device failed, file: %s, errno = %d (%s)",
                               TC_TST_MSD_SD_BLOCK, e, strerror(e));
        *status = 5;
        return 0;
    }
    if (devio_lseek(fd, static_cast<off_t>(address), SEEK_SET) == static_cast<off_t>(-1)) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot,
                               "TC_CMN_DRV_TST_MSD_read ERROR: lseek device failed, address: 0x%llx, errno = %d (%s)",
                               static_cast<unsigned long long>(address), e, strerror(e));
        devio_close(fd);
        *status = 2;
        return 0;
    }
    // A short read (the end of the card) answers what came.
    uint32_t got = 0;
    // A read may return less than asked, so it repeats until size is reached. The size has 16
    // bits, so the total fits the caller's length.
    while (got < size) {
        ssize_t r = devio_read(fd, buffer + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        // An error after some good reads still reports length 0, although the buffer already holds
        // those bytes.
        if (r < 0) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(&gSlot,
                                   "TC_CMN_DRV_TST_MSD_read ERROR: read device failed, data_length: %d, errno = %d (%s)",
                                   size, e, strerror(e));
            devio_close(fd);
            *status = 4;
            return 0;
        }
        if (r == 0) break;
        got += static_cast<uint32_t>(r);
    }
    TC_LOG_INFO("TC_CMN_DRV_TST_MSD_read INFO: event device fd: %d, start address: 0x%llx, read bytes: %d", fd,
                static_cast<unsigned long long>(address), static_cast<int>(got));
    devio_close(fd);
    *length = static_cast<uint16_t>(got);
    *status = 0;
    return 0;
}

// Tells from the card's detect line whether one is inserted. On failure the status stays 6 and
// present is not written.
int TC_CMN_DRV_TST_MSD_detect_physical_device(int* status, uint8_t* present) {
    *status = 6;
    int fd = devio_open(TC_TST_MSD_GPIO_VALUE, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to open gpio file for fd: value %d", fd);
        return 0;
    }
    // Room for the digit and the newline after it; only the first character is judged, so '0'
    // gives present 1 and '1' gives 0.
    char v[2] = {0, 0};
    ssize_t r = devio_read(fd, v, sizeof v);
    int e = errno;
    devio_close(fd);
    if (r <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Read error!  errno = %d (%s)", r < 0 ? e : 0, r < 0 ? strerror(e) : "empty");
        return 0;
    }
    TC_LOG_INFO("GPIO State = %c", v[0]);
    *present = v[0] == '0' ? 1 : 0;  // the detect line is active low
    *status = 0;
    return 0;
}

namespace {

// Reads up to n bytes of path into buf (cleared first); 0 or the failure in the slot.
int readRegister(const char* path, uint8_t* buf, size_t n, const char* openText, size_t* got) {
    // A register file shorter than n leaves zeros behind its data, so the caller's buffer has no
    // stale bytes.
    memset(buf, 0, n);
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s", openText);
        return -1;
    }
    ssize_t r;
    do {
        r = devio_read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    int e = errno;
    devio_close(fd);
    // Unlike readSmall, an empty file is a success here, with a count of 0.
    if (r < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Read error!  errno = %d (%s)", e, strerror(e));
        return -1;
    }
    *got = static_cast<size_t>(r);
    return 0;
}

}  // namespace

// Types 0 to 3 read mode registers 5 to 8, and type 4 reads the info text. The buffer must hold
// the size chosen for the type, since all of it is cleared before the read.
int TC_CMN_DRV_TST_MSD_read_lpddr_data(uint8_t type, uint8_t* buffer, int* status) {
    static const char* const kFiles[] = {"/sys/ram/mr5", "/sys/ram/mr6", "/sys/ram/mr7", "/sys/ram/mr8",
                                         "/sys/ram/info"};
    *status = 6;
    if (type > 4) {
        TC_LOG_ERROR("memory type %d not supported", type);
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to open file for memory %d", type);
        return 0;
    }
    char openText[64];
    snprintf(openText, sizeof openText, "Unable to open file for memory %d", type);
    size_t got = 0;
    size_t n = type == 4 ? TC_TST_MSD_LPDDR_INFO_SIZE : TC_TST_MSD_LPDDR_MR_SIZE;
    if (readRegister(kFiles[type], buffer, n, openText, &got) != 0) return 0;
    if (type == 4) {
        // The data has no terminator of its own; the extra zero byte ends the string for the log.
        char shown[TC_TST_MSD_LPDDR_INFO_SIZE + 1] = {0};
        memcpy(shown, buffer, got);
        TC_LOG_INFO("lpddr_data %s", shown);
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_TST_MSD_read_emmc_data(uint8_t type, uint8_t* buffer, int* status) {
    *status = 6;
    // Type 0 reads the CID; every other value reads the CSD.
    const char* path = type == 0 ? "/sys/class/block/mmcblk0/device/cid" : "/sys/class/block/mmcblk0/device/csd";
    size_t got = 0;
    if (readRegister(path, buffer, TC_TST_MSD_EMMC_SIZE, "Unable to open file for mem", &got) != 0) return 0;
    TC_LOG_INFO("read_size %d", static_cast<int>(got));
    char shown[TC_TST_MSD_EMMC_SIZE + 1] = {0};
    memcpy(shown, buffer, got);
    TC_LOG_INFO("emmc_data %s", shown);
    *status = 0;
    return 0;
}

// ---- memory stress through the helper ----

int TC_CMN_DRV_TST_MSD_mem_stress_test_set_mode(int* status) {
    *status = 6;
    // The whole fixed-size request is sent, so the bytes behind the text must be zero and not
    // stack leftovers.
    char req[TC_TST_MSD_MEMTEST_REQ_SIZE] = {0};
    snprintf(req, sizeof req, "%s", "memtest_mode");
    uint8_t answer = 0xff;
    if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_MEM_STRESS_MODE, req, sizeof req, &answer, 1, &gSlot) &&
        answer == RUKDHELP_RSP_PASS) {
        *status = 0;
    }
    return 0;
}

// Two helper steps in order: the start is sent only after the prepare step has passed.
int TC_CMN_DRV_TST_MSD_mem_stress_test_start(int* status) {
    *status = 6;
    uint8_t answer = 0xff;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_MEM_STRESS_PREPARE, nullptr, nullptr, &answer, &gSlot) ||
        answer != RUKDHELP_RSP_PASS) {
        return 0;
    }
    // Reset so that the pass from the first step cannot stand in for the second answer.
    answer = 0xff;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_MEM_STRESS_START, nullptr, nullptr, &answer, &gSlot) ||
        answer != RUKDHELP_RSP_PASS) {
        return 0;
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_TST_MSD_mem_stress_test_get_result(int* status, uint8_t* outcome) {
    *status = 6;
    uint8_t answer[2] = {0xff, 0};
    if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_MEM_STRESS_RESULT, nullptr, 0, answer, sizeof answer, &gSlot) &&
        answer[0] == RUKDHELP_RSP_PASS) {
        *outcome = answer[1] != 0 ? 0 : 1;
        *status = 0;
    }
    return 0;
}

// ---- volume daemon ----

ssize_t TC_UTIL_write_retry(int fd, const void* data, size_t length) {
    ssize_t r;
    do {
        // Repeats only when a signal interrupts the call. A partial write is returned as it is,
        // and sendText counts that as a failure.
        r = write(fd, data, length);
    } while (r < 0 && errno == EINTR);
    return r;
}

namespace {

// The environment may replace the default wait with 0 to 600000 ms. Text after the number, a
// negative or a larger value falls back to the default, so "5000" is taken and "5s" is not. With 0
// the wait ends before the first read.
int voldTimeoutMs() {
    const char* v = getenv("RUKD_VOLD_TIMEOUT_MS");
    if (!v || !*v) return TC_TST_MSD_VOLD_TIMEOUT_MS;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != 0 || n < 0 || n > 600000) return TC_TST_MSD_VOLD_TIMEOUT_MS;
    return static_cast<int>(n);
}

bool sendText(int fd, const char* text, ssize_t* written) {
    size_t n = strlen(text) + 1;  // the daemon reads NUL-terminated commands
    *written = TC_UTIL_write_retry(fd, text, n);
    return *written == static_cast<ssize_t>(n);
}

}  // namespace

// Takes complete NUL-terminated messages off the front of pending and leaves an unfinished tail
// for the next read. From "200 done", a NUL and "63" it takes code 2 * 100 + 0 * 10 + 0 = 200 and
// keeps "63". The counters add up over calls, so the caller sets them once.
int TC_UTIL_VOLD_parse_answers(std::string* pending, int* counted, int* last_code) {
    size_t off = 0;
    for (;;) {
        size_t nul = pending->find('\0', off);
        if (nul == std::string::npos) break;
        const char* msg = pending->c_str() + off;
        TC_LOG_INFO("received msg ");
        TC_LOG_INFO("%s ", msg);
        // Only a message led by a three-digit code counts as an answer.
        if (nul - off >= 3 && isdigit(static_cast<unsigned char>(msg[0])) &&
            isdigit(static_cast<unsigned char>(msg[1])) && isdigit(static_cast<unsigned char>(msg[2]))) {
            int code = (msg[0] - '0') * 100 + (msg[1] - '0') * 10 + (msg[2] - '0');
            TC_LOG_INFO("code = %d", code);
            // Broadcasts are not replies to a command; counting one would end the wait before the
            // real answer came.
            if (code != TC_TST_MSD_VOLD_BROADCAST) {
                ++*counted;
                *last_code = code;
            }
        }
        off = nul + 1;
        TC_LOG_INFO("offset is at = %d", static_cast<int>(off));
        // Stops at the wanted number, so last_code belongs to the final expected answer even if
        // more messages have already arrived.
        if (*counted >= TC_TST_MSD_VOLD_ANSWERS) break;
    }
    // Erased once after the loop because msg points into the string while it runs.
    pending->erase(0, off);
    return *counted;
}

// Unmounts the card by force, then formats it for action 0 or mounts it for any other action. The
// status is 0 only when both answers came in time and the last one was OK; the socket is closed on
// every path.
int TC_CMN_DRV_TST_MSD_vold_command(int action, int* status) {
    *status = 6;
    TC_LOG_INFO("Calling with vold action %d", action);
    int fd = socket_local_client("vold", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (fd < 0) {
        int e = errno;
        TC_LOG_ERROR("vold socket creation failed  %d (%s) ", e, strerror(e));
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to create VOLD socket, errnor = %d (%s)", e, strerror(e));
        return 0;
    }
    TC_LOG_INFO("socket created! sock_fd = %d", fd);
    char mount[TC_TST_MSD_MOUNT_MAX];
    if (!TC_UTIL_VOLD_get_sdcard_mount_point(mount, sizeof mount)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Can't find mount point.");
        close(fd);
        return 0;
    }
    // The 64 extra bytes hold the command words around the longest mount path.
    char msg[TC_TST_MSD_MOUNT_MAX + 64];
    snprintf(msg, sizeof msg, "0 volume unmount %s force", mount);
    ssize_t written = 0;
    bool ok = sendText(fd, msg, &written);
    TC_LOG_INFO("eject = %d", static_cast<int>(written));
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to write eject msg, return = %d", static_cast<int>(written));
        close(fd);
        return 0;
    }
    sleep(2);  // the card must be released before it is formatted or mounted again
    // For a card at /mnt/sdcard this sends "0 volume format /mnt/sdcard" or "0 volume mount
    // /mnt/sdcard".
    snprintf(msg, sizeof msg, action == 0 ? "0 volume format %s" : "0 volume mount %s", mount);
    TC_LOG_INFO("Mount at %s, VOLD MSG sent: %s", mount, msg);
    ok = sendText(fd, msg, &written);
    TC_LOG_INFO("written = %d command length %d", static_cast<int>(written), static_cast<int>(strlen(msg) + 1));
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to write vold message, return = %d", static_cast<int>(written));
        close(fd);
        return 0;
    }
    TC_LOG_INFO("Calling read from socket for num cmds= %d msg len %d", TC_TST_MSD_VOLD_ANSWERS,
                static_cast<int>(strlen(msg)));
    // Bounded: the daemon may close, fail or stay silent before its two answers.
    const int timeoutMs = voldTimeoutMs();
    struct timespec start;
    // The monotonic clock keeps the deadline right when the system time is changed during the
    // wait.
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string pending;
    // A last code of -1 in the error text means that no answer was counted at all.
    int counted = 0, last = -1;
    bool ended = false;
    while (counted < TC_TST_MSD_VOLD_ANSWERS && !ended) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = static_cast<long>(
            ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec)) / 1000000);
        if (elapsed >= timeoutMs) {
            TC_LOG_ERROR("no answer from vold within %d ms", timeoutMs);
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Waits only for what is left of the total: with a limit of 30000 ms and 1200 gone, poll
        // gets 28800. Broadcasts therefore cannot stretch the wait.
        int pr = poll(&p, 1, static_cast<int>(timeoutMs - elapsed));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;  // the deadline is checked above
        char chunk[TC_TST_MSD_VOLD_READ];
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            TC_LOG_ERROR("vold closed the connection (%d)", static_cast<int>(r));
            ended = true;
            break;
        }
        TC_LOG_INFO("read_size = %d", static_cast<int>(r));
        TC_ENGINE_hex_dump(chunk, static_cast<uint32_t>(r));
        // The stream does not keep message borders, so one read may end in the middle of an
        // answer; the pieces are joined here before parsing.
        pending.append(chunk, static_cast<size_t>(r));
        TC_UTIL_VOLD_parse_answers(&pending, &counted, &last);
        if (counted < TC_TST_MSD_VOLD_ANSWERS) sleep(1);
    }
    close(fd);
    // Only the last code is judged. An unmount that the daemon refuses does not fail the call by
    // itself if the second command succeeds.
    if (counted >= TC_TST_MSD_VOLD_ANSWERS && last == TC_TST_MSD_VOLD_OK) {
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "VOLD returned = %d", last);
        TC_LOG_ERROR("VOLD returned = %d", last);
    }
    return 0;
}

// Accepts file system type 0 with level 1 only; other values are refused before the card is
// touched, with status 6.
int TC_CMN_DRV_TST_MSD_format(uint8_t fs_type, uint8_t level, int* status) {
    *status = 6;
    TC_LOG_INFO("Calling format %d", fs_type);
    if (fs_type != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "File system type %d is not supported", fs_type);
        return 0;
    }
    if (level != 1) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Format level %d is not supported", level);
        return 0;
    }
    TC_LOG_INFO("Calling format file system %d format level %d", fs_type, level);
    uint32_t serial = 0;
    // Read only to learn whether a card is there; the number itself is dropped. Without a card the
    // status is 5 and the daemon is not contacted.
    int r = tc_cmn_drv_tst_msd_connect_device_get_serial(kDevices[0].serial, kDevices[0].serialFormat, &serial);
    if (r != 0) {
        *status = r;
        return 0;
    }
    return TC_CMN_DRV_TST_MSD_vold_command(0, status);
}

// Makes the same presence check as format. The card is unmounted first here too, so this is a
// remount when it is already in use.
int TC_CMN_DRV_TST_MSD_mount(int* status) {
    *status = 6;
    uint32_t serial = 0;
    int r = tc_cmn_drv_tst_msd_connect_device_get_serial(kDevices[0].serial, kDevices[0].serialFormat, &serial);
    if (r != 0) {
        *status = r;
        return 0;
    }
    // The status is handed on, and the daemon's outcome replaces the preset 6 on success.
    return TC_CMN_DRV_TST_MSD_vold_command(1, status);
}
