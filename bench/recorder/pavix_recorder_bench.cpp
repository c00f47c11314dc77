/*
 * Times three ways of handling one sample stream: through the recording library, straight into the
 * MP4 writer, and through an in-memory replay ring. A single fixture, built by whichever benchmark
 * asks first, holds the samples and a temporary directory for the two file outputs. The two
 * recorders open, fill and close a file within each timed pass, while the ring is set up once and
 * carries its contents from pass to pass. Each benchmark reports items per second, counting video
 * and audio samples together.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EsKit.h"
#include "Mp4/Pvr_Mp4.h"
#include "Recorder/PAVIX_Rec.h"
#include "TimeShifter/PAVIX_TimeShifter.h"
#include "Trace/PAVIX_Trace.h"

namespace {

// Stays alive until exit, because the benchmarks hand out pointers into its parameter sets and
// samples. When loading fails, ok is false and each benchmark skips itself.
struct Fixture {
    eskit::Stream st;
    bool ok = false;
    std::string dir;
    Fixture() {
        PAVIX_Trace_RegisterModuleGroup(0x200, PAVIX_TraceTable_AVREC);
        PAVIX_Trace_RegisterModuleGroup(0x400, PAVIX_TraceTable_TSFT);
        PAVIX_Trace_RegisterModuleGroup(0x800, PAVIX_TraceTable_MEDIQ);
        PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
        PAVIX_Trace_SetGlobalSeverity(PAVIX_SEV_ASRT);
        std::string fx = PAVIX_MP4_FIXTURES;
        ok = eskit::loadStream(fx + "/v320x240.h264", fx + "/a48k_stereo.aac", 30, 1000, st);
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. On failure dir stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/pavixrecbenchXXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    ~Fixture() {
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The 2-second fixture through the whole recording library: sync filter, agent, writer.
void BM_RecordingLibrary(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixtures not generated");
        return;
    }
    std::string out = f.dir + "/lib.mp4";
    int64_t frames = 0;
    for (auto _ : state) {
        PAVIX_RecContext* c = PAVIX_RecInitRecorder(out.c_str(), 0xFFFFFFFFu);
        // Points into the fixture's vectors without copying them, so the stream must not change
        // while recordings run.
        PAVIX_RecH264Config v = {f.st.sps.data(), (int)f.st.sps.size(), f.st.pps.data(), (int)f.st.pps.size()};
        PAVIX_RecAACConfig a = {(uint8_t)f.st.objectType, f.st.sampleRate, f.st.channels};
        PAVIX_RecSetH264VideoConfig(c, &v, 3);
        PAVIX_RecSetAACAudioConfig(c, &a, 7);
        // The library call takes 0 for video and 1 for audio; the writer benchmark below passes 1
        // for video and 0 for audio in its own field.
        for (const eskit::Sample& s : f.st.samples)
            PAVIX_RecRecordMedia(c, s.video ? 0 : 1, s.timestamp, s.data, (uint32_t)s.size);
        PAVIX_RecDeinitRecorder(c, 1, 320, 240);
        frames += (int64_t)f.st.samples.size();
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_RecordingLibrary)->Unit(benchmark::kMillisecond);

// The same frames straight into the MP4 writer: the floor under the library.
void BM_WriterAlone(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixtures not generated");
        return;
    }
    std::string out = f.dir + "/writer.mp4";
    PAVIX_RecCodecConfig cfg{};
    cfg.video = {1, f.st.sps.data(), (int)f.st.sps.size(), f.st.pps.data(), (int)f.st.pps.size()};
    cfg.audio = {f.st.sampleRate, f.st.channels, (uint8_t)f.st.objectType};
    int64_t frames = 0;
    for (auto _ : state) {
        // Start and stop sit inside the timed loop, as in the library benchmark, so both figures
        // include opening and finishing the file.
        Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 0xFFFFFFFFu);
        for (const eskit::Sample& s : f.st.samples)
            Pvr_RecordMediaData(h, 1, s.data, (uint32_t)s.size, {s.timestamp, 1, s.video ? 1 : 0});
        Pvr_StopRecording(h, 1, 320, 240);
        frames += (int64_t)f.st.samples.size();
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_WriterAlone)->Unit(benchmark::kMillisecond);

// Live supply into a 4 MiB replay ring that keeps dropping its oldest frames, and read-back.
void BM_ReplayRing(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("fixtures not generated");
        return;
    }
    std::vector<uint8_t> pool(4194304);
    // The pool belongs to this function, so it has to outlive the shifter's use of it; Deinit
    // comes before the vector is destroyed.
    PAVIX_TimeShifter_Init(nullptr, pool.data(), (uint32_t)pool.size(), 3);
    std::vector<std::vector<uint8_t>> units;
    for (const eskit::Sample& s : f.st.samples) {
        // Every unit, audio included, gets the prefix 0, 0, 1. Building the units ahead of the
        // loop keeps these copies out of the timing.
        std::vector<uint8_t> u = {0, 0, 1};
        u.insert(u.end(), s.data, s.data + s.size);
        units.push_back(std::move(u));
    }
    int64_t frames = 0;
    // Lives outside the loop so that time continues to rise when the same units are supplied
    // again: the first unit gets 1010, the next 1020.
    uint32_t ts = 1000;
    for (auto _ : state) {
        for (size_t i = 0; i < units.size(); i++)
            PAVIX_TimeShifter_SupplyMedia(units[i].data(), (uint32_t)units[i].size(), f.st.samples[i].video ? 1 : 0,
                                          ts += 10);
        // Moves to the oldest frame before reading; the read loop then runs until the first
        // nonzero return.
        PAVIX_TimeShifter_SetMediaTime(PAVIX_TS_SEEK_OLDEST, 0);
        const uint8_t* d;
        uint32_t n;
        while (PAVIX_TimeShifter_GetNextFramePtr(&d, &n, nullptr) == 0) benchmark::DoNotOptimize(d);
        // Counts units supplied, not frames read back, so units the ring has dropped still count.
        frames += (int64_t)units.size();
    }
    PAVIX_TimeShifter_Deinit();
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReplayRing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
