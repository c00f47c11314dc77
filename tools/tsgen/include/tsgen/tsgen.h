/*
 * Builds synthetic broadcast streams from plain layout structs. Data flows one way: a BitWriter
 * lays down fields bit by bit, descriptor builders wrap the bytes with tag and length, table
 * builders place them in sections closed by longSection or shortSection, and pes wraps elementary
 * data. Packetiser then cuts sections and PES packets into 188-byte packets, keeping one output
 * buffer and a continuity counter per PID, so the order of calls on it is the order of the stream.
 * generateStream runs the whole chain for a StreamLayout, while packetSize works in the other
 * direction and inspects finished bytes.
 */
#pragma once
// Header-only transport-stream writer for fixtures: bit writer, PSI/SI sections with their
// CRC-32, descriptors, PES packets and a packetiser. Written from the standards' syntax alone,
// independent of the engine's decoders, so tests can check one against the other.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tsgen {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacketSize = 188;
constexpr uint16_t kNullPid = 0x1FFF;

// Fields need not be byte aligned, but section and descriptor lengths are taken from size(), so a
// builder should bring its fields to a whole number of bytes before reading the result.
class BitWriter {
public:
    // Appends the low `bits` bits of value, MSB first.
    BitWriter& put(uint64_t value, unsigned bits)
    {
        // Counts down from bits - 1 to 0, so put(5, 3) emits 1, 0, 1. Bits above the requested
        // width are dropped, which putTimestamp relies on when it passes shifted but unmasked
        // values. A width of 0 writes nothing, and a width above 64 would shift out of range.
        for (unsigned i = bits; i-- > 0;) {
            putBit((value >> i) & 1);
        }
        return *this;
    }
    BitWriter& bytes(const Bytes& b)
    {
        // Goes through put instead of a bulk insert, so the bytes land correctly even when the
        // writer stands in the middle of a byte.
        for (uint8_t v : b) {
            put(v, 8);
        }
        return *this;
    }
    BitWriter& text(const std::string& s)
    {
        for (char c : s) {
            // The cast stops a negative char from being sign-extended. Characters are written as
            // raw bytes, with no character-set conversion.
            put((uint8_t)c, 8);
        }
        return *this;
    }
    // Pads with ones up to a byte boundary (reserved bits).
    BitWriter& alignOnes()
    {
        while (bit_ != 0) {
            putBit(1);
        }
        return *this;
    }
    const Bytes& data() const { return out_; }
    // Counts a partly filled last byte as a whole one; its unwritten low bits are zero.
    size_t size() const { return out_.size(); }

private:
    void putBit(unsigned b)
    {
        // bit_ is the number of bits used in the last byte. Zero means the next bit opens a new
        // byte, which starts as 0 so that one bits alone need setting.
        if (bit_ == 0) {
            out_.push_back(0);
        }
        if (b) {
            out_.back() |= (uint8_t)(0x80 >> bit_);
        }
        bit_ = (bit_ + 1) % 8;
    }
    Bytes out_;
    unsigned bit_ = 0;
};

// Bitwise CRC-32/MPEG-2 (no table, so it shares nothing with a table-driven implementation).
inline uint32_t crc32(const uint8_t* data, size_t n)
{
    // Starts from all ones, takes the high bit first and applies no final inversion. The ASCII
    // digits 123456789 give 0x0376E6E7, and running it over a section including its appended CRC
    // gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint32_t)data[i] << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Big-endian, as the multi-byte fields here are: 0x1FC8 becomes 0x1F, 0xC8.
inline void appendU16(Bytes& b, uint16_t v)
{
    b.push_back(v >> 8);
    b.push_back(v & 0xFF);
}

// Covers everything already in the section, so it must run last, after the length field is final.
inline void appendCrc(Bytes& section)
{
    uint32_t c = crc32(section.data(), section.size());
    for (int i = 3; i >= 0; --i) {
        section.push_back((c >> (8 * i)) & 0xFF);
    }
}

// Recomputes section_length from the size and the CRC over everything before it; for tests
// that edit a section.
inline void refreshSection(Bytes& section, bool hasCrc = true)
{
    if (hasCrc) {
        // The old CRC goes first so that the new one covers the edited bytes and not the stale
        // checksum. With hasCrc the section must already end in four CRC bytes and hold at least
        // seven bytes in all; without it, at least three.
        section.resize(section.size() - 4);
    }
    // The length counts what follows the first three bytes, including the CRC about to be
    // appended. A 20-byte section is now 16 bytes, so 16 - 3 + 4 gives 17. The top four bits of
    // byte 1 are flags and are kept.
    size_t sectionLength = section.size() - 3 + (hasCrc ? 4 : 0);
    section[1] = (uint8_t)((section[1] & 0xF0) | ((sectionLength >> 8) & 0x0F));
    section[2] = (uint8_t)(sectionLength & 0xFF);
    if (hasCrc) {
        appendCrc(section);
    }
}

// The table builders fill this by position, so changing the member order would put values in the
// wrong header fields. The extension holds whatever identifies the table: stream id for pat,
// program number for pmt, service id for eit, network id for nit.
struct LongHeader {
    uint8_t tableId = 0;
    uint16_t extension = 0;
    uint8_t version = 0;
    bool currentNext = true;
    uint8_t sectionNumber = 0;
    uint8_t lastSectionNumber = 0;
};

// A section with section_syntax_indicator 1: header, body, CRC_32.
inline Bytes longSection(const LongHeader& h, const Bytes& body, bool privateIndicator = true)
{
    // Five header bytes follow the length field and four CRC bytes follow the body, so an empty
    // body gives 9 and a 12-byte section. The field has 12 bits, so the body must stay within 4086
    // bytes.
    size_t sectionLength = 5 + body.size() + 4;
    BitWriter w;
    w.put(h.tableId, 8).put(1, 1).put(privateIndicator ? 1 : 0, 1).put(3, 2).put(sectionLength, 12);
    w.put(h.extension, 16).put(3, 2).put(h.version, 5).put(h.currentNext ? 1 : 0, 1);
    w.put(h.sectionNumber, 8).put(h.lastSectionNumber, 8).bytes(body);
    // Copied out of the writer because the CRC is computed over the finished bytes and then added
    // behind them.
    Bytes s = w.data();
    appendCrc(s);
    return s;
}

// A section with section_syntax_indicator 0 (TOT carries a CRC_32 all the same).
inline Bytes shortSection(uint8_t tableId, const Bytes& body, bool withCrc)
{
    // There is no five-byte extended header here, so the length is the body plus the optional CRC.
    size_t sectionLength = body.size() + (withCrc ? 4 : 0);
    BitWriter w;
    w.put(tableId, 8).put(0, 1).put(1, 1).put(3, 2).put(sectionLength, 12).bytes(body);
    Bytes s = w.data();
    if (withCrc) {
        appendCrc(s);
    }
    return s;
}

// ---- descriptors ----------------------------------------------------------------------------

inline Bytes descriptor(uint8_t tag, const Bytes& payload)
{
    // The length is a single byte, so payload must not exceed 255 bytes. The builders below pass
    // their payload through without checking this.
    Bytes d{tag, (uint8_t)payload.size()};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes networkNameDescriptor(const std::string& name)
{
    return descriptor(0x40, Bytes(name.begin(), name.end()));
}

inline Bytes serviceListDescriptor(const std::vector<std::pair<uint16_t, uint8_t>>& services)
{
    Bytes p;
    for (auto& s : services) {
        appendU16(p, s.first);
        p.push_back(s.second);
    }
    return descriptor(0x41, p);
}

// One entry of the transmission-type loop in tsInformationDescriptor: an info byte and the
// services it applies to.
struct TransmissionTypeLayout {
    uint8_t info = 0x0F;
    std::vector<uint16_t> serviceIds;
};

inline Bytes tsInformationDescriptor(uint8_t remoteControlKeyId, const std::string& tsName,
                                     const std::vector<TransmissionTypeLayout>& types)
{
    BitWriter w;
    // Name length and type count share one byte, 6 and 2 bits, so at most 63 name bytes and 3
    // types fit. The name TANSY with one type gives 5 << 2 | 1, which is 0x15.
    w.put(remoteControlKeyId, 8).put(tsName.size(), 6).put(types.size(), 2).text(tsName);
    for (auto& t : types) {
        w.put(t.info, 8).put(t.serviceIds.size(), 8);
        for (uint16_t id : t.serviceIds) {
            w.put(id, 16);
        }
    }
    return descriptor(0xCD, w.data());
}

inline Bytes partialReceptionDescriptor(const std::vector<uint16_t>& serviceIds)
{
    Bytes p;
    for (uint16_t id : serviceIds) {
        appendU16(p, id);
    }
    return descriptor(0xFB, p);
}

inline Bytes shortEventDescriptor(const std::string& lang, const std::string& name, const std::string& text)
{
    BitWriter w;
    // The language should have three characters: a longer one is cut, but a shorter one is not
    // padded and would shift the fields after it. With five bytes of overhead, name and text
    // together must stay within 250 bytes to fit the descriptor.
    w.text(lang.substr(0, 3)).put(name.size(), 8).text(name).put(text.size(), 8).text(text);
    return descriptor(0x4D, w.data());
}

inline Bytes contentDescriptorNibbles(const std::vector<std::vector<uint8_t>>& items)
{
    BitWriter w;
    for (auto& i : items) {
        // Four nibbles make two bytes, so {0x0, 0x1, 0xF, 0xF} becomes 0x01, 0xFF. An item with
        // fewer than four values makes at() throw std::out_of_range.
        w.put(i.at(0), 4).put(i.at(1), 4).put(i.at(2), 4).put(i.at(3), 4);
    }
    return descriptor(0x54, w.data());
}

inline Bytes parentalRatingDescriptor(const std::vector<std::pair<std::string, uint8_t>>& ratings)
{
    BitWriter w;
    for (auto& r : ratings) {
        w.text(r.first.substr(0, 3)).put(r.second, 8);
    }
    return descriptor(0x55, w.data());
}

// Packs two decimal digits into one byte, so 59 becomes 0x59. Hundreds are dropped.
inline uint8_t bcd(unsigned v)
{
    return (uint8_t)(((v / 10) % 10) << 4 | (v % 10));
}

// Modified Julian Date of a Gregorian date (EN 300 468 Annex C, inverse).
inline uint16_t mjd(int year, int month, int day)
{
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year. For 2026-12-21 the sum is 14956 + 21 + 46021 + 397 = 61395;
    // for 2026-01-01 it is 14956 + 1 + 45656 + 428 = 61041. The 16-bit result runs out in April
    // 2038.
    int l = (month == 1 || month == 2) ? 1 : 0;
    int y = year - 1900;
    return (uint16_t)(14956 + day + (int)((y - l) * 365.25) + (int)((month + 1 + l * 12) * 30.6001));
}

// Plain calendar fields with no range check and no time zone.
struct DateTime {
    int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Five bytes: a 16-bit date and three BCD bytes. The time is written as given, without zone
// conversion, so eit and tot callers pass local time directly. 2026-12-21 09:30:00 becomes EF D3
// 09 30 00.
inline Bytes utcTime(const DateTime& t)
{
    Bytes b;
    appendU16(b, mjd(t.year, t.month, t.day));
    b.push_back(bcd(t.hour));
    b.push_back(bcd(t.minute));
    b.push_back(bcd(t.second));
    return b;
}

// The defaults describe a fixed offset of plus nine hours, with the same offset after
// timeOfChange.
struct LocalTimeOffsetLayout {
    std::string country = "JPN";
    uint8_t regionId = 0;
    bool negative = false;
    uint8_t offsetHour = 9, offsetMinute = 0;
    DateTime timeOfChange;
    uint8_t nextHour = 9, nextMinute = 0;
};

inline Bytes localTimeOffsetDescriptor(const std::vector<LocalTimeOffsetLayout>& items)
{
    BitWriter w;
    for (auto& i : items) {
        // An item takes 13 bytes: country 3, region and sign 1, offset 2, change time 5, next
        // offset 2. The single 1 bit between region and sign is reserved.
        w.text(i.country.substr(0, 3)).put(i.regionId, 6).put(1, 1).put(i.negative ? 1 : 0, 1);
        w.put(bcd(i.offsetHour), 8).put(bcd(i.offsetMinute), 8).bytes(utcTime(i.timeOfChange));
        w.put(bcd(i.nextHour), 8).put(bcd(i.nextMinute), 8);
    }
    return descriptor(0x58, w.data());
}

struct CopyComponentLayout {
    uint8_t tag = 0;
    uint8_t recordingControl = 0;
    bool hasMaxBitrate = false;
    uint8_t copyControlType = 0;
    uint8_t aps = 0;
    uint8_t maxBitrate = 0;
};

inline Bytes digitalCopyControlDescriptor(uint8_t recordingControl, uint8_t copyControlType, uint8_t aps,
                                          int maxBitrate /* -1: none */,
                                          const std::vector<CopyComponentLayout>& components = {})
{
    BitWriter w;
    w.put(recordingControl, 2).put(maxBitrate >= 0 ? 1 : 0, 1).put(components.empty() ? 0 : 1, 1);
    // The last two bits carry aps when a copy control type is set and are filled with ones
    // otherwise. The call in pmtFor, (0, 2, 0, -1), gives the flag byte 0x08 and nothing after it.
    w.put(copyControlType, 2).put(copyControlType != 0 ? aps : 3, 2);
    // Any non-negative value, zero included, sets the flag above and adds the byte. The two
    // conditions must agree, or a reader would misplace the component loop.
    if (maxBitrate >= 0) {
        w.put(maxBitrate, 8);
    }
    if (!components.empty()) {
        // Components go to a writer of their own because their total byte count has to be written
        // before them. An entry takes two bytes, or three with a bitrate.
        BitWriter c;
        for (auto& k : components) {
            c.put(k.tag, 8).put(k.recordingControl, 2).put(k.hasMaxBitrate ? 1 : 0, 1).put(1, 1);
            c.put(k.copyControlType, 2).put(k.copyControlType != 0 ? k.aps : 3, 2);
            if (k.hasMaxBitrate) {
                c.put(k.maxBitrate, 8);
            }
        }
        w.put(c.size(), 8).bytes(c.data());
    }
    return descriptor(0xC1, w.data());
}

inline Bytes contentAvailabilityDescriptor(bool copyRestriction, bool imageConstraint, bool retentionMode,
                                           uint8_t retentionState, bool encryption)
{
    BitWriter w;
    w.put(1, 1).put(copyRestriction, 1).put(imageConstraint, 1).put(retentionMode, 1).put(retentionState, 3);
    w.put(encryption, 1);
    return descriptor(0xDE, w.data());
}

inline Bytes extensionBroadcasterDescriptor(uint8_t type, uint16_t terrestrialId, const Bytes& affiliations,
                                            const std::vector<std::pair<uint16_t, uint8_t>>& broadcasters)
{
    BitWriter w;
    w.put(type, 4).put(0xF, 4);
    // For other types the payload is the one byte already written, and the remaining arguments are
    // ignored.
    if (type == 1) {
        // Both counts are 4-bit fields, so at most 15 affiliations and 15 broadcasters can be
        // described.
        w.put(terrestrialId, 16).put(affiliations.size(), 4).put(broadcasters.size(), 4).bytes(affiliations);
        for (auto& b : broadcasters) {
            w.put(b.first, 16).put(b.second, 8);
        }
    }
    return descriptor(0xCE, w.data());
}

inline Bytes streamIdentifierDescriptor(uint8_t componentTag)
{
    return descriptor(0x52, Bytes{componentTag});
}

// ---- tables ----------------------------------------------------------------------------------

inline Bytes loop12(const Bytes& descriptors)
{
    BitWriter w;
    // Four reserved ones and a 12-bit byte count in front of the descriptors; an empty loop gives
    // F0 00. The total must stay within 4095 bytes.
    w.put(0xF, 4).put(descriptors.size(), 12).bytes(descriptors);
    return w.data();
}

// An entry is four bytes, with three reserved ones ahead of the 13-bit PID. Program 0 names the
// network PID, so {0x0000, 0x0010} becomes 00 00 E0 10.
inline Bytes pat(uint16_t tsId, const std::vector<std::pair<uint16_t, uint16_t>>& programs, uint8_t version = 0)
{
    BitWriter w;
    for (auto& p : programs) {
        w.put(p.first, 16).put(7, 3).put(p.second, 13);
    }
    return longSection({0x00, tsId, version, true, 0, 0}, w.data(), false);
}

struct EsLayout {
    uint8_t streamType = 0x1B;
    uint16_t pid = 0;
    Bytes descriptors;
};

// Passes false for the private indicator, as pat does, so the bit after the syntax indicator is 0;
// the other long tables here leave it at 1.
inline Bytes pmt(uint16_t programNumber, uint16_t pcrPid, const Bytes& programDescriptors,
                 const std::vector<EsLayout>& streams, uint8_t version = 0)
{
    BitWriter w;
    w.put(7, 3).put(pcrPid, 13).bytes(loop12(programDescriptors));
    for (auto& s : streams) {
        w.put(s.streamType, 8).put(7, 3).put(s.pid, 13).bytes(loop12(s.descriptors));
    }
    return longSection({0x02, programNumber, version, true, 0, 0}, w.data(), false);
}

struct NitTsLayout {
    uint16_t tsId = 0;
    uint16_t onId = 0;
    Bytes descriptors;
};

inline Bytes nit(uint16_t networkId, const Bytes& networkDescriptors, const std::vector<NitTsLayout>& streams,
                 uint8_t version = 0, uint8_t tableId = 0x40)
{
    // The stream loop is built first because its byte length precedes it in the section.
    BitWriter loop;
    for (auto& t : streams) {
        loop.put(t.tsId, 16).put(t.onId, 16).bytes(loop12(t.descriptors));
    }
    BitWriter w;
    w.bytes(loop12(networkDescriptors)).put(0xF, 4).put(loop.size(), 12).bytes(loop.data());
    return longSection({tableId, networkId, version, true, 0, 0}, w.data());
}

// One event entry: 12 fixed bytes plus its descriptors. The duration fields are plain numbers that
// eit converts to BCD.
struct EventLayout {
    uint16_t eventId = 0;
    DateTime start;
    uint8_t durationHour = 1, durationMinute = 0, durationSecond = 0;
    uint8_t runningStatus = 4;
    bool freeCaMode = false;
    Bytes descriptors;
};

inline Bytes eit(uint8_t tableId, uint16_t serviceId, uint16_t tsId, uint16_t onId, uint8_t sectionNumber,
                 uint8_t lastSectionNumber, const std::vector<EventLayout>& events, uint8_t version = 0,
                 uint8_t segmentLast = 0xFF, uint8_t lastTableId = 0)
{
    BitWriter w;
    // 0xFF for segmentLast stands for the last section number, and 0 for lastTableId below stands
    // for the table's own id. A single-table schedule can leave both at their defaults.
    w.put(tsId, 16).put(onId, 16).put(segmentLast == 0xFF ? lastSectionNumber : segmentLast, 8);
    w.put(lastTableId != 0 ? lastTableId : tableId, 8);
    for (auto& e : events) {
        w.put(e.eventId, 16).bytes(utcTime(e.start));
        w.put(bcd(e.durationHour), 8).put(bcd(e.durationMinute), 8).put(bcd(e.durationSecond), 8);
        // Running status, the CA flag and the descriptor length share 16 bits, so loop12, which
        // writes four reserved ones there, cannot be used.
        w.put(e.runningStatus, 3).put(e.freeCaMode, 1).put(e.descriptors.size(), 12).bytes(e.descriptors);
    }
    return longSection({tableId, serviceId, version, true, sectionNumber, lastSectionNumber}, w.data());
}

inline Bytes tot(const DateTime& jst, const Bytes& descriptors)
{
    BitWriter w;
    w.bytes(utcTime(jst)).bytes(loop12(descriptors));
    return shortSection(0x73, w.data(), true);
}

struct BroadcasterLayout {
    uint8_t id = 0;
    Bytes descriptors;
};

inline Bytes bit(uint16_t onId, bool viewPropriety, const Bytes& firstDescriptors,
                 const std::vector<BroadcasterLayout>& broadcasters, uint8_t version = 0)
{
    BitWriter w;
    // Same shape as loop12, except that the lowest of the four leading bits carries viewPropriety.
    w.put(7, 3).put(viewPropriety, 1).put(firstDescriptors.size(), 12).bytes(firstDescriptors);
    for (auto& b : broadcasters) {
        w.put(b.id, 8).put(0xF, 4).put(b.descriptors.size(), 12).bytes(b.descriptors);
    }
    return longSection({0xC4, onId, version, true, 0, 0}, w.data());
}

inline Bytes sdt(uint16_t tsId, uint16_t onId, const std::vector<std::pair<uint16_t, std::string>>& services)
{
    BitWriter w;
    w.put(onId, 16).put(0xFF, 8);
    for (auto& s : services) {
        BitWriter d;
        // A service type byte, an empty provider name shown by its zero length, then the service
        // name with its length.
        d.put(0x01, 8).put(0, 8).put(s.second.size(), 8).text(s.second);
        Bytes desc = descriptor(0x48, d.data());
        w.put(s.first, 16).put(0x3F, 6).put(0, 1).put(1, 1).put(4, 3).put(0, 1).put(desc.size(), 12).bytes(desc);
    }
    return longSection({0x42, tsId, 0, true, 0, 0}, w.data());
}

// ---- PES -------------------------------------------------------------------------------------

inline void putTimestamp(BitWriter& w, unsigned prefix, uint64_t ts)
{
    // Splits the 33-bit value into 3, 15 and 15 bits with a marker bit after each, 40 bits in
    // total. With prefix 2, 900000 splits into 0, 27 and 15264 and becomes 21 00 37 77 41. Bits
    // above the 33rd are lost.
    w.put(prefix, 4).put(ts >> 30, 3).put(1, 1).put(ts >> 15, 15).put(1, 1).put(ts, 15).put(1, 1);
}

// A PES packet with the optional header (stream ids other than the header-less kinds). pts/dts
// < 0 leave them out; openLength writes PES_packet_length 0.
inline Bytes pes(uint8_t streamId, const Bytes& payload, int64_t pts, int64_t dts = -1, bool openLength = false,
                 bool dataAlignment = true)
{
    BitWriter h;
    // 3 means both timestamps, 2 means pts alone. A dts without a pts is left out, since the flags
    // are then 0.
    unsigned flags = pts >= 0 ? (dts >= 0 ? 3 : 2) : 0;
    h.put(2, 2).put(0, 2).put(0, 1).put(dataAlignment, 1).put(0, 1).put(0, 1);
    // The header data length must match the timestamps written below: 5 bytes for each one.
    h.put(flags, 2).put(0, 6).put(flags == 3 ? 10 : flags == 2 ? 5 : 0, 8);
    if (flags == 2) {
        putTimestamp(h, 2, (uint64_t)pts);
    } else if (flags == 3) {
        putTimestamp(h, 3, (uint64_t)pts);
        putTimestamp(h, 1, (uint64_t)dts);
    }
    // Counts everything after the 6-byte start: three header bytes, the timestamps and the
    // payload. A 120-byte payload with a pts gives 3 + 5 + 120 = 128. A total too big for 16 bits
    // is written as 0, the same as openLength.
    size_t packetLength = h.size() + payload.size();
    Bytes out{0x00, 0x00, 0x01, streamId};
    appendU16(out, openLength || packetLength > 0xFFFF ? 0 : (uint16_t)packetLength);
    out.insert(out.end(), h.data().begin(), h.data().end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// ---- ARIB caption PES (data group in a synchronised PES payload) -----------------------------

// Bitwise CRC-16/XMODEM (polynomial 0x1021, initial 0), as the data group carries it.
inline uint16_t crc16Ccitt(const uint8_t* data, size_t n)
{
    // Feeds bytes in high bit first with no final inversion; the ASCII digits 123456789 give
    // 0x31C3.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
        }
    }
    return crc;
}

// One unit for captionStatement or captionManagement: a separator byte, a parameter and a 24-bit
// length before the data.
inline Bytes captionDataUnit(uint8_t parameter, const Bytes& data)
{
    BitWriter w;
    w.put(0x1F, 8).put(parameter, 8).put(data.size(), 24).bytes(data);
    return w.data();
}

// Statement data: TMD, STM when TMD is 1 or 2, data_unit_loop_length and the units.
inline Bytes captionStatement(const std::vector<Bytes>& units, uint8_t tmd = 0)
{
    Bytes loop;
    for (auto& u : units) {
        loop.insert(loop.end(), u.begin(), u.end());
    }
    BitWriter w;
    w.put(tmd, 2).put(0x3F, 6);
    // The time field is present for these two modes alone. Its 36 bits and four filler ones make
    // five bytes, so the loop length that follows stays byte aligned.
    if (tmd == 1 || tmd == 2) {
        w.put(0x012345678ull, 36).put(0xF, 4);
    }
    w.put(loop.size(), 24).bytes(loop);
    return w.data();
}

struct CaptionLanguageLayout {
    std::string code = "jpn";
    uint8_t dmf = 0x0A;
    uint8_t format = 0x0F;
    uint8_t tcs = 0;
};

inline Bytes captionManagement(const std::vector<CaptionLanguageLayout>& languages, const std::vector<Bytes>& units = {})
{
    Bytes loop;
    for (auto& u : units) {
        loop.insert(loop.end(), u.begin(), u.end());
    }
    BitWriter w;
    w.put(0, 2).put(0x3F, 6).put(languages.size(), 8);
    for (size_t i = 0; i < languages.size(); ++i) {
        const CaptionLanguageLayout& l = languages[i];
        // The language's position in the list is its tag. The field is 3 bits wide, so tags repeat
        // after eight languages.
        w.put(i, 3).put(1, 1).put(l.dmf, 4);
        // Display modes 12 to 14 carry one more byte before the language code; leaving it out
        // would shift the rest of the entry.
        if (l.dmf >= 12 && l.dmf <= 14) {
            w.put(0, 8);
        }
        // The code is written whole, so it must be exactly three characters to keep the entry at
        // its expected size.
        w.text(l.code).put(l.format, 4).put(l.tcs, 2).put(0, 2);
    }
    w.put(loop.size(), 24).bytes(loop);
    return w.data();
}

// Puts a five-byte header in front of the data. The size field has 16 bits, so groupData must stay
// within 65535 bytes.
inline Bytes captionGroup(uint8_t groupId, const Bytes& groupData)
{
    BitWriter w;
    w.put(groupId, 6).put(0, 2).put(0, 8).put(0, 8).put(groupData.size(), 16).bytes(groupData);
    return w.data();
}

// data_identifier 0x80, private_stream_id 0xFF, PES_data_packet_header_length 0, the group, CRC-16.
inline Bytes captionPayload(const Bytes& group)
{
    Bytes out{0x80, 0xFF, 0xF0};
    out.insert(out.end(), group.begin(), group.end());
    // The checksum covers the group alone, not the three bytes in front of it.
    appendU16(out, crc16Ccitt(group.data(), group.size()));
    return out;
}

// ---- packetiser -------------------------------------------------------------------------------

struct PcrLayout {
    uint64_t base = 0;  // 33 bits, 90 kHz
    uint16_t extension = 0;
};

// Appends whole packets to out_ in call order. The counters in cc_ belong to the instance, so a
// PID's packets should come from one Packetiser to keep its numbering continuous.
class Packetiser {
public:
    // One or more packets carrying `sections` on pid: each run of sections starts in a packet with
    // payload_unit_start_indicator and pointer_field; several sections share a packet when
    // `pack` is set; the last packet is filled with 0xFF.
    void sections(uint16_t pid, const std::vector<Bytes>& sections, bool pack = true)
    {
        Bytes stream;
        std::vector<size_t> starts;
        for (auto& s : sections) {
            // Without packing, the sections gathered so far are flushed before the next is added,
            // so that one opens its own packet. starts holds offsets into stream and must be
            // cleared with it.
            if (!pack && !stream.empty()) {
                flushSections(pid, stream, starts);
                stream.clear();
                starts.clear();
            }
            starts.push_back(stream.size());
            stream.insert(stream.end(), s.begin(), s.end());
        }
        if (!stream.empty()) {
            flushSections(pid, stream, starts);
        }
    }

    // A lone section fills its last packet with stuffing, so separate calls do not share packets.
    void section(uint16_t pid, const Bytes& s) { sections(pid, {s}); }

    // A PES packet split over packets; the first may carry a PCR; the last is padded with
    // adaptation-field stuffing.
    void pesPacket(uint16_t pid, const Bytes& pes, const PcrLayout* pcr = nullptr)
    {
        size_t pos = 0;
        bool first = true;
        while (pos < pes.size() || first) {
            Bytes content;  // adaptation field after its length byte
            if (first && pcr != nullptr) {
                content = pcrField(*pcr);
            }
            // The field's length byte is added here because content leaves it out. With a PCR that
            // is 1 + 7 = 8 bytes, leaving 176 for the payload.
            size_t minField = content.empty() ? 0 : 1 + content.size();
            size_t room = 184 - minField;
            size_t n = std::min(room, pes.size() - pos);
            // When the data falls short, the adaptation field grows to fill the gap. A 319-byte
            // PES with a PCR puts 176 bytes in the first packet; the second holds 143, so its
            // field becomes 184 - 143 = 41 bytes and the packet is again 4 + 41 + 143 = 188.
            size_t fieldTotal = n < room ? 184 - n : minField;
            Bytes af = makeField(content, fieldTotal);
            Bytes p = header(pid, first, af.empty() ? 1 : 3, counter(pid));
            p.insert(p.end(), af.begin(), af.end());
            p.insert(p.end(), pes.begin() + pos, pes.begin() + pos + n);
            out_.insert(out_.end(), p.begin(), p.end());
            pos += n;
            first = false;
        }
    }

    // A packet with only an adaptation field carrying the PCR.
    void pcrOnly(uint16_t pid, const PcrLayout& pcr)
    {
        Bytes af = makeField(pcrField(pcr), 184);
        Bytes p = header(pid, false, 2, counter(pid));
        p.insert(p.end(), af.begin(), af.end());
        out_.insert(out_.end(), p.begin(), p.end());
    }

    void nullPackets(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            // Null packets carry counter 0 and bypass cc_, so padding does not disturb any
            // numbering.
            Bytes p = header(kNullPid, false, 1, 0);
            p.resize(kPacketSize, 0xFF);
            out_.insert(out_.end(), p.begin(), p.end());
        }
    }

    // Pads with null packets up to a multiple of `packets` packets.
    void padTo(size_t packets)
    {
        // Counts whole packets, so bytes added through raw should come in multiples of 188. The
        // argument must not be 0, as it is used as a divisor.
        size_t have = out_.size() / kPacketSize;
        if (have % packets != 0) {
            nullPackets(packets - have % packets);
        }
    }

    // Appends the bytes unchanged, without checking their size or advancing a counter, which lets
    // a test insert packets of its own making.
    void raw(const Bytes& packet) { out_.insert(out_.end(), packet.begin(), packet.end()); }

    const Bytes& data() const { return out_; }
    // Hands over the buffer without copying. The counters stay, so packets written later continue
    // the numbering.
    Bytes take() { return std::move(out_); }

    // Adaptation field content for a PCR: flags, base (33 bits), six reserved bits set to 1,
    // extension (9 bits).
    static Bytes pcrField(const PcrLayout& pcr)
    {
        BitWriter w;
        // The flags byte sets the PCR flag alone. 8 + 33 + 6 + 9 bits make exactly 7 bytes.
        w.put(0x10, 8).put(pcr.base, 33).put(0x3F, 6).put(pcr.extension, 9);
        return w.data();
    }

    // afc is 1 for payload, 2 for an adaptation field, 3 for both. header(0, true, 1, 0) gives 47
    // 40 00 10. PID and counter are cut to 13 and 4 bits.
    static Bytes header(uint16_t pid, bool pusi, unsigned afc, uint8_t cc)
    {
        BitWriter w;
        w.put(0x47, 8).put(0, 1).put(pusi, 1).put(0, 1).put(pid, 13).put(0, 2).put(afc, 2).put(cc, 4);
        return w.data();
    }

private:
    // Returns the current value and then advances it. A PID seen for the first time starts at 0,
    // because the map creates a zero entry, and 15 wraps to 0.
    uint8_t counter(uint16_t pid)
    {
        uint8_t& c = cc_[pid];
        uint8_t v = c;
        c = (c + 1) & 0x0F;
        return v;
    }

    // An adaptation field of exactly `total` bytes (length byte included): `content` (flags
    // first) or a zero flags byte, then 0xFF stuffing.
    static Bytes makeField(const Bytes& content, size_t total)
    {
        Bytes af;
        // Zero means no field at all, which pesPacket reads as a payload-only packet.
        if (total == 0) {
            return af;
        }
        // The length byte does not count itself. A total of 1 is therefore a lone 0 byte, the way
        // to fill a gap of one byte. A total of 41 without content gives 0x28, a zero flags byte
        // and 39 bytes of 0xFF.
        af.push_back((uint8_t)(total - 1));
        if (total >= 2) {
            if (content.empty()) {
                af.push_back(0x00);
            } else {
                af.insert(af.end(), content.begin(), content.end());
            }
        }
        // Would cut content that does not fit, so total must be at least content.size() + 1.
        af.resize(total, 0xFF);
        return af;
    }

    // Cuts joined sections into packets. Positions in starts must be ascending offsets into
    // stream. A pointer goes to the first section beginning in a packet; later ones there follow
    // it directly.
    void flushSections(uint16_t pid, const Bytes& stream, const std::vector<size_t>& starts)
    {
        size_t pos = 0;
        size_t nextStart = 0;
        while (pos < stream.size()) {
            // Does a section start inside the next packet's payload?
            while (nextStart < starts.size() && starts[nextStart] < pos) {
                ++nextStart;
            }
            // With the pointer byte taken, 183 bytes remain, so the offsets pos to pos + 182 can
            // be pointed to. This packet's pointer is the distance from pos, 0 when a section
            // begins right there.
            bool pusi = nextStart < starts.size() && starts[nextStart] < pos + 183;
            // A section starting on the last byte cannot be pointed to: end this packet with
            // stuffing and start the section in the next one.
            bool cutShort = !pusi && nextStart < starts.size() && starts[nextStart] == pos + 183;
            Bytes payload;
            if (pusi) {
                payload.push_back((uint8_t)(starts[nextStart] - pos));
            }
            // Sections of 366 and 10 bytes show the short case: the first packet takes 183 bytes
            // after its pointer, and the second section then starts at 183 + 183. The second
            // packet stops at 183 bytes with one byte of stuffing, and the third opens with
            // pointer 0.
            size_t n = std::min(stream.size() - pos, (size_t)(cutShort ? 183 : 184 - payload.size()));
            payload.insert(payload.end(), stream.begin() + pos, stream.begin() + pos + n);
            pos += n;
            payload.resize(184, 0xFF);
            Bytes p = header(pid, pusi, 1, counter(pid));
            p.insert(p.end(), payload.begin(), payload.end());
            out_.insert(out_.end(), p.begin(), p.end());
        }
    }

    Bytes out_;
    std::map<uint16_t, uint8_t> cc_;
};

// ---- reading ----------------------------------------------------------------------------------

// The packet size of a transport stream: 188, or 204 (188 and a 16-byte trailer, as some captures
// keep them); 0 when the bytes do not start with packets led by the sync byte (the first eight,
// or all there are).
inline size_t packetSize(const Bytes& ts)
{
    for (size_t size : {kPacketSize, (size_t)204}) {
        // Input shorter than one packet makes want 0, which is not accepted as a match. 188 is
        // tried first, so a lone packet with its trailer is reported as 188.
        size_t want = std::min<size_t>(8, ts.size() / size), ok = 0;
        while (ok < want && ts[ok * size] == 0x47) {
            ++ok;
        }
        if (want > 0 && ok == want) {
            return size;
        }
    }
    return 0;
}

// ---- an ISDB-T-shaped stream --------------------------------------------------------------------

struct ServiceLayout {
    // Identifiers and PIDs default to the same values for every instance, so a second service
    // needs its own.
    uint16_t serviceId = 0x0001;
    uint16_t pmtPid = 0x1FC8;
    uint16_t videoPid = 0x0111;
    uint16_t audioPid = 0x0112;
    std::string eventName = "News";
    std::string eventText = "Evening news";
    // A caption component when not 0; its PES payloads go out once, in the first cycle.
    uint16_t captionPid = 0;
    // generateStream sends these without testing captionPid, so set both together; pmtFor
    // announces the component when the PID is not 0.
    std::vector<Bytes> captionPayloads;
};

// The network id also serves as the original network id in the NIT and EIT sections.
struct StreamLayout {
    uint16_t networkId = 0x7FE1;
    uint16_t tsId = 0x7FE1;
    std::string networkName = "Tansy Net";
    std::string tsName = "TANSY";
    uint8_t remoteControlKeyId = 3;
    std::vector<ServiceLayout> services{ServiceLayout{}};
    DateTime jst{2026, 12, 21, 9, 30, 0};
    unsigned cycles = 4;        // table repetitions
    unsigned pesPerCycle = 2;   // PES packets per service and cycle
    bool fileMode = true;       // pad to 5,640-byte blocks
    // A new EIT version every N cycles (0 never); each version's event texts end in " V<version>".
    unsigned eitVersionEvery = 0;
};

inline Bytes nitFor(const StreamLayout& streamLayout)
{
    // The same list of service ids goes into both the transmission type entry and the partial
    // reception descriptor.
    std::vector<uint16_t> ids;
    for (auto& s : streamLayout.services) {
        ids.push_back(s.serviceId);
    }
    TransmissionTypeLayout tt;
    tt.info = 0x0F;
    tt.serviceIds = ids;
    Bytes tsDescriptors = concat({tsInformationDescriptor(streamLayout.remoteControlKeyId, streamLayout.tsName, {tt}),
                                  partialReceptionDescriptor(ids)});
    return nit(streamLayout.networkId, networkNameDescriptor(streamLayout.networkName), {{streamLayout.tsId, streamLayout.networkId, tsDescriptors}});
}

inline Bytes pmtFor(const ServiceLayout& s)
{
    Bytes program = digitalCopyControlDescriptor(0, 2, 0, -1);
    std::vector<EsLayout> streams{{0x1B, s.videoPid, streamIdentifierDescriptor(0x81)},
                                {0x0F, s.audioPid, streamIdentifierDescriptor(0x83)}};
    if (s.captionPid != 0) {
        streams.push_back({0x06, s.captionPid, streamIdentifierDescriptor(0x87)});
    }
    // The video PID is named as the PCR PID, matching generateStream, which attaches the clock to
    // the video packets. Moving the PCR needs a change in both places.
    return pmt(s.serviceId, s.videoPid, program, streams);
}

inline std::vector<Bytes> eitFor(const StreamLayout& streamLayout, const ServiceLayout& s, uint8_t version = 0)
{
    // The version mark makes texts differ between versions, so a test can tell which one it read.
    // It stays empty when versioning is off, and an empty event text remains empty.
    std::string mark = streamLayout.eitVersionEvery ? " V" + std::to_string(version) : "";
    EventLayout present;
    present.eventId = 0x0100;
    present.start = streamLayout.jst;
    present.runningStatus = 4;
    present.descriptors = concat({shortEventDescriptor("jpn", s.eventName + mark, s.eventText.empty() ? "" : s.eventText + mark),
                                  contentDescriptorNibbles({{0x0, 0x1, 0xF, 0xF}}),
                                  parentalRatingDescriptor({{"JPN", 0x01}})});
    EventLayout following;
    following.eventId = 0x0101;
    following.start = streamLayout.jst;
    following.start.hour = (streamLayout.jst.hour + 1) % 24;
    following.runningStatus = 1;
    following.descriptors = shortEventDescriptor("jpn", s.eventName + " 2" + mark, "");
    // Section 0 holds the present event and section 1 the following one, both with 1 as the last
    // section number.
    return {eit(0x4E, s.serviceId, streamLayout.tsId, streamLayout.networkId, 0, 1, {present}, version),
            eit(0x4E, s.serviceId, streamLayout.tsId, streamLayout.networkId, 1, 1, {following}, version)};
}

inline Bytes totFor(const StreamLayout& streamLayout)
{
    LocalTimeOffsetLayout lto;
    lto.timeOfChange = streamLayout.jst;
    return tot(streamLayout.jst, localTimeOffsetDescriptor({lto}));
}

inline Bytes generateStream(const StreamLayout& streamLayout)
{
    Packetiser p;
    // Program 0 points to PID 0x0010, the one the NIT is sent on below.
    std::vector<std::pair<uint16_t, uint16_t>> programs{{0x0000, 0x0010}};
    for (auto& s : streamLayout.services) {
        programs.push_back({s.serviceId, s.pmtPid});
    }
    // These three do not change between cycles, so they are built once and repeated.
    Bytes patSection = pat(streamLayout.tsId, programs);
    Bytes nitSection = nitFor(streamLayout);
    Bytes totSection = totFor(streamLayout);
    uint64_t clock = 900000;  // 90 kHz
    for (unsigned c = 0; c < streamLayout.cycles; ++c) {
        p.section(0x0000, patSection);
        p.section(0x0010, nitSection);
        // With eitVersionEvery at 2, cycles 0 and 1 carry version 0 and cycles 2 and 3 carry
        // version 1. The modulo matches the 5-bit version field, so the number in the event texts
        // wraps together with it.
        uint8_t eitVersion = streamLayout.eitVersionEvery ? (uint8_t)((c / streamLayout.eitVersionEvery) % 32) : 0;
        for (auto& s : streamLayout.services) {
            p.section(s.pmtPid, pmtFor(s));
            p.sections(0x0027, eitFor(streamLayout, s, eitVersion));
        }
        p.section(0x0014, totSection);
        for (unsigned k = 0; k < streamLayout.pesPerCycle; ++k) {
            for (auto& s : streamLayout.services) {
                PcrLayout pcr{clock * 1, 0};
                Bytes video(300, 0x00);
                // An H.264 access unit delimiter, so probing tools see a video start code.
                video[0] = 0; video[1] = 0; video[2] = 0; video[3] = 1; video[4] = 0x09; video[5] = 0xF0;
                // The PCR equals the dts, and the pts lies 9000 ticks, a tenth of a second, later.
                // The open length writes 0 as the packet length. The PES is 319 bytes and takes
                // two packets.
                p.pesPacket(s.videoPid, pes(0xE0, video, (int64_t)clock + 9000, (int64_t)clock, true), &pcr);
                Bytes audio(120, 0x00);
                // An ADTS header (AAC LC, 48 kHz, stereo) for the frame length.
                size_t frame = audio.size();
                // The 13-bit frame length, header included, is spread over bytes 3 to 5. For 120
                // bytes they become 0x80, 0x0F and 0x1F. Changing the buffer size keeps them
                // right, as frame is read from it.
                audio[0] = 0xFF; audio[1] = 0xF1; audio[2] = 0x4C; audio[3] = 0x80 | (uint8_t)((frame >> 11) & 3);
                audio[4] = (uint8_t)(frame >> 3); audio[5] = (uint8_t)(((frame & 7) << 5) | 0x1F); audio[6] = 0xFC;
                p.pesPacket(s.audioPid, pes(0xC0, audio, (int64_t)clock + 9000));
                // Sent once at the very start, with the same pts as the first video and audio.
                if (c == 0 && k == 0) {
                    for (auto& caption : s.captionPayloads) {
                        p.pesPacket(s.captionPid, pes(0xBD, caption, (int64_t)clock + 9000));
                    }
                }
            }
            // Advances after all services have been served, so they share one timeline. 3003 ticks
            // at 90 kHz is one frame at about 29.97 per second.
            clock += 3003;
        }
    }
    if (streamLayout.fileMode) {
        // The default layout gives 11 packets per cycle, 44 in all, so 16 null packets bring it to
        // 60.
        p.padTo(30);  // 30 packets = 5,640 bytes, the file reader's block
    }
    return p.take();
}

}  // namespace tsgen
