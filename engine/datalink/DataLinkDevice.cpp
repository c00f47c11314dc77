/*
 * Drives the tuner through the installed service table and decides which sender may deliver its
 * chunks. A successful Initialize opens the way for tuning, starting and stopping, which otherwise
 * answer 0 without reaching the service. Start and stop also move the delivery flag shared with
 * the simulator link, and they do so before the service is asked. The permitted sender uid is read
 * from the environment on first use and then cached.
 */
#include "datalink/DataLinkDevice.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "datalink/DataLink.h"
#include "datalink/TunerClient.h"
#include "os/DebugPolicy.h"

namespace {

std::atomic<uint8_t> g_deviceInitialized{0};

const DataLink g_DataLinkDevice = {
    DataLink_Device_Initialize,       DataLink_Device_Terminate,     DataLink_Device_SetFrequency,
    DataLink_Device_GetSignalQuality, DataLink_Device_StartGetTsData, DataLink_Device_StopGetTSData,
};

const TunerServiceCalls* Calls() { return TunerClient_Get(); }

}  // namespace

void DataLink_Device_Regist(DataLink* dst) {
    if (dst) *dst = g_DataLinkDevice;
}

int DataLink_Device_IsInitialized(void) { return g_deviceInitialized.load(); }

int DataLink_Device_Initialize(DataLinkCallback callback, void* option) {
    DataLink_SetDataCallback(callback);
    Debug_Trace(1, "DataLink_Device_Initialize!!!\n");
    // The callback is already stored and stays so if this fails; option is not passed on.
    int result = Calls()->Device_Initialize(nullptr, nullptr);
    if (result == 1) {
        g_deviceInitialized = 1;
        Debug_Trace(1, "DataLink_Device_Initialize success\n");
    } else {
        Debug_Trace(1, "DataLink_Device_Initialize fail\n");
    }
    return (uint8_t)result;
}

int DataLink_Device_Terminate(void) {
    Debug_Trace(1, "DataLink_Device_Terminate!!!\n");
    // Without a successful Initialize the service is not called, yet the answer is still 1. The
    // data callback is left registered.
    if (g_deviceInitialized.load()) {
        Calls()->Device_Terminate();
        g_deviceInitialized = 0;
    }
    Debug_Trace(1, "DataLink_Device_Terminate success\n");
    return 1;
}

int DataLink_Device_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t mode) {
    Debug_Trace(1, "DataLink_Device_SetFrequency!!!\n");
    if (!g_deviceInitialized.load()) {
        Debug_Trace(1, "DataLink_Device_SetFrequency Fail. device not initialize\n");
        Debug_Trace(1, "DataLink_Device_SetFrequency!!! end\n");
        return 0;
    }
    // The service takes hertz: 473143 kHz becomes 473143000. An int holds results up to 2147483
    // kHz.
    int hz = (int)(kHz * 1000u);
    int answer = Calls()->Device_SetFrequency(hz, (int)bandwidth, (int)mode);
    if (answer == 0) {
        Debug_Trace(1, "DataLink_Device_SetFrequency Fail (%d / %d / %d)!!!\n", hz, (int)bandwidth, (int)mode);
        return 0;
    }
    Debug_Trace(1, "DataLink_Device_SetFrequency!!! end\n");
    // Only the low byte is returned, so an answer of 0x101 comes back as 1.
    return (uint8_t)answer;
}

int DataLink_Device_StartGetTsData(void) {
    // Raised before the request so that chunks arriving during it are delivered; it stays raised
    // even if the request is refused.
    g_bStartGetTsData = 1;
    Debug_Trace(1, "DataLink_Device_StartGetTsData!!!\n");
    int result = 0;
    if (g_deviceInitialized.load()) result = Calls()->Device_StartGetTsData();
    else Debug_Trace(1, "DataLink_Device_StartGetTsData Fail. device not initialize\n");
    Debug_Trace(1, "DataLink_Device_StartGetTsData!!! end\n");
    return (uint8_t)result;
}

int DataLink_Device_StopGetTSData(void) {
    // Lowered first so that chunks arriving while the service stops are dropped.
    g_bStartGetTsData = 0;
    Debug_Trace(1, "DataLink_Device_StopGetTSData!!!\n");
    int result = 0;
    if (g_deviceInitialized.load()) result = Calls()->Device_StopGetTSData();
    else Debug_Trace(1, "DataLink_Device_StopGetTSData Fail. device not initialize\n");
    Debug_Trace(1, "DataLink_Device_StopGetTSData!!! end\n");
    return (uint8_t)result;
}

int DataLink_Device_GetSignalQuality(void) { return (uint8_t)Calls()->Device_GetSignalQuality(); }

int DataLink_Device_GetSignalQuality_ISR(void) { return (uint8_t)Calls()->Device_GetSignalQuality_ISR(); }

int DataLink_Device_GetDetailSignalQuality(void* buffer) {
    if (!buffer) return 0;
    // The service reports success as 0, the reverse of this link's 1. The buffer must hold
    // TUNER_DETAIL_SIGNAL_SIZE bytes.
    if (Calls()->Device_GetDetailSignalQuality(buffer, TUNER_DETAIL_SIGNAL_SIZE) == 0) return 1;
    Debug_Trace(1, "Device_GetDetailSignalQuality Fail");
    return 0;
}

int DataLink_TS_POLL_Initialize(void) { return Calls()->openTSI() >= 0 ? 1 : 0; }

int DataLink_TS_POLL_terminate(void) { return Calls()->closeTSI(); }

namespace {

// -1 means not read yet; the wide signed type keeps that apart from every uid.
std::atomic<long long> g_allowedSender{-1};

uid_t SettingUid() {
    const char* setting = getenv("TANSY_TUNER_SERVICE_UID");
    if (setting && *setting) {
        char* end = nullptr;
        unsigned long v = strtoul(setting, &end, 10);
        // The whole text must be a decimal number: "1013" is taken, while "10x" stops at the x and
        // falls back to our own uid.
        if (end && *end == '\0') return (uid_t)v;
    }
    return getuid();
}

}  // namespace

uid_t DataLink_GetAllowedSenderUid(void) {
    long long v = g_allowedSender.load();
    if (v < 0) {
        // Read once: binder threads ask for every chunk.
        long long fresh = (long long)SettingUid();
        // Stores only if the value is still unset, so an override set meanwhile wins, and the
        // reload returns it.
        g_allowedSender.compare_exchange_strong(v, fresh);
        v = g_allowedSender.load();
    }
    return (uid_t)v;
}

void DataLink_SetAllowedSenderUid(long long uid) { g_allowedSender = uid < 0 ? -1 : uid; }

int DataLink_IsAcceptedSender(uid_t uid) { return uid == DataLink_GetAllowedSenderUid() ? 1 : 0; }
