#pragma once
// The tuner service's binder interface. Descriptor "com.zor.TansyService"; requests carry no
// interface token, and the stub answers every code, known or not, with success.
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <stdint.h>
#include <utils/Mutex.h>

#include "ITansyServiceClient.h"
#include "IsdbtSignalInfo.h"
#include "TansyExport.h"

namespace android {

class TANSY_EXPORT ITansyService : public IInterface {
public:
    DECLARE_META_INTERFACE(TansyService)

    enum {
        GET_SERVICE_STATE = 1,
        GET_FRAME_BUFFER = 2,
        SET_LISTENER = 6,
        GET_LISTENER = 7,
        DEVICE_INITIALIZE = 8,
        DEVICE_TERMINATE = 9,
        DEVICE_SET_FREQUENCY = 10,
        DEVICE_GET_SIGNAL_QUALITY = 11,
        DEVICE_GET_SIGNAL_QUALITY_ISR = 12,
        DEVICE_GET_DETAIL_SIGNAL_QUALITY = 13,
        DEVICE_START_GET_TS_DATA = 14,
        DEVICE_STOP_GET_TS_DATA = 15,
    };

    virtual int32_t setListener(const sp<ITansyServiceClient>& listener) = 0;
    virtual sp<ITansyServiceClient> getListener() = 0;
    virtual int32_t getServiceState() = 0;
    // A JPEG screenshot into buf (at most len bytes); returns its size, 0 when none.
    virtual int32_t getFrameBuffer(char* buf, int32_t len) = 0;
    virtual int32_t openTSI(char* path, int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t startGetTsData(char* buf, int32_t len) = 0;
    virtual int32_t closeTSI() = 0;
    // 1 on success, 0 on failure (the two pointers are not used).
    virtual int32_t Device_Initialize(void* a, void* b) = 0;
    virtual int32_t Device_Terminate() = 0;
    // mode 0 scans, any other mode tunes; 1 on success.
    virtual int32_t Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode) = 0;
    virtual int32_t Device_GetSignalQuality() = 0;
    virtual int32_t Device_GetSignalQuality_ISR() = 0;
    // 0 and the 512-byte IsdbtSignalInfo in record; 1 when len is not 512; else a driver error.
    virtual int32_t Device_GetDetailSignalQuality(void* record, int32_t len) = 0;
    virtual int32_t Device_StartGetTsData() = 0;
    virtual int32_t Device_StopGetTSData() = 0;
};

class TANSY_EXPORT BnTansyService : public BnInterface<ITansyService> {
public:
    static const int32_t kFrameBufferSize = 51200;

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

protected:
    // The screenshot buffer of transaction code 2, shared by all binder threads.
    char mFrameBuffer[kFrameBufferSize];
    Mutex mFrameBufferLock;
};

}  // namespace android
