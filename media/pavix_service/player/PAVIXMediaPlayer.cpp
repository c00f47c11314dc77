/*
 * Fronts the core player, engine starter, system monitor, recorder and time shifter behind one
 * binder service. Media data enters through the supply methods, which stamp the monitor and drop
 * broken video, then hand it to the engine starter; the starter's event listener fans it out to
 * recorder, time shifter and core player. The constructor only creates modules, connect
 * initialises them and installs the listeners, start and stop run them, and disconnect undoes
 * connect. Recorder and time shifter stay null until recStart and enableBufferForReplay first need
 * them. Modules and core player report back through notifyClient, and a client's death triggers
 * stop and disconnect.
 */
#include "PAVIXMediaPlayer.h"

#include <binder/IServiceManager.h>
#include <string.h>

#include <mutex>

#include "DecoderController/PAVIX_PG_Decoder.h"
#include "PAVIXSystemMonitor.h"
#include "Porting/PAVIX_PG.h"
#include "Recorder/PAVIXRecorder.h"
#include "Recorder/PAVIX_Rec.h"
#include "TimeShifter/PAVIXTimeShifter.h"
#include "TimeShifter/PAVIX_TimeShifter.h"
#include "Trace/PAVIX_Trace.h"

// Two trace modules let the flow of media data have a log severity of its own, apart from the rest
// of the player. The ## before __VA_ARGS__ drops the comma when a message has no arguments.
#define MP_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_PLAYER, sev, fmt, ##__VA_ARGS__)
#define FLOW_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_MEDIA_DATA_FLOW, sev, fmt, ##__VA_ARGS__)

namespace android {

namespace {

// Lives as long as the process: module tasks may still run while static objects are destroyed.
sp<PAVIXMediaPlayer>& gSingleton = *new sp<PAVIXMediaPlayer>();
std::once_flag gSingletonOnce;
// Ticks of the last audio and video supply calls. They sit at file scope, so all player objects in
// the process share them; the flags tell a first call from a genuine tick of 0.
uint32_t gLastAudioTick = 0;
uint32_t gLastVideoTick = 0;
bool gAudioTickSet = false, gVideoTickSet = false;
// Holds a media timestamp of the audio stream, not a system tick; onAudioDataGiven uses it to
// space out the dummy video it sends in audio-only mode.
unsigned gLastDummyTimestamp = 0;

// Attempts of startCoreModule before it gives a module up.
const int kStartAttempts = 5;

// Given to the client code as a plain function, hence the way through the global. Gives null as
// long as there is no singleton or it has no listener.
sp<IPAVIXMediaPlayerClient> listenerOfSingleton() {
    sp<PAVIXMediaPlayer> mp = gSingleton;
    return mp != nullptr ? mp->getListener() : nullptr;
}

// Warns when more than 1000 ticks lie between two calls. The unsigned subtraction stays right when
// the counter wraps: last 0xFFFFFF00 and now 0x100 give 0x200, that is 512, so no warning. The set
// flag keeps the first call from being measured against the initial 0.
void gapWarning(uint32_t& last, bool& set) {
    uint32_t now = PAVIX_PG_GetTickCount();
    if (set && now - last > 1000) MP_TRACE(PAVIX_SEV_WARN, "It's been long time, %d ms", (int)(now - last));
    last = now;
    set = true;
}

// The core player stamps each frame it is supplied on the monitor's track of that kind.
void stampMonitorTrack(int isAudio, unsigned timestamp, const unsigned char* data, int length) {
    (void)length;
    // The hook carries no user pointer, so the monitor has to be found through g_sysmon, which the
    // constructor sets and the destructor may clear.
    PAVIXSystemMonitor* mon = g_sysmon.get();
    if (mon == nullptr) return;
    Track* t = isAudio ? mon->getAudioTrack() : mon->getVideoTrack();
    if (t != nullptr) t->supplied(timestamp, data);
}

}  // namespace

const char* PAVIXMediaPlayer::getVersionString() { return "DEVELOPMENT_VERSION"; }
const char* getVersionString() { return PAVIXMediaPlayer::getVersionString(); }

// Creates the singleton on first use; call_once makes competing first callers wait until both
// steps inside have finished.
sp<PAVIXMediaPlayer> PAVIXMediaPlayer::getPavixMediaPlayer() {
    std::call_once(gSingletonOnce, [] {
        gSingleton = new PAVIXMediaPlayer();
        // Registered after the assignment above, so the provider finds the finished object when it
        // is asked for the listener.
        PAVIX_SetClientListenerProvider(listenerOfSingleton);
    });
    return gSingleton;
}

sp<IPAVIXMediaPlayer> getPAVIXMediaPlayer() { return PAVIXMediaPlayer::getPavixMediaPlayer(); }

// Makes a player and registers it with the service manager under the name clients look up. The
// status of the registration is both logged and returned, so the caller has to check it.
status_t PAVIXMediaPlayer::instantiate() {
    MP_TRACE(PAVIX_SEV_INFO, "PAVIXMediaPlayer(version: %s) is instantiated", getVersionString());
    sp<PAVIXMediaPlayer> service = new PAVIXMediaPlayer();
    status_t err = defaultServiceManager()->addService(String16("com.kiv.mtv.player.PAVIXMediaPlayer"), service);
    if (err != NO_ERROR) MP_TRACE(PAVIX_SEV_IMPT, "PAVIXMediaPlayer registration failed: %d", err);
    return err;
}

// Creates modules without initialising them; that waits for connect. Recorder and time shifter are
// left null on purpose, as their first use creates them. The discontinuity filter is on from the
// start.
PAVIXMediaPlayer::PAVIXMediaPlayer()
    : mAudioOnly(0), mWaitingForIdr(0), mDiscontinuityFilter(1) {
    pthread_mutex_init(&mServiceLock, nullptr);
    // 0x8000 is also the last group that setLoadedModuleSeverity walks through; a group added here
    // needs an entry in that list to have its severities passed on.
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
    PAVIX_RecLoadDefaultTraceFilter();
    PAVIX_TimeShifter_LoadDefaultTraceFilter();
    MP_TRACE(PAVIX_SEV_INFO, "PAVIXMediaPlayer created.");
    mCorePlayer = new PAVIXPlayer();
    PAVIXPlayer_SetTrackStampHook(stampMonitorTrack);
    mSystemMonitor = new PAVIXSystemMonitor();
    // The newest player's monitor takes over the global one, so frame stamps from the hook go to
    // that monitor from here on.
    g_sysmon = mSystemMonitor;
    mEngineStarter = new PAVIXMediaEngineStarter();
}

PAVIXMediaPlayer::~PAVIXMediaPlayer() {
    MP_TRACE(PAVIX_SEV_INFO, "PAVIXMediaPlayer destroyed.");
    mListener.clear();
    mEngineStarter.clear();
    mRecorder.clear();
    mTimeShifter.clear();
    mCorePlayer.clear();
    // A player created later may have put its own monitor here; that one must survive the end of
    // this object.
    if (g_sysmon == mSystemMonitor) g_sysmon.clear();
    mSystemMonitor.clear();
    pthread_mutex_destroy(&mServiceLock);
}

// The modules hand back the pointer given to setNotifier as void*. It has to be passed there as a
// PAVIXMediaPlayer*, since casting back from a pointer to one of the base classes would give a
// wrong address.
void PAVIXMediaPlayer::moduleNotify(void* user, int msg, int ext1, int ext2) {
    static_cast<PAVIXMediaPlayer*>(user)->notifyClient(msg, ext1, ext2);
}

// Works on a copy of the listener, so mListenerLock is not held during the call out to the client
// and setListener is not blocked by a slow one. With no listener the message is dropped, not
// queued.
void PAVIXMediaPlayer::notifyClient(int msg, int ext1, int ext2) {
    sp<IPAVIXMediaPlayerClient> l = getListener();
    if (l != nullptr) l->notify(msg, ext1, ext2, nullptr);
}

// Tries init up to kStartAttempts times, with a reset after each failure, the last one included,
// so a module given up on has been reset too. Returns 0 on success, -1 after five failures and -2
// for a null module.
int PAVIXMediaPlayer::startCoreModule(PAVIXBaseState* module) {
    if (module == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "core module is null.");
        return -2;
    }
    for (int attempt = 0; attempt < kStartAttempts; attempt++) {
        int r = module->init();
        if (r == PAVIXBaseState::RESULT_DONE) {
            MP_TRACE(PAVIX_SEV_INFO, "start succeed.");
            return 0;
        }
        if (r == PAVIXBaseState::RESULT_FAILED)
            MP_TRACE(PAVIX_SEV_WARN, "core module open failed and try reset.");
        else
            MP_TRACE(PAVIX_SEV_WARN, "core module open failed because of WRONG STATE and try reset.");
        module->reset();
    }
    MP_TRACE(PAVIX_SEV_FATL, "core module %s could not be initialised", module->getModuleName());
    return -1;
}

// Initialises the modules, attaches fresh event listeners and then tells the client. It can follow
// a disconnect, which deinitialises the modules but keeps the objects.
void PAVIXMediaPlayer::connect() {
    pavix_memory_analyzer_init();
    MP_TRACE(PAVIX_SEV_INFO, "connect.");
    MP_TRACE(PAVIX_SEV_INFO, "start core player.");
    startCoreModule(mCorePlayer.get());
    if (mCorePlayer != nullptr) mCorePlayer->setPlayerEventListener(new CorePlayerEventListener(this));
    MP_TRACE(PAVIX_SEV_INFO, "start system monitor.");
    startCoreModule(mSystemMonitor.get());
    MP_TRACE(PAVIX_SEV_INFO, "start mp4 recorder.");
    // Before the first recStart there is no recorder, so the null warning is normal here; a
    // recorder kept from an earlier connection is initialised again. The same goes for the time
    // shifter below.
    startCoreModule(mRecorder.get());
    MP_TRACE(PAVIX_SEV_INFO, "start time shifter.");
    startCoreModule(mTimeShifter.get());
    MP_TRACE(PAVIX_SEV_INFO, "start core media engine starter.");
    startCoreModule(mEngineStarter.get());
    if (mEngineStarter != nullptr) mEngineStarter->setMediaStreamEventListener(new EngineStarterEventListener(this));
    notifyClient(PAVIX_MSG_CONNECTED);
    // Comes after the modules are initialised, so that the severities already chosen are handed on
    // to them.
    setLoadedModuleSeverity();
}

// Copies the severities held by the trace module to the third-party side, for groups, single
// modules and the global level. Each group owns the 256 ids from its base, for example 0x200 to
// 0x2FF.
void PAVIXMediaPlayer::setLoadedModuleSeverity() {
    static const int groups[] = {0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
    for (int g : groups) {
        int sev = getGroupLogSeverity(g);
        if (sev != -1) PAVIX_set3rdGroupLogSeverity(g, sev);
        for (int id = g; id < g + 0x100; id++) {
            int m = getModuleLogSeverity(id);
            // The first id without a severity ends the group, so module ids must be assigned from
            // the base upwards without gaps; an id behind a gap would be passed over.
            if (m == -1) break;
            setModuleLogSeverity(id, m);
        }
    }
    PAVIX_set3rdGlobalLogSeverity(getGlobalLogSeverity());
}

// Takes the modules down with the engine starter first, because it feeds recorder, time shifter
// and core player. Absent modules are logged and skipped, so it also works when nothing was ever
// recorded or buffered.
void PAVIXMediaPlayer::disconnect() {
    MP_TRACE(PAVIX_SEV_INFO, "disconnect.");
    if (mEngineStarter != nullptr) mEngineStarter->deinit(); else MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
    if (mRecorder != nullptr) mRecorder->deinit(); else MP_TRACE(PAVIX_SEV_WARN, "mp4 recorder is null.");
    if (mTimeShifter != nullptr) mTimeShifter->deinit(); else MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
    if (mCorePlayer != nullptr) mCorePlayer->deinit(); else MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
    if (mSystemMonitor != nullptr) mSystemMonitor->deinit(); else MP_TRACE(PAVIX_SEV_WARN, "system monitor is null.");
    // The event listeners hold the service; connect makes new ones.
    if (mCorePlayer != nullptr) mCorePlayer->setPlayerEventListener(nullptr);
    // Without this, service, engine starter and listener would keep each other alive, and the
    // reference count of the service could not reach zero.
    if (mEngineStarter != nullptr) mEngineStarter->setMediaStreamEventListener(nullptr);
    notifyClient(PAVIX_MSG_DISCONNECTED);
}

int PAVIXMediaPlayer::start() {
    // A new session begins with video on and without a pending wait for an IDR frame. Because of
    // this reset, setAudioOnly has to be called after start to take effect.
    mAudioOnly = 0;
    mWaitingForIdr = 0;
    MP_TRACE(PAVIX_SEV_INFO, "start.");
    int r = 0;
    if (mEngineStarter != nullptr) r = mEngineStarter->start(); else MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
    if (mCorePlayer != nullptr) r = mCorePlayer->start(); else MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
    // The recorder has no part in start or stop; recStart and recStop run it.
    if (mTimeShifter != nullptr) r = mTimeShifter->start(); else MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
    if (mSystemMonitor != nullptr) r = mSystemMonitor->start(); else MP_TRACE(PAVIX_SEV_WARN, "system monitor is null.");
    notifyClient(PAVIX_MSG_STARTED);
    return r;
}

int PAVIXMediaPlayer::stop() {
    MP_TRACE(PAVIX_SEV_INFO, "stop.");
    int r = 0;
    if (mEngineStarter != nullptr) r = mEngineStarter->stop(); else MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
    if (mCorePlayer != nullptr) r = mCorePlayer->stop(); else MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
    if (mTimeShifter != nullptr) r = mTimeShifter->stop(); else MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
    if (mSystemMonitor != nullptr) r = mSystemMonitor->stop(); else MP_TRACE(PAVIX_SEV_WARN, "system monitor is null.");
    notifyClient(PAVIX_MSG_STOPPED);
    return r;
}

// Replaces the client and moves the death notification along with it. Null removes the client. The
// lock covers unlinking, linking and storing, so mListener matches the binder that is being
// watched.
int PAVIXMediaPlayer::setListener(const sp<IPAVIXMediaPlayerClient>& client) {
    Mutex::Autolock l(mListenerLock);
    wp<IBinder::DeathRecipient> self(static_cast<IBinder::DeathRecipient*>(this));
    if (client != nullptr) {
        MP_TRACE(PAVIX_SEV_INFO, "set death notifier.");
        sp<IBinder> b = IInterface::asBinder(client);
        // The old client must be unlinked, or its later death would shut down the session of the
        // new one.
        if (mListener != nullptr && mListener != client) IInterface::asBinder(mListener)->unlinkToDeath(self, nullptr, 0);
        // Setting the same client again would otherwise add a second link and run binderDied twice
        // for one death. For a client that was not linked yet, this call merely fails and its
        // result is ignored.
        b->unlinkToDeath(self, nullptr, 0);
        b->linkToDeath(sp<IBinder::DeathRecipient>(static_cast<IBinder::DeathRecipient*>(this)), nullptr, 0);
        mListener = client;
        return 0;
    }
    if (mListener != nullptr) IInterface::asBinder(mListener)->unlinkToDeath(self, nullptr, 0);
    mListener.clear();
    MP_TRACE(PAVIX_SEV_WARN, "client is null");
    return 0;
}

// Returns a strong reference taken under the lock, so the listener stays alive for the caller even
// if setListener replaces it meanwhile.
sp<IPAVIXMediaPlayerClient> PAVIXMediaPlayer::getListener() {
    Mutex::Autolock l(mListenerLock);
    return mListener;
}

// Declares core, a strong reference that keeps the player alive for the rest of the method, and
// returns fallback from the calling method when there is none. It can stand only once in a scope,
// and code behind it may use core without a check.
#define CORE_OR(fallback)                                   \
    sp<PAVIXPlayer> core = mCorePlayer;                     \
    if (core == nullptr) {                                  \
        MP_TRACE(PAVIX_SEV_WARN, "core player is null.");   \
        return fallback;                                    \
    }

float PAVIXMediaPlayer::getBufferingState() {
    CORE_OR(0.0f);
    return core->getBufferingState();
}
int PAVIXMediaPlayer::getCurrentBufferUsage(int isAudio) {
    CORE_OR(0);
    int v = core->getCurrentBufferUsage(isAudio);
    MP_TRACE(PAVIX_SEV_NONE, "buffer usage(%d): %d", isAudio, v);
    return v;
}
int PAVIXMediaPlayer::getBufferSize(int isAudio) {
    CORE_OR(0);
    int v = core->getBufferSize(isAudio);
    MP_TRACE(PAVIX_SEV_NONE, "buffer size(%d): %d", isAudio, v);
    return v;
}
int PAVIXMediaPlayer::isLikelyOverflow() {
    CORE_OR(0);
    return core->isLikelyOverflow();
}
void PAVIXMediaPlayer::setVolume(float left, float right) {
    // The empty argument turns the exit in the macro into a plain return, as a void method needs.
    CORE_OR();
    core->setVolume(left, right);
}
float PAVIXMediaPlayer::getLVolume() {
    CORE_OR(0.0f);
    return core->getLVolume();
}
float PAVIXMediaPlayer::getRVolume() {
    CORE_OR(0.0f);
    return core->getRVolume();
}
void PAVIXMediaPlayer::setMultiLanguage(int type) {
    CORE_OR();
    core->setMultiLanguage(type);
}
void PAVIXMediaPlayer::setSoundEffect(int a, int b) {
    CORE_OR();
    core->setSoundEffect(a, b);
}
void PAVIXMediaPlayer::captureCurrentScreen(int arg) {
    CORE_OR();
    core->captureCurrentScreen(arg);
}
void PAVIXMediaPlayer::drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) {
    CORE_OR();
    core->drawFrameDirectly(data, length, timestamp);
}

// The flag is read for each frame by the engine starter's listener: video then no longer reaches
// the core player, which gets dummy frames in step with the audio instead. Recorder and time
// shifter still get the real video.
int PAVIXMediaPlayer::setAudioOnly(int on) {
    mAudioOnly = on;
    if (mEngineStarter != nullptr) mEngineStarter->forceVideoReady();
    return 0;
}

// In this group -1 means that there is no core player, which keeps that case apart from a real
// size or timestamp of 0.
int PAVIXMediaPlayer::getVideoWidth() { CORE_OR(-1); return core->getVideoWidth(); }
int PAVIXMediaPlayer::getVideoHeight() { CORE_OR(-1); return core->getVideoHeight(); }
int PAVIXMediaPlayer::getFirstRenderedAudioTS() { CORE_OR(-1); return core->getFirstRenderedAudioTS(); }
int PAVIXMediaPlayer::getLatestRenderedAudioTS() { CORE_OR(-1); return core->getLatestRenderedAudioTS(); }
int PAVIXMediaPlayer::getFirstAudioTS() { CORE_OR(-1); return (int)core->getFirstAudioTS(); }
int PAVIXMediaPlayer::getLatestAudioTS() { CORE_OR(-1); return (int)core->getLatestAudioTS(); }
int PAVIXMediaPlayer::getFirstRenderedVideoTS() { CORE_OR(-1); return core->getFirstRenderedVideoTS(); }
int PAVIXMediaPlayer::getLatestRenderedVideoTS() { CORE_OR(-1); return core->getLatestRenderedVideoTS(); }
int PAVIXMediaPlayer::getFirstVideoTS() { CORE_OR(-1); return (int)core->getFirstVideoTS(); }
int PAVIXMediaPlayer::getLatestVideoTS() { CORE_OR(-1); return (int)core->getLatestVideoTS(); }
int PAVIXMediaPlayer::setPlayerBufferingTime(int ms) { CORE_OR(-1); return core->setPlayerBufferingTime(ms); }
int PAVIXMediaPlayer::resetMediaBuffer() { CORE_OR(-1); return core->resetMediaBuffer(); }
int PAVIXMediaPlayer::pausePlayer() { CORE_OR(-1); return core->pausePlayer(); }
int PAVIXMediaPlayer::resumePlayer() { CORE_OR(-1); return core->resumePlayer(); }
int PAVIXMediaPlayer::setCorePlayerOption(const char* name, int value) {
    CORE_OR(-1);
    return core->setCorePlayerOption(name, value);
}
int PAVIXMediaPlayer::getCorePlayerOption(const char* name) { CORE_OR(-1); return core->getCorePlayerOption(name); }
int PAVIXMediaPlayer::setVideoLatency(int latency) { CORE_OR(-1); return core->setVideoLatency(latency); }
int PAVIXMediaPlayer::startTrickPlay() { CORE_OR(-1); return core->startTrickPlay(); }
int PAVIXMediaPlayer::stopTrickPlay() { CORE_OR(-1); return core->stopTrickPlay(); }
int PAVIXMediaPlayer::getMediaPlayerState() { return 0; }

int PAVIXMediaPlayer::setCurrentAudioTimestamp(long ts) {
    CORE_OR(0);
    core->setCurrentAudioTimestamp(ts);
    return 0;
}
int PAVIXMediaPlayer::setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int size) {
    CORE_OR(0);
    return core->setVideoFormat(width, height, stride, sliceHeight, pixelFormat, size);
}
int PAVIXMediaPlayer::supplyYUVData(unsigned char* data, int length, long timestamp) {
    CORE_OR(0);
    core->supplyYUVData(data, length, timestamp);
    return 0;
}
int PAVIXMediaPlayer::notifyDecoderOperationDone(int which) {
    CORE_OR(0);
    core->notifyDecoderOperationDone(which);
    return 0;
}
// The result 0 says only that the call was passed to the core player, not what came of it.
int PAVIXMediaPlayer::genericFunction(int function, int a, int b, int c) {
    MP_TRACE(PAVIX_SEV_INFO, "genericFunction::%d::[%d][%d][%d]", function, a, b, c);
    CORE_OR(-1);
    core->genericFunction(function, a, b, c);
    return 0;
}

// Creates the time shifter on first use, whatever the value of enable. As connect and start may
// already have run without it, it is initialised and started here on the spot.
int PAVIXMediaPlayer::enableBufferForReplay(int enable) {
    MP_TRACE(PAVIX_SEV_INFO, "enable replay buffer / %d", enable);
    if (mTimeShifter == nullptr) {
        sp<PAVIXTimeShifter> ts = new PAVIXTimeShifter();
        // Set before the module is initialised, so messages it sends while starting already reach
        // the client.
        ts->setNotifier(moduleNotify, this);
        mTimeShifter = ts;
        MP_TRACE(PAVIX_SEV_INFO, "start time sfhiter.");
        startCoreModule(ts.get());
        ts->start();
    }
    return mTimeShifter->enableBufferForReplay(enable);
}

int PAVIXMediaPlayer::setReplayBufferSize(int size) {
    MP_TRACE(PAVIX_SEV_INFO, "set buffer size / %d", size);
    sp<PAVIXTimeShifter> ts = mTimeShifter;
    if (ts == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
        return -1;
    }
    return ts->setReplayBufferSize(size);
}

// Needs the time shifter and the stream parameters of both audio and video, so it works only after
// both have been set up in the engine starter. Otherwise, or with a null path, it returns -1 and
// stores nothing.
int PAVIXMediaPlayer::storeReplayFile(const char* path, int duration) {
    MP_TRACE(PAVIX_SEV_INFO, "store replay file / %s / %d", path ? path : "", duration);
    sp<PAVIXTimeShifter> ts = mTimeShifter;
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    // The order matters: es must be known to be non-null before it is asked about its setup.
    if (ts == nullptr || es == nullptr || !es->isAudioSetup() || !es->isVideoSetup() || path == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
        return -1;
    }
    PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig a = es->getAudioConfig();
    PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig v = es->getVideoConfig();
    // The frame size comes from the core player and not from the video config; -1 stands for
    // unknown when there is no core player.
    int w = mCorePlayer != nullptr ? mCorePlayer->getVideoWidth() : -1;
    int h = mCorePlayer != nullptr ? mCorePlayer->getVideoHeight() : -1;
    return ts->storeReplayFile(path, duration, a.sampleRate, a.channels, v.sps, v.spsLength, v.pps, v.ppsLength, w, h);
}

// Creates the recorder on first use, then starts a recording with the stream parameters collected
// by the engine starter. Only format 0 is accepted. Each path returns 0, so the result does not
// tell whether a recording began.
int PAVIXMediaPlayer::recStart(const char* path, int maxSize, int format) {
    MP_TRACE(PAVIX_SEV_INFO, "rec start / %s / %d / %d", path ? path : "", maxSize, format);
    if (mRecorder == nullptr) {
        sp<PAVIXRecorder> r = new PAVIXRecorder();
        r->setNotifier(moduleNotify, this);
        mRecorder = r;
        MP_TRACE(PAVIX_SEV_INFO, "start mp4 recorder.");
        startCoreModule(r.get());
    }
    if (format != 0) {
        MP_TRACE(PAVIX_SEV_FATL, "PAVIXMediaPlayer::recStart / videoRECFormat( %d ) param Error", format);
        return 0;
    }
    sp<PAVIXRecorder> rec = mRecorder;
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (rec == nullptr || es == nullptr || path == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "mp4 recorder is null.");
        return 0;
    }
    // The module has to run before startRecording is called; a recorder still running from before
    // is not started twice.
    if (!rec->isRunning()) rec->start();
    if (es->isAudioSetup() && es->isVideoSetup()) {
        PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig a = es->getAudioConfig();
        PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig v = es->getVideoConfig();
        rec->startRecording(path, a.sampleRate, a.channels, v.sps, v.spsLength, v.pps, v.ppsLength);
    } else {
        // Without both audio and video parameters nothing can be recorded, so the module started
        // above is stopped again.
        rec->stop();
        MP_TRACE(PAVIX_SEV_FATL, "Not ready to start recording");
    }
    return 0;
}

// Closes the recording and then stops the module, in that order, because the file is finished by
// stopRecording. The frame size is handed over only here, as startRecording does not take it. A
// failure is logged, and 0 is returned either way.
int PAVIXMediaPlayer::recStop(int bSave) {
    MP_TRACE(PAVIX_SEV_INFO, "rec stop");
    sp<PAVIXRecorder> rec = mRecorder;
    if (rec == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "recorder is null.");
        return 0;
    }
    int w = mCorePlayer != nullptr ? mCorePlayer->getVideoWidth() : -1;
    int h = mCorePlayer != nullptr ? mCorePlayer->getVideoHeight() : -1;
    int r = rec->stopRecording(bSave, (unsigned)w, (unsigned)h);
    if (r == 0)
        MP_TRACE(PAVIX_SEV_INFO, "recorder is stopped.");
    else
        MP_TRACE(PAVIX_SEV_WARN, "stop recorder is failed.");
    rec->stop();
    return 0;
}

int PAVIXMediaPlayer::getRecordingResultSize() {
    sp<PAVIXRecorder> rec = mRecorder;
    if (rec == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "recorder is null.");
        return 0;
    }
    return rec->getResultFileSize();
}

int PAVIXMediaPlayer::getNeededStorageSizeToCompleteRecording() {
    sp<PAVIXRecorder> rec = mRecorder;
    if (rec == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "recorder is null.");
        return 0;
    }
    return rec->getNeededStorageSize();
}

// Returns 0 to pass a frame and -1 to drop it. After a break, frames that refer to lost ones
// cannot be decoded properly, so all are dropped until an IDR frame arrives. With the sequence P
// marked as discontinued, P, IDR, P, the results are -1, -1, 0, 0.
int PAVIXMediaPlayer::filterDiscontinuedFrame(int flag, const unsigned char* nal, int length) {
    // Expects a three-byte prefix with the NAL header at index 3; the low five bits are the H.264
    // type. 0x65 gives 5, an IDR slice, and 0x41 gives 1, an ordinary slice. Null or short data
    // gives -1, which matches no type.
    int type = (nal != nullptr && length > 3) ? (nal[3] & 0x1F) : -1;
    // An IDR frame marked as discontinued passes, since it needs no earlier frame. Anything else
    // that is marked starts the wait, even data too short to have a type.
    if (flag == 1 && type != 5) {
        mWaitingForIdr = 1;
        return -1;
    }
    if (length <= 3) return -1;
    if (type == 5) {
        mWaitingForIdr = 0;
        return 0;
    }
    return mWaitingForIdr == 0 ? 0 : -1;
}

// Stamps the frame on the monitor, filters it and passes it to the engine starter, whose listener
// distributes it.
void PAVIXMediaPlayer::supplyVideoData(const unsigned char* data, int length, unsigned timestamp, int discontinuity) {
    gapWarning(gLastVideoTick, gVideoTickSet);
    // From here on, length 0 stands for null data and for a negative length alike, so the checks
    // on length below also guard each read of data.
    if (data == nullptr || length < 0) length = 0;
    int type = length > 3 ? (data[3] & 0x1F) : -1;
    if (type == 5 && mCorePlayer != nullptr && mCorePlayer->getLastEvent() == 0)
        FLOW_TRACE(PAVIX_SEV_INFO, "Prepare start, I FRAME supplied  ts: %d", (int)timestamp);
    // The monitor is told before the filter decides, so frames that are dropped afterwards still
    // count as delivered to the service.
    sp<PAVIXSystemMonitor> mon = mSystemMonitor;
    if (mon != nullptr && mon->getVideoTrack() != nullptr) {
        mon->getVideoTrack()->startNewLab(timestamp);
        mon->getVideoTrack()->delivered(timestamp, data);
    }
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (es == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
        return;
    }
    if (discontinuity) MP_TRACE(PAVIX_SEV_FATL, "frame discontinued");
    // With the filter off, frames go on even when they are marked as discontinued, and the waiting
    // state is left as it is.
    if (isDiscontinuityFilterEnabled() == 1 && filterDiscontinuedFrame(discontinuity, data, length) == -1) {
        unsigned char b[4] = {0, 0, 0, 0};
        // The bound on length keeps the log from reading past the end of a frame shorter than four
        // bytes; missing bytes print as 0.
        for (int i = 0; i < 4 && i < length; i++) b[i] = data[i];
        FLOW_TRACE(PAVIX_SEV_WARN, "frame discontinued video data : %2x %2x %2x %2x length : %d timestamp %d ", b[0], b[1],
                   b[2], b[3], length, (int)timestamp);
        return;
    }
    es->supplyVideoData(data, length, timestamp);
}

// Takes the same way as video but without the discontinuity filter, so audio goes on while video
// waits for an IDR frame.
void PAVIXMediaPlayer::supplyAudioData(const unsigned char* data, int length, unsigned timestamp, int flag) {
    (void)flag;
    gapWarning(gLastAudioTick, gAudioTickSet);
    if (data == nullptr || length < 0) length = 0;
    if (mCorePlayer != nullptr && mCorePlayer->getLastEvent() == 0)
        FLOW_TRACE(PAVIX_SEV_INFO, "Prepare start, Audio frame supplied: %d", (int)timestamp);
    sp<PAVIXSystemMonitor> mon = mSystemMonitor;
    if (mon != nullptr && mon->getAudioTrack() != nullptr) {
        mon->getAudioTrack()->startNewLab(timestamp);
        mon->getAudioTrack()->delivered(timestamp, data);
    }
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (es == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
        return;
    }
    es->supplyAudioData(data, length, timestamp);
}

void PAVIXMediaPlayer::supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) {
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (es == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
        return;
    }
    es->supplyVideoInfo(sps, spsLen, pps, ppsLen);
}

void PAVIXMediaPlayer::supplyAudioInfo(int channels, int sampleRate) {
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (es == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
        return;
    }
    es->supplyAudioInfo(channels, sampleRate);
}

// Captions go straight to the engine starter, without gap check, monitor stamp or filter.
void PAVIXMediaPlayer::supplyCaptionData(const unsigned char* data, int length, unsigned timestamp, int flag) {
    (void)flag;
    sp<PAVIXMediaEngineStarter> es = mEngineStarter;
    if (es == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "engine starter is null.");
        return;
    }
    es->supplyCaptionData(data, length, timestamp);
}

// Reduces any non-zero value to 1, because supplyVideoData compares the setting with exactly 1.
int PAVIXMediaPlayer::setDiscontinuityFilter(int on) {
    mDiscontinuityFilter = on != 0 ? 1 : 0;
    return mDiscontinuityFilter;
}
int PAVIXMediaPlayer::isDiscontinuityFilterEnabled() { return mDiscontinuityFilter; }

int PAVIXMediaPlayer::sendMsgToService(int module, int msg, int value1, int value2, int value3) {
    MP_TRACE(PAVIX_SEV_NONE, "PAVIX media player get msg mod id: %d msg id: %d arg1: %d arg2: %d arg3: %d", module, msg,
             value1, value2, value3);
    // Module 0, the system monitor, is the one target known here; other numbers end in the warning
    // below and -1.
    if (module == 0) {
        sp<PAVIXSystemMonitor> mon = mSystemMonitor;
        if (mon == nullptr) {
            MP_TRACE(PAVIX_SEV_WARN, "system monitor is null.");
            return -1;
        }
        return mon->processSysMonMsg(msg, value1, value2, value3);
    }
    MP_TRACE(PAVIX_SEV_WARN, "no module.");
    return -1;
}

int PAVIXMediaPlayer::getModuleLogSeverity(int id) { return PAVIX_Trace_GetModSeverity(id); }
int PAVIXMediaPlayer::getGroupLogSeverity(int group) { return PAVIX_Trace_GetGrpSeverity(group); }
int PAVIXMediaPlayer::getGlobalLogSeverity() { return PAVIX_Trace_GetGlobalSeverity(); }
// Severities are kept in two places, the third-party side and the trace module, and the setters
// must write both. The getters read only the trace module, and setLoadedModuleSeverity copies from
// it.
int PAVIXMediaPlayer::setModuleLogSeverity(int id, int sev) {
    PAVIX_set3rdModuleLogSeverity(id, sev);
    MP_TRACE(PAVIX_SEV_INFO, "Log severity of PAVIX Service is organized with mod: %d sev: %d", id, sev);
    return PAVIX_Trace_SetModSeverity(id, (unsigned)sev);
}
int PAVIXMediaPlayer::setGroupLogSeverity(int group, int sev) {
    PAVIX_set3rdGroupLogSeverity(group, sev);
    MP_TRACE(PAVIX_SEV_INFO, "Log severity of PAVIX Service is organized with mod: %d sev: %d", group, sev);
    return PAVIX_Trace_SetGrpSeverity(group, (unsigned)sev);
}
int PAVIXMediaPlayer::setGlobalLogSeverity(int sev) {
    PAVIX_set3rdGlobalLogSeverity(sev);
    MP_TRACE(PAVIX_SEV_INFO, "Log severity of PAVIX Service is organized with sev: %d", sev);
    return PAVIX_Trace_SetGlobalSeverity((unsigned)sev);
}

// Cleans up for a client that died without stopping or disconnecting. Holding mServiceLock
// throughout makes a second death notice wait until this recovery has ended.
void PAVIXMediaPlayer::binderDied(const wp<IBinder>& who) {
    (void)who;
    pthread_mutex_lock(&mServiceLock);
    MP_TRACE(PAVIX_SEV_FATL, "============ Client Die ============");
    {
        // Cleared first, so that stop and disconnect send no messages to the dead client. The
        // scope must end before they run: both reach getListener, which takes mListenerLock too
        // and would deadlock.
        Mutex::Autolock l(mListenerLock);
        mListener.clear();
    }
    PAVIX_PG_Sleep(100);
    sp<PAVIXRecorder> rec = mRecorder;
    // Neither stop() nor disconnect() calls stop on the recorder, so a recording module left
    // running has to be stopped here.
    if (rec != nullptr && rec->isRunning()) rec->stop();
    stop();
    disconnect();
    MP_TRACE(PAVIX_SEV_FATL, "recovery process is done");
    pthread_mutex_unlock(&mServiceLock);
}

// ---- event listeners

PAVIXMediaPlayer::CorePlayerEventListener::~CorePlayerEventListener() {
    MP_TRACE(PAVIX_SEV_INFO, "Event Listener destroyed.");
}

// Besides telling the client, empties the replay buffer of the time shifter when the core player
// runs low.
void PAVIXMediaPlayer::CorePlayerEventListener::onLowBuffer() {
    mService->notifyClient(PAVIX_MSG_LOW_BUFFER);
    sp<PAVIXTimeShifter> ts = mService->mTimeShifter;
    if (ts != nullptr)
        ts->emptyBuffer();
    else
        MP_TRACE(PAVIX_SEV_WARN, "time shifter is null.");
}

void PAVIXMediaPlayer::CorePlayerEventListener::onBufferingStarted() {
    mService->notifyClient(PAVIX_MSG_BUFFERING_STARTED);
}

PAVIXMediaPlayer::EngineStarterEventListener::EngineStarterEventListener(const sp<PAVIXMediaPlayer>& service)
    : mService(service) {
    memset(mDummy, 0, sizeof mDummy);
}

PAVIXMediaPlayer::EngineStarterEventListener::~EngineStarterEventListener() {
    MP_TRACE(PAVIX_SEV_INFO, "Event Listener destroyed.");
}

// Starts playback proper: the engine starter supplies both stream configurations, and the core
// player gets them together in one call.
void PAVIXMediaPlayer::EngineStarterEventListener::onPrepareToStart(PAVIXMediaEngineStarter::_PAVIX_H264VideoConfig v,
                                                                    PAVIXMediaEngineStarter::_PAVIX_AACAudioConfig a) {
    sp<PAVIXPlayer> core = mService->mCorePlayer;
    if (core == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
        return;
    }
    core->startPlayer(a.sampleRate, a.channels, v.sps, v.spsLength, v.pps, v.ppsLength);
}

// Recorder and time shifter come before the audio-only check, so recordings and replay keep their
// video while the core player gets none.
void PAVIXMediaPlayer::EngineStarterEventListener::onVideoDataGiven(const unsigned char* data, int length,
                                                                    unsigned timestamp) {
    sp<PAVIXRecorder> rec = mService->mRecorder;
    if (rec != nullptr) rec->supplyVideoData(data, length, timestamp);
    sp<PAVIXTimeShifter> ts = mService->mTimeShifter;
    if (ts != nullptr) ts->supplyVideoData(data, length, timestamp);
    if (mService->mAudioOnly) return;
    sp<PAVIXPlayer> core = mService->mCorePlayer;
    if (core == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
        return;
    }
    core->supplyVideoData(data, length, timestamp);
}

void PAVIXMediaPlayer::EngineStarterEventListener::onAudioDataGiven(const unsigned char* data, int length,
                                                                    unsigned timestamp) {
    sp<PAVIXRecorder> rec = mService->mRecorder;
    if (rec != nullptr) rec->supplyAudioData(data, length, timestamp);
    sp<PAVIXTimeShifter> ts = mService->mTimeShifter;
    if (ts != nullptr) ts->supplyAudioData(data, length, timestamp);
    sp<PAVIXPlayer> core = mService->mCorePlayer;
    if (core == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
        return;
    }
    core->supplyAudioData(data, length, timestamp);
    // Sends dummy video once the audio is more than 2000 timestamp units past the last dummy.
    // After one at 5000, audio at 7000 sends none, as 2000 is not greater, but 7001 does. If
    // timestamps jump back, say to 4000, the unsigned difference becomes huge and dummies go out
    // at once, which also sets the new reference point.
    if (mService->mAudioOnly && (unsigned)(timestamp - gLastDummyTimestamp) > 2000) {
        // SPS, PPS and IDR headers keep the video path of the core player going without video.
        static const unsigned char kNal[3] = {0x67, 0x68, 0x65};
        for (unsigned char h : kNal) {
            memset(mDummy, 0, sizeof mDummy);
            // Three filler bytes take the place of the prefix, so the header lands at index 3, the
            // position where this class looks for it in real frames as well.
            mDummy[0] = mDummy[1] = mDummy[2] = 0xFF;
            mDummy[3] = h;
            core->supplyVideoData(mDummy, (int)sizeof mDummy, timestamp);
        }
        gLastDummyTimestamp = timestamp;
    }
}

// Captions go to the time shifter and the core player; the recorder gets none. Audio-only mode
// does not hold them back.
void PAVIXMediaPlayer::EngineStarterEventListener::onCaptionDataGiven(const unsigned char* data, int length,
                                                                      unsigned timestamp) {
    sp<PAVIXTimeShifter> ts = mService->mTimeShifter;
    if (ts != nullptr) ts->supplyCaptionData(data, length, timestamp);
    sp<PAVIXPlayer> core = mService->mCorePlayer;
    if (core == nullptr) {
        MP_TRACE(PAVIX_SEV_WARN, "core player is null.");
        return;
    }
    core->supplyCaptionData(data, length, timestamp);
}

}  // namespace android

// C linkage keeps the symbol name unmangled, so the service can be started from C code or looked
// up by name in the loaded library.
extern "C" android::status_t PAVIXMediaPlayer_instantiate() { return android::PAVIXMediaPlayer::instantiate(); }
