/*
 * Records incoming H.264 and AAC units to an MP4 file through the core recorder library. One
 * shared object owns at most one library handle: a start opens and configures it, the supply
 * methods strip the stream framing and pass the payload on, and a stop or the size limit ends it.
 * One mutex guards the handle across these calls, as audio, video and control may come from
 * different threads. Library codes are translated into the service's own result codes before they
 * are returned, except for the size queries, which return the library's number.
 */
#include "PAVIXMediaRecorder.h"

#include <string.h>

#include "Porting/PAVIX_PG.h"

#define RS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_REC_SERVICE, sev, fmt, ##__VA_ARGS__)

namespace android {

namespace {

std::once_flag gOnce;
// A heap-allocated strong reference that is not deleted here, so the shared recorder stays alive
// for the whole process and no static destructor tears it down at exit.
sp<PAVIXMediaRecorder>* gRecorder = nullptr;

// Number of leading bytes dropped from video units and parameter sets. They are skipped by count,
// without being compared to a start code.
const int kStartCode = 3;
const int kAdtsHeader = 7;

}  // namespace

sp<PAVIXMediaRecorder> PAVIXMediaRecorder::getPavixMediaRecorder() {
    // call_once makes threads that arrive together wait for a single construction; later calls
    // just copy the strong reference.
    std::call_once(gOnce, [] { gRecorder = new sp<PAVIXMediaRecorder>(new PAVIXMediaRecorder()); });
    return *gRecorder;
}

// Writes a trace line and creates nothing; the object comes into being at the first
// getPavixMediaRecorder call.
void PAVIXMediaRecorder::instantiate() { RS_TRACE(PAVIX_SEV_INFO, "PAVIXMediaRecorder working on local"); }

PAVIXMediaRecorder::PAVIXMediaRecorder() : mRecorder(nullptr), mRecordingType(TYPE_NONE) {
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
    PAVIX_RecLoadDefaultTraceFilter();
    memset(mSps, 0, sizeof mSps);
    memset(mPps, 0, sizeof mPps);
    RS_TRACE(PAVIX_SEV_IMPT, "consturcting core recorder service");
}

PAVIXMediaRecorder::~PAVIXMediaRecorder() {
    // A handle still open at this point is closed with the save flag at 0 and no picture size.
    if (mRecorder) PAVIX_RecDeinitRecorder(mRecorder, 0, 0, 0);
    RS_TRACE(PAVIX_SEV_INFO, "destructing core recorder service");
}

// Several library codes are warnings to the service: an unrecordable unit, a repeated setup and a
// module that is not initialised are traced but reported as RESULT_OK. A caller that must tell
// them apart has the trace to go by, not the result.
int PAVIXMediaRecorder::processResult(int r) {
    switch (r) {
        case PAVIX_REC_OK: return RESULT_OK;
        case PAVIX_REC_NOT_RECORDABLE: RS_TRACE(PAVIX_SEV_WARN, "wrong video"); return RESULT_OK;
        case PAVIX_REC_NEED_SETUP:
            RS_TRACE(PAVIX_SEV_WARN, "media setup is not completed yet");
            return RESULT_SETUP_NOT_COMPLETED;
        case PAVIX_REC_ALREADY_SET: RS_TRACE(PAVIX_SEV_WARN, "Recorder setting is done already"); return RESULT_OK;
        case PAVIX_REC_WRONG_PARAM: RS_TRACE(PAVIX_SEV_FATL, "wrong param"); return RESULT_WRONG_PARAM;
        case PAVIX_REC_NOT_INITED: RS_TRACE(PAVIX_SEV_WARN, "module does not inited or deinited"); return RESULT_OK;
        case PAVIX_REC_STOP_FAILED: RS_TRACE(PAVIX_SEV_FATL, "file write failed"); return RESULT_FILE_WRITE_FAILED;
        default:
            RS_TRACE(PAVIX_SEV_FATL, "Recording operation failed, recorder returned: %d", r);
            return RESULT_OTHER_FAILURE;
    }
}

int PAVIXMediaRecorder::start_mp4_core_recorder(const char* path, int sampleRate, int channels,
                                                const unsigned char* sps, int spsLen, const unsigned char* pps,
                                                int ppsLen) {
    // All argument checks come before the library is touched, so a refused start opens no file and
    // changes neither the handle nor the stored parameter sets.
    if (path == nullptr) {
        RS_TRACE(PAVIX_SEV_FATL, "Recorder init failed, path is null");
        return PAVIX_REC_WRONG_PARAM;
    }
    // Each set must hold more than its start code and fit its area behind it.
    if (sps == nullptr || pps == nullptr || spsLen <= kStartCode || ppsLen <= kStartCode ||
        spsLen - kStartCode > PARAM_SET_AREA || ppsLen - kStartCode > PARAM_SET_AREA) {
        RS_TRACE(PAVIX_SEV_FATL, "parameter sets do not fit: sps len %d pps len %d", spsLen, ppsLen);
        return PAVIX_REC_WRONG_PARAM;
    }
    // A second start is turned away before the handle and parameter sets are overwritten, so the
    // running recording keeps its own.
    if (mRecorder != nullptr) {
        RS_TRACE(PAVIX_SEV_FATL, "a recording is running already");
        return -1;
    }
    mRecorder = PAVIX_RecInitRecorder(path, (uint32_t)-1);
    if (mRecorder == nullptr) {
        RS_TRACE(PAVIX_SEV_FATL, "PAVIX Core Library initialization failed");
        return -1;
    }
    // Copied into members because the configuration below holds pointers to them; they stay valid
    // after this function returns and the caller reuses its buffers.
    memcpy(mSps, sps + kStartCode, (size_t)(spsLen - kStartCode));
    memcpy(mPps, pps + kStartCode, (size_t)(ppsLen - kStartCode));
    PAVIX_RecAACConfig audio = {2, sampleRate, channels};
    int r = PAVIX_RecSetAACAudioConfig(mRecorder, &audio, 7);
    RS_TRACE(PAVIX_SEV_INFO, "set audio configuration done with %d", r);
    if (r != 0) return r;
    // Lengths are given without the start code: sets of 11 and 5 bytes become 8 and 2.
    PAVIX_RecH264Config video = {mSps, spsLen - kStartCode, mPps, ppsLen - kStartCode};
    r = PAVIX_RecSetH264VideoConfig(mRecorder, &video, 3);
    RS_TRACE(PAVIX_SEV_INFO, "set video configuration done with %d", r);
    return r;
}

int PAVIXMediaRecorder::startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps,
                                       int spsLen, const unsigned char* pps, int ppsLen) {
    std::lock_guard<std::mutex> hold(mHandleLock);
    RS_TRACE(PAVIX_SEV_INFO, "mp4 core recorder started");
    // Set before the attempt, so that after a failed configuration stopRecording still passes its
    // type check and can release the handle that was opened.
    mRecordingType = TYPE_MP4;
    int r = start_mp4_core_recorder(path, sampleRate, channels, sps, spsLen, pps, ppsLen);
    return r == 0 ? RESULT_OK : processResult(r);
}

int PAVIXMediaRecorder::stopRecording(int bSave, unsigned width, unsigned height) {
    std::lock_guard<std::mutex> hold(mHandleLock);
    if (mRecordingType != TYPE_MP4) {
        RS_TRACE(PAVIX_SEV_FATL, "unknown recording type");
        return RESULT_UNKNOWN_TYPE;
    }
    RS_TRACE(PAVIX_SEV_INFO, "mp4 core recorder stop");
    int r = PAVIX_RecDeinitRecorder(mRecorder, (uint8_t)bSave, width, height);
    // Cleared whatever the library returned, since start_mp4_core_recorder refuses to run while a
    // handle is set.
    mRecorder = nullptr;
    if (r == 0 && bSave == 1) {
        RS_TRACE(PAVIX_SEV_IMPT, "Recorder completed");
        return RESULT_OK;
    }
    RS_TRACE(PAVIX_SEV_FATL, "Recorder de-init failed, recorder returned: %d", r);
    return processResult(r);
}

int PAVIXMediaRecorder::record(int isAudio, unsigned timestamp, const unsigned char* data, int length) {
    // Keeps a stop on another thread from releasing the handle while a unit is being written.
    std::lock_guard<std::mutex> hold(mHandleLock);
    int r = PAVIX_RecRecordMedia(mRecorder, isAudio, timestamp, data, (uint32_t)length);
    // At the size limit the library has completed the file and released the recording.
    if (r == PAVIX_REC_SIZE_LIMIT) mRecorder = nullptr;
    // The size limit has no case in processResult, so the caller gets RESULT_OTHER_FAILURE for the
    // unit that reached it.
    return processResult(r);
}

int PAVIXMediaRecorder::supplyVideoData(const unsigned char* data, int length, unsigned timestamp) {
    // Before the first start, units are dropped and answered with 0, so a source may begin
    // supplying early.
    if (mRecordingType != TYPE_MP4) return 0;
    // At least four bytes are needed: one must remain after the start code, and the trace below
    // reads the first four.
    if (data == nullptr || length <= kStartCode) {
        RS_TRACE(PAVIX_SEV_WARN, "video unit refused, length %d", length);
        return RESULT_WRONG_PARAM;
    }
    RS_TRACE(PAVIX_SEV_NONE, "video %2x %2x %2x %2x length : %d timestamp %d ", data[0], data[1], data[2], data[3],
             length, (int)timestamp);
    // Six bytes 00 00 01 65 88 80 reach the library as the three bytes 65 88 80.
    return record(0, timestamp, data + kStartCode, length - kStartCode);
}

int PAVIXMediaRecorder::supplyAudioData(const unsigned char* data, int length, unsigned timestamp) {
    if (mRecordingType != TYPE_MP4) return 0;
    if (data == nullptr || length <= 0) {
        RS_TRACE(PAVIX_SEV_WARN, "audio frame refused, length %d", length);
        return RESULT_WRONG_PARAM;
    }
    // A first byte of 0xFF is taken as the start of an ADTS header and seven bytes are skipped;
    // other frames count as raw AAC and go through whole. With a header, 8 bytes leave 1 to
    // record, and 7 are refused below.
    int skip = data[0] == 0xFF ? kAdtsHeader : 0;
    if (length <= skip) {
        RS_TRACE(PAVIX_SEV_WARN, "audio frame refused, length %d", length);
        return RESULT_WRONG_PARAM;
    }
    // A raw frame may be as short as one byte, so the trace that reads four is guarded while the
    // recording itself is not.
    if (length >= 4)
        RS_TRACE(PAVIX_SEV_NONE, "audio %2x %2x %2x %2x length : %d timestamp %d ", data[0], data[1], data[2], data[3],
                 length, (int)timestamp);
    return record(1, timestamp, data + skip, length - skip);
}

int PAVIXMediaRecorder::getResultFileSize() {
    if (mRecordingType != TYPE_MP4) return 0;
    // The lock keeps the handle from being released or replaced during the query. Before the first
    // start the method has already returned 0.
    std::lock_guard<std::mutex> hold(mHandleLock);
    int r = PAVIX_RecGetResultSize(mRecorder);
    RS_TRACE(PAVIX_SEV_INFO, "result file size: %d", r);
    return r;
}

int PAVIXMediaRecorder::getNeededStorageSize() {
    if (mRecordingType != TYPE_MP4) return 0;
    std::lock_guard<std::mutex> hold(mHandleLock);
    int r = PAVIX_RecGetNeedStorageSizeToCompleteRecording(mRecorder);
    RS_TRACE(PAVIX_SEV_INFO, "need storage size: %d", r);
    return r;
}

// Tells the kind of the latest start request, not whether a recording is running: a stop leaves
// the value as it is.
int PAVIXMediaRecorder::getRecordingType() { return mRecordingType; }

}  // namespace android

// C linkage gives the function an unmangled name, so it can be called or looked up without the C++
// class declaration.
extern "C" void PAVIXMediaRecorder_instantiate() { android::PAVIXMediaRecorder::instantiate(); }
