// The 24 event families: what each Add stores, what its Run does, how its Remove frees it.
#include <string.h>

#include "base/TansyModules.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"

namespace {

OSDriver* Os() { return TansyBase_GetOSDriver(); }
// Hooks in this table may be null, so the runs below test a hook before they call it. An event
// whose hook is absent does nothing, yet its record is still freed.
TansyModules* Modules() { return TansyBase_GetModules(); }

// Fits only events whose payload is a block of its own. A TS-data payload lies inside the record's
// block, so freeing it separately here would hand the allocator an address it never gave out.
void FreeDataAndRecord(EventInfo* event) {
    if (!event) return;
    if (event->data) Os()->Free(event->data);
    Os()->Free(event);
}

// Allocates the record, fills it and queues it; the payload (may be null) is freed on failure.
int Queue(const char* family, uint32_t type, void (*run)(uint32_t, void*), uint32_t argument, void* data) {
    // The payload belongs to this function from the call on, whatever the result: callers return
    // the result directly and must not free the payload after a 0.
    EventInfo* event = (EventInfo*)OsDriver_AllocZero(sizeof(EventInfo));
    if (!event) {
        DebugPolicy_Trace(QE_EVENTHANDLER, "", 0, "[QE_EVENTHANDLER] %sEvent Add / eventInfo malloc Fail / Error\n\r",
                          family);
        if (data) Os()->Free(data);
        return 0;
    }
    event->data = data;
    event->remove = FreeDataAndRecord;
    event->run = run;
    event->argument = argument;
    event->type = type;
    // All fields are set before this call because the event thread may take, run and free the
    // record at once. After success the event must not be touched here.
    if (!TansyBase_QueueEvent(event)) {
        DebugPolicy_Trace(QE_EVENTHANDLER, "", 0, "[QE_EVENTHANDLER] %sEvent Add / AddEvent Fail / Error\n\r", family);
        // Frees the payload as well, since it is already attached to the record.
        FreeDataAndRecord(event);
        return 0;
    }
    return 1;
}

// Gives a zeroed block with size bytes of src at its start. With a null src it is simply a zeroed
// payload for the caller to fill in. The allocation size must be at least size; what lies beyond
// the copied bytes stays zero.
void* CopyPayload(const char* family, const void* src, uint32_t size, uint32_t allocSize) {
    void* data = OsDriver_AllocZero(allocSize);
    if (!data) {
        DebugPolicy_Trace(QE_EVENTHANDLER, "", 0, "[QE_EVENTHANDLER] %sEvent Add / data malloc Fail / Error\n\r", family);
        return nullptr;
    }
    if (src && size) memcpy(data, src, size);
    return data;
}

}  // namespace

// Type 1: the chunk copy lives in its own block; the payload follows the record.
int TsDataProcessEvent_Add(struct Mpeg2System* target, uint8_t* chunk, uint32_t length, uint32_t flag) {
    // One zeroed block holds both the record and its payload, so the two are freed together. The
    // argument field is left at zero because this family's run doesn't use it.
    EventInfo* event = (EventInfo*)OsDriver_AllocZero(sizeof(EventInfo) + sizeof(TsDataEventInfo));
    if (!event) {
        DebugPolicy_Trace(QE_EVENTHANDLER, "", 0,
                          "[QE_EVENTHANDLER] TsDataProcessEvent_Add / tsEventInfo malloc Fail / Error\n\r");
        return 0;
    }
    // Adding one to the record pointer steps over exactly one EventInfo, to the first byte behind
    // it.
    TsDataEventInfo* info = (TsDataEventInfo*)(event + 1);
    // A null chunk leaves the buffer null and so takes the failure path below, as does a failed
    // allocation or copy.
    info->buffer = chunk ? (uint8_t*)Os()->Malloc(length) : nullptr;
    if (!info->buffer || !Os()->Memcpy(info->buffer, chunk, length)) {
        DebugPolicy_Trace(QE_EVENTHANDLER, "", 0,
                          "[QE_EVENTHANDLER] TsDataProcessEvent_Add / tsEventInfo->buffer malloc Fail / Error\n\r");
        Os()->Free(info->buffer);
        Os()->Free(event);
        return 0;
    }
    info->target = target;
    info->length = length;
    // Recorded at queue time, not at run time, so that the run can tell whether the receiver has
    // been retuned while the chunk waited.
    info->frequency = TansyBase_GetCurrentFreuqency();
    info->flag = flag;
    event->data = info;
    event->remove = TsDataProcessEvent_Remove;
    event->run = TsDataProcessEvent_Run;
    event->type = EVENT_TS_DATA_PROCESS;
    if (!TansyBase_QueueEvent(event)) {
        // The queue did not take the event, so both of its blocks are freed here.
        TsDataProcessEvent_Remove(event);
        return 0;
    }
    return 1;
}

// Hands the chunk to the demultiplexer if it still matches the target's stream. For example, a
// chunk queued at 473143 is dropped once the target reports 479143. Without the target-stream hook
// there is no such comparison and the chunk goes through.
void TsDataProcessEvent_Run(uint32_t argument, void* data) {
    TsDataEventInfo* info = (TsDataEventInfo*)data;
    TansyModules* m = Modules();
    if (!info || !m->Mpeg2System_ProcessData) return;
    // A chunk from before the last retune reaches no filter.
    if (m->Mpeg2System_GetTargetStream && m->Mpeg2System_GetTargetStream(info->target) != info->frequency) return;
    m->Mpeg2System_ProcessData(info->target, info->buffer, info->length, info->frequency, info->flag);
}

// Two frees for three pieces: the chunk copy is one block, while the payload goes with the record.
// The buffer pointer is stored in that shared block, so it must be read and freed before the
// record is.
void TsDataProcessEvent_Remove(EventInfo* event) {
    if (!event) return;
    TsDataEventInfo* info = (TsDataEventInfo*)event->data;
    if (info) Os()->Free(info->buffer);
    Os()->Free(event);
}

// The chunk is copied before this returns, so the sender may reuse its buffer right away, whether
// or not the event was queued.
int EventHandler_DataReceived(uint8_t* chunk, uint32_t length, uint32_t flag) {
    return TsDataProcessEvent_Add(TansyBase_GetMpeg2SystemManager(), chunk, length, flag);
}

int DeviceInitEvent_Add(const uint32_t* option) {
    uint32_t* copy = nullptr;
    if (option) {
        // Null source and zero size ask for a zeroed block. Only words 1 and 2 are then filled in
        // from the caller, so word 0 reaches the link as zero. A null option allocates nothing and
        // is passed on as null.
        copy = (uint32_t*)CopyPayload("DeviceInit", nullptr, 0, 3 * sizeof(uint32_t));
        if (!copy) return 0;
        copy[1] = option[1];
        copy[2] = option[2];
    }
    return Queue("DeviceInit", EVENT_DEVICE_INIT, DeviceInitEvent_Run, 0, copy);
}

void DeviceInitEvent_Run(uint32_t argument, void* data) {
    DataLink* link = TansyBase_GetDataLink();
    // A callback in the module table takes precedence over the default, which queues each chunk as
    // a TS-data event.
    DataLinkCallback callback = Modules()->DataReceivedCallback ? Modules()->DataReceivedCallback
                                                                : EventHandler_DataReceived;
    // A link without an Initialize function counts as result 0, and that is still reported to the
    // channel interface, so the listener hears of this outcome too.
    int result = link->Initialize ? link->Initialize(callback, data) : 0;
    ChannelInterface* ci = TansyBase_GetChannelInterface();
    if (ci && ci->DeviceInit) ci->DeviceInit((uint32_t)result);
}

int DeviceTermEvent_Add(void) { return Queue("DeviceTerm", EVENT_DEVICE_TERM, DeviceTermEvent_Run, 0, nullptr); }

void DeviceTermEvent_Run(uint32_t argument, void* data) {
    DataLink* link = TansyBase_GetDataLink();
    if (link->Terminate) link->Terminate();
}

// Three values don't fit the record's single argument word, so they travel in a payload block.
int ServiceStartEvent_Add(uint8_t channel, uint32_t a, uint32_t b) {
    ServiceStartEventData* d = (ServiceStartEventData*)CopyPayload("ServiceStart", nullptr, 0, sizeof(*d));
    if (!d) return 0;
    d->channel = channel;
    d->a = a;
    d->b = b;
    return Queue("ServiceStart", EVENT_SERVICE_START, ServiceStartEvent_Run, 0, d);
}

// Not reached in the shutdown drain, which frees events of this type without running them.
void ServiceStartEvent_Run(uint32_t argument, void* data) {
    ServiceStartEventData* d = (ServiceStartEventData*)data;
    if (d && Modules()->ServiceManager_ServiceStart)
        Modules()->ServiceManager_ServiceStart(TansyBase_GetServiceManager(), d->channel, d->a, d->b);
}

int ServiceStopEvent_Add(void) { return Queue("ServiceStop", EVENT_SERVICE_STOP, ServiceStopEvent_Run, 0, nullptr); }

void ServiceStopEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_ServiceStop) Modules()->ServiceManager_ServiceStop(TansyBase_GetServiceManager());
}

// A single value fits in the argument word, so no payload is allocated and the record is the only
// block to free.
int CaptionStartEvent_Add(uint32_t language) {
    return Queue("CaptionStart", EVENT_CAPTION_START, CaptionStartEvent_Run, language, nullptr);
}

void CaptionStartEvent_Run(uint32_t argument, void* data) {
    // Only the low byte is passed on: a language of 0x0102 arrives as 0x02.
    if (Modules()->ServiceManager_StartCaption)
        Modules()->ServiceManager_StartCaption(TansyBase_GetServiceManager(), (uint8_t)(argument & 0xFF));
}

int CaptionStopEvent_Add(void) { return Queue("CaptionStop", EVENT_CAPTION_STOP, CaptionStopEvent_Run, 0, nullptr); }

void CaptionStopEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_StopCaption) Modules()->ServiceManager_StopCaption(TansyBase_GetServiceManager());
}

namespace {
// Shared by the start and restart families, which differ in type and run callback. The length
// travels in the argument word and doesn't count the terminator: "abc" with length 3 takes a
// 4-byte block, and the run sees 3.
int AddDirectoryEvent(const char* family, uint32_t type, void (*run)(uint32_t, void*), const char* directory,
                      uint32_t length) {
    // Null with a length is refused, as there would be nothing to copy; null with length 0 goes
    // through as an empty string.
    if (!directory && length) return 0;
    // One byte more than the text, so the copy is always terminated.
    char* copy = (char*)CopyPayload(family, directory, length, length + 1);
    if (!copy) return 0;
    return Queue(family, type, run, length, copy);
}
}  // namespace

int DsmccStartEvent_Add(const char* directory, uint32_t length) {
    return AddDirectoryEvent("DsmccStart", EVENT_DSMCC_START, DsmccStartEvent_Run, directory, length);
}

// The text is freed right after this run, so whatever the hook wants to keep it must copy.
void DsmccStartEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_StartDsmcc)
        Modules()->ServiceManager_StartDsmcc(TansyBase_GetServiceManager(), (const char*)data, argument);
}

int DsmccReStartEvent_Add(const char* directory, uint32_t length) {
    return AddDirectoryEvent("DsmccReStart", EVENT_DSMCC_RESTART, DsmccReStartEvent_Run, directory, length);
}

void DsmccReStartEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_ReStartDsmcc)
        Modules()->ServiceManager_ReStartDsmcc(TansyBase_GetServiceManager(), (const char*)data, argument);
}

int DsmccStopEvent_Add(void) { return Queue("DsmccStop", EVENT_DSMCC_STOP, DsmccStopEvent_Run, 0, nullptr); }

void DsmccStopEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_StopDsmcc) Modules()->ServiceManager_StopDsmcc(TansyBase_GetServiceManager());
}

// The options are copied as raw bytes, so the caller's block may go away after this call, but
// anything its pointers refer to is not copied. The size isn't stored in the event: the run passes
// just the pointer, and the hook must know the layout.
int ServiceDiscoveryStartEvent_Add(const void* options, uint32_t size) {
    if (!options || size == 0) return 0;
    void* copy = CopyPayload("ServiceDiscoveryStart", options, size, size);
    if (!copy) return 0;
    return Queue("ServiceDiscoveryStart", EVENT_SERVICE_DISCOVERY_START, ServiceDiscoveryStartEvent_Run, 0, copy);
}

void ServiceDiscoveryStartEvent_Run(uint32_t argument, void* data) {
    if (Modules()->Discovery_Start) Modules()->Discovery_Start(TansyBase_GetServiceDiscoveryManager(), data);
}

int ServiceDiscoveryProcessEvent_Add(void) {
    return Queue("ServiceDiscoveryProcess", EVENT_SERVICE_DISCOVERY_PROCESS, ServiceDiscoveryProcessEvent_Run, 0,
                 nullptr);
}

// One event makes one call of the hook; a further step needs a further event.
void ServiceDiscoveryProcessEvent_Run(uint32_t argument, void* data) {
    if (Modules()->Discovery_Process) Modules()->Discovery_Process(TansyBase_GetServiceDiscoveryManager());
}

// The calling thread only queues the request. The skip itself happens later in the run, under the
// data lock, so it can't cut into another event's run.
int ServiceDiscoveryForceNextFrequencyEvent_Add(void) {
    return Queue("ServiceDiscoveryForceNextFrequency", EVENT_SERVICE_DISCOVERY_FORCE_NEXT_FREQUENCY,
                 ServiceDiscoveryForceNextFrequencyEvent_Run, 0, nullptr);
}

void ServiceDiscoveryForceNextFrequencyEvent_Run(uint32_t argument, void* data) {
    if (Modules()->Discovery_ForceNextFrequency)
        Modules()->Discovery_ForceNextFrequency(TansyBase_GetServiceDiscoveryManager());
}

// The stop takes its place behind what is already queued, so discovery steps added earlier run
// before it.
int ServiceDiscoveryStopEvent_Add(void) {
    return Queue("ServiceDiscoveryStop", EVENT_SERVICE_DISCOVERY_STOP, ServiceDiscoveryStopEvent_Run, 0, nullptr);
}

void ServiceDiscoveryStopEvent_Run(uint32_t argument, void* data) {
    if (Modules()->Discovery_ForceStop) Modules()->Discovery_ForceStop(TansyBase_GetServiceDiscoveryManager());
}

int StartGetParentRatingEvent_Add(uint8_t a, uint32_t b) {
    ParentRatingEventData* d = (ParentRatingEventData*)CopyPayload("StartGetParentRating", nullptr, 0, sizeof(*d));
    if (!d) return 0;
    d->a = a;
    d->b = b;
    return Queue("StartGetParentRating", EVENT_START_GET_PARENT_RATING, StartGetParentRatingEvent_Run, 0, d);
}

void StartGetParentRatingEvent_Run(uint32_t argument, void* data) {
    ParentRatingEventData* d = (ParentRatingEventData*)data;
    // The second value is narrowed to 16 bits on its way to the hook: 0x12345 arrives as 0x2345.
    // The first is already a byte.
    if (d && Modules()->ServiceManager_StartGetParentRating)
        Modules()->ServiceManager_StartGetParentRating(TansyBase_GetServiceManager(), d->a, (uint16_t)(d->b & 0xFFFF));
}

int StopGetParentRatingEvent_Add(void) {
    return Queue("StopGetParentRating", EVENT_STOP_GET_PARENT_RATING, StopGetParentRatingEvent_Run, 0, nullptr);
}

void StopGetParentRatingEvent_Run(uint32_t argument, void* data) {
    if (Modules()->ServiceManager_StopGetParentRating) Modules()->ServiceManager_StopGetParentRating();
}

int ChangeAudioLanguageEvent_Add(uint32_t language) {
    return Queue("ChangeAudioLanguage", EVENT_CHANGE_AUDIO_LANGUAGE, ChangeAudioLanguageEvent_Run, language, nullptr);
}

void ChangeAudioLanguageEvent_Run(uint32_t argument, void* data) {
    // As with captions, the hook receives the low byte of the argument and the higher bits are
    // dropped.
    if (Modules()->ServiceManager_ChangeAudioLanguage)
        Modules()->ServiceManager_ChangeAudioLanguage(TansyBase_GetServiceManager(), (uint8_t)(argument & 0xFF));
}

int AnalogDeviceInitEvent_Add(void) {
    return Queue("AnalogDeviceInit", EVENT_ANALOG_DEVICE_INIT, AnalogDeviceInitEvent_Run, 0, nullptr);
}

// Unlike the digital device, the analog link is given neither a data callback nor options, and its
// result is reported to nobody.
void AnalogDeviceInitEvent_Run(uint32_t argument, void* data) {
    DataLink* link = TansyBase_GetDataLinkAnalog();
    if (link->Initialize) link->Initialize(nullptr, nullptr);
}

int AnalogDeviceTermEvent_Add(void) {
    return Queue("AnalogDeviceTerm", EVENT_ANALOG_DEVICE_TERM, AnalogDeviceTermEvent_Run, 0, nullptr);
}

void AnalogDeviceTermEvent_Run(uint32_t argument, void* data) {
    DataLink* link = TansyBase_GetDataLinkAnalog();
    if (link->Terminate) link->Terminate();
}

// Exactly four words, 16 bytes, are read from the options, so the caller must supply all of them;
// null is refused.
int AnalogScanStartEvent_Add(const uint32_t* options) {
    if (!options) return 0;
    void* copy = CopyPayload("AnalogScanStart", options, 4 * sizeof(uint32_t), 4 * sizeof(uint32_t));
    if (!copy) return 0;
    return Queue("AnalogScanStart", EVENT_ANALOG_SCAN_START, AnalogScanStartEvent_Run, 0, copy);
}

// The hook gets the event's own copy, which is freed once the run is over.
void AnalogScanStartEvent_Run(uint32_t argument, void* data) {
    if (Modules()->AnalogScan_Start) Modules()->AnalogScan_Start(TansyBase_GetScanManagerAnalog(), data);
}

int AnalogScanProcessEvent_Add(void) {
    return Queue("AnalogScanProcess", EVENT_ANALOG_SCAN_PROCESS, AnalogScanProcessEvent_Run, 0, nullptr);
}

void AnalogScanProcessEvent_Run(uint32_t argument, void* data) {
    if (Modules()->AnalogScan_Process) Modules()->AnalogScan_Process(TansyBase_GetScanManagerAnalog());
}

int AnalogScanStopEvent_Add(void) {
    return Queue("AnalogScanStop", EVENT_ANALOG_SCAN_STOP, AnalogScanStopEvent_Run, 0, nullptr);
}

void AnalogScanStopEvent_Run(uint32_t argument, void* data) {
    if (Modules()->AnalogScan_Stop) Modules()->AnalogScan_Stop();
}

// The channel number goes into the argument word and is looked up only in the run, so the values
// used are those current at that moment.
int AnalogStartServiceEvent_Add(uint32_t channel) {
    return Queue("AnalogStartService", EVENT_ANALOG_START_SERVICE, AnalogStartServiceEvent_Run, channel, nullptr);
}

void AnalogStartServiceEvent_Run(uint32_t argument, void* data) {
    uint32_t a = 0, b = 0;
    // A failed lookup resets both values, discarding anything it may have written. With a failed
    // lookup or no lookup hook, the tuning request below goes out with 0 and 0.
    if (Modules()->AnalogScan_LookupChannel && !Modules()->AnalogScan_LookupChannel(argument, &a, &b)) a = b = 0;
    // The analog link takes the channel's two values as a tuning request.
    DataLink* link = TansyBase_GetDataLinkAnalog();
    // Tune first, then start delivery; the other way round, delivery would begin on the earlier
    // tuning.
    if (link->SetFrequency) link->SetFrequency(a, b, 0);
    if (link->StartGetTsData) link->StartGetTsData();
}

int AnalogStopServiceEvent_Add(void) {
    return Queue("AnalogStopService", EVENT_ANALOG_STOP_SERVICE, AnalogStopServiceEvent_Run, 0, nullptr);
}

void AnalogStopServiceEvent_Run(uint32_t argument, void* data) {
    DataLink* link = TansyBase_GetDataLinkAnalog();
    if (link->StopGetTSData) link->StopGetTSData();
}

// Defines the public remove function of a family as a plain call of the shared one. TS data is
// absent from the list because it needs its own version above. Queue stores the shared function in
// its records directly, so these names give other callers the same release.
#define TANSY_EVENT_DEFAULT_REMOVE(name) \
    void name##Event_Remove(EventInfo* event) { FreeDataAndRecord(event); }
TANSY_EVENT_DEFAULT_REMOVE(DeviceInit)
TANSY_EVENT_DEFAULT_REMOVE(DeviceTerm)
TANSY_EVENT_DEFAULT_REMOVE(ServiceStart)
TANSY_EVENT_DEFAULT_REMOVE(ServiceStop)
TANSY_EVENT_DEFAULT_REMOVE(CaptionStart)
TANSY_EVENT_DEFAULT_REMOVE(CaptionStop)
TANSY_EVENT_DEFAULT_REMOVE(DsmccStart)
TANSY_EVENT_DEFAULT_REMOVE(DsmccReStart)
TANSY_EVENT_DEFAULT_REMOVE(DsmccStop)
TANSY_EVENT_DEFAULT_REMOVE(ServiceDiscoveryStart)
TANSY_EVENT_DEFAULT_REMOVE(ServiceDiscoveryProcess)
TANSY_EVENT_DEFAULT_REMOVE(ServiceDiscoveryForceNextFrequency)
TANSY_EVENT_DEFAULT_REMOVE(ServiceDiscoveryStop)
TANSY_EVENT_DEFAULT_REMOVE(StartGetParentRating)
TANSY_EVENT_DEFAULT_REMOVE(StopGetParentRating)
TANSY_EVENT_DEFAULT_REMOVE(ChangeAudioLanguage)
TANSY_EVENT_DEFAULT_REMOVE(AnalogDeviceInit)
TANSY_EVENT_DEFAULT_REMOVE(AnalogDeviceTerm)
TANSY_EVENT_DEFAULT_REMOVE(AnalogScanStart)
TANSY_EVENT_DEFAULT_REMOVE(AnalogScanProcess)
TANSY_EVENT_DEFAULT_REMOVE(AnalogScanStop)
TANSY_EVENT_DEFAULT_REMOVE(AnalogStartService)
TANSY_EVENT_DEFAULT_REMOVE(AnalogStopService)
#undef TANSY_EVENT_DEFAULT_REMOVE
