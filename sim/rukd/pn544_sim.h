#pragma once
// Simulated PN544 NFC controller behind "/dev/pn544" and its power control node. Every frame
// written is checked as the controller's link layer does (length byte, CRC-16/X-25 trailer low
// byte first); a frame that fails, comes while the chip is off, or is not the one the chip waits
// for gets no answer. The chip answers the reset frame, the ten initialisation requests in order,
// and after them the antenna and SWP self-test frames. Answers wait in the chip across opens (a
// reset or power change drops them), one answer frame per read (a read smaller than the frame
// leaves its rest for the next read); the caller's descriptor polls readable while one waits.
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <devio/devio.h>

namespace rukdsim {

class Pn544Sim : public devio::SimDevice, public std::enable_shared_from_this<Pn544Sim> {
public:
    static constexpr const char* kDevicePath = "/dev/pn544";
    static constexpr const char* kControlPath = "/sys/devices/virtual/misc/pn544/pn544_control_dev";

    Pn544Sim();
    ~Pn544Sim() override;

    // The power control node ('1' on, '0' off); shares this chip's state.
    std::shared_ptr<devio::SimDevice> control() { return mControl; }
    // Registers both nodes in this process, or serves them to other processes (under the device
    // root, parent directories made); 0 or -1.
    void registerLocal();
    void unregisterLocal();
    int serve();
    void stopServing();

    struct Frame {
        std::vector<uint8_t> bytes;
        bool crcOk;
        bool answered;
    };
    enum Fault { BAD_CRC, SHORT, SILENT };

    // Measurement carried at bytes 5-8 of the first antenna answer.
    void setMeasurement(const std::vector<uint8_t>& m4);
    // Byte 4 of the rebuilt antenna frame's answer and of the SWP answer (0 passes).
    void setAntennaResult(uint8_t r);
    void setSwpResult(uint8_t r);
    // Second byte of the acknowledgements; -1 (default) the RR frame that acknowledges the request.
    void setAckControl(int byte1);
    // The next `count` answer frames (BAD_CRC, SHORT) or written frames (SILENT) are affected;
    // -1 always, 0 clears; the first `skip` of them pass unharmed. SHORT drops `cut` bytes from
    // the end of each answer.
    void setFault(Fault f, int count, size_t cut = 1, int skip = 0);
    // The next written frame, whatever it is, is answered with these frames instead (while on).
    void pushRaw(const std::vector<std::vector<uint8_t>>& frames);
    void setPowered(bool on);
    // Config lines (rukd-sim --pn544 FILE):
    //   measurement HEX | antenna-result N | swp-result N | ack HEX|auto
    //   fault badcrc|short|silent count=N|always|off [cut=N] [skip=N] | raw HEX[,HEX...] | power on|off
    bool apply(const std::string& line, std::string* err);
    // Appends "pn544 write HEX crc=ok|bad answered=0|1", "pn544 power 0|1" per event.
    void setLogFile(const std::string& path);

    bool powered();
    std::vector<Frame> frames();
    bool waitFrames(size_t n, int timeout_ms);
    // Data bytes 4-7 of the last rebuilt antenna frame (first byte 0xBF) taken.
    std::vector<uint8_t> rebuiltData();
    // Position in the initialisation table (10: complete).
    int initPosition();
    size_t pending();

    int open(int flags) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;

private:
    friend class Pn544Control;
    uint8_t chipControlLocked(uint8_t hostControl);
    uint8_t mChipNs = 0;
    ssize_t controlWrite(const void* buf, size_t n);
    void answerLocked(const std::vector<uint8_t>& f, bool* answered);
    void queueLocked(std::vector<uint8_t> frame);
    void signalLocked();
    void logLocked(const std::string& line);

    std::shared_ptr<devio::SimDevice> mControl;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mPowered = false;
    int mInitPos = 0;
    bool mInitDone = false;
    std::deque<std::vector<uint8_t>> mPending;
    std::map<int, std::pair<int, bool>> mOpen;  // caller fd -> (device end, readiness byte sent)
    std::vector<Frame> mFrames;
    std::vector<uint8_t> mMeasurement{0x11, 0x22, 0x33, 0x44};
    std::vector<uint8_t> mRebuilt;
    uint8_t mAntennaResult = 0, mSwpResult = 0;
    int mAck = -1;
    std::map<Fault, int> mFaults;
    std::map<Fault, int> mSkips;
    size_t mCut = 1;
    std::deque<std::vector<std::vector<uint8_t>>> mRaw;
    std::string mLogFile;
    bool mServing = false;
};

}  // namespace rukdsim
