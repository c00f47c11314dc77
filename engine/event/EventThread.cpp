/*
 * Runs three background threads. The event thread runs a pass of queued events, sleeps and
 * repeats; the file thread reads chunks from a looping stream and hands them to the data link; the
 * watchdog thread waits for a deadline and then asks for the next frequency. The first two poll
 * atomic flags, while the watchdog's state sits under a mutex with a condition variable.
 * Terminating waits for the thread to end, except when the watchdog is terminated from its own
 * expiry action.
 */
#include "event/EventThread.h"

#include <pthread.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/TansyModules.h"
#include "datalink/DataLink.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"

std::atomic<int> g_bEventThreadRunning{0};
std::atomic<int> g_bTsThreadRunning{1};

namespace {

pthread_t* g_eventThread = nullptr;
// Whether g_eventThread names a thread that runs: after a failed create the flag stays 1
// (a second start is refused) but there is nobody to answer the stop handshake.
bool g_eventThreadStarted = false;
pthread_t* g_tsFileThread = nullptr;

OSDriver* Os() { return TansyBase_GetOSDriver(); }

// A native thread that was attached to the Java VM must detach before it exits, so both
// flag-driven loops call this on their way out.
void DetachFromJavaVm() {
    TansyModules* m = TansyBase_GetModules();
    if (m->DetachCurrentThread) m->DetachCurrentThread();
}

void* TansyEventThread(void*) {
    Debug_Trace(1, "@@ Into~ Working EventThread");
    // At most 20 events per pass and a 100 ms sleep between passes bound this to about 200 events
    // a second.
    while (g_bEventThreadRunning.load() == 1) {
        Tansy_RunEvent();
        Os()->Sleep(EVENT_THREAD_PERIOD_MS);
    }
    DetachFromJavaVm();
    g_bEventThreadRunning = 2;
    Debug_Trace(1, "@@ Outro~ Working EventThread");
    return nullptr;
}

// Reads one chunk from the open stream, starting again at the top when the file runs out.
uint32_t ReadChunk(uint8_t* buffer, bool* open) {
    FILE* f = DataLink_Simulator_AcquireStream();
    uint32_t n = 0;
    *open = f != nullptr;
    if (f) {
        OSDriver* os = Os();
        n = os->FileRead(f, buffer, TS_FILE_CHUNK_SIZE);
        // A short tail is dropped, not sent: a 12000-byte file yields two chunks of 5640, then the
        // 720 bytes left give way to a fresh read from the top. A file smaller than a chunk is
        // sent at its own length each time.
        if (n < TS_FILE_CHUNK_SIZE) {
            Debug_Trace(1, "File Read Repeat~~\n");
            os->FileSeek(f, 0, 0);
            n = os->FileRead(f, buffer, TS_FILE_CHUNK_SIZE);
        }
    }
    DataLink_Simulator_ReleaseStream();
    return n;
}

// Sleeps in short steps so that a stop request is seen quickly.
void IdleWhileRunning(uint32_t ms) {
    while (ms > 0 && g_bTsThreadRunning.load() != 0) {
        uint32_t step = ms < TS_FILE_THREAD_PERIOD_MS ? ms : TS_FILE_THREAD_PERIOD_MS;
        Os()->Sleep(step);
        ms -= step;
    }
}

void* TsFileThread(void*) {
    uint8_t buffer[TS_FILE_CHUNK_SIZE];
    Debug_Trace(1, "@@ Into~ Working TsFileThread");
    while (g_bTsThreadRunning.load() != 0) {
        bool open = false;
        uint32_t n = ReadChunk(buffer, &open);
        if (!open) {
            IdleWhileRunning(1000);
            continue;
        }
        if (n > 0) DataLink_Device_SendData(buffer, n);
        Os()->Sleep(TS_FILE_THREAD_PERIOD_MS);
    }
    DetachFromJavaVm();
    Debug_Trace(1, "@@ Outro~ Working TsFileThread");
    return nullptr;
}

}  // namespace

int InitializeEventThread(void) {
    if (g_bEventThreadRunning.load() != 0) {
        Debug_Trace(4, "Event Thread is not terminated yet Error\n");
        return 0;
    }
    if (!g_eventThread) g_eventThread = (pthread_t*)Os()->Malloc(sizeof(pthread_t));
    if (!g_eventThread) {
        Debug_Trace(4, "Event Thread Create Error\n");
        return 0;
    }
    // Must be set before the thread starts, since its loop ends at once on any other value.
    g_bEventThreadRunning = 1;
    if (pthread_create(g_eventThread, nullptr, TansyEventThread, nullptr) != 0) {
        g_eventThreadStarted = false;
        Debug_Trace(4, "Event Thread Create Error\n");
        return 0;
    }
    g_eventThreadStarted = true;
    Debug_Trace(1, "InitializeEventThread Success\n");
    return 1;
}

// Must not be called from the event thread, which would wait for its own exit. The flag goes from
// 1 to 0 here, to 2 in the thread, and back to 0 here so that a new start is accepted.
int TerminateEventThread(void) {
    if (g_bEventThreadRunning.load() != 1) {
        Debug_Trace(1, "EventThread is not working! Return!!!!\n");
        return 1;
    }
    g_bEventThreadRunning = 0;
    if (g_eventThreadStarted) {
        while (g_bEventThreadRunning.load() != 2) Os()->Sleep(10);
        // The flag handshake says the loop is left; the join makes sure the thread is gone too.
        pthread_join(*g_eventThread, nullptr);
        g_eventThreadStarted = false;
    }
    g_bEventThreadRunning = 0;
    Os()->Free(g_eventThread);
    g_eventThread = nullptr;
    Debug_Trace(1, "TerminateEventThread Success\n");
    return 1;
}

int InitializeTsFileDataThread(void) {
    if (g_tsFileThread) {
        Debug_Trace(4, "TsData Thread Create Error\n");
        return 0;
    }
    g_tsFileThread = (pthread_t*)Os()->Malloc(sizeof(pthread_t));
    if (!g_tsFileThread) {
        Debug_Trace(4, "TsData Thread Create Error\n");
        return 0;
    }
    g_bTsThreadRunning = 1;
    if (pthread_create(g_tsFileThread, nullptr, TsFileThread, nullptr) != 0) {
        // Clearing the handle lets a later start try again, as a non-null handle counts as
        // running.
        Os()->Free(g_tsFileThread);
        g_tsFileThread = nullptr;
        Debug_Trace(4, "TsData Thread Create Error\n");
        return 0;
    }
    Debug_Trace(1, "InitializeTsDataThread Success\n");
    return 1;
}

int TerminateTsFileDataThread(void) {
    g_bTsThreadRunning = 0;
    if (g_tsFileThread) {
        Os()->Sleep(TS_FILE_THREAD_PERIOD_MS);
        pthread_join(*g_tsFileThread, nullptr);
        Os()->Free(g_tsFileThread);
        g_tsFileThread = nullptr;
    }
    Debug_Trace(1, "TerminateTsDataThread Success\n");
    return 1;
}

void ForceNextFrequency(void) {
    Debug_Trace(1, "ForceNextFrequency");
    TansyModules* m = TansyBase_GetModules();
    if (m->ForceNextFrequency) m->ForceNextFrequency();
}

namespace {

// The mutex guards the other fields; the deadline has a meaning only while armed is set.
struct Watchdog {
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
    bool running = false;
    bool stop = false;
    bool armed = false;
    std::chrono::steady_clock::time_point deadline;
};

Watchdog& TheWatchdog() {
    static Watchdog* w = new Watchdog;  // never destroyed: may be armed until process exit
    return *w;
}

void WatchdogLoop() {
    Watchdog& w = TheWatchdog();
    std::unique_lock<std::mutex> guard(w.lock);
    while (!w.stop) {
        if (!w.armed) {
            w.changed.wait(guard);
            continue;
        }
        // Arming again can move the deadline just as the wait times out, so the clock is checked
        // once more. Armed at 0 s for 15 s and again at 10 s, it expires at 25 s.
        if (w.changed.wait_until(guard, w.deadline) == std::cv_status::timeout && w.armed && !w.stop &&
            std::chrono::steady_clock::now() >= w.deadline) {
            w.armed = false;
            // The action runs unlocked, so it may arm or cancel the watchdog without blocking on
            // the mutex.
            guard.unlock();
            ForceNextFrequency();
            guard.lock();
        }
    }
}

}  // namespace

void ScanWatchdog_ArmMs(uint32_t milliseconds) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> guard(w.lock);
    if (!w.running) {
        w.stop = false;
        // The new thread blocks on the mutex until the deadline below is set.
        w.thread = std::thread(WatchdogLoop);
        w.running = true;
    }
    w.armed = true;
    w.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    w.changed.notify_all();
}

void ScanWatchdog_Arm(uint32_t seconds) { ScanWatchdog_ArmMs(seconds * 1000u); }

// The thread stays alive for the next arming; an expiry action already under way isn't stopped.
void ScanWatchdog_Cancel(void) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> guard(w.lock);
    w.armed = false;
    w.changed.notify_all();
}

int ScanWatchdog_IsArmed(void) {
    Watchdog& w = TheWatchdog();
    std::lock_guard<std::mutex> guard(w.lock);
    return w.armed ? 1 : 0;
}

void ScanWatchdog_Terminate(void) {
    Watchdog& w = TheWatchdog();
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.running) return;
        w.stop = true;
        w.armed = false;
        w.changed.notify_all();
        // The thread needs the mutex to leave its wait, so it is moved out here and joined after
        // the lock is released.
        t = std::move(w.thread);
        w.running = false;
    }
    // Called from the expiry action itself, the thread ends on its own once it sees stop.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}
