/*
 * Simulates a touch controller whose registers sit in 64 KiB of memory, plus the descriptor-backed
 * nodes that expose its driver attributes. A bus write sets an address pointer and may store bytes
 * that start a diagnostic dump or a self test; later reads deliver the data and move the pending
 * work forward. Touches and self-test results share one message queue, which reads at T5 drain.
 * Bus methods, setters and attribute callbacks share the state under one non-recursive mutex, so a
 * helper called with it held must not lock again.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/touch_models.h"

namespace i2csim {

// The caller gets one end of a socket pair as a genuine descriptor, but reads are served from the
// text captured here, so later changes show only after a reopen. The getter runs before the node's
// mLock is taken.
int AttrNode::open(int) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
    std::string text = mGet ? mGet() : std::string();
    std::lock_guard<std::mutex> g(mLock);
    mOpen[sv[0]] = {text, 0};
    mEnds[sv[0]] = sv[1];
    return sv[0];
}

void AttrNode::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    mOpen.erase(fd);
    auto e = mEnds.find(fd);
    if (e != mEnds.end()) {
        ::close(e->second);
        mEnds.erase(e);
    }
}

ssize_t AttrNode::read(int fd, void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mOpen.find(fd);
    if (it == mOpen.end()) {
        errno = EBADF;
        return -1;
    }
    const std::string& t = it->second.first;
    size_t& off = it->second.second;
    // An offset at the end gives k = 0, the usual end of file: for a two-byte text a 16-byte read
    // returns 2, the next 0.
    size_t k = off < t.size() ? std::min(n, t.size() - off) : 0;
    memcpy(buf, t.data() + off, k);
    off += k;
    return static_cast<ssize_t>(k);
}

ssize_t AttrNode::write(int, const void* buf, size_t n) {
    if (!mSet) {
        errno = EACCES;
        return -1;
    }
    // The setter runs without the node's lock. Text that it ignores is still reported to the
    // caller as fully written.
    mSet(std::string(static_cast<const char*>(buf), n));
    return static_cast<ssize_t>(n);
}

namespace {
enum { T5 = 5, T6 = 6, T7 = 7, T15 = 15, T25 = 25, T37 = 37, T100 = 100 };
// Must stay above the object table, which ends at 7 + 6 * count. Twelve entries end at 79, below
// 96; fifteen would reach 97 and overlap the first object.
const uint16_t kObjectsStart = 0x0060;
}  // namespace

const char AtmelTouch::kVersionText[] = "2.0.AA\n";

AtmelTouch::AtmelTouch(uint8_t matrixX, uint8_t matrixY) : mMem(65536, 0), mMatrixX(matrixX), mMatrixY(matrixY) {
    // Instances and report ids chosen so that the first ids are not simply the table index.
    const Object table[] = {{T37, 0, 130, 1, 0}, {44, 0, 1, 1, 0},   {T5, 0, 10, 1, 0},   {T6, 0, 6, 1, 1},
                            {38, 0, 64, 1, 0},   {T7, 0, 4, 1, 0},   {8, 0, 10, 1, 0},    {T15, 0, 11, 2, 1},
                            {18, 0, 2, 1, 0},    {19, 0, 6, 1, 1},   {T100, 0, 60, 1, 12}, {T25, 0, 22, 1, 1}};
    uint16_t at = kObjectsStart;
    // Objects lie back to back in table order: T37 takes 130 bytes from 96, so type 44 starts at
    // 226. Reordering the table moves addresses and can move report ids.
    for (Object o : table) {
        o.start = at;
        at = static_cast<uint16_t>(at + o.size * o.instances);
        mObjects.push_back(o);
    }
    const uint8_t info[7] = {0xA4, 0x16, 0x20, 0xAA, matrixX, matrixY, static_cast<uint8_t>(mObjects.size())};
    memcpy(mMem.data(), info, sizeof info);
    for (size_t i = 0; i < mObjects.size(); ++i) {
        const Object& o = mObjects[i];
        uint8_t* e = &mMem[7 + 6 * i];
        e[0] = o.type;
        e[1] = static_cast<uint8_t>(o.start);
        e[2] = static_cast<uint8_t>(o.start >> 8);
        // Size and instances are stored less one: T37 gives 129, the two instances of T15 give 1.
        e[3] = static_cast<uint8_t>(o.size - 1);
        e[4] = static_cast<uint8_t>(o.instances - 1);
        e[5] = o.reportIds;
    }
    uint8_t* t100 = &mMem[address(T100)];
    t100[6] = 10;
    t100[9] = static_cast<uint8_t>(matrixX > 6 ? matrixX - 6 : matrixX);
    t100[20] = static_cast<uint8_t>(matrixY > 2 ? matrixY - 2 : matrixY);
    t100[13] = 1079 & 0xFF;
    t100[14] = 1079 >> 8;
    t100[24] = 1919 & 0xFF;
    t100[25] = 1919 >> 8;
}

uint16_t AtmelTouch::address(uint8_t type) const {
    for (const Object& o : mObjects)
        if (o.type == type) return o.start;
    return 0;
}

// Ids start at 1 and follow table order. T6 takes 1, T15 takes 2 and 3, type 19 takes 4, so T100
// starts at 5 and T25 at 17. An unknown type gives 0.
uint8_t AtmelTouch::firstReportId(uint8_t type) const {
    int id = 1;
    for (const Object& o : mObjects) {
        if (o.type == type) return static_cast<uint8_t>(id);
        id += o.instances * o.reportIds;
    }
    return 0;
}

uint16_t AtmelTouch::reference(uint32_t ch) const { return static_cast<uint16_t>(0x4000 + ch * 3); }
uint16_t AtmelTouch::delta(uint32_t ch) const { return static_cast<uint16_t>(0x0100 + ch * 5); }
uint8_t AtmelTouch::rawByte(uint32_t i) const {
    if (i == 0) return 0xF8;
    if (i == 1) return 0;
    return static_cast<uint8_t>(i * 37 + 11);
}

std::vector<uint8_t> AtmelTouch::bytes(uint16_t addr, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = mMem[(addr + i) & 0xFFFF];
    return v;
}

bool AtmelTouch::busyLocked() { return std::chrono::steady_clock::now() < mBusyUntil; }

// Needs mLock. The page is filled lazily, by the first read after the lag has passed; until then
// T37 shows its old contents.
void AtmelTouch::fillDiagLocked() {
    if (!mDiagPendingFill || std::chrono::steady_clock::now() < mDiagReady) return;
    mDiagPendingFill = false;
    uint16_t t37 = address(T37);
    uint16_t per = 128;
    mMem[t37] = mDiagMode;
    mMem[t37 + 1] = mDiagPage;
    uint32_t channels = static_cast<uint32_t>(mMatrixX) * mMatrixY;
    for (uint16_t i = 0; i < per; i += 2) {
        // A page holds 64 channels of two bytes, so page 1 with i = 2 is channel 65. Positions
        // past the matrix are filled with 0.
        uint32_t ch = mDiagPage * (per / 2) + i / 2;
        uint16_t v = 0;
        if (mDiagMode == 0x11 && ch < channels) v = reference(ch);
        if (mDiagMode == 0x10 && ch < channels) v = delta(ch);
        // Pairs as the daemon takes them: first byte high.
        mMem[t37 + 2 + i] = static_cast<uint8_t>(v >> 8);
        mMem[t37 + 3 + i] = static_cast<uint8_t>(v);
        // This mode uses a byte pattern indexed from the start of T37, hence the 2 and 3 that skip
        // the mode and page bytes.
        if (mDiagMode == 0xF8) {
            mMem[t37 + 2 + i] = rawByte(2u + i);
            mMem[t37 + 3 + i] = rawByte(3u + i);
        }
    }
}

// Needs mLock. Command 0x01 steps to the next page in the current mode; other values select a mode
// at page 0. The command byte clears at once, before the page is filled, so the mode and page
// bytes in T37 tell when the data has arrived.
void AtmelTouch::diagCommand(uint8_t cmd) {
    if (cmd == 0x01) {
        ++mDiagPage;
    } else {
        mDiagMode = cmd;
        mDiagPage = 0;
    }
    mMem[address(T6) + 5] = 0;
    mDiagPendingFill = true;
    mDiagReady = std::chrono::steady_clock::now() + std::chrono::milliseconds(mDiagLagMs);
}

int AtmelTouch::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (busyLocked()) return -ENXIO;
    if (mDriverIrq) ++mIrqTraffic;
    fillDiagLocked();
    if (mPointer == 0 && n >= 7) ++mInfoReads;
    // Takes one message off the queue whatever n is, so a short read loses the rest of it. An
    // empty queue gives 0xFF followed by zeros.
    if (mPointer == address(T5)) {
        std::vector<uint8_t> m(8, 0);
        m[0] = 0xFF;
        if (!mMessages.empty()) {
            m = mMessages.front();
            mMessages.erase(mMessages.begin());
        }
        memset(buf, 0, n);
        memcpy(buf, m.data(), std::min(n, m.size()));
        return 0;
    }
    uint16_t t25 = address(T25);
    // write() sets the countdown to 2: the first read at T25 still shows the command byte, the
    // second clears it and queues the result. With no result configured for code c, the message is
    // 17, 0xFE, c and zeros.
    if (mPointer == t25 && mT25Pending > 0 && --mT25Pending == 0) {
        mMem[t25 + 1] = 0;
        std::vector<uint8_t> m{firstReportId(T25)};
        auto r = mResults.find(mT25Code);
        std::vector<uint8_t> rest = r != mResults.end() ? r->second : std::vector<uint8_t>{0xFE, mT25Code};
        m.insert(m.end(), rest.begin(), rest.end());
        m.resize(8, 0);
        mMessages.push_back(m);
    }
    for (size_t i = 0; i < n; ++i) buf[i] = mMem[(mPointer + i) & 0xFFFF];
    return 0;
}

int AtmelTouch::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (busyLocked()) return -ENXIO;
    if (mDriverIrq) ++mIrqTraffic;
    if (n < 2) return -EIO;
    mPointer = static_cast<uint16_t>(data[0] | data[1] << 8);
    uint32_t first = mPointer, last = mPointer + static_cast<uint32_t>(n - 2);  // [first, last)
    for (size_t i = 2; i < n; ++i) {
        uint32_t a = (first + i - 2) & 0xFFFF;
        if (a < 7 + 6 * mObjects.size()) continue;  // information block and table are read-only
        mMem[a] = data[i];
    }
    auto covers = [&](uint32_t a) { return a >= first && a < last; };
    uint16_t t6 = address(T6), t25 = address(T25);
    // Must follow the store loop, since diagCommand() clears the byte just stored. The index maps
    // the address back into data: a write starting at T6 has the command in data[7], one starting
    // at T6 + 5 in data[2].
    if (covers(t6 + 5u)) diagCommand(data[2 + (t6 + 5 - first)]);
    if (covers(t6)) mMem[t6] = 0;  // the reset field reads back 0
    // A test starts only from a write that begins exactly at T25 and has a nonzero command byte;
    // covers() guarantees that data[3] exists.
    if (first == t25 && covers(t25 + 1u) && data[3] != 0) {
        mT25Writes.emplace_back(data + 2, data + n);
        mT25Code = data[3];
        mT25Pending = 2;
    }
    return 0;
}

void AtmelTouch::hwReset() {
    std::lock_guard<std::mutex> g(mLock);
    if (mResetCut) return;
    ++mResets;
    mBusyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(mResetBusyMs);
    mPointer = 0;
    mMessages.clear();
    mT25Pending = 0;
    mDiagPendingFill = false;
    // Besides these fields, T7 and T37, the memory keeps what was written, so other settings
    // survive a reset.
    mMem[address(T100) + 6] = 10;
    for (int i = 0; i < 4; ++i) mMem[address(T7) + i] = 0;
    for (int i = 0; i < 130; ++i) mMem[address(T37) + i] = 0;
}

void AtmelTouch::touch(uint16_t x, uint16_t y) {
    std::function<void(uint16_t, uint16_t)> feed;
    {
        std::lock_guard<std::mutex> g(mLock);
        mMessages.push_back({static_cast<uint8_t>(firstReportId(T100) + 2), 0x90, static_cast<uint8_t>(x),
                             static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8), 0,
                             0});
        // Copied under the lock but called after its release, so the feed can call back into this
        // model without a deadlock.
        feed = mFeed;
    }
    if (feed) feed(x, y);
}

void AtmelTouch::keyTouch(uint16_t x, uint16_t y) {
    std::function<void(uint16_t, uint16_t)> feed;
    {
        std::lock_guard<std::mutex> g(mLock);
        mMessages.push_back({firstReportId(T15), 0x80, 0x01, 0, 0, 0, 0, 0});
        feed = mFeed;
    }
    if (feed) feed(x, y);
}

void AtmelTouch::setLineLevel(std::function<int()> level) {
    std::lock_guard<std::mutex> g(mLock);
    mLevel = std::move(level);
}

void AtmelTouch::setInputFeed(std::function<void(uint16_t, uint16_t)> feed) {
    std::lock_guard<std::mutex> g(mLock);
    mFeed = std::move(feed);
}

void AtmelTouch::setSelfTestResult(uint8_t code, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mResults[code] = bytes;
}

std::vector<std::vector<uint8_t>> AtmelTouch::selfTestWrites() {
    std::lock_guard<std::mutex> g(mLock);
    return mT25Writes;
}

void AtmelTouch::setDrvStat(const std::string& text) {
    std::lock_guard<std::mutex> g(mLock);
    mDrvStat = text;
}

void AtmelTouch::setDiagLag(int ms) {
    std::lock_guard<std::mutex> g(mLock);
    mDiagLagMs = ms;
}

void AtmelTouch::setResetBusy(int ms) {
    std::lock_guard<std::mutex> g(mLock);
    mResetBusyMs = ms;
}

void AtmelTouch::setResetLineCut(bool cut) {
    std::lock_guard<std::mutex> g(mLock);
    mResetCut = cut;
}

int AtmelTouch::infoReads() {
    std::lock_guard<std::mutex> g(mLock);
    return mInfoReads;
}

int AtmelTouch::resets() {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}

bool AtmelTouch::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mDriverIrq;
}

int AtmelTouch::trafficWhileDriverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mIrqTraffic;
}

// The callbacks hold a bare this, so the model must outlive the nodes returned here.
std::map<std::string, std::shared_ptr<AttrNode>> AtmelTouch::attributes() {
    std::map<std::string, std::shared_ptr<AttrNode>> m;
    m["drv_irq"] = std::make_shared<AttrNode>(
        [this] { return std::string(driverIrq() ? "ENABLED\n" : "DISABLED\n"); },
        [this](const std::string& t) {
            std::lock_guard<std::mutex> g(mLock);
            if (!t.empty() && (t[0] == '0' || t[0] == '1')) mDriverIrq = t[0] == '1';
        });
    m["reset"] = std::make_shared<AttrNode>([] { return std::string("0\n"); },
                                            [this](const std::string& t) {
                                                if (!t.empty() && t[0] == '1') hwReset();
                                            });
    m["hw_irqstat"] = std::make_shared<AttrNode>(
        [this] {
            std::function<int()> level;
            bool waiting;
            {
                std::lock_guard<std::mutex> g(mLock);
                level = mLevel;
                waiting = !mMessages.empty();
            }
            // Called with mLock released, as for the feed. A negative level, or no callback, means
            // the line is undriven.
            int l = level ? level() : -1;
            // Undriven, the change line is pulled low while a message waits.
            if (l < 0) l = waiting ? 0 : 1;
            return std::string(l ? "High\n" : "Low\n");
        },
        nullptr);
    m["drv_stat"] = std::make_shared<AttrNode>(
        [this] {
            std::lock_guard<std::mutex> g(mLock);
            return mDrvStat;
        },
        nullptr);
    m["fw_version"] = std::make_shared<AttrNode>([] { return std::string(kVersionText); }, nullptr);
    return m;
}

}  // namespace i2csim
