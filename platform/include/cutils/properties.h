#pragma once
// System properties on a small persistent store shared by every process of this host.
// The store is the file named by TANSY_PROPERTY_FILE (default "/tmp/tansy-properties-<uid>");
// every set rewrites it atomically under a lock, every get reads it afresh, so a value set by
// one process is seen by all others. Keys that start with "ro." can be set only once.
#include <stdint.h>

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value (or default_value when the key is unset or empty; "" when that is null)
// into `value`, which holds PROPERTY_VALUE_MAX bytes; returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success, -1 for a bad key or value (too long, or an "ro." key already set).
int property_set(const char* key, const char* value);
int8_t property_get_bool(const char* key, int8_t default_value);
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);
// Calls fn for every property set; returns 0.
int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif
