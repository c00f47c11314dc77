/*
 * Runs the engine as a child process, trades length-prefixed frames with it over a local stream
 * socket, and reads or writes a small hex state in a shared file. gEnginePid, guarded by
 * gEngineLock, records the child for the start, reap and pid calls. Sending first reads the state
 * file and goes ahead only on idle, then builds the frame in one buffer. Receiving reads the
 * 8-byte header, bounds the length, and hands the caller a heap copy of header and data that
 * TC_UTIL_BATCH_free_msg releases.
 */
#include "tc_util_batch.h"

#include <cutils/sockets.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

extern char** environ;

namespace {

pthread_mutex_t gEngineLock = PTHREAD_MUTEX_INITIALIZER;
// The child spawned here, or -1 when there is none to wait for; read and written only with
// gEngineLock held.
pid_t gEnginePid = -1;

uint32_t getBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reaps our engine if it has exited; locked by the caller.
bool engineGoneLocked() {
    // waitpid(-1) would reap any child of this process, so it is not called without a real pid.
    if (gEnginePid <= 0) return true;
    int st = 0;
    pid_t r = waitpid(gEnginePid, &st, WNOHANG);
    // 0 means the child still runs. Any other result, a failed waitpid included, forgets the pid,
    // so the next start spawns a new engine.
    if (r == 0) return false;
    if (r == gEnginePid) TC_LOG_INFO("BATCH engine %d exited, status = 0x%x", gEnginePid, st);
    gEnginePid = -1;
    return true;
}

std::string statePath() {
    char buf[4096];
    return devio_resolve(TC_BATCH_STATE_FILE, buf, sizeof buf) ? std::string(buf) : std::string();
}

// The state file lies in a world-writable directory: no symbolic link, regular files only.
int openStateLocked() {
    std::string path = statePath();
    if (path.empty()) return -1;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: Failed to open %s, errno = %d (%s)", TC_BATCH_STATE_FILE, errno, strerror(errno));
        return -1;
    }
    struct stat st;
    // Checks the descriptor, not the path, so the object tested is the one that stays open.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        TC_LOG_ERROR("ERROR: %s is not a regular file", TC_BATCH_STATE_FILE);
        close(fd);
        return -1;
    }
    // LOCK_NB fails at once when another holder has the lock; get_state then reports
    // TC_BATCH_STATE_FAILED instead of waiting. On success the descriptor is returned locked and
    // goes back through unlockState.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        TC_LOG_ERROR("ERROR: Failed to lock %s, errno = %d (%s)", TC_BATCH_STATE_FILE, errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int unlockState(int fd) {
    int r = flock(fd, LOCK_UN);
    if (r != 0) TC_LOG_ERROR("ERROR: Failed to unlock %s, errno = %d (%s)", TC_BATCH_STATE_FILE, errno, strerror(errno));
    close(fd);
    return r;
}

bool writeAll(int socket, const uint8_t* p, size_t n) {
    while (n) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t w = send(socket, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Exactly n bytes; a part fails after three reads that return 0 or fail.
bool readPart(int socket, uint8_t* p, size_t n) {
    // Not reset by a good read, so the three failures are counted over the whole part; EINTR does
    // not count.
    int bad = 0;
    while (n) {
        ssize_t r = recv(socket, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (++bad >= 3) return false;
            continue;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The length field covers header, head and data: a 4-byte head with 10 data bytes gives 8 + 4 + 10
// = 22. head and data may be null when their lengths are 0. Returns 0, or 1 when allocation or
// sending fails.
uint32_t sendFrame(int socket, uint32_t id, const uint8_t* head, uint32_t headLen, const uint8_t* data,
                   uint32_t length) {
    uint32_t total = TC_BATCH_HDR_SIZE + headLen + length;
    uint8_t* buf = static_cast<uint8_t*>(malloc(total));
    if (!buf) return 1;
    putBe32(buf, total);
    putBe32(buf + 4, id);
    if (headLen) memcpy(buf + TC_BATCH_HDR_SIZE, head, headLen);
    if (length) memcpy(buf + TC_BATCH_HDR_SIZE + headLen, data, length);
    bool ok = writeAll(socket, buf, total);
    free(buf);
    if (!ok) TC_LOG_ERROR("ERROR: Failed to write BATCH message 0x%x, errno = %d (%s)", id, errno, strerror(errno));
    return ok ? 0 : 1;
}

}  // namespace

// Not through the shell: the setting names the program, the argument vector is fixed.
int TC_UTIL_BATCH_start_engine(void) {
    // Declared outside the cleanup pair, whose push and pop form one block; returning from inside
    // it would skip the pop that releases the mutex. The handler also covers a thread cancelled
    // while it holds the lock.
    int result = 0;
    pthread_mutex_lock(&gEngineLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gEngineLock);
    if (!engineGoneLocked()) {
        TC_LOG_INFO("BATCH engine %d already running", gEnginePid);
    } else {
        std::string program = TC_SETTINGS_batch_program();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        // posix_spawn returns the error number itself, hence e and not errno in the log. It does
        // not search PATH.
        int e = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
        if (e != 0) {
            TC_LOG_ERROR("ERROR: Failed to start %s, errno = %d (%s)", program.c_str(), e, strerror(e));
            result = -1;
        } else {
            gEnginePid = pid;
            TC_LOG_INFO("Started %s, pid = %d", program.c_str(), pid);
        }
    }
    pthread_cleanup_pop(1);
    return result;
}

int TC_UTIL_BATCH_reap_engine(void) {
    int gone;
    pthread_mutex_lock(&gEngineLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gEngineLock);
    gone = engineGoneLocked();
    pthread_cleanup_pop(1);
    return gone;
}

pid_t TC_UTIL_BATCH_engine_pid(void) {
    pid_t pid;
    pthread_mutex_lock(&gEngineLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gEngineLock);
    pid = gEnginePid;
    pthread_cleanup_pop(1);
    return pid;
}

// Both outputs receive the same descriptor on success and stay untouched on failure. The wait
// falls between attempts only, so ten failures sleep nine seconds in total.
int TC_UTIL_BATCH_connect(int* send_socket, int* listen_socket) {
    for (int attempt = 1; attempt <= TC_BATCH_CONNECT_ATTEMPTS; ++attempt) {
        int fd = socket_local_client(TC_BATCH_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
        if (fd >= 0) {
            *send_socket = fd;
            *listen_socket = fd;
            return 0;
        }
        TC_LOG_ERROR("ERROR: Failed to connect to %s, attempt %d, errno = %d (%s)", TC_BATCH_SOCKET_NAME, attempt,
                     errno, strerror(errno));
        if (attempt < TC_BATCH_CONNECT_ATTEMPTS) sleep(1);
    }
    return 1;
}

int TC_UTIL_BATCH_disconnect(int send_socket, int listen_socket) {
    int r = 0;
    if (send_socket >= 0 && close(send_socket) != 0) r = 1;
    // connect hands out one descriptor twice; the comparison keeps it from being closed a second
    // time.
    if (listen_socket >= 0 && listen_socket != send_socket && close(listen_socket) != 0) r = 1;
    return r;
}

int TC_UTIL_BATCH_parse_state(const char* text, size_t n, uint32_t* state) {
    size_t i = 0;
    while (i < n && text[i] == ' ') ++i;
    uint32_t v = 0;
    size_t digits = 0;
    // Reads up to a fifth digit so that a too long number is seen and refused: "   2" gives 2,
    // "12345" gives -1.
    for (; i < n && digits < 5; ++i, ++digits) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    if (digits == 0 || digits > 4) return -1;
    if (i < n && text[i] == '\n') ++i;
    if (i != n) return -1;
    *state = v;
    return 0;
}

uint32_t TC_UTIL_BATCH_get_state(void) {
    int fd = openStateLocked();
    if (fd < 0) return TC_BATCH_STATE_FAILED;
    char buf[16];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    uint32_t state = TC_BATCH_STATE_FAILED;
    // An empty file, such as one just created by the open, has no digit and therefore also ends as
    // TC_BATCH_STATE_FAILED.
    if (n < 0 || TC_UTIL_BATCH_parse_state(buf, static_cast<size_t>(n), &state) != 0) {
        TC_LOG_ERROR("ERROR: Failed to parse %s", TC_BATCH_STATE_FILE);
        state = TC_BATCH_STATE_FAILED;
    }
    if (unlockState(fd) != 0) return TC_BATCH_STATE_FAILED;
    TC_LOG_INFO("BATCH state = %u", state);
    return state;
}

void TC_UTIL_BATCH_request_stop(void) {
    if (TC_UTIL_BATCH_get_state() == TC_BATCH_STATE_IDLE) return;
    // get_state has already released its own lock. flock belongs to the open file, so a second
    // open while the first was still locked would be refused.
    int fd = openStateLocked();
    if (fd < 0) return;
    char text[8];
    int n = snprintf(text, sizeof text, "%4x", TC_BATCH_STATE_STOP);
    // Truncating first leaves no tail of a longer old text. The state 2 is written as three blanks
    // and "2", which parse_state accepts.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        TC_LOG_ERROR("ERROR: Failed to write %s, errno = %d (%s)", TC_BATCH_STATE_FILE, errno, strerror(errno));
    }
    unlockState(fd);
}

uint32_t TC_UTIL_BATCH_send_start_request(int socket, uint16_t first, uint16_t second, const uint8_t* data,
                                          uint32_t length) {
    // Each check that is not idle is followed by 100 ms, so 11 of them take at least 1.1 seconds
    // before the busy code is returned.
    for (int check = 0; check < TC_BATCH_STATE_CHECKS; ++check) {
        if (TC_UTIL_BATCH_get_state() == TC_BATCH_STATE_IDLE) {
            uint8_t head[4] = {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                               static_cast<uint8_t>(second >> 8), static_cast<uint8_t>(second)};
            return sendFrame(socket, TC_BATCH_MSG_START, head, sizeof head, data, length);
        }
        usleep(100 * 1000);
    }
    return TC_BATCH_STATE_BUSY;
}

uint32_t TC_UTIL_BATCH_send_msg(int socket, uint32_t id, const uint8_t* data, uint32_t length) {
    if (TC_UTIL_BATCH_get_state() != TC_BATCH_STATE_IDLE) return TC_BATCH_STATE_BUSY;
    return sendFrame(socket, id, nullptr, 0, data, length);
}

int TC_UTIL_BATCH_recv_msg(int socket, TC_UTIL_BATCH_MSG_T* out) {
    // Cleared first, so free_msg can be called after a failed receive too.
    out->bytes = nullptr;
    uint8_t head[TC_BATCH_HDR_SIZE];
    if (!readPart(socket, head, sizeof head)) return 1;
    uint32_t total = getBe32(head);
    // The length comes from the engine: bounded before it sizes anything.
    if (total < TC_BATCH_HDR_SIZE || total - TC_BATCH_HDR_SIZE > TC_SETTINGS_max_payload()) {
        TC_LOG_ERROR("ERROR: BATCH message length %u refused", total);
        return 1;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(total));
    if (!buf) return 1;
    memcpy(buf, head, sizeof head);
    // A total of 8 leaves nothing to read and succeeds at once; a total of 12 reads 4 more bytes.
    if (!readPart(socket, buf + sizeof head, total - sizeof head)) {
        free(buf);
        return 1;
    }
    out->bytes = buf;
    return 0;
}

void TC_UTIL_BATCH_free_msg(TC_UTIL_BATCH_MSG_T* msg) {
    if (!msg) return;
    free(msg->bytes);
    msg->bytes = nullptr;
}

// Counts the 8 header bytes as well; 0 stands for a null or empty message.
uint32_t TC_UTIL_BATCH_get_msg_length(const TC_UTIL_BATCH_MSG_T* msg) {
    return msg && msg->bytes ? getBe32(msg->bytes) : 0;
}

uint32_t TC_UTIL_BATCH_get_msg_id(const TC_UTIL_BATCH_MSG_T* msg) {
    return msg && msg->bytes ? getBe32(msg->bytes + 4) : 0;
}

// Needs four data bytes, so a total of at least 12. Data starting 80 00 00 05 is a failure, while
// 80 00 00 03 and 80 00 00 00 are not.
int TC_UTIL_BATCH_msg_is_failure(const TC_UTIL_BATCH_MSG_T* msg) {
    if (TC_UTIL_BATCH_get_msg_length(msg) < TC_BATCH_HDR_SIZE + 4) return 0;
    const uint8_t* d = msg->bytes + TC_BATCH_HDR_SIZE;
    if (d[0] != 0x80 || d[1] != 0x00) return 0;
    uint16_t code = static_cast<uint16_t>(d[2] << 8 | d[3]);
    return code != 0 && code != 3;
}
