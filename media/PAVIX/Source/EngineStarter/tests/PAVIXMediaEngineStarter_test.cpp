/*
 * Checks the start gate and frame forwarding through a listener that records what it receives.
 * Each test initialises a starter before attaching the recorder, because init drops the listener,
 * then supplies configurations and frames and compares the record. One test runs every order of
 * the three start conditions, and the others cover repeated parameter sets and a forced start.
 */
#include "EngineStarter/PAVIXMediaEngineStarter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Keeps the configurations as received, so video.sps and video.pps still point into the starter
// and can be read only while it lives; the tests compare lengths.
class Recorder : public PAVIXMediaEngineStarter::MediaStreamEventListener {
public:
    int prepared = 0;
    PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig video{};
    PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig audio{};
    std::vector<std::string> frames;
    void onPrepareToStart(PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig v,
                          PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig a) override {
        prepared++;
        video = v;
        audio = a;
    }
    void onVideoDataGiven(const unsigned char* d, int n, unsigned ts) override { add("v", d, n, ts); }
    void onAudioDataGiven(const unsigned char* d, int n, unsigned ts) override { add("a", d, n, ts); }
    void onCaptionDataGiven(const unsigned char* d, int n, unsigned ts) override { add("c", d, n, ts); }
    void add(const char* k, const unsigned char* d, int n, unsigned ts) {
        char b[64];
        // The form is kind, fourth byte, length and time: the SPS below at time 100 reads
        // "v67/7@100". The fourth byte is read only when there are more than three.
        snprintf(b, sizeof b, "%s%02x/%d@%u", k, n > 3 ? d[3] : 0, n, ts);
        frames.push_back(b);
    }
};

// The two sets differ in header and length, so a swapped or missing one shows in the record.
const unsigned char kSps[] = {0, 0, 1, 0x67, 0x42, 0xC0, 0x0D};
const unsigned char kPps[] = {0, 0, 1, 0x68, 0xCE};

TEST(EngineStarter, FiresOnceInEveryOrder) {
    // Starts sorted, which next_permutation needs to visit all six orders before the loop ends.
    std::vector<int> order = {0, 1, 2};  // 0 audio configuration, 1 parameter sets, 2 start
    do {
        android::sp<PAVIXMediaEngineStarter> st = new PAVIXMediaEngineStarter;
        android::sp<Recorder> r = new Recorder;
        st->init();
        st->setMediaStreamEventListener(r);
        bool started = false;
        for (int step : order) {
            // Configurations before the start arrive while the starter is open (the service
            // opens it first); before an open they would not be kept.
            if (!started && step != 2 && st->getState() == PAVIXBaseState::INITED) st->setState(PAVIXBaseState::OP_OPEN);
            if (step == 0) st->supplyAudioInfo(2, 48000);
            if (step == 1) st->supplyVideoInfo(kSps, sizeof kSps, kPps, sizeof kPps);
            if (step == 2) {
                // An open starter is moved on by the start operation alone; when the start comes
                // first the state is still INITED and start() is used.
                if (st->getState() == PAVIXBaseState::OPENED)
                    st->setState(PAVIXBaseState::OP_START);
                else
                    st->start();
                started = true;
            }
            // The steps are distinct, so comparing with the last value finds the final one;
            // nothing may fire before it.
            if (step != order.back()) { EXPECT_EQ(r->prepared, 0); }
        }
        EXPECT_EQ(r->prepared, 1) << order[0] << order[1] << order[2];
        EXPECT_EQ(r->audio.sampleRate, 48000);
        EXPECT_EQ(r->video.spsLength, (int)sizeof kSps);
        st->supplyAudioInfo(1, 24000);  // ignored until the next open
        // Accepted as a replacement pair, but the prepare event stays at one.
        st->supplyVideoInfo(kSps, sizeof kSps, kPps, sizeof kPps);
        EXPECT_EQ(r->prepared, 1);
        EXPECT_EQ(st->getAudioConfig().sampleRate, 48000);
        st->reset();
    } while (std::next_permutation(order.begin(), order.end()));
}

// No audio information is supplied, so the prepare event does not fire, yet frames arrive:
// forwarding depends on the running state alone.
TEST(EngineStarter, ParameterSetsBeforeEveryIdr) {
    android::sp<PAVIXMediaEngineStarter> st = new PAVIXMediaEngineStarter;
    android::sp<Recorder> r = new Recorder;
    st->init();
    st->setMediaStreamEventListener(r);
    unsigned char idr[] = {0, 0, 1, 0x65, 0x88, 0x80};
    st->supplyVideoData(idr, sizeof idr, 10);  // not running: dropped
    st->start();
    st->supplyVideoInfo(kSps, sizeof kSps, kPps, sizeof kPps);
    st->supplyVideoData(idr, sizeof idr, 100);
    // Header 0x41 is type 1, so no parameter sets are put in front of it.
    unsigned char p[] = {0, 0, 1, 0x41, 0x9A};
    st->supplyVideoData(p, sizeof p, 166);
    st->supplyVideoData(p, 3, 200);  // too short
    // The fourth byte is 0x80, hence "a80" and "c80"; audio and captions pass through with nothing
    // added.
    unsigned char aac[] = {0xFF, 0xF1, 0x50, 0x80, 0x01};
    st->supplyAudioData(aac, sizeof aac, 120);
    st->supplyCaptionData(aac, sizeof aac, 130);
    EXPECT_EQ(r->frames, (std::vector<std::string>{"v67/7@100", "v68/5@100", "v65/6@100", "v41/5@166", "a80/5@120",
                                                   "c80/5@130"}));
    st->reset();
}

// Audio alone does not start the player; forcing video ready completes the pair, with both set
// lengths at 0.
TEST(EngineStarter, ForcedVideoReadyStartsWithoutParameterSets) {
    android::sp<PAVIXMediaEngineStarter> st = new PAVIXMediaEngineStarter;
    android::sp<Recorder> r = new Recorder;
    st->init();
    st->setMediaStreamEventListener(r);
    st->start();
    st->supplyAudioInfo(0, 24000);
    EXPECT_EQ(r->prepared, 0);
    st->forceVideoReady();
    EXPECT_EQ(r->prepared, 1);
    EXPECT_EQ(r->video.spsLength, 0);
    EXPECT_EQ(r->video.ppsLength, 0);
    // The listener gets the 0 as supplied, while getAudioConfig turns it into 2.
    EXPECT_EQ(r->audio.channels, 0);
    EXPECT_EQ(st->getAudioConfig().channels, 2);
    // 200 bytes exceed the 128 kept per set, so the pair is refused although the PPS would fit,
    // and the stored length stays 0.
    unsigned char big[200] = {0, 0, 1, 0x67};
    st->supplyVideoInfo(big, sizeof big, kPps, sizeof kPps);  // does not fit: refused
    EXPECT_EQ(st->getVideoConfig().spsLength, 0);
    st->reset();
}

}  // namespace
