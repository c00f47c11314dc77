// Playback across the timestamp wrap of the engine's milliseconds, and across a jump.
#include "PlaybackFixture.h"

namespace {
using namespace playback;

TEST_F(Playback, TimestampWrapAndJump) {
    avkit::Fixture fx;
    if (!load("a48k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    avkit::FeedPlan wrap;
    wrap.wrapAt = 95443718;  // 2^33 / 90 ms: the engine's millisecond timestamps go round here
    wrap.base = wrap.wrapAt - 3500;
    wrap.seconds = 8;
    avkit::SessionResult r = avkit::playSession(*rig, fx, wrap);
    expectSound(r, 60);  // most of the 8 s, so also after the wrap
    avkit::FeedPlan jump;
    jump.seconds = 8;
    jump.jumpAtMs = 3500;
    jump.jumpByMs = 20000;
    r = avkit::playSession(*rig, fx, jump);
    expectSound(r, 60);
}

}  // namespace
