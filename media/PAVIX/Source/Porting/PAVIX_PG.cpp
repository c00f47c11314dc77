/*
 * Maps a C interface for memory, strings, files, tasks, locks, signals, time and logging onto the
 * C library, pthreads and Android's log. Tasks are joinable threads recorded in a fixed slot
 * table: creating a task claims a slot, and killing it clears the slot, waits for the thread and
 * frees its record. Signals pair a flag with a condition variable, so a set that comes before the
 * wait is not lost. The slot table and the merge buffer are shared by the whole process, each
 * behind its own mutex. Most functions turn a null handle or pointer into a return code or a
 * no-op.
 */
#include "PAVIX_PG.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>

// Binds the module number for file traces; the ## drops the comma when the format has no arguments
// after it.
#define SYS_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_SYSTEM_PORTING, sev, fmt, ##__VA_ARGS__)
#define TASK_TRACE(sev, fmt, ...) PAVIX_TRACE(PAVIX_MOD_TASK_PORTING, sev, fmt, ##__VA_ARGS__)

int skip = 1;

namespace {

// The record behind a PAVIX_TaskHandle. The creating function allocates it, and for slot tasks
// PAVIX_PG_KillTask frees it, so a handle must not be used after the kill.
struct TaskRec {
    pthread_t thread;
    void (*entry)(void*);
    void* argument;
};

// A slot is free exactly when its handle is null; creation and killing rely on that and keep no
// other mark.
struct TaskSlot {
    TaskRec* handle;
    int number;
};

// Held while a slot is searched for, claimed or cleared, so two threads cannot claim the same one.
pthread_mutex_t gSlotLock = PTHREAD_MUTEX_INITIALIZER;
TaskSlot gSlots[PAVIX_PG_MAX_TASK_SLOTS];
// Guards the static buffer inside PAVIX_PG_Traditional_Merge, not the files being merged.
pthread_mutex_t gMergeLock = PTHREAD_MUTEX_INITIALIZER;
// Seconds that monotonicNow adds to the clock for the tick count; zero in normal running.
int64_t gTickOffsetSeconds = 0;

// The kernel's thread id, the number Android's log shows for a thread, rather than the opaque
// pthread_t.
int threadId() { return (int)syscall(SYS_gettid); }

// Adapts the void entry to the signature pthread_create wants. The record is read before the entry
// runs and not touched afterwards, because a task that kills itself has freed it by the time the
// entry returns.
void* taskTrampoline(void* arg) {
    TaskRec* t = (TaskRec*)arg;
    t->entry(t->argument);
    return nullptr;
}

// The monotonic clock, shifted by the test offset.
struct timespec monotonicNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += gTickOffsetSeconds;
    return ts;
}

}  // namespace

// Wrapped in a struct so that callers hold only an opaque pointer and need no pthread types.
struct PAVIX_LockRec {
    pthread_mutex_t mutex;
};

// An event that remembers being set. The mutex guards the set flag, and the condition variable
// only tells waiters to look at the flag again.
struct PAVIX_SignalRec {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // When nonzero, a successful wait clears the flag, so one set releases one wait.
    // PAVIX_PG_CreateSignal turns it on.
    int autoReset;
    // Stays 1 until a wait consumes it or PAVIX_PG_ClearSignal drops it. It is a flag and not a
    // counter, so two sets before a wait release only one wait.
    int set;
};

extern "C" {

// The file and line supplied by the PAVIX_PG_Malloc macro are accepted but not used; the memory
// comes straight from malloc and is not zeroed.
void* PAVIX_PG_Malloc_ext(size_t size, const char* file, int line) { return malloc(size); }
void PAVIX_PG_Free_ext(void* p, const char* file, int line) { free(p); }
void* PAVIX_PG_Memset(void* p, int c, size_t n) { return memset(p, c, n); }
void* PAVIX_PG_Memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* PAVIX_PG_Memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* PAVIX_PG_Realloc(void* p, size_t n) { return realloc(p, n); }
int PAVIX_PG_Memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

// A null on either side counts as different, even when both are null, so the result 1 does not
// always describe an ordering.
int PAVIX_PG_Strcmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 1;
    return strcmp(a, b);
}

size_t PAVIX_PG_Strlen(const char* s) { return s ? strlen(s) : 0; }
// Unlike PAVIX_PG_Strcmp and PAVIX_PG_Strlen, this and the string wrappers below pass their
// pointers on unchecked, so callers must not hand them null.
int PAVIX_PG_Stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
char* PAVIX_PG_Strcpy(char* d, const char* s) { return strcpy(d, s); }
char* PAVIX_PG_Strcat(char* d, const char* s) { return strcat(d, s); }
char* PAVIX_PG_Strncpy(char* d, const char* s, size_t n) { return strncpy(d, s, n); }
char* PAVIX_PG_Strchr(const char* s, int c) { return (char*)strchr(s, c); }
char* PAVIX_PG_Strrchr(const char* s, int c) { return (char*)strrchr(s, c); }

// Takes no size, so out must have room for the whole text and its terminator.
int PAVIX_PG_Sprintf(char* out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(out, format, ap);
    va_end(ap);
    return n;
}

// Returns the length the full text needs without its terminator, so a result of n or more means
// the text was cut.
int PAVIX_PG_Snprintf(char* out, size_t n, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = vsnprintf(out, n, format, ap);
    va_end(ap);
    return r;
}

int PAVIX_PG_Vsprintf(char* out, const char* format, va_list ap) { return vsprintf(out, format, ap); }
int PAVIX_PG_Vsnprintf(char* out, size_t n, const char* format, va_list ap) { return vsnprintf(out, n, format, ap); }
int PAVIX_PG_Printf(const char* format, ...) { return 1; }
int PAVIX_PG_ModuleTrace(const char* text) { return 1; }
int PAVIX_PG_Verify(const char* text) { return 1; }

// Opens in binary mode for both reading and writing. PAVIX_FILE_RW fails when the file does not
// exist, while the other two modes create it. A mode outside the three leaves m null, which skips
// fopen and is traced as a failed open.
FILE* PAVIX_PG_FileOpen(const char* path, int mode, int reserved) {
    if (path == nullptr) return nullptr;
    const char* m = nullptr;
    switch (mode) {
        case PAVIX_FILE_RW: m = "r+b"; break;
        case PAVIX_FILE_CREATE: m = "wb+"; break;
        case PAVIX_FILE_APPEND: m = "ab+"; break;
        default: break;
    }
    FILE* f = m ? fopen(path, m) : nullptr;
    if (f)
        SYS_TRACE(PAVIX_SEV_DBUG, "%s is opened", path);
    else
        SYS_TRACE(PAVIX_SEV_FATL, "%s is not opened", path);
    return f;
}

size_t PAVIX_PG_FileWrite(FILE* file, const void* data, size_t length) {
    if (file == nullptr || data == nullptr) return 0;
    // An element size of 1 makes the result a byte count, so a partial write can be told from a
    // full one.
    size_t n = fwrite(data, 1, length, file);
    if (n != length) SYS_TRACE(PAVIX_SEV_DBUG, "write failed, requested: %zu but written: %zu", length, n);
    return n;
}

size_t PAVIX_PG_FileRead(FILE* file, void* buffer, size_t length) {
    if (file == nullptr || buffer == nullptr) return 0;
    return fread(buffer, 1, length, file);
}

void PAVIX_PG_FileClose(FILE* file) {
    if (file) fclose(file);
}

// Takes the origin before the offset, the reverse of fseek. Origin 0 is the start and 2 the end;
// every other value counts from the current position.
int PAVIX_PG_FileSeek(FILE* file, int origin, long offset) {
    if (file == nullptr) return -1;
    int whence = origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR;
    return fseek(file, offset, whence);
}

// Measures by seeking to the end, then leaves the position at the start whatever it was before. A
// caller in the middle of a file must restore its own position. A failed ftell gives 0, the same
// as an empty file.
long PAVIX_PG_FileSize(FILE* file) {
    if (file == nullptr) return 0;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    return size < 0 ? 0 : size;
}

int PAVIX_PG_RemoveFile(const char* path, int reserved) { return path ? remove(path) : -1; }
int PAVIX_PG_MakeDir(const char* path) { return path ? 1 : 0; }
int PAVIX_PG_RemoveDir(const char* path) { return path ? 1 : 0; }

int PAVIX_PG_FileMerge(const char* base, const char* append) { return PAVIX_PG_Traditional_Merge(base, append); }

// Appends the contents of one file to another and deletes the appended file on success. Both files
// must already exist, since PAVIX_FILE_RW does not create them. Returns 0 on success and -1 on
// failure.
int PAVIX_PG_Traditional_Merge(const char* base, const char* append) {
    SYS_TRACE(PAVIX_SEV_INFO, "Traditional Method start");
    FILE* fa = PAVIX_PG_FileOpen(append, PAVIX_FILE_RW, 0);
    if (!fa) {
        SYS_TRACE(PAVIX_SEV_FATL, "open file %s failed", append ? append : "(null)");
        return -1;
    }
    FILE* fb = PAVIX_PG_FileOpen(base, PAVIX_FILE_RW, 0);
    if (!fb) {
        SYS_TRACE(PAVIX_SEV_FATL, "open file %s failed", base ? base : "(null)");
        PAVIX_PG_FileClose(fa);
        return -1;
    }
    // A file opened for read and write starts at position 0; without this seek the merge would
    // overwrite the beginning of the base.
    PAVIX_PG_FileSeek(fb, 2, 0);
    SYS_TRACE(PAVIX_SEV_INFO, "start merge file base: %s, append: %s", base, append);
    // Besides giving the length, this leaves the append file at its start, where the copy loop
    // begins reading.
    long total = PAVIX_PG_FileSize(fa);
    long left = total;
    int result = 0;
    // One merge at a time shares the merge buffer.
    pthread_mutex_lock(&gMergeLock);
    // Static, so its 128 KiB do not come out of the calling thread's stack.
    static unsigned char buffer[PAVIX_PG_MERGE_BUFFER_SIZE];
    while (left > 0) {
        // Full buffers first, then the rest: 300,000 bytes are copied as 131,072, 131,072 and
        // 37,856.
        size_t chunk = left < PAVIX_PG_MERGE_BUFFER_SIZE ? (size_t)left : PAVIX_PG_MERGE_BUFFER_SIZE;
        SYS_TRACE(PAVIX_SEV_INFO, "total size: %ld left size: %ld write size: %zu", total, left, chunk);
        size_t got = PAVIX_PG_FileRead(fa, buffer, chunk);
        if (got != chunk) SYS_TRACE(PAVIX_SEV_INFO, "requested read size: %zu actual read size: %zu", chunk, got);
        size_t put = PAVIX_PG_FileWrite(fb, buffer, got);
        if (put != got) {
            SYS_TRACE(PAVIX_SEV_INFO, "requested write size: %zu actual write size: %zu", got, put);
            result = -1;
        }
        // With nothing written, left would not shrink and the loop would never end. The bytes
        // still left then turn the result into a failure.
        if (put == 0) break;
        left -= (long)put;
    }
    pthread_mutex_unlock(&gMergeLock);
    if (left > 0) result = -1;
    SYS_TRACE(PAVIX_SEV_INFO, "merge complete file base: %s, append: %s", base, append);
    // Written data may still sit in the stream's buffer. Flushing here brings a late write error
    // to light before the append file is deleted.
    if (fflush(fb) != 0) result = -1;
    PAVIX_PG_FileClose(fa);
    PAVIX_PG_FileClose(fb);
    // The appended data is kept when the merge did not go through whole.
    if (result == 0) PAVIX_PG_RemoveFile(append, 0);
    return result;
}

// Starts a thread for the entry and records it in the first free slot. Returns null when the entry
// is missing, the table is full, or memory or the thread cannot be had. The argument pointer is
// passed on as it is, so what it points to must live as long as the task uses it.
PAVIX_TaskHandle PAVIX_PG_CreateTask(const PAVIX_TaskInitInfo* info) {
    TASK_TRACE(PAVIX_SEV_NONE, "invoked with _taskInitInfo 0x%p", (const void*)info);
    if (info == nullptr || info->entry == nullptr) return nullptr;
    // Held from the search until the slot is filled, so the slot found free cannot be taken by
    // another creator in between.
    pthread_mutex_lock(&gSlotLock);
    int slot = -1;
    for (int i = 0; i < PAVIX_PG_MAX_TASK_SLOTS; i++) {
        if (gSlots[i].handle == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        pthread_mutex_unlock(&gSlotLock);
        TASK_TRACE(PAVIX_SEV_FATL, "task creation failed, no more slot");
        return nullptr;
    }
    TaskRec* t = (TaskRec*)calloc(1, sizeof *t);
    if (t == nullptr) {
        pthread_mutex_unlock(&gSlotLock);
        return nullptr;
    }
    t->entry = info->entry;
    t->argument = info->argument;
    // Default attributes give a joinable thread, which PAVIX_PG_KillTask needs for its join.
    int rc = pthread_create(&t->thread, nullptr, taskTrampoline, t);
    if (rc != 0) {
        pthread_mutex_unlock(&gSlotLock);
        free(t);
        return nullptr;
    }
    gSlots[slot].handle = t;
    gSlots[slot].number = slot;
    pthread_mutex_unlock(&gSlotLock);
    TASK_TRACE(PAVIX_SEV_INFO, "_ext Create task(%s) at[%d]: %d, %lu, %d thread ID: %d",
               info->name ? info->name : "", slot, threadId(), (unsigned long)t->thread, threadId(), rc);
    TASK_TRACE(PAVIX_SEV_INFO, "AVTaskList: %p", (void*)gSlots);
    for (int i = 0; i < PAVIX_PG_MAX_TASK_SLOTS; i++)
        TASK_TRACE(PAVIX_SEV_INFO, "task slot[%d]:%p", i, (void*)gSlots[i].handle);
    return t;
}

// Releases a task's slot and record after its thread has ended. It does not ask the task to stop:
// the caller must first make the entry return, for example by setting a signal it waits on, or the
// join blocks.
void PAVIX_PG_KillTask(PAVIX_TaskHandle handle) {
    TASK_TRACE(PAVIX_SEV_INFO, "invoked with handle 0x%p", handle);
    if (handle == nullptr) {
        TASK_TRACE(PAVIX_SEV_IMPT, "wrong handle");
        return;
    }
    TaskRec* t = (TaskRec*)handle;
    pthread_mutex_lock(&gSlotLock);
    for (int i = 0; i < PAVIX_PG_MAX_TASK_SLOTS; i++) {
        if (gSlots[i].handle == t) {
            gSlots[i].handle = nullptr;
            TASK_TRACE(PAVIX_SEV_INFO, "_ext kill task at[%d]", i);
        }
    }
    // Released before the join, so a task that is finishing can still create or kill other tasks
    // without a deadlock.
    pthread_mutex_unlock(&gSlotLock);
    // A task ends by returning from its entry: wait for that, unless the task kills itself.
    if (pthread_equal(t->thread, pthread_self()))
        pthread_detach(t->thread);
    else
        pthread_join(t->thread, nullptr);
    // After the join nothing else uses the record; in a self-kill the trampoline has already read
    // all it needs from it.
    free(t);
}

void PAVIX_PG_DestroyTaskSelf(void) {}

void PAVIX_PG_PrintTaskSlot(void) {
    for (int i = 0; i < PAVIX_PG_MAX_TASK_SLOTS; i++)
        TASK_TRACE(PAVIX_SEV_IMPT, "task slot[%d]:%p", i, (void*)gSlots[i].handle);
}

int PAVIX_PG_CountUsedTaskSlots(void) {
    pthread_mutex_lock(&gSlotLock);
    int n = 0;
    for (int i = 0; i < PAVIX_PG_MAX_TASK_SLOTS; i++) n += gSlots[i].handle != nullptr;
    pthread_mutex_unlock(&gSlotLock);
    return n;
}

// The name is only traced. Default attributes mean the mutex is not recursive, so a thread must
// not acquire a lock it already holds.
PAVIX_Lock PAVIX_PG_CreateLock(const char* name) {
    TASK_TRACE(PAVIX_SEV_NONE, "invoked with _lockName %s", name ? name : "");
    PAVIX_Lock l = (PAVIX_Lock)malloc(sizeof *l);
    if (!l) return nullptr;
    if (pthread_mutex_init(&l->mutex, nullptr) != 0) {
        free(l);
        return nullptr;
    }
    return l;
}

// The lock must be free and nobody may be waiting for it, because its memory goes away here.
void PAVIX_PG_DestroyLock(PAVIX_Lock lock) {
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}

// A null lock is skipped silently, so code whose lock could not be created runs without mutual
// exclusion.
void PAVIX_PG_AcquireLock(PAVIX_Lock lock) {
    if (lock) pthread_mutex_lock(&lock->mutex);
}

void PAVIX_PG_ReleaseLock(PAVIX_Lock lock) {
    if (lock) pthread_mutex_unlock(&lock->mutex);
}

// Builds an unset signal that resets itself after each successful wait. The name and task id are
// only traced. If the condition variable fails, the mutex made before it is destroyed, so a null
// result leaves nothing behind.
PAVIX_Signal PAVIX_PG_CreateSignal(const char* name, int taskId, int reserved) {
    TASK_TRACE(PAVIX_SEV_NONE, "invoked with _signalName: %s _taskID: %d", name ? name : "", taskId);
    PAVIX_Signal s = (PAVIX_Signal)calloc(1, sizeof *s);
    if (!s) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines follow the monotonic clock, so a change of the time of day does not move them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_mutex_init(&s->mutex, nullptr);
    if (rc == 0 && pthread_cond_init(&s->cond, &attr) != 0) {
        pthread_mutex_destroy(&s->mutex);
        rc = -1;
    }
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        free(s);
        return nullptr;
    }
    s->autoReset = 1;
    s->set = 0;
    TASK_TRACE(PAVIX_SEV_NONE, "returns 0x%p", (void*)s);
    return s;
}

// No thread may still be waiting on the signal or be inside a set, since both use the memory freed
// here.
void PAVIX_PG_DestroySignal(PAVIX_Signal signal) {
    if (!signal) return;
    pthread_cond_destroy(&signal->cond);
    pthread_mutex_destroy(&signal->mutex);
    free(signal);
}

// Marks the signal as set and wakes a waiter if there is one; otherwise the flag stays up for the
// next wait. Returns 1, or 0 for a null signal.
int PAVIX_PG_SetSignal(int taskId, const char* name, PAVIX_Signal signal) {
    if (!signal) return 0;
    bool quiet = taskId == 7 && skip;
    if (!quiet) TASK_TRACE(PAVIX_SEV_NONE, "[%d:%s:%p] signal try to set signal", taskId, name ? name : "", (void*)signal);
    pthread_mutex_lock(&signal->mutex);
    // Changed under the mutex, so a waiter cannot check the flag, miss this change and then go to
    // sleep.
    signal->set = 1;
    pthread_cond_signal(&signal->cond);
    pthread_mutex_unlock(&signal->mutex);
    if (!quiet) TASK_TRACE(PAVIX_SEV_NONE, "[%d:%s:%p] signal set complete", taskId, name ? name : "", (void*)signal);
    return 1;
}

int PAVIX_PG_ClearSignal(PAVIX_Signal signal) {
    if (!signal) return 0;
    pthread_mutex_lock(&signal->mutex);
    signal->set = 0;
    pthread_mutex_unlock(&signal->mutex);
    return 1;
}

// 0 set, 1 time-out, -1 error.
static int pth_wait_for_event(PAVIX_Signal signal, int timeoutMs) {
    TASK_TRACE(PAVIX_SEV_NONE, "pthread_cond_wait with milisec: %d", timeoutMs);
    if (!signal) return -1;
    pthread_mutex_lock(&signal->mutex);
    int result = 0;
    if (signal->set) {
        TASK_TRACE(PAVIX_SEV_NONE, "signal is already set");
    } else if (timeoutMs < 0) {
        TASK_TRACE(PAVIX_SEV_NONE, "timed wait");
        int rc = 0;
        while (!signal->set && rc == 0) rc = pthread_cond_wait(&signal->cond, &signal->mutex);
        TASK_TRACE(PAVIX_SEV_NONE, "pthread_cond_wait with cond: %p mutex: %p result: %d", (void*)&signal->cond,
                   (void*)&signal->mutex, rc);
        if (rc != 0) {
            pthread_mutex_unlock(&signal->mutex);
            return -1;
        }
    } else {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        struct timespec deadline = now;
        deadline.tv_sec += timeoutMs / 1000;
        // Adds the part below a second as nanoseconds, which can pass one second. With a clock at
        // 10.7 s and a time-out of 1,500 ms this gives 11 s and 1,200,000,000 ns, which the carry
        // below turns into 12 s and 200,000,000 ns.
        deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        TASK_TRACE(PAVIX_SEV_NONE, "current time sec: %ld u sec: %ld", (long)now.tv_sec, now.tv_nsec / 1000);
        TASK_TRACE(PAVIX_SEV_NONE, "get into timed wait with sec: %ld nano sec: %ld", (long)deadline.tv_sec,
                   deadline.tv_nsec);
        // The loop goes back to sleep after a wake-up without a set. The deadline is absolute, so
        // such wake-ups do not lengthen the wait.
        int rc = 0;
        while (!signal->set && rc == 0) rc = pthread_cond_timedwait(&signal->cond, &signal->mutex, &deadline);
        clock_gettime(CLOCK_MONOTONIC, &now);
        TASK_TRACE(PAVIX_SEV_NONE, "current time sec: %ld u sec: %ld", (long)now.tv_sec, now.tv_nsec / 1000);
        // The flag decides and not rc: a set that arrives just as the time runs out still counts
        // as success.
        if (!signal->set) {
            if (rc == ETIMEDOUT) {
                TASK_TRACE(PAVIX_SEV_NONE, "pthread_cond_wait time out");
                result = 1;
            } else {
                pthread_mutex_unlock(&signal->mutex);
                return -1;
            }
        }
    }
    if (result == 0) {
        TASK_TRACE(PAVIX_SEV_NONE, "pthread_cond_wait success");
        // Still under the mutex, so of several woken waiters only one sees the flag up; the others
        // wait on.
        if (signal->autoReset) {
            signal->set = 0;
            TASK_TRACE(PAVIX_SEV_NONE, "signal reset automatically");
        } else {
            TASK_TRACE(PAVIX_SEV_NONE, "signal reset manually");
        }
    }
    pthread_mutex_unlock(&signal->mutex);
    return result;
}

int PAVIX_PG_WaitForSignal(int taskId, const char* name, PAVIX_Signal signal, int timeoutMs) {
    const char* n = name ? name : "";
    bool quiet = taskId == 7 && skip;
    if (!quiet) TASK_TRACE(PAVIX_SEV_NONE, "[%d:%32s:%p] signal wait for %d", taskId, n, (void*)signal, timeoutMs);
    TASK_TRACE(PAVIX_SEV_NONE, "[%d:%s:%p] signal wait for %d", taskId, n, (void*)signal, timeoutMs);
    int rc = pth_wait_for_event(signal, timeoutMs);
    const char* what = rc == 0 ? "ok" : rc == 1 ? "time out" : "error";
    if (!quiet) TASK_TRACE(PAVIX_SEV_NONE, "[%d:%32s:%p] signal wait %s", taskId, n, (void*)signal, what);
    TASK_TRACE(PAVIX_SEV_NONE, "[%d:%s:%p] signal wait %s", taskId, n, (void*)signal, what);
    // Translates the inner result for callers: 0 stays 0, time-out 1 becomes 2, and error -1
    // becomes 1.
    return rc == 0 ? 0 : rc == 1 ? 2 : 1;
}

void PAVIX_PG_Sleep(unsigned ms) {
    // Splits the time because tv_nsec must stay below one second: 1,500 ms becomes 1 s and
    // 500,000,000 ns.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // When a signal handler interrupts the sleep, nanosleep stores the time left in ts, so the
    // next round sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t PAVIX_PG_GetTickCount(void) {
    struct timespec ts = monotonicNow();
    // The seconds restart from 0 at each multiple of 2^24, and the product is kept modulo 2^32 by
    // unsigned arithmetic. A clock of 2.5 s gives 2,500.
    uint32_t sec = (uint32_t)((uint64_t)ts.tv_sec % (1u << 24));
    return sec * 1000u + (uint32_t)(ts.tv_nsec / 1000000L);
}

void PAVIX_PG_SetTickOffsetForTest(int64_t seconds) { gTickOffsetSeconds = seconds; }

// Reads the time of day, not the monotonic clock, so the value can jump when the system time is
// changed.
void PAVIX_PG_GetCurrentTime(PAVIX_TimeValue* out) {
    if (!out) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    out->seconds = (int32_t)tv.tv_sec;
    out->microseconds = (int32_t)tv.tv_usec;
}

int PAVIX_PG_GetElapseTime(const PAVIX_TimeValue* start) {
    if (!start) return 0;
    PAVIX_TimeValue now;
    PAVIX_PG_GetCurrentTime(&now);
    // Each microsecond part is cut to whole milliseconds and may subtract to a negative, which the
    // seconds make up for. From 10 s 900,000 us to 12 s 100,000 us gives 2,000 + 100 - 900 = 1,200
    // ms.
    return (now.seconds - start->seconds) * 1000 + now.microseconds / 1000 - start->microseconds / 1000;
}

// Times up to 50 ms are not reported. The upper bound of each band belongs to it: 100 is still a
// little late, 101 is late. Above 250 ms the severity rises from warning to fatal.
void PAVIX_PG_PrintElapseTime(int ms, const char* label) {
    const char* l = label ? label : "";
    if (ms <= 50) return;
    if (ms <= 100)
        PAVIX_TRACE(PAVIX_MOD_BINDER, PAVIX_SEV_WARN, "%s - response is little bit late%d", l, ms);
    else if (ms <= 250)
        PAVIX_TRACE(PAVIX_MOD_BINDER, PAVIX_SEV_WARN, "%s - response is late%d", l, ms);
    else if (ms <= 500)
        PAVIX_TRACE(PAVIX_MOD_BINDER, PAVIX_SEV_FATL, "%s - response is too late %d", l, ms);
    else
        PAVIX_TRACE(PAVIX_MOD_BINDER, PAVIX_SEV_FATL, "%s - response is re-considerablly late %d", l, ms);
}

void PAVIX_PG_PrintTraceMsg(FILE* file, const char* groupName, const char* moduleName, int moduleId,
                            const char* severityName, unsigned severity, const char* text) {
    char line[1024];
    int n = snprintf(line, sizeof line, "[%d : %s : %s : %s] %s\n", threadId(), groupName ? groupName : "",
                     moduleName ? moduleName : "", severityName ? severityName : "", text ? text : "");
    // snprintf returns the length it wanted, so this detects a cut. The terminator sits at index
    // 1023, and the newline replaces the last kept character at 1022.
    if (n >= (int)sizeof line) line[sizeof line - 2] = '\n';  // a cut line still ends its line
    if (file) {
        fputs(line, file);
        // Hands each line to the system at once, so it is not lost in the stream's buffer if the
        // process dies.
        fflush(file);
    }
    int prio;
    const char* tag = "pavix";
    // This module gets its own tag and a fixed priority; its severity is not looked at, so even an
    // unknown one is logged.
    if (moduleId == PAVIX_MOD_MEDIA_DATA_FLOW) {
        prio = ANDROID_LOG_WARN;
        tag = "pavixlow";
    } else {
        switch (severity) {
            case PAVIX_SEV_NONE: prio = ANDROID_LOG_INFO; break;
            case PAVIX_SEV_DBUG:
            case PAVIX_SEV_INFO: prio = ANDROID_LOG_DEBUG; break;
            case PAVIX_SEV_WARN:
            case PAVIX_SEV_IMPT: prio = ANDROID_LOG_WARN; break;
            case PAVIX_SEV_FATL:
            case PAVIX_SEV_ASRT: prio = ANDROID_LOG_ERROR; break;
            // An unknown severity keeps the line out of Android's log, though the file above has
            // already received it.
            default: return;
        }
    }
    // The text goes in as an argument and not as the format, so percent signs in a message are
    // printed as they are.
    __android_log_print(prio, tag, "%s", line);
}

const PAVIX_ModuleDescriptor* getPGModuleDescriptor(void) { return PAVIX_TraceTable_CUSTM; }

// Starts a detached thread that takes no slot, so PAVIX_PG_CountUsedTaskSlots does not see it and
// its handle must not go to PAVIX_PG_KillTask, which would join it. Unlike PAVIX_PG_CreateTask it
// uses the stack size it is given.
PAVIX_TaskHandle pth_create_thread(int stackSize, void (*entry)(void*), void* argument) {
    if (!entry) return nullptr;
    TaskRec* t = (TaskRec*)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->entry = entry;
    t->argument = argument;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Below the platform's minimum the default stack is kept.
    if (stackSize >= PTHREAD_STACK_MIN) pthread_attr_setstacksize(&attr, (size_t)stackSize);
    int rc = pthread_create(&t->thread, &attr, taskTrampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

void pth_purse_event(PAVIX_Signal signal) {
    if (!signal) return;
    pthread_mutex_lock(&signal->mutex);
    signal->set = 1;
    pthread_cond_signal(&signal->cond);
    signal->set = 0;
    pthread_mutex_unlock(&signal->mutex);
}

void pth_destroy_thread(void) {}

}  // extern "C"
