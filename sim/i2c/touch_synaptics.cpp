/*
 * Simulates a Synaptics touch controller as pages of 256 registers behind I2C reads and writes,
 * and publishes its driver's sysfs attributes. A write sets the register pointer and may store
 * bytes from there on; a later read starts at that pointer. Command registers trigger resets and
 * test reports, and a hardware reset makes the chip refuse transfers for a while. The chip's
 * public calls share one lock, so bus traffic, attribute access and test hooks can come from
 * different threads. A configuration line builds the chip, attaches it to a bus and adds the
 * attribute nodes.
 */
#include "sim/touch_synaptics.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace i2csim {

namespace {
// Writing to this address picks the page instead of storing a byte, and write() never stores into
// the register array here.
const uint8_t kPsr = 0xFF;
}

// Lays out the page description table that a driver scans downwards from 0xE9 in steps of 6. An
// entry holds the query, command, control and data base addresses, a byte with the interrupt
// count, and the function number last.
SynapticsTouch::SynapticsTouch(Profile p) : mProfile(std::move(p)) {
    auto desc = [&](uint8_t page, uint8_t at, std::vector<uint8_t> d) { memcpy(&mRegs[page][at], d.data(), 6); };
    desc(0, 0xE9, {0x5C, 0x00, 0x5B, 0x00, 0x01, 0x34});
    desc(0, 0xE3, {kF01Query, kF01Command, kF01Control, kF01Data, 0x21, 0x01});
    desc(0, 0xDD, {0x46, 0x00, 0x38, 0x05, 0x07, 0x12});
    uint8_t at = 0xD7;
    // The bound stops the 8-bit address from wrapping below zero. Starting at 0xD7, at most 35
    // entries fit, the last at 0x0B.
    for (int i = 0; i < mProfile.extraPage0Functions && at >= 0x0B; ++i, at -= 6)
        desc(0, at, {0x00, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(0x60 + i)});
    desc(1, 0xE9, {kF54Query, kF54Command, kF54Control, kF54Data, 0x01, 0x54});
    mRegs[0][kF01Query + 3] = mProfile.fwRevision;
    // Query bytes that would land at 0xD0 or above are dropped.
    for (size_t i = 0; i < mProfile.f54Query.size() && kF54Query + i < 0xD0; ++i)
        mRegs[kF54Page][kF54Query + i] = mProfile.f54Query[i];
    // Start values for the control block: 0x11, 0x36, 0x5B and so on. As 37 is odd, all 128
    // differ, so a byte put back in the wrong register shows. They must exist before softReset()
    // copies them.
    for (int k = 0; k < 128; ++k) mF54CtrlStart[k] = static_cast<uint8_t>((k * 37 + 0x11) & 0xFF);
    softReset();
}

// Takes no lock, so the caller must hold mLock, except in the constructor. The write log, the
// counters and the driver flag survive it.
void SynapticsTouch::softReset() {
    memcpy(&mRegs[kF54Page][kF54Control], mF54CtrlStart, sizeof mF54CtrlStart);
    mRegs[kF54Page][kF54Command] = 0;
    mRegs[0][kF01Control] = 0x80;  // configured, normal operation
    mPage = 0;
    mPointer = 0;
}

bool SynapticsTouch::busy() { return std::chrono::steady_clock::now() < mBusyUntil; }

// Report data is a fixed function of type and position, so a reader can check it: type 2 at
// position 3 gives 58 + 21 = 79. The last term makes each block of 256 bytes differ from the one
// before.
uint8_t SynapticsTouch::reportByte(uint8_t type, uint32_t i) {
    return static_cast<uint8_t>(type * 29 + i * 7 + (i >> 8));
}

// The first byte is the register address and the rest go to the registers from there on. Returns 0
// or a negative errno.
int SynapticsTouch::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (busy()) return -ENXIO;
    // Counted after the busy check, so transfers refused during a reset do not show up in
    // trafficWithDriverIrq().
    if (mDriverIrq) ++mIrqTraffic;
    if (n < 1) return -EIO;
    mPointer = data[0];
    if (n == 1) return 0;
    if (mPointer == kPsr) {
        // A page above 7 is ignored but the write still succeeds, which keeps mPage a valid index.
        // The pointer stays on 0xFF, so the next read returns the page.
        if (data[1] < 8) mPage = data[1];
        return 0;
    }
    // Refuses a burst inside the F54 control block if it would return a changed register to its
    // start value; writing the start value over itself passes. The check runs before the log and
    // the stores, so a refused burst changes no register.
    if (mFailRestores && mPage == kF54Page && mPointer >= kF54Control &&
        mPointer + n - 1 <= kF54Control + sizeof mF54CtrlStart) {
        for (size_t i = 1; i < n; ++i) {
            size_t k = mPointer + i - 1 - kF54Control;
            if (data[i] == mF54CtrlStart[k] && mRegs[mPage][mPointer + i - 1] != mF54CtrlStart[k]) return -EIO;
        }
    }
    // Logged before it takes effect, so a reset command is recorded too. Pointer-only writes, page
    // selects and refused writes are not.
    mWrites.push_back(Write{mPage, mPointer, std::vector<uint8_t>(data + 1, data + n)});
    for (size_t i = 1; i < n; ++i) {
        // The 8-bit cast wraps a long burst to the start of the same page.
        uint8_t a = static_cast<uint8_t>(mPointer + i - 1);
        uint8_t v = data[i];
        if (mPage == 0 && a == kF01Command) {
            if (v & 0x01) {
                ++mResets;
                softReset();
                // The rest of the burst is dropped, since the reset has just cleared the page and
                // the pointer.
                return 0;
            }
            continue;
        }
        if (mPage == kF54Page && a == kF54Command) {
            // Command bits add up until read() clears them, and each new command restarts the
            // count of polls.
            mRegs[mPage][a] |= v;
            mCmdReads = 0;
            if (v & 0x01) {
                // The report type is latched here, so the host must write it to the data register
                // before giving the command.
                mReportType = mRegs[kF54Page][kF54Data];
                mReportPos = 0;
                mRegs[0][kF01Data + 2] |= 0x02;  // F54 is interrupt 9
            }
            continue;
        }
        if (mPage == 0 && a > kF01Data && a <= kF01Data + 2) continue;  // status is read-only
        // A burst running over this address does not switch the page midway.
        if (a == kPsr) continue;
        mRegs[mPage][a] = v;
    }
    return 0;
}

// Does not move mPointer, so repeating a read starts at the same register.
int SynapticsTouch::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (busy()) return -ENXIO;
    if (mDriverIrq) ++mIrqTraffic;
    if (mPointer == kPsr) {
        memset(buf, mPage, n);
        return 0;
    }
    // This address is a port rather than a register: its position carries on from read to read, so
    // a report can be fetched in pieces. The next report command rewinds it.
    if (mPage == kF54Page && mPointer == kF54Data + 3) {
        for (size_t i = 0; i < n; ++i) buf[i] = reportByte(mReportType, mReportPos++);
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t a = static_cast<uint8_t>(mPointer + i);
        buf[i] = mRegs[mPage][a];
        // The poll returns the old value before clearing it. With cmdDelay 3, three reads see the
        // command and the fourth sees 0. While mStuck is set, polls are not counted and the
        // command stays.
        if (mPage == kF54Page && a == kF54Command && !mStuck && ++mCmdReads >= mProfile.cmdDelay) mRegs[mPage][a] = 0;
        // Interrupt status clears once read, so a second read gives 0 until a new report command.
        if (mPage == 0 && a > kF01Data && a <= kF01Data + 2) mRegs[0][a] = 0;
    }
    return 0;
}

void SynapticsTouch::hardwareReset() {
    std::lock_guard<std::mutex> g(mLock);
    softReset();
    // Must follow softReset(), which sets 0x80 here. The host can tell by the missing bit that the
    // chip needs configuring again.
    mRegs[0][kF01Control] = 0x00;
    // For 30 ms reads and writes fail with -ENXIO, so the host has to wait or retry.
    mBusyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
}

void SynapticsTouch::setDriverIrq(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mDriverIrq = on;
}

bool SynapticsTouch::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mDriverIrq;
}

int SynapticsTouch::trafficWithDriverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mIrqTraffic;
}

// Returns a copy, so the caller can go through it while traffic goes on.
std::vector<SynapticsTouch::Write> SynapticsTouch::writes() {
    std::lock_guard<std::mutex> g(mLock);
    return mWrites;
}

void SynapticsTouch::clearWrites() {
    std::lock_guard<std::mutex> g(mLock);
    mWrites.clear();
}

void SynapticsTouch::setStuckCommand(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mStuck = on;
}

void SynapticsTouch::setFailRestores(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    mFailRestores = on;
}

// Counts resets given through the F01 command register; hardwareReset() is not included.
int SynapticsTouch::resetsToNormal() {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}

// Reads the stored byte without the side effects of a bus read: no status is cleared and no poll
// is counted. The mask maps page 9 to page 1.
uint8_t SynapticsTouch::reg(uint8_t page, uint8_t addr) {
    std::lock_guard<std::mutex> g(mLock);
    return mRegs[page & 7][addr];
}

// Stores straight into the array, past the log, the command handling and the read-only status.
void SynapticsTouch::setReg(uint8_t page, uint8_t addr, uint8_t v) {
    std::lock_guard<std::mutex> g(mLock);
    mRegs[page & 7][addr] = v;
}

// Clears the top bit of the address, so 0xE9 becomes 0x69 and 0xFF becomes 0x7F; the page register
// cannot be reached from this side. An empty write goes on as it is, because there is no first
// byte to change.
int HubSideTouch::write(const uint8_t* data, size_t n) {
    if (n == 0) return mChip->write(data, n);
    std::vector<uint8_t> d(data, data + n);
    d[0] &= 0x7F;
    return mChip->write(d.data(), d.size());
}

void TextAttribute::onOpened(int callerFd, int deviceFd) {
    std::lock_guard<std::mutex> g(mLock);
    mOpen[callerFd] = {deviceFd, 0};
}

// The device descriptor handed to onOpened() is owned here and closed with the caller's. An
// unknown descriptor is ignored.
void TextAttribute::closed(int fd) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mOpen.find(fd);
    if (it == mOpen.end()) return;
    ::close(it->second.first);
    mOpen.erase(it);
}

ssize_t TextAttribute::read(int fd, void* buf, size_t n) {
    // The text is made afresh on each read, before mLock is taken, so the getter may take the
    // chip's lock without nesting the two.
    std::string text = mGet ? mGet() : std::string();
    std::lock_guard<std::mutex> g(mLock);
    size_t& off = mOpen[fd].second;
    // Each descriptor keeps its own offset. "1\n" read byte by byte gives two reads of one byte
    // and then 0, the end of file.
    if (off >= text.size()) return 0;
    size_t k = text.size() - off < n ? text.size() - off : n;
    memcpy(buf, text.data() + off, k);
    off += k;
    return static_cast<ssize_t>(k);
}

// Reports the whole buffer as taken whatever the setter does with it; without a setter the text is
// dropped.
ssize_t TextAttribute::write(int, const void* buf, size_t n) {
    if (mPut) mPut(std::string(static_cast<const char*>(buf), n));
    return static_cast<ssize_t>(n);
}

std::vector<std::pair<std::string, std::shared_ptr<devio::SimDevice>>> synapticsAttributes(
    std::shared_ptr<SynapticsTouch> chip, const std::string& dir, std::function<int()> level) {
    // The nodes hold the chip weakly and do not keep it alive. Once it is gone, drv_irq reads "0"
    // and writes do nothing.
    std::weak_ptr<SynapticsTouch> w = chip;
    std::vector<std::pair<std::string, std::shared_ptr<devio::SimDevice>>> nodes;
    nodes.emplace_back(dir + "/drv_irq", std::make_shared<TextAttribute>(
                                             [w] {
                                                 auto c = w.lock();
                                                 return std::string(c && c->driverIrq() ? "1\n" : "0\n");
                                             },
                                             [w](const std::string& s) {
                                                 auto c = w.lock();
                                                 // Only the first character counts, so the newline
                                                 // that echo adds does no harm; other text is
                                                 // ignored.
                                                 if (c && !s.empty() && (s[0] == '0' || s[0] == '1'))
                                                     c->setDriverIrq(s[0] == '1');
                                             }));
    nodes.emplace_back(dir + "/reset", std::make_shared<TextAttribute>([] { return std::string("0\n"); },
                                                                       [w](const std::string& s) {
                                                                           auto c = w.lock();
                                                                           if (c && !s.empty() && s[0] == '1')
                                                                               c->hardwareReset();
                                                                       }));
    // The line reads "Low" only when a level function is given and returns 0.
    nodes.emplace_back(dir + "/hw_irqstat",
                       std::make_shared<TextAttribute>(
                           [level] { return std::string(level && level() == 0 ? "Low\n" : "High\n"); }, nullptr));
    return nodes;
}

std::vector<std::string> registerSynapticsAttributes(std::shared_ptr<SynapticsTouch> chip, const std::string& dir,
                                                     std::function<int()> level) {
    std::vector<std::string> paths;
    for (auto& n : synapticsAttributes(std::move(chip), dir, std::move(level))) {
        devio::registerDevice(n.first, n.second);
        paths.push_back(n.first);
    }
    return paths;
}

namespace {

bool number(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old value must be cleared before it can show an
    // out-of-range number.
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Turns "5a01" into 0x5A, 0x01. Odd lengths and non-hex digits fail, possibly with part of *out
// filled; an empty string gives an empty list and succeeds.
bool hexBytes(const std::string& s, std::vector<uint8_t>* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        long v;
        if (!number("0x" + s.substr(i, 2), &v)) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

bool DeviceSet::applyTouch(const std::vector<std::string>& w, std::string* why) {
    long busNo = 0, addr = 0;
    if (w.size() < 4 || !number(w[1], &busNo) || !number(w[2], &addr) || addr < 0 || addr > 0x7f) {
        *why = "touch wants BUS ADDR KIND";
        return false;
    }
    std::shared_ptr<Bus> b = bus(static_cast<int>(busNo));
    if (!b) {
        *why = "unknown bus";
        return false;
    }
    if (w[3] != "synaptics") {
        *why = "unknown touch kind " + w[3];
        return false;
    }
    SynapticsTouch::Profile p;
    std::string driver = "synaptics_dsx_i2c";
    bool failRestores = false;
    // Values are parsed inside the conditions, so a known option with a bad value also ends in the
    // "unknown touch option" refusal.
    for (size_t i = 4; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        std::string k = w[i].substr(0, eq), v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        long n = 0;
        // The name becomes one directory in the sysfs path, so a slash, "." and ".." are refused.
        if (k == "driver" && !v.empty() && v.find('/') == std::string::npos && v != "." && v != "..") {
            driver = v;
        } else if (k == "queries" && hexBytes(v, &p.f54Query)) {
        } else if (k == "fw" && number(v, &n) && n >= 0 && n <= 0xFF) {
            p.fwRevision = static_cast<uint8_t>(n);
        } else if (k == "fail_restore" && (v == "0" || v == "1")) {
            failRestores = v == "1";
        } else {
            *why = "unknown touch option " + w[i];
            return false;
        }
    }
    auto chip = std::make_shared<SynapticsTouch>(p);
    chip->setReg(0, SynapticsTouch::kF01Query, 0x01);  // manufacturer id
    chip->setFailRestores(failRestores);
    b->attach(static_cast<uint16_t>(addr), chip);
    char name[16];
    snprintf(name, sizeof name, "%ld-%04lx", busNo, addr);
    std::string dir = "/sys/bus/i2c/drivers/" + driver + "/" + name;
    // The level callback made below calls touchLine(), which takes this same lock. That works
    // because it is only stored here and runs later, when hw_irqstat is read.
    std::lock_guard<std::mutex> g(mLock);
    mLinks.emplace_back(driver, name);
    // Undriven, the line is pulled up.
    for (auto& n : synapticsAttributes(chip, dir, [this] { return touchLine() == 0 ? 0 : 1; })) mNodes.push_back(n);
    return true;
}

}  // namespace i2csim
