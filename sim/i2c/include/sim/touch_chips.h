#pragma once
// Touch-controller chip models for the simulated I2C buses.
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i2c_sim.h"
#include "touch_models.h"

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
    // The driver's attributes: drv_irq ('1'/'0' switch it) and hw_irqstat, "Low" from a command
    // until its ready code (0x10) is read, else "High".
    std::map<std::string, std::shared_ptr<AttrNode>> attributes();
    bool driverIrq();

private:
    std::mutex mLock;
    uint8_t mRows, mCols, mColBytes;
    uint8_t mReg = 0;
    bool mReady = false, mDriverIrq = true;
    std::vector<uint8_t> mColumn;
    std::vector<uint8_t> mCommands;
};

}  // namespace i2csim

namespace i2csim {

// Melfas touch controller, one-byte registers: 0x0F event packet size and 0x10 the events
// (6 bytes each, taken by the read), 0xA0 commands, 0xAE result size and 0xAF the result (taken
// by the read), 0xF0 the 6-byte version. Entering (0x40) and leaving (0x4F) self-test mode
// leave the result {1}; a raw command {0xA0, 0x44|0x42|0x46, 0xFF, row} leaves the row's 26
// elements, 2-byte ones little-endian.
class MelfasTouch : public Chip {
public:
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    void touch(uint16_t x, uint16_t y, uint8_t strength);  // one touched touch event
    void noise();                                          // one event that is not a touch
    static uint16_t element(uint8_t cmd, uint8_t row, uint8_t col);
    static const uint8_t kVersion[6];
    // The driver's attributes: irq_enabled ('1'/'0' switch it), hw_reset ('1' resets: events and
    // result dropped) and hw_irqstat, "LOW" while an event or a result waits, else "HIGH".
    std::map<std::string, std::shared_ptr<AttrNode>> attributes();
    bool driverIrq();
    int resets();

private:
    std::mutex mLock;
    uint8_t mReg = 0;
    bool mDriverIrq = true;
    int mResets = 0;
    std::vector<uint8_t> mEvents, mResult;
};

}  // namespace i2csim
