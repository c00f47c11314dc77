/*
 * Formats trace lines and keeps two kinds of memory accounts, sending its text to the trace hook
 * of the OS driver. Traces pass a global and a per-module switch, refusals skip both, and the
 * memory reports go straight to the hook. The statistics are plain counters in a struct the caller
 * supplies, while the heap book is a linked list in one shared object, changed under a lock.
 * Tearing down either account prints what is still outstanding and then clears it.
 */
#include "Porting/GingaDebugPolicy.h"

#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Indexed by module number, so the order matters and the bounds check in the lookup must match the
// length.
const char* const kModuleNames[] = {"GINGA_NONE", "GINGA_UTIL", "GINGA_CORE",      "GINGA_XML",
                                    "GINGA_LUA",  "GINGA_TEST", "GINGA_CALLTRACE", "GINGA_HEAP"};

GingaDebugInfo g_gingaDebugInfo;
// The heap book is shared by every thread that allocates through it.
std::mutex g_heapLock;

void SinkLine(const char* text) {
    if (g_gingaOsDriver.DebugFunction_Trace) g_gingaOsDriver.DebugFunction_Trace(text);
}

void SinkFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void SinkFormat(const char* fmt, ...) {
    // Text beyond 511 characters is cut, which bounds every report line, including those carrying
    // a file path.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    SinkLine(line);
}

}  // namespace

// Names cover 0 to 7 while the trace switches cover 1 to 8, so a line traced under module 8 is
// prefixed "[ERROR]".
const char* GingaModule_GetModuleString(int module) {
    return module >= 0 && module < 8 ? kModuleNames[module] : "ERROR";
}

const char* GingaDebugPolicy_GetModuleString(int module) { return GingaModule_GetModuleString(module); }

void GingaDebugPolicy_SwitchOnModuleTrace(int module, int on) {
    if (module >= 1 && module <= 8) g_gingaOsDriver.moduleTrace[module] = (uint8_t)on;
}

void GingaDebugPolicy_SwitchOnTrace(int on) { g_gingaOsDriver.globalTrace = (uint8_t)on; }

int GingaDebugPolicy_IsSwitchOnModuleTrace(int module) {
    return module >= 1 && module <= 8 ? g_gingaOsDriver.moduleTrace[module] : 0;
}

// The hook is tested first, so with no hook installed nothing gets formatted.
int GingaDebugPolicy_IsTracing(int module) {
    return g_gingaOsDriver.DebugFunction_Trace && g_gingaOsDriver.globalTrace &&
           GingaDebugPolicy_IsSwitchOnModuleTrace(module);
}

namespace {
int WriteTrace(int module, const char* fmt, va_list ap) {
    // Buffers per call: traces come from the run-event, timer and Java threads at once.
    char message[2086];
    // 128 bytes larger than the message buffer, leaving room for the bracketed module name in
    // front of a full message.
    char line[2214];
    memset(message, 0, sizeof(message));
    int n = g_gingaOsDriver.OS_VsnPrintf(message, sizeof(message), fmt, ap);
    // An empty message produces no line at all, not a bare prefix; the zeroed buffer makes this
    // test valid even if the formatter writes nothing.
    if (message[0]) {
        memset(line, 0, sizeof(line));
        snprintf(line, sizeof(line), "[%s] %s", GingaDebugPolicy_GetModuleString(module), message);
        g_gingaOsDriver.DebugFunction_Trace(line);
    }
    // This is the formatter's own result and does not count the prefix.
    return n;
}
}  // namespace

int GingaDebugPolicy_Trace(int module, const char*, int, const char* fmt, ...) {
    if (!GingaDebugPolicy_IsTracing(module)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = WriteTrace(module, fmt, ap);
    va_end(ap);
    return n;
}

// Ignores the global and module switches, so a refusal is reported even while tracing is off.
int GingaDebugPolicy_Refuse(int module, const char*, int, const char* fmt, ...) {
    if (!g_gingaOsDriver.DebugFunction_Trace || !g_gingaOsDriver.OS_VsnPrintf) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = WriteTrace(module, fmt, ap);
    va_end(ap);
    return n;
}

GingaDebugInfo* TansyBase_GingaGetDebugInfo(void) { return &g_gingaDebugInfo; }

// Peaks move only here. Adding 100 and 50, removing 100, then adding 20 leaves 70 current bytes
// and a peak of 150. A module number out of range still counts in the totals.
void GingaMemStatistics_Increase(GingaMemStatistics* s, int module, uint32_t size) {
    if (!s) return;
    s->curBytes += size;
    s->curBlocks++;
    if (s->curBytes > s->maxBytes) s->maxBytes = s->curBytes;
    if (s->curBlocks > s->maxBlocks) s->maxBlocks = s->curBlocks;
    if (module < 0 || module >= GINGA_MODULE_COUNT) return;
    GingaMemModuleStatistics* m = &s->module[module];
    m->curBytes += size;
    m->curBlocks++;
    if (m->curBytes > m->maxBytes) m->maxBytes = m->curBytes;
    if (m->curBlocks > m->maxBlocks) m->maxBlocks = m->curBlocks;
}

// Must receive the same module and size as the matching increase, or the remainder shows up as a
// leak in the final report.
void GingaMemStatistics_Decrease(GingaMemStatistics* s, int module, uint32_t size) {
    if (!s) return;
    s->curBytes -= size;
    s->curBlocks--;
    if (module < 0 || module >= GINGA_MODULE_COUNT) return;
    s->module[module].curBytes -= size;
    s->module[module].curBlocks--;
}

void GingaMemStatistics_DeInitialize(GingaMemStatistics* s) {
    if (!s) return;
    SinkFormat("[Memory Statistics] : Max Memory Use : %dBytes\n[Memory Statistics] : Max Block Count : %d\n",
               (int)s->maxBytes, (int)s->maxBlocks);
    for (int m = 0; m < GINGA_MODULE_COUNT; m++) {
        const char* name = GingaModule_GetModuleString(m);
        SinkFormat("    [%s] Max Memory Use : %dBytes\n    [%s] Max Block Count : %d\n", name,
                   (int)s->module[m].maxBytes, name, (int)s->module[m].maxBlocks);
    }
    SinkFormat("[Memory Statistics] : Memory Leak - %d\n", (int)s->curBytes);
    for (int m = 0; m < GINGA_MODULE_COUNT; m++)
        if (s->module[m].curBytes) SinkFormat("    [%s] %d\n", GingaModule_GetModuleString(m), (int)s->module[m].curBytes);
    // Clears the peaks too, so the struct starts again from zero.
    memset(s, 0, sizeof(*s));
}

void* GingaMemAllocInfo_HeapAlloc(int module, uint32_t size, const char* file, int line) {
    void* block = g_gingaOsDriver.OS_Malloc(size);
    if (!block) {
        GINGA_TRACE(8, "Memory allocation failed, blocksize: %d\n", (int)size);
        return nullptr;
    }
    GingaMemAllocEntry* e = (GingaMemAllocEntry*)g_gingaOsDriver.OS_Malloc(sizeof(GingaMemAllocEntry));
    if (!e) {
        // Without a book entry the block is given back, so a caller never holds a block that the
        // book does not know.
        g_gingaOsDriver.OS_Free(block);
        GINGA_TRACE(8, "Memory allocation failed, blocksize: %d\n", (int)size);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_heapLock);
    GingaMemAllocInfoList* list = &g_gingaDebugInfo.leaks;
    e->block = block;
    // Only the pointer is kept, so the file string must outlive the entry; `__FILE__` literals do.
    e->file = file ? file : "";
    e->size = size;
    e->line = line;
    e->sequence = list->nextSequence++;
    e->next = nullptr;
    e->prev = list->last;
    if (list->last) list->last->next = e;
    list->last = e;
    list->count++;
    return block;
}

void GingaMemAllocInfo_HeapFree(void* block, const char*, int) {
    if (!block) {
        GINGA_TRACE(8, "Memory is null\n");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_heapLock);
        GingaMemAllocInfoList* list = &g_gingaDebugInfo.leaks;
        // Searches from the newest entry backwards, so short-lived blocks are found quickly. A
        // block missing from the book falls through and is still released below.
        for (GingaMemAllocEntry* e = list->last; e; e = e->prev) {
            if (e->block != block) continue;
            if (e->prev) e->prev->next = e->next;
            if (e->next) e->next->prev = e->prev;
            if (list->last == e) list->last = e->prev;
            list->count--;
            g_gingaOsDriver.OS_Free(e);
            break;
        }
    }
    // Comes after the unlinking: once released, the address may be handed to another thread, whose
    // new entry must not coexist with the old one.
    g_gingaOsDriver.OS_Free(block);
}

// Walks back to the oldest entry first, so leaks print in allocation order. Only the entries are
// freed; the leaked blocks themselves stay allocated.
void GingaMemAllocInfoList_DeInitialize(void) {
    std::lock_guard<std::mutex> guard(g_heapLock);
    GingaMemAllocInfoList* list = &g_gingaDebugInfo.leaks;
    GingaMemAllocEntry* e = list->last;
    while (e && e->prev) e = e->prev;
    while (e) {
        GingaMemAllocEntry* next = e->next;
        SinkFormat("[Memory Leak] [File : %s] [Line : %d] - [Size : %d]\n", e->file, (int)e->line, (int)e->size);
        g_gingaOsDriver.OS_Free(e);
        e = next;
    }
    list->last = nullptr;
    list->count = 0;
}
