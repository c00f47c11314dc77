/*
 * Implements the local side of a binder call: the base class's default answers, the object that
 * receives transactions, and the step from an interface to its binder. A call enters through
 * transact, which rewinds the parcels and handles two codes itself; the others go to the virtual
 * onTransact, where a stub decodes them.
 */
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include "Runtime.h"

namespace android {

IBinder::IBinder() {}
IBinder::~IBinder() {}

// These defaults mean "not of this kind". A local object and a proxy each override the one that
// fits, so callers can tell them apart by a null check.
sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }
BBinder* IBinder::localBinder() { return nullptr; }
BpBinder* IBinder::remoteBinder() { return nullptr; }

BBinder::BBinder() {}
BBinder::~BBinder() {}

const String16& BBinder::getInterfaceDescriptor() const {
    // Allocated once and never freed, so the returned reference stays valid even while the process
    // shuts down.
    static const String16* const empty = new String16();
    return *empty;
}

bool BBinder::isBinderAlive() const { return true; }
status_t BBinder::pingBinder() { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The caller has just written the parcel, so its position is at the end; reading has to begin
    // at 0.
    data.setDataPosition(0);
    // Stubs write their reply unconditionally, also for one-way calls that have none.
    Parcel unused;
    Parcel* out = reply != nullptr ? reply : &unused;
    status_t err;
    if (code == PING_TRANSACTION) {
        err = NO_ERROR;
    } else if (code == SERVICE_REPLACED_TRANSACTION) {
        // Whoever sends it can at most cost this process a lookup round trip.
        String16 name;
        // Passing this object limits the effect to a name still recorded for it; an entry that
        // holds another binder stays.
        if (data.readString16(&name) == NO_ERROR) binder_internal::serviceReplaced(name, this);
        err = NO_ERROR;
    } else {
        err = onTransact(code, data, out, flags);
    }
    // Lets the caller read the reply from its first byte.
    out->setDataPosition(0);
    return err;
}

status_t BBinder::onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) {
    if (code == INTERFACE_TRANSACTION) {
        reply->writeString16(getInterfaceDescriptor());
        return NO_ERROR;
    }
    return UNKNOWN_TRANSACTION;
}

// A local object lives and dies with its own process, so there is no remote death to report.
status_t BBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() { return this; }

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}
BpRefBase::~BpRefBase() {}

IInterface::IInterface() {}
IInterface::~IInterface() {}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

}  // namespace android
