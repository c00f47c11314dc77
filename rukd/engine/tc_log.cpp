/*
 * Formats log lines, drops those below the debug gate and writes the rest to the Android log. Both
 * gates are plain globals with built-in starting values; the read and save functions move gate
 * values between callers and system properties without touching those globals. A caller must store
 * the value itself for it to take effect.
 */
#include "tc_log.h"

#include <android/log.h>
#include <cutils/properties.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Until a caller stores another value, only errors pass.
volatile int tc_debug_level_gate = 3;
volatile int tc_autolog_level_gate = 4;

namespace {

int priorityOf(int level) {
    switch (level) {
        case TC_LOG_LEVEL_DUMP: return ANDROID_LOG_VERBOSE;
        case TC_LOG_LEVEL_INFO: return ANDROID_LOG_DEBUG;
        case TC_LOG_LEVEL_WARN: return ANDROID_LOG_WARN;
        case TC_LOG_LEVEL_ERROR: return ANDROID_LOG_ERROR;
        default: return ANDROID_LOG_DEBUG;
    }
}

// Decimal gate value 0-4 from a property, or -1 when it is empty or out of range.
int readGate(const char* prop) {
    char value[PROPERTY_VALUE_MAX];
    // With an empty default, a length of 0 means unset or empty. Callers test only for a negative
    // result, so -2 and -1 lead to the same fallback.
    if (property_get(prop, value, "") <= 0) return -2;
    char* end = nullptr;
    long v = strtol(value, &end, 10);
    // The whole text must be one number: "3x" stops at the x and "7" is out of range, so both give
    // -1.
    if (end == value || *end != 0 || v < 0 || v > 4) return -1;
    return static_cast<int>(v);
}

}  // namespace

void TC_LOG_printf(int level, const char* format, ...) {
    if (level < tc_debug_level_gate) return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Longer lines are cut to 1023 characters plus the terminator.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    __android_log_write(priorityOf(level), "RUKD", buf);
}

void TC_ENGINE_hex_dump(const void* buffer, uint32_t length) {
    if (tc_debug_level_gate > 1 || !buffer || length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // Sixteen bytes at three characters each, plus the terminator: 16 * 3 + 1 = 49.
    char line[49];
    for (uint32_t off = 0; off < length; off += 16) {
        size_t pos = 0;
        line[0] = 0;
        for (uint32_t i = off; i < length && i < off + 16; ++i) {
            pos += snprintf(line + pos, sizeof line - pos, "%02x ", p[i]);
        }
        TC_LOG_printf(TC_LOG_LEVEL_DUMP, "%s", line);
    }
}

int TC_LOG_read_debug_level_gate(void) {
    int v = readGate(TC_LOG_PROP_DEBUG_GATE);
    // Without a usable property the gate is 0, which lets every level through; the autolog gate
    // falls back to 3 instead.
    if (v < 0) return 0;
    TC_LOG_INFO("Debug level gate got from property: %d", v);
    return v;
}

int TC_LOG_read_autolog_level_gate(void) {
    int v = readGate(TC_LOG_PROP_AUTOLOG_GATE);
    if (v < 0) return 3;
    TC_LOG_INFO("Autolog level gate got from property: %d", v);
    return v;
}

int TC_LOG_save_debug_level_gate(int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    if (property_set(TC_LOG_PROP_DEBUG_GATE, text) != 0) {
        TC_LOG_ERROR("ERROR: Failed to save debug level gate %d to property", value);
        return 0;
    }
    TC_LOG_INFO("Succesfully save debug level gate %s to prop %s", text, TC_LOG_PROP_DEBUG_GATE);
    return 1;
}

int TC_LOG_save_autolog_level_gate(int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    if (property_set(TC_LOG_PROP_AUTOLOG_GATE, text) != 0) {
        TC_LOG_ERROR("ERROR: Failed to save autolog level gate %d to property", value);
        return 0;
    }
    TC_LOG_INFO("Succesfully save autolog level gate %s to prop %s", text, TC_LOG_PROP_AUTOLOG_GATE);
    return 1;
}
