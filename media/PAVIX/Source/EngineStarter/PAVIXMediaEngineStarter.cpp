/*
 * Collects the audio and video configuration and a start request, which may come in different
 * orders, and tells the listener once when playback can be prepared. Each of these events ends in
 * tryStart, which checks what is still missing and fires when nothing is. Frames take a separate
 * path through supplyData, which forwards them while the state is RUNNING, whether or not the
 * prepare event has fired. One lock covers the listener, the once-only check and frame delivery.
 * doOpen begins a new round by clearing the flags and the kept configuration.
 */
#include "EngineStarter/PAVIXMediaEngineStarter.h"

#include <string.h>

// The ## before __VA_ARGS__ removes the comma when a message has no arguments.
#define ES_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_ENGINE_STARTER, sev, fmt, ##__VA_ARGS__)

using android::sp;

// The lock is created here rather than in doInit, so it exists before the first lifecycle call and
// outlasts repeated ones.
PAVIXMediaEngineStarter::PAVIXMediaEngineStarter() {
    ES_TRACE(PAVIX_SEV_INFO, "consturcting core player object");
    mLock = PAVIX_PG_CreateLock("Engine Starter lock");
    memset(mSps, 0, sizeof mSps);
    memset(mPps, 0, sizeof mPps);
}

// The lock is gone after this, so no other thread may still be inside a method when the object is
// destroyed.
PAVIXMediaEngineStarter::~PAVIXMediaEngineStarter() {
    ES_TRACE(PAVIX_SEV_INFO, "destructing core player object");
    PAVIX_PG_DestroyLock(mLock);
    mListener.clear();
}

// Drops the listener, so one must be set after init, not before.
int PAVIXMediaEngineStarter::doInit() {
    ES_TRACE(PAVIX_SEV_INFO, "do init");
    PAVIX_PG_AcquireLock(mLock);
    mListener.clear();
    PAVIX_PG_ReleaseLock(mLock);
    return 1;
}

// The only place that clears mPrepared and mAudioReady. Without it a second round would ignore new
// audio information and would not fire the prepare event again. The listener is kept.
int PAVIXMediaEngineStarter::doOpen() {
    ES_TRACE(PAVIX_SEV_INFO, "do open");
    mAudioReady = mVideoReady = mPrepared = mStartRequested = 0;
    memset(mSps, 0, sizeof mSps);
    memset(mPps, 0, sizeof mPps);
    mSpsLength = mPpsLength = mChannels = mSampleRate = 0;
    return 1;
}

int PAVIXMediaEngineStarter::doStart() {
    ES_TRACE(PAVIX_SEV_INFO, "do start");
    // Recorded before the attempt: if a configuration is still missing, tryStart returns without
    // firing, and the supply method that brings the last piece tries again because of this flag.
    mStartRequested = 1;
    tryStart();
    return 1;
}

int PAVIXMediaEngineStarter::doStop() {
    ES_TRACE(PAVIX_SEV_INFO, "do stop");
    return 1;
}

int PAVIXMediaEngineStarter::doClose() {
    ES_TRACE(PAVIX_SEV_INFO, "do close");
    return 1;
}

int PAVIXMediaEngineStarter::doDeinit() {
    ES_TRACE(PAVIX_SEV_INFO, "do deinit");
    return 1;
}

// Takes the same lock as delivery, so the listener is not exchanged in the middle of a callback.
// Success is 0 here, while the lifecycle methods return 1.
int PAVIXMediaEngineStarter::setMediaStreamEventListener(const sp<MediaStreamEventListener>& listener) {
    PAVIX_PG_AcquireLock(mLock);
    mListener = listener;
    PAVIX_PG_ReleaseLock(mLock);
    ES_TRACE(PAVIX_SEV_INFO, "listener is set successfully");
    return 0;
}

// Keeps copies of both sets, so the caller's buffers may go once this returns. The pair is taken
// or refused together: 128 bytes fit, and 129 in either one leaves both stored sets unchanged. A
// later pair replaces the earlier one but does not fire the prepare event again.
void PAVIXMediaEngineStarter::supplyVideoInfo(const unsigned char* sps, int spsLength, const unsigned char* pps,
                                              int ppsLength) {
    if (sps == nullptr || pps == nullptr || spsLength <= 0 || ppsLength <= 0) {
        ES_TRACE(PAVIX_SEV_FATL, "wrong video setting information");
        return;
    }
    ES_TRACE(PAVIX_SEV_INFO, "video setup infomation is supplied sps len: %d pps len: %d", spsLength, ppsLength);
    // Zero-filled copies let the trace print six bytes even when a set is shorter, without reading
    // past its end.
    unsigned char s[6] = {0}, p[6] = {0};
    memcpy(s, sps, (size_t)(spsLength < 6 ? spsLength : 6));
    memcpy(p, pps, (size_t)(ppsLength < 6 ? ppsLength : 6));
    ES_TRACE(PAVIX_SEV_INFO, "sps %2x %2x %2x %2x %2x %2x", s[0], s[1], s[2], s[3], s[4], s[5]);
    ES_TRACE(PAVIX_SEV_INFO, "pps %2x %2x %2x %2x %2x %2x", p[0], p[1], p[2], p[3], p[4], p[5]);
    // A set longer than its area cannot be kept whole; a cut set would mislead the decoder.
    if (spsLength > PAVIX_STARTER_SET_SIZE || ppsLength > PAVIX_STARTER_SET_SIZE) {
        ES_TRACE(PAVIX_SEV_FATL, "wrong video setting information");
        return;
    }
    // OPENED is accepted so that a configuration can arrive ahead of the start; in other states it
    // is not kept.
    if (state != OPENED && state != RUNNING) return;
    mSpsLength = spsLength;
    mPpsLength = ppsLength;
    memcpy(mSps, sps, (size_t)spsLength);
    memcpy(mPps, pps, (size_t)ppsLength);
    // Set after both copies, because tryStart takes this flag to mean that the bytes and lengths
    // can be handed on.
    mVideoReady = 1;
    if (mStartRequested) tryStart();
}

// The first audio configuration wins until the next doOpen: after 48000 Hz stereo, a later 24000
// Hz mono is ignored. The values are stored as given, including a channel count of 0.
void PAVIXMediaEngineStarter::supplyAudioInfo(int channels, int sampleRate) {
    if (mAudioReady || (state != OPENED && state != RUNNING)) return;
    ES_TRACE(PAVIX_SEV_INFO, "audio setup infomation is supplied ch: %d sr: %d", channels, sampleRate);
    mChannels = channels;
    mSampleRate = sampleRate;
    mAudioReady = 1;
    if (mStartRequested) tryStart();
}

// Also reports 1 after forceVideoReady, when no parameter sets need be present.
int PAVIXMediaEngineStarter::isVideoSetup() {
    if (mVideoReady)
        ES_TRACE(PAVIX_SEV_INFO, "video is prepared");
    else
        ES_TRACE(PAVIX_SEV_NONE, "video is not prepared");
    return mVideoReady;
}

int PAVIXMediaEngineStarter::isAudioSetup() {
    if (mAudioReady)
        ES_TRACE(PAVIX_SEV_INFO, "audio is prepared");
    else
        ES_TRACE(PAVIX_SEV_NONE, "audio is not prepared");
    return mAudioReady;
}

// Lets playback begin without parameter sets; if none were supplied, the listener receives lengths
// of 0. Unlike the supply methods it does not look at mStartRequested, so known audio information
// is enough to fire.
void PAVIXMediaEngineStarter::forceVideoReady() {
    ES_TRACE(PAVIX_SEV_INFO, "Force video ready video ready was %d", mVideoReady);
    mVideoReady = 1;
    tryStart();
}

// The pointers lead into this object's own arrays: they are valid while it lives, and the contents
// change with the next supplyVideoInfo or doOpen.
PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig PAVIXMediaEngineStarter::getVideoConfig() {
    return {mSps, mSpsLength, mPps, mPpsLength};
}

PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig PAVIXMediaEngineStarter::getAudioConfig() {
    // A channel count of 0 is reported as 2 here, while the prepare event passes the 0 on
    // unchanged.
    return {2, mSampleRate, mChannels == 0 ? 2 : mChannels};
}

// Returns 0 on every path, so the result does not tell whether the event fired; mPrepared does.
int PAVIXMediaEngineStarter::tryStart() {
    if (!mVideoReady || !mAudioReady) {
        ES_TRACE(PAVIX_SEV_INFO, "A/V specific information does not arrived yet");
        return 0;
    }
    PAVIX_PG_AcquireLock(mLock);
    // Checked and set under the lock: configuration and start may race on two threads.
    if (mPrepared) {
        PAVIX_PG_ReleaseLock(mLock);
        return 0;
    }
    ES_TRACE(PAVIX_SEV_INFO, "core player started");
    // Set even when there is no listener, so the event is not repeated for one that is attached
    // later in the same round.
    mPrepared = 1;
    _PAVIX_H264VideoConfig video = {mSps, mSpsLength, mPps, mPpsLength};
    _PAVIX_AACAudioConfig audio = {2, mSampleRate, mChannels};
    if (mListener != nullptr)
        mListener->onPrepareToStart(video, audio);
    else
        ES_TRACE(PAVIX_SEV_WARN, "OnPrepareToStart event happens but no listener");
    PAVIX_PG_ReleaseLock(mLock);
    return 0;
}

void PAVIXMediaEngineStarter::supplyData(Kind kind, const unsigned char* data, int length, unsigned timestamp) {
    // At least four bytes are needed, since data[3] is read below for the trace and the NAL type.
    if (data == nullptr || length <= 3) {
        ES_TRACE(PAVIX_SEV_WARN, "data is too short length: %d", length);
        return;
    }
    PAVIX_PG_AcquireLock(mLock);
    // Checked with the lock held, like the listener, so both belong to the same delivery.
    if (state == RUNNING) {
        // Indexed by Kind, so the order must match VIDEO, AUDIO, CAPTION.
        static const char* const kNames[] = {"video", "audio", "caption"};
        ES_TRACE(PAVIX_SEV_NONE, "%s %2x %2x %2x %2x length : %d timestamp %d ", kNames[kind], data[0], data[1],
                 data[2], data[3], length, (int)timestamp);
        if (mListener != nullptr) {
            switch (kind) {
                case VIDEO:
                    // Assumes a 3-byte start code, which puts the NAL header at index 3: 0x65 &
                    // 0x1F is 5, an IDR frame. Behind a 4-byte start code this byte would be 0x01,
                    // giving type 1, and no sets would be added.
                    if ((data[3] & 0x1F) == 5) {
                        // The sets go first and share the frame's timestamp, because a decoder
                        // needs them before the IDR. A length of 0, as after forceVideoReady, is
                        // skipped rather than sent as an empty unit.
                        if (mSpsLength > 0) mListener->onVideoDataGiven(mSps, mSpsLength, timestamp);
                        if (mPpsLength > 0) mListener->onVideoDataGiven(mPps, mPpsLength, timestamp);
                    }
                    mListener->onVideoDataGiven(data, length, timestamp);
                    break;
                case AUDIO:
                    mListener->onAudioDataGiven(data, length, timestamp);
                    break;
                case CAPTION:
                    mListener->onCaptionDataGiven(data, length, timestamp);
                    break;
            }
        } else {
            ES_TRACE(PAVIX_SEV_WARN, "%s",
                     kind == VIDEO   ? "supply VideoDataGiven event happens but no listener"
                     : kind == AUDIO ? "supply AudioDataGiven event happens but no listener"
                                     : "supply CaptionData Given event happens but no listener");
        }
    } else {
        ES_TRACE(PAVIX_SEV_INFO, "state(%s) is not valid", getStateName(state));
    }
    PAVIX_PG_ReleaseLock(mLock);
}

void PAVIXMediaEngineStarter::supplyVideoData(const unsigned char* data, int length, unsigned timestamp) {
    supplyData(VIDEO, data, length, timestamp);
}
void PAVIXMediaEngineStarter::supplyAudioData(const unsigned char* data, int length, unsigned timestamp) {
    supplyData(AUDIO, data, length, timestamp);
}
void PAVIXMediaEngineStarter::supplyCaptionData(const unsigned char* data, int length, unsigned timestamp) {
    supplyData(CAPTION, data, length, timestamp);
}
