/*
 * Simulates two register-addressed touch controllers in memory, each with driver attributes served
 * as nodes. In both, a write selects a register, a write to 0xA0 can also run a command that
 * prepares a result, and reads fetch its length at 0xAE and its bytes at 0xAF. Each model guards
 * its state with its own mutex. They differ in how data is used up: the first keeps its column for
 * rereading, the second empties a buffer once it is read.
 */
#include "sim/touch_chips.h"

#include <errno.h>
#include <string.h>

namespace i2csim {

// Makes bytes that show where they came from: type 1, column 2 starts at 0x80 + 0x20 + 1 = 0xA1.
// The cast wraps, so type 0 from column 8 on repeats type 1 values.
std::vector<uint8_t> LgTouch::column(uint8_t type, uint8_t c) const {
    std::vector<uint8_t> v(mColBytes);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((type ? 0x80 : 0x00) + c * 16 + i + 1);
    return v;
}

std::vector<uint8_t> LgTouch::commands() {
    std::lock_guard<std::mutex> g(mLock);
    return mCommands;
}

int LgTouch::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (n < 2 || data[0] != 0x10) return -EIO;
    mReg = data[1];
    // A command raises mReady even if it builds no column, in which case mColumn keeps its
    // previous data. A column request needs five bytes, with the column number in data[4].
    if (mReg == 0xA0 && n >= 3) {
        mReady = true;
        mCommands.push_back(data[2]);
        if ((data[2] == 0x44 || data[2] == 0x50) && n >= 5) mColumn = column(data[2] == 0x44, data[4]);
    }
    return 0;
}

int LgTouch::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    memset(buf, 0, n);
    switch (mReg) {
        case 0x0F: if (n) buf[0] = 1; break;
        // Reading this register acknowledges the command: it clears mReady, which turns hw_irqstat
        // back to High. Reading the data does not.
        case 0x10:
            if (n) buf[0] = 12;
            mReady = false;
            break;
        case 0x0B:
            if (n > 0) buf[0] = mRows;
            if (n > 1) buf[1] = mCols;
            break;
        case 0xAE: if (n) buf[0] = static_cast<uint8_t>(mColumn.size()); break;
        case 0xAF: memcpy(buf, mColumn.data(), n < mColumn.size() ? n : mColumn.size()); break;
        default: break;
    }
    return 0;
}

std::map<std::string, std::shared_ptr<AttrNode>> LgTouch::attributes() {
    std::map<std::string, std::shared_ptr<AttrNode>> m;
    // driverIrq() takes mLock itself, so this getter must not hold it.
    m["drv_irq"] = std::make_shared<AttrNode>([this] { return std::string(driverIrq() ? "1\n" : "0\n"); },
                                              [this](const std::string& t) {
                                                  std::lock_guard<std::mutex> g(mLock);
                                                  if (!t.empty() && (t[0] == '0' || t[0] == '1'))
                                                      mDriverIrq = t[0] == '1';
                                              });
    m["hw_irqstat"] = std::make_shared<AttrNode>(
        [this] {
            std::lock_guard<std::mutex> g(mLock);
            return std::string(mReady ? "Low\n" : "High\n");
        },
        nullptr);
    return m;
}

bool LgTouch::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mDriverIrq;
}

}  // namespace i2csim

namespace i2csim {

const uint8_t MelfasTouch::kVersion[6] = {'M', 'F', '0', 0x21, '1', '7'};

// Codes command, row and column into one number: 0x44, row 2, column 3 gives 0x4400 + 55 = 0x4437.
// For 0x46 only the low byte, here 55, remains, and it wraps above 255.
uint16_t MelfasTouch::element(uint8_t cmd, uint8_t row, uint8_t col) {
    uint16_t v = static_cast<uint16_t>(cmd * 256 + row * 26 + col);
    return cmd == 0x46 ? static_cast<uint8_t>(v) : v;
}

void MelfasTouch::touch(uint16_t x, uint16_t y, uint8_t strength) {
    std::lock_guard<std::mutex> g(mLock);
    // Coordinates are 12 bits wide with their high nibbles sharing a byte: x = 0x123, y = 0x456
    // gives 0x41, 0x23, 0x56. A larger x would spill into y's nibble.
    uint8_t e[6] = {static_cast<uint8_t>(0x80 | 0x20 | 1), static_cast<uint8_t>(((y >> 8) << 4) | (x >> 8)),
                    static_cast<uint8_t>(x), static_cast<uint8_t>(y), 5, strength};
    mEvents.insert(mEvents.end(), e, e + 6);
}

void MelfasTouch::noise() {
    std::lock_guard<std::mutex> g(mLock);
    uint8_t e[6] = {0x40, 0, 0, 0, 0, 0};
    mEvents.insert(mEvents.end(), e, e + 6);
}

int MelfasTouch::write(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    if (n < 1) return -EIO;
    mReg = data[0];
    if (mReg != 0xA0 || n < 2) return 0;
    uint8_t cmd = data[1];
    if (cmd == 0x40 || cmd == 0x4F) {
        mResult = {1};
    } else if ((cmd == 0x44 || cmd == 0x42 || cmd == 0x46) && n >= 4) {
        // Builds one row of 26 values: 52 bytes, low byte first, or 26 bytes for 0x46.
        mResult.clear();
        for (uint8_t c = 0; c < 26; ++c) {
            uint16_t v = element(cmd, data[3], c);
            mResult.push_back(static_cast<uint8_t>(v));
            if (cmd != 0x46) mResult.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return 0;
}

int MelfasTouch::read(uint8_t* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    memset(buf, 0, n);
    // Empties the whole buffer even when n is smaller, so read the length register first or the
    // rest is lost.
    auto take = [&](std::vector<uint8_t>& v) {
        memcpy(buf, v.data(), n < v.size() ? n : v.size());
        v.clear();
    };
    switch (mReg) {
        // The cap of 252 is 42 whole six-byte records, so the count fits a byte and does not split
        // a record.
        case 0x0F: if (n) buf[0] = static_cast<uint8_t>(mEvents.size() > 252 ? 252 : mEvents.size()); break;
        case 0x10: take(mEvents); break;
        case 0xAE: if (n) buf[0] = static_cast<uint8_t>(mResult.size()); break;
        case 0xAF: take(mResult); break;
        case 0xF0: memcpy(buf, kVersion, n < 6 ? n : 6); break;
        default: break;
    }
    return 0;
}

std::map<std::string, std::shared_ptr<AttrNode>> MelfasTouch::attributes() {
    std::map<std::string, std::shared_ptr<AttrNode>> m;
    m["irq_enabled"] = std::make_shared<AttrNode>([this] { return std::string(driverIrq() ? "1\n" : "0\n"); },
                                                  [this](const std::string& t) {
                                                      std::lock_guard<std::mutex> g(mLock);
                                                      if (!t.empty() && (t[0] == '0' || t[0] == '1'))
                                                          mDriverIrq = t[0] == '1';
                                                  });
    m["hw_reset"] = std::make_shared<AttrNode>([] { return std::string("0\n"); },
                                               [this](const std::string& t) {
                                                   if (t.empty() || t[0] != '1') return;
                                                   std::lock_guard<std::mutex> g(mLock);
                                                   // Dropping the waiting data lets the line go high;
                                                   // the interrupt flag and selected register stay as
                                                   // they were.
                                                   mEvents.clear();
                                                   mResult.clear();
                                                   ++mResets;
                                               });
    m["hw_irqstat"] = std::make_shared<AttrNode>(
        [this] {
            std::lock_guard<std::mutex> g(mLock);
            // The line is held low while the chip has something to be read.
            return std::string(mEvents.empty() && mResult.empty() ? "HIGH\n" : "LOW\n");
        },
        nullptr);
    return m;
}

bool MelfasTouch::driverIrq() {
    std::lock_guard<std::mutex> g(mLock);
    return mDriverIrq;
}

int MelfasTouch::resets() {
    std::lock_guard<std::mutex> g(mLock);
    return mResets;
}

}  // namespace i2csim
