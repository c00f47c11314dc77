/*
 * Passes the engine's media data and status queries on to the player object, which one helper
 * binds at the first call. Lengths are tidied on the way: a null block goes on with length 0, and
 * a parameter set loses one trailing zero. When there is no player, data is dropped and queries
 * answer 0, which looks the same as a real 0.
 */
#include "PAVIXMediaPlayerServer.h"

#include "PAVIXMediaPlayer.h"

using android::IPAVIXMediaPlayer;
using android::sp;

namespace {

// Bound on first use; the initialisation of a function-local static is thread-safe, so a caller
// other than the engine thread cannot race the binding.
IPAVIXMediaPlayer* service() {
    // The sp is allocated and never deleted, so the raw pointer handed out stays valid even while
    // static objects are destroyed at exit. A null result is kept too; the player is not asked for
    // again.
    static sp<IPAVIXMediaPlayer>& mp = *new sp<IPAVIXMediaPlayer>(android::getPAVIXMediaPlayer());
    return mp.get();
}

// Drops one trailing zero byte of a parameter set (the engine's framing may leave it).
int trimmed(const unsigned char* set, int length) {
    if (set == nullptr || length <= 0) return 0;
    // An H.264 NAL unit does not end in a zero byte, so the cut loses nothing. 67 42 00 gives 2;
    // with two zeros at the end only one goes.
    return set[length - 1] == 0 ? length - 1 : length;
}

}  // namespace

void PAVIXMediaPlayerServer::supplyVideoInfo(const unsigned char* sps, int spsLen, const unsigned char* pps,
                                             int ppsLen) {
    IPAVIXMediaPlayer* s = service();
    if (s) s->supplyVideoInfo(sps, trimmed(sps, spsLen), pps, trimmed(pps, ppsLen));
}

void PAVIXMediaPlayerServer::supplyVideoData(const unsigned char* nal, int length, unsigned timestamp,
                                             int discontinuity) {
    IPAVIXMediaPlayer* s = service();
    if (s) s->supplyVideoData(nal, nal ? length : 0, timestamp, discontinuity);
}

void PAVIXMediaPlayerServer::supplyAudioInfo(int channels, int sampleRate) {
    IPAVIXMediaPlayer* s = service();
    if (s) s->supplyAudioInfo(channels, sampleRate);
}

void PAVIXMediaPlayerServer::supplyAudioData(const unsigned char* frame, int length, unsigned timestamp, int flag) {
    IPAVIXMediaPlayer* s = service();
    if (s) s->supplyAudioData(frame, frame ? length : 0, timestamp, flag);
}

void PAVIXMediaPlayerServer::supplyCaptionData(const unsigned char* blob, int length, unsigned timestamp, int flag) {
    IPAVIXMediaPlayer* s = service();
    if (s) s->supplyCaptionData(blob, blob ? length : 0, timestamp, flag);
}

int PAVIXMediaPlayerServer::isLikelyOverflow() {
    IPAVIXMediaPlayer* s = service();
    return s ? s->isLikelyOverflow() : 0;
}

int PAVIXMediaPlayerServer::getLatestRenderedAudioTS() {
    IPAVIXMediaPlayer* s = service();
    return s ? s->getLatestRenderedAudioTS() : 0;
}

int PAVIXMediaPlayerServer::getCurrentBufferUsage(int isAudio) {
    IPAVIXMediaPlayer* s = service();
    return s ? s->getCurrentBufferUsage(isAudio) : 0;
}
