/*
 * Drives scan, playback and rating sessions from the calling thread and prints what the engine
 * reports back. TapServices_Run asks the status machine to admit each request, queues it as an
 * event and, for scan and playback, sleeps until a callback raises the matching flag or the time
 * is up. The callback tables built here must therefore reach the engine before TapServices_Run is
 * called. The flags are never lowered, so a process can run one session. After a scan and after
 * playback the service list and the guide are walked under the engine's data lock.
 */
#include "tap_services.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "caption/CaptionTrans.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"

namespace {

// The callbacks write the three flags and g_startResult under this lock; one condition variable
// serves all flags, and each waiter tests its own.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_scanDone = false;
bool g_started = false;
uint32_t g_startResult = 0;
bool g_stopped = false;
// Needs no lock: it is set before the scan is queued and only read after that, by Progress among
// others.
unsigned long g_scanTimeout = 15;

void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints one flushed line like Line in the main tool, but does not count as a carousel call.
void Out(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

// Printable ASCII as is, everything else (ARIB control codes, Latin-1) as \xNN.
std::string Text(const char* p, uint32_t n) {
    std::string s;
    char b[8];
    for (uint32_t i = 0; i < n; i++) {
        // Plain char may be signed; without the cast 0xE9 would be negative and print as FFFFFFE9.
        unsigned char c = (unsigned char)p[i];
        // The quote and the backslash are escaped too, because the result is printed between
        // quotes and an escape must not be mistaken for text. A backslash in the data comes out as
        // \x5C.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            s += (char)c;
        } else {
            snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

// The flag changes under the lock, so a waiter cannot miss it between testing the flag and going
// to sleep.
void Signal(bool* flag) {
    std::lock_guard<std::mutex> g(g_lock);
    *flag = true;
    g_changed.notify_all();
}

// The flag is tested before sleeping, so an answer that came ahead of this call returns true at
// once, and a spurious wake-up goes back to sleep. False means the flag was still down when the
// time ran out.
bool Wait(bool* flag, unsigned long seconds) {
    std::unique_lock<std::mutex> g(g_lock);
    return g_changed.wait_for(g, std::chrono::seconds(seconds), [flag] { return *flag; });
}

// Called by the scan: kind 1 reports one frequency, and any other kind is taken as the end.
void Progress(uint32_t kind, uint32_t kHz, uint32_t found, uintptr_t) {
    if (kind == 1) {
        // Arming again gives the next frequency the full time instead of what the last one left
        // over.
        ScanWatchdog_Arm((uint32_t)g_scanTimeout);
        // Region 0 numbers 473143 kHz as channel 13 and 479143 as 14. Region 1 adds one, so there
        // 473143 kHz is channel 14.
        Out("progress %u kHz (channel %u) %s", kHz, TansyBase_GetRegion() + 13u + (kHz - 473143u) / 6000u,
            found ? "found" : "nothing");
    } else {
        // The watchdog goes first, so it cannot fire for a scan that is over. The flag goes last,
        // so this line is out before TapServices_Run prints the results.
        ScanWatchdog_Cancel();
        Out("progress end");
        Signal(&g_scanDone);
    }
}

// The caller must hold the engine's data lock, since the nodes are read in place.
void PrintServices() {
    ServiceManager* sm = TansyBase_GetServiceManager();
    LinearListMap* list = ServiceManager_GetServiceList(sm);
    if (!list) return;
    // Head and tail are sentinels without an item. In an empty list head->next is already the tail
    // and nothing is printed.
    for (LinearListMapNode* n = list->state->head->next; n != list->state->tail; n = n->next) {
        const serviceInfo* s = (const serviceInfo*)n->item;
        // The position in the array gives the role: 0 video, 1 and 2 the two audio streams, 3
        // captions.
        const elementaryServiceInfo* e = s->elementaryServiceArray;
        Out("service 0x%04x channel %u %u kHz pmt 0x%x pcr 0x%x video 0x%x audio 0x%x/%u tag 0x%x audio2 0x%x/%u tag 0x%x "
            "caption 0x%x tag 0x%x one-seg %u multi %u",
            s->service_id, s->channel, s->frequency, s->pmtPid, s->PCR_PID, e[0].PID, e[1].PID, e[1].mediaType,
            e[1].component_tag, e[2].PID, e[2].mediaType, e[2].component_tag, e[3].PID, e[3].component_tag,
            s->oneSegCount, s->multiServiceFlag);
    }
}

// Walks networks, their transport streams, the services in those and their events, with the data
// lock held by the caller. A missing child list ends only that branch; the walk goes on with the
// next sibling.
void PrintGuide() {
    EPGManager* epg = TansyBase_GetEpgManager();
    if (!epg || !epg->epgNetworkList) return;
    LinearListMapState* nets = epg->epgNetworkList->state;
    for (LinearListMapNode* a = nets->head->next; a != nets->tail; a = a->next) {
        auto* net = (EpgNetworkInfo*)a->item;
        Out("network 0x%04x", net->network_id);
        if (!net->transportInfoList) continue;
        LinearListMapState* tss = net->transportInfoList->state;
        for (LinearListMapNode* b = tss->head->next; b != tss->tail; b = b->next) {
            auto* ts = (EpgTransportInfo*)b->item;
            Out("  ts 0x%04x", ts->transport_stream_id);
            if (!ts->serviceInfoList) continue;
            LinearListMapState* svcs = ts->serviceInfoList->state;
            for (LinearListMapNode* c = svcs->head->next; c != svcs->tail; c = c->next) {
                auto* s = (EpgServiceInfo*)c->item;
                Out("    service 0x%04x channel %u %u kHz key %u multi %u dst %u/%u name \"%s\"", s->service_id,
                    s->channel, s->frequency, s->remoteControlKeyId, s->multiServiceFlag, s->daylightSavingPolarity,
                    s->daylightSavingOffset, Text(s->serviceName, s->serviceNameLength).c_str());
                if (!s->eventInfoList) continue;
                LinearListMapState* evs = s->eventInfoList->state;
                for (LinearListMapNode* d = evs->head->next; d != evs->tail; d = d->next) {
                    auto* e = (EpgEventInfo*)d->item;
                    std::string ratings;
                    // Unlike the lists around it, this chain has no sentinels and ends at null.
                    for (EpgParentalRatingInfo* r = e->parentalRatingInfo; r; r = r->next)
                        ratings += " " + Text((const char*)r->country_code, 3) + ":" + std::to_string(r->rating);
                    Out("      event 0x%04x version %u section %u running %u lang %s name \"%s\" text \"%s\" rating%s",
                        e->event_id, e->version_number, e->section_number, e->running_status, e->ISO_639_language_code,
                        Text(e->event_name_char, e->event_name_length).c_str(),
                        Text(e->text_char, e->text_length).c_str(), ratings.empty() ? " none" : ratings.c_str());
                }
            }
        }
    }
}

// The text cells of one caption statement, as the transcoder reports them to the application.
std::string g_captionText;

// Writes one to three bytes, which covers values up to 0xFFFF. U+3042 takes the last branch and
// becomes E3 81 82: 0xE0 | 3, 0x80 | 0x01, 0x80 | 0x02.
void AppendUtf8(std::string& s, uint32_t u) {
    if (u < 0x80) {
        s += (char)u;
    } else if (u < 0x800) {
        s += (char)(0xC0 | u >> 6);
        s += (char)(0x80 | (u & 0x3F));
    } else {
        s += (char)(0xE0 | u >> 12);
        s += (char)(0x80 | ((u >> 6) & 0x3F));
        s += (char)(0x80 | (u & 0x3F));
    }
}

// Collects into g_captionText because the callback gets no user pointer. One statement can bring
// several calls, so it appends and leaves the clearing to OnCaptionFrame.
void OnCaptionCell(int* words, int count, int, int glyphHeight) {
    if (words == nullptr || glyphHeight != 0) return;  // controls and glyphs carry no text
    for (int i = 0; i < count; i++) {
        uint32_t u = (uint32_t)words[i];
        if (u >= 0xE000 && u <= 0xF8FF) {  // the broadcast's additional symbols, private use
            char b[12];
            snprintf(b, sizeof b, "\\u%04X", u);
            g_captionText += b;
        } else {
            AppendUtf8(g_captionText, u);
        }
    }
}

void OnCaptionFrame(uint32_t, uint32_t, uint8_t* statement, uint32_t length, uint32_t ptsMs, uint32_t, void*,
                    uintptr_t) {
    // The record the media framework hands the transcoder: region, no DRCS patterns, the statement.
    std::string record(5, '\0');
    uint32_t region = TansyBase_GetRegion();
    // Bytes 0 to 3 hold the region in host byte order, byte 4 stays zero for the missing DRCS
    // patterns and the statement starts at offset 5. Region 1 on a little-endian machine gives 01
    // 00 00 00 00 ahead of the statement.
    memcpy(&record[0], &region, 4);
    record.append((const char*)statement, length);
    // Without this the text of the previous statement would be printed again in front of the new
    // one.
    g_captionText.clear();
    transcodeCaption((const unsigned char*)record.data(), (int)record.size(), OnCaptionCell);
    Out("caption %u ms \"%s\"", ptsMs, g_captionText.c_str());
}

// Queues a request the way the engine API does: admitted by the status machine first.
bool Request(uint32_t status, int (*add)(void), const char* name) {
    // The add function is a plain pointer without arguments, so callers that need values pass them
    // through static variables.
    if (!TansyBase_TansyStatusCheck(status)) {
        Out("%s refused in status %u", name, TansyBase_GetTansyStatus());
        return false;
    }
    // True only when the event was queued. An admitted request that could not be queued gives
    // false without a line of its own.
    return add() == 1;
}

}  // namespace

// Reads CH:SID with an optional :ONID. Base 0 takes decimal, 0x hex and leading-zero octal, so
// "27:0x0408" gives channel 27, service 1032 and network 0. The outputs are written only when the
// whole text is valid.
bool TapServices_ParseService(const char* text, uint8_t* channel, uint32_t* serviceId, uint32_t* onid) {
    char* end = nullptr;
    unsigned long ch = strtoul(text, &end, 0);
    // strtoul leaves end at the start when it finds no digits; that tells a missing number from a
    // real 0, here and for the two ids below.
    if (end == text || *end != ':' || ch < 13 || ch > 69) return false;
    const char* p = end + 1;
    unsigned long sid = strtoul(p, &end, 0);
    if (end == p || sid > 0xFFFF) return false;
    unsigned long on = 0;
    if (*end == ':') {
        p = end + 1;
        on = strtoul(p, &end, 0);
        if (end == p || on > 0xFFFF) return false;
    }
    // Anything left after the last number makes the text invalid.
    if (*end) return false;
    *channel = (uint8_t)ch;
    *serviceId = (uint32_t)sid;
    *onid = (uint32_t)on;
    return true;
}

ChannelInterface TapServices_ChannelInterface(void) {
    // Slots not assigned below stay null.
    ChannelInterface ci = {};
    ci.ChannelStarted = [](uint32_t r, uint32_t ch, uint32_t v, uint32_t a, uint32_t at, uint32_t a2, uint32_t a2t,
                           uint32_t c, uint32_t pcr) {
        Out("channel-started result %u channel %u video 0x%x audio 0x%x type %u audio2 0x%x type %u caption 0x%x pcr 0x%x",
            r, ch, v, a, at, a2, a2t, c, pcr);
        {
            // The result is stored before the flag goes up, so whoever wakes on g_started finds it
            // set. The inner scope releases the lock first, because Signal takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> g(g_lock);
            g_startResult = r;
        }
        Signal(&g_started);
    };
    ci.ChannelStopped = []() {
        Out("channel-stopped");
        // Answers the stop request that TapServices_Run waits for after playing.
        Signal(&g_stopped);
    };
    ci.StreamChanged = []() { Out("stream-changed"); };
    ci.StreamPidChanged = [](uint32_t v, uint32_t a, uint32_t at, uint32_t a2, uint32_t a2t, uint32_t c, uint32_t pcr) {
        Out("stream-pids video 0x%x audio 0x%x type %u audio2 0x%x type %u caption 0x%x pcr 0x%x", v, a, at, a2, a2t, c,
            pcr);
    };
    ci.AudioStreamCount = [](uint32_t n) { Out("audio-streams %u", n); };
    return ci;
}

MediaDataInterface TapServices_MediaInterface(void) {
    MediaDataInterface mi = {};
    mi.CaptionFrame = OnCaptionFrame;
    return mi;
}

EpgInterface TapServices_EpgInterface(void) {
    // These slots only print. They raise no flag, so nothing in a session waits for a guide or
    // rating report.
    EpgInterface ei = {};
    ei.TotReceived = [](uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
        Out("tot %04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
    };
    ei.ParentalRating = [](uint32_t r, uint32_t, uint32_t) { Out("rating %u", r); };
    ei.ParentalRatingState = [](uint32_t s, uint32_t v) { Out("rating-state %u %u", s, v); };
    ei.EpgState = [](uint32_t s, uint32_t) { Out("epg-state %u", s); };
    ei.ServiceListUpdate = [](uint32_t ch, uint32_t n, uint32_t t, uint32_t s) {
        Out("service-list-update channel %u network 0x%x ts 0x%x service 0x%x", ch, n, t, s);
    };
    return ei;
}

// Runs scan, playback and rating in that order, as far as each was asked for. A refused scan or
// service start ends the run with 1; a timeout is kept in rc and the later steps still run.
int TapServices_Run(const TapServiceOptions& o) {
    // A timeout of 0 is raised to one second, so the watchdog is never armed with nothing.
    g_scanTimeout = o.scanTimeoutSeconds ? o.scanTimeoutSeconds : 1;
    int rc = 0;
    EventHandler* handler = TansyBase_GetEventHandler();
    if (o.scan) {
        uint8_t region = TansyBase_GetRegion();
        DiscoveryOptions opt = {};
        opt.progress = Progress;
        opt.startFrequency = 473143;
        // The ends lie 49 and 55 steps of 6000 kHz above the start, which Progress numbers as
        // channel 62 in region 0 and 69 in region 1.
        opt.endFrequency = region == 0 ? 767143 : 803143;
        opt.step = 6000;
        opt.mode = 1;
        Discovery_Start_Preprocess();
        if (!TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_START) || !ServiceDiscoveryStartEvent_Add(&opt, sizeof(opt))) {
            Out("scan refused");
            return 1;
        }
        // Covers the first frequency, for which no progress call has armed the watchdog yet.
        ScanWatchdog_Arm((uint32_t)g_scanTimeout);
        // Allows 60 frequencies, more than either band has, one second beyond the watchdog each,
        // plus a minute. The default of 15 gives 60 + 60 * 16 = 1020 seconds.
        unsigned long limit = 60 + 60ul * (g_scanTimeout + 1);
        if (!Wait(&g_scanDone, limit)) {
            Out("scan did not end within %lu s", limit);
            rc = 1;
        }
        // The event side can still change the lists, above all when the scan timed out, so both
        // are printed under one hold of the lock.
        EventHandler_AcquireDataLock(handler);
        PrintServices();
        PrintGuide();
        EventHandler_ReleaseDataLock(handler);
    }
    if (o.play) {
        uint8_t ch = o.channel;
        uint32_t sid = o.serviceId, onid = o.originalNetworkId;
        // The second call is reached only when the status machine agrees, so a refused start
        // leaves nothing in the queue.
        bool queued = TansyBase_TansyStatusCheck(TANSY_STATUS_SERVICE_START) && ServiceStartEvent_Add(ch, sid, onid);
        if (!queued) {
            Out("service start refused");
            return 1;
        }
        bool started = Wait(&g_started, o.startTimeoutSeconds);
        if (!started) {
            Out("no channel-started within %lu s", o.startTimeoutSeconds);
            rc = 1;
        } else if (g_startResult != 0) {
            Out("the service did not start (result %u)", g_startResult);
            // An answer with an error counts as not started, which skips captions, audio, the
            // playing time and the stop below.
            started = false;
            rc = 1;
        }
        // Remembers whether a caption start was really queued, since only then may a caption stop
        // follow.
        bool caption = started && o.caption &&
                       Request(TANSY_STATUS_CAPTION_START, [] { return CaptionStartEvent_Add(0); }, "caption start");
        if (started && o.audio >= 0) {
            // Static because a lambda passed as a plain function pointer cannot capture the
            // options.
            static int index;
            index = o.audio;
            Request(TANSY_STATUS_AUDIO_CHANGE, [] { return ChangeAudioLanguageEvent_Add((uint32_t)index); }, "audio change");
        }
        if (started) std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
        // The status machine admits a stop after captions only once they are stopped. A service
        // that did not start is not stopped: nothing would answer.
        if (caption) Request(TANSY_STATUS_CAPTION_STOP, CaptionStopEvent_Add, "caption stop");
        // Waits only for a stop that was queued; a refused one would bring no channel-stopped and
        // use up the whole timeout.
        if (started && Request(TANSY_STATUS_SERVICE_STOP, ServiceStopEvent_Add, "service stop") &&
            !Wait(&g_stopped, o.startTimeoutSeconds)) {
            Out("no channel-stopped within %lu s", o.startTimeoutSeconds);
            rc = 1;
        }
        // Done after a failed start too, so the output shows what the engine had gathered by then.
        EventHandler_AcquireDataLock(handler);
        PrintServices();
        PrintGuide();
        EventHandler_ReleaseDataLock(handler);
    }
    if (o.rating) {
        // Static for the same reason as the audio index: the request function takes no arguments.
        static uint8_t ch;
        static uint16_t sid;
        ch = o.ratingChannel;
        sid = o.ratingServiceId;
        if (Request(TANSY_STATUS_RATING_START, [] { return StartGetParentRatingEvent_Add(ch, sid); }, "rating start")) {
            std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
            Request(TANSY_STATUS_RATING_STOP, StopGetParentRatingEvent_Add, "rating stop");
            // The rating stop raises no flag to wait for, so a short pause leaves time for it to
            // be handled and for last lines to print before the caller tears down.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    return rc;
}
