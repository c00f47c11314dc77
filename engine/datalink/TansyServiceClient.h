#pragma once
// The engine's listener for the tuner service: TS chunks and poll time-outs, one-way.
#include <ITansyServiceClient.h>

namespace android {

class TansyServiceClient : public BnTansyServiceClient {
public:
    // Takes the chunk only from the tuner service's host (see DataLink_IsAcceptedSender).
    void sendData(int32_t type, int32_t size, void* data, int32_t reserved1, int32_t reserved2) override;
    void notifyPollTimeOut(int32_t value1, int32_t value2) override;
};

}  // namespace android
