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

    // A T100 touch or a touch of the key array (T15) at x, y: one message with the detect bit, and
    // the same touch handed to the input feed (the kernel driver's input events).
    void touch(uint16_t x, uint16_t y);
    void keyTouch(uint16_t x, uint16_t y);
    void setInputFeed(std::function<void(uint16_t x, uint16_t y)> feed);
    // What drives the interrupt line hw_irqstat reports: a level 0 or 1, or -1 when nothing does
    // and the change line shows (low while a message waits).
    void setLineLevel(std::function<int()> level);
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
    std::function<void(uint16_t, uint16_t)> mFeed;
    std::function<int()> mLevel;
};

// Cypress generation 3: register 0 is the host mode (0x00 operating: touch count in register 2,
// x and y big-endian in 3-6; 0x10 system information: TX and RX lines in registers 3-4, the
// pin-fault test in 0x19; 0x60 IDAC frames, alternating a frame that is not ready, local values
// and global values; 0x70 a frame that is not ready, then baselines). The single byte 0x01 is a
// soft reset into the bootloader, which reports bit 4 of its second byte and leaves only on the
// exit command with the key of RUKD_CYTTSP3_BL_KEY (default 0001020304050607).
class CypressTouch3 : public Chip {
public:
    CypressTouch3(uint8_t tx, uint8_t rx);
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    std::map<std::string, std::shared_ptr<AttrNode>> attributes();  // drv_irq

    void setLines(uint8_t tx, uint8_t rx);
    void setGlobalCount(uint8_t c);
    void setPinFault(const std::vector<uint8_t>& bytes);  // {0, 0, 0}: passes
    void touch(uint16_t x, uint16_t y);
    void release();
    void enterBootloader();
    static uint8_t localIdac(uint32_t i);
    static uint8_t globalIdac(uint32_t i);
    static uint8_t baseline(uint32_t i);
    bool inBootloader();
    bool driverIrq();
    int recalibrations();

private:
    std::mutex mLock;
    uint8_t mRegs[256] = {};
    uint8_t mPointer = 0, mMode = 0, mTx, mRx, mGlobal = 0;
    bool mBoot = false, mIrq = true, mTouched = false;
    uint16_t mX = 0, mY = 0;
    int mFrame = 0, mPinReads = 0, mRecal = 0;
    std::vector<uint8_t> mPinResult{0, 0, 0};
};

// Cypress generation 4 (TMA884): register 0 the host mode (0x28 enters configuration and test
// mode, reading 0x20; 0x08 operating, reading 0x00; bit 0 resets into the bootloader, which
// answers at address + 2 until the launch packet), register 2 the command (bit 6 set once the
// command completed, after `completeAfter` reads of it), parameters from register 3, results
// from register 3 (a retrieval's data from register 8). A packet of 45 or 82 bytes loaded with
// command 0x06 is a shorts test: its fourth vector is what the pins read back, with the shorts
// set by setShort.
class CypressTouch4 : public Chip {
public:
    CypressTouch4(uint8_t tx, uint8_t rx);
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    std::shared_ptr<Chip> bootloader();  // attach at the address + 2
    std::map<std::string, std::shared_ptr<AttrNode>> attributes();  // drv_irq

    void setLines(uint8_t tx, uint8_t rx);
    void setCompleteAfter(int reads);
    void setMaxPerRetrieval(int elements);
    void setShort(int byte, uint8_t high, uint8_t low);  // pins forced high or low
    void touch(uint16_t x, uint16_t y);
    void release();
    static std::vector<uint8_t> baselineBytes(uint32_t i);
    std::vector<std::vector<uint8_t>> testPackets();
    uint16_t param(uint8_t id);
    int resets();
    bool driverIrq();
    uint8_t idacRange() const { return 0x21; }
    uint8_t idacValue() const { return 0x5e; }

private:
    friend class CypressBootloader;
    int bootRead(uint8_t* buf, size_t n);
    int bootWrite(const uint8_t* data, size_t n);
    void command(uint8_t c);

    std::mutex mLock;
    uint8_t mRegs[256] = {};
    uint8_t mPointer = 0, mMode = 0x00;
    bool mBoot = false, mIrq = true, mTouched = false;
    uint16_t mX = 0, mY = 0;
    uint8_t mCmd = 0;
    bool mCmdValid = false;
    int mCmdReads = 0, mCompleteAfter = 3, mMaxPer = 100, mResets = 0;
    std::map<uint8_t, uint16_t> mParams;
    std::vector<uint8_t> mCandidate, mLoaded, mWindow;
    uint8_t mResult[9] = {};
    uint8_t mHigh[9] = {}, mLow[9] = {};
    std::vector<std::vector<uint8_t>> mPackets;
    std::shared_ptr<Chip> mBootChip;
};

}  // namespace i2csim
