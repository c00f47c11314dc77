/*
 * Finds sockets inherited through the environment and opens local client or server sockets by
 * name. makeAddr turns a name and namespace into an address for both, using socket_local_path for
 * names that live in the file system. Failures return -1, and descriptors created here are
 * close-on-exec.
 */
#include <cutils/sockets.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int android_get_control_socket(const char* name) {
    if (!name || !*name) return -1;
    std::string var = std::string(ANDROID_SOCKET_ENV_PREFIX) + name;
    // Environment names cannot portably hold these characters, so `my-sock.1` is looked up with
    // the ending `my_sock_1`.
    for (char& c : var) {
        if (c == '-' || c == '.') c = '_';
    }
    const char* val = getenv(var.c_str());
    if (!val || !*val) return -1;
    char* end = nullptr;
    errno = 0;
    long fd = strtol(val, &end, 10);
    if (errno != 0 || *end != 0 || fd < 0 || fd > 65535) return -1;
    // The number is only text from the environment; this checks that it is an open descriptor in
    // this process.
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0) return -1;
    return static_cast<int>(fd);
}

extern "C" int socket_local_path(const char* name, int namespaceId, char* buf, unsigned long size) {
    if (!name || !buf || size == 0) return -1;
    std::string path;
    switch (namespaceId) {
        case ANDROID_SOCKET_NAMESPACE_RESERVED: {
            const char* dir = getenv("ANDROID_SOCKET_DIR");
            path = std::string(dir && *dir ? dir : ANDROID_SOCKET_DIR) + "/" + name;
            break;
        }
        case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
            path = name;
            break;
        // Abstract names have no path, so they end here as well.
        default:
            return -1;
    }
    // The NUL must fit too: a path of 10 characters needs a size of 11.
    if (path.size() + 1 > size) return -1;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

namespace {

// Fills a sockaddr_un for the name; abstract names start with a NUL byte.
int makeAddr(const char* name, int namespaceId, sockaddr_un* addr, socklen_t* len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_LOCAL;
    if (!name) return -1;
    if (namespaceId == ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
        size_t n = strlen(name);
        if (n + 1 > sizeof addr->sun_path) return -1;
        // No NUL is added at the end. In an abstract address each byte within the length belongs
        // to the name, so `ab` counts as 3 bytes with the leading zero, and server and client must
        // compute the same length.
        memcpy(addr->sun_path + 1, name, n);
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
        return 0;
    }
    char path[sizeof addr->sun_path];
    if (socket_local_path(name, namespaceId, path, sizeof path) != 0) return -1;
    memcpy(addr->sun_path, path, strlen(path) + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(path) + 1);
    return 0;
}

}  // namespace

extern "C" int socket_local_client(const char* name, int namespaceId, int type) {
    sockaddr_un addr;
    socklen_t len;
    if (makeAddr(name, namespaceId, &addr, &len) != 0) return -1;
    int fd = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // close may overwrite errno, so the reason for the failed connect is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

extern "C" int socket_local_server(const char* name, int namespaceId, int type) {
    sockaddr_un addr;
    socklen_t len;
    if (makeAddr(name, namespaceId, &addr, &len) != 0) return -1;
    int fd = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (namespaceId != ANDROID_SOCKET_NAMESPACE_ABSTRACT) {
        struct stat st;
        // A socket file left from an earlier run would make bind fail with EADDRINUSE. lstat looks
        // at the entry itself, so a symbolic link or an ordinary file is left alone.
        if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(addr.sun_path);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
        ((type == SOCK_STREAM || type == SOCK_SEQPACKET) && listen(fd, 8) < 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
