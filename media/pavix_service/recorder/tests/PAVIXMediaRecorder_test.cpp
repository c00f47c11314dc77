/*
 * Tests the recorder at three levels: the service object called directly, the recorder module
 * without a service, and the module driving a service that runs in a process of its own. The
 * recording tests start with the fixture's parameter sets, feed its units in order, stop, and then
 * check the result code together with the file left on disk. Units before the first IDR may be
 * answered with 3, so the feeding helper accepts that. The binder tests share one service manager
 * and one host process, so a test must leave that host without a running recording.
 */
#include "PAVIXMediaRecorder.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RecTestUtil.h"
#include "Recorder/PAVIXRecorder.h"
#include "TraceTestSupport.h"

PAVIX_TRACE_TEST_ENVIRONMENT();

// Passed to the child processes, which is how the directory set with setenv in SetUpTestSuite
// reaches them.
extern char** environ;

using namespace android;
using namespace rectest;

namespace {

// Must equal the name the host program registers; with another name proxy() polls in vain and
// returns null.
const char kName[] = "com.kiv.mtv.player.PAVIXMediaRecorder";

// Returns how many units got an unexpected answer, so 0 means that all went well. The default
// count feeds the whole fixture; a smaller one stops after that many units, audio and video
// counted together.
int feedAll(const sp<IPAVIXMediaRecorder>& r, const Feed& f, size_t count = SIZE_MAX) {
    int bad = 0;
    for (size_t i = 0; i < f.units.size() && i < count; i++) {
        const Feed::Unit& u = f.units[i];
        int res = u.video ? r->supplyVideoData(u.bytes.data(), (int)u.bytes.size(), u.timestamp)
                          : r->supplyAudioData(u.bytes.data(), (int)u.bytes.size(), u.timestamp);
        // Before the first IDR the library asks for its setup (3); nothing else is expected.
        if (res != 0 && res != 3) bad++;
    }
    return bad;
}

// Passes the parameter sets with their start codes still in front, the form in which the service
// measures them against its 128-byte area.
int startWith(const sp<IPAVIXMediaRecorder>& r, const std::string& path, const Feed& f) {
    return r->startRecording(path.c_str(), f.st.sampleRate, f.st.channels, f.spsAnnexB.data(),
                             (int)f.spsAnnexB.size(), f.ppsAnnexB.data(), (int)f.ppsAnnexB.size());
}

// Each test gets a service object, feed and temporary directory of its own, and calls the service
// directly, with no binder in between.
class RecorderService : public ::testing::Test {
protected:
    TempDir dir;
    Feed feed;
    sp<PAVIXMediaRecorder> svc = new PAVIXMediaRecorder();
    std::string out;
    void SetUp() override {
        out = dir.path + "/svc.mp4";
        // A skip raised in SetUp also keeps the test body from running, so the bodies may index
        // feed.units without checking it.
        if (!loadFeed(feed, 1, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    }
};

// Takes one service object through idle, discarded and saved recordings, in that order, to show
// that a discard leaves it ready for another start on the same path.
TEST_F(RecorderService, StopCompletesOrDiscards) {
    // With no recording type set there is nothing to finish, which is told apart from a failed
    // write: 4 here, 2 below.
    EXPECT_EQ(svc->stopRecording(1, 320, 240), PAVIXMediaRecorder::RESULT_UNKNOWN_TYPE);
    EXPECT_EQ(svc->getRecordingType(), 0);
    EXPECT_EQ(svc->supplyVideoData(feed.units[0].bytes.data(), 10, 1), 0);  // no recording type yet

    ASSERT_EQ(startWith(svc, out, feed), 0);
    EXPECT_EQ(svc->getRecordingType(), 1);
    EXPECT_EQ(feedAll(svc, feed), 0);
    // A first argument of 0 discards: the answer is 2 although the feeding went well, and the file
    // must be gone.
    EXPECT_EQ(svc->stopRecording(0, 320, 240), PAVIXMediaRecorder::RESULT_FILE_WRITE_FAILED);
    EXPECT_FALSE(exists(out));
    // Frames after a stop find no recording: library result 9, reported as 0.
    EXPECT_EQ(svc->supplyVideoData(feed.units[0].bytes.data(), (int)feed.units[0].bytes.size(), 5000), 0);

    ASSERT_EQ(startWith(svc, out, feed), 0);
    EXPECT_EQ(feedAll(svc, feed), 0);
    // The size counts what the library's agent task has written, which may lag the hand-over.
    EXPECT_TRUE(waitUntil([&] { return svc->getResultFileSize() > 0; }));
    EXPECT_GE(svc->getNeededStorageSize(), 0);
    EXPECT_EQ(svc->stopRecording(1, 320, 240), 0);
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    Probe p = probe(out);
    EXPECT_EQ(p.streams.size(), 2u);
    EXPECT_TRUE(p.decodes);
    // ffprobe marks a key frame with K as the first flag; a file that began with any other frame
    // could not be decoded from its start.
    EXPECT_EQ(p.firstVideoFlags.substr(0, 1), "K");
    EXPECT_NEAR(p.videoDuration, 2.0, 0.15);
}

// Sends 40 good units and then very short ones, and compares the packet sizes in the finished file
// with the fixture's sizes less the ADTS header.
TEST_F(RecorderService, AdtsHeadersAreStrippedAndShortUnitsRefused) {
    ASSERT_EQ(startWith(svc, out, feed), 0);
    // A frame without the 0xFF header reaches the library whole: 3 audio blocks of 100 bytes.
    std::vector<uint8_t> raw(100, 0x21);
    EXPECT_EQ(feedAll(svc, feed, 40), 0);
    struct Case {
        bool video;
        std::vector<uint8_t> bytes;
        int want;
    } cases[] = {
        {true, {0, 0, 1}, 1},                      // start code only
        {true, {0, 0}, 1},
        {false, {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC}, 1},  // ADTS header only
        {false, {}, 1},
        {false, {0x21}, 0},                        // one raw byte is a block
    };
    // Runs while the recording is on, so a 1 comes from the unit's length and not from a missing
    // recording. The empty audio case passes a null pointer along with length 0.
    for (const Case& c : cases) {
        int r = c.video ? svc->supplyVideoData(c.bytes.data(), (int)c.bytes.size(), 1500)
                        : svc->supplyAudioData(c.bytes.empty() ? nullptr : c.bytes.data(), (int)c.bytes.size(), 1500);
        EXPECT_EQ(r, c.want) << c.bytes.size();
    }
    EXPECT_EQ(svc->stopRecording(1, 320, 240), 0);
    std::vector<uint8_t> file;
    ASSERT_TRUE(eskit::readFile(out, file));
    // ADTS frames went in without their 7 header bytes: the audio sizes are the raw blocks'.
    std::string q = "'" + out + "'";
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    // Prints one audio packet size per line, in file order.
    auto sizes = lines(run("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 " + q));
    ASSERT_FALSE(sizes.empty());
    std::vector<size_t> want;
    // An ADTS header without a checksum has 7 bytes, so a fixture unit of 207 bytes should appear
    // in the file as a packet of 200.
    for (size_t i = 0; i < 40; i++)
        if (!feed.units[i].video) want.push_back(feed.units[i].bytes.size() - 7);
    // The first audio packets of the file are the fixture's blocks from the first IDR on.
    bool found = false;
    // Audio fed before the first IDR is not in the file, so the first packet may match a later
    // entry of want. The loop looks for the first entry of equal size and compares onward from
    // there.
    for (size_t start = 0; start < want.size() && !found; start++) {
        if ((size_t)atoi(sizes[0].c_str()) != want[start]) continue;
        found = true;
        // Ends with the shorter list, so a packet behind the audio of the 40 units, such as the
        // one-byte block accepted above, is not compared.
        for (size_t k = 0; k < sizes.size() && start + k < want.size(); k++)
            EXPECT_EQ((size_t)atoi(sizes[k].c_str()), want[start + k]) << k;
    }
    // Without this check a file whose first packet matches no entry would pass, since nothing
    // would have been compared.
    EXPECT_TRUE(found) << sizes[0];
}

// Checks the limits of the parameter sets from both sides. The refused starts must leave the
// service idle, or the valid start further down would fail.
TEST_F(RecorderService, StartRefusesWhatDoesNotFit) {
    // 3 bytes of start code and 129 behind them: one more than PARAM_SET_AREA holds.
    std::vector<uint8_t> bigSps(132, 0x67);
    bigSps[0] = 0;
    bigSps[1] = 0;
    bigSps[2] = 1;
    // 3 + 128 = 131 bytes, the longest set that is still accepted.
    std::vector<uint8_t> okSps(131, 0x11);
    okSps[0] = 0, okSps[1] = 0, okSps[2] = 1, okSps[3] = 0x67;
    struct Case {
        const char* path;
        const std::vector<uint8_t>* sps;
        const std::vector<uint8_t>* pps;
        int want;
    } cases[] = {
        {nullptr, &feed.spsAnnexB, &feed.ppsAnnexB, 1},
        {"x", &bigSps, &feed.ppsAnnexB, 1},
        {"x", &feed.spsAnnexB, &bigSps, 1},
    };
    // The path in a case only says null or not null; every other case uses the real output path.
    for (const Case& c : cases)
        EXPECT_EQ(svc->startRecording(c.path ? out.c_str() : nullptr, 48000, 2, c.sps->data(), (int)c.sps->size(),
                                      c.pps->data(), (int)c.pps->size()),
                  c.want);
    // A length of 3 covers the start code alone and leaves an empty parameter set, which is
    // refused as a wrong parameter.
    EXPECT_EQ(svc->startRecording(out.c_str(), 48000, 2, feed.spsAnnexB.data(), 3, feed.ppsAnnexB.data(),
                                  (int)feed.ppsAnnexB.size()),
              1);
    // 128 bytes behind the start code still fit; a second start while running is refused.
    EXPECT_EQ(svc->startRecording(out.c_str(), 48000, 2, okSps.data(), (int)okSps.size(), feed.ppsAnnexB.data(),
                                  (int)feed.ppsAnnexB.size()),
              0);
    EXPECT_EQ(startWith(svc, out, feed), PAVIXMediaRecorder::RESULT_OTHER_FAILURE);
    EXPECT_EQ(svc->stopRecording(1, 0, 0), PAVIXMediaRecorder::RESULT_FILE_WRITE_FAILED);  // never started
}

// The supplying thread and a Java thread stopping the recording share one handle.
TEST_F(RecorderService, StopWhileSupplying) {
    // Repeated because each round may interleave the two threads differently; both outcomes
    // accepted below are legitimate.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(startWith(svc, out, feed), 0);
        std::atomic<bool> go{false};
        // Three passes over the feed make it likely that frames still arrive after the stop. Their
        // results are not checked, since they depend on the timing.
        std::thread supplier([&] {
            go = true;
            for (int pass = 0; pass < 3; pass++) feedAll(svc, feed);
        });
        while (!go) std::this_thread::yield();
        int r = svc->stopRecording(1, 320, 240);
        // Joined before the next round starts a recording, as a supplier left over would feed its
        // frames into that one.
        supplier.join();
        // Stopped before the first IDR the file is never made (2); after it, it is complete (0).
        EXPECT_TRUE(r == 0 || r == PAVIXMediaRecorder::RESULT_FILE_WRITE_FAILED) << r;
        // The result and the disk must agree: a file exists exactly when the stop reported 0.
        EXPECT_EQ(exists(out), r == 0);
        // Removes the file so that the next round's check cannot be met by this round's output.
        unlink(out.c_str());
    }
}

// Library results 0, 1, 3 and 9 count as success for the caller. 2, 5 and 11 have service codes of
// their own (3, 1 and 2), and the other values tried, the unknown 42 among them, become 7.
TEST(RecorderServiceResults, Translation) {
    struct {
        int library, service;
    } table[] = {{0, 0}, {1, 0}, {2, 3}, {3, 0}, {4, 7}, {5, 1}, {7, 7}, {9, 0}, {10, 7}, {11, 2}, {12, 7}, {42, 7}};
    for (auto& t : table) EXPECT_EQ(PAVIXMediaRecorder::processResult(t.library), t.service) << t.library;
}

// With the variable unset the process's own uid passes and a different one does not. With a list
// set, the blank before 10057 does no harm and the entry x does not spoil its neighbours.
TEST(RecorderServiceAccess, CallerUidList) {
    unsetenv("PAVIX_RECORDER_ALLOWED_UIDS");
    EXPECT_TRUE(BnPAVIXMediaRecorder::isCallerAllowed(getuid()));
    EXPECT_FALSE(BnPAVIXMediaRecorder::isCallerAllowed(getuid() + 4242));
    setenv("PAVIX_RECORDER_ALLOWED_UIDS", "1000, 10057,x", 1);
    EXPECT_TRUE(BnPAVIXMediaRecorder::isCallerAllowed(10057));
    EXPECT_TRUE(BnPAVIXMediaRecorder::isCallerAllowed(1000));
    // 100 is the beginning of the listed 1000, so this fails if entries are compared as text
    // prefixes.
    EXPECT_FALSE(BnPAVIXMediaRecorder::isCallerAllowed(100));
    // Cleared again because the host process spawned by the binder tests inherits this
    // environment.
    unsetenv("PAVIX_RECORDER_ALLOWED_UIDS");
}

// Collects the module's notifications as (msg, ext1) pairs in order of arrival; the last argument
// is dropped. The object is handed over as a plain pointer, so it has to exist for as long as the
// module may notify.
struct Notes {
    std::vector<std::pair<int, int>> seen;
    static void sink(void* user, int msg, int ext1, int) { static_cast<Notes*>(user)->seen.push_back({msg, ext1}); }
};

// The module is initialised but neither started nor given a service, so its requests must fail by
// themselves and report why.
TEST(RecorderModule, StateGatesAndReports) {
    PAVIXRecorder* m = new PAVIXRecorder();
    // Holds a strong reference for the length of the test, so that m stays valid while it is used
    // as a plain pointer.
    sp<PAVIXRecorder> hold = m;
    Notes n;
    m->setNotifier(Notes::sink, &n);
    ASSERT_EQ(m->init(), PAVIXBaseState::RESULT_DONE);
    uint8_t sps[8] = {0, 0, 1, 0x67, 0x42}, pps[8] = {0, 0, 1, 0x68};
    EXPECT_EQ(m->startRecording("/nonexistent/x.mp4", 48000, 2, sps, 8, pps, 8), -1);
    EXPECT_EQ(m->stopRecording(1, 0, 0), -1);
    EXPECT_EQ(m->getResultFileSize(), 0);
    EXPECT_EQ(m->startRecording(nullptr, 48000, 2, sps, 8, pps, 8), -1);
    // The start and the stop refused for the state give (6, 6) each, and the size query adds no
    // entry. The null path gives (6, 1) in the same state, so the argument is judged before the
    // state.
    EXPECT_EQ(n.seen, (std::vector<std::pair<int, int>>{{6, 6}, {6, 6}, {6, 1}}));
    EXPECT_EQ(m->isRecording(), 0);
    m->deinit();
}

// The service in its own process, registered with the stand-in service manager, driven by the
// recorder module of this process through the binder proxy.
class RecorderOverBinder : public ::testing::Test {
protected:
    // Static because the processes are started once for the suite and used by all its tests.
    static std::string binDir;
    static pid_t sm, host;

    // Returns the child's pid, or -1 if it could not be started. The first string is both the
    // program's path and its argv[0]; the pointers stay valid since argv outlives the call.
    static pid_t spawn(const std::vector<std::string>& argv) {
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
        return pid;
    }
    static void stop(pid_t& pid) {
        // For kill, 0 means the own process group and -1 every process that may be signalled, so a
        // pid that was never set must not get there.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Reaps the child, so that it is gone before the next one is stopped or the directory is
        // removed.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/pavixrec-binder-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        binDir = tmpl;
        // Set before the spawns so that the children inherit it, and before this process first
        // looks for the service manager.
        setenv("TANSY_BINDER_DIR", tmpl, 1);
        std::string bin = std::string(TANSY_BINARY_DIR) + "/bin/";
        sm = spawn({bin + "servicemanager", "--dir", binDir});
        ASSERT_GT(sm, 0);
        // The manager creates this entry some time after its start; the host is launched only once
        // it is there.
        ASSERT_TRUE(waitUntil([] { return exists(binDir + "/servicemanager"); }));
        host = spawn({bin + "pavix_recorder_host"});
        ASSERT_GT(host, 0);
    }
    static void TearDownTestSuite() {
        // The host goes first, while its manager is still up; the directory goes last, when
        // neither process needs it.
        stop(host);
        stop(sm);
        run("rm -rf '" + binDir + "'");
    }
    // The host registers at its own pace, so the lookup is repeated until it succeeds or the wait
    // runs out. The result may then be null, which callers have to check.
    sp<IPAVIXMediaRecorder> proxy() {
        sp<IBinder> b;
        waitUntil([&] { return (b = defaultServiceManager()->checkService(String16(kName))) != nullptr; });
        return b != nullptr ? interface_cast<IPAVIXMediaRecorder>(b) : nullptr;
    }
};
std::string RecorderOverBinder::binDir;
pid_t RecorderOverBinder::sm = -1;
pid_t RecorderOverBinder::host = -1;

// The whole path: module, proxy, host process, file. The same fixture and the same expectations
// for the file are used as in the direct test.
TEST_F(RecorderOverBinder, ModuleRecordsThroughTheRemoteService) {
    TempDir dir;
    Feed feed;
    if (!loadFeed(feed, 1, 1000)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    sp<IPAVIXMediaRecorder> r = proxy();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(IInterface::asBinder(r)->localBinder(), nullptr);  // a real proxy
    // Shows that the shared host is idle and that a service result crosses the binder unchanged.
    EXPECT_EQ(r->stopRecording(1, 0, 0), PAVIXMediaRecorder::RESULT_UNKNOWN_TYPE);

    PAVIXRecorder* m = new PAVIXRecorder();
    sp<PAVIXRecorder> hold = m;
    Notes n;
    m->setNotifier(Notes::sink, &n);
    ASSERT_EQ(m->init(), PAVIXBaseState::RESULT_DONE);
    m->setService(r);
    ASSERT_EQ(m->start(), PAVIXBaseState::RESULT_DONE);
    std::string out = dir.path + "/remote.mp4";
    m->startRecording(out.c_str(), feed.st.sampleRate, feed.st.channels, feed.spsAnnexB.data(),
                      (int)feed.spsAnnexB.size(), feed.ppsAnnexB.data(), (int)feed.ppsAnnexB.size());
    // Checked before feeding, because the start's own return value is not looked at.
    ASSERT_EQ(m->isRecording(), 1);
    for (const Feed::Unit& u : feed.units) {
        if (u.video)
            m->supplyVideoData(u.bytes.data(), (int)u.bytes.size(), u.timestamp);
        else
            m->supplyAudioData(u.bytes.data(), (int)u.bytes.size(), u.timestamp);
    }
    EXPECT_TRUE(waitUntil([&] { return m->getResultFileSize() > 0; }));
    EXPECT_EQ(m->stopRecording(1, 320, 240), 0);
    m->stop();
    // Start, then the stop; the setup refusals before the first IDR (3) are the only errors.
    ASSERT_GE(n.seen.size(), 2u);
    EXPECT_EQ(n.seen.front(), std::make_pair(4, 0));
    EXPECT_EQ(n.seen.back(), std::make_pair(5, 0));
    // Skips the first and the last entry, which were compared above. With just these two there is
    // nothing in between and the loop does not run.
    for (size_t i = 1; i + 1 < n.seen.size(); i++) EXPECT_EQ(n.seen[i], std::make_pair(6, 3));
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    Probe p = probe(out);
    EXPECT_EQ(p.streams.size(), 2u);
    EXPECT_TRUE(p.decodes);
    EXPECT_NEAR(p.videoDuration, 2.0, 0.15);
}

// Builds the parcels by hand, so that the announced length and the number of bytes present can
// differ.
TEST_F(RecorderOverBinder, StubChecksLengths) {
    sp<IPAVIXMediaRecorder> r = proxy();
    ASSERT_NE(r, nullptr);
    sp<IBinder> b = IInterface::asBinder(r);
    TempDir dir;
    // Writes path, sample rate, channels and then each parameter set as its length followed by its
    // bytes. spsLen is what is announced, spsBytes what is really written.
    auto startParcel = [&](const std::string& path, int spsLen, int spsBytes) {
        Parcel data, reply;
        data.writeCString(path.c_str());
        data.writeInt32(48000);
        data.writeInt32(2);
        data.writeInt32(spsLen);
        std::vector<uint8_t> sps(spsBytes, 0x11);
        if (spsBytes) data.write(sps.data(), sps.size());
        data.writeInt32(4);
        uint8_t pps[4] = {0, 0, 1, 0x68};
        data.write(pps, 4);
        // The transaction itself succeeds even for refused input; the refusal is the number in the
        // reply.
        EXPECT_EQ(b->transact(IPAVIXMediaRecorder::START_MP4, data, &reply), NO_ERROR);
        return reply.readInt32();
    };
    std::string base = dir.path + "/";
    // Filled up to exactly 1023 characters whatever the length of the temporary directory, so that
    // p1023 and p1024 lie on either side of the stub's limit.
    std::string p1023 = base + std::string(1023 - base.size(), 'a');
    std::string p1024 = base + std::string(1024 - base.size(), 'a');
    EXPECT_EQ(startParcel(p1024, 8, 8), -1);
    EXPECT_EQ(startParcel(base + "x.mp4", 1025, 0), -1);
    EXPECT_EQ(startParcel(base + "x.mp4", 64, 8), -1);  // fewer bytes than announced
    // 1023 characters pass the stub; the library keeps no path of 256 or more (7: other failure).
    EXPECT_EQ(startParcel(p1023, 8, 8), PAVIXMediaRecorder::RESULT_OTHER_FAILURE);
    // Leaves a recording running, which the supply calls below go to.
    EXPECT_EQ(startParcel(base + "x.mp4", 8, 8), 0);
    // Writes the announced length, a timestamp of 1000 and then as many bytes as asked for,
    // independent of that length.
    auto supply = [&](uint32_t code, int length, int bytes) {
        Parcel data, reply;
        data.writeInt32(length);
        data.writeInt32(1000);
        std::vector<uint8_t> block(bytes, 0x21);
        if (bytes) data.write(block.data(), block.size());
        EXPECT_EQ(b->transact(code, data, &reply), NO_ERROR);
        return reply.readInt32();
    };
    // Audio is accepted at 10240 bytes and refused at 10241; video is refused at 40961. Too few
    // bytes, a negative length and an empty video unit are refused as well, each with 1.
    struct {
        uint32_t code;
        int length, bytes, want;
    } cases[] = {
        {IPAVIXMediaRecorder::SUPPLY_AUDIO, 10241, 10241, 1}, {IPAVIXMediaRecorder::SUPPLY_AUDIO, 10240, 10240, 0},
        {IPAVIXMediaRecorder::SUPPLY_AUDIO, 100, 10, 1},      {IPAVIXMediaRecorder::SUPPLY_AUDIO, -5, 0, 1},
        {IPAVIXMediaRecorder::SUPPLY_VIDEO, 40961, 40961, 1}, {IPAVIXMediaRecorder::SUPPLY_VIDEO, 0, 0, 1},
    };
    for (auto& c : cases) EXPECT_EQ(supply(c.code, c.length, c.bytes), c.want) << c.code << " " << c.length;
    Parcel none, reply;
    // An unknown code fails as a transaction, unlike the refusals above, which come back in the
    // reply.
    EXPECT_EQ(b->transact(99, none, &reply), UNKNOWN_TRANSACTION);
    // Discards the recording, so that the shared host is idle again for whichever test comes next.
    EXPECT_EQ(r->stopRecording(0, 0, 0), PAVIXMediaRecorder::RESULT_FILE_WRITE_FAILED);
}

}  // namespace
