#include "tc_aux.h"

#include <semaphore.h>

#include <cstdlib>
#include <cstring>

#include "../drivers/tc_ftm.h"
#include "tc_dispatch.h"
#include "tc_handlers.h"
#include "tc_log.h"

uint16_t tc_route_override_aux_id = 0;

namespace {

pthread_mutex_t gAuxMutex = PTHREAD_MUTEX_INITIALIZER;
int gAuxIdOverride = -1;
uint8_t gSeq = 0;
// Aux engine 0's listener; never started while aux engines are disabled.
bool gAuxListenerRunning = false;

// A request the daemon forwarded to a running aux engine, waiting for its answer.
struct TC_AUX_UTIL_BP_REQ_T {
    uint8_t aux_id;
    uint8_t seq_tag;
    uint16_t opcode;
    pthread_t thread;
    sem_t sem;
    TC_RSP_BUILDER_T* answer;
};
struct TC_AUX_UTIL_BP_REQ_LIST_T {
    TC_AUX_UTIL_BP_REQ_T* req;
    TC_AUX_UTIL_BP_REQ_LIST_T* next;
    TC_AUX_UTIL_BP_REQ_LIST_T* prev;
};
pthread_mutex_t gReqListMutex = PTHREAD_MUTEX_INITIALIZER;
// Sentinel of the circular list; requests enter only on the forward path to a running aux engine.
TC_AUX_UTIL_BP_REQ_LIST_T gReqList = {nullptr, &gReqList, &gReqList};

}  // namespace

void TC_AUX_reset_engines(void) { gAuxListenerRunning = false; }

int TC_AUX_is_available(int aux_id) {
    if (aux_id == 0) {
        TC_LOG_ERROR("ERROR: TC_PLATFORM_AUX_DISABLED is defined, can't init aux engine!");
    } else {
        TC_LOG_ERROR("ERROR: Invalid aux id %d queried", aux_id);
        return 0;
    }
    return gAuxListenerRunning ? 1 : 0;
}

int TC_AUX_UTIL_get_aux_id(int aux_id) {
    int id = aux_id;
    pthread_mutex_lock(&gAuxMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAuxMutex);
    if (gAuxIdOverride != -1) {
        TC_LOG_INFO("Aux ID overridden from %d to %d", aux_id, gAuxIdOverride);
        id = gAuxIdOverride;
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gAuxMutex);
    return id;
}

void TC_AUX_UTIL_forward_request(int aux_id, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_AUX_is_available(aux_id)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_AUX_FAILED, "Aux RUKD engine %d not available", aux_id);
        return;
    }
    // A running aux engine would take the request here; none is built in this configuration.
    TC_RSP_BUILDER_set_error(b, TC_RES_AUX_FAILED, "Aux RUKD engine %d not available", aux_id);
}

void TC_AUX_UTIL_forward_with_override(int aux_id, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    int id = TC_AUX_UTIL_get_aux_id(aux_id);
    if (id != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_AUX_FAILED, "Invalid aux id %d used", id);
        return;
    }
    TC_AUX_UTIL_forward_request(id, req, b);
}

void TC_AUX_UTIL_send_request(int aux_id, uint16_t opcode, uint32_t length, const uint8_t* data,
                              TC_RSP_BUILDER_T* b) {
    TC_CMD_REQ_T req;
    memset(&req, 0, sizeof req);
    req.header.seq_tag = gSeq++;
    req.header.opcode = opcode;
    req.header.length = length;
    req.sender = -1;
    req.payload = const_cast<uint8_t*>(data);
    TC_AUX_UTIL_forward_with_override(aux_id, &req, b);
}

int TC_AUX_UTIL_set_aux_id_override(int on, int aux_id) {
    int ok = 1;
    pthread_mutex_lock(&gAuxMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gAuxMutex);
    if (on == 1) {
        if (aux_id == 0) {
            gAuxIdOverride = 0;
        } else {
            TC_LOG_ERROR("ERROR: Aux id %d invalid for override", aux_id);
            ok = 0;
        }
    } else {
        gAuxIdOverride = -1;
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gAuxMutex);
    return ok;
}

void TC_AUX_UTIL_release_bp_req_by_thread(pthread_t thread) {
    pthread_mutex_lock(&gReqListMutex);
    pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gReqListMutex);
    for (TC_AUX_UTIL_BP_REQ_LIST_T* e = gReqList.next; e != &gReqList; e = e->next) {
        TC_AUX_UTIL_BP_REQ_T* r = e->req;
        if (pthread_equal(r->thread, thread)) {
            TC_LOG_INFO("found BP req by pid 0x%x: aux_id = %d, opcode = 0x%04x, seq_tag = 0x%02x",
                        static_cast<unsigned>(r->thread), r->aux_id, r->opcode, r->seq_tag);
            sem_post(&r->sem);
            break;
        }
    }
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&gReqListMutex);
}

static void TC_AUX_close_engine(int aux_id) {
    if (!gAuxListenerRunning) {
        TC_LOG_INFO("Aux engine %d already closed", aux_id);
        return;
    }
    TC_LOG_INFO("Trying to close aux engine %d ", aux_id);
    gAuxListenerRunning = false;
    TC_LOG_INFO("Successfully shut down aux engine %d listener thread!", aux_id);
}

void TC_AUX_close(int aux_id) {
    if (aux_id == -1 || aux_id == 0) {
        TC_AUX_close_engine(0);
    } else if (aux_id > 0) {
        TC_LOG_ERROR("ERROR: Aux engine close error - invalid aux ID, aux_id = %d, max = %d", aux_id,
                     TC_AUX_MAX_ENGINES);
    } else {
        TC_LOG_ERROR("ERROR: Invalid aux id %d used", aux_id);
    }
}

int TC_AUX_set_enable(int aux_id, int enable) {
    TC_LOG_INFO("Set aux_id %d enable status to %d", aux_id, enable);
    if (aux_id != 0) {
        TC_LOG_ERROR("ERROR: Invalid aux id %d used", aux_id);
        return 0;
    }
    if (enable == 1) {
        TC_LOG_ERROR("ERROR: TC_PLATFORM_AUX_DISABLED is defined, can't init aux engine!");
    } else {
        TC_AUX_close_engine(0);
    }
    return 1;
}

void TC_ROUTE_OVERRIDE_handler_main(TC_CMD_REQ_T* req) {
    TC_LOG_INFO("ROUTE OVERRIDE handler");
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_AUX_UTIL_forward_with_override(tc_route_override_aux_id, req, b);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

static void routeSendToAux(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) return;
    uint16_t aux = TC_CMD_REQ_get_u16(req);
    uint16_t opcode = TC_CMD_REQ_get_u16(req);
    uint32_t rest = TC_CMD_REQ_get_remaining(req);
    TC_LOG_INFO("ROUTE: des_aux = %d,new_opcode = 0x%x,new_data_length = 0x%x", aux, opcode, rest);
    TC_RSP_BUILDER_T* inner = TC_RSP_BUILDER_new();
    if (!inner) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate %d bytes for response builder failed",
                                 static_cast<int>(sizeof(TC_RSP_BUILDER_T)));
        return;
    }
    TC_AUX_UTIL_send_request(aux, opcode, rest, TC_CMD_REQ_get_cursor_ptr(req), inner);
    TC_CMD_HDR_T h;
    memset(&h, 0, sizeof h);
    // As the phone builds it: only the inner builder's explicit fail flag sets the failure bit.
    h.flags = static_cast<uint8_t>(TC_RSP_HDR_FLAG_ALWAYS | ((inner->flags & TC_RSP_FLAG_FAIL) ? 1 : 0) << 2 |
                                   (inner->length != 0) << 1 | ((inner->flags & TC_RSP_FLAG_UNSOL) ? 1 : 0));
    h.opcode = opcode;
    h.rsp_code = static_cast<uint8_t>(inner->result);
    h.length = inner->length;
    uint8_t wire[TC_CMD_HDR_SIZE];
    TC_ENGINE_header_hton(&h, wire);
    TC_RSP_BUILDER_alloc_data(b, TC_CMD_HDR_SIZE + inner->length);
    TC_RSP_BUILDER_put_bytes(b, wire, TC_CMD_HDR_SIZE);
    if (inner->length) TC_RSP_BUILDER_put_bytes(b, inner->data, inner->length);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_free(inner);
}

static void routeOverride(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t action) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t sw = TC_CMD_REQ_get_u8(req);
    uint16_t id = 0;
    if (sw == 1) {
        if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
        id = TC_CMD_REQ_get_u16(req);
        if (id != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "ROUTE: Invalid aux id %d", id);
            return;
        }
    } else if (sw != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "ROUTE: Invalid override parameter %d", sw);
        return;
    }
    if (action == 1) {
        if (sw == 1) {
            tc_route_override_aux_id = id;
            TC_LOG_INFO("Setting route override aux_id to %04x, override table %p", id,
                        static_cast<const void*>(tc_engine_override_handler_table));
            TC_ENGINE_set_handler_table_override(tc_engine_override_handler_table);
        } else {
            TC_ENGINE_set_handler_table_override(nullptr);
        }
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    } else if (TC_AUX_UTIL_set_aux_id_override(sw, id)) {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "ROUTE: Failed to override aux to use aux #%d", id);
    }
}

static void TC_ROUTE_send_ftm_command(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t action) {
    uint32_t n = TC_CMD_REQ_get_remaining(req);
    const uint8_t* cmd = TC_CMD_REQ_get_cursor_ptr(req);
    static const uint8_t kEmpty[1] = {0};
    if (!cmd) cmd = kEmpty;
    uint8_t* answer = nullptr;
    uint32_t alen = 0;
    int status = 1;
    int err = action == 4 ? TC_CMN_DRV_FTM_send_command(cmd, n, &answer, &alen, &status)
                          : TC_CMN_DRV_FTM_send_ap_command(cmd, n, &answer, &alen, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FTM_get_error_string,
                                        "Send FTM command, driver err = %d, status = %d", err, status);
    } else {
        TC_RSP_BUILDER_alloc_data(b, alen);
        TC_RSP_BUILDER_put_bytes(b, answer, alen);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    free(answer);
}

void TC_ROUTE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("ROUTE: action = %d", action);
        switch (action) {
            case 0: routeSendToAux(req, b); break;
            case 1:
            case 2: routeOverride(req, b, action); break;
            case 3:
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, 0);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            case 4:
            case 5: TC_ROUTE_send_ftm_command(req, b, action); break;
            default: TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "ROUTE: Invalid action, %d", action); break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
