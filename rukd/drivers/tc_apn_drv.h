#pragma once
// APN parameters of the carriers table, read and written by the helper service. Statements are
// built with SQLite's quoting formatter: every request or filter value is a quoted literal.
#include <stdint.h>

#define TC_APN_VALUE_MAX 256
#define TC_APN_WRITE_MAX 24  // value and its terminator
#define TC_APN_MVNO_MAX 254
#define TC_APN_NUMERIC_MAX 8

typedef enum { TC_APN_TEXT, TC_APN_INTEGER } TC_APN_COLUMN_TYPE_T;

// Column name and type of a parameter 0-5; false for another parameter.
bool TC_CMN_DRV_APN_get_column(uint8_t parameter, const char** column, TC_APN_COLUMN_TYPE_T* type);
// The profile_id of PDN type 1-4, or -1.
int TC_CMN_DRV_APN_profile_id(uint8_t pdn_type);

// numeric null: no filter. Status 0 with *value a 256-byte heap buffer, 6 on failure.
int TC_CMN_DRV_APN_read_parameter(uint8_t parameter, uint8_t pdn_type, char** value, const char* numeric,
                                  const char* mvno, int* status);
// Status 0, 3 value too long, 6 failure.
int TC_CMN_DRV_APN_write_parameter(uint8_t parameter, uint8_t pdn_type, const char* value, const char* numeric,
                                   const char* mvno, int* status);
int TC_CMN_DRV_APN_get_error_string(uint32_t max_len, char* dst);
