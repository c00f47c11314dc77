#pragma once
// The engine's tuner links: shared delivery state, the simulator link that replays TS files,
// and the entry points both the listener and the file thread hand chunks to.
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "base/TansyBase.h"

// 1 while TS delivery is started (either link); chunks arriving while 0 are dropped.
extern std::atomic<int> g_bStartGetTsData;

void DataLink_Simulator_Regist(DataLink* dst);

void DataLink_SetDataCallback(DataLinkCallback callback);
// The registered data callback, null when none.
DataLinkCallback DataLink_GetDataCallback(void);

// Forwards a chunk read by the file thread to the data callback while delivery is started.
void DataLink_Device_SendData(uint8_t* chunk, uint32_t length);
// Chunk pushed by the tuner service's listener; dropped (one trace) when nobody takes it.
void DataLink_DataReceivedCallback(uint8_t* data, uint32_t length);
void DataLink_PollTimeOutCallback(int a, int b);
void TS_GetDeviceTime(int a, int b);

int DataLink_Simulator_Initialize(DataLinkCallback callback, void* option);
int DataLink_Simulator_Terminate(void);
// Exact kHz matches open "stream<N>.ts" in the stream directory; others fail after 250 ms.
int DataLink_Simulator_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t mode);
int DataLink_Simulator_GetSignalQuality(void);
int DataLink_Simulator_StartGetTsData(void);
int DataLink_Simulator_StopGetTSData(void);

// Stream index of a simulator frequency, -1 when none.
int DataLink_Simulator_StreamIndex(uint32_t kHz);
// The directory the simulator reads: TANSY_SIMULATOR_DIR, else the OS table's card path.
const char* DataLink_Simulator_Directory(void);

// The open stream file, held against open and close until Release. Null (still held) when
// no stream is open. Every Acquire is paired with one Release.
FILE* DataLink_Simulator_AcquireStream(void);
void DataLink_Simulator_ReleaseStream(void);

#define DATALINK_SIMULATOR_FAIL_DELAY_MS 250
#define DATALINK_SIMULATOR_QUALITY 100
