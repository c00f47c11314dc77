/*
 * Feeds synthetic ADTS PES packets to the audio processor and checks which handler calls come out,
 * with what times, marks and bytes. Because a PES is played out only when the next arrives, each
 * test sends one more PES than it expects to hear. AdtsStream owns the processor and drives its
 * data callback, while Recorder collects the calls.
 */
#include <gtest/gtest.h>

#include "EsFixtures.h"
#include "mediadata/AudioControl.h"

using namespace esfix;

namespace {

struct AdtsStream {
    EsProcessor* p;
    explicit AdtsStream() { p = ISDBT_AudioControl_CreateAudioInfo(7, 9, 0x101, 2); }
    ~AdtsStream() { ISDBT_AudioControl_ClearAudioInfo(p); }
    void pes(const Bytes& data, uint32_t pts, bool disc = false) {
        // The callback takes a writable pointer, so it gets a copy and the caller's data stays
        // usable for comparison.
        Bytes copy = data;
        PesHeaderInfo info = pesInfo(pts, disc);
        ISDBT_AudioControl_DataCallbackProcessor(p->pid, copy.data(), static_cast<uint32_t>(copy.size()), &info, p, 0,
                                                 0, 0);
    }
    void reset() {
        PesHeaderInfo info = pesInfo(0);
        ISDBT_AudioControl_DataCallbackProcessor(p->pid, nullptr, 0, &info, p, ES_MODE_RESET, 0, 0);
    }
};

// Four 100-byte frames at 24 kHz mono, each with its own fill so frames can be told apart.
Bytes fourFrames(int first, int sfIndex = 6, int channels = 1, int id = 1, int layer = 0, int profile = 1) {
    // The fill is the frame number times 16 in one byte, so frames 0 to 15 are distinct;
    // fourFrames(12) uses the last four.
    Bytes out;
    for (int i = 0; i < 4; ++i) {
        Bytes f = adtsFrame(100, sfIndex, channels, id, layer, profile, static_cast<uint8_t>((first + i) * 16));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(Adts, FramesOfAPesAreDeliveredWithTheNextPesAtInterpolatedTimes) {
    Recorder rec;
    AdtsStream s;
    // A frame of 1024 samples at 24 kHz lasts 1920 units of 45 kHz, so four frames fill the gap
    // between PES packets exactly.
    const uint32_t P = 90000, D = 4 * 1920;
    s.pes(fourFrames(0), P);
    EXPECT_TRUE(rec.calls.empty());
    s.pes(fourFrames(4), P + D);
    s.pes(fourFrames(8), P + 2 * D);

    auto frames = rec.of("AudioFrame");
    // The last frame of each PES waits for the sync word of the frame after it.
    const uint32_t pts[] = {2000, 2042, 2085, 2170, 2204, 2238, 2273};
    // Frame 3 is held back and leads the second playout at 97680, or 2170 ms. The first three
    // times are 1920 units apart (7680 / 4), the later ones 1536 (7680 / 5), as the held frame is
    // counted in.
    const int fill[] = {0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(7u, frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(pts[i], frames[i].ptsB) << i;
        EXPECT_EQ(0u, frames[i].ptsA) << i;
        EXPECT_EQ(0, frames[i].disc) << i;
        EXPECT_EQ(adtsPayload(100, static_cast<uint8_t>(fill[i] * 16)), frames[i].data) << i;
    }
    auto inits = rec.of("AudioInit");
    ASSERT_EQ(2u, inits.size());
    EXPECT_EQ(2u, inits[0].kind);
    EXPECT_EQ(24000u, inits[0].sampleRate);
    EXPECT_EQ(6u, inits[0].sfIndex);
    EXPECT_EQ(1u, inits[0].channels);
}

TEST(Adts, OneSecondStepPlaysOutAndALongerOneMarksADiscontinuity) {
    {
        Recorder rec;
        AdtsStream s;
        s.pes(fourFrames(0), 90000);
        // Exactly 45000 units still counts as continuous; the block below adds one unit and loses
        // the waiting PES.
        s.pes(fourFrames(4), 90000 + 45000);
        EXPECT_EQ(3u, rec.of("AudioFrame").size());
    }
    {
        Recorder rec;
        AdtsStream s;
        s.pes(fourFrames(0), 90000);
        s.pes(fourFrames(4), 90000 + 45001);
        EXPECT_TRUE(rec.of("AudioFrame").empty());
        s.pes(fourFrames(8), 90000 + 45001 + 7680);
        auto frames = rec.of("AudioFrame");
        ASSERT_EQ(3u, frames.size());
        // Only the first frame after the jump carries the mark, and its fill shows that nothing of
        // the first PES was delivered.
        EXPECT_EQ(1, frames[0].disc);
        EXPECT_EQ(0, frames[1].disc);
        EXPECT_EQ(adtsPayload(100, 4 * 16), frames[0].data);
    }
}

TEST(Adts, RefusedHeadersYieldNoAudio) {
    struct Case {
        const char* name;
        int sfIndex, channels, id, layer, profile;
    } cases[] = {
        {"ID 0", 6, 1, 0, 0, 1},       {"layer 1", 6, 1, 1, 1, 1},  {"profile 3", 6, 1, 1, 0, 3},
        {"index 2", 2, 1, 1, 0, 1},    {"index 9", 9, 1, 1, 0, 1},  {"3 channels", 6, 3, 1, 0, 1},
    };
    for (const auto& c : cases) {
        Recorder rec;
        AdtsStream s;
        for (int i = 0; i < 3; ++i)
            s.pes(fourFrames(i * 4, c.sfIndex, c.channels, c.id, c.layer, c.profile), 90000 + i * 7680);
        // No calls at all, so a refused header must not produce an AudioInit either.
        EXPECT_TRUE(rec.calls.empty()) << c.name;
    }
}

TEST(Adts, ResetMarksTheNextDeliveredFrame) {
    Recorder rec;
    AdtsStream s;
    s.pes(fourFrames(0), 90000);
    s.pes(fourFrames(4), 97680);
    ASSERT_EQ(3u, rec.of("AudioFrame").size());
    s.reset();
    s.pes(fourFrames(8), 105360);
    s.pes(fourFrames(12), 113040);
    auto frames = rec.of("AudioFrame");
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ(1, frames[3].disc);
    // Fill 8 shows that the reset discarded both the held frame 3 and the waiting frames 4 to 7.
    EXPECT_EQ(adtsPayload(100, 8 * 16), frames[3].data);
}

TEST(Adts, HeaderCheckAndFrameCount) {
    Bytes f = adtsFrame(200, 3, 2);
    AdtsHeader h;
    // The result is the header length, and frame_length includes it: 200 + 7 = 207.
    EXPECT_EQ(7u, AudioControl_ParsingADTS(nullptr, f.data(), &h));
    EXPECT_EQ(207, h.frame_length);
    EXPECT_EQ(3, h.sampling_frequency_index);
    EXPECT_EQ(2, h.channel_configuration);
    // Two junk bytes, two whole frames and a cut one: the search must skip the junk and the count
    // must leave out the fragment.
    Bytes two = concat({Bytes{0x12, 0x34}, f, f, Bytes(f.begin(), f.begin() + 50)});
    EXPECT_EQ(2, AudioControl_FindCompleteFrameCount(two.data(), static_cast<uint32_t>(two.size())));
    EXPECT_EQ(two.data() + 2, AudioControl_FindSync(two.data(), static_cast<uint32_t>(two.size())));
    EXPECT_EQ(nullptr, AudioControl_FindSync(two.data(), 2));
}

}  // namespace
