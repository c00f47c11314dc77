/*
 * Wraps the PAVIX core media player: it holds the settings, starts and stops the core, feeds it
 * audio, video and captions, and passes core events to a listener. The settings sit in two
 * structures: mInit is handed over in doInit, mOptions at each start, so options have to be set
 * before the step that uses them. start_core_player obtains mHandle, and the supply and query
 * methods check playing() before they use it. Core events enter through the static av_callback,
 * which knows no player object and so works on the globals shared by all instances.
 */
#include "CorePlayer/PAVIXPlayer.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "Porting/PAVIX_PG.h"

#define CP_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_CORE_PLAYER, sev, fmt, ##__VA_ARGS__)
#define FLOW_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_DATA_FLOW, sev, fmt, ##__VA_ARGS__)

using android::sp;

namespace {

// Tick of the latest buffering start, or 0 for none since the last open or start.
// getBufferingState relies on that 0.
std::atomic<uint32_t> gBufferingStartTick{0};
std::atomic<int> gLastStatus{0};
// Guards gListener, which is set by callers and read by av_callback, possibly on different
// threads.
std::mutex gListenerLock;
sp<PAVIXPlayer::PlayerEventListener> gListener;
// Counts audio packets over all player objects, just to space out the queue trace in
// supplyAudioData.
unsigned gAudioSupplies = 0;
std::atomic<PAVIX_TrackStampHook> gTrackStamp{nullptr};

void stampTrack(int isAudio, unsigned ts, const unsigned char* data, int length) {
    // The hook is loaded once into a local, so a concurrent change to null cannot slip in between
    // the test and the call.
    PAVIX_TrackStampHook hook = gTrackStamp.load();
    if (hook) hook(isAudio, ts, data, length);
}

struct OptionRange {
    unsigned low, high;
};
// Inclusive bounds, matched by position with availableOptions and with the switches in
// setCorePlayerOption and getCorePlayerOption. A new option needs an entry at the same index in
// all of them.
const OptionRange kRanges[] = {{1, 64},   {0, 3145727}, {0, 5242879}, {0, 10485760}, {0, 1048575}, {1, 4999},
                               {1, 4999}, {0, 1},       {1, 4999},    {0, 1},        {0, 1}};

}  // namespace

void PAVIXPlayer_SetTrackStampHook(PAVIX_TrackStampHook hook) { gTrackStamp.store(hook); }

// The position of a name is its option index. findOption compares by prefix and takes the first
// hit, so a name that begins with another listed name would have to stand before it.
const char* const PAVIXPlayer::availableOptions[] = {"sync interval",
                                                     "audio buffer size",
                                                     "video buffer size",
                                                     "render buffer size",
                                                     "subtitle buffer size",
                                                     "buffering time",
                                                     "render buffering time",
                                                     "fast video",
                                                     "audio latency",
                                                     "audio sync",
                                                     "video sync",
                                                     ""};

// Fills in the defaults that apply until setCorePlayerOption or setPlayerBufferingTime changes
// them. Nothing is started here; the core is first initialized in doInit.
PAVIXPlayer::PAVIXPlayer() {
    CP_TRACE(PAVIX_SEV_INFO, "consturcting core player object");
    memset(&mInit, 0, sizeof mInit);
    mInit.callback = av_callback;
    mInit.reorderedCallback = nullptr;
    mInit.renderCallback = renderTaskCallback;
    mInit.renderSetup = renderSetupCallback;
    mInit.renderStop = renderStopCallback;
    // Queue sizes are in bytes: 716800 is 700 KB for video, 153600 is 150 KB for audio, 102400 is
    // 100 KB for subtitles and 3456000 is 3375 KB for the render queue.
    mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO] = 716800;
    mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO] = 153600;
    mInit.mainQueues.sizes[PAVIX_AVQ_SUBTITLE] = 102400;
    mInit.mainQueues.sizes[PAVIX_AVQ_RENDER] = 3456000;
    mInit.syncInterval = 25;
    mInit.audioMode = 1;
    mInit.mainSyncMethod = 1;
    mInit.subSyncMethod = 3;
    mInit.decoderType = 2;
    // The core's own options are read first and then overridden one by one, so a field not named
    // below keeps the value the core supplied. Moving this call down would undo the overrides.
    PAVIX_AV_GetOptions(0, &mOptions);
    mOptions.initialBufferingTime = 1500;
    mOptions.reBufferingTime = 1500;
    mOptions.lateWindow = 50;
    mOptions.earlyWindow = 50;
    mOptions.videoOffset = 0;
    mOptions.fastVideoSlack = 300;
    mOptions.startCodeLength = 3;
    mOptions.videoDecoderFollowsBuffering = 0;
    mOptions.keepIFrameLock = 0;
    mOptions.passAllNalTypes = 1;
    mOptions.fastVideo = 0;
    mOptions.audioLatency = 1;
    mOptions.wrapAroundClear = 0;
    mOptions.lowBufferClear = 0;
    mOptions.audioSync = 1;
    mOptions.videoSync = 0;
    mOptions.renderBufferingTime = 500;
    memset(&mAudio, 0, sizeof mAudio);
    memset(&mVideo, 0, sizeof mVideo);
    memset(mSps, 0, sizeof mSps);
    memset(mPps, 0, sizeof mPps);
}

PAVIXPlayer::~PAVIXPlayer() {
    CP_TRACE(PAVIX_SEV_INFO, "destructing core player object");
    std::lock_guard<std::mutex> g(gListenerLock);
    // The global is cleared only if it still holds this player's listener. If another player has
    // registered a different one since, destroying this player leaves that one in place.
    if (gListener == mListener) gListener.clear();
}

int PAVIXPlayer::doInit() {
    mHandle = nullptr;
    initialize_core_player();
    return 1;
}

int PAVIXPlayer::initialize_core_player() {
    int r = PAVIX_AV_Initialize(&mInit);
    if (r != 0) {
        CP_TRACE(PAVIX_SEV_FATL, "initializing PAVIX core module failed");
        return r;
    }
    CP_TRACE(PAVIX_SEV_INFO, "initializing PAVIX core module is done successfully");
    // A render queue size of 0, which setCorePlayerOption accepts, turns the render task off; the
    // default size turns it on. This is reached only after the core initialized without error.
    PAVIXEnableRenderTask(mInit.mainQueues.sizes[PAVIX_AVQ_RENDER] != 0 ? 1 : 0);
    return 0;
}

// Forgets the parameter sets, the buffering start and the last event of an earlier session, so
// getLastEvent returns 0 until the core reports again.
int PAVIXPlayer::doOpen() {
    memset(mSps, 0, sizeof mSps);
    memset(mPps, 0, sizeof mPps);
    gBufferingStartTick = 0;
    gLastStatus = 0;
    return 1;
}

int PAVIXPlayer::doStart() {
    gBufferingStartTick = 0;
    return 1;
}

int PAVIXPlayer::doClose() {
    CP_TRACE(PAVIX_SEV_INFO, "do close");
    return 1;
}

int PAVIXPlayer::doStop() {
    // Traced before the reset below, as both timestamps are lost there. With a first timestamp of
    // 1000 and a latest of 5000 it reports 4000.
    CP_TRACE(PAVIX_SEV_INFO, "do stop, total supplied duration: %u(%u ~ %u)", mLatestAudioTS - mFirstAudioTS,
             mFirstAudioTS, mLatestAudioTS);
    mFirstAudioTS = mLatestAudioTS = 0;
    stop_core_player();
    return 1;
}

void PAVIXPlayer::stop_core_player() {
    if (mHandle) {
        PAVIX_AV_StopPlayer(1, &mHandle);
        // A null handle marks the core as stopped: a second stop only traces, and
        // setPlayerBufferingTime accepts changes again once the state is no longer RUNNING.
        mHandle = nullptr;
        CP_TRACE(PAVIX_SEV_INFO, "PAVIX core player stopped");
    } else {
        CP_TRACE(PAVIX_SEV_FATL, "try to PAVIX core player stop but handle is null");
    }
}

int PAVIXPlayer::doDeinit() {
    CP_TRACE(PAVIX_SEV_INFO, "do deinit");
    PAVIX_AV_Terminate();
    CP_TRACE(PAVIX_SEV_INFO, "complete do deinit");
    return 1;
}

int PAVIXPlayer::startPlayer(int sampleRate, int channels, const unsigned char* sps, int spsLength,
                             const unsigned char* pps, int ppsLength) {
    // Starting is allowed from OPENED and RUNNING; any other state returns -1 and leaves
    // timestamps and handle untouched.
    if (state != RUNNING && state != OPENED) {
        CP_TRACE(PAVIX_SEV_FATL, "tried to start core player but state is wrong");
        return -1;
    }
    CP_TRACE(PAVIX_SEV_INFO, "core player started");
    // Zero means that no packet has been seen yet, which is how the supply methods recognize the
    // first one. This has to happen before data flows.
    mFirstAudioTS = mLatestAudioTS = mFirstVideoTS = mLatestVideoTS = 0;
    start_core_player(sampleRate, channels, sps, spsLength, pps, ppsLength);
    return 0;
}

// Sends the options, copies the parameter sets into the object, fills the audio and video
// descriptions and then starts the core. The handle it stores is the one later used to push data
// and to stop.
int PAVIXPlayer::start_core_player(int sampleRate, int channels, const unsigned char* sps, int spsLength,
                                   const unsigned char* pps, int ppsLength) {
    CP_TRACE(PAVIX_SEV_INFO, "sync interval: %d / buffer size, audio: %dKB video: %dKB render: %dKB subtitle: %dKB",
             mInit.syncInterval, mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO] / 1024,
             mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO] / 1024, mInit.mainQueues.sizes[PAVIX_AVQ_RENDER] / 1024,
             mInit.mainQueues.sizes[PAVIX_AVQ_SUBTITLE] / 1024);
    CP_TRACE(PAVIX_SEV_INFO,
             "buffering time: %d/%d fast video: %d audio latency: %d video control setting(%d/%d/%d), audio self sync: %d video self sync: %d",
             mOptions.reBufferingTime, mOptions.renderBufferingTime, mOptions.fastVideo, mOptions.audioLatency,
             mOptions.videoDecoderFollowsBuffering, mOptions.wrapAroundClear, mOptions.lowBufferClear, mOptions.audioSync,
             mOptions.videoSync);
    // Sent at each start, so changes made to mOptions since the previous run take effect now. A
    // failure is only traced, and the start goes on.
    int r = PAVIX_AV_SetOptions(0, &mOptions);
    if (r == 0)
        CP_TRACE(PAVIX_SEV_INFO, "set player option is done successfully");
    else
        CP_TRACE(PAVIX_SEV_FATL, "set player option failed with %d", r);
    PAVIX_SwitchOnTrace(1);
    PAVIX_SwitchOnModuleTrace(4, 1);
    PAVIX_SwitchOnModuleTrace(3, 0);
    PAVIX_SwitchOnModuleTrace(10, 0);
    PAVIX_SwitchOnModuleTrace(5, 1);
    PAVIX_SwitchOnModuleTrace(7, 1);
    PAVIX_SwitchOnModuleTrace(6, 1);
    PAVIX_SwitchOnModuleTrace(2, 0);
    CP_TRACE(PAVIX_SEV_INFO, "core player start sr: %d ch: %d ", sampleRate, channels);
    // A null pointer or negative length becomes length 0. The traces and copies below test only
    // the length, so without this they could read through null.
    if (sps == nullptr || spsLength < 0) spsLength = 0;
    if (pps == nullptr || ppsLength < 0) ppsLength = 0;
    CP_TRACE(PAVIX_SEV_INFO, "sps %2x %2x %2x %2x length : %d", spsLength > 0 ? sps[0] : 0, spsLength > 1 ? sps[1] : 0,
             spsLength > 2 ? sps[2] : 0, spsLength > 3 ? sps[3] : 0, spsLength);
    CP_TRACE(PAVIX_SEV_INFO, "pps %2x %2x %2x %2x length : %d", ppsLength > 0 ? pps[0] : 0, ppsLength > 1 ? pps[1] : 0,
             ppsLength > 2 ? pps[2] : 0, ppsLength > 3 ? pps[3] : 0, ppsLength);
    // Cut to the size of the member array so that memcpy cannot write past it; the shortened
    // length is also what the core is told.
    if (spsLength > (int)sizeof mSps) {
        CP_TRACE(PAVIX_SEV_FATL, "sps is too big(%d)", spsLength);
        spsLength = sizeof mSps;
    }
    if (ppsLength > (int)sizeof mPps) {
        CP_TRACE(PAVIX_SEV_FATL, "pps is too big(%d)", ppsLength);
        ppsLength = sizeof mPps;
    }
    if (spsLength) memcpy(mSps, sps, (size_t)spsLength);
    if (ppsLength) memcpy(mPps, pps, (size_t)ppsLength);
    memset(&mAudio, 0, sizeof mAudio);
    mAudio.codec = 5;
    mAudio.sampleRate = sampleRate;
    mAudio.channels = channels;
    memset(&mVideo, 0, sizeof mVideo);
    mVideo.codec = 1;
    // The description points at the member copies, not at the caller's buffers, so the caller may
    // release its own after the call. The members must stay unchanged for as long as the core
    // reads them.
    mVideo.sps = mSps;
    mVideo.spsLength = spsLength;
    mVideo.pps = mPps;
    mVideo.ppsLength = ppsLength;
    mVideo.height = 100;
    mVideo.width = 200;
    CP_TRACE(PAVIX_SEV_INFO, "try to start core player");
    mHandle = PAVIX_AV_StartPlayer(1, &mAudio, &mVideo);
    PAVIX_TRACE(0x8002, PAVIX_SEV_INFO, "PAVIX core player started succesfully");
    return 0;
}

void PAVIXPlayer::supplyAudioData(const unsigned char* data, int length, unsigned timestamp) {
    // At least four bytes are required, since the trace below reads data[0] to data[3].
    if (length <= 3 || data == nullptr) {
        CP_TRACE(PAVIX_SEV_WARN, "data is too short length: %d", length);
        return;
    }
    // Every tenth packet traces the queue usage. This stands before the playing() check, so it
    // also reports while the player is idle; without a handle both usages show 0.
    if (++gAudioSupplies % 10 == 0) {
        uint32_t a = 0, v = 0;
        if (mHandle) PAVIX_AV_GetQueueUsage(1, &a, &v);
        FLOW_TRACE(PAVIX_SEV_INFO, "QUEUE INFO video Q size: %d audio Q size: %d video Q usage: %d audio Q usage: %d",
                   mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO], mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO], (int)v, (int)a);
    }
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return;
    }
    FLOW_TRACE(PAVIX_SEV_INFO, "[SUPPLY AUDIO DATA] [  PRE>>PAVIX  DEC] size: %d ts: %u ", length, timestamp);
    if (length != 4)
        FLOW_TRACE(PAVIX_SEV_NONE, "%2x %2x %2x %2x", data[0], data[1], data[2], data[3]);
    // A timestamp of 0 cannot be told from the unset mark. If packets come with 0 and then 23, the
    // first timestamp ends up as 23.
    if (mFirstAudioTS == 0) {
        mFirstAudioTS = timestamp;
        CP_TRACE(PAVIX_SEV_INFO, "first audio data is given with ts: %u", timestamp);
    }
    mLatestAudioTS = timestamp;
    // The hook sees the packet before the core does, and only packets that passed the checks
    // above.
    stampTrack(1, timestamp, data, length);
    // The last argument tells the streams apart: 0 here for audio, 1 in supplyVideoData and 2 in
    // supplyCaptionData.
    PAVIX_AV_PushMediaData(mHandle, 1, data, length, timestamp, 1, 0);
}

// Takes the same path as supplyAudioData, with its own pair of timestamps and without the periodic
// queue trace.
void PAVIXPlayer::supplyVideoData(const unsigned char* data, int length, unsigned timestamp) {
    if (length <= 3 || data == nullptr) {
        CP_TRACE(PAVIX_SEV_WARN, "data is too short length: %d", length);
        return;
    }
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return;
    }
    FLOW_TRACE(PAVIX_SEV_INFO, "[SUPPLY VIDEO DATA] [  PRE>>PAVIX  DEC] video data : %2x %2x length : %d timestamp %d ",
               length > 4 ? data[4] : 0, length > 5 ? data[5] : 0, length, (int)timestamp);
    // The dump reads six bytes, more than the four guaranteed by the length check, hence a test of
    // its own.
    if (length > 6)
        FLOW_TRACE(PAVIX_SEV_NONE, "%2x %2x %2x %2x %2x %2x", data[0], data[1], data[2], data[3], data[4], data[5]);
    if (mFirstVideoTS == 0) {
        mFirstVideoTS = timestamp;
        CP_TRACE(PAVIX_SEV_INFO, "first video data is given with ts: %u", timestamp);
    }
    mLatestVideoTS = timestamp;
    stampTrack(0, timestamp, data, length);
    PAVIX_AV_PushMediaData(mHandle, 1, data, length, timestamp, 1, 1);
}

// Returns the core's push result, or 0 when the player is not playing and the data is dropped.
// Captions leave no trace in the first and latest timestamps.
int PAVIXPlayer::supplyCaptionData(const unsigned char* data, int length, unsigned timestamp) {
    if (!playing()) return 0;
    return PAVIX_AV_PushMediaData(mHandle, 1, data, length, timestamp, 1, 2);
}

// Takes 1 for audio and 0 for video. The result is 0 for an empty queue, a wrong type and a player
// that is not playing alike, so a caller cannot tell these apart.
int PAVIXPlayer::getCurrentBufferUsage(int isAudio) {
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_NONE, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    if (isAudio != 0 && isAudio != 1) {
        CP_TRACE(PAVIX_SEV_WARN, "media type is wrong. should be 0 or 1 but %d", isAudio);
        return 0;
    }
    uint32_t a = 0, v = 0;
    // The core reports both queues in one call, and the one asked for is picked afterwards.
    PAVIX_AV_GetQueueUsage(1, &a, &v);
    return (int)(isAudio ? a : v);
}

int PAVIXPlayer::getBufferSize(int isAudio) {
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_NONE, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    if (isAudio != 0 && isAudio != 1) {
        CP_TRACE(PAVIX_SEV_WARN, "media type is wrong. should be 0 or 1 but %d", isAudio);
        return 0;
    }
    // This is the configured size from mInit, not a figure queried from the core.
    return isAudio ? mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO] : mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO];
}

// Compares the fuller of the two queues with a limit of 20 percent. With 153600 bytes for audio,
// 30720 bytes in use is exactly 20 and gives 0, while 32256 is 21 and gives 1.
int PAVIXPlayer::isLikelyOverflow() {
    int a = getCurrentBufferUsage(1), v = getCurrentBufferUsage(0);
    int as = getBufferSize(1), vs = getBufferSize(0);
    // When the player is not playing, getBufferSize returns 0; the test avoids a division by zero
    // and the result becomes 0.
    double pa = as > 0 ? (double)a * 100.0 / as : 0, pv = vs > 0 ? (double)v * 100.0 / vs : 0;
    // The cast drops the fraction, so 20.9 percent counts as 20 and does not yet report an
    // overflow.
    int worst = (int)(pa > pv ? pa : pv);
    return worst > 20 ? 1 : 0;
}

// Gives the time since buffering began as a share of reBufferingTime: 750 ticks against 1500 is
// 0.5. It is not capped, so 3000 ticks give 2.0, and it keeps growing until the next buffering
// start, doOpen or doStart.
float PAVIXPlayer::getBufferingState() {
    uint32_t start = gBufferingStartTick.load();
    if (start == 0) return 0.0f;
    // A value of 0 or less is replaced by 1 to keep the division defined.
    int rebuf = mOptions.reBufferingTime > 0 ? mOptions.reBufferingTime : 1;
    return (float)(PAVIX_PG_GetTickCount() - start) / (float)rebuf;
}

// Returns the time really set after clamping, or 0 if the player is running or holds a handle, in
// which case nothing changes. It sets the initial and the repeated buffering time together,
// whereas the option "buffering time" touches only the latter.
int PAVIXPlayer::setPlayerBufferingTime(int ms) {
    if (state == RUNNING || mHandle != nullptr) {
        CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    if (ms < mMinBufferingTime) ms = mMinBufferingTime;
    if (ms > mMaxBufferingTime) ms = mMaxBufferingTime;
    mOptions.initialBufferingTime = ms;
    mOptions.reBufferingTime = ms;
    return ms;
}

// Returns the core's error code. A result of 0 means either success or that the player was not
// playing and nothing was done; pausePlayer and resumePlayer follow the same rule.
int PAVIXPlayer::resetMediaBuffer() {
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    CP_TRACE(PAVIX_SEV_INFO, "pause player");
    int r = PAVIX_AV_MediaBufferReset(1);
    if (r) CP_TRACE(PAVIX_SEV_FATL, "PAVIX_AV_MediaBufferReset failed with %d", r);
    return r;
}

int PAVIXPlayer::pausePlayer() {
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_WARN, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    CP_TRACE(PAVIX_SEV_INFO, "pause player");
    int r = PAVIX_AV_SuspendPlayer(1);
    if (r) CP_TRACE(PAVIX_SEV_FATL, "PAVIX_AV_SuspendPlayer failed with %d", r);
    return r;
}

int PAVIXPlayer::resumePlayer() {
    if (!playing()) {
        CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),
                 (unsigned)(uintptr_t)mHandle);
        return 0;
    }
    CP_TRACE(PAVIX_SEV_INFO, "resume player");
    int r = PAVIX_AV_ResumePlayer(1);
    if (r) CP_TRACE(PAVIX_SEV_FATL, "PAVIX_AV_ResumePlayer failed with %d", r);
    return r;
}

// The four getters here report timestamps of data supplied to the core, and 0 if none was
// recorded. What was actually rendered comes from the methods further down.
unsigned PAVIXPlayer::getFirstAudioTS() {
    CP_TRACE(PAVIX_SEV_NONE, "First given audio ts info is requested: %u", mFirstAudioTS);
    return mFirstAudioTS;
}
unsigned PAVIXPlayer::getLatestAudioTS() {
    CP_TRACE(PAVIX_SEV_NONE, "Latest given audio ts info is requested: %u", mLatestAudioTS);
    return mLatestAudioTS;
}
unsigned PAVIXPlayer::getFirstVideoTS() {
    CP_TRACE(PAVIX_SEV_NONE, "First given video ts info is requested: %u", mFirstVideoTS);
    return mFirstVideoTS;
}
unsigned PAVIXPlayer::getLatestVideoTS() {
    CP_TRACE(PAVIX_SEV_NONE, "Latest given video ts info is requested: %u", mLatestVideoTS);
    return mLatestVideoTS;
}

// Forms the whole body of a method: it returns 0 from that method when not playing, and otherwise
// evaluates the expression and returns its result. The expression is not evaluated in the first
// case.
#define FORWARD_IF_PLAYING(expr)                                                                                \
    do {                                                                                                        \
        if (!playing()) {                                                                                       \
            CP_TRACE(PAVIX_SEV_INFO, "state(%s) or PAVIX handle(%x) is not valid", getStateName(state),        \
                     (unsigned)(uintptr_t)mHandle);                                                             \
            return 0;                                                                                           \
        }                                                                                                       \
        return (expr);                                                                                          \
    } while (0)

int PAVIXPlayer::getFirstRenderedAudioTS() { FORWARD_IF_PLAYING(PAVIXGetFirstRenderedAudioTS()); }
int PAVIXPlayer::getLatestRenderedAudioTS() { FORWARD_IF_PLAYING(PAVIXGetLatestRenderedAudioTS()); }
int PAVIXPlayer::getFirstRenderedVideoTS() { FORWARD_IF_PLAYING(PAVIXGetFirstRenderedVideoTS()); }
int PAVIXPlayer::getLatestRenderedVideoTS() { FORWARD_IF_PLAYING(PAVIXGetLatestRenderedVideoTS()); }
// The argument is ignored; the capture request takes no parameter.
int PAVIXPlayer::captureCurrentScreen(int) { FORWARD_IF_PLAYING(PAVIXRequestCapture()); }

void PAVIXPlayer::setVolume(float left, float right) {
    mLeftVolume = left;
    mRightVolume = right;
    // The members keep the exact values, but the core gets whole numbers with the fraction cut
    // off, so 7.9 is passed as 7.
    PAVIXSetVolume((int)left, (int)right);
}
// This and most of the forwarding methods below do not check playing(); the call goes through in
// whatever state the player is.
void PAVIXPlayer::setMultiLanguage(int type) { PAVIXSetMultiLanguage(type); }
void PAVIXPlayer::setSoundEffect(int earjack, int type) { PAVIXSetSoundEffect(earjack, type); }
int PAVIXPlayer::getVideoWidth() { return PAVIXGetVideoWidth(); }
int PAVIXPlayer::getVideoHeight() { return PAVIXGetVideoHeight(); }
int PAVIXPlayer::startTrickPlay() {
    CP_TRACE(PAVIX_SEV_INFO, "trick play started");
    return PAVIXStartTrickPlay();
}
int PAVIXPlayer::stopTrickPlay() {
    CP_TRACE(PAVIX_SEV_INFO, "trick play stopped");
    return PAVIXStopTrickPlay();
}
int PAVIXPlayer::drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) {
    // Each byte is tested against the length and for null data before it is read, so the trace
    // copes with a short or missing frame.
    CP_TRACE(PAVIX_SEV_INFO, "draw video frame directly invoked with data: %x %x %x %x length: %d ts: %d",
             data && length > 0 ? data[0] : 0, data && length > 1 ? data[1] : 0, data && length > 2 ? data[2] : 0,
             data && length > 3 ? data[3] : 0, length, (int)timestamp);
    return PAVIXDrawVideoFrame(data, length, (int)timestamp);
}
int PAVIXPlayer::setVideoLatency(int ms) { return PAVIXSetVideoLatency(ms); }
void PAVIXPlayer::genericFunction(int function, int a, int b, int c) { PAVIX_GenericFunction(function, a, b, c); }
void PAVIXPlayer::supplyYUVData(unsigned char* data, int length, long timestamp) {
    supplyYUVDirectly(data, length, (int)timestamp);
}
int PAVIXPlayer::setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int frameSize) {
    return PAVIX_PG_SetVideoFormat(width, height, stride, sliceHeight, pixelFormat, frameSize);
}
void PAVIXPlayer::setCurrentAudioTimestamp(long ms) { PAVIX_AV_SetAudioTimeStamp(1, (unsigned)ms); }
// Nonzero signals audio, zero signals video.
void PAVIXPlayer::notifyDecoderOperationDone(int which) {
    if (which)
        PAVIX_PG_GiveAudioSignal();
    else
        PAVIX_PG_GiveVideoSignal();
}
// Holds the latest status of any kind, including ones that av_callback does not pass to the
// listener.
int PAVIXPlayer::getLastEvent() { return gLastStatus.load(); }

// The member copy lets the destructor recognize its own listener; the global is the one
// av_callback uses. With several players, the last registration receives the events of all of
// them.
void PAVIXPlayer::setPlayerEventListener(const sp<PlayerEventListener>& listener) {
    mListener = listener;
    std::lock_guard<std::mutex> g(gListenerLock);
    gListener = listener;
    CP_TRACE(PAVIX_SEV_INFO, "listener is set successfully");
}

int PAVIXPlayer::findOption(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; availableOptions[i][0] != '\0'; i++) {
        size_t n = strlen(availableOptions[i]);
        // Only the length of the listed name is compared, so text after it is ignored: "audio
        // sync=1" finds "audio sync", while the shorter "audio" finds nothing.
        if (strncmp(name, availableOptions[i], n) == 0) {
            CP_TRACE(PAVIX_SEV_INFO, "option(%s) index is %d", name, i);
            return i;
        }
    }
    return -1;
}

// Returns 0 when the value was stored and -1 for an unknown name or a value out of range, with
// nothing changed. The value is only stored here; the core receives it at the next initialization
// or start, depending on the structure.
int PAVIXPlayer::setCorePlayerOption(const char* name, int value) {
    CP_TRACE(PAVIX_SEV_INFO, " %s is adjusted to %d", name ? name : "(null)", value);
    int i = findOption(name);
    if (i < 0) {
        CP_TRACE(PAVIX_SEV_FATL, "set core option failed, option(%s) is not found", name ? name : "(null)");
        return -1;
    }
    // As unsigned, a negative value becomes very large: -1 turns into 4294967295, above every
    // upper bound, so the two comparisons below also reject negatives.
    unsigned v = (unsigned)value;
    if (v < kRanges[i].low || v > kRanges[i].high) {
        CP_TRACE(PAVIX_SEV_FATL, "set core option failed, value(%d) for option(%s) is out of boundary", value, name);
        return -1;
    }
    switch (i) {
        case 0: mInit.syncInterval = value; break;
        case 1: mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO] = value; break;
        case 2: mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO] = value; break;
        case 3: mInit.mainQueues.sizes[PAVIX_AVQ_RENDER] = value; break;
        case 4: mInit.mainQueues.sizes[PAVIX_AVQ_SUBTITLE] = value; break;
        case 5: mOptions.reBufferingTime = value; break;
        case 6: mOptions.renderBufferingTime = value; break;
        // The narrowing casts here and in cases 9 and 10 lose nothing, because those ranges allow
        // only 0 and 1.
        case 7: mOptions.fastVideo = (uint8_t)value; break;
        case 8: mOptions.audioLatency = value; break;
        case 9: mOptions.audioSync = (uint8_t)value; break;
        case 10: mOptions.videoSync = (uint8_t)value; break;
    }
    return 0;
}

// Reads back the stored setting, which may not have reached the core yet. -1 means an unknown name
// and cannot be mistaken for a value accepted by setCorePlayerOption, as none of those is
// negative.
int PAVIXPlayer::getCorePlayerOption(const char* name) {
    int i = findOption(name);
    if (i < 0) {
        CP_TRACE(PAVIX_SEV_FATL, "get core option failed, option(%s) is not found", name ? name : "(null)");
        return -1;
    }
    switch (i) {
        case 0: return mInit.syncInterval;
        case 1: return mInit.mainQueues.sizes[PAVIX_AVQ_AUDIO];
        case 2: return mInit.mainQueues.sizes[PAVIX_AVQ_VIDEO];
        case 3: return mInit.mainQueues.sizes[PAVIX_AVQ_RENDER];
        case 4: return mInit.mainQueues.sizes[PAVIX_AVQ_SUBTITLE];
        case 5: return mOptions.reBufferingTime;
        case 6: return mOptions.renderBufferingTime;
        case 7: return mOptions.fastVideo;
        case 8: return mOptions.audioLatency;
        case 9: return mOptions.audioSync;
        // findOption returns at most 10 here, so the default covers index 10, "video sync".
        default: return mOptions.videoSync;
    }
}

void PAVIXPlayer::av_callback(int status, int playType, void* value, void* user) {
    gLastStatus = status;
    // The listener is copied under the lock and called after its release. The strong reference
    // keeps it alive if it is replaced meanwhile, and a listener that calls setPlayerEventListener
    // does not deadlock.
    sp<PlayerEventListener> l;
    {
        std::lock_guard<std::mutex> g(gListenerLock);
        l = gListener;
    }
    switch (status) {
        case PAVIX_AV_EVENT_FIRST_VIDEO_FRAME:
            CP_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_EVENT_FIRST_VIDEO_FRAME");
            if (l != nullptr) l->onVideoStarted();
            else CP_TRACE(PAVIX_SEV_WARN, "PAVIX_AV_EVENT_FIRST_VIDEO_FRAME event happens but no listener");
            break;
        case PAVIX_AV_EVENT_LOW_BUFFER:
            CP_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_EVENT_LOW_BUFFER");
            if (l != nullptr) l->onLowBuffer();
            else CP_TRACE(PAVIX_SEV_WARN, "PAVIX_AV_EVENT_LOW_BUFFER event happens but no listener");
            break;
        case PAVIX_AV_EVENT_BUFFERING_START:
            CP_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_EVENT_BUFFERING_START");
            if (l != nullptr) l->onBufferingStarted();
            else CP_TRACE(PAVIX_SEV_WARN, "PAVIX_AV_EVENT_BUFFERING_START event happens but no listener");
            // Setting the lowest bit keeps a tick of 0 from being stored as the mark for no
            // buffering. A tick of 1000 is stored as 1001, a shift of at most one.
            gBufferingStartTick = PAVIX_PG_GetTickCount() | 1u;
            break;
        case PAVIX_AV_EVENT_FIRST_AUDIO_FRAME:
            CP_TRACE(PAVIX_SEV_INFO, "PAVIX_AV_EVENT_FIRST_AUDIO_FRAME");
            if (l != nullptr) l->onAudioStarted();
            else CP_TRACE(PAVIX_SEV_WARN, "PAVIX_AV_EVENT_FIRST_AUDIO_FRAME event happens but no listener");
            break;
        default:
            break;
    }
    // Every status is reported, including those without a case above, and only after the listener
    // has returned.
    PAVIXReportPlayerState(status);
}
