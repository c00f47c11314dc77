#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <utils/Timers.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "Runtime.h"

namespace android {

namespace {

// Services this process registered, answered without asking the service manager: the tuner's
// data path looks its own service up for every chunk. An answer holds while the manager it was
// registered with lives and has not handed the name to another process (it tells us so).
struct LocalNames {
    struct Entry {
        sp<IBinder> service;
        sp<IBinder> manager;  // held, so that a later manager can never share its address
    };
    std::mutex lock;
    std::map<String16, Entry> names;
};

LocalNames& localNames() {
    static LocalNames* const n = new LocalNames();
    return *n;
}

}  // namespace

namespace binder_internal {

void serviceReplaced(const String16& name, const IBinder* owner) {
    sp<IBinder> dropped;  // released outside the lock
    LocalNames& n = localNames();
    std::lock_guard<std::mutex> l(n.lock);
    auto it = n.names.find(name);
    if (it != n.names.end() && it->second.service.get() == owner) {
        dropped = it->second.service;
        n.names.erase(it);
    }
}

}  // namespace binder_internal

class BpServiceManager : public BpInterface<IServiceManager> {
public:
    explicit BpServiceManager(const sp<IBinder>& impl) : BpInterface<IServiceManager>(impl) {}

    sp<IBinder> getService(const String16& name) const override { return lookup(GET_SERVICE_TRANSACTION, name); }
    sp<IBinder> checkService(const String16& name) const override { return lookup(CHECK_SERVICE_TRANSACTION, name); }

    status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated) override {
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::descriptor);
        data.writeString16(name);
        data.writeStrongBinder(service);
        data.writeInt32(allowIsolated ? 1 : 0);
        LocalNames& n = localNames();
        LocalNames::Entry old;
        {
            // Until the manager answers, the name is asked for again.
            std::lock_guard<std::mutex> l(n.lock);
            auto it = n.names.find(name);
            if (it != n.names.end()) {
                old = it->second;
                n.names.erase(it);
            }
        }
        status_t err = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        if (err != NO_ERROR) {
            ALOGE("addService(%s) failed: %d", String8(name).string(), err);
            return err;
        }
        const status_t result = reply.readInt32();
        if (result == NO_ERROR && service->localBinder() != nullptr) {
            std::lock_guard<std::mutex> l(n.lock);
            n.names[name] = LocalNames::Entry{service, remote()};
        }
        return result;
    }

    std::vector<String16> listServices() override {
        std::vector<String16> names;
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::descriptor);
        if (remote()->transact(LIST_SERVICES_TRANSACTION, data, &reply) != NO_ERROR) return names;
        int32_t n = reply.readInt32();
        for (int32_t i = 0; i < n && reply.dataAvail() > 0; ++i) names.push_back(reply.readString16());
        return names;
    }

private:
    sp<IBinder> lookup(uint32_t code, const String16& name) const {
        LocalNames::Entry stale;  // released outside the lock
        {
            LocalNames& n = localNames();
            std::lock_guard<std::mutex> l(n.lock);
            auto it = n.names.find(name);
            if (it != n.names.end()) {
                if (it->second.manager.get() == remote() && remote()->isBinderAlive()) return it->second.service;
                // Registered with a manager that is gone: the new one decides.
                stale = std::move(it->second);
                n.names.erase(it);
            }
        }
        Parcel data, reply;
        data.writeInterfaceToken(IServiceManager::descriptor);
        data.writeString16(name);
        if (remote()->transact(code, data, &reply) != NO_ERROR) return nullptr;
        return reply.readStrongBinder();
    }
};

IMPLEMENT_META_INTERFACE(ServiceManager, "android.os.IServiceManager")

namespace {

// TANSY_SERVICE_MANAGER_WAIT_MS: how long a lookup waits for a service manager that is not up.
int managerWaitMs() {
    const char* v = getenv("TANSY_SERVICE_MANAGER_WAIT_MS");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (*end == '\0' && n >= 0 && n <= 3600000) return static_cast<int>(n);
        ALOGW("TANSY_SERVICE_MANAGER_WAIT_MS=%s is not a number of milliseconds; waiting %d ms", v, 5000);
    }
    return 5000;
}

std::mutex& managerLock() {
    static std::mutex* const m = new std::mutex();
    return *m;
}

// The proxy handed out; one to a manager that went away (or was never reached) is made anew.
sp<IServiceManager> currentManager() {
    static sp<IServiceManager>* const cached = new sp<IServiceManager>();
    std::lock_guard<std::mutex> l(managerLock());
    if (*cached == nullptr || !IInterface::asBinder(*cached)->isBinderAlive())
        *cached = IServiceManager::asInterface(ProcessState::self()->getContextObject(nullptr));
    return *cached;
}

}  // namespace

sp<IServiceManager> defaultServiceManager() { return defaultServiceManagerWithin(managerWaitMs()); }

sp<IServiceManager> defaultServiceManagerWithin(int timeoutMs) {
    sp<IServiceManager> sm = currentManager();
    binder_internal::Runtime& rt = binder_internal::Runtime::get();
    if (timeoutMs <= 0 || rt.contextManagerUp()) return sm;
    // Started before the service manager (or while it restarts): wait for it to listen.
    const std::string dir = ProcessState::socketDirectory();
    ALOGI("Waiting for the service manager in %s (at most %d ms)", dir.c_str(), timeoutMs);
    const nsecs_t start = systemTime();
    const nsecs_t end = start + ms2ns(timeoutMs);
    useconds_t pause = 10000;
    for (;;) {
        const nsecs_t now = systemTime();
        if (now >= end) {
            ALOGE("No service manager in %s after %d ms", dir.c_str(), timeoutMs);
            return sm;
        }
        const nsecs_t left = end - now;
        usleep(static_cast<useconds_t>(std::min<nsecs_t>(pause, left / 1000 + 1)));
        pause = std::min<useconds_t>(pause * 2, 100000);
        if (rt.contextManagerUp()) break;
    }
    ALOGI("Service manager in %s found after %lld ms", dir.c_str(),
          static_cast<long long>(ns2ms(systemTime() - start)));
    return currentManager();
}

}  // namespace android
