// Captions end to end inside the TV process: the real caption samples, packetised onto a caption
// PID beside H.264 and AAC, go through the engine's demultiplexer, CaptionManager and media
// bridge into the player service; its subtitle task opens the built libTansyPG, calls
// transcodeCaption, and the fake Java decoder receives the cells as data messages 17.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "AVTestKit.h"
#include "EsFixtures.h"
#include "IPAVIXMediaPlayerClient.h"
#include "PAVIXMediaPlayer.h"
#include "Protocol/PAVIX_DecoderProtocol.h"
#include "Tansy/TansyModuleWiring.h"
#include "caption/Caption.h"
#include "mediabridge/MediaBridge.h"
#include "mediadata/EsProcessor.h"
#include "tsgen/tsgen.h"

// This test plays the host layer, which owns the region.
extern "C" {
// Set from the test parameter before the player and engine start, 0 for Japan and 1 for Brazil,
// and put back to 0 once both are down.
int g_nRegionSetting = 0;
}

using namespace esfix;

namespace {

// The video PID has to equal the -mpegts_start_pid given to ffmpeg in SetUpTestSuite.
constexpr uint16_t kVideoPid = 0x100, kAudioPid = 0x101, kCaptionPid = 0x130;

// A file that cannot be opened gives empty Bytes, not an error; the test checks for that and
// skips.
Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One caption message as the decoder got it. Text cells and glyph bitmaps fill words; a control
// call has none and speaks through ext and handle alone.
struct CaptionMessage {
    std::vector<int> words;
    int ext = 0;
    intptr_t handle = 0;
};

// Keeps a copy of each caption message, then hands every message on to the base class so that its
// own handling still happens. The test polls captions while messages are still arriving, hence the
// lock.
class Decoder : public avkit::FakeDecoder {
public:
    std::mutex lock;
    std::vector<CaptionMessage> captions;
    void sendData(int msgType, int length, void* data, int ext, void* handle) override
    {
        if (msgType == PAVIX_DATA_CAPTION) {
            std::lock_guard<std::mutex> g(lock);
            CaptionMessage m;
            const int* w = static_cast<const int*>(data);
            // length counts bytes, so a quarter of it is the number of ints. Null data leaves
            // words empty, which is how the checks below recognise a control call.
            for (int i = 0; w && i < length / 4; ++i) m.words.push_back(w[i]);
            m.ext = ext;
            m.handle = (intptr_t)handle;
            captions.push_back(m);
        }
        avkit::FakeDecoder::sendData(msgType, length, data, ext, handle);
    }
};

Bytes audioPackets(uint32_t start90k, int seconds)
{
    Bytes ts;
    uint8_t cc = 0;
    // 1024 samples at 24 kHz last 1920 ticks of a 45 kHz clock, and each PES carries four frames:
    // 7680 ticks.
    const uint32_t step45k = 1920 * 4;
    // Integer division rounds down to whole PES packets: 4 s give 96000 / 1024 = 93 frames, so 23
    // PES packets.
    int pesCount = seconds * 24000 / 1024 / 4;
    for (int i = 0; i < pesCount; ++i) {
        Bytes es;
        for (int k = 0; k < 4; ++k) {
            Bytes f = adtsFrame(120, 6, 1, 1, 0, 1, (uint8_t)(i * 4 + k));
            es.insert(es.end(), f.begin(), f.end());
        }
        // The timestamp goes in at 45 kHz, so a start of 126000 becomes 63000. cc lives outside
        // the loop to let the continuity counter run on from one PES to the next.
        Bytes pk = tsPackets(kAudioPid, pesPacket(0xC0, start90k / 2 + (uint32_t)i * step45k, es), &cc);
        ts.insert(ts.end(), pk.begin(), pk.end());
    }
    return ts;
}

// Merges two packet streams in proportion to their lengths, keeping the order within each. With
// four packets in a and two in b the result is a b a a b a. A tail shorter than 188 bytes is
// dropped.
Bytes interleave(const Bytes& a, const Bytes& b)
{
    size_t na = a.size() / 188, nb = b.size() / 188;
    Bytes out;
    size_t ia = 0, ib = 0;
    while (ia < na || ib < nb) {
        // Compares ia / na with ib / nb by cross-multiplying, so the stream that is less far along
        // goes next and a tie goes to a. Once one stream is used up, the other is drained.
        bool takeA = ib >= nb || (ia < na && ia * nb <= ib * na);
        const Bytes& s = takeA ? a : b;
        size_t& i = takeA ? ia : ib;
        out.insert(out.end(), s.begin() + (long)(i * 188), s.begin() + (long)(i * 188 + 188));
        ++i;
    }
    return out;
}

// Encodes code points up to 0xFFFF as UTF-8, so that expected text can be written as a plain
// literal: 0xE3 becomes C3 A3, and 0x301C becomes E3 80 9C.
std::string Text(const std::vector<int>& words)
{
    std::string s;
    for (int u : words) {
        if (u < 0x80) {
            s += (char)u;
        } else if (u < 0x800) {
            s += (char)(0xC0 | u >> 6);
            s += (char)(0x80 | (u & 0x3F));
        } else {
            s += (char)(0xE0 | u >> 12);
            s += (char)(0x80 | ((u >> 6) & 0x3F));
            s += (char)(0x80 | (u & 0x3F));
        }
    }
    return s;
}

class CaptionsToMedia : public ::testing::TestWithParam<int> {
protected:
    // Makes the video once for both regions. Any failure on the way leaves sVideo null, which the
    // test turns into a skip.
    static void SetUpTestSuite()
    {
        if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) return;
        char tmpl[] = "/tmp/e2m-cap-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        std::string dir = tmpl, ts = dir + "/v.ts";
        // Four seconds match the audio length and the feeding time below. Without B-frames,
        // pictures are decoded in the order they are shown, and -g 15 at 15 frames per second
        // gives a key frame at least every second.
        std::string gen = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 4 "
                          "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 15 -f mpegts "
                          "-mpegts_start_pid 0x100 " + ts;
        if (system(gen.c_str()) == 0) sVideo = new Bytes(readFile(ts));
        system(("rm -rf " + dir).c_str());
    }
    static Bytes* sVideo;
};
Bytes* CaptionsToMedia::sVideo = nullptr;

TEST_P(CaptionsToMedia, TranscodedCellsReachTheDecoder)
{
    const int region = GetParam();
    if (!sVideo || sVideo->empty()) GTEST_SKIP() << "ffmpeg cannot make H.264 here";
    std::string dir = std::string(TANSY_SHARED_TESTDATA) + "/captions/libaribcaption/";
    std::vector<Bytes> payloads;
    for (const char* name : region == 0 ? std::vector<const char*>{"sample_data_1.bin", "sample_data_drcs_1.bin"}
                                        : std::vector<const char*>{"sample_data_latin_1.bin"}) {
        payloads.push_back(readFile(dir + name));
        if (payloads.back().empty()) GTEST_SKIP() << "no shared caption samples in " << dir;
    }
    // Set before the player starts, so that its subtitle task opens the library built here.
    setenv("TANSY_PAVIX_CAPTION_LIBRARY", TANSY_CAPTION_LIBRARY_PATH, 1);
    // In the TV process the engine's library is loaded already (Java loads it), so the subtitle
    // task's dlclose never unmaps it; holding it here keeps that, and its static data with it.
    static void* sLibrary = dlopen(TANSY_CAPTION_LIBRARY_PATH, RTLD_NOW);
    ASSERT_NE(nullptr, sLibrary) << dlerror();
    g_nRegionSetting = region;

    android::sp<android::PAVIXMediaPlayer> mp = android::PAVIXMediaPlayer::getPavixMediaPlayer();
    ASSERT_NE(nullptr, mp.get());
    android::sp<Decoder> decoder = new Decoder;
    // Closes the loop a real decoder would: pictures and the audio clock go back to the player.
    // Each lambda holds a strong reference to the player.
    decoder->supplyPicture = [mp](const uint8_t* d, int n, int ts) {
        mp->supplyYUVData(const_cast<unsigned char*>(d), n, ts);
    };
    decoder->reportAudio = [mp](unsigned ms) { mp->setCurrentAudioTimestamp((long)ms); };
    android::sp<android::PAVIXMediaPlayerClient> client = new android::PAVIXMediaPlayerClient;
    client->setJNIListener(decoder);
    mp->setListener(client);
    mp->connect();
    mp->start();

    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules modules;
    TansyModules_Regist(&modules);
    TansyBase_SetModules(&modules);
    MediaDataInterface media{};
    MediaBridge_Fill(&media);
    ASSERT_EQ(1, TansyBase_Initialize(&media, nullptr, nullptr, nullptr));
    notifyPAVIXPlayerState(1);
    EsStreamDescription video = {1, ES_MEDIA_H264, kVideoPid};
    EsStreamDescription audio = {2, (uint32_t)ES_MEDIA_AAC_ADTS, kAudioPid};
    AvManager av{};
    ASSERT_EQ(1, AVManager_Initialize(&av, 0, &video, &audio));
    CaptionManager captions{};
    ASSERT_EQ(1, CaptionManager_Initialize(&captions, kCaptionPid));
    Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
    Mpeg2System_SetTargetStream(sys, 521143);

    // ffmpeg's first video PTS is 126000 at 90 kHz; each caption goes out in the stream's second
    // quarter (once the player runs), stamped half a second after the video it travels with.
    Bytes stream = interleave(*sVideo, audioPackets(126000, 4));
    tsgen::Packetiser captionTs;  // one packetiser: the continuity counter runs on across the PES
    std::vector<Bytes> pesPackets;
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The packetiser keeps all its output in one buffer, so the size before each call marks
        // where that caption's packets begin.
        size_t before = captionTs.data().size();
        // The first caption is stamped 216000, one second after the first picture, and the second
        // 261000, half a second later.
        captionTs.pesPacket(kCaptionPid, tsgen::pes(0xBD, payloads[i], 126000 + 90000 + 45000 * (int64_t)i));
        pesPackets.emplace_back(captionTs.data().begin() + (long)before, captionTs.data().end());
    }
    // Inserted from the last caption to the first, so that an insertion does not push a caption
    // still to be placed further back.
    for (size_t i = pesPackets.size(); i-- > 0;) {
        // Dividing by 188 first and multiplying last keeps the position on a packet boundary. In a
        // stream of 1000 packets the second caption goes in at packet 400, byte 75200, and the
        // first at about 30 percent.
        size_t at = (stream.size() / 188) * (3 + i) / 10 * 188;
        stream.insert(stream.begin() + (long)at, pesPackets[i].begin(), pesPackets[i].end());
    }
    const size_t chunk = 188 * 40;
    auto t0 = std::chrono::steady_clock::now();
    size_t chunks = (stream.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < chunks; ++i) {
        size_t off = i * chunk, n = std::min(chunk, stream.size() - off);
        Mpeg2System_ProcessData(sys, stream.data() + off, (uint32_t)n, 521143, 0);
        // Waits for a time counted from t0, so delays in processing do not add up. With 100 chunks
        // one goes out every 40 ms.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(4000 * (i + 1) / chunks));
    }
    // Japan: each body ends with its end call (four bodies); Brazil: three text cells.
    const size_t want = region == 0 ? 4 : 3;
    auto enough = [&] {
        std::lock_guard<std::mutex> g(decoder->lock);
        size_t n = 0;
        // The end call is the message with no words and ext 0. Brazil is counted by messages that
        // carry words instead.
        for (auto& m : decoder->captions) n += region == 0 ? (m.words.empty() && m.ext == 0) : !m.words.empty();
        return n >= want;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running out of time is no failure in itself; the checks at the end then show what is
    // missing, with the messages seen.
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        // The predicate is false whatever the figures say, so this is just a pause of up to 50 ms
        // between polls.
        decoder->waitFor([](const avkit::FakeDecoder::Figures&) { return false; }, 50);
    }

    // The engine is taken down before the player it feeds, and the decoder is shut down last,
    // after the player has let go of its listener.
    notifyPAVIXPlayerState(0);
    CaptionManager_Teminate(&captions);
    AVManager_Teminate(&av);
    TansyBase_Terminate();
    mp->stop();
    mp->disconnect();
    mp->setListener(nullptr);
    decoder->shutdown();
    TansyModules none = {};
    TansyBase_SetModules(&none);
    g_nRegionSetting = 0;

    std::lock_guard<std::mutex> g(decoder->lock);
    std::vector<CaptionMessage>& got = decoder->captions;
    // All messages as one line, printed with a failed check to show what came instead.
    std::string seen;
    for (auto& m : got) seen += "[" + Text(m.words) + " ext=" + std::to_string(m.ext) + " h=" +
                                std::to_string(m.handle) + "]";
    if (region == 0) {
        // sample_data_1: a clear screen, then normal size, colour 7, the text, the end call.
        std::vector<std::pair<int, intptr_t>> controls;
        for (auto& m : got) if (m.words.empty()) controls.push_back({m.ext, m.handle});
        ASSERT_GE(controls.size(), 5u) << seen;
        EXPECT_EQ((std::pair<int, intptr_t>{1, 0}), controls[0]) << seen;
        // This is the end call of the first body, which held only the clear screen. The size {4,
        // 3} and colour {2, 7} that follow belong to the next body.
        EXPECT_EQ((std::pair<int, intptr_t>{0, 0}), controls[1]) << seen;
        EXPECT_EQ((std::pair<int, intptr_t>{4, 3}), controls[2]) << seen;
        EXPECT_EQ((std::pair<int, intptr_t>{2, 7}), controls[3]) << seen;
        bool text = false;
        size_t glyphs = 0;
        for (auto& m : got) {
            if (m.words == std::vector<int>{0xE2BC, 0x301C} && m.ext == 0) text = true;
            // A glyph message is known by its size: ext times handle equals its length in bytes.
            // 18 x 36 is 648 bytes or 162 ints, and 36 x 36 is 1296 bytes or 324 ints.
            if (m.words.size() == 162 && m.ext == 18 && m.handle == 36) ++glyphs;
            if (m.words.size() == 324 && m.ext == 36 && m.handle == 36) ++glyphs;
        }
        EXPECT_TRUE(text) << seen;
        EXPECT_EQ(5u, glyphs) << seen;  // the DRCS sample draws its three patterns five times
    } else {
        // Exactly three messages means that no control call came with the text; the assertion also
        // stops the test before a missing element is indexed.
        ASSERT_EQ(3u, got.size()) << seen;
        EXPECT_EQ("Não, gente, por mim, se", Text(got[0].words));
        EXPECT_EQ("quiserem falar sobre", Text(got[1].words));
        EXPECT_EQ("isso, menor problema,", Text(got[2].words));
        // In the Brazilian case ext numbers the text cells from 0 in order of arrival.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(i, got[i].ext);
    }
}

INSTANTIATE_TEST_SUITE_P(Region, CaptionsToMedia, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "Brazil" : "Japan"; });

}  // namespace
