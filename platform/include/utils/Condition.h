/*
 * Blocks and wakes threads over one pthread condition variable, with the caller's Mutex guarding
 * the state being waited for.
 */
#pragma once
#include <pthread.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

namespace android {

class Condition {
public:
    enum { PRIVATE = 0, SHARED = 1 };
    enum WakeUpType { WAKE_UP_ONE = 0, WAKE_UP_ALL = 1 };
    Condition();
    explicit Condition(int type) : Condition() { (void)type; }
    ~Condition() { pthread_cond_destroy(&mCond); }

    // Call with the mutex held; it is released while blocked and held again on return. Wake-ups
    // can be spurious, so test the awaited state in a loop.
    status_t wait(Mutex& mutex) { return -pthread_cond_wait(&mCond, &mutex.mMutex); }
    // Waits at most `reltime` ns (monotonic clock); TIMED_OUT when it expired.
    status_t waitRelative(Mutex& mutex, nsecs_t reltime);
    void signal() { pthread_cond_signal(&mCond); }
    void signal(WakeUpType type) { type == WAKE_UP_ONE ? signal() : broadcast(); }
    void broadcast() { pthread_cond_broadcast(&mCond); }

private:
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    pthread_cond_t mCond;
};

}  // namespace android
