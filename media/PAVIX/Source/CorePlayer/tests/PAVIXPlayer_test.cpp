/*
 * Checks the core player's option table, its starting values, its queue figures while running and
 * its buffering state. Some tests use a bare PAVIXPlayer, whose options and init record can be
 * read right after construction; the others go through avkit::PlayerRig, which brings the starter,
 * the event counters and the lifecycle calls. The running test depends on its order: options,
 * init, start, then audio and video info, and only after both does it expect a controller handle.
 */
#include "CorePlayer/PAVIXPlayer.h"

#include <gtest/gtest.h>

#include "PlayerRig.h"

namespace {

// Rows run in order on one player, so a later accepted value replaces an earlier one while a
// refused value must leave the stored one alone. For "sync interval" 65 is refused, 64 is stored
// and 0 is refused, so the read after the loop has to give 64.
TEST(CorePlayer, OptionTable) {
    android::sp<PAVIXPlayer> p = new PAVIXPlayer;
    struct Case {
        const char* name;
        int value;
        int result;
    } cases[] = {
        {"sync interval", 65, -1},
        {"sync interval", 64, 0},
        {"sync interval", 0, -1},
        {"audio buffer size", -1, -1},  // tested unsigned
        {"audio buffer size", 3145727, 0},
        {"render buffering time followed by more", 700, 0},  // prefix match: index 6
        {"buffer", 10, -1},
        {"buffering time", 5000, -1},
        {"buffering time", 4999, 0},
        {"fast video", 2, -1},
        {"video sync", 1, 0},
        {"", 1, -1},
        {nullptr, 1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(p->setCorePlayerOption(c.name, c.value), c.result) << (c.name ? c.name : "null");
    EXPECT_EQ(p->getCorePlayerOption("sync interval"), 64);
    EXPECT_EQ(p->getCorePlayerOption("render buffering time"), 700);
    EXPECT_EQ(p->options().renderBufferingTime, 700);
    EXPECT_EQ(p->getCorePlayerOption("audio buffer size"), 3145727);
    // The audio size option has to reach the init record handed to the controller, not just the
    // option table.
    EXPECT_EQ(p->initRecord().mainQueues.sizes[PAVIX_AVQ_AUDIO], 3145727);
    EXPECT_EQ(p->getCorePlayerOption("buffering time"), 4999);
    EXPECT_EQ(p->getCorePlayerOption("video sync"), 1);
    EXPECT_EQ(p->getCorePlayerOption("nothing"), -1);
}

// setPlayerBufferingTime returns the value it applied, limited to 50..5000 ms: 20 becomes 50 and
// 9000 becomes 5000. The option "buffering time" in the test above is stricter at the top,
// refusing 5000 and taking 4999.
TEST(CorePlayer, ConstructionValuesAndBufferingTime) {
    android::sp<PAVIXPlayer> p = new PAVIXPlayer;
    const PAVIX_AVInitParam& i = p->initRecord();
    EXPECT_EQ(i.mainQueues.sizes[PAVIX_AVQ_VIDEO], 716800);
    EXPECT_EQ(i.mainQueues.sizes[PAVIX_AVQ_RENDER], 3456000);
    EXPECT_EQ(i.syncInterval, 25);
    EXPECT_EQ(i.decoderType, 2);
    EXPECT_EQ(p->options().startCodeLength, 3);
    EXPECT_EQ(p->options().skipLateVideo, 0);
    EXPECT_EQ(p->setPlayerBufferingTime(20), 50);
    EXPECT_EQ(p->setPlayerBufferingTime(9000), 5000);
    EXPECT_EQ(p->options().initialBufferingTime, 5000);
    EXPECT_EQ(p->getBufferingState(), 0.0f);
    EXPECT_EQ(p->startPlayer(48000, 2, nullptr, 0, nullptr, 0), -1);  // DEAD
}

TEST(CorePlayer, RunningPlayerQueuesAndReports) {
    android::sp<avkit::PlayerRig> rig = new avkit::PlayerRig;
    rig->player->setCorePlayerOption("fast video", 1);  // audio is queued without an I frame
    rig->player->setCorePlayerOption("buffering time", 3000);
    rig->init();
    EXPECT_EQ(rig->player->startPlayer(48000, 2, nullptr, 0, nullptr, 0), -1);  // INITED
    rig->start();
    EXPECT_EQ(rig->player->setPlayerBufferingTime(100), 0);  // refused while running
    const unsigned char sps[] = {0, 0, 1, 0x67, 0x42, 0xC0, 0x0D};
    const unsigned char pps[] = {0, 0, 1, 0x68, 0xCE};
    rig->starter->supplyAudioInfo(2, 48000);
    rig->starter->supplyVideoInfo(sps, sizeof sps, pps, sizeof pps);
    ASSERT_EQ(rig->prepared.load(), 1);
    ASSERT_NE(rig->player->handle(), nullptr);
    unsigned char frame[4] = {1, 2, 3, 4};
    // Three bytes are too short to be queued, so usage stays 0; the same buffer with four bytes is
    // accepted and costs AVMediaQueue_NeededSize(4), not just its payload.
    rig->player->supplyAudioData(frame, 3, 100);
    EXPECT_EQ(rig->player->getCurrentBufferUsage(1), 0);
    rig->player->supplyAudioData(frame, 4, 100);
    EXPECT_EQ(rig->player->getCurrentBufferUsage(1), (int)AVMediaQueue_NeededSize(4));
    EXPECT_EQ(rig->player->getCurrentBufferUsage(2), 0);
    EXPECT_EQ(rig->player->getBufferSize(1), 153600);
    EXPECT_EQ(rig->player->isLikelyOverflow(), 0);
    std::vector<unsigned char> big(1024, 0x20);
    // 153600 * 21 / 100 is 32256 bytes. Filling up to there must turn isLikelyOverflow from 0 to 1
    // and must have raised the buffering start exactly once.
    int target = 153600 * 21 / 100;
    unsigned ts = 200;
    while (rig->player->getCurrentBufferUsage(1) < target) rig->player->supplyAudioData(big.data(), 1024, ts += 21);
    EXPECT_EQ(rig->player->isLikelyOverflow(), 1);
    EXPECT_EQ(rig->bufferingStarted.load(), 1);
    EXPECT_EQ(rig->player->getLastEvent(), PAVIX_AV_EVENT_BUFFERING_START);
    EXPECT_EQ(rig->player->getFirstAudioTS(), 100u);
    EXPECT_EQ(rig->player->pausePlayer(), 0);
    EXPECT_EQ(rig->player->resumePlayer(), 0);
    EXPECT_EQ(rig->player->resetMediaBuffer(), 0);
    EXPECT_EQ(rig->player->getCurrentBufferUsage(1), 0);
    rig->stop();
    EXPECT_EQ(rig->player->handle(), nullptr);
    // Pausing after the stop still answers 0 although the handle is gone.
    EXPECT_EQ(rig->player->pausePlayer(), 0);
    rig->deinit();
}

// The callback gets a null user pointer, yet the player must report the event and the buffering
// start. Waiting 120 ms against a buffering time of 100 ms puts the ratio at 1.0 or more.
TEST(CorePlayer, BufferingStateGrowsFromTheBufferingStart) {
    android::sp<PAVIXPlayer> p = new PAVIXPlayer;
    p->setCorePlayerOption("buffering time", 100);
    PAVIXPlayer::av_callback(PAVIX_AV_EVENT_BUFFERING_START, 1, nullptr, nullptr);
    // The unsigned difference stays right even if the tick counter wraps during the wait.
    uint32_t t0 = PAVIX_PG_GetTickCount();
    while (PAVIX_PG_GetTickCount() - t0 < 120) PAVIX_PG_Sleep(10);
    EXPECT_GE(p->getBufferingState(), 1.0f);
    EXPECT_EQ(p->getLastEvent(), PAVIX_AV_EVENT_BUFFERING_START);
}

}  // namespace

namespace {

// The lifecycle hooks never fail, so starting the module from any state needs at most one reset.
TEST(CorePlayer, StartCoreModuleFromEveryState) {
    android::sp<avkit::PlayerRig> rig = new avkit::PlayerRig;
    for (int target : {PAVIXBaseState::DEAD, PAVIXBaseState::INITED, PAVIXBaseState::OPENED}) {
        // The states are built up step by step and rely on DEAD < INITED < OPENED: DEAD needs no
        // call, INITED needs init, OPENED needs init and then the open operation.
        if (target >= PAVIXBaseState::INITED) rig->player->init();
        if (target >= PAVIXBaseState::OPENED) rig->player->setState(PAVIXBaseState::OP_OPEN);
        EXPECT_EQ(PAVIX_StartCoreModule(rig->player.get()), 0);
        EXPECT_EQ(rig->player->getState(), PAVIXBaseState::INITED);
        rig->player->reset();
    }
    rig->deinit();
}

}  // namespace
