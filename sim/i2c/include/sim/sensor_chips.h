#pragma once
// Sensor chips and the sensor hub for the simulated I2C buses.
//
// Each chip decodes bit 7 of its register byte as the real part does: auto-increment (ST),
// command bit (CT40x), masked (InvenSense, AKM, the hub's expander) or address bit (BMP085).
// Outputs are a constant plus seeded noise, refreshed at the rate the programmed registers give;
// data-ready bits follow the chip's own rules (clear on read where the part clears them).
//
// The hub owns a handful of registers (0x00 unlock, 0x1A, 0x1B, 0x24 display handover, 0x25
// slave, 0x26, 0x3A, 0x3F hall, and the blocks 0x7B, 0x7D, 0x7E, 0x7F; TE inputs in 0x7D (halvsh)
// and 0x7F byte 28 bit 7 (msp430, latched until written back cleared)); while a slave is selected through 0x25
// every other transfer goes unchanged to that chip behind it (NAK when there is none).
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sim/i2c_sim.h>

namespace i2csim {

// Writes a line's level into its value file under the device root ("0\n" or "1\n").
void writeLineFile(const std::string& path, int level);

class SensorHub : public Chip {
public:
    explicit SensorHub(const std::string& flavour);
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    int transfer(Msg* msgs, size_t n) override;

    void attachSlave(uint16_t addr, std::shared_ptr<Chip> chip);
    // What the reset tool does: slave, unlock, control and blocks back to their start values.
    void reset();
    int resets();
    // Value files of the interrupt lines ("gpio_irq", "wakeirq"); a cut wire stops following.
    void setLineFile(const std::string& line, const std::string& path);
    void cutWire(const std::string& line, bool cut);
    void setHall(uint8_t v);
    void setCovered(bool covered);
    // halvsh: bit 7 of block 0x7D's byte 16 follows this GPIO's value file (the TE input).
    void setTeGpio(int gpio);
    // Reads of 0x24 after {0x24, 0xD1} before it shows 0xC0 (-1: never).
    void setHandoverReads(int n);
    std::vector<uint8_t> block(uint8_t reg);
    // The touch interrupt line as the GPIO block last written drives it: 0 or 1 while its pin is
    // an output (stm401, halvsh 0x7E: mode bits 2-3 of byte 2 = 01, the level at bit 1 of byte
    // 21; msp430 0x7F: enabled by bit 5 of byte 5, the level at bit 5 of byte 3), else -1.
    int touchLine();
    uint8_t slave();
    const std::string& flavour() const { return mFlavour; }

private:
    bool owns(uint8_t reg) const;
    int hubWrite(const uint8_t* data, size_t n);  // locked
    void hubRead(uint8_t reg, uint8_t* buf, size_t n);
    void updateLines();  // locked
    void initBlocks();

    std::mutex mLock;
    std::string mFlavour;
    std::map<uint16_t, std::shared_ptr<Chip>> mSlaves;
    uint8_t mSlave = 0;
    uint8_t mUnlock = 0;
    uint8_t mRegs[256] = {};
    std::map<uint8_t, std::vector<uint8_t>> mBlocks;
    uint8_t mLastReg = 0;
    bool mLastToSlave = false;
    uint8_t mHall = 0;
    bool mCovered = false;
    int mResets = 0;
    std::map<std::string, std::string> mLineFiles;
    std::map<std::string, bool> mCut;
    std::map<std::string, int> mLineLevel;
    int mTeGpio = 0;
    int mHandoverReads = 3, mHandoverLeft = 0;
    bool mHandover = false;
    uint64_t mTeArmedAt = 0;  // msp430: TE pulses when the latch was last cleared
};

// Behaviour switches every sensor model takes (device file options and the control socket).
struct SensorFaults {
    bool stuck = false;       // output frozen at its last value
    bool neverReady = false;  // data-ready never set
    int enableIgnored = 0;    // the next k enable writes are dropped
    bool stOtpZero = false;   // self-test codes read 0
    bool overflow = false;    // magnetometer ST2 overflow bit
};

// Common part of the motion and environment models: registers, output refresh at a rate,
// seeded noise.
class SensorChip : public Chip {
public:
    SensorChip();
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;
    // key=value options: noise=N seed=N stuck=0|1 never_ready=0|1 enable_ignore=K st_otp_zero=0|1
    // overflow=0|1 st_multiple=F x=N y=N z=N (base output) temp=N (raw temperature word)
    virtual bool option(const std::string& key, const std::string& value);
    void setRegs(uint8_t reg, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> regs(uint8_t reg, size_t n);

protected:
    // Register byte as addressed: the chip's bit-7 rule gives the register and whether the
    // pointer moves on after each byte.
    virtual void decode(uint8_t raw, uint8_t* reg, bool* inc) { *reg = raw & 0x7f, *inc = true; }
    virtual void onWrite(uint8_t reg, uint8_t v) { mRegs[reg] = v; }
    virtual uint8_t onRead(uint8_t reg) { return mRegs[reg]; }
    // Called before each access: refreshes outputs when the output period has passed.
    virtual void refresh() {}
    // New samples since the last call at `hz` (0 when off); advances the sample clock.
    // The chip's clock is the host's plus the time its transfers took on a 400 kHz bus: on the
    // phone a register poll takes about 90 us however fast the host is.
    bool newSample(double hz);
    void busTime(size_t bytes);
    int16_t noisy(int32_t base);

    std::mutex mLock;
    uint8_t mRegs[256] = {};
    uint8_t mPointer = 0;
    bool mInc = true;
    SensorFaults mFaults;
    int32_t mBase[3] = {120, -340, 16384};
    double mStMultiple = 1.0;
    int mNoise = 8;
    std::mt19937 mRng{1};
    uint64_t mT0 = 0;
    uint64_t mBusNs = 0;
    int64_t mLastSample = -1;
};

// InvenSense MPU6050, MPU6515 and ICM20645 (accelerometer and gyroscope in one part).
class InvenSense : public SensorChip {
public:
    enum Kind { MPU6050, MPU6515, ICM20645 };
    explicit InvenSense(Kind k);
    bool option(const std::string& key, const std::string& value) override;

protected:
    void decode(uint8_t raw, uint8_t* reg, bool* inc) override;
    void onWrite(uint8_t reg, uint8_t v) override;
    uint8_t onRead(uint8_t reg) override;
    void refresh() override;

private:
    uint8_t& bankReg(uint8_t bank, uint8_t reg);
    void sample();
    Kind mKind;
    uint8_t mBank = 0;
    uint8_t mBanks[4][128] = {};  // ICM20645 banks 0..3
    int32_t mGyroBase[3] = {-25, 40, 12};
};

// The stm401 hub's expander at 0x20 behind the hub: register 0x00 holds the dock hall nibble
// in its low 4 bits and the TE input (bit 5, the panel's TE wire); register 0x01 is its
// direction byte.
class Expander : public SensorChip {
public:
    Expander();
    bool option(const std::string& key, const std::string& value) override;

protected:
    uint8_t onRead(uint8_t reg) override;
};

// TAOS CT405/CT406 proximity and light: bit 7 of the register byte is the command bit, bits 6-5
// its type (00 byte, 01 auto-increment, 11 special function: 0xE7 clears the interrupt).
// ENABLE (0x00) switches the light (0x02) and proximity (0x04) engines; data at 0x14 and 0x18.
class Taos : public SensorChip {
public:
    Taos();
    bool option(const std::string& key, const std::string& value) override;
    int clears();

protected:
    void decode(uint8_t raw, uint8_t* reg, bool* inc) override;
    void onWrite(uint8_t reg, uint8_t v) override;
    uint8_t onRead(uint8_t reg) override;

private:
    bool mSpecial = false;
    int mClears = 0;
    int32_t mProx = 300, mLight = 520;
};

// TI TMP105 / TMP108: a pointer byte and 16-bit registers (temperature, configuration, T_LOW,
// T_HIGH). The alert output is active low and written to its line file: comparator mode follows
// the limits, the TMP108's interrupt mode (configuration bit 2 of its first byte) latches until
// the configuration is read.
class Tmp10x : public SensorChip {
public:
    explicit Tmp10x(bool tmp108);
    bool option(const std::string& key, const std::string& value) override;
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;

private:
    void evaluate();  // locked
    bool m108;
    uint16_t mWords[4] = {0x1900, 0x0000, 0x4B00, 0x5000};
    uint8_t mPtr = 0;
    bool mActive = false;
    std::string mAlertFile;
};

// Bosch BMP085: the register byte is the address (no bit is a flag); calibration at 0xAA-0xBF
// (the data sheet's example by default), a conversion written to 0xF4 leaves UT or UP at 0xF6.
class Bmp085 : public SensorChip {
public:
    Bmp085();
    bool option(const std::string& key, const std::string& value) override;

protected:
    void decode(uint8_t raw, uint8_t* reg, bool* inc) override { *reg = raw, *inc = true; }
    void onWrite(uint8_t reg, uint8_t v) override;

private:
    uint16_t mUt = 27898, mUp = 23843;
};

// AKM magnetometer: bit 7 of the register byte is masked. A single measurement (CNTL 0x01) or a
// self-test measurement (0x08) sets DRDY in ST1 after 7 ms; reading ST2 ends it.
class Akm : public SensorChip {
public:
    Akm();

protected:
    void onWrite(uint8_t reg, uint8_t v) override;
    uint8_t onRead(uint8_t reg) override;

private:
    uint64_t mStarted = 0;
    uint8_t mMode = 0;
};

// ST motion parts (LIS3DH, LSM330D accelerometer and gyroscope, L3G4200D): bit 7 of the register
// byte is auto-increment; STATUS (0x27) has new-data bits 0-3, cleared once 0x2D is read; output
// at 0x28-0x2D low byte first, at the rate CTRL_REG1 (0x20) programs.
class StMotion : public SensorChip {
public:
    explicit StMotion(bool gyro);

protected:
    void decode(uint8_t raw, uint8_t* reg, bool* inc) override { *reg = raw & 0x7f, *inc = (raw & 0x80) != 0; }
    uint8_t onRead(uint8_t reg) override;
    void refresh() override;

private:
    bool mGyro;
};

// Kionix KXTF9: output at 0x06-0x0B low byte first, 12 bits left-aligned; always fresh.
class Kxtf9 : public SensorChip {
public:
    Kxtf9();

protected:
    void refresh() override;
};

// The SPI sensor hub "/dev/stml0xx": its register-transfer ioctls (hardware/sensor_hub.h) write
// and read a 256-byte register file; other requests ENOTTY, a length above 63 EINVAL.
class Stml0xx : public devio::SimDevice {
public:
    int ioctl(int fd, unsigned long request, void* arg) override;
    void set(uint8_t reg, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> get(uint8_t reg, size_t n);

private:
    std::mutex mLock;
    uint8_t mRegs[256] = {};
};

// Builds the chip for a device-file kind; null for an unknown kind.
std::shared_ptr<SensorChip> makeSensor(const std::string& kind);

// floor(2620 x 1.01^i), computed exactly: the self-test table the parts are trimmed against.
uint16_t selfTestEntry(int i);

}  // namespace i2csim
