#include "AVController/tests/AVControllerFixture.h"

namespace {

using Pip = AVControllerFixture;

TEST_F(Pip, AudioFocusMovesToTheVideoOnlySubscriber) {
    ASSERT_EQ(initialise(2, true), PAVIX_AV_OK);
    EXPECT_EQ(PAVIX_AV_SetAudioFocus(3), 0);
    EXPECT_EQ(PAVIX_AV_SwapAudioFocus(), 0);  // no services yet
    PAVIX_AVHandle h1 = PAVIX_AV_StartPlayer(1, &audio, &video);
    PAVIX_AVHandle h2 = PAVIX_AV_StartPlayer(2, &audio, &video);
    ASSERT_TRUE(h1 && h2);
    EXPECT_EQ(PAVIX_AV_GetSyncMethod(1), 1);
    EXPECT_EQ(PAVIX_AV_GetSyncMethod(2), 3);
    EXPECT_EQ(GetAVPlayTypeWithAudio(), 1);
    EXPECT_EQ(PAVIX_AV_SetAudioFocus(1), 0);  // already there
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 0);
    // Subscriber 2 has not played audio yet: the move waits for its buffering timer.
    EXPECT_EQ(PAVIX_AV_SetAudioFocus(2), 1);
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 1);
    EXPECT_EQ(GetAVAgentData()->newType, 2);
    EXPECT_EQ(PAVIX_AV_SetAudioFocus(1), 0);  // a new focus request forgets the pending move
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 0);
    // The same swap requested twice before it could happen cancels itself.
    EXPECT_EQ(PAVIX_AV_SwapAudioFocus(), 0);
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 1);
    EXPECT_EQ(PAVIX_AV_SwapAudioFocus(), 0);
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 0);
    // Once subscriber 2 has played audio the swap happens at once.
    GetAVSubscriber(2)->audioFirstPlayed = 1;
    EXPECT_EQ(PAVIX_AV_SwapMainSubAV(), 0);
    EXPECT_EQ(GetAVAgentData()->doSwapAVLater, 0);
    EXPECT_EQ(GetAVAgentData()->subscribers[0].playType, 2);  // roles exchanged
    EXPECT_EQ(GetAVAgentData()->subscribers[1].playType, 1);
    EXPECT_EQ(PAVIX_AV_GetSyncMethod(1), 1);  // the subscriber now main plays audio
    EXPECT_EQ(PAVIX_AV_StopPlayer(1, &h2), PAVIX_AV_OK);
    EXPECT_EQ(PAVIX_AV_StopPlayer(2, &h1), PAVIX_AV_OK);
}

TEST_F(Pip, ClonePairIsLeftAlone) {
    ASSERT_EQ(initialise(2, true), PAVIX_AV_OK);
    PAVIX_AVHandle h1 = PAVIX_AV_StartPlayer(1, &audio, &video);
    PAVIX_AVHandle h2 = PAVIX_AV_StartPlayer(2, &audio, &video);
    AVAgentData* a = GetAVAgentData();
    AVService* own = a->subscribers[1].service;
    a->subscribers[1].service = a->subscribers[0].service;
    EXPECT_TRUE(AVController_IsPipClone());
    EXPECT_EQ(PAVIX_AV_SwapMainSubAV(), 1);
    EXPECT_EQ(a->subscribers[0].playType, 1);
    a->subscribers[1].service = own;
    PAVIX_AV_StopPlayer(1, &h1);
    PAVIX_AV_StopPlayer(2, &h2);
}

}  // namespace
