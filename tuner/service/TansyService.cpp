// The tuner service object.
#define LOG_TAG "TansyService"
#include "TansyService.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TansyServiceDataLink.h"

namespace android {

namespace {

const char kServiceName[] = "com.zor.TansyService";

Mutex& serviceLock() {
    static Mutex m;
    return m;
}

sp<ITansyService>& servicePointer() {
    static sp<ITansyService> s;
    return s;
}

std::atomic<TansyCapturePort> gCapturePort{nullptr};

// The uids allowed a screenshot: TANSY_FRAMEBUFFER_UIDS (comma-separated), by default the
// service's own uid, which the TV application shares on this host.
bool captureAllowed(uid_t uid) {
    if (uid == getuid()) return true;
    const char* list = getenv("TANSY_FRAMEBUFFER_UIDS");
    if (!list) return false;
    std::string s(list);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char* end = nullptr;
        unsigned long v = strtoul(item.c_str(), &end, 10);
        if (!item.empty() && end && !*end && v == uid) return true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return false;
}

}  // namespace

namespace {

// Keeps the service registered: with the first service manager that comes up, and again with a
// new one when the manager it was registered with goes away (the name table went with it).
class Registration : public IBinder::DeathRecipient {
public:
    explicit Registration(const sp<IBinder>& service) : mService(service) {}

    // Until the service is registered; an error for a manager that refuses it.
    status_t run() {
        for (;;) {
            sp<IServiceManager> sm = defaultServiceManager();
            status_t err = sm->addService(String16(kServiceName), mService, false);
            if (err == NO_ERROR) {
                // A manager that died meanwhile is not watched: the name is asked for anew.
                if (IInterface::asBinder(sm)->linkToDeath(this) == NO_ERROR) return NO_ERROR;
                continue;
            }
            if (err != DEAD_OBJECT) {
                ALOGE("the service manager refuses %s: error %d", kServiceName, err);
                return err;
            }
            ALOGW("no service manager to register %s with; trying again", kServiceName);
            usleep(500000);
        }
    }

    void binderDied(const wp<IBinder>&) override {
        ALOGW("service manager gone: registering %s with the next one", kServiceName);
        sp<Registration> self = this;
        std::thread([self] {
            if (self->run() == NO_ERROR) ALOGD("Service registered again");
        }).detach();
    }

private:
    const sp<IBinder> mService;
};

}  // namespace

status_t TansyService::instantiate() {
    sp<TansyService> service = new TansyService();
    // Held for the life of the process, as the service object is: the runtime holds a death
    // recipient only weakly.
    static sp<Registration>* const registration = new sp<Registration>();
    *registration = new Registration(service);
    status_t err = (*registration)->run();
    if (err != NO_ERROR) return err;
    ALOGD("Service created");
    return NO_ERROR;
}

namespace {

// One lookup at the service manager, which is waited for up to `managerWaitMs` (-1: the
// platform's wait) when it is not up.
sp<IBinder> lookUp(int managerWaitMs) {
    sp<IServiceManager> sm = managerWaitMs < 0 ? defaultServiceManager() : defaultServiceManagerWithin(managerWaitMs);
    // The data link looks the service up for every TS chunk: the name is converted once, and
    // never destroyed (the poll thread may still look it up while the process exits).
    static const String16* const name = new String16(kServiceName);
    return sm->getService(*name);
}

sp<ITansyService> keep(const sp<IBinder>& binder) {
    sp<ITansyService> found = ITansyService::asInterface(binder);
    Mutex::Autolock l(serviceLock());
    servicePointer() = found;
    // A copy: other threads replace the process-wide pointer at any time.
    return servicePointer();
}

}  // namespace

sp<ITansyService> TansyService::getTansyService() {
    sp<IBinder> binder;
    // The manager is asked anew at every pass: one that was not up, or went away, comes back.
    while ((binder = lookUp(-1)) == nullptr) {
        ALOGD("Service not found");
        usleep(500000);
    }
    return keep(binder);
}

sp<ITansyService> TansyService::getTansyServiceWithin(int32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    sp<IBinder> binder;
    while ((binder = lookUp(left())) == nullptr) {
        ALOGD("Service not found");
        const int ms = left();
        if (ms == 0) return nullptr;
        usleep(static_cast<useconds_t>(std::min(ms, 500)) * 1000);
    }
    return keep(binder);
}

void TansyService::setCapturePort(TansyCapturePort port) { gCapturePort = port; }

TansyService::TansyService() : mServiceState(-1) {
    memset(mFrameBuffer, 0, sizeof mFrameBuffer);
    ALOGD("TansyService created.");
}

TansyService::~TansyService() {}

int32_t TansyService::setListener(const sp<ITansyServiceClient>& listener) {
    sp<ITansyServiceClient> old;
    {
        Mutex::Autolock l(mListenerLock);
        old = mListener;
        if (listener != nullptr) {
            ALOGD("set death notifier.");
            bool same = old != nullptr && IInterface::asBinder(old) == IInterface::asBinder(listener);
            if (!same) IInterface::asBinder(listener)->linkToDeath(this, nullptr, 0);
            mListener = listener;
            if (same) old = nullptr;
        } else {
            mListener = nullptr;
            ALOGD("client is null.");
        }
    }
    // A replaced listener's death must not tear the new one's stream down.
    if (old != nullptr) IInterface::asBinder(old)->unlinkToDeath(this, nullptr, 0);
    return 0;
}

sp<ITansyServiceClient> TansyService::getListener() {
    Mutex::Autolock l(mListenerLock);
    return mListener;
}

int32_t TansyService::getServiceState() {
    ALOGD("getServiceState called.");
    return mServiceState;
}

int32_t TansyService::getFrameBuffer(char* buf, int32_t len) {
    uid_t uid = IPCThreadState::self()->getCallingUid();
    if (!captureAllowed(uid)) {
        ALOGD("getFrameBuffer denied to uid %u\n", static_cast<unsigned>(uid));
        return 0;
    }
    ALOGD("getFrameBuffer start\n");
    TansyCapturePort port = gCapturePort.load();
    if (!port || !buf || len <= 0) {
        ALOGD("getFrameBuffer end bitmap_size = %d\n", 0);
        return 0;
    }
    int32_t n = port(buf, len);
    if (n >= kFrameBufferSize || n > len) {
        memset(buf, 0, static_cast<size_t>(len));
        ALOGD("getFrameBuffer buffer overflow fail\n");
        return 0;
    }
    if (n < 0) n = 0;
    ALOGD("getFrameBuffer end bitmap_size = %d\n", n);
    return n;
}

int32_t TansyService::openTSI(char*, int32_t, int32_t, int32_t) {
    ALOGD("openTSI, ENTRY - do nothing");
    return 1;
}

int32_t TansyService::startGetTsData(char*, int32_t) {
    ALOGD("startGetTsData, ENTRY");
    return 0;
}

int32_t TansyService::closeTSI() {
    ALOGD("closeTSI, ENTRY");
    return 1;
}

// Undoes what a stream, poll thread and driver left, by the poll link's state.
void TansyService::teardown() {
    if (TansyService_GetState() == 2) TansyService_DataLink_Device_StopGetTSData();
    int32_t s = TansyService_GetState();
    if (s == 1) {
        TansyService_DataLink_TS_POLL_terminate();
        TansyService_DataLink_Device_Terminate();
    } else if (s == 0) {
        TansyService_DataLink_Device_Terminate();
    }
}

int32_t TansyService::Device_Initialize(void*, void*) {
    Mutex::Autolock l(mLifecycleLock);
    int32_t r = TansyService_DataLink_Device_Initialize();
    if (r != 1) {
        teardown();
        usleep(500000);
        r = TansyService_DataLink_Device_Initialize();
        if (r != 1) return r;
    }
    return TansyService_DataLink_TS_POLL_Initialize();
}

int32_t TansyService::Device_Terminate() {
    Mutex::Autolock l(mLifecycleLock);
    TansyService_DataLink_TS_POLL_terminate();
    return TansyService_DataLink_Device_Terminate();
}

int32_t TansyService::Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode) {
    return TansyService_DataLink_Device_SetFrequency(frequencyHz, bandwidth, mode);
}

int32_t TansyService::Device_GetSignalQuality() { return TansyService_DataLink_Device_GetSignalQuality(); }

int32_t TansyService::Device_GetSignalQuality_ISR() { return TansyService_DataLink_Device_GetSignalQuality_ISR(); }

int32_t TansyService::Device_GetDetailSignalQuality(void* record, int32_t len) {
    return TansyService_DataLink_Device_GetDetailSignalQuality(record, len);
}

int32_t TansyService::Device_StartGetTsData() { return TansyService_DataLink_Device_StartGetTsData(); }

int32_t TansyService::Device_StopGetTSData() { return TansyService_DataLink_Device_StopGetTSData(); }

void TansyService::binderDied(const wp<IBinder>& who) {
    ALOGD("Tansy, client die");
    {
        Mutex::Autolock l(mListenerLock);
        // Only the death of the listener held now concerns the tuner.
        if (mListener == nullptr || who.unsafe_get() != IInterface::asBinder(mListener).get()) return;
        IInterface::asBinder(mListener)->unlinkToDeath(this, nullptr, 0);
        mListener = nullptr;
    }
    Mutex::Autolock l(mLifecycleLock);
    teardown();
}

}  // namespace android
