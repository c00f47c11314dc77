// BATCH (0x0c2f): commands forwarded to the BATCH engine one at a time under the initialisation
// mutex; the listener thread hands the engine's answers to the waiting command and turns its
// notifications into unsolicited responses to every client.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "../engine/tc_conn.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../util/tc_util_batch.h"

// Carries client commands to a separately started engine over two descriptors, one for sending and
// one read by a detached listener thread. TC_BATCH_handler_main takes gInitLock, connects if
// needed, sends the request, waits for the answer, responds to the client and only then releases
// the stored answer. The listener and the command meet in gAnswer, gWaiting and gLinkDown, which
// gAnswerLock guards. A command takes gInitLock first and gAnswerLock inside it. When the link
// drops, the listener wakes the command before it clears the connection, and a later command
// builds a new one.
#define TC_BATCH_OPCODE 0x0c2f
// The wait ends just after the dispatcher's own time-out answer, so the next command is served.
#define TC_BATCH_WAIT_MARGIN_MS 500

enum { TC_BATCH_START = 0, TC_BATCH_STOP = 1, TC_BATCH_STATUS = 2, TC_BATCH_ACTION3 = 3, TC_BATCH_ACTION4 = 4 };

namespace {

// Held for a whole command, including the wait for its answer, which is why a single gAnswer slot
// is enough.
pthread_mutex_t gInitLock = PTHREAD_MUTEX_INITIALIZER;
bool gInitialised = false;  // with the two descriptors, under gInitLock
int gSendFd = -1;
int gListenFd = -1;

// The answer hand-over: one stored answer, the waiting command, the link state.
pthread_mutex_t gAnswerLock = PTHREAD_MUTEX_INITIALIZER;
// Not statically initialised: PTHREAD_COND_INITIALIZER would tie it to the realtime clock, while
// the deadline in TC_BATCH_wait_response is monotonic. lockAnswer sets up both conditions, so
// gAnswerLock must be taken through it.
pthread_cond_t gAnswerCond;
pthread_cond_t gConsumedCond;
pthread_once_t gCondOnce = PTHREAD_ONCE_INIT;
// Null bytes mean the slot is empty; otherwise it owns the buffer until consumeAnswer frees it or
// handOver replaces it.
TC_UTIL_BATCH_MSG_T gAnswer = {nullptr};
bool gWaiting = false;
// Set by linkLost and cleared by initialiseLocked for a new connection; it ends the waits on both
// conditions.
bool gLinkDown = false;

void initConds() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&gAnswerCond, &a);
    pthread_cond_init(&gConsumedCond, &a);
    pthread_condattr_destroy(&a);
}

void lockAnswer() {
    pthread_once(&gCondOnce, initConds);
    pthread_mutex_lock(&gAnswerLock);
}

uint32_t waitLimitMs() {
    const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(TC_BATCH_OPCODE);
    // An entry with timeout_ms 3000 gives 3500 ms; no entry, or one without a handler, gives 10000
    // + 500 = 10500 ms.
    return (e && e->handler ? e->timeout_ms : 10000u) + TC_BATCH_WAIT_MARGIN_MS;
}

// A notification to every client: unsolicited, sequence tag 0, no request record behind it.
void broadcastNotification(const TC_UTIL_BATCH_MSG_T* m) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    uint32_t n = TC_UTIL_BATCH_get_msg_length(m) - TC_BATCH_HDR_SIZE;
    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_UNSOL);
    TC_RSP_BUILDER_alloc_data(b, n);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_bytes(b, m->bytes + TC_BATCH_HDR_SIZE, n);
    if (TC_UTIL_BATCH_msg_is_failure(m)) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
    uint32_t result = TC_RSP_BUILDER_get_result(b);
    uint32_t len = TC_RSP_BUILDER_get_length(b);
    // An engine failure is flagged while the result set above is TC_RES_SUCCESS, so both the
    // result and the flag have to be tested.
    int fail = result != TC_RES_SUCCESS || (TC_RSP_BUILDER_get_flags(b) & TC_RSP_FLAG_FAIL);
    TC_ENGINE_FRAME_T frame;
    memset(&frame, 0, sizeof frame);
    frame.header.flags = static_cast<uint8_t>(TC_RSP_HDR_FLAG_ALWAYS | TC_RSP_HDR_FLAG_UNSOL |
                                              (fail ? TC_RSP_HDR_FLAG_FAIL : 0) | (len ? TC_RSP_HDR_FLAG_DATA : 0));
    frame.header.seq_tag = 0;
    frame.header.opcode = TC_BATCH_OPCODE;
    frame.header.rsp_code = static_cast<uint8_t>(result);
    frame.header.length = len;
    frame.data = TC_RSP_BUILDER_get_data(b);
    // frame.data was taken from the builder, so the builder must outlive the broadcast.
    TC_ENGINE_broadcast_frame(&frame);
    TC_RSP_BUILDER_free(b);
}

// Hands an answer to the waiting command and holds until it is consumed; with no command
// waiting the answer is dropped, so notifications never stall behind it.
void handOver(TC_UTIL_BATCH_MSG_T* m) {
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    if (!gWaiting) {
        TC_LOG_ERROR("ERROR: No BATCH command waits for message 0x%08x, dropped", TC_UTIL_BATCH_get_msg_id(m));
        TC_UTIL_BATCH_free_msg(m);
    } else {
        if (gAnswer.bytes) {
            TC_LOG_INFO("Expected response already exists, deleting...");
            TC_UTIL_BATCH_free_msg(&gAnswer);
        }
        // Ownership moves to gAnswer, and clearing m->bytes keeps it single. The copy in mine is
        // only compared, never read through, because consumeAnswer may free the buffer while this
        // thread waits.
        gAnswer = *m;
        const uint8_t* mine = m->bytes;
        m->bytes = nullptr;
        // Until the loop below ends, the listener reads no further message, so a notification that
        // follows the answer is broadcast after the command's response has been sent.
        pthread_cond_broadcast(&gAnswerCond);
        while (gAnswer.bytes == mine && !gLinkDown) pthread_cond_wait(&gConsumedCond, &gAnswerLock);
    }
    pthread_cleanup_pop(1);
}

// The engine closed the link or sent a frame we refuse: shut the socket down, wake a waiting
// command, and mark BATCH uninitialised so the next command reconnects.
void linkLost(int fd) {
    TC_LOG_ERROR("ERROR: BATCH engine connection lost, fd = %d", fd);
    // shutdown ends the traffic but keeps the descriptor number allocated, so the comparison with
    // gListenFd below cannot match a reused number.
    shutdown(fd, SHUT_RDWR);
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    gLinkDown = true;
    pthread_cond_broadcast(&gAnswerCond);
    pthread_cond_broadcast(&gConsumedCond);
    pthread_cleanup_pop(1);
    // Taken only after gAnswerLock is released and the command woken: that command holds gInitLock
    // while it waits and needs gAnswerLock to finish, so nesting them here the other way round
    // would deadlock.
    pthread_mutex_lock(&gInitLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gInitLock);
    if (gInitialised && gListenFd == fd) {
        TC_UTIL_BATCH_disconnect(gSendFd, gListenFd);
        gSendFd = gListenFd = -1;
        gInitialised = false;
    }
    // Unlocked before the reaping loop, whose up to 100 tries at 10 ms apart, about one second,
    // would otherwise hold up commands.
    pthread_cleanup_pop(1);
    // An engine that is exiting is reaped here, so the next command may start it again.
    for (int i = 0; i < 100 && !TC_UTIL_BATCH_reap_engine(); ++i) usleep(10 * 1000);
}

// Marks the command as waiting before its request goes out: an engine that answers at once must
// find it waiting, or the answer is dropped and the command times out.
void expectAnswer(bool expect) {
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    gWaiting = expect;
    pthread_cleanup_pop(1);
}

}  // namespace

void* TC_BATCH_listener_thread(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        TC_UTIL_BATCH_MSG_T m = {nullptr};
        if (TC_UTIL_BATCH_recv_msg(fd, &m) != 0) break;
        uint32_t id = TC_UTIL_BATCH_get_msg_id(&m);
        TC_LOG_INFO("Received BATCH message, id = 0x%08x", id);
        // A notification is freed here; any other message passes to handOver, which stores or
        // frees it.
        if (id == TC_BATCH_MSG_NOTIFY) {
            broadcastNotification(&m);
            TC_UTIL_BATCH_free_msg(&m);
        } else {
            handOver(&m);
        }
    }
    linkLost(fd);
    return nullptr;
}

void TC_BATCH_wait_response(TC_RSP_BUILDER_T* b) {
    // Failure is the preset: a time-out, a lost link and an answer without payload all leave it in
    // place.
    TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    uint32_t ms = waitLimitMs();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // With 10500 ms and a current tv_nsec of 700000000, the sum is 1200000000, so one second is
    // carried and 200000000 remains; pthread_cond_timedwait rejects a tv_nsec of a full second or
    // more.
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    gWaiting = true;
    int r = 0;
    while (!gAnswer.bytes && !gLinkDown && r != ETIMEDOUT) r = pthread_cond_timedwait(&gAnswerCond, &gAnswerLock, &deadline);
    gWaiting = false;
    // The slot is tested before the time-out and the link state, so an answer that arrived
    // together with either is still used. It stays in the slot for consumeAnswer to free.
    if (gAnswer.bytes) {
        uint32_t len = TC_UTIL_BATCH_get_msg_length(&gAnswer);
        if (len > TC_BATCH_HDR_SIZE) {
            TC_RSP_BUILDER_alloc_data(b, len - TC_BATCH_HDR_SIZE);
            if (TC_UTIL_BATCH_msg_is_failure(&gAnswer)) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
            TC_RSP_BUILDER_put_bytes(b, gAnswer.bytes + TC_BATCH_HDR_SIZE, len - TC_BATCH_HDR_SIZE);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    } else if (r == ETIMEDOUT) {
        TC_LOG_ERROR("ERROR: No answer from the BATCH engine within %u ms", ms);
    } else {
        TC_LOG_ERROR("ERROR: BATCH engine connection lost while waiting for an answer");
    }
    pthread_cleanup_pop(1);
}

void TC_BATCH_send_and_wait(uint32_t id, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    expectAnswer(true);
    uint32_t r = TC_UTIL_BATCH_send_msg(gSendFd, id, TC_CMD_REQ_get_cursor_ptr(req), TC_CMD_REQ_get_remaining(req));
    if (r == 0) {
        TC_BATCH_wait_response(b);
        return;
    }
    expectAnswer(false);
    // A failed send is answered with the low 16 bits of the sender's code as data and the failure
    // flag, under a success result.
    TC_RSP_BUILDER_alloc_data(b, 2);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(r));
}

// Locked by the caller (initialisation mutex).
static bool initialiseLocked() {
    if (gInitialised) {
        TC_LOG_INFO("BATCH already initialized");
        return true;
    }
    TC_LOG_INFO("Attempting to start BATCH engine");
    if (TC_UTIL_BATCH_start_engine() != 0) return false;
    TC_LOG_INFO("Started BATCH engine successfully, attempting to connect");
    int s = -1, l = -1;
    if (TC_UTIL_BATCH_connect(&s, &l) != 0) return false;
    TC_LOG_INFO("Connected to BATCH engine successfully");
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    // Must precede pthread_create: cleared later, it could wipe out a loss that the new listener
    // had already reported.
    gLinkDown = false;
    pthread_cleanup_pop(1);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The listener may see the link fail before the descriptors are stored below, but linkLost
    // then blocks on gInitLock until this command ends, and finds them set.
    int e = pthread_create(&t, &attr, TC_BATCH_listener_thread, reinterpret_cast<void*>(static_cast<intptr_t>(l)));
    pthread_attr_destroy(&attr);
    if (e != 0) {
        TC_LOG_ERROR("ERROR: Failed to create listener thread: %s (%d)", strerror(e), e);
        TC_UTIL_BATCH_disconnect(s, l);
        return false;
    }
    TC_LOG_INFO("Created listener thread");
    gSendFd = s;
    gListenFd = l;
    gInitialised = true;
    return true;
}

static void consumeAnswer() {
    lockAnswer();
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAnswerLock);
    // An answer can be here even if the wait never ran, for example when it came in although the
    // send reported an error, so this runs after each command that got the lock.
    if (gAnswer.bytes) {
        TC_UTIL_BATCH_free_msg(&gAnswer);
        pthread_cond_broadcast(&gConsumedCond);
    }
    pthread_cleanup_pop(1);
}

void TC_BATCH_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    int e = pthread_mutex_lock(&gInitLock);
    if (e != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Error locking mutex: %s (%d)", strerror(e), e);
        TC_RSP_BUILDER_send(b, req);
        TC_RSP_BUILDER_free(b);
        return;
    }
    // The block up to the matching pop must not be left by return, so errors fall through to the
    // common end. Should the thread be cancelled inside it, the cleanup handler unlocks the mutex.
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gInitLock);
    // Runs before the action is even read, so stop, status and unknown actions also start and
    // connect the engine.
    if (!initialiseLocked()) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Error init batch engine");
    } else if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t action = TC_CMD_REQ_get_u16(req);
        switch (action) {
            case TC_BATCH_START:
                // Two 16-bit values take four of the six bytes, so at least two bytes remain for
                // the engine's payload.
                if (TC_CMD_REQ_check_min_remaining(req, 6, b)) {
                    uint16_t first = TC_CMD_REQ_get_u16(req);
                    uint16_t second = TC_CMD_REQ_get_u16(req);
                    TC_LOG_INFO("Sending RUKD->BATCH start batch request");
                    expectAnswer(true);
                    if (TC_UTIL_BATCH_send_start_request(gSendFd, first, second, TC_CMD_REQ_get_cursor_ptr(req),
                                                         TC_CMD_REQ_get_remaining(req)) != 0) {
                        expectAnswer(false);
                        TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
                    } else {
                        TC_BATCH_wait_response(b);
                    }
                }
                break;
            case TC_BATCH_STOP:
                TC_UTIL_BATCH_request_stop();
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            case TC_BATCH_STATUS: {
                uint32_t state = TC_UTIL_BATCH_get_state();
                TC_RSP_BUILDER_alloc_data(b, 2);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                // States 0 to 3 are passed on as they are; a state of 4, say, is answered with 255
                // and the failure flag.
                if (state <= 3) {
                    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(state));
                } else {
                    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                    TC_RSP_BUILDER_put_u16(b, 255);
                }
                break;
            }
            case TC_BATCH_ACTION3:
                TC_BATCH_send_and_wait(TC_BATCH_MSG_ACTION3, req, b);
                break;
            case TC_BATCH_ACTION4:
                TC_BATCH_send_and_wait(TC_BATCH_MSG_ACTION4, req, b);
                break;
            default:
                TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
                break;
        }
    }
    // The response goes out before consumeAnswer releases the listener; swapping the two would let
    // a later notification overtake it.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
    consumeAnswer();
    pthread_cleanup_pop(1);
}
