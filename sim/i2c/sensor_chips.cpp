/*
 * Models a sensor hub and the sensors around it at register level, so that driver code can run
 * against simulated I2C devices. The hub answers the registers it owns from byte blocks and
 * forwards other transactions to the slave chip whose address was last written to it. The sensor
 * base class keeps the register pointer, lock and bus clock; every transfer first brings samples
 * up to date through refresh, then goes byte by byte through the chip's onRead or onWrite. Options
 * set readings and injected faults, and makeSensor turns a kind name into a chip.
 */
#include <sim/sensor_chips.h>

#include <hardware/sensor_hub.h>
#include <linux/i2c.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <devio/devio.h>
#include <sim/haptic_chips.h>
#include <sim/te_wire.h>

namespace i2csim {

namespace {

uint64_t monoNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr size_t kBlock = 68;  // longest hub block read (0x7F)

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "0x10" gives 16 and "010" gives
// 8. On empty text, trailing characters or overflow it returns false and leaves *out untouched.
bool parseLong(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end;
    // strtol sets errno only on failure, so a value left by an earlier call would make a good
    // number look out of range.
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end || errno) return false;
    *out = v;
    return true;
}

// Saturates instead of wrapping: 40000 becomes 32767, not a negative reading.
int16_t clamp16(long v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

}  // namespace

// Best effort: a path that does not resolve or open is skipped silently, so a model works without
// its line file.
void writeLineFile(const std::string& path, int level) {
    char host[4096];
    if (!devio_resolve(path.c_str(), host, sizeof host)) return;
    // Rewritten in place, as sysfs keeps the same file: readers that reopen see the new level.
    FILE* f = fopen(host, "we");
    if (!f) return;
    fprintf(f, "%d\n", level);
    fclose(f);
}

// Gives the self-test response for trim code i + 1; callers subtract 1 from a non-zero code. The
// table is built once, under call_once, in exact decimal arithmetic: entry 0 is 2620, entry 1 is
// 264620 without its last two digits, 2646, and entry 2 is 26726620 without four, 2672. Truncating
// the exact product each time keeps rounding errors from adding up.
uint16_t selfTestEntry(int i) {
    static uint16_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        // 2620 x 101^i in decimal digits (least significant first); entry i drops 2i digits.
        std::vector<int> d = {0, 2, 6, 2};
        for (int k = 0; k < 256; ++k) {
            uint32_t v = 0;
            // Runs from the top digit down to digit 2k inclusive, which divides by 100^k and
            // truncates.
            for (size_t p = d.size(); p-- > static_cast<size_t>(2 * k);) v = v * 10 + static_cast<uint32_t>(d[p]);
            table[k] = static_cast<uint16_t>(v);
            // Multiplying by 101 is the number plus itself moved up two digits. Three spare digits
            // hold that shift and the last carry.
            std::vector<int> n(d.size() + 3, 0);
            for (size_t p = 0; p < d.size(); ++p) {
                n[p] += d[p];
                n[p + 2] += d[p];
            }
            for (size_t p = 0; p + 1 < n.size(); ++p) {
                n[p + 1] += n[p] / 10;
                n[p] %= 10;
            }
            while (n.size() > 1 && n.back() == 0) n.pop_back();
            d = n;
        }
    });
    return i >= 0 && i < 256 ? table[i] : 0;
}

SensorHub::SensorHub(const std::string& flavour) : mFlavour(flavour) { initBlocks(); }

// Puts the register state back to power-on. The hall value and the covered state describe the
// surroundings, so they are kept and written into the fresh blocks. Apart from the constructor,
// callers hold mLock.
void SensorHub::initBlocks() {
    mBlocks.clear();
    for (uint8_t r : {0x1A, 0x1B, 0x24, 0x25, 0x26, 0x3A, 0x3F, 0x7B, 0x7D, 0x7E, 0x7F})
        mBlocks[r] = std::vector<uint8_t>(kBlock, 0);
    // Mode bytes of the GPIO blocks start as inputs (binary 10 per pin).
    for (uint8_t r : {0x7B, 0x7D, 0x7E, 0x7F})
        for (size_t i = 0; i < 4; ++i) mBlocks[r][i] = 0xAA;
    mBlocks[0x3F][0] = mHall;
    if (!mCovered) mBlocks[0x7F][65] |= 0x20;
    mSlave = 0;
    // After a reset the GPIO blocks refuse writes again until the unlock value is written to
    // register 0x00.
    mUnlock = 0;
    mHandover = false;
}

// Routing rests on this register number alone: a transaction that starts by writing an owned
// number stays in the hub, and another number goes to the selected slave, even if a slave has a
// register with an owned number.
bool SensorHub::owns(uint8_t reg) const {
    switch (reg) {
        case 0x00: case 0x1A: case 0x1B: case 0x25: case 0x3A: case 0x3F:
        case 0x7B: case 0x7D: case 0x7E: case 0x7F:
            return true;
        case 0x24: case 0x26:
            return mFlavour != "msp430";  // the msp430 leaves them to its accelerometer
        default:
            return false;
    }
}

void SensorHub::attachSlave(uint16_t addr, std::shared_ptr<Chip> chip) {
    std::lock_guard<std::mutex> g(mLock);
    mSlaves[addr] = std::move(chip);
}

// Attached slaves stay attached, but the selected address is cleared, so the host must write
// register 0x25 again before it can reach one.
void SensorHub::reset() {
    std::lock_guard<std::mutex> g(mLock);
    initBlocks();
    ++mResets;
    updateLines();
}

int SensorHub::resets() {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}

uint8_t SensorHub::slave() {
    std::lock_guard<std::mutex> g(mLock);
    return mSlave;
}

void SensorHub::setLineFile(const std::string& line, const std::string& path) {
    std::lock_guard<std::mutex> g(mLock);
    mLineFiles[line] = path;
    // Forgetting the last level makes updateLines write the new file at once, even when the level
    // has not changed.
    mLineLevel.erase(line);
    updateLines();
}

// A cut line's file keeps its last level. Reconnecting forgets the remembered level, so the
// current one is written again. "te" is also passed to the process-wide TeWire, which affects its
// other users too.
void SensorHub::cutWire(const std::string& line, bool cut) {
    std::lock_guard<std::mutex> g(mLock);
    mCut[line] = cut;
    if (line == "te") TeWire::instance().cut(cut);
    if (!cut) mLineLevel.erase(line);
    updateLines();
}

void SensorHub::setHall(uint8_t v) {
    std::lock_guard<std::mutex> g(mLock);
    mHall = v;
    mBlocks[0x3F][0] = v;
}

void SensorHub::setCovered(bool covered) {
    std::lock_guard<std::mutex> g(mLock);
    mCovered = covered;
    if (covered) mBlocks[0x7F][65] &= static_cast<uint8_t>(~0x20);
    else mBlocks[0x7F][65] |= 0x20;
}

void SensorHub::setTeGpio(int gpio) {
    std::lock_guard<std::mutex> g(mLock);
    mTeGpio = gpio;
}

// Number of reads of 0x24 that still answer 0xD1 after a handover request; a negative number means
// it never completes. It is copied when the request is written, so a change applies to the next
// request.
void SensorHub::setHandoverReads(int n) {
    std::lock_guard<std::mutex> g(mLock);
    mHandoverReads = n;
}

// Returns the level the hub drives on the touch line, or -1 when the pin is not an output. On the
// msp430, byte 5 bit 5 enables it and byte 3 bit 5 is the level. Otherwise the two-bit mode in
// byte 2 bits 3:2 must be 01: the reset value 0xAA holds 10 there and gives -1, while 0xA6 holds
// 01 and gives bit 1 of byte 21.
int SensorHub::touchLine() {
    std::lock_guard<std::mutex> g(mLock);
    if (mFlavour == "msp430") {
        const std::vector<uint8_t>& b = mBlocks[0x7F];
        return (b[5] & 0x20) ? (b[3] >> 5) & 1 : -1;
    }
    const std::vector<uint8_t>& b = mBlocks[0x7E];
    return ((b[2] >> 2) & 3) == 1 ? (b[21] >> 1) & 1 : -1;
}

std::vector<uint8_t> SensorHub::block(uint8_t reg) {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mBlocks.find(reg);
    return it == mBlocks.end() ? std::vector<uint8_t>() : it->second;
}

// Derives the interrupt levels from the blocks and writes only the files whose level changed.
// Callers hold mLock and must call this after changing a block that feeds a line. A line with a
// name other than "gpio_irq" follows the wake interrupt.
void SensorHub::updateLines() {
    int gpioIrq = (mBlocks[0x7E][20] & 0x04) || (mBlocks[0x1A][0] & 0x01) ? 1 : 0;
    int wakeIrq = mBlocks[0x7F][20] & 0x01 ? 1 : 0;
    for (auto& l : mLineFiles) {
        if (mCut[l.first]) continue;
        int level = l.first == "gpio_irq" ? gpioIrq : wakeIrq;
        auto it = mLineLevel.find(l.first);
        if (it != mLineLevel.end() && it->second == level) continue;
        mLineLevel[l.first] = level;
        writeLineFile(l.second, level);
    }
}

// Takes one write message, register number first; transfer guarantees at least one byte. A lone
// register byte only sets where the next hub read starts. Returns 0 or a negative errno.
int SensorHub::hubWrite(const uint8_t* data, size_t n) {
    uint8_t reg = data[0];
    mLastReg = reg;
    if (n < 2) return 0;
    if (reg == 0x00) {
        mUnlock = data[1];
        return 0;
    }
    if ((reg == 0x7B || reg == 0x7D || reg == 0x7E || reg == 0x7F) && mUnlock != SENSOR_HUB_GPIO_UNLOCK)
        return -EREMOTEIO;  // the controller NAKs its output blocks while locked
    // Selects the slave for later forwarded transactions; the value is also stored in the block
    // below, so it reads back.
    if (reg == 0x25) mSlave = data[1];
    if (reg == 0x24 && data[1] == 0xD1) {
        mHandover = true;
        mHandoverLeft = mHandoverReads;
    }
    // data[0] is the register number, so data[29] is block byte 28. Writing it with bit 7 clear
    // re-arms TE detection from the present pulse count, and only later pulses set the bit again
    // in hubRead.
    if (reg == 0x7F && mFlavour == "msp430" && n > 29 && !(data[29] & 0x80)) mTeArmedAt = TeWire::instance().pulses();
    std::vector<uint8_t>& b = mBlocks[reg];
    // Bytes beyond the block's length are dropped, so a long write cannot run past it.
    for (size_t i = 1; i < n && i - 1 < b.size(); ++i) b[i - 1] = data[i];
    if (reg == 0x3F) mHall = b[0];
    updateLines();
    return 0;
}

// Brings the live bits of the register up to date, then copies the block. Registers without a
// block and bytes past the end read as zero.
void SensorHub::hubRead(uint8_t reg, uint8_t* buf, size_t n) {
    if (reg == 0x24 && mHandover) {
        if (mHandoverLeft != 0) {
            // With a count of 2, two reads answer 0xD1 and the third 0xC0. A negative count is
            // never decremented, so the answer stays 0xD1.
            if (mHandoverLeft > 0) --mHandoverLeft;
            mBlocks[0x24][0] = 0xD1;
        } else {
            mBlocks[0x24][0] = 0xC0;
        }
    }
    // This flavour samples the TE level from the GPIO's value file at every read and shows it in
    // byte 16 bit 7. A cut wire or an unreadable file counts as low.
    if (reg == 0x7D && mFlavour == "halvsh" && mTeGpio) {
        int level = 0;
        char path[64], host[4096], c = 0;
        snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", mTeGpio);
        if (!mCut["te"] && devio_resolve(path, host, sizeof host)) {
            if (FILE* f = fopen(host, "re")) {
                level = fread(&c, 1, 1, f) == 1 && c == '1';
                fclose(f);
            }
        }
        uint8_t& b = mBlocks[0x7D][16];
        b = static_cast<uint8_t>(level ? (b | 0x80) : (b & 0x7F));
    }
    // Latches the bit once a pulse has arrived since arming. It stays set over further reads until
    // the host writes it clear.
    if (reg == 0x7F && mFlavour == "msp430" && TeWire::instance().pulses() > mTeArmedAt) mBlocks[0x7F][28] |= 0x80;
    auto it = mBlocks.find(reg);
    for (size_t i = 0; i < n; ++i) buf[i] = (it != mBlocks.end() && i < it->second.size()) ? it->second[i] : 0;
}

// Picks the hub or the slave once for the whole transaction, from the first byte of a leading
// write. A transaction that starts with a read carries no register number, so it follows the
// previous one: after a write of {0x0F} to a slave, a separate read also goes to that slave.
int SensorHub::transfer(Msg* msgs, size_t n) {
    std::shared_ptr<Chip> target;
    {
        std::lock_guard<std::mutex> g(mLock);
        bool toHub;
        if (n && !(msgs[0].flags & I2C_M_RD) && msgs[0].len) toHub = owns(msgs[0].buf[0]);
        else toHub = !mLastToSlave;
        if (toHub) {
            mLastToSlave = false;
            for (size_t i = 0; i < n; ++i) {
                if (msgs[i].flags & I2C_M_RD) {
                    hubRead(mLastReg, msgs[i].buf, msgs[i].len);
                } else if (msgs[i].len) {
                    int r = hubWrite(msgs[i].buf, msgs[i].len);
                    // A refused write ends the transaction; the messages after it are not carried
                    // out.
                    if (r < 0) return r;
                }
            }
            return 0;
        }
        auto it = mSlaves.find(mSlave);
        if (!mSlave || it == mSlaves.end()) return -ENXIO;  // nobody answers the forwarded address
        mLastToSlave = true;
        target = it->second;
    }
    // Runs after mLock is released, so a slow slave does not block the hub. The shared pointer
    // copy keeps the chip alive if attachSlave replaces it meanwhile.
    return target->transfer(msgs, n);
}

int SensorHub::read(uint8_t* buf, size_t n) {
    Msg m{0, I2C_M_RD, static_cast<uint16_t>(n), buf};
    return transfer(&m, 1);
}

int SensorHub::write(const uint8_t* data, size_t n) {
    Msg m{0, 0, static_cast<uint16_t>(n), const_cast<uint8_t*>(data)};
    return transfer(&m, 1);
}

SensorChip::SensorChip() = default;

// Address byte plus data, 9 bit times each at 400 kHz.
void SensorChip::busTime(size_t bytes) { mBusNs += (bytes + 1) * 9 * 2500; }

// Tells whether a new sample period has begun since the last call, by numbering periods from the
// first call: at 100 Hz, 25 ms gives period 2. Skipped periods yield one sample, not several. A
// rate of zero or less produces none, and comparing for inequality also works when a lower rate
// makes the number fall.
bool SensorChip::newSample(double hz) {
    if (hz <= 0) return false;
    uint64_t now = monoNs() + mBusNs;
    if (!mT0) mT0 = now;
    int64_t k = static_cast<int64_t>(static_cast<double>(now - mT0) * hz / 1e9);
    if (k == mLastSample) return false;
    mLastSample = k;
    return true;
}

// Adds uniform noise from -mNoise to mNoise, both ends included, then saturates. With no noise the
// base value comes back exactly.
int16_t SensorChip::noisy(int32_t base) {
    if (mNoise <= 0) return clamp16(base);
    std::uniform_int_distribution<int> d(-mNoise, mNoise);
    return clamp16(static_cast<long>(base) + d(mRng));
}

int SensorChip::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    busTime(n);
    // Refreshing once before the loop lets chips that sample in refresh serve a whole burst from
    // one sample, so high and low bytes belong together.
    refresh();
    for (size_t i = 0; i < n; ++i) {
        buf[i] = onRead(mPointer);
        if (mInc) mPointer = static_cast<uint8_t>(mPointer + 1);
    }
    return 0;
}

// The first byte is the chip's own register address format, which decode splits into pointer and
// auto-increment; a one-byte write only moves the pointer. Refreshing first means a due sample is
// still taken under the old settings.
int SensorChip::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (!n) return 0;
    busTime(n);
    refresh();
    decode(data[0], &mPointer, &mInc);
    for (size_t i = 1; i < n; ++i) {
        onWrite(mPointer, data[i]);
        if (mInc) mPointer = static_cast<uint8_t>(mPointer + 1);
    }
    return 0;
}

// Stores directly, without onWrite and its side effects, and wraps from register 0xFF to 0x00.
void SensorChip::setRegs(uint8_t reg, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    for (size_t i = 0; i < bytes.size(); ++i) mRegs[static_cast<uint8_t>(reg + i)] = bytes[i];
}

std::vector<uint8_t> SensorChip::regs(uint8_t reg, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = mRegs[static_cast<uint8_t>(reg + i)];
    return out;
}

// Returns false for an unknown key or a value that does not parse, and then changes nothing.
bool SensorChip::option(const std::string& key, const std::string& value) {
    long v;
    std::lock_guard<std::mutex> g(mLock);
    // Handled before parseLong because it takes a fraction, such as 0.5.
    if (key == "st_multiple") {
        char* end;
        double d = strtod(value.c_str(), &end);
        if (*end || value.empty()) return false;
        mStMultiple = d;
        return true;
    }
    if (!parseLong(value, &v)) return false;
    if (key == "noise") mNoise = static_cast<int>(v);
    else if (key == "seed") mRng.seed(static_cast<uint32_t>(v));
    else if (key == "stuck") mFaults.stuck = v != 0;
    else if (key == "never_ready") mFaults.neverReady = v != 0;
    else if (key == "enable_ignore") mFaults.enableIgnored = static_cast<int>(v);
    else if (key == "st_otp_zero") mFaults.stOtpZero = v != 0;
    else if (key == "overflow") mFaults.overflow = v != 0;
    else if (key == "x") mBase[0] = static_cast<int32_t>(v);
    else if (key == "y") mBase[1] = static_cast<int32_t>(v);
    else if (key == "z") mBase[2] = static_cast<int32_t>(v);
    else return false;
    return true;
}

// The ICM20645 keeps its registers in mBanks and the two MPU parts keep theirs in mRegs, so the
// other methods branch on mKind before touching either.
InvenSense::InvenSense(Kind k) : mKind(k) {
    if (k == ICM20645) {
        mBanks[0][0x00] = 0xE0;
        mBanks[2][0x14] = 0x01;
        const uint8_t accelSt[4] = {0x6C, 0x70, 0x75, 0};
        const uint8_t gyroSt[4] = {0x5E, 0x61, 0x66, 0};
        memcpy(&mBanks[1][0x0E], accelSt, 4);
        memcpy(&mBanks[1][0x02], gyroSt, 4);
    } else {
        mRegs[0x75] = 0x68;  // both parts answer 0x68 at WHO_AM_I on these phones
        mRegs[0x0C] = 0x26;  // part revision
        mRegs[0x19] = 0x0A;
        // MPU-6050 trim layout at 0x0D-0x10; MPU6515 self-test codes at 0x0D-0x0F and 0x00-0x02.
        const uint8_t st[4] = {0x7A, 0x96, 0xB1, 0x1B};
        memcpy(&mRegs[0x0D], st, 4);
        const uint8_t gst[3] = {0x66, 0x6A, 0x70};
        if (k == MPU6515) memcpy(&mRegs[0x00], gst, 3);
    }
}

// The lock is taken inside each branch and not held for the call to the base class, which locks
// the same non-recursive mutex. A value that does not parse falls through and is rejected there.
bool InvenSense::option(const std::string& key, const std::string& value) {
    long v;
    if (key == "revision" && parseLong(value, &v)) {
        std::lock_guard<std::mutex> g(mLock);
        mRegs[0x0C] = static_cast<uint8_t>(v);
        return true;
    }
    if (key == "whoami" && parseLong(value, &v)) {
        std::lock_guard<std::mutex> g(mLock);
        mRegs[0x75] = static_cast<uint8_t>(v);
        return true;
    }
    return SensorChip::option(key, value);
}

void InvenSense::decode(uint8_t raw, uint8_t* reg, bool* inc) {
    *reg = raw & 0x7f;  // bit 7 is masked: the parts auto-increment either way
    *inc = true;
}

// The bank is passed as the select register holds it, with the number in bits 5:4, so 0x20 means
// bank 2.
uint8_t& InvenSense::bankReg(uint8_t bank, uint8_t reg) { return mBanks[(bank >> 4) & 3][reg & 0x7f]; }

void InvenSense::onWrite(uint8_t reg, uint8_t v) {
    if (mKind == ICM20645) {
        // The bank select register is visible from every bank, so it must be caught before the
        // banked store.
        if (reg == 0x7F) {
            mBank = v & 0x30;
            return;
        }
        bankReg(mBank, reg) = v;
        return;
    }
    mRegs[reg] = v;
}

uint8_t InvenSense::onRead(uint8_t reg) {
    if (mKind == ICM20645) {
        if (reg == 0x7F) return mBank;
        uint8_t v = bankReg(mBank, reg);
        // Only the bus sees zeros here; sample still uses the stored codes, so the outputs shift
        // in self-test as before.
        if (mFaults.stOtpZero && mBank == 0x10 && ((reg >= 0x0E && reg <= 0x10) || (reg >= 0x02 && reg <= 0x04)))
            return 0;
        return v;
    }
    // The value is taken before INT_STATUS is cleared, so the reader gets the flag exactly once
    // per sample.
    uint8_t v = mRegs[reg];
    if (reg == 0x3A) {
        mRegs[0x3A] &= static_cast<uint8_t>(~0x01);  // INT_STATUS clears on read
        if (mFaults.neverReady) v &= static_cast<uint8_t>(~0x01);
    }
    if (mFaults.stOtpZero && ((reg >= 0x0D && reg <= 0x0F) || (mKind == MPU6515 && reg <= 0x02))) return 0;
    return v;
}

// Writes one set of accelerometer and gyro outputs, high byte first. Axes with their self-test bit
// set are moved by the response their trim code stands for, times mStMultiple.
void InvenSense::sample() {
    uint8_t accelSt, gyroSt;
    uint16_t aOtp[3], gOtp[3];
    uint8_t* accelOut;
    uint8_t* gyroOut;
    if (mKind == ICM20645) {
        // Both shifts bring the enable bits to the MPU layout, X in bit 7, so the loop below can
        // test 0x80 >> i for all parts.
        accelSt = static_cast<uint8_t>(mBanks[2][0x15] & 0x1C) << 3;  // bits 4:2 -> 7:5
        gyroSt = static_cast<uint8_t>(mBanks[2][0x02] & 0x38) << 2;   // bits 5:3 -> 7:5
        for (int i = 0; i < 3; ++i) {
            // Trim code 0 means no response. Other codes start at 1 while the table starts at 0,
            // so 0x6C (108) uses entry 107.
            aOtp[i] = mBanks[1][0x0E + i] ? selfTestEntry(mBanks[1][0x0E + i] - 1) : 0;
            gOtp[i] = mBanks[1][0x02 + i] ? selfTestEntry(mBanks[1][0x02 + i] - 1) : 0;
        }
        accelOut = &mBanks[0][0x2D];
        gyroOut = &mBanks[0][0x33];
    } else {
        accelSt = mRegs[0x1C] & 0xE0;
        gyroSt = mRegs[0x1B] & 0xE0;
        for (int i = 0; i < 3; ++i) {
            aOtp[i] = mRegs[0x0D + i] ? selfTestEntry(mRegs[0x0D + i] - 1) : 0;
            // The MPU6515 has separate gyro codes; the MPU6050 takes them from the low five bits
            // of the same trim bytes, so 0x7A gives 26 and uses entry 25.
            uint8_t g = mKind == MPU6515 ? mRegs[i] : static_cast<uint8_t>(mRegs[0x0D + i] & 0x1F);
            gOtp[i] = g ? selfTestEntry(g - 1) : 0;
        }
        accelOut = &mRegs[0x3B];
        gyroOut = &mRegs[0x43];
    }
    for (int i = 0; i < 3; ++i) {
        long a = mBase[i], gy = mGyroBase[i];
        if (accelSt & (0x80 >> i)) a += std::lround(mStMultiple * aOtp[i]);
        if (gyroSt & (0x80 >> i)) gy += std::lround(mStMultiple * gOtp[i]);
        int16_t av = noisy(static_cast<int32_t>(a)), gv = noisy(static_cast<int32_t>(gy));
        accelOut[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(av) >> 8);
        accelOut[2 * i + 1] = static_cast<uint8_t>(av);
        gyroOut[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(gv) >> 8);
        gyroOut[2 * i + 1] = static_cast<uint8_t>(gv);
    }
}

// The output rate is a base rate divided by 1 + divider: the initial 0x0A in register 0x19 gives
// 1000 / 11, about 91 Hz.
void InvenSense::refresh() {
    double hz;
    if (mKind == ICM20645) hz = 1125.0 / (1 + ((mBanks[2][0x10] << 8 | mBanks[2][0x11]) & 0xFFF));
    else hz = 1000.0 / (1 + mRegs[0x19]);
    if (!newSample(hz)) return;
    // A stuck chip freezes its outputs after period 0 but still raises data ready below, so a
    // driver sees fresh flags with unchanging values.
    if (!mFaults.stuck || mLastSample == 0) sample();
    if (!mFaults.neverReady && mKind != ICM20645) mRegs[0x3A] |= 0x01;
}

Expander::Expander() = default;

// "hall" replaces only the low four bits of register 0; the upper four are kept.
bool Expander::option(const std::string& key, const std::string& value) {
    long v;
    if (key == "hall" && parseLong(value, &v)) {
        std::lock_guard<std::mutex> g(mLock);
        mRegs[0] = static_cast<uint8_t>((mRegs[0] & 0xF0) | (v & 0x0F));
        return true;
    }
    return SensorChip::option(key, value);
}

uint8_t Expander::onRead(uint8_t reg) {
    if (reg != 0) return mRegs[reg];
    // Bit 5 is the TE level at the moment of the read; whatever is stored in that bit is ignored.
    return static_cast<uint8_t>((mRegs[0] & ~0x20) | (TeWire::instance().level() ? 0x20 : 0));
}

Taos::Taos() { mNoise = 2; }

bool Taos::option(const std::string& key, const std::string& value) {
    long v;
    if ((key == "prox" || key == "light") && parseLong(value, &v)) {
        std::lock_guard<std::mutex> g(mLock);
        (key == "prox" ? mProx : mLight) = static_cast<int32_t>(v);
        return true;
    }
    return SensorChip::option(key, value);
}

int Taos::clears() {
    std::lock_guard<std::mutex> g(mLock);
    return mClears;
}

// The command byte holds the register in bits 4:0 and the type in bits 6:5, where 01 selects
// auto-increment: 0xB4 addresses 0x14 and advances. Special function 0xE7 acts here at once, and
// mSpecial makes onWrite drop data bytes that follow a special command.
void Taos::decode(uint8_t raw, uint8_t* reg, bool* inc) {
    mSpecial = (raw & 0xE0) == 0xE0;
    if (mSpecial && (raw & 0x1F) == 0x07) {
        ++mClears;
        mRegs[0x13] &= static_cast<uint8_t>(~0x20);  // proximity interrupt flag
    }
    *reg = raw & 0x1F;
    *inc = (raw & 0x60) == 0x20;
}

void Taos::onWrite(uint8_t reg, uint8_t v) {
    if (mSpecial) return;
    if (reg == 0x00 && mFaults.enableIgnored > 0) {
        --mFaults.enableIgnored;  // the write is acknowledged and lost
        return;
    }
    mRegs[reg] = v;
}

// Reading a channel's low byte takes the sample and stores both bytes, so the high byte read next
// matches it. The value is 0 unless power (bit 0) and the channel's own enable bit, 1 for light or
// 2 for proximity, are set.
uint8_t Taos::onRead(uint8_t reg) {
    uint8_t en = mRegs[0x00];
    if (reg == 0x14 || reg == 0x18) {
        bool live = (en & 0x01) && (en & (reg == 0x14 ? 0x02 : 0x04));
        int16_t v = live ? noisy(reg == 0x14 ? mLight : mProx) : 0;
        mRegs[reg] = static_cast<uint8_t>(v);
        mRegs[reg + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
    return mRegs[reg];
}

Tmp10x::Tmp10x(bool tmp108) : m108(tmp108) {
    if (tmp108) mWords[1] = 0x1022;
}

// "temp" is the raw register word, not degrees. "alert" names the line file and writes the present
// level to it at once. Other keys are refused, as the base class options are not consulted.
bool Tmp10x::option(const std::string& key, const std::string& value) {
    long v;
    std::lock_guard<std::mutex> g(mLock);
    if (key == "temp" && parseLong(value, &v)) {
        mWords[0] = static_cast<uint16_t>(v);
        evaluate();
        return true;
    }
    if (key == "alert") {
        mAlertFile = value;
        writeLineFile(mAlertFile, mActive ? 0 : 1);
        return true;
    }
    return false;
}

// Compares signed 12-bit values held in the upper bits: 0x1900 gives 400, which is 25 degrees at
// 1/16 degree a step. At or above the high limit the alert turns on, below the low limit it turns
// off, and in between it keeps its state. In the TMP108's interrupt mode a low temperature does
// not end it.
void Tmp10x::evaluate() {
    auto c = [](uint16_t w) { return static_cast<int16_t>(w) >> 4; };
    int t = c(mWords[0]);
    bool interrupt = m108 && (mWords[1] & 0x0400);
    if (t >= c(mWords[3])) mActive = true;
    else if (!interrupt && t < c(mWords[2])) mActive = false;
    if (!mAlertFile.empty()) writeLineFile(mAlertFile, mActive ? 0 : 1);  // active low
}

int Tmp10x::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    // Words go out high byte first, and a longer read repeats the same word.
    for (size_t i = 0; i < n; ++i) {
        uint16_t w = mWords[mPtr & 3];
        buf[i] = static_cast<uint8_t>(i % 2 ? w : w >> 8);
    }
    if ((mPtr & 3) == 1 && m108 && (mWords[1] & 0x0400)) {
        mActive = false;  // reading the configuration ends a latched alert
        // The alert comes straight back if the temperature is still at or above the high limit.
        evaluate();
    }
    return 0;
}

int Tmp10x::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (!n) return 0;
    mPtr = data[0] & 3;
    if (n >= 2 && mPtr != 0) {
        // A single data byte replaces the high byte and keeps the low one: 0x50 written over
        // 0x4B00 gives 0x5000. The temperature word cannot be written over the bus.
        uint16_t w = static_cast<uint16_t>(data[1] << 8 | (n >= 3 ? data[2] : (mWords[mPtr] & 0xFF)));
        mWords[mPtr] = w;
        if (mPtr == 1 || mPtr == 2 || mPtr == 3) evaluate();
    }
    return 0;
}

Bmp085::Bmp085() {
    const uint8_t cal[22] = {0x01, 0x98, 0xFF, 0xB8, 0xC7, 0xD1, 0x7F, 0xE5, 0x7F, 0xF5, 0x5A,
                             0x71, 0x18, 0x2E, 0x00, 0x04, 0x80, 0x00, 0xDD, 0xF9, 0x0B, 0x34};
    memcpy(&mRegs[0xAA], cal, sizeof cal);
    mRegs[0xD0] = 0x55;  // chip id
}

bool Bmp085::option(const std::string& key, const std::string& value) {
    long v;
    if ((key == "ut" || key == "up") && parseLong(value, &v)) {
        std::lock_guard<std::mutex> g(mLock);
        (key == "ut" ? mUt : mUp) = static_cast<uint16_t>(v);
        return true;
    }
    return SensorChip::option(key, value);
}

// A command to 0xF4 completes at once, with the result ready in 0xF6-0xF8. 0x2E delivers the "ut"
// value and 0x34 the "up" value; other commands deliver 0.
void Bmp085::onWrite(uint8_t reg, uint8_t v) {
    mRegs[reg] = v;
    if (reg != 0xF4) return;
    uint16_t out = v == 0x2E ? mUt : v == 0x34 ? mUp : 0;
    mRegs[0xF6] = static_cast<uint8_t>(out >> 8);
    mRegs[0xF7] = static_cast<uint8_t>(out);
    mRegs[0xF8] = 0;
}

Akm::Akm() {
    mRegs[0x00] = 0x48;
    mBase[0] = 150, mBase[1] = -220, mBase[2] = 480;
}

// Modes 0x01 and 0x08 (self-test) start a single timed measurement; other modes leave none
// running, which mStarted = 0 stands for. Either way the old data-ready bit is dropped.
void Akm::onWrite(uint8_t reg, uint8_t v) {
    mRegs[reg] = v;
    if (reg == 0x0A) {
        mMode = v & 0x0F;
        mStarted = (mMode == 0x01 || mMode == 0x08) ? monoNs() : 0;
        mRegs[0x02] &= static_cast<uint8_t>(~0x01);
    }
}

uint8_t Akm::onRead(uint8_t reg) {
    // The measurement is finished lazily, by the first status read at least 7 ms after the start.
    // A host that reads the data registers without polling 0x02 gets the previous values.
    if (reg == 0x02 && mStarted && !mFaults.neverReady && monoNs() - mStarted >= 7000000ull) {
        bool st = mMode == 0x08;
        for (int i = 0; i < 3; ++i) {
            int16_t v = noisy(st ? (i == 2 ? -400 : 60) : mBase[i]);
            mRegs[0x03 + 2 * i] = static_cast<uint8_t>(v);
            mRegs[0x04 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
        mRegs[0x02] |= 0x01;
        mRegs[0x09] = mFaults.overflow ? 0x08 : 0x00;
        // Ends the run, so one start yields one set of data.
        mStarted = 0;
    }
    uint8_t v = mRegs[reg];
    if (reg == 0x09) mRegs[0x02] &= static_cast<uint8_t>(~0x01);  // ST2 ends the measurement
    return v;
}

StMotion::StMotion(bool gyro) : mGyro(gyro) {
    mRegs[0x0F] = gyro ? 0xD3 : 0x33;
    if (gyro) mBase[0] = -200, mBase[1] = 300, mBase[2] = 50;
    else mBase[0] = 60, mBase[1] = -20, mBase[2] = 1000;
}

uint8_t StMotion::onRead(uint8_t reg) {
    uint8_t v = mRegs[reg];
    // 0x2D is the last output byte, the high half of Z, so reading through it clears the
    // data-ready bits that refresh sets.
    if (reg == 0x2D) mRegs[0x27] &= 0xF0;
    return v;
}

// Takes the rate from control register 0x20: bits 7:6 for the gyro, the upper four bits for the
// accelerometer. A gyro value of 0x6F has bit 3 set and index 1, so 200 Hz. Powered down, the rate
// is 0 and the last outputs stay readable.
void StMotion::refresh() {
    uint8_t c1 = mRegs[0x20];
    double hz;
    if (mGyro) {
        static const double kDr[4] = {100, 200, 400, 800};
        hz = (c1 & 0x08) ? kDr[c1 >> 6] : 0;  // PD clear: powered down
    } else {
        static const double kOdr[10] = {0, 1, 10, 25, 50, 100, 200, 400, 1600, 1344};
        hz = (c1 >> 4) < 10 ? kOdr[c1 >> 4] : 5376;
    }
    if (!newSample(hz)) return;
    // Returning here also keeps data ready from being raised again, unlike the stuck InvenSense
    // parts.
    if (mFaults.stuck && mLastSample > 0) return;
    for (int i = 0; i < 3; ++i) {
        int16_t v = noisy(mBase[i]);
        // Accelerometer values are 12 bits, left-justified: 1000 becomes 0x3E80. Shifting the
        // unsigned form keeps the sign bits right, so -20 becomes 0xFEC0.
        uint16_t raw = mGyro ? static_cast<uint16_t>(v) : static_cast<uint16_t>(static_cast<uint16_t>(v) << 4);
        mRegs[0x28 + 2 * i] = static_cast<uint8_t>(raw);
        mRegs[0x29 + 2 * i] = static_cast<uint8_t>(raw >> 8);
    }
    if (!mFaults.neverReady) mRegs[0x27] |= 0x0F;
}

Kxtf9::Kxtf9() {
    mRegs[0x0F] = 0x01;
    mBase[0] = 30, mBase[1] = -45, mBase[2] = 1024;
}

// Keeps no output rate: each transfer gets a new noisy reading. mLastSample serves only as a mark
// that one was made, after which a stuck chip holds it.
void Kxtf9::refresh() {
    if (mFaults.stuck && mLastSample >= 0) return;
    mLastSample = 0;
    for (int i = 0; i < 3; ++i) {
        uint16_t raw = static_cast<uint16_t>(static_cast<uint16_t>(noisy(mBase[i])) << 2);
        mRegs[0x06 + 2 * i] = static_cast<uint8_t>(raw);
        mRegs[0x07 + 2 * i] = static_cast<uint8_t>(raw >> 8);
    }
}

// Serves register frames through the device node instead of I2C messages, and fails with -1 and
// errno. The length is checked before any byte moves, which keeps the copy within the frame's
// data; register numbers wrap after 0xFF.
int Stml0xx::ioctl(int, unsigned long request, void* arg) {
    if ((request != STML0XX_IOCTL_WRITE_REG && request != STML0XX_IOCTL_READ_REG) || !arg) {
        errno = ENOTTY;
        return -1;
    }
    auto* f = static_cast<stml0xx_frame*>(arg);
    if (f->len > STML0XX_MAX_DATA) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(mLock);
    for (uint8_t i = 0; i < f->len; ++i) {
        uint8_t r = static_cast<uint8_t>(f->reg + i);
        if (request == STML0XX_IOCTL_WRITE_REG) mRegs[r] = f->data[i];
        else f->data[i] = mRegs[r];
    }
    return 0;
}

void Stml0xx::set(uint8_t reg, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    for (size_t i = 0; i < bytes.size(); ++i) mRegs[static_cast<uint8_t>(reg + i)] = bytes[i];
}

std::vector<uint8_t> Stml0xx::get(uint8_t reg, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = mRegs[static_cast<uint8_t>(reg + i)];
    return out;
}

// Each call makes a new chip with its own registers. An unknown kind gives null, which the caller
// must check.
std::shared_ptr<SensorChip> makeSensor(const std::string& kind) {
    if (kind == "lis3dh" || kind == "lsm330d-accel") return std::make_shared<StMotion>(false);
    if (kind == "l3g4200d" || kind == "lsm330d-gyro") return std::make_shared<StMotion>(true);
    if (kind == "kxtf9") return std::make_shared<Kxtf9>();
    if (kind == "bmp085") return std::make_shared<Bmp085>();
    if (kind == "akm") return std::make_shared<Akm>();
    if (kind == "ct406" || kind == "ct405") return std::make_shared<Taos>();
    if (kind == "tmp105") return std::make_shared<Tmp10x>(false);
    if (kind == "tmp108") return std::make_shared<Tmp10x>(true);
    if (kind == "mpu6050") return std::make_shared<InvenSense>(InvenSense::MPU6050);
    if (kind == "mpu6515") return std::make_shared<InvenSense>(InvenSense::MPU6515);
    if (kind == "icm20645") return std::make_shared<InvenSense>(InvenSense::ICM20645);
    if (kind == "expander") return std::make_shared<Expander>();
    if (kind == "drv2605") return makeDrv2605();
    return nullptr;
}

}  // namespace i2csim
