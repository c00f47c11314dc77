/*
 * Declares the three parts of a binder-based media player: the abstract call set, the service-side
 * stub and the client-side proxy. A client calls the proxy, whose request is identified by a
 * transaction code and reaches the stub's onTransact in the service process. A concrete service
 * derives from the stub and implements the abstract methods, since the stub itself overrides none
 * of them. Both sides must agree on the code numbers and on argument order, because a parcel is
 * plain data that does not describe its own layout. The stub's receive buffers are shared state,
 * guarded by one mutex.
 */
#pragma once
// Binder interface of the player service. Requests carry no interface token: a parcel starts
// with its first argument. Codes 16, 39 and 40 are one-way.
#include <sys/types.h>

#include <mutex>

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <utils/RefBase.h>

#include "IPAVIXMediaPlayerClient.h"

namespace android {

// Stub and proxy both inherit this class, so callers can hold an sp to it without knowing whether
// the player lives in their own process. A new pure virtual needs an override in the proxy and in
// each concrete service, or those classes become abstract and can't be instantiated.
class PAVIX_EXPORT IPAVIXMediaPlayer : public IInterface {
public:
    // Declares the interface descriptor and asInterface(), which hands back the local object when
    // the binder lives in this process and otherwise wraps it in a BpPAVIXMediaPlayer. It needs
    // one matching IMPLEMENT_META_INTERFACE in a source file.
    DECLARE_META_INTERFACE(PAVIXMediaPlayer)

    enum {
        // Equals IBinder::FIRST_CALL_TRANSACTION, the lowest code open to user commands. Later
        // entries count up from here, so their position is the wire protocol. An entry inserted
        // before STORE_REPLAY (36) would move REC_START from 39 to 40, and a client built earlier
        // that sends 39 would then reach SET_REPLAY_BUFFER_SIZE. Append new codes at the end.
        CONNECT = 1,
        DISCONNECT,
        START,
        STOP,
        SET_LISTENER,
        GET_LISTENER,
        GET_BUFFERING_STATE,
        GET_BUFFER_USAGE,
        GET_BUFFER_SIZE,
        IS_LIKELY_OVERFLOW,
        SET_VOLUME,
        GET_L_VOLUME,
        GET_R_VOLUME,
        SET_MULTI_LANG,
        SET_SOUND_EFFECT,
        CAPTURE_SCREEN,
        SET_AUDIO_ONLY,
        GET_VIDEO_WIDTH,
        GET_VIDEO_HEIGHT,
        GET_FIRST_RENDER_AUDIO_TS,
        GET_LATEST_RENDER_AUDIO_TS,
        GET_FIRST_AUDIO_TS,
        GET_LATEST_AUDIO_TS,
        // The video timestamp codes list the plain pair (24, 25) before the rendered pair (26,
        // 27), while the methods below are declared the other way round. Match codes to methods by
        // name, not by position.
        GET_FIRST_VIDEO_TS,
        GET_LATEST_VIDEO_TS,
        GET_FIRST_RENDERED_VIDEO_TS,
        GET_LATEST_RENDERED_VIDEO_TS,
        SET_BUFFERING_TIME,
        RESET_MEDIA_BUFFER,
        PAUSE_PLAYER,
        RESUME_PLAYER,
        GET_MP_STATE,
        SET_CORE_PLAYER_OPTION,
        GET_CORE_PLAYER_OPTION,
        SET_VIDEO_LATENCY,
        STORE_REPLAY,
        ENABLE_REPLAY_BUFFER,
        SET_REPLAY_BUFFER_SIZE,
        // This code is 39 and REC_STOP is 40, the two recording requests among the one-way codes.
        // A one-way transaction returns without waiting for the service and brings back no reply.
        REC_START,
        REC_STOP,
        GET_REC_RESULT_SIZE,
        GET_REC_NEEDED_STORAGE_SIZE,
        SUPPLY_AUDIO_INFO,
        SUPPLY_AUDIO_DATA,
        SUPPLY_VIDEO_INFO,
        SUPPLY_VIDEO_DATA,
        SUPPLY_CAPTION_DATA,
        SET_DISCONTINUITY_FILTER,
        IS_DISCONTINUITY_FILTER_ENABLED,
        START_TRICK_PLAY,
        STOP_TRICK_PLAY,
        DRAW_FRAME_DIRECTLY,
        SEND_GENERAL_MSG,
        GET_MOD_LOG_SEV,
        SET_MOD_LOG_SEV,
        GET_GRP_LOG_SEV,
        SET_GRP_LOG_SEV,
        GET_GLB_LOG_SEV,
        SET_GLB_LOG_SEV,
        SET_CURRENT_AUDIO_TS,
        SET_VIDEO_FORMAT,
        SUPPLY_YUV_DATA,
        NOTIFY_DEC_OP_DONE,
        GENERIC_FUNCTION,  // 64
    };

    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int setListener(const sp<IPAVIXMediaPlayerClient>& client) = 0;
    virtual sp<IPAVIXMediaPlayerClient> getListener() = 0;
    virtual float getBufferingState() = 0;
    virtual int getCurrentBufferUsage(int isAudio) = 0;
    virtual int getBufferSize(int isAudio) = 0;
    virtual int isLikelyOverflow() = 0;
    virtual void setVolume(float left, float right) = 0;
    virtual float getLVolume() = 0;
    virtual float getRVolume() = 0;
    virtual void setMultiLanguage(int type) = 0;
    virtual void setSoundEffect(int a, int b) = 0;
    virtual void captureCurrentScreen(int arg) = 0;
    virtual int setAudioOnly(int on) = 0;
    virtual int getVideoWidth() = 0;
    virtual int getVideoHeight() = 0;
    virtual int getFirstRenderedAudioTS() = 0;
    virtual int getLatestRenderedAudioTS() = 0;
    virtual int getFirstAudioTS() = 0;
    virtual int getLatestAudioTS() = 0;
    virtual int getFirstRenderedVideoTS() = 0;
    virtual int getLatestRenderedVideoTS() = 0;
    virtual int getFirstVideoTS() = 0;
    virtual int getLatestVideoTS() = 0;
    virtual int setPlayerBufferingTime(int ms) = 0;
    virtual int resetMediaBuffer() = 0;
    virtual int pausePlayer() = 0;
    virtual int resumePlayer() = 0;
    virtual int getMediaPlayerState() = 0;
    virtual int setCorePlayerOption(const char* name, int value) = 0;
    virtual int getCorePlayerOption(const char* name) = 0;
    virtual int setVideoLatency(int latency) = 0;
    virtual int storeReplayFile(const char* path, int duration) = 0;
    virtual int enableBufferForReplay(int enable) = 0;
    virtual int setReplayBufferSize(int size) = 0;
    // As the request is one-way, the int a remote caller gets can't be the service's own result.
    // The same holds for recStop.
    virtual int recStart(const char* path, int maxSize, int format) = 0;
    virtual int recStop(int bSave) = 0;
    virtual int getRecordingResultSize() = 0;
    virtual int getNeededStorageSizeToCompleteRecording() = 0;
    virtual int startTrickPlay() = 0;
    virtual int stopTrickPlay() = 0;
    // Lengths here and in the supply methods are signed. An implementation has to rule out
    // negative values before using one as a size, since -1 converted to size_t becomes the largest
    // possible value.
    virtual void drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) = 0;
    virtual void supplyAudioInfo(int channels, int sampleRate) = 0;
    virtual void supplyAudioData(const unsigned char* data, int length, unsigned timestamp, int flag) = 0;
    virtual void supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) = 0;
    virtual void supplyVideoData(const unsigned char* data, int length, unsigned timestamp, int discontinuity) = 0;
    virtual void supplyCaptionData(const unsigned char* data, int length, unsigned timestamp, int flag) = 0;
    virtual int setDiscontinuityFilter(int on) = 0;
    virtual int isDiscontinuityFilterEnabled() = 0;
    virtual int sendMsgToService(int module, int msg, int value1, int value2, int value3) = 0;
    virtual int getModuleLogSeverity(int id) = 0;
    virtual int setModuleLogSeverity(int id, int sev) = 0;
    virtual int getGroupLogSeverity(int group) = 0;
    virtual int setGroupLogSeverity(int group, int sev) = 0;
    virtual int getGlobalLogSeverity() = 0;
    virtual int setGlobalLogSeverity(int sev) = 0;
    // long is 32 bits wide in a 32-bit process and 64 bits in a 64-bit one, unlike the unsigned
    // timestamps above. Both ends must therefore use the same fixed width in the parcel.
    virtual int setCurrentAudioTimestamp(long ts) = 0;
    virtual int setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int size) = 0;
    // The data pointer is not const, unlike in the other supply methods, so a caller must pass
    // memory that may be written.
    virtual int supplyYUVData(unsigned char* data, int length, long timestamp) = 0;
    virtual int notifyDecoderOperationDone(int which) = 0;
    virtual int genericFunction(int function, int a, int b, int c) = 0;
};

class PAVIX_EXPORT BnPAVIXMediaPlayer : public BnInterface<IPAVIXMediaPlayer> {
public:
    // Capacities in bytes, one for each receive buffer below. Together they come to 272896 bytes.
    enum {
        STRING_BUFFER_SIZE = 1024,
        AUDIO_BUFFER_SIZE = 10240,
        VIDEO_BUFFER_SIZE = 102400,
        CAPTION_BUFFER_SIZE = 5120,
        SPS_BUFFER_SIZE = 1024,
        PPS_BUFFER_SIZE = 1024,
        DECODED_FRAME_BUFFER_SIZE = 152064,
    };

    BnPAVIXMediaPlayer();
    ~BnPAVIXMediaPlayer() override;
    // Binder calls this on a pool thread for a remote request. The peer's uid can be read from
    // IPCThreadState only while the transaction is being handled and before clearCallingIdentity()
    // replaces it.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override;

    // Whether a remote peer may call: this process's own uid, or one of the uids named by the
    // setting PAVIX_PLAYER_ALLOWED_UIDS (comma-separated).
    static bool isCallerAllowed(uid_t caller);

private:
    // Receives no flags, so whatever depends on FLAG_ONEWAY has to be settled in onTransact.
    status_t dispatch(uint32_t code, const Parcel& data, Parcel* reply);
    // mString stands for the whole set: the other six pointers are not tested. Allocation must
    // therefore be all or nothing, with mString non-null only when the rest are usable too.
    bool hasBuffers() const { return mString != nullptr; }
    // The buffers are raw pointers, so nothing releases them automatically. If the object stays in
    // use afterwards, mString has to be null, or hasBuffers() would report freed memory as
    // present.
    void freeBuffers();

    // Binder threads share the receive buffers: one transaction at a time uses them.
    std::mutex mDispatchLock;
    // Each size belongs to the pointer of the same name below and must change together with it, as
    // bounds checks can't learn the capacity from a raw pointer.
    int mStringSize, mAudioSize, mVideoSize, mCaptionSize, mSpsSize, mPpsSize, mFrameSize;
    char* mString;
    unsigned char* mAudio;
    unsigned char* mVideo;
    unsigned char* mCaption;
    unsigned char* mSps;
    unsigned char* mPps;
    unsigned char* mFrame;
};

// Lives in the client process and holds a strong reference to the remote binder, reached through
// remote(). Its methods can block the calling thread until the service replies, except for the
// one-way codes.
class PAVIX_EXPORT BpPAVIXMediaPlayer : public BpInterface<IPAVIXMediaPlayer> {
public:
    explicit BpPAVIXMediaPlayer(const sp<IBinder>& impl);

    // Returns void, so a caller can't tell from the call itself that the transaction failed, for
    // instance because the service process has died.
    void connect() override;
    void disconnect() override;
    int start() override;
    int stop() override;
    int setListener(const sp<IPAVIXMediaPlayerClient>& client) override;
    sp<IPAVIXMediaPlayerClient> getListener() override;
    float getBufferingState() override;
    int getCurrentBufferUsage(int isAudio) override;
    int getBufferSize(int isAudio) override;
    int isLikelyOverflow() override;
    void setVolume(float left, float right) override;
    float getLVolume() override;
    float getRVolume() override;
    void setMultiLanguage(int type) override;
    void setSoundEffect(int a, int b) override;
    void captureCurrentScreen(int arg) override;
    int setAudioOnly(int on) override;
    int getVideoWidth() override;
    int getVideoHeight() override;
    int getFirstRenderedAudioTS() override;
    int getLatestRenderedAudioTS() override;
    int getFirstAudioTS() override;
    int getLatestAudioTS() override;
    int getFirstRenderedVideoTS() override;
    int getLatestRenderedVideoTS() override;
    int getFirstVideoTS() override;
    int getLatestVideoTS() override;
    int setPlayerBufferingTime(int ms) override;
    int resetMediaBuffer() override;
    int pausePlayer() override;
    int resumePlayer() override;
    int getMediaPlayerState() override;
    int setCorePlayerOption(const char* name, int value) override;
    int getCorePlayerOption(const char* name) override;
    int setVideoLatency(int latency) override;
    int storeReplayFile(const char* path, int duration) override;
    int enableBufferForReplay(int enable) override;
    int setReplayBufferSize(int size) override;
    int recStart(const char* path, int maxSize, int format) override;
    int recStop(int bSave) override;
    int getRecordingResultSize() override;
    int getNeededStorageSizeToCompleteRecording() override;
    int startTrickPlay() override;
    int stopTrickPlay() override;
    // A pointer has no meaning in another process, so the bytes themselves have to travel with the
    // request. Large frames count against binder's limited per-process transaction buffer, which
    // concurrent calls share.
    void drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) override;
    void supplyAudioInfo(int channels, int sampleRate) override;
    void supplyAudioData(const unsigned char* data, int length, unsigned timestamp, int flag) override;
    void supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) override;
    void supplyVideoData(const unsigned char* data, int length, unsigned timestamp, int discontinuity) override;
    void supplyCaptionData(const unsigned char* data, int length, unsigned timestamp, int flag) override;
    int setDiscontinuityFilter(int on) override;
    int isDiscontinuityFilterEnabled() override;
    int sendMsgToService(int module, int msg, int value1, int value2, int value3) override;
    int getModuleLogSeverity(int id) override;
    int setModuleLogSeverity(int id, int sev) override;
    int getGroupLogSeverity(int group) override;
    int setGroupLogSeverity(int group, int sev) override;
    int getGlobalLogSeverity() override;
    int setGlobalLogSeverity(int sev) override;
    int setCurrentAudioTimestamp(long ts) override;
    int setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int size) override;
    int supplyYUVData(unsigned char* data, int length, long timestamp) override;
    int notifyDecoderOperationDone(int which) override;
    int genericFunction(int function, int a, int b, int c) override;
};

}  // namespace android
