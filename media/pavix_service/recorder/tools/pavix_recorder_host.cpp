// Host of the recorder service for cross-process use: registers the process's recorder under
// its interface name with the service manager of TANSY_BINDER_DIR and serves it.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <stdio.h>

#include "PAVIXMediaRecorder.h"

using namespace android;

int main() {
    sp<PAVIXMediaRecorder> recorder = PAVIXMediaRecorder::getPavixMediaRecorder();
    status_t st = defaultServiceManager()->addService(String16("com.kiv.mtv.player.PAVIXMediaRecorder"), recorder);
    if (st != NO_ERROR) {
        fprintf(stderr, "pavix_recorder_host: registration failed: %d\n", st);
        return 1;
    }
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
