/*
 * Connect first, then send a request and wait for its answer on the same descriptor; loop_echo and
 * read_element open and close a connection themselves.
 */
#pragma once
// Client of the daemon's own command protocol over its internal socket.
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

// Success is 0 and failures are negative, so testing against 0 is enough when the cause does not
// matter.
#define TC_UTIL_LOCAL_RUKD_OK 0
#define TC_UTIL_LOCAL_RUKD_FAIL (-1)
#define TC_UTIL_LOCAL_RUKD_TIMEOUT (-2)
#define TC_UTIL_LOCAL_RUKD_BAD_ARG (-3)
#define TC_UTIL_LOCAL_RUKD_NO_MEMORY (-4)

int TC_UTIL_LOCAL_RUKD_socket(struct sockaddr_un* addr, socklen_t* len);
int TC_UTIL_LOCAL_RUKD_connect(int timeout_ms, int* sock);
int TC_UTIL_LOCAL_RUKD_send_request(int sock, uint16_t opcode, uint8_t seq_tag, uint32_t length,
                                    const uint8_t* payload);
int TC_UTIL_LOCAL_RUKD_recv_response(int sock, int timeout_ms, uint8_t** frame, int* code);
int TC_UTIL_LOCAL_RUKD_read_exact(int sock, uint32_t n, void* buffer);
// Releases a frame handed out by recv_response or wait_response; null is accepted.
void TC_UTIL_LOCAL_RUKD_free_response(uint8_t* frame);
int TC_UTIL_LOCAL_RUKD_parse_response(const uint8_t* frame, uint32_t size, int* unsol, int* fail, uint8_t* seq_tag,
                                      uint16_t* opcode, uint8_t* result, uint32_t* data_offset,
                                      uint32_t* data_length);
// Passing a null frame waits for the matching answer and discards it. want_unsol selects
// unsolicited frames instead of answers.
int TC_UTIL_LOCAL_RUKD_wait_response(int sock, uint16_t opcode, uint8_t seq_tag, int want_unsol, int timeout_ms,
                                     uint8_t** frame, int* code);
int TC_UTIL_LOCAL_RUKD_loop_echo(uint8_t* data, uint32_t length, int connect_timeout_ms, int recv_timeout_ms);
int TC_UTIL_LOCAL_RUKD_read_element(uint16_t element_id, uint16_t record, uint16_t offset, uint16_t length,
                                    int connect_timeout_ms, int recv_timeout_ms, uint8_t* dst);
