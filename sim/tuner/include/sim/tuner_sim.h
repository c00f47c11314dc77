#pragma once
// A simulated ISDB-T tuner chip behind the tuner device node. It answers the device's nine
// ioctls, parses the SPI frames written to it and queues the replies the chip would give,
// models the registers the chip core reads (id, RF windows, synthesiser, lock, TMCC, signal
// figures, scan bits, DMA ring) and streams a TS file per configured frequency into its
// 8192-byte DMA ring with its own producer thread. The caller's descriptor is an eventfd
// that becomes readable when the interrupt line is raised, so poll() stays a real call.
#include <devio/devio.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tunersim {

// How a channel's stream is paced into the ring.
enum class Rate { Pcr, Fixed, Drain };

struct Channel {
    int64_t frequencyHz = 0;
    std::string file;       // TS file (188, 192 or 204-byte packets); empty: lock without data
    Rate rate = Rate::Pcr;  // Pcr: the file's own rate, measured from its PCRs
    double bytesPerSecond = 0;  // Fixed rate, or the fallback when the file has no PCR
    bool loop = true;           // at the end: loop, or fall silent
    bool signal = true;         // false: a carrier without lock (scan reports no signal)
    uint32_t snrCode = 124;     // register 0xA250 bits 9-0
    double rssiDbm = -70.0;
    uint32_t agc = 0x8C012345;  // register 0xA920 (LNA mode, gain code, AGC)
    uint32_t berCount = 0;
    uint32_t perCount = 0;
    int tmccMode = 1, tmccGuard = 1, modulation = 3, coderate = 0, interleaveCode = 2, emergency = 0;
};

struct Faults {
    bool noLock = false;       // never lock, scan finds nothing
    bool signalLoss = false;   // lock drops now, until cleared
    bool neverFF = false;      // register and burst replies never start
    bool badCount = false;     // register replies carry a wrong count
    uint32_t overflowBlocks = 0;  // the next n completed blocks overflow the ring
    bool wrongChipId = false;
    uint32_t chipIdOverride = 0;
    std::set<unsigned long> failIoctl;  // requests that fail with EIO
};

struct Config {
    std::string devicePath = "/dev/isdbt";
    uint32_t chipId = 0x010325E0;
    double xtalMhz = 27.0;
    uint32_t lockDelayMs = 200;
    uint32_t scanFoundMs = 100;
    uint32_t scanNoSignalMs = 300;
    int idleBytes = 2;  // idle bytes clocked out before a reply's 0xFF
    std::string control;  // Unix datagram socket path for control commands (optional)
    std::vector<Channel> channels;
    Faults faults;
};

// Parses configuration text: one command per line ('#' starts a comment). Returns 0, or -1
// with a message naming the line.
int parseConfig(const std::string& text, const std::string& baseDir, Config* out, std::string* err);
int loadConfig(const std::string& path, Config* out, std::string* err);

struct Stats {
    uint64_t frames = 0;
    uint64_t readCalls = 0;
    uint64_t readsSinceFrame = 0;  // read() calls since the last frame written
    uint64_t violations = 0;
    uint64_t abandoned = 0;  // replies the host stopped reading (after a failure)
    uint64_t packetsStreamed = 0;
    uint64_t blocksCompleted = 0;
    uint64_t blocksConsumed = 0;
    uint64_t packetsDropped = 0;
    uint64_t interrupts = 0;
    std::vector<std::string> violationLog;
};

struct RegWrite {
    uint32_t adr;
    uint32_t value;
    int width;  // 4, 1, or 0 for an RF register
};

class TunerSim : public devio::SimDevice, public std::enable_shared_from_this<TunerSim> {
public:
    explicit TunerSim(Config cfg);
    ~TunerSim() override;

    // devio::SimDevice
    int open(int flags) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int ioctl(int fd, unsigned long request, void* arg) override;

    // Registers this device at its configured path (and starts the control socket if named).
    void install();
    void uninstall();

    // Runs one control command (the configuration grammar); returns 0 or -1 with a message.
    int command(const std::string& line, std::string* err = nullptr);

    Stats stats() const;
    void clearStats();
    // Recording of what the host did, for tests.
    void setRecording(bool on);
    std::vector<std::vector<uint8_t>> frames() const;
    std::vector<unsigned long> ioctls() const;
    std::vector<RegWrite> regWrites() const;
    void clearRecording();

    // Register and RF state, as the chip holds them.
    uint32_t reg(uint32_t adr) const;
    uint8_t rf(uint8_t reg) const;
    bool powered() const;
    bool inReset() const;
    bool asleep() const;
    bool locked() const;
    // The frequency the synthesiser is set to (Hz, from RF registers 1-4 and 0x84), or 0.
    int64_t synthesiserHz() const;
    // Bytes of the channel's stream written into the ring so far.
    uint64_t streamOffset(int64_t frequencyHz) const;
    const Config& config() const { return mCfg; }

private:
    struct Source;
    using Clock = std::chrono::steady_clock;

    bool aliveLocked() const;
    void replyClearLocked();
    bool replyPendingLocked() const;
    void resetChipLocked();
    void frameLocked(const uint8_t* b, size_t n);
    void violationLocked(const std::string& what);
    void queueReplyLocked(const uint8_t* value, uint32_t width);
    uint32_t readRegLocked(uint32_t adr);
    void writeRegLocked(uint32_t adr, uint32_t v);
    uint8_t read8Locked(uint32_t adr);
    void write8Locked(uint32_t adr, uint8_t v);
    void rfWriteLocked(uint8_t reg, uint8_t v);
    void burstLocked();
    int64_t synthLocked() const;
    bool lockedLocked() const;
    const Channel* channelLocked() const;
    Source* sourceLocked();
    void startAcquisitionLocked();
    uint32_t blockBytesLocked() const;
    uint32_t pendingLocked() const;
    bool lineLocked() const;
    void updateIrqLocked();
    void signalFdsLocked();
    void drainFdsLocked();
    void produce();
    int produceLocked(Clock::time_point now);
    // The PID filter as its registers stand (0xA804 bit 31, slots 0xA848 to 0xA884).
    struct PidFilter {
        bool on = false;
        uint16_t pids[16] = {};
        bool passes(const uint8_t* pkt) const;
    };
    PidFilter pidFilterLocked() const;
    int commandLocked(const std::string& line, std::string* err);
    void controlLoop();

    Config mCfg;
    mutable std::mutex mLock;
    std::set<int> mFds;

    // Power and bus state.
    bool mPowered = false;
    bool mReset = false;
    bool mAsleep = false;
    std::vector<uint8_t> mReply;  // the queued reply; mReplyPos bytes of it already clocked out
    size_t mReplyPos = 0;
    bool mTxnOpen = false;

    std::unordered_map<uint32_t, uint32_t> mRegs;
    std::unordered_map<uint32_t, uint8_t> mRegs8;
    uint8_t mRf[256] = {};
    uint32_t mRfLen = 0;
    bool mRfHaveStart = false;
    uint8_t mRfStart = 0;
    std::vector<uint8_t> mRfData;
    uint32_t mRfResult = 1;
    uint8_t mRfAddr = 0;
    uint32_t mRfReadValue = 0;
    bool mStopDet = false;

    // Demodulator.
    bool mDemodRunning = false;
    Clock::time_point mAcqStart;
    int mAcqChannel = -1;
    bool mScanReported = false;
    uint32_t mA818 = 0;  // latched status bits (28 found, 26 no signal, 11 overflow)
    bool mLostLock = false;

    // DMA ring.
    uint8_t mRing[8192];
    uint32_t mReadPos = 0;
    uint32_t mFill = 0;
    uint32_t mBlockBytes = 0;
    bool mDmaOn = false;
    double mBudget = 0;
    Clock::time_point mLastTick;
    bool mProducing = false;

    // Interrupt line as the kernel driver presents it.
    bool mIrqInit = false;
    bool mIrqEnabled = false;
    bool mIrqArmed = true;
    bool mFdReadable = false;

    std::map<int64_t, std::unique_ptr<Source>> mSources;
    Stats mStats;
    bool mRecording = false;
    std::vector<std::vector<uint8_t>> mFrames;
    std::vector<unsigned long> mIoctls;
    std::vector<RegWrite> mRegWrites;

    bool mStop = false;
    std::condition_variable mCv;
    std::thread mProducer;
    bool mControlStop = false;
    int mControlFd = -1;
    std::thread mControl;
    bool mInstalled = false;
};

// Packet helpers for tests and tools.
// Writes a TS of `packets` 188-byte packets: PAT, PMT, a PCR PID paced at bytesPerSecond,
// payload bytes that make every packet unique.
int writeTestStream(const std::string& path, uint32_t packets, double bytesPerSecond);
// Loads a TS file as 188-byte packets (192/204-byte packets are cut to 188).
int loadTs(const std::string& path, std::vector<uint8_t>* out, std::string* err);
// The rate in bytes per second measured from the first PCR PID, or 0.
double measurePcrRate(const std::vector<uint8_t>& ts188);

// Installs a simulator from a setting: when `value` names a configuration file (not a device
// node), loads it, registers the simulated device at its path and returns it; else null.
std::shared_ptr<TunerSim> installFromSetting(const std::string& value, std::string* err);

}  // namespace tunersim
