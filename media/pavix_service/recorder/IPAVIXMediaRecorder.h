/*
 * Defines the contract between recorder clients and the recorder service: the calls, their numbers
 * on the wire and the sizes the receiver accepts. Clients hold the Bp class, which turns a call
 * into a transaction; the service derives from the Bn class, which unpacks it into member buffers
 * and calls the same pure virtual method on itself.
 */
#pragma once
// Binder interface of the recorder service "com.kiv.mtv.player.PAVIXMediaRecorder": seven
// synchronous codes, no interface token on the wire.
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <stdint.h>

#include <mutex>

namespace android {

class IPAVIXMediaRecorder : public IInterface {
public:
    DECLARE_META_INTERFACE(PAVIXMediaRecorder)

    enum {
        // These numbers are the wire format, so both ends must be built with the same values. They
        // are contiguous, and onTransact checks the range by the first and the last.
        START_MP4 = 1,
        STOP = 2,
        SUPPLY_AUDIO = 3,
        SUPPLY_VIDEO = 4,
        GET_RESULT_SIZE = 5,
        GET_NEED_SIZE = 6,
        GET_RECORDING_TYPE = 7,
    };

    virtual int startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps, int spsLen,
                               const unsigned char* pps, int ppsLen) = 0;
    // Through the proxy, results here and below can also be -10, which means that the transaction
    // itself failed.
    virtual int stopRecording(int bSave, unsigned width, unsigned height) = 0;
    virtual int supplyAudioData(const unsigned char* data, int length, unsigned timestamp) = 0;
    virtual int supplyVideoData(const unsigned char* data, int length, unsigned timestamp) = 0;
    virtual int getResultFileSize() = 0;
    virtual int getNeededStorageSize() = 0;
    virtual int getRecordingType() = 0;
};

class BpPAVIXMediaRecorder : public BpInterface<IPAVIXMediaRecorder> {
public:
    explicit BpPAVIXMediaRecorder(const sp<IBinder>& impl);
    int startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps, int spsLen,
                       const unsigned char* pps, int ppsLen) override;
    int stopRecording(int bSave, unsigned width, unsigned height) override;
    int supplyAudioData(const unsigned char* data, int length, unsigned timestamp) override;
    int supplyVideoData(const unsigned char* data, int length, unsigned timestamp) override;
    int getResultFileSize() override;
    int getNeededStorageSize() override;
    int getRecordingType() override;

private:
    // The failure argument is returned when no reply arrives, so callers can tell a lost call from
    // a result of the service.
    int call(uint32_t code, const Parcel& data, const char* name, int failure);
};

class BnPAVIXMediaRecorder : public BnInterface<IPAVIXMediaRecorder> {
public:
    enum {
        // Upper limits for one call, checked before copying. A larger block is refused whole and
        // not split. The path limit includes the terminator, leaving 1023 characters.
        AUDIO_BUFFER_SIZE = 10240,
        VIDEO_BUFFER_SIZE = 40960,
        SPS_BUFFER_SIZE = 1024,
        PPS_BUFFER_SIZE = 1024,
        PATH_BUFFER_SIZE = 1024,
    };
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

    // Whether a peer may call: this process's own uid, or one of the uids named by the setting
    // PAVIX_RECORDER_ALLOWED_UIDS (comma-separated).
    static bool isCallerAllowed(uid_t caller);

private:
    std::mutex mBufferLock;  // binder threads share the receive buffers
    // Kept in the object, about 53 KB in all, so that receiving needs no allocation and no large
    // stack frame. Contents last until the next call of the same kind.
    unsigned char mAudio[AUDIO_BUFFER_SIZE];
    unsigned char mVideo[VIDEO_BUFFER_SIZE];
    unsigned char mSps[SPS_BUFFER_SIZE];
    unsigned char mPps[PPS_BUFFER_SIZE];
    char mPath[PATH_BUFFER_SIZE];
};

}  // namespace android
