#pragma once
// Touch-controller chip models for the simulated I2C buses.
#include <stdint.h>

#include <mutex>
#include <vector>

#include "i2c_sim.h"

namespace i2csim {

// LG touch controller: registers addressed {0x10, REG}. Commands go to {0x10, 0xA0, CMD, ...};
// 0x0F reads the result size (non-zero while the chip answers), 0x10 the ready code 12, 0x0B
// {rows, columns}, and after a column command {0x10, 0xA0, 0x44|0x50, 0xFF, c} 0xAE reads the
// column's length and 0xAF its bytes.
class LgTouch : public Chip {
public:
    LgTouch(uint8_t rows, uint8_t columns, uint8_t columnBytes) : mRows(rows), mCols(columns), mColBytes(columnBytes) {}
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    // The bytes of column c for the report type (1: 0x44, 0: 0x50): c, then i + 1 per byte.
    std::vector<uint8_t> column(uint8_t type, uint8_t c) const;
    std::vector<uint8_t> commands();  // the command bytes written, in order

private:
    std::mutex mLock;
    uint8_t mRows, mCols, mColBytes;
    uint8_t mReg = 0;
    std::vector<uint8_t> mColumn;
    std::vector<uint8_t> mCommands;
};

}  // namespace i2csim
