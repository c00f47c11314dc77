// Bytes of TS per second through the SD-Video recorder's write and read paths (N = 32), beside
// plain fwrite/fread of the same stream-file bytes in the same run. A full-seg service is about
// 2.9 MB/s of TS.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sdvideo/SdRecorder.h"

namespace {

// One write carries 31 * 188 = 5828 bytes of TS and takes 32 * 192 = 6144 bytes in the stream
// file.
const uint32_t kPackets = 31;
const uint32_t kSequences = 1024;  // 6 MiB of stream file per recording

// A temporary card directory for one benchmark. The environment variable is set before
// SdRecorder_Init, and the recorder is shut down before its directory is deleted.
struct BenchCard {
    std::string dir;
    BenchCard() {
        char tmpl[] = "/tmp/sdvideobenchXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TANSY_SDCARD_DIR", dir.c_str(), 1);
        SdRecorder_Init();
    }
    ~BenchCard() {
        SdRecorder_DeInit();
        // The error_code overload does not report file errors by throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Each packet starts with the sync byte 0x47 and continues with a pattern that differs between
// packets: byte 3 of packet 2 is 5.
std::vector<uint8_t> tsPackets() {
    std::vector<uint8_t> b(kPackets * 188);
    for (uint32_t i = 0; i < kPackets; ++i) {
        b[i * 188] = 0x47;
        for (uint32_t k = 1; k < 188; ++k) b[i * 188 + k] = static_cast<uint8_t>(i + k);
    }
    return b;
}

// The operation passed has to be the one that was started.
int stop(uint8_t op) {
    SdVideoRequest s{};
    s.u8Operation = op;
    return SdRecorder_StopVideoOperation(&s);
}

// One complete recording: start, 1024 writes of the same 31 packets, stop. That is 5,967,872 bytes
// of TS.
void recordOnce(std::vector<uint8_t>& ts) {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    SdRecorder_StartVideoOperation(&r);
    for (uint32_t q = 0; q < kSequences; ++q) {
        SdVideoRequest w{};
        w.pBuffer = ts.data();
        w.u32BuffLen = static_cast<uint32_t>(ts.size());
        w.u32RecordingPacketNum = kPackets;
        SdRecorder_WriteRecord(&w);
    }
    stop(SDVIDEO_OP_RECORD);
}

void BM_SdRecorderWriteRecord(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> ts = tsPackets();
    for (auto _ : state) {
        recordOnce(ts);
        // Erasing is left out of the timing and gives each iteration an empty card, so recordings
        // do not pile up.
        state.PauseTiming();
        SdVideoRequest e{};
        e.u8Operation = SDVIDEO_OP_ERASE_ALL;
        SdRecorder_StartVideoOperation(&e);
        stop(SDVIDEO_OP_ERASE_ALL);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequences * ts.size());
}
BENCHMARK(BM_SdRecorderWriteRecord)->Unit(benchmark::kMillisecond);

void BM_PlainFwrite(benchmark::State& state) {
    BenchCard card;
    // One sequence as large as the recorder stores it, 6144 bytes, so both benchmarks put the same
    // amount on disk.
    std::vector<uint8_t> seq(32 * 192, 0x47);
    std::string path = card.dir + "/plain.tod";
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "wb");
        for (uint32_t q = 0; q < kSequences; ++q) fwrite(seq.data(), 1, seq.size(), f);
        fclose(f);
    }
    // Counts the TS payload, 5828 bytes per sequence, and not the 6144 written, so the rate
    // compares directly with the recorder's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequences * kPackets * 188);
}
BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond);

void BM_SdRecorderReadPlayback(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> ts = tsPackets();
    recordOnce(ts);
    uint32_t sequences = 0, per = 0, duration = 0, got = 0;
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    // The card is new and holds a single recording, hence programme 1 and file 1.
    r.u32PlaybackProgramNo = 1;
    r.u32PlaybackMOFileNo = 1;
    r.pReadPacketSequenceNum = &sequences;
    r.pPacketNumInOnePacketSequence = &per;
    r.pPlaybackDuration = &duration;
    if (SdRecorder_StartVideoOperation(&r) != 0) {
        state.SkipWithError("playback did not start");
        return;
    }
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    // Room for count sequences of TS: 46,624 bytes for 8 and 186,496 for 32.
    std::vector<uint8_t> out(count * kPackets * 188);
    for (auto _ : state) {
        // The first read of each iteration seeks to the start and later ones continue from the
        // current position. A non-zero result ends the pass; 1024 sequences take 128 reads of 8.
        uint8_t origin = SDVIDEO_SEEK_START;
        for (;;) {
            SdVideoRequest q{};
            q.pBuffer = out.data();
            q.u32BuffLen = static_cast<uint32_t>(out.size());
            q.u32RequestPacketSequenceNum = count;
            q.enuPlaybackSeekOrigin = origin;
            q.pReadPacketSequenceNum = &got;
            if (SdRecorder_ReadPlayback(&q) != 0) break;
            origin = SDVIDEO_SEEK_CURRENT;
            benchmark::DoNotOptimize(out.data());
        }
    }
    stop(SDVIDEO_OP_PLAYBACK);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequences * ts.size());
}
BENCHMARK(BM_SdRecorderReadPlayback)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_PlainFread(benchmark::State& state) {
    BenchCard card;
    std::vector<uint8_t> ts = tsPackets();
    recordOnce(ts);
    std::string path = card.dir + "/SD_VIDEO/PRG001/MOV001.TOD";
    // Reads as many sequences per call as the playback benchmark, at their stored size: 8 * 6144 =
    // 49,152 bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) * 32 * 192);
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        while (fread(buf.data(), 1, buf.size(), f) > 0) benchmark::DoNotOptimize(buf.data());
        fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSequences * kPackets * 188);
}
BENCHMARK(BM_PlainFread)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
