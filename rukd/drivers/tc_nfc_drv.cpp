/*
 * Drives an NFC controller through its device node and switches the phone's NFC service on or off.
 * Test frames go out through frameWrite and come back through frameRead, each opening and closing
 * the device for one frame, and a fixed ten-request dialogue must succeed before either self test
 * sends its own. A mode change instead edits the service's preferences file, kills its process and
 * writes the control node. Firmware check and download are handed to rukdhelp. Outcomes land in
 * *status, with error texts in one shared slot, so TC_CMN_DRV_OK alone does not mean that the
 * operation worked.
 */
#include "tc_nfc_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_ftm.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Holds just what TC_CMN_DRV_NFC_store_mode puts here; TC_CMN_DRV_NFC_set_enable_mode does not
// update it, and it has no locking of its own.
uint8_t gMode = TC_NFC_MODE_NOT_SET;

const char* const kDevice = "/dev/pn544";
const char* const kControl = "/sys/devices/virtual/misc/pn544/pn544_control_dev";
const char* const kPrefs = "/data/data/com.android.nfc/shared_prefs/NfcServicePrefs.xml";
const char* const kStackName = "com.android.nfc";
// Upper bound of 1048576 bytes on the preferences text that updatePrefs will hold in memory; a
// larger file is refused and left unchanged.
const size_t kPrefsMax = 1 << 20;

const uint8_t kResetFrame[6] = {0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE5};
const uint8_t kResetAnswer[4] = {0x03, 0xE6, 0x17, 0xA7};

// One step of the start-up dialogue: the bytes to send, then the lengths of up to two answers to
// read. The contents of those answers are in kExpected.
struct InitRequest {
    uint8_t length;
    uint8_t frame[9];
    uint8_t first;   // length of the first expected answer, 0 none
    uint8_t second;  // length of the second
};
// The non-zero answer lengths must line up, in order, with the rows of kExpected. Request 0 uses
// row 0, request 3 rows 1 and 2, request 4 row 3, request 6 row 4 and request 8 rows 5 and 6.
// Adding or removing an answer shifts all later rows.
const InitRequest kInitRequests[10] = {
    {6, {0x05, 0x80, 0x81, 0x03, 0xEA, 0x39}, 6, 0},
    {4, {0x03, 0xC1, 0xAA, 0xF2}, 0, 0},
    {6, {0x05, 0x89, 0x81, 0x14, 0xCA, 0xC1}, 0, 0},
    {4, {0x03, 0xC2, 0x31, 0xC0}, 4, 6},
    {6, {0x05, 0x92, 0x81, 0x03, 0xC7, 0x09}, 6, 0},
    {4, {0x03, 0xC3, 0xB8, 0xD1}, 0, 0},
    {9, {0x08, 0x9B, 0x81, 0x10, 0x90, 0x00, 0x90, 0xEB, 0x67}, 11, 0},
    {4, {0x03, 0xC4, 0x07, 0xA5}, 0, 0},
    {6, {0x05, 0xA4, 0x82, 0x03, 0xD8, 0x73}, 4, 6},
    {4, {0x03, 0xC6, 0x15, 0x86}, 0, 0},
};
// Rows shorter than 11 bytes are padded with zeros, and the padding is not compared because
// TC_CMN_DRV_NFC_expect looks only at the requested size.
const uint8_t kExpected[7][11] = {
    {0x05, 0x81, 0x81, 0x80, 0xA5, 0xD5},
    {0x03, 0xC2, 0x31, 0xC0},
    {0x05, 0x8A, 0x81, 0x80, 0x03, 0xFC},
    {0x05, 0x93, 0x81, 0x80, 0x88, 0xE5},
    {0x0A, 0x9C, 0x81, 0x80, 0x01, 0x90, 0x00, 0x90, 0x02, 0x81, 0x3D},
    {0x03, 0xC5, 0x8E, 0xB4},
    {0x05, 0xA5, 0x82, 0x80, 0x97, 0x9F},
};

const uint8_t kAntennaA[10] = {0x09, 0xAD, 0x82, 0x20, 0x00, 0x01, 0x02, 0x03, 0x33, 0xD2};
const uint8_t kAntennaB[7] = {0x06, 0xB6, 0x82, 0x20, 0x79, 0xC8, 0xAA};
// Only the first four of six bytes; swpTest appends the checksum at run time.
const uint8_t kSwpHead[4] = {0x05, 0xAD, 0x82, 0x21};

// nanosleep stores the unslept time back into ts, so a signal resumes the remainder instead of
// restarting the whole sleep. For 1500 ms, ts starts as 1 s and 500000000 ns.
void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int openDevice() {
    int fd = devio_open(kDevice, O_RDWR);
    if (fd < 0) {
        // errno is copied before the message is built, since the calls in between may change it.
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Open NFC dev failed = %d, errno = %d %s", fd, e, strerror(e));
    }
    return fd;
}

// A controller that stays silent must not hold the handler: wait for it, bounded. A time-out
// reads as a short read (0 bytes, errno ETIMEDOUT).
ssize_t pollRead(int fd, uint8_t* buf, size_t n) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = devio_poll(&p, 1, TC_CMN_DRV_NFC_read_timeout_ms());
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (r < 0) return -1;
    ssize_t got;
    do {
        got = devio_read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Frame write: 1 when the whole frame went out.
int frameWrite(const uint8_t* frame, size_t n) {
    int fd = openDevice();
    if (fd < 0) return 0;
    ssize_t w = devio_write(fd, frame, n);
    // Saved before devio_close, which could overwrite the errno that belongs to the write.
    int e = errno;
    devio_close(fd);
    if (w != static_cast<ssize_t>(n)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "write to nfc failed = %d, errno = %d %s", static_cast<int>(w), e, strerror(e));
        return 0;
    }
    TC_LOG_INFO("request sent");
    TC_ENGINE_hex_dump(frame, static_cast<uint32_t>(n));
    TC_LOG_INFO("sleep 5ms after write");
    sleepMs(5);
    return 1;
}

// Frame read of exactly n bytes: 1 or 0.
int frameRead(uint8_t* buf, size_t n) {
    int fd = openDevice();
    if (fd < 0) return 0;
    TC_LOG_INFO("sleep 10ms before read");
    sleepMs(10);
    ssize_t r = pollRead(fd, buf, n);
    int e = errno;
    devio_close(fd);
    // A time-out (0), an error (-1) and a short frame all fail this one comparison. After a short
    // frame errno need not describe the failure; the logged count does.
    if (r != static_cast<ssize_t>(n)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "read NFC dev failed = %d, errno = %d %s", static_cast<int>(r), e, strerror(e));
        return 0;
    }
    TC_LOG_INFO("rsp read");
    TC_ENGINE_hex_dump(buf, static_cast<uint32_t>(n));
    return 1;
}

// An acknowledgement of 4 bytes whose second byte lies in 0xC0-0xC8.
int readAck() {
    uint8_t ack[4];
    if (!frameRead(ack, sizeof ack)) return 0;
    if (ack[1] < 0xC0 || ack[1] > 0xC8) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "unexpected acknowledgement 0x%02x", ack[1]);
        return 0;
    }
    return 1;
}

// Fills the last two bytes with the CRC of everything before them, low byte first: a CRC of 0x1234
// is stored as 0x34, 0x12. n must be at least 2, or n - 2 wraps round.
void setChecksum(uint8_t* frame, size_t n) {
    uint16_t crc = TC_CMN_DRV_NFC_crc16(frame, n - 2);
    frame[n - 2] = static_cast<uint8_t>(crc);
    frame[n - 1] = static_cast<uint8_t>(crc >> 8);
}

// Sends frame A, keeps four measured bytes from its answer, sends frame B, then sends frame A
// again with new data. A failed exchange returns with *status still 1, as set by
// TC_CMN_DRV_NFC_self_test. The result buffer needs room for four bytes.
int antennaTest(uint8_t input_length, const uint8_t* input, uint8_t* result_length, uint8_t* result, int* status) {
    TC_LOG_INFO("input data size %d", input_length);
    // A local copy, because the second round changes the command byte, the data and the checksum.
    uint8_t frameA[sizeof kAntennaA];
    memcpy(frameA, kAntennaA, sizeof frameA);
    uint8_t answer[11], measurement[4], answerB[6];
    if (!TC_CMN_DRV_NFC_init_sequence() || !frameWrite(frameA, sizeof frameA) || !readAck() ||
        !frameRead(answer, sizeof answer))
        return TC_CMN_DRV_OK;
    // Bytes 5 to 8 of the 11-byte answer. They have to be saved now, as the second round reads
    // into the same buffer.
    memcpy(measurement, answer + 5, sizeof measurement);
    if (!frameWrite(kAntennaB, sizeof kAntennaB) || !frameRead(answerB, sizeof answerB)) return TC_CMN_DRV_OK;
    frameA[1] = 0xBF;
    // Of 8 input bytes only the first 4 fit the frame's data field.
    memcpy(frameA + 4, input_length >= 4 ? input : measurement, 4);
    // Bytes 1 and 4 to 7 have changed, so the checksum copied from the table no longer fits the
    // frame.
    setChecksum(frameA, sizeof frameA);
    if (!frameWrite(frameA, sizeof frameA) || !readAck() || !frameRead(answer, sizeof answer)) return TC_CMN_DRV_OK;
    // Byte 4 of the final answer decides the outcome. Zero gives *status 3 and three measured
    // bytes; anything else gives *status 2, with that byte placed ahead of the same three.
    if (answer[4] == 0) {
        TC_LOG_INFO("antenna self test passed");
        *result_length = 3;
        memcpy(result, measurement, 3);
        *status = 3;
    } else {
        *result_length = 4;
        result[0] = answer[4];
        memcpy(result + 1, measurement, 3);
        *status = 2;
    }
    return TC_CMN_DRV_OK;
}

// Ends with *status 0 for a pass, 2 for a failed or unsupported test and 1 when the exchange broke
// down. The two cases of 2 differ in *result_length, which is 0 for unsupported and 1 for a
// failure code.
int swpTest(uint8_t* result_length, uint8_t* result, int* status) {
    char device[PROPERTY_VALUE_MAX], radio[PROPERTY_VALUE_MAX];
    property_get("ro.boot.device", device, "");
    TC_LOG_INFO("Device is  = %s", device);
    if (!strcmp(device, "sombrel")) {
        property_get("ro.boot.radio", radio, "");
        TC_LOG_INFO("Radio is  = %s", radio);
        if (!strcmp(radio, "0x4") || !strcmp(radio, "0x5")) {
            TC_LOG_INFO("Device does not support SWP.");
            *result_length = 0;
            *status = 2;
            return TC_CMN_DRV_OK;
        }
    }
    uint8_t frame[6];
    memcpy(frame, kSwpHead, sizeof kSwpHead);
    setChecksum(frame, sizeof frame);
    uint8_t answer[8];
    if (!TC_CMN_DRV_NFC_init_sequence() || !frameWrite(frame, sizeof frame) || !readAck() ||
        !frameRead(answer, sizeof answer))
        return TC_CMN_DRV_OK;
    if (answer[4] == 0) {
        TC_LOG_INFO("swp self test passed");
        *status = 0;
    } else {
        *result_length = 1;
        result[0] = answer[4];
        *status = 2;
    }
    return TC_CMN_DRV_OK;
}

// Rewrites the preferences file: a temporary file beside it with the same owner and mode,
// synced, renamed over it; in place (truncated to the new length) when the owner cannot be kept.
bool replaceFile(int fd, const struct stat& st, const std::string& data) {
    char real[4096];
    // The prefs path is resolved to a real path first, so that the temporary file lands in the
    // same directory as the target, which rename needs in order to swap it in one step.
    if (!devio_resolve(kPrefs, real, sizeof real)) return false;
    std::string path = real;
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmp = dir + "/.NfcServicePrefs.xml.rukd";
    // Clears a leftover from an interrupted run; otherwise O_EXCL would make the open fail.
    unlink(tmp.c_str());
    int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Loops until all bytes are out, since pwrite may accept only part of them. It uses explicit
    // offsets, so the position left behind by reading the file does not matter.
    auto writeAll = [&](int out, off_t at) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t w = pwrite(out, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    };
    if (t >= 0) {
        bool ok = fchown(t, st.st_uid, st.st_gid) == 0 && fchmod(t, st.st_mode & 07777) == 0;
        // The data is synced before the rename, so that a crash cannot leave the new name pointing
        // at unwritten contents.
        if (ok) ok = writeAll(t, 0) && fsync(t) == 0;
        close(t);
        if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
            int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                // Syncing the directory makes the rename itself durable; a failure here is ignored
                // because the new file is already in place.
                fsync(d);
                close(d);
            }
            return true;
        }
        unlink(tmp.c_str());
    }
    // Reached when the temporary file could not be created, prepared or renamed. Writing comes
    // before truncation, which cuts off the old tail if the new text is shorter.
    return writeAll(fd, 0) && ftruncate(fd, static_cast<off_t>(data.size())) == 0 && fsync(fd) == 0;
}

// Reads the whole file, edits the text in memory and hands it to replaceFile. Nothing is written
// unless the file is regular, was read completely and could be edited.
bool updatePrefs(uint8_t mode) {
    int fd = devio_open(kPrefs, O_RDWR);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to open nfc xml file,errno = %d (%s)", e, strerror(e));
        return false;
    }
    struct stat st;
    std::string text;
    bool readOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (readOk) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // A read error or an oversized file clears readOk, which also keeps the partial text from
        // being edited below.
        if (r < 0 || text.size() + static_cast<size_t>(r) > kPrefsMax) readOk = false;
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    std::string out, line;
    bool on = mode == TC_NFC_MODE_ON;
    bool found = readOk && TC_CMN_DRV_NFC_prefs_with_nfc_on(text, on, &out, &line);
    if (!found) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to set nfc config to xml file");
        devio_close(fd);
        return false;
    }
    // The returned line shows which edit was made: it is either the existing entry, or the line
    // holding the closing map tag when a new entry was inserted.
    if (line.find("nfc_on") != std::string::npos) {
        TC_LOG_INFO("nfc on found: %s", line.c_str());
    } else {
        TC_LOG_INFO("nfc_on is not found. The last line: %s", line.c_str());
        if (on) TC_LOG_INFO("Add nfc_on true to file: %s", kPrefs);
        else TC_LOG_INFO("Add nfc_on false to file: %s", kPrefs);
    }
    bool ok = replaceFile(fd, st, out);
    int e = errno;
    devio_close(fd);
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to set nfc config to xml file, errno = %d (%s)", e, strerror(e));
        return false;
    }
    TC_LOG_INFO("Set stack xml file successful");
    return true;
}

// argv[0] of a process, or "" when it cannot be read.
std::string processName(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[256];
    ssize_t r = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (r <= 0) return "";
    // Arguments in cmdline are separated by zero bytes, so the string returned ends after argv[0].
    // This terminator covers a name that fills the buffer.
    buf[r] = 0;
    return buf;
}

// Takes the owner of the process's /proc directory as its user. A process that has already gone
// makes stat fail.
bool processUid(pid_t pid, uid_t* uid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *uid = st.st_uid;
    return true;
}

// RUKD_NFC_UID, when set and not empty, replaces the lookup of the nfc user. A malformed value
// such as "10x" fails outright and does not fall back to that lookup.
bool stackUid(uid_t* uid) {
    const char* v = getenv("RUKD_NFC_UID");
    if (v && *v) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (*end || n < 0 || n > 0x7fffffffL) return false;
        *uid = static_cast<uid_t>(n);
        return true;
    }
    struct passwd pw, *res = nullptr;
    char buf[1024];
    if (getpwnam_r("nfc", &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    *uid = pw.pw_uid;
    return true;
}

// Both must match: a process can set its own argv[0], so the name alone does not identify the
// stack.
bool isStack(pid_t pid, uid_t uid) {
    uid_t owner;
    return processName(pid) == kStackName && processUid(pid, &owner) && owner == uid;
}

bool writeControl(char value) {
    int fd = devio_open(kControl, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Open NFC virtual dev failed = %d, errno = %d %s", fd, e, strerror(e));
        return false;
    }
    ssize_t w = devio_write(fd, &value, 1);
    int e = errno;
    devio_close(fd);
    if (w != 1) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "write to virtual dev failed = %d, errno = %d %s", static_cast<int>(w), e,
                               strerror(e));
        return false;
    }
    return true;
}

}  // namespace

// Creates the mutex on first use and hands the same one to every caller. No function here locks
// it, so holding it is up to the callers.
std::mutex& TC_CMN_DRV_NFC_area_lock() {
    static std::mutex m;
    return m;
}

uint8_t TC_CMN_DRV_NFC_get_stored_mode() { return gMode; }
void TC_CMN_DRV_NFC_store_mode(uint8_t mode) { gMode = mode; }

uint16_t TC_CMN_DRV_NFC_crc16(const uint8_t* frame, size_t n) { return TC_UTIL_crc16_x25(frame, n); }

// Takes a whole decimal number from 0 to 600000 from the environment and otherwise returns 1000:
// "250" gives 250, while "5s" gives 1000. With 0, pollRead does not wait at all.
int TC_CMN_DRV_NFC_read_timeout_ms(void) {
    const char* v = getenv("RUKD_NFC_READ_TIMEOUT_MS");
    if (v && *v) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (!*end && n >= 0 && n <= 600000) return static_cast<int>(n);
    }
    return 1000;
}

// Works line by line and needs the name and its value on the same line, name first. An existing
// entry has only its quoted value replaced; failing that, a new element goes in front of the first
// closing map tag. Returns false, with *out untouched, when the text has neither.
bool TC_CMN_DRV_NFC_prefs_with_nfc_on(const std::string& in, bool on, std::string* out, std::string* line) {
    const char* word = on ? "true" : "false";
    size_t mapLine = std::string::npos, mapAt = std::string::npos;
    for (size_t start = 0; start < in.size();) {
        size_t end = in.find('\n', start);
        end = end == std::string::npos ? in.size() : end + 1;
        std::string l = in.substr(start, end - start);
        size_t name = l.find("\"nfc_on\"");
        if (name != std::string::npos) {
            size_t value = l.find("value=\"", name);
            size_t close = value == std::string::npos ? std::string::npos : l.find('"', value + 7);
            if (close != std::string::npos) {
                *line = l;
                *out = in.substr(0, start + value + 7) + word + in.substr(start + close);
                return true;
            }
        }
        if (mapLine == std::string::npos) {
            size_t m = l.find("</map>");
            if (m != std::string::npos) {
                mapLine = start;
                mapAt = start + m;
                *line = l;
            }
        }
        start = end;
    }
    if (mapAt == std::string::npos) return false;
    std::string element = std::string("<boolean name=\"nfc_on\" value=\"") + word + "\" />\n";
    *out = in.substr(0, mapAt) + element + in.substr(mapAt);
    return true;
}

// Returns how many processes were signalled. The count is also 0 when the user is unknown or /proc
// cannot be opened, so callers cannot tell these cases from finding no process.
int TC_CMN_DRV_NFC_kill_stack(void) {
    uid_t uid;
    if (!stackUid(&uid)) {
        TC_LOG_ERROR("no user for the nfc stack");
        return 0;
    }
    DIR* d = opendir("/proc");  // process ids are the kernel's, never under the device root
    if (!d) return 0;
    int killed = 0;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Entries of /proc that are not plain numbers, such as "self", stop strtol early and are
        // skipped.
        if (*end || pid <= 0 || !isStack(static_cast<pid_t>(pid), uid)) continue;
        // The pid fd pins the process, so the check below holds for the one signalled.
        int pfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pfd < 0) continue;
        if (isStack(static_cast<pid_t>(pid), uid) && syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0) {
            TC_LOG_INFO("pid = %d", static_cast<int>(pid));
            killed++;
        }
        close(pfd);
    }
    closedir(d);
    return killed;
}

int TC_CMN_DRV_NFC_set_enable_mode(uint8_t mode, int* status) {
    *status = 1;
    if (TC_ENGINE_get_mode() == TC_ENGINE_MODE_SUSPEND) {
        TC_LOG_INFO("phone is in suspend mode, no need to kill stack");
    } else {
        // The file is changed before the kill, so a stack process started afterwards finds the new
        // value. If either step fails, the control node is not written.
        if (!updatePrefs(mode)) return TC_CMN_DRV_OK;
        if (TC_CMN_DRV_NFC_kill_stack() == 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "no %s process of the nfc user found", kStackName);
            return TC_CMN_DRV_OK;
        }
    }
    // Any mode but OFF writes '1' here, whereas updatePrefs stores true only for ON.
    if (writeControl(mode != TC_NFC_MODE_OFF ? '1' : '0')) *status = 0;
    return TC_CMN_DRV_OK;
}

// Keeps one descriptor open across the write and the read, unlike frameWrite and frameRead.
// Returns 1 only if the four answer bytes equal kResetAnswer.
int TC_CMN_DRV_NFC_reset_frame(void) {
    int fd = openDevice();
    if (fd < 0) return 0;
    int ok = 0;
    uint8_t answer[sizeof kResetAnswer];
    ssize_t w = devio_write(fd, kResetFrame, sizeof kResetFrame);
    int e = errno;
    TC_LOG_INFO("ret from write rset = %d", static_cast<int>(w));
    if (w != static_cast<ssize_t>(sizeof kResetFrame)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "write to rset failed = %d, errno = %d %s", static_cast<int>(w), e, strerror(e));
    } else {
        sleepMs(10);
        ssize_t r = pollRead(fd, answer, sizeof answer);
        e = errno;
        TC_LOG_INFO("ret from read = %d", static_cast<int>(r));
        if (r != static_cast<ssize_t>(sizeof answer)) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "read rsp to rset failed = %d, errno = %d %s", static_cast<int>(r), e,
                                   strerror(e));
        } else if (memcmp(answer, kResetAnswer, sizeof answer) == 0) {
            TC_LOG_INFO("expected response read");
            ok = 1;
        } else {
            TC_LOG_INFO("expected rset response not read");
            TC_CMN_DRV_ERR_STR_set(&gSlot, "expected rset response not read");
        }
    }
    devio_close(fd);
    return ok;
}

// Tries the reset twice, 100 ms apart. *status starts at 0, so both early returns report success.
int TC_CMN_DRV_NFC_reset(int* status) {
    *status = 0;
    if (TC_CMN_DRV_NFC_reset_frame()) return TC_CMN_DRV_OK;
    sleepMs(100);
    if (TC_CMN_DRV_NFC_reset_frame()) return TC_CMN_DRV_OK;
    TC_LOG_ERROR(" nfc reset failed after re-try");
    TC_CMN_DRV_ERR_STR_set(&gSlot, " nfc reset failed after re-try");
    *status = 1;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_NFC_send_request(uint8_t length, const uint8_t* frame, int* status) {
    *status = frameWrite(frame, length) ? 0 : 1;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_NFC_read_response(uint8_t size, uint8_t* buffer, int* status) {
    *status = frameRead(buffer, size) ? 0 : 1;
    return TC_CMN_DRV_OK;
}

// Reads size bytes and compares them with the given row of kExpected. The limits checked first
// match the 11-byte buffer and the 7 rows.
int TC_CMN_DRV_NFC_expect(uint8_t size, int answer) {
    uint8_t buf[11];
    if (size > sizeof buf || answer < 0 || answer >= 7) return 0;
    if (!frameRead(buf, size)) return 0;
    if (memcmp(buf, kExpected[answer], size) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "comparison failed for response %d", answer);
        return 0;
    }
    return 1;
}

int TC_CMN_DRV_NFC_init_sequence(void) {
    // Counts answers, not requests: it moves on once for each answer read, so after request 3 it
    // stands at 3.
    int answer = 0;
    for (int i = 0; i < 10; i++) {
        const InitRequest& r = kInitRequests[i];
        if (!frameWrite(r.frame, r.length)) {
            TC_LOG_ERROR("ERROR: send request%d failed", i);
            return 0;
        }
        if (r.first) {
            if (!TC_CMN_DRV_NFC_expect(r.first, answer++)) {
                TC_LOG_ERROR("ERROR: failed comparison for response 1");
                return 0;
            }
            if (r.second && !TC_CMN_DRV_NFC_expect(r.second, answer++)) {
                TC_LOG_ERROR("ERROR: failed comparison for response 2");
                return 0;
            }
        }
    }
    return 1;
}

// The defaults set here are what antennaTest and swpTest rely on when they return early, so both
// must be set before the dispatch.
int TC_CMN_DRV_NFC_self_test(uint8_t type, uint8_t input_length, const uint8_t* input, uint8_t* result_length,
                             uint8_t* result, int* status) {
    *status = 1;
    *result_length = 0;
    if (type == TC_NFC_SELF_TEST_ANTENNA) return antennaTest(input_length, input, result_length, result, status);
    if (type == TC_NFC_SELF_TEST_SWP) return swpTest(result_length, result, status);
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_NFC_check_firmware(uint32_t* result, int* status) {
    *status = 1;
    uint8_t rsp[2] = {0, 0};
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_NFC_FW_CHECK, nullptr, 0, rsp, sizeof rsp, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "rukdhelp did not return successfully");
        return TC_CMN_DRV_OK;
    }
    // rsp[0] acts as the length of the reply. An empty one gives *result 2; a single character
    // gives 0 for '0' and 1 for anything else, so {1, '1'} yields 1.
    if (rsp[0] == 0) {
        *result = 2;
    } else if (rsp[0] == 1) {
        *result = rsp[1] != '0' ? 1 : 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "read firmware returned wrong size read = %d", rsp[0]);
        return TC_CMN_DRV_OK;
    }
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_NFC_download_firmware(int* status) {
    *status = 1;
    if (TC_ENGINE_get_mode() == TC_ENGINE_MODE_SUSPEND) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "NFC firmware download is not supported in suspend mode");
        return TC_CMN_DRV_OK;
    }
    // Starts as a non-zero value, so success needs an actual 0 from the helper.
    uint8_t rsp = 0xFF;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_NFC_FW_DOWNLOAD, nullptr, 0, &rsp, 1, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "rukdhelp did not return successfully");
        return TC_CMN_DRV_OK;
    }
    if (rsp == 0) {
        TC_LOG_INFO("Successful set NFC FW download");
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to set NFC FW download");
    }
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_NFC_transceive(uint8_t, const uint8_t*, uint8_t*, uint8_t* answer_length, int* status) {
    *answer_length = 0;
    *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

// Fetches the message into a one-byte buffer and discards it, so the clearing rests on
// TC_CMN_DRV_ERR_STR_get emptying the slot it reads.
void TC_CMN_DRV_NFC_clear_error(void) {
    char none[1];
    TC_CMN_DRV_ERR_STR_get(sizeof none, none, &gSlot);
}

int TC_CMN_DRV_NFC_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
