#pragma once
// Key input: the station's logical key codes (0-255) mapped to input events through the key
// code map, key injection into the event nodes, the last key pressed and fast-key recording.
#include <stdint.h>
#include <sys/time.h>

#include "tc_cmn_drv.h"

#define TC_KEY_MAP_SIZE 256
#define TC_KEY_MAP_FILE_DATA "/data/local/k7q/key_code_map.txt"
#define TC_KEY_MAP_FILE_SYSTEM "/system/etc/halvane/k7q/key_code_map.txt"
#define TC_KEY_EVENT_DIR "/dev/input"
#define TC_KEY_MAX_EVENT_NODES 16
#define TC_KEY_POWER_DEVICE_NAME "qpnp_pon"
#define TC_KEY_POWER_CODE 116
#define TC_KEY_CALL_DIALER 0xF1
#define TC_KEY_FAST_RING_SIZE 2001
#define TC_KEY_FAST_READ_MAX 2000
#define TC_KEY_SEQUENCE_MAX 20

#define RUKDHELP_GENERIC_KEY_EVENT 23
#define RUKDHELP_GENERIC_CALL_DIALER 24

typedef struct __attribute__((packed)) {
    uint16_t event_code;
    uint8_t event_type;
    uint8_t event_node;
} TC_KEY_MAP_ENTRY_T;

// One event as read, with the node it came from.
typedef struct {
    int node;
    struct timeval time;
    uint16_t type;
    uint16_t code;
    int32_t value;
} TC_KEY_EVENT_T;

enum { TC_KEY_MODE_IDLE = 0, TC_KEY_MODE_LAST_KEY = 1, TC_KEY_MODE_FAST = 2 };
enum { TC_KEY_STATE_PRESSED = 0, TC_KEY_STATE_RELEASED = 1, TC_KEY_STATE_NONE = 2 };

int TC_CMN_DRV_KEY_press(uint8_t key_code, int* status);
int TC_CMN_DRV_KEY_release(uint8_t key_code, int* status);
int TC_CMN_DRV_KEY_write_key(uint8_t key_code, int value, int* status);
int TC_CMN_DRV_KEY_get_last_key(uint8_t* key_code, uint8_t* state, int* status);
int TC_CMN_DRV_KEY_start_fast_key(int* status);
int TC_CMN_DRV_KEY_stop_fast_key(int* status);
int TC_CMN_DRV_KEY_read_fast_keys(uint16_t* dst, uint32_t max_n, uint32_t* count, int* status);
int TC_CMN_DRV_KEY_get_error_string(uint32_t max_len, char* dst);

// 1 when an event was read (non-blocking), 0 when none is pending.
int TC_CMN_DRV_KEY_read_event(TC_KEY_EVENT_T* ev);
uint16_t TC_CMN_DRV_KEY_map_event(const TC_KEY_EVENT_T* ev);
void TC_CMN_DRV_KEY_update_last_key(uint16_t key_code, const TC_KEY_EVENT_T* ev);
void TC_CMN_DRV_KEY_drain_events(void);

// Parses one map line; 1 with the entry and key code when it holds four numbers that fit.
int TC_UTIL_KEY_parse_map_line(const char* line, uint8_t* key_code, TC_KEY_MAP_ENTRY_T* entry);
int TC_UTIL_KEY_load_code_map(void);
int TC_UTIL_KEY_open_event_devices(void);
bool TC_UTIL_KEY_lookup_code(uint8_t key_code, TC_KEY_MAP_ENTRY_T* entry);
uint16_t TC_UTIL_KEY_reverse_lookup(const TC_KEY_EVENT_T* ev);

// Tests: closes the devices, forgets the map and the last key, leaves fast-key mode.
void TC_CMN_DRV_KEY_reset(void);
