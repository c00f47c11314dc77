/*
 * Shares one process-wide wire whose level and pulse count come from an installed callback. Both
 * read 0 while the wire is cut or has no callback. The callback runs under the lock, so it must
 * not call TeWire.
 */
#include <sim/te_wire.h>

namespace i2csim {

TeWire& TeWire::instance() {
    static TeWire w;
    return w;
}

void TeWire::setSource(std::function<int(uint64_t*)> source) {
    std::lock_guard<std::mutex> g(mLock);
    mSource = std::move(source);
}

void TeWire::cut(bool cut) {
    std::lock_guard<std::mutex> g(mLock);
    mCut = cut;
}

int TeWire::level() {
    std::lock_guard<std::mutex> g(mLock);
    uint64_t p = 0;
    return !mCut && mSource ? mSource(&p) : 0;
}

uint64_t TeWire::pulses() {
    std::lock_guard<std::mutex> g(mLock);
    uint64_t p = 0;
    if (!mCut && mSource) mSource(&p);
    return mCut ? 0 : p;
}

}  // namespace i2csim
