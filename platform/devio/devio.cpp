/*
 * Routes file and ioctl calls on device paths to simulated or real targets. devio_open tries the
 * in-process devices first, then a remote device behind a Unix socket found at the path, and
 * finally an ordinary open. Descriptors of the first two kinds are recorded in gFiles, where later
 * calls look them up; unknown ones go straight to the system call. gLock protects the tables and
 * the root, and is released before a device is called. Such descriptors have to be closed with
 * devio_close, or their entry outlives them.
 */
#include <devio/devio.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "remote.h"

namespace devio {
namespace {

// Describes one open descriptor, with either dev or ctlFd set. It is copied out of the table, and
// the shared pointers keep the device and its size list alive for a call in progress.
struct OpenFile {
    std::shared_ptr<SimDevice> dev;  // in-process device, or null for a remote one
    int ctlFd = -1;                  // control connection of a remote device
    // When false, reads and writes use the descriptor directly even though the device is
    // simulated; ioctl calls are still routed.
    bool routesReadWrite = false;
    std::shared_ptr<const std::vector<remote::ArgSizeWire>> argSizes;  // declared with the open reply
};

std::mutex gLock;
bool gRootLoaded = false;
std::string gRoot;
std::map<std::string, std::shared_ptr<SimDevice>> gDevices;
std::unordered_map<int, OpenFile> gFiles;

// The caller must hold gLock. The environment is read once, on first use, and not at all if
// devio_set_root came earlier. Trailing slashes are cut, and a root of `/` becomes empty, meaning
// no prefix.
std::string rootLocked() {
    if (!gRootLoaded) {
        gRootLoaded = true;
        const char* r = getenv("TANSY_DEVIO_ROOT");
        gRoot = r ? r : "";
        while (gRoot.size() > 1 && gRoot.back() == '/') gRoot.pop_back();
        if (gRoot == "/") gRoot.clear();
    }
    return gRoot;
}

bool lookupFile(int fd, OpenFile* out) {
    // Holds the lock only for the copy, so a slow device call does not block other descriptors.
    std::lock_guard<std::mutex> g(gLock);
    auto it = gFiles.find(fd);
    if (it == gFiles.end()) return false;
    *out = it->second;
    return true;
}

int openRemote(const std::string& sockPath, int flags) {
    int ctl = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (ctl < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL has to fit as well, hence >= rather than >.
    if (sockPath.size() >= sizeof addr.sun_path) {
        close(ctl);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    if (connect(ctl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int e = errno;
        close(ctl);
        // Refused means the socket file exists but nobody listens; ENXIO is what opening a node
        // without a device gives.
        errno = e == ECONNREFUSED ? ENXIO : e;
        return -1;
    }
    remote::Request req{};
    req.op = remote::OP_OPEN;
    req.arg = static_cast<uint64_t>(flags);
    remote::Reply rep{};
    int fd = -1;
    std::vector<uint8_t> sizes;
    if (remote::call(ctl, req, nullptr, 0, &rep, &sizes, &fd) != 0) {
        close(ctl);
        errno = EIO;
        return -1;
    }
    // Success needs both a good result and a received descriptor. With only one of them,
    // everything obtained so far is closed, and errno is set last so that close cannot change it.
    if (rep.result < 0 || fd < 0) {
        close(ctl);
        if (fd >= 0) close(fd);
        errno = rep.err ? rep.err : EIO;
        return -1;
    }
    std::lock_guard<std::mutex> g(gLock);
    OpenFile f;
    f.ctlFd = ctl;
    f.routesReadWrite = rep.flags & remote::FLAG_ROUTES_RW;
    if (sizes.size() >= sizeof(remote::ArgSizeWire)) {
        // The division drops an incomplete record at the end, and the copy uses the rounded count.
        auto v = std::make_shared<std::vector<remote::ArgSizeWire>>(sizes.size() / sizeof(remote::ArgSizeWire));
        memcpy(v->data(), sizes.data(), v->size() * sizeof(remote::ArgSizeWire));
        f.argSizes = v;
    }
    // The caller uses fd, while the control connection stays hidden in the table until
    // devio_close.
    gFiles[fd] = f;
    return fd;
}

// Forwards one call to a remote device; returns its result with errno set from its reply.
ssize_t remoteCall(int ctl, uint32_t op, uint64_t request, uint64_t arg, const void* out, size_t outLen,
                   void* in, size_t inCap) {
    remote::Request req{};
    req.op = op;
    req.request = request;
    req.arg = arg;
    // Tells the device how much reply data the caller has room for.
    req.len = inCap;
    remote::Reply rep{};
    std::vector<uint8_t> data;
    if (remote::call(ctl, req, out, outLen, &rep, &data, nullptr) != 0) {
        errno = EIO;
        return -1;
    }
    // Copies no more than the caller's buffer holds, even if the reply is longer.
    if (in && !data.empty()) memcpy(in, data.data(), data.size() < inCap ? data.size() : inCap);
    if (rep.result < 0) errno = rep.err ? rep.err : EIO;
    return static_cast<ssize_t>(rep.result);
}

// I2C_RDWR to a remote device: headers and write bytes out, read bytes back into the caller's
// message buffers.
int remoteRdwr(int ctl, i2c_rdwr_ioctl_data* rd) {
    // A null array is accepted only with a count of zero.
    if (!rd || (rd->nmsgs && !rd->msgs)) {
        errno = EFAULT;
        return -1;
    }
    if (rd->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    // The request holds the count, then all headers, then the write bytes back to back. For a
    // 1-byte write followed by a 2-byte read, out is 4 + 2 headers + 1 and in is 2.
    size_t out = sizeof(uint32_t) + rd->nmsgs * sizeof(remote::RdwrMsg), in = 0;
    for (uint32_t i = 0; i < rd->nmsgs; ++i) {
        if (rd->msgs[i].len && !rd->msgs[i].buf) {
            errno = EFAULT;
            return -1;
        }
        (rd->msgs[i].flags & I2C_M_RD ? in : out) += rd->msgs[i].len;
    }
    if (out > remote::MAX_DATA || in > remote::MAX_DATA) {
        errno = ENOMEM;
        return -1;
    }
    std::vector<uint8_t> req(out);
    uint32_t n = rd->nmsgs;
    memcpy(req.data(), &n, sizeof n);
    // Starts behind the last header; only messages that write move it on.
    size_t pos = sizeof n + n * sizeof(remote::RdwrMsg);
    for (uint32_t i = 0; i < n; ++i) {
        const i2c_msg& m = rd->msgs[i];
        remote::RdwrMsg h{m.addr, m.flags, m.len, 0};
        memcpy(req.data() + sizeof n + i * sizeof h, &h, sizeof h);
        if (!(m.flags & I2C_M_RD) && m.len) {
            memcpy(req.data() + pos, m.buf, m.len);
            pos += m.len;
        }
    }
    // Filled with zeros, so a reply shorter than expected leaves zeros in the remaining read
    // buffers.
    std::vector<uint8_t> back(in);
    ssize_t r = remoteCall(ctl, remote::OP_IOCTL, I2C_RDWR, 0, req.data(), req.size(), back.data(), back.size());
    if (r < 0) return -1;
    pos = 0;
    for (uint32_t i = 0; i < n; ++i) {
        i2c_msg& m = rd->msgs[i];
        // Read data arrives packed in message order, so skipping the writes here must match how
        // `in` was summed above.
        if (!(m.flags & I2C_M_RD) || !m.len) continue;
        memcpy(m.buf, back.data() + pos, m.len);
        pos += m.len;
    }
    return static_cast<int>(r);
}

}  // namespace

// The default open makes a connected pair: the caller gets sv[0], and onOpened receives both ends
// so the device can talk through sv[1]. Failure is returned as a negative errno, which devio_open
// turns back into errno and -1.
int SimDevice::open(int) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    onOpened(sv[0], sv[1]);
    return sv[0];
}

ssize_t SimDevice::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t SimDevice::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
// ENOTTY is the usual answer for a request that a device does not know.
int SimDevice::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

void registerDevice(const std::string& path, std::shared_ptr<SimDevice> dev) {
    std::lock_guard<std::mutex> g(gLock);
    // Registering a path again replaces the device for later opens; descriptors already open keep
    // the old one through their shared pointer.
    gDevices[path] = std::move(dev);
}

void unregisterDevice(const std::string& path) {
    std::lock_guard<std::mutex> g(gLock);
    // Only stops new opens. Open descriptors go on working.
    gDevices.erase(path);
}

}  // namespace devio

using namespace devio;

extern "C" void devio_set_root(const char* root) {
    std::lock_guard<std::mutex> g(gLock);
    // Marks the root as loaded so that the environment cannot replace it later, even when it is
    // set to empty.
    gRootLoaded = true;
    gRoot = root ? root : "";
    while (gRoot.size() > 1 && gRoot.back() == '/') gRoot.pop_back();
    if (gRoot == "/") gRoot.clear();
}

extern "C" char* devio_resolve(const char* path, char* buf, size_t n) {
    if (!path || !buf) return nullptr;
    std::string root;
    {
        std::lock_guard<std::mutex> g(gLock);
        root = rootLocked();
    }
    // Only absolute paths are moved: with root `/tmp/r`, `/dev/x` becomes `/tmp/r/dev/x`, while a
    // relative path stays as it is.
    std::string full = (path[0] == '/' && !root.empty()) ? root + path : std::string(path);
    if (full.size() + 1 > n) return nullptr;
    memcpy(buf, full.c_str(), full.size() + 1);
    return buf;
}

static std::string resolved(const char* path) {
    char buf[4096];
    // An empty result stands for a path that did not fit, which callers test for.
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string();
}

extern "C" int devio_open(const char* path, int flags, ...) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard<std::mutex> g(gLock);
        // Matches the path exactly as given, before the root is applied, so a registered device
        // hides any file of that name.
        auto it = gDevices.find(path);
        if (it != gDevices.end()) dev = it->second;
    }
    if (dev) {
        // Called without gLock, so a device may use the functions here from its open without
        // deadlock.
        int fd = dev->open(flags);
        if (fd < 0) {
            errno = -fd;
            return -1;
        }
        std::lock_guard<std::mutex> g(gLock);
        OpenFile f;
        f.dev = dev;
        f.routesReadWrite = dev->routesReadWrite();
        gFiles[fd] = f;
        return fd;
    }
    std::string real = resolved(path);
    if (real.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    // A socket where a device node would be marks a remote device.
    if (stat(real.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return openRemote(real, flags);
    return ::open(real.c_str(), flags | O_CLOEXEC, mode);
}

extern "C" int devio_close(int fd) {
    OpenFile f;
    bool sim;
    {
        std::lock_guard<std::mutex> g(gLock);
        auto it = gFiles.find(fd);
        sim = it != gFiles.end();
        if (sim) {
            f = it->second;
            // Erased before the descriptor is closed. Once it is closed, another thread's open may
            // get the same number, and a later erase would remove that new entry.
            gFiles.erase(it);
        }
    }
    int r = ::close(fd);
    if (sim) {
        if (f.dev) f.dev->closed(fd);
        if (f.ctlFd >= 0) ::close(f.ctlFd);
    }
    return r;
}

extern "C" ssize_t devio_read(int fd, void* buf, size_t n) {
    OpenFile f;
    if (lookupFile(fd, &f) && f.routesReadWrite) {
        if (f.dev) return f.dev->read(fd, buf, n);
        // Larger requests are shortened to one message. The caller sees a short read, which read
        // permits, and asks again for the rest.
        if (n > remote::MAX_DATA) n = remote::MAX_DATA;
        return remoteCall(f.ctlFd, remote::OP_READ, 0, 0, nullptr, 0, buf, n);
    }
    return ::read(fd, buf, n);
}

extern "C" ssize_t devio_write(int fd, const void* buf, size_t n) {
    OpenFile f;
    if (lookupFile(fd, &f) && f.routesReadWrite) {
        if (f.dev) return f.dev->write(fd, buf, n);
        // Shortened in the same way, so callers must continue from the returned count, as
        // devio_write_file does.
        if (n > remote::MAX_DATA) n = remote::MAX_DATA;
        return remoteCall(f.ctlFd, remote::OP_WRITE, 0, 0, buf, n, nullptr, 0);
    }
    return ::write(fd, buf, n);
}

extern "C" int devio_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    OpenFile f;
    if (!lookupFile(fd, &f)) return ::ioctl(fd, request, arg);
    if (f.dev) return f.dev->ioctl(fd, request, arg);
    // Its argument contains pointers to further buffers, so copying one flat block of a given size
    // would not carry the messages.
    if (request == I2C_RDWR) return remoteRdwr(f.ctlFd, static_cast<i2c_rdwr_ioctl_data*>(arg));
    size_t size;
    unsigned dir;
    remote::argShape(request, f.argSizes.get(), &size, &dir);
    // Without a size the argument is taken as a plain number and sent by value.
    if (size == 0) {
        return static_cast<int>(remoteCall(f.ctlFd, remote::OP_IOCTL, request, reinterpret_cast<uint64_t>(arg),
                                           nullptr, 0, nullptr, 0));
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    // The direction bits are seen from the caller: _IOC_WRITE sends the block to the device and
    // _IOC_READ fills it from the reply. With both set, the same block serves both ways.
    const void* out = (dir & _IOC_WRITE) ? arg : nullptr;
    void* in = (dir & _IOC_READ) ? arg : nullptr;
    return static_cast<int>(
        remoteCall(f.ctlFd, remote::OP_IOCTL, request, 0, out, out ? size : 0, in, in ? size : 0));
}

// Needs no routing, because simulated devices also hand out real descriptors that the kernel can
// wait on.
extern "C" int devio_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }

extern "C" off_t devio_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

// Applies the root but does not look at the registered devices, so a device known only to gDevices
// is not found here. The path functions that follow work the same way.
extern "C" FILE* devio_fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EFAULT;
        return nullptr;
    }
    std::string real = resolved(path);
    return real.empty() ? nullptr : ::fopen(real.c_str(), mode);
}

extern "C" int devio_access(const char* path, int mode) {
    std::string real = path ? resolved(path) : std::string();
    return real.empty() ? -1 : ::access(real.c_str(), mode);
}

extern "C" int devio_stat(const char* path, struct stat* st) {
    std::string real = path ? resolved(path) : std::string();
    return real.empty() ? -1 : ::stat(real.c_str(), st);
}

extern "C" int devio_unlink(const char* path) {
    std::string real = path ? resolved(path) : std::string();
    return real.empty() ? -1 : ::unlink(real.c_str());
}

extern "C" int devio_mkdir(const char* path, mode_t mode) {
    std::string real = path ? resolved(path) : std::string();
    return real.empty() ? -1 : ::mkdir(real.c_str(), mode);
}

extern "C" ssize_t devio_read_file(const char* path, char* buf, size_t n) {
    if (!buf || n == 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) return -1;
    size_t off = 0;
    // One byte stays free for the NUL: with n = 8 at most 7 bytes are read. Longer content is cut
    // without an error.
    while (off < n - 1) {
        ssize_t r = devio_read(fd, buf + off, n - 1 - off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            devio_close(fd);
            errno = e;
            return -1;
        }
        if (r == 0) break;
        off += static_cast<size_t>(r);
    }
    buf[off] = 0;
    devio_close(fd);
    return static_cast<ssize_t>(off);
}

extern "C" int devio_write_file(const char* path, const char* data, size_t n) {
    // There is no O_CREAT, so the target must exist. An existing file is emptied first.
    int fd = devio_open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < n) {
        ssize_t w = devio_write(fd, data + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        // Zero progress counts as failure, since retrying it could loop forever.
        if (w <= 0) {
            int e = errno;
            devio_close(fd);
            errno = e;
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    // An error that shows up only on close still reaches the caller.
    return devio_close(fd);
}
