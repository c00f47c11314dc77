#pragma once
// Telephony services for the daemon's call, voicemail and SMS tests: "phone" (voicemail count
// under transaction 42 or 51) and "isms" (text sending under transaction 9), registered with the
// service manager stand-in. Each checks its interface token and answers an exception code first.
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <binder/Binder.h>

namespace rukdsim {

#define RUKDSIM_PHONE_DESCRIPTOR "rukdsim.ITelephony"
#define RUKDSIM_ISMS_DESCRIPTOR "rukdsim.ISms"

struct PhoneState {
    std::mutex lock;
    int32_t voicemailCount = 0;
    int32_t exceptionCode = 0;  // answered before the result; non-zero: no result follows
    int calls42 = 0;
    int calls51 = 0;
    int refusedTokens = 0;
    std::vector<std::vector<std::string>> texts;  // transaction 9: destination, service centre, text
};

class PhoneServices {
public:
    PhoneServices();
    // Adds both services to the service manager; 0 or the first failure's status.
    int registerAll();
    PhoneState& state() { return *mState; }

private:
    std::shared_ptr<PhoneState> mState;
    android::sp<android::IBinder> mPhone;
    android::sp<android::IBinder> mIsms;
};

}  // namespace rukdsim
