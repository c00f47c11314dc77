#pragma once
// Module-filtered tracing through the OS table's sink (slot 76), and the optional heap book.
#include <stdint.h>

#include "Porting/GingaOSDriver.h"

const char* GingaModule_GetModuleString(int module);
const char* GingaDebugPolicy_GetModuleString(int module);
void GingaDebugPolicy_SwitchOnModuleTrace(int module, int on);
void GingaDebugPolicy_SwitchOnTrace(int on);
int GingaDebugPolicy_IsSwitchOnModuleTrace(int module);
// True when a trace of this module would be written (lets callers skip costly arguments).
int GingaDebugPolicy_IsTracing(int module);
// Returns the length of the formatted message, 0 when nothing was traced.
int GingaDebugPolicy_Trace(int module, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define GINGA_TRACE(module, ...) GingaDebugPolicy_Trace((module), __FILE__, __LINE__, __VA_ARGS__)
// A refusal of what a document or a script asked for (a path, a size, a file), with the reason:
// written like a trace of the module, but whether or not the module's trace is switched on, so
// that the reason is always in the log.
int GingaDebugPolicy_Refuse(int module, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define GINGA_REFUSE(module, ...) GingaDebugPolicy_Refuse((module), __FILE__, __LINE__, __VA_ARGS__)

struct GingaMemAllocEntry {
    GingaMemAllocEntry* prev;
    GingaMemAllocEntry* next;
    void* block;
    const char* file;
    uint32_t size;
    int32_t line;
    uint32_t sequence;
};

struct GingaMemAllocInfoList {
    uint32_t nextSequence;
    uint32_t count;
    GingaMemAllocEntry* last;
};

struct GingaMemModuleStatistics {
    uint32_t curBytes, curBlocks, maxBytes, maxBlocks;
};

struct GingaMemStatistics {
    uint32_t curBytes, curBlocks, maxBytes, maxBlocks;
    GingaMemModuleStatistics module[GINGA_MODULE_COUNT];
};

struct GingaDebugInfo {
    GingaMemAllocInfoList leaks;
    GingaMemStatistics statistics;
};

GingaDebugInfo* TansyBase_GingaGetDebugInfo(void);
void* GingaMemAllocInfo_HeapAlloc(int module, uint32_t size, const char* file, int line);
void GingaMemAllocInfo_HeapFree(void* block, const char* file, int line);
void GingaMemAllocInfoList_DeInitialize(void);
void GingaMemStatistics_Increase(GingaMemStatistics* s, int module, uint32_t size);
void GingaMemStatistics_Decrease(GingaMemStatistics* s, int module, uint32_t size);
void GingaMemStatistics_DeInitialize(GingaMemStatistics* s);
