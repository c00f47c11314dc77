/*
 * Replays a recorded transport stream from a file and holds the callback and delivery flag that
 * the device link shares. Initialize stores the callback, SetFrequency maps a frequency to a file
 * and opens it, and StartGetTsData raises the flag. The file thread borrows the handle between
 * Acquire and Release, and its chunks reach the callback only while the flag is 1. One lock keeps
 * a retune or stop from closing the handle in mid-read.
 */
#include "datalink/DataLink.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "os/DebugPolicy.h"

std::atomic<int> g_bStartGetTsData{0};

namespace {

// Delivery loads this once into a local, so the null test and the call use the same pointer even
// if another thread swaps it.
std::atomic<DataLinkCallback> g_dataCallback{nullptr};
// Guards g_pTsFileHandle across every read (file thread), open and close (event thread).
pthread_mutex_t g_tsFileLock = PTHREAD_MUTEX_INITIALIZER;
FILE* g_pTsFileHandle = nullptr;

const DataLink g_DataLinkSimulator = {
    DataLink_Simulator_Initialize,      DataLink_Simulator_Terminate,     DataLink_Simulator_SetFrequency,
    DataLink_Simulator_GetSignalQuality, DataLink_Simulator_StartGetTsData, DataLink_Simulator_StopGetTSData,
};

// The caller holds g_tsFileLock. Nulling the handle makes a repeated close do nothing.
void CloseStreamLocked() {
    if (g_pTsFileHandle) {
        TansyBase_GetOSDriver()->FileClose(g_pTsFileHandle);
        g_pTsFileHandle = nullptr;
    }
}

}  // namespace

void DataLink_SetDataCallback(DataLinkCallback callback) { g_dataCallback = callback; }

DataLinkCallback DataLink_GetDataCallback(void) { return g_dataCallback.load(); }

void DataLink_Simulator_Regist(DataLink* dst) {
    if (dst) *dst = g_DataLinkSimulator;
}

void DataLink_Device_SendData(uint8_t* chunk, uint32_t length) {
    DataLinkCallback cb = g_dataCallback.load();
    if (cb && g_bStartGetTsData.load() == 1) cb(chunk, length, 0);
}

void DataLink_DataReceivedCallback(uint8_t* data, uint32_t length) {
    DataLinkCallback cb = g_dataCallback.load();
    if (cb && g_bStartGetTsData.load() == 1) {
        cb(data, length, 0);
        return;
    }
    Debug_Trace(1, "DataLink_DataReceivedCallback / drop %u bytes (callback %s, delivery %d)\n", (unsigned)length,
                cb ? "set" : "none", g_bStartGetTsData.load());
}

void DataLink_PollTimeOutCallback(int a, int b) {}

void TS_GetDeviceTime(int a, int b) {}

int DataLink_Simulator_Initialize(DataLinkCallback callback, void* option) {
    g_dataCallback = callback;
    Debug_Trace(1, "DataLink_Simulator_Initialize !!!\n");
    return 1;
}

int DataLink_Simulator_Terminate(void) {
    Debug_Trace(1, "DataLink_Simulator_Terminate !!!\n");
    g_dataCallback = nullptr;
    return 1;
}

// The grid is 473143 + 6000 * n for n from 0 to 8: 485143 gives 12000 / 6000 = 2, while 527143
// gives 9 and is refused. 803143 would be step 55, so it is matched first.
int DataLink_Simulator_StreamIndex(uint32_t kHz) {
    if (kHz == 803143) return 9;
    if (kHz < 473143 || (kHz - 473143) % 6000 != 0) return -1;
    uint32_t n = (kHz - 473143) / 6000;
    return n <= 8 ? (int)n : -1;
}

const char* DataLink_Simulator_Directory(void) {
    // The result points into this per-thread buffer and is overwritten by the next call on the
    // same thread.
    thread_local char dir[4096];
    const char* env = getenv("TANSY_SIMULATOR_DIR");
    const char* base = (env && *env) ? env : TansyBase_GetOSDriver()->GetBaseSDPath();
    if (!base) base = OSDRIVER_DEFAULT_SD_PATH;
    size_t len = strlen(base);
    // Two bytes are kept for the added slash and the terminator, so a base over 4094 characters
    // falls back to the default.
    if (len + 2 > sizeof(dir)) return OSDRIVER_DEFAULT_SD_PATH;
    memcpy(dir, base, len);
    if (len == 0 || dir[len - 1] != '/') dir[len++] = '/';
    dir[len] = '\0';
    return dir;
}

int DataLink_Simulator_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t mode) {
    OSDriver* os = TansyBase_GetOSDriver();
    int index = DataLink_Simulator_StreamIndex(kHz);
    FILE* f = nullptr;
    pthread_mutex_lock(&g_tsFileLock);
    // The old stream closes before the lookup, so a failed tune leaves no stream open.
    CloseStreamLocked();
    if (index >= 0) {
        char path[4200];
        snprintf(path, sizeof(path), "%sstream%d.ts", DataLink_Simulator_Directory(), index);
        f = (FILE*)os->FileOpen(path, 0);
        g_pTsFileHandle = f;
    }
    pthread_mutex_unlock(&g_tsFileLock);
    if (!f) {
        Debug_Trace(1, "DataLink_Simulator_SetFrequency / Fail (%d / %d)!!!\n", (int)kHz, (int)bandwidth);
        // Sleeping after the unlock keeps the file thread from waiting out the delay.
        os->Sleep(DATALINK_SIMULATOR_FAIL_DELAY_MS);
        return 0;
    }
    Debug_Trace(1, "DataLink_Simulator_SetFrequency Success (%d / %d)!!!\n", (int)kHz, (int)bandwidth);
    return 1;
}

int DataLink_Simulator_GetSignalQuality(void) { return DATALINK_SIMULATOR_QUALITY; }

int DataLink_Simulator_StartGetTsData(void) {
    g_bStartGetTsData = 1;
    Debug_Trace(1, "DataLink_Simulator_StartGetTsData!!!\n");
    return 1;
}

int DataLink_Simulator_StopGetTSData(void) {
    // Lowering the flag first drops chunks while this waits for a read to finish.
    g_bStartGetTsData = 0;
    pthread_mutex_lock(&g_tsFileLock);
    CloseStreamLocked();
    pthread_mutex_unlock(&g_tsFileLock);
    Debug_Trace(1, "DataLink_Simulator_StopGetTSData!!!\n");
    return 1;
}

FILE* DataLink_Simulator_AcquireStream(void) {
    pthread_mutex_lock(&g_tsFileLock);
    return g_pTsFileHandle;
}

void DataLink_Simulator_ReleaseStream(void) { pthread_mutex_unlock(&g_tsFileLock); }
