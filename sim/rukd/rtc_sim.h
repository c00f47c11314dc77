#pragma once
// Simulated "/dev/rtc0": RTC_RD_TIME and RTC_SET_TIME on a clock of its own (the host's clock
// plus an offset, or a frozen time), refusing invalid fields with EINVAL as the kernel does.
// The host clock is never set.
#include <devio/devio.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace rukdsim {

class RtcSim : public devio::SimDevice {
public:
    int ioctl(int fd, unsigned long request, void* arg) override;
    // Seconds since 1970 the clock reads now.
    time_t now();
    // Runs from t on with the host's clock.
    void set(time_t t);
    // Reads t until set again (tests that must not see a second pass).
    void freeze(time_t t);
    int setCount() const { return mSets.load(); }

private:
    std::mutex mLock;
    time_t mOffset = 0;
    bool mFrozen = false;
    time_t mFrozenAt = 0;
    std::atomic<int> mSets{0};
};

}  // namespace rukdsim
