/*
 * Receives binder calls from the tuner service, checks the calling uid and passes accepted chunks
 * on to the shared delivery code.
 */
#include "datalink/TansyServiceClient.h"

#include <binder/IPCThreadState.h>

#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "os/DebugPolicy.h"

namespace android {

void TansyServiceClient::sendData(int32_t type, int32_t size, void* data, int32_t reserved1, int32_t reserved2) {
    uid_t caller = IPCThreadState::self()->getCallingUid();
    if (!DataLink_IsAcceptedSender(caller)) {
        Debug_Trace(3, "TansyServiceClient sendData / refused from uid %u\n", (unsigned)caller);
        return;
    }
    // A negative size becomes 0; cast directly, -1 would turn into a length of 4294967295.
    DataLink_DataReceivedCallback((uint8_t*)data, size > 0 ? (uint32_t)size : 0u);
}

void TansyServiceClient::notifyPollTimeOut(int32_t value1, int32_t value2) { DataLink_PollTimeOutCallback(value1, value2); }

}  // namespace android
