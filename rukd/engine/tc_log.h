/*
 * A line goes out when its level is at least tc_debug_level_gate: gate 2 passes warnings and
 * errors, gate 4 passes nothing.
 */
#pragma once
// The daemon's one log routine: tag "RUKD", lines below the level gate are dropped.
#include <stddef.h>
#include <stdint.h>

#define TC_LOG_LEVEL_DUMP 0
#define TC_LOG_LEVEL_INFO 1
#define TC_LOG_LEVEL_WARN 2
#define TC_LOG_LEVEL_ERROR 3

#define TC_LOG_PROP_DEBUG_GATE "persist.rukd.log.limit"
#define TC_LOG_PROP_AUTOLOG_GATE "persist.rukd.autolog.limit"

extern volatile int tc_debug_level_gate;
extern volatile int tc_autolog_level_gate;

// The attribute makes the compiler check the arguments against the format string, also through the
// macros below.
void TC_LOG_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TC_ENGINE_hex_dump(const void* buffer, uint32_t length);

int TC_LOG_read_debug_level_gate(void);
int TC_LOG_read_autolog_level_gate(void);
// Saving returns 1 on success and 0 on failure.
int TC_LOG_save_debug_level_gate(int value);
int TC_LOG_save_autolog_level_gate(int value);

#define TC_LOG_INFO(...) TC_LOG_printf(TC_LOG_LEVEL_INFO, __VA_ARGS__)
#define TC_LOG_ERROR(...) TC_LOG_printf(TC_LOG_LEVEL_ERROR, __VA_ARGS__)
