#include "tc_run_program.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <devio/devio.h>

#include "../engine/tc_log.h"

extern char** environ;

int TC_CMN_DRV_run_program(const char* path, const char* arg) {
    char host[4096];
    if (!path || !devio_resolve(path, host, sizeof host)) {
        TC_LOG_ERROR("ERROR: program path too long");
        return -1;
    }
    char* argv[] = {host, const_cast<char*>(arg), nullptr};
    pid_t pid = -1;
    int e = posix_spawn(&pid, host, nullptr, nullptr, argv, environ);
    if (e != 0) {
        TC_LOG_ERROR("ERROR: Failed to run %s, errno = %d (%s)", path, e, strerror(e));
        return -1;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            TC_LOG_ERROR("ERROR: waitpid for %s failed, errno = %d (%s)", path, errno, strerror(errno));
            return -1;
        }
    }
    if (!WIFEXITED(st)) return -1;
    TC_LOG_INFO("%s exited with %d", path, WEXITSTATUS(st));
    return WEXITSTATUS(st);
}

int TC_CMN_DRV_run_program_capture(const char* path, const char* const* args, char** output, int* wait_status) {
    *output = nullptr;
    *wait_status = 0;
    char host[4096];
    if (!path || !devio_resolve(path, host, sizeof host)) {
        TC_LOG_ERROR("ERROR: program path too long");
        return -1;
    }
    std::vector<char*> argv{host};
    for (const char* const* a = args; a && *a; ++a) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    pid_t pid = -1;
    int e = posix_spawn(&pid, host, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (e != 0) {
        close(pipefd[0]);
        TC_LOG_ERROR("ERROR: Failed to run %s, errno = %d (%s)", path, e, strerror(e));
        return -1;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            TC_LOG_ERROR("ERROR: waitpid for %s failed, errno = %d (%s)", path, errno, strerror(errno));
            return -1;
        }
    }
    *wait_status = st;
    *output = strdup(out.c_str());
    return 0;
}

int TC_CMN_DRV_run_program_output(const char* path, const char* const* args, char* out, size_t size,
                                  int timeout_ms) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    char host[4096];
    if (!path || !devio_resolve(path, host, sizeof host)) {
        TC_LOG_ERROR("ERROR: program path too long");
        return -1;
    }
    std::vector<char*> argv{host};
    for (const char* const* a = args; a && *a; ++a) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int e = posix_spawn(&pid, host, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (e != 0) {
        close(fds[0]);
        TC_LOG_ERROR("ERROR: Failed to run %s, errno = %d (%s)", path, e, strerror(e));
        return -1;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t got = 0;
    bool timedOut = false;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = timeout_ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        char buf[512];
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        size_t n = static_cast<size_t>(r);
        if (n > size - 1 - got) n = size - 1 - got;  // the rest is drained and dropped
        memcpy(out + got, buf, n);
        got += n;
    }
    out[got] = 0;
    close(fds[0]);
    if (timedOut) {
        TC_LOG_ERROR("ERROR: %s did not finish within %d ms", path, timeout_ms);
        kill(pid, SIGKILL);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (timedOut || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}
