/*
 * Simulates i2c buses behind the read, write and ioctl calls of i2c-dev. The address set on a
 * descriptor picks a chip; the transfer first meets injected faults, then the chip, is logged and
 * takes the time the bus clock calls for, all under the bus's lock. DeviceSet builds buses and
 * chips from text lines, so apply or load come before registerAll or serve, which publish the
 * devices through devio; serve can also open a control socket. stop undoes both. Where both locks
 * are needed, DeviceSet's is taken before the bus's.
 */
#include <sim/i2c_sim.h>
#include <sim/sensor_chips.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace i2csim {

namespace {

constexpr size_t kMaxTransfer = 8192;  // i2c-dev's bound on one read(), write() or message

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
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

// Two digits make a byte, so "0c01" gives 0x0c and 0x01. An odd length fails; an empty string
// succeeds with no bytes.
bool parseHex(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char* end;
        unsigned long v = strtoul(b, &end, 16);
        // strtoul would accept a leading blank or sign, so the first character is checked by
        // itself; a bad second one shows up in *end.
        if (*end || !isxdigit(static_cast<unsigned char>(b[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Base 0 lets the prefix choose: "90", "0x5a" and "0132" all give 90. The whole string must be the
// number, overflow fails through errno, and out is written only on success.
bool parseNum(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end || errno) return false;
    *out = v;
    return true;
}

// The errors a fault line can name, and the names describe prints. The message in apply that lists
// them is separate text and has to be kept in step.
const struct {
    const char* name;
    int err;
} kErrnos[] = {{"EIO", EIO}, {"ENXIO", ENXIO}, {"EREMOTEIO", EREMOTEIO}, {"ETIMEDOUT", ETIMEDOUT}};

const char* errName(int e) {
    for (auto& k : kErrnos)
        if (k.err == e) return k.name;
    return nullptr;
}

}  // namespace

// Stops at the first failure and returns the chip's negative errno. What a chip keeps between
// calls links the messages: on a RegisterMap with a one-byte pointer, writing 0x10 and then
// reading two bytes returns registers 0x10 and 0x11.
int Chip::transfer(Msg* msgs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int r = (msgs[i].flags & I2C_M_RD) ? read(msgs[i].buf, msgs[i].len) : write(msgs[i].buf, msgs[i].len);
        if (r < 0) return r;
    }
    return 0;
}

// A pointer width other than 2 counts as 1. Size 0 selects all the pointer can address, so mRegs
// is not empty and the modulo by its size is defined.
RegisterMap::RegisterMap(int pointerBytes, size_t size)
    : mPointerBytes(pointerBytes == 2 ? 2 : 1), mRegs(size ? size : (pointerBytes == 2 ? 65536 : 256), 0) {}

bool RegisterMap::readOnly(uint32_t reg) const {
    for (auto& r : mReadOnly)
        if (reg >= r.first && reg <= r.second) return true;
    return false;
}

// Starts where the last transfer left the pointer. Past the last register it wraps: with 256
// registers 0xFF is followed by 0x00. Without auto-increment all n bytes come from one register.
int RegisterMap::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    for (size_t i = 0; i < n; ++i) {
        buf[i] = mRegs[mPointer];
        if (mAutoIncrement) mPointer = static_cast<uint32_t>((mPointer + 1) % mRegs.size());
    }
    return 0;
}

int RegisterMap::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (n < static_cast<size_t>(mPointerBytes)) return 0;  // too short to set the pointer: nothing changes
    // The high byte comes first: 0x12 0x34 sets 0x1234. In a map of 4096 registers that wraps to
    // 0x234.
    uint32_t p = mPointerBytes == 2 ? (static_cast<uint32_t>(data[0]) << 8 | data[1]) : data[0];
    mPointer = static_cast<uint32_t>(p % mRegs.size());
    for (size_t i = static_cast<size_t>(mPointerBytes); i < n; ++i) {
        // Data for a read-only register is dropped without an error, and the pointer still moves
        // on, so the bytes after it land in their own registers.
        if (!readOnly(mPointer)) mRegs[mPointer] = data[i];
        if (mAutoIncrement) mPointer = static_cast<uint32_t>((mPointer + 1) % mRegs.size());
    }
    return 0;
}

// Access from the simulator's side: it ignores the read-only ranges and leaves the pointer alone,
// so it does not disturb a client between its pointer write and its read.
void RegisterMap::set(uint32_t reg, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    for (size_t i = 0; i < bytes.size(); ++i) mRegs[(reg + i) % mRegs.size()] = bytes[i];
}

std::vector<uint8_t> RegisterMap::get(uint32_t reg, size_t n) const {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = mRegs[(reg + i) % mRegs.size()];
    return out;
}

void RegisterMap::addReadOnly(uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> g(mLock);
    mReadOnly.emplace_back(first, last);
}

void RegisterMap::setAutoIncrement(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mAutoIncrement = on;
}

uint32_t RegisterMap::pointer() const {
    std::lock_guard<std::mutex> g(mLock);
    return mPointer;
}

// A two-byte write to 0x5a on bus 1 at 12000000345 ns gives "12.000000345 i2c-1 0x5a write len=2
// data=0c01". An error adds " err=" with its name from kErrnos, or its number.
std::string describe(const LogEntry& e) {
    char head[128];
    snprintf(head, sizeof head, "%llu.%09llu i2c-%d 0x%02x %s%s len=%zu data=",
             static_cast<unsigned long long>(e.ns / 1000000000ull),
             static_cast<unsigned long long>(e.ns % 1000000000ull), e.bus, e.addr, e.combined ? "rdwr-" : "",
             e.read ? "read" : "write", e.data.size());
    std::string s = head + hex(e.data.data(), e.data.size());
    if (e.err) {
        const char* n = errName(e.err);
        s += std::string(" err=") + (n ? n : std::to_string(e.err));
    }
    return s;
}

void Bus::attach(uint16_t addr, std::shared_ptr<Chip> chip) {
    std::lock_guard<std::mutex> g(mLock);
    mChips[addr] = std::move(chip);
}

void Bus::detach(uint16_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    mChips.erase(addr);
}

std::shared_ptr<Chip> Bus::chip(uint16_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mChips.find(addr);
    return it == mChips.end() ? nullptr : it->second;
}

// Makes I2C_SLAVE answer EBUSY for the address, as for a device bound to a kernel driver;
// I2C_SLAVE_FORCE and I2C_RDWR still reach the chip.
void Bus::claim(uint16_t addr, const std::string& driver) {
    std::lock_guard<std::mutex> g(mLock);
    mClaimed[addr] = driver;
}

// Each direction has its own count, so a fault on both with count 2 fails two reads and two
// writes. A negative count does not run out, and err 0 stores count 0, which clears the fault.
void Bus::setFault(uint16_t addr, Dir dir, int err, int count) {
    std::lock_guard<std::mutex> g(mLock);
    for (bool rd : {true, false}) {
        if (!(dir & (rd ? READ : WRITE))) continue;
        Fault& f = mFaults[{addr, rd}];
        f.err = err;
        f.count = err ? count : 0;
    }
}

std::vector<LogEntry> Bus::log() {
    std::lock_guard<std::mutex> g(mLock);
    return mLog;
}

void Bus::clearLog() {
    std::lock_guard<std::mutex> g(mLock);
    mLog.clear();
}

void Bus::setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mLogFile = path;
}

void Bus::setClock(long hz) {
    std::lock_guard<std::mutex> g(mLock);
    mClock = hz > 0 ? hz : 0;
}

// Callers hold mLock, so other transfers on the bus wait, as on real wires. A two-byte write takes
// 9 * (2 + 1) + 1 + 1 = 29 bit times, or 72500 ns at 400000 Hz. Clock 0 means no delay.
void Bus::busTime(size_t bytes, size_t messages) {
    if (!mClock) return;
    // 9 bit times per byte and per address byte, one for each start and the stop.
    uint64_t bits = 9 * (bytes + messages) + messages + 1;
    uint64_t ns = bits * 1000000000ull / static_cast<uint64_t>(mClock);
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Call with mLock held. With count 2 two calls return the error and the third returns 0.
int Bus::takeFault(uint16_t addr, bool read) {
    auto it = mFaults.find({addr, read});
    if (it == mFaults.end() || it->second.count == 0) return 0;
    if (it->second.count > 0) --it->second.count;
    return it->second.err;
}

void Bus::record(uint16_t addr, bool read, bool combined, const uint8_t* p, size_t n, int err) {
    // A failed read is logged without data, since its buffer holds no valid answer; a failed write
    // keeps what was to be sent.
    LogEntry e{nowNs(), mNumber, addr, read, combined, std::vector<uint8_t>(p, p + (err && read ? 0 : n)), err};
    if (!mLogFile.empty()) {
        // Opened and closed for each entry, so the line is written out before the caller gets its
        // answer and several buses can append to one file.
        FILE* f = fopen(mLogFile.c_str(), "ae");
        if (f) {
            fprintf(f, "%s\n", describe(e).c_str());
            fclose(f);
        }
    }
    mLog.push_back(std::move(e));
}

int Bus::open(int flags) {
    int fd = SimDevice::open(flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(mLock);
        // Descriptor numbers are reused, so the address left by an earlier owner is reset.
        mAddr[fd] = 0;
    }
    return fd;
}

// The bus now owns deviceFd; closed() closes it when the caller's end goes away.
void Bus::onOpened(int callerFd, int deviceFd) {
    std::lock_guard<std::mutex> g(mLock);
    mDeviceEnds[callerFd] = deviceFd;
}

void Bus::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    mAddr.erase(fd);
    auto it = mDeviceEnds.find(fd);
    if (it != mDeviceEnds.end()) {
        ::close(it->second);
        mDeviceEnds.erase(it);
    }
}

ssize_t Bus::read(int fd, void* buf, size_t n) {
    if (n > kMaxTransfer) n = kMaxTransfer;
    std::lock_guard<std::mutex> g(mLock);
    uint16_t addr = mAddr[fd];
    auto it = mChips.find(addr);
    // Without a chip the answer is ENXIO and takeFault does not run, so no fault count is used up.
    int err = it == mChips.end() ? ENXIO : takeFault(addr, true);
    if (!err) {
        int r = it->second->read(static_cast<uint8_t*>(buf), n);
        err = r < 0 ? -r : 0;
    }
    record(addr, true, false, static_cast<uint8_t*>(buf), n, err);
    // A failed transfer is timed as the address byte alone, 11 bit times.
    busTime(err ? 0 : n, 1);
    if (err) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

ssize_t Bus::write(int fd, const void* buf, size_t n) {
    if (n > kMaxTransfer) n = kMaxTransfer;
    std::lock_guard<std::mutex> g(mLock);
    uint16_t addr = mAddr[fd];
    auto it = mChips.find(addr);
    int err = it == mChips.end() ? ENXIO : takeFault(addr, false);
    if (!err) {
        int r = it->second->write(static_cast<const uint8_t*>(buf), n);
        err = r < 0 ? -r : 0;
    }
    record(addr, false, false, static_cast<const uint8_t*>(buf), n, err);
    busTime(err ? 0 : n, 1);
    if (err) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// Runs of messages to one address go to that chip as one transfer; the first failing run ends
// the whole transfer, as a NAK does.
int Bus::transferLocked(Msg* msgs, size_t n) {
    size_t i = 0;
    while (i < n) {
        // For addresses 0x5a, 0x5a, 0x20 the first run is messages 0 and 1, the second is message
        // 2; if the first run fails, 0x20 is not addressed.
        size_t j = i + 1;
        while (j < n && msgs[j].addr == msgs[i].addr) ++j;
        uint16_t addr = msgs[i].addr;
        auto it = mChips.find(addr);
        int err = 0;
        if (it == mChips.end()) {
            err = ENXIO;
        } else {
            // Faults are taken before the chip sees the run, so a faulted run changes nothing in
            // it. The loop stops at the first fault and leaves the counts for later messages
            // alone.
            for (size_t k = i; k < j && !err; ++k) err = takeFault(addr, msgs[k].flags & I2C_M_RD);
        }
        if (!err) {
            int r = it->second->transfer(msgs + i, j - i);
            err = r < 0 ? -r : 0;
        }
        // The messages of a run all get the run's error, whichever of them failed.
        for (size_t k = i; k < j; ++k) record(addr, msgs[k].flags & I2C_M_RD, true, msgs[k].buf, msgs[k].len, err);
        if (err) return err;
        i = j;
    }
    return 0;
}

int Bus::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> g(mLock);
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            unsigned long a = reinterpret_cast<unsigned long>(arg);
            if (a > 0x7f) {
                errno = EINVAL;
                return -1;
            }
            if (request == I2C_SLAVE && mClaimed.count(static_cast<uint16_t>(a))) {
                errno = EBUSY;
                return -1;
            }
            mAddr[fd] = static_cast<uint16_t>(a);
            return 0;
        }
        case I2C_FUNCS:
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C;
            return 0;
        // Ten-bit addressing can be switched off but not on, in line with the 0x7f limit above.
        case I2C_TENBIT:
            if (arg) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            return 0;
        case I2C_RDWR: {
            auto* rd = static_cast<i2c_rdwr_ioctl_data*>(arg);
            if (!rd || !rd->msgs || rd->nmsgs == 0 || rd->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
                errno = EINVAL;
                return -1;
            }
            std::vector<Msg> msgs(rd->nmsgs);
            for (uint32_t i = 0; i < rd->nmsgs; ++i) {
                const i2c_msg& m = rd->msgs[i];
                // All messages are checked before the first is sent, so a bad one leaves chips and
                // log untouched.
                if (m.len > kMaxTransfer || (m.len && !m.buf)) {
                    errno = EINVAL;
                    return -1;
                }
                msgs[i] = {m.addr, m.flags, m.len, m.buf};
            }
            int err = transferLocked(msgs.data(), msgs.size());
            size_t bytes = 0;
            for (const Msg& m : msgs) bytes += m.len;
            busTime(err ? 0 : bytes, msgs.size());
            if (err) {
                errno = err;
                return -1;
            }
            // As with i2c-dev, success returns the number of messages, not of bytes.
            return static_cast<int>(rd->nmsgs);
        }
        default:
            errno = ENOTTY;
            return -1;
    }
}

// The control thread must be joined here: destroying a std::thread that is still joinable ends the
// process.
DeviceSet::~DeviceSet() { stop(); }

std::shared_ptr<Bus> DeviceSet::bus(int n) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mBuses.find(n);
    return it == mBuses.end() ? nullptr : it->second;
}

std::shared_ptr<RegisterMap> DeviceSet::registers(int bus, uint16_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mMaps.find({bus, addr});
    return it == mMaps.end() ? nullptr : it->second;
}

// A blank or comment line succeeds; a failure puts the reason and the original line in err. bus()
// takes mLock, which is not recursive, so a branch must do its lookups before it takes the lock
// itself.
bool DeviceSet::apply(const std::string& lineIn, std::string* err) {
    std::string line = lineIn.substr(0, lineIn.find('#'));
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return true;
    auto fail = [&](const std::string& why) {
        *err = why + ": " + lineIn;
        return false;
    };
    long busNo = 0, addr = 0;
    auto busAndAddr = [&](std::shared_ptr<Bus>* b) {
        if (w.size() < 3 || !parseNum(w[1], &busNo) || !parseNum(w[2], &addr) || addr < 0 || addr > 0x7f)
            return false;
        *b = bus(static_cast<int>(busNo));
        return *b != nullptr;
    };
    if (w[0] == "i2c-bus") {
        long clock = 0;
        if (w.size() < 2 || w.size() > 3 || !parseNum(w[1], &busNo) || busNo < 0 || busNo > 255) return fail("bad bus");
        if (w.size() == 3 && (w[2].compare(0, 6, "clock=") != 0 || !parseNum(w[2].substr(6), &clock) || clock < 0))
            return fail("clock wants clock=HZ");
        std::lock_guard<std::mutex> g(mLock);
        // Repeating the line for a known bus keeps its chips and sets the clock anew; without
        // clock= that is 0, which turns the timing off.
        if (!mBuses.count(static_cast<int>(busNo))) {
            auto b = std::make_shared<Bus>(static_cast<int>(busNo));
            // The log command hands its path to the buses already there and this line to those
            // made later, so the two may come in either order.
            if (!mLogFile.empty()) b->setLogFile(mLogFile);
            mBuses[static_cast<int>(busNo)] = b;
        }
        mBuses[static_cast<int>(busNo)]->setClock(clock);
        return true;
    }
    if (w[0] == "hub" || w[0] == "sensor") {
        std::string why;
        return applySensor(w, &why) ? true : fail(why);
    }
    if (w[0] == "file" || w[0] == "dir" || w[0] == "program" || w[0] == "devtree" || w[0] == "stml0xx") {
        std::string why;
        return applyFile(w, &why) ? true : fail(why);
    }
    if (w[0] == "touch") {
        std::string why;
        bool chip = w.size() >= 4 && (w[3] == "atmel" || w[3] == "cyttsp3" || w[3] == "cyttsp4" || w[3] == "melfas" || w[3] == "lg");
        return (chip ? applyTouchChip(w, &why) : applyTouch(w, &why)) ? true : fail(why);
    }
    if (w[0] == "chip") {
        std::shared_ptr<Bus> b;
        if (!busAndAddr(&b)) return fail("unknown bus or bad address");
        if (w.size() < 4 || (w[3] != "regs8" && w[3] != "regs16")) return fail("chip kind must be regs8 or regs16");
        long size = 0;
        std::vector<std::pair<long, std::vector<uint8_t>>> inits;
        std::vector<std::pair<long, long>> ro;
        bool inc = true;
        std::string driver;
        for (size_t i = 4; i < w.size(); ++i) {
            const std::string& o = w[i];
            size_t eq = o.find('=');
            std::string k = o.substr(0, eq), v = eq == std::string::npos ? "" : o.substr(eq + 1);
            if (o == "noinc") {
                inc = false;
            } else if (k == "size") {
                if (!parseNum(v, &size) || size <= 0 || size > 65536) return fail("bad size");
            } else if (k == "init") {
                size_t c = v.find(':');
                long reg;
                std::vector<uint8_t> bytes;
                // REG is hexadecimal without a prefix: init=1e:0c01 puts 0x0c in register 0x1e and
                // 0x01 in 0x1f. The range check waits until the loop is done, because size may
                // come later in the line.
                if (c == std::string::npos || !parseNum("0x" + v.substr(0, c), &reg) ||
                    !parseHex(v.substr(c + 1), &bytes))
                    return fail("init wants REG:HEX");
                inits.emplace_back(reg, bytes);
            } else if (k == "ro") {
                size_t d = v.find('-');
                long a, z;
                // Unlike in init, hexadecimal needs its 0x here: ro=0x10-0x1f covers sixteen
                // registers, both ends included.
                if (d == std::string::npos || !parseNum(v.substr(0, d), &a) || !parseNum(v.substr(d + 1), &z) || z < a)
                    return fail("ro wants FIRST-LAST");
                ro.emplace_back(a, z);
            } else if (k == "driver" && !v.empty() && v.find('/') == std::string::npos && v != "." && v != "..") {
                // makeLinks uses the name as a directory, so a slash, "." or "..", which would put
                // the link elsewhere, is refused above.
                driver = v;
            } else {
                return fail("unknown chip option " + o);
            }
        }
        // Filled before it is attached, so a line that fails leaves the bus as it was and a client
        // does not see a half-filled map.
        auto map = std::make_shared<RegisterMap>(w[3] == "regs16" ? 2 : 1, static_cast<size_t>(size));
        for (auto& i : inits) {
            if (static_cast<size_t>(i.first) + i.second.size() > map->size()) return fail("init past the map");
            map->set(static_cast<uint32_t>(i.first), i.second);
        }
        for (auto& r : ro) map->addReadOnly(static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.second));
        map->setAutoIncrement(inc);
        b->attach(static_cast<uint16_t>(addr), map);
        std::lock_guard<std::mutex> g(mLock);
        mMaps[{static_cast<int>(busNo), static_cast<uint16_t>(addr)}] = map;
        if (!driver.empty()) {
            b->claim(static_cast<uint16_t>(addr), driver);
            char name[32];
            // The kernel's form of an i2c device name: bus 1 and address 0x5a give "1-005a".
            // makeLinks takes the bus number back from the part before the '-'.
            snprintf(name, sizeof name, "%ld-%04lx", busNo, addr);
            mLinks.emplace_back(driver, name);
        }
        return true;
    }
    // After "fault 1 0x5a read EIO count=2" the next two reads there fail and the third reaches
    // the chip. Without a count the fault lasts until "off".
    if (w[0] == "fault") {
        std::shared_ptr<Bus> b;
        if (!busAndAddr(&b)) return fail("unknown bus or bad address");
        if (w.size() < 5) return fail("fault wants BUS ADDR DIR ERRNO");
        Dir d = w[3] == "read" ? READ : w[3] == "write" ? WRITE : w[3] == "both" ? BOTH : static_cast<Dir>(0);
        if (!d) return fail("direction must be read, write or both");
        int e = -1;
        if (w[4] == "off") e = 0;
        for (auto& k : kErrnos)
            if (w[4] == k.name) e = k.err;
        if (e < 0) return fail("errno must be EIO, ENXIO, EREMOTEIO, ETIMEDOUT or off");
        long count = -1;
        if (w.size() > 5) {
            if (w[5] == "always") count = -1;
            else if (w[5].compare(0, 6, "count=") != 0 || !parseNum(w[5].substr(6), &count) || count < 1)
                return fail("count wants count=N or always");
        }
        b->setFault(static_cast<uint16_t>(addr), d, e, static_cast<int>(count));
        return true;
    }
    if (w[0] == "log" && w.size() == 2) {
        std::lock_guard<std::mutex> g(mLock);
        mLogFile = w[1];
        for (auto& b : mBuses) b.second->setLogFile(mLogFile);
        return true;
    }
    if (w[0] == "control" && w.size() == 2) {
        std::lock_guard<std::mutex> g(mLock);
        mControlPath = w[1];
        return true;
    }
    return fail("unknown command");
}

// Stops at the first bad line; what the lines before it set up stays.
bool DeviceSet::load(const std::string& file, std::string* err) {
    std::ifstream in(file);
    if (!in) {
        *err = "cannot read " + file;
        return false;
    }
    for (std::string line; std::getline(in, line);)
        if (!apply(line, err)) return false;
    return true;
}

bool DeviceSet::makeLinks(std::string* err) {
    std::vector<std::pair<std::string, std::string>> links;
    {
        std::lock_guard<std::mutex> g(mLock);
        links = mLinks;
    }
    for (auto& l : links) {
        std::string rel = "/sys/bus/i2c/drivers/" + l.first;
        char dir[4096];
        if (!devio_resolve(rel.c_str(), dir, sizeof dir)) {
            *err = "path too long";
            return false;
        }
        std::string cur;
        for (char c : std::string(dir) + "/") {
            // Makes the parents in turn: "/a/b/" makes "/a", then "/a/b". Existing directories
            // just fail with EEXIST, and one that could not be made shows up as a symlink error.
            if (c == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
            cur += c;
        }
        std::string linkPath = std::string(dir) + "/" + l.second;
        const char* link = linkPath.c_str();
        // A link left by an earlier run would make symlink fail.
        unlink(link);
        // Four steps up from the driver's directory is /sys, so "1-005a" leads to
        // /sys/devices/i2c-1/1-005a. Being relative, the link holds under any device root.
        std::string target = "../../../../devices/i2c-" + l.second.substr(0, l.second.find('-')) + "/" + l.second;
        // The device directory the link names, so files under the link resolve.
        std::string devDir = std::string(dir) + "/" + target;
        std::string part;
        for (char c : devDir + "/") {
            if (c == '/' && !part.empty()) mkdir(part.c_str(), 0755);
            part += c;
        }
        if (symlink(target.c_str(), link) != 0) {
            *err = std::string("cannot link ") + link + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

void DeviceSet::registerAll() {
    std::string err;
    makeLinks(&err);
    std::lock_guard<std::mutex> g(mLock);
    for (auto& b : mBuses) devio::registerDevice("/dev/i2c-" + std::to_string(b.first), b.second);
    if (mStml) devio::registerDevice("/dev/stml0xx", mStml);
    for (auto& n : mNodes) devio::registerDevice(n.first, n.second);
    mRegistered = true;
}

// sun_path must also hold the terminator: on Linux its 108 bytes take a path of at most 107.
std::string cannotServe(const std::string& devicePath) {
    char real[4096];
    sockaddr_un addr;
    if (devio_resolve(devicePath.c_str(), real, sizeof real) && strlen(real) >= sizeof addr.sun_path)
        return "cannot serve " + devicePath + ": its path under the root, " + real + ", is " +
               std::to_string(strlen(real)) + " bytes, longer than a socket address holds (" +
               std::to_string(sizeof addr.sun_path - 1) + "); use a shorter root";
    return "cannot serve " + devicePath;
}

// The control thread starts last, once its socket and wake pipe exist. After a failure the parts
// already set up stay for stop() to undo.
int DeviceSet::serve(std::string* err) {
    if (!makeLinks(err)) return -1;
    std::map<int, std::shared_ptr<Bus>> buses;
    std::string control;
    {
        std::lock_guard<std::mutex> g(mLock);
        buses = mBuses;
        control = mControlPath;
        // Set before the first device is served, so stop() also withdraws devices after a partial
        // failure.
        mServing = true;
    }
    char dev[4096];
    if (devio_resolve("/dev", dev, sizeof dev)) mkdir(dev, 0755);
    for (auto& b : buses) {
        if (devio::serveRemote("/dev/i2c-" + std::to_string(b.first), b.second) != 0) {
            *err = cannotServe("/dev/i2c-" + std::to_string(b.first));
            return -1;
        }
    }
    if (auto spi = stml0xx()) {
        if (devio::serveRemote("/dev/stml0xx", spi) != 0) {
            *err = cannotServe("/dev/stml0xx");
            return -1;
        }
    }
    std::vector<std::pair<std::string, std::shared_ptr<devio::SimDevice>>> nodes;
    {
        std::lock_guard<std::mutex> g(mLock);
        nodes = mNodes;
    }
    for (auto& n : nodes) {
        if (devio::serveRemote(n.first, n.second) != 0) {
            *err = cannotServe(n.first);
            return -1;
        }
    }
    if (control.empty()) return 0;
    char path[4096];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!devio_resolve(control.c_str(), path, sizeof path) || strlen(path) >= sizeof addr.sun_path) {
        *err = "control path too long";
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1);
    // bind refuses an existing path, so a socket left by an earlier run has to go.
    unlink(path);
    mControlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mControlFd < 0 || bind(mControlFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mControlFd, 4) != 0 || pipe2(mWake, O_CLOEXEC) != 0) {
        *err = std::string("cannot listen at ") + path + ": " + strerror(errno);
        return -1;
    }
    // Keeps the resolved path, since that is the file stop() must unlink.
    mControlPath = path;
    mControlThread = std::thread([this] { controlLoop(); });
    return 0;
}

// Serves one client at a time. Both polls also watch the wake pipe, so stop() can end the thread
// whether it waits for a client or for that client's next line.
void DeviceSet::controlLoop() {
    for (;;) {
        pollfd fds[2] = {{mControlFd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int c = accept4(mControlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string buf;
        char chunk[512];
        for (;;) {
            pollfd p[2] = {{c, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents) {
                close(c);
                return;
            }
            ssize_t r = ::read(c, chunk, sizeof chunk);
            if (r <= 0) break;
            buf.append(chunk, static_cast<size_t>(r));
            // Between reads buf holds only an unfinished line, so this bounds the length of one
            // line.
            if (buf.size() > 65536) break;
            size_t nl;
            bool broken = false;
            // One read may bring several lines or part of one; complete lines are answered in
            // order and the rest waits for more.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string answer = control(buf.substr(0, nl)) + "\n";
                buf.erase(0, nl + 1);
                // MSG_NOSIGNAL turns a client that has gone into an error; a SIGPIPE would by
                // default end the process.
                if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
                    broken = true;
            }
            if (broken) break;
        }
        close(c);
    }
}

// After "set 1 0x5a 0x10 0a0b" registers 0x10 and 0x11 hold 0x0a and 0x0b, and "get 1 0x5a 0x10 2"
// answers "ok 0a0b".
std::string DeviceSet::control(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return "error empty command";
    if (w[0] == "set" || w[0] == "get") {
        long b, a, reg, n = 0;
        std::vector<uint8_t> bytes;
        if (w.size() != 5 || !parseNum(w[1], &b) || !parseNum(w[2], &a) || !parseNum(w[3], &reg) || reg < 0)
            return "error usage: set BUS ADDR REG HEX | get BUS ADDR REG N";
        auto map = registers(static_cast<int>(b), static_cast<uint16_t>(a));
        if (!map) return "error no register map at that address";
        if (w[0] == "set") {
            // A range past the end is refused here, where RegisterMap::set would wrap it to the
            // start.
            if (!parseHex(w[4], &bytes) || static_cast<size_t>(reg) + bytes.size() > map->size())
                return "error bad bytes";
            map->set(static_cast<uint32_t>(reg), bytes);
            return "ok";
        }
        if (!parseNum(w[4], &n) || n < 0 || static_cast<size_t>(reg + n) > map->size()) return "error bad count";
        bytes = map->get(static_cast<uint32_t>(reg), static_cast<size_t>(n));
        return "ok " + hex(bytes.data(), bytes.size());
    }
    if (w[0] == "fault") {
        std::string err;
        return apply(line, &err) ? "ok" : "error " + err;
    }
    if (w[0] == "log") {
        std::map<int, std::shared_ptr<Bus>> buses;
        {
            std::lock_guard<std::mutex> g(mLock);
            buses = mBuses;
        }
        std::string out;
        size_t n = 0;
        for (auto& b : buses) {
            // log() returns a copy, so a long dump does not hold up transfers. Entries come bus by
            // bus in number order, and the total follows "ok".
            for (const LogEntry& e : b.second->log()) {
                out += describe(e) + "\n";
                ++n;
            }
        }
        return out + "ok " + std::to_string(n);
    }
    // An empty answer means the handler does not know the command, so the next one is tried.
    std::string answer = sensorControl(w);
    if (!answer.empty()) return answer;
    answer = touchControl(w);
    if (!answer.empty()) return answer;
    return "error unknown command " + w[0];
}

// Wakes and joins the control thread before closing the descriptors it polls. Descriptors and
// flags are reset, so a second call, such as the destructor's, has nothing left to undo.
void DeviceSet::stop() {
    if (mControlThread.joinable()) {
        char c = 1;
        ssize_t w = ::write(mWake[1], &c, 1);
        (void)w;
        mControlThread.join();
    }
    if (mControlFd >= 0) {
        close(mControlFd);
        unlink(mControlPath.c_str());
        mControlFd = -1;
    }
    for (int* fd : {&mWake[0], &mWake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    std::map<int, std::shared_ptr<Bus>> buses;
    {
        std::lock_guard<std::mutex> g(mLock);
        buses = mBuses;
    }
    for (auto& b : buses) {
        std::string path = "/dev/i2c-" + std::to_string(b.first);
        // serve and registerAll each set their own flag, so only what was published is withdrawn.
        if (mServing) devio::stopRemote(path);
        if (mRegistered) devio::unregisterDevice(path);
    }
    if (stml0xx()) {
        if (mServing) devio::stopRemote("/dev/stml0xx");
        if (mRegistered) devio::unregisterDevice("/dev/stml0xx");
    }
    for (auto& n : mNodes) {
        if (mServing) devio::stopRemote(n.first);
        if (mRegistered) devio::unregisterDevice(n.first);
    }
    mServing = mRegistered = false;
}

}  // namespace i2csim
