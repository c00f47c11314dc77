/*
 * Owns the engine's single record: builds it from the module table, publishes it, hands out its
 * members, steps its status and takes it down. The module table and the two data links are globals
 * of their own that outlive the record. The status lock covers publishing and dropping the record
 * and changing its status, while the handler lock covers queueing events. Code that needs both
 * takes the handler lock first. Modules have to be set before initialisation, and the same table
 * has to stay in place until termination.
 */
#include "base/TansyBase.h"

#include <pthread.h>

#include "base/TansyModules.h"
#include "event/EventHandler.h"

namespace {

TansyBase* g_tansyBase = nullptr;
// Both links start with null functions; tuning checks for that and reports failure.
DataLink g_dataLink;
DataLink g_dataLinkAnalog;
TansyModules g_modules;
// Status checks come from Java threads while events change the status on the event thread.
pthread_mutex_t g_statusLock = PTHREAD_MUTEX_INITIALIZER;
// Producers on binder and file threads may queue while the record goes away: the handler is
// detached under this lock before it is destroyed.
pthread_mutex_t g_handlerLock = PTHREAD_MUTEX_INITIALIZER;

// Stands in for a size of 0, as when the table lacks a module. That member still gets a block, so
// a null pointer during initialisation means the allocation failed.
const uint32_t kSmallBlock = 16;

// In the table below the row is the current status and the bit is the requested op, which becomes
// the new status when admitted. From 9, op 13 is admitted; row 13 then refuses 10 but admits 14,
// and row 14 admits 10. Rows 3, 4 and 16 admit nothing, so those statuses are left only through
// TansyBase_SetTansyStatus or a new record.
#define BIT(n) (1u << (n))
// Ops admitted after each status below 20.
const uint32_t kAllowed[20] = {
    /* 0 */ BIT(1),
    /* 1 */ BIT(2) | BIT(16),
    /* 2 */ BIT(5) | BIT(9) | BIT(11) | BIT(15) | BIT(16),
    /* 3 */ 0,
    /* 4 */ 0,
    /* 5 */ BIT(6) | BIT(7),
    /* 6 */ BIT(6) | BIT(7),
    /* 7 */ BIT(5) | BIT(9) | BIT(11) | BIT(15) | BIT(16),
    /* 8 */ BIT(5) | BIT(9) | BIT(11) | BIT(15) | BIT(16),
    /* 9 */ BIT(10) | BIT(13) | BIT(17) | BIT(18),
    /* 10 */ BIT(5) | BIT(9) | BIT(11) | BIT(15) | BIT(16),
    /* 11 */ BIT(12),
    /* 12 */ BIT(5) | BIT(9) | BIT(11) | BIT(15) | BIT(16),
    /* 13 */ BIT(14) | BIT(17) | BIT(18) | BIT(19),
    /* 14 */ BIT(10) | BIT(13) | BIT(17) | BIT(18) | BIT(19),
    /* 15 */ BIT(2),
    /* 16 */ 0,
    /* 17 */ BIT(10) | BIT(13) | BIT(14) | BIT(17) | BIT(18) | BIT(19),
    /* 18 */ BIT(13) | BIT(14) | BIT(17) | BIT(19),
    /* 19 */ BIT(10) | BIT(13) | BIT(14) | BIT(17) | BIT(18),
};
#undef BIT

void* AllocZeroed(uint32_t size) {
    OSDriver* os = TansyBase_GetOSDriver();
    if (size == 0) size = kSmallBlock;
    void* p = os->Malloc(size);
    if (p) os->Memset(p, 0, size);
    return p;
}

void Release(void* p) { TansyBase_GetOSDriver()->Free(p); }

}  // namespace

TansyModules* TansyBase_GetModules(void) { return &g_modules; }

void TansyBase_SetModules(const TansyModules* modules) {
    if (modules) g_modules = *modules;
}

// Builds a complete record in a local pointer and publishes it at the end; a record that already
// exists is terminated first. Returns 1 on success. On failure it releases what was built, leaves
// no engine and returns 0. Until the end the getters find no record, so a module's initialiser
// cannot look up its neighbours through them.
int TansyBase_Initialize(MediaDataInterface* media, ChannelInterface* channel, EpgInterface* epg,
                         InteractiveInterface* interactive) {
    if (g_tansyBase) TansyBase_Terminate();

    TansyBase* base = (TansyBase*)AllocZeroed(sizeof(TansyBase));
    if (!base) {
        DebugPolicy_Trace(QE_NONE, "", 0, "[QE_NONE] TansyBase Initialize / pTansyBase malloc Fail / Error\n\r");
        return 0;
    }
    const TansyModules* m = &g_modules;
    bool ok = false;
    // Only members whose own initialisation succeeded are terminated on the way back.
    bool mpegUp = false, handlerUp = false, smUp = false, epgUp = false, discoveryUp = false;
    // Runs once; each break jumps to the clean-up below with ok still false.
    do {
        base->mpeg2System = (struct Mpeg2System*)AllocZeroed(m->mpeg2SystemSize);
        if (!base->mpeg2System) break;
        // A missing initialiser counts as success, so an empty module table still yields an
        // engine.
        if (m->Mpeg2System_Initialize && !m->Mpeg2System_Initialize(base->mpeg2System)) break;
        mpegUp = true;

        base->eventHandler = (struct EventHandler*)AllocZeroed(sizeof(EventHandler));
        if (!base->eventHandler) break;
        if (!EventHandler_Initialize(base->eventHandler)) break;
        handlerUp = true;

        base->serviceManager = (struct ServiceManager*)AllocZeroed(m->serviceManagerSize);
        if (!base->serviceManager) break;
        if (m->ServiceManager_Initialize && !m->ServiceManager_Initialize(base->serviceManager)) break;
        smUp = true;

        base->epgManager = (struct EPGManager*)AllocZeroed(m->epgManagerSize);
        if (!base->epgManager) break;
        if (m->EPGManager_Initialize && !m->EPGManager_Initialize(base->epgManager)) break;
        epgUp = true;

        base->discovery = (struct Discovery*)AllocZeroed(m->discoverySize);
        if (!base->discovery) break;
        // Discovery is given the service manager, which is why that one must be up before it.
        if (m->Discovery_Initialize && !m->Discovery_Initialize(base->discovery, base->serviceManager)) break;
        discoveryUp = true;

        base->analogScanManager = (struct AnalogScanManager*)AllocZeroed(m->analogScanSize);
        if (!base->analogScanManager) break;
        ok = true;
    } while (false);

    if (!ok) {
        DebugPolicy_Trace(QE_NONE, "", 0, "[QE_NONE] TansyBase Initialize / goto ERR / Error\n\r");
        // Zeroed memory makes members not yet reached null here. If the service manager's
        // initialiser fails, for example, the demultiplexer and the event handler are terminated
        // and released, the service manager's block is only released, and the guide and discovery
        // are skipped.
        if (base->mpeg2System) {
            if (mpegUp && m->Mpeg2System_Terminate) m->Mpeg2System_Terminate(base->mpeg2System);
            Release(base->mpeg2System);
        }
        if (base->serviceManager) {
            if (smUp && m->ServiceManager_Terminate) m->ServiceManager_Terminate(base->serviceManager);
            Release(base->serviceManager);
        }
        if (base->eventHandler) {
            if (handlerUp) EventHandler_Terminate(base->eventHandler);
            Release(base->eventHandler);
        }
        if (base->epgManager) {
            if (epgUp && m->EPGManager_Terminate) m->EPGManager_Terminate(base->epgManager);
            Release(base->epgManager);
        }
        if (base->discovery) {
            if (discoveryUp && m->Discovery_Terminate) m->Discovery_Terminate(base->discovery);
            Release(base->discovery);
        }
        Release(base->analogScanManager);
        Release(base);
        pthread_mutex_lock(&g_statusLock);
        g_tansyBase = nullptr;
        pthread_mutex_unlock(&g_statusLock);
        return 0;
    }

    base->currentFrequency = 0;
    base->region = 0;
    base->mediaDataInterface = media;
    base->channelInterface = channel;
    base->epgInterface = epg;
    base->interactiveInterface = interactive;
    pthread_mutex_lock(&g_statusLock);
    // Publishing last means a getter on another thread sees either no record or a fully filled
    // one.
    g_tansyBase = base;
    pthread_mutex_unlock(&g_statusLock);
    return 1;
}

// Takes the modules down while the record is still published, so the service manager, which goes
// first, can still reach the others through the getters. Each pointer is cleared once its block is
// released. Returns 0 when there is no engine.
int TansyBase_Terminate(void) {
    TansyBase* base = g_tansyBase;
    if (!base) return 0;
    const TansyModules* m = &g_modules;
    if (m->ServiceManager_Terminate) m->ServiceManager_Terminate(base->serviceManager);
    Release(base->serviceManager);
    base->serviceManager = nullptr;
    if (m->Mpeg2System_Terminate) m->Mpeg2System_Terminate(base->mpeg2System);
    Release(base->mpeg2System);
    base->mpeg2System = nullptr;
    if (m->EPGManager_Terminate) m->EPGManager_Terminate(base->epgManager);
    Release(base->epgManager);
    base->epgManager = nullptr;
    pthread_mutex_lock(&g_handlerLock);
    struct EventHandler* handler = base->eventHandler;
    base->eventHandler = nullptr;
    pthread_mutex_unlock(&g_handlerLock);
    // Runs with the handler lock released: a producer that calls TansyBase_QueueEvent meanwhile
    // gets 0 at once instead of waiting for the shutdown.
    EventHandler_Terminate(handler);
    Release(handler);
    if (m->Discovery_Terminate) m->Discovery_Terminate(base->discovery);
    Release(base->discovery);
    base->discovery = nullptr;
    Release(base->analogScanManager);
    base->analogScanManager = nullptr;
    // Both locks are needed to drop the record, since TansyBase_QueueEvent reads it under the
    // handler lock and the getters read it under the status lock. Once both are released, neither
    // can still be reading it, and it can be freed.
    pthread_mutex_lock(&g_handlerLock);
    pthread_mutex_lock(&g_statusLock);
    g_tansyBase = nullptr;
    pthread_mutex_unlock(&g_statusLock);
    pthread_mutex_unlock(&g_handlerLock);
    Release(base);
    return 1;
}

// Hands out the record itself without a lock; the pointer is valid only until TansyBase_Terminate.
TansyBase* TansyBase_GetTansyBase(void) { return g_tansyBase; }

// Holds the lock across the whole add, so the handler cannot be detached halfway through. Returns
// 0 without an engine or handler, otherwise the handler's own answer.
int TansyBase_QueueEvent(struct EventInfo* event) {
    pthread_mutex_lock(&g_handlerLock);
    TansyBase* base = g_tansyBase;
    int ok = (base && base->eventHandler) ? EventHandler_AddEvent(base->eventHandler, event) : 0;
    pthread_mutex_unlock(&g_handlerLock);
    return ok;
}

// Getters run on binder, file and Java threads while the engine may be terminating: the
// record is read under the lock that Terminate holds when it drops the record.
template <typename T>
static T ReadBase(T (*read)(const TansyBase*), T none) {
    pthread_mutex_lock(&g_statusLock);
    TansyBase* base = g_tansyBase;
    // The callback runs with the status lock held, and that lock is not recursive, so it must only
    // read a field and never call another getter. The lock covers the read, not later use of a
    // returned pointer.
    T value = base ? read(base) : none;
    pthread_mutex_unlock(&g_statusLock);
    return value;
}

struct Mpeg2System* TansyBase_GetMpeg2SystemManager(void) {
    return ReadBase<struct Mpeg2System*>([](const TansyBase* b) { return b->mpeg2System; }, nullptr);
}
struct ServiceManager* TansyBase_GetServiceManager(void) {
    return ReadBase<struct ServiceManager*>([](const TansyBase* b) { return b->serviceManager; }, nullptr);
}
struct EPGManager* TansyBase_GetEpgManager(void) {
    return ReadBase<struct EPGManager*>([](const TansyBase* b) { return b->epgManager; }, nullptr);
}
struct EventHandler* TansyBase_GetEventHandler(void) {
    return ReadBase<struct EventHandler*>([](const TansyBase* b) { return b->eventHandler; }, nullptr);
}
struct Discovery* TansyBase_GetServiceDiscoveryManager(void) {
    return ReadBase<struct Discovery*>([](const TansyBase* b) { return b->discovery; }, nullptr);
}
struct AnalogScanManager* TansyBase_GetScanManagerAnalog(void) {
    return ReadBase<struct AnalogScanManager*>([](const TansyBase* b) { return b->analogScanManager; }, nullptr);
}

MediaDataInterface* TansyBase_GetMediaDataInterface(void) {
    return ReadBase<MediaDataInterface*>([](const TansyBase* b) { return b->mediaDataInterface; }, nullptr);
}
ChannelInterface* TansyBase_GetChannelInterface(void) {
    return ReadBase<ChannelInterface*>([](const TansyBase* b) { return b->channelInterface; }, nullptr);
}
EpgInterface* TansyBase_GetEpgInterface(void) {
    return ReadBase<EpgInterface*>([](const TansyBase* b) { return b->epgInterface; }, nullptr);
}
InteractiveInterface* TansyBase_GetInteractiveInterface(void) {
    return ReadBase<InteractiveInterface*>([](const TansyBase* b) { return b->interactiveInterface; }, nullptr);
}

// Answers 0 both without an engine and before the first tune.
uint32_t TansyBase_GetCurrentFreuqency(void) {
    return ReadBase<uint32_t>([](const TansyBase* b) { return b->currentFrequency; }, 0u);
}

uint8_t TansyBase_GetRegion(void) {
    return ReadBase<uint8_t>([](const TansyBase* b) { return b->region; }, (uint8_t)0);
}

// Stores the region and passes it on to the demultiplexer. It also shifts the numbers from
// TansyBase_GetCurrentChannel, which adds the region.
void TansyBase_SetRegion(uint8_t region) {
    TansyBase* base = g_tansyBase;
    if (!base) return;
    base->region = region;
    if (g_modules.Mpeg2System_SetRegion) g_modules.Mpeg2System_SetRegion(base->mpeg2System, region);
}

int TansyBase_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t flag) {
    TansyBase* base = g_tansyBase;
    if (!base) return 0;
    // Set before the tuner answers, so after a failed tune the current channel is still the one
    // that was asked for.
    base->currentFrequency = kHz;
    int answer = g_dataLink.SetFrequency ? g_dataLink.SetFrequency(kHz, bandwidth, flag) : 0;
    // Chunks are matched against this target. Moving it on every tune makes queued data of the old
    // channel fall out, and 0xFFFFFFFF after a failure keeps data tagged with the new frequency
    // out as well.
    if (g_modules.Mpeg2System_SetTargetStream)
        g_modules.Mpeg2System_SetTargetStream(base->mpeg2System, answer ? kHz : 0xFFFFFFFFu);
    return answer ? 1 : 0;
}

uint32_t TansyBase_GetCurrentChannel(void) {
    if (!g_tansyBase) return 0;
    // Channel 13 lies at 473143 kHz and each channel is 6000 kHz wide: 515143 gives 7 + 13 = 20 in
    // region 0 and 21 in region 1. The division drops any remainder. The result has meaning only
    // after a tune to 473143 or above.
    return (uint32_t)g_tansyBase->region + 13u + (g_tansyBase->currentFrequency - 473143u) / 6000u;
}

uint32_t TansyBase_GetTansyStatus(void) {
    pthread_mutex_lock(&g_statusLock);
    // No engine reads as 0, which is also the status of a freshly built record.
    uint32_t status = g_tansyBase ? g_tansyBase->status : 0;
    pthread_mutex_unlock(&g_statusLock);
    return status;
}

// Sets the status without consulting the table; without an engine the call does nothing.
void TansyBase_SetTansyStatus(uint32_t status) {
    pthread_mutex_lock(&g_statusLock);
    if (g_tansyBase) g_tansyBase->status = status;
    pthread_mutex_unlock(&g_statusLock);
}

int TansyBase_IsTransitionAllowed(uint32_t status, uint32_t op) {
    // Keeps the index inside the 20 rows and the shift below 32, beyond which shifting a 32-bit
    // value is undefined.
    if (status >= 20 || op >= 32) return 0;
    return (kAllowed[status] >> op) & 1u;
}

// Checks and changes the status under one lock, so two threads cannot both pass from the same
// status. From 1, the first op 2 succeeds and sets status 2; a second op 2 is refused, as row 2
// does not admit it.
int TansyBase_TansyStatusCheck(uint32_t op) {
    pthread_mutex_lock(&g_statusLock);
    if (!g_tansyBase) {
        pthread_mutex_unlock(&g_statusLock);
        return 0;
    }
    uint32_t current = g_tansyBase->status;
    int allowed = TansyBase_IsTransitionAllowed(current, op);
    if (allowed) g_tansyBase->status = op;
    pthread_mutex_unlock(&g_statusLock);
    if (!allowed) {
        DebugPolicy_Trace(QE_BASE, "", 0,
                          "TansyBase TansyStatusCheck error / current status(%d), status to change(%d)\n\r",
                          (int)current, (int)op);
        return 0;
    }
    return 1;
}

DataLink* TansyBase_GetDataLink(void) { return &g_dataLink; }

// Copies the whole link, and null keeps the current one. To remove a link, pass a zeroed one.
void TansyBase_SetDataLink(const DataLink* link) {
    if (link) g_dataLink = *link;
}

DataLink* TansyBase_GetDataLinkAnalog(void) { return &g_dataLinkAnalog; }

void TansyBase_SetDataLinkAnalog(const DataLink* link) {
    if (link) g_dataLinkAnalog = *link;
}

// Only drives the analogue tuner: the current frequency and the demultiplexer's target stay as
// they are, and it works without an engine.
int TansyBase_SetFrequencyAnalog(uint32_t a, uint32_t b) {
    if (!g_dataLinkAnalog.SetFrequency) return 0;
    return g_dataLinkAnalog.SetFrequency(a, b, 0) ? 1 : 0;
}
