// A process that registers a PAVIXMediaPlayerClient under a name and writes every call its
// listener receives to a file, one a line; a generic callback of kind 99 ends it.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "IPAVIXMediaPlayerClient.h"

using namespace android;

namespace {

// Guards the output file and gFinished. Binder threads take it in the listener, and main holds it
// except while it waits.
std::mutex gLock;
std::condition_variable gDone;
bool gFinished = false;

class FileListener : public PAVIXMediaPlayerListener {
public:
    explicit FileListener(FILE* f) : mFile(f) {}
    void notify(int msg, int ext1, int ext2, void* handle) override {
        std::lock_guard<std::mutex> g(gLock);
        fprintf(mFile, "notify %d %d %d handle=%ld\n", msg, ext1, ext2, (long)(intptr_t)handle);
    }
    void sendData(int msgType, int length, void* data, int ext, void* handle) override {
        const uint8_t* b = (const uint8_t*)data;
        bool uniform = true;
        // With a length of 0 or 1 the loop does not run and the block counts as uniform; an empty
        // block is written with first=-1.
        for (int i = 1; i < length; i++) uniform &= b[i] == b[0];
        std::lock_guard<std::mutex> g(gLock);
        fprintf(mFile, "data %d %d %d handle=%ld first=%d uniform=%d\n", msgType, length, ext, (long)(intptr_t)handle,
                length ? b[0] : -1, uniform ? 1 : 0);
    }
    void genericCallback(int kind, int a, int b, int c) override {
        std::lock_guard<std::mutex> g(gLock);
        fprintf(mFile, "generic %d %d %d %d\n", kind, a, b, c);
        // The flag is set after the line is written and under the same lock, so main cannot close
        // the file before this last line is in it.
        if (kind == 99) {
            gFinished = true;
            gDone.notify_all();
        }
    }

private:
    FILE* mFile;
};

}  // namespace

// Exit codes: 0 after a kind 99 callback, 1 if the file or the registration fails, 2 for wrong
// usage, 3 if no kind 99 arrives within 60 seconds.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pavix_client_peer NAME OUTPUT\n");
        return 2;
    }
    FILE* out = fopen(argv[2], "w");
    if (!out) return 1;
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    // The listener is set before the name is registered; a call arriving earlier would be dropped
    // unrecorded.
    client->setJNIListener(new FileListener(out));
    ProcessState::self()->startThreadPool();
    if (defaultServiceManager()->addService(String16(argv[1]), client) != NO_ERROR) return 1;
    std::unique_lock<std::mutex> g(gLock);
    // The predicate covers a kind 99 that came before the wait began, as well as spurious wakeups.
    bool done = gDone.wait_for(g, std::chrono::seconds(60), [] { return gFinished; });
    // Closing flushes the buffered lines, so the file is complete when the exit code is seen.
    fclose(out);
    return done ? 0 : 3;
}
