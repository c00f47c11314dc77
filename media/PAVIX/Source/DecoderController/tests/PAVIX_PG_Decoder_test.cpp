/*
 * Drives the decoder controller through its C-style functions and compares the exact messages that
 * reach the fake Java side. Each test runs in a fixture that initialises the decoder, installs a
 * client whose listener is the fake, and undoes this afterwards. Helpers build NAL units and feed
 * them in, and take() drains the log between steps so that a comparison sees just the latest
 * messages. Elapsed time is checked where a wait must end early or be bounded.
 */
#include "DecoderController/PAVIX_PG_Decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeJava.h"
#include "IPAVIXMediaPlayerClient.h"
#include "Trace/PAVIX_Trace.h"

using android::sp;
using Lines = std::vector<std::string>;

namespace {

sp<android::PAVIXMediaPlayerClient> gClient;
// Reads gClient at each call, so a client replaced in SetUp is seen without registering again.
sp<android::IPAVIXMediaPlayerClient> provide() { return gClient; }

// Builds a NAL unit with a 3-byte start code, a header byte and 0xAB filler. Type 5 gives header
// 0x65 and type 7 gives 0x67. The size must be at least 4, as the first four bytes are written
// without a check.
std::vector<uint8_t> unit(int nalType, size_t size) {
    std::vector<uint8_t> u(size, 0xAB);
    u[0] = 0;
    u[1] = 0;
    u[2] = 1;
    u[3] = (uint8_t)(0x60 | nalType);
    return u;
}

// The frame borrows the vector's bytes, so a temporary from unit() is good here: it lives until
// the whole call expression ends.
int video(const std::vector<uint8_t>& u, int ts) {
    PAVIX_PG_Frame f = {(int32_t)u.size(), ts, u.data()};
    return PAVIX_PG_SupplyVideoData(nullptr, nullptr, &f);
}

// Sets up in the order decoder, client, listener, provider, so the controller can reach the client
// only once its listener is in place.
class PavixDecoder : public ::testing::Test {
protected:
    sp<FakeJava> java = new FakeJava;
    void SetUp() override {
        PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
        // The fake Java side answers from a thread; a loaded machine may run it late.
        setenv(PAVIX_DECODER_WAIT_ENV, "60000", 1);
        ASSERT_EQ(PAVIX_PG_InitializeAVDecoder(0), 1);
        gClient = new android::PAVIXMediaPlayerClient;
        gClient->setJNIListener(java);
        PAVIX_SetClientListenerProvider(provide);
    }
    void TearDown() override {
        // Answering threads are joined first, or a late one could signal a decoder that is already
        // uninitialised.
        java->joinAll();
        PAVIX_PG_UninitializeAVDecoder();
        // The provider is withdrawn before gClient is cleared, so the controller has no route to
        // an emptied pointer.
        PAVIX_SetClientListenerProvider(nullptr);
        PAVIX_PG_SetRenderQueuePush(nullptr);
        gClient.clear();
    }
    // Without an argument the configuration carries no SPS or PPS, so the NAL filter starts in
    // state 1. Success is 1 here but 0 for audio setup, while 2 means refused or failed in both.
    // The ASSERT leaves only this helper; the calling test goes on.
    void setupVideo(const PAVIX_VideoDecConfig* cfg = nullptr) {
        PAVIX_VideoDecConfig none = {nullptr, 0, nullptr, 0, 240, 320, 320, 240};
        ASSERT_EQ(PAVIX_PG_SetupVideoDecoder(nullptr, nullptr, cfg ? cfg : &none), 1);
    }
};

// The D53 bytes are the AudioSpecificConfig: 5 bits of object type, 4 of rate index, 4 of
// channels, then zeros. Type 2 at 48000 (index 3) with 2 channels is 00010 0011 0010 000, hence 11
// 90. A channel count of 0 is sent as 2, with N19 carrying 1.
TEST_F(PavixDecoder, AudioSetupSequences) {
    struct Case {
        int rate, channels;
        Lines want;
    } cases[] = {
        {48000, 2, {"N19(0,0)", "N52(48000,2)", "D53[2] 11 90", "N50(0,0)", "N51(0,0)"}},
        {24000, 1, {"N19(0,0)", "N52(24000,1)", "D53[2] 13 08", "N50(0,0)", "N51(0,0)"}},
        {44100, 2, {"N19(0,0)", "N52(44100,2)", "D53[2] 12 10", "N50(0,0)", "N51(0,0)"}},
        {48000, 0, {"N19(1,0)", "N52(48000,2)", "D53[2] 11 90", "N50(0,0)", "N51(0,0)"}},
    };
    // The log must be the same whether the answer comes inside the notification or later from
    // another thread.
    for (auto mode : {FakeJava::SYNC, FakeJava::THREAD}) {
        java->mode = mode;
        for (const Case& c : cases) {
            PAVIX_AudioDecConfig cfg = {0, c.rate, c.channels};
            ASSERT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
            // The refused setup must also be silent: the expected lines hold one N50, not two.
            EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 2);  // a second setup before the stop
            PAVIX_PG_StopAudioDecoder(nullptr);
            // Leaves no answering thread behind that could signal into the next case.
            java->joinAll();
            Lines want = c.want;
            EXPECT_EQ(java->take(), want) << c.rate << "/" << c.channels;
        }
    }
    PAVIX_AudioDecConfig odd = {0, 44000, 2};
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &odd), 2);  // no AudioSpecificConfig for it
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, nullptr), 2);
    EXPECT_TRUE(java->take().empty());
    EXPECT_EQ(buildingCodecSpecificInfo(1, 24000, 2), 0x1308);
}

// The header removed is 7 bytes: a 20-byte frame arrives as 13 bytes beginning with adts[7], and a
// frame of exactly 7 still goes out with length 0. N1 precedes the first frame after each setup
// and is not repeated for the second.
TEST_F(PavixDecoder, AudioFramesDropTheAdtsHeader) {
    PAVIX_AudioDecConfig cfg = {0, 48000, 2};
    ASSERT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
    // Discards the setup messages so that the comparison below starts at the first frame.
    java->take();
    std::vector<uint8_t> adts(20, 0x33), seven(7, 0xFF), six(6, 0xFF);
    adts[7] = 0x21;
    PAVIX_PG_Frame f1 = {20, 1000, adts.data()}, f2 = {7, 1021, seven.data()}, f3 = {6, 1042, six.data()};
    EXPECT_EQ(PAVIX_PG_SupplyAudioData(nullptr, &f1), 1);
    EXPECT_EQ(PAVIX_PG_SupplyAudioData(nullptr, &f2), 1);
    EXPECT_EQ(PAVIX_PG_SupplyAudioData(nullptr, &f3), 1);  // shorter than the header: dropped
    Lines want = {"N1(0,0)", "D54[13] 21 33 33 33 33 33 ext=1000", "D54[0] ext=1021"};
    EXPECT_EQ(java->take(), want);
    PAVIX_PG_StopAudioDecoder(nullptr);
    ASSERT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
    java->take();
    EXPECT_EQ(PAVIX_PG_SupplyAudioData(nullptr, &f1), 1);  // notify 1 again after a new setup
    EXPECT_EQ(java->take().front(), "N1(0,0)");
}

// A confirmation given while nobody waits is kept and used up by the next wait.
TEST_F(PavixDecoder, EarlyConfirmationEndsTheNextWaitAtOnce) {
    java->mode = FakeJava::NEVER;
    // A wait far longer than a loaded machine can delay the call: ending early is unmistakable.
    setenv(PAVIX_DECODER_WAIT_ENV, "120000", 1);
    // The fake answers nothing in this mode, so the setup below can succeed only through this
    // signal.
    PAVIX_PG_GiveAudioSignal();
    PAVIX_AudioDecConfig cfg = {0, 48000, 2};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60000));
}

// A missing answer has different results for setup and stop. Setup reports 2 after the 100 ms wait
// and leaves video DEAD, while stop gives up waiting and still reaches DEAD.
TEST_F(PavixDecoder, SilentDecoderFailsSetupAndStopGoesOn) {
    java->mode = FakeJava::NEVER;
    setenv(PAVIX_DECODER_WAIT_ENV, "100", 1);
    PAVIX_AudioDecConfig cfg = {0, 48000, 2};
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 2);
    // The failed setup left the decoder stopped: a new setup is accepted (and fails again).
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 2);
    PAVIX_VideoDecConfig v = {nullptr, 0, nullptr, 0, 240, 320, 320, 240};
    EXPECT_EQ(PAVIX_PG_SetupVideoDecoder(nullptr, nullptr, &v), 2);
    EXPECT_EQ(PAVIX_PG_GetVideoDecoderState(), VIDEO_DEC_IMPL_DEAD);
    // Answers are switched on for one setup, because the stop under test needs a running decoder.
    java->mode = FakeJava::SYNC;
    setupVideo();
    java->mode = FakeJava::NEVER;
    auto t0 = std::chrono::steady_clock::now();
    PAVIX_PG_StopVideoDecoder(nullptr);
    EXPECT_EQ(PAVIX_PG_GetVideoDecoderState(), VIDEO_DEC_IMPL_DEAD);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60000));
}

// The filter state climbs 1, 2, 3, 4 on SPS (7), PPS (8) and IDR (5) in that order. An IDR before
// the PPS is held back without changing the state, and from state 4 on slices (1) and SEI (6) pass
// too.
TEST_F(PavixDecoder, VideoSetupAndNalFilter) {
    setupVideo();
    EXPECT_EQ(java->take(), Lines({"N62(320,240)", "N63(320,240)", "N60(0,0)"}));
    EXPECT_EQ(PAVIX_PG_GetNalFilterState(), 1);
    struct Step {
        int type;
        bool passes;
        int state;
    } steps[] = {{5, false, 1}, {1, false, 1}, {7, true, 2}, {5, false, 2}, {8, true, 3},
                 {1, false, 3}, {5, true, 4}, {1, true, 4}, {6, true, 4}};
    int ts = 1000;
    for (const Step& s : steps) {
        java->take();
        // The return value is 1 for a filtered unit as well, so only the log and the filter state
        // tell whether it was sent.
        EXPECT_EQ(video(unit(s.type, 50), ts), 1);
        Lines got = java->take();
        // A 50-byte unit leaves as 51 bytes because its 3-byte start code becomes a 4-byte one.
        // The last line is checked because other messages may come before the frame.
        bool sent = !got.empty() && got.back().rfind("D66[51] 00 00 00 01", 0) == 0;
        EXPECT_EQ(sent, s.passes) << "type " << s.type;
        EXPECT_EQ(PAVIX_PG_GetNalFilterState(), s.state) << "type " << s.type;
        ts += 33;
    }
    PAVIX_PG_StopVideoDecoder(nullptr);
    EXPECT_EQ(java->take(), Lines({"N61(0,0)"}));
}

// Parameter sets from the configuration are sent ahead of the first frame as D64 and D65, each one
// byte longer for the wider start code: 10 becomes 11 and 6 becomes 7. After low buffer they are
// sent again, and slices are held back until an IDR arrives.
TEST_F(PavixDecoder, FirstFrameCarriesParameterSetsAndLowBufferResumesAtIdr) {
    std::vector<uint8_t> sps = unit(7, 10), pps = unit(8, 6);
    PAVIX_VideoDecConfig cfg = {sps.data(), 10, pps.data(), 6, 240, 320, 320, 240};
    setupVideo(&cfg);
    EXPECT_EQ(PAVIX_PG_GetNalFilterState(), 3);  // the configuration's SPS and PPS went through the filter
    java->take();
    auto idr = unit(5, 1200);
    EXPECT_EQ(video(idr, 1000), 1);
    Lines want = {"N0(0,0)", "D64[11] 00 00 00 01 67 ab", "D65[7] 00 00 00 01 68 ab",
                  "D66[1201] 00 00 00 01 65 ab ext=1000"};
    EXPECT_EQ(java->take(), want);
    EXPECT_EQ(video(unit(1, 100), 1033), 1);
    EXPECT_EQ(java->take(), Lines({"D66[101] 00 00 00 01 61 ab ext=1033"}));

    PAVIXReportPlayerState(2);  // low buffer
    // The slice triggers the repeated parameter sets but is itself withheld, as no D66 line
    // follows them.
    EXPECT_EQ(video(unit(1, 100), 1066), 1);
    EXPECT_EQ(java->take(), Lines({"N0(0,0)", "D64[11] 00 00 00 01 67 ab", "D65[7] 00 00 00 01 68 ab"}));
    EXPECT_EQ(video(unit(7, 10), 1099), 1);  // SPS: back to waiting for a PPS
    EXPECT_EQ(PAVIX_PG_GetNalFilterState(), 2);
    EXPECT_EQ(video(unit(5, 100), 1132), 1);
    EXPECT_EQ(PAVIX_PG_GetNalFilterState(), 2);
    // Drops what the SPS and the refused IDR left in the log, so that the count of 2 below covers
    // just the PPS and the accepted IDR.
    java->take();
    EXPECT_EQ(video(unit(8, 6), 1165), 1);
    EXPECT_EQ(video(unit(5, 100), 1198), 1);
    EXPECT_EQ(PAVIX_PG_GetNalFilterState(), 4);
    EXPECT_EQ(java->take().size(), 2u);
    EXPECT_EQ(video(unit(1, 4), 1200), 1);  // too short: wrong frame
    EXPECT_TRUE(java->take().empty());
}

// The new size is told to Java when the next unit is supplied, after that unit's own message: N13
// stands between the two slices, and last after the single slice that follows the second change.
// Supplying another slice at the same size adds no N13.
TEST_F(PavixDecoder, PictureSizeChangeIsAnnouncedOnce) {
    setupVideo();
    video(unit(7, 10), 1);
    video(unit(8, 6), 2);
    video(unit(5, 50), 3);
    // Everything up to the IDR is discarded here; the filter is then in state 4, so the slices
    // below pass.
    java->take();
    PAVIX_PG_SetVideoFormat(320, 240, 320, 240, 21, 115200);
    video(unit(1, 50), 4);
    video(unit(1, 50), 5);
    Lines got = java->take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "N13(320,240)");
    EXPECT_EQ(PAVIXGetVideoWidth(), 320);
    PAVIX_PG_SetVideoFormat(640, 480, 640, 480, 21, 460800);
    video(unit(1, 50), 6);
    EXPECT_EQ(java->take().back(), "N13(640,480)");
}

int32_t gPushed = 0;
// Stands in for a render queue that takes each picture, keeping its 4-byte index so the test can
// see what was pushed. Returning 0 means accepted; the negative result of refuseAll means the
// caller keeps the picture.
int acceptAll(void*, int, const uint8_t* data, int, void*) {
    memcpy(&gPushed, data, 4);
    return 0;
}
int refuseAll(void*, int, const uint8_t*, int, void*) { return -1; }

// N70 renders and N71 releases a decoded picture, each with its index and timestamp. A picture is
// identified by a 4-byte index passed by address, and each path must end in one of the two
// messages.
TEST_F(PavixDecoder, EveryDecodedPictureGetsOneRenderOrRelease) {
    setupVideo();
    java->take();
    // Declared outside the lambda so that the address handed over stays valid after the lambda
    // returns.
    int32_t idx;
    auto yuv = [&](int32_t index, int ts) {
        idx = index;
        supplyYUVDirectly((const uint8_t*)&idx, 4, ts);
    };
    // Direct path: shown once the picture size is known; an index of 0 is always shown.
    yuv(5, 1000);
    // Index 0 is rendered although the size is still unknown, whereas 5 just before it is
    // released; 6 is rendered because the format has been set by then.
    yuv(0, 1033);
    PAVIX_PG_SetVideoFormat(320, 240, 320, 240, 21, 115200);
    yuv(6, 1066);
    EXPECT_EQ(java->take(), Lines({"N71(5,1000)", "N70(0,1033)", "N70(6,1066)"}));
    // Render task without a queue that takes the picture: released at once.
    PAVIXEnableRenderTask(1);
    yuv(7, 1100);
    PAVIX_PG_SetRenderQueuePush(refuseAll);
    yuv(8, 1133);
    EXPECT_EQ(java->take(), Lines({"N71(7,1100)", "N71(8,1133)"}));
    PAVIX_PG_SetRenderQueuePush(acceptAll);
    yuv(9, 1166);
    EXPECT_TRUE(java->take().empty());  // the render task answers later
    EXPECT_EQ(gPushed, 9);
    // The last field decides the outcome: 1 gives N70 and 0 gives N71.
    PAVIX_RenderFrame shown = {1166, (const uint8_t*)&gPushed, 4, 1};
    renderTaskCallback(0, 0, shown, nullptr);
    int32_t dropped = 10;
    PAVIX_RenderFrame drop = {1200, (const uint8_t*)&dropped, 4, 0};
    renderTaskCallback(0, 0, drop, nullptr);
    // The timestamp comes before the length here, and the result is always a release, even for
    // index 9, which was rendered above.
    PAVIX_PG_ReleaseVideoRender((const uint8_t*)&gPushed, 1233, 4);
    EXPECT_EQ(java->take(), Lines({"N70(9,1166)", "N71(10,1200)", "N71(9,1233)"}));
    // TearDown resets the queue function but not this switch, so the test turns it off itself.
    PAVIXEnableRenderTask(0);
}

// A capture is sent only when the bytes held cover the whole picture, 256 here. The held frame may
// be a mere 4-byte index, and reading 256 bytes from it would run past its end.
TEST_F(PavixDecoder, CaptureSendsOnlyBytesItHolds) {
    setupVideo();
    PAVIX_PG_SetVideoFormat(16, 8, 16, 8, 21, 256);
    java->take();
    int32_t idx = 3;
    PAVIXReportPlayerState(2);
    supplyYUVDirectly((const uint8_t*)&idx, 4, 1000);
    java->take();
    EXPECT_EQ(PAVIXRequestCapture(), -1);  // the last frame is a 4-byte index, not 256 bytes
    EXPECT_TRUE(java->take().empty());
    std::vector<uint8_t> picture(256, 0x42);
    // A rendered frame with real pixels replaces the index as the held frame, so the following
    // request succeeds at once.
    PAVIX_RenderFrame f = {1033, picture.data(), 256, 1};
    renderTaskCallback(0, 0, f, nullptr);
    java->take();
    EXPECT_EQ(PAVIXRequestCapture(), 0);
    EXPECT_EQ(java->take(), Lines({"D18[256] 42 42 42 42 42 42"}));
    // In this state a request returns 0 without sending anything yet, unlike state 2, where the
    // result is known at once.
    PAVIXReportPlayerState(11);
    EXPECT_EQ(PAVIXRequestCapture(), 0);  // pending: served by the next direct frame
    supplyYUVDirectly((const uint8_t*)&idx, 4, 1066);
    EXPECT_EQ(java->take(), Lines({"N70(3,1066)"}));  // refused there too: only 4 bytes held
    // One byte short of the 256 needed is enough for a refusal.
    EXPECT_EQ(captureImage(picture.data(), 255), -1);
    PAVIX_PG_SetVideoFormat(400, 400, 400, 400, 21, 0);
    EXPECT_EQ(captureImage(picture.data(), 256), -1);  // above 292,863 bytes
}

// Latency is clamped to 0 through 4000, so -5 gives 0, 9000 gives 4000 and 120 is kept. Trick play
// can be entered only from a running decoder and left only once, and while it lasts normal video
// supply returns 2.
TEST_F(PavixDecoder, TrickPlayLatencyAndStates) {
    EXPECT_EQ(PAVIXSetVideoLatency(-5), 0);
    EXPECT_EQ(PAVIXSetVideoLatency(9000), 4000);
    EXPECT_EQ(PAVIXSetVideoLatency(120), 120);
    EXPECT_EQ(PAVIXStartTrickPlay(), -1);  // DEAD
    EXPECT_EQ(PAVIXGetVideoWidth(), 0);
    setupVideo();
    EXPECT_EQ(PAVIXStartTrickPlay(), 0);
    EXPECT_EQ(PAVIX_PG_GetVideoDecoderState(), VIDEO_DEC_IMPL_TRICK_PLAY);
    std::vector<uint8_t> big = unit(5, 600000);
    EXPECT_EQ(PAVIXDrawVideoFrame(big.data(), (int)big.size(), 1), 0);  // grows the trick buffer
    EXPECT_EQ(video(unit(1, 50), 2), 2);  // no decoding during trick play
    EXPECT_EQ(PAVIXStopTrickPlay(), 0);
    EXPECT_EQ(PAVIXStopTrickPlay(), -1);
    EXPECT_EQ(PAVIXStartTrickPlay(), 0);
    // No StopTrickPlay comes first: stopping must work directly from trick play.
    PAVIX_PG_StopVideoDecoder(nullptr);  // from trick play through normal decoding to DEAD
    EXPECT_EQ(PAVIX_PG_GetVideoDecoderState(), VIDEO_DEC_IMPL_DEAD);
    EXPECT_EQ(PAVIXGetMultiLanguageSeletionID(), 2);
}

// With no client there is nobody to answer, so setups must succeed without waiting. The fake is
// set to NEVER and the wait is 60 seconds, so a setup that did wait would time out and fail.
TEST_F(PavixDecoder, WithoutClientNothingIsSentAndNothingWaits) {
    PAVIX_SetClientListenerProvider(nullptr);
    java->mode = FakeJava::NEVER;
    PAVIX_AudioDecConfig cfg = {0, 48000, 2};
    EXPECT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
    setupVideo();
    EXPECT_EQ(video(unit(7, 10), 1), 1);
    PAVIX_PG_StopVideoDecoder(nullptr);
    PAVIX_PG_StopAudioDecoder(nullptr);
    EXPECT_TRUE(java->take().empty());
}

}  // namespace
