/*
 * Answers numbered diagnostic messages about the player. processSysMonMsg sends message 0 to the
 * queries and message 1 to the commands; both first fetch the player service and give -1 without
 * it. A query is then answered by the player, by the analyzer of one stream, or by memory
 * accounting functions that are either linked in or resolved from a library at run time.
 * loadMOLQSymbols has to open that library before the memory items report anything but 0. The
 * monitor owns its tracks and analyzers, which may be null, and frees them on close or
 * destruction.
 */
#include "PAVIXSystemMonitor.h"

#include <dlfcn.h>
#include <math.h>
#include <string.h>

#include "IPAVIXMediaPlayer.h"
#include "DecoderController/PAVIX_PG_Decoder.h"
#include "Porting/PAVIX_PG.h"

// The ## before __VA_ARGS__ drops the comma when a message has no arguments, as in the plain state
// traces below.
#define SM_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYSTEM_MONITOR, sev, fmt, ##__VA_ARGS__)

namespace android {
sp<IPAVIXMediaPlayer> getPAVIXMediaPlayer();
const char* getVersionString();
}  // namespace android

// Null until a monitor is assigned; the strong reference then keeps that monitor alive.
android::sp<PAVIXSystemMonitor> g_sysmon;

// Everything starts as null, which the rest of the class reads as "not present": queries answer 0,
// and the deletes and the unload do nothing.
PAVIXSystemMonitor::PAVIXSystemMonitor()
    : mmaInit(nullptr),
      mmaDeinit(nullptr),
      mmaGetThreadCount(nullptr),
      mmaGetThreadId(nullptr),
      mmaGetThreadCountUsage(nullptr),
      mmaGetThreadCurrentUsage(nullptr),
      mmaGetThreadMaximumUsage(nullptr),
      mmaGetThreadAmountUsage(nullptr),
      mmaGetInitialization(nullptr),
      mmaReset(nullptr),
      handle(nullptr),
      audioTrack(nullptr),
      videoTrack(nullptr),
      audioAnalyzer(nullptr),
      videoAnalyzer(nullptr) {
    SM_TRACE(PAVIX_SEV_INFO, "consturcting monitor object");
}

// Works whether or not doClose ran before, because doClose leaves null pointers behind and
// deleting null has no effect.
PAVIXSystemMonitor::~PAVIXSystemMonitor() {
    SM_TRACE(PAVIX_SEV_INFO, "destructing monitor object");
    delete audioTrack;
    delete videoTrack;
    delete audioAnalyzer;
    delete videoAnalyzer;
    unloadMOLQSymbols();
}

int PAVIXSystemMonitor::doInit() {
    SM_TRACE(PAVIX_SEV_INFO, "do init");
    return 1;
}
int PAVIXSystemMonitor::doDeinit() {
    SM_TRACE(PAVIX_SEV_INFO, "do deinit");
    return 1;
}
int PAVIXSystemMonitor::doStart() {
    SM_TRACE(PAVIX_SEV_INFO, "do start");
    return 1;
}
int PAVIXSystemMonitor::doStop() {
    SM_TRACE(PAVIX_SEV_INFO, "do stop");
    return 1;
}
int PAVIXSystemMonitor::doOpen() {
    SM_TRACE(PAVIX_SEV_INFO, "do open");
    if (strcmp(android::getVersionString(), "DEVELOPMENT_VERSION") == 0)
        SM_TRACE(PAVIX_SEV_IMPT, "track analyzer is enabled");
    else
        SM_TRACE(PAVIX_SEV_INFO, "track analyzer is disabled");
    return 1;
}
// The pointers are cleared after the deletes so that later analyzer queries answer 0 and the
// destructor does not free the objects twice. The loaded library is left open; only
// unloadMOLQSymbols closes it.
int PAVIXSystemMonitor::doClose() {
    SM_TRACE(PAVIX_SEV_INFO, "do close");
    delete audioTrack;
    delete videoTrack;
    delete audioAnalyzer;
    delete videoAnalyzer;
    audioTrack = videoTrack = nullptr;
    audioAnalyzer = videoAnalyzer = nullptr;
    return 1;
}

// An unknown message gives 0, which a caller cannot tell from a query whose value is 0; unknown
// items inside a known message give -1.
int PAVIXSystemMonitor::processSysMonMsg(int msg, int a, int b, int c) {
    SM_TRACE(PAVIX_SEV_NONE, "process system monitor msg id: %d arg1: %d arg2: %d arg3: %d", msg, a, b, c);
    if (msg == 0) {
        SM_TRACE(PAVIX_SEV_NONE, "print pavix info arg1: %d arg2: %d arg3: %d", a, b, c);
        return informationQuery(a, b, c);
    }
    if (msg == 1) {
        SM_TRACE(PAVIX_SEV_NONE, "control pavix arg1: %d arg2: %d arg3: %d", a, b, c);
        return controlCommand(a, b, c);
    }
    return 0;
}

// Here a is the command and only command 35 uses b. Results of the player are passed on unchanged,
// and command 34 is accepted without any action.
int PAVIXSystemMonitor::controlCommand(int a, int b, int c) {
    (void)c;
    android::sp<android::IPAVIXMediaPlayer> mp = android::getPAVIXMediaPlayer();
    if (mp == nullptr) {
        SM_TRACE(PAVIX_SEV_FATL, "get media player service failed");
        return -1;
    }
    switch (a) {
        case 0: return mp->pausePlayer();
        case 1: return mp->resumePlayer();
        case 34: return 0;
        case 35: return mp->setPlayerBufferingTime(b);
        default:
            SM_TRACE(PAVIX_SEV_FATL, "wrong message");
            return -1;
    }
}

// The meaning of b depends on the item: for analyzer items 0 selects video and any other value
// audio, while for memory items it is the index handed to the accounting function. A non-zero c
// matters only to memory items, where it selects the loaded library.
int PAVIXSystemMonitor::informationQuery(int item, int b, int c) {
    android::sp<android::IPAVIXMediaPlayer> mp = android::getPAVIXMediaPlayer();
    if (mp == nullptr) {
        SM_TRACE(PAVIX_SEV_FATL, "get media player service failed");
        return -1;
    }
    TrackAnalyzer* an = b == 0 ? videoAnalyzer : audioAnalyzer;
    bool outside = c != 0;
    switch (item) {
        case 0: return mp->getCurrentBufferUsage(1);
        case 1: return mp->getCurrentBufferUsage(0);
        case 2: return mp->getBufferSize(1);
        case 3: return mp->getBufferSize(0);
        case 4: return mp->isLikelyOverflow();
        case 5: return mp->getFirstRenderedAudioTS();
        case 6: return mp->getLatestRenderedAudioTS();
        case 7: return mp->getFirstAudioTS();
        case 8: return mp->getLatestAudioTS();
        // Answered here so that they do not reach the analyzer block, whose range 9 to 31 includes
        // them but whose switch has no case for them.
        case 23: case 24: case 25: case 26: case 27: return 0;
        case 32: return PAVIXGetAudioDeviceLatency();
        default: break;
    }
    if (item >= 9 && item <= 31) {
        // Without an analyzer, or with one that has no averagers, the items of this range answer 0
        // rather than an error.
        if (an == nullptr || an->tsGaps == nullptr) return 0;
        int n = an->sampleCount;
        switch (item) {
            case 9: return (int)an->tsGaps->getAverage();
            case 10: return (int)an->syncGaps->getAverage();
            case 11: return (int)an->renderGaps->getAverage();
            case 12: return (int)sqrt(sqrt(an->renderGaps->getMeanSquaredDeviation()));
            case 13: return (int)an->mediaTime;
            case 14: return (int)an->realTime;
            case 15: return (int)an->accMediaTime;
            case 16: return (int)an->accRenderTime;
            // Items 17 to 22 are averages per sample, and the test of n avoids dividing by zero
            // before the first one. The cast drops the fraction: a total of 100 over 30 samples
            // gives 3.
            case 17: return n ? (int)(an->filtering / n) : 0;
            case 18: return n ? (int)(an->buffering / n) : 0;
            case 19: return n ? (int)(an->idle / n) : 0;
            case 20: return n ? (int)(an->decoding / n) : 0;
            case 21: return n ? (int)(an->process / n) : 0;
            case 22: return n ? (int)(an->render / n) : 0;
            case 28: return n;
            case 29: return (int)an->frameRate;
            case 30: return (int)an->timestampRate;
            case 31: return (int)an->previous.rendered;
        }
    }
    // Memory items: built-in functions, or the outside library's when asked for and loaded.
    auto pick = [&](int (*builtin)(int), int (*loaded)(int)) -> int {
        if (handle == nullptr) return 0;
        // A symbol that did not resolve gives 0 and does not fall back to the built-in function,
        // so the two sources are never mixed up in an answer.
        if (outside) return loaded ? loaded(b) : 0;
        return builtin(b);
    };
    switch (item) {
        case 33:
        case 36:
            // These items take no index, so they repeat the checks of pick instead of going
            // through it.
            if (handle == nullptr) return 0;
            if (outside) return mmaGetThreadCount ? mmaGetThreadCount() : 0;
            return pavix_memory_analyzer_get_thread_count();
        case 40: return pick(pavix_memory_analyzer_get_thread_id, mmaGetThreadId);
        case 41: return pick(pavix_memory_analyzer_get_thread_current_usage, mmaGetThreadCurrentUsage);
        case 42: return pick(pavix_memory_analyzer_get_thread_maximum_usage, mmaGetThreadMaximumUsage);
        case 43: return pick(pavix_memory_analyzer_get_thread_count_usage, mmaGetThreadCountUsage);
        case 44: return pick(pavix_memory_analyzer_get_thread_amount_usage, mmaGetThreadAmountUsage);
        case 48:
            if (handle == nullptr) return 0;
            if (outside) return mmaGetInitialization ? mmaGetInitialization() : 0;
            return pavix_memory_analyzer_get_initialization();
        case 49:
            if (handle == nullptr) return 0;
            if (outside) {
                if (mmaReset) mmaReset();
            } else {
                pavix_memory_analyzer_reset();
            }
            // The outcome of the reset itself is not reported; 0 is returned for either source.
            return 0;
        default:
            SM_TRACE(PAVIX_SEV_FATL, "wrong message");
            return -1;
    }
}

// A library that is already open is reused, but its symbols are looked up again. A failed dlopen
// is not handled here: the handle stays null and the next function reports it. RTLD_NOW makes
// unresolved references fail at this point instead of at a later call.
int PAVIXSystemMonitor::loadMOLQSymbols() {
    SM_TRACE(PAVIX_SEV_IMPT, "load molq symbols");
    if (handle == nullptr)
        handle = dlopen("libQuorLayer.so", RTLD_NOW);
    else
        SM_TRACE(PAVIX_SEV_IMPT, "load dll library succeed");
    return loadMemoryAnalyzerSymbols();
}

// Needs the handle set by loadMOLQSymbols. One missing symbol makes the result -1, yet the loop
// goes on and the symbols found stay usable, so callers of the pointers test each one.
int PAVIXSystemMonitor::loadMemoryAnalyzerSymbols() {
    if (handle == nullptr) {
        const char* e = dlerror();
        SM_TRACE(PAVIX_SEV_FATL, "load dll library failed with %s", e ? e : "");
        return -1;
    }
    // Pairs each exported name with the member that receives it. A new function needs an entry
    // here, a null in the constructor and a null in unloadMOLQSymbols.
    struct {
        const char* name;
        void** slot;
    } syms[] = {
        {"pavix_memory_analyzer_init", (void**)&mmaInit},
        {"pavix_memory_analyzer_deinit", (void**)&mmaDeinit},
        {"pavix_memory_analyzer_get_thread_count", (void**)&mmaGetThreadCount},
        {"pavix_memory_analyzer_get_thread_id", (void**)&mmaGetThreadId},
        {"pavix_memory_analyzer_get_thread_count_usage", (void**)&mmaGetThreadCountUsage},
        {"pavix_memory_analyzer_get_thread_current_usage", (void**)&mmaGetThreadCurrentUsage},
        {"pavix_memory_analyzer_get_thread_maximum_usage", (void**)&mmaGetThreadMaximumUsage},
        {"pavix_memory_analyzer_get_thread_amount_usage", (void**)&mmaGetThreadAmountUsage},
        {"pavix_memory_analyzer_get_initialization", (void**)&mmaGetInitialization},
        {"pavix_memory_analyzer_reset", (void**)&mmaReset},
    };
    int failed = 0;
    for (auto& s : syms) {
        // Clears any older error, so that the text read after a failed lookup belongs to this
        // symbol.
        dlerror();
        *s.slot = dlsym(handle, s.name);
        if (*s.slot == nullptr) {
            const char* e = dlerror();
            SM_TRACE(PAVIX_SEV_FATL, "load dll function failed with %s", e ? e : s.name);
            failed++;
        }
    }
    return failed ? -1 : 0;
}

// The function pointers are cleared with the handle because they lead into code that dlclose may
// unmap. Calling it with nothing loaded is harmless, and a later load starts afresh.
void PAVIXSystemMonitor::unloadMOLQSymbols() {
    if (handle) dlclose(handle);
    handle = nullptr;
    mmaInit = nullptr;
    mmaDeinit = nullptr;
    mmaGetThreadCount = nullptr;
    mmaGetThreadId = mmaGetThreadCountUsage = mmaGetThreadCurrentUsage = nullptr;
    mmaGetThreadMaximumUsage = mmaGetThreadAmountUsage = nullptr;
    mmaGetInitialization = nullptr;
    mmaReset = nullptr;
}
