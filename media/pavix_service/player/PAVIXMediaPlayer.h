/*
 * Declares the binder object behind IPAVIXMediaPlayer and ties it to the five modules it holds by
 * strong pointer. Commands and supplied media enter through the overridden interface methods, on
 * whichever thread the caller or the binder uses. Events travel the other way: the two nested
 * listeners take them from the core player and the engine starter, and each keeps the service
 * alive while it exists. The client in mListener is shared between threads and has a lock of its
 * own, apart from mServiceLock.
 */
#pragma once
// The player service object of the process: owner of the core modules, holder of the client
// listener, target of the supply entry points, the JNI bridge and remote callers.
#include <pthread.h>

#include <binder/IBinder.h>
#include <utils/RefBase.h>

#include "CorePlayer/PAVIXPlayer.h"
#include "EngineStarter/PAVIXMediaEngineStarter.h"
#include "IPAVIXMediaPlayer.h"
#include "PAVIXSystemMonitor.h"
#include "Recorder/PAVIXRecorder.h"
#include "TimeShifter/PAVIXTimeShifter.h"

// In decimal this id is 32782, the form in which it shows up in the call lines of the binder test.
#define PAVIX_MOD_MEDIA_PLAYER 0x800E
#define PAVIX_MOD_MEDIA_DATA_FLOW 0x8012

namespace android {

// Both bases derive virtually from RefBase, so the object has a single reference count and has to
// live on the heap, held through sp.
class PAVIX_EXPORT PAVIXMediaPlayer : public BnPAVIXMediaPlayer, public IBinder::DeathRecipient {
public:
    class CorePlayerEventListener : public PAVIXPlayer::PlayerEventListener {
    public:
        explicit CorePlayerEventListener(const sp<PAVIXMediaPlayer>& service) : mService(service) {}
        ~CorePlayerEventListener() override;
        void onBufferingStarted() override;
        void onLowBuffer() override;
        // The empty bodies swallow the two start events, so the service learns nothing of them
        // through this listener.
        void onAudioStarted() override {}
        void onVideoStarted() override {}

    private:
        // Strong, so the service cannot be destroyed while the listener exists. If a module held
        // by the service also holds the listener strongly, one reference of that ring has to be
        // cleared before the others can go.
        sp<PAVIXMediaPlayer> mService;
    };

    class EngineStarterEventListener : public PAVIXMediaEngineStarter::MediaStreamEventListener {
    public:
        explicit EngineStarterEventListener(const sp<PAVIXMediaPlayer>& service);
        ~EngineStarterEventListener() override;
        void onPrepareToStart(PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig video,
                              PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig audio) override;
        // No discontinuity argument comes with the data here, unlike in supplyVideoData.
        void onVideoDataGiven(const unsigned char* data, int length, unsigned timestamp) override;
        void onAudioDataGiven(const unsigned char* data, int length, unsigned timestamp) override;
        void onCaptionDataGiven(const unsigned char* data, int length, unsigned timestamp) override;

    private:
        sp<PAVIXMediaPlayer> mService;
        unsigned char mDummy[32];
    };

    PAVIXMediaPlayer();
    ~PAVIXMediaPlayer() override;

    static sp<PAVIXMediaPlayer> getPavixMediaPlayer();
    static status_t instantiate();
    static const char* getVersionString();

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
    // The order of declaration is not the order of the transaction codes: getFirstVideoTS is code
    // 24 and getFirstRenderedVideoTS is code 26. The codes belong to IPAVIXMediaPlayer, so moving
    // lines here does not change the protocol.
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
    // recStart and recStop are one-way across the binder: a remote caller gets 0 without waiting,
    // whatever the implementation returns. Only a caller holding the object itself sees the real
    // result.
    int recStart(const char* path, int maxSize, int format) override;
    int recStop(int bSave) override;
    int getRecordingResultSize() override;
    int getNeededStorageSizeToCompleteRecording() override;
    int startTrickPlay() override;
    int stopTrickPlay() override;
    void drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) override;
    void supplyAudioInfo(int channels, int sampleRate) override;
    void supplyAudioData(const unsigned char* data, int length, unsigned timestamp, int flag) override;
    void supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) override;
    // A timestamp beyond the int range crosses the binder as the same 32 bits, so 0xFFFFFFFE is
    // written as -2.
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
    // The binder request holds four bytes for ts, so a remote caller's value has to fit in 32 bits
    // even where long is wider.
    int setCurrentAudioTimestamp(long ts) override;
    int setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int size) override;
    int supplyYUVData(unsigned char* data, int length, long timestamp) override;
    int notifyDecoderOperationDone(int which) override;
    int genericFunction(int function, int a, int b, int c) override;

    // Binder reports a death only for a remote binder that was linked with linkToDeath, and does
    // so on a binder thread, so this can run beside other calls. who is weak and may no longer
    // promote.
    void binderDied(const wp<IBinder>& who) override;

    // Drops every frame up to the next IDR frame after a discontinuity; 0 pass, -1 drop.
    int filterDiscontinuedFrame(int flag, const unsigned char* nal, int length);
    // Brings a module to INITED, resetting it between attempts; -2 null module, -1 gave up.
    int startCoreModule(PAVIXBaseState* module);

    // Module access for tests and the diagnostics module.
    sp<PAVIXPlayer> corePlayer() const { return mCorePlayer; }
    sp<PAVIXMediaEngineStarter> engineStarter() const { return mEngineStarter; }
    sp<PAVIXRecorder> recorder() const { return mRecorder; }
    sp<PAVIXTimeShifter> timeShifter() const { return mTimeShifter; }
    sp<PAVIXSystemMonitor> systemMonitor() const { return mSystemMonitor; }

private:
    void notifyClient(int msg, int ext1 = 0, int ext2 = 0);
    void setLoadedModuleSeverity();
    // Static, so there is no this; user is the argument that can lead back to an instance.
    static void moduleNotify(void* user, int msg, int ext1, int ext2);

    int mAudioOnly;
    // A raw pthread mutex needs explicit initialisation before the first lock, whereas
    // mListenerLock is set up by its own constructor.
    pthread_mutex_t mServiceLock;
    sp<PAVIXPlayer> mCorePlayer;
    sp<PAVIXRecorder> mRecorder;
    sp<PAVIXTimeShifter> mTimeShifter;
    sp<PAVIXSystemMonitor> mSystemMonitor;
    sp<PAVIXMediaEngineStarter> mEngineStarter;
    sp<IPAVIXMediaPlayerClient> mListener;
    int mWaitingForIdr;
    int mDiscontinuityFilter;
    // The listener is replaced by Java threads while module threads read it.
    Mutex mListenerLock;
};

PAVIX_EXPORT sp<IPAVIXMediaPlayer> getPAVIXMediaPlayer();
PAVIX_EXPORT const char* getVersionString();

}  // namespace android

// C linkage keeps the symbol unmangled, so it can be looked up by this plain name.
extern "C" PAVIX_EXPORT android::status_t PAVIXMediaPlayer_instantiate();
