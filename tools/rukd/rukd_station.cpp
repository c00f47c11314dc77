/*
 * Carries framed requests and responses over a stream socket, TCP or Unix. A caller connects,
 * sends a request with a 12-byte big-endian header and its payload, then reads a response of the
 * same shape against a single deadline. The functions share no state: the descriptor belongs to
 * the caller, who closes it, and the helpers close it themselves only when connecting fails. The
 * remaining functions turn frames into text and hex text into bytes.
 */
#include "rukd_station.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rukdstation {

// Takes numeric IPv4 addresses only, as inet_pton looks up no names. The connect blocks with no
// time limit of its own.
int connectTcp(const std::string& host, uint16_t port, const std::string& bindAddr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Sends small request frames at once instead of holding them back to be merged with later
    // data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!bindAddr.empty()) {
        // The port stays 0, so only the source address is fixed and the kernel picks the source
        // port.
        sockaddr_in b{};
        b.sin_family = AF_INET;
        if (inet_pton(AF_INET, bindAddr.c_str(), &b.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may change errno, so the value from the failed call is put back for the caller.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int connectUnix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes, so a path that
    // exactly fills sun_path is refused.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Op 0x0fff with three payload bytes and byte5 0 gives the header 00 seq 0f ff 00 00 00 00 00 00
// 00 03. Header and payload go out from one buffer.
int sendRequest(int fd, uint16_t op, uint8_t seq, const std::vector<uint8_t>& payload, uint8_t byte5) {
    std::vector<uint8_t> buf(12 + payload.size());
    uint32_t len = static_cast<uint32_t>(payload.size());
    buf[0] = 0;
    buf[1] = seq;
    buf[2] = static_cast<uint8_t>(op >> 8);
    buf[3] = static_cast<uint8_t>(op);
    buf[4] = 0;
    buf[5] = byte5;
    buf[6] = buf[7] = 0;
    buf[8] = static_cast<uint8_t>(len >> 24);
    buf[9] = static_cast<uint8_t>(len >> 16);
    buf[10] = static_cast<uint8_t>(len >> 8);
    buf[11] = static_cast<uint8_t>(len);
    if (!payload.empty()) memcpy(buf.data() + 12, payload.data(), payload.size());
    size_t off = 0;
    while (off < buf.size()) {
        // send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return rather than a SIGPIPE that would end the process.
        ssize_t w = send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        off += static_cast<size_t>(w);
    }
    return 0;
}

// The monotonic clock keeps deadlines steady when the wall clock is set.
static int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static int readFull(int fd, uint8_t* p, size_t n, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        // Worked out afresh on each pass, so a peer that sends a byte at a time cannot stretch the
        // deadline.
        int left = static_cast<int>(deadline - nowMs());
        if (left <= 0) return -2;
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return -2;
        if (r < 0) return -1;
        ssize_t n2 = read(fd, p + got, n - got);
        if (n2 < 0 && errno == EINTR) continue;
        // Zero means the peer closed before all n bytes arrived, which counts as an error.
        if (n2 <= 0) return -1;
        got += static_cast<size_t>(n2);
    }
    return 0;
}

// Header and data share one deadline. After a failure part-way the bytes already read are gone, so
// another call on the same socket could start in the middle of a frame.
int readFrame(int fd, Frame* out, int timeout_ms) {
    int64_t deadline = nowMs() + timeout_ms;
    uint8_t h[12];
    int r = readFull(fd, h, 12, deadline);
    if (r != 0) return r;
    out->flags = h[0];
    out->seq = h[1];
    out->op = static_cast<uint16_t>(h[2] << 8 | h[3]);
    out->result = h[5];
    uint32_t len = static_cast<uint32_t>(h[8]) << 24 | static_cast<uint32_t>(h[9]) << 16 | h[10] << 8 | h[11];
    // Limits the allocation below, since the length comes from the peer; exactly 64 MiB still
    // passes.
    if (len > (64u << 20)) return -1;
    out->data.assign(len, 0);
    return len ? readFull(fd, out->data.data(), len, deadline) : 0;
}

std::string describe(const Frame& f) {
    char head[96];
    snprintf(head, sizeof head, "flags=0x%02x seq=%u op=0x%04x result=0x%02x len=%zu data=", f.flags, f.seq, f.op,
             f.result, f.data.size());
    std::string s = head;
    char b[3];
    for (uint8_t c : f.data) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Characters that are not hex digits are skipped, so "0f:a1" gives 0f a1. The 0 of a "0x" prefix
// does count as a digit and shifts the pairs, and an odd last digit is dropped.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace rukdstation
