#include "PlaybackFixture.h"

namespace {
using namespace playback;

TEST_F(Playback, Aac48kStereo) {
    avkit::Fixture fx;
    if (!load("a48k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    avkit::FeedPlan plan;
    plan.seconds = 6;
    plan.captionEveryMs = 500;
    avkit::SessionResult r = avkit::playSession(*rig, fx, plan);
    // Each caption blob comes back from the transcoder as three blocks (data 17); those of the
    // last 2 s (the buffering delay) still wait for their time when the stop comes.
    EXPECT_GE(r.captionsSupplied, 10u);
    EXPECT_GE(r.after.captionBlocks, 3u * (r.captionsSupplied - 5));
    EXPECT_LE(r.after.captionBlocks, 3u * r.captionsSupplied);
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

}  // namespace
