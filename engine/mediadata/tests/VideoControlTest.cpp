/*
 * Checks how H.264 is cut into slices and parameter sets, from single helpers up to complete
 * transport packets. The stream tests push PES payloads through VideoStream and compare what the
 * Recorder collected; since a PES is delivered only when the next one arrives, each test sends one
 * more than it checks. The Exp-Golomb test uses BitWriter as the counterpart of the engine's bit
 * reader. The last test replaces the direct calls with the AV manager and the demultiplexer.
 */
#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "EsFixtures.h"
#include "mediadata/EsProcessor.h"
#include "mediadata/VideoControl.h"
#include "os/DebugPolicy.h"

using namespace esfix;

namespace {

// Holds one video processor for the length of a test. It has to be declared after the Recorder so
// that it is cleared before the engine terminates.
struct VideoStream {
    EsProcessor* p;
    VideoStream() { p = ISDBT_VideoControl_CreateVideoInfo(7, 9, 0x100); }
    ~VideoStream() { ISDBT_VideoControl_ClearVideoInfo(p); }
    void pes(const Bytes& data, uint32_t pts, bool disc = false) {
        Bytes copy = data;
        PesHeaderInfo info = pesInfo(pts, disc);
        ISDBT_VideoControl_DataCallbackProcessor(p->pid, copy.data(), static_cast<uint32_t>(copy.size()), &info, p, 0,
                                                 0, 0);
    }
};

TEST(H264, AccessUnitGivesTwoFramesAndOnePair) {
    Recorder rec;
    VideoStream s;
    Bytes sps = spsNal(20, 15), pps = ppsNal();
    Bytes idr = sliceNal(true, 200), p1 = sliceNal(false, 150);
    // The access unit delimiter and SEI come first to show that neither is delivered as a frame or
    // disturbs the parameter sets.
    s.pes(concat({audNal(), seiNal(), sps, pps, idr, p1}), 90000);
    EXPECT_TRUE(rec.of("VideoFrame").empty());
    s.pes(concat({sliceNal(false, 120), sliceNal(false, 120)}), 90000 + 3003);
    auto frames = rec.of("VideoFrame");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(idr, frames[0].data);
    EXPECT_EQ(p1, frames[1].data);
    EXPECT_EQ(2000u, frames[0].ptsA);
    EXPECT_EQ(2000u, frames[0].ptsB);
    // Two slices share the PES, so the second is placed half a step on: 90000 + 1501 is 91501
    // ticks, or 2033 ms.
    EXPECT_EQ((90000u + 3003 / 2) / 45, frames[1].ptsB);
    auto inits = rec.of("VideoInit");
    ASSERT_EQ(1u, inits.size());
    EXPECT_EQ(1u, inits[0].kind);
    EXPECT_EQ(sps, inits[0].data);
    EXPECT_EQ(pps, inits[0].pps);
    // The pair was handed over, not kept: a lone PPS later reports nothing.
    s.pes(concat({pps, sliceNal(true, 100)}), 90000 + 2 * 3003);
    // Pushes out the PES with the lone PPS, so that a second init would have shown up before the
    // count is checked.
    s.pes(sliceNal(false, 100), 90000 + 3 * 3003);
    EXPECT_EQ(1u, rec.of("VideoInit").size());
}

TEST(H264, FourByteStartCodeLeavesNoTrailingZero) {
    Recorder rec;
    VideoStream s;
    Bytes a = sliceNal(true, 60), b = sliceNal(false, 60);
    // The added zeros turn both start codes into the 4-byte form. The second one directly follows
    // slice a and would be its last byte if the splitter did not drop it.
    Bytes pes = concat({Bytes{0}, a, Bytes{0}, b});
    s.pes(pes, 90000);
    s.pes(sliceNal(false, 60), 93003);
    auto frames = rec.of("VideoFrame");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(a, frames[0].data);
    EXPECT_EQ(b, frames[1].data);
}

TEST(H264, OneSecondStepDiscardsAndALongerOneAlsoMarks) {
    // 45000 ticks are exactly one second. Both steps lose the slice waiting from before the jump,
    // but only the longer one sets disc on the next frame.
    for (uint32_t step : {45000u, 45001u}) {
        Recorder rec;
        VideoStream s;
        // The lengths 80, 81 and 82 identify the slices: only 81 may come out, as 80 is discarded
        // and 82 is still waiting.
        s.pes(sliceNal(true, 80), 90000);
        s.pes(sliceNal(false, 81), 90000 + step);
        EXPECT_TRUE(rec.of("VideoFrame").empty()) << step;
        s.pes(sliceNal(false, 82), 90000 + step + 3003);
        auto frames = rec.of("VideoFrame");
        ASSERT_EQ(1u, frames.size()) << step;
        EXPECT_EQ(81u, frames[0].data.size());
        EXPECT_EQ(step == 45001u ? 1 : 0, frames[0].disc) << step;
    }
}

TEST(H264, SpsGateOnPictureWidthAndLength) {
    DebugPolicy_SwitchOnTrace(1);
    DebugPolicy_SwitchOnModuleTrace(QE_MEDIADATA, 1);
    struct Case {
        Bytes sps;
        bool reported;
        const char* name;
    } cases[] = {
        {spsNal(20, 15), true, "320 px"},
        {spsNal(11, 9), true, "176 px"},
        {spsNal(8, 6), false, "128 px"},
        {spsNal(20, 15, 77), true, "main profile"},
        {spsNal(20, 15, 44), false, "profile 44"},
        {spsNal(20, 15, 66, 100), true, "100 bytes"},
        {spsNal(20, 15, 66, 101), false, "101 bytes"},
    };
    for (const auto& c : cases) {
        // Log, recorder and stream are new for each case, so a report or message from one cannot
        // satisfy the next.
        android::LogCapture cap;
        Recorder rec;
        VideoStream s;
        s.pes(concat({c.sps, ppsNal(), sliceNal(true, 50)}), 90000);
        // Only this second PES makes the engine deliver the first, so without it no case would
        // report an init.
        s.pes(sliceNal(false, 50), 93003);
        EXPECT_EQ(c.reported ? 1u : 0u, rec.of("VideoInit").size()) << c.name;
        if (c.sps.size() > 100) {
            EXPECT_TRUE(cap.contains(nullptr, "sps length is too Big(Over 100Byte)")) << c.name;
        }
    }
    DebugPolicy_SwitchOnModuleTrace(QE_MEDIADATA, 0);
}

TEST(H264, ExpGolombReaderStaysInsideItsBuffer) {
    BitWriter w;
    // The four codes take 1, 7, 5 and 7 bits, so all but the first start off a byte boundary, and
    // the code for 4 crosses into the third byte.
    w.ue(0);
    w.ue(7);
    w.se(-3);
    w.se(4);
    w.put(1, 1);
    w.align();
    Bytes b = w.bytes();
    VideoBitReader r;
    ISDBT_VideoControl_bitstream_reset(&r, b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(0u, ISDBT_VideoControl_get_unsigned_exp_golomb(&r));
    EXPECT_EQ(7u, ISDBT_VideoControl_get_unsigned_exp_golomb(&r));
    EXPECT_EQ(-3, ISDBT_VideoControl_get_signed_exp_golomb(&r));
    EXPECT_EQ(4, ISDBT_VideoControl_get_signed_exp_golomb(&r));
    EXPECT_TRUE(r.valid);
    // With 24 zero bits the code never reaches its 1. The reader returns 0, which is also a legal
    // value, so callers must look at valid to tell the two apart.
    Bytes zeros(3, 0);
    ISDBT_VideoControl_bitstream_reset(&r, zeros.data(), 3);
    EXPECT_EQ(0u, ISDBT_VideoControl_get_unsigned_exp_golomb(&r));
    EXPECT_FALSE(r.valid);
    // The conversion works in place and returns the new length. Each of the three 3s follows two
    // zeros and is removed, the one at the very end included, so 10 bytes become 7.
    Bytes e = {0, 0, 3, 1, 0, 0, 3, 0, 0, 3};
    EXPECT_EQ(7u, ISDBT_VideoControl_EBSPtoRBSP(e.data(), 10, 0));
    EXPECT_EQ((Bytes{0, 0, 1, 0, 0, 0, 0}), Bytes(e.begin(), e.begin() + 7));
}

// Through the real demultiplexer: the AV manager registers both PIDs and the elementary
// streams come out of TS packets.
TEST(AvManager, StreamsFromTransportPackets) {
    Recorder rec;
    EsStreamDescription video = {1, 1, 0x100}, audio = {2, 2, 0x101};
    AvManager av{};
    ASSERT_EQ(1, AVManager_Initialize(&av, 5, &video, &audio));
    ASSERT_NE(nullptr, av.video);
    ASSERT_NE(nullptr, av.audio);
    Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
    Mpeg2System_SetTargetStream(sys, 1);
    // Continuity counters belong to a PID, so video and audio each keep their own over all three
    // rounds.
    uint8_t vcc = 0, acc = 0;
    Bytes ts;
    for (int i = 0; i < 3; ++i) {
        // Only the first round carries an SPS and PPS, which is why exactly one VideoInit is
        // expected.
        Bytes es = i == 0 ? concat({spsNal(20, 15), ppsNal(), sliceNal(true, 500)}) : sliceNal(false, 400);
        Bytes v = tsPackets(0x100, pesPacket(0xE0, 90000 + i * 3003, es), &vcc);
        Bytes a = tsPackets(0x101, pesPacket(0xC0, 90000 + i * 7680,
                                             concat({adtsFrame(90, 6, 1), adtsFrame(90, 6, 1), adtsFrame(90, 6, 1),
                                                     adtsFrame(90, 6, 1)})),
                            &acc);
        ts.insert(ts.end(), v.begin(), v.end());
        ts.insert(ts.end(), a.begin(), a.end());
    }
    Mpeg2System_ProcessData(sys, ts.data(), static_cast<uint32_t>(ts.size()), 1, 0);
    EXPECT_EQ(1u, rec.of("VideoInit").size());
    // Lower bounds, because the last PES on each PID has no successor to close it and the one
    // before may still be held.
    EXPECT_GE(rec.of("VideoFrame").size(), 1u);
    EXPECT_GE(rec.of("AudioFrame").size(), 3u);
    EXPECT_EQ(1, AVManager_Teminate(&av));
    // Teardown must also clear both pointers; the same manager is then used for another
    // initialisation.
    EXPECT_EQ(nullptr, av.video);
    EXPECT_EQ(nullptr, av.audio);

    // These differ from the accepted descriptions only in the second field, so the 0 below comes
    // from that value. A null manager must give 0 as well, even with valid descriptions.
    EsStreamDescription mpeg2 = {1, 9, 0x100}, silent = {2, 3, 0x101};
    EXPECT_EQ(0, AVManager_Initialize(&av, 5, &mpeg2, &silent));
    EXPECT_EQ(0, AVManager_Initialize(nullptr, 5, &video, &audio));
}

}  // namespace
