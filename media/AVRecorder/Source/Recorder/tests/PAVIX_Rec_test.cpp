/*
 * Tests the track merge directly through SyncFilter and the whole recorder through the PAVIX_Rec
 * calls. The filter tests push small frames and compare what the collect callback gathered. The
 * recorder tests configure a context, feed it made-up frames or fixture streams, stop it, and then
 * examine the MP4 by its size or with ffprobe and ffmpeg. Tests that need those tools or the
 * fixtures skip themselves when they are absent.
 */
#include "Recorder/PAVIX_Rec.h"

#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <string>
#include <vector>

#include "RecTestUtil.h"
#include "TraceTestSupport.h"

PAVIX_TRACE_TEST_ENVIRONMENT();

using namespace rectest;

namespace {

struct Delivered {
    uint32_t ts;
    int track;
    uint32_t length;
};

// Keeps only timestamp, track and length, since the frame bytes need not outlast the callback. The
// context must be the vector that was given to SyncFilter_init.
int collect(void* context, const uint8_t*, uint32_t length, uint32_t timestamp, int track) {
    static_cast<std::vector<Delivered>*>(context)->push_back({timestamp, track, length});
    return 0;
}

TEST(SyncFilter, MergesTracksInTimestampOrderFromTheLaterStart) {
    std::vector<Delivered> got;
    SyncFilter* f = SyncFilter_init(2, collect, 1024, &got);
    ASSERT_NE(f, nullptr);
    uint8_t b[16] = {0x65};
    // Audio from 1000 every 20 ms, video from 1400 every 33 ms, interleaved as they arrive.
    std::vector<std::pair<int, uint32_t>> in;
    // Audio also has a frame at 1400 (1000 + 20 x 20), so the two tracks tie exactly at the start
    // of the output.
    for (uint32_t t = 1000; t < 2500; t += 20) in.push_back({0, t});
    for (uint32_t t = 1400; t < 2500; t += 33) in.push_back({1, t});
    // The stable sort keeps audio ahead of video at equal timestamps. The merge opens with the
    // video push at 1400: audio from 1000 to 1380 is dropped, and the audio frame at 1400 leaves
    // first.
    std::stable_sort(in.begin(), in.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (auto& [track, ts] : in) ASSERT_GE(SyncFilter_pushData(f, track, b, sizeof b, ts), 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().ts, 1400u);
    for (size_t i = 1; i < got.size(); i++) {
        EXPECT_GE(got[i].ts, got[i - 1].ts) << i;
        EXPECT_GE(got[i].ts, 1400u);
    }
    // Among equal timestamps the lower track goes first.
    EXPECT_EQ(got.front().track, 0);
    SyncFilter_deinit(f);
}

// Runs the refused inputs first on a fresh filter, so the single delivery at the end also shows
// that none of them queued a frame or started a track.
TEST(SyncFilter, RefusesBadInputAndMapsZeroTimestamps) {
    std::vector<Delivered> got;
    SyncFilter* f = SyncFilter_init(2, collect, 1024, &got);
    uint8_t b[4] = {1, 2, 3, 4};
    // The oversized case passes a 4-byte buffer with a huge length, which works because the length
    // is checked before the bytes are read. The last case is valid and returns 0 without a
    // delivery, as track 1 has not started.
    struct Case {
        const uint8_t* data;
        uint32_t length;
        int track;
        int want;
    } cases[] = {
        {nullptr, 4, 0, PAVIX_SYNC_FAILED}, {b, 0, 0, PAVIX_SYNC_FAILED},
        {b, PAVIX_SYNC_MAX_FRAME + 1, 0, PAVIX_SYNC_FAILED}, {b, 4, 2, PAVIX_SYNC_FAILED},
        {b, 4, -1, PAVIX_SYNC_FAILED}, {b, 4, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(SyncFilter_pushData(f, c.track, c.data, c.length, 0), c.want);
    // Starts track 1 and so opens the merge. Track 0 delivers its frame and is then empty, which
    // leaves this one queued and makes the count 1.
    EXPECT_EQ(SyncFilter_pushData(f, 1, b, 4, 0), 0);
    // 0 means "no timestamp yet": both become 1, and the lower track leaves first.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ts, 1u);
    EXPECT_EQ(got[0].track, 0);
    SyncFilter_deinit(f);
}

// One growth step from a 1024-byte pool: the frame length pushed, and the pool size expected
// afterwards.
struct GrowCase {
    uint32_t frame;
    uint32_t grownTo;
};
class SyncFilterGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(SyncFilterGrowth, FullPoolGrowsAndKeepsItsFrames) {
    std::vector<Delivered> got;
    SyncFilter* f = SyncFilter_init(2, collect, 1024, &got);
    std::vector<uint8_t> small(GetParam().frame, 0x41);
    // Only track 0 has started, so its frames stay queued until the pool is full.
    uint32_t pushed = 0;
    // The push that triggers the growth is counted too, so pushed is the full number of frames
    // track 0 must deliver. The limit of 2000 stops the loop if the pool never grows.
    while (SyncFilter_poolSize(f, 0) == 1024) {
        ASSERT_EQ(SyncFilter_pushData(f, 0, small.data(), (uint32_t)small.size(), 100 + pushed), 0);
        pushed++;
        ASSERT_LT(pushed, 2000u);
    }
    EXPECT_EQ(SyncFilter_poolSize(f, 0), GetParam().grownTo);
    uint8_t v[8] = {0x65};
    // Both tracks start at 100, so no audio is dropped. This push releases only the first audio
    // frame and itself, after which track 1 is empty and the merge stops.
    EXPECT_EQ(SyncFilter_pushData(f, 1, v, sizeof v, 100), 0);
    EXPECT_EQ(SyncFilter_pushData(f, 1, v, sizeof v, 1000000), 0);  // holds the merge open
    // Nothing queued before the growth was lost: every frame at or after the start leaves.
    uint32_t audio = 0;
    // The comparison adds 1 for each audio frame and 0 for each video frame.
    for (const Delivered& d : got) audio += d.track == 0;
    EXPECT_EQ(audio, pushed);
    SyncFilter_deinit(f);
}

// Each case takes a different branch of the size rule: 60 x 100 = 6000 beats the doubled 2048,
// while 60 x 10 = 600 does not.
INSTANTIATE_TEST_SUITE_P(Sizes, SyncFilterGrowth, ::testing::Values(GrowCase{100, 6000}, GrowCase{10, 2048}));

TEST(SyncFilter, TooBigGrowthFailsTheFrame) {
    std::vector<Delivered> got;
    SyncFilter* f = SyncFilter_init(2, collect, 1024, &got);
    std::vector<uint8_t> big(200000, 1);  // 60 x 200,000 is past the 10 MiB cap
    EXPECT_EQ(SyncFilter_pushData(f, 0, big.data(), (uint32_t)big.size(), 10), PAVIX_SYNC_FAILED);
    // The unchanged size shows that the growth was refused before the track's pool was replaced.
    EXPECT_EQ(SyncFilter_poolSize(f, 0), 1024u);
    SyncFilter_deinit(f);
}

TEST(SyncFilter, BackwardJumpEmptiesTheTrack) {
    std::vector<Delivered> got;
    SyncFilter* f = SyncFilter_init(2, collect, 1024, &got);
    uint8_t b[8] = {0x65};
    // Track 1 starts at 20000, so track 0's frames from 19000 to 19900 are dropped. After the two
    // pushes into track 1, its last delivered timestamp is 20100.
    for (uint32_t t = 19000; t <= 21000; t += 100) SyncFilter_pushData(f, 0, b, 8, t);
    SyncFilter_pushData(f, 1, b, 8, 20000);
    SyncFilter_pushData(f, 1, b, 8, 20100);
    ASSERT_FALSE(got.empty());
    // Created just before the jump, so the captured text comes from that push and not from the
    // setup.
    android::LogCapture cap;
    got.clear();
    // 10000 + 5000 is below 20100, so track 1 is emptied and starts again at 10000. Track 0's
    // start of 19000 still sets the beginning of the output, and the new frame is dropped.
    SyncFilter_pushData(f, 1, b, 8, 10000);
    EXPECT_TRUE(cap.contains(nullptr, "empty all tracks"));
    for (const Delivered& d : got) EXPECT_NE(d.ts, 10000u);
    SyncFilter_deinit(f);
}

// Gives each recorder test its own directory and output path, plus a small SPS and PPS (NAL types
// 7 and 8) that describe a 320x240 picture.
class RecLibrary : public ::testing::Test {
protected:
    TempDir dir;
    std::string out;
    std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4};
    std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        out = dir.path + "/rec.mp4";
    }
    // Returns a context with its codec settings made; the test must end it with
    // PAVIX_RecDeinitRecorder. Mask 3 sets SPS and PPS, mask 7 sets rate, channels and object
    // type. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    PAVIX_RecContext* configured(bool audio = true) {
        PAVIX_RecContext* c = PAVIX_RecInitRecorder(out.c_str(), 0xFFFFFFFFu);
        EXPECT_NE(c, nullptr);
        PAVIX_RecH264Config v = {sps.data(), (int)sps.size(), pps.data(), (int)pps.size()};
        EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 3), 0);
        if (audio) {
            PAVIX_RecAACConfig a = {2, 48000, 2};
            EXPECT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 7), 0);
        }
        return c;
    }
};

TEST_F(RecLibrary, ConfigurationResults) {
    PAVIX_RecContext* c = PAVIX_RecInitRecorder(out.c_str(), 0xFFFFFFFFu);
    ASSERT_NE(c, nullptr);
    PAVIX_RecH264Config v = {sps.data(), (int)sps.size(), pps.data(), (int)pps.size()};
    PAVIX_RecAACConfig a = {2, 48000, 2};
    // Masks outside 1 to 3 and a null configuration give 5. SPS and PPS may arrive in separate
    // calls, but once they are set, another call gives 3. Audio follows the same pattern with bits
    // 0 to 2.
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 0), 5);
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 4), 5);
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, nullptr, 3), 5);
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 1), 0);
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 2), 0);
    EXPECT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 3), 3);
    EXPECT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 8), 5);
    EXPECT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 7), 0);
    EXPECT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 7), 3);
    EXPECT_EQ(PAVIX_RecGetResultSize(c), 0);
    EXPECT_EQ(PAVIX_RecSetClusterSize(c, 32768), 32768);
    EXPECT_EQ(PAVIX_RecDeinitRecorder(c, 1, 320, 240), 11);  // never started
    EXPECT_FALSE(exists(out));
    // The earlier context was ended above, so the remaining calls use null, for which each of the
    // three returns 9.
    EXPECT_EQ(PAVIX_RecGetResultSize(nullptr), 9);
    EXPECT_EQ(PAVIX_RecRecordMedia(nullptr, 0, 1, sps.data(), 4), 9);
    EXPECT_EQ(PAVIX_RecDeinitRecorder(nullptr, 1, 0, 0), 9);
}

TEST_F(RecLibrary, WithoutAudioConfigurationNothingIsRecorded) {
    PAVIX_RecContext* c = configured(false);
    std::vector<uint8_t> idr(200, 0x11);
    // 0x65 is the NAL header of an IDR slice (type 5 in its low five bits); the rest is filler,
    // enough for tests that never decode the picture.
    idr[0] = 0x65;
    std::vector<uint8_t> aac(100, 0x21);
    for (uint32_t t = 100; t < 2000; t += 33) {
        // Frames are accepted with 0 even though nothing is recorded, so a caller learns of it
        // only from the size and from the 11 at the end.
        EXPECT_EQ(PAVIX_RecRecordMedia(c, 0, t, idr.data(), (uint32_t)idr.size()), 0);
        EXPECT_EQ(PAVIX_RecRecordMedia(c, 1, t, aac.data(), (uint32_t)aac.size()), 0);
    }
    EXPECT_EQ(PAVIX_RecGetResultSize(c), 0);
    EXPECT_EQ(PAVIX_RecDeinitRecorder(c, 1, 320, 240), 11);
    EXPECT_FALSE(exists(out));
}

TEST_F(RecLibrary, SpsPictureSize) {
    unsigned w = 0, h = 0;
    ASSERT_EQ(PAVIX_RecSpsPictureSize(sps.data(), (uint32_t)sps.size(), &w, &h), 1);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    // An SPS cut to three bytes and a PPS in its place must both give 0. These checks need no
    // fixture, so they come before the skip.
    EXPECT_EQ(PAVIX_RecSpsPictureSize(sps.data(), 3, &w, &h), 0);
    EXPECT_EQ(PAVIX_RecSpsPictureSize(pps.data(), (uint32_t)pps.size(), &w, &h), 0);
    Feed f;
    if (!loadFeed(f, 1, 0)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    ASSERT_EQ(PAVIX_RecSpsPictureSize(f.st.sps.data(), (uint32_t)f.st.sps.size(), &w, &h), 1);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
}

// Audio starts 600 ms before the first video IDR: none of it may reach the file.
TEST_F(RecLibrary, AudioBeforeTheFirstIdrNeverReachesTheFile) {
    if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    Feed f;
    if (!loadFeed(f, 2, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    PAVIX_RecContext* c = PAVIX_RecInitRecorder(out.c_str(), 0xFFFFFFFFu);
    ASSERT_NE(c, nullptr);
    PAVIX_RecAACConfig a = {(uint8_t)f.st.objectType, f.st.sampleRate, f.st.channels};
    ASSERT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 7), 0);
    // The SPS and PPS come in band, as units of the stream.
    uint32_t firstVideo = 0;
    bool sent = false;
    for (const Feed::Unit& u : f.units) {
        if (!u.video) {
            // The feed carries 7-byte ADTS headers and 3-byte start codes, while the recorder is
            // given the bare AAC block and NAL unit, hence the offsets here and below.
            ASSERT_EQ(PAVIX_RecRecordMedia(c, 1, u.timestamp, u.bytes.data() + 7, (uint32_t)u.bytes.size() - 7), 0);
            continue;
        }
        // Video moves 600 ms later than the audio of the same feed: audio begins at 1000 and video
        // at 1600.
        uint32_t ts = u.timestamp + 600;
        if (!sent) {
            firstVideo = ts;
            PAVIX_RecRecordMedia(c, 0, ts, f.st.sps.data(), (uint32_t)f.st.sps.size());
            PAVIX_RecRecordMedia(c, 0, ts, f.st.pps.data(), (uint32_t)f.st.pps.size());
            sent = true;
        }
        ASSERT_EQ(PAVIX_RecRecordMedia(c, 0, ts, u.bytes.data() + 3, (uint32_t)u.bytes.size() - 3), 0);
    }
    // The size counts what the agent task has written, which may lag the hand-over.
    EXPECT_TRUE(waitUntil([&] { return PAVIX_RecGetResultSize(c) > 0; }));
    ASSERT_EQ(PAVIX_RecDeinitRecorder(c, 1, 320, 240), 0);
    Probe p = probe(out);
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_TRUE(p.decodes);
    // ffprobe marks a key frame's packet with K, so the file has to open on the IDR.
    EXPECT_EQ(p.firstVideoFlags.substr(0, 1), "K");
    // Every audio packet lies at or after the first video frame.
    std::string q = "'" + out + "'";
    auto vt = lines(run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + q));
    auto at = lines(run("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " + q));
    ASSERT_FALSE(vt.empty());
    ASSERT_FALSE(at.empty());
    // The times are parsed from decimal text, so a microsecond of rounding is allowed.
    EXPECT_GE(atof(at.front().c_str()) + 1e-6, atof(vt.front().c_str()));
    // The 600 ms of audio ahead of the video are missing: about 3.4 s of 4 s remain.
    int perSecond = f.st.sampleRate / 1024;
    // At 48,000 Hz a second has 46 whole AAC frames of 1024 samples. The missing 600 ms are about
    // 28 frames, between the bounds of 23 and 46.
    EXPECT_LT(p.audioPackets, (int)(f.st.audioFrames * 2) - perSecond / 2);
    EXPECT_GT(p.audioPackets, (int)(f.st.audioFrames * 2) - perSecond);
    (void)firstVideo;
}

// A frame the whole message ring accepts reaches the writer, however big.
TEST_F(RecLibrary, LargeFramesReachTheWriter) {
    PAVIX_RecContext* c = configured();
    // Past the old 51,200-byte receive buffer, within the 262,144-byte ring.
    std::vector<uint8_t> idr(100000, 0x11);
    idr[0] = 0x65;
    std::vector<uint8_t> aac(300, 0x21);
    for (uint32_t t = 100; t < 1000; t += 100) {
        PAVIX_RecRecordMedia(c, 1, t, aac.data(), (uint32_t)aac.size());
        ASSERT_EQ(PAVIX_RecRecordMedia(c, 0, t, idr.data(), (uint32_t)idr.size()), 0);
    }
    // SyncFilter_pushData may hold a frame until the other track has one queued as well. This
    // audio frame is later than the last video frame, so the merge need not keep that one back.
    PAVIX_RecRecordMedia(c, 1, 1000, aac.data(), (uint32_t)aac.size());
    ASSERT_EQ(PAVIX_RecDeinitRecorder(c, 1, 320, 240), 0);
    std::vector<uint8_t> file;
    ASSERT_TRUE(eskit::readFile(out, file));
    // The loop sends nine video frames, from 100 to 900, so a single lost frame would put the file
    // below this size.
    EXPECT_GT(file.size(), 9u * 100000u);
}

// The supplier may outrun the agent; stop still joins it before the context goes.
TEST_F(RecLibrary, StopRightAfterABurstKeepsEveryQueuedFrame) {
    PAVIX_RecContext* c = configured();
    std::vector<uint8_t> idr(30000, 0x11);
    idr[0] = 0x65;
    std::vector<uint8_t> aac(300, 0x21);
    uint32_t t = 100;
    // Sixty frames of 30,000 bytes come to 1.8 MB, while the 262,144-byte ring holds about eight,
    // so the burst may fill it many times over.
    for (int i = 0; i < 60; i++, t += 33) {
        PAVIX_RecRecordMedia(c, 1, t, aac.data(), (uint32_t)aac.size());
        ASSERT_EQ(PAVIX_RecRecordMedia(c, 0, t, idr.data(), (uint32_t)idr.size()), 0);
    }
    PAVIX_RecRecordMedia(c, 1, t, aac.data(), (uint32_t)aac.size());
    ASSERT_EQ(PAVIX_RecDeinitRecorder(c, 1, 320, 240), 0);
    std::vector<uint8_t> file;
    ASSERT_TRUE(eskit::readFile(out, file));
    // Each frame counts 30,004 bytes: its own 30,000 and the four-byte length that precedes a NAL
    // unit in the MP4.
    EXPECT_GT(file.size(), 60u * 30004u);
}

TEST_F(RecLibrary, SizeLimitCompletesTheFileWithTheSpsPictureSize) {
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    Feed f;
    if (!loadFeed(f, 1, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    PAVIX_RecContext* c = PAVIX_RecInitRecorder(out.c_str(), 150000);
    ASSERT_NE(c, nullptr);
    PAVIX_RecH264Config v = {f.st.sps.data(), (int)f.st.sps.size(), f.st.pps.data(), (int)f.st.pps.size()};
    PAVIX_RecAACConfig a = {(uint8_t)f.st.objectType, f.st.sampleRate, f.st.channels};
    ASSERT_EQ(PAVIX_RecSetH264VideoConfig(c, &v, 3), 0);
    ASSERT_EQ(PAVIX_RecSetAACAudioConfig(c, &a, 7), 0);
    // The agent reports the limit after the fact: the frame after that gets 12.
    int last = 0;
    // Replays the two-second feed until the limit is reported, moving each pass on by lengthMs so
    // that timestamps keep rising. Twenty passes bound the loop if 12 never comes.
    for (int pass = 0; pass < 20 && last != 12; pass++) {
        for (const Feed::Unit& u : f.units) {
            uint32_t ts = u.timestamp + pass * f.lengthMs;
            last = u.video ? PAVIX_RecRecordMedia(c, 0, ts, u.bytes.data() + 3, (uint32_t)u.bytes.size() - 3)
                           : PAVIX_RecRecordMedia(c, 1, ts, u.bytes.data() + 7, (uint32_t)u.bytes.size() - 7);
            // Result 12 has already ended the context, so both loops must stop here and
            // PAVIX_RecDeinitRecorder is not called.
            if (last == 12) break;
            ASSERT_EQ(last, 0);
        }
    }
    ASSERT_EQ(last, 12);  // the context is gone now
    Probe p = probe(out);
    EXPECT_EQ(p.streams.size(), 2u);
    EXPECT_TRUE(p.decodes);
    std::vector<uint8_t> file;
    ASSERT_TRUE(eskit::readFile(out, file));
    // Allows 10,000 bytes above the limit of 150,000.
    EXPECT_LE(file.size(), 160000u);
}

}  // namespace
