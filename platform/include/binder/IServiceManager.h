#pragma once
// The process-wide name table of binder services, kept by the `servicemanager` program.
// getService and checkService answer null at once when the name is not registered (or the
// service manager cannot be reached); callers that must wait for a name run their own retry
// loop, asking defaultServiceManager() again at every pass.
#include <vector>

#include <binder/IInterface.h>

namespace android {

class IServiceManager : public IInterface {
public:
    DECLARE_META_INTERFACE(ServiceManager)

    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // A second registration under a name replaces the first; a dead service's name is dropped.
    virtual status_t addService(const String16& name, const sp<IBinder>& service, bool allowIsolated = false) = 0;
    virtual std::vector<String16> listServices() = 0;

    enum {
        GET_SERVICE_TRANSACTION = IBinder::FIRST_CALL_TRANSACTION,
        CHECK_SERVICE_TRANSACTION,
        ADD_SERVICE_TRANSACTION,
        LIST_SERVICES_TRANSACTION,
    };
};

// The service manager of this machine's binder directory (a proxy; never null). One that is not
// up yet (this process started first, or it restarts) is waited for, logging, up to
// TANSY_SERVICE_MANAGER_WAIT_MS (default 5000 ms); the proxy of one that went away is replaced
// by a new one. After a vain wait the proxy answers every call with DEAD_OBJECT or null.
sp<IServiceManager> defaultServiceManager();
// The same with a wait of at most `timeoutMs` for the manager (0 or less: no wait).
sp<IServiceManager> defaultServiceManagerWithin(int timeoutMs);

template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    *outService = interface_cast<INTERFACE>(sm->getService(name));
    return *outService != nullptr ? NO_ERROR : NAME_NOT_FOUND;
}

// Longest service name accepted.
enum { SERVICE_NAME_MAX = 127 };

}  // namespace android
