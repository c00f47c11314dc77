// The service object in process: what the supply entry points forward, the discontinuity
// filter, audio-only dummy frames, the recording requests it refuses, its notifications.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "PAVIXMediaPlayer.h"
#include "PAVIXMediaPlayerServer.h"

using namespace android;

namespace {

class Notes : public PAVIXMediaPlayerListener {
public:
    std::mutex m;
    std::vector<int> codes;
    void notify(int msg, int, int, void*) override {
        std::lock_guard<std::mutex> g(m);
        if (msg < 50) codes.push_back(msg);
    }
    void sendData(int, int, void*, int, void*) override {}
    void genericCallback(int, int, int, int) override {}
};

}  // namespace

TEST(PlayerService, AudioOnlyFeedsDummyVideoEveryTwoSeconds) {
    sp<PAVIXMediaPlayer> mp = PAVIXMediaPlayer::getPavixMediaPlayer();
    sp<PAVIXMediaPlayer::EngineStarterEventListener> l = new PAVIXMediaPlayer::EngineStarterEventListener(mp);
    unsigned char frame[16] = {0xFF, 0xF1};
    mp->setAudioOnly(1);
    LogCapture cap;
    std::vector<size_t> after;
    // The core player is not playing: it refuses each unit with one line.
    for (unsigned ts : {1000u, 2500u, 3500u, 4600u}) {
        l->onAudioDataGiven(frame, sizeof frame, ts);
        after.push_back(cap.count(nullptr, "is not valid") - cap.count(nullptr, "supplyAudioData:"));
    }
    // Three units (SPS, PPS, IDR headers) at 2500 and at 4600 only.
    EXPECT_EQ(after, (std::vector<size_t>{0, 3, 3, 6}));
    // Video given while audio-only does not reach the core player.
    size_t before = cap.count(nullptr, "is not valid");
    unsigned char nal[8] = {0, 0, 1, 0x65, 1, 2, 3, 4};
    l->onVideoDataGiven(nal, sizeof nal, 5000);
    EXPECT_EQ(cap.count(nullptr, "is not valid"), before);
    mp->start();  // clears the audio-only mode
    mp->stop();
    l = nullptr;
}

TEST(PlayerService, DiscontinuityFilterTable) {
    sp<PAVIXMediaPlayer> mp = new PAVIXMediaPlayer();
    const unsigned char idr[6] = {0, 0, 1, 0x65, 0x88, 0x80};
    const unsigned char slice[6] = {0, 0, 1, 0x41, 0x9a, 0x00};
    const unsigned char tiny[3] = {0, 0, 1};
    struct Step {
        int flag;
        const unsigned char* nal;
        int length;
        int expected;
    } steps[] = {
        {0, slice, 6, 0},    // nothing seen: pass
        {0, tiny, 3, -1},    // too short
        {1, slice, 6, -1},   // discontinuity on a non-IDR: drop, wait for IDR
        {0, slice, 6, -1},   // still waiting
        {1, idr, 6, 0},      // the flagged IDR passes and ends the wait
        {0, slice, 6, 0},
        {0, nullptr, 0, -1}, // nothing to read
    };
    for (const Step& s : steps) EXPECT_EQ(mp->filterDiscontinuedFrame(s.flag, s.nal, s.length), s.expected);
    EXPECT_EQ(mp->setDiscontinuityFilter(5), 1);
    EXPECT_EQ(mp->isDiscontinuityFilterEnabled(), 1);
    EXPECT_EQ(mp->setDiscontinuityFilter(0), 0);
    EXPECT_EQ(mp->sendMsgToService(1, 0, 0, 0, 0), -1);
    EXPECT_EQ(mp->getMediaPlayerState(), 0);
    mp = nullptr;
    g_sysmon = PAVIXMediaPlayer::getPavixMediaPlayer()->systemMonitor();
}

TEST(PlayerService, SupplyEntryPointsTrimAndGuard) {
    sp<PAVIXMediaPlayer> mp = PAVIXMediaPlayer::getPavixMediaPlayer();
    sp<Notes> notes = new Notes;
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    client->setJNIListener(notes);
    mp->setListener(client);
    mp->connect();
    mp->start();
    PAVIXMediaPlayerServer server;
    const unsigned char sps[12] = {0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0xda, 0x05, 0x07, 0xec, 0x00};
    const unsigned char pps[5] = {0, 0, 1, 0x68, 0xce};
    server.supplyVideoInfo(sps, 12, pps, 5);
    auto v = mp->engineStarter()->getVideoConfig();
    EXPECT_EQ(v.spsLength, 11);
    EXPECT_EQ(v.ppsLength, 5);
    // Zero lengths and missing buffers are read nowhere.
    server.supplyVideoInfo(sps, 0, nullptr, 0);
    server.supplyVideoData(nullptr, 100, 1, 1);
    server.supplyVideoData(sps, 0, 1, 0);
    server.supplyAudioData(nullptr, 50, 1, 0);
    server.supplyCaptionData(nullptr, 9, 1, 0);
    EXPECT_EQ(server.isLikelyOverflow(), 0);
    EXPECT_EQ(server.getCurrentBufferUsage(1), mp->getCurrentBufferUsage(1));

    // A second format is refused; without the audio configuration nothing is recorded.
    LogCapture cap;
    char path[] = "/tmp/pavixrec-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    std::string file = std::string(path) + "/a.mp4";
    EXPECT_EQ(mp->recStart(file.c_str(), 0, 1), 0);
    ASSERT_NE(mp->recorder(), nullptr);
    EXPECT_FALSE(mp->recorder()->isRecording());
    EXPECT_TRUE(cap.contains(nullptr, "videoRECFormat( 1 ) param Error"));
    EXPECT_EQ(mp->recStart(file.c_str(), 0, 0), 0);
    EXPECT_TRUE(cap.contains(nullptr, "Not ready to start recording"));
    EXPECT_FALSE(mp->recorder()->isRunning());
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(mp->recStop(0), 0);  // no recording: the recorder module reports an error (6)
    EXPECT_EQ(mp->storeReplayFile(file.c_str(), 5), -1);  // no time shifter yet

    mp->stop();
    mp->disconnect();
    mp->setListener(nullptr);
    {
        std::lock_guard<std::mutex> g(notes->m);
        EXPECT_EQ(notes->codes, (std::vector<int>{9, 11, 6, 12, 10}));
    }
    rmdir(path);
}
