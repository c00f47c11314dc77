// Fixtures played in real time through engine starter, core player, controller, tasks and the
// decoder controller into the fake Java decoder: shared parts of the playback tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include <stdlib.h>

#include "Caption/PAVIX_PG_Caption.h"
#include "PlayerRig.h"

namespace playback {

inline bool load(const char* audio, avkit::Fixture& fx) {
    std::string dir = PAVIX_AV_FIXTURES;
    return avkit::loadFixture(dir + "/v320x240.h264", dir + "/" + audio, 15.0, fx);
}

inline void expectSound(const avkit::SessionResult& r, uint64_t minShown) {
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
        setenv(PAVIX_CAPTION_LIBRARY_ENV, PAVIX_FAKE_TANSYPG, 1);
        rig = new avkit::PlayerRig;
        rig->init();
    }
    void TearDown() override {
        rig->deinit();
        rig.clear();
    }
};

}  // namespace playback
