/*
 * Tests the A/V controller through its calls and internal state, with a fake decoder answering
 * behind the client listener. SetUp installs the client and fills in the parameters but leaves the
 * controller uninitialised, so a test can still change `init` before it calls initialise. The
 * tests cover refused calls, the rules for queuing pushed frames, stops that overtake queued
 * set-ups, the answers owed for pictures, and audio pulled by the consumer. Where threads are
 * involved, order is forced by holding back the decoder's answers and waiting on its counters.
 */
#include "AVControllerFixture.h"

#include <log/log_capture.h>
#include <string.h>

#include <chrono>
#include <thread>

std::vector<int> AVControllerFixture::statuses;

namespace {
android::sp<android::PAVIXMediaPlayerClient> gClient;
android::sp<android::IPAVIXMediaPlayerClient> provide() { return gClient; }
}  // namespace

void AVControllerFixture::SetUp() {
    PAVIX_LoadDefaultTraceFilter();
    statuses.clear();
    decoder = new avkit::FakeDecoder;
    gClient = new android::PAVIXMediaPlayerClient;
    gClient->setJNIListener(decoder);
    PAVIX_SetClientListenerProvider(provide);
    // Queue sizes not set below stay zero; tests that need the render or pip queues add them
    // before initialising.
    memset(&init, 0, sizeof init);
    init.callback = statusCb;
    init.renderCallback = renderTaskCallback;
    init.mainQueues.sizes[PAVIX_AVQ_VIDEO] = 200000;
    init.mainQueues.sizes[PAVIX_AVQ_AUDIO] = 100000;
    init.syncInterval = 25;
    init.audioMode = 1;
    init.mainSyncMethod = 1;
    init.subSyncMethod = 3;
}

void AVControllerFixture::TearDown() {
    // The result is ignored, because a test may have terminated the controller already. The
    // decoder is shut down afterwards so that it can still answer stops made here.
    PAVIX_AV_Terminate();
    decoder->shutdown();
    PAVIX_SetClientListenerProvider(nullptr);
    gClient.clear();
}

int AVControllerFixture::initialise(int decoderType, bool pip) {
    init.decoderType = decoderType;
    if (pip) {
        init.pipQueues.sizes[PAVIX_AVQ_VIDEO] = 100000;
        init.pipQueues.sizes[PAVIX_AVQ_AUDIO] = 50000;
    }
    return PAVIX_AV_Initialize(&init);
}

// Builds a three-byte start code, the header and filler; `size` must be at least 4. Tests using it
// set the start-code length to 3 so that the controller finds the header at byte 3.
std::vector<uint8_t> AVControllerFixture::nal(uint8_t header, size_t size) {
    std::vector<uint8_t> f(size, 0x5A);
    f[0] = 0;
    f[1] = 0;
    f[2] = 1;
    f[3] = header;
    return f;
}

namespace {

using Fx = AVControllerFixture;

TEST_F(Fx, InitialiseRefusals) {
    EXPECT_EQ(PAVIX_AV_Terminate(), PAVIX_AV_ERR_NOT_INITIALISED);
    EXPECT_EQ(PAVIX_AV_Initialize(nullptr), PAVIX_AV_ERR_NULL);
    PAVIX_AVInitParam none = init;
    none.callback = nullptr;
    EXPECT_EQ(PAVIX_AV_Initialize(&none), PAVIX_AV_ERR_NULL);
    // Both intervals are replaced by 20 instead of being refused. The refused second
    // initialisation leaves the first intact, as the successful terminate shows.
    for (int interval : {0, 1001}) {
        init.syncInterval = interval;
        ASSERT_EQ(initialise(), PAVIX_AV_OK);
        EXPECT_EQ(GetAVAgentData()->syncInterval, 20);
        EXPECT_EQ(PAVIX_AV_Initialize(&init), PAVIX_AV_ERR_TWICE);
        EXPECT_EQ(PAVIX_AV_Terminate(), 1);
    }
}

TEST_F(Fx, StartAndStopErrors) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVHandle h = nullptr;
    EXPECT_EQ(PAVIX_AV_StopPlayer(1, &h), PAVIX_AV_ERR_HANDLE);  // never started
    EXPECT_EQ(PAVIX_AV_StopPlayer(3, &h), PAVIX_AV_ERR_PLAY_TYPE);
    EXPECT_EQ(PAVIX_AV_StartPlayer(3, &audio, &video), nullptr);
    // Three players fill the slots, and the same play type may be started twice. They are left
    // running for TearDown to terminate.
    PAVIX_AVHandle a = PAVIX_AV_StartPlayer(1, &audio, &video);
    PAVIX_AVHandle b = PAVIX_AV_StartPlayer(2, &audio, &video);
    PAVIX_AVHandle c = PAVIX_AV_StartPlayer(1, &audio, &video);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(PAVIX_AV_StartPlayer(2, &audio, &video), nullptr);  // a fourth: no slot
    EXPECT_EQ(PAVIX_AV_GetQueueUsage(7, nullptr, nullptr), PAVIX_AV_ERR_PLAY_TYPE);
    // The null check comes before the play type check: type 9 gives the null error here and the
    // type error once a struct is passed.
    EXPECT_EQ(PAVIX_AV_GetOptions(9, nullptr), PAVIX_AV_ERR_NULL);
    PAVIX_AVOptions o;
    EXPECT_EQ(PAVIX_AV_GetOptions(9, &o), PAVIX_AV_ERR_PLAY_TYPE);
    EXPECT_EQ(PAVIX_AV_SetAudioTimeStamp(5, 1), PAVIX_AV_ERR_PLAY_TYPE);
    EXPECT_EQ(PAVIX_AV_PullAudioData(5, nullptr, 0, nullptr), -2);
    EXPECT_EQ(PAVIX_AV_StartRecorder(), PAVIX_AV_ERR_NO_RECORDER);
    EXPECT_EQ(PAVIX_AV_StopRecorder(0, nullptr), PAVIX_AV_ERR_NOT_RECORDING);
}

TEST_F(Fx, PushGating) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVOptions o;
    PAVIX_AV_GetOptions(0, &o);
    o.startCodeLength = 3;
    PAVIX_AV_SetOptions(0, &o);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    ASSERT_NE(h, nullptr);
    AVSubscriber* s = GetAVSubscriber(1);
    uint32_t au = 0, vu = 0;
    std::vector<uint8_t> p = nal(0x41), i = nal(0x65), a(30, 0x11);
    PAVIX_AV_PushMediaData(h, 1, p.data(), (int)p.size(), 20000, 1, 1);
    PAVIX_AV_PushMediaData(h, 1, a.data(), (int)a.size(), 19000, 1, 0);
    PAVIX_AV_GetQueueUsage(1, &au, &vu);
    EXPECT_EQ(vu, 0u) << "P frame before the first I frame";
    EXPECT_EQ(au, 0u) << "audio before the first I frame";
    PAVIX_AV_PushMediaData(h, 1, i.data(), (int)i.size(), 20000, 1, 1);
    PAVIX_AV_PushMediaData(h, 1, p.data(), (int)p.size(), 20066, 1, 1);
    PAVIX_AV_GetQueueUsage(1, &au, &vu);
    EXPECT_EQ(vu, 2 * AVMediaQueue_NeededSize(40));
    EXPECT_EQ(s->firstIFrameTimestamp, 20000u);
    PAVIX_AV_PushMediaData(h, 1, a.data(), (int)a.size(), 17000, 1, 0);  // 3000 ms older: keeps buffering
    PAVIX_AV_GetQueueUsage(1, &au, &vu);
    EXPECT_EQ(au, AVMediaQueue_NeededSize(30));
    EXPECT_FALSE(s->bufferingStarted);
    PAVIX_AV_PushMediaData(h, 1, a.data(), (int)a.size(), 8000, 1, 0);  // 12000 ms older: starts
    EXPECT_TRUE(s->bufferingStarted);
    EXPECT_TRUE(SyncTask_TimerActive(0));
    // The whole list is compared, so the start of buffering must have been reported exactly once
    // and nothing else before it.
    EXPECT_EQ(statuses, (std::vector<int>{PAVIX_AV_EVENT_BUFFERING_START}));
    EXPECT_EQ(PAVIX_AV_StopPlayer(1, &h), PAVIX_AV_OK);
}

// A stop goes before a queued set-up (it has the higher priority): the set-up it overtakes must
// not run after it, on a subscriber whose service the stop releases.
static bool stopQueued(TaskMsgQueue* q) {
    // The task takes messages from this list on its own thread, so it is walked under the queue's
    // lock.
    PAVIX_PG_AcquireLock(q->lock);
    bool found = false;
    for (TaskMsg* m = q->head; m; m = m->next) found = found || m->type == 1;
    PAVIX_PG_ReleaseLock(q->lock);
    return found;
}

// Stops player 1 while `task` is held inside a set-up with another queued behind it, then lets
// the decoder answer; returns once everything queued to `task` has run.
static void stopBehindHeldSetup(avkit::FakeDecoder* decoder, PAVIX_TaskRecord* task, PAVIX_AVHandle h) {
    // The stop needs its own thread: it waits for a task that is itself stuck until the decoder
    // answers.
    std::thread stopper([&] { EXPECT_EQ(PAVIX_AV_StopPlayer(1, &h), PAVIX_AV_OK); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopQueued(&task->queue) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(stopQueued(&task->queue));
    // Answers are released only after the stop has been seen in the queue. That fixes the order:
    // held set-up, stop, then the overtaken set-up. The deadline above turns a missing stop into a
    // failed check, not an endless loop.
    decoder->holdAnswers(false);
    stopper.join();
    // A waited message at the lowest priority is taken last.
    EXPECT_EQ(PAVIX_TaskLib_SendMessage(task, 0, nullptr, 0, 255, 1), PAVIX_TASKLIB_OK);
}

TEST_F(Fx, StopDropsTheAudioSetupItOvertakes) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    ASSERT_NE(h, nullptr);
    AVSubscriber* s = GetAVSubscriber(1);
    android::LogCapture log;
    decoder->holdAnswers(true);
    AVController_SetupAndStartAudio(s);  // the audio task takes it and waits for the decoder's answer
    // The counter proves that the task is inside the first set-up. Without this wait, both set-ups
    // could still be in the queue when the stop arrives.
    ASSERT_TRUE(decoder->waitFor([](const avkit::FakeDecoder::Figures& f) { return f.setups[0] == 1; }, 60000));
    AVController_SetupAndStartAudio(s);  // queued behind it
    stopBehindHeldSetup(decoder.get(), &GetAVAgentData()->audioTask, h);
    // The first set-up ran and the second was dropped in the queue, so the decoder saw one set-up
    // and one stop.
    EXPECT_EQ(1u, log.count(nullptr, "audio task get setup message"));
    EXPECT_EQ(1u, log.count(nullptr, "queued audio setup dropped by the stop"));
    EXPECT_EQ(1u, decoder->figures().setups[0]);
    EXPECT_EQ(1u, decoder->figures().stops[0]);
}

TEST_F(Fx, StopDropsTheVideoSetupItOvertakes) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    android::LogCapture log;
    // Holding must begin before the player starts, because starting it already sends the video
    // set-up.
    decoder->holdAnswers(true);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);  // its video set-up waits for the decoder
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(decoder->waitFor([](const avkit::FakeDecoder::Figures& f) { return f.setups[1] == 1; }, 60000));
    AVSubscriber* s = GetAVSubscriber(1);
    // Message 8 is the video set-up, sent directly to the task so that a second one waits behind
    // the held one.
    ASSERT_EQ(PAVIX_TaskLib_SendMessage(&s->videoTask, 8, nullptr, 0, 128, 0), PAVIX_TASKLIB_OK);  // a restart's
    stopBehindHeldSetup(decoder.get(), &s->videoTask, h);
    EXPECT_EQ(1u, log.count(nullptr, "video task get setup message"));
    EXPECT_EQ(1u, log.count(nullptr, "queued video setup dropped by the stop"));
    EXPECT_EQ(1u, decoder->figures().setups[1]);
}

TEST_F(Fx, FastVideoQueuesAudioBeforeTheIFrame) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVOptions o;
    PAVIX_AV_GetOptions(0, &o);
    o.fastVideo = 1;
    PAVIX_AV_SetOptions(0, &o);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    std::vector<uint8_t> a(30, 0x11);
    PAVIX_AV_PushMediaData(h, 1, a.data(), (int)a.size(), 19000, 1, 0);
    uint32_t au = 0;
    PAVIX_AV_GetQueueUsage(1, &au, nullptr);
    EXPECT_EQ(au, AVMediaQueue_NeededSize(30));
    PAVIX_AV_StopPlayer(1, &h);
}

TEST_F(Fx, DecoderType1AddsStartCodeAndChecksTimingReference) {
    ASSERT_EQ(initialise(1), PAVIX_AV_OK);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    std::vector<uint8_t> f(100, 0x33);
    f[0] = 0x65;  // NAL header at start-code length 0
    PAVIX_AV_PushMediaData(h, 1, f.data(), (int)f.size(), 1000, 1, 1);
    uint32_t vu = 0;
    PAVIX_AV_GetQueueUsage(1, nullptr, &vu);
    // The 100 bytes grow to 104 with the added start code, and the queue entry takes 12 more: 116
    // in all.
    EXPECT_EQ(vu, 12u + 104u);
    uint8_t ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(PAVIX_AV_PushMediaData(h, 3, ref, 4, 0, 1, 1), PAVIX_AV_ERR_NULL);  // too short for two words
    EXPECT_FALSE(GetAVSubscriber(1)->hasVideoTimingRef);
    EXPECT_EQ(PAVIX_AV_PushMediaData(h, 3, ref, 8, 0, 1, 1), PAVIX_AV_OK);
    EXPECT_TRUE(GetAVSubscriber(1)->hasVideoTimingRef);
    EXPECT_EQ(PAVIX_AV_PushMediaData(nullptr, 1, ref, 8, 0, 1, 1), PAVIX_AV_ERR_HANDLE);
    PAVIX_AV_StopPlayer(1, &h);
}

TEST_F(Fx, LossMarksAudioAndDropsTheIFrameLock) {
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVOptions o;
    PAVIX_AV_GetOptions(0, &o);
    o.startCodeLength = 3;
    PAVIX_AV_SetOptions(0, &o);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    std::vector<uint8_t> i = nal(0x65);
    PAVIX_AV_PushMediaData(h, 1, i.data(), 40, 5000, 1, 1);
    ASSERT_NE(GetAVSubscriber(1)->iFrameService, nullptr);
    // Data type 2 reports a loss; the last argument is 1 for video and 0 for audio. A video loss
    // clears the I-frame lock.
    PAVIX_AV_PushMediaData(h, 2, nullptr, 0, 5000, 1, 1);
    EXPECT_EQ(GetAVSubscriber(1)->iFrameService, nullptr);
    PAVIX_AV_PushMediaData(h, 2, nullptr, 0, 5010, 1, 0);
    uint32_t au = 0;
    PAVIX_AV_GetQueueUsage(1, &au, nullptr);
    // The audio loss is queued as a one-byte entry, even though the I-frame lock has just been
    // dropped.
    EXPECT_EQ(au, AVMediaQueue_NeededSize(1));
    PAVIX_AV_StopPlayer(1, &h);
}

TEST_F(Fx, StopAnswersEveryPictureHeldForRendering) {
    // SetUp leaves the render queue at size zero, so it needs room here before the controller is
    // initialised.
    init.mainQueues.sizes[PAVIX_AVQ_RENDER] = 100000;
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIXEnableRenderTask(1);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    ASSERT_NE(h, nullptr);
    // Pictures are pushed only once the decoder has received the video set-up.
    ASSERT_TRUE(decoder->waitFor([](const avkit::FakeDecoder::Figures& f) { return f.setups[1] == 1; }, 60000));
    // Pictures far ahead of any clock wait in the render queue.
    for (int32_t index = 1; index <= 5; index++)
        EXPECT_EQ(PAVIX_PushDecodedVideoFrame(1, 900000 + index, (const uint8_t*)&index, 4, h), 1);
    PAVIX_AV_StopPlayer(1, &h);
    // The switch is set apart from `init`, so it is turned off by hand to keep it from affecting
    // later tests.
    PAVIXEnableRenderTask(0);
    // Not held by the fake decoder, so each answer counts as unknown: five answers, all releases.
    EXPECT_EQ(decoder->figures().badAnswers, 5u);
}

}  // namespace

namespace {

TEST_F(Fx, PullModelServesAudioUntilItRunsDry) {
    init.audioMode = 2;  // the consumer pulls; no audio task
    ASSERT_EQ(initialise(), PAVIX_AV_OK);
    PAVIX_AVOptions o;
    PAVIX_AV_GetOptions(0, &o);
    o.fastVideo = 1;
    PAVIX_AV_SetOptions(0, &o);
    PAVIX_AVHandle h = PAVIX_AV_StartPlayer(1, &audio, &video);
    uint8_t out[64];
    int ts = 0;
    EXPECT_EQ(PAVIX_AV_PullAudioData(1, out, sizeof out, &ts), -2);  // not buffering yet
    std::vector<uint8_t> a(40, 0x44), big(100, 0x45);
    PAVIX_AV_PushMediaData(h, 1, a.data(), 40, 3000, 1, 0);
    PAVIX_AV_PushMediaData(h, 1, big.data(), 100, 3021, 1, 0);
    PAVIX_AV_PushMediaData(h, 2, nullptr, 0, 3042, 1, 0);  // a lost frame
    AVSubscriber* s = GetAVSubscriber(1);
    ASSERT_TRUE(s->bufferingStarted);
    // Cleared by hand so that the pulls below can be served without waiting for the controller to
    // end its buffering.
    s->audioPaused = 0;
    EXPECT_EQ(PAVIX_AV_PullAudioData(1, out, sizeof out, &ts), 40);
    EXPECT_EQ(ts, 3000);
    EXPECT_EQ(out[0], 0x44);
    // The frame has 100 bytes and the destination 64. It is removed all the same, as the next pull
    // reaches the marker behind it.
    EXPECT_EQ(PAVIX_AV_PullAudioData(1, out, sizeof out, &ts), 0);  // larger than the destination: lost
    EXPECT_EQ(PAVIX_AV_PullAudioData(1, out, sizeof out, &ts), -1);  // the loss marker
    EXPECT_EQ(PAVIX_AV_PullAudioData(1, out, sizeof out, &ts), 0);   // dry: low buffer
    // An oversized frame and a dry queue both return 0; only the dry queue ends buffering, pauses
    // audio and reports a low buffer.
    EXPECT_FALSE(s->bufferingStarted);
    EXPECT_TRUE(s->audioPaused);
    EXPECT_EQ(statuses.back(), PAVIX_AV_EVENT_LOW_BUFFER);
    PAVIX_AV_PushMediaData(h, 1, a.data(), 40, 3100, 1, 0);
    EXPECT_EQ(statuses.back(), PAVIX_AV_EVENT_BUFFERING_START);  // data again
    EXPECT_EQ(PAVIX_AV_MediaBufferReset(1), PAVIX_AV_OK);
    // Preset to 1 so that the zeros checked below must come from the call.
    uint32_t au = 1, vu = 1;
    PAVIX_AV_GetQueueUsage(1, &au, &vu);
    EXPECT_EQ(au + vu, 0u);
    EXPECT_EQ(PAVIX_AV_SuspendPlayer(1), PAVIX_AV_OK);
    // Suspending and resuming act on video, audio and subtitles together.
    EXPECT_TRUE(s->videoPaused && s->audioPaused && s->subtitlePaused);
    EXPECT_EQ(PAVIX_AV_ResumePlayer(1), PAVIX_AV_OK);
    EXPECT_FALSE(s->videoPaused || s->audioPaused || s->subtitlePaused);
    EXPECT_EQ(PAVIX_AV_SuspendPlayer(3), PAVIX_AV_ERR_PLAY_TYPE);
    PAVIX_AV_StopPlayer(1, &h);
}

}  // namespace
