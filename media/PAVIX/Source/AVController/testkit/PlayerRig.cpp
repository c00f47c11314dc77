/*
 * Connects a core player and an engine starter to a fake decoder and runs whole playback sessions
 * through them. Media enters at the starter, returns through the rig's listener methods and goes
 * on to the player, while decoded pictures and audio positions go from the decoder straight to the
 * player. The client object is shared by the process, so rigs cannot be used side by side. The rig
 * must be initialised before a session is played.
 */
#include "PlayerRig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "IPAVIXMediaPlayerClient.h"
#include "Trace/PAVIX_Trace.h"

namespace avkit {

namespace {
android::sp<android::PAVIXMediaPlayerClient> gClient;
android::sp<android::IPAVIXMediaPlayerClient> provide() { return gClient; }
}  // namespace

PlayerRig::PlayerRig(int poolSize) {
    PAVIX_LoadDefaultTraceFilter();
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
    decoder = new FakeDecoder(poolSize);
    gClient = new android::PAVIXMediaPlayerClient;
    gClient->setJNIListener(decoder);
    PAVIX_SetClientListenerProvider(provide);
    player = new PAVIXPlayer;
    starter = new PAVIXMediaEngineStarter;
    // The callbacks hold a raw pointer, so the player has to live until the decoder's shutdown has
    // joined the threads that call them.
    PAVIXPlayer* p = player.get();
    decoder->supplyPicture = [p](const uint8_t* d, int n, int ts) { p->supplyYUVData(const_cast<uint8_t*>(d), n, ts); };
    decoder->reportAudio = [p](unsigned ms) { p->setCurrentAudioTimestamp((long)ms); };
}

// Player and starter are reset while the decoder can still answer their stops. Its threads end
// next, and the client goes last.
PlayerRig::~PlayerRig() {
    deinit();
    decoder->shutdown();
    PAVIX_SetClientListenerProvider(nullptr);
    gClient.clear();
}

void PlayerRig::init() {
    player->setPlayerEventListener(this);
    player->init();
    starter->init();
    starter->setMediaStreamEventListener(this);
}

void PlayerRig::start() {
    starter->start();
    player->start();
}

void PlayerRig::stop() {
    starter->stop();
    player->stop();
}

void PlayerRig::deinit() {
    // A module already in state DEAD is not reset again. The listeners are detached last, so
    // events raised during a reset still reach the rig.
    if (player->getState() != PAVIXBaseState::DEAD) player->reset();
    if (starter->getState() != PAVIXBaseState::DEAD) starter->reset();
    starter->setMediaStreamEventListener(nullptr);
    player->setPlayerEventListener(nullptr);
}

void PlayerRig::configure(const Fixture& fx) {
    starter->supplyAudioInfo(fx.channels, fx.sampleRate);
    starter->supplyVideoInfo(fx.sps.data(), (int)fx.sps.size(), fx.pps.data(), (int)fx.pps.size());
}

void PlayerRig::onPrepareToStart(PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig video,
                                 PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig audio) {
    prepared++;
    player->startPlayer(audio.sampleRate, audio.channels, video.sps, video.spsLength, video.pps, video.ppsLength);
}

void PlayerRig::onVideoDataGiven(const unsigned char* data, int length, unsigned timestamp) {
    player->supplyVideoData(data, length, timestamp);
}

void PlayerRig::onAudioDataGiven(const unsigned char* data, int length, unsigned timestamp) {
    player->supplyAudioData(data, length, timestamp);
}

void PlayerRig::onCaptionDataGiven(const unsigned char* data, int length, unsigned timestamp) {
    player->supplyCaptionData(data, length, timestamp);
}

SessionResult playSession(PlayerRig& rig, const Fixture& fx, const FeedPlan& plan) {
    SessionResult r;
    // Decoder counters run on across sessions, so one session's share is `after` minus `before`.
    r.before = rig.decoder->figures();
    PAVIX_RenderStats_Reset();
    // Must match the feed's wrap, or offsets of pictures shown around it would be off by a whole
    // period.
    rig.decoder->wrapAt = plan.wrapAt;
    uint64_t t0 = nowMs();
    rig.start();
    rig.configure(fx);
    Feeder feeder;
    PAVIXMediaEngineStarter* st = rig.starter.get();
    feeder.video = [st](const uint8_t* d, int n, unsigned ts) { st->supplyVideoData(d, n, ts); };
    feeder.audio = [st](const uint8_t* d, int n, unsigned ts) { st->supplyAudioData(d, n, ts); };
    feeder.caption = [st](const uint8_t* d, int n, unsigned ts) { st->supplyCaptionData(d, n, ts); };
    feeder.start(fx, plan);
    while (!feeder.done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feeder.stop();
    r.captionsSupplied = feeder.captions.load();
    rig.stop();
    // After the stop every picture the decoder handed back has had its answer.
    rig.decoder->waitFor([&](const FakeDecoder::Figures& f) { return f.pictures == f.rendered + f.released; }, 60000);
    // Zero unless the wait above timed out.
    r.held = rig.decoder->held();
    r.after = rig.decoder->figures();
    PAVIX_RenderStats_Get(&r.render);
    r.wallMs = nowMs() - t0;
    return r;
}

// Returns -1 if the file or key is missing. The key includes its colon; atol skips the blanks and
// stops at the unit, so "VmRSS:  5120 kB" gives 5120.
static long statusField(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0) {
            v = atol(line + n);
            break;
        }
    fclose(f);
    return v;
}

int threadCount() { return (int)statusField("Threads:"); }
long rssKb() { return statusField("VmRSS:"); }

}  // namespace avkit
