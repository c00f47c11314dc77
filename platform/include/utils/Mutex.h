#pragma once
#include <pthread.h>
#include <utils/Errors.h>

namespace android {

class Condition;

class Mutex {
public:
    enum { PRIVATE = 0, SHARED = 1 };
    Mutex() { pthread_mutex_init(&mMutex, nullptr); }
    explicit Mutex(const char*) : Mutex() {}
    explicit Mutex(int type, const char* = nullptr) : Mutex() { (void)type; }
    ~Mutex() { pthread_mutex_destroy(&mMutex); }

    status_t lock() { return -pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    status_t tryLock() { return -pthread_mutex_trylock(&mMutex); }

    class Autolock {
    public:
        explicit Autolock(Mutex& m) : mLock(m) { mLock.lock(); }
        explicit Autolock(Mutex* m) : mLock(*m) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }
    private:
        Mutex& mLock;
    };

private:
    friend class Condition;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    pthread_mutex_t mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
