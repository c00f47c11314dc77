// Per-thread heap accounting: 32 slots keyed by thread id, and two journals of allocations and
// releases. Process-wide and unsynchronised, as its one feeder (an allocator) is meant to be.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "PAVIXSystemMonitor.h"
#include "Porting/PAVIX_PG.h"

#define SM_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYSTEM_MONITOR, sev, fmt, ##__VA_ARGS__)

namespace {

// A tid of 0 marks a free slot. current and count describe blocks still held, while total adds up
// every size charged to the slot and largest is the biggest single request, not a peak of current.
// Allocating 100 and 50 and then freeing the 50 leaves current 100, count 1, total 150 and largest
// 100.
struct memoryinfo_t {
    uint32_t tid;
    uint32_t current;
    uint32_t total;
    uint32_t largest;
    uint32_t count;
};

enum { SLOTS = 32 };
memoryinfo_t gSlots[SLOTS];
int gMMAIsInited = 0;

bool inited(const char* what) {
    (void)what;
    if (gMMAIsInited == 1) return true;
    SM_TRACE(PAVIX_SEV_FATL, "Memory analyzer is not initailzied yet.");
    return false;
}

const char* setting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v && *v) ? v : fallback;
}

bool validSlot(int i) { return i >= 0 && i < SLOTS; }

}  // namespace

const char* PAVIX_MMA_AddJournalPath() { return setting("PAVIX_MMA_ADD_JOURNAL", "/system/bin/add"); }
const char* PAVIX_MMA_SubJournalPath() { return setting("PAVIX_MMA_SUB_JOURNAL", "/system/bin/sub"); }

// Raises the flag and nothing more. Slots keep what they held before, so a fresh count needs
// pavix_memory_analyzer_reset as well.
int pavix_memory_analyzer_init() {
    gMMAIsInited = 1;
    SM_TRACE(PAVIX_SEV_INFO, "pavix_memory_analyzer_init is done");
    return 0;
}
int pavix_memory_analyzer_deinit() {
    gMMAIsInited = 0;
    SM_TRACE(PAVIX_SEV_INFO, "pavix_memory_analyzer_deinit is done");
    return 0;
}
int pavix_memory_analyzer_start() { return 0; }
int pavix_memory_analyzer_stop() { return 0; }
int pavix_memory_analyzer_get_thread_information() { return 0; }

int pavix_memory_analyzer_addition_process(unsigned size, int tag) {
    if (!inited("add")) return -1;
    uint32_t tid = (uint32_t)syscall(SYS_gettid);
    int slot = -1;
    // The whole table is searched for the thread's own slot before a free one is taken. Slots
    // become free in the middle, so stopping at the first free or matching one could split a
    // thread over two slots.
    for (int i = 0; i < SLOTS && slot < 0; i++)
        if (gSlots[i].tid == tid) slot = i;
    for (int i = 0; i < SLOTS && slot < 0; i++)
        if (gSlots[i].tid == 0) slot = i;
    if (slot < 0) {
        SM_TRACE(PAVIX_SEV_FATL, "No more slot for memory tracker");
        return -1;
    }
    memoryinfo_t& m = gSlots[slot];
    m.tid = tid;
    if (size > m.largest) m.largest = size;
    m.current += size;
    m.total += size;
    m.count += 1;
    SM_TRACE(PAVIX_SEV_NONE, "pavix_memory_analyzer_addition_process is done : %d (%d)", (int)size, tag);
    return 0;
}

// Debits the thread named in the block's header, not the calling thread, so a block freed
// elsewhere still lowers the figures of its owner.
int pavix_memory_analyzer_subtraction_process(void* block) {
    if (!inited("sub") || block == nullptr) return -1;
    // The feeding allocator puts the owner's thread id and the size in front of the block.
    const uint32_t* header = (const uint32_t*)block - 2;
    uint32_t tid = header[0], size = header[1];
    for (int i = 0; i < SLOTS; i++) {
        memoryinfo_t& m = gSlots[i];
        if (m.tid != tid || tid == 0) continue;
        // Worked out before the subtraction, because it needs the old values. With count 1 and
        // current 100, freeing 100 empties the slot; freeing 60 does not.
        bool last = m.count == 1 && m.current == size;
        m.current -= size;
        m.count -= 1;
        if (last) {
            SM_TRACE(PAVIX_SEV_IMPT, "thread(%d)'ve just freed its all heap block(slot(%d) is empty)", (int)tid, i);
            // Zeroing also clears tid, which frees the slot for another thread and drops the total
            // and largest gathered so far.
            memset(&m, 0, sizeof m);
        }
        return 0;
    }
    SM_TRACE(PAVIX_SEV_FATL, "Thread ID is not exist");
    return -1;
}

int pavix_memory_analyzer_addfilewrite_process(void* block, int size, const char* sourceFile, int line) {
    if (!inited("addfile")) return -1;
    FILE* f = fopen(PAVIX_MMA_AddJournalPath(), "a");
    if (f == nullptr) {
        SM_TRACE(PAVIX_SEV_FATL, "pavix_memory_analyzer_addfilewrite_process is failed");
        return -1;
    }
    const char* file = sourceFile ? sourceFile : "";
    // Keeps the part after the last slash: /src/dir/file.cpp becomes file.cpp. A name without a
    // slash stays whole, and a null one leaves the field empty.
    const char* slash = strrchr(file, '/');
    if (slash) file = slash + 1;
    char when[32];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(when, sizeof when, "%l:%M:%S %p", &tmv);
    fprintf(f, "%x, %s, %d, %d, %s\n", (unsigned)(uintptr_t)block, file, size, line, when);
    fclose(f);
    return 0;
}

int pavix_memory_analyzer_subfilewrite_process(void* block, const char* sourceFile) {
    (void)sourceFile;
    if (!inited("subfile")) return -1;
    FILE* f = fopen(PAVIX_MMA_SubJournalPath(), "a");
    if (f == nullptr) {
        SM_TRACE(PAVIX_SEV_FATL, "pavix_memory_analyzer_subfilewrite_process is failed");
        return -1;
    }
    // Prints the low 32 bits of the address, the same form as the first field of the add journal,
    // so entries of the two can be compared.
    fprintf(f, "%x,\n", (unsigned)(uintptr_t)block);
    fclose(f);
    return 0;
}

// Works whether or not the analyzer is initialised. A journal that can't be removed, for instance
// because it does not exist, is just traced; the slots are cleared and 0 is returned either way.
int pavix_memory_analyzer_reset() {
    if (unlink(PAVIX_MMA_AddJournalPath()) != 0) SM_TRACE(PAVIX_SEV_FATL, "[MOLQ] ADD File deleting is failed.");
    if (unlink(PAVIX_MMA_SubJournalPath()) != 0) SM_TRACE(PAVIX_SEV_FATL, "[MOLQ] SUB File deleting is failed.");
    memset(gSlots, 0, sizeof gSlots);
    SM_TRACE(PAVIX_SEV_INFO, "pavix_memory_analyzer_reset is done");
    return 0;
}

int pavix_memory_analyzer_print() {
    if (gMMAIsInited != 1) {
        SM_TRACE(PAVIX_SEV_FATL, "Memory analyzer is not initailized yet.");
        return -1;
    }
    char rule[63];
    memset(rule, '=', 62);
    rule[62] = 0;
    printf("\t\tTID\t\tCURR\t\tMAX\t\tAMOUNT    \n%s\n", rule);
    for (int i = 0; i < SLOTS; i++)
        printf("No%2d. %8d, %8d, %10d, %12d\n", i, (int)gSlots[i].tid, (int)gSlots[i].current, (int)gSlots[i].largest,
               (int)gSlots[i].total);
    printf("%p\n%s\n", (void*)gSlots, rule);
    SM_TRACE(PAVIX_SEV_INFO, "pavix_memory_analyzer_print is done");
    return 0;
}

// Gives the table's capacity, the bound for looping over the getters below, not the number of
// threads in use. A slot whose id reads 0 is free.
int pavix_memory_analyzer_get_thread_count() { return SLOTS; }
int pavix_memory_analyzer_get_thread_id(int i) { return validSlot(i) ? (int)gSlots[i].tid : -1; }
int pavix_memory_analyzer_get_thread_current_usage(int i) { return validSlot(i) ? (int)gSlots[i].current : -1; }
int pavix_memory_analyzer_get_thread_maximum_usage(int i) { return validSlot(i) ? (int)gSlots[i].largest : -1; }
int pavix_memory_analyzer_get_thread_count_usage(int i) { return validSlot(i) ? (int)gSlots[i].count : -1; }
int pavix_memory_analyzer_get_thread_amount_usage(int i) { return validSlot(i) ? (int)gSlots[i].total : -1; }
int pavix_memory_analyzer_get_initialization() { return gMMAIsInited; }
