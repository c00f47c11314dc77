#pragma once
// Synaptics RMI4 touch controller model for the simulated I2C buses, and the kernel driver's
// sysfs attributes that reach it.
//
// Register space: 8 pages of 256 bytes; 0xFF on every page is the page-select register (a
// write selects the page and leaves the pointer there, so a read returns the page). Each page
// lists its functions from 0xE9 downwards in 6-byte descriptors {query, command, control, data,
// interrupt count | version << 5, function}, ended by function 0; 0xEF holds the PDT properties
// (bit 6: page-select register not at its standard place).
//   page 0: F34 (1 interrupt), F01 (1), F12 (7)     page 1: F54 (1: interrupt index 9)
// F01: query +3 the firmware revision, command bit 0 reset (back on page 0, F54 controls and
// command bits back to their start), control 0 sleep mode (bits 0-1), control 1.. interrupt
// enables, data 1.. interrupt status (cleared by its read).
// F54: data 0 report type, 1-2 report index, 3 the report FIFO (the address stays); command
// bits 0 get report, 1 force cal, 2 force update, 4 in-cell, each cleared after `cmdDelay`
// reads of the command register; controls from kF54Ctrl, queries from kF54Query (the profile).
// A hardware reset through the driver's "reset" attribute NAKs every transfer for 30 ms.
#include <stdint.h>

#include <devio/devio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i2c_sim.h"

namespace i2csim {

class SynapticsTouch : public Chip {
public:
    static constexpr uint8_t kF01Query = 0x40, kF01Command = 0x3F, kF01Control = 0x30, kF01Data = 0x12;
    static constexpr uint8_t kF54Query = 0x90, kF54Command = 0x8F, kF54Control = 0x0E, kF54Data = 0x00;
    static constexpr uint8_t kF54Page = 1;

    struct Profile {
        std::vector<uint8_t> f54Query;  // bytes at the F54 query base, as the chip lays them out
        uint8_t fwRevision = 0x2C;
        int cmdDelay = 2;            // reads of the F54 command register before its bits clear
        int extraPage0Functions = 0;  // further descriptors listed on page 0 after F12
    };
    explicit SynapticsTouch(Profile p);

    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;

    // The driver's reset attribute.
    void hardwareReset();
    // The driver's drv_irq attribute ('1' on, '0' off); transfers while it is on are counted.
    void setDriverIrq(bool on);
    bool driverIrq();
    int trafficWithDriverIrq();

    struct Write {
        uint8_t page;
        uint8_t addr;
        std::vector<uint8_t> data;
    };
    std::vector<Write> writes();  // every register write but page selects, in order
    void clearWrites();
    int resetsToNormal();
    // F54 command bits that never clear.
    void setStuckCommand(bool on);
    // While on, a write that puts an F54 control register back to its reset value while it holds
    // another (the test settings undone after a report) fails with EIO and changes nothing.
    void setFailRestores(bool on);
    uint8_t reg(uint8_t page, uint8_t addr);
    void setReg(uint8_t page, uint8_t addr, uint8_t v);
    // Byte i of a report of the type (the FIFO's content).
    static uint8_t reportByte(uint8_t type, uint32_t i);

private:
    bool busy();  // locked
    void softReset();  // locked
    std::mutex mLock;
    Profile mProfile;
    uint8_t mRegs[8][256] = {};
    uint8_t mF54CtrlStart[128] = {};
    uint8_t mPage = 0;
    uint8_t mPointer = 0;
    int mCmdReads = 0;
    uint8_t mReportType = 0;
    uint32_t mReportPos = 0;
    int mResets = 0;
    bool mStuck = false;
    bool mFailRestores = false;
    bool mDriverIrq = true;
    int mIrqTraffic = 0;
    std::chrono::steady_clock::time_point mBusyUntil{};
    std::vector<Write> mWrites;
};

// A text attribute node: reads give `get()` (from the start at every open), writes go to
// `put`. In-process (devio::registerDevice) or served (devio::serveRemote).
class TextAttribute : public devio::SimDevice {
public:
    TextAttribute(std::function<std::string()> get, std::function<void(const std::string&)> put)
        : mGet(std::move(get)), mPut(std::move(put)) {}
    void onOpened(int callerFd, int deviceFd) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;

private:
    std::mutex mLock;
    std::map<int, std::pair<int, size_t>> mOpen;  // caller fd -> device end, read offset
    std::function<std::string()> mGet;
    std::function<void(const std::string&)> mPut;
};

// The driver's drv_irq, reset and hw_irqstat under `dir` (".../drivers/NAME/B-00AA"), routed
// to the model; hw_irqstat reads `level()` ("Low"/"High"). By path.
std::vector<std::pair<std::string, std::shared_ptr<devio::SimDevice>>> synapticsAttributes(
    std::shared_ptr<SynapticsTouch> chip, const std::string& dir, std::function<int()> level);
// The same registered in-process; returns the paths.
std::vector<std::string> registerSynapticsAttributes(std::shared_ptr<SynapticsTouch> chip, const std::string& dir,
                                                     std::function<int()> level);

// The model as a sensor hub in bypass reaches it: the hub hands on the register byte with bit
// 7 set, the chip sees it cleared.
class HubSideTouch : public Chip {
public:
    explicit HubSideTouch(std::shared_ptr<Chip> chip) : mChip(std::move(chip)) {}
    int read(uint8_t* buf, size_t n) override { return mChip->read(buf, n); }
    int write(const uint8_t* data, size_t n) override;

private:
    std::shared_ptr<Chip> mChip;
};

}  // namespace i2csim
