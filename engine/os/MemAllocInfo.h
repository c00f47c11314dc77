#pragma once
// Optional heap bookkeeping: a leak list of live blocks and per-module statistics.
#include <stdint.h>

#include "os/OSDriver.h"

typedef struct MemAllocInfo {
    struct MemAllocInfo* next;
    struct MemAllocInfo* prev;
    void* block;
    const char* file;
    uint32_t size;
    uint32_t line;
    uint32_t sequence;
} MemAllocInfo;

typedef struct MemAllocInfoList {
    uint32_t nextSequence;
    uint32_t inserted;
    MemAllocInfo* head;
} MemAllocInfoList;

typedef struct MemStatistics {
    uint32_t currentBytes;
    uint32_t currentBlocks;
    uint32_t peakBytes;
    uint32_t peakBlocks;
    uint32_t moduleCurrentBytes[OSDRIVER_MODULE_COUNT];
    uint32_t moduleCurrentBlocks[OSDRIVER_MODULE_COUNT];
    uint32_t modulePeakBytes[OSDRIVER_MODULE_COUNT];
    uint32_t modulePeakBlocks[OSDRIVER_MODULE_COUNT];
} MemStatistics;

typedef struct DebugInfo {
    MemAllocInfoList leakList;
    MemStatistics statistics;
} DebugInfo;

DebugInfo* TansyBase_GetDebugInfo(void);

void* MemAllocInfo_HeapAlloc(int module, uint32_t size, const char* file, int line);
void MemAllocInfo_HeapFree(void* block, const char* file, int line);

void MemAllocInfoList_Initialize(MemAllocInfoList* list);
void MemAllocInfoList_Insert(MemAllocInfoList* list, MemAllocInfo* record);
// Unlinks and frees the first record holding block; 1 when one was found.
int MemAllocInfoList_Remove(MemAllocInfoList* list, void* block);
void MemAllocInfoList_PrintInfo(const MemAllocInfo* record);
// Reports every remaining record as a leak and frees it.
void MemAllocInfoList_DeInitialize(MemAllocInfoList* list);
MemAllocInfo* MemAllocInfo_Allocate(void* block, uint32_t size, const char* file, int line);
void MemAllocInfo_DeAllocate(MemAllocInfo** record);

void MemStatistics_Initialize(MemStatistics* stats);
void MemStatistics_Increase(MemStatistics* stats, int module, uint32_t size);
void MemStatistics_Decrease(MemStatistics* stats, int module, uint32_t size);
// Reports peaks and what is still held, then zeroes the block.
void MemStatistics_DeInitialize(MemStatistics* stats);

// The text after the last backslash (from index 1 on); without one, the text from the second
// character on. Null for null.
const char* Util_GetPureFilename(const char* path);
