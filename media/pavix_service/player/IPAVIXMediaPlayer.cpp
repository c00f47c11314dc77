/*
 * Carries the media player interface across Binder, with both ends here. A BpPAVIXMediaPlayer
 * method writes its arguments into a parcel through ProxyCall and transacts with its code;
 * BnPAVIXMediaPlayer::onTransact checks code and caller, and dispatch reads the arguments and
 * calls the implementing object. The two sides agree only by the order of their reads and writes,
 * so a change to one needs the matching change in the other. Strings and media data are copied
 * into receive buffers owned by the stub, and calls using them run one at a time.
 */
#include "IPAVIXMediaPlayer.h"

#include <binder/IPCThreadState.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Porting/PAVIX_PG.h"

#define BINDER_TRACE(sev, fmt, ...) PAVIX_TRACE(0x8010, sev, fmt, ##__VA_ARGS__)

namespace android {

IMPLEMENT_META_INTERFACE(PAVIXMediaPlayer, "com.kiv.mtv.player.PAVIXMediaPlayer")

namespace {

// dispatch indexes this table with the transaction code, so the entries must follow the order of
// the codes. The empty entry takes index 0, which puts CONNECT at 1 and GENERIC_FUNCTION at 64. A
// new code needs its entry at the same place, or later names in the trace shift.
const char* const kCodeNames[] = {
    "",
    "CONNECT",
    "DISCONNECT",
    "START",
    "STOP",
    "SET_LISTENER",
    "SET_LISTENER",  // code 6 prints the text of code 5
    "GET_BUFFERING_STATE",
    "GET_BUFFER_USAGE",
    "GET_BUFFER_SIZE",
    "IS_LIKELY_OVERFLOW",
    "SET_VOLUME",
    "GET_L_VOLUME",
    "GET_R_VOLUME",
    "SET_MULTI_LANG",
    "SET_SOUND_EFFECT",
    "CAPTURE_SCREEN",
    "SET_AUDIO_ONLY",
    "GET_VIDEO_WIDTH",
    "GET_VIDEO_HEIGHT",
    "GET_FIRST_RENDER_AUDIO_TS",
    "GET_LATEST_RENDER_AUDIO_TS",
    "GET_FIRST_AUDIO_TS",
    "GET_LATEST_AUDIO_TS",
    "GET_FIRST_VIDEO_TS",
    "GET_LATEST_VIDEO_TS",
    "GET_FIRST_RENDERED_VIDEO_TS",
    "GET_LATEST_RENDERED_VIDEO_TS",
    "SET_BUFFERING_TIME",
    "RESET_MEDIA_BUFFER",
    "PAUSE_PLAYER",
    "RESUME_PLAYER",
    "GET_MP_STATE",
    "SET_CORE_PLAYER_OPTION",
    "GET_CORE_PLAYER_OPTION",
    "SET_VIDEO_LATENCY",
    "STORE_REPLAY",
    "ENABLE_REPLAY_BUFFER",
    "SET_REPLAY_BUFFER_SIZE",
    "REC_START",
    "REC_STOP",
    "GET_REC_RESULT_SIZE",
    "GET_REC_NEEDED_STORAGE_SIZE",
    "SUPPLY_AUDIO_INFO",
    "SUPPLY_AUDIO_DATA",
    "SUPPLY_VIDEO_INFO",
    "SUPPLY_VIDEO_DATA",
    "SUPPLY_CAPTION_DATA",
    "SET_DISCONTINUITY_FILTER",
    "IS_DISCONTINUITY_FILTER_ENABLED",
    "START_TRICK_PLAY",
    "STOP_TRICK_PLAY",
    "DRAW_FRAME_DIRECTLY",
    "SEND_GENERAL_MSG",
    "GET_MOD_LOG_SEV",
    "SET_MOD_LOG_SEV",
    "GET_GRP_LOG_SEV",
    "SET_GRP_LOG_SEV",
    "GET_GLB_LOG_SEV",
    "SET_GLB_LOG_SEV",
    "SET_CURRENT_AUDIO_TS",
    "SET_VIDEO_FORMAT",
    "SUPPLY_YUV_DATA",
    "NOTIFY_DEC_OP_DONE",
    "GENERIC_FUNCTION",
};

// One proxy call: the request, the reply, the start time and the trace around the transaction.
class ProxyCall {
public:
    // Keeps the method pointer without copying the text, so the text must outlive the call; the
    // callers here pass string literals. The clock starts before the arguments are written, so the
    // elapsed time includes filling the parcel.
    ProxyCall(IBinder* remote, const char* method, int sev = PAVIX_SEV_INFO)
        : mRemote(remote), mMethod(method), mSev(sev) {
        PAVIX_PG_GetCurrentTime(&mStart);
        BINDER_TRACE(mSev, "proxy function \"%s\" of <IPAVIXMediaPlayer> invoked", mMethod);
    }
    // Arguments go in here before the transaction, in the order in which dispatch reads them.
    Parcel data;
    Parcel reply;

    // Waits for the stub to finish, as no one-way flag is set. The status is dropped: after a
    // failed transaction the reply is empty, and reading it gives 0 or a null binder.
    void transact(uint32_t code) { (void)mRemote->transact(code, data, &reply, 0); }

    // A one-way call refused because the peer's window is full is offered again for a while:
    // a recording request must not vanish for that.
    void transactOneWay(uint32_t code) {
        // The first offer is followed by up to 400 more, each after a Sleep(5), and the calling
        // thread is held meanwhile. Only FAILED_TRANSACTION is retried; another error, such as a
        // dead peer, ends the loop at once.
        status_t err = mRemote->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
        for (int i = 0; err == FAILED_TRANSACTION && i < 400; i++) {
            PAVIX_PG_Sleep(5);
            err = mRemote->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
        }
        // The failure ends here as a trace, because this method returns no status to its callers.
        if (err != NO_ERROR)
            BINDER_TRACE(PAVIX_SEV_WARN, "proxy function \"%s\" of <IPAVIXMediaPlayer> failed: %d", mMethod, err);
    }

    int finish() {
        int elapsed = PAVIX_PG_GetElapseTime(&mStart);
        BINDER_TRACE(mSev, "proxy function \"%s\" of <IPAVIXMediaPlayer> returned elapse time: %d", mMethod, elapsed);
        report(elapsed);
        return elapsed;
    }
    // Passes result through so that a proxy method can read the reply, trace and return in one
    // statement. The reply is read as the argument, before the elapsed time is taken.
    int finishInt(int result) {
        int elapsed = PAVIX_PG_GetElapseTime(&mStart);
        BINDER_TRACE(mSev, "proxy function \"%s\" of <IPAVIXMediaPlayer> returned %d elapse time: %d", mMethod, result,
                     elapsed);
        report(elapsed);
        return result;
    }

private:
    void report(int elapsed) {
        char label[96];
        snprintf(label, sizeof label, "IPAVIXMediaPlayer::%s", mMethod);
        PAVIX_PG_PrintElapseTime(elapsed, label);
    }
    IBinder* mRemote;
    const char* mMethod;
    int mSev;
    PAVIX_TimeValue mStart;
};

// The list is written in order and arrives in dispatch as a[0], a[1] and so on:
// sendMsgToService(0, 1, 35, 400, 0) becomes five int32 values with 35 in a[2]. The stub has to
// write one int32 back, which becomes the result.
int intCall(IBinder* remote, uint32_t code, const char* method, int sev, std::initializer_list<int32_t> args) {
    ProxyCall c(remote, method, sev);
    for (int32_t a : args) c.data.writeInt32(a);
    c.transact(code);
    return c.finishInt(c.reply.readInt32());
}

// Serves methods without a result. The call still blocks until the stub has run the method, but
// nothing is read from the reply, matching dispatch cases that write none.
void voidCall(IBinder* remote, uint32_t code, const char* method, int sev, std::initializer_list<int32_t> args) {
    ProxyCall c(remote, method, sev);
    for (int32_t a : args) c.data.writeInt32(a);
    c.transact(code);
    c.finish();
}

float floatCall(IBinder* remote, uint32_t code, const char* method) {
    ProxyCall c(remote, method, PAVIX_SEV_NONE);
    c.transact(code);
    float v = c.reply.readFloat();
    c.finish();
    return v;
}

// Gives the length that may be announced: a negative one, or one with null data, becomes 0, so the
// length field and the bytes behind it agree. A call with length 20 and null data sends 0 and no
// bytes.
int32_t len0(int length, const void* data) { return (length < 0 || data == nullptr) ? 0 : length; }

}  // namespace

BpPAVIXMediaPlayer::BpPAVIXMediaPlayer(const sp<IBinder>& impl) : BpInterface<IPAVIXMediaPlayer>(impl) {}

void BpPAVIXMediaPlayer::connect() { voidCall(remote(), CONNECT, "connect", PAVIX_SEV_INFO, {}); }
void BpPAVIXMediaPlayer::disconnect() { voidCall(remote(), DISCONNECT, "disconnect", PAVIX_SEV_INFO, {}); }
int BpPAVIXMediaPlayer::start() { return intCall(remote(), START, "start", PAVIX_SEV_INFO, {}); }
int BpPAVIXMediaPlayer::stop() { return intCall(remote(), STOP, "stop", PAVIX_SEV_INFO, {}); }

int BpPAVIXMediaPlayer::setListener(const sp<IPAVIXMediaPlayerClient>& client) {
    ProxyCall c(remote(), "setListener");
    // A null client travels as a null binder and reaches the service as a null listener, which
    // dispatch passes on without a check.
    c.data.writeStrongBinder(client != nullptr ? IInterface::asBinder(client) : nullptr);
    c.transact(SET_LISTENER);
    return c.finishInt(c.reply.readInt32());
}

sp<IPAVIXMediaPlayerClient> BpPAVIXMediaPlayer::getListener() {
    ProxyCall c(remote(), "getListener");
    c.transact(GET_LISTENER);
    // asInterface turns the binder into a usable interface; the result is null when the service
    // has no listener or the call failed.
    sp<IPAVIXMediaPlayerClient> l = IPAVIXMediaPlayerClient::asInterface(c.reply.readStrongBinder());
    c.finish();
    return l;
}

float BpPAVIXMediaPlayer::getBufferingState() { return floatCall(remote(), GET_BUFFERING_STATE, "getBufferingState"); }
int BpPAVIXMediaPlayer::getCurrentBufferUsage(int isAudio) {
    return intCall(remote(), GET_BUFFER_USAGE, "getCurrentBufferUsage", PAVIX_SEV_NONE, {isAudio});
}
int BpPAVIXMediaPlayer::getBufferSize(int isAudio) {
    return intCall(remote(), GET_BUFFER_SIZE, "getBufferSize", PAVIX_SEV_NONE, {isAudio});
}
int BpPAVIXMediaPlayer::isLikelyOverflow() {
    return intCall(remote(), IS_LIKELY_OVERFLOW, "isLikelyOverflow", PAVIX_SEV_NONE, {});
}

void BpPAVIXMediaPlayer::setVolume(float left, float right) {
    ProxyCall c(remote(), "setVolume");
    // Left goes first; dispatch reads the two floats in this order.
    c.data.writeFloat(left);
    c.data.writeFloat(right);
    c.transact(SET_VOLUME);
    c.finish();
}
float BpPAVIXMediaPlayer::getLVolume() { return floatCall(remote(), GET_L_VOLUME, "getLVolume"); }
float BpPAVIXMediaPlayer::getRVolume() { return floatCall(remote(), GET_R_VOLUME, "getRVolume"); }
void BpPAVIXMediaPlayer::setMultiLanguage(int type) {
    voidCall(remote(), SET_MULTI_LANG, "setMultiLanguage", PAVIX_SEV_INFO, {type});
}
void BpPAVIXMediaPlayer::setSoundEffect(int a, int b) {
    voidCall(remote(), SET_SOUND_EFFECT, "setSoundEffect", PAVIX_SEV_INFO, {a, b});
}
void BpPAVIXMediaPlayer::captureCurrentScreen(int arg) {
    ProxyCall c(remote(), "captureCurrentScreen");
    c.data.writeInt32(arg);
    // One-way: the method returns once the request is queued, so the capture may not have happened
    // yet.
    c.transactOneWay(CAPTURE_SCREEN);
    c.finish();
}
int BpPAVIXMediaPlayer::setAudioOnly(int on) {
    return intCall(remote(), SET_AUDIO_ONLY, "setAudioOnly", PAVIX_SEV_INFO, {on});
}

// Defines a getter without arguments; #method turns the method's name into the text for the trace.
// PAVIX_COMMAND below differs in tracing at INFO. A method added through either macro also needs
// its transaction code and a case in dispatch.
#define PAVIX_GETTER(method, code) \
    int BpPAVIXMediaPlayer::method() { return intCall(remote(), code, #method, PAVIX_SEV_NONE, {}); }
PAVIX_GETTER(getVideoWidth, GET_VIDEO_WIDTH)
PAVIX_GETTER(getVideoHeight, GET_VIDEO_HEIGHT)
PAVIX_GETTER(getFirstRenderedAudioTS, GET_FIRST_RENDER_AUDIO_TS)
PAVIX_GETTER(getLatestRenderedAudioTS, GET_LATEST_RENDER_AUDIO_TS)
PAVIX_GETTER(getFirstAudioTS, GET_FIRST_AUDIO_TS)
PAVIX_GETTER(getLatestAudioTS, GET_LATEST_AUDIO_TS)
PAVIX_GETTER(getFirstVideoTS, GET_FIRST_VIDEO_TS)
PAVIX_GETTER(getLatestVideoTS, GET_LATEST_VIDEO_TS)
PAVIX_GETTER(getFirstRenderedVideoTS, GET_FIRST_RENDERED_VIDEO_TS)
PAVIX_GETTER(getLatestRenderedVideoTS, GET_LATEST_RENDERED_VIDEO_TS)
PAVIX_GETTER(getMediaPlayerState, GET_MP_STATE)
PAVIX_GETTER(getRecordingResultSize, GET_REC_RESULT_SIZE)
PAVIX_GETTER(getNeededStorageSizeToCompleteRecording, GET_REC_NEEDED_STORAGE_SIZE)
PAVIX_GETTER(isDiscontinuityFilterEnabled, IS_DISCONTINUITY_FILTER_ENABLED)
PAVIX_GETTER(getGlobalLogSeverity, GET_GLB_LOG_SEV)
#undef PAVIX_GETTER

#define PAVIX_COMMAND(method, code)                                                  \
    int BpPAVIXMediaPlayer::method() { return intCall(remote(), code, #method, PAVIX_SEV_INFO, {}); }
PAVIX_COMMAND(resetMediaBuffer, RESET_MEDIA_BUFFER)
PAVIX_COMMAND(pausePlayer, PAUSE_PLAYER)
PAVIX_COMMAND(resumePlayer, RESUME_PLAYER)
PAVIX_COMMAND(startTrickPlay, START_TRICK_PLAY)
PAVIX_COMMAND(stopTrickPlay, STOP_TRICK_PLAY)
#undef PAVIX_COMMAND

int BpPAVIXMediaPlayer::setPlayerBufferingTime(int ms) {
    return intCall(remote(), SET_BUFFERING_TIME, "setPlayerBufferingTime", PAVIX_SEV_INFO, {ms});
}

int BpPAVIXMediaPlayer::setCorePlayerOption(const char* name, int value) {
    ProxyCall c(remote(), "setCorePlayerOption");
    // The integer is written ahead of the string, because dispatch reads the integers of the
    // string calls first. A null name is sent as an empty string.
    c.data.writeInt32(value);
    c.data.writeCString(name ? name : "");
    c.transact(SET_CORE_PLAYER_OPTION);
    return c.finishInt(c.reply.readInt32());
}
int BpPAVIXMediaPlayer::getCorePlayerOption(const char* name) {
    ProxyCall c(remote(), "getCorePlayerOption");
    c.data.writeCString(name ? name : "");
    c.transact(GET_CORE_PLAYER_OPTION);
    return c.finishInt(c.reply.readInt32());
}
int BpPAVIXMediaPlayer::setVideoLatency(int latency) {
    return intCall(remote(), SET_VIDEO_LATENCY, "setVideoLatency", PAVIX_SEV_INFO, {latency});
}
int BpPAVIXMediaPlayer::storeReplayFile(const char* path, int duration) {
    ProxyCall c(remote(), "storeReplayFile");
    // Duration first, then the path, the same layout as in setCorePlayerOption.
    c.data.writeInt32(duration);
    c.data.writeCString(path ? path : "");
    c.transact(STORE_REPLAY);
    return c.finishInt(c.reply.readInt32());
}
int BpPAVIXMediaPlayer::enableBufferForReplay(int enable) {
    return intCall(remote(), ENABLE_REPLAY_BUFFER, "enableBufferForReplay", PAVIX_SEV_INFO, {enable});
}
int BpPAVIXMediaPlayer::setReplayBufferSize(int size) {
    return intCall(remote(), SET_REPLAY_BUFFER_SIZE, "setReplayBufferSize", PAVIX_SEV_INFO, {size});
}
int BpPAVIXMediaPlayer::recStart(const char* path, int maxSize, int format) {
    ProxyCall c(remote(), "recStart");
    c.data.writeInt32(maxSize);
    c.data.writeInt32(format);
    c.data.writeCString(path ? path : "");
    // Sent one-way with retries, so the int that the stub computes does not come back. The 0
    // returned below says nothing about whether recording began.
    c.transactOneWay(REC_START);
    c.finish();
    return 0;
}
int BpPAVIXMediaPlayer::recStop(int bSave) {
    ProxyCall c(remote(), "recStop");
    c.data.writeInt32(bSave);
    // Binder delivers one-way calls on one object in the order they were sent, so a stop sent
    // after recStart from the same thread does not overtake it.
    c.transactOneWay(REC_STOP);
    c.finish();
    return 0;
}

void BpPAVIXMediaPlayer::drawFrameDirectly(const unsigned char* data, int length, unsigned timestamp) {
    ProxyCall c(remote(), "drawFrameDirectly", PAVIX_SEV_NONE);
    // The layout is length, timestamp, bytes, with no flag between them. hasFlag in dispatch is
    // false for this code, and an extra field here would be taken as the start of the frame.
    int32_t n = len0(length, data);
    c.data.writeInt32(n);
    c.data.writeInt32((int32_t)timestamp);
    if (n > 0) c.data.write(data, (size_t)n);
    c.transact(DRAW_FRAME_DIRECTLY);
    c.finish();
}
void BpPAVIXMediaPlayer::supplyAudioInfo(int channels, int sampleRate) {
    voidCall(remote(), SUPPLY_AUDIO_INFO, "supplyAudioInfo", PAVIX_SEV_NONE, {channels, sampleRate});
}

// Shared sender for audio, video and caption blocks: length, timestamp, flag, bytes. An empty
// block still sends its three header fields, so the stub's method is called with length 0. The
// bytes are copied into the parcel, and the caller may reuse its buffer on return.
static void supplyBlock(IBinder* remote, uint32_t code, const char* method, const unsigned char* data, int length,
                        unsigned timestamp, int flag) {
    ProxyCall c(remote, method, PAVIX_SEV_NONE);
    int32_t n = len0(length, data);
    c.data.writeInt32(n);
    c.data.writeInt32((int32_t)timestamp);
    c.data.writeInt32(flag);
    if (n > 0) c.data.write(data, (size_t)n);
    c.transact(code);
    c.finish();
}
void BpPAVIXMediaPlayer::supplyAudioData(const unsigned char* data, int length, unsigned timestamp, int flag) {
    supplyBlock(remote(), SUPPLY_AUDIO_DATA, "supplyAudioData", data, length, timestamp, flag);
}
void BpPAVIXMediaPlayer::supplyVideoData(const unsigned char* data, int length, unsigned timestamp, int discontinuity) {
    supplyBlock(remote(), SUPPLY_VIDEO_DATA, "supplyVideoData", data, length, timestamp, discontinuity);
}
void BpPAVIXMediaPlayer::supplyCaptionData(const unsigned char* data, int length, unsigned timestamp, int flag) {
    supplyBlock(remote(), SUPPLY_CAPTION_DATA, "supplyCaptionData", data, length, timestamp, flag);
}
void BpPAVIXMediaPlayer::supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps, int ppsLen) {
    ProxyCall c(remote(), "supplyVideoInfo", PAVIX_SEV_NONE);
    // Both lengths go ahead of both blocks, which lets the stub check them before it copies
    // anything. Either block may be empty.
    int32_t s = len0(spsLen, sps), p = len0(ppsLen, pps);
    c.data.writeInt32(s);
    c.data.writeInt32(p);
    if (s > 0) c.data.write(sps, (size_t)s);
    if (p > 0) c.data.write(pps, (size_t)p);
    c.transact(SUPPLY_VIDEO_INFO);
    c.finish();
}

int BpPAVIXMediaPlayer::setDiscontinuityFilter(int on) {
    return intCall(remote(), SET_DISCONTINUITY_FILTER, "setDiscontinuityFilter", PAVIX_SEV_INFO, {on});
}
int BpPAVIXMediaPlayer::sendMsgToService(int module, int msg, int value1, int value2, int value3) {
    return intCall(remote(), SEND_GENERAL_MSG, "sendMsgToService", PAVIX_SEV_NONE, {module, msg, value1, value2, value3});
}
int BpPAVIXMediaPlayer::getModuleLogSeverity(int id) {
    return intCall(remote(), GET_MOD_LOG_SEV, "getModuleLogSeverity", PAVIX_SEV_NONE, {id});
}
int BpPAVIXMediaPlayer::setModuleLogSeverity(int id, int sev) {
    return intCall(remote(), SET_MOD_LOG_SEV, "setModuleLogSeverity", PAVIX_SEV_INFO, {id, sev});
}
int BpPAVIXMediaPlayer::getGroupLogSeverity(int group) {
    return intCall(remote(), GET_GRP_LOG_SEV, "getGroupLogSeverity", PAVIX_SEV_NONE, {group});
}
int BpPAVIXMediaPlayer::setGroupLogSeverity(int group, int sev) {
    return intCall(remote(), SET_GRP_LOG_SEV, "setGroupLogSeverity", PAVIX_SEV_INFO, {group, sev});
}
int BpPAVIXMediaPlayer::setGlobalLogSeverity(int sev) {
    return intCall(remote(), SET_GLB_LOG_SEV, "setGlobalLogSeverity", PAVIX_SEV_INFO, {sev});
}
int BpPAVIXMediaPlayer::setCurrentAudioTimestamp(long ts) {
    // The timestamp is narrowed to 32 bits for the parcel, and dispatch widens it to long again.
    // The cast is required, since a braced list does not accept a narrowing conversion.
    return intCall(remote(), SET_CURRENT_AUDIO_TS, "setCurrentAudioTimestamp", PAVIX_SEV_NONE, {(int32_t)ts});
}
int BpPAVIXMediaPlayer::setVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int size) {
    // dispatch picks these up by position, a[0] for width to a[5] for size, so the order here is
    // part of the protocol.
    return intCall(remote(), SET_VIDEO_FORMAT, "setVideoFormat", PAVIX_SEV_INFO,
                   {width, height, stride, sliceHeight, pixelFormat, size});
}
int BpPAVIXMediaPlayer::supplyYUVData(unsigned char* data, int length, long timestamp) {
    ProxyCall c(remote(), "supplyYUVData", PAVIX_SEV_NONE);
    // Uses the layout of drawFrameDirectly, without a flag, but is received in mFrame instead of
    // mVideo.
    int32_t n = len0(length, data);
    c.data.writeInt32(n);
    c.data.writeInt32((int32_t)timestamp);
    if (n > 0) c.data.write(data, (size_t)n);
    c.transact(SUPPLY_YUV_DATA);
    return c.finishInt(c.reply.readInt32());
}
int BpPAVIXMediaPlayer::notifyDecoderOperationDone(int which) {
    return intCall(remote(), NOTIFY_DEC_OP_DONE, "notifyDecoderOperationDone", PAVIX_SEV_NONE, {which});
}
int BpPAVIXMediaPlayer::genericFunction(int function, int a, int b, int c) {
    return intCall(remote(), GENERIC_FUNCTION, "genericFunction", PAVIX_SEV_INFO, {function, a, b, c});
}

// ---- stub

BnPAVIXMediaPlayer::BnPAVIXMediaPlayer()
    : mStringSize(STRING_BUFFER_SIZE),
      mAudioSize(AUDIO_BUFFER_SIZE),
      mVideoSize(VIDEO_BUFFER_SIZE),
      mCaptionSize(CAPTION_BUFFER_SIZE),
      mSpsSize(SPS_BUFFER_SIZE),
      mPpsSize(PPS_BUFFER_SIZE),
      mFrameSize(DECODED_FRAME_BUFFER_SIZE),
      mString(nullptr),
      mAudio(nullptr),
      mVideo(nullptr),
      mCaption(nullptr),
      mSps(nullptr),
      mPps(nullptr),
      mFrame(nullptr) {
    BINDER_TRACE(PAVIX_SEV_INFO, "native constructor invoked");
    // Pairs the buffer pointers with their sizes so that one loop can allocate the seven. A buffer
    // added here has to be added to freeBuffers too.
    struct {
        void** slot;
        int size;
    } order[] = {{(void**)&mString, mStringSize}, {(void**)&mAudio, mAudioSize}, {(void**)&mVideo, mVideoSize},
                 {(void**)&mCaption, mCaptionSize}, {(void**)&mSps, mSpsSize}, {(void**)&mPps, mPpsSize},
                 {(void**)&mFrame, mFrameSize}};
    for (auto& b : order) {
        *b.slot = PAVIX_PG_Malloc((size_t)b.size);
        // One failure releases those already allocated, so the object holds either all seven
        // buffers or none. If mVideo fails, mString and mAudio are freed. The object stays alive
        // without buffers and still serves the codes that need none.
        if (*b.slot == nullptr) {
            BINDER_TRACE(PAVIX_SEV_FATL, "Memory allocation failed requested size is %d", b.size);
            freeBuffers();
            return;
        }
    }
}

// Clears the pointers as it frees them, so it can run twice: the destructor calls it again after a
// failed allocation in the constructor. It needs pointers that are null or allocated, which is why
// the constructor sets them to null before its loop.
void BnPAVIXMediaPlayer::freeBuffers() {
    void** all[] = {(void**)&mString, (void**)&mAudio, (void**)&mVideo, (void**)&mCaption,
                    (void**)&mSps,    (void**)&mPps,   (void**)&mFrame};
    for (void** p : all) {
        if (*p) PAVIX_PG_Free(*p);
        *p = nullptr;
    }
}

BnPAVIXMediaPlayer::~BnPAVIXMediaPlayer() {
    BINDER_TRACE(PAVIX_SEV_INFO, "native destructor invoked");
    freeBuffers();
}

// Accepts the service's own uid, then the decimal uids listed in PAVIX_PLAYER_ALLOWED_UIDS. With
// the list "1000, 1013" and caller 1013, the scan reads 1000, steps over the comma and then
// matches 1013. Without the variable, only the own uid passes.
bool BnPAVIXMediaPlayer::isCallerAllowed(uid_t caller) {
    if (caller == getuid()) return true;
    const char* list = getenv("PAVIX_PLAYER_ALLOWED_UIDS");
    if (list == nullptr) return false;
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        // No number starts here, so the scan moves one character on; without that step it would
        // stay on the same separator forever.
        if (end == p) {
            p++;
            continue;
        }
        if (v == (unsigned long)caller) return true;
        p = end;
    }
    return false;
}

status_t BnPAVIXMediaPlayer::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Codes outside the interface's range go to BBinder, which handles Binder's own requests,
    // before the uid is looked at. The range check also keeps code a valid index for kCodeNames in
    // dispatch.
    if (code < CONNECT || code > GENERIC_FUNCTION) return BBinder::onTransact(code, data, reply, flags);
    uid_t caller = IPCThreadState::self()->getCallingUid();
    if (!isCallerAllowed(caller)) {
        BINDER_TRACE(PAVIX_SEV_FATL, "caller uid %u is not allowed to use <IPAVIXMediaPlayer>", (unsigned)caller);
        return PERMISSION_DENIED;
    }
    // The ten codes listed copy their input into the stub's receive buffers. There is one set per
    // object, so these calls take turns. A new code that uses a buffer has to join the list.
    switch (code) {
        case SET_CORE_PLAYER_OPTION:
        case GET_CORE_PLAYER_OPTION:
        case STORE_REPLAY:
        case REC_START:
        case SUPPLY_AUDIO_DATA:
        case SUPPLY_VIDEO_INFO:
        case SUPPLY_VIDEO_DATA:
        case SUPPLY_CAPTION_DATA:
        case DRAW_FRAME_DIRECTLY:
        case SUPPLY_YUV_DATA: {
            // Held until the service method returns, because that method works on the buffer
            // itself. An implementation of these methods must therefore not wait for another call
            // from the list, which would be blocked here.
            std::lock_guard<std::mutex> hold(mDispatchLock);
            return dispatch(code, data, reply);
        }
        default:
            // No receive buffer involved: not serialised, so a call that waits for the client
            // (a decoder stop waits for its answer, code 63) cannot block that answer.
            return dispatch(code, data, reply);
    }
}

namespace {

// Reads the declared int32 arguments; false for a parcel shorter than that.
template <size_t N>
bool readInts(const Parcel& data, int32_t (&v)[N]) {
    // The form of readInt32 that takes a pointer reports a missing value; the form without one
    // would give 0 and hide it. N comes from the array, so its declared size decides how many
    // values are required.
    for (int32_t& x : v)
        if (data.readInt32(&x) != NO_ERROR) return false;
    return true;
}

}  // namespace

// Expects a code that onTransact has found in range and a caller it has accepted. The usual case
// reads its arguments first, then traces, calls the virtual method and writes the result to the
// reply.
status_t BnPAVIXMediaPlayer::dispatch(uint32_t code, const Parcel& data, Parcel* reply) {
    const char* name = kCodeNames[code];
#define INVOKED(sev) BINDER_TRACE(sev, "Native OnTransact of <IPAVIXMediaPlayer> invoked with %s", name)
// Leaves dispatch with NO_ERROR and an empty reply, so a proxy reading an int gets 0. The do/while
// wrapper lets it stand as a single statement after an if.
#define SHORT_PARCEL()                                                                                    \
    do {                                                                                                  \
        BINDER_TRACE(PAVIX_SEV_WARN, "OnTransact of <IPAVIXMediaPlayer> with %s dropped, short request", name); \
        return NO_ERROR;                                                                                  \
    } while (0)
// Declares the array a, so a case using it needs its own braces. It comes before INVOKED: a short
// request is traced as dropped, and the service method is not called.
#define ARGS(n)                                     \
    int32_t a[n];                                   \
    if (!readInts(data, a)) SHORT_PARCEL();

    switch (code) {
        // Nothing is written to the reply here, in line with voidCall, which reads nothing.
        case CONNECT:
            INVOKED(PAVIX_SEV_INFO);
            connect();
            return NO_ERROR;
        case DISCONNECT:
            INVOKED(PAVIX_SEV_INFO);
            disconnect();
            return NO_ERROR;
        case START:
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(start());
            return NO_ERROR;
        case STOP:
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(stop());
            return NO_ERROR;
        case SET_LISTENER: {
            INVOKED(PAVIX_SEV_INFO);
            // A binder from another process comes back as a proxy, a local one as the object
            // itself and a null one as null.
            sp<IPAVIXMediaPlayerClient> client = IPAVIXMediaPlayerClient::asInterface(data.readStrongBinder());
            reply->writeInt32(setListener(client));
            return NO_ERROR;
        }
        case GET_LISTENER: {
            INVOKED(PAVIX_SEV_INFO);
            sp<IPAVIXMediaPlayerClient> l = getListener();
            // The null check keeps asBinder from being asked about a missing listener; the proxy
            // then receives a null binder.
            reply->writeStrongBinder(l != nullptr ? IInterface::asBinder(l) : nullptr);
            return NO_ERROR;
        }
        case GET_BUFFERING_STATE:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeFloat(getBufferingState());
            return NO_ERROR;
        case GET_BUFFER_USAGE: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getCurrentBufferUsage(a[0]));
            return NO_ERROR;
        }
        case GET_BUFFER_SIZE: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            float size = (float)getBufferSize(a[0]);
            reply->writeInt32((int32_t)size);
            return NO_ERROR;
        }
        case IS_LIKELY_OVERFLOW:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(isLikelyOverflow());
            return NO_ERROR;
        case SET_VOLUME: {
            float l, r;
            // Both floats must be there before setVolume runs, so a short request cannot change
            // one channel alone.
            if (data.readFloat(&l) != NO_ERROR || data.readFloat(&r) != NO_ERROR) SHORT_PARCEL();
            INVOKED(PAVIX_SEV_INFO);
            setVolume(l, r);
            return NO_ERROR;
        }
        case GET_L_VOLUME:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeFloat(getLVolume());
            return NO_ERROR;
        case GET_R_VOLUME:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeFloat(getRVolume());
            return NO_ERROR;
        case SET_MULTI_LANG: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            setMultiLanguage(a[0]);
            return NO_ERROR;
        }
        case SET_SOUND_EFFECT: {
            ARGS(2);
            INVOKED(PAVIX_SEV_INFO);
            setSoundEffect(a[0], a[1]);
            return NO_ERROR;
        }
        case CAPTURE_SCREEN: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            // The proxy sends this one-way, so no reply value is written.
            captureCurrentScreen(a[0]);
            return NO_ERROR;
        }
        case SET_AUDIO_ONLY: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setAudioOnly(a[0]));
            return NO_ERROR;
        }
        case GET_VIDEO_WIDTH: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getVideoWidth()); return NO_ERROR;
        case GET_VIDEO_HEIGHT: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getVideoHeight()); return NO_ERROR;
        case GET_FIRST_RENDER_AUDIO_TS:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getFirstRenderedAudioTS());
            return NO_ERROR;
        case GET_LATEST_RENDER_AUDIO_TS:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getLatestRenderedAudioTS());
            return NO_ERROR;
        case GET_FIRST_AUDIO_TS: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getFirstAudioTS()); return NO_ERROR;
        case GET_LATEST_AUDIO_TS: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getLatestAudioTS()); return NO_ERROR;
        case GET_FIRST_VIDEO_TS: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getFirstVideoTS()); return NO_ERROR;
        case GET_LATEST_VIDEO_TS: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getLatestVideoTS()); return NO_ERROR;
        case GET_FIRST_RENDERED_VIDEO_TS:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getFirstRenderedVideoTS());
            return NO_ERROR;
        case GET_LATEST_RENDERED_VIDEO_TS:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getLatestRenderedVideoTS());
            return NO_ERROR;
        case SET_BUFFERING_TIME: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setPlayerBufferingTime(a[0]));
            return NO_ERROR;
        }
        case RESET_MEDIA_BUFFER: INVOKED(PAVIX_SEV_INFO); reply->writeInt32(resetMediaBuffer()); return NO_ERROR;
        case PAUSE_PLAYER: INVOKED(PAVIX_SEV_INFO); reply->writeInt32(pausePlayer()); return NO_ERROR;
        case RESUME_PLAYER: INVOKED(PAVIX_SEV_INFO); reply->writeInt32(resumePlayer()); return NO_ERROR;
        case GET_MP_STATE: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getMediaPlayerState()); return NO_ERROR;
        case SET_CORE_PLAYER_OPTION:
        case GET_CORE_PLAYER_OPTION:
        case STORE_REPLAY:
        case REC_START: {
            int32_t v[2] = {0, 0};
            // Counts the integers in front of the string: none for GET_CORE_PLAYER_OPTION, two for
            // REC_START (size limit and format), one for the other two (option value or replay
            // duration). v starts at zero, so an entry that is not read still has a value.
            int nInts = code == GET_CORE_PLAYER_OPTION ? 0 : code == REC_START ? 2 : 1;
            for (int i = 0; i < nInts; i++)
                if (data.readInt32(&v[i]) != NO_ERROR) SHORT_PARCEL();
            // Without buffers the request is answered with -1, unlike a short one, which leaves
            // the reply empty.
            if (!hasBuffers()) {
                BINDER_TRACE(PAVIX_SEV_FATL, "OnTransact of <IPAVIXMediaPlayer> with %s failed, no receive buffer", name);
                reply->writeInt32(-1);
                return NO_ERROR;
            }
            // Points into the parcel, and is null if no terminator is found within the data.
            const char* s = data.readCString();
            if (s == nullptr) SHORT_PARCEL();
            // The scan stops at mStringSize, and reaching it means there is no room for the
            // terminator. With a buffer of 8, seven characters would fit and eight would be
            // refused with -1 rather than cut.
            size_t len = strnlen(s, (size_t)mStringSize);
            if (len >= (size_t)mStringSize) {
                if (code == SET_CORE_PLAYER_OPTION)
                    BINDER_TRACE(PAVIX_SEV_FATL, "option is too long failed to set");
                else if (code == GET_CORE_PLAYER_OPTION)
                    BINDER_TRACE(PAVIX_SEV_FATL, "option is too long failed to get");
                else
                    BINDER_TRACE(PAVIX_SEV_FATL, "path is too long recording failed");
                reply->writeInt32(-1);
                return NO_ERROR;
            }
            // The extra byte is the terminator, and the check above guarantees room for it. The
            // service gets the stub's copy, which the next string call overwrites.
            memcpy(mString, s, len + 1);
            BINDER_TRACE(PAVIX_SEV_INFO, "Native OnTransact of <IPAVIXMediaPlayer> invoked with %s: %s", name, mString);
            int result;
            if (code == SET_CORE_PLAYER_OPTION)
                result = setCorePlayerOption(mString, v[0]);
            else if (code == GET_CORE_PLAYER_OPTION)
                result = getCorePlayerOption(mString);
            else if (code == STORE_REPLAY)
                result = storeReplayFile(mString, v[0]);
            else
                result = recStart(mString, v[0], v[1]);
            // For REC_START this value goes nowhere, as the proxy sends that request one-way; for
            // the other three it is the caller's result.
            reply->writeInt32(result);
            return NO_ERROR;
        }
        case SET_VIDEO_LATENCY: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setVideoLatency(a[0]));
            return NO_ERROR;
        }
        case ENABLE_REPLAY_BUFFER: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(enableBufferForReplay(a[0]));
            return NO_ERROR;
        }
        case SET_REPLAY_BUFFER_SIZE: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setReplayBufferSize(a[0]));
            return NO_ERROR;
        }
        case REC_STOP: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(recStop(a[0]));
            return NO_ERROR;
        }
        case GET_REC_RESULT_SIZE:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getRecordingResultSize());
            return NO_ERROR;
        case GET_REC_NEEDED_STORAGE_SIZE:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getNeededStorageSizeToCompleteRecording());
            return NO_ERROR;
        case SUPPLY_AUDIO_INFO: {
            ARGS(2);
            INVOKED(PAVIX_SEV_NONE);
            supplyAudioInfo(a[0], a[1]);
            return NO_ERROR;
        }
        case SUPPLY_AUDIO_DATA:
        case SUPPLY_VIDEO_DATA:
        case SUPPLY_CAPTION_DATA:
        case DRAW_FRAME_DIRECTLY:
        case SUPPLY_YUV_DATA: {
            // Audio, video and caption requests carry a flag after the timestamp; the other two go
            // straight to the bytes. Reading a flag for those would swallow the first four bytes
            // of the payload.
            bool hasFlag = code == SUPPLY_AUDIO_DATA || code == SUPPLY_VIDEO_DATA || code == SUPPLY_CAPTION_DATA;
            int32_t length, ts, flag = 0;
            if (data.readInt32(&length) != NO_ERROR || data.readInt32(&ts) != NO_ERROR ||
                (hasFlag && data.readInt32(&flag) != NO_ERROR))
                SHORT_PARCEL();
            // Chosen in step with size below, so a new code with its own buffer needs an entry in
            // both. SUPPLY_VIDEO_DATA and DRAW_FRAME_DIRECTLY share mVideo, which works because
            // both run under mDispatchLock.
            unsigned char* buf = code == SUPPLY_AUDIO_DATA     ? mAudio
                                 : code == SUPPLY_CAPTION_DATA ? mCaption
                                 : code == SUPPLY_YUV_DATA     ? mFrame
                                                               : mVideo;
            int size = code == SUPPLY_AUDIO_DATA     ? mAudioSize
                       : code == SUPPLY_CAPTION_DATA ? mCaptionSize
                       : code == SUPPLY_YUV_DATA     ? mFrameSize
                                                     : mVideoSize;
            // The length comes from the sender, so it is checked before a byte is copied. A block
            // exactly as long as the buffer is accepted. A refused one is traced and dropped, with
            // 0 shown as the buffer size if there is no buffer.
            if (buf == nullptr || length < 0 || length > size) {
                BINDER_TRACE(code == SUPPLY_YUV_DATA ? PAVIX_SEV_FATL : PAVIX_SEV_NONE,
                             "OnTransact of <IPAVIXMediaPlayer> with %s failed, too big data: buf size: %d, data size: %d",
                             name, buf ? size : 0, length);
                return NO_ERROR;
            }
            // A zero length skips the read but still reaches the service method. If the parcel
            // holds fewer bytes than announced, the request is dropped.
            if (length > 0 && data.read(buf, (size_t)length) != NO_ERROR) SHORT_PARCEL();
            BINDER_TRACE(PAVIX_SEV_NONE, "Native OnTransact of <IPAVIXMediaPlayer> invoked with %s length: %d ts: %d",
                         name, length, ts);
            // The proxies send the timestamp as int32, and the cast back to unsigned restores
            // values above 2147483647. The outer case labels leave just SUPPLY_YUV_DATA for
            // default.
            switch (code) {
                case SUPPLY_AUDIO_DATA: supplyAudioData(buf, length, (unsigned)ts, flag); break;
                case SUPPLY_VIDEO_DATA: supplyVideoData(buf, length, (unsigned)ts, flag); break;
                case SUPPLY_CAPTION_DATA: supplyCaptionData(buf, length, (unsigned)ts, flag); break;
                case DRAW_FRAME_DIRECTLY: drawFrameDirectly(buf, length, (unsigned)ts); break;
                default: supplyYUVData(buf, length, (long)ts); break;
            }
            return NO_ERROR;
        }
        case SUPPLY_VIDEO_INFO: {
            ARGS(2);
            int32_t spsLen = a[0], ppsLen = a[1];
            // Testing mSps covers mPps as well, because the constructor leaves all buffers or
            // none. Both lengths are checked, each against its own buffer, before the first copy.
            if (mSps == nullptr || spsLen < 0 || ppsLen < 0 || spsLen > mSpsSize || ppsLen > mPpsSize) {
                BINDER_TRACE(PAVIX_SEV_FATL,
                             "OnTransact of <IPAVIXMediaPlayer> with %s failed, too big data: sps: %d, pps: %d", name,
                             spsLen, ppsLen);
                return NO_ERROR;
            }
            // The blocks follow each other in the parcel, mSps first, so the reads must keep this
            // order. A zero length skips its read.
            if ((spsLen > 0 && data.read(mSps, (size_t)spsLen) != NO_ERROR) ||
                (ppsLen > 0 && data.read(mPps, (size_t)ppsLen) != NO_ERROR))
                SHORT_PARCEL();
            INVOKED(PAVIX_SEV_NONE);
            supplyVideoInfo(mSps, spsLen, mPps, ppsLen);
            return NO_ERROR;
        }
        case SET_DISCONTINUITY_FILTER: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setDiscontinuityFilter(a[0]));
            return NO_ERROR;
        }
        case IS_DISCONTINUITY_FILTER_ENABLED:
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(isDiscontinuityFilterEnabled());
            return NO_ERROR;
        case START_TRICK_PLAY: INVOKED(PAVIX_SEV_INFO); reply->writeInt32(startTrickPlay()); return NO_ERROR;
        case STOP_TRICK_PLAY: INVOKED(PAVIX_SEV_INFO); reply->writeInt32(stopTrickPlay()); return NO_ERROR;
        case SEND_GENERAL_MSG: {
            ARGS(5);
            INVOKED(PAVIX_SEV_NONE);
            // Module and message come first, then the three values. The answer is passed back
            // unchanged; the tests expect -1 for a module that does not exist.
            reply->writeInt32(sendMsgToService(a[0], a[1], a[2], a[3], a[4]));
            return NO_ERROR;
        }
        case GET_MOD_LOG_SEV: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getModuleLogSeverity(a[0]));
            return NO_ERROR;
        }
        case SET_MOD_LOG_SEV: {
            ARGS(2);
            INVOKED(PAVIX_SEV_INFO);
            // The id comes first and the severity second; SET_GRP_LOG_SEV below keeps the same
            // order with its group.
            reply->writeInt32(setModuleLogSeverity(a[0], a[1]));
            return NO_ERROR;
        }
        case GET_GRP_LOG_SEV: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(getGroupLogSeverity(a[0]));
            return NO_ERROR;
        }
        case SET_GRP_LOG_SEV: {
            ARGS(2);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setGroupLogSeverity(a[0], a[1]));
            return NO_ERROR;
        }
        case GET_GLB_LOG_SEV: INVOKED(PAVIX_SEV_NONE); reply->writeInt32(getGlobalLogSeverity()); return NO_ERROR;
        case SET_GLB_LOG_SEV: {
            ARGS(1);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setGlobalLogSeverity(a[0]));
            return NO_ERROR;
        }
        case SET_CURRENT_AUDIO_TS: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(setCurrentAudioTimestamp((long)a[0]));
            return NO_ERROR;
        }
        case SET_VIDEO_FORMAT: {
            ARGS(6);
            INVOKED(PAVIX_SEV_INFO);
            reply->writeInt32(setVideoFormat(a[0], a[1], a[2], a[3], a[4], a[5]));
            return NO_ERROR;
        }
        case NOTIFY_DEC_OP_DONE: {
            ARGS(1);
            INVOKED(PAVIX_SEV_NONE);
            reply->writeInt32(notifyDecoderOperationDone(a[0]));
            return NO_ERROR;
        }
        case GENERIC_FUNCTION: {
            ARGS(4);
            INVOKED(PAVIX_SEV_INFO);
            // a[0] selects the function, and a[1] to a[3] are handed on as its arguments.
            reply->writeInt32(genericFunction(a[0], a[1], a[2], a[3]));
            return NO_ERROR;
        }
        default:
            break;
    }
#undef ARGS
#undef SHORT_PARCEL
#undef INVOKED
    // Meant for a code in range that has no case above. dispatch is not given the transaction
    // flags, so it passes 0.
    return BBinder::onTransact(code, data, reply, 0);
}

}  // namespace android
