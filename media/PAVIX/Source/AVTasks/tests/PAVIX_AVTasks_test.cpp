// Audio start point and pacing, the SPS reader against ffprobe, reordered frames.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "AVController/PAVIX_AVInternal.h"
#include "AVTasks/PAVIX_SpsReader.h"
#include "AVTestKit.h"
#include "IPAVIXMediaPlayerClient.h"

namespace {

// Records the audio frames (54) that reach the decoder side.
class AudioSink : public android::PAVIXMediaPlayerListener {
public:
    // Timestamps in order of arrival, which the tests compare with the ones they pushed.
    std::vector<int> timestamps;
    void notify(int msg, int, int, void*) override {
        // No real player stands behind this listener, so messages 50 and 51 are answered with the
        // audio signal from inside the callback.
        if (msg == 50 || msg == 51) PAVIX_PG_GiveAudioSignal();
    }
    void sendData(int type, int, void*, int ext, void*) override {
        // ext carries the frame's timestamp; other types are ignored, so the vector's size is the
        // number of audio frames sent.
        if (type == 54) timestamps.push_back(ext);
    }
    void genericCallback(int, int, int, int) override {}
};

// The provider hands out this same client, so it has to be set before a test decodes and stay set
// until TearDown has removed the provider.
android::sp<android::PAVIXMediaPlayerClient> gClient;
android::sp<android::IPAVIXMediaPlayerClient> provide() { return gClient; }

// Sets up one subscriber by hand, with a real audio queue and a client that ends in AudioSink.
// Tests push frames, call AudioTask_DecodeAudio directly and look at what reached the sink, one
// call at a time.
class AudioTaskFixture : public ::testing::Test {
protected:
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s = nullptr;
    AVService svc;
    // Gives svc.handle a non-null address that lives as long as the fixture.
    uint8_t handleBlock[4] = {0};
    android::sp<AudioSink> sink = new AudioSink;

    void SetUp() override {
        PAVIX_LoadDefaultTraceFilter();
        // Has to come before the rest of the setup: the subscriber with its queue, lock and
        // options lies inside this block, and clearing it later would wipe them.
        memset(a, 0, sizeof *a);
        ASSERT_EQ(PAVIX_PG_InitializeAVDecoder(2), 1);
        gClient = new android::PAVIXMediaPlayerClient;
        gClient->setJNIListener(sink);
        PAVIX_SetClientListenerProvider(provide);
        PAVIX_AudioDecConfig cfg = {5, 48000, 2};
        ASSERT_EQ(PAVIX_PG_SetupAudioDecoder(nullptr, &cfg), 0);
        s = &a->subscribers[0];
        ASSERT_TRUE(AVMediaQueue_Create(&s->audioQ, nullptr, 65536));
        s->handoffLock = PAVIX_PG_CreateLock("test handoff");
        // The reset comes before the individual fields, so the values assigned below are the ones
        // the test starts with.
        AVSubscriber_Reset(s);
        memset(&svc, 0, sizeof svc);
        svc.handle = handleBlock;
        svc.hasAudio = svc.hasVideo = 1;
        s->service = &svc;
        PAVIX_AV_LoadDefaultOptions(&s->options);
        s->playType = 1;
        s->syncMethod = 1;
        s->decoderType = 2;
        // Playback starts as already buffered and not paused.
        // LossMarkerReachesTheDecoderAsNullFrame relies on this when it checks that both flags
        // flip.
        s->bufferingStarted = 1;
        s->audioPaused = 0;
    }
    // The queue and lock are released while the subscriber still holds them; the final memset
    // would lose them. It also keeps this state from reaching the next test, which uses the same
    // agent data.
    void TearDown() override {
        PAVIX_PG_StopAudioDecoder(nullptr);
        AVMediaQueue_Destroy(&s->audioQ);
        PAVIX_PG_DestroyLock(s->handoffLock);
        PAVIX_PG_UninitializeAVDecoder();
        PAVIX_SetClientListenerProvider(nullptr);
        gClient.clear();
        memset(a, 0, sizeof *a);
    }
    // ASSERT_NE needs a void function and on failure leaves only this helper, not the calling
    // test.
    void pushAudio(uint32_t ts, int size = 20) {
        std::vector<uint8_t> f((size_t)size, 0x21);
        MediaFrameHeader h = {(uint32_t)size, ts, f.data()};
        ASSERT_NE(AVMediaQueue_Push(&s->audioQ, &h), 0);
    }
};

TEST_F(AudioTaskFixture, StartPointMatchesTheFirstIFrame) {
    s->firstIFrameTimestamp = 1000;
    for (uint32_t ts : {900u, 964u, 1028u, 1092u}) pushAudio(ts);
    // One call goes through three frames: 900 and 964 lie before the I-frame at 1000, and 1028 is
    // the first that does not.
    AudioTask_DecodeAudio(s);
    ASSERT_EQ(sink->timestamps.size(), 1u);
    EXPECT_EQ(sink->timestamps[0], 1028);  // 900 and 964 were dropped
    AudioTask_DecodeAudio(s);              // found once: the next call supplies the next frame
    ASSERT_EQ(sink->timestamps.size(), 2u);
    EXPECT_EQ(sink->timestamps[1], 1092);
}

TEST_F(AudioTaskFixture, LossMarkerReachesTheDecoderAsNullFrame) {
    uint8_t zero = 0;
    // A loss marker is a frame of one zero byte; pushAudio's default of 20 bytes of 0x21 cannot be
    // mistaken for it.
    MediaFrameHeader marker = {1, 500, &zero};
    ASSERT_NE(AVMediaQueue_Push(&s->audioQ, &marker), 0);
    pushAudio(521);
    // The marker uses up a whole call, so 521 needs the second one.
    AudioTask_DecodeAudio(s);
    EXPECT_TRUE(sink->timestamps.empty());  // a null frame sends nothing
    AudioTask_DecodeAudio(s);
    ASSERT_EQ(sink->timestamps.size(), 1u);
    EXPECT_EQ(sink->timestamps[0], 521);
    AudioTask_DecodeAudio(s);  // nothing left: low buffer, audio paused
    EXPECT_TRUE(s->audioPaused);
    EXPECT_FALSE(s->bufferingStarted);
}

TEST_F(AudioTaskFixture, PacedAudioWaitsWhenAheadOfTheWallClock) {
    s->options.audioSync = 1;
    // The decider is obtained through a function and outlives a single test, so it is initialised
    // before any frame is paced.
    initAudioSyncDecider(AudioTask_Decider(), 0);
    pushAudio(10000);
    pushAudio(10400);  // 400 ms of media after the first frame, supplied at once: too early
    AudioTask_DecodeAudio(s);
    AudioTask_DecodeAudio(s);
    EXPECT_EQ(sink->timestamps.size(), 1u);
    // Together with the sink's count this shows that the early frame was held back and not
    // dropped. The result depends on the two calls running much closer together than 400 ms.
    EXPECT_EQ(s->audioQ.count, 1);
}

// Returns ffprobe's answer as "width,height", or an empty string when it cannot be run or prints
// nothing. Only the first output line is read.
std::string probe(const std::string& file) {
    std::string cmd = std::string(PAVIX_AV_FFPROBE) +
                      " -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + file;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[128] = {0};
    // With no output fgets fails, and the buffer is made an empty string explicitly.
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ',')) s.pop_back();
    return s;
}

TEST(SpsReader, PictureSizeAgreesWithFfprobe) {
    const char* files[] = {"v320x240.h264", "v320x180.h264", "vinterlaced.h264", "vhigh.h264"};
    for (const char* name : files) {
        std::string path = std::string(PAVIX_AV_FIXTURES) + "/" + name;
        std::vector<uint8_t> data;
        // GTEST_SKIP leaves the whole test, so one missing fixture also skips the files after it.
        if (!avkit::readFile(path, data)) GTEST_SKIP() << "fixture missing (ffmpeg not installed?): " << path;
        if (std::string(PAVIX_AV_FFPROBE).empty() || std::string(PAVIX_AV_FFPROBE).find("NOTFOUND") != std::string::npos)
            GTEST_SKIP() << "ffprobe not installed";
        // First SPS: the bytes after its NAL header up to the next start code.
        size_t at = 0, end = 0;
        // A NAL type is the low five bits of its header, so 0x67 gives 7. A four-byte start code
        // is found too, since it ends in the same three bytes. The bound leaves at least one byte
        // after the header.
        for (size_t i = 0; i + 4 < data.size(); i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) {
                at = i + 4;
                break;
            }
        // A match sets at to 4 or more, so 0 can stand for not found.
        ASSERT_NE(at, 0u) << name;
        // The stop at three zeros covers a four-byte start code as well as zero padding.
        for (end = at; end + 3 < data.size(); end++)
            if (data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 1 || data[end + 2] == 0)) break;
        PAVIX_PictureSize size;
        // A result of 1 needs bytes left over beyond those fetched ahead, so each fixture's SPS
        // has to continue well past the size fields.
        EXPECT_EQ(h264_parse_sps(data.data() + at, (int)(end - at), &size), 1) << name;
        char mine[64];
        snprintf(mine, sizeof mine, "%d,%d", size.width, size.height);
        EXPECT_EQ(mine, probe(path)) << name;
        EXPECT_EQ(size.codedWidth % 16, 0);
        // Cropping only takes lines away; 180 visible lines, for instance, need 192 coded ones.
        EXPECT_GE(size.codedHeight, size.height);
    }
}

TEST(SpsReader, ShortAndHostileInputStaysInBounds) {
    // Describes 320 by 240: the width code 000010100 is 19, so 20 macroblocks of 16, and the
    // height code 0001111 is 14, so 15.
    const uint8_t base[] = {0x42, 0xC0, 0x0D, 0xF4, 0x0A, 0x0F, 0xD0, 0x80};
    PAVIX_PictureSize size;
    // n of 0 returns before any read; 1 to 7 run the parser on a truncated set.
    for (size_t n = 0; n < sizeof base; n++)  // read past the end: 0xFF bytes, and a short read
        EXPECT_EQ(h264_parse_sps(base, (int)n, &size), 0) << n;
    uint8_t ones[40];
    memset(ones, 0, sizeof ones);  // leading zeros in every Exp-Golomb code
    ones[0] = 100;
    // The result is not checked. What matters is that the call returns, with each run of zeros cut
    // off at 32.
    h264_parse_sps(ones, sizeof ones, &size);
    EXPECT_EQ(h264_parse_sps(nullptr, 10, &size), 0);
}

std::vector<uint32_t> gReordered;
void reorderedCb(int, int, uint32_t ts, uint32_t, uint32_t, void*) { gReordered.push_back(ts); }

TEST(ReorderedFrames, SmallestOfThreeAndFlushOnBackwardJump) {
    AVAgentData* a = GetAVAgentData();
    memset(a, 0, sizeof *a);
    a->subscribers[0].playType = 1;
    a->reorderedCallback = reorderedCb;
    gReordered.clear();
    // Four frames in and one out: three stay held, and 5900 is the smallest seen.
    for (uint32_t ts : {6000u, 5900u, 7000u, 6100u}) PAVIX_DecodedFrame_PushData(1, ts, ts, 0, nullptr);
    EXPECT_EQ(gReordered, (std::vector<uint32_t>{5900}));
    PAVIX_DecodedFrame_PushData(1, 1000, 1, 0, nullptr);  // more than 5 s back: flush first
    // 1000 is 5100 below the last push, so the three held frames come out in ascending order. The
    // new frame is not among them; it is the one still held.
    EXPECT_EQ(gReordered, (std::vector<uint32_t>{5900, 6000, 6100, 7000}));
    EXPECT_EQ(a->subscribers[0].reordered.filled, 1);
    memset(a, 0, sizeof *a);
}

}  // namespace
