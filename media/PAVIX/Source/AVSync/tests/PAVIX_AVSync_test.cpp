// Sync decision, clocks, timers and render pacing on hand-made subscriber records.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "AVController/PAVIX_AVInternal.h"

namespace {

// Tests the sync decision, the clock and timer helpers and render pacing, with ticks passed in as
// arguments so that these results do not depend on real time. The fixture builds a subscriber with
// real queues in the shared agent record; its tests push frames or fill a table, call the decision
// or task function directly and check queues, tables and flags. Render results arrive through
// captureRender, which stores show and timestamp in gRendered.
std::vector<std::pair<int, uint32_t>> gRendered;  // show, timestamp

int captureRender(int, int, PAVIX_RenderFrame f, void*) {
    gRendered.push_back({f.show, (uint32_t)f.timestamp});
    return 0;
}

class AVSyncFixture : public ::testing::Test {
protected:
    AVAgentData* a = GetAVAgentData();
    AVSubscriber* s = nullptr;
    AVService svc;
    uint8_t handleBlock[4] = {0};

    void SetUp() override {
        PAVIX_LoadDefaultTraceFilter();
        // The agent record is a global shared by the tests, so it is cleared before anything is
        // built in it.
        memset(a, 0, sizeof *a);
        s = &a->subscribers[0];
        ASSERT_TRUE(AVMediaQueue_Create(&s->videoQ, nullptr, 65536));
        ASSERT_TRUE(AVMediaQueue_Create(&s->audioQ, nullptr, 65536));
        ASSERT_TRUE(AVMediaQueue_Create(&s->subtitleQ, nullptr, 16384));
        ASSERT_TRUE(AVMediaQueue_Create(&s->renderQ, nullptr, 16384));
        s->handoffLock = PAVIX_PG_CreateLock("test handoff");
        AVSubscriber_Reset(s);
        memset(&svc, 0, sizeof svc);
        svc.handle = handleBlock;
        svc.hasAudio = svc.hasVideo = 1;
        svc.subscribers[0] = s;
        svc.count = 1;
        s->service = &svc;
        PAVIX_AV_LoadDefaultOptions(&s->options);
        s->options.startCodeLength = 3;
        s->playType = 1;
        s->syncMethod = 1;
        s->decoderType = 2;
        s->started = 1;
        s->videoPaused = s->subtitlePaused = 0;
        s->videoFirstPlayed = 1;
        s->lowBufferReported = 0;
        a->renderCallback = captureRender;
        gRendered.clear();
    }
    void TearDown() override {
        // Frames still in the tables own heap copies, so the tables are reset while the subscriber
        // and its lock still exist.
        AVHandoff_Reset(s, &s->videoTable);
        AVHandoff_Reset(s, &s->subtitleTable);
        AVMediaQueue_Destroy(&s->videoQ);
        AVMediaQueue_Destroy(&s->audioQ);
        AVMediaQueue_Destroy(&s->subtitleQ);
        AVMediaQueue_Destroy(&s->renderQ);
        PAVIX_PG_DestroyLock(s->handoffLock);
        // This comes last because it wipes the queue and lock pointers that the calls above need.
        memset(a, 0, sizeof *a);
    }
    void pushVideo(uint32_t ts, uint8_t nal = 0x41) {
        uint8_t f[16] = {0, 0, 1, nal, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        MediaFrameHeader h = {sizeof f, ts, f};
        ASSERT_NE(AVMediaQueue_Push(&s->videoQ, &h), 0);
    }
    void audioAt(uint32_t ref) {
        s->audioPlaying = 1;
        // Clock and last report carry the same value, so the reference the decision arrives at is
        // ref itself.
        s->audioClock = ref;
        s->lastReportedAudio = ref;
        s->audioReportTick = 5;
    }
};

TEST_F(AVSyncFixture, DecisionsAroundReference10000) {
    // The rows 10040 and 10060 place the early limit between 40 and 60 ms ahead: the first is
    // passed, the second stays queued.
    struct Case {
        uint32_t v;
        bool skipLate;
        int result;
        bool stillQueued, skipToI;
    } cases[] = {
        {9940, false, 1, false, false},   // late, shown
        {9940, true, 0, false, true},     // late, skipped; play resumes at an I frame
        {10040, false, 1, false, false},  // due
        {10060, false, 0, true, false},   // early: waits
    };
    for (const Case& c : cases) {
        AVMediaQueue_Clear(&s->videoQ);
        AVHandoff_Reset(s, &s->videoTable);
        // The skipped case leaves skipToI set, which would affect the cases after it if it were
        // not cleared.
        s->skipToI = 0;
        s->options.skipLateVideo = c.skipLate;
        audioAt(10000);
        s->lastPassTick = 1000;
        s->lastPassTimestamp = c.v - 66;  // the media gap since the last pass is 66 ms
        pushVideo(c.v);
        int r = DecideSync(s, &s->videoTable, 1010, 25);
        EXPECT_EQ(r, c.result) << c.v;
        EXPECT_EQ(!AVMediaQueue_IsEmpty(&s->videoQ), c.stillQueued) << c.v;
        EXPECT_EQ(s->skipToI != 0, c.skipToI) << c.v;
        EXPECT_EQ(s->videoTable.count, (uint32_t)(c.result == 1)) << c.v;
        EXPECT_EQ(s->lastReference, 10000u);
    }
}

TEST_F(AVSyncFixture, PassedFrameIsACopyThatOutlivesTheRing) {
    audioAt(10000);
    pushVideo(10000, 0x65);
    ASSERT_EQ(DecideSync(s, &s->videoTable, 1010, 25), 1);
    // The ring slot is reused by the next push; the hand-off entry keeps its own bytes.
    AVMediaQueue_Clear(&s->videoQ);
    uint8_t other[16];
    memset(other, 0xEE, sizeof other);
    MediaFrameHeader h = {sizeof other, 1, other};
    AVMediaQueue_Push(&s->videoQ, &h);
    MediaFrameHeader out;
    ASSERT_TRUE(AVHandoff_Pop(s, &s->videoTable, 0, &out));
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.data[3], 0x65);
    EXPECT_EQ(out.size, 16u);
    PAVIX_PG_Free(out.data);
    EXPECT_FALSE(AVHandoff_Pop(s, &s->videoTable, 0, &out));  // taken once
    EXPECT_FALSE(AVHandoff_Pop(s, &s->videoTable, 250, &out));
}

TEST_F(AVSyncFixture, FullHandoffTableFailsThePassAndWaitsForTheNextIFrame) {
    // 100 passed frames the video task never took: the 101st is not passed, the table starts
    // afresh (its copies freed, which ASan checks), and video restarts at an I frame.
    audioAt(10000);
    for (uint32_t i = 0; i < 100; i++) {
        // The table takes over these blocks and frees them itself, so they must come from the
        // PAVIX allocator.
        MediaFrameHeader own = {4, i, static_cast<uint8_t*>(PAVIX_PG_Malloc(4))};
        ASSERT_EQ(AVHandoff_Push(s, &s->videoTable, &own), (int)i);
    }
    s->iFrameService = &svc;
    pushVideo(10000, 0x41);
    EXPECT_EQ(DecideSync(s, &s->videoTable, 1010, 25), 0);
    EXPECT_EQ(s->videoTable.count, 0u);
    EXPECT_EQ(s->iFrameService, nullptr);
    MediaFrameHeader out;
    EXPECT_FALSE(AVHandoff_Pop(s, &s->videoTable, 0, &out));  // a stale index finds nothing
    pushVideo(10040, 0x65);
    s->lastPassTimestamp = 10040 - 66;
    EXPECT_EQ(DecideSync(s, &s->videoTable, 1100, 25), 1);
    EXPECT_EQ(s->videoTable.count, 1u);
}

TEST_F(AVSyncFixture, CloneWithVideoOnlySyncDiscardsWhatItWouldPass) {
    AVSubscriber* s2 = &a->subscribers[1];
    s2->service = &svc;  // both show the same service
    s->syncMethod = 3;
    svc.hasAudio = 0;
    pushVideo(5000);
    EXPECT_EQ(DecideSync(s, &s->videoTable, 2000, 25), 0);
    // A result of 0 could also mean that the frame is waiting; the empty queue shows that it was
    // discarded.
    EXPECT_TRUE(AVMediaQueue_IsEmpty(&s->videoQ));
    EXPECT_EQ(s->videoTable.count, 0u);
    s2->service = nullptr;
}

TEST_F(AVSyncFixture, WrapOfTheAudioReferenceSkipsOldVideo) {
    s->options.wrapAroundClear = 0;
    audioAt(200);             // the audio clock went round
    s->lastReference = 95000; // the previous reference was near the top
    // Seven frames, 95300 to 95696, belong to the time before the wrap. One call drops five, so
    // two remain for the second call, which empties the queue and ends the skip.
    for (uint32_t t = 95300; t < 95300 + 7 * 66; t += 66) pushVideo(t);
    EXPECT_EQ(DecideSync(s, &s->videoTable, 3000, 25), 0);
    EXPECT_EQ(s->videoQ.count, 2);  // five old frames dropped, the skip goes on
    EXPECT_TRUE(s->wrapSkip);
    EXPECT_EQ(DecideSync(s, &s->videoTable, 3025, 25), 0);
    EXPECT_EQ(s->videoQ.count, 0);
    EXPECT_FALSE(s->wrapSkip);
}

TEST(AVClock, UpdateTsWrapJumpNormal) {
    struct Case {
        uint32_t next;
        int result;
    } cases[] = {{9000, 1}, {26000, 2}, {24000, 0}};
    // From 20000, 9000 lies 11000 back and is a wrap, 26000 lies 6000 ahead and is a jump, and
    // 24000 lies 4000 ahead and is normal. Wrap and jump start a new base, so the relative value
    // is 0; the normal step gives 24000 - 15000 = 9000.
    for (const Case& c : cases) {
        TSDescriptor t;
        initTSDescriptor(&t, PAVIX_MOD_AV_SYNC);
        updateTS(&t, 15000);
        updateTS(&t, 20000);
        EXPECT_EQ(updateTS(&t, c.next), c.result) << c.next;
        EXPECT_EQ(t.wrapped, c.result == 1 ? 1 : 0);
        EXPECT_EQ(getRelativeTS(&t), c.result ? 0u : c.next - 15000);
    }
}

TEST(AVClock, ClockCarriesAcrossTickWrap) {
    ClockDescriptor c;
    initClockDescriptor(&c, PAVIX_MOD_AV_SYNC);
    updateClock(&c, 0xFFFFFF00u);
    updateClock(&c, 0xFFFFFFF0u);
    EXPECT_EQ(getRelativeClock(&c), 0xF0u);
    // The update that sees the tick wrap adds nothing and takes 0x10 as its new starting point.
    // The next one adds 0x50 - 0x10 = 0x40, so the total is 240 + 64 = 304 ms.
    updateClock(&c, 0x10);
    EXPECT_EQ(getRelativeClock(&c), 0xF0u);
    updateClock(&c, 0x50);
    EXPECT_EQ(getRelativeClock(&c), 0xF0u + 0x40u);
}

int gFired[4];
void fire0() { gFired[0]++; }
void fire1() { gFired[1]++; }
void fire2() { gFired[2]++; }

TEST(AVSyncTimers, FireOnceAcrossInjectedTickWrap) {
    memset(GetAVAgentData(), 0, sizeof(AVAgentData));
    memset(gFired, 0, sizeof gFired);
    SyncTask_ResetPreviousTick(0xFFFFFE00u);
    SyncTask_StartTimerAt(0, fire0, 1000, 0xFFFFFF00u);  // 255 ms before the wrap, 745 after
    SyncTask_StartTimerAt(1, fire1, 100, 0xFFFFFF00u);   // due before the wrap, run only after it
    SyncTask_StartTimerAt(2, fire2, 50, 0xFFFFFE00u);
    // Timer 2 is due 50 ms after 0xFFFFFE00; this run comes at 32 ms and the next at 64 ms.
    SyncTask_RunTimers(0xFFFFFE20u);
    EXPECT_EQ(gFired[2], 0);
    SyncTask_RunTimers(0xFFFFFE40u);
    EXPECT_EQ(gFired[2], 1);
    SyncTask_RunTimers(0x10);  // the counter wrapped between two runs
    EXPECT_EQ(gFired[1], 1);   // overdue: fired now rather than after the next wrap
    EXPECT_EQ(gFired[0], 0);
    SyncTask_RunTimers(700);
    EXPECT_EQ(gFired[0], 0);
    SyncTask_RunTimers(745);
    EXPECT_EQ(gFired[0], 1);
    SyncTask_RunTimers(2000);
    EXPECT_EQ(gFired[0] + gFired[1] + gFired[2], 3);  // one-shot
    EXPECT_FALSE(SyncTask_TimerActive(0));
    memset(GetAVAgentData(), 0, sizeof(AVAgentData));
}

TEST(AVAudioSync, AheadSleepsBehindDrops) {
    AudioSyncDecider d;
    initAudioSyncDecider(&d, 0);
    EXPECT_EQ(waitForAudioSyncAt(&d, 1000, 50000), 0);
    EXPECT_EQ(waitForAudioSyncAt(&d, 1250, 50000), 250);  // 250 ms ahead of the wall clock: wait
    // 300 ms of media against 100 ms of wall time gives 200, and AudioTask_DecodeAudio waits only
    // above 200.
    EXPECT_EQ(waitForAudioSyncAt(&d, 1300, 50100), 200);  // inside the window: supply
    AudioSyncDecider late;
    initAudioSyncDecider(&late, 0);
    waitForAudioSyncAt(&late, 1000, 50000);
    EXPECT_LT(waitForAudioSyncAt(&late, 2000, 57000), -5000);  // 6000 ms behind: drop
}

TEST_F(AVSyncFixture, RenderDecisions) {
    struct Case {
        int offset;
        int show;  // 1 shown, 0 dropped, -1 still waiting
    } cases[] = {{-150, 0}, {-50, 1}, {300, -1}, {6000, 0}};
    // Makes the rebuffering limit 1500 * 3 / 2 = 2250, but 5000 must be exceeded as well, so 300
    // waits and 6000 is dropped.
    s->options.reBufferingTime = 1500;
    for (const Case& c : cases) {
        RenderSyncDecider* d = RenderTask_Decider();
        initRenderSyncDecider(d, 0);
        // The clock is set and read at the same tick, so no time elapses and the offset in the
        // table is what the show step measures.
        tuneRenderSyncClockAt(d, 10000, 100000);
        checkEventAt(d, 10000, 100000);  // an earlier picture at the clock
        AVMediaQueue_Clear(&s->renderQ);
        gRendered.clear();
        int32_t index = 7;
        MediaFrameHeader h = {4, (uint32_t)(10000 + c.offset), (uint8_t*)&index};
        ASSERT_NE(AVMediaQueue_Push(&s->renderQ, &h), 0);
        RenderTask_ShowStep(s, 100000);
        if (c.show < 0) {
            EXPECT_TRUE(gRendered.empty()) << c.offset;
            EXPECT_FALSE(AVMediaQueue_IsEmpty(&s->renderQ));
        } else {
            ASSERT_EQ(gRendered.size(), 1u) << c.offset;
            EXPECT_EQ(gRendered[0].first, c.show) << c.offset;
        }
    }
}

TEST(AVRenderClock, TuneFollowsAudioOnlyBeyond200ms) {
    RenderSyncDecider d;
    initRenderSyncDecider(&d, 0);
    tuneRenderSyncClockAt(&d, 5000, 1000);
    EXPECT_EQ(d.audio.last, 5000u);
    tuneRenderSyncClockAt(&d, 5150, 1000);  // 150 ms off: kept
    EXPECT_EQ(d.audio.last, 5000u);
    // 100 ms have run since tick 1000, so the clock stands at 5100 when the report of 5500
    // arrives.
    tuneRenderSyncClockAt(&d, 5500, 1100);  // 400 ms off: follows
    EXPECT_EQ(d.audio.last, 5500u);
    EXPECT_EQ(d.video.initial, d.audio.initial);
}

}  // namespace

namespace {

TEST_F(AVSyncFixture, VideoDecodeWhilePausedLeavesTheEntry) {
    audioAt(10000);
    pushVideo(10000, 0x65);
    ASSERT_EQ(DecideSync(s, &s->videoTable, 1010, 25), 1);
    s->videoPaused = 1;
    int32_t index = 0;
    // Both decode messages return before the table is touched while video is paused, so the entry
    // is kept.
    VideoTask_OnMsg(PAVIX_TASK_J_V1, 4, &index, 4, s);
    VideoTask_OnMsg(PAVIX_TASK_J_V1, 2, &index, 4, s);
    EXPECT_EQ(s->videoTable.count, 1u);
    // An unknown index and a missing payload must both end without taking the valid entry.
    int32_t bad = 7000;
    s->videoPaused = 0;
    VideoTask_OnMsg(PAVIX_TASK_J_V1, 4, &bad, 4, s);  // no such entry
    VideoTask_OnMsg(PAVIX_TASK_J_V1, 4, nullptr, 0, s);
    EXPECT_EQ(s->videoTable.count, 1u);
}

}  // namespace
