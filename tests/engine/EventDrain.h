#pragma once
// Waits until the event thread has run every event queued so far: a marker queued now runs after
// all of them. A queue found empty is not enough, the last event taken may still be running.
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/TansyBase.h"
#include "event/EventHandler.h"

inline std::atomic<uint32_t> g_drainedMark{0};

inline bool DrainEvents(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    static uint32_t next = 0;
    uint32_t mark = ++next;
    EventInfo* e = (EventInfo*)calloc(1, sizeof(EventInfo));
    if (!e) return false;
    e->argument = mark;
    e->run = [](uint32_t m, void*) { g_drainedMark = m; };
    e->remove = [](EventInfo* ev) { free(ev); };
    if (EventHandler_AddEvent(TansyBase_GetEventHandler(), e) != 1) {
        free(e);
        return false;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    while (g_drainedMark.load() < mark) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
