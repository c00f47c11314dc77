/*
 * Stands in for the real player behind its binder interface, so that a test can check which calls
 * arrived, with which arguments, and whether the results travelled back. Each override funnels
 * into one private logging function, which builds a text line, stores it under a lock, copies it
 * to an optional file and computes the answer. The same formula is available as a free function,
 * so the calling side can work out the expected result without sharing memory with the process
 * that answers. Binary blocks appear in the lines as a length and a hash instead of their bytes.
 */
#pragma once
// A player implementation that writes every call it receives, one line each, and answers with
// values derived from the call: an int operation returns 100 x the length of its name plus the
// sum of its int arguments, a float getter 1.5 (left) or 2.5 (right), the buffering state 0.75.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "IPAVIXMediaPlayer.h"

namespace pavix_test {

// The sum ignores argument order: (1, 2) and (2, 1) give the same result, and the logged line is
// what tells them apart. For example, "recStart" has 8 letters, so arguments 0 and 1 give 800 + 0
// + 1 = 801.
inline int expectedResult(const char* name, std::initializer_list<int> args) {
    int r = 100 * (int)strlen(name);
    for (int a : args) r += a;
    return r;
}

// Gives the length and a base-31 rolling hash, which depends on byte order and wraps as unsigned
// arithmetic. The bytes {1, 2} give 1, then 1 * 31 + 2 = 33, printed as [2:00000021]. With n at 0
// the pointer is not read, so a null block gives [0:00000000].
inline std::string blockSummary(const unsigned char* d, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; i++) sum = sum * 31 + d[i];
    char b[64];
    snprintf(b, sizeof b, "[%d:%08x]", n, sum);
    return b;
}

// Deriving from the Bn class lets one object be called directly or registered as a service. In the
// second case calls can come in on several binder threads at once, which is why the stored lines
// have a lock.
class RecordingPlayer : public android::BnPAVIXMediaPlayer {
public:
    // A null file is accepted and keeps the lines in memory alone. The file is not closed here, so
    // it must stay open as long as the object can receive calls.
    explicit RecordingPlayer(FILE* out) : mOut(out) {}
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on adding lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mLock);
        return mLines;
    }

// Contains the return statement, so it fits just those int methods whose arguments are all ints;
// the others call log directly. With no further arguments the braces become an empty list and the
// result is 100 times the name length.
#define LOGI(name, ...) return log(name, {__VA_ARGS__}, "")
    void connect() override { log("connect", {}, ""); }
    void disconnect() override { log("disconnect", {}, ""); }
    int start() override { LOGI("start"); }
    int stop() override { LOGI("stop"); }
    int setListener(const android::sp<android::IPAVIXMediaPlayerClient>& c) override {
        mClient = c;
        // Records whether a client was given, as 1 or 0, and not its address, which would make the
        // line differ from run to run.
        return log("setListener", {c != nullptr ? 1 : 0}, "");
    }
    android::sp<android::IPAVIXMediaPlayerClient> getListener() override {
        log("getListener", {}, "");
        return mClient;
    }
    // The float getters drop the int that log computes and return fixed values, each exactly
    // representable in binary, so a test can compare them for equality.
    float getBufferingState() override { log("getBufferingState", {}, ""); return 0.75f; }
    int getCurrentBufferUsage(int a) override { LOGI("getCurrentBufferUsage", a); }
    int getBufferSize(int a) override { LOGI("getBufferSize", a); }
    int isLikelyOverflow() override { LOGI("isLikelyOverflow"); }
    void setVolume(float l, float r) override {
        char b[64];
        // Two decimals keep the text stable: 0.5 and 1 are logged as "setVolume 0.50 1.00".
        snprintf(b, sizeof b, " %.2f %.2f", l, r);
        log("setVolume", {}, b);
    }
    float getLVolume() override { log("getLVolume", {}, ""); return 1.5f; }
    float getRVolume() override { log("getRVolume", {}, ""); return 2.5f; }
    void setMultiLanguage(int t) override { log("setMultiLanguage", {t}, ""); }
    void setSoundEffect(int a, int b) override { log("setSoundEffect", {a, b}, ""); }
    void captureCurrentScreen(int a) override { log("captureCurrentScreen", {a}, ""); }
    int setAudioOnly(int on) override { LOGI("setAudioOnly", on); }
    int getVideoWidth() override { LOGI("getVideoWidth"); }
    int getVideoHeight() override { LOGI("getVideoHeight"); }
    int getFirstRenderedAudioTS() override { LOGI("getFirstRenderedAudioTS"); }
    int getLatestRenderedAudioTS() override { LOGI("getLatestRenderedAudioTS"); }
    int getFirstAudioTS() override { LOGI("getFirstAudioTS"); }
    int getLatestAudioTS() override { LOGI("getLatestAudioTS"); }
    int getFirstRenderedVideoTS() override { LOGI("getFirstRenderedVideoTS"); }
    int getLatestRenderedVideoTS() override { LOGI("getLatestRenderedVideoTS"); }
    int getFirstVideoTS() override { LOGI("getFirstVideoTS"); }
    int getLatestVideoTS() override { LOGI("getLatestVideoTS"); }
    int setPlayerBufferingTime(int ms) override { LOGI("setPlayerBufferingTime", ms); }
    int resetMediaBuffer() override { LOGI("resetMediaBuffer"); }
    int pausePlayer() override { LOGI("pausePlayer"); }
    int resumePlayer() override { LOGI("resumePlayer"); }
    int getMediaPlayerState() override { LOGI("getMediaPlayerState"); }
    // Strings go in as extra text, so they follow the ints in the line whatever their place in the
    // signature: name "x" with value 3 is logged as setCorePlayerOption 3 "x". They add nothing to
    // the numeric result.
    int setCorePlayerOption(const char* n, int v) override { return log("setCorePlayerOption", {v}, str(n)); }
    int getCorePlayerOption(const char* n) override { return log("getCorePlayerOption", {}, str(n)); }
    int setVideoLatency(int l) override { LOGI("setVideoLatency", l); }
    int storeReplayFile(const char* p, int d) override { return log("storeReplayFile", {d}, str(p)); }
    int enableBufferForReplay(int e) override { LOGI("enableBufferForReplay", e); }
    int setReplayBufferSize(int s) override { LOGI("setReplayBufferSize", s); }
    int recStart(const char* p, int m, int f) override { return log("recStart", {m, f}, str(p)); }
    int recStop(int b) override { LOGI("recStop", b); }
    int getRecordingResultSize() override { LOGI("getRecordingResultSize"); }
    int getNeededStorageSizeToCompleteRecording() override { LOGI("getNeededStorageSizeToCompleteRecording"); }
    int startTrickPlay() override { LOGI("startTrickPlay"); }
    int stopTrickPlay() override { LOGI("stopTrickPlay"); }
    void drawFrameDirectly(const unsigned char* d, int n, unsigned ts) override {
        // The timestamp is logged as a signed int, so values from 2147483648 upward appear
        // negative. The leading space separates the block summary from the number before it.
        log("drawFrameDirectly", {(int)ts}, " " + blockSummary(d, n));
    }
    void supplyAudioInfo(int c, int r) override { log("supplyAudioInfo", {c, r}, ""); }
    void supplyAudioData(const unsigned char* d, int n, unsigned ts, int f) override {
        log("supplyAudioData", {(int)ts, f}, " " + blockSummary(d, n));
    }
    void supplyVideoInfo(const unsigned char* s, int sn, const unsigned char* p, int pn) override {
        // Both blocks share one line, the first pair of arguments before the second, so swapped
        // parameter sets show up in the text.
        log("supplyVideoInfo", {}, " " + blockSummary(s, sn) + " " + blockSummary(p, pn));
    }
    void supplyVideoData(const unsigned char* d, int n, unsigned ts, int f) override {
        log("supplyVideoData", {(int)ts, f}, " " + blockSummary(d, n));
    }
    void supplyCaptionData(const unsigned char* d, int n, unsigned ts, int f) override {
        log("supplyCaptionData", {(int)ts, f}, " " + blockSummary(d, n));
    }
    int setDiscontinuityFilter(int on) override { LOGI("setDiscontinuityFilter", on); }
    int isDiscontinuityFilterEnabled() override { LOGI("isDiscontinuityFilterEnabled"); }
    // Five different arguments show whether all of them cross in order. The name has 16 letters,
    // so 1, 2, 3, 4, 5 returns 1600 + 15 = 1615.
    int sendMsgToService(int a, int b, int c, int d, int e) override { LOGI("sendMsgToService", a, b, c, d, e); }
    int getModuleLogSeverity(int id) override { LOGI("getModuleLogSeverity", id); }
    int setModuleLogSeverity(int id, int s) override { LOGI("setModuleLogSeverity", id, s); }
    int getGroupLogSeverity(int g) override { LOGI("getGroupLogSeverity", g); }
    int setGroupLogSeverity(int g, int s) override { LOGI("setGroupLogSeverity", g, s); }
    int getGlobalLogSeverity() override { LOGI("getGlobalLogSeverity"); }
    int setGlobalLogSeverity(int s) override { LOGI("setGlobalLogSeverity", s); }
    int setCurrentAudioTimestamp(long ts) override { LOGI("setCurrentAudioTimestamp", (int)ts); }
    int setVideoFormat(int a, int b, int c, int d, int e, int f) override { LOGI("setVideoFormat", a, b, c, d, e, f); }
    int supplyYUVData(unsigned char* d, int n, long ts) override {
        log("supplyYUVData", {(int)ts}, " " + blockSummary(d, n));
        return 77;  // the proxy reads no result for this code
    }
    int notifyDecoderOperationDone(int w) override { LOGI("notifyDecoderOperationDone", w); }
    int genericFunction(int f, int a, int b, int c) override { LOGI("genericFunction", f, a, b, c); }
#undef LOGI

private:
    // Quotes mark where the text begins and ends, so an empty string stays visible as a pair of
    // quotes; null is written as (null) inside them.
    static std::string str(const char* s) { return std::string(" \"") + (s ? s : "(null)") + "\""; }
    int log(const char* name, std::initializer_list<int> args, const std::string& extra) {
        std::string l = name;
        for (int a : args) l += " " + std::to_string(a);
        l += extra;
        // One lock covers both the append and the file write, so the file and the stored lines
        // have the same order. The line itself is built before the lock is taken, which keeps the
        // locked part short.
        std::lock_guard<std::mutex> g(mLock);
        mLines.push_back(l);
        if (mOut) {
            fprintf(mOut, "%s\n", l.c_str());
            // Flushed after each line because a process that is killed loses whatever stdio still
            // buffers, and so that a reader of the file sees a call as soon as it is logged.
            fflush(mOut);
        }
        return expectedResult(name, args);
    }
    FILE* mOut;
    std::mutex mLock;
    std::vector<std::string> mLines;
    android::sp<android::IPAVIXMediaPlayerClient> mClient;
};

}  // namespace pavix_test
