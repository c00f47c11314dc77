/*
 * Answers binder transactions from one PhoneState shared by both services, where a test sets the
 * replies and reads back what was called. The common base checks the token under the state's lock
 * and then hands the transaction to the service's answer(). PhoneServices creates the pair and
 * registers them.
 */
#include "phone_sim.h"

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

namespace rukdsim {

using android::Parcel;
using android::status_t;
using android::String16;

namespace {

std::string utf8(const String16& s) {
    std::string out;
    // Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
    for (char16_t c : std::u16string(s.string(), s.size())) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

class ServiceSim : public android::BBinder {
public:
    ServiceSim(const char* descriptor, std::shared_ptr<PhoneState> state) : mDescriptor(descriptor), mState(state) {}
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // The descriptor query carries no interface token, so it goes to the base class before the
        // check.
        if (code == INTERFACE_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        // Held through answer(), so the services use mState freely but must not lock it again.
        std::lock_guard<std::mutex> g(mState->lock);
        if (!data.enforceInterface(mDescriptor)) {
            ++mState->refusedTokens;
            return android::PERMISSION_DENIED;
        }
        return answer(code, data, reply);
    }
    virtual status_t answer(uint32_t code, const Parcel& data, Parcel* reply) = 0;

    String16 mDescriptor;
    std::shared_ptr<PhoneState> mState;
};

class PhoneSim : public ServiceSim {
public:
    using ServiceSim::ServiceSim;

private:
    status_t answer(uint32_t code, const Parcel&, Parcel* reply) override {
        if (code != 42 && code != 51) return android::UNKNOWN_TRANSACTION;
        // Counted before the exception code is looked at, so calls answered with an exception
        // count too.
        ++(code == 42 ? mState->calls42 : mState->calls51);
        reply->writeInt32(mState->exceptionCode);
        if (mState->exceptionCode == 0) reply->writeInt32(mState->voicemailCount);
        return android::NO_ERROR;
    }
};

class IsmsSim : public ServiceSim {
public:
    using ServiceSim::ServiceSim;

private:
    status_t answer(uint32_t code, const Parcel& data, Parcel* reply) override {
        if (code != 9) return android::UNKNOWN_TRANSACTION;
        std::vector<std::string> strings;
        // Each read advances the parcel, so the strings are stored in the order they were sent,
        // even when an exception is answered.
        for (int i = 0; i < 3; ++i) strings.push_back(utf8(data.readString16()));
        mState->texts.push_back(strings);
        reply->writeInt32(mState->exceptionCode);
        return android::NO_ERROR;
    }
};

}  // namespace

PhoneServices::PhoneServices() : mState(std::make_shared<PhoneState>()) {
    mPhone = new PhoneSim(RUKDSIM_PHONE_DESCRIPTOR, mState);
    mIsms = new IsmsSim(RUKDSIM_ISMS_DESCRIPTOR, mState);
}

int PhoneServices::registerAll() {
    // Pool threads take the incoming calls, so they are started before the services can be found.
    android::ProcessState::self()->startThreadPool();
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr) return android::NO_INIT;
    status_t r = sm->addService(String16("phone"), mPhone);
    // If "phone" fails, "isms" is not tried; if "isms" fails, "phone" stays registered.
    if (r != android::NO_ERROR) return r;
    return sm->addService(String16("isms"), mIsms);
}

}  // namespace rukdsim
