#pragma once
// One channel of a band for the engine's scan and service tests: one to three one-segment
// services with two tagged ADTS audios or an LATM audio, captions, a network name as raw ARIB
// bytes, a TOT with a daylight-saving offset, EIT versions that move on, and from a given cycle
// a changed PMT (the first service's audio becomes LATM on a new PID) and a NIT announcing one
// service more.
#include <string>
#include <vector>

#include "tsgen/tsgen.h"

namespace tsgen {
namespace channel {

struct ChannelLayout {
    uint16_t networkId = 0x7FE1;
    uint16_t tsId = 0x7FE1;
    Bytes networkName{'T', 'A', 'N', 'S', 'Y'};  // as transmitted (ARIB bytes)
    Bytes tsName;                                 // empty: none in the TS information descriptor
    unsigned services = 1;                        // 1-3, on 0x1FC8.. with ids 0x0001 + 8k
    bool secondAudio = false;                     // each service: ADTS tagged 0x11, then ADTS tagged 0x10
    bool latm = false;                            // each service's first audio is LATM
    uint16_t captionPid = 0;                      // first service's caption PID (tag 0x87), 0 none
    bool totOffset = false;                       // a daylight-saving item whose change was an hour ago
    unsigned eitVersionEvery = 0;                 // a new EIT version every N cycles, 0 never
    unsigned changeAtCycle = 0;                   // 0 never
    DateTime jst{2026, 12, 21, 9, 30, 0};
    unsigned cycles = 8;
    bool pad = true;
};

// A LOAS frame with its StreamMuxConfig (AAC LC, 48 kHz, stereo) around `payload`.
inline Bytes loasFrame(const Bytes& payload)
{
    BitWriter e;
    e.put(0, 1);                    // useSameStreamMux
    e.put(0, 1).put(1, 1);          // audioMuxVersion, allStreamsSameTimeFraming
    e.put(0, 6).put(0, 4).put(0, 3);  // numSubFrames, numProgram, numLayer
    e.put(2, 5).put(3, 4).put(2, 4);  // AAC LC, 48 kHz, two channels
    e.put(0, 1).put(0, 1).put(0, 1);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    e.put(0, 3).put(0xFF, 8);       // frameLengthType, latmBufferFullness
    e.put(0, 1).put(0, 1);          // otherDataPresent, crcCheckPresent
    size_t n = payload.size();
    for (; n >= 255; n -= 255) e.put(0xFF, 8);
    e.put(n, 8);
    e.bytes(payload);
    BitWriter tail = e;
    tail.alignOnes();
    Bytes element = tail.data();
    BitWriter w;
    w.put(0x2B7, 11).put(element.size(), 13).bytes(element);
    return w.data();
}

inline Bytes adtsFrame(size_t size)
{
    Bytes audio(size, 0x00);
    audio[0] = 0xFF; audio[1] = 0xF1; audio[2] = 0x4C; audio[3] = 0x80 | (uint8_t)((size >> 11) & 3);
    audio[4] = (uint8_t)(size >> 3); audio[5] = (uint8_t)(((size & 7) << 5) | 0x1F); audio[6] = 0xFC;
    return audio;
}

struct Service {
    uint16_t id, pmtPid, video, audio1, audio2, caption;
    bool latm;
};

inline std::vector<Service> servicesOf(const ChannelLayout& c, bool changed)
{
    std::vector<Service> out;
    unsigned n = c.services + (changed ? 1 : 0);
    if (n > 4) n = 4;
    for (unsigned k = 0; k < n; k++) {
        Service s;
        s.id = (uint16_t)(0x0001 + k * 8);
        s.pmtPid = (uint16_t)(0x1FC8 + k);
        s.video = (uint16_t)(0x0111 + k * 0x10);
        s.audio1 = (uint16_t)(0x0112 + k * 0x10);
        s.audio2 = c.secondAudio ? (uint16_t)(0x0114 + k * 0x10) : 0;
        s.caption = k == 0 ? c.captionPid : 0;
        s.latm = c.latm;
        if (changed && k == 0) {
            s.audio1 = (uint16_t)(0x0116 + k * 0x10);
            s.latm = true;
        }
        out.push_back(s);
    }
    return out;
}

inline Bytes pmtOf(const Service& s, uint8_t version)
{
    std::vector<EsLayout> streams{{0x1B, s.video, streamIdentifierDescriptor(0x81)}};
    if (s.audio2) {
        streams.push_back({(uint8_t)(s.latm ? 0x11 : 0x0F), s.audio1, streamIdentifierDescriptor(0x11)});
        streams.push_back({0x0F, s.audio2, streamIdentifierDescriptor(0x10)});
    } else {
        streams.push_back({(uint8_t)(s.latm ? 0x11 : 0x0F), s.audio1, streamIdentifierDescriptor(0x83)});
    }
    if (s.caption) streams.push_back({0x06, s.caption, streamIdentifierDescriptor(0x87)});
    return pmt(s.id, s.video, digitalCopyControlDescriptor(0, 2, 0, -1), streams, version);
}

inline Bytes nitOf(const ChannelLayout& c, const std::vector<Service>& services, uint8_t version)
{
    std::vector<uint16_t> ids;
    for (auto& s : services) ids.push_back(s.id);
    TransmissionTypeLayout tt;
    tt.serviceIds = ids;
    std::string tsName(c.tsName.begin(), c.tsName.end());
    Bytes ts = concat({tsInformationDescriptor(3, tsName, {tt}), partialReceptionDescriptor(ids)});
    return nit(c.networkId, descriptor(0x40, c.networkName), {{c.tsId, c.networkId, ts}}, version);
}

inline std::vector<Bytes> eitOf(const ChannelLayout& c, const Service& s, uint8_t version)
{
    EventLayout present;
    present.eventId = 0x0100;
    present.start = c.jst;
    present.descriptors = concat({shortEventDescriptor("jpn", "News v" + std::to_string(version), "Evening news"),
                                  contentDescriptorNibbles({{0x0, 0x1, 0xF, 0xF}}),
                                  parentalRatingDescriptor({{"JPN", 0x01}})});
    EventLayout following;
    following.eventId = 0x0101;
    following.start = c.jst;
    following.start.hour = (c.jst.hour + 1) % 24;
    following.runningStatus = 1;
    following.descriptors = shortEventDescriptor("jpn", "Weather", "");
    return {eit(0x4E, s.id, c.tsId, c.networkId, 0, 1, {present}, version),
            eit(0x4E, s.id, c.tsId, c.networkId, 1, 1, {following}, version)};
}

inline Bytes totOf(const ChannelLayout& c)
{
    if (!c.totOffset) return tot(c.jst, {});
    LocalTimeOffsetLayout lto;
    lto.country = "JPN";
    lto.regionId = 3;
    lto.offsetHour = 0;
    lto.offsetMinute = 0;
    lto.nextHour = 1;
    lto.nextMinute = 0;
    lto.timeOfChange = c.jst;
    lto.timeOfChange.hour = c.jst.hour > 0 ? c.jst.hour - 1 : 0;
    return tot(c.jst, localTimeOffsetDescriptor({lto}));
}

inline Bytes generate(const ChannelLayout& c)
{
    Packetiser p;
    uint64_t clock = 900000;
    for (unsigned cycle = 0; cycle < c.cycles; cycle++) {
        bool changed = c.changeAtCycle != 0 && cycle >= c.changeAtCycle;
        std::vector<Service> services = servicesOf(c, changed);
        std::vector<std::pair<uint16_t, uint16_t>> programs{{0x0000, 0x0010}};
        for (auto& s : services) programs.push_back({s.id, s.pmtPid});
        uint8_t version = changed ? 1 : 0;
        p.section(0x0000, pat(c.tsId, programs, version));
        p.section(0x0010, nitOf(c, services, version));
        uint8_t eitVersion = c.eitVersionEvery ? (uint8_t)((cycle / c.eitVersionEvery) % 32) : 0;
        for (auto& s : services) {
            p.section(s.pmtPid, pmtOf(s, version));
            p.sections(0x0027, eitOf(c, s, eitVersion));
        }
        p.section(0x0014, totOf(c));
        for (unsigned k = 0; k < 2; k++) {
            for (auto& s : services) {
                PcrLayout pcr{clock, 0};
                Bytes video(300, 0x00);
                video[3] = 1; video[4] = 0x09; video[5] = 0xF0;
                p.pesPacket(s.video, pes(0xE0, video, (int64_t)clock + 9000, (int64_t)clock, true), &pcr);
                Bytes audio = s.latm ? loasFrame(Bytes(100, 0x21)) : adtsFrame(120);
                p.pesPacket(s.audio1, pes(0xC0, audio, (int64_t)clock + 9000));
                if (s.audio2) p.pesPacket(s.audio2, pes(0xC0, adtsFrame(120), (int64_t)clock + 9000));
            }
            clock += 3003;
        }
    }
    if (c.pad) p.padTo(30);
    return p.take();
}

}  // namespace channel
}  // namespace tsgen
