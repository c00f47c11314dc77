// Fixtures played in real time through engine starter, core player, controller, tasks and the
// decoder controller into the fake Java decoder.
#include <gtest/gtest.h>

#include <string>

#include "PlayerRig.h"

namespace {

bool load(const char* audio, avkit::Fixture& fx) {
    std::string dir = PAVIX_AV_FIXTURES;
    return avkit::loadFixture(dir + "/v320x240.h264", dir + "/" + audio, 15.0, fx);
}

void expectSound(const avkit::SessionResult& r, uint64_t minShown) {
    uint64_t pictures = r.after.pictures - r.before.pictures;
    uint64_t rendered = r.after.rendered - r.before.rendered;
    uint64_t released = r.after.released - r.before.released;
    EXPECT_EQ(r.after.badAnswers, 0u);
    EXPECT_EQ(r.held, 0);
    EXPECT_EQ(pictures, rendered + released);
    EXPECT_GE(rendered, minShown);
    EXPECT_EQ(r.render.outOfWindow, 0u);
    EXPECT_GE(r.render.minOffset, -100);
    EXPECT_LE(r.render.maxOffset, 0);
    // Against the decoder's own audio position, within the render clock's 200 ms tolerance.
    EXPECT_GE(r.after.minOffset, -350);
    EXPECT_LE(r.after.maxOffset, 250);
}

class Playback : public ::testing::Test {
protected:
    android::sp<avkit::PlayerRig> rig;
    void SetUp() override {
        rig = new avkit::PlayerRig;
        rig->init();
    }
    void TearDown() override {
        rig->deinit();
        rig.clear();
    }
};

TEST_F(Playback, Aac48kStereo) {
    avkit::Fixture fx;
    if (!load("a48k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    avkit::FeedPlan plan;
    plan.seconds = 6;
    avkit::SessionResult r = avkit::playSession(*rig, fx, plan);
    EXPECT_EQ(rig->prepared.load(), 1);
    EXPECT_GE(rig->audioStarted.load(), 1);
    EXPECT_GE(rig->videoStarted.load(), 1);
    EXPECT_EQ(r.after.setups[0], 1u);
    EXPECT_EQ(r.after.setups[1], 1u);
    expectSound(r, 40);  // 6 s at 15 fps, less the 1.5 s of buffering
}

TEST_F(Playback, Aac24kMonoTwice) {
    avkit::Fixture fx;
    if (!load("a24k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    avkit::FeedPlan plan;
    plan.seconds = 4;
    for (int i = 0; i < 2; i++) {
        avkit::SessionResult r = avkit::playSession(*rig, fx, plan);
        expectSound(r, 20);
    }
    EXPECT_EQ(rig->prepared.load(), 2);
}

TEST_F(Playback, TimestampWrapAndJump) {
    avkit::Fixture fx;
    if (!load("a48k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    avkit::FeedPlan wrap;
    wrap.wrapAt = 95443718;  // 2^33 / 90 ms: the engine's millisecond timestamps go round here
    wrap.base = wrap.wrapAt - 3500;
    wrap.seconds = 8;
    avkit::SessionResult r = avkit::playSession(*rig, fx, wrap);
    expectSound(r, 40);
    avkit::FeedPlan jump;
    jump.seconds = 8;
    jump.jumpAtMs = 3500;
    jump.jumpByMs = 20000;
    r = avkit::playSession(*rig, fx, jump);
    expectSound(r, 40);
}

}  // namespace
