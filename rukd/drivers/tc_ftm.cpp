/*
 * Sends one command to the modem's diagnostic port and collects one answer. Both send functions
 * share one routine that, under a single lock, refuses while USB is in diag mode, opens the port,
 * writes the escaped frame, reads up to the closing flag, decodes and closes again. Nothing stays
 * open between commands. On success the answer is a heap buffer that the caller must free. The
 * port-enable call is separate: it has the helper add a routing rule, once per process, under its
 * own lock.
 */
#include "tc_ftm.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gFtmSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
TC_CMN_DRV_ERR_STR_SLOT gFtmPortSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
pthread_mutex_t gFtmLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by gFtmLock, with -1 meaning closed. The open, write and read steps share it instead of
// passing the descriptor along.
int gFtmFd = -1;
// Guarded by gFtmLock; it only selects which wording the open step logs, as both kinds of command
// use the same device.
int gApDevice = 0;
pthread_mutex_t gRuleLock = PTHREAD_MUTEX_INITIALIZER;
bool gRuleAdded = false;

void sleepMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the remainder in ts, so the loop sleeps only what is left.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Monotonic time, so that setting the wall clock during a read neither shortens nor stretches the
// deadline.
int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool TC_CMN_DRV_FTM_open_device() {
    // Closes a descriptor left by an earlier command that did not reach closeDevice, for example
    // because its thread was cancelled.
    if (gFtmFd >= 0) devio_close(gFtmFd);
    gFtmFd = devio_open(TC_FTM_DEVICE, O_RDWR | O_NOCTTY);
    if (gFtmFd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "failed to open FTM device, error = %d(%s)", e, strerror(e));
        return false;
    }
    if (gApDevice) {
        TC_LOG_INFO("Successfully opened AP FTM device fd = %d", gFtmFd);
    } else {
        TC_LOG_INFO("Successfully opened FTM device fd = %d", gFtmFd);
    }
    return true;
}

void closeDevice() {
    if (gFtmFd >= 0) devio_close(gFtmFd);
    gFtmFd = -1;
}

bool TC_CMN_DRV_FTM_write_command(const uint8_t* cmd, uint32_t length) {
    size_t cap = static_cast<size_t>(length) + 20;
    uint8_t* buf = static_cast<uint8_t*>(malloc(cap));
    if (!buf) {
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "failed to allocate memory for encoding");
        return false;
    }
    size_t n = TC_CMN_DRV_FTM_encode(cmd, length, buf, cap);
    TC_LOG_INFO("destination buffer length is %d", static_cast<int>(n));
    TC_ENGINE_hex_dump(buf, static_cast<uint32_t>(n));
    bool ok = false;
    // Only EAGAIN and EINTR are retried, with 100 ms between tries, so a port that stays busy is
    // given up after about 5 seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        ssize_t w = devio_write(gFtmFd, buf, n);
        if (w == static_cast<ssize_t>(n)) {
            TC_LOG_INFO("Successfully write to FTM port");
            ok = true;
            break;
        }
        // A partial write is not continued with the remaining bytes; the command fails.
        if (w >= 0) {
            TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "Failed to write to FTM. Only wrote %d bytes data", static_cast<int>(w));
            break;
        }
        int e = errno;
        if (e == EAGAIN || e == EINTR) {
            sleepMs(100);
            continue;
        }
        TC_LOG_ERROR("ERROR: Failed to write FTM, error = %d(%s)", e, strerror(e));
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "Failed to write to FTM, errno %d", e);
        break;
    }
    free(buf);
    return ok;
}

// Reads until the closing flag arrives, 1500 bytes are in, or the time-out passes; a modem that
// never answers must not hold the channel lock for ever.
bool TC_CMN_DRV_FTM_read_port(uint8_t* answer, uint32_t* answer_length) {
    if (gFtmFd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "FTM port not opened");
        return false;
    }
    uint8_t* raw = static_cast<uint8_t*>(malloc(TC_FTM_RSP_MAX));
    if (!raw) {
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "failed to allocate memory to read FTM port");
        return false;
    }
    size_t got = 0;
    bool flagSeen = false;
    int64_t deadline = nowMs() + TC_SETTINGS_ftm_timeout_ms();
    while (got < TC_FTM_RSP_MAX && !flagSeen) {
        // Recomputed on every pass, so an answer trickling in byte by byte shares one time-out
        // instead of restarting it.
        int64_t left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd pfd = {gFtmFd, POLLIN, 0};
        int pr = devio_poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        ssize_t r = devio_read(gFtmFd, raw + got, TC_FTM_RSP_MAX - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        // Searching the new bytes is enough, since earlier ones held no flag. A 0x7E inside the
        // data travels escaped, so a raw one can only be the end of the frame.
        flagSeen = memchr(raw + got, TC_FTM_FLAG, static_cast<size_t>(r)) != nullptr;
        got += static_cast<size_t>(r);
    }
    if (got == 0) {
        free(raw);
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "failed to read FTM port");
        return false;
    }
    TC_ENGINE_hex_dump(raw, static_cast<uint32_t>(got));
    // The decoded bytes end with two FCS bytes and the flag, which the reported length leaves out:
    // 12 decoded bytes give an answer of 9. With three or fewer the count is reported as it is.
    size_t dec = TC_CMN_DRV_FTM_decode(raw, got, answer, TC_FTM_RSP_MAX);
    free(raw);
    TC_LOG_INFO("length after decoding is %d", static_cast<int>(dec));
    *answer_length = static_cast<uint32_t>(dec > 3 ? dec - 3 : dec);
    return true;
}

int sendCommand(const uint8_t* cmd, uint32_t length, uint8_t** answer, uint32_t* answer_length, int* status,
                int ap) {
    // Outputs get their failure values before the checks, so a caller that ignores status still
    // finds a null answer and length 0. A null status is allowed.
    if (status) *status = 1;
    if (answer) *answer = nullptr;
    if (answer_length) *answer_length = 0;
    // A null cmd is accepted with length 0; the frame is then just the FCS and flag, 00 00 7E.
    if (!answer || !answer_length || (length && !cmd)) {
        TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "Invalid FTM command arguments");
        return 0;
    }
    pthread_mutex_lock(&gFtmLock);
    // Registers the unlock handler in case the thread is cancelled while waiting on the port. Push
    // and pop must stay paired in the same block, so the steps between them leave by break and not
    // by return.
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gFtmLock);
    gApDevice = ap;
    uint8_t* rsp = nullptr;
    do {
        // Checked under the lock and before the open, so in diag mode the port is not touched.
        if (TC_CMN_DRV_FTM_is_usb_diag_mode()) {
            TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "USB is in diag mode, send FTM is not allowed");
            break;
        }
        if (!TC_CMN_DRV_FTM_open_device()) break;
        if (!TC_CMN_DRV_FTM_write_command(cmd, length)) break;
        rsp = static_cast<uint8_t*>(calloc(1, TC_FTM_RSP_MAX));
        if (!rsp) {
            TC_CMN_DRV_ERR_STR_set(&gFtmSlot, "Failed to allocate memory for response data");
            break;
        }
        uint32_t len = 0;
        if (!TC_CMN_DRV_FTM_read_port(rsp, &len)) {
            free(rsp);
            rsp = nullptr;
            break;
        }
        *answer = rsp;
        *answer_length = len;
        if (status) *status = 0;
    } while (false);
    closeDevice();
    // Drops the handler without running it, because the normal path unlocks on the next line.
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gFtmLock);
    return 0;
}

}  // namespace

// Bitwise CRC, low bit first, with polynomial 0x8408, start value 0xFFFF and a final complement.
// The ASCII text "123456789" gives 0x906E; empty input gives 0.
uint16_t TC_UTIL_crc16_x25(const uint8_t* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

size_t TC_CMN_DRV_FTM_encode(const uint8_t* cmd, size_t n, uint8_t* dst, size_t cap) {
    size_t pos = 0;
    auto put = [&](uint8_t b) -> bool {
        if (b == TC_FTM_FLAG || b == TC_FTM_ESCAPE) {
            // An escape pair is written whole or not at all, so a full buffer never ends in half a
            // pair. 0x7E becomes 7D 5E and 0x7D becomes 7D 5D.
            if (pos + 2 > cap) return false;
            dst[pos++] = TC_FTM_ESCAPE;
            dst[pos++] = b ^ 0x20;
        } else {
            if (pos + 1 > cap) return false;
            dst[pos++] = b;
        }
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        if (!put(cmd[i])) return pos;
    }
    // Taken over the command before escaping, then escaped like data because its own bytes may
    // equal the flag. For "123456789" the frame is the nine digits, then 6E 90 7E.
    uint16_t fcs = TC_UTIL_crc16_x25(cmd, n);
    if (!put(static_cast<uint8_t>(fcs & 0xFF)) || !put(static_cast<uint8_t>(fcs >> 8))) return pos;
    if (pos < cap) dst[pos++] = TC_FTM_FLAG;
    return pos;
}

size_t TC_CMN_DRV_FTM_decode(const uint8_t* src, size_t n, uint8_t* dst, size_t cap) {
    size_t out = 0;
    for (size_t i = 0; i < n && out < cap; ++i) {
        uint8_t b = src[i];
        if (b == TC_FTM_FLAG) {
            dst[out++] = b;
            break;
        }
        // An escape that is last in the input or stands before a flag is copied as it is, so the
        // flag still ends the frame. A 0x7E restored from 7D 5E does not, as the flag test sees
        // raw bytes only.
        if (b == TC_FTM_ESCAPE && i + 1 < n && src[i + 1] != TC_FTM_FLAG) b = src[++i] ^ 0x20;
        dst[out++] = b;
    }
    return out;
}

// A functions file that cannot be opened or read counts as "not in diag mode", so commands go
// ahead. The match is a plain substring search: "diag,adb" is enough.
int TC_CMN_DRV_FTM_is_usb_diag_mode(void) {
    int fd = devio_open(TC_FTM_USB_FUNCTIONS, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_LOG_INFO("Failed to open usb func file, errno %d (%s)", e, strerror(e));
        return 0;
    }
    char buf[256];
    ssize_t r = devio_read(fd, buf, sizeof buf - 1);
    int e = errno;
    devio_close(fd);
    if (r < 0) {
        TC_LOG_INFO("Failed to read usb func file, errno %d (%s)", e, strerror(e));
        return 0;
    }
    buf[r] = 0;
    TC_LOG_INFO("USB func file content : %s", buf);
    return strstr(buf, "diag") != nullptr;
}

int TC_CMN_DRV_FTM_send_command(const uint8_t* cmd, uint32_t length, uint8_t** answer, uint32_t* answer_length,
                                int* status) {
    return sendCommand(cmd, length, answer, answer_length, status, 0);
}

int TC_CMN_DRV_FTM_send_ap_command(const uint8_t* cmd, uint32_t length, uint8_t** answer, uint32_t* answer_length,
                                   int* status) {
    return sendCommand(cmd, length, answer, answer_length, status, 1);
}

int TC_CMN_DRV_FTM_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gFtmSlot);
}

int TC_CMN_DRV_FTM_PORT_enable(int* status) {
    if (status) *status = 1;
    pthread_mutex_lock(&gRuleLock);
    // The lock is held until the helper has answered, so concurrent callers cannot add the rule
    // twice. A failed attempt leaves the flag false and the next call asks again.
    if (gRuleAdded) {
        pthread_mutex_unlock(&gRuleLock);
        TC_LOG_INFO("ip rule was already added");
        if (status) *status = 0;
        return 0;
    }
    uint8_t answer = 0xFF;
    // The helper's text is not kept for this driver.
    TC_CMN_DRV_ERR_STR_SLOT scratch = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_FTM_IP_RULE, "", "", &answer, &scratch) &&
        answer == RUKDHELP_RSP_PASS) {
        TC_LOG_INFO("FTM IP rule was added into routing table");
        sync();
        gRuleAdded = true;
        if (status) *status = 0;
    }
    pthread_mutex_unlock(&gRuleLock);
    char discard[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_ERR_STR_get(sizeof discard, discard, &scratch);
    // The scratch slot lives on this stack frame and contains a mutex, which has to be destroyed
    // before the frame goes away.
    pthread_mutex_destroy(&scratch.lock);
    return 0;
}

int TC_CMN_DRV_FTM_PORT_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gFtmPortSlot);
}
