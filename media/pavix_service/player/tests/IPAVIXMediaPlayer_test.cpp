// The player binder interface: every code's request bytes as the proxy writes them, and every
// code through the stub of a peer process and back; the stub's refusals and its caller check.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PAVIXMediaPlayer.h"
#include "RecordingPlayer.h"

using namespace android;
using pavix_test::blockSummary;
using pavix_test::expectedResult;
using pavix_test::RecordingPlayer;

namespace {

// Holds the servicemanager and pavix_player_peer programs that the peer process test starts; both
// have to be built before it runs.
const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";

// Writes two lowercase digits for each byte, high half first, so 0x2f becomes "2f". The golden
// strings have to use the same form because they are compared as text.
std::string hex(const uint8_t* d, size_t n) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}
// Copies the value in the machine's own byte order, as Parcel does. On a little-endian machine
// 400, which is 0x190, gives "90010000"; the literal hex strings in the table assume that order as
// well.
std::string i32(int32_t v) {
    uint8_t b[4];
    memcpy(b, &v, 4);
    return hex(b, 4);
}
// Joins the values without a separator, as they lie in a parcel: I({1, 2}) gives
// "0100000002000000".
std::string I(std::initializer_list<int32_t> vs) {
    std::string s;
    for (int32_t v : vs) s += i32(v);
    return s;
}

// Records what the proxy sends instead of answering it.
class CaptureBinder : public BBinder {
public:
    // These fields describe the latest transaction only and are overwritten by the next one, so a
    // test has to read them after each call.
    uint32_t code = 0, flags = 0;
    std::string request;

protected:
    // A local BBinder runs onTransact on the calling thread, even for a one-way call, so the
    // fields are filled by the time the proxy method returns.
    status_t onTransact(uint32_t c, const Parcel& data, Parcel*, uint32_t f) override {
        code = c;
        flags = f;
        // Takes the whole request from its first byte. The golden request of connect is empty, so
        // the proxy puts no interface token in front of the arguments; adding one would change the
        // bytes of each row.
        request = hex(data.data(), data.dataSize());
        // The reply stays empty, so what the proxy methods return over this binder has no meaning.
        return NO_ERROR;
    }
};

// Five bytes on purpose of no multiple of four, which makes the padding of the parcel visible in
// the golden request.
const unsigned char kBlock[5] = {1, 2, 3, 4, 5};
// Ends in a zero that has to cross the binder with its length of 3 intact. The trimming of
// parameter sets happens in PAVIXMediaPlayerServer, not here.
const unsigned char kSps[3] = {0x67, 0x42, 0x00};
const unsigned char kPps[2] = {0x68, 0xce};

using Call = std::function<std::string(IPAVIXMediaPlayer*)>;
std::string n(int v) { return std::to_string(v); }
// Gives six decimals, so 0.75 becomes "0.750000" and float results are compared as text to that
// precision.
std::string f(float v) { return std::to_string(v); }

struct Row {
    uint32_t code;
    // A "*" marks a request whose bytes are not spelled out in the table; the golden test builds
    // them with Parcel itself.
    std::string request;  // golden request bytes (hex)
    // Numbers come first and a string follows in quotes, whatever the order of the method's
    // parameters, as in setCorePlayerOption 9 "opt".
    std::string line;     // what the implementation receives
    // Takes the interface rather than a fixed object, so the same call runs against the capturing
    // binder and against the peer process.
    Call call;
    // Checked only against the peer. One-way calls bring no reply, so those that return int have
    // "0" here instead of the value of the implementation.
    std::string result;
    bool oneway;
};

// One row for each transaction code, in code order; the golden test uses the requests, the peer
// test the lines and results. Strings travel without a length, closed by a zero and padded to four
// bytes: "/tmp/r.mp4" has 10 characters, 11 bytes with the zero, and takes 12. A new code needs a
// row here and a new count in the coverage test.
std::vector<Row> rows() {
    // The list holds ints only, so string arguments play no part in an expected result:
    // getCorePlayerOption passes an empty list. For setListener the value is 0 for a null client
    // and 1 for a real one.
    auto R = [](const char* name, std::initializer_list<int> a) { return n(expectedResult(name, a)); };
    // The five bytes of kBlock as Parcel stores them, filled up with three zeros to eight. The
    // length written ahead of them stays 5.
    std::string blk = "0102030405000000";
    std::string blkSum = " " + blockSummary(kBlock, 5);
    return {
        {1, "", "connect", [](IPAVIXMediaPlayer* p) { p->connect(); return std::string(); }, "", false},
        {2, "", "disconnect", [](IPAVIXMediaPlayer* p) { p->disconnect(); return std::string(); }, "", false},
        {3, "", "start", [](IPAVIXMediaPlayer* p) { return n(p->start()); }, R("start", {}), false},
        {4, "", "stop", [](IPAVIXMediaPlayer* p) { return n(p->stop()); }, R("stop", {}), false},
        {5, "*", "setListener 0", [](IPAVIXMediaPlayer* p) { return n(p->setListener(nullptr)); },
         R("setListener", {0}), false},
        {6, "", "getListener", [](IPAVIXMediaPlayer* p) { return std::string(p->getListener() == nullptr ? "null" : "x"); },
         "null", false},
        {7, "", "getBufferingState", [](IPAVIXMediaPlayer* p) { return f(p->getBufferingState()); }, f(0.75f), false},
        {8, I({1}), "getCurrentBufferUsage 1", [](IPAVIXMediaPlayer* p) { return n(p->getCurrentBufferUsage(1)); },
         R("getCurrentBufferUsage", {1}), false},
        {9, I({0}), "getBufferSize 0", [](IPAVIXMediaPlayer* p) { return n(p->getBufferSize(0)); },
         R("getBufferSize", {0}), false},
        {10, "", "isLikelyOverflow", [](IPAVIXMediaPlayer* p) { return n(p->isLikelyOverflow()); },
         R("isLikelyOverflow", {}), false},
        {11, "0000003f00002040", "setVolume 0.50 2.50",
         [](IPAVIXMediaPlayer* p) { p->setVolume(0.5f, 2.5f); return std::string(); }, "", false},
        {12, "", "getLVolume", [](IPAVIXMediaPlayer* p) { return f(p->getLVolume()); }, f(1.5f), false},
        {13, "", "getRVolume", [](IPAVIXMediaPlayer* p) { return f(p->getRVolume()); }, f(2.5f), false},
        {14, I({3}), "setMultiLanguage 3", [](IPAVIXMediaPlayer* p) { p->setMultiLanguage(3); return std::string(); },
         "", false},
        {15, I({1, 2}), "setSoundEffect 1 2",
         [](IPAVIXMediaPlayer* p) { p->setSoundEffect(1, 2); return std::string(); }, "", false},
        {16, I({7}), "captureCurrentScreen 7",
         [](IPAVIXMediaPlayer* p) { p->captureCurrentScreen(7); return std::string(); }, "", true},
        {17, I({1}), "setAudioOnly 1", [](IPAVIXMediaPlayer* p) { return n(p->setAudioOnly(1)); },
         R("setAudioOnly", {1}), false},
        {18, "", "getVideoWidth", [](IPAVIXMediaPlayer* p) { return n(p->getVideoWidth()); }, R("getVideoWidth", {}), false},
        {19, "", "getVideoHeight", [](IPAVIXMediaPlayer* p) { return n(p->getVideoHeight()); }, R("getVideoHeight", {}),
         false},
        {20, "", "getFirstRenderedAudioTS", [](IPAVIXMediaPlayer* p) { return n(p->getFirstRenderedAudioTS()); },
         R("getFirstRenderedAudioTS", {}), false},
        {21, "", "getLatestRenderedAudioTS", [](IPAVIXMediaPlayer* p) { return n(p->getLatestRenderedAudioTS()); },
         R("getLatestRenderedAudioTS", {}), false},
        {22, "", "getFirstAudioTS", [](IPAVIXMediaPlayer* p) { return n(p->getFirstAudioTS()); },
         R("getFirstAudioTS", {}), false},
        {23, "", "getLatestAudioTS", [](IPAVIXMediaPlayer* p) { return n(p->getLatestAudioTS()); },
         R("getLatestAudioTS", {}), false},
        {24, "", "getFirstVideoTS", [](IPAVIXMediaPlayer* p) { return n(p->getFirstVideoTS()); },
         R("getFirstVideoTS", {}), false},
        {25, "", "getLatestVideoTS", [](IPAVIXMediaPlayer* p) { return n(p->getLatestVideoTS()); },
         R("getLatestVideoTS", {}), false},
        {26, "", "getFirstRenderedVideoTS", [](IPAVIXMediaPlayer* p) { return n(p->getFirstRenderedVideoTS()); },
         R("getFirstRenderedVideoTS", {}), false},
        {27, "", "getLatestRenderedVideoTS", [](IPAVIXMediaPlayer* p) { return n(p->getLatestRenderedVideoTS()); },
         R("getLatestRenderedVideoTS", {}), false},
        {28, I({400}), "setPlayerBufferingTime 400", [](IPAVIXMediaPlayer* p) { return n(p->setPlayerBufferingTime(400)); },
         R("setPlayerBufferingTime", {400}), false},
        {29, "", "resetMediaBuffer", [](IPAVIXMediaPlayer* p) { return n(p->resetMediaBuffer()); },
         R("resetMediaBuffer", {}), false},
        {30, "", "pausePlayer", [](IPAVIXMediaPlayer* p) { return n(p->pausePlayer()); }, R("pausePlayer", {}), false},
        {31, "", "resumePlayer", [](IPAVIXMediaPlayer* p) { return n(p->resumePlayer()); }, R("resumePlayer", {}), false},
        {32, "", "getMediaPlayerState", [](IPAVIXMediaPlayer* p) { return n(p->getMediaPlayerState()); },
         R("getMediaPlayerState", {}), false},
        {33, I({9}) + "6f707400", "setCorePlayerOption 9 \"opt\"",
         [](IPAVIXMediaPlayer* p) { return n(p->setCorePlayerOption("opt", 9)); }, R("setCorePlayerOption", {9}), false},
        {34, "6f707400", "getCorePlayerOption \"opt\"",
         [](IPAVIXMediaPlayer* p) { return n(p->getCorePlayerOption("opt")); }, R("getCorePlayerOption", {}), false},
        {35, I({120}), "setVideoLatency 120", [](IPAVIXMediaPlayer* p) { return n(p->setVideoLatency(120)); },
         R("setVideoLatency", {120}), false},
        {36, I({5}) + "2f746d702f722e6d70340000", "storeReplayFile 5 \"/tmp/r.mp4\"",
         [](IPAVIXMediaPlayer* p) { return n(p->storeReplayFile("/tmp/r.mp4", 5)); }, R("storeReplayFile", {5}), false},
        {37, I({1}), "enableBufferForReplay 1", [](IPAVIXMediaPlayer* p) { return n(p->enableBufferForReplay(1)); },
         R("enableBufferForReplay", {1}), false},
        {38, I({8388608}), "setReplayBufferSize 8388608",
         [](IPAVIXMediaPlayer* p) { return n(p->setReplayBufferSize(8388608)); }, R("setReplayBufferSize", {8388608}),
         false},
        {39, I({1000, 0}) + "2f612e6d70340000", "recStart 1000 0 \"/a.mp4\"",
         [](IPAVIXMediaPlayer* p) { return n(p->recStart("/a.mp4", 1000, 0)); }, "0", true},
        {40, I({1}), "recStop 1", [](IPAVIXMediaPlayer* p) { return n(p->recStop(1)); }, "0", true},
        {41, "", "getRecordingResultSize", [](IPAVIXMediaPlayer* p) { return n(p->getRecordingResultSize()); },
         R("getRecordingResultSize", {}), false},
        {42, "", "getNeededStorageSizeToCompleteRecording",
         [](IPAVIXMediaPlayer* p) { return n(p->getNeededStorageSizeToCompleteRecording()); },
         R("getNeededStorageSizeToCompleteRecording", {}), false},
        {43, I({2, 48000}), "supplyAudioInfo 2 48000",
         [](IPAVIXMediaPlayer* p) { p->supplyAudioInfo(2, 48000); return std::string(); }, "", false},
        {44, I({5, 1000, 1}) + blk, "supplyAudioData 1000 1" + blkSum,
         [](IPAVIXMediaPlayer* p) { p->supplyAudioData(kBlock, 5, 1000, 1); return std::string(); }, "", false},
        {45, I({3, 2}) + "6742000068ce0000",
         "supplyVideoInfo " + blockSummary(kSps, 3) + " " + blockSummary(kPps, 2),
         [](IPAVIXMediaPlayer* p) { p->supplyVideoInfo(kSps, 3, kPps, 2); return std::string(); }, "", false},
        {46, I({5, -2, 1}) + blk, "supplyVideoData -2 1" + blkSum,
         [](IPAVIXMediaPlayer* p) { p->supplyVideoData(kBlock, 5, 0xFFFFFFFEu, 1); return std::string(); }, "", false},
        {47, I({5, 33, 0}) + blk, "supplyCaptionData 33 0" + blkSum,
         [](IPAVIXMediaPlayer* p) { p->supplyCaptionData(kBlock, 5, 33, 0); return std::string(); }, "", false},
        {48, I({5}), "setDiscontinuityFilter 5", [](IPAVIXMediaPlayer* p) { return n(p->setDiscontinuityFilter(5)); },
         R("setDiscontinuityFilter", {5}), false},
        {49, "", "isDiscontinuityFilterEnabled", [](IPAVIXMediaPlayer* p) { return n(p->isDiscontinuityFilterEnabled()); },
         R("isDiscontinuityFilterEnabled", {}), false},
        {50, "", "startTrickPlay", [](IPAVIXMediaPlayer* p) { return n(p->startTrickPlay()); }, R("startTrickPlay", {}),
         false},
        {51, "", "stopTrickPlay", [](IPAVIXMediaPlayer* p) { return n(p->stopTrickPlay()); }, R("stopTrickPlay", {}), false},
        {52, I({5, 77}) + blk, "drawFrameDirectly 77" + blkSum,
         [](IPAVIXMediaPlayer* p) { p->drawFrameDirectly(kBlock, 5, 77); return std::string(); }, "", false},
        {53, I({0, 1, 2, 3, 4}), "sendMsgToService 0 1 2 3 4",
         [](IPAVIXMediaPlayer* p) { return n(p->sendMsgToService(0, 1, 2, 3, 4)); }, R("sendMsgToService", {0, 1, 2, 3, 4}),
         false},
        {54, I({0x800E}), "getModuleLogSeverity 32782", [](IPAVIXMediaPlayer* p) { return n(p->getModuleLogSeverity(0x800E)); },
         R("getModuleLogSeverity", {0x800E}), false},
        {55, I({0x800E, 4}), "setModuleLogSeverity 32782 4",
         [](IPAVIXMediaPlayer* p) { return n(p->setModuleLogSeverity(0x800E, 4)); }, R("setModuleLogSeverity", {0x800E, 4}),
         false},
        {56, I({0x8000}), "getGroupLogSeverity 32768", [](IPAVIXMediaPlayer* p) { return n(p->getGroupLogSeverity(0x8000)); },
         R("getGroupLogSeverity", {0x8000}), false},
        {57, I({0x8000, 3}), "setGroupLogSeverity 32768 3",
         [](IPAVIXMediaPlayer* p) { return n(p->setGroupLogSeverity(0x8000, 3)); }, R("setGroupLogSeverity", {0x8000, 3}),
         false},
        {58, "", "getGlobalLogSeverity", [](IPAVIXMediaPlayer* p) { return n(p->getGlobalLogSeverity()); },
         R("getGlobalLogSeverity", {}), false},
        {59, I({2}), "setGlobalLogSeverity 2", [](IPAVIXMediaPlayer* p) { return n(p->setGlobalLogSeverity(2)); },
         R("setGlobalLogSeverity", {2}), false},
        {60, I({123456}), "setCurrentAudioTimestamp 123456",
         [](IPAVIXMediaPlayer* p) { return n(p->setCurrentAudioTimestamp(123456)); }, R("setCurrentAudioTimestamp", {123456}),
         false},
        {61, I({320, 240, 320, 240, 21, 115200}), "setVideoFormat 320 240 320 240 21 115200",
         [](IPAVIXMediaPlayer* p) { return n(p->setVideoFormat(320, 240, 320, 240, 21, 115200)); },
         R("setVideoFormat", {320, 240, 320, 240, 21, 115200}), false},
        {62, I({5, 90}) + blk, "supplyYUVData 90" + blkSum,
         [](IPAVIXMediaPlayer* p) { return n(p->supplyYUVData(const_cast<unsigned char*>(kBlock), 5, 90)); }, "0", false},
        {63, I({1}), "notifyDecoderOperationDone 1",
         [](IPAVIXMediaPlayer* p) { return n(p->notifyDecoderOperationDone(1)); }, R("notifyDecoderOperationDone", {1}),
         false},
        {64, I({7, 1, 2, 3}), "genericFunction 7 1 2 3", [](IPAVIXMediaPlayer* p) { return n(p->genericFunction(7, 1, 2, 3)); },
         R("genericFunction", {7, 1, 2, 3}), false},
    };
}

// With 64 rows and each code equal to its index plus one, a missing, doubled or misplaced code
// fails. The size is asserted first because the loop would not notice rows missing at the end.
TEST(PlayerBinder, TableCoversEveryCodeOnce) {
    auto t = rows();
    ASSERT_EQ(t.size(), 64u);
    for (size_t i = 0; i < t.size(); i++) EXPECT_EQ(t[i].code, i + 1);
}

TEST(PlayerBinder, ProxyWritesGoldenRequests) {
    sp<CaptureBinder> capture = new CaptureBinder;
    sp<IPAVIXMediaPlayer> proxy = new BpPAVIXMediaPlayer(capture);
    // The flattened form of a null binder is Parcel's own affair, so the expected bytes of
    // setListener(nullptr) are taken from a parcel instead of being written as hex.
    Parcel nullBinder;
    nullBinder.writeStrongBinder(nullptr);
    for (const Row& r : rows()) {
        r.call(proxy.get());
        EXPECT_EQ(capture->code, r.code);
        // Compares the whole flag word, so an extra flag fails just as a missing FLAG_ONEWAY does.
        EXPECT_EQ(capture->flags, r.oneway ? (uint32_t)IBinder::FLAG_ONEWAY : 0u) << r.code;
        std::string golden = r.request == "*" ? hex(nullBinder.data(), nullBinder.dataSize()) : r.request;
        EXPECT_EQ(capture->request, golden) << "code " << r.code;
    }
}

// Starts a program in a child process, which inherits this process's environment. argv[0] has to
// be a full path, since execv does not search PATH.
pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit ends the child without running the exit handlers
        // and flushing the buffers it copied from the test; 127 is the shell's code for a command
        // that cannot be run.
        _exit(127);
    }
    return pid;
}

bool waitForPath(const std::string& p, int timeoutMs) {
    struct stat st;
    // Because of <= the path is looked up once even with a timeout of 0. A timeout of 60000 allows
    // 6001 lookups; only the sleeps are counted, so the real wait can be somewhat longer.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (stat(p.c_str(), &st) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A file that does not exist yet gives an empty list, so callers can poll before the peer has
// written anything.
std::vector<std::string> readLines(const std::string& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Cleans up from its destructor, because a failed ASSERT leaves the test body early and would skip
// any cleanup written at its end.
struct Processes {
    std::vector<pid_t> pids;
    std::string dir;
    ~Processes() {
        for (pid_t p : pids) {
            // SIGKILL cannot be ignored by the child, and waitpid then collects it, so no process
            // is left using the directory when it is removed below.
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // The negation counts as a use of the result; a cast to void alone does not silence GCC
        // where system is marked as warn_unused_result.
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST(PlayerBinder, EveryCodeThroughAPeerProcess) {
    // A writable array, since mkdtemp puts the real name in place of the X characters; tmpl is the
    // actual directory from then on.
    char tmpl[] = "/tmp/pavixplayer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Processes procs;
    std::string dir = tmpl;
    procs.dir = dir;
    // Set before the first spawn so that both children inherit it, and before this process asks
    // for the service manager.
    setenv("TANSY_BINDER_DIR", tmpl, 1);
    procs.pids.push_back(spawn({kBin + "servicemanager", "--dir", dir}));
    // The peer needs a service manager to register with, so it is started only after this entry
    // has appeared.
    ASSERT_TRUE(waitForPath(dir + "/servicemanager", 60000));
    std::string out = dir + "/calls.txt";
    // The arguments are the name to register and the file that receives one line for each call
    // reaching the implementation.
    procs.pids.push_back(spawn({kBin + "pavix_player_peer", "test.pavix.player", out}));
    sp<IBinder> b;
    // checkService returns at once when the name is unknown, so the loop does the waiting: up to
    // 1000 tries, 10 ms apart, about ten seconds.
    for (int i = 0; i < 1000 && b == nullptr; i++) {
        b = defaultServiceManager()->checkService(String16("test.pavix.player"));
        if (b == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(b, nullptr);
    sp<IPAVIXMediaPlayer> player = IPAVIXMediaPlayer::asInterface(b);
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(b->localBinder(), nullptr);  // a real proxy

    std::vector<std::string> expected;
    for (const Row& r : rows()) {
        // EXPECT rather than ASSERT, so one wrong code does not hide the results of those after
        // it.
        EXPECT_EQ(r.call(player.get()), r.result) << "code " << r.code;
        expected.push_back(r.line);
    }
    // Data at the buffer limits: 10240 audio bytes arrive, 10241 do not; the largest picture does.
    std::vector<unsigned char> audio(10241, 9);
    player->supplyAudioData(audio.data(), 10240, 1, 0);
    expected.push_back("supplyAudioData 1 0 " + blockSummary(audio.data(), 10240));
    // Has no line in expected: if these 10241 bytes did reach the implementation, the comparison
    // at the end would fail.
    player->supplyAudioData(audio.data(), 10241, 2, 0);
    std::vector<unsigned char> yuv(152064, 3);
    EXPECT_EQ(player->supplyYUVData(yuv.data(), 152064, 5), 0);
    expected.push_back("supplyYUVData 5 " + blockSummary(yuv.data(), 152064));
    // Names at the string limit: 1023 characters reach the implementation, 1024 are refused.
    std::string name1023(1023, 'n'), name1024(1024, 'n');
    EXPECT_EQ(player->setCorePlayerOption(name1023.c_str(), 1), expectedResult("setCorePlayerOption", {1}));
    expected.push_back("setCorePlayerOption 1 \"" + name1023 + "\"");
    // The -1 shows the refusal to the caller, and the absence of an expected line checks that the
    // implementation was not called.
    EXPECT_EQ(player->setCorePlayerOption(name1024.c_str(), 1), -1);
    EXPECT_EQ(player->storeReplayFile(name1024.c_str(), 1), -1);
    // Parameter sets beyond their buffers are refused whole.
    std::vector<unsigned char> sps(1025, 1);
    // The second set is within its limit, yet no line is expected for it either, since the call
    // carries both sets or neither.
    player->supplyVideoInfo(sps.data(), 1025, kPps, 2);
    // A listener travels and comes back as the same object.
    sp<PAVIXMediaPlayerClient> client = new PAVIXMediaPlayerClient;
    EXPECT_EQ(player->setListener(client), expectedResult("setListener", {1}));
    expected.push_back("setListener 1");
    sp<IPAVIXMediaPlayerClient> back = player->getListener();
    // Asking for the listener is itself a recorded call and needs its own line.
    expected.push_back("getListener");
    // A binder that returns to the process that owns it is turned back into the local object, so
    // comparing the pointers is enough to prove identity.
    EXPECT_EQ(IInterface::asBinder(back), IInterface::asBinder(client));
    EXPECT_EQ(player->stop(), expectedResult("stop", {}));  // after the one-way calls
    expected.push_back("stop");

    std::vector<std::string> got;
    // One-way calls return before the peer has handled them, so their lines may come late; the
    // loop allows them about five seconds. If lines are still missing, the comparison below
    // reports which.
    for (int i = 0; i < 500; i++) {
        got = readLines(out);
        if (got.size() >= expected.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A one-way call can be recorded after a later two-way call, so the order of lines is not
    // fixed. Sorting both lists compares content and number, duplicates included.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);

    // The service entry registers a service object of its own under the interface's name.
    EXPECT_EQ(PAVIXMediaPlayer_instantiate(), NO_ERROR);
    sp<IBinder> registered = defaultServiceManager()->checkService(String16("com.kiv.mtv.player.PAVIXMediaPlayer"));
    ASSERT_NE(registered, nullptr);
    // The object was registered by this very process, so the lookup gives the local binder and
    // asInterface leads to the implementation without a proxy.
    EXPECT_NE(registered->localBinder(), nullptr);
    sp<IPAVIXMediaPlayer> instance = IPAVIXMediaPlayer::asInterface(registered);
    // Two separate objects exist in the process, so a setting made on one does not show on the
    // other.
    EXPECT_NE(instance.get(), getPAVIXMediaPlayer().get());
    // Nothing has set the filter on this object, so 1 is its starting value. The 5 sent by the
    // table went to the peer's object.
    EXPECT_EQ(instance->isDiscontinuityFilterEnabled(), 1);
}

TEST(PlayerBinder, StubRefusesShortAndUnknownRequests) {
    sp<RecordingPlayer> impl = new RecordingPlayer(nullptr);
    Parcel req, reply;
    // Codes run from 1 to 64, so 0 and 65 test the values just outside both ends. transact on a
    // local object runs the stub directly, without a second process.
    EXPECT_EQ(impl->transact(0, req, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(impl->transact(65, req, &reply), UNKNOWN_TRANSACTION);
    // Declared lengths the parcel does not hold, and negative ones, reach nothing.
    Parcel shortBlock;
    // The layout is length, timestamp, flag and then the bytes. The length claims 100 while only
    // five bytes follow, eight with padding.
    shortBlock.writeInt32(100);
    shortBlock.writeInt32(1);
    shortBlock.writeInt32(0);
    shortBlock.write(kBlock, 5);
    // The stub answers NO_ERROR even for a request it refuses, so the status proves nothing here;
    // the check that lines() is empty does.
    EXPECT_EQ(impl->transact(IPAVIXMediaPlayer::SUPPLY_VIDEO_DATA, shortBlock, &reply), NO_ERROR);
    Parcel negative;
    negative.writeInt32(-5);
    negative.writeInt32(1);
    negative.writeInt32(0);
    EXPECT_EQ(impl->transact(IPAVIXMediaPlayer::SUPPLY_AUDIO_DATA, negative, &reply), NO_ERROR);
    // A parcel of its own for the reply, so that nothing left by the earlier calls can affect the
    // size check. Six ints are missing from the request, and an empty reply shows that no result
    // was written.
    Parcel noArgs, r2;
    EXPECT_EQ(impl->transact(IPAVIXMediaPlayer::SET_VIDEO_FORMAT, noArgs, &r2), NO_ERROR);
    EXPECT_EQ(r2.dataSize(), 0u);
    // Placed after all three malformed requests, so it covers each of them.
    EXPECT_TRUE(impl->lines().empty());
    // The same process may always call; other uids only when listed.
    EXPECT_TRUE(BnPAVIXMediaPlayer::isCallerAllowed(getuid()));
    // The variable may be set in the environment the test was started from, which could turn the
    // expected refusal into a pass.
    unsetenv("PAVIX_PLAYER_ALLOWED_UIDS");
    EXPECT_FALSE(BnPAVIXMediaPlayer::isCallerAllowed(getuid() + 1));
    // The wanted uid stands second, so the check has to read past the first comma to find it.
    std::string list = "5," + std::to_string(getuid() + 1);
    // The answer has to change within the running process, so the list cannot be read once and
    // kept.
    setenv("PAVIX_PLAYER_ALLOWED_UIDS", list.c_str(), 1);
    EXPECT_TRUE(BnPAVIXMediaPlayer::isCallerAllowed(getuid() + 1));
    // The environment is shared by the tests of this process; leaving the list set would change
    // the caller check for those that run later.
    unsetenv("PAVIX_PLAYER_ALLOWED_UIDS");
}

}  // namespace
