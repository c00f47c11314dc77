#pragma once
// Opcode dispatch: the handler tables, the engine mode and the handler-thread protocol.
#include <pthread.h>
#include <stdint.h>

#include "tc_cmd.h"

#define TC_ENGINE_MODE_NORMAL 1
#define TC_ENGINE_MODE_SUSPEND 2
#define TC_ENGINE_MODE_ANY 8
#define TC_ENGINE_SENTINEL_OPCODE 0xdead

typedef uint32_t TC_ENGINE_MODE_T;
typedef void (*TC_ENGINE_HANDLER_T)(TC_CMD_REQ_T* req);

typedef struct {
    uint32_t opcode;
    uint32_t mode;
    TC_ENGINE_HANDLER_T handler;
    uint32_t timeout_ms;
} TC_ENGINE_HANDLER_ENTRY_T;

extern const TC_ENGINE_HANDLER_ENTRY_T tc_engine_main_handler_table[];
extern const TC_ENGINE_HANDLER_ENTRY_T tc_engine_override_handler_table[];

void TC_ENGINE_set_handler_table(const TC_ENGINE_HANDLER_ENTRY_T* table);
void TC_ENGINE_set_handler_table_override(const TC_ENGINE_HANDLER_ENTRY_T* table);
const TC_ENGINE_HANDLER_ENTRY_T* TC_ENGINE_find_handler(uint16_t opcode);
TC_ENGINE_MODE_T TC_ENGINE_get_mode(void);
void TC_ENGINE_set_mode(TC_ENGINE_MODE_T mode);

// Runs one handler and marks the request done; 1 when the request was left to this thread (its
// deadline passed and 0x8c went out), which then frees it.
int TC_ENGINE_handler_thread(TC_CMD_REQ_T* req);

// A connection's deadline watch. resume(arg) goes on with the connection on a new thread when a
// handler outlives its deadline; null when no connection goes on. Null when no watchdog runs.
struct TC_ENGINE_WATCH;
TC_ENGINE_WATCH* TC_ENGINE_watch_new(void (*resume)(void*), void* arg);
void TC_ENGINE_watch_release(TC_ENGINE_WATCH* watch);
// Runs one complete request to its answer (or time-out) on the calling thread and frees it; 1
// when the calling thread goes on with the connection, 0 when another thread took it over.
int TC_ENGINE_dispatch_on(TC_CMD_REQ_T* req, TC_ENGINE_WATCH* watch);
// The same with a watch of its own, for a request outside any connection's loop.
void TC_ENGINE_dispatch_request(TC_CMD_REQ_T* req);
void TC_ENGINE_unlock_cleanup(void* mutex);

void TC_NOT_FOUND_handler_main(TC_CMD_REQ_T* req);
