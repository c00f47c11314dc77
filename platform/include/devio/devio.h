#pragma once
// The one seam between code that reaches hardware and the host.
//
// By default every call is the real system call on the real path. Two settings serve tests
// and host runs:
//  - a root directory (TANSY_DEVIO_ROOT, or devio_set_root()) under which absolute paths are
//    resolved: "/sys/class/x" becomes "<root>/sys/class/x";
//  - simulated devices, registered in-process for a path (devio_register_device) or served
//    by another process as a Unix socket at the path under the root (devio_serve_remote).
//
// A simulated device's descriptor is a real descriptor (a socketpair end, pipe or eventfd),
// so poll() and, unless the device routes them, read() and write() stay real system calls.
// ioctl() always goes to the device; read() and write() go to it when it routes them.
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int devio_open(const char* path, int flags, ...);
int devio_close(int fd);
ssize_t devio_read(int fd, void* buf, size_t n);
ssize_t devio_write(int fd, const void* buf, size_t n);
int devio_ioctl(int fd, unsigned long request, ...);
int devio_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
off_t devio_lseek(int fd, off_t offset, int whence);
FILE* devio_fopen(const char* path, const char* mode);
int devio_access(const char* path, int mode);
int devio_stat(const char* path, struct stat* st);
int devio_unlink(const char* path);
int devio_mkdir(const char* path, mode_t mode);

// Whole small files (sysfs, procfs, data files). Read: bytes read or -1 (errno set); at most
// n - 1 bytes, NUL-terminated. Write: 0 or -1.
ssize_t devio_read_file(const char* path, char* buf, size_t n);
int devio_write_file(const char* path, const char* data, size_t n);

// The host path an absolute path resolves to, in buf; returns buf, or NULL when it does not fit.
char* devio_resolve(const char* path, char* buf, size_t n);
// Sets (or, with NULL, clears) the root directory; overrides TANSY_DEVIO_ROOT.
void devio_set_root(const char* root);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <vector>

namespace devio {

// A simulated device node. One object serves every open of its path.
class SimDevice {
public:
    virtual ~SimDevice() = default;
    // Returns the caller's descriptor: a real fd the device keeps the other end of, or -errno.
    // The default makes a SOCK_STREAM socketpair and hands one end to `onOpened`.
    virtual int open(int flags);
    // Called once the caller's fd is closed (after the real close).
    virtual void closed(int fd) {}
    // The default pair's device end, given to the device when open() made the pair.
    virtual void onOpened(int callerFd, int deviceFd) {}
    // When true, read() and write() on the caller's fd come here instead of the real calls.
    virtual bool routesReadWrite() const { return false; }
    virtual ssize_t read(int fd, void* buf, size_t n);
    virtual ssize_t write(int fd, const void* buf, size_t n);
    // Result as ioctl(2): >= 0, or -1 with errno set. `arg` is the caller's pointer argument.
    virtual int ioctl(int fd, unsigned long request, void* arg);

    // For request codes whose encoding understates the argument they carry: the bytes and
    // directions (_IOC_READ, _IOC_WRITE) a remote call moves instead of what _IOC_SIZE says.
    // Sent with the open reply; unused in-process, where the caller's pointer is passed as is.
    struct ArgSize {
        unsigned long request;
        uint32_t size;
        uint32_t dir;
    };
    virtual std::vector<ArgSize> argSizes() const { return {}; }
};

// Registers `dev` for the absolute path (as the code names it, before root resolution).
void registerDevice(const std::string& path, std::shared_ptr<SimDevice> dev);
void unregisterDevice(const std::string& path);

// Serves `dev` to other processes at the path (resolved under the root) until stopRemote().
// Remote ioctls carry the argument by value, as much as _IOC_SIZE(request) says (or the
// device's argSizes()), in the directions _IOC_DIR(request) says; read()/write() are forwarded
// when the device routes them. The i2c-dev requests, whose codes do not encode their argument,
// travel as i2c-dev reads them: I2C_FUNCS returns an unsigned long; I2C_RDWR goes flattened
// (message headers and write bytes out, read bytes back into the caller's buffers), at most
// I2C_RDWR_IOCTL_MAX_MSGS messages (EINVAL) and 64 KiB of data either way (ENOMEM).
// Returns 0, or -1 when the socket cannot be made.
int serveRemote(const std::string& path, std::shared_ptr<SimDevice> dev);
void stopRemote(const std::string& path);

}  // namespace devio
#endif
