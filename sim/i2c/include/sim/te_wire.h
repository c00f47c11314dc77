#pragma once
// The panel's tearing-effect (TE) output as the sensor hubs and their expander see it: a source
// (the panel model) gives its level now and the number of pulses so far; a cut wire reads low
// and counts nothing. One wire per process, as one panel drives it.
#include <stdint.h>

#include <functional>
#include <mutex>

namespace i2csim {

class TeWire {
public:
    static TeWire& instance();
    // level(pulses*): 0 or 1 now, and the pulse count so far. Null detaches the panel.
    void setSource(std::function<int(uint64_t*)> source);
    void cut(bool cut);
    int level();
    uint64_t pulses();

private:
    std::mutex mLock;
    std::function<int(uint64_t*)> mSource;
    bool mCut = false;
};

}  // namespace i2csim
