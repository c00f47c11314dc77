#pragma once
// The tuner service object: registered as "com.zor.TansyService" by its host process; owns
// the tuner through the data link and calls its one listener back.
#include <binder/IBinder.h>
#include <utils/Mutex.h>

#include "ITansyService.h"
#include "TansyExport.h"

namespace android {

// Where getFrameBuffer takes its screenshot from: copies at most len bytes of a JPEG image
// into buf and returns the image's whole size (which may exceed len), 0 when there is none.
// Without a port there is no display.
typedef int32_t (*TansyCapturePort)(char* buf, int32_t len);

class TANSY_EXPORT TansyService : public BnTansyService, public IBinder::DeathRecipient {
public:
    // Registers a new service object with the service manager, waiting for a manager that is not
    // up yet (and registering again with the next one when it goes away). An error only when a
    // manager refuses the registration.
    static status_t instantiate();
    // Waits (asking every 500 ms) until the service is registered; never null.
    static sp<ITansyService> getTansyService();
    // The same lookup, giving up after about timeoutMs: null when the service did not appear
    // (the process-wide pointer then keeps what it held).
    static sp<ITansyService> getTansyServiceWithin(int32_t timeoutMs);
    // The screenshot source (tests and hosts that have a display); null: none.
    static void setCapturePort(TansyCapturePort port);

    TansyService();

    int32_t setListener(const sp<ITansyServiceClient>& listener) override;
    sp<ITansyServiceClient> getListener() override;
    int32_t getServiceState() override;
    int32_t getFrameBuffer(char* buf, int32_t len) override;
    int32_t openTSI(char* path, int32_t a, int32_t b, int32_t c) override;
    int32_t startGetTsData(char* buf, int32_t len) override;
    int32_t closeTSI() override;
    int32_t Device_Initialize(void* a, void* b) override;
    int32_t Device_Terminate() override;
    int32_t Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode) override;
    int32_t Device_GetSignalQuality() override;
    int32_t Device_GetSignalQuality_ISR() override;
    int32_t Device_GetDetailSignalQuality(void* record, int32_t len) override;
    int32_t Device_StartGetTsData() override;
    int32_t Device_StopGetTSData() override;

    void binderDied(const wp<IBinder>& who) override;

protected:
    ~TansyService() override;

private:
    void teardown();

    Mutex mListenerLock;
    sp<ITansyServiceClient> mListener;
    Mutex mLifecycleLock;  // Initialize, Terminate and the teardown of a dead listener
    int32_t mServiceState;
};

}  // namespace android
