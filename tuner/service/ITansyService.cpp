// The tuner service interface: proxy for clients, stub for the service object.
#define LOG_TAG "TansyService"
#include "ITansyService.h"

#include <log/log.h>
#include <string.h>

namespace android {

// Carries the tuner service's calls between processes: the proxy packs the arguments into a
// parcel, and onTransact on the service side unpacks them, calls the service's method and writes
// the reply. Both sides must use the same codes and the same order of values. Simple replies are a
// single int32, while the frame buffer and the signal record follow their int32 as raw bytes. The
// three TSI calls do not cross at all: the proxy answers them itself.
class BpTansyService : public BpInterface<ITansyService> {
public:
    explicit BpTansyService(const sp<IBinder>& impl) : BpInterface<ITansyService>(impl) {}

    int32_t setListener(const sp<ITansyServiceClient>& listener) override {
        Parcel data, reply;
        // A null listener travels as a null binder, which makes the service drop the one it holds.
        data.writeStrongBinder(listener != nullptr ? IInterface::asBinder(listener) : nullptr);
        return call(SET_LISTENER, data, &reply);
    }

    sp<ITansyServiceClient> getListener() override {
        Parcel data, reply;
        remote()->transact(GET_LISTENER, data, &reply, 0);
        ALOGD("getListener");
        return ITansyServiceClient::asInterface(reply.readStrongBinder());
    }

    int32_t getServiceState() override {
        ALOGD("testfuntion called. 2");
        return simple(GET_SERVICE_STATE);
    }

    // The caller's len is not sent, so the service may answer with more than fits. Such a picture
    // is refused whole, not cut: 5000 bytes for a buffer of 4096 give 0. The result 0 thus covers
    // no picture, a refused one and a failed call.
    int32_t getFrameBuffer(char* buf, int32_t len) override {
        Parcel data, reply;
        remote()->transact(GET_FRAME_BUFFER, data, &reply, 0);
        int32_t n = reply.readInt32();
        __android_log_print(ANDROID_LOG_DEBUG, "ITansyService", "getFrameBuffer bitmap_size = %d\n", n);
        // Copy only what fits the caller's buffer and what the reply really holds.
        if (n <= 0 || !buf || n > len || static_cast<size_t>(n) > reply.dataAvail()) return 0;
        if (reply.read(buf, static_cast<size_t>(n)) != NO_ERROR) return 0;
        return n;
    }

    int32_t openTSI(char*, int32_t, int32_t, int32_t) override { return 1; }
    int32_t startGetTsData(char*, int32_t) override { return 1; }
    int32_t closeTSI() override { return 1; }

    // The two pointers mean nothing in another process, so they are not sent and the stub passes
    // nulls.
    int32_t Device_Initialize(void*, void*) override {
        ALOGD("Device_Initialize called");
        return simple(DEVICE_INITIALIZE);
    }

    int32_t Device_Terminate() override {
        ALOGD("Device_Terminate called");
        return simple(DEVICE_TERMINATE);
    }

    int32_t Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode) override {
        Parcel data, reply;
        data.writeInt32(frequencyHz);
        data.writeInt32(bandwidth);
        data.writeInt32(mode);
        return call(DEVICE_SET_FREQUENCY, data, &reply);
    }

    int32_t Device_GetSignalQuality() override { return simple(DEVICE_GET_SIGNAL_QUALITY); }
    int32_t Device_GetSignalQuality_ISR() override { return simple(DEVICE_GET_SIGNAL_QUALITY_ISR); }

    // Here 0 is success, whereas the calls that start and stop the device answer 1 for it.
    int32_t Device_GetDetailSignalQuality(void* record, int32_t len) override {
        // Only a whole record is asked for; the reply holds exactly that.
        if (len != ISDBT_SIGNAL_INFO_SIZE || !record) return 1;
        Parcel data, reply;
        status_t err = remote()->transact(DEVICE_GET_DETAIL_SIGNAL_QUALITY, data, &reply, 0);
        int32_t r;
        // The form of readInt32 that returns a status is needed: the plain one gives 0 for an
        // empty reply, which would pass for success here.
        if (err != NO_ERROR || reply.readInt32(&r) != NO_ERROR ||
            reply.read(record, ISDBT_SIGNAL_INFO_SIZE) != NO_ERROR) {
            // A failed call leaves zeros in the record, not whatever the caller had there.
            memset(record, 0, ISDBT_SIGNAL_INFO_SIZE);
            return 1;
        }
        return r;
    }

    int32_t Device_StartGetTsData() override {
        ALOGD("Device_StartGetTsData called");
        return simple(DEVICE_START_GET_TS_DATA);
    }

    int32_t Device_StopGetTSData() override {
        ALOGD("Device_StopGetTSData called");
        return simple(DEVICE_STOP_GET_TS_DATA);
    }

private:
    // The reply's first int32; an empty or failed reply reads as 0.
    int32_t call(uint32_t code, const Parcel& data, Parcel* reply) {
        remote()->transact(code, data, reply, 0);
        return reply->readInt32();
    }
    int32_t simple(uint32_t code) {
        Parcel data, reply;
        return call(code, data, &reply);
    }
};

IMPLEMENT_META_INTERFACE(TansyService, "com.zor.TansyService")

status_t BnTansyService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    switch (code) {
    case GET_SERVICE_STATE: reply->writeInt32(getServiceState()); return NO_ERROR;
    case GET_FRAME_BUFFER: {
        // Binder threads can serve several callers at once and share this one member buffer. The
        // lock is held until the reply has its copy of the bytes.
        Mutex::Autolock l(mFrameBufferLock);
        // Clears what an earlier picture left, so a shorter one is not followed by old bytes.
        memset(mFrameBuffer, 0, sizeof mFrameBuffer);
        int32_t n = getFrameBuffer(mFrameBuffer, kFrameBufferSize);
        // A count outside the buffer is answered as no picture; otherwise the write below would
        // read past the end of mFrameBuffer.
        if (n < 0 || n > kFrameBufferSize) n = 0;
        __android_log_print(ANDROID_LOG_DEBUG, "ITansyService", "getFrameBuffer GETFRAMEBUFFER bitmap_size = %d\n", n);
        reply->writeInt32(n);
        if (n > 0) reply->write(mFrameBuffer, static_cast<size_t>(n));
        return NO_ERROR;
    }
    case SET_LISTENER: {
        sp<ITansyServiceClient> listener = ITansyServiceClient::asInterface(data.readStrongBinder());
        ALOGD("TANSY_SERVICE_SET_LISTENER called");
        reply->writeInt32(setListener(listener));
        return NO_ERROR;
    }
    case GET_LISTENER:
        ALOGD("TANSY_SERVICE_GET_LISTENER called");
        reply->writeStrongBinder(IInterface::asBinder(getListener()));
        return NO_ERROR;
    case DEVICE_INITIALIZE: reply->writeInt32(Device_Initialize(nullptr, nullptr)); return NO_ERROR;
    case DEVICE_TERMINATE: reply->writeInt32(Device_Terminate()); return NO_ERROR;
    case DEVICE_SET_FREQUENCY: {
        // Read in separate statements because C++ does not fix the order in which arguments are
        // evaluated: inside the call, frequency and mode could change places.
        int32_t f = data.readInt32();
        int32_t bw = data.readInt32();
        int32_t mode = data.readInt32();
        reply->writeInt32(Device_SetFrequency(f, bw, mode));
        return NO_ERROR;
    }
    case DEVICE_GET_SIGNAL_QUALITY: reply->writeInt32(Device_GetSignalQuality()); return NO_ERROR;
    case DEVICE_GET_SIGNAL_QUALITY_ISR: reply->writeInt32(Device_GetSignalQuality_ISR()); return NO_ERROR;
    case DEVICE_GET_DETAIL_SIGNAL_QUALITY: {
        IsdbtSignalInfo record;
        // If the service does not fill the record, zeros go out and not old stack contents.
        memset(&record, 0, sizeof record);
        reply->writeInt32(Device_GetDetailSignalQuality(&record, ISDBT_SIGNAL_INFO_SIZE));
        // Sent even when the call failed, because the proxy reads a whole record after the status
        // and takes a shorter reply for an error.
        reply->write(&record, sizeof record);
        return NO_ERROR;
    }
    case DEVICE_START_GET_TS_DATA: reply->writeInt32(Device_StartGetTsData()); return NO_ERROR;
    case DEVICE_STOP_GET_TS_DATA: reply->writeInt32(Device_StopGetTSData()); return NO_ERROR;
    default:
        // Every other code, 3 to 5 included, is answered with success and an empty reply.
        return NO_ERROR;
    }
}

}  // namespace android
