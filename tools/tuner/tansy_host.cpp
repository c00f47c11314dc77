// Host process of the tuner service: registers "com.zor.TansyService" and serves it.
// Settings: TANSY_TUNER_DEVICE (default "/dev/isdbt") may name a simulator configuration,
// which is then loaded in this process behind that path; TANSY_TUNER_CAPTURE_FILE names a
// JPEG file that stands in for the display's screenshot.
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <log/log.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TansyService.h"
#include "sim/tuner_sim.h"

namespace {

std::vector<char> gCapture;

int32_t capturePort(char* buf, int32_t len) {
    int32_t n = static_cast<int32_t>(gCapture.size());
    memcpy(buf, gCapture.data(), static_cast<size_t>(n < len ? n : len));
    return n;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const char* dev = getenv("TANSY_TUNER_DEVICE");
    std::string err;
    std::shared_ptr<tunersim::TunerSim> sim;
    if (dev && *dev) {
        sim = tunersim::installFromSetting(dev, &err);
        if (!sim && !err.empty()) {
            fprintf(stderr, "tansy_host: %s\n", err.c_str());
            return 1;
        }
    }
    const char* capture = getenv("TANSY_TUNER_CAPTURE_FILE");
    if (capture && *capture) {
        std::ifstream f(capture, std::ios::binary);
        if (!f) {
            fprintf(stderr, "tansy_host: cannot read %s\n", capture);
            return 1;
        }
        gCapture.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        android::TansyService::setCapturePort(capturePort);
    }
    android::ProcessState::self()->startThreadPool();
    android::TansyService::instantiate();
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
