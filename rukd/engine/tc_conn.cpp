/*
 * Accepts request connections on a local socket and on a TCP port tied to one network interface,
 * reads framed requests from each and sends frames back to one client or to all. One poll loop
 * owns the listeners and a netlink socket, whose link messages open or close the TCP listener. An
 * accepted socket is checked, entered in a reference-counted list and given a detached thread,
 * which reads header and payload and passes the request to the dispatcher. The list is searched by
 * descriptor number, so a client is listed before its thread starts and unlisted before its socket
 * is closed. The list lock and a client's write lock are not held together, so a slow peer does
 * not block the list.
 */
#include "tc_conn.h"

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../drivers/tc_rukdhelp.h"
#include "tc_aux.h"
#include "tc_dispatch.h"
#include "tc_log.h"
#include "tc_settings.h"

// Nonzero stops the poll loop and every client loop, but each looks at it only between events. A
// thread blocked in poll needs TC_ENGINE_wake as well, and one blocked in a read needs
// TC_ENGINE_shutdown_clients.
std::atomic<uint8_t> tc_engine_exit_flag{0};

namespace {

// PKI requests carry key packs: their bytes are never dumped, only their lengths logged.
constexpr uint16_t kSecretOpcode = 0x006A;
// Budget for a whole frame, not for each send: writeFrame fixes the deadline once, so partial
// progress does not extend it.
constexpr int kSendTimeoutMs = 5000;

// A node can outlive its place in the list: whoever gives back the last reference frees it. It
// does not own the socket, which is closed separately after the node has been unlinked.
struct ClientNode {
    int sock;
    // Selects which allowance the client counts against and which clients
    // TC_ENGINE_shutdown_clients reaches.
    int kind;
    pthread_mutex_t write_lock;  // one frame at a time on this socket
    int refs;                    // the list's own plus one per sender holding it; under gClientLock
    bool dropped;                // a write failed or timed out: nothing more is sent to it
    ClientNode* next;
};

// Guards the list head, the next links and the reference counts. It is held for short walks and
// not during a send.
pthread_mutex_t gClientLock = PTHREAD_MUTEX_INITIALIZER;
ClientNode* gClients = nullptr;  // newest first

void releaseNode(ClientNode* node) {
    // pthread_cleanup_push and pop are macros that open and close a block, so a value needed
    // afterwards is declared before them. The same holds for the other functions here that use
    // them.
    bool last;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    // Decrement and test happen under one lock, so exactly one caller sees zero. With the list and
    // one sender holding the node, refs is 2; removal makes it 1, and the sender then makes it 0
    // and frees it.
    last = --node->refs == 0;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    if (last) {
        pthread_mutex_destroy(&node->write_lock);
        free(node);
    }
}

void releaseNodeCleanup(void* node) { releaseNode(static_cast<ClientNode*>(node)); }

pthread_mutex_t gThreadsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gThreadsCond = PTHREAD_COND_INITIALIZER;
// Counts connections being served rather than threads: when a connection passes to another thread
// the number stays as it is. TC_ENGINE_start_client raises it and endClient lowers it.
int gClientThreads = 0;

// Lets another thread or a signal handler end the poll in the select loop. Both ends are -1 while
// no loop is running or when the pipe could not be made.
int gWakePipe[2] = {-1, -1};
// The write end as the signal handler sees it (read there without any lock).
std::atomic<int> gWakeWrite{-1};

// The monotonic clock keeps deadlines correct when the wall clock is set. For example, 2 s and
// 500000000 ns give 2500.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bound on the bytes of one frame once its first byte has come; 0 means none.
struct FrameClock {
    int limit_ms = 0;
    int64_t deadline = -1;  // set by the first byte of the frame
};

// *closed (when given) tells a peer that closed its end between frames, the normal end of a
// session, from a failure.
int readExact(int socket, void* buffer, uint32_t n, bool dump, FrameClock* clock = nullptr, bool* closed = nullptr) {
    TC_LOG_INFO("Attempt to read %d bytes from client fd %d", n, socket);
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    // Counts reads that gave end of stream or an error, over the whole call; progress in between
    // does not reset it.
    int failures = 0;
    bool readError = false;
    while (got < n) {
        // Before the first byte the deadline is -1 and the poll is skipped, so an idle client may
        // wait between frames without limit. Once a frame has begun, each further read is preceded
        // by a poll for the time that is left.
        if (clock && clock->deadline >= 0) {
            int64_t left = clock->deadline - monotonicMs();
            struct pollfd pfd = {socket, POLLIN, 0};
            // A deadline already passed gives 0 without polling, the same value as a poll
            // time-out, so both end in the branch below. A poll error other than EINTR falls
            // through to read, which then reports the failure.
            int pr = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) {
                TC_LOG_ERROR("ERROR: Frame not complete within %d ms on fd %d, closing connection", clock->limit_ms,
                             socket);
                return -1;
            }
        }
        ssize_t r = read(socket, p + got, n - got);
        if (r > 0) {
            // Only the first byte of a frame starts the clock. With limit_ms 0 the deadline stays
            // at -1 and the frame has no time limit.
            if (clock && clock->limit_ms > 0 && clock->deadline < 0) clock->deadline = monotonicMs() + clock->limit_ms;
            if (dump) {
                TC_ENGINE_hex_dump(p + got, static_cast<uint32_t>(r));
            } else {
                TC_LOG_INFO("Read %d bytes (not dumped)", static_cast<int>(r));
            }
            got += static_cast<uint32_t>(r);
            continue;
        }
        // An interrupted read is repeated and does not use up one of the three failures.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            readError = true;
            TC_LOG_ERROR("ERROR: Read failed, current_bytes_read = %d, errno = %d", got, errno);
        }
        // At end of stream read returns 0 again at once, so a closed peer reaches three failures
        // without delay and the call returns -1.
        if (++failures >= 3) {
            // Only a close with no byte read and no error is a normal end. A peer that goes away
            // after, say, 3 bytes of a header has left a broken frame, and *closed stays as it
            // was.
            if (closed && !readError && got == 0) {
                *closed = true;
                TC_LOG_INFO("ERROR: Read Failed on fd %d, over number of retries.", socket);
            } else {
                TC_LOG_ERROR("ERROR: Read Failed on fd %d, over number of retries.", socket);
            }
            return -1;
        }
    }
    return 0;
}

// Writes the whole frame within the send time-out. A peer that does not take it in time has a
// partial frame on its stream and is no longer usable.
int writeFrame(int socket, const uint8_t* p, size_t n) {
    int64_t deadline = monotonicMs() + kSendTimeoutMs;
    while (n > 0) {
        // Client sockets are in blocking mode, so MSG_DONTWAIT is what returns control here for
        // the deadline to be checked. MSG_NOSIGNAL turns a broken connection into an error instead
        // of SIGPIPE.
        ssize_t w = send(socket, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        // send works on sockets only; another kind of descriptor, such as a pipe, fails with
        // ENOTSOCK and is written with write.
        if (w < 0 && errno == ENOTSOCK) w = write(socket, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = deadline - monotonicMs();
            if (left <= 0) {
                TC_LOG_ERROR("ERROR: Peer on fd %d took no data for %d ms", socket, kSendTimeoutMs);
                return -1;
            }
            struct pollfd pfd = {socket, POLLOUT, 0};
            // The result is not needed: the next send either makes progress, fails for good, or
            // gives EAGAIN again and has the remaining time recomputed.
            poll(&pfd, 1, static_cast<int>(left));
            continue;
        }
        return -1;
    }
    return 0;
}

int sendFrameLocked(int socket, const TC_ENGINE_FRAME_T* frame) {
    TC_LOG_INFO("RUKD opcode = 0x%04x, length = %d, fd = %d", frame->header.opcode, frame->header.length, socket);
    // Header and payload go into one buffer, so they are written by one writeFrame call under one
    // deadline. A frame with length 0 is just the TC_CMD_HDR_SIZE bytes of header.
    size_t total = TC_CMD_HDR_SIZE + static_cast<size_t>(frame->header.length);
    uint8_t* buf = static_cast<uint8_t*>(malloc(total));
    if (!buf) {
        TC_LOG_ERROR("ERROR: out of memory - malloc failed on write_buff.");
        return -1;
    }
    TC_ENGINE_header_hton(&frame->header, buf);
    // memcpy must not be given a null pointer even for zero bytes, so a frame without payload
    // skips it.
    if (frame->header.length) memcpy(buf + TC_CMD_HDR_SIZE, frame->data, frame->header.length);
    if (frame->header.opcode != kSecretOpcode) {
        TC_ENGINE_hex_dump(buf, static_cast<uint32_t>(total));
    }
    int r;
    // The poll inside writeFrame is a cancellation point, and the handler frees the buffer if the
    // thread is cancelled there. The pop with 1 runs the same free on the normal path, so no other
    // free may be added.
    pthread_cleanup_push(free, buf);
    r = writeFrame(socket, buf, total);
    pthread_cleanup_pop(1);
    if (r != 0) {
        TC_LOG_ERROR("ERROR: Write data to fd = %d failed! Length attempted = %d", socket, static_cast<int>(total));
        return -1;
    }
    TC_LOG_INFO("Sent %d byte(s) RUKD opcode = 0x%04x to fd:%d succeeded.", static_cast<int>(total),
                frame->header.opcode, socket);
    return 0;
}

// Leaves *fd at -1, which is how the select loop knows to keep the descriptor out of its next poll
// set. Calling it again on the same variable does nothing.
void closeListener(int* fd) {
    if (*fd >= 0) {
        shutdown(*fd, SHUT_RDWR);
        close(*fd);
    }
    *fd = -1;
}

}  // namespace

// Unlike writeFrame this has no time-out and takes no client lock, so a caller sharing the socket
// must keep its own order. It returns -1 on the first error, when part of the data may already
// have been sent.
int TC_ENGINE_write_all(int socket, const void* buffer, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (n > 0) {
        ssize_t w = send(socket, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = write(socket, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Reads without a frame clock, so it waits as long as the peer keeps the connection open, and it
// dumps what it reads. A close by the peer is reported as -1, like an error.
int TC_ENGINE_read_exact(int socket, void* buffer, uint32_t n) { return readExact(socket, buffer, n, true); }

// A nonzero second argument turns blocking off and zero turns it on. It returns 1 for success and
// 0 for failure, the reverse of the 0 and -1 used by the read and write functions.
int TC_ENGINE_set_blocking(int socket, int nonblocking) {
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return 0;
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0 ? 1 : 0;
}

// Sends to one listed client outside the list lock, so a peer that stops reading delays only
// the thread writing to it; a failed or timed-out write drops the client (its reads then fail
// and its thread removes it).
static int sendToNode(ClientNode* node, const TC_ENGINE_FRAME_T* frame) {
    // Stays -1 for a client that was already dropped, so the caller sees a failure although
    // nothing was written.
    int r = -1;
    pthread_mutex_lock(&node->write_lock);
    // A handler cancelled inside the write must not leave the socket locked for everyone else.
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &node->write_lock);
    // The flag is tested under the write lock because TC_ENGINE_remove_client sets it under the
    // same lock. Once removal has returned, a thread still holding this node cannot write to a
    // descriptor number that now belongs to another connection.
    if (!node->dropped) {
        r = sendFrameLocked(node->sock, frame);
        if (r != 0) {
            node->dropped = true;
            TC_LOG_ERROR("ERROR: Dropping client on fd %d after a failed write", node->sock);
            // The socket is shut down but not closed. Closing would free the number while the
            // client is still listed; the shutdown ends a blocked read, and the serving thread
            // then unlists and closes in the right order.
            shutdown(node->sock, SHUT_RDWR);
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&node->write_lock);
    return r;
}

// The listed client on `socket` with a reference for the caller, or null.
static ClientNode* holdNode(int socket) {
    ClientNode* node;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    node = gClients;
    while (node && node->sock != socket) node = node->next;
    // The reference is taken before the lock is released; otherwise the node could be removed and
    // freed between being found and being used.
    if (node) ++node->refs;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    return node;
}

// The client whose requests the calling thread reads and runs (held for as long as it does):
// its handlers' answers need no look-up under the list lock, which every connection's answers
// queued on. A node removed meanwhile is marked dropped, so nothing reaches a reused socket.
static thread_local ClientNode* tServing = nullptr;

// Takes one of three routes: the serving thread uses the node it already holds, other threads look
// it up and hold it for the send, and a descriptor that is not listed is written directly. It
// returns 0 when the whole frame was written and -1 otherwise.
int TC_ENGINE_send_frame(int socket, const TC_ENGINE_FRAME_T* frame) {
    if (tServing && tServing->sock == socket) return sendToNode(tServing, frame);
    ClientNode* node = holdNode(socket);
    // Without a node there is no write lock and no dropped state, so nothing here keeps two such
    // sends apart.
    if (!node) return sendFrameLocked(socket, frame);
    int r;
    pthread_cleanup_push(releaseNodeCleanup, node);
    r = sendToNode(node, frame);
    // Gives the reference back after the send; the same handler does it if the thread is cancelled
    // during the write.
    pthread_cleanup_pop(1);
    return r;
}

// Copies the list into a vector under the lock and sends after releasing it. A stalled peer delays
// the clients after it in the vector, but not threads that need the list. Clients added after the
// copy do not get the frame.
void TC_ENGINE_broadcast_frame(const TC_ENGINE_FRAME_T* frame) {
    std::vector<ClientNode*> targets;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    for (ClientNode* n = gClients; n; n = n->next) {
        // One reference per target keeps the nodes valid after unlocking, even if a client is
        // removed before its turn comes.
        ++n->refs;
        targets.push_back(n);
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    for (ClientNode* n : targets) {
        if (sendToNode(n, frame) != 0) TC_LOG_ERROR("ERROR: Send response to fd %d failed", n->sock);
        // This may free the node, so the log line above has to read n->sock first.
        releaseNode(n);
    }
}

// Returns 1 when the client was listed and 0 when memory ran out or its kind is at its limit. The
// socket is not closed on failure; it stays with the caller.
int TC_ENGINE_add_client(int socket, int kind) {
    ClientNode* node = static_cast<ClientNode*>(calloc(1, sizeof(ClientNode)));
    if (!node) return 0;
    node->sock = socket;
    node->kind = kind;
    // This first reference belongs to the list and is given back by TC_ENGINE_remove_client.
    node->refs = 1;
    pthread_mutex_init(&node->write_lock, nullptr);
    int ok = 0;
    // Each kind has its own allowance: stations on the network must never lock the factory
    // line's local socket out.
    int limit = kind == TC_ENGINE_CLIENT_INTERNAL ? TC_SETTINGS_max_local_clients() : TC_SETTINGS_max_clients();
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    int count = 0;
    // Adds 1 for each listed client of the same kind. With a limit of 2, a count of 1 lets the new
    // client in and a count of 2 refuses it. Counting and inserting under one lock stops two
    // threads from both taking the last place.
    for (ClientNode* n = gClients; n; n = n->next) count += n->kind == kind;
    if (count < limit) {
        node->next = gClients;
        gClients = node;
        ok = 1;
    } else {
        TC_LOG_ERROR("ERROR: Too many clients (%d), refusing socket %d", count, socket);
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    if (!ok) {
        // A refused node was never in the list, so no one else can hold it and it is freed without
        // going through releaseNode.
        pthread_mutex_destroy(&node->write_lock);
        free(node);
    }
    return ok;
}

// Works in three steps: unlink so that no new sender finds the node, wait for the current writer
// and mark the node dropped, then give back the list's reference. It must return before the socket
// is closed. A socket that is not listed is ignored.
void TC_ENGINE_remove_client(int socket) {
    ClientNode* found = nullptr;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    // pp points at the link that leads to the node, either the head or a next field, so removing
    // the first client needs no separate case.
    for (ClientNode** pp = &gClients; *pp; pp = &(*pp)->next) {
        if ((*pp)->sock == socket) {
            found = *pp;
            *pp = found->next;
            break;
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    if (found) {
        // A sender still writing to it finishes before the socket is closed by the caller.
        pthread_mutex_lock(&found->write_lock);
        // Threads that still hold a reference, such as a broadcast under way, find this set when
        // they get the write lock and send nothing.
        found->dropped = true;
        pthread_mutex_unlock(&found->write_lock);
        releaseNode(found);
    }
}

// A negative kind selects all clients. The nodes stay in the list: the shutdown ends each client's
// blocked read, and its own thread then removes and closes it. Holding the list lock keeps the
// descriptors valid, since endClient needs that lock before it closes one.
void TC_ENGINE_shutdown_clients(int kind) {
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    for (ClientNode* n = gClients; n; n = n->next) {
        if (kind < 0 || n->kind == kind) {
            TC_LOG_INFO("Shutting down socket %d", n->sock);
            shutdown(n->sock, SHUT_RDWR);
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
}

// A negative kind counts all clients. The list may change as soon as the lock is released, so the
// result is a snapshot.
int TC_ENGINE_client_count(int kind) {
    int count = 0;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    for (ClientNode* n = gClients; n; n = n->next) {
        if (kind < 0 || n->kind == kind) ++count;
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    return count;
}

// Both numbers come from one pass under the lock, so they belong to the same moment. The argument
// is only logged and has no part in the counting.
void TC_ENGINE_report_clients(int added) {
    int internal = 0, external = 0;
    pthread_mutex_lock(&gClientLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gClientLock);
    for (ClientNode* n = gClients; n; n = n->next) {
        if (n->kind == TC_ENGINE_CLIENT_INTERNAL) {
            ++internal;
        } else {
            ++external;
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gClientLock);
    TC_LOG_INFO("Client added = %d, num internal = %d, num_external = %d", added, internal, external);
    // Runs after the list lock is released, and only when no client of either kind is left.
    if (internal == 0 && external == 0) TC_AUX_close(-1);
}

void TC_ENGINE_client_count_changed(int added) { TC_ENGINE_report_clients(added); }

// Returns 1 if no connection is being served any more and 0 if the time ran out. It does not end
// connections itself; they have to be told to stop beforehand.
int TC_ENGINE_wait_clients_gone(int timeout_ms) {
    struct timespec deadline;
    // A condition variable with default attributes measures its time-out on the real-time clock,
    // so the deadline must come from the same clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second. A time-out of 1500 ms at 700000000 ns adds 1 s and
    // gives 1200000000 ns, which is carried over to 2 s more and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int gone;
    pthread_mutex_lock(&gThreadsLock);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gThreadsLock);
    // Each ending client wakes the waiter, and wake-ups without cause are possible, so the count
    // is tested again each time. It is read once more after a time-out, so a client that ended
    // just then still counts as gone.
    while (gClientThreads > 0) {
        if (pthread_cond_timedwait(&gThreadsCond, &gThreadsLock, &deadline) == ETIMEDOUT) break;
    }
    gone = gClientThreads == 0;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gThreadsLock);
    return gone;
}

namespace {

// One connection's reading state; whichever thread serves the connection at the time owns it.
struct ClientLoop {
    int sock;
    // This and the frame limit are read once when the connection starts and stay the same for as
    // long as it lasts.
    uint32_t maxPayload;
    int frameLimitMs;
    TC_ENGINE_WATCH* watch;
};

// The order matters: the client is unlisted before the close, so no sender can reach a reused
// number, and the count is lowered last, so TC_ENGINE_wait_clients_gone does not return while a
// socket is still being closed.
void endClient(int sock, TC_ENGINE_WATCH* watch) {
    TC_LOG_INFO("Attempting to remove socket %d from the client list", sock);
    TC_ENGINE_remove_client(sock);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    TC_ENGINE_client_count_changed(0);
    TC_LOG_INFO("Client connection handler for socket %d dies", sock);
    TC_ENGINE_watch_release(watch);
    pthread_mutex_lock(&gThreadsLock);
    --gClientThreads;
    pthread_cond_broadcast(&gThreadsCond);
    pthread_mutex_unlock(&gThreadsLock);
}

// Reads and runs the connection's requests one at a time until it ends, or until a handler
// outlives its deadline: then another thread goes on with it and this one returns.
void serveClient(void* arg) {
    ClientLoop* loop = static_cast<ClientLoop*>(arg);
    int sock = loop->sock;
    // Null when the socket is not listed; answers from this thread then go through the look-up in
    // TC_ENGINE_send_frame.
    tServing = holdNode(sock);
    // The destructor gives the reference back on every way out, including the early return after a
    // hand-over. On the normal end it runs after endClient, so the node remains valid during the
    // removal.
    struct Release {
        ~Release() {
            if (tServing) releaseNode(tServing);
            tServing = nullptr;
        }
    } release;
    while (tc_engine_exit_flag.load() == 0) {
        // Header and payload share this one clock. With a limit of 3000 ms, a frame whose first
        // byte comes at time 0 must have its last payload byte by 3000, however the time is split
        // between them.
        FrameClock clock;
        clock.limit_ms = loop->frameLimitMs;
        // A new request is made for each frame because the dispatcher takes it over: it is freed
        // here only when reading fails and is not touched after the dispatch.
        TC_CMD_REQ_T* req = TC_CMD_REQ_new(sock);
        if (!req) {
            TC_LOG_ERROR("ERROR: Out of memory - malloc failed on rukd");
            break;
        }
        uint8_t wire[TC_CMD_HDR_SIZE];
        bool closed = false;
        // Only the header read is given closed, since a close is a normal end only at a frame
        // boundary.
        bool ok = readExact(sock, wire, TC_CMD_HDR_SIZE, true, &clock, &closed) == 0;
        if (ok) {
            TC_ENGINE_header_ntoh(wire, &req->header);
            TC_LOG_INFO("RUKD Header Read - opcode = 0x%04x, length = %d", req->header.opcode, req->header.length);
            // The peer chooses the length, so it is checked before memory is allocated for it.
            // With a limit of 4096, a length of 4096 is accepted and 4097 ends the connection; the
            // unread payload would otherwise be taken for the next header.
            if (req->header.length > loop->maxPayload) {
                TC_LOG_ERROR("ERROR: Request length %u over the limit of %u bytes, closing connection",
                             req->header.length, loop->maxPayload);
                ok = false;
            } else if (req->header.length != 0) {
                req->payload = static_cast<uint8_t*>(malloc(req->header.length));
                if (!req->payload) {
                    TC_LOG_ERROR("ERROR: Out of memory - malloc failed resposne data size of %d", req->header.length);
                    ok = false;
                } else if (readExact(sock, req->payload, req->header.length,
                                     req->header.opcode != kSecretOpcode, &clock) != 0) {
                    TC_LOG_ERROR("ERROR: Read payload data failed");
                    ok = false;
                }
            }
        }
        if (!ok) {
            TC_CMD_REQ_free(req);
            if (closed)
                TC_LOG_INFO("ERROR: Reading RUKD request failed, exiting client thread for socket %d", sock);
            else
                TC_LOG_ERROR("ERROR: Reading RUKD request failed, exiting client thread for socket %d", sock);
            break;
        }
        // After a false return another thread owns the loop state and the connection, so this one
        // must neither touch loop nor call endClient.
        if (!TC_ENGINE_dispatch_on(req, loop->watch)) return;
    }
    endClient(sock, loop->watch);
    delete loop;
}

}  // namespace

void* TC_ENGINE_client_thread(void* arg) {
    // The descriptor travels in the pointer value itself, as TC_ENGINE_start_client packed it, so
    // there is nothing to free.
    int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    TC_LOG_INFO("Start client connection handler for socket %d", sock);
    TC_ENGINE_client_count_changed(1);
    // The setting applies to the whole process, so repeating it for each client changes nothing.
    // It covers plain write calls, which have no MSG_NOSIGNAL.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) TC_LOG_ERROR("ERROR: failed to ignore SIGPIPE");
    // The watch needs the address of the loop state and the loop state holds the watch, so the
    // field starts as null and is filled in on the next line.
    ClientLoop* loop = new (std::nothrow) ClientLoop{sock, TC_SETTINGS_max_payload(), TC_SETTINGS_frame_read_ms(), nullptr};
    if (loop) loop->watch = TC_ENGINE_watch_new(serveClient, loop);
    if (!loop || !loop->watch) {
        TC_LOG_ERROR("ERROR: Out of memory - malloc failed on rukd");
        // The client was listed and counted before this thread started, so both must be undone
        // even though no request was read.
        endClient(sock, loop ? loop->watch : nullptr);
        delete loop;
        return nullptr;
    }
    serveClient(loop);
    return nullptr;
}

// On 1 the socket belongs to the client's thread, which will close it. On 0 it is still open, is
// no longer listed, and is the caller's to close.
int TC_ENGINE_start_client(int sock, int kind) {
    if (!TC_ENGINE_add_client(sock, kind)) {
        TC_LOG_ERROR("ERROR: Error adding connecting socket(%d) to list of client sockets", sock);
        return 0;
    }
    pthread_mutex_lock(&gThreadsLock);
    // Raised before the thread exists: a client that ended at once could otherwise lower the count
    // first, and a waiter could see zero while a client is starting.
    ++gClientThreads;
    pthread_mutex_unlock(&gThreadsLock);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int r = pthread_create(&tid, &attr, TC_ENGINE_client_thread, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
    pthread_attr_destroy(&attr);
    if (r == 0) {
        TC_LOG_INFO("Created client thread (%d) to handle connection socket: %d", r, sock);
        return 1;
    }
    // Only this connection is refused; the daemon keeps serving the others.
    TC_LOG_ERROR("ERROR: Error creating client thread for connection socket: %d", sock);
    pthread_mutex_lock(&gThreadsLock);
    --gClientThreads;
    pthread_mutex_unlock(&gThreadsLock);
    // Takes the client out of the list before the caller closes the socket.
    TC_ENGINE_remove_client(sock);
    return 0;
}

// The socket has to pass the permission check, be set to blocking mode and get a thread. If one
// step fails the later ones are skipped and control reaches the common close at the end; on
// success the function returns early and leaves the socket open.
static void TC_ENGINE_accept_client(int listener, int kind) {
    TC_LOG_INFO("Attempting to accept new client sock on listen sock %d", listener);
    // The listener is non-blocking, so a connection that vanished after the poll gives an error
    // here instead of stalling the loop. SOCK_CLOEXEC keeps the socket from being inherited by
    // programs the daemon starts.
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        TC_LOG_ERROR("ERROR: Error accepting incoming RUKD connection request: %s", strerror(errno));
        return;
    }
    TC_LOG_INFO("Accepted client socket request, client_sock = %d", sock);
    int allowed = TC_PAL_is_connection_allowed(sock);
    if (!allowed) {
        TC_LOG_ERROR("ERROR: Socket connection is not allowed (%d)", sock);
    } else if (!TC_ENGINE_set_blocking(sock, 0)) {
        TC_LOG_ERROR("ERROR: Failed to enable blocking mode for the socket %d", sock);
    } else if (TC_ENGINE_start_client(sock, kind)) {
        return;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// Returns a name the caller must free, or null. A value in the property wins; if it is empty the
// network devices are searched, and that search stores its result in the property, so later calls
// need not repeat it.
char* TC_PAL_get_zlan_interface(void) {
    char* name = static_cast<char*>(calloc(1, PROPERTY_VALUE_MAX));
    if (!name) return nullptr;
    property_get(TC_PROP_ZLAN_INTERFACE, name, "");
    if (name[0]) return name;
    if (TC_PAL_find_zlan_interface(name) == 0) return name;
    TC_LOG_ERROR("ERROR: PAL failed to get interface name");
    free(name);
    return nullptr;
}

// dst must hold PROPERTY_VALUE_MAX bytes and is written only when a device is found. Returns 0 for
// found and -1 otherwise.
int TC_PAL_find_zlan_interface(char* dst) {
    const char* netDir = "/sys/class/net";
    char host[4096];
    if (!devio_resolve(netDir, host, sizeof host)) return -1;
    DIR* d = opendir(host);
    if (!d) return -1;
    int found = -1;
    while (struct dirent* ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        int unit = 0;
        // Lets names such as usb0 or usb12 through and skips wlan0, or usb with no number. The
        // number itself is not used.
        if (sscanf(ent->d_name, "usb%d", &unit) != 1) continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s/description", netDir, ent->d_name);
        char line[257];
        if (devio_read_file(path, line, sizeof line) < 0) continue;
        line[strcspn(line, "\n")] = 0;
        // Compares the first 22 characters only, so a description with more text after them
        // matches too.
        if (strncmp(line, "Halvane ZLAN Interface", 22) != 0) continue;
        size_t nlen = strnlen(ent->d_name, PROPERTY_VALUE_MAX - 1);
        memcpy(dst, ent->d_name, nlen);
        dst[nlen] = 0;
        TC_LOG_INFO("usb zlan found: %s", dst);
        // A failed store is only logged: the name is still returned, and the next call finds the
        // property empty and searches again.
        if (property_set(TC_PROP_ZLAN_INTERFACE, dst) == 0) {
            TC_LOG_INFO("set property %s: %s", TC_PROP_ZLAN_INTERFACE, dst);
        } else {
            TC_LOG_ERROR("ERROR: unable to set property %s: %s", TC_PROP_ZLAN_INTERFACE, dst);
        }
        found = 0;
        break;
    }
    closedir(d);
    return found;
}

// Interface records of SIOCGIFCONF into buf; number of records or -1.
static int interfaceRecords(int sock, struct ifreq* recs, int max) {
    struct ifconf ifc;
    // The length goes in as the room available in bytes and comes back as the bytes used, hence
    // the division below. Three interfaces give 3 * sizeof(struct ifreq), so 3; interfaces beyond
    // max are left out.
    ifc.ifc_len = static_cast<int>(sizeof(struct ifreq) * max);
    ifc.ifc_req = recs;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) return -1;
    return ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
}

// Returns 1 with the interface's IPv4 address in dst, or 0 with dst untouched. The socket only
// serves to issue the ioctl.
int TC_PAL_get_zlan_address(int socket, struct sockaddr_in* dst) {
    struct ifreq recs[32];
    int n = interfaceRecords(socket, recs, 32);
    if (n < 0) {
        // errno is saved first, because the logging call may change it.
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to SIOCGIFCONF,  errno = %d (%s)", e, strerror(e));
        return 0;
    }
    char* zlan = TC_PAL_get_zlan_interface();
    if (!zlan) return 0;
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        if (recs[i].ifr_addr.sa_family != AF_INET || strncmp(recs[i].ifr_name, zlan, IFNAMSIZ) != 0) continue;
        memcpy(dst, &recs[i].ifr_addr, sizeof *dst);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &dst->sin_addr, text, sizeof text);
        TC_LOG_INFO("Found interface %s, address = %s", zlan, text);
        ok = 1;
        break;
    }
    free(zlan);
    return ok;
}

// Returns 1 in both cases; the result is in *out, which is negative when there is no socket. The
// socket itself is made by init and only looked up here, so it is not bound in this function.
int TC_PAL_create_internal_listener(int* out) {
    *out = android_get_control_socket(TC_ENGINE_LOCAL_SOCKET_NAME);
    if (*out < 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to create socket, errno = %d (%s)", e, strerror(e));
        return 1;
    }
    fcntl(*out, F_SETFD, FD_CLOEXEC);
    TC_LOG_INFO("Successfully created internal listener RUKD socket %d", *out);
    return 1;
}

// Returns 1 on every path, so callers must look at *out: it stays -1 unless each step succeeded.
// The select loop calls this again when the link comes up.
int TC_PAL_create_external_listener(int* out) {
    *out = -1;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        TC_LOG_ERROR("ERROR: Error creating RUKD socket!");
        return 1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    // Without an IPv4 address on the interface there is nothing to bind to, so no listener is made
    // for now.
    if (!TC_PAL_get_zlan_address(sock, &addr)) {
        close(sock);
        return 1;
    }
    char* zlan = TC_PAL_get_zlan_interface();
    if (!zlan) {
        TC_LOG_ERROR("ERROR: Failed to get interface name while creating ext socket");
        close(sock);
        return 1;
    }
    int one = 1;
    char dev[32];
    memset(dev, 0, sizeof dev);
    snprintf(dev, 16, "%s", zlan);
    free(zlan);
    // SO_REUSEADDR allows the port to be bound again while old connections are still in TIME_WAIT,
    // which matters because the listener is reopened after link changes. SO_BINDTODEVICE limits it
    // to traffic of this interface, in addition to the bind to its address.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed on setsockopt() on sock: %d, errno = %d (%s)", sock, e, strerror(e));
        close(sock);
        return 1;
    }
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TC_SETTINGS_tcp_port());
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to bind to socket, errno = %d (%s)", e, strerror(e));
        close(sock);
        return 1;
    }
    TC_LOG_INFO("Succesfully created external listener RUKD socket: %d", sock);
    *out = sock;
    return 1;
}

int TC_PAL_create_net_update_socket(int* out) {
    *out = -1;
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return 1;
    int one = 1;
    // Makes the kernel attach the sender's credentials to each message. TC_PAL_read_net_update
    // rejects messages without them, so the socket is of no use if this fails.
    if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to enable SO_PASSCRED, errno = %d (%s)", e, strerror(e));
        close(sock);
        return 1;
    }
    struct sockaddr_nl nl;
    memset(&nl, 0, sizeof nl);
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = 0;
    // These two groups have the mask values 1 and 16, the ones TC_PAL_read_net_update accepts as
    // the origin of a message.
    nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(sock, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to bind to netlink socket, errno = %d (%s)", e, strerror(e));
        close(sock);
        return 1;
    }
    *out = sock;
    return 1;
}

// Returns 0 when the interface came up, 1 when it went down and 3 when there is nothing to do.
// Each later link message, or one of a type not handled here, sets the verdict anew, while an
// error message leaves it as it is. A null zlan gives 3.
int TC_PAL_parse_net_update(const uint8_t* buf, size_t len, const char* zlan, void (*on_removed)(void)) {
    int verdict = 3;
    size_t off = 0;
    // off grows only by steps that fit in the rest of the buffer, so the unsigned subtraction
    // cannot wrap.
    while (len - off >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr h;
        // Headers are copied out rather than read through a cast pointer, as the byte buffer need
        // not be aligned for them.
        memcpy(&h, buf + off, sizeof h);
        // A length below the header size could keep the loop from advancing, and one beyond the
        // rest would read outside the buffer; both end the parsing.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
        if (h.nlmsg_type == NLMSG_DONE) {
            TC_LOG_INFO("NL - Hit end of multipart message");
            break;
        }
        if (h.nlmsg_type == NLMSG_ERROR) {
            TC_LOG_ERROR("ERROR: NL - Message error");
        } else if (!zlan) {
            TC_LOG_ERROR("ERROR: Failed to get interface name while parsing rtm msg");
            verdict = 3;
        } else if (h.nlmsg_type == RTM_NEWLINK) {
            TC_LOG_INFO("NL - message type is RTM_NEWLINK");
            verdict = 3;
            size_t body = off + NLMSG_HDRLEN;
            size_t end = off + h.nlmsg_len;
            if (end - body >= sizeof(struct ifinfomsg)) {
                struct ifinfomsg ifi;
                memcpy(&ifi, buf + body, sizeof ifi);
                size_t a = body + NLMSG_ALIGN(sizeof(struct ifinfomsg));
                // Rounding up can place a beyond end, so that is tested before the unsigned
                // subtraction.
                while (a < end && end - a >= sizeof(struct rtattr)) {
                    struct rtattr rta;
                    memcpy(&rta, buf + a, sizeof rta);
                    if (rta.rta_len < sizeof rta || rta.rta_len > end - a) break;
                    if (rta.rta_type == IFLA_IFNAME) {
                        const char* name = reinterpret_cast<const char*>(buf + a + RTA_LENGTH(0));
                        // The search for the terminator is bounded by the attribute. For usb0 the
                        // attribute length is 9, 4 of header and 5 of data, and strnlen gives 4;
                        // the next attribute then starts 12 bytes on, after padding.
                        size_t nlen = strnlen(name, rta.rta_len - RTA_LENGTH(0));
                        if (nlen == strlen(zlan) && memcmp(name, zlan, nlen) == 0) {
                            unsigned mask = IFF_UP | IFF_RUNNING;
                            // ifi_change tells which flags this message is about. IFF_UP set and
                            // changed gives 0; both flags clear with one of them changed gives 1;
                            // a message that changed neither leaves 3, so repeated reports do not
                            // open or close anything.
                            if ((ifi.ifi_flags & mask) && (ifi.ifi_change & mask)) {
                                TC_LOG_INFO("TCP Available!");
                                verdict = 0;
                            } else if (!(ifi.ifi_flags & mask) && (ifi.ifi_change & mask)) {
                                TC_LOG_INFO("TCP Removed!");
                                // Called during parsing, so it has finished before the caller gets
                                // the verdict and closes the listener.
                                if (on_removed) on_removed();
                                verdict = 1;
                            }
                            break;
                        }
                    }
                    size_t step = RTA_ALIGN(rta.rta_len);
                    // The last attribute may lack its padding, in which case the rounded step goes
                    // past the end and the walk stops.
                    if (step > end - a) break;
                    a += step;
                }
            }
        } else {
            TC_LOG_INFO("NL - ignore NL message, type = %d", h.nlmsg_type);
            verdict = 3;
        }
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step > len - off) break;
        off += step;
    }
    return verdict;
}

static void restartIpcd(void) {
    TC_LOG_INFO("start stop ipcd");
    // Starts as a nonzero value so that a helper call that leaves it untouched does not pass for
    // success. It is set again before the start request, which is made only after a successful
    // stop.
    uint8_t answer = 0xFF;
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_IPCD, "stop", nullptr, &answer, nullptr) && answer == 0) {
        answer = 0xFF;
        if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_IPCD, "start", nullptr, &answer, nullptr) && answer == 0) {
            TC_LOG_INFO("ftmipcd reset ok");
        }
    }
}

// Kernel messages carry uid 0; inside a user namespace the kernel's uid is not mapped and
// shows as the overflow uid, which is accepted only there.
static bool kernelUid(uid_t uid) {
    if (uid == 0) return true;
    // -1 means not looked up yet. The files are read on the first call with a nonzero uid, and the
    // answer is kept for the life of the process.
    static int inChildNs = -1;
    static uid_t overflow = 65534;
    if (inChildNs < 0) {
        char map[256] = {0};
        FILE* f = fopen("/proc/self/uid_map", "re");
        if (f) {
            size_t n = fread(map, 1, sizeof map - 1, f);
            map[n] = 0;
            fclose(f);
        }
        unsigned a = 0, b = 0, c = 0;
        // A first line of 0 0 4294967295 maps every uid to itself, as in the initial namespace,
        // and gives 0. A line such as 0 100000 65536 gives 1, and the overflow uid is then
        // accepted.
        inChildNs = !(sscanf(map, "%u %u %u", &a, &b, &c) == 3 && a == 0 && b == 0 && c == 4294967295u);
        FILE* o = fopen("/proc/sys/kernel/overflowuid", "re");
        if (o) {
            unsigned v = 0;
            if (fscanf(o, "%u", &v) == 1) overflow = v;
            fclose(o);
        }
    }
    return inChildNs && uid == overflow;
}

// Returns the verdict of TC_PAL_parse_net_update, or 3 when nothing was read or the message was
// refused. The buffer is static, so only one thread may call this at a time; here that is the
// select loop.
int TC_PAL_read_net_update(int socket) {
    static uint8_t buf[8192];
    struct sockaddr_nl from;
    memset(&from, 0, sizeof from);
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The socket itself is in blocking mode, so MSG_DONTWAIT keeps the select loop from hanging if
    // the poll reported data that is no longer there.
    ssize_t n = recvmsg(socket, &msg, MSG_DONTWAIT);
    if (n <= 0) return 3;
    TC_LOG_INFO("NL - Read %ld bytes from update socket.", static_cast<long>(n));
    // Port id 0 marks the kernel as the sender; other processes have a nonzero id on their netlink
    // sockets.
    if ((from.nl_groups != 1 && from.nl_groups != 16) || from.nl_pid != 0) {
        TC_LOG_ERROR("ERROR: Invalid socket message, groups = %d, pid = %d", from.nl_groups, from.nl_pid);
        return 3;
    }
    struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_CREDENTIALS ||
        cm->cmsg_len < CMSG_LEN(sizeof(struct ucred))) {
        TC_LOG_ERROR("ERROR: Missing or invalid control message");
        return 3;
    }
    struct ucred cred;
    memcpy(&cred, CMSG_DATA(cm), sizeof cred);
    if (!kernelUid(cred.uid)) {
        TC_LOG_ERROR("ERROR: Invalid UID of %d", static_cast<int>(cred.uid));
        return 3;
    }
    char* zlan = TC_PAL_get_zlan_interface();
    int verdict = TC_PAL_parse_net_update(buf, static_cast<size_t>(n), zlan, restartIpcd);
    free(zlan);
    return verdict;
}

// Returns a string by value, so two calls in one log line do not overwrite each other's text.
static std::string addrText(const struct sockaddr_in* a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
}

// Decides from the socket's own local address. A local connection must be on the expected path and
// come from a permitted user or group; a TCP connection must have arrived on the address of the
// ZLAN interface and from another host. Other families, and lookups that fail, leave the answer at
// 0.
int TC_PAL_is_connection_allowed(int socket) {
    struct sockaddr_storage local;
    socklen_t len = sizeof local;
    memset(&local, 0, sizeof local);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        TC_LOG_ERROR("ERROR: failed to getsockname");
        return 0;
    }
    int allowed = 0;
    if (local.ss_family == AF_UNIX) {
        const struct sockaddr_un* un = reinterpret_cast<const struct sockaddr_un*>(&local);
        // An unnamed socket reports a length that ends before sun_path, and the test keeps the
        // subtraction from wrapping. The path need not end in a zero byte, so strnlen is bounded
        // by this length.
        size_t plen = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
        std::string path(un->sun_path, strnlen(un->sun_path, plen));
        TC_LOG_INFO("Socket family is AF_UNIX, socket path is %s", path.c_str());
        if (path == TC_SETTINGS_socket_path(TC_ENGINE_LOCAL_SOCKET_NAME)) {
            // The path alone says nothing about who connected: only root, the daemon's own user
            // and the configured group may send commands.
            struct ucred cred;
            socklen_t cl = sizeof cred;
            if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) {
                long gid = TC_SETTINGS_allowed_gid();
                // A negative configured group turns the group rule off. It is tested before the
                // cast, which would turn -1 into a large valid-looking number.
                allowed = cred.uid == 0 || cred.uid == geteuid() || (gid >= 0 && cred.gid == static_cast<gid_t>(gid));
                if (!allowed) TC_LOG_ERROR("ERROR: Peer uid %d gid %d not allowed", cred.uid, cred.gid);
            } else {
                TC_LOG_ERROR("ERROR: SO_PEERCRED failed, errno = %d (%s)", errno, strerror(errno));
            }
        }
    } else if (local.ss_family == AF_INET) {
        const struct sockaddr_in* la = reinterpret_cast<const struct sockaddr_in*>(&local);
        struct ifreq recs[32];
        int n = interfaceRecords(socket, recs, 32);
        // Skipped when the interface list could not be read; the pointer is then null, which free
        // accepts at the end.
        char* zlan = n < 0 ? nullptr : TC_PAL_get_zlan_interface();
        if (n < 0) {
            TC_LOG_ERROR("ERROR: failed to SIOCGIFCONF");
        } else if (!zlan) {
            TC_LOG_ERROR("ERROR: Failed to get interface name while checking allowed socket");
        } else {
            // Looks for the interface that owns the local address. The first match settles the
            // answer, so each path after it leaves the loop.
            for (int i = 0; i < n; ++i) {
                const struct sockaddr_in* ia = reinterpret_cast<const struct sockaddr_in*>(&recs[i].ifr_addr);
                bool match = recs[i].ifr_addr.sa_family == AF_INET && ia->sin_addr.s_addr == la->sin_addr.s_addr;
                TC_LOG_INFO("...Interface %s at %s%s", recs[i].ifr_name, addrText(ia).c_str(),
                            match ? " (match)" : "(no match found)");
                if (!match) continue;
                if (strncmp(recs[i].ifr_name, zlan, IFNAMSIZ) != 0) {
                    TC_LOG_ERROR("Interface %s not allowed", recs[i].ifr_name);
                    break;
                }
                struct sockaddr_in peer;
                socklen_t pl = sizeof peer;
                if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
                    int e = errno;
                    TC_LOG_ERROR("ERROR: getpeername failed, errno = %d (%s)", e, strerror(e));
                    break;
                }
                // Equal addresses mean that the connection was made from this device to itself.
                if (peer.sin_addr.s_addr == la->sin_addr.s_addr) {
                    TC_LOG_ERROR("Host address (%s) and peer address (%s) the same, not allowed",
                                 addrText(la).c_str(), addrText(&peer).c_str());
                    break;
                }
                allowed = 1;
                break;
            }
        }
        free(zlan);
    }
    TC_LOG_INFO("is_allowed = %d", allowed);
    return allowed;
}

// Non-blocking mode is set before listen, so the loop cannot hang in accept once clients can
// connect. On false the socket is still open and the caller closes it.
static bool TC_ENGINE_start_listening(int sock) {
    if (!TC_ENGINE_set_blocking(sock, 1)) {
        TC_LOG_ERROR("ERROR: Error setting socket %d to non-blocking mode", sock);
        return false;
    }
    if (listen(sock, 10) != 0) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Error listening on RUKD socket %d, errno = %d(%s)", sock, e, strerror(e));
        return false;
    }
    TC_LOG_INFO("Listening for RUKD clients on socket %d", sock);
    // The port (chosen by the system for port 0) is logged once a station can connect to it.
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    // The local listener also comes through here; its family is not AF_INET, so no port is logged
    // for it.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET)
        TC_LOG_INFO("External listener on port %d", ntohs(addr.sin_port));
    return true;
}

// Uses just an atomic load and write, so a signal handler may call it. The pipe is non-blocking:
// if it is full the write fails, which does no harm because unread bytes already wake the poll. To
// stop the loop, set the exit flag first and then call this.
void TC_ENGINE_wake(void) {
    int fd = gWakeWrite.load();
    if (fd >= 0) {
        char c = 1;
        ssize_t w = write(fd, &c, 1);
        (void)w;
    }
}

void TC_ENGINE_select_loop(void) {
    int internal = -1, external = -1, netUpdate = -1;
    TC_PAL_create_internal_listener(&internal);
    TC_PAL_create_external_listener(&external);
    TC_PAL_create_net_update_socket(&netUpdate);
    if (internal >= 0 && !TC_ENGINE_start_listening(internal)) closeListener(&internal);
    if (external >= 0 && !TC_ENGINE_start_listening(external)) closeListener(&external);
    if (netUpdate >= 0) TC_LOG_INFO("Added net update socket %d", netUpdate);
    // One descriptor is enough to go on. With the netlink socket alone the loop still runs, as a
    // link message can bring up the external listener later.
    if (internal < 0 && external < 0 && netUpdate < 0) return;
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
    gWakeWrite.store(gWakePipe[1]);

    while (tc_engine_exit_flag.load() == 0) {
        struct pollfd fds[4];
        int nfds = 0;
        // Slots are handed out only to open descriptors, and -1 marks a missing one. With the
        // external listener closed, the internal one gets slot 0, the netlink socket 1 and the
        // pipe 2.
        int iExt = -1, iInt = -1, iNet = -1;
        if (external >= 0) fds[iExt = nfds++] = {external, POLLIN, 0};
        if (internal >= 0) fds[iInt = nfds++] = {internal, POLLIN, 0};
        if (netUpdate >= 0) fds[iNet = nfds++] = {netUpdate, POLLIN, 0};
        if (gWakePipe[0] >= 0) fds[nfds++] = {gWakePipe[0], POLLIN, 0};
        TC_LOG_INFO("Listening for incoming client connection request");
        int r = poll(fds, static_cast<nfds_t>(nfds), -1);
        if (r < 0) {
            int e = errno;
            if (e != EINTR) TC_LOG_ERROR("ERROR: Select failed, errno = %d (%s)", e, strerror(e));
            // An interrupted poll goes back to the loop condition, so an exit flag set by a signal
            // handler is noticed.
            continue;
        }
        // Checked before the accepts, so no new client is taken on after a stop was requested.
        if (tc_engine_exit_flag.load()) break;
        if (iExt >= 0 && (fds[iExt].revents & POLLIN)) TC_ENGINE_accept_client(external, TC_ENGINE_CLIENT_EXTERNAL);
        if (iInt >= 0 && (fds[iInt].revents & POLLIN)) TC_ENGINE_accept_client(internal, TC_ENGINE_CLIENT_INTERNAL);
        // Handled after the accepts, because it may close or replace the external listener to
        // which the poll results above refer.
        if (iNet >= 0 && (fds[iNet].revents & POLLIN)) {
            int v = TC_PAL_read_net_update(netUpdate);
            // Opens a listener only if there is none, so repeated link-up messages have no effect.
            // On removal the external clients are cut off as well, while local ones stay
            // connected.
            if (v == 0 && external < 0) {
                TC_PAL_create_external_listener(&external);
                if (external >= 0 && !TC_ENGINE_start_listening(external)) closeListener(&external);
            } else if (v == 1 && external >= 0) {
                TC_LOG_INFO("Closing external listen socket");
                closeListener(&external);
                TC_ENGINE_shutdown_clients(TC_ENGINE_CLIENT_EXTERNAL);
            }
        }
        if (gWakePipe[0] >= 0) {
            char drain[16];
            // Empties the pipe so that the next poll can wait again; several wakes merge into one.
            // The read end is non-blocking, so the loop ends once nothing is left.
            while (read(gWakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
    closeListener(&external);
    closeListener(&internal);
    closeListener(&netUpdate);
    if (gWakePipe[0] >= 0) close(gWakePipe[0]);
    int wr = gWakePipe[1];
    // Cleared before the write end is closed, so a wake that begins after this finds no descriptor
    // and does not write to a reused number.
    gWakeWrite.store(-1);
    gWakePipe[0] = gWakePipe[1] = -1;
    if (wr >= 0) close(wr);
}

// Thread entry for the select loop. Client threads may still be running when it ends;
// TC_ENGINE_wait_clients_gone waits for those.
void* TC_ENGINE_connection_thread(void* arg) {
    TC_ENGINE_select_loop();
    return nullptr;
}
