/*
 * Appends each accepted write to a log under a mutex, stamped on the steady clock, and wakes
 * waiters so a test can block until the count is reached. Readers get a copy of the log, which
 * stays valid while writes continue.
 */
#include "timed_output_sim.h"

#include <errno.h>

namespace rukdsim {

ssize_t TimedOutputSim::write(int, const void* buf, size_t n) {
    std::lock_guard<std::mutex> g(mLock);
    // A refused write is neither logged nor signalled, so it never counts towards waitWrites.
    if (mFailing) {
        errno = EIO;
        return -1;
    }
    mWrites.push_back({std::chrono::steady_clock::now(), std::string(static_cast<const char*>(buf), n)});
    mCond.notify_all();
    return static_cast<ssize_t>(n);
}

ssize_t TimedOutputSim::read(int, void*, size_t) { return 0; }

std::vector<TimedOutputSim::Write> TimedOutputSim::writes() {
    std::lock_guard<std::mutex> g(mLock);
    return mWrites;
}

bool TimedOutputSim::waitWrites(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mLock);
    return mCond.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return mWrites.size() >= n; });
}

void TimedOutputSim::setFailing(bool f) {
    std::lock_guard<std::mutex> g(mLock);
    mFailing = f;
}

}  // namespace rukdsim
