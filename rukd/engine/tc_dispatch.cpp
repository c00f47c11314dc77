#include "tc_dispatch.h"

#include <errno.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <new>

#include "tc_aux.h"
#include "tc_log.h"

#define TC_ENGINE_HANDLER_STACK_SIZE (1024 * 1024)

namespace {

pthread_mutex_t gTableMutex = PTHREAD_MUTEX_INITIALIZER;
const TC_ENGINE_HANDLER_ENTRY_T* gMainTable = nullptr;
const TC_ENGINE_HANDLER_ENTRY_T* gOverrideTable = nullptr;
std::atomic<uint32_t> tc_engine_mode{TC_ENGINE_MODE_NORMAL};

// Handler threads are kept once started: a thread start per command was most of the cost of a
// command. Each request still gets a thread of its own, chosen before the dispatcher waits, so
// a handler that outlives its deadline keeps its thread and the next request gets another one.
constexpr int kIdleHandlerSeconds = 30;  // an idle handler thread ends after this long

struct HandlerWorker {
    pthread_t tid{};
    // The worker waits on its own mutex, so a wake-up does not queue behind every other
    // dispatcher and worker on the pool's list lock.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    TC_CMD_REQ_T* req = nullptr;  // lock
    HandlerWorker* nextIdle = nullptr;  // gPoolMutex
};

pthread_mutex_t gPoolMutex = PTHREAD_MUTEX_INITIALIZER;  // the idle list only
HandlerWorker* gIdle = nullptr;  // last to finish first: its stack is warm

// Takes `w` off the idle list; false when a dispatcher took it first (and will hand it a request).
bool leaveIdleList(HandlerWorker* w) {
    bool found = false;
    pthread_mutex_lock(&gPoolMutex);
    for (HandlerWorker** p = &gIdle; *p; p = &(*p)->nextIdle) {
        if (*p == w) {
            *p = w->nextIdle;
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&gPoolMutex);
    return found;
}

void* handlerWorkerMain(void* arg) {
    HandlerWorker* w = static_cast<HandlerWorker*>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        TC_CMD_REQ_T* req = w->req;
        w->req = nullptr;
        pthread_mutex_unlock(&w->lock);
        TC_ENGINE_handler_thread(req);

        pthread_mutex_lock(&gPoolMutex);
        w->nextIdle = gIdle;
        gIdle = w;
        pthread_mutex_unlock(&gPoolMutex);

        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kIdleHandlerSeconds;
        pthread_mutex_lock(&w->lock);
        while (!w->req) {
            if (pthread_cond_timedwait(&w->cond, &w->lock, &until) != ETIMEDOUT || w->req) continue;
            pthread_mutex_unlock(&w->lock);
            if (leaveIdleList(w)) {
                pthread_cond_destroy(&w->cond);
                pthread_mutex_destroy(&w->lock);
                delete w;
                return nullptr;
            }
            // Taken just now: its request is on the way.
            pthread_mutex_lock(&w->lock);
            while (!w->req) pthread_cond_wait(&w->cond, &w->lock);
        }
    }
}

void handTo(HandlerWorker* w, TC_CMD_REQ_T* req) {
    pthread_mutex_lock(&w->lock);
    w->req = req;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

// Hands `req` to an idle handler thread or starts one; 0 or the pthread_create error.
int startHandler(TC_CMD_REQ_T* req, pthread_t* tid) {
    pthread_mutex_lock(&gPoolMutex);
    HandlerWorker* idle = gIdle;
    if (idle) {
        gIdle = idle->nextIdle;
        idle->nextIdle = nullptr;
    }
    pthread_mutex_unlock(&gPoolMutex);
    if (idle) {
        *tid = idle->tid;
        handTo(idle, req);
        return 0;
    }
    HandlerWorker* w = new (std::nothrow) HandlerWorker();
    if (!w) return ENOMEM;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &ca);
    pthread_condattr_destroy(&ca);
    w->req = req;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, TC_ENGINE_HANDLER_STACK_SIZE);
    // The worker reads its tid only after taking its lock, which is held until it is stored.
    pthread_mutex_lock(&w->lock);
    int r = pthread_create(&w->tid, &attr, handlerWorkerMain, w);
    if (r == 0) *tid = w->tid;
    pthread_mutex_unlock(&w->lock);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        pthread_cond_destroy(&w->cond);
        pthread_mutex_destroy(&w->lock);
        delete w;
    }
    return r;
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

void* TC_ENGINE_handler_thread(void* arg) {
    TC_CMD_REQ_T* req = static_cast<TC_CMD_REQ_T*>(arg);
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
    bool mine = req->abandoned;
    pthread_cond_signal(&req->done_cond);
    pthread_mutex_unlock(&req->done_mutex);
    // In time, the dispatcher still holds the request and frees it; past the deadline it was left
    // to this thread.
    if (mine) {
        TC_LOG_INFO("Delete RUKD request for RUKD opcode 0x0%04x", req->header.opcode);
        TC_CMD_REQ_free(req);
    }
    return nullptr;
}

void TC_ENGINE_dispatch_request(TC_CMD_REQ_T* req) {
    TC_LOG_INFO("Creating thread for RUKD 0x%04x", req->header.opcode);
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(req->header.opcode);
    bool started = false;
    pthread_t tid{};
    struct timespec now;
    if (!e || !e->handler) {
        TC_LOG_ERROR("ERROR: Opcode 0x%04x was not found", req->header.opcode);
        if (b) TC_RSP_BUILDER_set_result(b, TC_RES_OPCODE_NOT_FOUND);
    } else if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        int err = errno;
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to get time of day, errno = %d (%s)", err,
                                 strerror(err));
    } else {
        // Whole seconds only: the record's milliseconds below a second are dropped.
        struct timespec deadline = now;
        deadline.tv_sec += e->timeout_ms / 1000;
        int r = startHandler(req, &tid);
        if (r != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Creating handler thread failed, status = %d (%s)", r,
                                     strerror(r));
        } else {
            started = true;
            pthread_mutex_lock(&req->done_mutex);
            while (!req->handler_done) {
                int w = pthread_cond_timedwait(&req->done_cond, &req->done_mutex, &deadline);
                if (w == ETIMEDOUT) {
                    if (req->handler_done) break;
                    TC_RSP_BUILDER_set_error(b, TC_RES_TIMEOUT, "Handler thread timed out, time out = %d seconds",
                                             static_cast<int>(e->timeout_ms / 1000));
                    break;
                }
                if (w != 0 && w != EINTR) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE,
                                             "Waiting for handler thread failed, status = %d (%s)", w, strerror(w));
                    break;
                }
            }
            if (!req->handler_done) {
                // Still running: answer for it once, mark its later answers for dropping and leave
                // the request to it. The done mutex is held throughout, so it cannot end and free
                // the request meanwhile.
                if (b && TC_RSP_BUILDER_has_error(b)) {
                    TC_RSP_BUILDER_send_for_handler(b, req);
                    TC_AUX_UTIL_release_bp_req_by_thread(tid);
                }
                pthread_mutex_lock(&req->delete_mutex);
                req->delete_flag = 1;
                pthread_cond_signal(&req->delete_cond);
                pthread_mutex_unlock(&req->delete_mutex);
                req->abandoned = 1;
                pthread_mutex_unlock(&req->done_mutex);
                TC_RSP_BUILDER_free(b);
                return;
            }
            pthread_mutex_unlock(&req->done_mutex);
        }
    }
    if (b) {
        if (TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_send(b, req);
        TC_RSP_BUILDER_free(b);
    }
    if (started) TC_LOG_INFO("Delete RUKD request for RUKD opcode 0x0%04x", req->header.opcode);
    TC_CMD_REQ_free(req);
}
