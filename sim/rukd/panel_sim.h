#pragma once
// The panel's tearing-effect output: "/sys/devices/virtual/graphics/fb0/te_enable" ('1' or '0'
// written, the state read back) and ".../frame_counter" (decimal TE count, 60 per second while TE
// is on). While on, the TE wire pulses high for the first part of every frame; the sensor hubs
// see it through i2csim::TeWire once attach() has run.
#include <devio/devio.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rukdsim {

class PanelTe {
public:
    static constexpr const char* kEnablePath = "/sys/devices/virtual/graphics/fb0/te_enable";
    static constexpr const char* kCountPath = "/sys/devices/virtual/graphics/fb0/frame_counter";

    PanelTe();
    void setEnabled(bool on);
    bool enabled();
    // TE pulses so far (the frame counter before its start value is added).
    uint64_t pulses();
    int level(uint64_t* pulses);
    void setCountBase(uint32_t base);
    uint32_t count();
    // Every write to the enable node, in order.
    std::vector<std::string> enableWrites();
    // Serves both nodes to other processes (0 or -1) / registers them in-process.
    int serve();
    void stop();
    void registerNodes();
    // Makes this panel the source of the hubs' TE wire (detach() on destruction).
    void attach();
    ~PanelTe();

private:
    class Node;
    void record(const std::string& text);
    double onSeconds();  // locked
    std::mutex mLock;
    bool mOn = false;
    std::chrono::steady_clock::time_point mSince;
    double mAccumulated = 0;
    uint32_t mBase = 0;
    std::vector<std::string> mWrites;
    std::shared_ptr<Node> mEnable, mCount;
    bool mServing = false, mRegistered = false, mAttached = false;
};

}  // namespace rukdsim
