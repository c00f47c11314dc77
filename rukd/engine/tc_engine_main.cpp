/*
 * Takes the daemon from process start to exit. The entry point clears a pid file left by a dead
 * process, gives up root, installs signal handlers and then runs the engine, which blocks until
 * its connection thread ends. The pid file guards against a second daemon: it is read twice, once
 * against the process's command line and once by probing the pid, and is written only after the
 * privilege drop. Shutdown runs through the shared exit flag, which a signal sets and the engine
 * sets again on its way out.
 */
#include "tc_engine_main.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tc_aux.h"
#include "tc_conn.h"
#include "tc_log.h"
#include "tc_settings.h"

std::string TC_PAL_pid_file_path(void) { return TC_SETTINGS_run_dir() + "/" + TC_PAL_PID_FILE_NAME; }

// Decimal pid at the start of the pid file, 0 when it is missing or holds none. The file is
// never followed through a link: the directory may be world-writable.
static int readStoredPid(void) {
    // O_NOFOLLOW makes open fail when the last path component is a symlink, so a link reads as no
    // stored pid.
    int fd = open(TC_PAL_pid_file_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    long v = strtol(buf, nullptr, 10);
    // strtol stops at the first non-digit, so "1234\n" gives 1234, while "-5", plain text and
    // 2147483647 or more all give 0.
    return v > 0 && v < 0x7fffffff ? static_cast<int>(v) : 0;
}

// Returns -1 only when the stored pid belongs to a process started under this program's path; the
// caller then exits. Any other foreign pid is stale and its file is removed. A missing file or our
// own pid changes nothing.
int TC_PAL_remove_stale_pid_file(void) {
    int stored = readStoredPid();
    TC_LOG_INFO("stored_pid is %d", stored);
    if (stored == 0 || stored == getpid()) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", stored);
    char cmdline[257] = {0};
    std::string program = TC_SETTINGS_program_path();
    FILE* f = fopen(path, "re");
    if (f) {
        size_t n = fread(cmdline, 1, sizeof cmdline - 1, f);
        cmdline[n] = 0;
        fclose(f);
        // Arguments in cmdline are separated by NUL bytes, hence a byte compare of the prefix. The
        // length test comes first: a 16-byte path needs at least 16 bytes read.
        if (n >= program.size() && memcmp(cmdline, program.data(), program.size()) == 0) return -1;
    }
    unlink(TC_PAL_pid_file_path().c_str());
    sync();
    sleep(1);
    TC_LOG_INFO("remove stale pid file with pid %d, launcher is %s", stored, cmdline);
    return 0;
}

int TC_PAL_is_single_instance_running(void) {
    int stored = readStoredPid();
    if (stored != 0 && stored != getpid()) {
        // Signal 0 only probes. Any error but ESRCH, such as EPERM for a process of another user,
        // still means that the pid exists.
        if (kill(stored, 0) == 0 || errno != ESRCH) return 1;
    }
    int fd = open(TC_PAL_pid_file_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {0};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        TC_LOG_ERROR("Can't lock process, lock held by pid %d", n > 0 ? atoi(buf) : 0);
    } else {
        char text[32];
        int len = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
        // A longer stale pid must not leave digits behind the new one.
        if (ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(len), 0) == len) fsync(fd);
        flock(fd, LOCK_UN);
    }
    close(fd);
    return 0;
}

// Capabilities belong to the calling thread and new threads inherit them, so this must run before
// the engine creates its first thread.
int TC_PAL_drop_privileges(void) {
    if (geteuid() != 0) return 0;
    struct __user_cap_header_struct hdr;
    struct __user_cap_data_struct data;
    memset(&hdr, 0, sizeof hdr);
    memset(&data, 0, sizeof data);
    hdr.version = TC_PAL_CAP_VERSION;
    hdr.pid = 0;
    data.effective = TC_PAL_RUKD_CAPS;
    data.permitted = TC_PAL_RUKD_CAPS;
    data.inheritable = 0;
    // The order matters: without PR_SET_KEEPCAPS, setuid away from root would clear the permitted
    // set, and capset could not restore from it. setuid clears the effective set even so, which
    // capset then raises again while cutting permitted down to the same mask.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setuid(TC_SETTINGS_uid()) != 0 ||
        syscall(SYS_capset, &hdr, &data) != 0) {
        TC_LOG_ERROR("ERROR: Failed to drop privileges, errno = %d (%s)", errno, strerror(errno));
        property_set(TC_PROP_SECURITY_CRITICAL_ERROR, "1");
        return -1;
    }
    return 0;
}

static void onTerminate(int) {
    // The flag is stored before the wake, so the woken loop already finds it set.
    tc_engine_exit_flag.store(1);
    TC_ENGINE_wake();
}

void TC_ENGINE_install_signal_handlers(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed socket fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

int TC_ENGINE_main(const TC_ENGINE_HANDLER_ENTRY_T* table) {
    int status = 0;
    if (TC_PAL_is_single_instance_running() == 1) {
        TC_LOG_ERROR("ERROR: RUKD Process already running, exiting RUKD engine!");
        status = -1;
    } else {
        tc_debug_level_gate = TC_LOG_read_debug_level_gate();
        tc_autolog_level_gate = TC_LOG_read_autolog_level_gate();
        TC_AUX_reset_engines();
        // Set before the connection thread starts, so the first request already finds its handler.
        TC_ENGINE_set_handler_table(table);
        pthread_t tid;
        if (pthread_create(&tid, nullptr, TC_ENGINE_connection_thread, nullptr) != 0) {
            TC_LOG_ERROR("ERROR: could not create thread!");
            status = -1;
        } else {
            TC_LOG_INFO("Created connection handler thread");
            pthread_join(tid, nullptr);
        }
    }
    // Reached on failure paths too, and when the connection thread ends without a signal, so
    // client threads see the flag in every case.
    tc_engine_exit_flag.store(1);
    // Client threads end once their sockets are shut down; give them a moment to clean up.
    TC_ENGINE_shutdown_clients(-1);
    TC_ENGINE_wait_clients_gone(2000);
    TC_LOG_INFO("RUKD Engine cleanup complete");
    return status;
}

static const char kUsage[] =
    "usage: rukd\n"
    "The factory test-command daemon. init starts it as /system/bin/rukd with the stream socket\n"
    "\"local_rukd\" (ANDROID_SOCKET_local_rukd); on this host rukd-launch --root DIR does the same\n"
    "under a device root. It listens for test stations on TCP port RUKD_TCP_PORT (11000) of the\n"
    "interface in the property rukd.zlan.interface, drops from root to RUKD_UID (9004), keeps its\n"
    "pid in RUKD_RUN_DIR/ap_rukd.pid (/tmp) and runs until SIGTERM. It takes no arguments; its\n"
    "settings are the RUKD_* and TANSY_* environment variables of the README.\n";

int TC_PAL_rukd_main(int argc, char** argv) {
    // No argument is used; a mistyped one must not start a second daemon unnoticed.
    if (argc > 1) {
        bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        fputs(kUsage, help ? stdout : stderr);
        if (!help) fprintf(stderr, "rukd: unexpected argument %s\n", argv[1]);
        return help ? 0 : 2;
    }
    if (TC_PAL_remove_stale_pid_file() == -1) return -1;
    if (TC_PAL_drop_privileges() != 0) return -1;
    TC_ENGINE_install_signal_handlers();
    TC_LOG_INFO("Starting RUKD Task!");
    // The engine's status goes only to the log; the exit code after a run is 0.
    int status = TC_ENGINE_main(tc_engine_main_handler_table);
    TC_LOG_INFO("RUKD Task exit, status = %d", status);
    return 0;
}
