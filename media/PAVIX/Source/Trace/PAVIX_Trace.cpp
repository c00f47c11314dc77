/*
 * Decides whether a trace message is printed and under which group and module names. The high byte
 * of an id selects one of eight groups and the low byte a module in it; both index the shared
 * table gGroups. A message is compared with the global, group and module thresholds in turn, then
 * formatted and passed to the porting layer together with the redirect file. Module names and
 * thresholds exist only after a descriptor table has been registered, so registration has to come
 * before any module threshold is changed.
 */
#include "PAVIX_Trace.h"

#include <stdarg.h>
#include <string.h>

#include "../Porting/PAVIX_PG.h"

namespace {

// The three arrays run in parallel, indexed by the low byte of the id; a module's name and
// threshold count only while its registered flag is set.
struct TraceGroup {
    int severity;
    int modSeverity[PAVIX_TRACE_MAX_MODULES];
    char modName[PAVIX_TRACE_MAX_MODULES][PAVIX_TRACE_MODNAME_LEN];
    unsigned char registered[PAVIX_TRACE_MAX_MODULES];
};

// Plain process-wide tables: registration happens at start-up, severity changes are single writes.
int gGlobalSeverity = 0;
// Zeroed at start, so every group threshold begins at 0 and holds back no severity from NONE to
// ASRT.
TraceGroup gGroups[PAVIX_TRACE_MAX_GROUPS];
// Borrowed from the caller of RedirectMsg and never closed here, so it must stay open while
// messages are traced.
FILE* gTraceFile = nullptr;

// The order must match the indexes returned by groupIndex.
const char* const kGroupNames[PAVIX_TRACE_MAX_GROUPS] = {"PAVIX", "AVREC", "T-SFT", "MEDIQ",
                                                         "DFLOW", "NOTAD", "TRACE", "CUSTM"};
// Indexed by the PAVIX_SEV_ values, so both must keep the same order.
const char* const kSevNames[] = {"NONE", "DBUG", "INFO", "WARN", "IMPT", "FATL", "ASRT"};
const char kNoDef[] = "NODEF";

// Group index of a module id, -1 when it belongs to no group.
int groupIndex(int id) {
    // 0x80FF is the last id of the highest group; 0x8100 and 0x9000 therefore belong to none.
    if (id < 0 || id > 0x80FF) return -1;
    switch ((id >> 8) & 0xFF) {
        case 0x01: return 0;
        case 0x02: return 1;
        case 0x04: return 2;
        case 0x08: return 3;
        case 0x10: return 4;
        case 0x20: return 5;
        case 0x40: return 6;
        case 0x80: return 7;
        // A high byte that is zero or has several bits set falls to group 0: 0x300 is treated like
        // 0x100.
        default: return 0;
    }
}

// A negative argument arrives as a huge unsigned value and so ends up as ASRT.
int clampSev(unsigned s) { return s > PAVIX_SEV_ASRT ? PAVIX_SEV_ASRT : (int)s; }

}  // namespace

extern "C" {

// Returns the length of the text as printed, or 0 when a threshold stops the message. An id
// outside every group skips the group and module checks and prints with NODEF for both names.
int PAVIX_Trace_FilterMsg(int moduleId, unsigned severity, const char* format, ...) {
    int g = groupIndex(moduleId);
    if ((int)severity < gGlobalSeverity) return 0;
    const char* grpName = kNoDef;
    const char* modName = kNoDef;
    if (g >= 0) {
        const TraceGroup& grp = gGroups[g];
        if ((int)severity < grp.severity) return 0;
        int m = moduleId & 0xFF;
        // An unregistered module has no threshold of its own: 0x10B passes on the global and group
        // checks alone and keeps the name NODEF.
        if (m < PAVIX_TRACE_MAX_MODULES && grp.registered[m]) {
            if ((int)severity < grp.modSeverity[m]) return 0;
            modName = grp.modName[m];
        }
        grpName = kGroupNames[g];
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    if (n < 0) return 0;
    PAVIX_PG_PrintTraceMsg(gTraceFile, grpName, modName, moduleId, PAVIX_Trace_GetSevName(severity),
                           severity, text);
    // vsnprintf reports the length the full text would have had, so a text of 1500 characters has
    // to be reported as the 1023 that fit.
    return n < (int)sizeof text ? n : (int)sizeof text - 1;
}

// The group comes from the argument, and only the low byte of each entry's id is used. Registering
// again overwrites names and thresholds but leaves the group threshold alone.
int PAVIX_Trace_RegisterModuleGroup(int group, const PAVIX_ModuleDescriptor* table) {
    int g = groupIndex(group);
    if (g < 0 || table == nullptr) return -1;
    TraceGroup& grp = gGroups[g];
    for (int i = 0; i < PAVIX_TRACE_MAX_MODULES; i++) {
        const PAVIX_ModuleDescriptor& d = table[i];
        if (d.id == 0) continue;
        unsigned m = d.id & 0xFF;
        // This is the end mark: 0x120 has low byte 32, one past the last module. A table with
        // fewer than 32 entries must have it, or the loop reads beyond its end.
        if (m >= PAVIX_TRACE_MAX_MODULES) break;
        grp.modSeverity[m] = (int)d.severity;
        memcpy(grp.modName[m], d.name, PAVIX_TRACE_MODNAME_LEN);
        grp.modName[m][PAVIX_TRACE_MODNAME_LEN - 1] = '\0';
        grp.registered[m] = 1;
    }
    return 0;
}

int PAVIX_Trace_GetGlobalSeverity(void) { return gGlobalSeverity; }

int PAVIX_Trace_SetGlobalSeverity(unsigned severity) {
    gGlobalSeverity = clampSev(severity);
    return gGlobalSeverity;
}

int PAVIX_Trace_GetGrpSeverity(int id) {
    int g = groupIndex(id);
    return g < 0 ? -1 : gGroups[g].severity;
}

int PAVIX_Trace_SetGrpSeverity(int id, unsigned severity) {
    int g = groupIndex(id);
    if (g < 0) return -1;
    gGroups[g].severity = clampSev(severity);
    return gGroups[g].severity;
}

// Sets *m even when it returns null; callers may use it as an index only with a non-null result.
static TraceGroup* registeredModule(int id, int* m) {
    int g = groupIndex(id);
    *m = id & 0xFF;
    if (g < 0 || *m >= PAVIX_TRACE_MAX_MODULES || !gGroups[g].registered[*m]) return nullptr;
    return &gGroups[g];
}

int PAVIX_Trace_GetModSeverity(int id) {
    int m;
    TraceGroup* grp = registeredModule(id, &m);
    return grp ? grp->modSeverity[m] : -1;
}

int PAVIX_Trace_SetModSeverity(int id, unsigned severity) {
    int m;
    TraceGroup* grp = registeredModule(id, &m);
    if (!grp) return -1;
    // Not clamped, unlike the global and group thresholds: a stored 9 silences the module for
    // every severity up to ASRT.
    grp->modSeverity[m] = (int)severity;
    return grp->modSeverity[m];
}

const char* PAVIX_Trace_GetGrpName(int id) {
    int g = groupIndex(id);
    return g < 0 ? kNoDef : kGroupNames[g];
}

const char* PAVIX_Trace_GetModName(int id) {
    int m;
    TraceGroup* grp = registeredModule(id, &m);
    return grp ? grp->modName[m] : kNoDef;
}

const char* PAVIX_Trace_GetSevName(unsigned severity) {
    return severity <= PAVIX_SEV_ASRT ? kSevNames[severity] : kNoDef;
}

// Counts the zero bits below the lowest set group bit: 0x8003 becomes 0x80 and gives 7. With no
// group bit the loop stops at 31.
int PAVIX_Trace_GetReadableGrpID(int id) {
    unsigned g = ((unsigned)id >> 8);
    int n = 0;
    while (n < 31 && !(g & 1u)) {
        g >>= 1;
        n++;
    }
    return n;
}

int PAVIX_Trace_GetRealGrpID(int n) {
    if (n < 0 || n >= 32) return 0;
    return (int)(0x100u << n);
}

int PAVIX_Trace_GetReadableModID(int id) {
    int m = id & 0xFF;
    return m > 31 ? -1 : m;
}

// Accepts a group as a number or as an id: 3 with index 5 becomes 0x800 + 5 = 0x805, and 0x200
// with 4 gives 0x204.
int PAVIX_Trace_GetRealModID(int group, int index) {
    if ((group & 0xFF00) == 0) {
        if (group < 0 || group >= 32) return -1;
        group = PAVIX_Trace_GetRealGrpID(group);
    }
    if (index < 0 || index >= 32) return -1;
    return group + index;
}

int PAVIX_Trace_RedirectMsg(FILE* file) {
    if (file == nullptr) return -1;
    gTraceFile = file;
    return 0;
}

void PAVIX_Trace_ResetForTest(void) {
    gGlobalSeverity = 0;
    memset(gGroups, 0, sizeof gGroups);
    gTraceFile = nullptr;
}

// A name may have at most 15 characters, since the terminator must also fit in the 16-byte field.
#define MOD(id, name, sev) {id, name, sev}
const PAVIX_ModuleDescriptor PAVIX_TraceTable_PAVIX[] = {
    MOD(0x100, "Heap           ", 2), MOD(0x101, "Media Queue    ", 2), MOD(0x102, "AV Controller  ", 2),
    MOD(0x103, "System         ", 2), MOD(0x104, "AV All         ", 2), MOD(0x105, "Call Trace     ", 2),
    MOD(0x106, "AV Sync        ", 2), MOD(0x107, "Audio Task     ", 2), MOD(0x108, "Video Task     ", 2),
    MOD(0x109, "Subtitle Task  ", 2), MOD(0x10A, "Render Task  ", 2),   MOD(0x120, "", 0),
};
const PAVIX_ModuleDescriptor PAVIX_TraceTable_AVREC[] = {
    MOD(0x200, "AVR Interface  ", 2), MOD(0x201, "Rec Agent      ", 2), MOD(0x202, "Q Controller   ", 2),
    MOD(0x203, "File Writer    ", 2), MOD(0x204, "Sync Filter    ", 2), MOD(0x220, "", 0),
};
// The closing 0x220 carries another group's high byte, which does no harm because only its low
// byte 0x20 ends the registration.
const PAVIX_ModuleDescriptor PAVIX_TraceTable_TSFT[] = {
    MOD(0x400, "TimeShifter    ", 2), MOD(0x401, "Buffer Supplier", 2), MOD(0x220, "", 0),
};
const PAVIX_ModuleDescriptor PAVIX_TraceTable_MEDIQ[] = {
    MOD(0x800, "Media Q        ", 2), MOD(0x801, "Generic Q      ", 2), MOD(0x220, "", 0),
};
// Entries with 3 start at WARN, so their INFO messages are dropped until the threshold is lowered.
const PAVIX_ModuleDescriptor PAVIX_TraceTable_CUSTM[] = {
    MOD(0x8000, "Audio Decoder  ", 2), MOD(0x8001, "Audio Renderer ", 2), MOD(0x8002, "Video Decoder  ", 2),
    MOD(0x8003, "Video Renderer ", 2), MOD(0x8004, "Caption Display", 2), MOD(0x8005, "System Porting ", 3),
    MOD(0x8006, "Task Porting   ", 3), MOD(0x8007, "Rec proxy      ", 2), MOD(0x8008, "Rec service    ", 2),
    MOD(0x8009, "Time Shifter   ", 2), MOD(0x800A, "Mpeg Recorder  ", 2), MOD(0x800B, "Base State     ", 2),
    MOD(0x800C, "Engine Starter ", 2), MOD(0x800D, "PAVIX Player   ", 2), MOD(0x800E, "Media Player   ", 2),
    MOD(0x800F, "JNI Layer      ", 2), MOD(0x8010, "Binder         ", 2), MOD(0x8011, "System Monitor ", 2),
    MOD(0x8012, "Media Data Flow", 3), MOD(0x8013, "Other          ", 2), MOD(0x8020, "", 0),
};
#undef MOD

}  // extern "C"
