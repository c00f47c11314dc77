#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include <map>
#include <mutex>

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

sp<IServiceManager> defaultServiceManager() {
    static std::mutex* const lock = new std::mutex();
    static sp<IServiceManager>* const cached = new sp<IServiceManager>();
    std::lock_guard<std::mutex> l(*lock);
    // A service manager that went away (or was never reached) is looked for again.
    if (*cached == nullptr || !IInterface::asBinder(*cached)->isBinderAlive())
        *cached = IServiceManager::asInterface(ProcessState::self()->getContextObject(nullptr));
    return *cached;
}

}  // namespace android
