#pragma once
// The recorder module: a core module of the player service that forwards recording requests
// and frames to the recorder service and reports results with notify 4, 5 and 6.
#include <utils/RefBase.h>

#include "BaseState/PAVIXBaseState.h"
#include "Recorder/PAVIX_ModuleNotify.h"

#define PAVIX_MOD_REC_PROXY 0x8007

namespace android {
class IPAVIXMediaRecorder;
}

class PAVIXRecorder : public PAVIXBaseState {
public:
    PAVIXRecorder();
    ~PAVIXRecorder() override;

    int doInit() override;
    int doDeinit() override;
    int doStart() override;
    int doStop() override;
    int doOpen() override;
    int doClose() override;
    const char* getModuleName() override { return "Mpeg Recorder"; }

    void setNotifier(PAVIX_ModuleNotify notify, void* user);

    int startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps, int spsLength,
                       const unsigned char* pps, int ppsLength);
    int stopRecording(int complete, unsigned width, unsigned height);
    int supplyVideoData(const unsigned char* data, int length, unsigned timestamp);
    int supplyAudioData(const unsigned char* data, int length, unsigned timestamp);
    int getResultFileSize();
    int getNeededStorageSize();
    int processResult(int code);
    int isRecording() const { return recording; }

    // Tests put a proxy of the service in another process here.
    void setService(const android::sp<android::IPAVIXMediaRecorder>& service);

private:
    void notify(int msg, int ext1);
    int supply(bool video, const unsigned char* data, int length, unsigned timestamp);

    android::sp<android::IPAVIXMediaRecorder> service;
    int recording;
    PAVIX_ModuleNotify notifier;
    void* notifierUser;
};
