#pragma once
// Data-carousel builders from the DSM-CC (ISO/IEC 13818-6) and ARIB STD-B24 syntax: DII and DDB
// sections, stream-descriptor sections with general event descriptors, the PMT's data-stream
// descriptors, a whole Japanese carousel stream, and the lifting of one PID's sections out of a
// recorded stream.
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tsgen/tsgen.h"

namespace tsgen {
namespace dsmcc {

inline void appendU32(Bytes& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

inline void append(Bytes& b, const Bytes& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// ---- descriptors ----

inline Bytes dataComponentDescriptor(uint16_t id, int additionalInfo = -1)
{
    Bytes p;
    appendU16(p, id);
    if (additionalInfo >= 0) {
        // ARIB additional_arib_carousel_info: two bytes before the word the receiver checks.
        p.push_back(0x3F);
        p.push_back(0xFF);
        appendU16(p, (uint16_t)additionalInfo);
    }
    return descriptor(0xFD, p);
}

inline Bytes typeDescriptor(const std::string& text)
{
    return descriptor(0x01, Bytes(text.begin(), text.end()));
}

inline Bytes compressedModuleDescriptor(uint8_t method, uint32_t originalSize)
{
    Bytes p{method};
    appendU32(p, originalSize);
    return descriptor(0x09, p);
}

inline Bytes compressionTypeDescriptor(uint8_t type, uint32_t originalSize)
{
    Bytes p{type};
    appendU32(p, originalSize);
    return descriptor(0xC2, p);
}

struct GeneralEvent {
    uint16_t groupId = 1;
    uint8_t timeMode = 0;
    Bytes time5 = Bytes(5, 0);  // the 40-bit time field of modes 1, 2, 3 and 5
    uint8_t eventMsgType = 0;
    uint16_t eventMsgId = 0;
    Bytes privateData;
};

inline Bytes generalEventDescriptor(const GeneralEvent& e)
{
    Bytes p;
    p.push_back((uint8_t)(e.groupId >> 4));
    p.push_back((uint8_t)((e.groupId & 0x0F) << 4 | 0x0F));
    p.push_back(e.timeMode);
    Bytes t = e.time5;
    t.resize(5, 0);
    append(p, t);
    p.push_back(e.eventMsgType);
    appendU16(p, e.eventMsgId);
    append(p, e.privateData);
    return descriptor(0x40, p);
}

// Private data of a "DPA-EMSUBI" auxiliary message; an empty text gives a mark without "STEXT".
inline Bytes dpaEmsubi(const std::string& command, int mark, int textNumber, char location1, char location2,
                       const std::string& text)
{
    char buf[64];
    std::string s = "DPA-EMSUBI|" + command + "|";
    std::snprintf(buf, sizeof(buf), "%02d", mark % 100);
    s += buf;
    s += "|";
    s += text.empty() ? "NTEXT" : "STEXT";
    s += "|";
    std::snprintf(buf, sizeof(buf), "%02d", textNumber % 100);
    s += buf;
    s += "|00000|00|";
    s += location1;
    s += "|";
    s += location2;
    s += "|";
    s += text;
    s += "|";
    return Bytes(s.begin(), s.end());
}

// ---- sections ----

struct ModuleInfo {
    uint16_t id = 0;
    uint32_t size = 0;  // as carried (compressed size for zlib modules)
    uint8_t version = 0;
    Bytes descriptors;  // module_info
};

struct DiiLayout {
    uint16_t extension = 0;  // low 16 bits of transaction_id: the receiver's DII version
    uint8_t dataEventId = 0;
    uint32_t downloadIdLow = 0;  // the low 28 bits of downloadId
    uint16_t blockSize = 4066;
    std::vector<ModuleInfo> modules;
    Bytes compatibility;  // descriptor bytes after compatibilityDescriptorLength; empty: length 0
    Bytes privateData;
    uint8_t sectionVersion = 0;
    uint8_t protocolDiscriminator = 0x11;
    uint16_t messageId = 0x1002;
};

inline uint32_t downloadId(const DiiLayout& d)
{
    return (uint32_t)d.dataEventId << 28 | (d.downloadIdLow & 0x0FFFFFFF);
}

inline Bytes diiMessageBody(const DiiLayout& d)
{
    Bytes b;
    appendU32(b, downloadId(d));
    appendU16(b, d.blockSize);
    b.push_back(0);  // windowSize
    b.push_back(0);  // ackPeriod
    appendU32(b, 0);  // tCDownloadWindow
    appendU32(b, 0);  // tCDownloadScenario
    appendU16(b, (uint16_t)d.compatibility.size());
    append(b, d.compatibility);
    appendU16(b, (uint16_t)d.modules.size());
    for (const ModuleInfo& m : d.modules) {
        appendU16(b, m.id);
        appendU32(b, m.size);
        b.push_back(m.version);
        b.push_back((uint8_t)m.descriptors.size());
        append(b, m.descriptors);
    }
    appendU16(b, (uint16_t)d.privateData.size());
    append(b, d.privateData);
    return b;
}

inline Bytes messageHeader(uint8_t protocol, uint16_t messageId, uint32_t id, size_t messageLength)
{
    Bytes h{protocol, 0x03};
    appendU16(h, messageId);
    appendU32(h, id);
    h.push_back(0xFF);
    h.push_back(0);  // adaptationLength
    appendU16(h, (uint16_t)messageLength);
    return h;
}

inline Bytes dii(const DiiLayout& d)
{
    Bytes body = diiMessageBody(d);
    const uint32_t transaction = 0x80000000u | d.extension;
    Bytes msg = messageHeader(d.protocolDiscriminator, d.messageId, transaction, body.size());
    append(msg, body);
    return longSection({0x3B, d.extension, d.sectionVersion, true, 0, 0}, msg);
}

struct DdbLayout {
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    uint16_t blockNumber = 0;
    uint32_t downloadId = 0;
    Bytes data;
    uint8_t lastSectionNumber = 0;
};

inline Bytes ddb(const DdbLayout& d)
{
    Bytes body;
    appendU16(body, d.moduleId);
    body.push_back(d.moduleVersion);
    body.push_back(0xFF);
    appendU16(body, d.blockNumber);
    append(body, d.data);
    Bytes msg = messageHeader(0x11, 0x1003, d.downloadId, body.size());
    append(msg, body);
    return longSection({0x3C, d.moduleId, (uint8_t)(d.moduleVersion & 0x1F), true, (uint8_t)d.blockNumber,
                        d.lastSectionNumber},
                       msg);
}

// The DDB sections of one module, block by block.
inline std::vector<Bytes> moduleBlocks(uint16_t moduleId, uint8_t moduleVersion, uint32_t downloadId,
                                       const Bytes& data, uint16_t blockSize)
{
    std::vector<Bytes> out;
    size_t blocks = data.empty() ? 1 : (data.size() + blockSize - 1) / blockSize;
    for (size_t n = 0; n < blocks; ++n) {
        DdbLayout s;
        s.moduleId = moduleId;
        s.moduleVersion = moduleVersion;
        s.blockNumber = (uint16_t)n;
        s.downloadId = downloadId;
        s.lastSectionNumber = (uint8_t)(blocks - 1);
        size_t from = n * blockSize;
        s.data.assign(data.begin() + std::min(from, data.size()),
                      data.begin() + std::min(from + blockSize, data.size()));
        out.push_back(ddb(s));
    }
    return out;
}

// Stream-descriptor section (table 0x3D).
inline Bytes streamDescriptorSection(uint8_t dataEventId, uint16_t groupId, const Bytes& descriptors,
                                     uint8_t version = 0)
{
    uint16_t extension = (uint16_t)((dataEventId & 0x0F) << 12 | (groupId & 0x0FFF));
    return longSection({0x3D, extension, version, true, 0, 0}, descriptors);
}

// Sets a DSM-CC section's version_number and recomputes its CRC.
inline Bytes restampVersion(Bytes section, uint8_t version)
{
    section[5] = (uint8_t)((section[5] & 0xC1) | ((version & 0x1F) << 1));
    section.resize(section.size() - 4);
    appendCrc(section);
    return section;
}

// ---- lifting sections out of a stream ----

// The complete sections on pid, in stream order; packets of 188 or 204 bytes (the size is taken
// from the sync bytes). Sections without a complete body at the end are dropped.
inline std::vector<Bytes> liftSections(const Bytes& ts, uint16_t pid)
{
    size_t packetSize = 188;
    if (ts.size() >= 409 && ts[0] == 0x47 && ts[204] == 0x47 && ts[408] == 0x47) {
        packetSize = 204;
    }
    std::vector<Bytes> out;
    Bytes pending;
    bool inSection = false;
    auto drain = [&]() {
        while (pending.size() >= 3 && pending[0] != 0xFF) {
            size_t total = 3 + ((pending[1] & 0x0F) << 8 | pending[2]);
            if (pending.size() < total) {
                return;
            }
            out.emplace_back(pending.begin(), pending.begin() + total);
            pending.erase(pending.begin(), pending.begin() + total);
        }
        if (!pending.empty() && pending[0] == 0xFF) {
            pending.clear();
            inSection = false;
        }
    };
    for (size_t at = 0; at + 188 <= ts.size(); at += packetSize) {
        const uint8_t* p = ts.data() + at;
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid) {
            continue;
        }
        bool pusi = (p[1] & 0x40) != 0;
        unsigned afc = (p[3] >> 4) & 3;
        size_t pos = 4;
        if (afc == 2 || afc == 0) {
            continue;
        }
        if (afc == 3) {
            pos += 1 + p[4];
        }
        if (pos >= 188) {
            continue;
        }
        if (pusi) {
            size_t pointer = p[pos++];
            if (inSection && pos + pointer <= 188) {
                pending.insert(pending.end(), p + pos, p + pos + pointer);
                drain();
            }
            pending.clear();
            pos += pointer;
            inSection = true;
            if (pos < 188) {
                pending.insert(pending.end(), p + pos, p + 188);
                drain();
            }
        } else if (inSection) {
            pending.insert(pending.end(), p + pos, p + 188);
            drain();
        }
    }
    return out;
}

// Lifted sections on pid beside a generated PAT and PMT (one copy of each before the sections);
// DII sections (table 0x3B) re-stamped with version diiVersion when it is 0 or above.
inline Bytes repacketise(const std::vector<Bytes>& sections, uint16_t pid, const Bytes& patSection,
                         uint16_t pmtPid, const Bytes& pmtSection, int diiVersion = -1, unsigned repeat = 1)
{
    Packetiser p;
    for (unsigned r = 0; r < repeat; ++r) {
        p.section(0x0000, patSection);
        p.section(pmtPid, pmtSection);
        for (const Bytes& s : sections) {
            p.section(pid, s[0] == 0x3B && diiVersion >= 0 ? restampVersion(s, (uint8_t)diiVersion) : s);
        }
    }
    p.padTo(30);
    return p.take();
}

// ---- a Japanese data carousel ----

struct CarouselFile {
    std::string name;
    Bytes content;
};

struct CarouselJpLayout {
    std::vector<CarouselFile> files;   // one module per file, ids from 1
    std::vector<CarouselFile> files8B; // the second carousel (component tag 0x8B); empty: none
    bool zlib = false;
    uint16_t blockSize = 4066;
    unsigned cycles = 3;               // full repetitions of the carousel
    unsigned bumpAfter = 0;            // the DII version goes up after this many cycles (0: never)
    uint16_t diiVersion = 1;
    uint16_t programNumber = 0x0001;
    uint16_t pmtPid = 0x1FC8;
    uint16_t pid80 = 0x0150;
    uint16_t pid8B = 0x0151;
    uint16_t pid89 = 0x0152;
    uint16_t pid8A = 0x0153;
    bool events = true;                // event messages on 0x89, an auxiliary message on 0x80
    bool bit = true;                   // a BIT with an extended broadcaster descriptor
    Bytes affiliationIds{0x01, 0x02};
    // Block order and losses, as receivers meet them: blocks of each module shuffled with this
    // seed (0: in order), every block sent twice, every n-th block dropped in the first cycle.
    uint32_t shuffleSeed = 0;
    bool repeatBlocks = false;
    unsigned dropEvery = 0;
};

// Default level: the stream starts 0x78 0x9C, the header receivers look for.
inline Bytes deflate(const Bytes& data)
{
    uLongf n = compressBound(data.size());
    Bytes out(n);
    if (compress2(out.data(), &n, data.data(), data.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    out.resize(n);
    return out;
}

inline Bytes carouselPmt(const CarouselJpLayout& c)
{
    Bytes dataComponent = dataComponentDescriptor(0x000D, 0x000C);
    std::vector<EsLayout> streams{{0x0D, c.pid80, concat({streamIdentifierDescriptor(0x80), dataComponent})}};
    if (!c.files8B.empty()) {
        streams.push_back({0x0D, c.pid8B, concat({streamIdentifierDescriptor(0x8B), dataComponent})});
    }
    if (c.events) {
        streams.push_back({0x0D, c.pid89, concat({streamIdentifierDescriptor(0x89), dataComponent})});
        streams.push_back({0x0D, c.pid8A, concat({streamIdentifierDescriptor(0x8A), dataComponent})});
    }
    return pmt(c.programNumber, 0x1FFF, {}, streams);
}

struct CarouselModules {
    DiiLayout dii;
    std::vector<std::vector<Bytes>> blocks;  // per module
};

inline CarouselModules carouselModules(const std::vector<CarouselFile>& files, bool zlib, uint16_t blockSize,
                                       uint16_t version, uint8_t moduleVersion)
{
    CarouselModules out;
    out.dii.extension = version;
    out.dii.dataEventId = 1;
    out.dii.downloadIdLow = 0x10;
    out.dii.blockSize = blockSize;
    uint16_t id = 1;
    for (const CarouselFile& f : files) {
        Bytes carried = zlib ? deflate(f.content) : f.content;
        ModuleInfo m;
        m.id = id;
        m.size = (uint32_t)carried.size();
        m.version = moduleVersion;
        m.descriptors = typeDescriptor("application/octet-stream");
        if (zlib) {
            append(m.descriptors, compressionTypeDescriptor(0, (uint32_t)f.content.size()));
        }
        out.dii.modules.push_back(m);
        out.blocks.push_back(moduleBlocks(id, moduleVersion, downloadId(out.dii), carried, blockSize));
        ++id;
    }
    return out;
}

inline Bytes generateCarouselJp(const CarouselJpLayout& c)
{
    Packetiser p;
    Bytes patSection = pat(0x7FE1, {{0x0000, 0x0010}, {c.programNumber, c.pmtPid}});
    Bytes pmtSection = carouselPmt(c);
    for (unsigned cycle = 0; cycle < c.cycles; ++cycle) {
        uint16_t version = (uint16_t)(c.diiVersion + (c.bumpAfter != 0 && cycle >= c.bumpAfter ? 1 : 0));
        uint8_t moduleVersion = (uint8_t)(version & 0xFF);
        CarouselModules m80 = carouselModules(c.files, c.zlib, c.blockSize, version, moduleVersion);
        CarouselModules m8B = carouselModules(c.files8B, c.zlib, c.blockSize, version, moduleVersion);
        p.section(0x0000, patSection);
        p.section(c.pmtPid, pmtSection);
        p.section(c.pid80, dii(m80.dii));
        if (!c.files8B.empty()) {
            p.section(c.pid8B, dii(m8B.dii));
        }
        if (c.bit) {
            Bytes ext = extensionBroadcasterDescriptor(1, 0x0001, c.affiliationIds, {});
            p.section(0x0024, bit(0x7FE1, false, {}, {{0x01, ext}}));
        }
        if (c.events) {
            GeneralEvent e;
            e.eventMsgId = (uint16_t)(0x0100 | (cycle & 0xFF));
            e.privateData = {'e', 'v', (uint8_t)('0' + cycle % 10)};
            p.section(c.pid89, streamDescriptorSection(1, 1, generalEventDescriptor(e)));
            GeneralEvent aux;
            aux.eventMsgId = 0xC801;
            aux.privateData = dpaEmsubi("DMARK", 1, 2, 'T', 'L', "TEXT");
            p.section(c.pid80, streamDescriptorSection(1, 1, generalEventDescriptor(aux)));
        }
        std::mt19937 rng(c.shuffleSeed + cycle);
        size_t counter = 0;
        auto send = [&](uint16_t pid, std::vector<Bytes> blocks) {
            if (c.shuffleSeed != 0) {
                std::shuffle(blocks.begin(), blocks.end(), rng);
            }
            for (const Bytes& b : blocks) {
                if (c.dropEvery != 0 && cycle == 0 && ++counter % c.dropEvery == 0) {
                    continue;
                }
                p.section(pid, b);
                if (c.repeatBlocks) {
                    p.section(pid, b);
                }
            }
        };
        for (const auto& blocks : m80.blocks) {
            send(c.pid80, blocks);
        }
        for (const auto& blocks : m8B.blocks) {
            send(c.pid8B, blocks);
        }
    }
    p.padTo(30);
    return p.take();
}

}  // namespace dsmcc
}  // namespace tsgen
