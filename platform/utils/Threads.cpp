/*
 * Supplies clock reading, a condition variable with relative timeouts, and a thread object that
 * can be run again after it ends. run starts a pthread that calls readyToRun once and then
 * threadLoop until that returns false, an exit is requested or the last outside reference goes.
 * The running and exit flags are guarded by mLock, and waiters sleep on mThreadExitedCondition
 * until mRunning turns false.
 */
#include <utils/Thread.h>
#include <utils/Timers.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

nsecs_t systemTime(int clock) {
    struct timespec t {};
    clock_gettime(clock == SYSTEM_TIME_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &t);
    return static_cast<nsecs_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

namespace android {

pid_t gettid_compat() { return static_cast<pid_t>(syscall(SYS_gettid)); }

Condition::Condition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that waitRelative reads, or its deadlines would be meaningless; it also
    // keeps timeouts unaffected by wall-clock changes.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attr);
    pthread_condattr_destroy(&attr);
}

status_t Condition::waitRelative(Mutex& mutex, nsecs_t reltime) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (reltime < 0) reltime = 0;
    // Carries extra nanoseconds into seconds: 900000000 now plus a wait of 1200000000 adds 2
    // seconds and leaves 100000000 ns.
    int64_t nsec = ts.tv_nsec + reltime % 1000000000LL;
    ts.tv_sec += static_cast<time_t>(reltime / 1000000000LL + nsec / 1000000000LL);
    ts.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    return -pthread_cond_timedwait(&mCond, &mutex.mMutex, &ts);
}

Thread::Thread(bool)
    : mStatus(NO_ERROR), mExitPending(false), mRunning(false), mThread(), mHaveThread(false), mTid(-1) {}

Thread::~Thread() {
    // A thread never joined must not keep a handle around.
    if (mHaveThread && !pthread_equal(mThread, pthread_self())) pthread_detach(mThread);
}

status_t Thread::readyToRun() { return NO_ERROR; }

status_t Thread::run(const char* name, int32_t, size_t stack) {
    Mutex::Autolock _l(mLock);
    if (mRunning) return INVALID_OPERATION;
    if (mHaveThread) {
        pthread_detach(mThread);
        mHaveThread = false;
    }
    mStatus = NO_ERROR;
    mExitPending = false;
    mRunning = true;
    // Holds the object until the new thread has its own strong reference, so it must live on the
    // heap and be reference counted.
    mHoldSelf = this;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack) pthread_attr_setstacksize(&attr, stack);
    int err = pthread_create(&mThread, &attr, _threadLoop, this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        mRunning = false;
        mHoldSelf.clear();
        return UNKNOWN_ERROR;
    }
    mHaveThread = true;
    if (name) {
        char shortName[16];
        strncpy(shortName, name, sizeof shortName - 1);
        shortName[sizeof shortName - 1] = 0;
        pthread_setname_np(mThread, shortName);
    }
    return NO_ERROR;
}

void* Thread::_threadLoop(void* user) {
    Thread* const self = static_cast<Thread*>(user);
    // Taken before mHoldSelf is cleared; the other way round the object could be deleted in
    // between.
    sp<Thread> strong(self->mHoldSelf);
    wp<Thread> weak(strong);
    self->mHoldSelf.clear();
    self->mTid = gettid_compat();
    bool first = true;
    do {
        bool result;
        if (first) {
            first = false;
            self->mStatus = self->readyToRun();
            result = self->mStatus == NO_ERROR;
            // An exit requested before the first pass skips threadLoop; result stays true and the
            // check under the lock ends the loop.
            if (result && !self->exitPending()) result = self->threadLoop();
        } else {
            result = self->threadLoop();
        }
        {
            Mutex::Autolock _l(self->mLock);
            if (!result || self->mExitPending) {
                self->mExitPending = true;
                self->mRunning = false;
                self->mThreadExitedCondition.broadcast();
                break;
            }
        }
        // Letting go between passes allows the object to die when nobody else holds it; promote
        // then gives null and self is not touched again.
        strong.clear();
        strong = weak.promote();
    } while (strong != nullptr);
    return nullptr;
}

void Thread::requestExit() {
    Mutex::Autolock _l(mLock);
    mExitPending = true;
}

status_t Thread::requestExitAndWait() {
    Mutex::Autolock _l(mLock);
    if (mHaveThread && pthread_equal(mThread, pthread_self())) return WOULD_BLOCK;
    mExitPending = true;
    while (mRunning) mThreadExitedCondition.wait(mLock);
    mExitPending = false;
    return mStatus;
}

// Waits for mRunning to turn false, not for the pthread itself, and returns at once if run was
// never called. Called from the thread itself it would wait forever, hence WOULD_BLOCK.
status_t Thread::join() {
    Mutex::Autolock _l(mLock);
    if (mHaveThread && pthread_equal(mThread, pthread_self())) return WOULD_BLOCK;
    while (mRunning) mThreadExitedCondition.wait(mLock);
    return mStatus;
}

bool Thread::isRunning() const {
    Mutex::Autolock _l(mLock);
    return mRunning;
}

pid_t Thread::getTid() const {
    Mutex::Autolock _l(mLock);
    return mRunning ? mTid : -1;
}

bool Thread::exitPending() const {
    Mutex::Autolock _l(mLock);
    return mExitPending;
}

}  // namespace android
