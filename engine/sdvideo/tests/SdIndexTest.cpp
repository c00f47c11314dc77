// The recording index as the H.264 path feeds it (with the packet indexes the demultiplexer
// leaves at 0 today), a stop racing the engine thread, and the library holding no stand-in.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CardFixture.h"
#include "base/TansyBase.h"
#include "event/EventHandler.h"
#include "mediadata/VideoControl.h"
#include "sdvideo/SdRecorder.h"

using namespace sdcard;

namespace {

// The slice is a 00 00 01 start code and one NAL header byte: 0x65 has type 5 (IDR) and 0x41 has
// type 1 (non-IDR). The 0x5A filler cannot form a second start code.
Bytes sliceNal(bool idr) {
    Bytes b = {0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
    while (b.size() < 40) b.push_back(0x5A);
    return b;
}

// Slot time runs at 45 units per millisecond, so ms 1000 is passed as 45000. The last argument is
// the one that comes back as the packet field of the index entries.
void feed(EsProcessor* p, bool idr, uint32_t ms, uint8_t disc, uint32_t lastPacketIndex) {
    Bytes nal = sliceNal(idr);
    uint32_t slot = ms * 45;
    VideoControl_FrameProcessing(p, nal.data(), static_cast<uint32_t>(nal.size()), &slot, 0, &disc, 0, 0, 0,
                                 lastPacketIndex);
}

// Reading through at() makes a short file throw and fail the test instead of reading past the
// buffer.
uint32_t be(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}

// Bits count from the top of each byte: bit position 11 is byte 1, shift 4. Index fields cross
// byte borders, so they are collected one bit at a time.
uint64_t bits(const Bytes& b, size_t bitPos, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        size_t bit = bitPos + static_cast<size_t>(i);
        v = (v << 1) | ((b.at(bit / 8) >> (7 - bit % 8)) & 1);
    }
    return v;
}

// Writes whole sequences of 31 packets and gives up at the first non-zero code. On success the
// recording is still running, and the caller has to stop it.
int startRecording(uint32_t writes) {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    int code = SdRecorder_StartVideoOperation(&r);
    Bytes in = packets(31 * writes);
    for (uint32_t i = 0; i < writes && code == 0; ++i) {
        SdVideoRequest w{};
        w.pBuffer = in.data() + i * 31 * 188;
        w.u32BuffLen = 31 * 188;
        w.u32RecordingPacketNum = 31;
        code = SdRecorder_WriteRecord(&w);
    }
    return code;
}

// Follows five slices through the recorder into the MOI and MAI files, then reads the same entries
// back through playback.
TEST(SdVideoIndex, VideoFeedFillsTseAndSectionTables) {
    Card card;
    EsProcessor* p = ISDBT_VideoControl_CreateVideoInfo(1, 2, 0x100);
    feed(p, false, 500, 0, 0);  // not recording: the index globals start clear
    ASSERT_EQ(0, startRecording(3));
    feed(p, true, 1000, 0, 40);
    feed(p, false, 1100, 0, 45);
    feed(p, true, 1500, 0, 70);
    feed(p, false, 3000, 1, 80);  // discontinuity forward: a section closes, a kind-3 one follows
    feed(p, false, 3200, 0, 90);
    // Opening a second table first puts the explicit entry below there, while the two IDR slices
    // stay in the first table.
    SdRecorder_insertTSETable();
    SdRecorder_insertTSEInfo(5, 31, 0x123456, 2500);
    EXPECT_EQ(0, stopAs(SDVIDEO_OP_RECORD));

    Bytes moi = card.read("SD_VIDEO/PRG001/MOV001.MOI");
    // The second table starts 52 bytes after the first: 28 for the table header plus two entries
    // of 12.
    ASSERT_EQ(192u + 28 + 2 * 12 + 28 + 12, moi.size());
    EXPECT_EQ(2u, be(moi, 190, 2));
    size_t t0 = 192;
    EXPECT_EQ(0u, be(moi, t0, 4));
    EXPECT_EQ(2u, be(moi, t0 + 26, 2));
    // Times count from the first slice fed during the recording, so the IDR at 1500 is stored as
    // 500. Each sequence of 32 units begins with an information unit: packet 31 opens sequence 1,
    // whose information unit is unit 32, so the packet itself is unit 33. A packet index of 0
    // gives unit 1 in the same way.
    struct Entry {
        uint32_t packet, unit, pts, time;
    } want[] = {{40, 1, 0, 0}, {70, 1, 0, 500}, {5, 33, 0x123456, 2500}};
    size_t at[] = {t0 + 28, t0 + 40, t0 + 52 + 28};
    // An entry is 96 bits: 3 zero bits, 12 for the packet, 25 for the unit, 24 for the PTS and 32
    // for the time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, bits(moi, at[i] * 8, 3));
        EXPECT_EQ(want[i].packet, bits(moi, at[i] * 8 + 3, 12)) << i;
        EXPECT_EQ(want[i].unit, bits(moi, at[i] * 8 + 15, 25)) << i << ": TPI 31 with N 32 is unit 33";
        EXPECT_EQ(want[i].pts, bits(moi, at[i] * 8 + 40, 24)) << i;
        EXPECT_EQ(want[i].time, bits(moi, at[i] * 8 + 64, 32)) << i;
    }
    EXPECT_EQ(90u, be(moi, t0 + 52, 4)) << "a new table starts at the last TPI";

    Bytes mai = card.read("SD_VIDEO/PRG001/MOV001.MAI");
    ASSERT_EQ(16u + 3 * 12, mai.size());
    EXPECT_EQ(3u, be(mai, 14, 2));
    uint32_t kinds[] = {1, 3, 1};
    // The spans are 1000 to 1500, the jump from 1500 to 3000 that the kind-3 section covers, and
    // 3000 to 3200. In units of 512 ticks at 90 kHz they round down to 87, 263 and 35.
    uint32_t durations[] = {(500 * 90) >> 9, (1500 * 90) >> 9, (200 * 90) >> 9};  // last: closed by stop at 3200
    for (int i = 0; i < 3; ++i) {
        size_t e = (16 + 12 * static_cast<size_t>(i)) * 8;
        EXPECT_EQ(kinds[i], bits(mai, e, 7)) << i;
        EXPECT_EQ(durations[i], bits(mai, e + 72, 24)) << i;
    }

    // The stop cleared the open section: a slice after it writes nothing again.
    feed(p, true, 4000, 0, 100);
    EXPECT_EQ(mai, card.read("SD_VIDEO/PRG001/MOV001.MAI"));
    EXPECT_EQ(moi, card.read("SD_VIDEO/PRG001/MOV001.MOI"));
    ISDBT_VideoControl_ClearVideoInfo(p);

    // Playback's I-frame table divides the stored unit index by the recording's N.
    uint32_t sequences = 0, perSequence = 0, duration = 0, count = 4;
    SdVideoIframeInfo table[4] = {};
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    r.u32PlaybackProgramNo = 1;
    r.u32PlaybackMOFileNo = 1;
    r.pReadPacketSequenceNum = &sequences;
    r.pPacketNumInOnePacketSequence = &perSequence;
    r.pPlaybackDuration = &duration;
    r.pIframeTable = table;
    r.pIframeNum = &count;
    ASSERT_EQ(0, SdRecorder_StartVideoOperation(&r));
    ASSERT_EQ(3u, count);
    // Unit 33 divided by 32 is sequence 1.
    EXPECT_EQ(1u, table[2].u32SeqIndex);
    EXPECT_EQ(2500u, table[2].u32IframeTime);
    // The stored PTS is in units of 512/90 ms, so 0x123456 gives 6787106. A 24-bit value times 512
    // can exceed 32 bits, hence the 64-bit constant.
    EXPECT_EQ(static_cast<uint32_t>(0x123456ull * 512 / 90), table[2].u32Pts);
    EXPECT_EQ(0, stopAs(SDVIDEO_OP_PLAYBACK));
}

// Stops a recording while a second thread keeps feeding slices under the data lock, to show that
// the two locks are never taken in a deadly order.
TEST(SdVideoIndex, StopFromAnotherThreadWhileTheEngineFeedsSlices) {
    ASSERT_EQ(1, TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr));
    {
        Card card;
        ASSERT_EQ(0, startRecording(1));
        EsProcessor* p = ISDBT_VideoControl_CreateVideoInfo(1, 2, 0x100);
        EventHandler* handler = TansyBase_GetEventHandler();
        ASSERT_NE(nullptr, handler);
        std::atomic<bool> quit{false};
        std::atomic<uint32_t> fed{0};
        std::thread engine([&] {
            for (uint32_t ms = 1000; !quit; ms += 33) {
                EventHandler_AcquireDataLock(handler);  // as the engine thread runs each event
                // Steps of 33 ms put exactly one IDR in each half second: 1000 qualifies, and the
                // next is 1528, where the remainder is 28.
                feed(p, ms % 500 < 33, ms, 0, 1 + ms / 33);
                EventHandler_ReleaseDataLock(handler);
                ++fed;
            }
        });
        // One deadline covers both waits below, the one for the first 50 slices and the one for
        // the stop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fed < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        std::atomic<bool> stopped{false};
        std::atomic<int> code{-1};
        std::thread stopper([&] {
            code = stopAs(SDVIDEO_OP_RECORD);
            stopped = true;
        });
        while (!stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!stopped) {
            ADD_FAILURE() << "the stop did not end: the module and data locks deadlocked";
            // Joining deadlocked threads would hang, and destroying them unjoined would call
            // std::terminate, so the process leaves at once. _Exit does not flush stdio, so the
            // failure text is flushed first.
            fflush(nullptr);
            _Exit(1);
        }
        // The feeder runs until the stop has returned, so the two overlap for the whole stop.
        quit = true;
        engine.join();
        stopper.join();
        EXPECT_EQ(0, code);
        // 28 bytes are the 16-byte header and one section entry.
        EXPECT_GE(card.read("SD_VIDEO/PRG001/MOV001.MAI").size(), 28u) << "the open section was closed";
        ISDBT_VideoControl_ClearVideoInfo(p);
    }
    TansyBase_Terminate();
}

// Inspects the built library's symbol table instead of calling it. TANSYPG must hold the library's
// path.
TEST(SdVideoIndex, EngineLibraryHoldsOnlyTheRecorder) {
    const char* lib = getenv("TANSYPG");
    ASSERT_TRUE(lib && *lib);
    std::string cmd = std::string("nm -C '") + lib + "' 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char line[1024];
    int defined = 0, weak = 0;
    while (fgets(line, sizeof line, f)) {
        std::string l = line;
        if (l.find("SdRecorder_") == std::string::npos) continue;
        // A 64-bit nm line has 16 address columns and a space, blank for undefined symbols, so the
        // type letter is at index 17.
        char kind = l.size() > 17 ? l[17] : ' ';
        if (kind == 'W' || kind == 'w' || kind == 'V' || kind == 'v') ++weak;
        if (l.find(" SdRecorder_GetState(") != std::string::npos && (kind == 'T' || kind == 't')) ++defined;
    }
    pclose(f);
    EXPECT_EQ(1, defined) << "SdRecorder_GetState is the recorder's";
    EXPECT_EQ(0, weak) << "no weak stand-in left in libTansyPG";
}

}  // namespace
