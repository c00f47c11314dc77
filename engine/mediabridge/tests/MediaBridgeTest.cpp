/*
 * Drives the bridge through the slots that MediaBridge_Fill puts into a MediaDataInterface and
 * compares what arrives at the player's supply entry points with expected bytes. Those entry
 * points are defined here and append a record of each supply call to gSupplied, so a test calls a
 * slot and then reads the records in call order. The list and the player state are global, which
 * is why the fixture sets both before each test. Audio tests send AudioInit before AudioFrame,
 * because only the init carries the channel count and rate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <PAVIXMediaPlayerServer.h>

#include "mediabridge/MediaBridge.h"
#include "mediadata/AudioControl.h"
#include "mediadata/VideoControl.h"

// The host layer owns the region; this test links the bridge alone.
extern "C" {
int g_nRegionSetting = 0;
}

using Bytes = std::vector<uint8_t>;

// What the framework was handed, recorded by a stand-in for its supply entry points.
struct Supplied {
    // Records are built by position, so the member order must match the initialisers below. For
    // audioInfo, a is the channel count and b the sample rate; for data and caption calls, a is
    // the trailing int argument.
    std::string what;
    Bytes data;
    Bytes extra;
    unsigned ts = 0;
    int a = 0, b = 0;
};
static std::vector<Supplied> gSupplied;

void PAVIXMediaPlayerServer::supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) {
    // Copies the bytes, so the record stays valid after the slot has returned, whatever becomes of
    // the buffer behind the pointers.
    gSupplied.push_back({"videoInfo", Bytes(sps, sps + spsLen), Bytes(pps, pps + ppsLen)});
}
void PAVIXMediaPlayerServer::supplyVideoData(const unsigned char* nal, int length, unsigned ts, int disc) {
    gSupplied.push_back({"videoData", Bytes(nal, nal + length), {}, ts, disc});
}
void PAVIXMediaPlayerServer::supplyAudioInfo(int channels, int rate) {
    gSupplied.push_back({"audioInfo", {}, {}, 0, channels, rate});
}
void PAVIXMediaPlayerServer::supplyAudioData(const unsigned char* frame, int length, unsigned ts, int flag) {
    gSupplied.push_back({"audioData", Bytes(frame, frame + length), {}, ts, flag});
}
void PAVIXMediaPlayerServer::supplyCaptionData(const unsigned char* blob, int length, unsigned ts, int flag) {
    gSupplied.push_back({"caption", Bytes(blob, blob + length), {}, ts, flag});
}
// Fixed zero answers: no test here sees the player report an overflow or buffered data.
int PAVIXMediaPlayerServer::isLikelyOverflow() { return 0; }
int PAVIXMediaPlayerServer::getLatestRenderedAudioTS() { return 0; }
int PAVIXMediaPlayerServer::getCurrentBufferUsage(int) { return 0; }

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        gSupplied.clear();
        notifyPAVIXPlayerState(1);
        MediaBridge_Fill(&media);
    }
    void audioInit(uint16_t channels, uint32_t rate) {
        // The frequency index stays 0, so the index bits expected in the headers can only come
        // from the rate: 48000 gives 3, seen as 0x4C in byte 2.
        AdtsAudioInit init{0, rate, 0, channels};
        media.AudioInit(0, 0, 2, &init, 0);
    }
    MediaDataInterface media{};
};

TEST_F(Bridge, AdtsHeadersAreRebuiltForEveryFrame) {
    // The length field counts the 7 header bytes. For a payload of 200 it is 207: the top two bits
    // are 0, 207 >> 3 is 0x19, and the low three bits (7) lead byte 5, giving 0xE2.
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint32_t payload;
        Bytes header;
    } cases[] = {
        {2, 48000, 200, {0xFF, 0xF9, 0x4C, 0x80, 0x19, 0xE2, 0x14}},
        {1, 24000, 371, {0xFF, 0xF9, 0x58, 0x40, 0x2F, 0x42, 0x14}},
        // 3007 bytes need the two top bits of the 13-bit length.
        {2, 48000, 3000, {0xFF, 0xF9, 0x4C, 0x81, 0x77, 0xE2, 0x14}},
    };
    for (const auto& c : cases) {
        gSupplied.clear();
        audioInit(c.channels, c.rate);
        Bytes au(c.payload, 0x5A);
        media.AudioFrame(0, 0, au.data(), c.payload, 10, 1234, 0, 0);
        ASSERT_EQ(2u, gSupplied.size());
        EXPECT_EQ(c.channels, gSupplied[0].a);
        EXPECT_EQ(static_cast<int>(c.rate), gSupplied[0].b);
        const Supplied& s = gSupplied[1];
        ASSERT_EQ(c.payload + 7, s.data.size());
        EXPECT_EQ(c.header, Bytes(s.data.begin(), s.data.begin() + 7)) << c.payload;
        EXPECT_EQ(1234u, s.ts);
        EXPECT_EQ(0, s.a);
        uint32_t len = ((s.data[3] & 3u) << 11) | (s.data[4] << 3) | (s.data[5] >> 5);
        EXPECT_EQ(c.payload + 7, len);
    }
}

TEST_F(Bridge, FramesWithoutAHeaderOrMarkedDiscontinuousAreDropped) {
    Bytes au(100, 1);
    audioInit(3, 48000);
    gSupplied.clear();
    media.AudioFrame(0, 0, au.data(), 100, 0, 5, 0, 0);
    audioInit(2, 7350);
    gSupplied.clear();
    media.AudioFrame(0, 0, au.data(), 100, 0, 5, 0, 0);
    audioInit(2, 48000);
    gSupplied.clear();
    // Channels and rate are valid here, so the discontinuity mark is the only reason for the drop.
    media.AudioFrame(0, 0, au.data(), 100, 0, 5, 1, 0);
    // With 7 header bytes this makes 102401, one more than MEDIABRIDGE_AUDIO_BUFFER_SIZE.
    Bytes big(102394, 1);
    media.AudioFrame(0, 0, big.data(), static_cast<uint32_t>(big.size()), 0, 5, 0, 0);
    EXPECT_TRUE(gSupplied.empty());
}

TEST_F(Bridge, PlayerStateZeroStopsEverythingButTheVideoFlag) {
    notifyPAVIXPlayerState(0);
    // Cleared first, so the 1 expected below can only come from the VideoFrame call made while the
    // state is 0.
    setFirstVideoFlag(0);
    Bytes nal = {0, 0, 1, 0x65, 1, 2, 3, 4, 5};
    media.VideoFrame(0, 0, nal.data(), static_cast<uint32_t>(nal.size()), 1, 2, 0, 0);
    audioInit(2, 48000);
    media.AudioFrame(0, 0, nal.data(), 5, 0, 1, 0, 0);
    VideoParamSets v{nal.data(), nal.data(), 5, 5, 1};
    media.VideoInit(0, 0, 1, &v, 0);
    EXPECT_TRUE(gSupplied.empty());
    EXPECT_EQ(1, getFirstVideoFlag());
    notifyPAVIXPlayerState(1);
    // The same data passes once the state is 1. For video the discontinuity value is handed on,
    // where for audio it causes a drop.
    media.VideoFrame(0, 0, nal.data(), static_cast<uint32_t>(nal.size()), 1, 2, 1, 0);
    ASSERT_EQ(1u, gSupplied.size());
    EXPECT_EQ(2u, gSupplied[0].ts);  // the second stamp
    EXPECT_EQ(1, gSupplied[0].a);
}

TEST_F(Bridge, CaptionRecordCarriesCountHeadersPatternsAndStatement) {
    Bytes p1(18, 0xA1), p2(32, 0xB2), statement(40, 0x33);
    _QZCaptionPatternData n2{nullptr, p2.data(), 32, 0x2122, 16, 16};
    _QZCaptionPatternData n1{&n2, p1.data(), 18, 0x2121, 12, 12};
    media.CaptionFrame(0, 0, statement.data(), 40, 100, 200, &n1, 0);
    ASSERT_EQ(1u, gSupplied.size());
    const Bytes& r = gSupplied[0].data;
    // 4 leading bytes, 1 count byte, two 14-byte headers, 18 + 32 pattern bytes and 40 statement
    // bytes make 123. Headers start at 5 and 19, patterns at 33 and 51, the statement at 83.
    ASSERT_EQ(123u, r.size());
    EXPECT_EQ(200u, gSupplied[0].ts);
    EXPECT_EQ(2, r[4]);
    // Copied out with memcpy because the headers sit at odd offsets, where a direct uint32_t read
    // would be misaligned. The link word is 1 while another header follows and 0 in the last one.
    uint32_t link1, link2;
    memcpy(&link1, &r[5], 4);
    memcpy(&link2, &r[5 + 14], 4);
    EXPECT_EQ(1u, link1);
    EXPECT_EQ(0u, link2);
    uint16_t len1, code2;
    memcpy(&len1, &r[5 + 8], 2);
    memcpy(&code2, &r[5 + 14 + 10], 2);
    EXPECT_EQ(18, len1);
    EXPECT_EQ(0x2122, code2);
    EXPECT_EQ(p1, Bytes(r.begin() + 33, r.begin() + 51));
    EXPECT_EQ(p2, Bytes(r.begin() + 51, r.begin() + 83));
    EXPECT_EQ(statement, Bytes(r.begin() + 83, r.end()));

    gSupplied.clear();
    media.CaptionFrame(0, 0, statement.data(), 40, 100, 200, nullptr, 0);
    ASSERT_EQ(1u, gSupplied.size());
    // Without patterns the count byte is still written, so the statement follows at offset 5.
    EXPECT_EQ(45u, gSupplied[0].data.size());
    EXPECT_EQ(0, gSupplied[0].data[4]);
}

TEST_F(Bridge, CaptionPatternCountIsCappedAt255) {
    std::vector<_QZCaptionPatternData> nodes(300);
    Bytes pat(2, 0x77);
    // The nodes share one pattern buffer; the null link in the last one ends the list.
    for (size_t i = 0; i < nodes.size(); ++i)
        nodes[i] = {i + 1 < nodes.size() ? &nodes[i + 1] : nullptr, pat.data(), 2, static_cast<uint16_t>(i), 1, 1};
    Bytes statement(3, 0x44);
    media.CaptionFrame(0, 0, statement.data(), 3, 0, 0, nodes.data(), 0);
    ASSERT_EQ(1u, gSupplied.size());
    // The count is a single byte and can't exceed 255. Headers and pattern bytes stop at the same
    // node: 5 + 3570 + 510 + 3 = 4088.
    EXPECT_EQ(255, gSupplied[0].data[4]);
    EXPECT_EQ(5u + 255 * 14 + 255 * 2 + 3, gSupplied[0].data.size());
}

TEST_F(Bridge, VideoInitPassesThePair) {
    Bytes sps = {0, 0, 1, 0x67, 0x42}, pps = {0, 0, 1, 0x68, 0xCE};
    VideoParamSets v{sps.data(), pps.data(), 5, 5, 1};
    media.VideoInit(0, 0, 1, &v, 0);
    ASSERT_EQ(1u, gSupplied.size());
    // Both sets arrive whole, with their 00 00 01 start codes still in place.
    EXPECT_EQ(sps, gSupplied[0].data);
    EXPECT_EQ(pps, gSupplied[0].extra);
}

}  // namespace
