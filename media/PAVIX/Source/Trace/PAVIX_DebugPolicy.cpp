/*
 * Keeps the switches that decide whether debug text goes out, formats that text in shared buffers,
 * and helps to record heap blocks and count memory use. A trace call must pass the global and the
 * module switch; its text is then formatted in one buffer, copied to a second and handed to the
 * porting layer, while a failed verify writes straight to the second. The heap helpers trace as
 * module 1 and so overwrite the same buffers. The record list and the statistics live in
 * structures the caller supplies and must initialise first.
 */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "../Porting/PAVIX_PG.h"
#include "PAVIX_Trace.h"

namespace {

PAVIX_DebugFlag gFlags;
unsigned char gDebugInfo[64];
// Shared text buffers of the policy (callers serialise, as the rest of the policy assumes).
char gTraceBuffer[2086];
// 128 bytes larger than gTraceBuffer, so copying the trace text over cannot cut it.
char gOutputBuffer[2214];

// Indexed by module number 0 to 8; the switches run to 31, so 9 to 31 have no tag.
const char* const kModuleTags[] = {"NONE",
                                   "AVCONTROLLER",
                                   "AVCONTROLLER_CALLTRACE",
                                   "AVCONTROLLER_INFO",
                                   "AVCONTROLLER_WARNING",
                                   "AVCONTROLLER_ERROR",
                                   "AVCONTROLLER_CONTROL",
                                   "AVCONTROLLER_AUDIO",
                                   "AVCONTROLLER_VIDEO"};

bool moduleOn(int index) {
    return gFlags.trace && index >= 1 && index <= 31 && gFlags.module[index];
}

}  // namespace

extern "C" {

void PAVIX_SwitchOnTrace(int on) { gFlags.trace = on ? 1 : 0; }
void PAVIX_SwitchOnVerify(int on) { gFlags.verify = on ? 1 : 0; }

void PAVIX_SwitchOnModuleTrace(int index, int on) {
    if (index >= 1 && index <= 31) gFlags.module[index] = on ? 1 : 0;
}

int PAVIX_DebugPolicy_IsSwitchOnModuleTrace(int index) {
    if (index < 1 || index > 31) return 0;
    return gFlags.module[index];
}

const char* PAVIX_DebugPolicy_GetModuleString(int index) {
    if (index < 0 || index >= (int)(sizeof kModuleTags / sizeof kModuleTags[0])) return "";
    return kModuleTags[index];
}

// Text beyond 2085 characters is cut. With copy zero the output buffer is cleared and sent without
// the text; if formatting yields nothing, the buffer keeps its earlier content and that is sent.
void PAVIX_DebugPolicy_Trace(int index, int ignored, int copy, const char* format, ...) {
    if (!moduleOn(index) || format == nullptr) return;
    memset(gTraceBuffer, 0, sizeof gTraceBuffer);
    va_list ap;
    va_start(ap, format);
    vsnprintf(gTraceBuffer, sizeof gTraceBuffer, format, ap);
    va_end(ap);
    if (gTraceBuffer[0] != '\0') {
        memset(gOutputBuffer, 0, sizeof gOutputBuffer);
        if (copy) snprintf(gOutputBuffer, sizeof gOutputBuffer, "%s", gTraceBuffer);
    }
    PAVIX_PG_ModuleTrace(gOutputBuffer);
}

// Sends again what the last trace or failed verify left in the output buffer.
void PAVIX_DebugPolicy_Trace0(int index) {
    if (moduleOn(index)) PAVIX_PG_ModuleTrace(gOutputBuffer);
}

// Depends on the verify switch alone; a nonzero condition means the check passed.
void PAVIX_DebugPolicy_Verify(const char* file, int line, int condition) {
    if (!gFlags.verify || condition) return;
    const char* pure = PAIVX_Util_GetPureFilename(file);
    snprintf(gOutputBuffer, sizeof gOutputBuffer, "%s(%d) : ASSERT FAILED", pure ? pure : "", line);
    PAVIX_PG_Verify(gOutputBuffer);
}

const char* PAVIX_DebugPolicy_GetOutputBuffer(void) { return gOutputBuffer; }

// Turns all switches off, so it has to run before they are set. The text buffers keep their
// content.
int DebugBase_Initialize(void) {
    memset(&gFlags, 0, sizeof gFlags);
    memset(gDebugInfo, 0, sizeof gDebugInfo);
    return 1;
}

void DebugBase_Terminate(void) {}
PAVIX_DebugFlag* DebugBase_GetDebugFlag(void) { return &gFlags; }
void* DebugBase_GetDebugInfo(void) { return gDebugInfo; }

const char* PAIVX_Util_GetPureFilename(const char* path) {
    if (path == nullptr) return nullptr;
    // A backslash wins over any slash, even a later one: a/b\c/d gives c/d. The result points into
    // path and is valid only as long as path is.
    const char* p = strrchr(path, '\\');
    if (p) return p + 1;
    p = strrchr(path, '/');
    return p ? p + 1 : path;
}

void* PAVIX_MemAllocInfo_HeapAlloc(int ignored, uint32_t size, int a, int b) {
    void* p = PAVIX_PG_Malloc_ext(size, __FILE__, __LINE__);
    if (p)
        PAVIX_DebugPolicy_Trace(1, 0, 1, "Memory allocation succeed, ptr: %p, blocksize: %u", p, size);
    else
        PAVIX_DebugPolicy_Trace(1, 0, 1, "Memory allocation failed, blocksize: %u", size);
    return p;
}

void PAVIX_MemAllocInfo_HeapFree(void* p, int a, int b) {
    if (p == nullptr) {
        PAVIX_DebugPolicy_Trace(1, 0, 1, "Memory is null");
        return;
    }
    PAVIX_PG_Free_ext(p, __FILE__, __LINE__);
    PAVIX_DebugPolicy_Trace(1, 0, 1, "Memory free succeed, ptr: %p", p);
}

// The record only notes pointer and never frees it, but owns its copy of file.
PAVIX_MemAllocInfo* PAVIX_MemAllocInfo_Allocate(void* pointer, uint32_t size, const char* file, int line) {
    PAVIX_MemAllocInfo* r = (PAVIX_MemAllocInfo*)calloc(1, sizeof *r);
    if (!r) return nullptr;
    r->pointer = pointer;
    r->size = size;
    r->line = line;
    if (file) {
        r->file = strdup(file);
        if (!r->file) {
            free(r);
            return nullptr;
        }
    }
    return r;
}

void PAVIX_MemAllocInfo_DeAllocate(PAVIX_MemAllocInfo* record) {
    if (!record) return;
    free(record->file);
    free(record);
}

// Zeroing frees nothing, so a list that still holds records must go through DeInitialize instead.
int PAVIX_MemAllocInfoList_Initialize(PAVIX_MemAllocInfoList* list) {
    if (!list) return 0;
    memset(list, 0, sizeof *list);
    return 1;
}

// The list takes over the record; Remove frees it later. The sequence is the count before
// insertion, 0 for the first record and 1 for the second, so a number can recur after a removal.
int PAVIX_MemAllocInfoList_Insert(PAVIX_MemAllocInfoList* list, PAVIX_MemAllocInfo* record) {
    if (!list || !record) return 0;
    record->sequence = list->count;
    record->prev = nullptr;
    record->next = list->head;
    if (list->head) list->head->prev = record;
    list->head = record;
    list->count++;
    list->counter2++;
    return 1;
}

// Searches from the newest record and drops only the first match; an older record with the same
// pointer stays.
int PAVIX_MemAllocInfoList_Remove(PAVIX_MemAllocInfoList* list, void* pointer) {
    if (!list) return 0;
    for (PAVIX_MemAllocInfo* r = list->head; r; r = r->next) {
        if (r->pointer != pointer) continue;
        if (r->prev) r->prev->next = r->next;
        else list->head = r->next;
        if (r->next) r->next->prev = r->prev;
        PAVIX_MemAllocInfo_DeAllocate(r);
        list->count--;
        return 1;
    }
    return 0;
}

// Each pass looks up the head's own pointer, so the head is what gets removed and the loop ends.
int PAVIX_MemAllocInfoList_DeInitialize(PAVIX_MemAllocInfoList* list) {
    if (!list) return 0;
    while (list->head) PAVIX_MemAllocInfoList_Remove(list, list->head->pointer);
    list->count = 0;
    return 1;
}

int PAVIX_MemStatistics_Initialize(PAVIX_MemStatistics* stats) {
    if (!stats) return 0;
    memset(stats, 0, sizeof *stats);
    return 1;
}

int PAVIX_MemStatistics_DeInitialize(PAVIX_MemStatistics* stats) { return PAVIX_MemStatistics_Initialize(stats); }

// Peaks are compared after adding: 100 and then 50 on one index give a peak of 150, which a later
// decrease leaves alone.
int PAVIX_MemStatistics_Increase(PAVIX_MemStatistics* stats, int index, uint32_t n) {
    if (!stats || index < 0 || index >= 32) return 0;
    stats->total += n;
    stats->current[index] += n;
    if (stats->total > stats->peakTotal) stats->peakTotal = stats->total;
    if (stats->current[index] > stats->peak[index]) stats->peak[index] = stats->current[index];
    return 1;
}

// n must not exceed what was added, because the unsigned counters would wrap.
int PAVIX_MemStatistics_Decrease(PAVIX_MemStatistics* stats, int index, uint32_t n) {
    if (!stats || index < 0 || index >= 32) return 0;
    stats->total -= n;
    stats->current[index] -= n;
    return 1;
}

}  // extern "C"
