#pragma once
// Waiting in tests for what a test waits on: a child's exit (its pidfd), a path or a file's text
// (inotify), each with a deadline. `until` is for states nothing announces (a socket that starts
// accepting, a counter in another thread); it looks again every few milliseconds.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testwait {

using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

template <typename F>
bool until(F cond, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True when child `pid` ended within `ms` (reaped; its wait status in *status).
inline bool exited(pid_t pid, int ms, int* status = nullptr) {
    int st = 0;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        bool gone = until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
        if (gone && status) *status = st;
        return gone;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    bool done = false;
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            done = true;
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int left = msLeft(end);
        if (left == 0) break;
        if (poll(&p, 1, left) < 0 && errno != EINTR) break;
    }
    close(fd);
    if (done && status) *status = st;
    return done;
}

// Calls `check` now and after every change inotify reports under `dir` (the directory itself
// when it exists, else its nearest existing parent), until it is true or `ms` pass.
template <typename F>
bool onChanges(const std::string& dir, F check, int ms) {
    if (check()) return true;
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return until(check, ms);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::string watched;
    int wd = -1;
    bool ok = false;
    for (;;) {
        // Watch the deepest existing directory on the way to `dir`; it moves down as parts appear.
        std::string d = dir;
        while (!d.empty() && access(d.c_str(), F_OK) != 0) {
            size_t slash = d.find_last_of('/');
            d = slash == std::string::npos || slash == 0 ? "/" : d.substr(0, slash);
        }
        if (d != watched) {
            if (wd >= 0) inotify_rm_watch(fd, wd);
            wd = inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
            watched = d;
        }
        if (check()) {
            ok = true;
            break;
        }
        int left = msLeft(end);
        if (left == 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) > 0) {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    close(fd);
    return ok;
}

inline std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// True when `path` exists within `ms`.
inline bool pathExists(const std::string& path, int ms) {
    return onChanges(parentOf(path), [&] { return access(path.c_str(), F_OK) == 0; }, ms);
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when the text of `path` satisfies `pred` within `ms`; the last text read in *text.
template <typename P>
bool fileMatches(const std::string& path, P pred, int ms, std::string* text = nullptr) {
    std::string t;
    bool ok = onChanges(parentOf(path), [&] { return pred(t = fileText(path)); }, ms);
    if (text) *text = t;
    return ok;
}

}  // namespace testwait
