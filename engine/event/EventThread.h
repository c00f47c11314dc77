#pragma once
// The engine thread, the file-mode feeder thread and the band-scan watchdog.
#include <stdint.h>

#include <atomic>

// 0 not running, 1 running, 2 exited.
extern std::atomic<int> g_bEventThreadRunning;
// 1 while the file thread may run; 0 asks it to stop.
extern std::atomic<int> g_bTsThreadRunning;

#define TS_FILE_CHUNK_SIZE 5640  // 30 transport packets
#define EVENT_THREAD_PERIOD_MS 100
#define TS_FILE_THREAD_PERIOD_MS 100

int InitializeEventThread(void);
int TerminateEventThread(void);
int InitializeTsFileDataThread(void);
int TerminateTsFileDataThread(void);

// Expiry action of the scan watchdog: gives up the frequency being scanned.
void ForceNextFrequency(void);

// One-shot watchdog on a thread of its own (where queueing and allocating are safe). Arming
// again restarts the period; Cancel disarms. Terminate stops the thread.
#define SCAN_WATCHDOG_SECONDS 15
void ScanWatchdog_Arm(uint32_t seconds);
void ScanWatchdog_ArmMs(uint32_t milliseconds);
void ScanWatchdog_Cancel(void);
int ScanWatchdog_IsArmed(void);
void ScanWatchdog_Terminate(void);
