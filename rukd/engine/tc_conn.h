#pragma once
// Connection manager: the init socket, the TCP listener on the ZLAN link, the netlink route
// socket, one client thread per connection, and frame writing to one client or to all.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tc_cmd.h"

#define TC_ENGINE_CLIENT_INTERNAL 0
#define TC_ENGINE_CLIENT_EXTERNAL 1
#define TC_ENGINE_LOCAL_SOCKET_NAME "local_rukd"
#define TC_PROP_ZLAN_INTERFACE "rukd.zlan.interface"

// Set when the engine ends; the select loop and the client threads stop at their next check.
extern std::atomic<uint8_t> tc_engine_exit_flag;

typedef struct {
    TC_CMD_HDR_T header;  // host order
    const uint8_t* data;  // header.length bytes
} TC_ENGINE_FRAME_T;

void* TC_ENGINE_connection_thread(void* arg);
void TC_ENGINE_select_loop(void);
// Wakes the select loop so that it sees the exit flag at once.
void TC_ENGINE_wake(void);
void* TC_ENGINE_client_thread(void* arg);

int TC_ENGINE_send_frame(int socket, const TC_ENGINE_FRAME_T* frame);
void TC_ENGINE_broadcast_frame(const TC_ENGINE_FRAME_T* frame);
int TC_ENGINE_add_client(int socket, int kind);
// Lists the connection and starts its client thread (which then owns the socket); 1 or 0.
int TC_ENGINE_start_client(int socket, int kind);
void TC_ENGINE_remove_client(int socket);
void TC_ENGINE_shutdown_clients(int kind);
void TC_ENGINE_client_count_changed(int added);
void TC_ENGINE_report_clients(int added);
int TC_ENGINE_client_count(int kind);
// Waits up to timeout_ms until no client thread is left; 1 when none is.
int TC_ENGINE_wait_clients_gone(int timeout_ms);
int TC_ENGINE_read_exact(int socket, void* buffer, uint32_t n);
int TC_ENGINE_write_all(int socket, const void* buffer, size_t n);
int TC_ENGINE_set_blocking(int socket, int nonblocking);

int TC_PAL_create_internal_listener(int* out);
int TC_PAL_create_external_listener(int* out);
int TC_PAL_create_net_update_socket(int* out);
int TC_PAL_read_net_update(int socket);
// Verdict of a netlink buffer for the ZLAN link: 0 available, 1 removed, 3 nothing. on_removed,
// when given, runs for every removal message.
int TC_PAL_parse_net_update(const uint8_t* buf, size_t len, const char* zlan, void (*on_removed)(void));
int TC_PAL_is_connection_allowed(int socket);
char* TC_PAL_get_zlan_interface(void);
int TC_PAL_find_zlan_interface(char* dst);
int TC_PAL_get_zlan_address(int socket, struct sockaddr_in* dst);
