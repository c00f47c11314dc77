#define LOG_TAG "ServiceManager"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <log/log.h>

#include <mutex>

namespace android {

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
        status_t err = remote()->transact(ADD_SERVICE_TRANSACTION, data, &reply);
        if (err != NO_ERROR) {
            ALOGE("addService(%s) failed: %d", String8(name).string(), err);
            return err;
        }
        return reply.readInt32();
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
