#pragma once
// Client of the BATCH test engine: the program started on first use, its reserved local socket
// "batch_socket", big-endian frames {u32 total length, u32 id, data}, and the state file the
// engine and the daemon share under an exclusive file lock.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define TC_BATCH_SOCKET_NAME "batch_socket"
#define TC_BATCH_STATE_FILE "/data/local/tmp/batch_state"
#define TC_BATCH_HDR_SIZE 8
#define TC_BATCH_CONNECT_ATTEMPTS 10
#define TC_BATCH_STATE_CHECKS 11
#define TC_BATCH_STATE_BUSY 1025
#define TC_BATCH_STATE_FAILED 0xFFFF

enum {
    TC_BATCH_STATE_IDLE = 0,
    TC_BATCH_STATE_STOP = 2,
};

enum : uint32_t {
    TC_BATCH_MSG_START = 0xA2BC1,
    TC_BATCH_MSG_ANSWER = 0xA2BC2,
    TC_BATCH_MSG_NOTIFY = 0xA2BC3,
    TC_BATCH_MSG_ACTION3 = 0xA2BC4,
    TC_BATCH_MSG_ACTION4 = 0xA2BC5,
};

// A received message as it came off the wire (header big-endian).
typedef struct {
    uint8_t* bytes;
} TC_UTIL_BATCH_MSG_T;

// Starts the engine unless one started by us still runs; 0, or -1 when it could not be started.
int TC_UTIL_BATCH_start_engine(void);
// Reaps an engine that has exited; 1 when none of ours runs any longer.
int TC_UTIL_BATCH_reap_engine(void);
pid_t TC_UTIL_BATCH_engine_pid(void);
int TC_UTIL_BATCH_connect(int* send_socket, int* listen_socket);
int TC_UTIL_BATCH_disconnect(int send_socket, int listen_socket);
uint32_t TC_UTIL_BATCH_get_state(void);
void TC_UTIL_BATCH_request_stop(void);
uint32_t TC_UTIL_BATCH_send_start_request(int socket, uint16_t first, uint16_t second, const uint8_t* data,
                                          uint32_t length);
uint32_t TC_UTIL_BATCH_send_msg(int socket, uint32_t id, const uint8_t* data, uint32_t length);
int TC_UTIL_BATCH_recv_msg(int socket, TC_UTIL_BATCH_MSG_T* out);
void TC_UTIL_BATCH_free_msg(TC_UTIL_BATCH_MSG_T* msg);
uint32_t TC_UTIL_BATCH_get_msg_length(const TC_UTIL_BATCH_MSG_T* msg);
uint32_t TC_UTIL_BATCH_get_msg_id(const TC_UTIL_BATCH_MSG_T* msg);
int TC_UTIL_BATCH_msg_is_failure(const TC_UTIL_BATCH_MSG_T* msg);

// Strict "%4x" parse of the state file's text: optional leading blanks, 1-4 hex digits, an optional
// newline, nothing else; 0 or -1.
int TC_UTIL_BATCH_parse_state(const char* text, size_t n, uint32_t* state);
