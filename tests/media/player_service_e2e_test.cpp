// The player service as a registered service in its own process: a client process drives
// connect, start, a recording, stop and disconnect over binder, supplying the stream through
// the service's supply codes, and gets a valid MP4; the death of a client runs the recovery.
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EsKit.h"
#include "IPAVIXMediaPlayer.h"

using namespace android;

namespace {

const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";
const std::string kFixtures = PAVIX_MP4_FIXTURES;

// Returns the child's pid without waiting for it. execv does no PATH search, so argv[0] has to be
// a full path. When errPath is given, the child's stderr replaces the contents of that file.
pid_t spawn(const std::vector<std::string>& argv, const std::string& errPath = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (!errPath.empty()) {
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 2);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

// The condition is tested before the first sleep, so one that already holds costs no time and a
// timeout of 0 still tests once. Only the sleeps are counted: a slow condition makes the real wait
// longer.
bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A file that does not exist yet reads as an empty string, which lets callers poll a log before
// its writer has created it.
std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Owns the child processes and the temporary directory. The children are killed and reaped before
// the directory goes, so none of them can write into it during the removal. A pid reaped elsewhere
// must be taken out of the list first, since its number may by then belong to another process.
struct Processes {
    std::vector<pid_t> pids;
    std::string dir;
    ~Processes() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

// The application's side: records the service's notifications and answers the decoder set-ups
// and stops through the service, as a decoder would.
class AppListener : public PAVIXMediaPlayerListener {
public:
    // Set before the listener is registered with the service, so it is in place when the first
    // set-up notification asks for an answer.
    sp<IPAVIXMediaPlayer> player;
    std::mutex m;
    std::condition_variable cv;
    // Grows in order of arrival and is never cleared, so a wait for a number also succeeds when
    // that notification came earlier.
    std::vector<int> notes;
    std::vector<int> pendingAnswers;
    bool quit = false;
    // Declared after the mutex, the condition and the queues because members are initialised in
    // this order and the thread uses them as soon as it starts.
    std::thread answers{[this] { answerLoop(); }};

    ~AppListener() override { shutdown(); }
    // May be called more than once: the test calls it and the destructor calls it again, and the
    // second call returns before the join. The lock is released before joining because the thread
    // needs it to see quit.
    void shutdown() {
        {
            std::lock_guard<std::mutex> g(m);
            if (quit) return;
            quit = true;
        }
        cv.notify_all();
        answers.join();
    }
    // Only records and queues; the call back into the service is made by answerLoop, not from
    // inside the notification. Messages 50 and 51 are answered with 1, 60 and 61 with 0.
    void notify(int msg, int, int, void*) override {
        std::lock_guard<std::mutex> g(m);
        notes.push_back(msg);
        if (msg == 50 || msg == 51) pendingAnswers.push_back(1);
        if (msg == 60 || msg == 61) pendingAnswers.push_back(0);
        cv.notify_all();
    }
    void sendData(int, int, void*, int, void*) override {}
    void genericCallback(int, int, int, int) override {}
    bool waitNote(int msg, int timeoutMs) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                           [&] { return std::find(notes.begin(), notes.end(), msg) != notes.end(); });
    }
    // Picks out the notifications whose order is fixed for a session. Decoder messages such as 50
    // or 60 are left out, so they do not disturb the comparison.
    std::vector<int> lifecycle() {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> out;
        for (int n : notes)
            if (n == 4 || n == 5 || n == 6 || (n >= 9 && n <= 12)) out.push_back(n);
        return out;
    }

private:
    void answerLoop() {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return quit || !pendingAnswers.empty(); });
            // Quit is looked at first, so answers still queued at shutdown are dropped.
            if (quit) return;
            int which = pendingAnswers.front();
            pendingAnswers.erase(pendingAnswers.begin());
            sp<IPAVIXMediaPlayer> p = player;
            // The lock is not held across the call into the service, because a notification
            // arriving meanwhile needs it in notify(). The local strong reference keeps the proxy
            // alive during the call.
            l.unlock();
            if (p != nullptr) p->notifyDecoderOperationDone(which);
            l.lock();
        }
    }
};

// One service manager and one host for the suite: this process binds to one binder directory.
class PlayerServiceE2E : public ::testing::Test {
protected:
    static Processes* procsPtr;
    static std::string dir, hostLog;
    static sp<IPAVIXMediaPlayer> player;

    static void SetUpTestSuite() {
        procsPtr = new Processes;
        Processes& procs = *procsPtr;
        char tmpl[] = "/tmp/pavixsvc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Handed over at once, so the directory is removed even when a later step of the set-up
        // fails.
        procs.dir = dir;
        // Set before the first spawn so that the children inherit it. The host gets the directory
        // in no other way.
        setenv("TANSY_BINDER_DIR", tmpl, 1);
        procs.pids.push_back(spawn({kBin + "servicemanager", "--dir", dir}));
        ASSERT_TRUE(waitFor([&] { return exists(dir + "/servicemanager"); }, 60000));
        hostLog = dir + "/host.log";
        procs.pids.push_back(spawn({kBin + "pavix_player_tool", "host", "com.kiv.mtv.player.PAVIXMediaPlayer"}, hostLog));
        ProcessState::self()->startThreadPool();
        sp<IBinder> b;
        // The result of the wait is not needed: after a timeout b is still null and the assertion
        // below reports it.
        waitFor([&] {
            b = defaultServiceManager()->checkService(String16("com.kiv.mtv.player.PAVIXMediaPlayer"));
            return b != nullptr;
        }, 60000);
        ASSERT_NE(b, nullptr);
        player = IPAVIXMediaPlayer::asInterface(b);
    }
    static void TearDownTestSuite() {
        // The proxy is released while the host and the service manager are still running; deleting
        // the processes then kills both.
        player.clear();
        delete procsPtr;
    }
    void SetUp() override {
        // A failed suite set-up leaves the proxy null, and stopping here keeps the test bodies
        // from calling through it.
        if (player == nullptr) GTEST_FAIL() << "player service not reachable";
    }
    Processes& procs = *procsPtr;
};
Processes* PlayerServiceE2E::procsPtr = nullptr;
std::string PlayerServiceE2E::dir, PlayerServiceE2E::hostLog;
sp<IPAVIXMediaPlayer> PlayerServiceE2E::player;

// Supplies [from, to) ms of the fixture pair (looped, timestamps going on), at `speed` times
// real time.
void supply(IPAVIXMediaPlayer* p, const eskit::Stream& st, uint32_t fromMs, uint32_t toMs, double speed) {
    auto start = std::chrono::steady_clock::now();
    uint32_t first = st.samples.front().timestamp;
    // The 40 ms stand between the last sample of one pass and the first of the next. With
    // timestamps from 0 to 960 a pass is 1000 ms, so the second pass starts at 1000 and time never
    // steps back.
    uint32_t pass = st.samples.back().timestamp - first + 40;
    for (uint32_t offset = 0; offset < toMs; offset += pass) {
        for (const eskit::Sample& s : st.samples) {
            uint32_t media = s.timestamp - first + offset;
            if (media < fromMs) continue;
            if (media >= toMs) return;
            // Each deadline is counted from the start, so late wake-ups do not add up. With fromMs
            // 300 and speed 2, a sample at 1300 ms is due 500 ms after the call.
            std::this_thread::sleep_until(start + std::chrono::milliseconds((int)((media - fromMs) / speed)));
            // The pointers step back over the 3 or 7 bytes ahead of the sample, so samples must
            // lie inside a buffer that still holds those bytes. The timestamp keeps the stream's
            // own base, unlike media, which starts at 0.
            if (s.video)
                p->supplyVideoData(s.data - 3, (int)s.size + 3, s.timestamp + offset, 0);
            else
                p->supplyAudioData(s.data - 7, (int)s.size + 7, s.timestamp + offset, 0);
        }
    }
}

// Returns seconds, or 0 when ffprobe printed no duration; the 9 skips the text "duration=". The
// whole output goes to report, errors included, for the caller's checks and messages.
double probeDuration(const std::string& mp4, std::string* report) {
    *report = run("ffprobe -v error -show_entries stream=codec_type,width,height -show_entries format=duration "
                  "-of default=nw=1 '" + mp4 + "' 2>&1");
    size_t at = report->find("duration=");
    return at == std::string::npos ? 0 : atof(report->c_str() + at + 9);
}

// Each step waits for its notification before the next: 9 after connect, 11 after start, 4 and 5
// around the recording, 10 after disconnect. Number 12 is not waited for; the comparison of the
// whole sequence checks it.
TEST_F(PlayerServiceE2E, ClientRecordsAnMp4AcrossProcesses) {
    eskit::Stream st;
    if (!eskit::loadStream(kFixtures + "/v320x240.h264", kFixtures + "/a48k_stereo.aac", 30.0, 1000, st))
        GTEST_SKIP() << "fixtures not built (ffmpeg missing)";
    sp<AppListener> app = new AppListener;
    app->player = player;
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    client->setJNIListener(app);
    EXPECT_EQ(player->setListener(client), 0);
    player->connect();
    ASSERT_TRUE(app->waitNote(9, 60000));
    player->start();
    ASSERT_TRUE(app->waitNote(11, 60000));

    // The parameter sets are loaded without a start code, so 00 00 01 is put in front of each.
    std::vector<uint8_t> sps = {0, 0, 1}, pps = {0, 0, 1};
    sps.insert(sps.end(), st.sps.begin(), st.sps.end());
    pps.insert(pps.end(), st.pps.begin(), st.pps.end());
    player->supplyAudioInfo(st.channels, st.sampleRate);
    player->supplyVideoInfo(sps.data(), (int)sps.size(), pps.data(), (int)pps.size());
    supply(player.get(), st, 0, 300, 2.0);

    std::string mp4 = dir + "/rec.mp4";
    EXPECT_EQ(player->recStart(mp4.c_str(), 0, 0), 0);
    ASSERT_TRUE(app->waitNote(4, 60000)) << slurp(hostLog).substr(0, 4000);
    // Goes on at 300 ms, where the first call ended, so the service sees one unbroken stream.
    // These 1.7 s are what the recording can hold, which explains the bounds of 1 and 2 s below.
    supply(player.get(), st, 300, 2000, 2.0);
    EXPECT_EQ(player->recStop(1), 0);
    ASSERT_TRUE(app->waitNote(5, 60000));
    player->stop();
    player->disconnect();
    ASSERT_TRUE(app->waitNote(10, 60000));
    EXPECT_EQ(app->lifecycle(), (std::vector<int>{9, 11, 4, 5, 12, 10}));
    player->setListener(nullptr);
    app->shutdown();

    ASSERT_TRUE(exists(mp4));
    std::string probe = run("ffprobe -v error -show_entries stream=codec_type,width,height -show_entries format=duration "
                            "-of default=nw=1 '" + mp4 + "' 2>&1");
    EXPECT_NE(probe.find("codec_type=video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_type=audio"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    double duration = 0;
    size_t at = probe.find("duration=");
    if (at != std::string::npos) duration = atof(probe.c_str() + at + 9);
    EXPECT_GT(duration, 1.0) << probe;
    EXPECT_LT(duration, 2.0) << probe;
    std::string decode = run("ffmpeg -v error -i '" + mp4 + "' -f null - 2>&1");
    EXPECT_EQ(decode, "");
}

TEST_F(PlayerServiceE2E, ReplayBufferStoresTheLastSecondsIntoAFile) {
    eskit::Stream st;
    if (!eskit::loadStream(kFixtures + "/v320x240.h264", kFixtures + "/a48k_stereo.aac", 30.0, 1000, st))
        GTEST_SKIP() << "fixtures not built (ffmpeg missing)";
    sp<AppListener> app = new AppListener;
    app->player = player;
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    client->setJNIListener(app);
    player->setListener(client);
    player->connect();
    EXPECT_EQ(player->storeReplayFile((dir + "/none.mp4").c_str(), 3), -1);  // no replay buffer yet
    // Enabled before start, so the buffer is there for the stream's first samples.
    EXPECT_EQ(player->enableBufferForReplay(1), 0);
    player->start();
    std::vector<uint8_t> sps = {0, 0, 1}, pps = {0, 0, 1};
    sps.insert(sps.end(), st.sps.begin(), st.sps.end());
    pps.insert(pps.end(), st.pps.begin(), st.pps.end());
    player->supplyAudioInfo(st.channels, st.sampleRate);
    player->supplyVideoInfo(sps.data(), (int)sps.size(), pps.data(), (int)pps.size());
    // Eight seconds of media take about two seconds here. That is more than the replay asks for,
    // so a file holding everything would break the upper bound.
    supply(player.get(), st, 0, 8000, 4.0);
    std::string replay = dir + "/replay.mp4";
    EXPECT_EQ(player->storeReplayFile(replay.c_str(), 3), 0);
    // The return value 0 only says that the request was taken; notification 14 tells that the file
    // is stored. It has to come before the player stops and the file is probed.
    EXPECT_TRUE(app->waitNote(14, 60000)) << "replay not stored";
    player->stop();
    player->disconnect();
    player->setListener(nullptr);
    app->shutdown();
    std::string report;
    double d = probeDuration(replay, &report);
    EXPECT_NE(report.find("codec_type=video"), std::string::npos) << report;
    EXPECT_GT(d, 4.0) << report;  // the seconds asked for and two more, from the nearest I frame
    EXPECT_LT(d, 6.5) << report;
}

TEST_F(PlayerServiceE2E, DeadClientIsRecoveredAndTheServiceServesTheNextOne) {
    std::string ready = dir + "/client.ready";
    pid_t c = spawn({kBin + "pavix_player_tool", "client", "com.kiv.mtv.player.PAVIXMediaPlayer", ready});
    procs.pids.push_back(c);
    ASSERT_TRUE(waitFor([&] { return exists(ready); }, 60000));
    kill(c, SIGKILL);
    // Reaped here and taken off the list below, so that the suite's clean-up does not signal this
    // pid again.
    waitpid(c, nullptr, 0);
    procs.pids.pop_back();
    ASSERT_TRUE(waitFor([&] { return slurp(hostLog).find("recovery process is done") != std::string::npos; }, 60000));
    std::string log = slurp(hostLog);
    // A text that is missing gives npos, the largest value, so the comparison also fails when the
    // client's death was not logged at all.
    EXPECT_LT(log.find("============ Client Die ============"), log.find("recovery process is done"));
    EXPECT_EQ(player->getListener(), nullptr);

    sp<AppListener> app = new AppListener;
    app->player = player;
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    client->setJNIListener(app);
    player->setListener(client);
    player->connect();
    // An expectation rather than an assertion, so the disconnect and the listener's removal still
    // run and the shared service is released.
    EXPECT_TRUE(app->waitNote(9, 60000));
    player->disconnect();
    EXPECT_TRUE(app->waitNote(10, 60000));
    player->setListener(nullptr);
    app->shutdown();
}

}  // namespace
