// CALL through the helper; GET_ALERT_STATE through the "phone" service or the helper; SEND_SMS
// through the "isms" service on older platforms and the helper on newer ones.
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <cutils/properties.h>

#include <cstdlib>
#include <cstring>

#include "../drivers/tc_call_drv.h"
#include "../drivers/tc_rukdhelp.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Binder transaction codes select a method of the remote service by number, so they have to match
// that service's interface on the device; a wrong code would reach another method.
#define TC_ALERT_VOICEMAIL_CODE 42
#define TC_ALERT_VOICEMAIL_CODE_KASIMO 51
#define TC_SMS_SEND_TEXT 9
// Room for the longest accepted request: 32 destination bytes, a NUL, 160 text bytes and a NUL
// make 194.
#define TC_SMS_COPY_MAX 194
#define TC_SMS_DEST_MAX 32
#define TC_SMS_TEXT_MAX 160

using android::IBinder;
using android::Parcel;
using android::sp;
using android::String16;

namespace {

// Shared by the helper calls in this file; after a failed exchange it is the place the error text
// is fetched from.
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Fetches the text of a failed helper exchange and drops it, since the callers answer with a
// result code alone.
void discardHelperText() {
    char discard[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_ERR_STR_get(sizeof discard, discard, &gSlot);
}

// The service's interface descriptor, asked of the service itself; false when it cannot be read.
bool interfaceOf(const sp<IBinder>& service, String16* descriptor) {
    Parcel data, reply;
    // INTERFACE_TRANSACTION is a standard binder request that takes no arguments; the service
    // replies with its descriptor string.
    if (service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply) != android::NO_ERROR) return false;
    *descriptor = reply.readString16();
    // An empty descriptor counts as a failure, because it would be useless as the interface token
    // of the real call.
    return descriptor->size() > 0;
}

// Gives the named service or null. Both failures are logged here, so callers only have to test for
// null and stop.
sp<IBinder> service(const char* name, const char* missing) {
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr) {
        TC_LOG_ERROR("ERROR: Couldn't get service manager");
        return nullptr;
    }
    // getService can block for some seconds while it waits for a service that is not registered
    // yet.
    sp<IBinder> s = sm->getService(String16(name));
    if (s == nullptr) TC_LOG_ERROR("%s", missing);
    return s;
}

// Voicemail count from the "phone" service; the reply's exception code must be 0.
bool phoneVoicemailCount(int32_t* count) {
    char device[PROPERTY_VALUE_MAX];
    property_get("ro.hw.device", device, "");
    // A substring match, so any device name containing "kasimo" selects 51. An unset property
    // leaves device empty and selects 42.
    uint32_t code = strstr(device, "kasimo") ? TC_ALERT_VOICEMAIL_CODE_KASIMO : TC_ALERT_VOICEMAIL_CODE;
    TC_LOG_INFO("getVoiceMessageCount api number is %d", code);
    sp<IBinder> phone = service("phone", "ERROR: Couldn't get phone service");
    if (phone == nullptr) return false;
    String16 descriptor;
    if (!interfaceOf(phone, &descriptor)) {
        TC_LOG_ERROR("ERROR: Couldn't get interface name");
        return false;
    }
    Parcel data, reply;
    // The token has to be the first item in the parcel: the service compares it with its own
    // descriptor before it reads arguments.
    data.writeInterfaceToken(descriptor);
    int32_t exception = -1;
    // The reply is read in order, exception code first and count second, and the chain stops at
    // the first failure. Swapping the reads would take the exception code for the count.
    if (phone->transact(code, data, &reply) != android::NO_ERROR || reply.readInt32(&exception) != android::NO_ERROR ||
        exception != 0 || reply.readInt32(count) != android::NO_ERROR) {
        TC_LOG_ERROR("ERROR: Couldn't get voicemail count");
        return false;
    }
    TC_LOG_INFO("GET_ALERT_STATE - Unread voicemail count = %d", *count);
    return true;
}

bool ismsSendText(const char* dest, const char* message) {
    sp<IBinder> isms = service("isms", "ERROR: Couldn't get isms service");
    if (isms == nullptr) return false;
    String16 descriptor;
    if (!interfaceOf(isms, &descriptor)) {
        TC_LOG_ERROR("ERROR: Couldn't get interface name");
        return false;
    }
    Parcel data, reply;
    data.writeInterfaceToken(descriptor);
    // The arguments have no names in the parcel, so their order is the contract: destination, an
    // empty string, then the message.
    data.writeString16(String16(dest));
    data.writeString16(String16(""));
    data.writeString16(String16(message));
    int32_t exception = -1;
    // A successful transact only shows that the call was delivered; the exception code at the
    // start of the reply tells whether the method itself threw.
    if (isms->transact(TC_SMS_SEND_TEXT, data, &reply) != android::NO_ERROR ||
        reply.readInt32(&exception) != android::NO_ERROR || exception != 0) {
        TC_LOG_ERROR("ERROR: Failed to send SMS");
        return false;
    }
    return true;
}

}  // namespace

void TC_CALL_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("Action = %d", action);
        // Starts non-zero so that a driver call which leaves status unwritten is not taken for a
        // success.
        int status = 3, err = 0;
        // Cleared when the request is refused before the driver runs, so that the refusal text is
        // not replaced by a driver failure built from the initial status.
        bool ran = true;
        if (action == 1) {
            // The number field holds 41 characters and its NUL; a NUL the station sends ends it.
            uint32_t rem = TC_CMD_REQ_get_remaining(req);
            const char* p = reinterpret_cast<const char*>(TC_CMD_REQ_get_cursor_ptr(req));
            // The payload need not contain a NUL, so the scan is bounded by the bytes left. A null
            // cursor counts as an empty number.
            uint32_t n = p ? static_cast<uint32_t>(strnlen(p, rem)) : 0;
            // Leaves room for the terminator: 41 characters pass, 42 are refused.
            if (n > TC_CALL_NUMBER_FIELD - 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Phone number too long: %d", static_cast<int>(n));
                ran = false;
            } else {
                char number[TC_CALL_NUMBER_FIELD];
                memcpy(number, p, n);
                number[n] = 0;
                TC_CMD_REQ_get_bytes(req, nullptr, rem);
                TC_LOG_INFO("phone number = %s", number);
                err = TC_CMN_DRV_CALL_make_call(number, &status);
            }
        } else if (action == 0) {
            // Bytes after the action are not looked at; the built-in number is dialled.
            err = TC_CMN_DRV_CALL_make_call(TC_CALL_DEFAULT_NUMBER, &status);
        } else if (action == 2 || action == 3) {
            // Actions 2 and 3 have the same effect.
            err = TC_CMN_DRV_CALL_end_call(&status);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: 0x%x", action);
            ran = false;
        }
        if (ran) {
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CALL_get_error_string,
                                                "CALL Failed,driver err = %d, status = %d", err, status);
            } else {
                TC_RSP_BUILDER_alloc_data(b, 1);
                // Status is known to be 0 in this branch, so the data byte is 0.
                TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(status));
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_GET_ALERT_STATE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // The failure paths that only log or discard text rely on this result staying in place.
    TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        // The first byte is skipped; the action is the second one, which is why two bytes are
        // required.
        TC_CMD_REQ_get_u8(req);
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("GET_ALERT_STATE - Action = %d", action);
        int32_t count = -1;
        if (action == 1) {
            if (phoneVoicemailCount(&count)) {
                TC_RSP_BUILDER_alloc_data(b, 4);
                TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(count));
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        } else if (action == 2) {
            // The helper's four-byte answer lands directly in count. A false return means the
            // exchange failed, and the response then stays at TC_RES_FAILED.
            if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_VOICEMAIL_COUNT, nullptr, 0, &count, sizeof count,
                                                &gSlot)) {
                discardHelperText();
            } else if (count < 0) {
                // The exchange worked but the helper gave a negative count. Zero is a valid count
                // and is sent as a success.
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "rukdhelp failed");
            } else {
                TC_RSP_BUILDER_alloc_data(b, 4);
                TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(count));
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        } else {
            TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Results only, never texts: the answer always carries its four bytes.
void TC_SEND_SMS_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
    uint32_t n = TC_CMD_REQ_get_payload_length(req);
    // Besides refusing short requests, this ensures take is at least 1, so the index take - 1
    // below is valid.
    if (n < 5) {
        TC_LOG_ERROR("Invalid Data Length, expected at least %d bytes", 5);
        TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_LENGTH);
    } else {
        char copy[TC_SMS_COPY_MAX];
        // A 300-byte payload is cut to 194 bytes; a 20-byte one is copied whole.
        uint32_t take = n < sizeof copy ? n : sizeof copy;
        TC_CMD_REQ_get_bytes(req, copy, take);
        // Overwrites the last copied byte, so both strings end inside the copy even if the station
        // sent no final NUL. The payload is expected to end with a NUL, otherwise its last
        // character is lost.
        copy[take - 1] = 0;
        const char* dest = copy;
        // For the nine bytes "12345", NUL, "hi", NUL, destLen is 5 and the message starts at
        // offset 6 with length 2.
        size_t destLen = strlen(dest);
        // A destination that fills the copy leaves an empty message, not one past the buffer.
        const char* message = destLen + 1 < take ? copy + destLen + 1 : copy + take - 1;
        size_t messageLen = strlen(message);
        TC_LOG_INFO("SEND_SMS - dest_addr = %s", dest);
        TC_LOG_INFO("SEND_SMS - message = %s", message);
        char sdk[PROPERTY_VALUE_MAX];
        if (destLen > TC_SMS_DEST_MAX || messageLen > TC_SMS_TEXT_MAX) {
            TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
        } else if (property_get("ro.build.version.sdk", sdk, "") <= 0) {
            // The result is still TC_RES_FAILED from the top, as it is in the other branches here
            // that only log.
            TC_LOG_ERROR("ERROR: Unable to get SDK version");
        } else {
            TC_LOG_INFO("SDK version is  = %s", sdk);
            // Below 16 the text goes straight to the service. A value that is not a number makes
            // atoi return 0 and takes this path too.
            if (atoi(sdk) < 16) {
                if (ismsSendText(dest, message)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            } else if (messageLen + destLen + 89 > 255) {
                // The two length limits above do not guarantee this one: a 160-byte text leaves
                // room for a destination of 6, since 160 + 6 + 89 is 255, and 7 is refused.
                TC_LOG_ERROR("ERROR: message length too big!");
            } else {
                TC_LOG_INFO("sending SMS ...");
                uint8_t answer = 0xFF;
                // The return value covers the exchange and answer covers the sending itself, so
                // both have to be good before success is reported.
                if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_SEND_SMS, dest, message, &answer, &gSlot)) {
                    TC_LOG_ERROR("ERROR: Unable to send system call");
                    discardHelperText();
                } else if (answer != RUKDHELP_RSP_PASS) {
                    TC_LOG_ERROR("ERROR: Unable to send  Message");
                } else {
                    TC_LOG_INFO("Message sent !");
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        }
    }
    // The first byte is derived from the builder's state at this moment, so any result must be set
    // before this point.
    TC_RSP_BUILDER_alloc_data(b, 4);
    TC_RSP_BUILDER_put_u8(b, TC_RSP_BUILDER_has_error(b) ? 1 : 0);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
