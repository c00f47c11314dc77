// Frames per second through the media queue (push and pop under the queue lock) and through
// the MP4 writer for 320x240 H.264 + AAC, against fwrite of the same bytes to the same disk.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EsKit.h"
#include "MediaQueue/AVMediaQueue.h"
#include "Mp4/Pvr_Mp4.h"
#include "Trace/PAVIX_Trace.h"

namespace {

// Measures the media queue, the MP4 writer and a plain fwrite on one shared list of H.264 and AAC
// samples. The list comes from fixture files, or from made-up frames if those do not load, and is
// repeated to forty seconds. Samples carry pointers to their bytes, not the bytes, so the fixture
// has to outlive every benchmark that walks the list. The queue benchmark moves one sample per
// iteration, while the writer and the fwrite floor go through the whole list each time.
struct Fixture {
    eskit::Stream st;
    std::vector<std::vector<uint8_t>> synthetic;
    bool real = false;
    std::vector<eskit::Sample> samples;
    std::string dir;

    Fixture() {
        PAVIX_Trace_RegisterModuleGroup(0x100, PAVIX_TraceTable_PAVIX);
        PAVIX_Trace_RegisterModuleGroup(0x200, PAVIX_TraceTable_AVREC);
        PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
        std::string fx = PAVIX_MP4_FIXTURES;
        real = eskit::loadStream(fx + "/v320x240.h264", fx + "/a48k_stereo.aac", 30, 1000, st);
        if (!real) makeSynthetic();
        // Forty seconds: the fixture repeated with its timestamps moved on each time.
        for (uint32_t k = 0; k < 20; k++)
            for (eskit::Sample s : st.samples) {
                // Each round moves on by the two seconds the stream lasts: a sample at 1000 ms
                // comes back at 3000, and in the last round (k = 19) at 39000. s is a copy, so the
                // timestamps in st stay as they were.
                s.timestamp += k * 2000;
                samples.push_back(s);
            }
        const char* tmp = getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
    }

    // Without the fixtures: two seconds of frame sizes typical of 320x240 at 30 fps and AAC.
    void makeSynthetic() {
        st = eskit::Stream();
        st.sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4};
        st.pps = {0x68, 0xCE, 0x3C, 0x80};
        st.sampleRate = 48000;
        st.channels = 2;
        st.objectType = 2;
        for (int i = 0; i < 60; i++) {
            // Every fifteenth frame, from frame 0, is a large one of 9000 bytes that starts with
            // 0x65, an H.264 IDR slice; the others have 1500 bytes and start with 0x41, a non-IDR
            // slice.
            std::vector<uint8_t> v(i % 15 ? 1500 : 9000, (uint8_t)i);
            v[0] = i % 15 ? 0x41 : 0x65;
            synthetic.push_back(v);
            st.samples.push_back({true, 1000u + (uint32_t)(i * 1000 / 30), nullptr, 0});
        }
        // An AAC frame holds 1024 samples, 21.33 ms at 48 kHz. The 94th starts at 1000 + 1984 =
        // 2984 ms, so the audio too ends its starts before the next round begins at 3000.
        // Multiplying before dividing keeps the rounding from adding up.
        for (int j = 0; j < 94; j++) {
            synthetic.push_back(std::vector<uint8_t>(250, (uint8_t)j));
            st.samples.push_back({false, 1000u + (uint32_t)(j * 1024000 / 48000), nullptr, 0});
        }
        // Samples and buffers are matched by index, so this has to run before the sort changes the
        // order of the samples.
        for (size_t k = 0; k < st.samples.size(); k++) {
            st.samples[k].data = synthetic[k].data();
            st.samples[k].size = synthetic[k].size();
        }
        // Brings audio and video into one time order. Being stable, it keeps video ahead of audio
        // at equal times, as for the two first frames at 1000 ms.
        std::stable_sort(st.samples.begin(), st.samples.end(),
                         [](const eskit::Sample& a, const eskit::Sample& b) { return a.timestamp < b.timestamp; });
    }
};

Fixture& fixture() {
    // Built on first use and kept, because the library may call a benchmark function several times
    // while it settles the iteration count.
    static Fixture f;
    return f;
}

void BM_MediaQueuePushPop(benchmark::State& state) {
    Fixture& fx = fixture();
    AVMediaQueue q;
    AVMediaQueue_Create(&q, nullptr, 4 << 20);
    size_t k = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // k runs on over the iterations and wraps at the end of the list, so the frame sizes vary
        // as in the stream.
        const eskit::Sample& s = fx.samples[k++ % fx.samples.size()];
        MediaFrameHeader h = {(uint32_t)s.size, s.timestamp, const_cast<uint8_t*>(s.data)};
        // Push and pop each take the lock on their own, so one iteration pays for two lock round
        // trips. Every push is followed by a pop, which keeps the queue from filling up.
        PAVIX_PG_AcquireLock(q.lock);
        AVMediaQueue_Push(&q, &h);
        PAVIX_PG_ReleaseLock(q.lock);
        MediaFrameHeader out;
        PAVIX_PG_AcquireLock(q.lock);
        AVMediaQueue_Pop(&q, &out);
        PAVIX_PG_ReleaseLock(q.lock);
        benchmark::DoNotOptimize(out.data);
        bytes += s.size;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed((int64_t)bytes);
    AVMediaQueue_Destroy(&q);
}
BENCHMARK(BM_MediaQueuePushPop);

void BM_Mp4Writer(benchmark::State& state) {
    Fixture& fx = fixture();
    // The process id keeps runs going on at the same time from writing to the same file.
    std::string out = fx.dir + "/pavix_bench_" + std::to_string(getpid()) + ".mp4";
    PAVIX_RecCodecConfig cfg = {};
    cfg.video = {1, fx.st.sps.data(), (int)fx.st.sps.size(), fx.st.pps.data(), (int)fx.st.pps.size()};
    cfg.audio = {fx.st.sampleRate, fx.st.channels, (uint8_t)fx.st.objectType};
    uint64_t bytes = 0;
    for (auto _ : state) {
        // One iteration is a whole recording, so opening and completing the file are timed along
        // with the samples.
        Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 0xFFFFFFFFu);
        if (!h) {
            state.SkipWithError("the writer refused the recording");
            break;
        }
        for (const eskit::Sample& s : fx.samples) {
            Pvr_RecordMediaData(h, 1, s.data, (uint32_t)s.size, {s.timestamp, 1, s.video ? 1 : 0});
            bytes += s.size;
        }
        if (!Pvr_StopRecording(h, 1, 320, 240)) {
            state.SkipWithError("completion failed");
            break;
        }
    }
    // Placed after the loop, so the file also goes when a failure broke out of it.
    remove(out.c_str());
    // Counts samples, not recordings: the synthetic list has 20 * (60 + 94) = 3080 per iteration.
    state.SetItemsProcessed(state.iterations() * (int64_t)fx.samples.size());
    state.SetBytesProcessed((int64_t)bytes);
    state.SetLabel(fx.real ? "ffmpeg fixture" : "synthetic frames");
}
BENCHMARK(BM_Mp4Writer)->Unit(benchmark::kMillisecond);

// The floor: the same sample bytes with their length words, written by fwrite to the same disk.
void BM_FwriteFloor(benchmark::State& state) {
    Fixture& fx = fixture();
    std::string out = fx.dir + "/pavix_bench_floor_" + std::to_string(getpid()) + ".bin";
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(out.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot open the output");
            break;
        }
        for (const eskit::Sample& s : fx.samples) {
            if (s.video) {
                // The length goes out high byte first: 1500 becomes 00 00 05 DC.
                uint8_t len[4] = {(uint8_t)(s.size >> 24), (uint8_t)(s.size >> 16), (uint8_t)(s.size >> 8),
                                  (uint8_t)s.size};
                fwrite(len, 1, 4, f);
            }
            fwrite(s.data, 1, s.size, f);
            // Only sample bytes are counted, without the length words, as in BM_Mp4Writer, so the
            // two byte rates compare directly.
            bytes += s.size;
        }
        // Closing inside the loop puts the flush of stdio's buffer into the measured time.
        fclose(f);
    }
    remove(out.c_str());
    state.SetItemsProcessed(state.iterations() * (int64_t)fx.samples.size());
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_FwriteFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
