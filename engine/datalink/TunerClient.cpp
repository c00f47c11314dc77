// The engine's calls to the tuner service over binder. Each call looks the service up again
// (waiting, every 500 ms, until it is registered), makes one request and drops the reference.
#include "datalink/TunerClient.h"

#include <TansyService.h>

#include <mutex>

#include "datalink/TansyServiceClient.h"

using android::ITansyService;
using android::sp;

namespace {

sp<ITansyService> Service() { return android::TansyService::getTansyService(); }

// The tuner's device node, as the service expects it in openTSI.
char kTunerDevice[] = "/dev/isdbt";

}  // namespace

int Device_Initialize(void* a, void* b) { return Service()->Device_Initialize(a, b); }
int Device_Terminate(void) { return Service()->Device_Terminate(); }
int Device_SetFrequency(int hz, int bandwidth, int mode) { return Service()->Device_SetFrequency(hz, bandwidth, mode); }
int Device_GetSignalQuality(void) { return Service()->Device_GetSignalQuality(); }
int Device_GetSignalQuality_ISR(void) { return Service()->Device_GetSignalQuality_ISR(); }
int Device_GetDetailSignalQuality(void* buffer, int size) {
    return Service()->Device_GetDetailSignalQuality(buffer, size);
}
int Device_StartGetTsData(void) { return Service()->Device_StartGetTsData(); }
int Device_StopGetTSData(void) { return Service()->Device_StopGetTSData(); }
int openTSI(void) { return Service()->openTSI(kTunerDevice, 10, 0xAABB, 0xAACC); }
int closeTSI(void) { return Service()->closeTSI(); }
int startGetTsData(char* buffer, int length) { return Service()->startGetTsData(buffer, length); }
int getFrameBuffer(char* buffer, int size) { return Service()->getFrameBuffer(buffer, size); }

namespace {
const TunerServiceCalls kBinderCalls = {
    Device_Initialize,     Device_Terminate,      Device_SetFrequency, Device_GetSignalQuality,
    Device_GetSignalQuality_ISR, Device_GetDetailSignalQuality, Device_StartGetTsData, Device_StopGetTSData,
    openTSI,               closeTSI,              startGetTsData,      getFrameBuffer,
};
}  // namespace

const TunerServiceCalls* TunerClient_BinderCalls(void) { return &kBinderCalls; }

namespace {
std::mutex g_listenerLock;
sp<android::TansyServiceClient> g_listener;
}  // namespace

int TunerClient_RegisterListener(void) {
    std::lock_guard<std::mutex> guard(g_listenerLock);
    if (g_listener == nullptr) g_listener = new android::TansyServiceClient;
    // The service answers 0 once it holds the listener.
    return Service()->setListener(g_listener) == 0 ? 1 : 0;
}

void TunerClient_UnregisterListener(void) {
    std::lock_guard<std::mutex> guard(g_listenerLock);
    if (g_listener == nullptr) return;
    Service()->setListener(nullptr);
    g_listener.clear();
}
