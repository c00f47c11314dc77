#pragma once
// A proxy to an object owned by another process. Proxies are made by the binder runtime when a
// parcel from another process carries a binder; the same remote object always maps to the same
// live proxy in a process. When the owner's process goes away the proxy is dead: transactions
// return DEAD_OBJECT and linked death recipients are told.
#include <memory>
#include <mutex>
#include <vector>

#include <binder/IBinder.h>

namespace android {

namespace binder_internal {
struct Peer;
struct Runtime;
}

class BpBinder : public IBinder {
public:
    uint64_t handle() const { return mHandle; }

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;
    BpBinder* remoteBinder() override;
    // After a one-way call refused with FAILED_TRANSACTION (the window towards the peer is full):
    // waits until the window has room for `data`, at most `timeoutMs`. NO_ERROR, TIMED_OUT, or
    // DEAD_OBJECT when the peer is gone. (This host's own; a kernel binder blocks the call instead.)
    status_t waitForOneWayRoom(const Parcel& data, int timeoutMs);

    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

protected:
    ~BpBinder() override;

private:
    friend struct binder_internal::Runtime;

    BpBinder(const std::shared_ptr<binder_internal::Peer>& peer, uint64_t handle);

    const std::shared_ptr<binder_internal::Peer> mPeer;
    const uint64_t mHandle;
    // References to this remote object that this process received; given back when the proxy goes.
    uint64_t mRemoteRefs;
    std::vector<Obituary> mObituaries;  // guarded by the runtime lock
    bool mObitsSent;
    mutable std::mutex mDescriptorLock;
    mutable bool mHaveDescriptor;
    mutable String16 mDescriptor;
};

}  // namespace android
