/*
 * Simulates two generations of touch controller, each with a bootloader state and an application
 * state. In the older one both states answer through the same object, and a keyed write leads out
 * of the bootloader. In the newer one a second Chip object forwards to the same model, and mBoot
 * decides which of the two answers while the other returns -ENXIO. Application writes set a
 * register pointer, store bytes and may change the mode or start a command; reads return stored
 * registers or values made up for the mode, with some busy phases measured in reads.
 */
#include <errno.h>
#include <algorithm>
#include <stdlib.h>
#include <string.h>

#include "sim/touch_models.h"

namespace i2csim {

namespace {

// The generation-3 bootloader key, read as the daemon reads it.
void bootKey(uint8_t key[8]) {
    // The bytes 0 to 7 stand unless the variable holds exactly 16 hex digits; a malformed value is
    // ignored as a whole, not used in part.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(i);
    const char* v = getenv("RUKD_CYTTSP3_BL_KEY");
    if (!v || strlen(v) != 16 || strspn(v, "0123456789abcdefABCDEF") != 16) return;
    for (int i = 0; i < 8; ++i) {
        char h[3] = {v[2 * i], v[2 * i + 1], 0};
        key[i] = static_cast<uint8_t>(strtoul(h, nullptr, 16));
    }
}

// Keeps references to the caller's mutex and flag, so the model must outlive the node.
std::shared_ptr<AttrNode> irqNode(std::mutex& lock, bool& irq) {
    return std::make_shared<AttrNode>(
        [&lock, &irq] {
            std::lock_guard<std::mutex> g(lock);
            return std::string(irq ? "1\n" : "0\n");
        },
        [&lock, &irq](const std::string& t) {
            std::lock_guard<std::mutex> g(lock);
            if (!t.empty() && (t[0] == '0' || t[0] == '1')) irq = t[0] == '1';
        });
}

}  // namespace

// ---- generation 3 ----

CypressTouch3::CypressTouch3(uint8_t tx, uint8_t rx) : mTx(tx), mRx(rx) {}

// These give each index a predictable value that wraps at 256: localIdac(64) is 0x40 + 192 = 256,
// stored as 0.
uint8_t CypressTouch3::localIdac(uint32_t i) { return static_cast<uint8_t>(0x40 + i * 3); }
uint8_t CypressTouch3::globalIdac(uint32_t i) { return static_cast<uint8_t>(0x90 + i * 7); }
uint8_t CypressTouch3::baseline(uint32_t i) { return static_cast<uint8_t>(0x11 + i * 5); }

int CypressTouch3::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (n == 0) return -EIO;
    if (mBoot) {
        static const uint8_t kHead[4] = {0x00, 0x00, 0xFF, 0xA5};
        // Only this 12-byte frame, four fixed bytes and then the key, leaves the bootloader. A
        // wrong key fails and changes nothing; other nonempty writes succeed but just clear the
        // pointer.
        if (n == 12 && memcmp(data, kHead, 4) == 0) {
            uint8_t key[8];
            bootKey(key);
            if (memcmp(data + 4, key, 8) != 0) return -EREMOTEIO;
            mBoot = false;
            mMode = 0;
        }
        mPointer = 0;
        return 0;
    }
    // Checked before the pointer is set, so a lone 0x01 enters the bootloader and cannot select
    // register 1 for reading.
    if (n == 1 && data[0] == 0x01) {
        mBoot = true;
        mTouched = false;
        return 0;
    }
    mPointer = data[0];
    for (size_t i = 1; i < n; ++i) mRegs[(mPointer + i - 1) & 0xFF] = data[i];
    // Selecting a mode restarts the frame count, even for the same mode, so modes 0x60 and 0x70
    // begin with a not-ready read again.
    if (mPointer == 0 && n >= 2) {
        mMode = data[1];
        mFrame = 0;
    }
    // The next three reads at 0x19 return 0x60 for busy; the fourth returns mPinResult.
    if (mPointer == 0x19 && n >= 2 && data[1] == 0x60 && mMode == 0x10) mPinReads = 3;
    if (mPointer == 0x1B && n >= 2 && data[1] == 0x01) ++mRecal;
    return 0;
}

int CypressTouch3::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    memset(buf, 0, n);
    if (mBoot) {
        if (n > 1) buf[1] = 0x10;
        return 0;
    }
    uint32_t nodes = static_cast<uint32_t>(mTx) * mRx;
    if (mMode == 0x00 && mPointer == 0) {
        uint8_t v[7] = {0x00, 0x00, static_cast<uint8_t>(mTouched ? 1 : 0), static_cast<uint8_t>(mX >> 8),
                        static_cast<uint8_t>(mX), static_cast<uint8_t>(mY >> 8), static_cast<uint8_t>(mY)};
        memcpy(buf, v, n < sizeof v ? n : sizeof v);
        return 0;
    }
    if (mMode == 0x10 && mPointer == 3) {
        if (n > 0) buf[0] = mTx;
        if (n > 1) buf[1] = mRx;
        return 0;
    }
    if (mMode == 0x10 && mPointer == 0x19) {
        if (mPinReads > 0) {
            --mPinReads;
            if (n > 0) buf[0] = 0x60;
        } else {
            memcpy(buf, mPinResult.data(), n < mPinResult.size() ? n : mPinResult.size());
        }
        return 0;
    }
    if (mMode == 0x60 && mPointer == 0) {
        // Not ready, then local and global frames in turn.
        int kind = mFrame == 0 ? 0 : (mFrame % 2 ? 1 : 2);
        // Successive reads give status 0x20, 0x00, 0x40, 0x00, 0x40, so fetching both kinds takes
        // at least three reads.
        ++mFrame;
        if (n > 0) buf[0] = 0x60;
        if (n > 1) buf[1] = kind == 0 ? 0x20 : kind == 1 ? 0x00 : 0x40;
        if (kind == 1) {
            for (size_t i = 7; i < n; ++i) buf[i] = localIdac(static_cast<uint32_t>(i - 7));
        } else if (kind == 2) {
            // A global frame spends byte 7 on the count, so its values start at byte 8, still with
            // index 0.
            if (n > 7) buf[7] = mGlobal;
            for (size_t i = 8; i < n; ++i) buf[i] = globalIdac(static_cast<uint32_t>(i - 8));
        }
        return 0;
    }
    if (mMode == 0x70 && mPointer == 0) {
        // The first read after the mode change is not ready. Later ones carry tx * rx values at
        // most, and the rest stays 0.
        bool ready = mFrame++ > 0;
        if (n > 0) buf[0] = 0x70;
        if (n > 1) buf[1] = ready ? 0x00 : 0x60;
        if (ready)
            for (size_t i = 7; i < n && i - 7 < nodes; ++i) buf[i] = baseline(static_cast<uint32_t>(i - 7));
        return 0;
    }
    for (size_t i = 0; i < n; ++i) buf[i] = mRegs[(mPointer + i) & 0xFF];
    return 0;
}

std::map<std::string, std::shared_ptr<AttrNode>> CypressTouch3::attributes() {
    return {{"drv_irq", irqNode(mLock, mIrq)}};
}

void CypressTouch3::setLines(uint8_t tx, uint8_t rx) {
    std::lock_guard<std::mutex> g(mLock);
    mTx = tx;
    mRx = rx;
}
void CypressTouch3::setGlobalCount(uint8_t c) {
    std::lock_guard<std::mutex> g(mLock);
    mGlobal = c;
}
void CypressTouch3::setPinFault(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mPinResult = bytes;
}
void CypressTouch3::touch(uint16_t x, uint16_t y) {
    std::lock_guard<std::mutex> g(mLock);
    mTouched = true;
    mX = x;
    mY = y;
}
void CypressTouch3::release() {
    std::lock_guard<std::mutex> g(mLock);
    mTouched = false;
}
void CypressTouch3::enterBootloader() {
    std::lock_guard<std::mutex> g(mLock);
    mBoot = true;
}
bool CypressTouch3::inBootloader() {
    std::lock_guard<std::mutex> g(mLock);
    return mBoot;
}
bool CypressTouch3::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mIrq;
}
int CypressTouch3::recalibrations() {
    std::lock_guard<std::mutex> g(mLock);
    return mRecal;
}

// ---- generation 4 ----

class CypressBootloader : public Chip {
public:
    // A plain pointer, because the model owns this object through mBootChip and a shared_ptr back
    // would form a cycle. Do not use this chip after the model is gone.
    explicit CypressBootloader(CypressTouch4* app) : mApp(app) {}
    int read(uint8_t* buf, size_t n) override { return mApp->bootRead(buf, n); }
    int write(const uint8_t* data, size_t n) override { return mApp->bootWrite(data, n); }

private:
    CypressTouch4* mApp;
};

CypressTouch4::CypressTouch4(uint8_t tx, uint8_t rx) {
    // Ids 0x02 and 0x03 also set the node count for command 0x0C, so changing them resizes the
    // baseline.
    mParams[0x02] = tx;
    mParams[0x03] = rx;
    mParams[0x11] = 0x0010;
    mParams[0x12] = idacRange();
    mParams[0x13] = idacValue();
    mBootChip = std::make_shared<CypressBootloader>(this);
}

std::shared_ptr<Chip> CypressTouch4::bootloader() { return mBootChip; }

std::vector<uint8_t> CypressTouch4::baselineBytes(uint32_t i) {
    uint16_t v = static_cast<uint16_t>(0x1000 + i * 7);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

int CypressTouch4::bootRead(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (!mBoot) return -ENXIO;
    memset(buf, 0, n);
    if (n) buf[0] = 0x10;
    return 0;
}

int CypressTouch4::bootWrite(const uint8_t* data, size_t n) {
    static const uint8_t kLaunch[7] = {0x34, 0x4E, 0x84, 0x77, 0x8A, 0x7C, 0x99};
    std::lock_guard<std::mutex> g(mLock);
    if (!mBoot) return -ENXIO;
    // Other writes are acknowledged without effect. Launching resets mode, pointer and command,
    // while mParams and mRegs keep their contents.
    if (n == sizeof kLaunch && memcmp(data, kLaunch, n) == 0) {
        mBoot = false;
        mMode = 0x00;
        mPointer = 0;
        mCmd = 0;
        mCmdValid = false;
    }
    return 0;
}

// Needs mLock, and the arguments already in mRegs. Each mode accepts its own commands; one outside
// the set is remembered, but mCmdValid stays false and read() does not add the done bit 0x40.
// Command 0x0B completes without other work.
void CypressTouch4::command(uint8_t c) {
    bool operating = mMode == 0x00, test = mMode == 0x20;
    mCmd = c;
    mCmdReads = 0;
    mCmdValid = (operating && (c == 0x02 || c == 0x03)) ||
                (test && (c == 0x06 || c == 0x07 || c == 0x08 || c == 0x0B || c == 0x0C));
    if (!mCmdValid) return;
    switch (c) {
        case 0x02: {
            uint8_t id = mRegs[3];
            uint16_t v = mParams.count(id) ? mParams[id] : 0;
            // Id 0x11 is answered as two bytes, high byte first; other ids give their low byte
            // with length 1.
            if (id == 0x11) {
                mRegs[4] = 2;
                mRegs[5] = static_cast<uint8_t>(v >> 8);
                mRegs[6] = static_cast<uint8_t>(v);
            } else {
                mRegs[4] = 1;
                mRegs[5] = static_cast<uint8_t>(v);
            }
            break;
        }
        case 0x03: mParams[mRegs[3]] = static_cast<uint16_t>(mRegs[5] << 8 | mRegs[6]); break;
        case 0x06:
            // Loads the latest write of packet length that write() kept; writes of other lengths
            // in between do not replace it.
            mLoaded = mCandidate;
            mPackets.push_back(mLoaded);
            break;
        case 0x07: {
            // The packet still has its register address in front. The nine bytes are 37 to 45 of
            // the 82-byte form and 36 to 44 of the other.
            size_t at = mLoaded.size() == 82 ? 10 + 27 : 9 + 27;
            for (int j = 0; j < 9; ++j) {
                uint8_t v = at + j < mLoaded.size() ? mLoaded[at + j] : 0;
                // mHigh sets bits before mLow clears them, so low wins: 0x0F with high 0x80 and
                // low 0x01 gives 0x8E.
                mResult[j] = static_cast<uint8_t>((v | mHigh[j]) & ~mLow[j]);
            }
            break;
        }
        case 0x08: memcpy(mRegs + 8, mResult, 9); break;
        case 0x0C: {
            uint32_t offset = static_cast<uint32_t>(mRegs[3] << 8 | mRegs[4]);
            uint32_t want = static_cast<uint32_t>(mRegs[5] << 8 | mRegs[6]);
            uint32_t nodes = static_cast<uint32_t>(mParams[0x02]) * mParams[0x03];
            uint32_t left = offset < nodes ? nodes - offset : 0;
            // The smallest limit wins, and 255 keeps the count within register 6. With 200 nodes,
            // offset 180 and 50 wanted, 20 are left, or 40 bytes, if mMaxPer allows. An offset
            // past the end gives an empty window.
            uint32_t k = std::min<uint32_t>({want, left, static_cast<uint32_t>(mMaxPer), 255});
            mRegs[6] = static_cast<uint8_t>(k);
            mWindow.clear();
            for (uint32_t i = 0; i < k; ++i) {
                auto b = baselineBytes(offset + i);
                mWindow.insert(mWindow.end(), b.begin(), b.end());
            }
            break;
        }
        default: break;
    }
    mRegs[2] = c;
}

int CypressTouch4::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (mBoot) return -ENXIO;
    if (n == 0) return -EIO;
    mPointer = data[0];
    for (size_t i = 1; i < n; ++i) mRegs[(mPointer + i - 1) & 0xFF] = data[i];
    if (mPointer == 3 && (n == 45 || n == 82)) mCandidate.assign(data, data + n);
    if (mPointer == 0 && n >= 2) {
        // Returns before the mode checks, so mMode stays as it was until the launch in bootWrite()
        // sets it to 0x00.
        if (data[1] & 0x01) {
            mBoot = true;
            ++mResets;
            mTouched = false;
            return 0;
        }
        if (data[1] == 0x28) mMode = 0x20;
        if (data[1] == 0x08) mMode = 0x00;
    }
    // Runs after the register store, so one write can carry the command and its arguments, the
    // first landing in register 3.
    if (mPointer == 2 && n >= 2) command(data[1]);
    return 0;
}

int CypressTouch4::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (mBoot) return -ENXIO;
    // Counts reads that begin at register 2. With mCompleteAfter = 2, command 0x0C reads as 0x0C
    // the first time and 0x4C the second.
    if (mPointer == 2) ++mCmdReads;
    for (size_t k = 0; k < n; ++k) {
        size_t a = mPointer + k;
        uint8_t v;
        if (a == 0) {
            v = mMode;
        } else if (a == 2) {
            v = static_cast<uint8_t>(mCmd | (mCmdValid && mCmdReads >= mCompleteAfter ? 0x40 : 0));
        } else if (mMode == 0x00 && a >= 11 && a <= 15) {
            uint8_t t[5] = {static_cast<uint8_t>(mTouched ? 1 : 0), static_cast<uint8_t>(mX >> 8),
                            static_cast<uint8_t>(mX), static_cast<uint8_t>(mY >> 8), static_cast<uint8_t>(mY)};
            v = t[a - 11];
        } else if (mCmd == 0x0C && a >= 8) {
            // Baselines have their own buffer because 255 elements take 510 bytes, more than the
            // 8-bit register index can reach.
            v = a - 8 < mWindow.size() ? mWindow[a - 8] : 0;
        } else {
            v = mRegs[a & 0xFF];
        }
        buf[k] = v;
    }
    return 0;
}

std::map<std::string, std::shared_ptr<AttrNode>> CypressTouch4::attributes() {
    return {{"drv_irq", irqNode(mLock, mIrq)}};
}

void CypressTouch4::setLines(uint8_t tx, uint8_t rx) {
    std::lock_guard<std::mutex> g(mLock);
    mParams[0x02] = tx;
    mParams[0x03] = rx;
}
void CypressTouch4::setCompleteAfter(int reads) {
    std::lock_guard<std::mutex> g(mLock);
    mCompleteAfter = reads;
}
void CypressTouch4::setMaxPerRetrieval(int elements) {
    std::lock_guard<std::mutex> g(mLock);
    mMaxPer = elements;
}
void CypressTouch4::setShort(int byte, uint8_t high, uint8_t low) {
    std::lock_guard<std::mutex> g(mLock);
    // The masks apply from the next 0x07 command; a result already stored stays unchanged.
    if (byte < 0 || byte >= 9) return;
    mHigh[byte] = high;
    mLow[byte] = low;
}
void CypressTouch4::touch(uint16_t x, uint16_t y) {
    std::lock_guard<std::mutex> g(mLock);
    mTouched = true;
    mX = x;
    mY = y;
}
void CypressTouch4::release() {
    std::lock_guard<std::mutex> g(mLock);
    mTouched = false;
}
std::vector<std::vector<uint8_t>> CypressTouch4::testPackets() {
    std::lock_guard<std::mutex> g(mLock);
    return mPackets;
}
uint16_t CypressTouch4::param(uint8_t id) {
    std::lock_guard<std::mutex> g(mLock);
    return mParams.count(id) ? mParams[id] : 0;
}
int CypressTouch4::resets() {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}
bool CypressTouch4::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mIrq;
}

}  // namespace i2csim
