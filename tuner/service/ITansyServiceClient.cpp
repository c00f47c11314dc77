// The listener interface: proxy (used by the service's data link) and stub (the listener's side).
#define LOG_TAG "ITansyService"
#include "ITansyServiceClient.h"

#include <log/log.h>
#include <unistd.h>

namespace android {

class BpTansyServiceClient : public BpInterface<ITansyServiceClient> {
    static constexpr int kListenerStallMs = 30000;

public:
    explicit BpTansyServiceClient(const sp<IBinder>& impl) : BpInterface<ITansyServiceClient>(impl) {}

    void sendData(int32_t type, int32_t size, void* data, int32_t reserved1, int32_t reserved2) override {
        Parcel p;
        // The reserved words travel before the size.
        p.writeInt32(type);
        p.writeInt32(reserved1);
        p.writeInt32(reserved2);
        int32_t n = (size > 0 && data) ? size : 0;
        p.writeInt32(n);
        if (n > 0) p.write(data, static_cast<size_t>(n));
        // A listener slower than the stream fills the one-way window towards it, and the call
        // is refused: the chunk then waits for room instead of being lost (the chip's buffer
        // takes up the slack meanwhile). Only a listener that takes nothing for long loses it.
        for (int waitedMs = 0;; ++waitedMs) {
            status_t st = remote()->transact(SEND_DATA, p, nullptr, IBinder::FLAG_ONEWAY);
            if (st != FAILED_TRANSACTION) return;
            if (waitedMs >= kListenerStallMs) {
                ALOGE("listener took no data for %d ms: %d bytes dropped", kListenerStallMs, n);
                return;
            }
            usleep(1000);
        }
    }

    void notifyPollTimeOut(int32_t value1, int32_t value2) override {
        Parcel p;
        p.writeInt32(value1);
        p.writeInt32(value2);
        remote()->transact(NOTIFY_POLL_TIME_OUT, p, nullptr, IBinder::FLAG_ONEWAY);
    }
};

IMPLEMENT_META_INTERFACE(TansyServiceClient, "com.zor.TansyServiceClient")

status_t BnTansyServiceClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    switch (code) {
    case NOTIFY_POLL_TIME_OUT: {
        int32_t v1 = data.readInt32();
        int32_t v2 = data.readInt32();
        notifyPollTimeOut(v1, v2);
        return NO_ERROR;
    }
    case SEND_DATA: {
        int32_t type = data.readInt32();
        int32_t r1 = data.readInt32();
        int32_t r2 = data.readInt32();
        int32_t size = data.readInt32();
        int32_t n = size < 0 ? 0 : size > kBufferSize ? kBufferSize : size;
        // Only what the parcel really holds is handed on, never bytes of an earlier chunk.
        int32_t avail = static_cast<int32_t>(data.dataAvail());
        if (n > avail) n = avail;
        // One-way calls of several senders can run at once: the member buffer is shared.
        Mutex::Autolock l(mBufferLock);
        if (n > 0 && data.read(mBuffer, static_cast<size_t>(n)) != NO_ERROR) n = 0;
        sendData(type, n, mBuffer, r1, r2);
        return NO_ERROR;
    }
    default: return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
