/*
 * Blocking request and answer exchange with the daemon over a Unix stream socket. A caller
 * connects, sends a header with its payload, then waits until a frame with the right opcode and
 * tag arrives; the two helpers at the end do all of that on a connection of their own. Received
 * frames are heap blocks with the header already in host byte order, followed by the payload, and
 * belong to whoever receives them. A timeout of 0 waits without limit.
 */
#include "tc_util_local_rukd.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_cmd.h"
#include "../engine/tc_conn.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

// Largest answer accepted from the daemon (its own payload cap).
static uint32_t maxAnswer() { return TC_SETTINGS_max_payload(); }

// Fills addr and len for the daemon's socket path and returns a new, unconnected descriptor that
// the caller must close, or -1.
int TC_UTIL_LOCAL_RUKD_socket(struct sockaddr_un* addr, socklen_t* len) {
    if (!addr || !len) return -1;
    std::string path = TC_SETTINGS_socket_path(TC_ENGINE_LOCAL_SOCKET_NAME);
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Equality is refused too, because the terminating NUL needs a byte of sun_path.
    if (path.size() >= sizeof addr->sun_path) return -1;
    // The copy includes the NUL, but the length set next counts only the two bytes of sun_family
    // and the path: 20 characters give 22.
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(path.size() + 2);
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Connects in non-blocking mode so that the wait can be bounded. On success the caller owns the
// descriptor in sock; each failure path after its creation closes it.
int TC_UTIL_LOCAL_RUKD_connect(int timeout_ms, int* sock) {
    if (!sock) return TC_UTIL_LOCAL_RUKD_BAD_ARG;
    struct sockaddr_un addr;
    socklen_t len = 0;
    int fd = TC_UTIL_LOCAL_RUKD_socket(&addr, &len);
    if (fd < 0) return TC_UTIL_LOCAL_RUKD_FAIL;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            close(fd);
            return TC_UTIL_LOCAL_RUKD_FAIL;
        }
        fd_set wset;
        FD_ZERO(&wset);
        FD_SET(fd, &wset);
        // Splits milliseconds for select: 1500 becomes 1 second and 500000 microseconds. With 0 a
        // null pointer is passed instead, which waits without limit.
        struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int r = select(fd + 1, nullptr, &wset, nullptr, timeout_ms ? &tv : nullptr);
        if (r == 0) {
            close(fd);
            return TC_UTIL_LOCAL_RUKD_TIMEOUT;
        }
        // A writable socket only says the connect has finished, not that it worked; SO_ERROR holds
        // the result.
        int soErr = 0;
        socklen_t sl = sizeof soErr;
        if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0) {
            close(fd);
            return TC_UTIL_LOCAL_RUKD_FAIL;
        }
    }
    // Puts the blocking mode back. Left non-blocking, the exact read would report a timeout
    // whenever the next bytes had not arrived yet.
    fcntl(fd, F_SETFL, flags);
    *sock = fd;
    return TC_UTIL_LOCAL_RUKD_OK;
}

int TC_UTIL_LOCAL_RUKD_send_request(int sock, uint16_t opcode, uint8_t seq_tag, uint32_t length,
                                    const uint8_t* payload) {
    // A null payload is allowed only with length 0.
    if (length && !payload) return TC_UTIL_LOCAL_RUKD_BAD_ARG;
    uint8_t* buf = static_cast<uint8_t*>(malloc(TC_CMD_HDR_SIZE + static_cast<size_t>(length)));
    if (!buf) return TC_UTIL_LOCAL_RUKD_NO_MEMORY;
    // Zeroing first leaves the header fields that a request does not set, such as flags and
    // rsp_code, at 0. Header and payload share one buffer so that they go out in a single
    // write_all call.
    TC_CMD_HDR_T h;
    memset(&h, 0, sizeof h);
    h.seq_tag = seq_tag;
    h.opcode = opcode;
    h.length = length;
    TC_ENGINE_header_hton(&h, buf);
    if (length) memcpy(buf + TC_CMD_HDR_SIZE, payload, length);
    int r = TC_ENGINE_write_all(sock, buf, TC_CMD_HDR_SIZE + static_cast<size_t>(length));
    free(buf);
    return r == 0 ? TC_UTIL_LOCAL_RUKD_OK : TC_UTIL_LOCAL_RUKD_FAIL;
}

// Collects short reads until n bytes are in. It has no timer of its own, so on a blocking socket
// it waits as long as the peer stays silent.
int TC_UTIL_LOCAL_RUKD_read_exact(int sock, uint32_t n, void* buffer) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    int failures = 0;
    while (got < n) {
        ssize_t r = read(sock, p + got, n - got);
        if (r > 0) {
            got += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == ETIMEDOUT)) return TC_UTIL_LOCAL_RUKD_TIMEOUT;
        // End of stream and other errors land here, while EINTR does not count. The counter covers
        // the whole call and is not reset by progress; the third such result gives up.
        if (++failures >= 3) return TC_UTIL_LOCAL_RUKD_FAIL;
    }
    return TC_UTIL_LOCAL_RUKD_OK;
}

// code receives the same value that is returned, and frame stays null unless the result is 0.
// timeout_ms bounds only the wait for the first bytes, not the reads that follow.
int TC_UTIL_LOCAL_RUKD_recv_response(int sock, int timeout_ms, uint8_t** frame, int* code) {
    if (!frame || !code) return TC_UTIL_LOCAL_RUKD_BAD_ARG;
    *frame = nullptr;
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(sock, &rset);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(sock + 1, &rset, nullptr, nullptr, timeout_ms ? &tv : nullptr);
    if (r <= 0) {
        *code = r == 0 ? TC_UTIL_LOCAL_RUKD_TIMEOUT : TC_UTIL_LOCAL_RUKD_FAIL;
        return *code;
    }
    uint8_t wire[TC_CMD_HDR_SIZE];
    int rc = TC_UTIL_LOCAL_RUKD_read_exact(sock, TC_CMD_HDR_SIZE, wire);
    if (rc != 0) {
        *code = rc;
        return rc;
    }
    TC_CMD_HDR_T h;
    TC_ENGINE_header_ntoh(wire, &h);
    // The length is checked before the allocation, so a header cannot ask for more memory than the
    // payload cap.
    if (h.length > maxAnswer()) {
        *code = TC_UTIL_LOCAL_RUKD_FAIL;
        return *code;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(TC_CMD_HDR_SIZE + static_cast<size_t>(h.length)));
    if (!buf) {
        *code = TC_UTIL_LOCAL_RUKD_NO_MEMORY;
        return *code;
    }
    // Stores the converted header, not the wire bytes, so later code can copy it out of the frame
    // without swapping bytes again.
    memcpy(buf, &h, TC_CMD_HDR_SIZE);
    rc = h.length ? TC_UTIL_LOCAL_RUKD_read_exact(sock, h.length, buf + TC_CMD_HDR_SIZE) : 0;
    if (rc != 0) {
        free(buf);
        *code = rc;
        return rc;
    }
    *frame = buf;
    *code = 0;
    return 0;
}

void TC_UTIL_LOCAL_RUKD_free_response(uint8_t* frame) { free(frame); }

// Takes a frame as recv_response builds it, in host byte order. Each output pointer may be null,
// and data_offset counts from the start of the frame.
int TC_UTIL_LOCAL_RUKD_parse_response(const uint8_t* frame, uint32_t size, int* unsol, int* fail, uint8_t* seq_tag,
                                      uint16_t* opcode, uint8_t* result, uint32_t* data_offset,
                                      uint32_t* data_length) {
    if (!frame || size < TC_CMD_HDR_SIZE) return -1;
    TC_CMD_HDR_T h;
    memcpy(&h, frame, TC_CMD_HDR_SIZE);
    // size must match exactly: a header announcing 10 bytes needs the header size plus 10. The
    // check above keeps this subtraction from wrapping.
    if (size - TC_CMD_HDR_SIZE != h.length) return -1;
    if (unsol) *unsol = h.flags & TC_RSP_HDR_FLAG_UNSOL ? 1 : 0;
    if (fail) *fail = h.flags & TC_RSP_HDR_FLAG_FAIL ? 1 : 0;
    if (seq_tag) *seq_tag = h.seq_tag;
    if (opcode) *opcode = h.opcode;
    if (result) *result = h.rsp_code;
    if (data_offset) *data_offset = TC_CMD_HDR_SIZE;
    if (data_length) *data_length = h.length;
    return 0;
}

int TC_UTIL_LOCAL_RUKD_wait_response(int sock, uint16_t opcode, uint8_t seq_tag, int want_unsol, int timeout_ms,
                                     uint8_t** frame, int* code) {
    // Frames that do not match are freed and dropped, and each new wait starts with the full
    // timeout, so the total time can exceed timeout_ms.
    for (;;) {
        uint8_t* f = nullptr;
        int rc = TC_UTIL_LOCAL_RUKD_recv_response(sock, timeout_ms, &f, code);
        if (rc != 0) {
            if (frame) *frame = nullptr;
            return rc;
        }
        TC_CMD_HDR_T h;
        memcpy(&h, f, TC_CMD_HDR_SIZE);
        int unsol = h.flags & TC_RSP_HDR_FLAG_UNSOL ? 1 : 0;
        // An unsolicited frame must carry tag 0, whatever seq_tag the caller passed; a normal
        // answer must carry the caller's tag.
        bool match = h.opcode == opcode &&
                     (want_unsol ? (unsol == 1 && h.seq_tag == 0) : (unsol == 0 && h.seq_tag == seq_tag));
        if (match) {
            if (frame) {
                *frame = f;
            } else {
                free(f);
            }
            return 0;
        }
        free(f);
    }
}

// Overwrites data with the echoed bytes, but only when the answer has the same length and no fail
// flag. Connect, send and receive errors, timeouts included, come back as FAIL.
int TC_UTIL_LOCAL_RUKD_loop_echo(uint8_t* data, uint32_t length, int connect_timeout_ms, int recv_timeout_ms) {
    if (!data) return TC_UTIL_LOCAL_RUKD_BAD_ARG;
    int sock = -1;
    if (TC_UTIL_LOCAL_RUKD_connect(connect_timeout_ms, &sock) != 0) return TC_UTIL_LOCAL_RUKD_FAIL;
    int ret = TC_UTIL_LOCAL_RUKD_FAIL;
    uint8_t* payload = static_cast<uint8_t*>(malloc(4 + static_cast<size_t>(length)));
    if (!payload) {
        close(sock);
        return TC_UTIL_LOCAL_RUKD_NO_MEMORY;
    }
    // Four zero bytes precede the data in the request. The answer is expected without them, since
    // its length is compared with length alone.
    memset(payload, 0, 4);
    memcpy(payload + 4, data, length);
    if (TC_UTIL_LOCAL_RUKD_send_request(sock, 0x0ffe, 0, 4 + length, payload) == 0) {
        uint8_t* f = nullptr;
        int code = 0;
        if (TC_UTIL_LOCAL_RUKD_wait_response(sock, 0x0ffe, 0, 0, recv_timeout_ms, &f, &code) == 0) {
            int fail = 1;
            uint32_t off = 0, dlen = 0;
            TC_CMD_HDR_T h;
            memcpy(&h, f, TC_CMD_HDR_SIZE);
            if (TC_UTIL_LOCAL_RUKD_parse_response(f, TC_CMD_HDR_SIZE + h.length, nullptr, &fail, nullptr, nullptr,
                                                  nullptr, &off, &dlen) == 0 &&
                !fail && dlen == length) {
                memcpy(data, f + off, length);
                ret = TC_UTIL_LOCAL_RUKD_OK;
            }
            free(f);
        }
    }
    free(payload);
    close(sock);
    return ret;
}

int TC_UTIL_LOCAL_RUKD_read_element(uint16_t element_id, uint16_t record, uint16_t offset, uint16_t length,
                                    int connect_timeout_ms, int recv_timeout_ms, uint8_t* dst) {
    if (length == 0 || !dst) return TC_UTIL_LOCAL_RUKD_BAD_ARG;
    int sock = -1;
    if (TC_UTIL_LOCAL_RUKD_connect(connect_timeout_ms, &sock) != 0) return TC_UTIL_LOCAL_RUKD_FAIL;
    // Four big-endian 16-bit values fill the eight bytes: element 0x0012, record 0, offset 0,
    // length 16 is 00 12 00 00 00 00 00 10.
    uint8_t payload[8];
    uint32_t pos = 0;
    TC_CODEC_put_u16_be(payload, &pos, element_id);
    TC_CODEC_put_u16_be(payload, &pos, record);
    TC_CODEC_put_u16_be(payload, &pos, offset);
    TC_CODEC_put_u16_be(payload, &pos, length);
    int ret = TC_UTIL_LOCAL_RUKD_FAIL;
    if (TC_UTIL_LOCAL_RUKD_send_request(sock, 0x0020, 0, sizeof payload, payload) == 0) {
        uint8_t* f = nullptr;
        int code = 0;
        if (TC_UTIL_LOCAL_RUKD_wait_response(sock, 0x0020, 0, 0, recv_timeout_ms, &f, &code) == 0) {
            TC_CMD_HDR_T h;
            memcpy(&h, f, TC_CMD_HDR_SIZE);
            if (!(h.flags & TC_RSP_HDR_FLAG_FAIL)) {
                // The first payload byte is not element data and is skipped. With length 16, a
                // 17-byte payload copies 16 bytes and a 5-byte one fills just the first 4 of dst;
                // the smaller count keeps dst from overflowing.
                uint32_t avail = h.length > 1 ? h.length - 1 : 0;
                memcpy(dst, f + TC_CMD_HDR_SIZE + 1, avail < length ? avail : length);
                ret = TC_UTIL_LOCAL_RUKD_OK;
            }
            free(f);
        }
    }
    close(sock);
    return ret;
}
