// A 1seg service end to end inside the TV process: H.264 made by ffmpeg and AAC (ADTS, or LATM
// in LOAS) muxed into TS packets go through the engine's demultiplexer, its elementary-stream
// processors and its media bridge into the media framework's supply entry points, and from
// the player service down to a fake Java decoder, which must be set up and fed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
#include "mediabridge/MediaBridge.h"
#include "mediadata/EsProcessor.h"

using namespace esfix;

// This test plays the host layer, which owns the region.
extern "C" {
int g_nRegionSetting = 0;
}

namespace {

constexpr uint16_t kVideoPid = 0x100, kAudioPid = 0x101;

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The fake decoder, also keeping the audio configuration and the first audio frame.
class Decoder : public avkit::FakeDecoder {
public:
    std::mutex lock;
    Bytes audioConfig, firstAudio;
    void sendData(int msgType, int length, void* data, int ext, void* handle) override {
        if (data && length > 0) {
            std::lock_guard<std::mutex> g(lock);
            const uint8_t* b = (const uint8_t*)data;
            if (msgType == PAVIX_DATA_AUDIO_CONFIG) audioConfig.assign(b, b + length);
            if (msgType == PAVIX_DATA_AUDIO_FRAME && firstAudio.empty()) firstAudio.assign(b, b + length);
        }
        avkit::FakeDecoder::sendData(msgType, length, data, ext, handle);
    }
};

// 24 kHz mono AAC for `seconds`, 4 frames per PES, from the 90 kHz PTS `start90k`.
Bytes audioPackets(bool latm, uint32_t start90k, int seconds) {
    Bytes ts;
    uint8_t cc = 0;
    const int framesPerPes = 4;
    const uint32_t step45k = 1920 * framesPerPes;  // 1024 samples at 24 kHz, in 45 kHz units
    int pesCount = seconds * 24000 / 1024 / framesPerPes;
    for (int i = 0; i < pesCount; ++i) {
        Bytes es;
        for (int k = 0; k < framesPerPes; ++k) {
            if (latm) {
                LatmConfig cfg;
                cfg.sfIndex = 6;
                cfg.channels = 1;
                Bytes payload(120);
                for (size_t b = 0; b < payload.size(); ++b) payload[b] = (uint8_t)(0x10 + (i + k + b) % 0x40);
                Bytes f = loasFrame(payload, cfg);
                es.insert(es.end(), f.begin(), f.end());
            } else {
                Bytes f = adtsFrame(120, 6, 1, 1, 0, 1, (uint8_t)(i * 4 + k));
                es.insert(es.end(), f.begin(), f.end());
            }
        }
        Bytes pes = pesPacket(0xC0, start90k / 2 + (uint32_t)i * step45k, es);
        Bytes pk = tsPackets(kAudioPid, pes, &cc);
        ts.insert(ts.end(), pk.begin(), pk.end());
    }
    return ts;
}

// Interleaves two packet streams evenly, as a multiplexer would by time.
Bytes interleave(const Bytes& a, const Bytes& b) {
    size_t na = a.size() / 188, nb = b.size() / 188;
    Bytes out;
    out.reserve(a.size() + b.size());
    size_t ia = 0, ib = 0;
    while (ia < na || ib < nb) {
        bool takeA = ib >= nb || (ia < na && ia * nb <= ib * na);
        const Bytes& s = takeA ? a : b;
        size_t& i = takeA ? ia : ib;
        out.insert(out.end(), s.begin() + (long)(i * 188), s.begin() + (long)(i * 188 + 188));
        ++i;
    }
    return out;
}

class EngineToMedia : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) return;
        char tmpl[] = "/tmp/e2m-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        std::string dir = tmpl, ts = dir + "/v.ts";
        std::string gen = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 3 "
                          "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 15 -f mpegts "
                          "-mpegts_start_pid 0x100 " + ts;
        if (system(gen.c_str()) == 0) sVideo = new Bytes(readFile(ts));
        system(("rm -rf " + dir).c_str());
    }
    static Bytes* sVideo;
};
Bytes* EngineToMedia::sVideo = nullptr;

TEST_P(EngineToMedia, DecoderIsSetUpAndFed) {
    if (!sVideo || sVideo->empty()) GTEST_SKIP() << "ffmpeg cannot make H.264 here";
    const bool latm = GetParam();

    // The media framework's side: the player service with the fake decoder as its client.
    android::sp<android::PAVIXMediaPlayer> mp = android::PAVIXMediaPlayer::getPavixMediaPlayer();
    ASSERT_NE(nullptr, mp.get());
    android::sp<Decoder> decoder = new Decoder;
    decoder->supplyPicture = [mp](const uint8_t* d, int n, int ts) {
        mp->supplyYUVData(const_cast<unsigned char*>(d), n, ts);
    };
    decoder->reportAudio = [mp](unsigned ms) { mp->setCurrentAudioTimestamp((long)ms); };
    android::sp<android::PAVIXMediaPlayerClient> client = new android::PAVIXMediaPlayerClient;
    client->setJNIListener(decoder);
    mp->setListener(client);
    mp->connect();
    mp->start();

    // The engine's side: record, demultiplexer, the service's streams and the media bridge.
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules modules;
    TansyModules_Regist(&modules);
    TansyBase_SetModules(&modules);
    MediaDataInterface media{};
    MediaBridge_Fill(&media);
    ASSERT_EQ(1, TansyBase_Initialize(&media, nullptr, nullptr, nullptr));
    notifyPAVIXPlayerState(1);
    EsStreamDescription video = {1, ES_MEDIA_H264, kVideoPid};
    EsStreamDescription audio = {2, latm ? (uint32_t)ES_MEDIA_AAC_LATM : (uint32_t)ES_MEDIA_AAC_ADTS, kAudioPid};
    AvManager av{};
    ASSERT_EQ(1, AVManager_Initialize(&av, 0, &video, &audio));
    Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
    Mpeg2System_SetTargetStream(sys, 521143);

    // ffmpeg's first video PTS is 126000 at 90 kHz; audio starts with it.
    Bytes stream = interleave(*sVideo, audioPackets(latm, 126000, 3));
    // Fed at about the stream's own rate, in chunks the tuner would deliver.
    const size_t chunk = 188 * 40;
    auto t0 = std::chrono::steady_clock::now();
    size_t chunks = (stream.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < chunks; ++i) {
        size_t off = i * chunk, n = std::min(chunk, stream.size() - off);
        Mpeg2System_ProcessData(sys, stream.data() + off, (uint32_t)n, 521143, 0);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3000 * (i + 1) / chunks));
    }
    bool fed = decoder->waitFor(
        [](const avkit::FakeDecoder::Figures& f) {
            return f.setups[0] >= 1 && f.setups[1] >= 1 && f.nalUnits >= 20 && f.audioFrames >= 20 &&
                   f.pictures >= 10;
        },
        60000);
    avkit::FakeDecoder::Figures fig = decoder->figures();

    notifyPAVIXPlayerState(0);
    AVManager_Teminate(&av);
    TansyBase_Terminate();
    mp->stop();
    mp->disconnect();
    mp->setListener(nullptr);
    decoder->shutdown();
    TansyModules none = {};
    TansyBase_SetModules(&none);

    EXPECT_TRUE(fed) << "setups " << fig.setups[0] << "/" << fig.setups[1] << ", NAL units " << fig.nalUnits
                     << ", audio frames " << fig.audioFrames << ", pictures " << fig.pictures;
    EXPECT_EQ(0u, fig.badAnswers);
    std::lock_guard<std::mutex> g(decoder->lock);
    // AAC LC, 24 kHz, mono, whatever the broadcast framing was; the frames arrive bare.
    EXPECT_EQ((Bytes{0x13, 0x08}), decoder->audioConfig);
    EXPECT_EQ(120u, decoder->firstAudio.size());
}

INSTANTIATE_TEST_SUITE_P(Framing, EngineToMedia, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Latm" : "Adts"; });

}  // namespace
