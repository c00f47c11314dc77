#pragma once
// Simulated I2C buses and chips behind "/dev/i2c-N", with i2c-dev's semantics: I2C_SLAVE and
// I2C_SLAVE_FORCE pick the address of read() and write(), I2C_RDWR runs a message list joined by
// repeated starts, I2C_FUNCS reports plain I2C. Limits as i2c-dev: read()/write() cut to 8192
// bytes, I2C_RDWR refuses more than 42 messages or a message over 8192 bytes (EINVAL), no chip
// at the address gives ENXIO, an address a kernel driver holds gives EBUSY to I2C_SLAVE only.
//
// A bus is registered in-process (devio::registerDevice) or served to other processes
// (devio::serveRemote); DeviceSet builds buses from a device file and runs the control socket.
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <devio/devio.h>

namespace i2csim {

// One message of a combined transfer, as struct i2c_msg: I2C_M_RD in flags reads into buf.
struct Msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint8_t* buf;
};

// A chip model. Results are 0 or -errno; the bus hands errors to the caller as errno.
class Chip {
public:
    virtual ~Chip() = default;
    // One plain transfer each: START, address, bytes, STOP.
    virtual int read(uint8_t* buf, size_t n) = 0;
    virtual int write(const uint8_t* data, size_t n) = 0;
    // Messages to this chip joined by repeated starts, one STOP after the last. The default runs
    // them in turn as reads and writes.
    virtual int transfer(Msg* msgs, size_t n);
};

// Register map: the first 1 or 2 bytes of a write (big-endian) set the register pointer, the
// rest are stored from it; reads return bytes from the pointer. With auto-increment the pointer
// moves on after every byte, wrapping at the map's end. Writes to read-only bytes are ignored.
class RegisterMap : public Chip {
public:
    RegisterMap(int pointerBytes, size_t size = 0);  // size 0: 256 or 65536
    int read(uint8_t* buf, size_t n) override;
    int write(const uint8_t* data, size_t n) override;

    // Direct access for tests and the control socket; ignores read-only ranges.
    void set(uint32_t reg, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> get(uint32_t reg, size_t n) const;
    void addReadOnly(uint32_t first, uint32_t last);
    void setAutoIncrement(bool on);
    uint32_t pointer() const;
    size_t size() const { return mRegs.size(); }
    int pointerBytes() const { return mPointerBytes; }

private:
    bool readOnly(uint32_t reg) const;
    mutable std::mutex mLock;
    int mPointerBytes;
    std::vector<uint8_t> mRegs;
    std::vector<std::pair<uint32_t, uint32_t>> mReadOnly;
    bool mAutoIncrement = true;
    uint32_t mPointer = 0;
};

enum Dir { READ = 1, WRITE = 2, BOTH = 3 };

struct LogEntry {
    uint64_t ns;  // CLOCK_MONOTONIC
    int bus;
    uint16_t addr;
    bool read;
    bool combined;  // a message of I2C_RDWR
    std::vector<uint8_t> data;
    int err;  // 0 or the errno the caller got
};
std::string describe(const LogEntry& e);

class Bus : public devio::SimDevice {
public:
    explicit Bus(int number) : mNumber(number) {}
    int number() const { return mNumber; }
    void attach(uint16_t addr, std::shared_ptr<Chip> chip);
    void detach(uint16_t addr);
    std::shared_ptr<Chip> chip(uint16_t addr);
    // A kernel driver holds the address: I2C_SLAVE answers EBUSY, I2C_SLAVE_FORCE goes through.
    void claim(uint16_t addr, const std::string& driver);
    // The next `count` transfers of that direction fail with err; count -1 always, 0 clears.
    void setFault(uint16_t addr, Dir dir, int err, int count);
    std::vector<LogEntry> log();
    void clearLog();
    // Every entry is also appended to this file as one line.
    void setLogFile(const std::string& path);
    // Bus clock in Hz: each transfer then takes its bit times (9 per byte and address, plus
    // start and stop); 0 (the default) takes none.
    void setClock(long hz);

    int open(int flags) override;
    void closed(int fd) override;
    void onOpened(int callerFd, int deviceFd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int ioctl(int fd, unsigned long request, void* arg) override;

private:
    struct Fault {
        int err = 0;
        int count = 0;
    };
    int takeFault(uint16_t addr, bool read);  // locked; 0 or an errno
    void record(uint16_t addr, bool read, bool combined, const uint8_t* p, size_t n, int err);
    int transferLocked(Msg* msgs, size_t n);
    void busTime(size_t bytes, size_t messages);  // locked

    long mClock = 0;

    const int mNumber;
    std::mutex mLock;  // one transfer at a time, as the adapter does
    std::map<uint16_t, std::shared_ptr<Chip>> mChips;
    std::map<uint16_t, std::string> mClaimed;
    std::map<std::pair<uint16_t, bool>, Fault> mFaults;
    std::map<int, uint16_t> mAddr;     // caller descriptor -> address of read() and write()
    std::map<int, int> mDeviceEnds;    // caller descriptor -> the pair's other end
    std::vector<LogEntry> mLog;
    std::string mLogFile;
};

// Buses and chips from a device file, one command per line ('#' starts a comment):
//   i2c-bus N [clock=HZ]
//   chip BUS ADDR regs8|regs16 [size=N] [init=REG:HEX]... [ro=FIRST-LAST]... [noinc] [driver=NAME]
//   fault BUS ADDR read|write|both EIO|ENXIO|EREMOTEIO|ETIMEDOUT|off [count=N|always]
//   log FILE         transaction log, one line per transfer message
//   control PATH     control socket (under the device root when absolute)
//   hub BUS ADDR msp430|stm401|halvsh [hall=N] [covered=0|1] [lines=gpio_irq,wakeirq]
//                    [te_gpio=N] [handover=N|never]
//                    sensor hub (sensor_chips.h), linked under its driver name; each named line
//                    gets its value file ".../drivers/NAME/B-00AA/LINE/value"; te_gpio: the
//                    GPIO whose value the halvsh hub reads as TE; handover: reads of 0x24 before
//                    the display handover shows 0xC0 (default 3)
//   sensor BUS ADDR KIND [behind=HUBADDR] [driver=NAME] [init=REG:HEX]... [KEY=VALUE]...
//                    a sensor model (makeSensor kinds), on the bus or behind the hub at HUBADDR
//   file PATH [TEXT...]   a regular file under the root holding TEXT and a newline
//   dir PATH              a directory under the root
//   program PATH     the fake hub tool (RUKD_HUB_TOOL, else rukd-hub-tool beside this program)
//   devtree BUS ADDR NAME HEX   a device-tree item of the chip (its i2c,address made as well)
//   stml0xx          the SPI sensor hub node "/dev/stml0xx" (sensor_chips.h)
//   touch BUS ADDR synaptics [driver=NAME] [queries=HEX] [fw=HEX] [fail_restore=0|1]
//                    Synaptics RMI4 model (touch_synaptics.h) linked under its driver (default
//                    synaptics_dsx_i2c), with its drv_irq, reset and hw_irqstat nodes (fail_restore=1:
//                    every write that undoes a test setting fails); hw_irqstat
//                    (Atmel's too) shows the line a hub's GPIO output drives, pulled up when none
//   touch BUS ADDR atmel|cyttsp3|cyttsp4 [x=N] [y=N]
//                    a touch controller (touch_models.h) bound to its kernel driver
//                    ("atmel_mxt_ts", "cyttsp3-i2c", "cyttsp4-i2c" with the bootloader at ADDR + 2),
//                    the driver's sysfs attributes served under its link; x and y: the Atmel matrix
//                    or the Cypress TX and RX lines
//   touch BUS ADDR melfas | touch BUS ADDR lg [x=ROWS] [y=COLUMNS]
//                    Melfas (14 x 26, "melfas-ts": irq_enabled, hw_reset, hw_irqstat) or LG
//                    ("aps_ts": drv_irq, hw_irqstat; columns of 2 x ROWS bytes) (touch_chips.h)
// Control socket: one command per line, one answer line ("ok ..." or "error ..."):
//   set BUS ADDR REG HEX | get BUS ADDR REG N | fault ... (as above) | log (entries, then "ok N")
//   hub-reset BUS ADDR | hub-resets BUS ADDR ("ok N") | wire BUS ADDR LINE|te cut|ok
//   hall BUS ADDR N | covered BUS ADDR 0|1 | sensor-set BUS ADDR KEY=VALUE...
//   touch BUS ADDR X Y (Atmel: a T100 message; Cypress: held; Melfas: a touch event, then
//   [STRENGTH], default 0x40) | key-touch BUS ADDR X Y (Atmel's
//   key array) | release BUS ADDR | touch-state BUS ADDR ("ok irq=N ...")
// "cannot serve PATH", with the reason when the served path is too long for a socket address.
std::string cannotServe(const std::string& devicePath);

class SensorHub;
class SensorChip;
class Stml0xx;
class DeviceSet {
public:
    ~DeviceSet();
    bool apply(const std::string& line, std::string* err);
    bool load(const std::string& file, std::string* err);
    std::shared_ptr<Bus> bus(int n);
    std::shared_ptr<RegisterMap> registers(int bus, uint16_t addr);
    std::shared_ptr<SensorHub> hub(int bus, uint16_t addr);
    std::shared_ptr<SensorChip> sensor(int bus, uint16_t addr);
    std::shared_ptr<Stml0xx> stml0xx();
    // In-process: registers every bus at "/dev/i2c-N" and makes the driver links under the root.
    void registerAll();
    // Other processes: serves every bus at "<root>/dev/i2c-N", makes the driver links, opens the
    // control socket when one was named. 0 or -1.
    int serve(std::string* err);
    void stop();
    std::string control(const std::string& line);
    // Input events of a touch controller's kernel driver: called with the driver name for every
    // touch a controller model is given.
    void setTouchFeed(std::function<void(const std::string& driver, uint16_t x, uint16_t y)> feed);

private:
    bool makeLinks(std::string* err);
    void controlLoop();
    bool applySensor(const std::vector<std::string>& w, std::string* why);
    bool applyFile(const std::vector<std::string>& w, std::string* why);
    bool applyTouch(const std::vector<std::string>& w, std::string* why);
    std::string sensorControl(const std::vector<std::string>& w);
    bool applyTouchChip(const std::vector<std::string>& w, std::string* why);
    std::string touchControl(const std::vector<std::string>& w);
    // The touch interrupt line a hub's GPIO output drives (stml0xx 0x7F as halvsh 0x7E), -1 undriven.
    int touchLine();
    std::map<std::pair<int, uint16_t>, std::shared_ptr<Chip>> mTouch;
    std::vector<std::pair<std::string, std::shared_ptr<devio::SimDevice>>> mNodes;  // driver attributes
    std::function<void(const std::string&, uint16_t, uint16_t)> mTouchFeed;

    std::map<std::pair<int, uint16_t>, std::shared_ptr<SensorHub>> mHubs;
    std::map<std::pair<int, uint16_t>, std::shared_ptr<SensorChip>> mSensors;
    std::shared_ptr<Stml0xx> mStml;

    std::mutex mLock;
    std::map<int, std::shared_ptr<Bus>> mBuses;
    std::map<std::pair<int, uint16_t>, std::shared_ptr<RegisterMap>> mMaps;
    std::vector<std::pair<std::string, std::string>> mLinks;  // driver, "B-00AA"
    std::string mLogFile, mControlPath;
    bool mServing = false, mRegistered = false;
    int mControlFd = -1;
    int mWake[2] = {-1, -1};
    std::thread mControlThread;
};

}  // namespace i2csim
