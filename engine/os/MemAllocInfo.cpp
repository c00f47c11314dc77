/*
 * Tracks heap blocks so that those never freed can be reported. MemAllocInfo_HeapAlloc takes a
 * block from the installed table and puts a record for it into one global leak list;
 * MemAllocInfo_HeapFree drops the record and then returns the block. Deinitializing the list
 * prints whatever is left. The MemStatistics functions stand apart from this path: they count what
 * callers report to them, in the block passed in, and take no lock.
 */
#include "os/MemAllocInfo.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "os/DebugPolicy.h"

namespace {

DebugInfo g_debugInfo;
// The leak list is shared by every thread that allocates through the bookkeeping.
pthread_mutex_t g_leakListLock = PTHREAD_MUTEX_INITIALIZER;

// Goes straight to the Trace slot, so these reports appear whatever the trace switches say. Text
// beyond 511 characters is cut.
void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLine(const char* format, ...) {
    OSDriver* os = TansyBase_GetOSDriver();
    if (!os->Trace) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    os->Trace(line);
}

bool ValidModule(int module) { return module >= 0 && module < OSDRIVER_MODULE_COUNT; }

}  // namespace

DebugInfo* TansyBase_GetDebugInfo(void) { return &g_debugInfo; }

// The record comes from the table's own Malloc, since going through MemAllocInfo_HeapAlloc would
// record records without end. Only the file pointer is kept, so the string must outlive the
// record.
MemAllocInfo* MemAllocInfo_Allocate(void* block, uint32_t size, const char* file, int line) {
    OSDriver* os = TansyBase_GetOSDriver();
    MemAllocInfo* record = (MemAllocInfo*)os->Malloc(sizeof(MemAllocInfo));
    if (!record) return nullptr;
    memset(record, 0, sizeof(*record));
    record->block = block;
    record->size = size;
    record->file = file ? file : "";
    record->line = (uint32_t)line;
    return record;
}

void MemAllocInfo_DeAllocate(MemAllocInfo** record) {
    if (!record || !*record) return;
    TansyBase_GetOSDriver()->Free(*record);
    *record = nullptr;
}

// Takes no lock and forgets records without freeing them, so it belongs before the list's first
// use.
void MemAllocInfoList_Initialize(MemAllocInfoList* list) {
    if (!list) return;
    memset(list, 0, sizeof(*list));
}

void MemAllocInfoList_Insert(MemAllocInfoList* list, MemAllocInfo* record) {
    if (!list || !record) return;
    pthread_mutex_lock(&g_leakListLock);
    // Numbered under the lock, so sequence follows list order: the newest record sits at the head
    // and leaks are printed newest first.
    record->sequence = list->nextSequence++;
    record->prev = nullptr;
    record->next = list->head;
    if (list->head) list->head->prev = record;
    list->head = record;
    list->inserted++;
    pthread_mutex_unlock(&g_leakListLock);
}

int MemAllocInfoList_Remove(MemAllocInfoList* list, void* block) {
    if (!list) return 0;
    pthread_mutex_lock(&g_leakListLock);
    MemAllocInfo* r = list->head;
    while (r && r->block != block) r = r->next;
    if (r) {
        // A record without prev is the head, so the head pointer has to move instead of a
        // neighbour's next.
        if (r->prev) r->prev->next = r->next;
        else list->head = r->next;
        if (r->next) r->next->prev = r->prev;
    }
    pthread_mutex_unlock(&g_leakListLock);
    if (!r) return 0;
    // The record is already unlinked, so no other thread can find it through the list and it can
    // be freed without the lock.
    MemAllocInfo_DeAllocate(&r);
    return 1;
}

void MemAllocInfoList_PrintInfo(const MemAllocInfo* record) {
    if (!record) return;
    WriteLine("[Memory Leak] [File : %s] [Line : %d] - [Size : %d]\n", record->file ? record->file : "",
              (int)record->line, (int)record->size);
}

void MemAllocInfoList_DeInitialize(MemAllocInfoList* list) {
    if (!list) return;
    pthread_mutex_lock(&g_leakListLock);
    MemAllocInfo* r = list->head;
    // Detaching the whole chain first means that printing and freeing happen outside the lock.
    list->head = nullptr;
    pthread_mutex_unlock(&g_leakListLock);
    while (r) {
        // Read before the record is freed; MemAllocInfo_DeAllocate also sets r to null.
        MemAllocInfo* next = r->next;
        MemAllocInfoList_PrintInfo(r);
        MemAllocInfo_DeAllocate(&r);
        r = next;
    }
}

void* MemAllocInfo_HeapAlloc(int module, uint32_t size, const char* file, int line) {
    void* block = TansyBase_GetOSDriver()->Malloc(size);
    if (!block) {
        DebugPolicy_Trace(QE_HEAP, "", 0, "Memory allocation failed, blocksize: %d\n", (int)size);
        return nullptr;
    }
    MemAllocInfo* record = MemAllocInfo_Allocate(block, size, file, line);
    // A block without a record is still handed out. It cannot be reported as a leak, and
    // MemAllocInfo_HeapFree ignores the failed lookup.
    if (record) MemAllocInfoList_Insert(&g_debugInfo.leakList, record);
    return block;
}

void MemAllocInfo_HeapFree(void* block, const char* file, int line) {
    if (!block) {
        DebugPolicy_Trace(QE_HEAP, "", 0, "Memory is null\n");
        return;
    }
    // The record goes first: once the block is freed, another thread may get the same address, and
    // a lookup by address could then remove that thread's record.
    MemAllocInfoList_Remove(&g_debugInfo.leakList, block);
    TansyBase_GetOSDriver()->Free(block);
}

void MemStatistics_Initialize(MemStatistics* stats) {
    if (stats) memset(stats, 0, sizeof(*stats));
}

// Peaks only rise. Adding 100 and 50, releasing 100 and adding 30 leaves currentBytes at 80 and
// peakBytes at 150.
void MemStatistics_Increase(MemStatistics* stats, int module, uint32_t size) {
    if (!stats) return;
    stats->currentBytes += size;
    stats->currentBlocks++;
    if (stats->currentBytes > stats->peakBytes) stats->peakBytes = stats->currentBytes;
    if (stats->currentBlocks > stats->peakBlocks) stats->peakBlocks = stats->currentBlocks;
    // An out-of-range module still counts in the totals above, so the modules' sum can be lower
    // than the total.
    if (!ValidModule(module)) return;
    stats->moduleCurrentBytes[module] += size;
    stats->moduleCurrentBlocks[module]++;
    if (stats->moduleCurrentBytes[module] > stats->modulePeakBytes[module])
        stats->modulePeakBytes[module] = stats->moduleCurrentBytes[module];
    if (stats->moduleCurrentBlocks[module] > stats->modulePeakBlocks[module])
        stats->modulePeakBlocks[module] = stats->moduleCurrentBlocks[module];
}

// Stops at 0 instead of wrapping: taking 50 from 30 gives 0, not 4294967276.
static void SubtractClamped(uint32_t* value, uint32_t amount) { *value = *value > amount ? *value - amount : 0; }

void MemStatistics_Decrease(MemStatistics* stats, int module, uint32_t size) {
    if (!stats) return;
    SubtractClamped(&stats->currentBytes, size);
    SubtractClamped(&stats->currentBlocks, 1);
    if (!ValidModule(module)) return;
    SubtractClamped(&stats->moduleCurrentBytes[module], size);
    SubtractClamped(&stats->moduleCurrentBlocks[module], 1);
}

void MemStatistics_DeInitialize(MemStatistics* stats) {
    if (!stats) return;
    WriteLine("[Memory Statistics] : Max Memory Use : %dBytes\n[Memory Statistics] : Max Block Count : %d\n",
              (int)stats->peakBytes, (int)stats->peakBlocks);
    for (int m = 0; m < OSDRIVER_MODULE_COUNT; m++) {
        const char* name = Module_GetModuleString(m);
        WriteLine("    [%s] Max Memory Use : %dBytes\n    [%s] Max Block Count : %d\n", name,
                  (int)stats->modulePeakBytes[m], name, (int)stats->modulePeakBlocks[m]);
    }
    WriteLine("[Memory Statistics] : Memory Leak - %d\n", (int)stats->currentBytes);
    for (int m = 0; m < OSDRIVER_MODULE_COUNT; m++) {
        if (stats->moduleCurrentBytes[m] != 0)
            WriteLine("    [%s] %d\n", Module_GetModuleString(m), (int)stats->moduleCurrentBytes[m]);
    }
    memset(stats, 0, sizeof(*stats));
}

const char* Util_GetPureFilename(const char* path) {
    if (!path) return nullptr;
    size_t len = strlen(path);
    // An empty path is returned as it is, since path + 1 would point beyond its terminator.
    if (len == 0) return path;
    // Searches from the end: for "C:\src\a.c" it stops at index 6 and returns "a.c".
    for (size_t i = len; i-- > 1;) {
        if (path[i] == '\\') return path + i + 1;
    }
    return path + 1;
}
