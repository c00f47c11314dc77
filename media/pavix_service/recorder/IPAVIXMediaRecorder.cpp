/*
 * Carries recorder calls across binder. The proxy writes the arguments into a parcel and sends a
 * code; the receiving side checks the caller, reads the same fields in the same order, copies the
 * blocks into its own fixed buffers and calls the virtual method that does the work. The int
 * result travels back in the reply, so a refusal by the service is an ordinary value, while a
 * failed transaction gives the proxy's own failure number. Any change to the fields must be made
 * on both sides together, as nothing in the parcel names them.
 */
#include "IPAVIXMediaRecorder.h"

#include <binder/IPCThreadState.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Porting/PAVIX_PG.h"

// The ## before __VA_ARGS__ removes the comma when a message has no arguments, as in the STOP
// trace.
#define BD_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_BINDER, sev, fmt, ##__VA_ARGS__)

namespace android {

// Generates the descriptor and asInterface, which returns the local object when the binder lives
// in this process and builds a proxy otherwise.
IMPLEMENT_META_INTERFACE(PAVIXMediaRecorder, "com.kiv.mtv.player.PAVIXMediaRecorder")

namespace {

// Measures one proxy call and reports it under the method's name.
struct ElapsedReport {
    // Works by scope: the constructor takes the time and the destructor reports it, on every
    // return path. Proxy methods declare it first, so it is destroyed last and its time covers
    // filling the parcel, the transaction and reading the reply. The label is kept as a pointer
    // and must outlive the object; string literals do.
    PAVIX_TimeValue start;
    const char* label;
    explicit ElapsedReport(const char* l) : label(l) { PAVIX_PG_GetCurrentTime(&start); }
    ~ElapsedReport() { PAVIX_PG_PrintElapseTime(PAVIX_PG_GetElapseTime(&start), label); }
};

// A block of `length` raw bytes, or null when the parcel holds fewer.
const void* readBlock(const Parcel& data, int32_t length) {
    // Lengths of zero or less are turned away first, since a negative one would become huge in the
    // size_t comparison below. The pointer returned lies inside the parcel, so it must be used or
    // copied before the parcel goes away.
    if (length <= 0) return nullptr;
    if ((size_t)length > data.dataAvail()) return nullptr;
    return data.readInplace((size_t)length);
}

}  // namespace

BpPAVIXMediaRecorder::BpPAVIXMediaRecorder(const sp<IBinder>& impl) : BpInterface<IPAVIXMediaRecorder>(impl) {}

// Shared end of the proxy methods: sends the filled parcel, waits for the answer and reads one
// int. A transaction error, including the permission error from onTransact, is traced under the
// given name and becomes the value passed as failure.
int BpPAVIXMediaRecorder::call(uint32_t code, const Parcel& data, const char* name, int failure) {
    Parcel reply;
    status_t st = remote()->transact(code, data, &reply, 0);
    if (st != NO_ERROR) {
        BD_TRACE(PAVIX_SEV_FATL, "proxy function \"%s\" of <PAVIXMediaRecorder> binder call failed: %d", name, st);
        return failure;
    }
    return reply.readInt32();
}

int BpPAVIXMediaRecorder::startRecording(const char* path, int sampleRate, int channels, const unsigned char* sps,
                                         int spsLen, const unsigned char* pps, int ppsLen) {
    ElapsedReport r("IPAVIXMediaRecorder::startRecording");
    Parcel data;
    // A null path is sent as an empty string, because the receiver expects a string in this place
    // before the numbers.
    data.writeCString(path ? path : "");
    data.writeInt32(sampleRate);
    data.writeInt32(channels);
    // A null pointer or a length below one is sent as length 0 with no block after it, so the
    // receiver can still find the next field. Parcel pads blocks to four bytes on both write and
    // read: an 11-byte set takes 12 bytes, and the length that follows still lines up.
    int sl = sps && spsLen > 0 ? spsLen : 0;
    data.writeInt32(sl);
    if (sl) data.write(sps, (size_t)sl);
    int pl = pps && ppsLen > 0 ? ppsLen : 0;
    data.writeInt32(pl);
    if (pl) data.write(pps, (size_t)pl);
    // A start that cannot be delivered gives -2, where the other methods give -10.
    return call(START_MP4, data, "startRecording", -2);
}

int BpPAVIXMediaRecorder::stopRecording(int bSave, unsigned width, unsigned height) {
    ElapsedReport r("IPAVIXMediaRecorder::stopRecording");
    Parcel data;
    data.writeInt32(bSave);
    // The sizes cross as signed ints and are cast back on the other side, which keeps all 32 bits.
    data.writeInt32((int32_t)width);
    data.writeInt32((int32_t)height);
    return call(STOP, data, "stopRecording", -10);
}

int BpPAVIXMediaRecorder::supplyAudioData(const unsigned char* d, int length, unsigned timestamp) {
    ElapsedReport r("IPAVIXMediaRecorder::supplyAudioData");
    Parcel data;
    // Missing data is still sent, as length 0, and the receiver answers it with 1. The length and
    // timestamp come before the block because the receiver needs the length to read it.
    int n = d && length > 0 ? length : 0;
    data.writeInt32(n);
    data.writeInt32((int32_t)timestamp);
    if (n) data.write(d, (size_t)n);
    return call(SUPPLY_AUDIO, data, "supplyAudioData", -10);
}

int BpPAVIXMediaRecorder::supplyVideoData(const unsigned char* d, int length, unsigned timestamp) {
    ElapsedReport r("IPAVIXMediaRecorder::supplyVideoData");
    Parcel data;
    int n = d && length > 0 ? length : 0;
    data.writeInt32(n);
    data.writeInt32((int32_t)timestamp);
    if (n) data.write(d, (size_t)n);
    return call(SUPPLY_VIDEO, data, "supplyVideoData", -10);
}

int BpPAVIXMediaRecorder::getResultFileSize() {
    ElapsedReport r("IPAVIXMediaRecorder::getResultFileSize");
    Parcel data;
    return call(GET_RESULT_SIZE, data, "getResultFileSize", -10);
}

int BpPAVIXMediaRecorder::getNeededStorageSize() {
    ElapsedReport r("IPAVIXMediaRecorder::getNeededStorageSize");
    Parcel data;
    return call(GET_NEED_SIZE, data, "getNeededStorageSize", -10);
}

int BpPAVIXMediaRecorder::getRecordingType() {
    ElapsedReport r("IPAVIXMediaRecorder::getRecordingType");
    Parcel data;
    return call(GET_RECORDING_TYPE, data, "getRecordingType", -10);
}

// Compares the caller with this process's uid first, then goes through the numbers in the
// environment variable, which is read anew on each call. With the variable unset, no other uid
// passes.
bool BnPAVIXMediaRecorder::isCallerAllowed(uid_t caller) {
    if (caller == getuid()) return true;
    const char* list = getenv("PAVIX_RECORDER_ALLOWED_UIDS");
    if (list == nullptr) return false;
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        // At a comma strtoul converts nothing and leaves end at p; stepping over one character
        // keeps the loop moving. For "1000,10052" it reads 1000, steps over the comma, then reads
        // 10052.
        if (end == p) {
            p++;
            continue;
        }
        if (v == (unsigned long)caller) return true;
        p = end;
    }
    return false;
}

status_t BnPAVIXMediaRecorder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // Other codes, such as binder's own queries, go to the base class before the caller check. The
    // test relies on START_MP4 and GET_RECORDING_TYPE being the lowest and highest codes; a code
    // added outside them would not reach the switch.
    if (code < START_MP4 || code > GET_RECORDING_TYPE) return BBinder::onTransact(code, data, reply, flags);
    uid_t caller = IPCThreadState::self()->getCallingUid();
    if (!isCallerAllowed(caller)) {
        BD_TRACE(PAVIX_SEV_FATL, "caller uid %u is not allowed to use <PAVIXMediaRecorder>", (unsigned)caller);
        return PERMISSION_DENIED;
    }
    // Held until the method called below returns, because that method reads straight from the
    // shared buffers. Transactions on one object therefore run one after another, the size queries
    // included.
    std::lock_guard<std::mutex> hold(mBufferLock);
    // Stays -1 when a start request is refused before startRecording is called; the reply is still
    // written with NO_ERROR.
    int result = -1;
    switch (code) {
        case START_MP4: {
            const char* path = data.readCString();
            size_t len = path ? strnlen(path, PATH_BUFFER_SIZE) : 0;
            // strnlen stops at the buffer size, so a result of 1024 means the terminator does not
            // fit. The longest path accepted is 1023 characters, and the copy below takes its
            // terminator along.
            if (path == nullptr || len >= PATH_BUFFER_SIZE) {
                BD_TRACE(PAVIX_SEV_FATL, "path is too long recording failed = %d", (int)len);
                break;
            }
            memcpy(mPath, path, len + 1);
            int32_t sampleRate = data.readInt32();
            int32_t channels = data.readInt32();
            int32_t spsLen = data.readInt32();
            if (spsLen < 0 || spsLen > SPS_BUFFER_SIZE) {
                BD_TRACE(PAVIX_SEV_FATL, "sps is too long recording failed = %d", spsLen);
                break;
            }
            // Length 0 is legal on the wire and copies nothing. The buffer then keeps the bytes of
            // an earlier call, so the length passed on is what tells the implementation how much
            // of it counts.
            const void* sps = spsLen ? readBlock(data, spsLen) : nullptr;
            if (spsLen && sps == nullptr) {
                BD_TRACE(PAVIX_SEV_FATL, "sps is shorter than its length recording failed = %d", spsLen);
                break;
            }
            if (spsLen) memcpy(mSps, sps, (size_t)spsLen);
            int32_t ppsLen = data.readInt32();
            if (ppsLen < 0 || ppsLen > PPS_BUFFER_SIZE) {
                BD_TRACE(PAVIX_SEV_FATL, "pps is too long recording failed = %d", ppsLen);
                break;
            }
            const void* pps = ppsLen ? readBlock(data, ppsLen) : nullptr;
            if (ppsLen && pps == nullptr) {
                BD_TRACE(PAVIX_SEV_FATL, "pps is shorter than its length recording failed = %d", ppsLen);
                break;
            }
            if (ppsLen) memcpy(mPps, pps, (size_t)ppsLen);
            BD_TRACE(PAVIX_SEV_INFO,
                     "Native OnTransact of <PAVIXMediaRecorder> invoked with START_MP4: path: %s, sr: %d, ch: %d sps len: %d pps len: %d",
                     mPath, sampleRate, channels, spsLen, ppsLen);
            result = startRecording(mPath, sampleRate, channels, mSps, spsLen, mPps, ppsLen);
            break;
        }
        case STOP: {
            BD_TRACE(PAVIX_SEV_INFO, "Native OnTransact of <PAVIXMediaRecorder> invoked with STOP ");
            int32_t bSave = data.readInt32();
            int32_t width = data.readInt32();
            int32_t height = data.readInt32();
            result = stopRecording(bSave, (unsigned)width, (unsigned)height);
            break;
        }
        case SUPPLY_AUDIO:
        case SUPPLY_VIDEO: {
            bool audio = code == SUPPLY_AUDIO;
            int32_t length = data.readInt32();
            uint32_t timestamp = data.readUint32();
            unsigned char* buffer = audio ? mAudio : mVideo;
            int32_t capacity = audio ? AUDIO_BUFFER_SIZE : VIDEO_BUFFER_SIZE;
            // The capacity is checked before the block is fetched, since the memcpy below relies
            // on it. An audio block of 10241 bytes is refused, though a video block of that length
            // would fit.
            const void* block = length > 0 && length <= capacity ? readBlock(data, length) : nullptr;
            if (block == nullptr) {
                BD_TRACE(PAVIX_SEV_WARN, "%s block refused, length %d (buffer %d bytes)", audio ? "audio" : "video",
                         length, capacity);
                result = 1;  // wrong parameter
                break;
            }
            memcpy(buffer, block, (size_t)length);
            result = audio ? supplyAudioData(buffer, length, timestamp) : supplyVideoData(buffer, length, timestamp);
            break;
        }
        case GET_RESULT_SIZE:
            BD_TRACE(PAVIX_SEV_INFO, "Native OnTransact of <PAVIXMediaRecorder> invoked with GET_RESULT_SIZE");
            result = getResultFileSize();
            break;
        case GET_NEED_SIZE:
            BD_TRACE(PAVIX_SEV_INFO, "Native OnTransact of <PAVIXMediaRecorder> invoked with GET_NEED_SIZE");
            result = getNeededStorageSize();
            break;
        case GET_RECORDING_TYPE:
            result = getRecordingType();
            break;
    }
    reply->writeInt32(result);
    return NO_ERROR;
}

}  // namespace android
