#pragma once
// Touch-controller models with their kernel driver's sysfs attributes: the Atmel maXTouch object
// protocol and the Cypress TrueTouch generations 3 and 4.
#include <devio/devio.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i2c_sim.h"

namespace i2csim {

// A sysfs attribute routed to a model: every open reads the text the getter gives at that moment;
// each write is handed to the setter.
class AttrNode : public devio::SimDevice {
public:
    AttrNode(std::function<std::string()> get, std::function<void(const std::string&)> set)
        : mGet(std::move(get)), mSet(std::move(set)) {}
    int open(int flags) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;

private:
    std::mutex mLock;
    std::function<std::string()> mGet;
    std::function<void(const std::string&)> mSet;
    std::map<int, std::pair<std::string, size_t>> mOpen;  // fd -> text, offset
    std::map<int, int> mEnds;                              // fd -> the pair's other end
};

// Atmel maXTouch: a 16-bit address space (written low byte first) holding the information block
// at 0, the object table at 7 and the objects. Reads start at the address pointer and leave it
// where it is; a read at T5 takes the next message (8 bytes, report id 0xFF when none).
// Objects acted on: T6 byte 5 (diagnostic: 0x10 deltas, 0x11 references, 0xF8 a raw page, 0x01
// page up; T37 shows the new page only `diagLagMs` after the command), T25 (a test code in byte 1
// completes after `selfTestReads` reads of T25 and leaves a T25 message), T100 (NUMTCH byte 6,
// sizes and ranges). A hardware reset (the reset attribute) answers nothing for `resetBusyMs`
// and brings NUMTCH back to 10.
class AtmelTouch : public Chip {
public:
    struct Object {
        uint8_t type;
        uint16_t start;
        uint16_t size;
        uint16_t instances;
        uint8_t reportIds;
    };
    AtmelTouch(uint8_t matrixX, uint8_t matrixY);
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;

    // The driver's attributes: drv_irq, reset, hw_irqstat, drv_stat, fw_version.
    std::map<std::string, std::shared_ptr<AttrNode>> attributes();
    static const char kVersionText[];

    const std::vector<Object>& objects() const { return mObjects; }
    uint16_t address(uint8_t type) const;
    uint8_t firstReportId(uint8_t type) const;
    uint16_t reference(uint32_t channel) const;
    uint16_t delta(uint32_t channel) const;
    uint8_t rawByte(uint32_t i) const;  // byte i of the raw page (header included)
    std::vector<uint8_t> bytes(uint16_t addr, size_t n);

    // A T100 touch or a touch of the key array (T15): one message with the detect bit.
    void touch();
    void keyTouch();
    // The outcome of a T25 test code: message bytes 1-7 (0xFE first: passed).
    void setSelfTestResult(uint8_t code, const std::vector<uint8_t>& bytes);
    std::vector<std::vector<uint8_t>> selfTestWrites();  // what was written to T25, from offset 0
    void setDrvStat(const std::string& text);
    void setDiagLag(int ms);
    void setResetBusy(int ms);
    // A cut reset line: the reset attribute no longer reaches the chip.
    void setResetLineCut(bool cut);

    int infoReads();
    int resets();
    bool driverIrq();
    int trafficWhileDriverIrq();

private:
    void hwReset();
    void diagCommand(uint8_t cmd);
    void fillDiagLocked();
    bool busyLocked();

    std::mutex mLock;
    std::vector<uint8_t> mMem;
    std::vector<Object> mObjects;
    uint8_t mMatrixX, mMatrixY;
    uint16_t mPointer = 0;
    std::vector<std::vector<uint8_t>> mMessages;
    std::map<uint8_t, std::vector<uint8_t>> mResults;
    std::vector<std::vector<uint8_t>> mT25Writes;
    int mT25Pending = 0;
    uint8_t mT25Code = 0;
    uint8_t mDiagMode = 0, mDiagPage = 0;
    bool mDiagPendingFill = false;
    std::chrono::steady_clock::time_point mDiagReady;
    int mDiagLagMs = 40;
    std::chrono::steady_clock::time_point mBusyUntil;
    int mResetBusyMs = 30;
    bool mResetCut = false;
    std::string mDrvStat = "Driver state is ACTIVE.\nIC state is ACTIVE.\n";
    int mInfoReads = 0, mResets = 0, mIrqTraffic = 0;
    bool mDriverIrq = true;
};

}  // namespace i2csim
