// Test-only JNI library: plays fixture streams into the media framework's supply entry points
// from a native thread of its own, in real time, as the broadcast engine's thread does.
#include <jni.h>
#include <stdint.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EsKit.h"
#include "PAVIXMediaPlayerServer.h"

namespace {

std::mutex gLock;
std::condition_variable gCv;
bool gDone = true;
std::thread gThread;
eskit::Stream gStream;

// How the feed departs from a plain replay: timestamps that go round at wrapAt (0: never), a jump
// forward by jumpByMs once jumpAtMs of media have been fed, and video units dropped (per mille).
struct Plan {
    uint32_t base = 0;  // 0: the fixtures' own timestamps
    uint32_t wrapAt = 0;
    uint32_t jumpAtMs = 0, jumpByMs = 0;
    int dropPerMille = 0;
};
Plan gPlan;
std::atomic<int> gDropped{0};

// A caption statement handed over as the engine's media bridge packs it (region, no patterns,
// the statement), every captionEveryMs of media from the start.
std::mutex gCaptionLock;
std::vector<uint8_t> gCaptionRecord;
int gCaptionEveryMs = 0;

uint32_t planned(uint32_t fixtureTs, uint32_t media) {
    uint64_t ts = gPlan.base != 0 ? (uint64_t)gPlan.base + media : fixtureTs;
    if (gPlan.jumpByMs != 0 && media >= gPlan.jumpAtMs) ts += gPlan.jumpByMs;
    if (gPlan.wrapAt != 0) ts %= gPlan.wrapAt;
    return (uint32_t)ts;
}

void feed(int seconds) {
    PAVIXMediaPlayerServer server;
    std::vector<uint8_t> sps = {0, 0, 1}, pps = {0, 0, 1};
    sps.insert(sps.end(), gStream.sps.begin(), gStream.sps.end());
    pps.insert(pps.end(), gStream.pps.begin(), gStream.pps.end());
    server.supplyAudioInfo(gStream.channels, gStream.sampleRate);
    server.supplyVideoInfo(sps.data(), (int)sps.size(), pps.data(), (int)pps.size());
    const uint32_t first = gStream.samples.front().timestamp;
    const uint32_t pass = gStream.samples.back().timestamp - first + 40;
    auto start = std::chrono::steady_clock::now();
    uint32_t rng = 12345;  // the same losses on every run
    std::vector<uint8_t> caption;
    int captionEvery;
    {
        std::lock_guard<std::mutex> g(gCaptionLock);
        caption = gCaptionRecord;
        captionEvery = gCaptionEveryMs;
    }
    uint32_t nextCaption = 0;
    for (uint32_t offset = 0; offset < (uint32_t)seconds * 1000; offset += pass) {
        for (const eskit::Sample& s : gStream.samples) {
            uint32_t media = s.timestamp - first + offset;
            if (media >= (uint32_t)seconds * 1000) break;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(media));
            uint32_t ts = planned(s.timestamp + offset, media);
            if (captionEvery > 0 && !caption.empty() && media >= nextCaption) {
                server.supplyCaptionData(caption.data(), (int)caption.size(), ts, 0);
                nextCaption = media + (uint32_t)captionEvery;
            }
            if (s.video) {
                rng = rng * 1103515245u + 12345u;
                if (gPlan.dropPerMille > 0 && (int)((rng >> 16) % 1000) < gPlan.dropPerMille) {
                    gDropped++;
                    continue;
                }
                // The unit as the engine hands it: with its 3-byte start code.
                server.supplyVideoData(s.data - 3, (int)s.size + 3, ts, 0);
            } else {
                const uint8_t* adts = s.data - 7;
                if (adts[0] == 0xFF && (adts[1] & 0xF0) == 0xF0)
                    server.supplyAudioData(adts, (int)s.size + 7, ts, 0);
            }
        }
    }
    std::lock_guard<std::mutex> g(gLock);
    gDone = true;
    gCv.notify_all();
}

std::string str(JNIEnv* env, jstring s) {
    if (s == nullptr) return {};
    const char* c = env->GetStringUTFChars(s, nullptr);
    std::string r = c ? c : "";
    if (c) env->ReleaseStringUTFChars(s, c);
    return r;
}

}  // namespace

namespace {

jint startFeed(JNIEnv* env, jstring h264, jstring adts, int seconds, const Plan& plan) {
    if (gThread.joinable()) gThread.join();
    if (!eskit::loadStream(str(env, h264), str(env, adts), 30.0, 1000, gStream) || gStream.samples.empty()) return -1;
    gPlan = plan;
    gDropped = 0;
    {
        std::lock_guard<std::mutex> g(gLock);
        gDone = false;
    }
    gThread = std::thread(feed, seconds);
    return 0;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_start(JNIEnv* env, jclass, jstring h264,
                                                                                  jstring adts, jint seconds) {
    return startFeed(env, h264, adts, (int)seconds, Plan());
}

// Like start, with timestamps from base going round at wrapAt, a jump, and dropped video units.
extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_startPlan(
    JNIEnv* env, jclass, jstring h264, jstring adts, jint seconds, jlong base, jlong wrapAt, jint jumpAtMs,
    jint jumpByMs, jint dropPerMille) {
    Plan plan;
    plan.base = (uint32_t)base;
    plan.wrapAt = (uint32_t)wrapAt;
    plan.jumpAtMs = (uint32_t)jumpAtMs;
    plan.jumpByMs = (uint32_t)jumpByMs;
    plan.dropPerMille = dropPerMille;
    return startFeed(env, h264, adts, (int)seconds, plan);
}

extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_dropped(JNIEnv*, jclass) {
    return gDropped.load();
}

extern "C" JNIEXPORT void JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_setCaption(JNIEnv* env, jclass,
                                                                                     jint region, jbyteArray statement,
                                                                                     jint everyMs) {
    std::vector<uint8_t> record(5, 0);
    uint32_t r = (uint32_t)region;
    memcpy(record.data(), &r, 4);
    if (statement != nullptr) {
        jsize n = env->GetArrayLength(statement);
        record.resize(5 + (size_t)n);
        env->GetByteArrayRegion(statement, 0, n, reinterpret_cast<jbyte*>(record.data() + 5));
    }
    std::lock_guard<std::mutex> g(gCaptionLock);
    gCaptionRecord = statement != nullptr ? record : std::vector<uint8_t>();
    gCaptionEveryMs = everyMs;
}

// Length of one pass over the fixtures in media milliseconds: a longer feed repeats them shifted by it.
extern "C" JNIEXPORT jint JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_passMs(JNIEnv*, jclass) {
    if (gStream.samples.empty()) return 0;
    return (jint)(gStream.samples.back().timestamp - gStream.samples.front().timestamp + 40);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_kiv_mtv_player_tests_NativeFeeder_waitDone(JNIEnv*, jclass,
                                                                                        jint timeoutMs) {
    std::unique_lock<std::mutex> l(gLock);
    bool done = gCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [] { return gDone; });
    l.unlock();
    if (done && gThread.joinable()) gThread.join();
    return done ? JNI_TRUE : JNI_FALSE;
}
