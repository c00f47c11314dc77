// EIT present/following sections per second into the programme guide of an engine that knows 256
// services and plays one, while a reader thread walks the whole tree under the data lock as the
// engine API's list readers do (its wait for the lock: p50/p99 in microseconds). Beside it the
// section decoder alone and libdvbpsi's EIT decoder over the same sections. The guide's arg: 0
// every section repeats the version (steady state), 1 every section brings a new version (the
// event list is replaced each time).
#include <benchmark/benchmark.h>
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/psi.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"
#include "si/PsiSi.h"
#include "tsgen/tsgen.h"

// Declared by libdvbpsi but left out of its header.
extern "C" void dvbpsi_eit_sections_decode(dvbpsi_eit_t* p_eit, dvbpsi_psi_section_t* p_section);

namespace {

using tsgen::Bytes;

// The generated sections, the guide's network entry and the started service all use these ids, so
// they have to agree for the events to reach the playing service.
const uint16_t kOnid = 0x0100, kTsid = 0x0200, kPlaying = 0x0001;
const uint8_t kChannel = 20;

// Tuner callbacks that answer 1 at once, as the sections are handed to the engine directly.
int Lock(uint32_t, uint32_t, uint32_t) { return 1; }
int Nothing(void) { return 1; }

// Sections of the playing service; versions 0..31 when `flip`, else all version 0.
std::vector<Bytes> Sections(bool flip, size_t count)
{
    // Sections come in pairs, numbers 0 and 1 of one version. With flip, entries 0 and 1 have
    // version 0, entries 2 and 3 version 1, and entry 64 is back at 0. For 256 entries the last
    // version is 31, so starting again at entry 0 is a version change too.
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; i++) {
        std::vector<tsgen::EventLayout> events(2);
        for (size_t e = 0; e < 2; e++) {
            // The event ids are 0x100 and 0x101 in every section; only the section number and
            // version vary.
            events[e].eventId = (uint16_t)(0x100 + e);
            events[e].descriptors = tsgen::concat(
                {tsgen::shortEventDescriptor("jpn", "Evening news " + std::to_string(e), "Today's stories in brief"),
                 tsgen::contentDescriptorNibbles({{0, 1, 0xF, 0xF}}), tsgen::parentalRatingDescriptor({{"JPN", 1}})});
        }
        uint8_t section = (uint8_t)(i % 2);
        // Table id 0x4E is present/following for the actual stream, with 1 as the last section
        // number. The modulo keeps the version within its 5 bits.
        out.push_back(tsgen::eit(0x4E, kPlaying, kTsid, kOnid, section, 1, events, flip ? (uint8_t)((i / 2) % 32) : 0));
    }
    return out;
}

// Brings the engine to a state with 256 known services and one playing, in a fixed order: modules
// and initialisation, data link, tuning, guide entries, PMT, then service start. The destructor
// terminates the engine, so each benchmark run begins with a fresh one.
struct Guide {
    Guide()
    {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr);
        DataLink link = {};
        link.SetFrequency = Lock;
        link.StartGetTsData = Nothing;
        link.StopGetTSData = Nothing;
        TansyBase_SetDataLink(&link);
        // For channel 20 this is 7 * 6000 + 473143 = 515143.
        TansyBase_SetFrequency((kChannel - 13u) * 6000u + 473143u, 6000, 1);
        EPGManager* epg = TansyBase_GetEpgManager();
        // Runs before the services are added, so that the network and transport they belong to
        // exist.
        EPGManager_AddNetworkAndTransport(epg, kOnid, kTsid, 0);
        // Copies the 7 letters without a terminator; the length is kept separately in
        // networkNameLength.
        memcpy(epg->networkName, "NETWORK", 7);
        epg->networkNameLength = 7;
        // Service ids run from 1 to 256, so kPlaying, which is 1, is among them.
        for (uint32_t sid = 1; sid <= 256; sid++) EPGManager_ForceSDTMakeUp(kChannel, sid, 0, 1);
        Discovery* d = TansyBase_GetServiceDiscoveryManager();
        d->purpose = DISCOVERY_PURPOSE_NONE;
        // One H.264 video stream (type 0x1B) on PID 0x111, which also carries the PCR, and one AAC
        // stream (type 0x0F) on 0x112.
        Bytes pmt = tsgen::pmt(kPlaying, 0x111, {}, {{0x1B, 0x111, {}}, {0x0F, 0x112, {}}});
        PmtProcessor_PmtCallback_MultiPmt(0x1FC8, pmt.data(), (uint32_t)pmt.size(), nullptr, d, 0, 0, 0);
        ServiceManager_ServiceStart(TansyBase_GetServiceManager(), kChannel, kPlaying, kOnid);
    }
    ~Guide() { TansyBase_Terminate(); }
};

// Walks every service and event of the tree; the number of events seen.
size_t Walk(EPGManager* epg)
{
    // The caller must hold the data lock, since the writer replaces events in these lists. Each
    // list has a sentinel at both ends: a walk starts at head->next and stops at tail, so an empty
    // list gives no steps. A level whose child list is null is skipped.
    size_t events = 0;
    LinearListMapState* nets = epg->epgNetworkList->state;
    for (LinearListMapNode* a = nets->head->next; a != nets->tail; a = a->next) {
        auto* net = (EpgNetworkInfo*)a->item;
        if (!net->transportInfoList) continue;
        LinearListMapState* tss = net->transportInfoList->state;
        for (LinearListMapNode* b = tss->head->next; b != tss->tail; b = b->next) {
            auto* ts = (EpgTransportInfo*)b->item;
            if (!ts->serviceInfoList) continue;
            LinearListMapState* svcs = ts->serviceInfoList->state;
            for (LinearListMapNode* c = svcs->head->next; c != svcs->tail; c = c->next) {
                auto* s = (EpgServiceInfo*)c->item;
                // Reads one byte of each service so that the walk really touches the item and not
                // just the list node.
                benchmark::DoNotOptimize(s->serviceName[0]);
                if (!s->eventInfoList) continue;
                LinearListMapState* evs = s->eventInfoList->state;
                for (LinearListMapNode* d = evs->head->next; d != evs->tail; d = d->next) {
                    auto* e = (EpgEventInfo*)d->item;
                    benchmark::DoNotOptimize(e->event_name_length);
                    events++;
                }
            }
        }
    }
    return events;
}

void BM_Guide_EitWithReader(benchmark::State& state)
{
    Guide guide;
    EPGManager* epg = TansyBase_GetEpgManager();
    EventHandler* handler = TansyBase_GetEventHandler();
    std::vector<Bytes> sections = Sections(state.range(0) == 1, 256);
    // Relaxed access is enough for a flag that only ends the loop; the join provides the ordering
    // needed to read waits.
    std::atomic<bool> stop{false};
    // Only the reader thread appends to this, and the main thread looks at it after the join, so
    // it needs no lock.
    std::vector<double> waits;
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // t0 to t1 covers the wait for the lock alone. The walk comes after t1, and the sample
            // is stored after the release so that growing the vector does not prolong the hold.
            auto t0 = std::chrono::steady_clock::now();
            EventHandler_AcquireDataLock(handler);
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(Walk(epg));
            EventHandler_ReleaseDataLock(handler);
            waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            // Gives the writing thread a chance to take the lock before the next walk.
            std::this_thread::yield();
        }
    });
    size_t i = 0, done = 0;
    for (auto _ : state) {
        Bytes& s = sections[i++ % sections.size()];
        // As the event thread runs a TS-data event: under the data lock.
        EventHandler_AcquireDataLock(handler);
        EPGManager_EITDataCallback(0x0027, s.data(), (uint32_t)s.size(), nullptr, epg, 0, 0, 0);
        EventHandler_ReleaseDataLock(handler);
        done++;
    }
    // The reader has to finish before waits is sorted and before guide goes out of scope, which
    // terminates the engine whose tree it walks.
    stop = true;
    reader.join();
    state.SetItemsProcessed((int64_t)done);
    // Without a sample there is no element to index. For 200 samples, p50 is element 100 and p99
    // element 198 of the sorted waits.
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        state.counters["reader_wait_p50_us"] = waits[waits.size() / 2];
        state.counters["reader_wait_p99_us"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
        state.counters["reader_walks"] = (double)waits.size();
    }
}
// Wall-clock time is used because time spent blocked on the lock does not show up as CPU time.
BENCHMARK(BM_Guide_EitWithReader)->Arg(0)->Arg(1)->UseRealTime();

void BM_DecodeEitSection(benchmark::State& state)
{
    std::vector<Bytes> sections = Sections(true, 256);
    size_t i = 0;
    for (auto _ : state) {
        Bytes& s = sections[i++ % sections.size()];
        // Each decoded section is cleared within the same iteration, so the figure includes both
        // building and freeing the structure.
        EitSection* eit = DecodeEitSection(s.data(), (uint32_t)s.size());
        benchmark::DoNotOptimize(eit);
        ClearEitSection(eit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEitSection);

// Discards libdvbpsi's messages so that printing cannot affect the timing.
void NoMessages(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// Called by libdvbpsi with a completed section. The first 6 payload bytes of an EIT are the
// transport stream id, original network id, segment last section number and last table id; they
// fill the table before its events are decoded. The callback owns the section and has to delete it
// along with the table.
void OnSection(dvbpsi_t*, dvbpsi_psi_section_t* s)
{
    dvbpsi_eit_t* t = dvbpsi_eit_new(s->i_table_id, s->i_extension, s->i_version, s->b_current_next,
                                     (uint16_t)((s->p_payload_start[0] << 8) | s->p_payload_start[1]),
                                     (uint16_t)((s->p_payload_start[2] << 8) | s->p_payload_start[3]),
                                     s->p_payload_start[4], s->p_payload_start[5]);
    dvbpsi_eit_sections_decode(t, s);
    benchmark::DoNotOptimize(t->p_first_event);
    dvbpsi_eit_delete(t);
    dvbpsi_DeletePSISections(s);
}

// libdvbpsi assembles the sections from packets, checks them and decodes each EIT.
void BM_Libdvbpsi_Eit(benchmark::State& state)
{
    std::vector<Bytes> sections = Sections(true, 256);
    tsgen::Packetiser p;
    for (auto& s : sections) p.section(0x0027, s);
    Bytes ts = p.take();
    size_t packets = ts.size() / 188;
    dvbpsi_t* h = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
    // The decoder is attached by hand to receive raw sections of up to 4096 bytes. It has no
    // private state, so the size of the base struct is enough.
    h->p_decoder = (dvbpsi_decoder_t*)dvbpsi_decoder_new(OnSection, 4096, true, sizeof(dvbpsi_decoder_t));
    size_t k = 0;
    for (auto _ : state) {
        // One section per iteration: the packets of the next section.
        size_t per = packets / sections.size();
        // k runs on across iterations and wraps at the end of the stream. As 256 sections is a
        // multiple of 16, an equal packet count per section brings the 4-bit continuity counter
        // back to its first value at the wrap.
        for (size_t j = 0; j < per; j++) dvbpsi_packet_push(h, ts.data() + ((k++ % packets) * 188));
    }
    // The decoder was attached by hand, so it is deleted and unhooked by hand before the handle
    // goes.
    dvbpsi_decoder_delete(h->p_decoder);
    h->p_decoder = nullptr;
    dvbpsi_delete(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libdvbpsi_Eit);

}  // namespace

BENCHMARK_MAIN();
