/*
 * Plays the far ends of two links, each on its own thread: a helper service reading 12-byte
 * headers with data from a socket, and a modem decoding flag-terminated frames from a pty. For a
 * message, the thread records it and picks an answer under mLock, from the built-in stores first,
 * then the queued script, then a default, and writes it after releasing the lock. Test threads
 * queue answers and read the records under that lock, and wait on mCond for arrivals. stop() wakes
 * the thread through a pipe and joins it before closing the descriptors it polls.
 */
#include "rukd_sims.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sstream>

namespace rukdsim {

// Characters that are not hex digits are skipped, even between the two halves of a byte, and a
// last unpaired digit is dropped: "4b 0" gives the one byte 0x4B.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string toHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The file is opened and closed for each line, so a line is flushed to it before the call returns.
// An empty name turns logging off.
static void appendLog(const std::string& file, const std::string& line) {
    if (file.empty()) return;
    FILE* f = fopen(file.c_str(), "ae");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// out is written only on success. Numbers use base 0, so "0x10" and "16" are the same, and values
// end at white space, so text= cannot hold a space. "reply status=2 hex=0a0b" gives status 2 with
// two data bytes, while "reply" alone gives status 0 with no data.
bool parseHelpAnswer(const std::string& line, HelpAnswer* out) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return false;
    HelpAnswer a;
    if (word == "close") {
        a.kind = HelpAnswer::CLOSE;
    } else if (word == "silent") {
        a.kind = HelpAnswer::SILENT;
    } else if (word == "reply") {
        while (in >> word) {
            size_t eq = word.find('=');
            if (eq == std::string::npos) return false;
            std::string k = word.substr(0, eq), v = word.substr(eq + 1);
            if (k == "status") a.status = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
            else if (k == "id") a.msgId = strtoll(v.c_str(), nullptr, 0);
            else if (k == "size") a.size = strtoll(v.c_str(), nullptr, 0);
            else if (k == "hex") a.data = fromHex(v);
            else if (k == "text") a.data.assign(v.begin(), v.end());
            else return false;
        }
    } else {
        return false;
    }
    *out = a;
    return true;
}

RukdHelpSim::~RukdHelpSim() { stop(); }

int RukdHelpSim::start(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at the path by an earlier run would make bind fail.
    unlink(path.c_str());
    mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return -1;
    if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(mListen, 4) != 0 ||
        pipe2(mStopPipe, O_CLOEXEC) != 0) {
        close(mListen);
        mListen = -1;
        return -1;
    }
    mPath = path;
    mThread = std::thread([this] { run(); });
    return 0;
}

// Without a running thread this does nothing, so the destructor can call it after an explicit
// stop. The join comes before the closes because the thread polls these descriptors, and a closed
// number could be reused by another open.
void RukdHelpSim::stop() {
    if (!mThread.joinable()) return;
    char c = 1;
    ssize_t w = write(mStopPipe[1], &c, 1);
    (void)w;
    mThread.join();
    close(mListen);
    close(mStopPipe[0]);
    close(mStopPipe[1]);
    mListen = mStopPipe[0] = mStopPipe[1] = -1;
    unlink(mPath.c_str());
}

void RukdHelpSim::push(const HelpAnswer& a) {
    std::lock_guard<std::mutex> g(mLock);
    mScript.push_back(a);
}

void RukdHelpSim::setBehaviour(std::function<bool(const HelpMessage&, HelpAnswer*)> b) {
    std::lock_guard<std::mutex> g(mLock);
    mBehaviour = std::move(b);
}

void RukdHelpSim::setFallback(const HelpAnswer& a) {
    std::lock_guard<std::mutex> g(mLock);
    mFallback = a;
}

void RukdHelpSim::setZgat(const std::string& name, const std::string& text, int64_t forcedSize) {
    std::lock_guard<std::mutex> g(mLock);
    ZgatItem it;
    it.bytes.assign(text.begin(), text.end());
    // The added zero counts in the reported size: "abc" is reported as 4 unless forcedSize says
    // otherwise. It also lets zgatText read the bytes as a C string.
    it.bytes.push_back(0);
    it.size = forcedSize;
    mZgat[name] = it;
    mZgatOn = true;
}

void RukdHelpSim::enableZgat() {
    std::lock_guard<std::mutex> g(mLock);
    mZgatOn = true;
}

std::string RukdHelpSim::zgatText(const std::string& name) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mZgat.find(name);
    if (it == mZgat.end()) return std::string();
    return std::string(reinterpret_cast<const char*>(it->second.bytes.data()));
}

bool RukdHelpSim::addScriptLine(const std::string& line) {
    std::istringstream in(line);
    std::string word, name, text, opt;
    if (in >> word && word == "zgat") {
        // Fifteen characters and a zero fill the 16-byte name field of a request. The text is a
        // single word, as the stream splits at spaces.
        if (!(in >> name >> text) || name.size() > 15) return false;
        int64_t size = -1;
        if (in >> opt) {
            if (opt.compare(0, 5, "size=") != 0) return false;
            size = strtoll(opt.c_str() + 5, nullptr, 0);
        }
        setZgat(name, text, size);
        return true;
    }
    HelpAnswer a;
    if (!parseHelpAnswer(line, &a)) return false;
    push(a);
    return true;
}

// Locked. Messages 14 and 15 against the store.
bool RukdHelpSim::zgatAnswer(uint32_t msgId, const std::vector<uint8_t>& data, HelpAnswer* out) {
    // False passes the message on to the script; once the store is on, these two ids no longer use
    // up script entries.
    if (!mZgatOn || (msgId != 14 && msgId != 15)) return false;
    HelpAnswer a;
    // A read request is just the 16-byte name. A write is a two-byte length, the name and 256
    // bytes of text, which makes 274.
    const size_t reqSize = msgId == 14 ? 16 : 274;
    if (data.size() != reqSize) {
        a.status = 1;
        *out = a;
        return true;
    }
    if (msgId == 14) {
        std::string name(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), 16));
        // Four bytes of size and 300 of content. A name not in the store leaves them all zero,
        // which reads as size 0.
        a.data.assign(304, 0);
        auto it = mZgat.find(name);
        if (it != mZgat.end()) {
            // The reported size is independent of what is copied: at most 300 bytes follow, even
            // when the real or forced size is larger.
            uint32_t size = it->second.size >= 0 ? static_cast<uint32_t>(it->second.size)
                                                 : static_cast<uint32_t>(it->second.bytes.size());
            memcpy(a.data.data(), &size, 4);
            memcpy(a.data.data() + 4, it->second.bytes.data(), std::min<size_t>(300, it->second.bytes.size()));
        }
    } else {
        uint16_t len;
        memcpy(&len, data.data(), 2);
        std::string name(reinterpret_cast<const char*>(data.data() + 2), strnlen(reinterpret_cast<const char*>(data.data() + 2), 16));
        ZgatItem it;
        // The text starts at 18, after the length and the name. The cap of 256 keeps the range
        // inside the 274 bytes whatever length the request claims.
        it.bytes.assign(data.begin() + 18, data.begin() + 18 + std::min<size_t>(len, 256));
        // The request's length need not cover a zero, so one is added, as setZgat does.
        it.bytes.push_back(0);
        it.size = -1;
        mZgat[name] = it;
        a.data = {0};
    }
    *out = a;
    return true;
}

std::vector<HelpMessage> RukdHelpSim::received() {
    std::lock_guard<std::mutex> g(mLock);
    return mReceived;
}

int RukdHelpSim::connections() {
    std::lock_guard<std::mutex> g(mLock);
    return mConnections;
}

// The count covers everything since construction, so a second wait needs a higher n. A message is
// recorded before its answer is sent, so true does not mean that the client has its answer yet.
bool RukdHelpSim::waitReceived(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mReceived.size() >= n; });
}

// Clients are served one at a time: while serve() holds a connection, later ones wait in the
// listen backlog until it ends.
void RukdHelpSim::run() {
    for (;;) {
        pollfd fds[2] = {{mListen, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is looked at before the listener, so a pending client does not delay
        // stop().
        if (fds[1].revents) return;
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> g(mLock);
            ++mConnections;
        }
        serve(fd);
        close(fd);
    }
}

// Reads exactly n bytes unless the stop pipe fires or the peer closes.
static bool readFull(int fd, int stopFd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        // A stream socket may deliver fewer bytes than asked, so the loop continues from got. A
        // 12-byte header arriving as 5 and 7 bytes takes two rounds.
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void RukdHelpSim::serve(int fd) {
    for (;;) {
        uint32_t hdr[3];
        if (!readFull(fd, mStopPipe[0], reinterpret_cast<uint8_t*>(hdr), sizeof hdr)) return;
        // The size comes from the client, so it is bounded at 1 MiB before the buffer is
        // allocated; a larger one ends the connection.
        if (hdr[2] > (1u << 20)) return;
        std::vector<uint8_t> data(hdr[2]);
        if (hdr[2] && !readFull(fd, mStopPipe[0], data.data(), data.size())) return;
        HelpAnswer a;
        bool scripted = false;
        // The callback is copied under the lock and called after its release, so it can use
        // methods that take mLock, such as push(), without deadlock.
        std::function<bool(const HelpMessage&, HelpAnswer*)> behaviour;
        {
            std::lock_guard<std::mutex> g(mLock);
            mReceived.push_back({hdr[0], hdr[1], data});
            // The branch is empty because zgatAnswer has already filled a; behaviour stays unset,
            // so nothing replaces that answer below.
            if (zgatAnswer(hdr[0], data, &a)) {
            } else if (!mScript.empty()) {
                a = mScript.front();
                mScript.pop_front();
                scripted = true;
            } else {
                // The callback starts from the fallback and may change any part of it; what a
                // holds afterwards is used.
                a = mFallback;
                behaviour = mBehaviour;
            }
        }
        if (!scripted && behaviour) behaviour(HelpMessage{hdr[0], hdr[1], data}, &a);
        char line[96];
        snprintf(line, sizeof line, "recv msg_id=%u status=%u size=%u data=", hdr[0], hdr[1], hdr[2]);
        appendLog(mLogFile, line + toHex(data.data(), data.size()));
        mCond.notify_all();
        if (a.kind == HelpAnswer::CLOSE) return;
        // The connection stays open after a silent entry, and the next request on it is read as
        // usual.
        if (a.kind == HelpAnswer::SILENT) continue;
        // Negative values mean "take the real one". With size=5 and hex=0a0b the header announces
        // five bytes but only two follow, which lets a script test a short answer.
        uint32_t ans[3] = {a.msgId < 0 ? hdr[0] : static_cast<uint32_t>(a.msgId), a.status,
                           a.size < 0 ? static_cast<uint32_t>(a.data.size()) : static_cast<uint32_t>(a.size)};
        std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(ans), reinterpret_cast<uint8_t*>(ans) + sizeof ans);
        out.insert(out.end(), a.data.begin(), a.data.end());
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the whole process.
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
}

bool parseModemAnswer(const std::string& line, ModemAnswer* out) {
    std::istringstream in(line);
    std::string word, hex;
    if (!(in >> word)) return false;
    ModemAnswer a;
    if (word == "silent") {
        a.kind = ModemAnswer::SILENT;
    } else if (word == "frame" || word == "raw") {
        a.kind = word == "frame" ? ModemAnswer::FRAME : ModemAnswer::RAW;
        in >> hex;
        a.bytes = fromHex(hex);
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool parseNvLine(const std::string& line, uint16_t* item, NvItem* out) {
    std::istringstream in(line);
    std::string word, num, val;
    if (!(in >> word >> num >> val) || word != "nv") return false;
    char* end;
    unsigned long v = strtoul(num.c_str(), &end, 0);
    // Anything left after the number rejects the line, so "12x" fails; the item must also fit the
    // two bytes it has in a command.
    if (*end || v > 0xFFFF) return false;
    NvItem a;
    if (val.compare(0, 7, "status=") == 0) {
        a.status = static_cast<uint16_t>(strtoul(val.c_str() + 7, nullptr, 0));
    } else {
        a.data = fromHex(val);
        // A read reply has room for 128 data bytes before its status, and run() copies the data
        // without checking again.
        if (a.data.size() > 128) return false;
    }
    *item = static_cast<uint16_t>(v);
    *out = a;
    return true;
}

// CRC-16/X.25, computed bitwise here on purpose: the daemon has its own.
uint16_t fcs16(const uint8_t* p, size_t n) {
    // Bits are taken lowest first, hence the right shift and the reversed polynomial 0x8408. Start
    // value and final inversion are both 0xFFFF, so no input gives 0, and the ASCII text
    // "123456789" gives 0x906E.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bool mix = ((crc ^ (p[i] >> bit)) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8408;
        }
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

static std::vector<uint8_t> frameOf(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> raw = payload;
    uint16_t fcs = fcs16(payload.data(), payload.size());
    // The FCS goes low byte first and is added before the escaping, because its own bytes can also
    // be 0x7E or 0x7D.
    raw.push_back(static_cast<uint8_t>(fcs));
    raw.push_back(static_cast<uint8_t>(fcs >> 8));
    std::vector<uint8_t> out;
    for (uint8_t b : raw) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            // A 0x7E in the data becomes 7D 5E and a 0x7D becomes 7D 5D, so a bare 0x7E can only
            // be the end of a frame.
            out.push_back(b ^ 0x20);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

ModemSim::~ModemSim() { stop(); }

// Failure returns -1 at whichever step it happens and leaves what was opened in the members;
// stop() or the destructor releases it.
int ModemSim::start(const std::string& devicePath) {
    mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return -1;
    const char* slaveName = ptsname(mMaster);
    if (!slaveName) return -1;
    std::string slave = slaveName;
    // Holding the slave open keeps the pty usable between the daemon's opens.
    mSlave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mSlave < 0) return -1;
    termios t;
    tcgetattr(mSlave, &t);
    // Raw mode keeps the terminal layer from echoing input, translating line ends or acting on
    // control characters, any of which would alter binary frames.
    cfmakeraw(&t);
    tcsetattr(mSlave, TCSANOW, &t);
    unlink(devicePath.c_str());
    if (symlink(slave.c_str(), devicePath.c_str()) != 0) return -1;
    mLink = devicePath;
    if (pipe2(mStopPipe, O_CLOEXEC) != 0) return -1;
    mThread = std::thread([this] { run(); });
    return 0;
}

// The descriptors are released even when no thread was started, which cleans up after a failed
// start. Setting them to -1 and clearing the link makes a second call harmless.
void ModemSim::stop() {
    if (mThread.joinable()) {
        char c = 1;
        ssize_t w = write(mStopPipe[1], &c, 1);
        (void)w;
        mThread.join();
    }
    for (int* fd : {&mMaster, &mSlave, &mStopPipe[0], &mStopPipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!mLink.empty()) unlink(mLink.c_str());
    mLink.clear();
}

void ModemSim::setNv(uint16_t item, const NvItem& answer) {
    std::lock_guard<std::mutex> g(mLock);
    mNv[item] = answer;
}

int ModemSim::nvReads(uint16_t item) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mNvReads.find(item);
    return it == mNvReads.end() ? 0 : it->second;
}

bool ModemSim::addScriptLine(const std::string& line) {
    uint16_t item;
    NvItem nv;
    // The nv form is tried first, then the two fixed prefixes, and what remains must be an answer
    // for the queue. The first three change standing settings and are not used up.
    if (parseNvLine(line, &item, &nv)) {
        setNv(item, nv);
        return true;
    }
    if (line.compare(0, 11, "yeb status=") == 0) {
        setYebStatus(static_cast<int>(strtol(line.c_str() + 11, nullptr, 0)));
        return true;
    }
    if (line.compare(0, 16, "datablock error=") == 0) {
        setDatablockError(static_cast<uint8_t>(strtoul(line.c_str() + 16, nullptr, 0)));
        return true;
    }
    ModemAnswer a;
    if (!parseModemAnswer(line, &a)) return false;
    push(a);
    return true;
}

void ModemSim::setDatablockError(uint8_t err) {
    std::lock_guard<std::mutex> g(mLock);
    mDbError = err;
}

std::vector<std::vector<uint8_t>> ModemSim::datablockRecords() {
    std::lock_guard<std::mutex> g(mLock);
    return mDbRecords;
}

// The caller must hold mLock. False means the command is not a datablock chunk and a is untouched.
bool ModemSim::datablockAnswer(const std::vector<uint8_t>& cmd, ModemAnswer* a) {
    if (cmd.size() < 7 || cmd[0] != 0x4B || cmd[1] != 0x00 || cmd[2] != 0x15 || cmd[3] != 0x00) return false;
    // The length is low byte first and must equal what follows the seven-byte head: in 4B 00 15 00
    // 01 03 00 plus three bytes, n is 3 and size is 10, so it matches.
    size_t n = static_cast<size_t>(cmd[5] | cmd[6] << 8);
    uint8_t status = mDbError;
    if (n != cmd.size() - 7) {
        status = 2;  // the length field does not match the bytes sent
    } else if (n == 0 && cmd[4] == 0 && mDbCurrent.empty()) {
        status = mDbRecords.empty() ? 1 : 0;
    } else if (status == 0) {
        mDbCurrent.insert(mDbCurrent.end(), cmd.begin() + 7, cmd.end());
        // A zero more byte ends the record; otherwise the bytes wait in mDbCurrent for the next
        // chunk.
        if (cmd[4] == 0) {
            mDbRecords.push_back(mDbCurrent);
            appendLog(mLogFile, "datablock record len=" + std::to_string(mDbCurrent.size()) +
                                    " data=" + toHex(mDbCurrent.data(), mDbCurrent.size()));
            mDbCurrent.clear();
        }
    } else {
        // A scripted error drops the partial record, so the sender has to begin again from its
        // first chunk. A length mismatch leaves the partial record in place.
        mDbCurrent.clear();
    }
    a->kind = ModemAnswer::FRAME;
    a->bytes = {0x4B, 0x00, 0x15, 0x00, status};
    return true;
}

void ModemSim::push(const ModemAnswer& a) {
    std::lock_guard<std::mutex> g(mLock);
    mScript.push_back(a);
}

std::vector<std::vector<uint8_t>> ModemSim::commands() {
    std::lock_guard<std::mutex> g(mLock);
    return mCommands;
}

int ModemSim::badFcs() {
    std::lock_guard<std::mutex> g(mLock);
    return mBadFcs;
}

// Commands are counted from construction, including those with a bad FCS, and are recorded before
// their answer is written.
bool ModemSim::waitCommands(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mCommands.size() >= n; });
}

void ModemSim::run() {
    // Both outlive a single read, so a frame, or an escape and the byte after it, may be split
    // across reads.
    std::vector<uint8_t> pending;
    bool escape = false;
    for (;;) {
        pollfd fds[2] = {{mMaster, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        uint8_t buf[2048];
        ssize_t r = read(mMaster, buf, sizeof buf);
        if (r <= 0) continue;
        for (ssize_t i = 0; i < r; ++i) {
            uint8_t b = buf[i];
            if (b == 0x7E) {
                std::vector<uint8_t> cmd = pending;
                pending.clear();
                escape = false;
                bool fcsOk = false;
                // A frame too short to hold an FCS is recorded as it came and counted as bad.
                if (cmd.size() >= 2) {
                    // The FCS is the last two bytes, low byte first; it is cut off so that the
                    // check and the record see the command alone.
                    uint16_t got = static_cast<uint16_t>(cmd[cmd.size() - 2] | cmd[cmd.size() - 1] << 8);
                    cmd.resize(cmd.size() - 2);
                    fcsOk = got == fcs16(cmd.data(), cmd.size());
                }
                ModemAnswer a;
                bool scripted = false;
                {
                    std::lock_guard<std::mutex> g(mLock);
                    mCommands.push_back(cmd);
                    // A bad FCS is only counted and logged; the command is still answered like any
                    // other.
                    if (!fcsOk) ++mBadFcs;
                    uint16_t item = cmd.size() >= 3 ? static_cast<uint16_t>(cmd[1] | cmd[2] << 8) : 0;
                    auto nv = cmd.size() >= 3 && cmd[0] == 0x26 ? mNv.find(item) : mNv.end();
                    // A write is one command byte, two item bytes and 128 data bytes, 131 in all.
                    // The reply repeats them and adds a two-byte status, left at 0.
                    if (cmd.size() == 131 && cmd[0] == 0x27) {
                        // NV write: the item lands in the store the reads answer from.
                        NvItem stored;
                        stored.data.assign(cmd.begin() + 3, cmd.end());
                        mNv[item] = stored;
                        a.kind = ModemAnswer::FRAME;
                        a.bytes.assign(133, 0);
                        std::copy(cmd.begin(), cmd.end(), a.bytes.begin());
                        scripted = true;
                    } else if (mYebStatus >= 0 && cmd.size() == 11 && cmd[0] == 0x4B && cmd[1] == 0x0B &&
                               cmd[3] == 0x80 && cmd[4] == 0x40 && cmd[5] == 0x80) {
                        a.kind = ModemAnswer::FRAME;
                        a.bytes = cmd;
                        // The answer is the command itself with only this byte changed; the length
                        // test of 11 guarantees that it exists.
                        a.bytes[7] = static_cast<uint8_t>(mYebStatus);
                        scripted = true;
                    } else if (nv != mNv.end()) {
                        ++mNvReads[item];
                        a.kind = ModemAnswer::FRAME;
                        a.bytes.assign(133, 0);
                        a.bytes[0] = 0x26;
                        a.bytes[1] = cmd[1];
                        a.bytes[2] = cmd[2];
                        // Data starts at byte 3 and the status sits at 131, so at most 128 bytes
                        // fit. Shorter data keeps the zeros from the assign: two bytes fill 3 and
                        // 4, and 5 to 130 stay 0.
                        std::copy(nv->second.data.begin(), nv->second.data.end(), a.bytes.begin() + 3);
                        a.bytes[131] = static_cast<uint8_t>(nv->second.status);
                        a.bytes[132] = static_cast<uint8_t>(nv->second.status >> 8);
                        scripted = true;
                    } else if (datablockAnswer(cmd, &a)) {
                        scripted = true;
                    } else if (!mScript.empty()) {
                        a = mScript.front();
                        mScript.pop_front();
                        scripted = true;
                    } else if (cmd.size() >= 3 && cmd[0] == 0x26) {
                        // An item never programmed: the NV read's status 5, no data.
                        a.kind = ModemAnswer::FRAME;
                        a.bytes.assign(133, 0);
                        a.bytes[0] = 0x26;
                        a.bytes[1] = cmd[1];
                        a.bytes[2] = cmd[2];
                        a.bytes[131] = 5;
                        scripted = true;
                    }
                }
                appendLog(mLogFile, std::string("recv cmd=") + toHex(cmd.data(), cmd.size()) +
                                        (fcsOk ? " fcs=ok" : " fcs=bad"));
                mCond.notify_all();
                // scripted stays false only when no branch filled a, and then the command is
                // echoed with a fresh FCS, even if its own was bad.
                if (!scripted) {
                    a.kind = ModemAnswer::FRAME;
                    a.bytes = cmd;
                }
                std::vector<uint8_t> out;
                if (a.kind == ModemAnswer::FRAME) out = frameOf(a.bytes);
                if (a.kind == ModemAnswer::RAW) out = a.bytes;
                // A silent answer leaves out empty, so nothing is written.
                if (!out.empty()) {
                    ssize_t w = write(mMaster, out.data(), out.size());
                    (void)w;
                }
            } else if (escape) {
                // Undoes the sender's escape: 7D 5E puts 0x7E into the data without ending the
                // frame.
                pending.push_back(b ^ 0x20);
                escape = false;
            } else if (b == 0x7D) {
                escape = true;
            } else {
                pending.push_back(b);
            }
        }
    }
}

}  // namespace rukdsim
