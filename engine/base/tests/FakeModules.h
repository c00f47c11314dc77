/*
 * Builds a module table from captureless lambdas that write into one shared record, so a test can
 * run the engine and then compare what the record holds. Reset empties the record and installs the
 * table in one step. It has to come before TansyBase_Initialize for the log to start at the first
 * manager's creation.
 */
#pragma once
// Stand-in managers for the engine record's members: they log every call so tests can check
// order and arguments, and can be told to fail their initialisation.
#include <string>
#include <vector>

#include "base/TansyModules.h"

namespace fake {

struct Record {
    std::vector<std::string> calls;
    std::string failInit;  // member whose Initialize returns 0
    // Starts at the same value the tuning test expects after a failed tune, so that test tunes
    // successfully first to see the target move.
    uint32_t target = 0xFFFFFFFFu;
    // Kept apart from calls: processed data leaves no entry in the ordered log.
    std::vector<std::pair<uint32_t, uint32_t>> processed;  // (length, tag)
};

// The local static of an inline function is one object across the whole program, so the lambdas
// and the tests see the same record without captures.
inline Record& R() {
    static Record r;
    return r;
}

inline void Log(const std::string& s) { R().calls.push_back(s); }
// Logs before it decides, so a member told to fail still leaves its entry: with failInit "sm" the
// log gains "sm.init" and the result is 0.
inline int Init(const char* name) {
    Log(std::string(name) + ".init");
    return R().failInit == name ? 0 : 1;
}

// Zeroing first leaves unassigned slots null, ServiceManager_StopCaption for example, and the
// engine skips those.
inline TansyModules Modules() {
    TansyModules m = {};
    m.mpeg2SystemSize = 64;
    m.Mpeg2System_Initialize = [](Mpeg2System*) { return Init("mpeg"); };
    m.Mpeg2System_Terminate = [](Mpeg2System*) { Log("mpeg.term"); return 1; };
    m.Mpeg2System_SetTargetStream = [](Mpeg2System*, uint32_t id) {
        Log("mpeg.target " + std::to_string(id));
        R().target = id;
    };
    m.Mpeg2System_GetTargetStream = [](Mpeg2System*) { return R().target; };
    m.Mpeg2System_ProcessData = [](Mpeg2System*, uint8_t*, uint32_t length, uint32_t tag, uint32_t) {
        R().processed.push_back({length, tag});
        return 0;
    };
    m.serviceManagerSize = 32;
    m.ServiceManager_Initialize = [](ServiceManager*) { return Init("sm"); };
    m.ServiceManager_Terminate = [](ServiceManager*) { Log("sm.term"); return 1; };
    m.ServiceManager_ServiceStart = [](ServiceManager*, uint8_t ch, uint32_t a, uint32_t b) {
        Log("sm.start " + std::to_string(ch) + " " + std::to_string(a) + " " + std::to_string(b));
        return 1;
    };
    m.ServiceManager_ServiceStop = [](ServiceManager*) { Log("sm.stop"); return 1; };
    m.ServiceManager_StartCaption = [](ServiceManager*, uint8_t l) { Log("sm.caption " + std::to_string(l)); return 1; };
    // Takes exactly n characters, so the directory needs no terminator.
    m.ServiceManager_StartDsmcc = [](ServiceManager*, const char* d, uint32_t n) {
        Log("sm.dsmcc " + std::string(d, n));
        return 1;
    };
    m.ServiceManager_StartGetParentRating = [](ServiceManager*, uint8_t a, uint16_t b) {
        Log("sm.rating " + std::to_string(a) + " " + std::to_string(b));
        return 1;
    };
    m.ServiceManager_ChangeAudioLanguage = [](ServiceManager*, uint8_t l) { Log("sm.audio " + std::to_string(l)); return 1; };
    m.epgManagerSize = 32;
    m.EPGManager_Initialize = [](EPGManager*) { return Init("epg"); };
    m.EPGManager_Terminate = [](EPGManager*) { Log("epg.term"); return 1; };
    m.discoverySize = 32;
    // Without a service manager this fails and logs nothing, so "discovery.init" in the log also
    // shows that one was passed.
    m.Discovery_Initialize = [](Discovery*, ServiceManager* sm) { return sm ? Init("discovery") : 0; };
    m.Discovery_Terminate = [](Discovery*) { Log("discovery.term"); return 1; };
    // Reads the first 32 bits behind the options pointer, which therefore must not be null.
    m.Discovery_Start = [](Discovery*, void* o) { Log("discovery.start " + std::to_string(*(uint32_t*)o)); return 1; };
    m.Discovery_ForceNextFrequency = [](Discovery*) { Log("discovery.next"); return 1; };
    return m;
}

inline void Reset() {
    R() = Record();
    TansyModules m = Modules();
    TansyBase_SetModules(&m);
}

}  // namespace fake
