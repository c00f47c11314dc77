#include "tc_dispatch.h"

#include <errno.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "tc_aux.h"
#include "tc_log.h"

namespace {

pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
const TC_ENGINE_HANDLER_ENTRY_T* gMainTable = nullptr;
const TC_ENGINE_HANDLER_ENTRY_T* gOverrideTable = nullptr;
std::atomic<uint32_t> tc_engine_mode{TC_ENGINE_MODE_NORMAL};

// A connection runs each handler on the thread that read its request, and one watchdog thread of
// the engine watches every running handler's deadline, so a command in time costs no hand-off
// between threads. A handler that outlives its deadline keeps that thread: a new thread answers
// 0x8c for it and goes on with the connection, and the late handler's thread ends with it.

}  // namespace

struct TC_ENGINE_WATCH {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    TC_CMD_REQ_T* req = nullptr;  // lock: the request running, null between requests
    uint64_t word = 0;            // lock: `armed` of that request
    pthread_t tid{};              // lock: the thread running it
    int timeoutS = 0;             // lock
    uint32_t seq = 0;             // lock
    bool leftToHandler = false;   // lock: no thread could take over; the late handler's thread goes on
    // Deadline in ms << 24 | the request's sequence number (24 bits), 0 while nothing runs: one
    // word, so the watchdog reads a deadline and the request it belongs to together.
    std::atomic<uint64_t> armed{0};
    uint64_t lastFired = 0;  // gWatchMutex
    std::atomic<int> refs{1};
    void (*resume)(void*) = nullptr;
    void* arg = nullptr;
    TC_ENGINE_WATCH* prev = nullptr;  // gWatchMutex
    TC_ENGINE_WATCH* next = nullptr;  // gWatchMutex
};

namespace {

pthread_mutex_t gWatchMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gWatchCond;
pthread_once_t gWatchOnce = PTHREAD_ONCE_INIT;
bool gWatchdogUp = false;
TC_ENGINE_WATCH* gWatches = nullptr;  // gWatchMutex
bool gWatchKick = false;              // gWatchMutex
// When the watchdog wakes next (ms); a request due earlier wakes it. INT64_MAX while it scans.
std::atomic<int64_t> gNextWakeMs{INT64_MAX};

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void releaseWatch(TC_ENGINE_WATCH* w) {
    if (w->refs.fetch_sub(1) != 1) return;
    pthread_mutex_destroy(&w->lock);
    delete w;
}

// Answers 0x8c for the request `word` names if it is still running, and leaves the request to
// its handler's thread. With a thread of its own the caller goes on with the connection.
void timeOut(TC_ENGINE_WATCH* w, uint64_t word, bool ownThread) {
    bool won = false;
    pthread_mutex_lock(&w->lock);
    TC_CMD_REQ_T* req = w->req;
    if (req && w->word == word) {
        pthread_mutex_lock(&req->done_mutex);
        if (!req->handler_done) {
            TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
            if (b) {
                TC_RSP_BUILDER_set_error(b, TC_RES_TIMEOUT, "Handler thread timed out, time out = %d seconds",
                                         w->timeoutS);
                TC_RSP_BUILDER_send_for_handler(b, req);
                TC_RSP_BUILDER_free(b);
            }
            TC_AUX_UTIL_release_bp_req_by_thread(w->tid);
            pthread_mutex_lock(&req->delete_mutex);
            req->delete_flag = 1;
            pthread_cond_signal(&req->delete_cond);
            pthread_mutex_unlock(&req->delete_mutex);
            req->abandoned = 1;
            w->req = nullptr;
            w->armed.store(0);
            w->leftToHandler = !ownThread || !w->resume;
            w->refs.fetch_add(1);  // the late handler's thread reads leftToHandler after this
            won = true;
        }
        pthread_mutex_unlock(&req->done_mutex);
    }
    pthread_mutex_unlock(&w->lock);
    if (won && ownThread && w->resume) w->resume(w->arg);
    releaseWatch(w);
}

struct TakeOver {
    TC_ENGINE_WATCH* w;
    uint64_t word;
};

void* takeOverMain(void* arg) {
    TakeOver t = *static_cast<TakeOver*>(arg);
    delete static_cast<TakeOver*>(arg);
    timeOut(t.w, t.word, true);
    return nullptr;
}

void* watchdogMain(void*) {
    pthread_setname_np(pthread_self(), "rukd-watchdog");
    int quietScans = 0;  // scans in a row, each on its own time, that found nothing running
    std::vector<TakeOver> due;
    pthread_mutex_lock(&gWatchMutex);
    for (;;) {
        gNextWakeMs.store(INT64_MAX);
        bool kicked = gWatchKick;
        gWatchKick = false;
        int64_t now = monotonicMs();
        int64_t next = INT64_MAX;
        bool running = false;
        for (TC_ENGINE_WATCH* w = gWatches; w; w = w->next) {
            uint64_t word = w->armed.load();
            if (!word) continue;
            running = true;
            int64_t at = static_cast<int64_t>(word >> 24);
            if (at > now) {
                next = std::min(next, at);
            } else if (word != w->lastFired) {
                w->lastFired = word;
                w->refs.fetch_add(1);
                due.push_back({w, word});
            }
        }
        // Nothing running: look again in a second, so a steady stream of short commands (each
        // due later than that) does not wake the watchdog; once two such looks found nothing,
        // sleep until a request wakes it.
        if (running || kicked) quietScans = 0;
        if (!running && next == INT64_MAX && quietScans++ < 2) next = now + 1000;
        if (!due.empty()) {
            pthread_mutex_unlock(&gWatchMutex);
            for (const TakeOver& t : due) {
                TakeOver* arg = new (std::nothrow) TakeOver(t);
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                pthread_t tid;
                int r = arg ? pthread_create(&tid, &attr, takeOverMain, arg) : ENOMEM;
                pthread_attr_destroy(&attr);
                if (r != 0) {
                    delete arg;
                    TC_LOG_ERROR("ERROR: Creating handler thread failed, status = %d (%s)", r, strerror(r));
                    timeOut(t.w, t.word, false);
                }
            }
            due.clear();
            pthread_mutex_lock(&gWatchMutex);
            continue;
        }
        gNextWakeMs.store(next);
        while (!gWatchKick) {
            if (next == INT64_MAX) {
                pthread_cond_wait(&gWatchCond, &gWatchMutex);
                continue;
            }
            struct timespec until = {static_cast<time_t>(next / 1000), static_cast<long>(next % 1000) * 1000000L};
            if (pthread_cond_timedwait(&gWatchCond, &gWatchMutex, &until) == ETIMEDOUT) break;
        }
    }
    return nullptr;
}

void startWatchdog() {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&gWatchCond, &ca);
    pthread_condattr_destroy(&ca);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int r = pthread_create(&tid, &attr, watchdogMain, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        TC_LOG_ERROR("ERROR: Creating handler thread failed, status = %d (%s)", r, strerror(r));
    } else {
        gWatchdogUp = true;
    }
}

void kickWatchdog() {
    pthread_mutex_lock(&gWatchMutex);
    gWatchKick = true;
    pthread_cond_signal(&gWatchCond);
    pthread_mutex_unlock(&gWatchMutex);
}

}  // namespace

void TC_ENGINE_unlock_cleanup(void* mutex) {
    TC_LOG_INFO("Cleaning up locked mutex %p", mutex);
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void TC_ENGINE_set_handler_table(const TC_ENGINE_HANDLER_ENTRY_T* table) {
    pthread_mutex_lock(&gTableMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gTableMutex);
    gMainTable = table;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gTableMutex);
}

void TC_ENGINE_set_handler_table_override(const TC_ENGINE_HANDLER_ENTRY_T* table) {
    pthread_mutex_lock(&gTableMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gTableMutex);
    gOverrideTable = table;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gTableMutex);
}

const TC_ENGINE_HANDLER_ENTRY_T* TC_ENGINE_find_handler(uint16_t opcode) {
    const TC_ENGINE_HANDLER_ENTRY_T* found = nullptr;
    pthread_mutex_lock(&gTableMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gTableMutex);
    const TC_ENGINE_HANDLER_ENTRY_T* t = gMainTable;
    if (gOverrideTable) {
        TC_LOG_INFO("Using handler table override!");
        t = gOverrideTable;
    }
    if (t) {
        for (;; ++t) {
            if ((t->opcode & 0xFFFF) == opcode || t->opcode == TC_ENGINE_SENTINEL_OPCODE) {
                found = t;
                break;
            }
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gTableMutex);
    return found;
}

TC_ENGINE_MODE_T TC_ENGINE_get_mode(void) { return tc_engine_mode.load(); }
void TC_ENGINE_set_mode(TC_ENGINE_MODE_T mode) { tc_engine_mode.store(mode); }

void TC_NOT_FOUND_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_OPCODE_NOT_FOUND);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

int TC_ENGINE_handler_thread(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(req->header.opcode);
    if (!e || !e->handler) {
        TC_LOG_ERROR("ERROR: Opcode 0x%04x was not found", req->header.opcode);
        if (b) TC_RSP_BUILDER_set_result(b, TC_RES_OPCODE_NOT_FOUND);
    } else if (e->mode != TC_ENGINE_MODE_ANY && e->mode != TC_ENGINE_get_mode()) {
        TC_LOG_ERROR("ERROR: RUKD Mode Error!  Current mode = %d, rukd mode = %d", TC_ENGINE_get_mode(), e->mode);
        if (b) TC_RSP_BUILDER_set_result(b, TC_RES_MODE_NOT_ALLOWED);
    } else {
        TC_LOG_INFO("For thread %d, executing function pointer %p for RUKD opcode 0x%04x",
                    static_cast<int>(gettid()), reinterpret_cast<void*>(e->handler), req->header.opcode);
        e->handler(req);
    }
    if (b) {
        if (TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_send(b, req);
        TC_RSP_BUILDER_free(b);
    }

    pthread_mutex_lock(&req->done_mutex);
    req->handler_done = 1;
    int left = req->abandoned;
    pthread_cond_signal(&req->done_cond);
    pthread_mutex_unlock(&req->done_mutex);
    return left;
}

TC_ENGINE_WATCH* TC_ENGINE_watch_new(void (*resume)(void*), void* arg) {
    pthread_once(&gWatchOnce, startWatchdog);
    if (!gWatchdogUp) return nullptr;
    TC_ENGINE_WATCH* w = new (std::nothrow) TC_ENGINE_WATCH();
    if (!w) return nullptr;
    w->resume = resume;
    w->arg = arg;
    pthread_mutex_lock(&gWatchMutex);
    w->next = gWatches;
    if (gWatches) gWatches->prev = w;
    gWatches = w;
    pthread_mutex_unlock(&gWatchMutex);
    return w;
}

void TC_ENGINE_watch_release(TC_ENGINE_WATCH* w) {
    if (!w) return;
    pthread_mutex_lock(&gWatchMutex);
    if (w->prev) {
        w->prev->next = w->next;
    } else {
        gWatches = w->next;
    }
    if (w->next) w->next->prev = w->prev;
    pthread_mutex_unlock(&gWatchMutex);
    releaseWatch(w);
}

int TC_ENGINE_dispatch_on(TC_CMD_REQ_T* req, TC_ENGINE_WATCH* w) {
    TC_LOG_INFO("Creating thread for RUKD 0x%04x", req->header.opcode);
    const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(req->header.opcode);
    struct timespec now;
    TC_RSP_BUILDER_T* b = nullptr;
    if (!e || !e->handler) {
        TC_LOG_ERROR("ERROR: Opcode 0x%04x was not found", req->header.opcode);
        if ((b = TC_RSP_BUILDER_new())) TC_RSP_BUILDER_set_result(b, TC_RES_OPCODE_NOT_FOUND);
    } else if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        int err = errno;
        b = TC_RSP_BUILDER_new();
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to get time of day, errno = %d (%s)", err,
                                 strerror(err));
    } else if (!w) {
        b = TC_RSP_BUILDER_new();
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Creating handler thread failed, status = %d (%s)",
                                 EAGAIN, strerror(EAGAIN));
    }
    if (b || !e || !e->handler) {
        if (b) {
            TC_RSP_BUILDER_send(b, req);
            TC_RSP_BUILDER_free(b);
        }
        TC_CMD_REQ_free(req);
        return 1;
    }

    // Whole seconds only: the record's milliseconds below a second are dropped.
    int timeoutS = static_cast<int>(e->timeout_ms / 1000);
    int64_t dueMs = (static_cast<int64_t>(now.tv_sec) + timeoutS) * 1000 + (now.tv_nsec + 999999) / 1000000;
    pthread_mutex_lock(&w->lock);
    w->req = req;
    w->tid = pthread_self();
    w->timeoutS = timeoutS;
    uint64_t word = static_cast<uint64_t>(dueMs) << 24 | (++w->seq & 0xffffff);
    w->word = word;
    pthread_mutex_unlock(&w->lock);
    w->armed.store(word);
    if (dueMs < gNextWakeMs.load()) kickWatchdog();

    if (!TC_ENGINE_handler_thread(req)) {
        // In time: a take-over now finds the handler done and leaves the connection to this thread.
        pthread_mutex_lock(&w->lock);
        w->req = nullptr;
        w->armed.store(0);
        pthread_mutex_unlock(&w->lock);
        TC_LOG_INFO("Delete RUKD request for RUKD opcode 0x0%04x", req->header.opcode);
        TC_CMD_REQ_free(req);
        return 1;
    }
    // Past its deadline: 0x8c went out, the request was left to this thread.
    TC_LOG_INFO("Delete RUKD request for RUKD opcode 0x0%04x", req->header.opcode);
    TC_CMD_REQ_free(req);
    pthread_mutex_lock(&w->lock);
    int goOn = w->leftToHandler;
    w->leftToHandler = false;
    pthread_mutex_unlock(&w->lock);
    releaseWatch(w);
    return goOn;
}

void TC_ENGINE_dispatch_request(TC_CMD_REQ_T* req) {
    TC_ENGINE_WATCH* w = TC_ENGINE_watch_new(nullptr, nullptr);
    TC_ENGINE_dispatch_on(req, w);
    TC_ENGINE_watch_release(w);
}
