/*
 * Formats trace messages and passes them on along two routes. Engine traces go through the Trace
 * slot of the installed OSDriver table, and only when both the global switch and the module's
 * switch in that table are on. The host layer's trace uses neither the table nor the switches and
 * writes to the Android log by level. Because the switches live in the table, installing another
 * table replaces them too.
 */
#include "os/DebugPolicy.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "os/OSDriver.h"

namespace {

// Indexed by TansyTraceModule value, so the order must follow that enum.
const char* const kModuleNames[OSDRIVER_MODULE_COUNT] = {
    "NONE", "TEST", "BASE", "MPEG2SYSTEM", "PSISI", "EPG", "MEDIADATA",
    "SERVICE MANAGER", "DYNAMICPMT", "DYNAMICNIT", "UTIL", "EVENT HANDLER", "CAPTION",
    "EWS", "SDVIDEO", "DSMCC", "CDT", "CALLTRACE", "HEAP",
};

// Module 0 has a name but no usable switch, so a trace for QE_NONE is dropped.
bool IsTraceableModule(int module) { return module >= 1 && module < OSDRIVER_MODULE_COUNT; }

}  // namespace

const char* Module_GetModuleString(int module) {
    if (module < 0 || module >= OSDRIVER_MODULE_COUNT) return "ERROR";
    return kModuleNames[module];
}

const char* DebugPolicy_GetModuleString(int module) { return Module_GetModuleString(module); }

int DebugPolicy_IsSwitchOnModuleTrace(int module) {
    if (!IsTraceableModule(module)) return 0;
    return TansyBase_GetOSDriver()->moduleTrace[module];
}

void DebugPolicy_SwitchOnModuleTrace(int module, int on) {
    if (!IsTraceableModule(module)) return;
    TansyBase_GetOSDriver()->moduleTrace[module] = (uint8_t)on;
}

void DebugPolicy_SwitchOnTrace(int on) { TansyBase_GetOSDriver()->traceOn = (uint8_t)on; }

int DebugPolicy_Trace(int module, const char* file, int line, const char* format, ...) {
    OSDriver* os = TansyBase_GetOSDriver();
    if (!os->Trace || !format) return 0;
    if (!os->traceOn || !DebugPolicy_IsSwitchOnModuleTrace(module)) return 0;

    // Per thread: the event thread, binder threads and Java threads trace concurrently.
    thread_local char message[2086];
    // The 128 bytes beyond message leave room for the prefix; the longest, "[SERVICE MANAGER] ",
    // takes 18.
    thread_local char lineBuffer[2214];
    message[0] = '\0';
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length the whole text needs: a 3000-character message gives 3000
    // though 2084 characters are kept.
    int n = os->VsnPrintf ? os->VsnPrintf(message, sizeof(message) - 1, format, ap)
                          : vsnprintf(message, sizeof(message) - 1, format, ap);
    va_end(ap);
    if (n <= 0 || message[0] == '\0') return 0;
    snprintf(lineBuffer, sizeof(lineBuffer), "[%s] %s", Module_GetModuleString(module), message);
    os->Trace(lineBuffer);
    return n;
}

int Debug_Trace(int level, const char* format, ...) {
    if (level < 1 || !format) return 0;
    thread_local char message[2048];
    message[0] = '\0';
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
    if (n <= 0) return n < 0 ? 0 : n;
    int prio;
    switch (level) {
        case 1: prio = ANDROID_LOG_DEBUG; break;
        case 2: prio = ANDROID_LOG_INFO; break;
        case 3: prio = ANDROID_LOG_WARN; break;
        case 4: prio = ANDROID_LOG_ERROR; break;
        default: return n;
    }
    // Passing the text as an argument keeps a percent sign in it from being read as a format.
    __android_log_print(prio, TANSY_HOST_TRACE_TAG, "%s", message);
    return n;
}
