/*
 * Simulates a haptic driver as a register map in which a few writes have effects. Writing bit 0 of
 * 0x1E starts a calibration, and a read of that register finishes it once the set time has passed,
 * so no timer is needed. Plays and calibrations are counted and can be queried.
 */
#include <sim/haptic_chips.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace i2csim {

namespace {
uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

Drv2605::Drv2605() {
    mNoise = 0;
    mRegs[0x01] = 0x40;  // standby after reset
}

bool Drv2605::option(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(mLock);
    if (key == "cal" && (value == "ok" || value == "never")) {
        mCalNever = value == "never";
        return true;
    }
    if (key == "cal_ms") {
        char* end;
        long v = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || v < 0 || v > 60000) return false;
        mCalMs = static_cast<int>(v);
        return true;
    }
    return false;
}

int Drv2605::plays() {
    std::lock_guard<std::mutex> g(mLock);
    return mPlays;
}

int Drv2605::calibrations() {
    std::lock_guard<std::mutex> g(mLock);
    return mCalibrations;
}

void Drv2605::onWrite(uint8_t reg, uint8_t v) {
    if (reg == 0x1E && (v & 0x01)) {
        mCalStarted = nowMs();
        ++mCalibrations;
        // Bit 0 stays set while the calibration runs and bit 2 is clear until it ends: writing
        // 0x05 stores 0x01.
        mRegs[0x1E] = static_cast<uint8_t>((v | 0x01) & ~0x04);
        return;
    }
    // A play counts only while the standby bit is clear.
    if (reg == 0x0C && (v & 0x01) && !(mRegs[0x01] & 0x40)) ++mPlays;
    mRegs[reg] = v;
}

uint8_t Drv2605::onRead(uint8_t reg) {
    if (reg == 0x1E && (mRegs[0x1E] & 0x01) && !mCalNever && nowMs() - mCalStarted >= static_cast<uint64_t>(mCalMs))
        mRegs[0x1E] = static_cast<uint8_t>((mRegs[0x1E] & ~0x01) | 0x04);
    return mRegs[reg];
}

std::shared_ptr<SensorChip> makeDrv2605() { return std::make_shared<Drv2605>(); }

}  // namespace i2csim
