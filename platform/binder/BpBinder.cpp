/*
 * The proxy for a binder object in another process. It keeps the peer and the handle that name the
 * object and passes calls, liveness checks and death links to the process-wide Runtime. The one
 * result it keeps itself is the interface descriptor.
 */
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

#include "Runtime.h"

namespace android {

using binder_internal::Runtime;

BpBinder::BpBinder(const std::shared_ptr<binder_internal::Peer>& peer, uint64_t handle)
    : mPeer(peer), mHandle(handle), mRemoteRefs(0), mObitsSent(false), mHaveDescriptor(false) {}

// Lets the Runtime know while the proxy's members still exist, as they are destroyed only after
// this body.
BpBinder::~BpBinder() { Runtime::get().proxyDestroyed(this); }

const String16& BpBinder::getInterfaceDescriptor() const {
    // Held during the remote call, so threads asking at the same time wait for one answer instead
    // of each sending a query.
    std::lock_guard<std::mutex> l(mDescriptorLock);
    if (!mHaveDescriptor) {
        Parcel data, reply;
        // Only a successful answer is remembered. After a failure the empty descriptor is returned
        // and the next call asks again.
        if (const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply, 0) == NO_ERROR) {
            mDescriptor = reply.readString16();
            mHaveDescriptor = true;
        }
    }
    return mDescriptor;
}

bool BpBinder::isBinderAlive() const { return Runtime::get().isAlive(this); }

status_t BpBinder::pingBinder() {
    Parcel data, reply;
    return transact(PING_TRANSACTION, data, &reply, 0);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Gives the Runtime a parcel to fill when the caller wants no reply.
    Parcel unused;
    return Runtime::get().transact(this, code, data, reply != nullptr ? reply : &unused, flags);
}

status_t BpBinder::waitForOneWayRoom(const Parcel& data, int timeoutMs) {
    return Runtime::get().waitForOneWayRoom(this, data, timeoutMs);
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    return Runtime::get().linkToDeath(this, recipient, cookie, flags);
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    return Runtime::get().unlinkToDeath(this, recipient, cookie, flags, outRecipient);
}

BpBinder* BpBinder::remoteBinder() { return this; }

}  // namespace android
