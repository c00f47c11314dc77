/*
 * Simulates a decoder and renderer for the A/V controller and feeds it timed media read from
 * elementary-stream files. Calls from the controller update counters and queues under one mutex;
 * three worker threads drain those queues and call back into the controller with the mutex
 * released. A picture index stays held from the moment it is handed out until a render or release
 * call returns it, so the pool size limits how many pictures can be outstanding. The feeder
 * replays a loaded fixture in a loop from its own thread, paced by the monotonic clock.
 */
#include "AVTestKit.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>

#include "DecoderController/PAVIX_PG_Decoder.h"
#include "Protocol/PAVIX_DecoderProtocol.h"

namespace avkit {

// Monotonic, so a change of the system date cannot disturb pacing. Fractions are cut off: 2 s and
// 999999 ns give 2000.
uint64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Indices run from 1 to the pool size, hence the extra entry; entry 0 is never marked. The threads
// start in the body, when all members have been initialised.
FakeDecoder::FakeDecoder(int pool, int delay) : poolSize(pool), decodeDelayMs(delay), heldIndex((size_t)pool + 1, 0) {
    answerThread = std::thread([this] { answerLoop(); });
    outputThread = std::thread([this] { outputLoop(); });
    audioThread = std::thread([this] { audioLoop(); });
}

FakeDecoder::~FakeDecoder() { shutdown(); }

void FakeDecoder::shutdown() {
    {
        std::lock_guard<std::mutex> g(m);
        // The destructor calls this again after an explicit shutdown; returning here keeps the
        // threads from being joined twice.
        if (quit) return;
        quit = true;
    }
    // The mutex must be free before the joins, because each thread has to take it again to see
    // `quit`.
    cv.notify_all();
    answerThread.join();
    outputThread.join();
    audioThread.join();
}

// Set-ups and stops only queue their answer here. The signal itself comes from the answer thread,
// so a test can hold it back while this call returns normally.
void FakeDecoder::notify(int msg, int ext1, int ext2, void*) {
    std::lock_guard<std::mutex> g(m);
    switch (msg) {
        case PAVIX_MSG_SETUP_AUDIO_DECODER:
            fig.setups[0]++;
            audioRunning = true;
            // The next audio frame sets a new zero point for the play clock.
            anchored = false;
            answers.push_back(1);
            break;
        case PAVIX_MSG_STOP_AUDIO_DECODER:
            fig.stops[0]++;
            audioRunning = false;
            audioQueue.clear();
            // Until a frame has played again there is no audio position, so pictures rendered
            // meanwhile are counted but left out of the offset figures.
            havePlayed = false;
            answers.push_back(1);
            break;
        case PAVIX_MSG_SETUP_VIDEO_DECODER:
            fig.setups[1]++;
            videoRunning = true;
            answers.push_back(0);
            break;
        case PAVIX_MSG_STOP_VIDEO_DECODER:
            fig.stops[1]++;
            videoRunning = false;
            // Only undecoded jobs are dropped. Indices already handed out stay held until their
            // own render or release arrives.
            decodeJobs.clear();
            answers.push_back(0);
            break;
        case PAVIX_MSG_RENDER_PICTURE:
        case PAVIX_MSG_RELEASE_PICTURE: {
            int index = ext1;
            // The range is tested before the lookup. A second answer for the same index also ends
            // here, since the first one cleared its mark.
            if (index < 1 || index > poolSize || !heldIndex[(size_t)index]) {
                fig.badAnswers++;
                break;
            }
            heldIndex[(size_t)index] = 0;
            if (msg == PAVIX_MSG_RELEASE_PICTURE) {
                fig.released++;
                break;
            }
            fig.rendered++;
            if (havePlayed) {
                int pos = audioPositionLocked(nowMs());
                int64_t d = (int64_t)(uint32_t)ext2 - (int64_t)(uint32_t)pos;
                if (wrapAt) {
                    int64_t w = wrapAt;
                    // Takes the shorter way round the wrap. With a wrap at 10000, picture 50
                    // against audio 9950 gives -9900, which is below -5000 and becomes 100.
                    d %= w;
                    if (d > w / 2) d -= w;
                    if (d < -w / 2) d += w;
                } else {
                    // Unsigned subtraction read as signed handles the wrap at 2^32: picture 5
                    // against position 0xFFFFFFFB gives 10.
                    d = (int32_t)((uint32_t)ext2 - (uint32_t)pos);
                }
                int off = (int)d;
                if (fig.rendered == 1 || off < fig.minOffset) fig.minOffset = off;
                if (fig.rendered == 1 || off > fig.maxOffset) fig.maxOffset = off;
                // Lower bounds belong to their bucket: -300 lands in bucket 1, -100 in bucket 3
                // and 200 in bucket 6.
                int b = off < -300 ? 0 : off < -200 ? 1 : off < -100 ? 2 : off < 0 ? 3 : off < 100 ? 4 : off < 200 ? 5 : 6;
                fig.offsetBuckets[b]++;
            }
            break;
        }
        default:
            break;
    }
    cv.notify_all();
}

void FakeDecoder::sendData(int msgType, int length, void* data, int ext, void*) {
    std::lock_guard<std::mutex> g(m);
    const uint8_t* b = (const uint8_t*)data;
    // The NAL header is read at byte 4, behind a four-byte start code. 0x65 gives type 5 and 0x41
    // type 1, the two slice types that yield a picture.
    if (msgType == PAVIX_DATA_NAL_UNIT && length > 4 && b) {
        fig.nalUnits++;
        int type = b[4] & 0x1F;
        // The due time counts from arrival, so the delay is a latency and not a rate: two units
        // arriving together are due together.
        if (videoRunning && (type == 1 || type == 5)) decodeJobs.push_back({(uint32_t)ext, nowMs() + (uint64_t)decodeDelayMs});
    } else if (msgType == PAVIX_DATA_CAPTION) {
        fig.captionBlocks++;
    } else if (msgType == PAVIX_DATA_AUDIO_FRAME) {
        fig.audioFrames++;
        if (audioRunning) audioQueue.push_back((uint32_t)ext);
    }
    cv.notify_all();
}

void FakeDecoder::holdAnswers(bool hold) {
    {
        std::lock_guard<std::mutex> g(m);
        holding = hold;
    }
    cv.notify_all();
}

FakeDecoder::Figures FakeDecoder::figures() {
    std::lock_guard<std::mutex> g(m);
    return fig;
}

int FakeDecoder::held() {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (uint8_t h : heldIndex) n += h;
    return n;
}

// `pred` runs with the mutex held, so it must read the figures it is given; calling figures() or
// held() from it would lock the same mutex again.
bool FakeDecoder::waitFor(const std::function<bool(const Figures&)>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return pred(fig); });
}

void FakeDecoder::answerLoop() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
        // Answers collect while holding is on and go out in their original order once it is
        // switched off.
        cv.wait(l, [&] { return quit || (!holding && !answers.empty()); });
        if (quit) return;
        int audio = answers.front();
        answers.pop_front();
        // The signal is given without the mutex, so a controller task it wakes can call notify or
        // sendData at once.
        l.unlock();
        if (audio)
            PAVIX_PG_GiveAudioSignal();
        else
            PAVIX_PG_GiveVideoSignal();
        l.lock();
    }
}

void FakeDecoder::outputLoop() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
        if (quit) return;
        // The lowest free index is taken; 0 can mean "none" because valid indices start at 1.
        int freeIndex = 0;
        for (int i = 1; i <= poolSize && !freeIndex; i++)
            if (!heldIndex[(size_t)i]) freeIndex = i;
        if (decodeJobs.empty() || !freeIndex) {
            cv.wait_for(l, std::chrono::milliseconds(20));
            continue;
        }
        uint64_t due = decodeJobs.front().second;
        uint64_t now = nowMs();
        if (due > now) {
            cv.wait_for(l, std::chrono::milliseconds(due - now));
            // Start over after the wait: a stop may have cleared the jobs in the meantime, so the
            // front entry must be read again.
            continue;
        }
        uint32_t ts = decodeJobs.front().first;
        decodeJobs.pop_front();
        // Marked before the picture is handed over, because its render or release may arrive while
        // the sink is still running and would otherwise count as a bad answer.
        heldIndex[(size_t)freeIndex] = 1;
        fig.pictures++;
        auto sink = supplyPicture;
        l.unlock();
        int32_t index = freeIndex;
        if (sink)
            sink((const uint8_t*)&index, 4, (int)ts);
        else
            supplyYUVDirectly((const uint8_t*)&index, 4, (int)ts);
        l.lock();
    }
}

// The caller holds the mutex. Position runs on with the wall clock for at most 100 ms after the
// last frame: frame 5000 played 30 ms ago gives 5030, played 400 ms ago 5100.
int FakeDecoder::audioPositionLocked(uint64_t now) {
    uint64_t since = now - lastPlayedWall;
    if (since > 100) since = 100;
    return (int)(lastPlayed + (uint32_t)since);
}

void FakeDecoder::audioLoop() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
        if (quit) return;
        if (audioQueue.empty()) {
            cv.wait_for(l, std::chrono::milliseconds(20));
            continue;
        }
        uint32_t ts = audioQueue.front();
        uint64_t now = nowMs();
        if (!anchored) {
            anchored = true;
            anchorWall = now;
            anchorTs = ts;
        }
        int64_t rel = (int32_t)(ts - anchorTs);
        // Re-anchors when a frame is over 1 s behind the anchor, over 10 s ahead of it, or over 1
        // s late. With anchor 1000 at wall 50000, frame 1021 seen at 51100 is 1079 ms late.
        if (rel < -1000 || rel > 10000 || (int64_t)(now - anchorWall) - rel > 1000) {
            // A wrap, a jump or a long silence: the play position follows the new timestamps.
            anchorWall = now;
            anchorTs = ts;
            rel = 0;
        }
        uint64_t target = anchorWall + (uint64_t)rel;
        if (target > now) {
            // The frame stays queued while it waits, so a stop can still remove it before it
            // counts as played.
            cv.wait_for(l, std::chrono::milliseconds(target - now));
            continue;
        }
        audioQueue.pop_front();
        lastPlayed = ts;
        lastPlayedWall = now;
        havePlayed = true;
        auto report = reportAudio;
        l.unlock();
        if (report) report(ts);
        l.lock();
    }
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return !out.empty();
}

bool loadFixture(const std::string& h264, const std::string& adts, double fps, Fixture& fx) {
    std::vector<uint8_t> v, a;
    if (!readFile(h264, v) || !readFile(adts, a)) return false;
    fx = Fixture();
    // NAL units between 3-byte start codes.
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= v.size()) {
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
            if (start != std::string::npos) {
                // Zero bytes before the next start code are cut off, which also removes the
                // leading zero of a four-byte start code.
                size_t end = i;
                while (end > start && v[end - 1] == 0) end--;
                nals.push_back({start, end - start});
            }
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < v.size()) nals.push_back({start, v.size() - start});
    int picture = -1;
    std::vector<std::pair<int, std::vector<uint8_t>>> pending;
    for (auto& n : nals) {
        const uint8_t* d = v.data() + n.first;
        if (n.second == 0) continue;
        int type = d[0] & 0x1F;
        std::vector<uint8_t> unit = {0, 0, 1};
        unit.insert(unit.end(), d, d + n.second);
        if (type == 7) {
            if (fx.sps.empty()) fx.sps = unit;
            continue;
        }
        if (type == 8) {
            if (fx.pps.empty()) fx.pps = unit;
            continue;
        }
        bool vcl = type == 1 || type == 5;
        // A set top bit in the first slice byte encodes first macroblock 0, so this slice opens a
        // new picture; further slices of that picture keep its number.
        if (vcl && n.second > 1 && (d[1] & 0x80)) picture++;
        // Other units take the time of the picture that follows. At 30 fps, picture 2 and a unit
        // just before it both get 67 ms.
        int ts = (int)((vcl ? picture : picture + 1) * 1000.0 / fps + 0.5);
        fx.video.push_back({1, (uint32_t)(ts < 0 ? 0 : ts), unit});
    }
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    size_t p = 0;
    uint64_t frames = 0;
    while (p + 7 <= a.size()) {
        if (a[p] != 0xFF || (a[p + 1] & 0xF0) != 0xF0) break;
        // The 13-bit frame length includes the header: low bits 0, then bytes 0x20 and 0x7F, give
        // 256 + 3 = 259.
        size_t len = ((size_t)(a[p + 3] & 3) << 11) | ((size_t)a[p + 4] << 3) | (a[p + 5] >> 5);
        int sri = (a[p + 2] >> 2) & 0xF;
        // A length below the 7-byte header ends the parse, which also keeps a zero length from
        // looping forever. Frames read so far are kept.
        if (len < 7 || p + len > a.size() || sri > 11) break;
        fx.sampleRate = kRates[sri];
        fx.channels = ((a[p + 2] & 1) << 2) | (a[p + 3] >> 6);
        // Derived from the frame count, so rounding does not add up: at 48000 Hz the frames fall
        // at 0, 21, 42 and 64 ms.
        uint32_t ts = (uint32_t)(frames * 1024 * 1000 / (uint64_t)fx.sampleRate);
        fx.audio.push_back({0, ts, std::vector<uint8_t>(a.begin() + (long)p, a.begin() + (long)(p + len))});
        frames++;
        p += len;
    }
    if (fx.video.empty() || fx.audio.empty() || fx.sps.empty() || fx.pps.empty()) return false;
    uint32_t vd = (uint32_t)((picture + 1) * 1000.0 / fps + 0.5);
    fx.durationMs = vd;
    // One pass carries as much audio as video; the next pass continues both.
    while (!fx.audio.empty() && fx.audio.back().timestamp >= vd) fx.audio.pop_back();
    return true;
}

// A running feed is joined first, since assigning to a joinable std::thread ends the program. The
// fixture is captured by reference and must outlive the feed; the plan is copied.
void Feeder::start(const Fixture& fx, const FeedPlan& plan) {
    stop();
    quit = false;
    finished = false;
    captions = 0;
    t = std::thread([this, &fx, plan] {
        uint64_t wall0 = nowMs();
        size_t vi = 0, ai = 0;
        uint64_t pass = 0, nextCaption = plan.captionEveryMs;
        const uint64_t total = (uint64_t)plan.seconds * 1000;
        for (;;) {
            if (quit) break;
            if (vi >= fx.video.size() && ai >= fx.audio.size()) {
                vi = ai = 0;
                pass++;
            }
            // Merges both lists by timestamp, video first on a tie. When one list runs out the
            // other is finished before the next pass begins.
            bool takeVideo = ai >= fx.audio.size() ||
                             (vi < fx.video.size() && fx.video[vi].timestamp <= fx.audio[ai].timestamp);
            const Sample& s = takeVideo ? fx.video[vi++] : fx.audio[ai++];
            uint64_t media = pass * fx.durationMs + s.timestamp;
            if (media >= total) break;
            // Each target is measured from the start, so late wake-ups do not add up. At speed 2,
            // media time 4000 is due after 2000 ms.
            uint64_t target = wall0 + (uint64_t)((double)media / plan.speed);
            while (!quit) {
                uint64_t now = nowMs();
                if (now >= target) break;
                uint64_t wait = target - now;
                // Sleeps in steps of at most 20 ms so that stop() is noticed soon.
                std::this_thread::sleep_for(std::chrono::milliseconds(wait > 20 ? 20 : wait));
            }
            uint64_t ts = plan.base + media;
            // The jump changes the timestamps of all samples from that point on, but not their
            // pacing. The wrap is applied after it.
            if (plan.jumpByMs && media >= plan.jumpAtMs) ts += plan.jumpByMs;
            if (plan.wrapAt) ts %= plan.wrapAt;
            auto& sink = s.kind ? video : audio;
            if (sink) sink(s.bytes.data(), (int)s.bytes.size(), (unsigned)ts);
            if (plan.captionEveryMs && media >= nextCaption && caption) {
                nextCaption += plan.captionEveryMs;
                // The last byte carries the running caption number, modulo 256.
                uint8_t blob[8] = {0x3F, 1, 2, 3, 4, 5, 6, (uint8_t)captions.load()};
                caption(blob, sizeof blob, (unsigned)ts);
                captions++;
            }
        }
        finished = true;
    });
}

// Can be repeated, but must not be called from a sink: sinks run on the feed thread, which would
// then join itself.
void Feeder::stop() {
    quit = true;
    if (t.joinable()) t.join();
}

}  // namespace avkit
