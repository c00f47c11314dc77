#pragma once
// Callback interface from the player service to the application: events, data blocks and
// generic callbacks, all one-way. PAVIXMediaPlayerClient is the in-process client that
// forwards every call to the application's listener.
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#define PAVIX_EXPORT __attribute__((visibility("default")))

namespace android {

class PAVIX_EXPORT IPAVIXMediaPlayerClient : public IInterface {
public:
    DECLARE_META_INTERFACE(PAVIXMediaPlayerClient)

    enum { NOTIFY = IBinder::FIRST_CALL_TRANSACTION, SEND_DATA, SEND_GERERIC };
    // Bytes a SEND_DATA block can carry.
    enum { RECEIVE_BUFFER_SIZE = 307201 };

    virtual void notify(int msg, int ext1, int ext2, void* handle) = 0;
    virtual void sendData(int msgType, int length, void* data, int ext, void* handle) = 0;
    virtual void genericCallback(int kind, int a, int b, int c) = 0;
};

class PAVIX_EXPORT BnPAVIXMediaPlayerClient : public BnInterface<IPAVIXMediaPlayerClient> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

private:
    // One transaction at a time uses the receive buffer.
    Mutex mDispatchLock;
    uint8_t mReceiveBuffer[RECEIVE_BUFFER_SIZE];
};

class PAVIX_EXPORT BpPAVIXMediaPlayerClient : public BpInterface<IPAVIXMediaPlayerClient> {
public:
    explicit BpPAVIXMediaPlayerClient(const sp<IBinder>& impl);
    void notify(int msg, int ext1, int ext2, void* handle) override;
    void sendData(int msgType, int length, void* data, int ext, void* handle) override;
    void genericCallback(int kind, int a, int b, int c) override;
};

// The application side's receiver (the JNI listener implements it).
class PAVIX_EXPORT PAVIXMediaPlayerListener : public virtual RefBase {
public:
    virtual void notify(int msg, int ext1, int ext2, void* handle) = 0;
    virtual void sendData(int msgType, int length, void* data, int ext, void* handle) = 0;
    virtual void genericCallback(int kind, int a, int b, int c) = 0;
};

class PAVIX_EXPORT PAVIXMediaPlayerClient : public BnPAVIXMediaPlayerClient {
public:
    PAVIXMediaPlayerClient();
    ~PAVIXMediaPlayerClient() override;
    // A null listener is ignored: the earlier one stays.
    void setJNIListener(const sp<PAVIXMediaPlayerListener>& listener);
    void notify(int msg, int ext1, int ext2, void* handle) override;
    void sendData(int msgType, int length, void* data, int ext, void* handle) override;
    void genericCallback(int kind, int a, int b, int c) override;

private:
    sp<PAVIXMediaPlayerListener> mListener;
};

}  // namespace android

// Where the framework's components take the client listener of the player service from.
// The player service installs its provider; until then there is no listener.
typedef android::sp<android::IPAVIXMediaPlayerClient> (*PAVIX_ClientListenerProvider)();
void PAVIX_SetClientListenerProvider(PAVIX_ClientListenerProvider provider);
android::sp<android::IPAVIXMediaPlayerClient> PAVIX_GetClientListener();
