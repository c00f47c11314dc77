#pragma once
// Engine trace filtered per module, and the host layer's own leveled trace.
#include <stdint.h>

enum TansyTraceModule {
    QE_NONE = 0,
    QE_TEST = 1,
    QE_BASE = 2,
    QE_MPEG2SYSTEM = 3,
    QE_PSISI = 4,
    QE_EPG = 5,
    QE_MEDIADATA = 6,
    QE_SERVICEMANAGER = 7,
    QE_DYNAMICPMT = 8,
    QE_DYNAMICNIT = 9,
    QE_UTIL = 10,
    QE_EVENTHANDLER = 11,
    QE_CAPTION = 12,
    QE_EWS = 13,
    QE_SDVIDEO = 14,
    QE_DSMCC = 15,
    QE_CDT = 16,
    QE_CALLTRACE = 17,
    QE_HEAP = 18,
};

// Writes "[MODULE] message" through the table's Trace slot when the global switch and the
// module's switch are on. Returns the formatted count, 0 when nothing was written.
int DebugPolicy_Trace(int module, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int DebugPolicy_IsSwitchOnModuleTrace(int module);
void DebugPolicy_SwitchOnModuleTrace(int module, int on);
void DebugPolicy_SwitchOnTrace(int on);
const char* DebugPolicy_GetModuleString(int module);
const char* Module_GetModuleString(int module);

// Host-layer trace, tag "Skelvue: TansyPG": level 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR; 0 and
// above 4 are formatted but not written.
int Debug_Trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define TANSY_TRACE_TAG "Skelvue: Tansy_Debug"
#define TANSY_HOST_TRACE_TAG "Skelvue: TansyPG"
