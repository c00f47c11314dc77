/*
 * Opens files and directories relative to a directory descriptor without letting the path lead out
 * of it. Both the open and the parent lookup pass through resolve, which asks the kernel first and
 * walks the path by hand if the system call is missing or the test switch is set. Callers own the
 * descriptors they get and keep ownership of the dirfd they pass in.
 */
#include "tc_beneath.h"

#include <devio/devio.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int tc_beneath_force_walk = 0;

namespace {

int openat2Beneath(int dirfd, const char* rel, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode when no file is to be created, so it is passed on only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
}

// One name at a time, refusing links on the way and at the end.
int walkBeneath(int dirfd, const char* rel, int flags, mode_t mode) {
    std::string path(rel);
    // Works on a duplicate, so each step can close cur without closing the caller's descriptor.
    // For "a/b.txt" the first pass opens a and moves cur there; the second finds nothing after
    // b.txt and opens it with the caller's flags.
    int cur = dup(dirfd);
    if (cur < 0) return -1;
    size_t pos = 0;
    while (true) {
        while (pos < path.size() && path[pos] == '/') ++pos;
        size_t end = path.find('/', pos);
        std::string name = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t next = end == std::string::npos ? path.size() : end;
        bool rest = path.find_first_not_of('/', next) != std::string::npos;
        // Refused even where it would stay inside, as in "a/../b".
        if (name == "..") {
            close(cur);
            errno = EXDEV;
            return -1;
        }
        if (!rest) {
            int fd = openat(cur, name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            int e = errno;
            close(cur);
            // O_NOFOLLOW reports a link as ELOOP; it is turned into the error openat2 gives for
            // leaving the directory.
            if (fd < 0 && e == ELOOP) e = EXDEV;
            errno = e;
            return fd;
        }
        if (!name.empty() && name != ".") {
            int fd = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int e = errno;
            if (fd < 0) {
                struct stat st;
                // With O_DIRECTORY a link can fail as a mere non-directory, so the entry itself is
                // examined to tell the two apart.
                if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = EXDEV;
                close(cur);
                errno = e;
                return -1;
            }
            close(cur);
            cur = fd;
        }
        pos = next;
    }
}

int resolve(int dirfd, const char* rel, int flags, mode_t mode) {
    if (!rel || !*rel) rel = ".";
    if (!tc_beneath_force_walk) {
        int fd = openat2Beneath(dirfd, rel, flags, mode);
        // Only ENOSYS leads to the walk; another error is the kernel's final answer.
        if (fd >= 0 || errno != ENOSYS) return fd;
    }
    return walkBeneath(dirfd, rel, flags, mode);
}

}  // namespace

int TC_UTIL_BENEATH_open_dir(const char* dir) {
    char host[PATH_MAX];
    if (!dir || !devio_resolve(dir, host, sizeof host)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int TC_UTIL_BENEATH_openat(int dirfd, const char* rel, int flags, mode_t mode) {
    if (!(flags & O_CREAT)) return resolve(dirfd, rel, flags, 0);
    // Try to create first, so only a file made here gets the exact mode.
    int fd = resolve(dirfd, rel, flags | O_EXCL, mode);
    if (fd >= 0) {
        fchmod(fd, mode);
        return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    // The file already exists, so it is opened with its mode left alone. If it vanished in
    // between, this fails with ENOENT.
    return resolve(dirfd, rel, flags & ~O_CREAT, 0);
}

int TC_UTIL_BENEATH_open_parent(int dirfd, const char* rel, char last[TC_UTIL_BENEATH_NAME_MAX]) {
    const char* end = rel + strlen(rel);
    while (end > rel && end[-1] == '/') --end;
    const char* start = end;
    while (start > rel && start[-1] != '/') --start;
    std::string name(start, end);
    if (name.empty() || name == "." || name == ".." || name.size() >= TC_UTIL_BENEATH_NAME_MAX) {
        errno = name == ".." ? EXDEV : name.empty() || name == "." ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    // "logs/a.txt/" gives "a.txt" here and "logs/" as the parent; a bare "a.txt" leaves an empty
    // parent, which resolve takes as ".". The name is stored before the parent is opened, so it
    // may be set even when the call fails.
    memcpy(last, name.c_str(), name.size() + 1);
    return resolve(dirfd, std::string(rel, start).c_str(), O_RDONLY | O_DIRECTORY, 0);
}

int TC_UTIL_BENEATH_open(const char* dir, const char* rel, int flags, mode_t mode) {
    int d = TC_UTIL_BENEATH_open_dir(dir);
    if (d < 0) return -1;
    int fd = TC_UTIL_BENEATH_openat(d, rel, flags, mode);
    int e = errno;
    close(d);
    errno = e;
    return fd;
}
