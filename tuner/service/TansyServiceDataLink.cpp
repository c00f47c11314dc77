// The data link: driver settings, the tuner device, driver start and stop, and the TS poll thread.
#define LOG_TAG "TansyService"
#include "TansyServiceDataLink.h"

#include <devio/devio.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "TansyService.h"
#include "kivkvtoem.h"

using android::sp;

namespace {

// Brings the tuner driver up and down and runs the thread that polls the device for TS data. After
// the device and then the poll link are initialised, the thread sleeps on pStateSem until a start
// sets __state to running. It then calls the driver's handler whenever data is signalled, and the
// callback registered with the driver passes chunks to the service's listener. A stop sends the
// thread back to sleep, and terminating the poll link ends and joins it. That must come before the
// driver goes down, because the thread calls into the driver.
std::atomic<int32_t> __state{KIV_READY};
// Non-null only while there is a thread to join.
pthread_t* g_pTsThreadHandle = nullptr;
// Wakes the thread out of the ready state. It also marks that a poll link exists: a start is
// refused while it is null.
sem_t* pStateSem = nullptr;
// Posted by the thread as it leaves; the terminating side waits for it before joining.
sem_t* pThreadSyncSem = nullptr;
std::atomic<int32_t> g_bStartGetTsDataService{0};
// The last frequency asked for, even if tuning to it failed; it is used only in the start message.
std::atomic<int32_t> gCurrentFreq{0};
// A copy of the number only: after a successful initialisation the platform layer owns the
// descriptor and closes it.
int gDeviceHandle = -1;
// Also marks the link as initialised: Device_Terminate finds null and returns at once.
std::atomic<KvtTsCallback> gRegisteredCallback{nullptr};
DriverConfig gDriverConfig;

// Also the pause after errors. A running thread looks at __state only between polls, so this
// bounds how long an idle poll delays a stop or an end.
const int kPollTimeoutMs = 300;

void TSDataReceivedCallback(uint8_t* data, uint32_t size) {
    // Looked up for each chunk, so a service registered anew is found. The call blocks until there
    // is one, and the poll thread with it. Without a listener the chunk is dropped.
    sp<android::ITansyService> service = android::TansyService::getTansyService();
    sp<android::ITansyServiceClient> listener = service->getListener();
    if (listener != nullptr) listener->sendData(1, static_cast<int32_t>(size), data, 0, 0);
}

void PollTimeOutCallback(int32_t value1, int32_t value2) {
    sp<android::ITansyService> service = android::TansyService::getTansyService();
    sp<android::ITansyServiceClient> listener = service->getListener();
    if (listener != nullptr) listener->notifyPollTimeOut(value1, value2);
}

void sleepMs(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into ts, so an
    // interrupted sleep goes on where it stopped and does not start over.
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int waitSem(sem_t* s) {
    int r;
    do {
        r = sem_wait(s);
    } while (r != 0 && errno == EINTR);
    return r;
}

// 1 when the device signals data, 0 on a time-out. A broken descriptor is treated as a
// time-out after the poll period, so the thread never spins on it.
int pollTsData() {
    int fd = get_bus_handle();
    if (fd < 0) {
        ALOGD("pollTsData fail to get Driver Handle\n");
        sleepMs(kPollTimeoutMs);
        return 0;
    }
    pollfd p = {fd, POLLIN, 0};
    int r = devio_poll(&p, 1, kPollTimeoutMs);
    if (r > 0 && (p.revents & POLLIN)) return 1;
    // An error or hang-up flag without POLLIN makes poll return at once, as a failed poll does, so
    // the period is slept here. A plain time-out has already waited, and after a signal the caller
    // may look at the state straight away.
    if (r > 0 || (r < 0 && errno != EINTR)) sleepMs(kPollTimeoutMs);
    return 0;
}

void* TansyService_TsThread(void*) {
    int c = 0;
    ALOGD("@@ Into~ Working TsThread");
    for (;;) {
        if (__state.load() == KIV_READY) {
            ALOGD("@@ Waiting...");
            if (waitSem(pStateSem) != 0) {
                ALOGD("TsThread fail to get the semaphore (pStateSem)\n");
                // Posted on this exit too, or the terminating side would wait for ever.
                sem_post(pThreadSyncSem);
                return nullptr;
            }
        }
        // Read again after the wait, because a wake-up may be left over from an earlier start. The
        // state is then still ready, neither branch runs, and the loop goes back to waiting.
        int32_t s = __state.load();
        if (s == KIV_RUNNING) {
            if (pollTsData()) {
                // The device signals data the driver cannot read (bus error): wait a poll
                // period instead of asking again at once.
                if (KVT()->spi_dma_isr_handler() != KVT_SUCCESS) sleepMs(kPollTimeoutMs);
            } else if (++c > 20) {
                // Twenty time-outs pass quietly and the next one is reported: in a row, that is 21
                // x 300 ms, about 6.3 s without data.
                TansyService_DataLink_PollTimeOutCallback(300, 20);
                c = 0;
            }
        } else if (s == KIV_DESTROY) {
            ALOGD("@@ Destory Working ");
            ALOGD("@@ Outro~ Working TsThread");
            sem_post(pThreadSyncSem);
            return nullptr;
        }
    }
}

int TansyService_InitializeTsDataThread() {
    // Set before the thread exists, so that it does not find the destroy state of an earlier
    // termination and leave at once.
    __state = KIV_READY;
    g_pTsThreadHandle = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
    if (g_pTsThreadHandle && pthread_create(g_pTsThreadHandle, nullptr, TansyService_TsThread, nullptr) == 0) {
        ALOGD("InitializeTsDataThread Success\n");
        return 1;
    }
    ALOGD("TsData Thread Create Error\n");
    free(g_pTsThreadHandle);
    g_pTsThreadHandle = nullptr;
    return 0;
}

int TansyService_TerminateTsDataThread() {
    ALOGD("TerminateTsDataThread enter...\n");
    if (!pStateSem || !pThreadSyncSem) {
        ALOGD("TerminateTsDataThread fail to get the semaphore\n");
        return 0;
    }
    int32_t s = __state.load();
    if (s == KIV_READY || s == KIV_RUNNING) {
        // The state must change before the post: a thread woken first could still read ready and
        // go back to sleep. A running thread does not wait on the semaphore and sees the change
        // after its current pass.
        __state = KIV_DESTROY;
        sem_post(pStateSem);
    }
    // Without a thread nobody would post pThreadSyncSem, and the wait below would never end.
    if (!g_pTsThreadHandle) return 0;
    if (waitSem(pThreadSyncSem) != 0) {
        ALOGD("TerminateTsDataThread fail to get the semaphore\n");
        return 0;
    }
    // The post comes shortly before the thread returns. Only the join proves that it no longer
    // touches the semaphores, which the caller destroys next.
    pthread_join(*g_pTsThreadHandle, nullptr);
    free(g_pTsThreadHandle);
    g_pTsThreadHandle = nullptr;
    ALOGD("TerminateTsDataThread Success\n");
    return 1;
}

sem_t* newSem(const char* allocFail, const char* initFail) {
    sem_t* s = static_cast<sem_t*>(malloc(sizeof(sem_t)));
    if (!s) {
        ALOGD("%s", allocFail);
        return nullptr;
    }
    // Both semaphores start at 0, so a wait blocks until the other side has posted.
    if (sem_init(s, 0, 0) != 0) {
        free(s);
        ALOGD("%s", initFail);
        return nullptr;
    }
    return s;
}

}  // namespace

const char* TansyService_DevicePath(void) {
    const char* p = getenv("TANSY_TUNER_DEVICE");
    // A variable that is set but empty counts as not set.
    return p && *p ? p : "/dev/isdbt";
}

void DriverInitializeSetting(DriverConfig* c) {
    // Fields not assigned below stay zero. The descriptor is among them, so it has to be filled in
    // after this call.
    memset(c, 0, sizeof *c);
    c->bustype = KIV_BUS_SPI;
    c->transporttype = KIV_TRANSPORT_SPI;
    c->chip.opmode = KIV_OPMODE_SINGLE;
    c->chip.rfoption = 1;
    c->chip.xtal = 27.0;
    c->dmablocksize = 16;
    c->sqperiod = 1000;
    c->tscb = TansyService_DataLink_DataReceivedCallback;
    c->sqcb = nullptr;
}

int DriverHandleSetting(int* handle) {
    // Non-blocking, because waiting for data is left to the poll in the thread; close-on-exec, so
    // that a child program does not keep the tuner open.
    int fd = devio_open(TansyService_DevicePath(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        ALOGD("/dev/isdbt open fail Error: %d (%s)\n", e, strerror(e));
        // The caller's handle stays as it was, so the -1 set there marks the failure.
        return fd;
    }
    if (handle) *handle = fd;
    return fd;
}

void TansyService_DataLink_DataReceivedCallback(uint8_t* data, uint32_t size) { TSDataReceivedCallback(data, size); }

void TansyService_DataLink_PollTimeOutCallback(int32_t value1, int32_t value2) { PollTimeOutCallback(value1, value2); }

// Returns 1 when the chip is up and 0 otherwise. A failure after kvt_common_init leaves the driver
// initialised, and Device_Terminate has to undo it before another attempt, as the service's
// teardown does.
int32_t TansyService_DataLink_Device_Initialize(void) {
    // Set before anything can fail, so that Device_Terminate does not take a half-finished
    // initialisation for one already undone.
    gRegisteredCallback = TansyService_DataLink_DataReceivedCallback;
    ALOGD("DataLink_Device_Initialize enter...");
    DriverInitializeSetting(&gDriverConfig);
    int handle = -1;
    int ret = DriverHandleSetting(&handle);
    ALOGD("vezaziru DriverHandleSetting return is ret = %d\n", ret);
    if (handle == -1) {
        ALOGD("fail to init, DriverHandler is INVALID_HANDLE !!!\n");
        return 0;
    }
    gDeviceHandle = handle;
    gDriverConfig.handle = handle;
    gDriverConfig.tscb = gRegisteredCallback.load();
    if (kvt_common_init(&gDriverConfig, &__oem, gRegisteredCallback.load()) != KVT_SUCCESS) {
        ALOGD("fail to init, kvt_common_init != KVT_SUCCESS !!!\n");
        // The driver did not take this descriptor: it is ours to close. A driver still up from an
        // earlier initialisation keeps its own, which terminate must be able to release.
        if (oem_bus_handle() != handle) devio_close(handle);
        // This is -1 when no driver holds a descriptor; Device_Terminate then stops before it
        // calls into the driver.
        gDeviceHandle = oem_bus_handle();
        return 0;
    }
    if (KVT()->set_tv_mode(KVT_TV_ISDBT) != KVT_SUCCESS) {
        ALOGD("fail to init, KVT()->set_tv_mode != KVT_SUCCESS !!!\n");
        return 0;
    }
    uint32_t id = 0;
    // The id itself is not used: reading it shows that the chip answers before it is brought up.
    if (KVT()->get_chipId(&id) != KVT_SUCCESS) {
        ALOGD("fail to init, KVT()->probe != KVT_SUCCESS !!!\n");
        return 0;
    }
    if (KVT()->up() != KVT_SUCCESS) {
        ALOGD("fail to init, KVT()->init != KVT_SUCCESS !!!\n");
        return 0;
    }
    ALOGD("DataLink_Device_Initialize success !!!\n");
    return 1;
}

int32_t TansyService_DataLink_Device_Terminate(void) {
    if (!gRegisteredCallback.load()) {
        ALOGD("DataLink_Device_Already_Terminate !!!\n");
        return 1;
    }
    ALOGD("DataLink_Device_Terminate !!!\n");
    gRegisteredCallback = nullptr;
    if (gDeviceHandle == -1) {
        ALOGD("fail to term, DriverHandler is INVALID_HANDLE !!!\n");
        return 0;
    }
    // Comes before kvt_common_deinit, while the descriptor is still open.
    if (KVT()->down() != KVT_SUCCESS) {
        ALOGD("fail to terminate, KVT()->deinit != KVT_SUCCESS !!!\n");
        return 0;
    }
    int r = kvt_common_deinit();
    // The platform layer closed the descriptor: its number must not be kept.
    gDeviceHandle = -1;
    if (r != KVT_SUCCESS) {
        ALOGD("fail to terminate, kvt_common_deinit != KVT_SUCCESS !!!\n");
        return 0;
    }
    ALOGD("DataLink_Device_Terminate success\n");
    return 1;
}

// A mode other than 0 tunes with a record, and mode 0 goes through scan_channel. The bandwidth
// appears only in the messages.
int32_t TansyService_DataLink_Device_SetFrequency(int32_t frequencyHz, int32_t bandwidth, int32_t mode) {
    gCurrentFreq = frequencyHz;
    int r;
    if (mode != 0) {
        KivTuneRecord rec = {frequencyHz, 0};
        r = KVT()->tune(&rec);
    } else {
        // scan_channel takes a pointer, so it gets a copy and the messages below still show the
        // frequency that was asked for.
        int32_t f = frequencyHz;
        r = KVT()->scan_channel(&f);
    }
    if (r == KVT_SUCCESS) {
        ALOGD("DataLink_Device_SetFrequency Success (%d / %d / %d)!!!\n", frequencyHz, bandwidth, mode);
        return 1;
    }
    ALOGD("DataLink_Device_SetFrequency Fail (%d / %d / %d)!!!\n", frequencyHz, bandwidth, mode);
    return 0;
}

static int32_t signalQuality(int method) {
    IsdbtSignalInfo info;
    memset(&info, 0, sizeof info);
    // A failed reading returns 0, the same as an indicator of 0.
    if (KVT()->get_sq(&info, method) != KVT_SUCCESS) return 0;
    ALOGD("isdbt sq status, sqindicator (%d)\n", info.master.sqindicator);
    return info.master.sqindicator;
}

int32_t TansyService_DataLink_Device_GetSignalQuality(void) { return signalQuality(nNORMAL); }

int32_t TansyService_DataLink_Device_GetSignalQuality_ISR(void) { return signalQuality(nPOST_ISR); }

int32_t TansyService_DataLink_Device_GetDetailSignalQuality(void* record, int32_t len) {
    if (len != ISDBT_SIGNAL_INFO_SIZE || !record) return 1;
    IsdbtSignalInfo info;
    memset(&info, 0, sizeof info);
    int r = KVT()->get_sq(&info, nNORMAL);
    // On failure the driver's own code is returned and the caller's record is left untouched; 0
    // means that the record was filled.
    if (r != KVT_SUCCESS) return r;
    ALOGD("lock = [%d] \n", info.master.lock);
    ALOGD("dsnr= [%.4f] \n", info.master.dsnr);
    ALOGD("dberinst = [%.4f] \n", info.master.dberinst);
    ALOGD("dperinst = [%.4f] \n", info.master.dperinst);
    ALOGD("dagc = [%d] \n", info.master.dagc);
    ALOGD("rssi = [%.4f] \n", info.master.rssi);
    memcpy(record, &info, sizeof info);
    return 0;
}

int32_t TansyService_DataLink_Device_StartGetTsData(void) {
    g_bStartGetTsDataService = 1;
    if (!pStateSem) {
        // No poll thread (the initialisation failed): nothing would read the stream.
        ALOGD("DataLink_Device_StartGetTsData fail, no poll thread !!!\n");
        return 0;
    }
    if (KVT()->start_av() != KVT_SUCCESS) {
        ALOGD("fail to start, KVT()->start != KVT_SUCCESS !!!\n");
        return 0;
    }
    // The stream is started first, then the state is set, then the thread is woken. With the last
    // two swapped, the thread could wake, still read ready and sleep through the stream.
    __state = KIV_RUNNING;
    sem_post(pStateSem);
    ALOGD("DataLink_Device_StartGetTsData Success (%d)", gCurrentFreq.load());
    return 1;
}

int32_t TansyService_DataLink_Device_StopGetTSData(void) {
    g_bStartGetTsDataService = 0;
    ALOGD("DataLink_Device_StopGetTSData!!!\n");
    int32_t expected = KIV_RUNNING;
    // Only running may become ready. A plain store could overwrite the destroy state before the
    // thread has seen it, and the terminating side would then wait for a thread that never leaves.
    // With no stream running there is nothing to stop, which counts as success.
    if (!__state.compare_exchange_strong(expected, KIV_READY)) return 1;
    ALOGD("__state transition from KIV_RUNNING to KIV_READY\n");
    // The state has already left running, so the thread begins no new poll, though a pass under
    // way still finishes.
    if (KVT()->stop_av() != KVT_SUCCESS) {
        ALOGD("fail to stop, KVT()->stop != KVT_SUCCESS !!!\n");
        return 0;
    }
    return 1;
}

int32_t TansyService_DataLink_TS_POLL_Initialize(void) {
    if (pThreadSyncSem || pStateSem) {
        // A poll link is already running: a second one would share its semaphores.
        return g_pTsThreadHandle ? 1 : 0;
    }
    pThreadSyncSem = newSem("DataLink_Device_Initialize fail to alloc the memory (pThreadSyncSem)!!!\n",
                            "DataLink_Device_Initialize fail to create the semaphore (pThreadSyncSem)!!!\n");
    if (!pThreadSyncSem) return 0;
    pStateSem = newSem("DataLink_Device_Initialize fail to alloc the memory (pStateSem)!!!\n",
                       "DataLink_Device_Initialize fail to create the semaphore (pStateSem)!!!\n");
    if (!pStateSem) {
        // The first semaphore is released again, because its presence alone would make later calls
        // take the link as existing.
        sem_destroy(pThreadSyncSem);
        free(pThreadSyncSem);
        pThreadSyncSem = nullptr;
        return 0;
    }
    ALOGD("DataLink_Device_Initialize sem init success");
    __state = KIV_READY;
    // If the thread cannot be created, the semaphores stay. Further calls then return 0 until
    // TS_POLL_terminate has removed them.
    return TansyService_InitializeTsDataThread();
}

int32_t TansyService_DataLink_TS_POLL_terminate(void) {
    // The thread must be gone before its semaphores are freed. The result is not checked, because
    // it is also 0 when no thread was ever created, and the semaphores still have to go.
    TansyService_TerminateTsDataThread();
    if (!pThreadSyncSem || !pStateSem) {
        ALOGD("DataLink_Device_Terminate fail to delete the semaphore (pThreadSyncSem)!!!\n");
        return 0;
    }
    sem_post(pThreadSyncSem);
    if (sem_destroy(pThreadSyncSem) != 0) {
        ALOGD("DataLink_Device_Terminate fail to delete the semaphore (pThreadSyncSem)!!!\n");
        return 0;
    }
    free(pThreadSyncSem);
    pThreadSyncSem = nullptr;
    sem_post(pStateSem);
    if (sem_destroy(pStateSem) != 0) {
        ALOGD("DataLink_Device_Terminate fail to delete the semaphore (pStateSem)!!!\n");
        return 0;
    }
    free(pStateSem);
    pStateSem = nullptr;
    return 1;
}

// The service's teardown goes by these numbers: 2 means a stream to stop first, 1 a thread and a
// driver to end, and 0 only the driver, since the thread has been told to leave.
int32_t TansyService_GetState(void) {
    switch (__state.load()) {
    case KIV_DESTROY: return 0;
    case KIV_READY: return 1;
    case KIV_RUNNING: return 2;
    default: return -1;
    }
}
