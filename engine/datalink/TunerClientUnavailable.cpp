// Stand-in for the tuner client in a build that lacks the tuner service's binder interfaces:
// every request is refused, so the engine runs in file mode only.
#include "datalink/TunerClient.h"
#include "os/DebugPolicy.h"

namespace {

int Refuse(const char* call, int answer) {
    Debug_Trace(3, "%s: the tuner service is not part of this build\n", call);
    return answer;
}

const TunerServiceCalls kUnavailable = {
    [](void*, void*) { return Refuse("Device_Initialize", 0); },
    [] { return Refuse("Device_Terminate", 0); },
    [](int, int, int) { return Refuse("Device_SetFrequency", 0); },
    [] { return Refuse("Device_GetSignalQuality", 0); },
    [] { return Refuse("Device_GetSignalQuality_ISR", 0); },
    [](void*, int) { return Refuse("Device_GetDetailSignalQuality", -1); },
    [] { return Refuse("Device_StartGetTsData", 0); },
    [] { return Refuse("Device_StopGetTSData", 0); },
    [] { return Refuse("openTSI", -1); },
    [] { return Refuse("closeTSI", 0); },
    [](char*, int) { return Refuse("startGetTsData", 0); },
    [](char*, int) { return Refuse("getFrameBuffer", 0); },
};

}  // namespace

const TunerServiceCalls* TunerClient_BinderCalls(void) { return &kUnavailable; }

int TunerClient_IsAvailable(void) { return 0; }

int TunerClient_RegisterListener(void) { return Refuse("setListener", 0); }
void TunerClient_UnregisterListener(void) {}
