#pragma once
// Filtered trace of the media framework: eight groups of at most 32 modules, each message
// printed only when its severity reaches the global, the group and the module threshold.
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PAVIX_SEV_NONE = 0,
    PAVIX_SEV_DBUG = 1,
    PAVIX_SEV_INFO = 2,
    PAVIX_SEV_WARN = 3,
    PAVIX_SEV_IMPT = 4,
    PAVIX_SEV_FATL = 5,
    PAVIX_SEV_ASRT = 6,
};

#define PAVIX_TRACE_MODNAME_LEN 16
#define PAVIX_TRACE_MAX_MODULES 32
#define PAVIX_TRACE_MAX_GROUPS 8

typedef struct {
    uint32_t id;
    char name[PAVIX_TRACE_MODNAME_LEN];
    uint32_t severity;
} PAVIX_ModuleDescriptor;

int PAVIX_Trace_FilterMsg(int moduleId, unsigned severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int PAVIX_Trace_RegisterModuleGroup(int group, const PAVIX_ModuleDescriptor* table);
int PAVIX_Trace_GetGlobalSeverity(void);
int PAVIX_Trace_SetGlobalSeverity(unsigned severity);
int PAVIX_Trace_GetGrpSeverity(int id);
int PAVIX_Trace_SetGrpSeverity(int id, unsigned severity);
int PAVIX_Trace_GetModSeverity(int id);
int PAVIX_Trace_SetModSeverity(int id, unsigned severity);
const char* PAVIX_Trace_GetGrpName(int id);
const char* PAVIX_Trace_GetModName(int id);
const char* PAVIX_Trace_GetSevName(unsigned severity);
int PAVIX_Trace_GetReadableGrpID(int id);
int PAVIX_Trace_GetRealGrpID(int n);
int PAVIX_Trace_GetReadableModID(int id);
int PAVIX_Trace_GetRealModID(int group, int index);
int PAVIX_Trace_RedirectMsg(FILE* file);
// Test support: forgets registrations and severities (the state at process start).
void PAVIX_Trace_ResetForTest(void);

// Registration tables of the groups; each ends with an entry whose module index exceeds 31.
extern const PAVIX_ModuleDescriptor PAVIX_TraceTable_PAVIX[];   // 0x100
extern const PAVIX_ModuleDescriptor PAVIX_TraceTable_AVREC[];   // 0x200
extern const PAVIX_ModuleDescriptor PAVIX_TraceTable_TSFT[];    // 0x400
extern const PAVIX_ModuleDescriptor PAVIX_TraceTable_MEDIQ[];   // 0x800
extern const PAVIX_ModuleDescriptor PAVIX_TraceTable_CUSTM[];   // 0x8000

// Debug policy: a trace switch, a verify switch and 31 numbered module switches.
void PAVIX_SwitchOnTrace(int on);
void PAVIX_SwitchOnVerify(int on);
void PAVIX_SwitchOnModuleTrace(int index, int on);
int PAVIX_DebugPolicy_IsSwitchOnModuleTrace(int index);
const char* PAVIX_DebugPolicy_GetModuleString(int index);
void PAVIX_DebugPolicy_Trace(int index, int ignored, int copy, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void PAVIX_DebugPolicy_Trace0(int index);
void PAVIX_DebugPolicy_Verify(const char* file, int line, int condition);
// The last text handed to the porting layer's module-trace or verify output.
const char* PAVIX_DebugPolicy_GetOutputBuffer(void);

typedef struct {
    uint8_t trace;
    uint8_t verify;
    uint8_t module[32];
} PAVIX_DebugFlag;

int DebugBase_Initialize(void);
void DebugBase_Terminate(void);
PAVIX_DebugFlag* DebugBase_GetDebugFlag(void);
void* DebugBase_GetDebugInfo(void);

// Memory bookkeeping, available to components.
typedef struct {
    uint32_t total;
    uint32_t peakTotal;
    uint32_t current[32];
    uint32_t peak[32];
} PAVIX_MemStatistics;

typedef struct PAVIX_MemAllocInfo {
    void* pointer;
    uint32_t size;
    char* file;
    int line;
    uint32_t sequence;
    uint32_t spare[2];
    struct PAVIX_MemAllocInfo* next;
    struct PAVIX_MemAllocInfo* prev;
} PAVIX_MemAllocInfo;

typedef struct {
    uint32_t count;
    uint32_t counter2;
    PAVIX_MemAllocInfo* head;
} PAVIX_MemAllocInfoList;

void* PAVIX_MemAllocInfo_HeapAlloc(int ignored, uint32_t size, int a, int b);
void PAVIX_MemAllocInfo_HeapFree(void* p, int a, int b);
PAVIX_MemAllocInfo* PAVIX_MemAllocInfo_Allocate(void* pointer, uint32_t size, const char* file, int line);
void PAVIX_MemAllocInfo_DeAllocate(PAVIX_MemAllocInfo* record);
int PAVIX_MemAllocInfoList_Initialize(PAVIX_MemAllocInfoList* list);
int PAVIX_MemAllocInfoList_Insert(PAVIX_MemAllocInfoList* list, PAVIX_MemAllocInfo* record);
int PAVIX_MemAllocInfoList_Remove(PAVIX_MemAllocInfoList* list, void* pointer);
int PAVIX_MemAllocInfoList_DeInitialize(PAVIX_MemAllocInfoList* list);
int PAVIX_MemStatistics_Initialize(PAVIX_MemStatistics* stats);
int PAVIX_MemStatistics_DeInitialize(PAVIX_MemStatistics* stats);
int PAVIX_MemStatistics_Increase(PAVIX_MemStatistics* stats, int index, uint32_t n);
int PAVIX_MemStatistics_Decrease(PAVIX_MemStatistics* stats, int index, uint32_t n);

const char* PAIVX_Util_GetPureFilename(const char* path);

#ifdef __cplusplus
}
#endif

// Every message of the framework starts with the calling function and line.
#define PAVIX_TRACE(mod, sev, fmt, ...) \
    PAVIX_Trace_FilterMsg((mod), (sev), "%32s:%4d -- " fmt, __func__, __LINE__, ##__VA_ARGS__)
