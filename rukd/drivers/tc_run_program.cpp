#include "tc_run_program.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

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
