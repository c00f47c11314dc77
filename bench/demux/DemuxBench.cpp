// Bytes of TS per second through the engine's demultiplexer and section decoders, beside
// libdvbpsi's decoders and a plain memchr/copy pass over the same stream, in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/tot.h>

// Section decoders libdvbpsi exports without declaring them in its installed headers.
void dvbpsi_pmt_sections_decode(dvbpsi_pmt_t* p_pmt, dvbpsi_psi_section_t* p_section);
void dvbpsi_nit_sections_decode(dvbpsi_nit_t* p_nit, dvbpsi_psi_section_t* p_section);
void dvbpsi_eit_sections_decode(dvbpsi_eit_t* p_eit, dvbpsi_psi_section_t* p_section);
void dvbpsi_tot_sections_decode(dvbpsi_t* p_dvbpsi, dvbpsi_tot_t* p_tot, dvbpsi_psi_section_t* p_section);
}

#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "si/PsiSi.h"
#include "bench_ratio.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

constexpr double kFullSegBytesPerSecond = 3e6;
constexpr uint16_t kVideoPid = 0x0111, kAudioPid = 0x0112;

// About 8 MB shaped like a full-seg service: mostly video PES (open length, ~20 KB frames),
// audio PES, and the tables repeated every few frames.
const Bytes& Stream()
{
    static Bytes stream = [] {
        tsgen::StreamLayout streamLayout;
        tsgen::ServiceLayout svc = streamLayout.services[0];
        tsgen::Packetiser p;
        Bytes pat = tsgen::pat(streamLayout.tsId, {{0, 0x10}, {svc.serviceId, svc.pmtPid}});
        Bytes nit = tsgen::nitFor(streamLayout);
        Bytes pmt = tsgen::pmtFor(svc);
        std::vector<Bytes> eit = tsgen::eitFor(streamLayout, svc);
        Bytes tot = tsgen::totFor(streamLayout);
        Bytes video(20000, 0x42), audio(600, 0x21);
        uint64_t clock = 900000;
        for (int frame = 0; p.data().size() < 8u * 1000 * 1000; ++frame) {
            if (frame % 5 == 0) {
                p.section(0x0000, pat);
                p.section(svc.pmtPid, pmt);
                p.sections(0x0027, eit);
            }
            if (frame % 30 == 0) {
                p.section(0x0010, nit);
                p.section(0x0014, tot);
            }
            tsgen::PcrLayout pcr{clock, 0};
            p.pesPacket(kVideoPid, tsgen::pes(0xE0, video, (int64_t)clock + 9000, (int64_t)clock, true), &pcr);
            p.pesPacket(kAudioPid, tsgen::pes(0xC0, audio, (int64_t)clock + 9000));
            clock += 3003;
        }
        return p.take();
    }();
    return stream;
}

// ---- the engine -------------------------------------------------------------------------------

struct EngineSink {
    uint64_t sections = 0, pes = 0, bytes = 0;
};

bool CrcOk(const uint8_t* d, uint32_t n)
{
    return n >= 8 && n == ((((uint32_t)d[1] & 0x0F) << 8) | d[2]) + 3u &&
           crc32_chcek(d, n - 4) == ((uint32_t)d[n - 4] << 24 | (uint32_t)d[n - 3] << 16 | (uint32_t)d[n - 2] << 8 | d[n - 1]);
}

// Each section is checked and decoded in full, as the engine's table consumers do.
int OnSection(uint16_t, uint8_t* d, uint32_t n, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    auto* sink = static_cast<EngineSink*>(user);
    if (!CrcOk(d, n)) {
        return 0;
    }
    ++sink->sections;
    switch (d[0]) {
    case 0x02: ClearPmtSection(DecodePmtSection(d, n)); break;
    case 0x40: ClearNitSection(DecodeNitSection(d, n)); break;
    case 0x4E: ClearEitSection(DecodeEitSection(d, n)); break;
    case 0x73: ClearTOTSection(DecodeTOTSection(d, n)); break;
    default: break;
    }
    return 0;
}

int OnPes(uint16_t, uint8_t*, uint32_t n, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    auto* sink = static_cast<EngineSink*>(user);
    ++sink->pes;
    sink->bytes += n;
    return 0;
}

void RunEngine(benchmark::State& state, bool withPes)
{
    const Bytes& ts = Stream();
    const size_t chunk = (size_t)state.range(0);
    EngineSink sink;
    for (auto _ : state) {
        Mpeg2System sys{};
        Mpeg2System_Initialize(&sys);
        for (uint16_t pid : {0x0000, 0x0010, 0x0014, 0x0027, 0x1FC8}) {
            Mpeg2System_AddPid(&sys, pid, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, &sink);
        }
        if (withPes) {
            Mpeg2BufferOption video{20000, 1};
            Mpeg2System_AddPid(&sys, kVideoPid, MPEG2_KIND_PES, &video, OnPes, nullptr, &sink);
            Mpeg2System_AddPid(&sys, kAudioPid, MPEG2_KIND_PES, nullptr, OnPes, nullptr, &sink);
        }
        for (size_t pos = 0; pos < ts.size(); pos += chunk) {
            size_t n = std::min(chunk, ts.size() - pos);
            Mpeg2System_ProcessData(&sys, ts.data() + pos, (uint32_t)n, 0, 0);
        }
        Mpeg2System_Terminate(&sys);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * ts.size()));
    state.counters["full_seg_streams"] =
        benchmark::Counter((double)ts.size() / kFullSegBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sections"] = (double)sink.sections / (double)state.iterations();
    state.counters["pes"] = (double)sink.pes / (double)state.iterations();
}

void BM_Engine_SectionsAndPes(benchmark::State& state)
{
    RunEngine(state, true);
}
void BM_Engine_SectionsOnly(benchmark::State& state)
{
    RunEngine(state, false);
}

// ---- libdvbpsi ------------------------------------------------------------------------------------

struct DvbpsiSink {
    uint64_t tables = 0;
};

void NoMessages(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}
// libdvbpsi on the same whole stream, doing what the engine run does: every packet is routed by
// PID (the application's part around libdvbpsi: it has no demultiplexer of its own), PSI packets
// are assembled into sections by libdvbpsi with its CRC check, and every section of PMT, NIT,
// EIT and TOT is decoded into a table and freed again, as the engine run decodes and clears
// every section. libdvbpsi's own table decoders decode a table only when its version changes,
// which would make it skip almost all of the work here: its exported section decoders are
// called directly instead (declared below, as libdvbpsi 1.3 exports them). PAT sections are
// assembled and checked on both sides, decoded on neither. Compare with BM_Engine_SectionsOnly.
void OnDvbpsiSection(dvbpsi_t* h, dvbpsi_psi_section_t* s)
{
    auto* sink = static_cast<DvbpsiSink*>(h->p_sys);
    const uint8_t* pl = s->p_payload_start;
    const size_t avail = (size_t)(s->p_payload_end - pl);
    switch (s->i_table_id) {
    case 0x02:
        if (avail >= 2) {
            dvbpsi_pmt_t* t = dvbpsi_pmt_new(s->i_extension, s->i_version, s->b_current_next,
                                             (uint16_t)((pl[0] & 0x1F) << 8 | pl[1]));
            dvbpsi_pmt_sections_decode(t, s);
            dvbpsi_pmt_delete(t);
        }
        break;
    case 0x40:
        if (avail >= 2) {
            dvbpsi_nit_t* t = dvbpsi_nit_new(s->i_table_id, s->i_extension, s->i_extension, s->i_version,
                                             s->b_current_next);
            dvbpsi_nit_sections_decode(t, s);
            dvbpsi_nit_delete(t);
        }
        break;
    case 0x4E:
        if (avail >= 6) {
            dvbpsi_eit_t* t = dvbpsi_eit_new(s->i_table_id, s->i_extension, s->i_version, s->b_current_next,
                                             (uint16_t)(pl[0] << 8 | pl[1]), (uint16_t)(pl[2] << 8 | pl[3]), pl[4],
                                             pl[5]);
            dvbpsi_eit_sections_decode(t, s);
            dvbpsi_eit_delete(t);
        }
        break;
    case 0x73:
        if (avail >= 5) {
            uint64_t utc = (uint64_t)pl[0] << 32 | (uint64_t)pl[1] << 24 | (uint64_t)pl[2] << 16 |
                           (uint64_t)pl[3] << 8 | pl[4];
            dvbpsi_tot_t* t = dvbpsi_tot_new(s->i_table_id, s->i_extension, s->i_version, s->b_current_next, utc);
            dvbpsi_tot_sections_decode(h, t, s);
            dvbpsi_tot_delete(t);
        }
        break;
    default:
        break;
    }
    ++sink->tables;
    dvbpsi_DeletePSISections(s);
}

void BM_Libdvbpsi_Sections(benchmark::State& state)
{
    const Bytes& ts = Stream();
    DvbpsiSink sink;
    const uint16_t pids[] = {0x0000, 0x0010, 0x0014, 0x0027, 0x1FC8};
    // PID to decoder, as a demultiplexer would hold it.
    std::vector<int8_t> route(8192, -1);
    for (int i = 0; i < 5; ++i) {
        route[pids[i]] = (int8_t)i;
    }
    std::vector<uint8_t> packet(188);
    for (auto _ : state) {
        dvbpsi_t* h[5];
        for (auto& d : h) {
            d = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
            d->p_sys = &sink;
            d->p_decoder = (dvbpsi_decoder_t*)dvbpsi_decoder_new(OnDvbpsiSection, 4096, true, sizeof(dvbpsi_decoder_t));
        }
        for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
            const uint8_t* p = ts.data() + pos;
            const int r = route[(p[1] & 0x1F) << 8 | p[2]];
            if (r >= 0) {
                // libdvbpsi takes a writable packet; the stream is shared by every run.
                std::memcpy(packet.data(), p, 188);
                dvbpsi_packet_push(h[r], packet.data());
            }
        }
        for (auto& d : h) {
            dvbpsi_decoder_delete(d->p_decoder);
            d->p_decoder = nullptr;
            dvbpsi_delete(d);
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * ts.size()));
    state.counters["full_seg_streams"] =
        benchmark::Counter((double)ts.size() / kFullSegBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sections"] = (double)sink.tables / (double)state.iterations();
}

// The floor: find each sync byte and copy each payload, nothing else.
void BM_Floor_MemchrCopy(benchmark::State& state)
{
    const Bytes& ts = Stream();
    std::vector<uint8_t> out(4096);
    for (auto _ : state) {
        size_t pos = 0, at = 0;
        while (pos + 188 <= ts.size()) {
            const void* sync = std::memchr(ts.data() + pos, 0x47, ts.size() - pos);
            if (sync == nullptr) {
                break;
            }
            pos = (size_t)(static_cast<const uint8_t*>(sync) - ts.data());
            if (pos + 188 > ts.size()) {
                break;
            }
            if (at + 184 > out.size()) {
                at = 0;
            }
            std::memcpy(out.data() + at, ts.data() + pos + 4, 184);
            at += 184;
            pos += 188;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * ts.size()));
    state.counters["full_seg_streams"] =
        benchmark::Counter((double)ts.size() / kFullSegBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Chunk sizes: the tuner chip's 8,192-byte reads cut packets; 38,400 is the largest delivery.
BENCHMARK(BM_Engine_SectionsAndPes)->Arg(8192)->Arg(38400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_SectionsOnly)->Arg(38400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libdvbpsi_Sections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_MemchrCopy)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchratio::runWithRatios({{"sections of the whole stream (bytes/s, engine / libdvbpsi)",
                                "BM_Engine_SectionsOnly/38400", "BM_Libdvbpsi_Sections", "bytes_per_second"}});
    benchmark::Shutdown();
    return 0;
}
