#pragma once
// The engine's calls to the tuner service. Each wrapper obtains the service, makes one call and
// returns its int result unchanged. The device link reaches them through a table, so that a
// test can put a recording service in its place.
#include <stdint.h>

typedef struct TunerServiceCalls {
    int (*Device_Initialize)(void* a, void* b);
    int (*Device_Terminate)(void);
    int (*Device_SetFrequency)(int hz, int bandwidth, int mode);
    int (*Device_GetSignalQuality)(void);
    int (*Device_GetSignalQuality_ISR)(void);
    int (*Device_GetDetailSignalQuality)(void* buffer, int size);
    int (*Device_StartGetTsData)(void);
    int (*Device_StopGetTSData)(void);
    int (*openTSI)(void);
    int (*closeTSI)(void);
    int (*startGetTsData)(char* buffer, int length);
    int (*getFrameBuffer)(char* buffer, int size);
} TunerServiceCalls;

// The calls over binder to "com.zor.TansyService".
const TunerServiceCalls* TunerClient_BinderCalls(void);
// Creates this process's listener and registers it with the tuner service (1), or clears it.
// For hosts without a Java layer; the JNI init keeps a listener of its own.
int TunerClient_RegisterListener(void);
void TunerClient_UnregisterListener(void);
// The table in use: the binder calls until another is installed; null restores them.
const TunerServiceCalls* TunerClient_Get(void);
void TunerClient_Install(const TunerServiceCalls* calls);

// The binder wrappers themselves.
int Device_Initialize(void* a, void* b);
int Device_Terminate(void);
int Device_SetFrequency(int hz, int bandwidth, int mode);
int Device_GetSignalQuality(void);
int Device_GetSignalQuality_ISR(void);
int Device_GetDetailSignalQuality(void* buffer, int size);
int Device_StartGetTsData(void);
int Device_StopGetTSData(void);
int openTSI(void);
int closeTSI(void);
int startGetTsData(char* buffer, int length);
int getFrameBuffer(char* buffer, int size);

// Size of the detailed signal record the service fills.
#define TUNER_DETAIL_SIGNAL_SIZE 512
