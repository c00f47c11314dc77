#pragma once
// Test kit of the A/V controller: a stand-in for the Java decoder and renderer behind the client
// listener, an elementary-stream fixture reader and a real-time feeder.
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPAVIXMediaPlayerClient.h"

namespace avkit {

// Decoder and renderer stand-in: answers set-ups and stops from its own thread, turns every
// NAL unit of a slice into a decoded picture (an index out of a pool) on a "decoder output"
// thread and holds it until the render (70) or release (71) for that index; reports the audio
// clock from a thread that plays the audio frames (54) at wall-clock pace.
class FakeDecoder : public android::PAVIXMediaPlayerListener {
public:
    struct Figures {
        uint64_t pictures = 0;   // decoded pictures handed back
        uint64_t rendered = 0;   // 70
        uint64_t released = 0;   // 71
        uint64_t badAnswers = 0; // 70/71 for an index not held (double or unknown answer)
        uint64_t audioFrames = 0;
        uint64_t nalUnits = 0;
        uint64_t captionBlocks = 0;  // 17
        uint64_t setups[2] = {0, 0};  // audio, video
        uint64_t stops[2] = {0, 0};
        int minOffset = 0, maxOffset = 0;  // shown picture minus audio play position, ms
        uint64_t offsetBuckets[7] = {0};   // <-300, -300..-201, -200..-101, -100..-1, 0..99, 100..199, >=200
    };

    // Where decoded pictures and audio positions go (the JNI natives in the application).
    std::function<void(const uint8_t* data, int length, int timestamp)> supplyPicture;
    std::function<void(unsigned ms)> reportAudio;

    // Timestamps wrap at this value (0: at 2^32), for the offsets of shown pictures.
    uint32_t wrapAt = 0;

    explicit FakeDecoder(int poolSize = 24, int decodeDelayMs = 5);
    ~FakeDecoder() override;
    void shutdown();

    void notify(int msg, int ext1, int ext2, void* handle) override;
    void sendData(int msgType, int length, void* data, int ext, void* handle) override;
    void genericCallback(int kind, int a, int b, int c) override {}

    // While held, set-ups and stops are not answered: the task that asked waits.
    void holdAnswers(bool hold);
    Figures figures();
    int held();  // pictures without an answer yet
    // Waits (bounded) until `pred` holds; false on time-out.
    bool waitFor(const std::function<bool(const Figures&)>& pred, int timeoutMs);

private:
    void answerLoop();
    void outputLoop();
    void audioLoop();
    int audioPositionLocked(uint64_t nowMs);

    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    bool holding = false;
    int poolSize, decodeDelayMs;
    std::vector<uint8_t> heldIndex;  // 1 while the index is out
    std::deque<int> answers;         // 1 audio, 0 video
    std::deque<std::pair<uint32_t, uint64_t>> decodeJobs;  // timestamp, due wall ms
    std::deque<uint32_t> audioQueue;
    bool audioRunning = false, videoRunning = false;
    bool anchored = false;
    uint64_t anchorWall = 0;
    uint32_t anchorTs = 0, lastPlayed = 0;
    uint64_t lastPlayedWall = 0;
    bool havePlayed = false;
    Figures fig;
    std::thread answerThread, outputThread, audioThread;
};

uint64_t nowMs();

struct Sample {
    int kind;  // 0 audio, 1 video
    uint32_t timestamp;
    std::vector<uint8_t> bytes;  // video: 00 00 01 + NAL unit; audio: whole ADTS frame
};

struct Fixture {
    std::vector<uint8_t> sps, pps;  // with 00 00 01
    int sampleRate = 0, channels = 0;
    std::vector<Sample> video, audio;  // one pass, timestamps from 0
    uint32_t durationMs = 0;
};

bool readFile(const std::string& path, std::vector<uint8_t>& out);
// Splits Annex-B H.264 and ADTS AAC; video at `fps`. False when a file is unreadable or empty.
bool loadFixture(const std::string& h264, const std::string& adts, double fps, Fixture& out);

// Plays a fixture in real time (looped) into the given sinks. Timestamps: base + media time,
// modulo `wrapAt` when nonzero; `jumpAtMs`/`jumpByMs` add a jump once.
struct FeedPlan {
    uint32_t base = 1000;
    uint32_t wrapAt = 0;
    uint32_t jumpAtMs = 0, jumpByMs = 0;
    uint32_t seconds = 10;
    double speed = 1.0;  // >1 feeds faster than real time
    uint32_t captionEveryMs = 0;  // a caption blob this often (0: none)
};

class Feeder {
public:
    std::function<void(const uint8_t*, int, unsigned)> video, audio, caption;
    std::atomic<uint32_t> captions{0};
    void start(const Fixture& fx, const FeedPlan& plan);
    void stop();
    bool done() const { return finished.load(); }
    ~Feeder() { stop(); }

private:
    std::thread t;
    std::atomic<bool> quit{false}, finished{false};
};

}  // namespace avkit
