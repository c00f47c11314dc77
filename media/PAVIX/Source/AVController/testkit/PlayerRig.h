#pragma once
// What the player service does around the core player, for tests and tools: the engine starter
// feeds the core player, the client listener reaches the fake decoder.
#include <atomic>
#include <memory>

#include "AVController/PAVIX_AVInternal.h"
#include "AVTestKit.h"
#include "CorePlayer/PAVIXPlayer.h"
#include "EngineStarter/PAVIXMediaEngineStarter.h"

namespace avkit {

class PlayerRig : public PAVIXMediaEngineStarter::MediaStreamEventListener,
                  public PAVIXPlayer::PlayerEventListener {
public:
    android::sp<PAVIXPlayer> player;
    android::sp<PAVIXMediaEngineStarter> starter;
    android::sp<FakeDecoder> decoder;
    std::atomic<int> prepared{0}, bufferingStarted{0}, lowBuffer{0}, audioStarted{0}, videoStarted{0};

    // Creates the objects and the client; `init` initialises both modules (once per rig).
    explicit PlayerRig(int poolSize = 24);
    ~PlayerRig() override;
    void init();
    // Opens and starts starter and player; the player plays once the configurations are in.
    void start();
    void stop();
    void deinit();
    // Hands a fixture's configurations to the starter (what the engine does on a new service).
    void configure(const Fixture& fx);

    void onPrepareToStart(PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig video,
                          PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig audio) override;
    void onVideoDataGiven(const unsigned char* data, int length, unsigned timestamp) override;
    void onAudioDataGiven(const unsigned char* data, int length, unsigned timestamp) override;
    void onCaptionDataGiven(const unsigned char* data, int length, unsigned timestamp) override;
    void onBufferingStarted() override { bufferingStarted++; }
    void onLowBuffer() override { lowBuffer++; }
    void onAudioStarted() override { audioStarted++; }
    void onVideoStarted() override { videoStarted++; }
};

struct SessionResult {
    FakeDecoder::Figures before, after;  // decoder figures at the start and the end
    int held = 0;                        // pictures never answered
    PAVIX_RenderStats render;
    uint64_t wallMs = 0;
    uint32_t captionsSupplied = 0;
};

// One playback: start, configure, feed the plan in real time, stop; then the figures.
SessionResult playSession(PlayerRig& rig, const Fixture& fx, const FeedPlan& plan);

int threadCount();
long rssKb();

}  // namespace avkit
