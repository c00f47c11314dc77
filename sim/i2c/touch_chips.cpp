#include "sim/touch_chips.h"

#include <errno.h>
#include <string.h>

namespace i2csim {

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
    if (mReg == 0xA0 && n >= 3) {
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
        case 0x10: if (n) buf[0] = 12; break;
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

}  // namespace i2csim
