/*
 * Declares a module that plugs into the base-state lifecycle and adds its own calls: frames go in
 * as audio, video or caption data, and a replay file comes out on request. The object keeps its
 * enabled and flushing flags, the buffer with its size, and its own copies of the SPS and PPS,
 * beside one lock. Messages go out through a notifier paired with an opaque user pointer.
 */
#pragma once
// The time shifter module: keeps the replay buffer while enabled and writes its last seconds
// into a replay file through a fresh recorder.
#include <stdint.h>
#include <utils/RefBase.h>

#include "BaseState/PAVIXBaseState.h"
#include "Porting/PAVIX_PG.h"
#include "Recorder/PAVIX_ModuleNotify.h"

#define PAVIX_MOD_TIME_SHIFTER 0x8009

class PAVIXTimeShifter : public PAVIXBaseState {
public:
    // Sizes in bytes: 4 MiB by default, between 1 MiB and 50 MiB (50 * 1024 * 1024 = 52428800).
    enum { DEFAULT_BUFFER_SIZE = 4194304, MIN_BUFFER_SIZE = 1048576, MAX_BUFFER_SIZE = 52428800 };
    enum { PARAM_SET_AREA = 128, MIN_REPLAY_FRAMES = 151 };

    PAVIXTimeShifter();
    ~PAVIXTimeShifter() override;

    int doInit() override;
    int doDeinit() override;
    int doStart() override;
    int doStop() override;
    int doOpen() override;
    int doClose() override;
    const char* getModuleName() override { return "Time Shifter"; }

    void setNotifier(PAVIX_ModuleNotify notify, void* user);

    int enableBufferForReplay(int enable);
    int setReplayBufferSize(int bytes);
    int emptyBuffer();
    int supplyAudioData(const unsigned char* data, int length, unsigned timestamp);
    int supplyVideoData(const unsigned char* data, int length, unsigned timestamp);
    int supplyCaptionData(const unsigned char* data, int length, unsigned timestamp);
    int storeReplayFile(const char* path, int seconds, int sampleRate, int channels, const unsigned char* sps,
                        int spsLength, const unsigned char* pps, int ppsLength, int width, int height);
    void reportSupplyDone();
    int initTimeShifter();
    int deinitTimeShifter();
    void cleanUpRecorder();

    // Reads the field without the lock, so the answer can be stale by the time the caller acts on
    // it.
    int isEnabledForReplay() const { return isEnabled; }
    int getBufferSize() const { return bufferSize; }
    int flushing();
    void notify(int msg, int ext1);
    bool hasNotifier() const { return notifier != nullptr; }

private:
    int supply(int type, const unsigned char* data, int length, unsigned timestamp);

    int isEnabled;
    uint8_t libraryInited;
    int bufferSize;
    uint8_t* buffer;
    // Fixed room: a parameter set longer than 128 bytes does not fit.
    unsigned char spsCopy[PARAM_SET_AREA];
    unsigned char ppsCopy[PARAM_SET_AREA];
    int isFlushing;
    int leadSeconds;
    PAVIX_Lock lock;  // "time shifter lock"
    PAVIX_ModuleNotify notifier;
    void* notifierUser;
};
