#pragma once
// The core player: the object face of the A/V controller for the player service. It keeps the
// controller's init record and options, plays subscriber 1 and turns controller events into
// calls of its listener.
#include <stdint.h>
#include <utils/RefBase.h>

#include "AVController/PAVIX_AVController.h"
#include "BaseState/PAVIXBaseState.h"

#define PAVIX_MOD_CORE_PLAYER 0x800D

// Where supplied frames are stamped for the system monitor's audio and video tracks; the player
// service installs it with the monitor (the monitor sits above the core player).
typedef void (*PAVIX_TrackStampHook)(int isAudio, unsigned timestamp, const unsigned char* data, int length);
void PAVIXPlayer_SetTrackStampHook(PAVIX_TrackStampHook hook);

class PAVIXPlayer : public PAVIXBaseState {
public:
    class PlayerEventListener : public virtual android::RefBase {
    public:
        virtual void onBufferingStarted() = 0;
        virtual void onLowBuffer() = 0;
        virtual void onAudioStarted() = 0;
        virtual void onVideoStarted() = 0;
    };

    // Option names, ended by an empty string; the index is the option's number.
    static const char* const availableOptions[];

    PAVIXPlayer();
    ~PAVIXPlayer() override;

    int doInit() override;
    int doDeinit() override;
    int doStart() override;
    int doStop() override;
    int doOpen() override;
    int doClose() override;
    const char* getModuleName() override { return "PAVIX PLayer"; }

    int startPlayer(int sampleRate, int channels, const unsigned char* sps, int spsLength, const unsigned char* pps,
                    int ppsLength);
    void supplyAudioData(const unsigned char* data, int length, unsigned timestamp);
    void supplyVideoData(const unsigned char* data, int length, unsigned timestamp);
    int supplyCaptionData(const unsigned char* data, int length, unsigned timestamp);

    int getCurrentBufferUsage(int isAudio);
    int getBufferSize(int isAudio);
    int isLikelyOverflow();
    float getBufferingState();
    int setPlayerBufferingTime(int ms);
    int resetMediaBuffer();
    int pausePlayer();
    int resumePlayer();

    unsigned getFirstAudioTS();
    unsigned getLatestAudioTS();
    unsigned getFirstVideoTS();
    unsigned getLatestVideoTS();
    int getFirstRenderedAudioTS();
    int getLatestRenderedAudioTS();
    int getFirstRenderedVideoTS();
    int getLatestRenderedVideoTS();
    int captureCurrentScreen(int which);

    void setVolume(float left, float right);
    float getLVolume() const { return mLeftVolume; }
    float getRVolume() const { return mRightVolume; }
    void setMultiLanguage(int type);
    void setSoundEffect(int earjack, int type);
    int getVideoWidth();
    int getVideoHeight();
    int startTrickPlay();
    int stopTrickPlay();
    int drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp);
    int setVideoLatency(int ms);
    void genericFunction(int function, int a, int b, int c);
    void supplyYUVData(unsigned char* data, int length, long timestamp);
    int setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int frameSize);
    void setCurrentAudioTimestamp(long ms);
    void notifyDecoderOperationDone(int which);
    int getLastEvent();
    void setPlayerEventListener(const android::sp<PlayerEventListener>& listener);

    int setCorePlayerOption(const char* name, int value);
    int getCorePlayerOption(const char* name);

    // The controller's status callback.
    static void av_callback(int status, int playType, void* value, void* user);

    // Test access to the records handed to the controller.
    const PAVIX_AVInitParam& initRecord() const { return mInit; }
    const PAVIX_AVOptions& options() const { return mOptions; }
    PAVIX_AVHandle handle() const { return mHandle; }

private:
    bool playing() const { return state == RUNNING && mHandle != nullptr; }
    int initialize_core_player();
    int start_core_player(int sampleRate, int channels, const unsigned char* sps, int spsLength,
                          const unsigned char* pps, int ppsLength);
    void stop_core_player();
    int findOption(const char* name);

    android::sp<PlayerEventListener> mListener;
    PAVIX_AVInitParam mInit;
    PAVIX_AVOptions mOptions;
    int mMinBufferingTime = 50;
    int mMaxBufferingTime = 5000;
    PAVIX_AVHandle mHandle = nullptr;
    PAVIX_AVAudioStart mAudio;
    PAVIX_AVVideoStart mVideo;
    unsigned mFirstAudioTS = 0, mLatestAudioTS = 0, mFirstVideoTS = 0, mLatestVideoTS = 0;
    uint8_t mSps[256];
    uint8_t mPps[256];
    float mLeftVolume = 1.0f, mRightVolume = 1.0f;
};
