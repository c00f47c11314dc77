// A tuner service stand-in for the engine's device-link tests: registers
// "com.zor.TansyService" with the service manager of TANSY_BINDER_DIR, writes one line per
// request to the log file given as its argument, and while streaming pushes TS chunks (a TOT
// section, packetised) to its listener every 20 ms.
#include <TansyService.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tsgen/tsgen.h"

using namespace android;

namespace {

// Answers tuner calls with fixed values while one thread pushes a prebuilt chunk to the listener.
// Device_StartGetTsData ends an earlier pusher, raises mStreaming and starts a new one;
// Device_StopGetTSData and Device_Terminate lower the flag and join it. Binder calls run on pool
// threads beside the pusher, so mLock guards the listener, mLogLock the log file, and the flag is
// atomic. The pusher asks getListener anew each round, so a listener set or cleared in mid-stream
// counts from the next chunk. main registers the object, then gives its own thread to the binder
// pool.
class FakeTansyService : public BnTansyService {
public:
    explicit FakeTansyService(const char* logPath) : mLog(fopen(logPath, "w")) {
        // The chunk is built once, before the service is registered, and not changed afterwards,
        // so the pusher reads it without a lock.
        tsgen::Packetiser p;
        for (int i = 0; i < 10; i++) p.section(0x0014, tsgen::tot({2026, 12, 21, 16, 30, i}, {}));
        mChunk = p.take();
    }

    int32_t setListener(const sp<ITansyServiceClient>& listener) override {
        std::lock_guard<std::mutex> g(mLock);
        mListener = listener;
        Log(listener != nullptr ? "listener set" : "listener cleared");
        return 0;  // as the tuner service answers
    }
    sp<ITansyServiceClient> getListener() override {
        // The copied strong reference keeps the listener alive after the lock is dropped, even if
        // setListener replaces it meanwhile.
        std::lock_guard<std::mutex> g(mLock);
        return mListener;
    }
    int32_t getServiceState() override { return 1; }
    int32_t getFrameBuffer(char*, int32_t) override { return 0; }
    int32_t openTSI(char*, int32_t, int32_t, int32_t) override { return 1; }
    int32_t startGetTsData(char*, int32_t) override { return 1; }
    int32_t closeTSI() override { return 1; }
    int32_t Device_Initialize(void*, void*) override {
        Log("init");
        return 1;
    }
    int32_t Device_Terminate() override {
        StopStream();
        Log("term");
        return 1;
    }
    int32_t Device_SetFrequency(int32_t hz, int32_t bandwidth, int32_t mode) override {
        Log("tune " + std::to_string(hz) + " " + std::to_string(bandwidth) + " " + std::to_string(mode));
        return 1;
    }
    int32_t Device_GetSignalQuality() override { return 77; }
    int32_t Device_GetSignalQuality_ISR() override { return 78; }
    int32_t Device_GetDetailSignalQuality(void* record, int32_t len) override {
        // Any length but 512 leaves the record untouched and returns 1; a filled record returns 0.
        if (len != 512) return 1;
        memset(record, 0x5A, 512);
        return 0;
    }
    int32_t Device_StartGetTsData() override {
        Log("start");
        // Assigning to a std::thread that is still joinable ends the process, so a second start
        // must join the first pusher here. The flag goes up only afterwards, because StopStream
        // lowers it.
        StopStream();
        mStreaming = true;
        mPusher = std::thread([this] {
            while (mStreaming.load()) {
                sp<ITansyServiceClient> l = getListener();
                if (l != nullptr) l->sendData(1, (int32_t)mChunk.size(), mChunk.data(), 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        return 1;
    }
    int32_t Device_StopGetTSData() override {
        StopStream();
        Log("stop");
        return 1;
    }

private:
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> g(mLogLock);
        // If the log file could not be opened, the service still runs, just without a log.
        if (!mLog) return;
        fprintf(mLog, "%s\n", line.c_str());
        // Flushed line by line so that a reader sees each request while the service is still
        // running.
        fflush(mLog);
    }
    void StopStream() {
        mStreaming = false;
        // Waits out the pusher's current send and its 20 ms sleep. Without a pusher, or after an
        // earlier join, nothing is joinable and the call does nothing.
        if (mPusher.joinable()) mPusher.join();
    }

    FILE* mLog;
    std::mutex mLogLock;
    std::mutex mLock;
    sp<ITansyServiceClient> mListener;
    std::vector<uint8_t> mChunk;
    std::atomic<bool> mStreaming{false};
    std::thread mPusher;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOGFILE\n", argv[0]);
        return 2;
    }
    sp<FakeTansyService> service = new FakeTansyService(argv[1]);
    if (defaultServiceManager()->addService(String16("com.zor.TansyService"), service) != NO_ERROR) {
        fprintf(stderr, "fake_tuner_service: cannot register\n");
        return 1;
    }
    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool();
    return 0;
}
