// Host of the recorder service for cross-process use: registers the process's recorder under
// its interface name with the service manager of TANSY_BINDER_DIR and serves it.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <string.h>

#include "PAVIXMediaRecorder.h"

using namespace android;

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h");
        fprintf(help ? stdout : stderr,
                "usage: pavix_recorder_host\n"
                "  registers the recorder service \"com.kiv.mtv.player.PAVIXMediaRecorder\" with the service\n"
                "  manager of TANSY_BINDER_DIR and serves it until stopped\n");
        return help ? 0 : 2;
    }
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
