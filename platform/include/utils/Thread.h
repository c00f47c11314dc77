#pragma once
#include <pthread.h>
#include <sys/types.h>
#include <utils/Condition.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

enum {
    PRIORITY_LOWEST = 19,
    PRIORITY_BACKGROUND = 10,
    PRIORITY_NORMAL = 0,
    PRIORITY_FOREGROUND = -2,
    PRIORITY_DISPLAY = -4,
    PRIORITY_URGENT_DISPLAY = -8,
    PRIORITY_AUDIO = -16,
    PRIORITY_URGENT_AUDIO = -19,
    PRIORITY_HIGHEST = -20,
    PRIORITY_DEFAULT = 0,
};

pid_t gettid_compat();

// A thread that calls threadLoop() until it returns false or exit is requested.
// The thread holds a strong reference to itself while it runs.
class Thread : virtual public RefBase {
public:
    explicit Thread(bool canCallJava = true);
    virtual ~Thread();

    virtual status_t run(const char* name = nullptr, int32_t priority = PRIORITY_DEFAULT, size_t stack = 0);
    virtual void requestExit();
    virtual status_t readyToRun();
    status_t requestExitAndWait();
    status_t join();
    bool isRunning() const;
    pid_t getTid() const;

protected:
    bool exitPending() const;

private:
    virtual bool threadLoop() = 0;
    static void* _threadLoop(void* user);

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    mutable Mutex mLock;
    Condition mThreadExitedCondition;
    status_t mStatus;
    volatile bool mExitPending;
    volatile bool mRunning;
    sp<Thread> mHoldSelf;
    pthread_t mThread;
    bool mHaveThread;
    pid_t mTid;
};

}  // namespace android
