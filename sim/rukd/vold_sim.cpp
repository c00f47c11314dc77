/*
 * Runs a scripted socket server on one background thread. That thread accepts a client, splits its
 * bytes into NUL-terminated commands, records each one and takes the next script entry as its
 * answer. Script and command log share a mutex with the callers, so entries can be pushed while a
 * client is connected. A pipe ends the thread: both of its poll loops watch it, and stop() writes
 * to it before joining.
 */
#include "vold_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rukdsim {

namespace {

// Ends every message with a NUL, the last included: "a|b" becomes the four bytes a, NUL, b, NUL.
// An empty list still yields one NUL.
std::string joinMessages(const std::string& list) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t bar = list.find('|', start);
        out += list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        out += '\0';
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error return instead of a SIGPIPE that would kill the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

// Builds the answer in a local and copies it out only on success, so a rejected line leaves *out
// untouched.
bool parseVoldAnswer(const std::string& line, VoldAnswer* out) {
    VoldAnswer a;
    size_t sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "close" && rest.empty()) {
        a.kind = VoldAnswer::CLOSE;
    } else if (word == "silent" && rest.empty()) {
        a.kind = VoldAnswer::SILENT;
    } else if (word == "answer" && !rest.empty()) {
        a.bytes = joinMessages(rest);
    } else if (word == "split") {
        size_t sp2 = rest.find(' ');
        if (sp2 == std::string::npos || sp2 == 0) return false;
        const std::string count = rest.substr(0, sp2);
        char* end = nullptr;
        unsigned long n = strtoul(count.c_str(), &end, 10);
        if (*end != 0 || n == 0) return false;
        a.bytes = joinMessages(rest.substr(sp2 + 1));
        // Both writes must carry data. "split 3 ab|cd" gives 6 bytes, sent as 3 and 3; a count of
        // 6 or more is rejected, as 0 is above.
        if (n >= a.bytes.size()) return false;
        a.split = n;
    } else {
        return false;
    }
    *out = a;
    return true;
}

VoldSim::~VoldSim() { stop(); }

int VoldSim::start(const std::string& path) {
    sockaddr_un addr{};
    // The path and its terminating NUL must both fit in sun_path.
    if (path.size() >= sizeof addr.sun_path) return -1;
    mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return -1;
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(mListen, 4) != 0 ||
        pipe2(mWake, O_CLOEXEC) != 0) {
        close(mListen);
        mListen = -1;
        return -1;
    }
    mPath = path;
    mThread = std::thread([this] { run(); });
    return 0;
}

void VoldSim::stop() {
    // Makes a second stop(), or the destructor after a failed or absent start, do nothing.
    if (!mThread.joinable()) return;
    // Nobody reads this byte, so the pipe stays readable: serve() returns on it, and then run()
    // sees it too.
    if (write(mWake[1], "x", 1) < 0) {
    }
    // The thread polls these descriptors, so they are closed only after it has ended.
    mThread.join();
    close(mListen);
    close(mWake[0]);
    close(mWake[1]);
    mListen = mWake[0] = mWake[1] = -1;
    unlink(mPath.c_str());
}

void VoldSim::push(const VoldAnswer& a) {
    std::lock_guard<std::mutex> g(mLock);
    mScript.push_back(a);
}

bool VoldSim::addScriptLine(const std::string& line) {
    VoldAnswer a;
    if (!parseVoldAnswer(line, &a)) return false;
    push(a);
    return true;
}

std::vector<std::string> VoldSim::commands() {
    std::lock_guard<std::mutex> g(mLock);
    return mCommands;
}

bool VoldSim::waitCommands(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mCommands.size() >= n; });
}

void VoldSim::run() {
    for (;;) {
        pollfd p[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}

// One client at a time, as the daemon's command listener.
void VoldSim::serve(int fd) {
    // Holds an unfinished command between reads; one read may also bring several commands, which
    // the inner loop answers in order.
    std::string pending;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        char buf[512];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return;
        pending.append(buf, static_cast<size_t>(r));
        size_t nul;
        while ((nul = pending.find('\0')) != std::string::npos) {
            std::string cmd = pending.substr(0, nul);
            pending.erase(0, nul + 1);
            VoldAnswer a;
            // The NUL is appended separately because a string built from a literal stops before
            // its terminator.
            a.bytes = std::string("200 0 Command succeeded") + '\0';
            {
                std::lock_guard<std::mutex> g(mLock);
                mCommands.push_back(cmd);
                if (!mScript.empty()) {
                    a = mScript.front();
                    mScript.pop_front();
                }
                // Written under the same lock as the record, so a caller released by waitCommands
                // finds the line already logged.
                if (!mLogFile.empty()) {
                    if (FILE* f = fopen(mLogFile.c_str(), "ae")) {
                        fprintf(f, "vold cmd %s\n", cmd.c_str());
                        fclose(f);
                    }
                }
            }
            mCond.notify_all();
            // run() closes the descriptor on return; commands still in pending are dropped
            // unrecorded.
            if (a.kind == VoldAnswer::CLOSE) return;
            if (a.kind == VoldAnswer::SILENT) continue;
            if (a.split) {
                writeAll(fd, a.bytes.data(), a.split);
                usleep(50000);  // a separate read on the other side
                writeAll(fd, a.bytes.data() + a.split, a.bytes.size() - a.split);
            } else {
                writeAll(fd, a.bytes.data(), a.bytes.size());
            }
        }
    }
}

}  // namespace rukdsim
