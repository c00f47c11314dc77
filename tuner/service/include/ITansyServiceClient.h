#pragma once
// The listener interface the tuner service calls back, one-way, with TS chunks and poll
// time-outs. Descriptor "com.zor.TansyServiceClient"; no interface token on the wire.
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <stdint.h>
#include <utils/Mutex.h>

#include "TansyExport.h"

namespace android {

class TANSY_EXPORT ITansyServiceClient : public IInterface {
public:
    DECLARE_META_INTERFACE(TansyServiceClient)

    enum {
        NOTIFY_POLL_TIME_OUT = 1,
        SEND_DATA = 2,
    };

    // type 1 is TS data; `data` is valid only during the call.
    virtual void sendData(int32_t type, int32_t size, void* data, int32_t reserved1, int32_t reserved2) = 0;
    virtual void notifyPollTimeOut(int32_t value1, int32_t value2) = 0;
};

class TANSY_EXPORT BnTansyServiceClient : public BnInterface<ITansyServiceClient> {
public:
    // The most one sendData delivers; larger chunks are cut to it.
    static const int32_t kBufferSize = 38400;

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

protected:
    // Every received chunk is copied here; the next one overwrites it.
    uint8_t mBuffer[kBufferSize];
    Mutex mBufferLock;
};

}  // namespace android
