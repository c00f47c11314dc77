/*
 * Combines a lifecycle taken from PAVIXBaseState with supply calls that may come from other
 * threads. The owner initialises the object, sets a listener and opens or starts it;
 * configurations and frames then flow in through the supply methods and out through the listener.
 */
#pragma once
// Start gate between the supply entry points and the core player: keeps the parameter sets and
// the audio configuration, fires onPrepareToStart once both are known, and passes frames on
// with SPS and PPS put again in front of every IDR frame.
#include <stdint.h>
#include <utils/RefBase.h>

#include "BaseState/PAVIXBaseState.h"
#include "Porting/PAVIX_PG.h"

#define PAVIX_MOD_ENGINE_STARTER 0x800C
// In bytes, per set. A longer set is refused whole, not cut.
#define PAVIX_STARTER_SET_SIZE 128

class PAVIXMediaEngineStarter : public PAVIXBaseState {
public:
    // Borrowed pointers into the starter's arrays; copy the bytes to keep them beyond its lifetime
    // or the next open.
    struct _PAVIX_H264VideoConfig {
        const unsigned char* sps;
        int spsLength;
        const unsigned char* pps;
        int ppsLength;
    };
    struct _PAVIX_AACAudioConfig {
        int objectType;
        int sampleRate;
        int channels;
    };

    // Callbacks run on the thread that made the supply or start call, with the starter's lock
    // held, so a slow one delays the other deliveries. Frame pointers are passed through without a
    // copy; take what is needed before returning.
    class MediaStreamEventListener : public virtual android::RefBase {
    public:
        virtual void onPrepareToStart(_PAVIX_H264VideoConfig video, _PAVIX_AACAudioConfig audio) = 0;
        virtual void onVideoDataGiven(const unsigned char* data, int length, unsigned timestamp) = 0;
        virtual void onAudioDataGiven(const unsigned char* data, int length, unsigned timestamp) = 0;
        virtual void onCaptionDataGiven(const unsigned char* data, int length, unsigned timestamp) = 0;
    };

    PAVIXMediaEngineStarter();
    ~PAVIXMediaEngineStarter() override;

    int doInit() override;
    int doDeinit() override;
    int doStart() override;
    int doStop() override;
    int doOpen() override;
    int doClose() override;
    const char* getModuleName() override { return "Engine Starter"; }

    int setMediaStreamEventListener(const android::sp<MediaStreamEventListener>& listener);
    void supplyVideoInfo(const unsigned char* sps, int spsLength, const unsigned char* pps, int ppsLength);
    void supplyAudioInfo(int channels, int sampleRate);
    void supplyVideoData(const unsigned char* data, int length, unsigned timestamp);
    void supplyAudioData(const unsigned char* data, int length, unsigned timestamp);
    void supplyCaptionData(const unsigned char* data, int length, unsigned timestamp);
    int isVideoSetup();
    int isAudioSetup();
    void forceVideoReady();
    _PAVIX_H264VideoConfig getVideoConfig();
    _PAVIX_AACAudioConfig getAudioConfig();
    int tryStart();

private:
    // The order is also the index into the name table in supplyData.
    enum Kind { VIDEO, AUDIO, CAPTION };
    void supplyData(Kind kind, const unsigned char* data, int length, unsigned timestamp);

    // Guards mListener, the test and setting of mPrepared, and the delivery of frames.
    PAVIX_Lock mLock;
    android::sp<MediaStreamEventListener> mListener;
    unsigned char mSps[PAVIX_STARTER_SET_SIZE];
    unsigned char mPps[PAVIX_STARTER_SET_SIZE];
    // 0 means that no set has been kept since the last open.
    int mSpsLength = 0, mPpsLength = 0;
    int mChannels = 0, mSampleRate = 0;
    volatile int mAudioReady = 0, mVideoReady = 0;
    // Makes the prepare event fire at most once per open.
    volatile int mPrepared = 0;
    // Remembers an early start, so that the last configuration to arrive can complete it.
    volatile int mStartRequested = 0;
};
