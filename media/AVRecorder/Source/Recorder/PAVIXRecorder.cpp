/*
 * Passes start, stop and media data calls on to a recording service and turns the service's result
 * codes into notifications. doInit fetches the service and doDeinit drops it; in between, the
 * recording flag is raised by a successful startRecording, lowered by stopRecording, and decides
 * whether supply forwards anything. Result codes from starting, stopping and supplying go through
 * processResult, which logs them and tells the registered notifier.
 */
#include "Recorder/PAVIXRecorder.h"

#include "IPAVIXMediaRecorder.h"
#include "PAVIXMediaRecorder.h"
#include "Porting/PAVIX_PG.h"

#define RP_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_REC_PROXY, sev, fmt, ##__VA_ARGS__)

using android::IPAVIXMediaRecorder;
using android::sp;

// The service is left out of the list because an sp starts out null, which the methods below test
// for before using it.
PAVIXRecorder::PAVIXRecorder() : recording(0), notifier(nullptr), notifierUser(nullptr) {}

PAVIXRecorder::~PAVIXRecorder() {}

void PAVIXRecorder::setNotifier(PAVIX_ModuleNotify notify, void* user) {
    notifier = notify;
    notifierUser = user;
}

// Assigning drops the reference held before. A later doInit replaces whatever was set here.
void PAVIXRecorder::setService(const sp<IPAVIXMediaRecorder>& s) { service = s; }

// Without a notifier the message is dropped. The last argument passed on is always 0.
void PAVIXRecorder::notify(int msg, int ext1) {
    if (notifier) notifier(notifierUser, msg, ext1, 0);
}

// Succeeds whatever the lookup gives; a null service only shows up later, when startRecording or
// stopRecording reports code 7.
int PAVIXRecorder::doInit() {
    service = android::PAVIXMediaRecorder::getPavixMediaRecorder();
    return 1;
}

int PAVIXRecorder::doDeinit() {
    service = nullptr;
    return 1;
}

int PAVIXRecorder::doStart() {
    recording = 0;
    return 1;
}

int PAVIXRecorder::doStop() {
    // Passing 0 for complete ends an unfinished recording as a cancel. stopRecording checks the
    // state itself, so this works only while the state is still RUNNING or OPENED.
    if (recording) {
        stopRecording(0, 0, 0);
        RP_TRACE(PAVIX_SEV_WARN, "recording is stopped");
    }
    return 1;
}

int PAVIXRecorder::doOpen() {
    RP_TRACE(PAVIX_SEV_INFO, "do open");
    return 1;
}

int PAVIXRecorder::doClose() {
    RP_TRACE(PAVIX_SEV_INFO, "do close");
    return 1;
}

// Codes 1 to 7 are logged and sent as a recording error: 5, for example, logs "user canceled" and
// notifies with 5. Any other nonzero code, such as -1, is only logged, so the listener hears
// nothing of it.
int PAVIXRecorder::processResult(int code) {
    // Indexed directly by code; slot 0 is never read because code 0 returns first.
    static const char* const kTexts[] = {"",
                                         "wrong parametor reported",
                                         "file system unavailable",
                                         "still preparing for recording",
                                         "wrong recording type",
                                         "user canceled",
                                         "wrong state error reported",
                                         "internal error occurs"};
    if (code == 0) return 0;
    if (code >= 1 && code <= 7) {
        RP_TRACE(PAVIX_SEV_WARN, "%s", kTexts[code]);
        notify(PAVIX_NOTIFY_RECORDING_ERROR, code);
    } else {
        RP_TRACE(PAVIX_SEV_WARN, "unknown error reported %d", code);
    }
    return 0;
}

int PAVIXRecorder::startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps,
                                  int spsLength, const unsigned char* pps, int ppsLength) {
    if (path == nullptr || sps == nullptr || pps == nullptr) {
        RP_TRACE(PAVIX_SEV_FATL, "path(%p) or sps(%p) or pps(%p) is null", (const void*)path, (const void*)sps,
                 (const void*)pps);
        processResult(1);
        return -1;
    }
    // Starting is allowed in OPENED too, but supply forwards data only in RUNNING, so samples
    // arriving before then are dropped.
    if (state == RUNNING || state == OPENED) {
        RP_TRACE(PAVIX_SEV_INFO, "start mp4 recording");
        if (service == nullptr) {
            RP_TRACE(PAVIX_SEV_FATL, "media recorder service is null");
            processResult(7);
            return -1;
        }
        int r = service->startRecording(path, sampleRate, channels, sps, spsLength, pps, ppsLength);
        if (r != 0) {
            RP_TRACE(PAVIX_SEV_FATL, "tried to start core recorder but failed %d", r);
            processResult(r);
        } else {
            RP_TRACE(PAVIX_SEV_IMPT, "mp4 core recorder started successfully");
            notify(PAVIX_NOTIFY_RECORDING_STARTED, 0);
            recording = 1;
        }
        return -1;
    }
    processResult(6);
    RP_TRACE(PAVIX_SEV_FATL, "tried to start core recorder but state is wrong");
    return -1;
}

// The early exits report an error without a stopped notification and leave the recording flag as
// it was. Once the service has been called, the stopped notification always follows, after any
// error.
int PAVIXRecorder::stopRecording(int complete, unsigned width, unsigned height) {
    if (state != RUNNING && state != OPENED) {
        processResult(6);
        RP_TRACE(PAVIX_SEV_FATL, "tried to stop core recorder but state is wrong");
        return -1;
    }
    if (service == nullptr) {
        processResult(7);
        RP_TRACE(PAVIX_SEV_FATL, "tried to stop core recorder but recording service is wrong");
        return -1;
    }
    RP_TRACE(PAVIX_SEV_IMPT, "recorder stop");
    int r = service->stopRecording(complete, width, height);
    // Cleared whatever the service returned, and before the notifications go out, so supply
    // forwards nothing more until another successful start.
    recording = 0;
    if (r == 0 && complete == 1) {
        RP_TRACE(PAVIX_SEV_IMPT, "Recorder completed");
    } else if (r == 5 && complete == 0) {
        RP_TRACE(PAVIX_SEV_IMPT, "Recorder cancel completed");
        processResult(5);
    } else {
        RP_TRACE(PAVIX_SEV_FATL, "Recorder de-init failed, recorder returned: %d", r);
        processResult(r);
    }
    notify(PAVIX_NOTIFY_RECORDING_STOPPED, 0);
    return 0;
}

int PAVIXRecorder::supply(bool video, const unsigned char* data, int length, unsigned timestamp) {
    if (state != RUNNING || !recording || service == nullptr) {
        RP_TRACE(PAVIX_SEV_NONE, "do not supply data to recorder state(%s) is idle", getStateName(state));
        return 0;
    }
    // The length test protects only the four bytes read for the trace; shorter buffers are still
    // handed to the service.
    if (data != nullptr && length >= 4)
        RP_TRACE(PAVIX_SEV_NONE, "%s %2x %2x %2x %2x length : %d timestamp %d ", video ? "video" : "audio", data[0],
                 data[1], data[2], data[3], length, (int)timestamp);
    int type = service->getRecordingType();
    if (type == -10) {
        RP_TRACE(PAVIX_SEV_FATL, "Service binding failed");
        // Code -10 is reported as internal error 7, whereas other types than 1 make the sample be
        // skipped silently.
        processResult(7);
    } else if (type != 1) {
        return 0;
    }
    int r = video ? service->supplyVideoData(data, length, timestamp) : service->supplyAudioData(data, length, timestamp);
    processResult(r);
    return 0;
}

int PAVIXRecorder::supplyVideoData(const unsigned char* data, int length, unsigned timestamp) {
    return supply(true, data, length, timestamp);
}

int PAVIXRecorder::supplyAudioData(const unsigned char* data, int length, unsigned timestamp) {
    return supply(false, data, length, timestamp);
}

// A result of 0 can also mean that the state is not RUNNING or that there is no service.
int PAVIXRecorder::getResultFileSize() {
    if (state != RUNNING) {
        RP_TRACE(PAVIX_SEV_INFO, "state(%s) is not valid", getStateName(state));
        return 0;
    }
    return service != nullptr ? service->getResultFileSize() : 0;
}

int PAVIXRecorder::getNeededStorageSize() {
    if (state != RUNNING) {
        RP_TRACE(PAVIX_SEV_INFO, "state(%s) is not valid", getStateName(state));
        return 0;
    }
    return service != nullptr ? service->getNeededStorageSize() : 0;
}
