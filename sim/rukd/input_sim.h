#pragma once
// Simulated evdev node ("/dev/input/eventN") behind devio, as strict as the kernel's evdev:
//  - EVIOCGVERSION, EVIOCGID, EVIOCGNAME, EVIOCGBIT (event types and per-type codes), EVIOCGKEY,
//    EVIOCGSW; other requests ENOTTY;
//  - every open is a client with its own queue; events are delivered to all clients, stamped
//    with the time they were reported, in packets closed by SYN_REPORT (a packet without values
//    is not delivered);
//  - a write of other than whole native `struct input_event`s is EINVAL; written events are
//    injected as the device's own (types or codes the device lacks are dropped, a key already in
//    the written state is dropped) and recorded;
//  - a read smaller than one event is EINVAL, an empty non-blocking read EAGAIN, a blocking read
//    waits for the next packet.
#include <devio/devio.h>
#include <linux/input.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rukdsim {

class EvdevSim : public devio::SimDevice {
public:
    explicit EvdevSim(std::string name);
    // Capabilities: a type, and for it the codes (every code when `codes` is empty).
    void addCapability(int type, const std::vector<int>& codes = {});
    // Reports one event of the device (as its driver would); true when it was queued.
    bool report(int type, int code, int value);
    // A key press or release followed by SYN_REPORT.
    void key(int code, int value);
    // Events written by clients, in order, as written (time fields included).
    std::vector<struct input_event> written();
    bool waitWritten(size_t n, int timeout_ms);
    // Called for every written event after it was recorded.
    void setWriteObserver(std::function<void(const struct input_event&)> f);
    // Called, with no lock held, before every read and ioctl of a client: whatever the operator
    // did before the client asked is reported by then.
    void setBeforeAccess(std::function<void()> f);
    int openCount();
    const std::string& name() const { return mName; }
    bool hasCode(int type, int code);

    int open(int flags) override;
    void closed(int fd) override;
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    // Clients that have an event waiting (tests wait for the reader to catch up).
    size_t queued();

private:
    struct Client {
        int deviceEnd = -1;
        bool nonBlocking = false;
        std::deque<struct input_event> queue;
    };
    bool acceptLocked(int type, int code, int value);
    void markReadable(int fd, Client& c);
    int mOpenFlags = 0;
    int mOpens = 0;

    std::string mName;
    std::mutex mLock;
    std::condition_variable mCond;
    std::map<int, std::vector<uint8_t>> mBits;  // type -> code bits
    std::vector<uint8_t> mKeyState;
    std::vector<uint8_t> mSwState;
    std::vector<struct input_event> mPending;  // values of the open packet
    std::map<int, Client> mClients;            // caller fd -> client
    std::vector<struct input_event> mWritten;
    std::function<void(const struct input_event&)> mObserver;
    std::function<void()> mBeforeAccess;
    void beforeAccess();
};

// rukd-sim's operator file: lines "DEVICE ACTION" appended to a file, DEVICE a node's file name
// (event2), ACTION as applyInputControl takes it. pump() applies the complete lines appended since
// its last call, in order, whoever calls it (a watcher thread, or a device about to be read).
class InputControl {
public:
    InputControl(std::string path, std::map<std::string, std::shared_ptr<EvdevSim>> devices);
    void pump();

private:
    std::string mPath;
    std::map<std::string, std::shared_ptr<EvdevSim>> mDevices;
    std::mutex mLock;
    long long mDone = 0;
    std::string mPartial;  // a line still being written
};

// Control lines for a device (rukd-sim's operator file):
//   press CODE | release CODE | event TYPE CODE VALUE   (numbers decimal or 0x-hex)
// press and release close their packet; event does not. False when the line does not parse.
bool applyInputControl(EvdevSim& dev, const std::string& line);

// "EV_KEY 0x74 1" style text of one event.
std::string describeEvent(const struct input_event& ev);

}  // namespace rukdsim
