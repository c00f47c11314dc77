// A process that registers a recording player implementation under a name and writes every
// call it receives to a file; it runs until killed.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <stdio.h>

#include "RecordingPlayer.h"

using namespace android;

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pavix_player_peer NAME OUTPUT\n");
        return 2;
    }
    FILE* out = fopen(argv[2], "w");
    if (!out) return 1;
    sp<pavix_test::RecordingPlayer> player = new pavix_test::RecordingPlayer(out);
    ProcessState::self()->startThreadPool();
    if (defaultServiceManager()->addService(String16(argv[1]), player) != NO_ERROR) return 1;
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
