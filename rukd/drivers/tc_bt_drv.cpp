/*
 * Runs Bluetooth test commands and keeps the device address in a file of typed records. Commands
 * are sent to the helper service as one message answered by one byte, with any argument formatted
 * as text. Address reads and writes hold one lock, walk the records to find the address and then
 * read it, overwrite it in place or append a new record. Implemented calls return OK and put the
 * outcome in *status; the unsupported ones return at once and leave *status alone.
 */
#include "tc_bt_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Two stations writing the address at once would both append a record.
std::mutex gFileLock;

// One helper exchange answered by one byte, 0 for success.
int helperCommand(uint32_t msg_id, const void* req, uint32_t req_len, int* status) {
    // Starts as a failure value, as does status, so that only an explicit pass from the helper
    // counts as success.
    uint8_t answer = 0xFF;
    *status = 1;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(msg_id, req, req_len, &answer, 1, &gSlot)) return TC_CMN_DRV_OK;
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "BT helper command %u failed, result = %d", msg_id, answer);
        return TC_CMN_DRV_OK;
    }
    *status = 0;
    return TC_CMN_DRV_OK;
}

// Returns fewer than n bytes only at end of file, which lets callers tell a short file from a read
// error, -1.
ssize_t preadFull(int fd, uint8_t* buf, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool pwriteFull(int fd, const uint8_t* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too, since repeating it might never finish.
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

enum Walk { WALK_FOUND, WALK_END, WALK_TRUNCATED, WALK_IO_ERROR };

// Walks the records from the start. FOUND: *at is where the address bytes begin (they may run
// past the end); END: *at is the end of the last whole record; TRUNCATED: *at is where a record
// begins that the file cuts short.
Walk findAddressRecord(int fd, off_t* at) {
    struct stat st;
    if (fstat(fd, &st) != 0) return WALK_IO_ERROR;
    off_t off = 0;
    for (;;) {
        uint8_t hdr[3];
        ssize_t n = preadFull(fd, hdr, sizeof hdr, off);
        if (n < 0) return WALK_IO_ERROR;
        *at = off;
        // No byte left means the last record ended exactly at the end of the file; one or two
        // bytes are a header cut short.
        if (n == 0) return WALK_END;
        if (n < 3) return WALK_TRUNCATED;
        // Type and length must both match; the middle byte is not looked at.
        if (hdr[0] == TC_BT_NV_TYPE_ADDRESS && hdr[2] == TC_BT_NV_ADDRESS_LEN) {
            *at = off + 3;
            return WALK_FOUND;
        }
        // Skips the header and its data. A record with length 4 at offset 0 moves off to 7; if the
        // address header is there, *at becomes 10.
        off += 3 + hdr[2];
        // Ending exactly at the file size is a whole record, and the next pass returns WALK_END.
        // Beyond it the record is cut short, and *at still holds its start.
        if (off > st.st_size) return WALK_TRUNCATED;
    }
}

}  // namespace

// The mode is accepted without a helper exchange, so status 0 means no more than that the call was
// made.
int TC_CMN_DRV_BT_set_test_mode(uint8_t, int* status) {
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_BT_start_firmware(uint8_t, int* status) {
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_BT_terminate_bt(int* status) {
    TC_LOG_INFO("Executing terminate BT firmware cmd");
    // The same message as for reset_ic, so the helper cannot tell the two requests apart.
    return helperCommand(RUKDHELP_CMD_BT_RESET, nullptr, 0, status);
}

int TC_CMN_DRV_BT_reset_ic(int* status) {
    TC_LOG_INFO("Executing reset bt cmd");
    return helperCommand(RUKDHELP_CMD_BT_RESET, nullptr, 0, status);
}

int TC_CMN_DRV_BT_set_dut_mode(int* status) {
    TC_LOG_INFO("Executing set dut mode cmd");
    return helperCommand(RUKDHELP_CMD_BT_DUT_MODE, nullptr, 0, status);
}

int TC_CMN_DRV_BT_enable_cont_tx(uint8_t value, int* status) {
    TC_LOG_INFO("Executing enable bt cwtx cmd");
    // The whole array is sent, not just the text, so it is zeroed to give the unused bytes a fixed
    // value. A value of 10 is sent as "0a".
    char text[RUKDHELP_TEXT_ARG_MAX] = {};
    snprintf(text, sizeof text, "%02x", value);
    return helperCommand(RUKDHELP_CMD_BT_CONT_TX, text, sizeof text, status);
}

int TC_CMN_DRV_BT_l2cap_echo_request(const uint8_t address[6], const uint8_t*, int* status) {
    TC_LOG_INFO("Executing BT connection cmd");
    char text[RUKDHELP_TEXT_ARG_MAX] = {};
    // The bytes go out in array order, address[0] first, unlike the reversed order used in the
    // address file.
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
             address[4], address[5]);
    return helperCommand(RUKDHELP_CMD_BT_L2CAP, text, sizeof text, status);
}

int TC_CMN_DRV_BT_read_mac_address(uint8_t address[6], int* status) {
    *status = 1;
    std::lock_guard<std::mutex> l(gFileLock);
    int fd = devio_open(TC_BT_MAC_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to open file %s: errno = %d (%s)", TC_BT_MAC_FILE, e, strerror(e));
        return TC_CMN_DRV_OK;
    }
    off_t at = 0;
    Walk w = findAddressRecord(fd, &at);
    if (w == WALK_FOUND) {
        uint8_t stored[TC_BT_NV_ADDRESS_LEN];
        // The walk checks only the header of the address record, so fewer than six bytes may
        // follow it. The caller's array is not touched until all six have been read.
        if (preadFull(fd, stored, sizeof stored, at) != static_cast<ssize_t>(sizeof stored)) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to read the BT MAC address");
        } else {
            // The file holds the address last byte first: 55 44 33 22 11 00 is returned as 00 11
            // 22 33 44 55.
            for (int i = 0; i < TC_BT_NV_ADDRESS_LEN; i++) address[5 - i] = stored[i];
            *status = 0;
        }
    } else if (w == WALK_IO_ERROR) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to read the BT MAC address");
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to find BT MAC addtess in file %s", TC_BT_MAC_FILE);
    }
    close(fd);
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_BT_write_mac_address(const uint8_t address[6], int* status) {
    *status = 1;
    std::lock_guard<std::mutex> l(gFileLock);
    int fd = devio_open(TC_BT_MAC_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Creation is tried only after ENOENT, and O_EXCL makes it fail if the file has appeared
        // since. An existing file therefore keeps its mode.
        fd = devio_open(TC_BT_MAC_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        // The umask must not narrow the file's mode.
        if (fd >= 0) fchmod(fd, 0660);
    }
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to open or create file %s: errno = %d (%s)", TC_BT_MAC_FILE, e,
                               strerror(e));
        return TC_CMN_DRV_OK;
    }
    off_t at = 0;
    Walk w = findAddressRecord(fd, &at);
    bool ok = true;
    if (w == WALK_IO_ERROR) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to read file %s: errno = %d (%s)", TC_BT_MAC_FILE, e, strerror(e));
        ok = false;
    } else if (w == WALK_TRUNCATED) {
        // A record appended after a cut-short one would be read as that record's data.
        TC_CMN_DRV_ERR_STR_set(&gSlot, "truncated record at offset %lld in file %s", static_cast<long long>(at),
                               TC_BT_MAC_FILE);
        ok = false;
    } else if (w == WALK_END) {
        const uint8_t hdr[3] = {TC_BT_NV_TYPE_ADDRESS, 1, TC_BT_NV_ADDRESS_LEN};
        // If the address write fails after this, the file ends in a bare header. The next walk
        // reports it as found, so a later write fills in the six bytes instead of appending a
        // second record.
        if (!pwriteFull(fd, hdr, sizeof hdr, at)) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to write the header to the file %s", TC_BT_MAC_FILE);
            ok = false;
        }
        at += 3;
    }
    if (ok) {
        uint8_t stored[TC_BT_NV_ADDRESS_LEN];
        // Reversed in the same way as in the read, so an address written here reads back
        // unchanged.
        for (int i = 0; i < TC_BT_NV_ADDRESS_LEN; i++) stored[i] = address[5 - i];
        // Success is reported only after fsync, so that status 0 means the address was handed to
        // storage and not just to the page cache.
        if (!pwriteFull(fd, stored, sizeof stored, at) || fsync(fd) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "failed to write the address to the file %s", TC_BT_MAC_FILE);
        } else {
            *status = 0;
        }
    }
    close(fd);
    return TC_CMN_DRV_OK;
}

// Neither the outputs, the status nor the error text are set, so the return value is all a caller
// may use; the same holds for the three calls below.
int TC_CMN_DRV_BT_send_HCI_cmd(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, int*) {
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_BT_set_bt_wake_pin_state(uint8_t, int*) { return TC_CMN_DRV_NOT_SUPPORTED; }

int TC_CMN_DRV_BT_read_bt_host_wake_pin_state(uint8_t*, int*) { return TC_CMN_DRV_NOT_SUPPORTED; }

int TC_CMN_DRV_BT_device_pairing(const uint8_t*, const uint8_t*, int*) { return TC_CMN_DRV_NOT_SUPPORTED; }

int TC_CMN_DRV_BT_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
