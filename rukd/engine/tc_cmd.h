#pragma once
// Test-command frame: 12-byte header (multi-byte fields big-endian on the wire) and payload;
// the request record a handler receives, its reader, and the response builder.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define TC_CMD_HDR_SIZE 12

typedef struct {
    uint8_t flags;     // response: bit 0 unsolicited, 1 data, 2 failure, 7 always set
    uint8_t seq_tag;
    uint16_t opcode;
    uint8_t reserved1;
    uint8_t rsp_code;  // request: bit 0 no response wanted; response: result code
    uint16_t reserved2;
    uint32_t length;   // payload bytes, header not counted
} TC_CMD_HDR_T;
static_assert(sizeof(TC_CMD_HDR_T) == TC_CMD_HDR_SIZE, "wire header is 12 bytes");

#define TC_CMD_HDR_NO_RSP 0x01

#define TC_RSP_HDR_FLAG_UNSOL 0x01
#define TC_RSP_HDR_FLAG_DATA 0x02
#define TC_RSP_HDR_FLAG_FAIL 0x04
#define TC_RSP_HDR_FLAG_ALWAYS 0x80

enum {
    TC_RES_MODE_NOT_ALLOWED = 0x03,
    TC_RES_OPCODE_NOT_FOUND = 0x04,
    TC_RES_INVALID_VALUE = 0x05,
    TC_RES_SUCCESS = 0x06,
    TC_RES_FAILED = 0x07,
    TC_RES_MEMORY_PROBLEM = 0x0a,
    TC_RES_DATA_MISSING = 0x0b,
    TC_RES_INVALID_LENGTH = 0x80,
    TC_RES_WRONG_PHONE_MODE = 0x83,
    TC_RES_POLICY_REFUSED = 0x84,
    TC_RES_INVALID_PARAM = 0x85,
    TC_RES_DRIVER_FAILURE = 0x87,
    TC_RES_ALLOC_FAILED = 0x8a,
    TC_RES_TIMEOUT = 0x8c,
    TC_RES_AUX_FAILED = 0x91,
    TC_RES_NOT_SET = 0x92,
};

typedef struct TC_CMD_REQ_S {
    TC_CMD_HDR_T header;  // host order
    int sender;
    uint8_t* payload;     // exactly header.length bytes, null when 0
    uint32_t cursor;
    uint8_t handler_done;
    pthread_cond_t done_cond;
    pthread_mutex_t done_mutex;
    uint8_t delete_flag;
    // Under done_mutex: the deadline passed, 0x8c went out and the request was left to the
    // thread still running its handler, which frees it when the handler returns.
    uint8_t abandoned;
    pthread_cond_t delete_cond;
    pthread_mutex_t delete_mutex;
    // Set when a read went past the payload; the answer then becomes a length error.
    uint32_t overread;
    // Under delete_mutex: a solicited answer went out / the dispatcher answered for the handler
    // (time-out), so the handler's later answers are dropped.
    uint8_t answered;
    uint8_t late;
} TC_CMD_REQ_T;

#define TC_RSP_FLAG_FAIL 0x01
#define TC_RSP_FLAG_UNSOL 0x02
#define TC_RSP_ERROR_MAX 1000

typedef struct {
    uint32_t result;
    uint8_t* data;
    uint32_t length;
    uint32_t capacity;
    uint32_t flags;
    char* error;
    // Bytes a put could not store because they lay beyond the capacity.
    uint32_t overflow;
} TC_RSP_BUILDER_T;

// Driver last-error getter: copies at most max_len bytes of the text to dst; returns 0.
typedef int (*TC_CMN_DRV_ERR_STR_GETTER_T)(uint32_t max_len, char* dst);

void TC_ENGINE_header_hton(const TC_CMD_HDR_T* host, uint8_t wire[TC_CMD_HDR_SIZE]);
void TC_ENGINE_header_ntoh(const uint8_t wire[TC_CMD_HDR_SIZE], TC_CMD_HDR_T* host);

// Request record: a fresh one with its mutexes and conditions (deadline conditions run on
// the monotonic clock), or null. The payload is attached by the caller.
TC_CMD_REQ_T* TC_CMD_REQ_new(int sender);
void TC_CMD_REQ_free(TC_CMD_REQ_T* req);

uint8_t TC_CMD_REQ_get_u8(TC_CMD_REQ_T* req);
uint16_t TC_CMD_REQ_get_u16(TC_CMD_REQ_T* req);
uint32_t TC_CMD_REQ_get_u32(TC_CMD_REQ_T* req);
void TC_CMD_REQ_get_bytes(TC_CMD_REQ_T* req, void* dst, uint32_t n);
uint32_t TC_CMD_REQ_get_remaining(const TC_CMD_REQ_T* req);
const uint8_t* TC_CMD_REQ_get_cursor_ptr(const TC_CMD_REQ_T* req);
uint32_t TC_CMD_REQ_get_payload_length(const TC_CMD_REQ_T* req);
int TC_CMD_REQ_check_min_length(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b);
int TC_CMD_REQ_check_length(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b);
int TC_CMD_REQ_check_min_remaining(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b);
int TC_CMD_REQ_check_remaining(TC_CMD_REQ_T* req, uint32_t n, TC_RSP_BUILDER_T* b);

#define TC_DEFAULT_PATH "/data/local/k7q/"
char* TC_CMD_REQ_get_filename(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b);
uint16_t* TC_CMD_REQ_get_wfilename(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b);
uint16_t* TC_CMD_REQ_get_wfilename_append_nul(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b);
uint16_t* TC_UTIL_prepend_default_path_w(const uint16_t* name, TC_RSP_BUILDER_T* b);
char* TC_UTIL_prepend_default_path(const char* name, TC_RSP_BUILDER_T* b);
int TC_PAL_check_absolute_path(const uint16_t* name);
void TC_PAL_get_default_path(uint16_t* dst);

TC_RSP_BUILDER_T* TC_RSP_BUILDER_new(void);
void TC_RSP_BUILDER_free(TC_RSP_BUILDER_T* b);
void TC_RSP_BUILDER_alloc_data(TC_RSP_BUILDER_T* b, uint32_t capacity);
void TC_RSP_BUILDER_put_u8(TC_RSP_BUILDER_T* b, uint8_t v);
void TC_RSP_BUILDER_put_u16(TC_RSP_BUILDER_T* b, uint16_t v);
void TC_RSP_BUILDER_put_u32(TC_RSP_BUILDER_T* b, uint32_t v);
uint32_t TC_RSP_BUILDER_put_bytes(TC_RSP_BUILDER_T* b, const void* src, uint32_t n);
void TC_RSP_BUILDER_put_float(TC_RSP_BUILDER_T* b, double x);
void TC_RSP_BUILDER_patch_u16(TC_RSP_BUILDER_T* b, uint32_t pos, uint16_t v);
void TC_RSP_BUILDER_clear_data(TC_RSP_BUILDER_T* b);
void TC_RSP_BUILDER_set_result(TC_RSP_BUILDER_T* b, uint32_t code);
void TC_RSP_BUILDER_set_flags(TC_RSP_BUILDER_T* b, uint32_t bits);
uint32_t TC_RSP_BUILDER_get_result(const TC_RSP_BUILDER_T* b);
const uint8_t* TC_RSP_BUILDER_get_data(const TC_RSP_BUILDER_T* b);
uint32_t TC_RSP_BUILDER_get_length(const TC_RSP_BUILDER_T* b);
uint32_t TC_RSP_BUILDER_get_flags(const TC_RSP_BUILDER_T* b);
int TC_RSP_BUILDER_has_error(const TC_RSP_BUILDER_T* b);
void TC_RSP_BUILDER_set_error(TC_RSP_BUILDER_T* b, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TC_RSP_BUILDER_set_driver_error(TC_RSP_BUILDER_T* b, uint32_t code, TC_CMN_DRV_ERR_STR_GETTER_T getter,
                                     const char* format, ...) __attribute__((format(printf, 4, 5)));
int TC_ENGINE_check_phone_mode(uint32_t desired, TC_RSP_BUILDER_T* b);
int TC_RSP_BUILDER_send(TC_RSP_BUILDER_T* b, TC_CMD_REQ_T* req);
// The engine's own answer for a running handler (its time-out): sent unless the handler
// already answered; every later answer of the handler is dropped.
int TC_RSP_BUILDER_send_for_handler(TC_RSP_BUILDER_T* b, TC_CMD_REQ_T* req);
int TC_CMD_REQ_send_response(TC_CMD_REQ_T* req, uint32_t result, uint32_t flags, uint32_t length,
                             const uint8_t* data);

int TC_PAL_SECURITY_is_rukd_error_strings_allowed(void);

void TC_CODEC_put_u8(uint8_t* buf, uint32_t* pos, uint8_t v);
void TC_CODEC_put_u16_be(uint8_t* buf, uint32_t* pos, uint16_t v);
void TC_CODEC_put_u32_be(uint8_t* buf, uint32_t* pos, uint32_t v);
uint32_t TC_CODEC_put_bytes(uint8_t* buf, uint32_t* pos, const void* src, uint32_t n);
void TC_CODEC_write_u16_be(uint8_t* buf, uint32_t pos, uint16_t v);
uint8_t TC_CODEC_get_u8(const uint8_t** cursor);
uint16_t TC_CODEC_get_u16_be(const uint8_t** cursor);
uint32_t TC_CODEC_get_u32_be(const uint8_t** cursor);
void TC_CODEC_swap_u16_array(uint16_t* p, uint32_t n);
uint32_t TC_CODEC_to_sign_magnitude(int32_t v);
void* TC_CODEC_alloc_generic_buffer(uint32_t size, TC_RSP_BUILDER_T* b);

uint32_t* TC_UTIL_CRC32_new(TC_RSP_BUILDER_T* b);
uint32_t TC_UTIL_CRC32_update(const void* data, uint32_t n, uint32_t* context);
void tc_safe_free(void* p);
