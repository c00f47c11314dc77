/*
 * Opens the socket on the first exchange and keeps it for later ones. An exchange runs under one
 * lock: connect if needed, send a header and its data, read the answer's header, then read exactly
 * the data it announces. Since the stream has no other message boundaries, a failure that may
 * leave it out of step closes the socket, and the next exchange restarts the service and
 * reconnects. The functions ending in Locked, the send loop and the exact receive use the shared
 * descriptor without locking, so their caller must hold the lock.
 */
#include "tc_rukdhelp.h"

#include <cutils/properties.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_dispatch.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

// Covers the descriptor and the whole request and answer, so two threads cannot take each other's
// answers.
pthread_mutex_t gExchangeLock = PTHREAD_MUTEX_INITIALIZER;
int gSock = -1;

void closeLocked() {
    if (gSock >= 0) close(gSock);
    gSock = -1;
}

// nanosleep writes the remaining time back to ts, so an interrupted sleep continues with the rest.
void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Passing through 0 changes the property even when an earlier connect left it at 1. After 100 ms
// up to 25 attempts follow, each failure adding 200 ms, so a helper that does not come up costs
// about 5.1 seconds with the exchange lock held.
bool connectLocked() {
    if (property_set(RUKDHELP_PROP_START, "0") != 0 || property_set(RUKDHELP_PROP_START, "1") != 0) {
        TC_LOG_ERROR("ERROR: Can't start up rukdhelp service");
        return false;
    }
    sleepMs(100);
    std::string path = TC_SETTINGS_socket_path(RUKDHELP_SOCKET_NAME);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int tried = 0; tried < 25; ++tried) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        TC_LOG_INFO("socket fd, fd = %d", fd);
        if (fd < 0) {
            int e = errno;
            TC_LOG_ERROR("ERROR: Failed to create socket, fd = %d, errno = %d (%s)", fd, e, strerror(e));
            return false;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            TC_LOG_INFO("Successfully connect to rukdhelp, already tried: %d", tried);
            gSock = fd;
            return true;
        }
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to connect socket, fd = %d, errno = %d (%s)", fd, e, strerror(e));
        close(fd);
        TC_LOG_INFO("Try to reconnect rukdhelp, already tried: %d", tried);
        sleepMs(200);
    }
    return false;
}

bool sendAll(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // send may accept part of the data, so the rest goes out in further rounds. MSG_NOSIGNAL
        // makes a closed peer an EPIPE error instead of a SIGPIPE that could end the daemon.
        ssize_t w = send(gSock, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// With an open socket, returns 1 once n bytes are there, also for n = 0. End of stream or an error
// closes the socket and returns 0, because a partly read message cannot be resumed.
int TC_UTIL_RUKDHELP_recv_exact(void* buffer, uint32_t n) {
    if (gSock < 0) {
        TC_LOG_ERROR("ERROR: rukdhelp socket is not opened");
        return 0;
    }
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = recv(gSock, p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) TC_LOG_ERROR("Connection broken!");
            closeLocked();
            return 0;
        }
        got += static_cast<uint32_t>(r);
        if (got < n) TC_LOG_INFO("Received from rukdhelp = %d, remain = %d", static_cast<int>(r), n - got);
    }
    TC_LOG_INFO("Sucessfully Receive data from rukdhelp, len = %d", n);
    return 1;
}

int TC_UTIL_RUKDHELP_send_recv_msg(uint32_t msg_id, const void* req, uint32_t req_len, void* rsp, uint32_t rsp_len,
                                   TC_CMN_DRV_ERR_STR_SLOT* slot) {
    int ok = 0;
    pthread_mutex_lock(&gExchangeLock);
    // Sending and receiving are cancellation points; the handler keeps a cancelled thread from
    // leaving the lock held. Inside the block every early exit is a break, since a return would
    // skip the matching pop.
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gExchangeLock);
    do {
        if (gSock < 0 && !connectLocked()) {
            TC_CMN_DRV_ERR_STR_set(slot, "Unable to create socket");
            break;
        }
        if (req_len != 0 && !req) {
            TC_CMN_DRV_ERR_STR_set(slot, "Request data null");
            break;
        }
        RUKDHELP_MSG_HDR_T hdr = {msg_id, 0, req_len};
        // After a partial write the helper would read the next header as the rest of this request,
        // hence the close.
        if (!sendAll(&hdr, sizeof hdr) || (req_len && !sendAll(req, req_len))) {
            int e = errno;
            TC_CMN_DRV_ERR_STR_set(slot, "Unable to send data, errno = %d (%s)", e, strerror(e));
            closeLocked();
            break;
        }
        RUKDHELP_MSG_HDR_T ans;
        if (!TC_UTIL_RUKDHELP_recv_exact(&ans, sizeof ans)) {
            TC_CMN_DRV_ERR_STR_set(slot, "Can't receive rukdhelp message header");
            break;
        }
        // An answer whose data stays unread would be taken for the next answer's header, so
        // every such case closes the connection; the next exchange reconnects.
        bool unread = ans.size != 0;
        switch (ans.status) {
            case RUKDHELP_STATUS_LENGTH_ERROR:
                TC_CMN_DRV_ERR_STR_set(slot, "rukdhelp request message length error: msg_id = %d", msg_id);
                if (unread) closeLocked();
                break;
            case RUKDHELP_STATUS_NO_MEMORY:
                TC_CMN_DRV_ERR_STR_set(slot, "rukdhelp can't alloc enough memroy");
                if (unread) closeLocked();
                break;
            case RUKDHELP_STATUS_INVALID_ID:
                TC_CMN_DRV_ERR_STR_set(slot, "invalid rukdhelp msg_id, msg_id = %d", msg_id);
                if (unread) closeLocked();
                break;
            case RUKDHELP_STATUS_TRANSPORT:
                TC_CMN_DRV_ERR_STR_set(slot, "rukdhelp transport error happened");
                if (unread) closeLocked();
                break;
            case RUKDHELP_STATUS_ERROR_TEXT: {
                if (ans.size == 0) {
                    TC_CMN_DRV_ERR_STR_set(slot, "rukdhelp invalide err string size");
                    break;
                }
                // Size 0 was handled above, so the last byte exists. An oversized text takes the
                // same path as a failed malloc: its bytes stay unread and the connection is
                // closed.
                char* text = ans.size <= RUKDHELP_MAX_ERROR_TEXT ? static_cast<char*>(malloc(ans.size)) : nullptr;
                if (!text) {
                    TC_CMN_DRV_ERR_STR_set(slot, "malloc rukdhelp err string faild: size = %d", ans.size);
                    closeLocked();
                    break;
                }
                if (!TC_UTIL_RUKDHELP_recv_exact(text, ans.size)) {
                    TC_CMN_DRV_ERR_STR_set(slot, "Can't receive rukdhelp err string, size = %d", ans.size);
                } else {
                    // The last byte received gives way to the terminator: 10 bytes yield at most 9
                    // characters.
                    text[ans.size - 1] = 0;
                    TC_CMN_DRV_ERR_STR_set(slot, "%s", text);
                }
                free(text);
                break;
            }
            default:
                if (ans.msg_id != msg_id) {
                    TC_CMN_DRV_ERR_STR_set(slot, "mismatch rukdhelp msg_id received, send = %d, recv = %d", msg_id,
                                           ans.msg_id);
                    closeLocked();
                    break;
                }
                // The length must match exactly: with 1 byte expected and 4 announced, reading 1
                // would leave 3 in front of the next header.
                if (ans.size != rsp_len) {
                    TC_CMN_DRV_ERR_STR_set(slot, "mismatch rukdhelp data length received, Eexp = %d, Recv = %d",
                                           rsp_len, ans.size);
                    closeLocked();
                    break;
                }
                if (rsp_len && (!rsp || !TC_UTIL_RUKDHELP_recv_exact(rsp, rsp_len))) {
                    TC_CMN_DRV_ERR_STR_set(slot, "Can't receive rukdhelp message data, size = %d", rsp_len);
                    closeLocked();
                    break;
                }
                TC_LOG_INFO("Sucessuflly received rukdhelp rsp, size = %d", rsp_len);
                ok = 1;
                break;
        }
    } while (false);
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gExchangeLock);
    return ok;
}

// Null arguments become empty texts and longer ones are cut to 255 characters. When no answer
// arrives, *answer is 0xFF, which differs from pass.
int TC_UTIL_RUKDHELP_generic(uint8_t sub_cmd, const char* arg1, const char* arg2, uint8_t* answer,
                             TC_CMN_DRV_ERR_STR_SLOT* slot) {
    RUKDHELP_GENERIC_REQ_T req;
    memset(&req, 0, sizeof req);
    req.sub_cmd = sub_cmd;
    if (arg1) snprintf(req.arg1, sizeof req.arg1, "%s", arg1);
    if (arg2) snprintf(req.arg2, sizeof req.arg2, "%s", arg2);
    uint8_t a = 0xFF;
    int ok = TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_GENERIC, &req, sizeof req, &a, 1, slot);
    if (answer) *answer = a;
    return ok;
}

void TC_UTIL_RUKDHELP_disconnect(void) {
    pthread_mutex_lock(&gExchangeLock);
    closeLocked();
    pthread_mutex_unlock(&gExchangeLock);
}
