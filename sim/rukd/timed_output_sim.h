#pragma once
// Simulated timed output ("/sys/class/timed_output/<name>/enable"): logs every write with the
// monotonic time it arrived.
#include <devio/devio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace rukdsim {

class TimedOutputSim : public devio::SimDevice {
public:
    struct Write {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    bool routesReadWrite() const override { return true; }
    ssize_t write(int fd, const void* buf, size_t n) override;
    ssize_t read(int fd, void* buf, size_t n) override;
    std::vector<Write> writes();
    // Waits until at least n writes arrived; false after timeout_ms.
    bool waitWrites(size_t n, int timeout_ms);
    void setFailing(bool f);

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Write> mWrites;
    bool mFailing = false;
};

}  // namespace rukdsim
