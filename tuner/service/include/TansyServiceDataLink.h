#pragma once
// The data link between the service object and the tuner chip driver: driver settings, the
// tuner device, the TS poll thread and the callbacks that forward chunks to the listener.
#include <stdint.h>

#include "kvt/kivkvt.h"

enum {
    KIV_READY = 0,
    KIV_RUNNING = 1,
    KIV_DESTROY = 2,
};

// Results: 1 success, 0 failure, unless said otherwise.
int32_t TansyService_DataLink_Device_Initialize(void);
int32_t TansyService_DataLink_Device_Terminate(void);
int32_t TansyService_DataLink_Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode);
int32_t TansyService_DataLink_Device_GetSignalQuality(void);
int32_t TansyService_DataLink_Device_GetSignalQuality_ISR(void);
// 0 and the record; 1 when len is not 512; else the driver's error code.
int32_t TansyService_DataLink_Device_GetDetailSignalQuality(void* record, int32_t len);
int32_t TansyService_DataLink_Device_StartGetTsData(void);
int32_t TansyService_DataLink_Device_StopGetTSData(void);
int32_t TansyService_DataLink_TS_POLL_Initialize(void);
int32_t TansyService_DataLink_TS_POLL_terminate(void);
// 0 thread ended, 1 ready, 2 streaming, -1 other.
int32_t TansyService_GetState(void);

void TansyService_DataLink_DataReceivedCallback(uint8_t* data, uint32_t size);
void TansyService_DataLink_PollTimeOutCallback(int32_t value1, int32_t value2);

void DriverInitializeSetting(DriverConfig* config);
// Opens the tuner device (TANSY_TUNER_DEVICE, default "/dev/isdbt"); the descriptor or -1.
int DriverHandleSetting(int* handle);
// The tuner device path in use.
const char* TansyService_DevicePath(void);
