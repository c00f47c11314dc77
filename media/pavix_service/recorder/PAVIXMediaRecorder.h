#pragma once
// The in-process recorder service: turns the recorder module's requests into calls of the
// recording library and its results into the service's own result codes.
#include <atomic>
#include <mutex>

#include "IPAVIXMediaRecorder.h"
#include "Recorder/PAVIX_Rec.h"

#define PAVIX_MOD_REC_SERVICE 0x8008

namespace android {

class PAVIXMediaRecorder : public BnPAVIXMediaRecorder {
public:
    enum {
        RESULT_OK = 0,
        RESULT_WRONG_PARAM = 1,
        RESULT_FILE_WRITE_FAILED = 2,
        RESULT_SETUP_NOT_COMPLETED = 3,
        RESULT_UNKNOWN_TYPE = 4,
        RESULT_CANCELLED = 5,
        RESULT_OTHER_FAILURE = 7,
    };
    enum { TYPE_NONE = 0, TYPE_MP4 = 1 };
    // Room for a parameter set behind its 3-byte start code.
    enum { PARAM_SET_AREA = 128 };

    static sp<PAVIXMediaRecorder> getPavixMediaRecorder();
    static void instantiate();

    int startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps, int spsLen,
                       const unsigned char* pps, int ppsLen) override;
    int stopRecording(int bSave, unsigned width, unsigned height) override;
    int supplyAudioData(const unsigned char* data, int length, unsigned timestamp) override;
    int supplyVideoData(const unsigned char* data, int length, unsigned timestamp) override;
    int getResultFileSize() override;
    int getNeededStorageSize() override;
    int getRecordingType() override;

    // Library result to service result.
    static int processResult(int libraryResult);

    PAVIXMediaRecorder();
    ~PAVIXMediaRecorder() override;

private:
    int start_mp4_core_recorder(const char* path, int sampleRate, int channels, const unsigned char* sps, int spsLen,
                                const unsigned char* pps, int ppsLen);
    int record(int isAudio, unsigned timestamp, const unsigned char* data, int length);

    PAVIX_RecContext* mRecorder;
    unsigned char mSps[PARAM_SET_AREA];
    unsigned char mPps[PARAM_SET_AREA];
    std::atomic<int> mRecordingType;
    // The handle is shared by the supplying thread and the Java threads that start and stop.
    std::mutex mHandleLock;
};

}  // namespace android

extern "C" __attribute__((visibility("default"))) void PAVIXMediaRecorder_instantiate();
