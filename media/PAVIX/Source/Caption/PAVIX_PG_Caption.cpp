/*
 * Loads a caption transcoder from a shared library at setup, hands it each subtitle frame and
 * sends the resulting words to the media player client. A frame goes from
 * PAVIX_PG_SupplySubTitleData through decodeCaptionFrame into the library, which calls back into
 * tansyCb, then captionHandler, then the client's sendData. Setup returns 1 even if loading
 * failed; frames are then dropped, and only PAVIX_PG_CaptionTranscoderLoaded tells the difference.
 */
#include "PAVIX_PG_Caption.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "../../../pavix_service/client/IPAVIXMediaPlayerClient.h"
#include "Protocol/PAVIX_DecoderProtocol.h"
#include "Trace/PAVIX_Trace.h"

#define CAP_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_CAPTION_DISPLAY, sev, fmt, ##__VA_ARGS__)
#define OTHER_TRACE(sev, fmt, ...) PAVIX_TRACE(0x8013, sev, fmt, ##__VA_ARGS__)

namespace {
// Written only on the subtitle task.
void* gLibrary = nullptr;
PAVIX_TranscodeCaption _transcodeCaption = nullptr;
PAVIX_CaptionCallback captionReceivedCallback = nullptr;

const char* loaderError() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}
}  // namespace

extern "C" {

int openCaptionHandler(void* context, int reserved, PAVIX_CaptionCallback callback) {
    // Cleared first, so a failed load leaves decodeCaptionFrame dropping frames even while an
    // earlier library is still held.
    _transcodeCaption = nullptr;
    const char* name = getenv(PAVIX_CAPTION_LIBRARY_ENV);
    if (name == nullptr || *name == '\0') name = PAVIX_CAPTION_LIBRARY_DEFAULT;
    void* lib = dlopen(name, RTLD_NOW);
    if (lib == nullptr) {
        CAP_TRACE(PAVIX_SEV_WARN, "load dll library failed with %s", loaderError());
    } else {
        // A second setup keeps the newest handle; the loader counts the references.
        if (gLibrary) dlclose(gLibrary);
        gLibrary = lib;
        void* f = dlsym(lib, "transcodeCaption");
        if (f == nullptr) {
            CAP_TRACE(PAVIX_SEV_WARN, "load dll function(transcodeCaption) failed with %s", loaderError());
            // Second try under the mangled C++ name, for a library that exports the function
            // without C linkage.
            f = dlsym(lib, "_Z16transcodeCaptionPKhiPFvPiiiiE");
            if (f == nullptr)
                CAP_TRACE(PAVIX_SEV_WARN, "load dll function(_Z16transcodeCaptionPKhiPFvPiiiiE) failed with %s",
                          loaderError());
        }
        if (f) {
            _transcodeCaption = reinterpret_cast<PAVIX_TranscodeCaption>(f);
            CAP_TRACE(PAVIX_SEV_INFO, "load dll function success");
        }
    }
    captionReceivedCallback = callback;
    return 0;
}

int closeCaptionHandler(void* context) {
    // The pointer leads into the library's code, so it is dropped before the library may be
    // unloaded.
    _transcodeCaption = nullptr;
    if (gLibrary) dlclose(gLibrary);
    gLibrary = nullptr;
    return 0;
}

int decodeCaptionFrame(void* context, const uint8_t* data, int length, int timestamp) {
    // Captions arrive through tansyCb, not as a return value; the timestamp is not passed on.
    if (gLibrary && _transcodeCaption) _transcodeCaption(data, length, tansyCb);
    return 0;
}

void tansyCb(int* words, int count, int a, int b) {
    PAVIX_CaptionCallback cb = captionReceivedCallback;
    if (cb) cb(words, count, a, b);
}

void captionHandler(int* words, int count, int a, int b) {
    OTHER_TRACE(PAVIX_SEV_INFO, "invoking caption received callback");
    if (count < 0 || (count > 0 && words == nullptr)) return;
    android::sp<android::IPAVIXMediaPlayerClient> client = PAVIX_GetClientListener();
    // The size is in bytes, four for each word, so 2 words go out as 8. A count of 0 passes the
    // check above and still sends an empty block.
    if (client != nullptr) client->sendData(PAVIX_DATA_CAPTION, count * 4, words, a, (void*)(intptr_t)b);
}

int PAVIX_PG_SetupSubTitle(void* context, void* subscriber, void* config) {
    CAP_TRACE(PAVIX_SEV_INFO, "setup subtitle");
    openCaptionHandler(nullptr, 0, captionHandler);
    return 1;
}

int PAVIX_PG_SupplySubTitleData(void* subscriber, void* service, const PAVIX_SubtitleFrame* frame) {
    if (frame && frame->length > 0 && frame->data)
        decodeCaptionFrame(nullptr, frame->data, frame->length, frame->timestamp);
    else
        CAP_TRACE(PAVIX_SEV_WARN, "Frame is wrong");
    return 1;
}

void PAVIX_PG_StopSubTitle(void* subscriber, int stop) {
    CAP_TRACE(PAVIX_SEV_INFO, "stop subtitle");
    closeCaptionHandler(nullptr);
}

int PAVIX_PG_InitSubtitle(void) { return 1; }
int PAVIX_PG_DeInitSubtitle(void) { return 1; }
int PAVIX_PG_CaptionTranscoderLoaded(void) { return gLibrary && _transcodeCaption ? 1 : 0; }

}  // extern "C"
