/*
 * Starts a program and waits for it, with one runner behind both public functions. Without an
 * output buffer the program inherits standard output and the wait lasts as long as it runs. With
 * one, the runner reads a pipe until end of stream, then polls for the exit, and one deadline
 * measured from before the start covers both phases. Past the deadline the program is killed and
 * still reaped, so no zombie stays behind. Where a failure is logged, errno is set again
 * afterwards, as logging may change it.
 */
#include "tc_run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <devio/devio.h>

#include "../engine/tc_log.h"

extern char** environ;

namespace {

// From 1.9 s to 2.1 s this is 1000000000 - 800000000 = 200000000 ns, or 200 ms. The monotonic
// clock does not follow changes to the system time.
long elapsedMs(const struct timespec& start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole nanoseconds first: dividing the nanosecond difference alone rounds a negative one up,
    // which ended a deadline up to 1 ms early.
    return static_cast<long>(((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec)) / 1000000);
}

int waitFor(pid_t pid, const char* path, int* st) {
    while (waitpid(pid, st, 0) < 0) {
        if (errno != EINTR) {
            int e = errno;
            TC_LOG_ERROR("ERROR: waitpid for %s failed, errno = %d (%s)", path, e, strerror(e));
            errno = e;
            return -1;
        }
    }
    return 0;
}

// The one runner. out null: standard output inherited and no bound on the wait (timeout_ms is
// then ignored); else the output is captured as TC_CMN_DRV_run_program_output says.
int run(const char* path, const char* const* args, char* out, size_t size, int timeout_ms, int* wait_status) {
    // With size 0 there is no room for the terminator, and size - 1 below would wrap round.
    if (out) {
        if (size == 0) {
            errno = EINVAL;
            return -1;
        }
        out[0] = 0;
    }
    char host[4096];
    if (!path || !devio_resolve(path, host, sizeof host)) {
        TC_LOG_ERROR("ERROR: program path too long");
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<char*> argv{host};
    for (const char* const* a = args; a && *a; ++a) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    // Both pipe ends close in the child at exec; the dup2 copy on standard output does not carry
    // the flag and stays open.
    if (out && pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = -1;
    int e = posix_spawn(&pid, host, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go, or read would never see the end of the stream.
    if (out) close(fds[1]);
    if (e != 0) {
        if (out) close(fds[0]);
        TC_LOG_ERROR("ERROR: Failed to run %s, errno = %d (%s)", path, e, strerror(e));
        errno = e;
        return -1;
    }
    bool timedOut = false;
    if (out) {
        size_t got = 0;
        for (;;) {
            // Worked out anew each round, so a program that keeps printing cannot extend the
            // deadline.
            long left = timeout_ms - elapsedMs(start);
            if (left <= 0) {
                timedOut = true;
                break;
            }
            struct pollfd p = {fds[0], POLLIN, 0};
            int pr = poll(&p, 1, static_cast<int>(left));
            if (pr <= 0) continue;  // EINTR or the deadline: looked at again above
            char buf[4096];
            ssize_t r = read(fds[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            size_t n = static_cast<size_t>(r);
            // With size 100 and 95 bytes kept, a read of 10 keeps 4; later reads keep 0 but still
            // drain the pipe.
            if (n > size - 1 - got) n = size - 1 - got;
            memcpy(out + got, buf, n);
            got += n;
        }
        out[got] = 0;
        close(fds[0]);
        // A program may close its output and go on running: the deadline holds for its end too.
        while (!timedOut) {
            pid_t r = waitpid(pid, wait_status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR) {
                int e = errno;
                TC_LOG_ERROR("ERROR: waitpid for %s failed, errno = %d (%s)", path, e, strerror(e));
                errno = e;
                return -1;
            }
            if (elapsedMs(start) >= timeout_ms) {
                timedOut = true;
            } else {
                struct timespec pause = {0, 2 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        if (!timedOut) return 0;
        TC_LOG_ERROR("ERROR: %s did not finish within %d ms", path, timeout_ms);
        kill(pid, SIGKILL);
    }
    int st = 0;
    // Reached without capture or after the kill; in both cases the wait collects the child.
    if (waitFor(pid, path, &st) != 0) return -1;
    if (timedOut) {
        errno = ETIMEDOUT;
        return -1;
    }
    *wait_status = st;
    return 0;
}

}  // namespace

int TC_CMN_DRV_run_program(const char* path, const char* arg) {
    // A null arg ends the list at once, so the program gets argv[0] alone.
    const char* args[] = {arg, nullptr};
    int st = 0;
    if (run(path, args, nullptr, 0, 0, &st) != 0 || !WIFEXITED(st)) return -1;
    TC_LOG_INFO("%s exited with %d", path, WEXITSTATUS(st));
    return WEXITSTATUS(st);
}

int TC_CMN_DRV_run_program_output(const char* path, const char* const* args, char* out, size_t size,
                                  int timeout_ms, int* wait_status) {
    if (!out || !wait_status) {
        errno = EINVAL;
        return -1;
    }
    *wait_status = 0;
    return run(path, args, out, size, timeout_ms, wait_status);
}
