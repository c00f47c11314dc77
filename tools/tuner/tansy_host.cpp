// Host process of the tuner service: registers "com.zor.TansyService" and serves it.
// Settings: TANSY_TUNER_DEVICE (default "/dev/isdbt") may name a simulator configuration,
// which is then loaded in this process behind that path; TANSY_TUNER_CAPTURE_FILE names a
// JPEG file that stands in for the display's screenshot.
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <errno.h>
#include <log/log.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

void usage(FILE* f) {
    fprintf(f,
            "usage: tansy_host\n"
            "Registers the tuner service \"com.zor.TansyService\" with the service manager of\n"
            "TANSY_BINDER_DIR (waiting for one that is not up yet) and serves it until killed.\n"
            "Settings:\n"
            "  TANSY_TUNER_DEVICE        tuner device (default /dev/isdbt); a simulator configuration\n"
            "                            file runs the simulated chip behind that path\n"
            "  TANSY_TUNER_CAPTURE_FILE  JPEG image that stands in for the screen capture\n"
            "  TANSY_BINDER_DIR          binder socket directory\n");
}

// What is wrong with `path` as a file this host reads, or "" when it is a readable regular file
// with something in it (a device node is left to the driver).
std::string fileProblem(const char* setting, const std::string& path, bool deviceAllowed) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::string(setting) + " " + path + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::string(setting) + " " + path + ": is a directory";
    if (deviceAllowed && S_ISCHR(st.st_mode)) return "";
    if (!S_ISREG(st.st_mode)) return std::string(setting) + " " + path + ": not a regular file";
    if (st.st_size == 0) return std::string(setting) + " " + path + ": the file is empty";
    return "";
}

// A message that may quote bytes of a file, fit for a terminal.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        fprintf(stderr, "tansy_host: unknown argument '%s'\n", argv[i]);
        usage(stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const char* dev = getenv("TANSY_TUNER_DEVICE");
    std::shared_ptr<tunersim::TunerSim> sim;
    if (dev && *dev) {
        std::string err = fileProblem("TANSY_TUNER_DEVICE", dev, true);
        if (err.empty()) {
            sim = tunersim::installFromSetting(dev, &err);
            if (!sim && !err.empty()) err = std::string("TANSY_TUNER_DEVICE ") + dev + ": " + err;
        }
        if (!err.empty()) {
            fprintf(stderr, "tansy_host: %s\n", printable(err).c_str());
            return 1;
        }
    }
    const char* capture = getenv("TANSY_TUNER_CAPTURE_FILE");
    if (capture && *capture) {
        std::string err = fileProblem("TANSY_TUNER_CAPTURE_FILE", capture, false);
        std::ifstream f;
        if (err.empty()) {
            f.open(capture, std::ios::binary);
            if (!f) err = std::string("TANSY_TUNER_CAPTURE_FILE ") + capture + ": cannot read it";
        }
        if (err.empty()) {
            gCapture.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            // Only the start of a JPEG image is looked at; one too big for the frame buffer is
            // the service's to refuse, call by call.
            if (gCapture.size() < 4 || static_cast<unsigned char>(gCapture[0]) != 0xFF ||
                static_cast<unsigned char>(gCapture[1]) != 0xD8)
                err = std::string("TANSY_TUNER_CAPTURE_FILE ") + capture + ": not a JPEG image";
        }
        if (!err.empty()) {
            fprintf(stderr, "tansy_host: %s\n", err.c_str());
            return 1;
        }
        android::TansyService::setCapturePort(capturePort);
    }
    android::ProcessState::self()->startThreadPool();
    android::status_t err = android::TansyService::instantiate();
    if (err != android::NO_ERROR) {
        fprintf(stderr, "tansy_host: the service manager refused \"com.zor.TansyService\" (error %d)\n", err);
        return 1;
    }
    android::IPCThreadState::self()->joinThreadPool();
    return 0;
}
