#pragma once
// Client of the privileged helper service over "/dev/socket/rukdhelp": one connection, one
// exchange at a time, 12-byte headers in the processor's byte order.
#include <stdint.h>

#include "tc_cmn_drv.h"

#define RUKDHELP_SOCKET_NAME "rukdhelp"
#define RUKDHELP_PROP_START "rukd.start_rukdhelp"

typedef struct {
    uint32_t msg_id;
    uint32_t status;
    uint32_t size;
} RUKDHELP_MSG_HDR_T;

enum {
    RUKDHELP_STATUS_OK = 0,
    RUKDHELP_STATUS_LENGTH_ERROR = 1,
    RUKDHELP_STATUS_NO_MEMORY = 2,
    RUKDHELP_STATUS_INVALID_ID = 3,
    RUKDHELP_STATUS_TRANSPORT = 4,
    RUKDHELP_STATUS_ERROR_TEXT = 5,
};

#define RUKDHELP_CMD_DEBUG_LEVEL 12
#define RUKDHELP_CMD_DIR_EMPTY 22
#define RUKDHELP_CMD_DISABLE_RC_CAL 24
#define RUKDHELP_CMD_GENERIC 38
#define RUKDHELP_GENERIC_IPCD 20
#define RUKDHELP_GENERIC_FTM_IP_RULE 22
#define RUKDHELP_RSP_PASS 0
#define RUKDHELP_TEXT_ARG_MAX 256

// Messages of the device controls, clock, radio, master clear, telephony and APN areas.
#define RUKDHELP_CMD_MC_BP_ONLY 4
#define RUKDHELP_CMD_APN_WRITE 16
#define RUKDHELP_CMD_APN_READ 17
#define RUKDHELP_CMD_VOICEMAIL_COUNT 20
#define RUKDHELP_CMD_HELPER_BLOCK 21
#define RUKDHELP_CMD_GET_PREF_MODE 26
#define RUKDHELP_CMD_WRITE_ADB_KEY 32
#define RUKDHELP_CMD_DELETE_ADB_KEY 33
#define RUKDHELP_CMD_QUERY_ADB_KEY 34
#define RUKDHELP_GENERIC_MAKE_CALL 10
#define RUKDHELP_GENERIC_MASTER_CLEAR 21
#define RUKDHELP_GENERIC_SET_PREF_MODE 26
#define RUKDHELP_GENERIC_SET_SYS_TIME 30
#define RUKDHELP_GENERIC_SEND_SMS 31
#define RUKDHELP_GENERIC_RF_SWITCH 32

typedef struct __attribute__((packed)) {
    uint8_t sub_cmd;
    char arg1[RUKDHELP_TEXT_ARG_MAX];
    char arg2[RUKDHELP_TEXT_ARG_MAX];
} RUKDHELP_GENERIC_REQ_T;
static_assert(sizeof(RUKDHELP_GENERIC_REQ_T) == 513, "generic request is 513 bytes");

// Largest error text accepted from the helper; a larger one closes the connection.
#define RUKDHELP_MAX_ERROR_TEXT 4096

int TC_UTIL_RUKDHELP_send_recv_msg(uint32_t msg_id, const void* req, uint32_t req_len, void* rsp, uint32_t rsp_len,
                                   TC_CMN_DRV_ERR_STR_SLOT* slot);
int TC_UTIL_RUKDHELP_recv_exact(void* buffer, uint32_t n);
// Message 38: sub-command with up to two texts; 1 when the one-byte answer arrived (in *answer).
int TC_UTIL_RUKDHELP_generic(uint8_t sub_cmd, const char* arg1, const char* arg2, uint8_t* answer,
                             TC_CMN_DRV_ERR_STR_SLOT* slot);
// Closes the connection (tests, shutdown).
void TC_UTIL_RUKDHELP_disconnect(void);
