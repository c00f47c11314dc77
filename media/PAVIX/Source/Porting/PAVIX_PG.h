#pragma once
// Porting layer of the media framework: the only way its code reaches the operating system.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../Trace/PAVIX_Trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_SYSTEM_PORTING 0x8005
#define PAVIX_MOD_TASK_PORTING 0x8006
#define PAVIX_MOD_BINDER 0x8010
#define PAVIX_MOD_MEDIA_DATA_FLOW 0x8012

#define PAVIX_PG_MAX_TASK_SLOTS 16
#define PAVIX_PG_MERGE_BUFFER_SIZE 131072

// File modes of PAVIX_PG_FileOpen.
#define PAVIX_FILE_RW 1      // existing file, read and write
#define PAVIX_FILE_CREATE 2  // create or truncate, read and write
#define PAVIX_FILE_APPEND 4  // append

typedef void* PAVIX_TaskHandle;
typedef struct PAVIX_LockRec* PAVIX_Lock;
typedef struct PAVIX_SignalRec* PAVIX_Signal;

typedef struct {
    void (*entry)(void* argument);
    const char* name;
    void* argument;
    int taskId;     // logged only
    int stackSize;  // threads keep the platform's default stack
} PAVIX_TaskInitInfo;

typedef struct {
    int32_t seconds;
    int32_t microseconds;
} PAVIX_TimeValue;

// While nonzero, waits and sets of task id 7 write fewer lines.
extern int skip;

void* PAVIX_PG_Malloc_ext(size_t size, const char* file, int line);
void PAVIX_PG_Free_ext(void* p, const char* file, int line);
#define PAVIX_PG_Malloc(size) PAVIX_PG_Malloc_ext((size), __FILE__, __LINE__)
#define PAVIX_PG_Free(p) PAVIX_PG_Free_ext((p), __FILE__, __LINE__)
void* PAVIX_PG_Memset(void* p, int c, size_t n);
void* PAVIX_PG_Memcpy(void* d, const void* s, size_t n);
void* PAVIX_PG_Memmove(void* d, const void* s, size_t n);
void* PAVIX_PG_Realloc(void* p, size_t n);
int PAVIX_PG_Memcmp(const void* a, const void* b, size_t n);
int PAVIX_PG_Strcmp(const char* a, const char* b);
size_t PAVIX_PG_Strlen(const char* s);
int PAVIX_PG_Stricmp(const char* a, const char* b);
char* PAVIX_PG_Strcpy(char* d, const char* s);
char* PAVIX_PG_Strcat(char* d, const char* s);
char* PAVIX_PG_Strncpy(char* d, const char* s, size_t n);
char* PAVIX_PG_Strchr(const char* s, int c);
char* PAVIX_PG_Strrchr(const char* s, int c);
int PAVIX_PG_Sprintf(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int PAVIX_PG_Snprintf(char* out, size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));
int PAVIX_PG_Vsprintf(char* out, const char* format, va_list ap);
int PAVIX_PG_Vsnprintf(char* out, size_t n, const char* format, va_list ap);
int PAVIX_PG_Printf(const char* format, ...);
int PAVIX_PG_ModuleTrace(const char* text);
int PAVIX_PG_Verify(const char* text);

FILE* PAVIX_PG_FileOpen(const char* path, int mode, int reserved);
size_t PAVIX_PG_FileWrite(FILE* file, const void* data, size_t length);
size_t PAVIX_PG_FileRead(FILE* file, void* buffer, size_t length);
void PAVIX_PG_FileClose(FILE* file);
int PAVIX_PG_FileSeek(FILE* file, int origin, long offset);
long PAVIX_PG_FileSize(FILE* file);
int PAVIX_PG_RemoveFile(const char* path, int reserved);
int PAVIX_PG_MakeDir(const char* path);
int PAVIX_PG_RemoveDir(const char* path);
int PAVIX_PG_FileMerge(const char* base, const char* append);
int PAVIX_PG_Traditional_Merge(const char* base, const char* append);

PAVIX_TaskHandle PAVIX_PG_CreateTask(const PAVIX_TaskInitInfo* info);
void PAVIX_PG_KillTask(PAVIX_TaskHandle handle);
void PAVIX_PG_DestroyTaskSelf(void);
void PAVIX_PG_PrintTaskSlot(void);
int PAVIX_PG_CountUsedTaskSlots(void);

PAVIX_Lock PAVIX_PG_CreateLock(const char* name);
void PAVIX_PG_DestroyLock(PAVIX_Lock lock);
void PAVIX_PG_AcquireLock(PAVIX_Lock lock);
void PAVIX_PG_ReleaseLock(PAVIX_Lock lock);

PAVIX_Signal PAVIX_PG_CreateSignal(const char* name, int taskId, int reserved);
void PAVIX_PG_DestroySignal(PAVIX_Signal signal);
int PAVIX_PG_SetSignal(int taskId, const char* name, PAVIX_Signal signal);
int PAVIX_PG_ClearSignal(PAVIX_Signal signal);
// 0 when the signal was set, 2 on time-out, 1 on error; a negative time-out waits for ever.
int PAVIX_PG_WaitForSignal(int taskId, const char* name, PAVIX_Signal signal, int timeoutMs);

void PAVIX_PG_Sleep(unsigned ms);
uint32_t PAVIX_PG_GetTickCount(void);
// Test hook: shifts the monotonic clock seen by the tick and by signal deadlines.
void PAVIX_PG_SetTickOffsetForTest(int64_t seconds);
void PAVIX_PG_GetCurrentTime(PAVIX_TimeValue* out);
int PAVIX_PG_GetElapseTime(const PAVIX_TimeValue* start);
void PAVIX_PG_PrintElapseTime(int ms, const char* label);

void PAVIX_PG_PrintTraceMsg(FILE* file, const char* groupName, const char* moduleName, int moduleId,
                            const char* severityName, unsigned severity, const char* text);

const PAVIX_ModuleDescriptor* getPGModuleDescriptor(void);

// Entry points of the same family that nothing in the framework calls.
PAVIX_TaskHandle pth_create_thread(int stackSize, void (*entry)(void*), void* argument);
void pth_purse_event(PAVIX_Signal signal);
void pth_destroy_thread(void);

#ifdef __cplusplus
}
#endif
