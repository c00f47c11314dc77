// CPU cost per second of played content. The whole chain runs at its real pace (the tasks wait
// on the clock), so the figure is process CPU time divided by the content's duration.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <string>

#include "AVController/PAVIX_AVInternal.h"
#include "PlayerRig.h"
#include "Trace/PAVIX_Trace.h"

namespace {

// Two benchmarks cost the player: one plays fixtures through a PlayerRig and charges process CPU
// time, the other drives the queues and DecideSync directly on the first subscriber of the shared
// agent data. The first feeds its own CPU readings to the library as manual time; the second lets
// the library time its loop. The second zeroes the whole shared agent data before and after its
// run, so nothing else may be using that data meanwhile.
double cpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool loadFixture(avkit::Fixture& fx) {
    std::string dir = PAVIX_AV_FIXTURES;
    return avkit::loadFixture(dir + "/v320x240.h264", dir + "/a48k.aac", 15.0, fx);
}

// Real-time playback of `seconds` of 320x240 15 fps H.264 with 48 kHz AAC.
void BM_PlaybackCpuPerContentSecond(benchmark::State& state) {
    PAVIX_Trace_SetGlobalSeverity(PAVIX_SEV_FATL);
    avkit::Fixture fx;
    if (!loadFixture(fx)) {
        state.SkipWithError("fixtures missing");
        return;
    }
    const unsigned seconds = (unsigned)state.range(0);
    android::sp<avkit::PlayerRig> rig = new avkit::PlayerRig;
    rig->init();
    double cpu = 0, wall = 0;
    uint64_t shown = 0;
    for (auto _ : state) {
        avkit::FeedPlan plan;
        plan.seconds = seconds;
        double c0 = cpuSeconds();
        avkit::SessionResult r = avkit::playSession(*rig, fx, plan);
        // The clock sums the CPU time of every thread in the process, so worker threads count too,
        // while sleeping adds nothing.
        double used = cpuSeconds() - c0;
        cpu += used;
        wall += r.wallMs / 1000.0;
        shown += r.after.rendered - r.before.rendered;
        state.SetIterationTime(used);
    }
    rig->deinit();
    double content = (double)seconds * (double)state.iterations();
    state.counters["content_s"] = content;
    state.counters["wall_s"] = wall;
    // 0.5 s of CPU over 10 s of content gives 50 ms per content second.
    state.counters["cpu_ms_per_content_s"] = cpu * 1000.0 / content;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["pictures_shown"] = (double)shown;
}
// One pass is fixed because manual time holds only CPU time: left to reach its usual minimum, the
// library could repeat the real-time playback many times.
BENCHMARK(BM_PlaybackCpuPerContentSecond)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The per-frame work of push and sync decision alone, without waiting: one second of content
// (15 pictures, 47 audio frames) pushed and passed to the hand-off table.
void BM_PushAndDecidePerContentSecond(benchmark::State& state) {
    PAVIX_Trace_SetGlobalSeverity(PAVIX_SEV_FATL);
    AVAgentData* a = GetAVAgentData();
    // Must come before the queues and the lock are created, since it would wipe their pointers.
    memset(a, 0, sizeof *a);
    AVSubscriber* s = &a->subscribers[0];
    AVMediaQueue_Create(&s->videoQ, nullptr, 716800);
    AVMediaQueue_Create(&s->audioQ, nullptr, 153600);
    AVMediaQueue_Create(&s->subtitleQ, nullptr, 4096);
    s->handoffLock = PAVIX_PG_CreateLock("bench handoff");
    AVService svc;
    memset(&svc, 0, sizeof svc);
    uint8_t block[4];
    svc.handle = block;
    svc.hasAudio = svc.hasVideo = 1;
    // Reset runs before the fields below are filled in, so it cannot undo them.
    AVSubscriber_Reset(s);
    s->service = &svc;
    PAVIX_AV_LoadDefaultOptions(&s->options);
    s->options.startCodeLength = 3;
    s->playType = 1;
    s->syncMethod = 1;
    s->decoderType = 2;
    s->videoPaused = 0;
    s->videoFirstPlayed = 1;
    s->audioPlaying = 1;
    s->audioReportTick = 1;
    std::vector<uint8_t> picture(2500, 0x5A), aac(300, 0x21);
    picture[2] = 1;
    picture[3] = 0x41;
    uint32_t ts = 1000;
    for (auto _ : state) {
        for (int f = 0; f < 15; f++) {
            // 15 steps of 66 make 990, below the 1000 added to ts per round, so timestamps keep
            // rising across rounds.
            MediaFrameHeader v = {(uint32_t)picture.size(), ts + (uint32_t)f * 66, picture.data()};
            AVMediaQueue_Push(&s->videoQ, &v);
        }
        for (int f = 0; f < 47; f++) {
            MediaFrameHeader au = {(uint32_t)aac.size(), ts + (uint32_t)f * 21, aac.data()};
            AVMediaQueue_Push(&s->audioQ, &au);
        }
        for (int f = 0; f < 15; f++) {
            // The audio clock is set to picture f's own timestamp, and the time passed to
            // DecideSync moves in the same steps of 66, so no real clock is involved.
            s->audioClock = ts + (uint32_t)f * 66;
            DecideSync(s, &s->videoTable, 100000 + (uint32_t)f * 66, 25);
            MediaFrameHeader out;
            // Emptying the table after each decision frees its slots for the next; popped data
            // belongs to the caller, who frees it.
            for (unsigned i = 0; i < MEDIAFRAMEBUFFER_ENTRIES; i++)
                if (s->videoTable.frames[i].data && AVHandoff_Pop(s, &s->videoTable, i, &out)) PAVIX_PG_Free(out.data);
        }
        // The loop never pops audio itself, so the 47 frames of each round would otherwise pile
        // up.
        AVMediaQueue_Clear(&s->audioQ);
        ts += 1000;
    }
    AVHandoff_Reset(s, &s->videoTable);
    AVMediaQueue_Destroy(&s->videoQ);
    AVMediaQueue_Destroy(&s->audioQ);
    AVMediaQueue_Destroy(&s->subtitleQ);
    PAVIX_PG_DestroyLock(s->handoffLock);
    // Also drops the pointer to svc, which dies with this stack frame.
    memset(a, 0, sizeof *a);
    state.counters["content_s_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushAndDecidePerContentSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
