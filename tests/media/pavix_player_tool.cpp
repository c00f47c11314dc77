// Player service processes for end-to-end tests.
//   host NAME                 registers the process's player service under NAME and serves it
//   client NAME READY         sets a listener, connects, starts and starts a recording on the
//                             service NAME, writes READY and waits to be killed
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "PAVIXMediaPlayer.h"

using namespace android;

namespace {

class QuietListener : public PAVIXMediaPlayerListener {
public:
    void notify(int, int, int, void*) override {}
    void sendData(int, int, void*, int, void*) override {}
    void genericCallback(int, int, int, int) override {}
};

sp<IPAVIXMediaPlayer> lookup(const char* name) {
    for (int i = 0; i < 6000; i++) {  // up to a minute: the host may start late on a loaded machine
        sp<IBinder> b = defaultServiceManager()->checkService(String16(name));
        if (b != nullptr) return IPAVIXMediaPlayer::asInterface(b);
        usleep(10000);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "host") == 0) {
        // The process's own service object (the one the supply entry points reach) is served.
        sp<PAVIXMediaPlayer> service = PAVIXMediaPlayer::getPavixMediaPlayer();
        ProcessState::self()->startThreadPool();
        if (defaultServiceManager()->addService(String16(argv[2]), service) != NO_ERROR) return 1;
        fprintf(stderr, "player host ready\n");
        IPCThreadState::self()->joinThreadPool();
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "client") == 0) {
        ProcessState::self()->startThreadPool();
        sp<IPAVIXMediaPlayer> player = lookup(argv[2]);
        if (player == nullptr) return 1;
        sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
        client->setJNIListener(new QuietListener);
        player->setListener(client);
        player->connect();
        player->start();
        FILE* f = fopen(argv[3], "w");
        if (f) fclose(f);
        for (;;) pause();
    }
    fprintf(stderr, "usage: pavix_player_tool host NAME | client NAME READYFILE\n");
    return 2;
}
