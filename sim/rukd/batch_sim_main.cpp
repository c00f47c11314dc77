// rukd-batch-sim: the BATCH test engine for host runs, started by the daemon as its BATCH program.
// Binds the reserved local socket "batch_socket" (ANDROID_SOCKET_DIR), keeps the state file
// "/data/local/tmp/batch_state" under the device root (TANSY_DEVIO_ROOT) in "%4x" form under an
// exclusive flock, logs its pid and every message to RUKD_BATCH_SIM_LOG (default stderr), and
// follows the script named by RUKD_BATCH_SIM_SCRIPT, one directive per line:
//   answer STATUS             u16 status of the answer to a start request (default 0)
//   notify N INTERVAL_MS [fail=K]
//                             after a start: N notifications 80 00 00 00, the K-th (from 1)
//                             80 00 00 05, INTERVAL_MS apart; the state is RUNNING meanwhile and
//                             0 after; a stop request (state 2) ends them and writes 0
//   running STATE             state while notifications run (default 1)
//   state STATE               state written at start-up (default 0)
//   action3 HEX | action4 HEX answer data to 0xA2BC4 / 0xA2BC5 (default 0000)
//   silent                    read and log, answer nothing
//   close after N             close the connection after N messages (and accept the next)
//   exit after N              exit after N messages
// Frames both ways: big-endian {u32 total length, u32 id, data}.
#include <cutils/sockets.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Script {
    uint16_t answer = 0;
    int notifyCount = 0;
    int notifyIntervalMs = 100;
    int failAt = 0;
    uint32_t running = 1;
    uint32_t initialState = 0;
    std::vector<uint8_t> action3 = {0, 0}, action4 = {0, 0};
    bool silent = false;
    long closeAfter = 0, exitAfter = 0;
} gScript;

std::string gLogPath;
std::mutex gLogLock, gSendLock;
std::string gStatePath;

void logLine(const char* fmt, ...) {
    std::lock_guard<std::mutex> g(gLogLock);
    FILE* f = gLogPath.empty() ? stderr : fopen(gLogPath.c_str(), "ae");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    if (f != stderr) fclose(f);
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

bool parseScript(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        fprintf(stderr, "rukd-batch-sim: cannot read the script %s: %s\n", path.c_str(),
                S_ISDIR(st.st_mode) ? "it is a directory" : strerror(errno));
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        fprintf(stderr, "rukd-batch-sim: cannot read the script %s\n", path.c_str());
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            fprintf(stderr, "rukd-batch-sim: the script %s is not a text file (byte 0x%02x at offset %zu)\n",
                    path.c_str(), c, i);
            return false;
        }
    }
    std::istringstream lines(text);
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line.substr(0, line.find('#')));
        std::string k, a, b;
        if (!(w >> k)) continue;
        any = true;
        if (k == "answer" && w >> a) {
            gScript.answer = static_cast<uint16_t>(strtoul(a.c_str(), nullptr, 0));
        } else if (k == "notify" && w >> a >> b) {
            gScript.notifyCount = atoi(a.c_str());
            gScript.notifyIntervalMs = atoi(b.c_str());
            std::string f;
            if (w >> f && f.compare(0, 5, "fail=") == 0) gScript.failAt = atoi(f.c_str() + 5);
        } else if (k == "running" && w >> a) {
            gScript.running = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0));
        } else if (k == "state" && w >> a) {
            gScript.initialState = static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0));
        } else if (k == "action3" && w >> a) {
            gScript.action3 = fromHex(a);
        } else if (k == "action4" && w >> a) {
            gScript.action4 = fromHex(a);
        } else if (k == "silent") {
            gScript.silent = true;
        } else if ((k == "close" || k == "exit") && w >> a >> b && a == "after") {
            (k == "close" ? gScript.closeAfter : gScript.exitAfter) = atol(b.c_str());
        } else {
            fprintf(stderr, "rukd-batch-sim: bad script line: %s\n", line.c_str());
            return false;
        }
    }
    if (!any) fprintf(stderr, "rukd-batch-sim: the script %s is empty: it has no directive\n", path.c_str());
    return any;
}

// The state file under the same exclusive lock the daemon takes; a held lock is waited for.
int lockState() {
    int fd = open(gStatePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    for (int i = 0; i < 500; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        usleep(10000);
    }
    close(fd);
    return -1;
}

void writeState(uint32_t state) {
    int fd = lockState();
    if (fd < 0) return;
    char t[16];
    int n = snprintf(t, sizeof t, "%4x", state);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, t, static_cast<size_t>(n), 0) != n) logLine("state write failed");
    flock(fd, LOCK_UN);
    close(fd);
    logLine("state %x", state);
}

uint32_t readState() {
    int fd = lockState();
    if (fd < 0) return 0xFFFF;
    char t[16] = {0};
    ssize_t n = pread(fd, t, sizeof t - 1, 0);
    flock(fd, LOCK_UN);
    close(fd);
    return n > 0 ? static_cast<uint32_t>(strtoul(t, nullptr, 16)) : 0xFFFF;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool sendMsg(int fd, uint32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f(8 + data.size());
    put32(f.data(), static_cast<uint32_t>(f.size()));
    put32(f.data() + 4, id);
    std::copy(data.begin(), data.end(), f.begin() + 8);
    std::lock_guard<std::mutex> g(gSendLock);
    logLine("send id=0x%x len=%zu data=%s", id, f.size(), hex(data.data(), data.size()).c_str());
    return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

bool readFull(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::atomic<int> gRunId{0};

void runNotifications(int fd, int runId) {
    for (int i = 1; i <= gScript.notifyCount; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gScript.notifyIntervalMs));
        if (gRunId != runId) return;
        if (readState() == 2) {
            logLine("stop requested");
            break;
        }
        uint8_t code = i == gScript.failAt ? 5 : 0;
        if (!sendMsg(fd, 0xA2BC3, {0x80, 0x00, 0x00, code})) break;
    }
    writeState(0);
}

}  // namespace

const char kUsage[] =
    "usage: rukd-batch-sim (started by rukd as its BATCH program, RUKD_BATCH_PROGRAM)\n"
    "The BATCH test engine for host runs: binds the reserved local socket \"batch_socket\"\n"
    "(ANDROID_SOCKET_DIR), keeps /data/local/tmp/batch_state under TANSY_DEVIO_ROOT, logs to\n"
    "RUKD_BATCH_SIM_LOG (default stderr) and follows the script RUKD_BATCH_SIM_SCRIPT, one\n"
    "directive a line: answer STATUS | notify N INTERVAL_MS [fail=K] | running STATE | state STATE |\n"
    "action3 HEX | action4 HEX | silent | close after N | exit after N\n"
    "(see sim/rukd/batch_sim_main.cpp). It takes no arguments and ends with the process that\n"
    "started it.\n";

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h");
        fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // A host stand-in: without a device root it would make this host's own /data/local/tmp.
    const char* devRoot = getenv("TANSY_DEVIO_ROOT");
    if (!devRoot || !*devRoot || !strcmp(devRoot, "/")) {
        fprintf(stderr, "rukd-batch-sim: TANSY_DEVIO_ROOT names no device root (rukd under rukd-launch sets it)\n");
        return 2;
    }
    const char* logEnv = getenv("RUKD_BATCH_SIM_LOG");
    if (logEnv) gLogPath = logEnv;
    const char* script = getenv("RUKD_BATCH_SIM_SCRIPT");
    if (script && *script && !parseScript(script)) return 2;
    signal(SIGPIPE, SIG_IGN);
    // A host run leaves no engine behind its daemon. (Not PR_SET_PDEATHSIG: that follows the
    // daemon's handler thread, which ends right after starting us.)
    pid_t parent = getppid();
    std::thread([parent] {
        for (;;) {
            if (getppid() != parent) _exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();
    char path[4096];
    if (!devio_resolve("/data/local/tmp", path, sizeof path)) return 1;
    // The state directory, made without a shell (the root is anyone's path).
    std::string dir;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' && !dir.empty()) mkdir(dir.c_str(), 0755);
        dir += *p;
    }
    struct stat dst;
    if (mkdir(dir.c_str(), 0755) != 0 && (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))) {
        fprintf(stderr, "rukd-batch-sim: cannot make %s\n", dir.c_str());
        return 1;
    }
    gStatePath = std::string(path) + "/batch_state";
    int srv = socket_local_server("batch_socket", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (srv < 0) {
        fprintf(stderr, "rukd-batch-sim: cannot bind batch_socket\n");
        return 1;
    }
    writeState(gScript.initialState);
    logLine("pid %d", static_cast<int>(getpid()));
    long total = 0;
    std::vector<std::thread> runs;
    for (;;) {
        int c = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        logLine("connected");
        long onConn = 0;
        for (;;) {
            uint8_t head[8];
            if (!readFull(c, head, 8)) break;
            uint32_t len = static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
            uint32_t id = static_cast<uint32_t>(head[4]) << 24 | head[5] << 16 | head[6] << 8 | head[7];
            if (len < 8 || len > (1u << 20)) break;
            std::vector<uint8_t> data(len - 8);
            if (!data.empty() && !readFull(c, data.data(), data.size())) break;
            logLine("recv id=0x%x len=%u data=%s", id, len, hex(data.data(), data.size()).c_str());
            ++total;
            ++onConn;
            if (!gScript.silent) {
                if (id == 0xA2BC1) {
                    if (gScript.notifyCount > 0) writeState(gScript.running);
                    sendMsg(c, 0xA2BC2, {static_cast<uint8_t>(gScript.answer >> 8), static_cast<uint8_t>(gScript.answer)});
                    if (gScript.notifyCount > 0) runs.emplace_back(runNotifications, c, ++gRunId);
                } else if (id == 0xA2BC4 || id == 0xA2BC5) {
                    sendMsg(c, 0xA2BC2, id == 0xA2BC4 ? gScript.action3 : gScript.action4);
                }
            }
            if (gScript.exitAfter && total >= gScript.exitAfter) {
                logLine("exit");
                _exit(0);
            }
            if (gScript.closeAfter && onConn >= gScript.closeAfter) break;
        }
        ++gRunId;
        for (auto& t : runs) t.join();
        runs.clear();
        logLine("closed");
        close(c);
    }
}
