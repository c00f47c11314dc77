/*
 * Carries media player callbacks to a listener, across processes through binder or directly within
 * one. The proxy packs each call into a parcel and sends it one-way; onTransact unpacks it in the
 * same field order and, under mDispatchLock, calls the method that PAVIXMediaPlayerClient forwards
 * to its listener. The field order is the whole contract, so both halves must change together.
 * Separately, a registered provider function lets other code obtain a client.
 */
#include "IPAVIXMediaPlayerClient.h"

#include <atomic>

#include "Porting/PAVIX_PG.h"
#include "Protocol/PAVIX_DecoderProtocol.h"

#define BINDER_TRACE(sev, fmt, ...) PAVIX_TRACE(0x8010, sev, fmt, ##__VA_ARGS__)
#define OTHER_TRACE(sev, fmt, ...) PAVIX_TRACE(0x8013, sev, fmt, ##__VA_ARGS__)

namespace android {

// The asInterface() generated here returns the local object in the process that owns it and a Bp
// proxy elsewhere, so callers may or may not pass through the parcels below.
IMPLEMENT_META_INTERFACE(PAVIXMediaPlayerClient, "com.kiv.mtv.player.IPAVIXMediaPlayerClient")

BpPAVIXMediaPlayerClient::BpPAVIXMediaPlayerClient(const sp<IBinder>& impl)
    : BpInterface<IPAVIXMediaPlayerClient>(impl) {}

// One-way calls beyond the binder's in-flight window are refused at once; a data block of the
// decoder protocol must not vanish for that, so the call is offered again for a bounded time.
static void transactOneWay(IBinder* remote, uint32_t code, const Parcel& data, const char* method) {
    Parcel reply;
    status_t err = remote->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
    // Only FAILED_TRANSACTION is tried again; any other error, such as a dead remote, ends the
    // loop at once. At most 401 attempts are made, with the calling thread sleeping before each
    // repeat, and the same parcel serves them all.
    for (int i = 0; err == FAILED_TRANSACTION && i < 400; i++) {
        PAVIX_PG_Sleep(5);
        err = remote->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
    }
    // Callers get no result: a call that still fails is lost, with this trace as its only sign.
    if (err != NO_ERROR)
        BINDER_TRACE(PAVIX_SEV_WARN, "proxy function \"%s\" of <IPAVIXMediaPlayerClient> failed: %d", method, err);
}

static void finish(const PAVIX_TimeValue& start, const char* method, const char* label) {
    // The start time is taken before the parcel is built, so the elapsed time includes any sleeps
    // between attempts.
    int elapsed = PAVIX_PG_GetElapseTime(&start);
    BINDER_TRACE(PAVIX_SEV_INFO, "proxy function \"%s\" of <IPAVIXMediaPlayerClient> returned elapse time: %d", method,
                 elapsed);
    PAVIX_PG_PrintElapseTime(elapsed, label);
}

void BpPAVIXMediaPlayerClient::notify(int msg, int ext1, int ext2, void* handle) {
    PAVIX_TimeValue start;
    PAVIX_PG_GetCurrentTime(&start);
    BINDER_TRACE(PAVIX_SEV_INFO, "proxy function \"notify\" of <IPAVIXMediaPlayerClient> invoked");
    Parcel data;
    data.writeInt32(msg);
    data.writeInt32(ext1);
    data.writeInt32(ext2);
    // Only the low 32 bits of the handle travel: a small integer such as 7 arrives intact, a
    // 64-bit pointer would not.
    data.writeInt32((int32_t)(intptr_t)handle);
    transactOneWay(remote(), NOTIFY, data, "notify");
    finish(start, "notify", "IPAVIXMediaPlayerClient::notify");
}

void BpPAVIXMediaPlayerClient::sendData(int msgType, int length, void* payload, int ext, void* handle) {
    PAVIX_TimeValue start;
    PAVIX_PG_GetCurrentTime(&start);
    BINDER_TRACE(PAVIX_SEV_INFO, "proxy function \"sendData\" of <IPAVIXMediaPlayerClient> invoked");
    // A bad length or a missing payload becomes an empty block rather than a dropped call: length
    // 10 with a null payload is sent as length 0, and the receiver still gets type, ext and
    // handle.
    if (length < 0 || (length > 0 && payload == nullptr)) length = 0;
    Parcel data;
    data.writeInt32(msgType);
    data.writeInt32(ext);
    data.writeInt32((int32_t)(intptr_t)handle);
    // Length goes last in the header, right before the bytes it counts, unlike its place in the
    // argument list.
    data.writeInt32(length);
    if (length > 0) data.write(payload, (size_t)length);
    transactOneWay(remote(), SEND_DATA, data, "sendData");
    finish(start, "sendData", "IPAVIXMediaPlayerClient::sendData");
}

void BpPAVIXMediaPlayerClient::genericCallback(int kind, int a, int b, int c) {
    PAVIX_TimeValue start;
    PAVIX_PG_GetCurrentTime(&start);
    BINDER_TRACE(PAVIX_SEV_INFO, "proxy function \"notify\" of <IPAVIXMediaPlayerClient::genericCallback> invoked");
    Parcel data;
    data.writeInt32(kind);
    data.writeInt32(a);
    data.writeInt32(b);
    data.writeInt32(c);
    transactOneWay(remote(), SEND_GERERIC, data, "genericCallback");
    finish(start, "notify", "IPAVIXMediaPlayerClient::genericCallback");
}

status_t BnPAVIXMediaPlayerClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    switch (code) {
        case NOTIFY: {
            int32_t v[4];
            for (int32_t& x : v)
                if (data.readInt32(&x) != NO_ERROR) return NO_ERROR;  // short parcel: dropped
            BINDER_TRACE(PAVIX_SEV_INFO, "Native OnTransact of <IPAVIXMediaPlayerClient> invoked with NOTIFY: %d, %d, %d",
                         v[0], v[1], v[2]);
            // A handle from another process is no environment of this one.
            Mutex::Autolock l(mDispatchLock);
            notify(v[0], v[1], v[2], nullptr);
            return NO_ERROR;
        }
        case SEND_GERERIC: {
            int32_t v[4];
            for (int32_t& x : v)
                if (data.readInt32(&x) != NO_ERROR) return NO_ERROR;
            BINDER_TRACE(PAVIX_SEV_INFO,
                         "Native OnTransact of <IPAVIXMediaPlayerClient> invoked with SEND_GERERIC kind :%d :%d :%d :%d",
                         v[0], v[1], v[2], v[3]);
            // One lock covers all three callbacks, so the listener sees them one at a time even
            // when several binder threads deliver.
            Mutex::Autolock l(mDispatchLock);
            genericCallback(v[0], v[1], v[2], v[3]);
            return NO_ERROR;
        }
        case SEND_DATA: {
            int32_t msgType, ext, handle, length;
            if (data.readInt32(&msgType) != NO_ERROR || data.readInt32(&ext) != NO_ERROR ||
                data.readInt32(&handle) != NO_ERROR || data.readInt32(&length) != NO_ERROR || length < 0)
                return NO_ERROR;
            // Capping before the read keeps the copy within mReceiveBuffer. A longer block is
            // delivered truncated to its first RECEIVE_BUFFER_SIZE bytes, and the rest stays
            // unread in the parcel.
            if (length > RECEIVE_BUFFER_SIZE) {
                BINDER_TRACE(PAVIX_SEV_WARN, "data exceeds buffer max: %d length: %d", RECEIVE_BUFFER_SIZE, length);
                length = RECEIVE_BUFFER_SIZE;
            }
            // The lock must be taken before the read and held until sendData() returns, because
            // all blocks share mReceiveBuffer; otherwise a second thread could overwrite the bytes
            // while the listener still reads them.
            Mutex::Autolock l(mDispatchLock);
            if (length > 0 && data.read(mReceiveBuffer, (size_t)length) != NO_ERROR) {
                BINDER_TRACE(PAVIX_SEV_WARN, "data shorter than announced, dropped. msg type:%d, len: %d", msgType, length);
                return NO_ERROR;
            }
            BINDER_TRACE(PAVIX_SEV_INFO,
                         "Native OnTransact of <IPAVIXMediaPlayerClient> invoked with SEND_DATA msg type:%d, len: %d, pgt: %p",
                         msgType, length, (void*)mReceiveBuffer);
            // For captions the handle position carries the transcoder's second integer.
            void* h = msgType == PAVIX_DATA_CAPTION ? (void*)(intptr_t)handle : nullptr;
            // The pointer is valid only during this call, so a listener that needs the data later
            // must copy it. For length 0 the pointer is still passed but the buffer holds old
            // bytes; length alone decides what may be read.
            sendData(msgType, length, mReceiveBuffer, ext, h);
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

PAVIXMediaPlayerClient::PAVIXMediaPlayerClient() { OTHER_TRACE(PAVIX_SEV_INFO, "callback client created"); }

PAVIXMediaPlayerClient::~PAVIXMediaPlayerClient() {
    mListener.clear();
    OTHER_TRACE(PAVIX_SEV_INFO, "callback client destroyed");
}

void PAVIXMediaPlayerClient::setJNIListener(const sp<PAVIXMediaPlayerListener>& listener) {
    // Null is ignored, so a listener once set can be replaced but not removed through this method.
    if (listener != nullptr) mListener = listener;
}

void PAVIXMediaPlayerClient::notify(int msg, int ext1, int ext2, void* handle) {
    // The local strong reference keeps the listener alive until its call returns, even if the
    // callback itself leads to mListener being replaced.
    sp<PAVIXMediaPlayerListener> l = mListener;
    if (l != nullptr) l->notify(msg, ext1, ext2, handle);
}

void PAVIXMediaPlayerClient::sendData(int msgType, int length, void* data, int ext, void* handle) {
    OTHER_TRACE(PAVIX_SEV_NONE, "PAVIX Media Client send data called. msg: %d length: %d data: %p", msgType, length,
                data);
    sp<PAVIXMediaPlayerListener> l = mListener;
    if (l != nullptr) l->sendData(msgType, length, data, ext, handle);
}

void PAVIXMediaPlayerClient::genericCallback(int kind, int a, int b, int c) {
    OTHER_TRACE(PAVIX_SEV_INFO, "PAVIX Media Client genericCallback called. kind: %d :%d :%d :%d", kind, a, b, c);
    sp<PAVIXMediaPlayerListener> l = mListener;
    if (l != nullptr) l->genericCallback(kind, a, b, c);
}

}  // namespace android

namespace {
std::atomic<PAVIX_ClientListenerProvider> gProvider{nullptr};
}

void PAVIX_SetClientListenerProvider(PAVIX_ClientListenerProvider provider) { gProvider.store(provider); }

android::sp<android::IPAVIXMediaPlayerClient> PAVIX_GetClientListener() {
    // Loaded once, so the null check and the call use the same function even if the provider is
    // changed in between. With no provider set the result is null, which callers must check.
    PAVIX_ClientListenerProvider p = gProvider.load();
    return p ? p() : nullptr;
}
