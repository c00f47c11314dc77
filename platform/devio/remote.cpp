/*
 * Carries simulated-device operations between processes over Unix sockets. A caller's call() sends
 * a Request and blocks for its Reply. On the serving side, serveRemote binds a socket and starts a
 * thread running serverLoop, which polls the connections and lets serveOne run each request
 * against the SimDevice. A connection holds at most one device descriptor, opened by its open
 * request and passed to the caller with the reply. gServers keeps the running servers until
 * stopRemote or a replacement for the same path stops them.
 */
#include "remote.h"

#include <devio/devio.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <log/log.h>

namespace devio {
namespace remote {

namespace {

ssize_t sendPacket(int sock, const void* hdr, size_t hlen, const void* data, size_t len, int fd) {
    iovec iov[2];
    iov[0].iov_base = const_cast<void*>(hdr);
    iov[0].iov_len = hlen;
    iov[1].iov_base = const_cast<void*>(data);
    iov[1].iov_len = len;
    msghdr msg{};
    msg.msg_iov = iov;
    // With no payload the second iovec is left out, so `data` may be null when `len` is 0.
    msg.msg_iovlen = len ? 2 : 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t r;
    do {
        // MSG_NOSIGNAL makes a vanished peer an EPIPE result; otherwise SIGPIPE could end the
        // process.
        r = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Receives one packet: header into `hdr`, the rest into `data`, a passed descriptor into *fd.
ssize_t recvPacket(int sock, void* hdr, size_t hlen, std::vector<uint8_t>* data, int* fd) {
    // A seqpacket receive discards whatever doesn't fit, so header and data must be taken together
    // in one buffer.
    std::vector<uint8_t> buf(hlen + MAX_DATA);
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t r;
    do {
        // Close-on-exec is set on receipt, leaving no gap in which another thread's exec could
        // inherit the descriptor.
        r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int got;
            memcpy(&got, CMSG_DATA(c), sizeof(int));
            // Only the first descriptor is kept, and only if the caller preset *fd to a negative
            // value; others are closed so they don't leak.
            if (fd && *fd < 0) *fd = got;
            else close(got);
        }
    }
    // A short header or a cut packet fails before `hdr` and `data` are touched.
    if (static_cast<size_t>(r) < hlen || (msg.msg_flags & MSG_TRUNC)) return -1;
    memcpy(hdr, buf.data(), hlen);
    if (data) data->assign(buf.begin() + static_cast<long>(hlen), buf.begin() + r);
    return r;
}

}  // namespace

// The first matching declaration wins. I2C_FUNCS needs its own case because its code encodes
// neither size nor direction, though it writes an unsigned long. Any other code is decoded:
// _IOR('x', 1, int) gives size 4 and _IOC_READ.
void argShape(uint64_t request, const std::vector<ArgSizeWire>* declared, size_t* size, unsigned* dir) {
    if (declared) {
        for (const ArgSizeWire& a : *declared) {
            if (a.request == request) {
                *size = a.size;
                *dir = a.dir;
                return;
            }
        }
    }
    if (request == I2C_FUNCS) {
        *size = sizeof(unsigned long);
        *dir = _IOC_READ;
        return;
    }
    *size = _IOC_SIZE(request);
    *dir = _IOC_DIR(request);
}

// Replies carry no identifier and match requests by order alone, so threads sharing a socket must
// take turns. A 0 only means the exchange worked; the device's own failure is in rep->result and
// rep->err.
int call(int sock, const Request& req, const void* data, size_t len, Reply* rep, std::vector<uint8_t>* in, int* fd) {
    if (fd) *fd = -1;
    if (sendPacket(sock, &req, sizeof req, data, len, -1) < 0) return -1;
    if (recvPacket(sock, rep, sizeof *rep, in, fd) <= 0) return -1;
    return 0;
}

namespace {

// The thread holds a raw pointer to this, so stopServer must join it before the object is
// destroyed.
struct Server {
    std::shared_ptr<SimDevice> dev;
    std::vector<ArgSizeWire> argSizes;
    std::string sockPath;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
};

// Guards the map only; it is not held while a server is being stopped.
std::mutex gServersLock;
std::map<std::string, std::unique_ptr<Server>> gServers;

// I2C_RDWR arrived flattened: rebuild the messages over local buffers, run it, return the read
// bytes in order.
int serveRdwr(Server* s, int callerFd, const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    uint32_t n = 0;
    if (data.size() < sizeof n) {
        errno = EINVAL;
        return -1;
    }
    memcpy(&n, data.data(), sizeof n);
    // The count is bounded before it is multiplied. Two messages need at least 4 + 2 * 8 = 20
    // bytes.
    if (n > I2C_RDWR_IOCTL_MAX_MSGS || data.size() < sizeof n + n * sizeof(RdwrMsg)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<RdwrMsg> heads(n);
    if (n) memcpy(heads.data(), data.data() + sizeof n, n * sizeof(RdwrMsg));
    size_t pos = sizeof n + n * sizeof(RdwrMsg);
    std::vector<std::vector<uint8_t>> bufs(n);
    std::vector<i2c_msg> msgs(n);
    for (uint32_t i = 0; i < n; ++i) {
        bufs[i].resize(heads[i].len);
        // Only write messages consume payload. A 1-byte write followed by a 2-byte read arrives as
        // 21 bytes: `pos` goes from 20 to 21, and the reply holds 2 bytes.
        if (!(heads[i].flags & I2C_M_RD)) {
            if (data.size() - pos < heads[i].len) {
                errno = EINVAL;
                return -1;
            }
            if (heads[i].len) memcpy(bufs[i].data(), data.data() + pos, heads[i].len);
            pos += heads[i].len;
        }
        msgs[i].addr = heads[i].addr;
        msgs[i].flags = heads[i].flags;
        msgs[i].len = heads[i].len;
        // `bufs` got its full size up front and each buffer is resized before this, so the pointer
        // stays valid through the ioctl.
        msgs[i].buf = bufs[i].data();
    }
    i2c_rdwr_ioctl_data rd{msgs.data(), n};
    int r = s->dev->ioctl(callerFd, I2C_RDWR, &rd);
    if (r >= 0) {
        for (uint32_t i = 0; i < n; ++i) {
            if (heads[i].flags & I2C_M_RD) out->insert(out->end(), bufs[i].begin(), bufs[i].end());
        }
    }
    return r;
}

// Answers one request of a connection; false when the connection is to be dropped.
bool serveOne(Server* s, int conn, int* callerFd) {
    Request req{};
    std::vector<uint8_t> data;
    if (recvPacket(conn, &req, sizeof req, &data, nullptr) <= 0) return false;
    Reply rep{};
    std::vector<uint8_t> out;
    int passFd = -1;
    switch (req.op) {
        case OP_OPEN: {
            // One open per connection: a second would lose track of the first descriptor.
            if (*callerFd >= 0) {
                rep.result = -1;
                rep.err = EBUSY;
                break;
            }
            int fd = s->dev->open(static_cast<int>(req.arg));
            if (fd < 0) {
                rep.result = -1;
                // The device's open reports failure as a negative error number, unlike read, write
                // and ioctl, which use errno.
                rep.err = -fd;
            } else {
                *callerFd = fd;
                // Passing a descriptor duplicates it, so this side keeps its own for later
                // requests and must still close it.
                passFd = fd;
                rep.result = 0;
                rep.flags = s->dev->routesReadWrite() ? static_cast<uint32_t>(FLAG_ROUTES_RW) : 0u;
                out.resize(s->argSizes.size() * sizeof(ArgSizeWire));
                if (!out.empty()) memcpy(out.data(), s->argSizes.data(), out.size());
            }
            break;
        }
        case OP_READ: {
            // Capped so that the reply fits the receiver's buffer: a request for 100000 bytes
            // reads at most 65536.
            size_t n = req.len > MAX_DATA ? MAX_DATA : static_cast<size_t>(req.len);
            out.resize(n);
            ssize_t r = *callerFd >= 0 ? s->dev->read(*callerFd, out.data(), n) : (errno = EBADF, -1);
            rep.result = r;
            rep.err = r < 0 ? errno : 0;
            out.resize(r > 0 ? static_cast<size_t>(r) : 0);
            break;
        }
        case OP_WRITE: {
            ssize_t r = *callerFd >= 0 ? s->dev->write(*callerFd, data.data(), data.size()) : (errno = EBADF, -1);
            rep.result = r;
            rep.err = r < 0 ? errno : 0;
            break;
        }
        case OP_IOCTL: {
            size_t size;
            unsigned dir;
            argShape(req.request, &s->argSizes, &size, &dir);
            int r;
            if (*callerFd < 0) {
                errno = EBADF;
                r = -1;
            } else if (req.request == I2C_RDWR) {
                // Handled before the generic cases because its argument holds pointers, which mean
                // nothing in another process.
                r = serveRdwr(s, *callerFd, data, &out);
            } else if (size == 0) {
                // Without a sized argument, the integer itself is handed over in the pointer's
                // place.
                r = s->dev->ioctl(*callerFd, static_cast<unsigned long>(req.request),
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(req.arg)));
            } else {
                std::vector<uint8_t> arg(size, 0);
                // Short input is padded with zeros and long input is cut: with size 4 and 2 bytes
                // sent, the last two stay 0.
                if (!data.empty()) memcpy(arg.data(), data.data(), data.size() < size ? data.size() : size);
                r = s->dev->ioctl(*callerFd, static_cast<unsigned long>(req.request), arg.data());
                if (dir & _IOC_READ) out = arg;
            }
            rep.result = r;
            rep.err = r < 0 ? errno : 0;
            break;
        }
        default:
            ALOGE("devio: unknown remote request %u on %s", req.op, s->sockPath.c_str());
            // No reply is sent; the caller sees the connection close.
            return false;
    }
    return sendPacket(conn, &rep, sizeof rep, out.data(), out.size(), passFd) >= 0;
}

// One thread serves every connection in turn, so a device call that blocks holds up the others and
// also stopServer.
void serverLoop(Server* s) {
    std::map<int, int> conns;  // connection -> caller descriptor on this side (-1 before open)
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({s->wake[0], POLLIN, 0});
        fds.push_back({s->listenFd, POLLIN, 0});
        // Entries 0 and 1 are fixed and connections start at 2. One accepted in this round is
        // first polled in the next.
        for (auto& c : conns) fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns[c] = -1;
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // Hangups and errors count too: serveOne's receive then fails or returns 0, and the
            // connection is dropped.
            if (!fds[i].revents) continue;
            int conn = fds[i].fd;
            int& callerFd = conns[conn];
            if (!serveOne(s, conn, &callerFd)) {
                if (callerFd >= 0) {
                    close(callerFd);
                    s->dev->closed(callerFd);
                }
                close(conn);
                // `callerFd` refers into `conns`, so the erase must follow its last use.
                conns.erase(conn);
            }
        }
    }
    for (auto& c : conns) {
        if (c.second >= 0) {
            close(c.second);
            s->dev->closed(c.second);
        }
        close(c.first);
    }
}

void stopServer(Server* s) {
    char b = 1;
    if (write(s->wake[1], &b, 1) < 0) {
    }
    // The join comes before the closes because the loop still polls these descriptors until it
    // sees the wake byte.
    if (s->thread.joinable()) s->thread.join();
    close(s->listenFd);
    close(s->wake[0]);
    close(s->wake[1]);
}

}  // namespace
}  // namespace remote

int serveRemote(const std::string& path, std::shared_ptr<SimDevice> dev) {
    char buf[4096];
    if (!dev || !devio_resolve(path.c_str(), buf, sizeof buf)) return -1;
    auto s = std::make_unique<remote::Server>();
    s->dev = std::move(dev);
    for (const SimDevice::ArgSize& a : s->dev->argSizes()) s->argSizes.push_back({a.request, a.size, a.dir});
    s->sockPath = buf;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL.
    if (s->sockPath.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, s->sockPath.c_str(), s->sockPath.size() + 1);
    struct stat st;
    // A socket file left at the path would make bind fail with EADDRINUSE. Anything other than a
    // socket is left alone, and bind then fails.
    if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(addr.sun_path);
    s->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s->listenFd < 0) return -1;
    if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(s->listenFd, 16) < 0 ||
        pipe2(s->wake, O_CLOEXEC) < 0) {
        close(s->listenFd);
        return -1;
    }
    remote::Server* raw = s.get();
    // Started only once the socket listens and the pipe exists, since the loop polls both.
    s->thread = std::thread(remote::serverLoop, raw);
    std::unique_ptr<remote::Server> old;
    {
        std::lock_guard<std::mutex> g(remote::gServersLock);
        old = std::move(remote::gServers[path]);
        remote::gServers[path] = std::move(s);
    }
    // Stopped outside the lock, as the join may wait on a device call. The socket file is not
    // unlinked here because it now belongs to the new server.
    if (old) remote::stopServer(old.get());
    return 0;
}

void stopRemote(const std::string& path) {
    std::unique_ptr<remote::Server> s;
    {
        std::lock_guard<std::mutex> g(remote::gServersLock);
        // The key is the path as given to serveRemote, not the resolved one; an unknown path is
        // ignored.
        auto it = remote::gServers.find(path);
        if (it == remote::gServers.end()) return;
        s = std::move(it->second);
        remote::gServers.erase(it);
    }
    remote::stopServer(s.get());
    unlink(s->sockPath.c_str());
}

}  // namespace devio
