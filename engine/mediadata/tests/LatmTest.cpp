/*
 * Checks how LOAS/LATM audio is split into access units, timed and reported. Most tests build
 * frames with loasFrame(), push them as PES payloads through LatmStream, and read the result from
 * a Recorder; two call the element parser directly, on captured files and on truncated data. A PES
 * is delivered only when the next one arrives, and its last frame waits one PES longer, so the
 * expected counts trail the input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <log/log_capture.h>

#include "EsFixtures.h"
#include "mediadata/AudioControl.h"
#include "os/DebugPolicy.h"

using namespace esfix;

namespace {

// Each step of n shifts the pattern by 7 within 64 values, so payloads 0 to 63 all start
// differently and a swapped or repeated frame is noticed.
Bytes payloadOf(int n, size_t len = 60) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(0x10 + ((n * 7 + i) % 0x40));
    return b;
}

// Owns one LATM processor. Declare it after the Recorder: destruction runs in reverse, so the
// processor is cleared while the engine is still up.
struct LatmStream {
    EsProcessor* p;
    LatmStream() { p = ISDBT_AudioControl_CreateAudioInfo_Latm(7, 9, 0x101, 6); }
    ~LatmStream() { ISDBT_AudioControl_ClearAudioInfo_Latm(p); }
    void pes(const Bytes& data, uint32_t pts, bool disc = false) {
        // The callback takes a non-const pointer, so it gets a private copy and the caller's bytes
        // stay fit for comparison.
        Bytes copy = data;
        PesHeaderInfo info = pesInfo(pts, disc);
        ISDBT_AudioControl_DataCallbackProcessor_Latm(p->pid, copy.data(), static_cast<uint32_t>(copy.size()), &info,
                                                      p, 0, 0, 0);
    }
};

// Payload numbers run from first to first + count - 1, so consecutive calls can continue the
// sequence.
Bytes frames(int first, int count, const LatmConfig& cfg = LatmConfig()) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes f = loasFrame(payloadOf(first + i), cfg);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(Latm, FramesAreDeliveredOnePesLateWithInitEveryFrame) {
    Recorder rec;
    LatmStream s;
    s.pes(frames(0, 4), 90000);
    // 7680 ticks at 45 kHz is the length of four 1024-sample frames at 24 kHz, the rate of the
    // default configuration.
    s.pes(frames(4, 4), 90000 + 7680);
    auto got = rec.of("AudioFrame");
    // The second PES releases frames 0 to 2 of the first; frame 3 is held back.
    ASSERT_EQ(3u, got.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(payloadOf(i), got[static_cast<size_t>(i)].data);
    EXPECT_EQ(2000u, got[0].ptsB);
    EXPECT_EQ(2056u, got[1].ptsB);  // (90000 + 7680 / 3) / 45
    s.pes(frames(8, 4), 90000 + 2 * 7680);
    got = rec.of("AudioFrame");
    ASSERT_EQ(7u, got.size());
    EXPECT_EQ(payloadOf(3), got[3].data);  // the carried-over last frame of the first PES
    // The held frame takes the time of the PES it goes out with: 97680 / 45 is 2170. Frames 3 to 6
    // bring the total from 3 to 7.
    EXPECT_EQ(2170u, got[3].ptsB);
    auto inits = rec.of("AudioInit");
    ASSERT_EQ(7u, inits.size());
    EXPECT_EQ(6u, inits[0].kind);
    EXPECT_EQ(24000u, inits[0].sampleRate);
    EXPECT_EQ(2u, inits[0].channels);
    EXPECT_EQ(2u, inits[0].aot);
}

TEST(Latm, FrameSplitOverTwoPesIsJoined) {
    Recorder rec;
    LatmStream s;
    Bytes f3 = loasFrame(payloadOf(3));
    // The cut after 20 bytes falls inside the payload of frame 3, past its header and
    // configuration, so neither part is usable alone.
    Bytes pes1 = concat({frames(1, 2), Bytes(f3.begin(), f3.begin() + 20)});
    Bytes pes2 = concat({Bytes(f3.begin() + 20, f3.end()), frames(4, 2)});
    s.pes(pes1, 90000);
    s.pes(pes2, 97680);
    s.pes(frames(6, 3), 105360);
    auto got = rec.of("AudioFrame");
    // Frames 1 and 2 come from the first PES, the joined 3 and then 4 from the second; frame 5 is
    // still held. The zero disc below shows that joining does not count as a discontinuity.
    ASSERT_EQ(4u, got.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(payloadOf(i + 1), got[static_cast<size_t>(i)].data) << i;
    for (const auto& f : got) EXPECT_EQ(0, f.disc);
}

TEST(Latm, HeAacInitCarriesTheCoreAndExtensionFields) {
    Recorder rec;
    LatmStream s;
    LatmConfig cfg;
    cfg.sbr = true;
    // Index 6 is the 24 kHz core and 3 the 48 kHz extension. The init must report the core rate
    // and type, with 5 only in extAot.
    cfg.sfIndex = 6;
    cfg.extSfIndex = 3;
    cfg.channels = 1;
    s.pes(frames(0, 3, cfg), 90000);
    s.pes(frames(3, 3, cfg), 95000);
    auto inits = rec.of("AudioInit");
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(2u, inits[0].aot);
    EXPECT_EQ(5u, inits[0].extAot);
    EXPECT_EQ(6u, inits[0].sfIndex);
    EXPECT_EQ(24000u, inits[0].sampleRate);
    EXPECT_EQ(1u, inits[0].channels);
}

TEST(Latm, FortyEightKilohertzIsRefusedFrameByFrame) {
    DebugPolicy_SwitchOnTrace(1);
    DebugPolicy_SwitchOnModuleTrace(QE_MEDIADATA, 1);
    android::LogCapture cap;
    Recorder rec;
    LatmStream s;
    LatmConfig cfg;
    // Index 3 is 48 kHz. The frames are otherwise like those of the first test, so the empty call
    // list, with no init either, comes from the rate alone.
    cfg.sfIndex = 3;
    s.pes(frames(0, 4, cfg), 90000);
    s.pes(frames(4, 4, cfg), 97680);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(cap.contains(nullptr, "[LATM] samplingFrequencyIndex(3) is strange Error"));
    // Switched off again so that later tests don't run with this module's trace.
    DebugPolicy_SwitchOnModuleTrace(QE_MEDIADATA, 0);
}

// LOAS frames captured by an independent encoder: the access unit we extract must equal theirs.
TEST(Latm, RealLoasFramesDecodeToTheirAccessUnits) {
    std::string dir = std::string(TANSY_SHARED_TESTDATA) + "/latm/streampack/";
    struct Case {
        const char* name;
        uint32_t aot, sfIndex, channels, extAot;
    } cases[] = {
        {"aac-lc-44100Hz-mono", 2, 4, 1, 0},
        {"aac-he-44100Hz-mono", 2, 7, 1, 5},
    };
    auto read = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    if (read(dir + "aac-lc-44100Hz-mono/aac.latm").empty()) GTEST_SKIP() << "shared test data not present";
    for (const auto& c : cases) {
        Bytes loas = read(dir + c.name + "/aac.latm");
        Bytes au = read(dir + c.name + "/frame.raw");
        ASSERT_GT(loas.size(), 3u) << c.name;
        // Reset before each case so that nothing parsed in the previous one can affect this
        // result.
        ISDBT_AudioControl_LatmGlobalReset();
        // Reverses the header loasFrame() writes: the low five bits of byte 1 are the top of a
        // 13-bit length. The check below requires the file to hold exactly one frame.
        uint32_t len = ((loas[1] & 0x1F) << 8) | loas[2];
        ASSERT_EQ(loas.size(), len + 3u) << c.name;
        LatmMuxElement* e = ISDBT_AudioControl_AudioMuxElement(loas.data() + 3, len, 1);
        ASSERT_NE(nullptr, e) << c.name;
        EXPECT_EQ(c.aot, e->audioObjectType) << c.name;
        EXPECT_EQ(c.sfIndex, e->samplingFrequencyIndex) << c.name;
        EXPECT_EQ(c.channels, e->channelConfiguration) << c.name;
        EXPECT_EQ(c.extAot, e->extensionAudioObjectType) << c.name;
        // The payload is copied into a Bytes for comparison before the element that leads to it is
        // freed.
        EXPECT_EQ(au, Bytes(e->payload, e->payload + e->payloadLength)) << c.name;
        ISDBT_AudioControl_FreeMuxElement(e);
    }
}

TEST(Latm, TruncatedElementsNeverReadPastTheirEnd) {
    Bytes f = loasFrame(payloadOf(0, 300));
    // The whole element is 308 bytes and the cuts run 1, 8, 15 up to 302, so each one is
    // incomplete. The first ends inside the configuration, the later ones inside the payload.
    for (uint32_t cut = 1; cut + 3 < f.size(); cut += 7) {
        ISDBT_AudioControl_LatmGlobalReset();
        Bytes part(f.begin() + 3, f.begin() + 3 + cut);  // exact heap size, so an over-read shows
        LatmMuxElement* e = ISDBT_AudioControl_AudioMuxElement(part.data(), cut, 1);
        EXPECT_EQ(nullptr, e) << cut;
        ISDBT_AudioControl_FreeMuxElement(e);
    }
}

}  // namespace
