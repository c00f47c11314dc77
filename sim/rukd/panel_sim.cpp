/*
 * Works out the TE line's level and the frame count from elapsed time instead of running a timer:
 * the time spent on is added up, and each query multiplies it by 60. The two sysfs nodes, the
 * hubs' TE wire and direct callers all reach this one clock through methods that take the same
 * mutex. Nodes hold a plain pointer back to the panel, so the destructor detaches the wire and
 * withdraws the nodes first.
 */
#include "panel_sim.h"

#include <errno.h>
#include <string.h>

#include <cmath>

#include <sim/te_wire.h>

namespace rukdsim {

namespace {
constexpr double kFrameHz = 60.0;
constexpr double kPulseShare = 0.4;  // of each frame the TE line is high
}  // namespace

// One sysfs attribute: a read gives the text from the start (per descriptor), a write goes to
// the panel.
class PanelTe::Node : public devio::SimDevice {
public:
    Node(PanelTe* panel, bool enable) : mPanel(panel), mEnable(enable) {}
    bool routesReadWrite() const override { return true; }
    ssize_t read(int fd, void* buf, size_t n) override {
        // The panel's own lock is taken and released here, before the node's, so the two are never
        // nested.
        std::string text = mEnable ? (mPanel->enabled() ? "1\n" : "0\n") : std::to_string(mPanel->count()) + "\n";
        std::lock_guard<std::mutex> g(mLock);
        size_t& off = mOffsets[fd];
        if (off >= text.size()) return 0;
        size_t k = std::min(n, text.size() - off);
        memcpy(buf, text.data() + off, k);
        off += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(int, const void* buf, size_t n) override {
        if (!mEnable) {
            errno = EACCES;
            return -1;
        }
        std::string text(static_cast<const char*>(buf), n);
        // An empty write becomes 0 and fails with EINVAL. Only the first character decides, so
        // "1\n" works as "1".
        char c = n ? text[0] : 0;
        if (c != '0' && c != '1') {
            errno = EINVAL;
            return -1;
        }
        // Accepted writes are kept whole, even those that leave the state unchanged; rejected ones
        // are not recorded.
        mPanel->record(text);
        mPanel->setEnabled(c == '1');
        return static_cast<ssize_t>(n);
    }
    void closed(int fd) override {
        std::lock_guard<std::mutex> g(mLock);
        mOffsets.erase(fd);
    }

private:
    PanelTe* mPanel;
    bool mEnable;
    std::mutex mLock;
    std::map<int, size_t> mOffsets;
};

PanelTe::PanelTe()
    : mEnable(std::make_shared<Node>(this, true)), mCount(std::make_shared<Node>(this, false)) {}

PanelTe::~PanelTe() {
    if (mAttached) i2csim::TeWire::instance().setSource(nullptr);
    stop();
    if (mRegistered) {
        devio::unregisterDevice(kEnablePath);
        devio::unregisterDevice(kCountPath);
    }
}

void PanelTe::record(const std::string& text) {
    std::lock_guard<std::mutex> g(mLock);
    mWrites.push_back(text);
}

// The caller holds mLock, which is not recursive, so this must not lock.
double PanelTe::onSeconds() {
    double s = mAccumulated;
    if (mOn) s += std::chrono::duration<double>(std::chrono::steady_clock::now() - mSince).count();
    return s;
}

void PanelTe::setEnabled(bool on) {
    std::lock_guard<std::mutex> g(mLock);
    // A repeated "on" must not restart mSince, or the span already running would be lost.
    if (on == mOn) return;
    // Banked while mOn is still true, because onSeconds() adds the running span only then.
    if (mOn) mAccumulated = onSeconds();
    mOn = on;
    mSince = std::chrono::steady_clock::now();
}

bool PanelTe::enabled() {
    std::lock_guard<std::mutex> g(mLock);
    return mOn;
}

uint64_t PanelTe::pulses() {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<uint64_t>(std::floor(onSeconds() * kFrameHz));
}

int PanelTe::level(uint64_t* pulses) {
    std::lock_guard<std::mutex> g(mLock);
    // After 0.105 s on, frames is 6.3: 6 pulses and a high line, as 0.3 is below 0.4. At 0.11 s it
    // is 6.6 and the line is low.
    double frames = onSeconds() * kFrameHz;
    if (pulses) *pulses = static_cast<uint64_t>(std::floor(frames));
    return mOn && frames - std::floor(frames) < kPulseShare ? 1 : 0;
}

void PanelTe::setCountBase(uint32_t base) {
    std::lock_guard<std::mutex> g(mLock);
    mBase = base;
}

uint32_t PanelTe::count() {
    std::lock_guard<std::mutex> g(mLock);
    // Unsigned addition wraps: base 0xFFFFFFFF after two frames reads 1.
    return mBase + static_cast<uint32_t>(std::floor(onSeconds() * kFrameHz));
}

std::vector<std::string> PanelTe::enableWrites() {
    std::lock_guard<std::mutex> g(mLock);
    return mWrites;
}

int PanelTe::serve() {
    if (devio::serveRemote(kEnablePath, mEnable) != 0) return -1;
    if (devio::serveRemote(kCountPath, mCount) != 0) {
        devio::stopRemote(kEnablePath);
        return -1;
    }
    mServing = true;
    return 0;
}

void PanelTe::stop() {
    if (!mServing) return;
    devio::stopRemote(kEnablePath);
    devio::stopRemote(kCountPath);
    mServing = false;
}

void PanelTe::registerNodes() {
    devio::registerDevice(kEnablePath, mEnable);
    devio::registerDevice(kCountPath, mCount);
    mRegistered = true;
}

void PanelTe::attach() {
    i2csim::TeWire::instance().setSource([this](uint64_t* p) { return level(p); });
    mAttached = true;
}

}  // namespace rukdsim
