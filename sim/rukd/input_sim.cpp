/*
 * Simulates an evdev node in memory and drives it from a text file of operator commands. Reported
 * values pass a capability and state filter and collect in one pending packet, until SYN_REPORT
 * stamps them and copies them to the queue of every open client. Clients read from their queues,
 * while their writes are recorded, shown to an observer and reported like the device's own events.
 * One mutex guards the device's state, and callbacks run outside it so that they can call back
 * into the device. InputControl reads the lines added to its file and turns them into reports on
 * the named device.
 */
#include "input_sim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rukdsim {

namespace {

// Highest code of a type, or -1 for an unknown one. 0x100 lies above EV_MAX, so as a map key for
// the set of supported types it cannot collide with a real type.
int typeMax(int type) {
    switch (type) {
        case 0x100: return EV_MAX;  // the type bits themselves
        case EV_SYN: return SYN_MAX;
        case EV_KEY: return KEY_MAX;
        case EV_REL: return REL_MAX;
        case EV_ABS: return ABS_MAX;
        case EV_MSC: return MSC_MAX;
        case EV_SW: return SW_MAX;
        case EV_LED: return LED_MAX;
        case EV_SND: return SND_MAX;
        case EV_REP: return REP_MAX;
        case EV_FF: return FF_MAX;
        case EV_PWR: return 0;
        case EV_FF_STATUS: return FF_STATUS_MAX;
        default: return -1;
    }
}

// Bytes of a bit array as the kernel keeps it: whole longs.
size_t bitBytes(int max) { return ((static_cast<size_t>(max) + 1 + 63) / 64) * 8; }

// Code 116 is byte 14, bit 4. Codes outside the array read as clear, and setBit ignores them.
bool testBit(const std::vector<uint8_t>& bits, int n) {
    return n >= 0 && static_cast<size_t>(n / 8) < bits.size() && (bits[n / 8] >> (n % 8)) & 1;
}
void setBit(std::vector<uint8_t>& bits, int n, bool on) {
    if (n < 0 || static_cast<size_t>(n / 8) >= bits.size()) return;
    if (on) bits[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    else bits[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8)));
}

// Returns the number of bytes copied, as evdev does for its variable-length requests. A short
// buffer gets a truncated copy, so a cut name has no terminator.
int copyOut(void* arg, size_t len, const void* src, size_t n) {
    size_t k = std::min(len, n);
    memcpy(arg, src, k);
    return static_cast<int>(k);
}

}  // namespace

EvdevSim::EvdevSim(std::string name) : mName(std::move(name)) {
    // The type bits must have their full size before addCapability runs, since setBit drops bits
    // beyond the array.
    mBits[0x100] = std::vector<uint8_t>(bitBytes(EV_MAX), 0);
    mKeyState.assign(bitBytes(KEY_MAX), 0);
    mSwState.assign(bitBytes(SW_MAX), 0);
    addCapability(EV_SYN, {SYN_REPORT, SYN_CONFIG, SYN_MT_REPORT, SYN_DROPPED});
}

void EvdevSim::addCapability(int type, const std::vector<int>& codes) {
    int max = typeMax(type);
    // typeMax accepts 0x100, so the second test keeps callers from treating the type set as an
    // ordinary type.
    if (max < 0 || type > EV_MAX) return;
    std::lock_guard<std::mutex> g(mLock);
    setBit(mBits[0x100], type, true);
    auto& bits = mBits[type];
    // Allocated on first use only; later calls for the same type add codes to those already set.
    if (bits.empty()) bits.assign(bitBytes(max), 0);
    if (codes.empty()) {
        for (int c = 0; c <= max; ++c) setBit(bits, c, true);
    } else {
        for (int c : codes) {
            if (c >= 0 && c <= max) setBit(bits, c, true);
        }
    }
}

bool EvdevSim::hasCode(int type, int code) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mBits.find(type);
    return testBit(mBits[0x100], type) && it != mBits.end() && testBit(it->second, code);
}

// The input core's filter: unsupported types and codes, and keys or switches already in the
// reported state, never reach a handler.
bool EvdevSim::acceptLocked(int type, int code, int value) {
    // The caller holds mLock. Accepting a key or switch also updates its stored state, so this
    // must run once per event.
    if (type < 0 || type > EV_MAX || !testBit(mBits[0x100], type)) return false;
    auto it = mBits.find(type);
    if (it == mBits.end() || !testBit(it->second, code)) return false;
    if (type == EV_KEY) {
        bool down = testBit(mKeyState, code);
        // Value 2 is autorepeat: it passes only while the key is down and does not change the
        // state.
        if (value == 2) return down;
        // Pressing a held key or releasing a free one is dropped; any nonzero value other than 2
        // counts as down.
        if (down == (value != 0)) return false;
        setBit(mKeyState, code, value != 0);
    } else if (type == EV_SW) {
        bool on = testBit(mSwState, code);
        if (on == (value != 0)) return false;
        setBit(mSwState, code, value != 0);
    }
    return true;
}

// Called with mLock held. At most one byte is ever in the socket: it is added when the queue
// becomes non-empty and taken out once the queue is empty.
void EvdevSim::markReadable(int fd, Client& c) {
    // One byte waits on the caller's end while its queue holds events, so poll() works.
    char b;
    bool marked = recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
    if (!c.queue.empty() && !marked) {
        // MSG_NOSIGNAL avoids a SIGPIPE should the caller's end already be closed.
        ssize_t w = ::send(c.deviceEnd, "E", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)w;
    } else if (c.queue.empty() && marked) {
        ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
        (void)r;
    }
}

bool EvdevSim::report(int type, int code, int value) {
    std::lock_guard<std::mutex> g(mLock);
    if (type == EV_SYN && code == SYN_REPORT) {
        // If the filter dropped every value of a packet, there is nothing to close and clients see
        // no lone SYN_REPORT.
        if (mPending.empty()) return false;
        struct input_event syn {};
        syn.type = EV_SYN;
        syn.code = SYN_REPORT;
        mPending.push_back(syn);
        struct timeval now;
        gettimeofday(&now, nullptr);
        // The whole packet, its SYN_REPORT included, carries the time at which it was closed.
        for (auto& ev : mPending) {
            ev.input_event_sec = now.tv_sec;
            ev.input_event_usec = now.tv_usec;
        }
        // Each client gets its own copy. With no client open the packet is discarded, though key
        // and switch states keep their changes.
        for (auto& c : mClients) {
            c.second.queue.insert(c.second.queue.end(), mPending.begin(), mPending.end());
            markReadable(c.first, c.second);
        }
        mPending.clear();
        mCond.notify_all();
        return true;
    }
    // Values wait in mPending until a SYN_REPORT, but the stored key state changes here, so
    // EVIOCGKEY can show a press before its packet is delivered.
    if (!acceptLocked(type, code, value)) return false;
    struct input_event ev {};
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    mPending.push_back(ev);
    return true;
}

void EvdevSim::key(int code, int value) {
    report(EV_KEY, code, value);
    // This closes whatever is pending, including values left by earlier report() calls, even if
    // the key itself was dropped.
    report(EV_SYN, SYN_REPORT, 0);
}

std::vector<struct input_event> EvdevSim::written() {
    std::lock_guard<std::mutex> g(mLock);
    return mWritten;
}

bool EvdevSim::waitWritten(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    // n counts all events recorded since the device was created, not since this call. False means
    // the time ran out first.
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mWritten.size() >= n; });
}

void EvdevSim::setWriteObserver(std::function<void(const struct input_event&)> f) {
    std::lock_guard<std::mutex> g(mLock);
    mObserver = std::move(f);
}

void EvdevSim::setBeforeAccess(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mLock);
    mBeforeAccess = std::move(f);
}

void EvdevSim::beforeAccess() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> g(mLock);
        // The callback is copied under the lock and run without it: one that calls report() would
        // otherwise deadlock on mLock.
        f = mBeforeAccess;
    }
    if (f) f();
}

int EvdevSim::openCount() {
    std::lock_guard<std::mutex> g(mLock);
    return mOpens;
}

size_t EvdevSim::queued() {
    std::lock_guard<std::mutex> g(mLock);
    size_t n = 0;
    // Sums events rather than clients: a key press delivered to two clients gives 4, as each holds
    // the key and its SYN_REPORT.
    for (auto& c : mClients) n += c.second.queue.size();
    return n;
}

int EvdevSim::open(int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_ACCMODE) != O_RDWR && (flags & O_ACCMODE) != O_WRONLY)
        return -EINVAL;
    int sv[2];
    // A socket pair gives the caller a real descriptor that poll() works on. Events themselves
    // travel through the queue, not the socket. Failures here are returned as negative errno
    // values, while read, write and ioctl set errno.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    std::lock_guard<std::mutex> g(mLock);
    Client c;
    c.deviceEnd = sv[1];
    // The socket itself is not made non-blocking; read() consults this flag instead.
    c.nonBlocking = flags & O_NONBLOCK;
    mClients[sv[0]] = std::move(c);
    ++mOpens;
    return sv[0];
}

void EvdevSim::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mClients.find(fd);
    if (it == mClients.end()) return;
    ::close(it->second.deviceEnd);
    mClients.erase(it);
    --mOpens;
    // Wakes a read() blocked on this fd, which then finds its client gone and fails with ENODEV.
    mCond.notify_all();
}

ssize_t EvdevSim::read(int fd, void* buf, size_t n) {
    if (n < sizeof(struct input_event)) {
        errno = EINVAL;
        return -1;
    }
    // Must come before mLock is taken, and before the queue is checked, so that events the
    // callback reports are seen by this read.
    beforeAccess();
    std::unique_lock<std::mutex> g(mLock);
    auto it = mClients.find(fd);
    if (it == mClients.end()) {
        errno = EBADF;
        return -1;
    }
    if (it->second.queue.empty()) {
        if (it->second.nonBlocking) {
            errno = EAGAIN;
            return -1;
        }
        // The wait releases mLock, so closed() may erase the entry meanwhile; the iterator is
        // looked up afresh on each wake-up.
        mCond.wait(g, [&] {
            it = mClients.find(fd);
            return it == mClients.end() || !it->second.queue.empty();
        });
        if (it == mClients.end()) {
            errno = ENODEV;
            return -1;
        }
    }
    Client& c = it->second;
    // Only whole events are returned: with 24-byte events, a 100-byte buffer takes at most 4. The
    // rest stay queued for the next read.
    size_t k = std::min(n / sizeof(struct input_event), c.queue.size());
    auto* out = static_cast<struct input_event*>(buf);
    for (size_t i = 0; i < k; ++i) {
        out[i] = c.queue.front();
        c.queue.pop_front();
    }
    // Removes the readiness byte if the queue was drained and leaves it if events remain.
    markReadable(fd, c);
    return static_cast<ssize_t>(k * sizeof(struct input_event));
}

ssize_t EvdevSim::write(int fd, const void* buf, size_t n) {
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mClients.find(fd) == mClients.end()) {
            errno = EBADF;
            return -1;
        }
    }
    // Checked before the loop, so a malformed write records and injects nothing.
    if (n % sizeof(struct input_event) != 0) {
        errno = EINVAL;
        return -1;
    }
    const auto* evs = static_cast<const struct input_event*>(buf);
    for (size_t i = 0; i < n / sizeof(struct input_event); ++i) {
        std::function<void(const struct input_event&)> observer;
        {
            std::lock_guard<std::mutex> g(mLock);
            mWritten.push_back(evs[i]);
            // Copied under the lock and called outside it, so the observer may use the device. It
            // runs after the event is recorded but before it is reported to clients.
            observer = mObserver;
            mCond.notify_all();
        }
        if (observer) observer(evs[i]);
        // The result is ignored: a filtered event still counts as written. The writing client also
        // receives its own events once a SYN_REPORT closes the packet.
        report(evs[i].type, evs[i].code, evs[i].value);
    }
    return static_cast<ssize_t>(n);
}

// The fd is ignored because these answers describe the device, not one client.
int EvdevSim::ioctl(int, unsigned long request, void* arg) {
    if (_IOC_TYPE(request) != 'E') {
        errno = ENOTTY;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    beforeAccess();
    std::lock_guard<std::mutex> g(mLock);
    size_t len = _IOC_SIZE(request);
    unsigned nr = _IOC_NR(request);
    if (request == EVIOCGVERSION) {
        int v = EV_VERSION;
        memcpy(arg, &v, sizeof v);
        return 0;
    }
    if (request == EVIOCGID) {
        struct input_id id {};
        id.bustype = BUS_HOST;
        id.version = 1;
        memcpy(arg, &id, sizeof id);
        return 0;
    }
    // The caller's buffer size is encoded in the request, so variable-length requests are matched
    // by direction and number rather than by the whole value.
    if (_IOC_DIR(request) == _IOC_READ && nr == _IOC_NR(EVIOCGNAME(0))) {
        return copyOut(arg, len, mName.c_str(), mName.size() + 1);
    }
    if (_IOC_DIR(request) == _IOC_READ && nr == _IOC_NR(EVIOCGKEY(0))) {
        return copyOut(arg, len, mKeyState.data(), mKeyState.size());
    }
    if (_IOC_DIR(request) == _IOC_READ && nr == _IOC_NR(EVIOCGSW(0))) {
        return copyOut(arg, len, mSwState.data(), mSwState.size());
    }
    if (_IOC_DIR(request) == _IOC_READ && nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(0, 0)) + EV_CNT) {
        int type = static_cast<int>(nr - _IOC_NR(EVIOCGBIT(0, 0)));
        // Type 0 asks for the supported types, stored under 0x100. Other types map directly:
        // EVIOCGBIT(EV_KEY, ...) has the base number plus 1 and reads mBits[1].
        int key = type == 0 ? 0x100 : type;
        int max = typeMax(key);
        if (max < 0) {
            errno = EINVAL;
            return -1;
        }
        auto it = mBits.find(key);
        // A known type the device lacks reads as all zeros; only a type without a known maximum is
        // an error.
        std::vector<uint8_t> bits = it != mBits.end() ? it->second : std::vector<uint8_t>(bitBytes(max), 0);
        return copyOut(arg, len, bits.data(), bits.size());
    }
    errno = EINVAL;
    return -1;
}

static bool parseNum(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes "116" and "0x74" alike, and reads a leading zero as octal, so "010" is 8.
    // Trailing characters or overflow fail and leave *out alone.
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

bool applyInputControl(EvdevSim& dev, const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b, c, extra;
    in >> verb >> a >> b >> c >> extra;
    long x = 0, y = 0, z = 0;
    // Missing words stay empty and fail parseNum, while a surplus word makes b non-empty. "press
    // 0x74" becomes key(116, 1).
    if ((verb == "press" || verb == "release") && parseNum(a, &x) && b.empty()) {
        dev.key(static_cast<int>(x), verb == "press" ? 1 : 0);
        return true;
    }
    if (verb == "event" && parseNum(a, &x) && parseNum(b, &y) && parseNum(c, &z) && extra.empty()) {
        // True only says that the line parsed; the device may still drop the event.
        dev.report(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        return true;
    }
    return false;
}

InputControl::InputControl(std::string path, std::map<std::string, std::shared_ptr<EvdevSim>> devices)
    : mPath(std::move(path)), mDevices(std::move(devices)) {}

void InputControl::pump() {
    // Held while lines are applied, so concurrent callers neither repeat nor reorder them. The
    // device's lock is taken inside this one, so pump() must not be called with a device lock
    // held.
    std::lock_guard<std::mutex> g(mLock);
    FILE* f = fopen(mPath.c_str(), "rbe");
    if (!f) return;  // not written yet
    if (fseeko(f, static_cast<off_t>(mDone), SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
        // The offset covers every byte read, including an unfinished last line, which waits in
        // mPartial. After "event2 press 0x74\nevent2 rel", the press is applied and "event2 rel"
        // is completed by a later call.
        mDone += static_cast<long long>(n);
        mPartial.append(buf, n);
    }
    fclose(f);
    for (size_t nl; (nl = mPartial.find('\n')) != std::string::npos;) {
        std::string line = mPartial.substr(0, nl);
        mPartial.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find(' ');
        // A line without a space names no action and is treated like an unknown device: it is
        // reported on stderr and not retried.
        auto it = sp == std::string::npos ? mDevices.end() : mDevices.find(line.substr(0, sp));
        if (it == mDevices.end() || !applyInputControl(*it->second, line.substr(sp + 1)))
            fprintf(stderr, "rukd-sim: bad input control line: %s\n", line.c_str());
    }
}

std::string describeEvent(const struct input_event& ev) {
    // Indexed by event type, so the order must follow EV_SYN = 0 to EV_SW = 5. Higher types are
    // printed as numbers.
    static const char* kTypes[] = {"EV_SYN", "EV_KEY", "EV_REL", "EV_ABS", "EV_MSC", "EV_SW"};
    char buf[96];
    if (ev.type < sizeof kTypes / sizeof kTypes[0])
        snprintf(buf, sizeof buf, "%s 0x%x %d", kTypes[ev.type], ev.code, ev.value);
    else
        snprintf(buf, sizeof buf, "type 0x%x 0x%x %d", ev.type, ev.code, ev.value);
    return buf;
}

}  // namespace rukdsim
