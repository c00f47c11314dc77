#pragma once
// Forwarding to auxiliary test engines. None exists in this configuration, so every forward
// is answered 0x91; ROUTE still switches tables and overrides and passes raw FTM commands.
#include <pthread.h>
#include <stdint.h>

#include "tc_cmd.h"

#define TC_PLATFORM_AUX_DISABLED 1
#define TC_AUX_MAX_ENGINES 1

extern uint16_t tc_route_override_aux_id;

void TC_AUX_reset_engines(void);
int TC_AUX_is_available(int aux_id);
void TC_AUX_UTIL_send_request(int aux_id, uint16_t opcode, uint32_t length, const uint8_t* data,
                              TC_RSP_BUILDER_T* b);
void TC_AUX_UTIL_forward_with_override(int aux_id, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b);
void TC_AUX_UTIL_forward_request(int aux_id, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b);
int TC_AUX_UTIL_get_aux_id(int aux_id);
int TC_AUX_UTIL_set_aux_id_override(int on, int aux_id);
void TC_AUX_UTIL_release_bp_req_by_thread(pthread_t thread);
void TC_AUX_close(int aux_id);
int TC_AUX_set_enable(int aux_id, int enable);
