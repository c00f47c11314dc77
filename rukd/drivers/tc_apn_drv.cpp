/*
 * Reads and writes carrier settings by composing an SQL statement here and having the helper
 * service run it. A call first maps its parameter and PDN type through fixed tables, then formats
 * the statement, fits it into a fixed 256-byte field and exchanges one message with the helper.
 * Success needs both a completed exchange and a pass code in the answer. The read and write calls
 * return 0 throughout, so the outcome is in *status, with the reason in the shared error slot.
 */
#include "tc_apn_drv.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

#define TC_APN_QUERY_FIELD 256
#define TC_APN_NAME_FIELD 25

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Sent to the helper as raw bytes, so field order and sizes are part of the message format: 256 +
// 25 + 25 = 306 with no padding.
typedef struct __attribute__((packed)) {
    char query[TC_APN_QUERY_FIELD];
    char column[TC_APN_NAME_FIELD];
    char column_type[TC_APN_NAME_FIELD];
} TC_APN_READ_REQ_T;
static_assert(sizeof(TC_APN_READ_REQ_T) == 306, "read request is 306 bytes");

// The value takes 257 bytes, which puts the result byte at offset 257, the last of the 258.
typedef struct __attribute__((packed)) {
    char value[TC_APN_VALUE_MAX + 1];
    uint8_t result;
} TC_APN_READ_RSP_T;
static_assert(sizeof(TC_APN_READ_RSP_T) == 258, "read answer is 258 bytes");

struct Column {
    const char* name;
    TC_APN_COLUMN_TYPE_T type;
};
// The position is the parameter number. The code below tests for 1 (profile_id), 2 (protocol) and
// 3 (bearer) by number, so reordering these rows would send values through the wrong translation.
const Column kColumns[] = {
    {"apn", TC_APN_TEXT},           {"profile_id", TC_APN_INTEGER},      {"protocol", TC_APN_TEXT},
    {"bearer", TC_APN_INTEGER},     {"carrier_enabled", TC_APN_INTEGER}, {"inactivetimer", TC_APN_INTEGER},
};
// Indexed by PDN type minus one: type 1 is stored as 2, type 2 as 3, type 3 as 0 and type 4 as 4.
// translateProfileId holds the reverse mapping, so the two must change together.
const int kProfileIds[] = {2, 3, 0, 4};

// Copies a formatted statement into its 256-byte field. A longer one would be cut, which can drop
// a WHERE condition, so it is refused instead.
bool fitStatement(char* sql, char* field) {
    if (!sql) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "sqlite3_mprintf returned NULL");
        return false;
    }
    size_t n = strlen(sql);
    // At most 255 bytes pass, which leaves room for the terminator.
    if (n >= TC_APN_QUERY_FIELD) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Statement of %d bytes does not fit its %d-byte field",
                               static_cast<int>(n), TC_APN_QUERY_FIELD);
        sqlite3_free(sql);
        return false;
    }
    // The whole field is sent, so the bytes behind the text are cleared rather than left with old
    // stack contents.
    memset(field, 0, TC_APN_QUERY_FIELD);
    memcpy(field, sql, n);
    sqlite3_free(sql);
    return true;
}

// Stored profile id at position 3 of the value, translated to the PDN type.
void translateProfileId(char* value) {
    if (strlen(value) < 4) return;
    switch (value[3]) {
        case '0': value[3] = '3'; break;
        case '2': value[3] = '1'; break;
        case '3': value[3] = '2'; break;
        case '4': value[3] = '4'; break;
        case '1': value[3] = 0; break;
        default: break;
    }
}

}  // namespace

bool TC_CMN_DRV_APN_get_column(uint8_t parameter, const char** column, TC_APN_COLUMN_TYPE_T* type) {
    if (parameter >= sizeof kColumns / sizeof kColumns[0]) return false;
    *column = kColumns[parameter].name;
    *type = kColumns[parameter].type;
    return true;
}

int TC_CMN_DRV_APN_profile_id(uint8_t pdn_type) {
    return pdn_type >= 1 && pdn_type <= 4 ? kProfileIds[pdn_type - 1] : -1;
}

int TC_CMN_DRV_APN_read_parameter(uint8_t parameter, uint8_t pdn_type, char** value, const char* numeric,
                                  const char* mvno, int* status) {
    *status = 6;
    *value = nullptr;
    const char* column = nullptr;
    TC_APN_COLUMN_TYPE_T type;
    int profile = TC_CMN_DRV_APN_profile_id(pdn_type);
    if (!TC_CMN_DRV_APN_get_column(parameter, &column, &type) || profile < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid APN parameter %d or PDN type %d", parameter, pdn_type);
        return 0;
    }
    TC_APN_READ_REQ_T req;
    memset(&req, 0, sizeof req);
    // The column goes in unquoted through %s, so it must come from kColumns and not from a caller.
    // %Q adds the quotes and doubles any inside the text. It prints a null pointer as the keyword
    // NULL, and a comparison with NULL matches no row, which is why a null mvno is replaced.
    char* sql = numeric ? sqlite3_mprintf("SELECT %s FROM carriers WHERE profile_id=%d AND numeric=%Q AND "
                                          "mvno_match_data=%Q",
                                          column, profile, numeric, mvno ? mvno : "")
                        : sqlite3_mprintf("SELECT %s FROM carriers WHERE profile_id=%d", column, profile);
    if (!fitStatement(sql, req.query)) return 0;
    snprintf(req.column, sizeof req.column, "%s", column);
    snprintf(req.column_type, sizeof req.column_type, "%s", type == TC_APN_TEXT ? "TEXT" : "INTEGER");
    TC_APN_READ_RSP_T rsp;
    memset(&rsp, 0, sizeof rsp);
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_APN_READ, &req, sizeof req, &rsp, sizeof rsp, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "calling send_recv_msg failed");
        return 0;
    }
    // A completed exchange only shows that the helper answered; whether the query succeeded is in
    // this byte.
    if (rsp.result != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "rsp.result != RUKDHELP_RSP_PASS");
        return 0;
    }
    // On success ownership passes to the caller, who releases it with free. The zero fill supplies
    // the terminator in the last byte, which the copy below does not reach.
    char* out = static_cast<char*>(calloc(1, TC_APN_VALUE_MAX));
    if (!out) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "malloc for buffer failed");
        return 0;
    }
    // The helper's 257-byte value ends at 255 in its 256-byte copy.
    memcpy(out, rsp.value, TC_APN_VALUE_MAX - 1);
    if (parameter == 1) translateProfileId(out);
    TC_LOG_INFO("parameter data from rukdhelp is %s", out);
    *value = out;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_APN_write_parameter(uint8_t parameter, uint8_t pdn_type, const char* value, const char* numeric,
                                   const char* mvno, int* status) {
    *status = 6;
    const char* column = nullptr;
    TC_APN_COLUMN_TYPE_T type;
    int profile = TC_CMN_DRV_APN_profile_id(pdn_type);
    if (!TC_CMN_DRV_APN_get_column(parameter, &column, &type) || profile < 0 || !value) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid APN parameter %d or PDN type %d", parameter, pdn_type);
        return 0;
    }
    // The terminator is counted, so with a limit of 24 the longest accepted value has 23
    // characters. This is the one failure with its own status.
    size_t len = strlen(value) + 1;
    if (len > TC_APN_WRITE_MAX) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Length of parameter_value is too large, MAX: %d Current: %d",
                               TC_APN_WRITE_MAX, static_cast<int>(len));
        *status = 3;
        return 0;
    }
    char* sql;
    if (type == TC_APN_TEXT) {
        const char* text = value;
        if (parameter == 2) {
            static const char* kProtocols[] = {"IPv4", "IPv6", "IPv4v6"};
            // atoi gives 0 for text that is not a number, so such input fails the range test too.
            // A valid "3" selects "IPv4v6".
            int p = atoi(value);
            if (p < 1 || p > 3) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid protocol %s", value);
                return 0;
            }
            text = kProtocols[p - 1];
        }
        sql = numeric ? sqlite3_mprintf("UPDATE carriers SET %s=%Q WHERE profile_id=%d AND numeric=%Q AND "
                                        "mvno_match_data=%Q",
                                        column, text, profile, numeric, mvno ? mvno : "")
                      : sqlite3_mprintf("UPDATE carriers SET %s=%Q WHERE profile_id=%d", column, text, profile);
    } else {
        int v = atoi(value);
        if (parameter == 3) {
            // Request values 1, 2 and 3 are stored as 14, 13 and 16.
            static const int kBearers[] = {14, 13, 16};
            if (v < 1 || v > 3) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid bearer %s", value);
                return 0;
            }
            v = kBearers[v - 1];
            TC_LOG_INFO("bearer_val = %d", v);
        }
        sql = sqlite3_mprintf("UPDATE carriers SET %s=%d WHERE profile_id=%d", column, v, profile);
    }
    char statement[TC_APN_QUERY_FIELD];
    if (!fitStatement(sql, statement)) return 0;
    TC_LOG_INFO("update_query: %s", statement);
    TC_LOG_INFO("req.update_data: %s", statement);
    uint8_t answer = 0xFF;
    // Sends the full 256 bytes, zero padding included, and expects a single result byte back.
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_APN_WRITE, statement, sizeof statement, &answer, 1, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "calling send_recv_msg failed");
        return 0;
    }
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "rsp.result != RUKDHELP_RSP_PASS");
        return 0;
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_APN_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
