// Playback across the timestamp wrap of the engine's milliseconds, and across a jump.
#include "PlaybackFixture.h"

namespace {
using namespace playback;

TEST_F(Playback, TimestampWrapAndJump) {
    avkit::Fixture fx;
    if (!load("a48k.aac", fx)) GTEST_SKIP() << "fixtures missing (ffmpeg not installed?)";
    // Any distance before the wrap; with an I frame a second, 1000 and 0 put one exactly on timestamp 0.
    for (uint32_t before : {3500u, 1000u, 200u, 0u}) {
        SCOPED_TRACE(before);
        avkit::FeedPlan wrap;
        wrap.wrapAt = 95443718;  // 2^33 / 90 ms: the engine's millisecond timestamps go round here
        wrap.base = wrap.wrapAt - before;
        wrap.seconds = 8;
        avkit::SessionResult r = avkit::playSession(*rig, fx, wrap);
        expectSound(r, 60);  // most of the 8 s, so also after the wrap
    }
    avkit::FeedPlan jump;
    jump.seconds = 8;
    jump.jumpAtMs = 3500;
    jump.jumpByMs = 20000;
    avkit::SessionResult r = avkit::playSession(*rig, fx, jump);
    expectSound(r, 60);
}

}  // namespace
