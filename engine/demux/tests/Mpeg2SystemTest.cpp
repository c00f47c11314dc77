/*
 * Feeds hand-made transport packets to the demultiplexer and checks its return codes, the payloads
 * its callbacks receive and the state it keeps between chunks. Filters get a FilterUser as their
 * user pointer and append to a shared Recorder, so one list shows the order of deliveries across
 * filters. The fixture starts a demultiplexer before each test and terminates it afterwards. Feed
 * takes the chunk path, with its remainder and sync search, while Demux_ProcessPacket is called
 * directly where the code of a single packet matters. Packets of one PID must carry consecutive
 * counters unless a test wants a break.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <cstring>
#include <string>
#include <vector>

#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "os/DebugPolicy.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

// One callback call, copied so that it can be compared after the engine has reused or released its
// buffer.
struct Delivery {
    uint16_t pid;
    Bytes data;
    // Stays zeroed when the callback gets no header information.
    PesHeaderInfo pes;
    // The id of the FilterUser, which tells apart several filters on one PID.
    int filter;
};

struct Recorder {
    std::vector<Delivery> got;
};

// The user pointer of a filter. The engine holds its address, so it must stay in place while
// packets are fed.
struct FilterUser {
    Recorder* rec;
    int id;
    Mpeg2System* system = nullptr;
    // Actions a callback takes once, to test removal during delivery.
    uint16_t removeKey = 0;
    bool removeOwn = false;
    // The key returned by Mpeg2System_AddPid, needed for removal. It can differ from the PID when
    // several filters share one.
    uint16_t ownKey = 0;
};

// Records the delivery first and then carries out a requested removal, so a filter that removes
// itself still shows up once. Returning 1 after a removal tells the engine to stop this filter's
// work on the packet.
int OnData(uint16_t pid, uint8_t* data, uint32_t length, void* info, void* user, uint32_t, uint32_t first,
           uint32_t last)
{
    FilterUser* u = static_cast<FilterUser*>(user);
    Delivery d{pid, Bytes(data, data + length), {}, u->id};
    if (info != nullptr && u->rec != nullptr) {
        d.pes = *static_cast<PesHeaderInfo*>(info);
    }
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    u->rec->got.push_back(d);
    int result = 0;
    if (u->removeKey != 0) {
        Mpeg2System_RemovePid(u->system, u->removeKey);
        // Cleared so that a later delivery does not try the removal again.
        u->removeKey = 0;
        result = 1;
    }
    if (u->removeOwn) {
        u->removeOwn = false;
        Mpeg2System_RemovePid(u->system, u->ownKey);
        result = 1;
    }
    return result;
}

class DemuxTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a demultiplexer that
    // did not start.
    void SetUp() override { ASSERT_EQ(Mpeg2System_Initialize(&sys), 1); }
    void TearDown() override { Mpeg2System_Terminate(&sys); }

    // Registers a section filter and returns its key, or 0 if the engine refused it. System and
    // key are stored in the user data because OnData needs both to remove filters.
    uint16_t AddSection(uint16_t pid, FilterUser* u, const Mpeg2BufferOption* opt = nullptr)
    {
        u->system = &sys;
        u->ownKey = Mpeg2System_AddPid(&sys, pid, MPEG2_KIND_SECTION, opt, OnData, nullptr, u);
        return u->ownKey;
    }
    uint16_t AddPes(uint16_t pid, FilterUser* u, const Mpeg2BufferOption* opt = nullptr)
    {
        u->system = &sys;
        u->ownKey = Mpeg2System_AddPid(&sys, pid, MPEG2_KIND_PES, opt, OnData, nullptr, u);
        return u->ownKey;
    }
    // The tag names the stream the chunk comes from and is compared with the target stream. The
    // result is 0 for an accepted chunk and 1 for a refused one; errors of single packets do not
    // show in it.
    int Feed(const Bytes& b, uint32_t tag = 0) { return Mpeg2System_ProcessData(&sys, b.data(), (uint32_t)b.size(), tag, 0); }

    Mpeg2System sys{};
    Recorder rec;
};

// A section with a given table_id and a body of n bytes, with a valid CRC.
Bytes Section(uint8_t tableId, size_t bodySize, uint8_t fill = 0x11)
{
    // The section is 12 bytes longer than its body: 8 of header and 4 of CRC. Section(0x40, 20) is
    // therefore 32 bytes.
    return tsgen::longSection({tableId, 0x0001, 0, true, 0, 0}, Bytes(bodySize, fill));
}

// Builds one packet and pads it with 0xFF to 188 bytes; a payload over 184 bytes would be cut.
// With afc 2 or 3 the payload must begin with the adaptation field, length byte included.
Bytes Packet(uint16_t pid, bool pusi, uint8_t cc, const Bytes& payload, unsigned afc = 1)
{
    Bytes p = tsgen::Packetiser::header(pid, pusi, afc, cc);
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    return p;
}

}  // namespace

TEST(Crc, CheckValues)
{
    const uint8_t check[] = "123456789";
    // The usual check values over the digits 1 to 9, for CRC-32/MPEG-2 here and for CRC-16 with
    // polynomial 0x1021 and start value 0 below.
    EXPECT_EQ(crc32_chcek(check, 9), 0x0376E6E7u);
    EXPECT_EQ(CrcCcitt(check, 9), 0x31C3);
    // A section checked over its CRC field gives 0, and the field matches the leading bytes.
    Bytes s = Section(0x40, 30);
    EXPECT_EQ(crc32_chcek(s.data(), (uint32_t)s.size()), 0u);
    EXPECT_EQ(crc32_chcek(s.data(), (uint32_t)s.size() - 4), tsgen::crc32(s.data(), s.size() - 4));
}

TEST(Demux, ErrorTexts)
{
    EXPECT_STREQ(Mpeg2System_GetPacketErrorMessage(0), "Not Error");
    EXPECT_STREQ(Mpeg2System_GetPacketErrorMessage(5), "Continuous Error");
    EXPECT_STREQ(Mpeg2System_GetPacketErrorMessage(6), "Not Enough Data");
    EXPECT_STREQ(Mpeg2System_GetPacketErrorMessage(7), "Not Defined");
}

TEST_F(DemuxTest, PacketHeaderAndAdaptationFieldErrors)
{
    FilterUser u{&rec, 1};
    // Both PIDs have a filter, so the code 2 expected for 0x0005 comes from the PID being reserved
    // and not from a missing registration.
    for (uint16_t pid : {0x0100, 0x0005}) {
        ASSERT_NE(Mpeg2System_AddPid(&sys, pid, 4, nullptr, OnData, nullptr, &u), 0);  // pass-through
    }
    Bytes pcrJapan = tsgen::Packetiser::pcrField({123456, 7});
    Bytes pcrBad = pcrJapan;
    // In this byte 0x80 is the lowest bit of the PCR base and 0x01 the top bit of the extension;
    // the mask keeps both, so the clock value is unchanged.
    pcrBad[5] &= 0x81;  // clear the six reserved bits
    // The field lengths probe the edges of the 184 bytes after the header. The length byte plus
    // 183 fills them, which is right for a field alone but leaves no payload for a packet that
    // claims one; 182 leaves exactly one byte. A PCR needs 7 bytes including the flags, so a field
    // of 2 cannot hold it. All packets carry counter 0, and the accepted ones still give 0, so a
    // repeat is no error on a pass-through filter.
    struct Case {
        const char* name;
        Bytes packet;
        uint8_t region;
        int expected;
    } cases[] = {
        {"clean", Packet(0x0100, false, 0, Bytes(184, 1)), 0, 0},
        {"no sync", [] { Bytes p = Packet(0x0100, false, 0, {}); p[0] = 0x46; return p; }(), 0, 3},
        {"transport error", [] { Bytes p = Packet(0x0100, false, 0, {}); p[1] |= 0x80; return p; }(), 0, 4},
        {"reserved pid", Packet(0x0005, false, 0, {}), 0, 2},
        {"scrambled", [] { Bytes p = Packet(0x0100, false, 0, {}); p[3] |= 0x80; return p; }(), 0, 2},
        {"field 183 with payload", Packet(0x0100, false, 0, Bytes{183, 0}, 3), 0, 2},
        {"field only, not 183", Packet(0x0100, false, 0, Bytes{100, 0}, 2), 0, 2},
        {"field only, 183", Packet(0x0100, false, 0, Bytes{183, 0}, 2), 0, 0},
        {"field 182 with 1 payload byte", Packet(0x0100, false, 0, Bytes{182, 0}, 3), 0, 0},
        {"PCR reserved bits set", Packet(0x0100, false, 0, tsgen::concat({{7}, pcrJapan}), 3), 0, 0},
        {"PCR reserved bits clear, Japan", Packet(0x0100, false, 0, tsgen::concat({{7}, pcrBad}), 3), 0, 2},
        {"PCR reserved bits clear, Brazil", Packet(0x0100, false, 0, tsgen::concat({{7}, pcrBad}), 3), 1, 0},
        {"PCR flag in a too short field", Packet(0x0100, false, 0, Bytes{2, 0x10, 0}, 3), 0, 2},
    };
    for (auto& c : cases) {
        Mpeg2System_SetRegion(&sys, c.region);
        EXPECT_EQ(Demux_ProcessPacket(&sys, c.packet.data(), 0), c.expected) << c.name;
    }
    // The PCR is read as bits 32..1 of the base and the 9-bit extension.
    Bytes p = Packet(0x0100, false, 0, tsgen::concat({{7}, pcrJapan}), 3);
    TsPacketHeader h;
    TsAdaptationField f;
    // The header has to be parsed first, as the adaptation field parser takes it as input.
    ASSERT_EQ(TsPacket_ParsePacketHeader(p.data(), &h), 0);
    ASSERT_EQ(TsPacket_ParseAdaptationField(p.data(), &h, &f, 0), 0);
    EXPECT_EQ(f.PCR_flag, 1);
    // 123456 becomes 61728, as the lowest bit of the 33-bit base is left out.
    EXPECT_EQ(f.program_clock_reference_base, 123456u >> 1);
    EXPECT_EQ(f.program_clock_reference_extension, 7);
}

TEST_F(DemuxTest, ChunkLengthsAndRemainder)
{
    FilterUser u{&rec, 1};
    ASSERT_EQ(AddSection(0x0010, &u), 0x0010);
    tsgen::Packetiser p;
    // A section of 262 bytes plus the pointer_field makes 263: 184 in the first packet and 79 in
    // the second.
    p.section(0x0010, Section(0x40, 250));  // two packets
    Bytes ts = p.take();
    ASSERT_EQ(ts.size(), 376u);

    EXPECT_EQ(Feed(Bytes(ts.begin(), ts.begin() + 187)), 1);  // refused whole
    EXPECT_EQ(Mpeg2System_ProcessData(&sys, nullptr, 188, 0, 0), 1);
    // 188 + 100, then 88: the second chunk is below 188 and is refused, keeping the remainder.
    EXPECT_EQ(Feed(Bytes(ts.begin(), ts.begin() + 288)), 0);
    EXPECT_EQ(sys.demux.remainedLength, 100);
    EXPECT_EQ(Feed(Bytes(ts.begin() + 288, ts.end())), 1);
    EXPECT_EQ(sys.demux.remainedLength, 100);
    // 88 + a null packet completes it.
    Bytes rest(ts.begin() + 288, ts.end());
    // Padding only: it lifts the second chunk from 88 to 276 bytes. With the 100 kept before, that
    // is exactly two packets, so nothing remains.
    Bytes null = Packet(0x1FFF, false, 0, {});
    rest.insert(rest.end(), null.begin(), null.end());
    EXPECT_EQ(Feed(rest), 0);
    EXPECT_EQ(sys.demux.remainedLength, 0);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, Section(0x40, 250));
}

// The section spans two packets, and the second one is cut between chunks. It can only be
// delivered if the remainder is joined to the following chunk, so an empty list proves that the
// remainder was dropped.
TEST_F(DemuxTest, RemainderDoesNotSurviveARetune)
{
    FilterUser u{&rec, 1};
    AddSection(0x0010, &u);
    tsgen::Packetiser a;
    a.section(0x0010, Section(0x40, 250, 0xAA));
    Bytes ts = a.take();
    Mpeg2System_SetTargetStream(&sys, 473143);
    EXPECT_EQ(Feed(Bytes(ts.begin(), ts.begin() + 288), 473143), 0);
    EXPECT_EQ(sys.demux.remainedLength, 100);
    Mpeg2System_SetTargetStream(&sys, 479143);
    // Changing the target stream clears the remainder at once, before another chunk arrives.
    EXPECT_EQ(sys.demux.remainedLength, 0);
    // A chunk of another stream is not glued to a remainder either.
    Mpeg2System_SetTargetStream(&sys, MPEG2_STREAM_NONE);
    EXPECT_EQ(Feed(Bytes(ts.begin(), ts.begin() + 288), 1), 0);
    // With no target stream set, a chunk tagged 1 is walked, as the new remainder shows.
    EXPECT_EQ(sys.demux.remainedLength, 100);
    Bytes rest(ts.begin() + 288, ts.end());
    Bytes null = Packet(0x1FFF, false, 0, {});
    rest.insert(rest.end(), null.begin(), null.end());
    EXPECT_EQ(Feed(rest, 2), 0);
    EXPECT_TRUE(rec.got.empty());
}

TEST_F(DemuxTest, FrequencyTagStopsTheWalk)
{
    FilterUser u{&rec, 1};
    AddSection(0x0010, &u);
    tsgen::Packetiser p;
    p.section(0x0010, Section(0x40, 20));
    Bytes ts = p.take();
    Mpeg2System_SetTargetStream(&sys, 500);
    // A chunk of another stream is passed over without being an error, hence 0 and no delivery.
    EXPECT_EQ(Feed(ts, 501), 0);
    EXPECT_TRUE(rec.got.empty());
    // The same bytes are now delivered. Had the first call reached the filter, this packet would
    // repeat its counter and be dropped.
    EXPECT_EQ(Feed(ts, 500), 0);
    EXPECT_EQ(rec.got.size(), 1u);
}

TEST_F(DemuxTest, SyncRecovery)
{
    android::LogCapture log;
    // The messages counted below are written only while the module's trace is on. The switch is
    // not part of sys, so it is turned off again at the end for the tests that follow.
    DebugPolicy_SwitchOnModuleTrace(QE_MPEG2SYSTEM, 1);
    FilterUser u{&rec, 1};
    AddSection(0x0010, &u);
    tsgen::Packetiser p;
    p.section(0x0010, Section(0x40, 20));
    p.section(0x0010, Section(0x40, 21));
    Bytes ts = p.take();
    // Garbage holding a lone 0x47 that is not followed by another one 188 bytes later.
    Bytes garbage{0x00, 0x47, 0x12, 0x34, 0x56};
    Bytes chunk = tsgen::concat({garbage, ts});
    // The 0x47 at offset 1 has no partner at offset 189, while offsets 5 and 193 do match. The
    // walk therefore resumes at 5 and both packets are read whole.
    EXPECT_EQ(Feed(chunk), 0);
    EXPECT_EQ(rec.got.size(), 2u);
    EXPECT_EQ(log.count(nullptr, "[Demux] PacketError : Err Code - 3(Sync Error)"), 1u);
    EXPECT_EQ(sys.demux.remainedLength, 0);

    // No pair at all: one "Fail to find sync byte" per byte stepped over.
    log.clear();
    Bytes noise(300, 0x00);
    EXPECT_EQ(Feed(noise), 0);
    EXPECT_EQ(log.count(nullptr, "[Demux] Fail to find sync byte"), 113u);  // 300 - 188 + 1
    // The search stops once fewer than 188 bytes are left: offsets 0 to 112 are tried and 300 -
    // 113 = 187 bytes are kept.
    EXPECT_EQ(sys.demux.remainedLength, 187);
    DebugPolicy_SwitchOnModuleTrace(QE_MPEG2SYSTEM, 0);
}

TEST_F(DemuxTest, SectionsPerPacketStuffingAndLengthLimits)
{
    FilterUser u{&rec, 1};
    AddSection(0x0010, &u);
    tsgen::Packetiser p;
    // 32 and 42 bytes, which with the pointer_field take 75 of the 184 payload bytes.
    Bytes a = Section(0x40, 20), b = Section(0x41, 30);
    p.sections(0x0010, {a, b});  // both in one packet, then 0xFF
    ASSERT_EQ(p.data().size(), 188u);
    EXPECT_EQ(Feed(p.take()), 0);
    ASSERT_EQ(rec.got.size(), 2u);
    EXPECT_EQ(rec.got[0].data, a);
    EXPECT_EQ(rec.got[1].data, b);

    // 0xFF after the first section ends the scan: the bytes after it are never read.
    rec.got.clear();
    Bytes payload = tsgen::concat({{0}, a, {0xFF}, Section(0x42, 10)});
    EXPECT_EQ(Feed(Packet(0x0010, true, 1, payload)), 0);
    ASSERT_EQ(rec.got.size(), 1u);

    // section_length 10 (13 bytes) is refused, 11 accepted.
    rec.got.clear();
    Bytes s13{0x40, 0xB0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The last four bytes are zero and are not a matching CRC, yet the section is delivered:
    // checking the CRC is left to the receiver.
    Bytes s14{0x40, 0xB0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The counters continue from the packets above, so the codes come from the section lengths and
    // not from a continuity break. Code 1 is the refused section.
    EXPECT_EQ(Demux_ProcessPacket(&sys, Packet(0x0010, true, 2, tsgen::concat({{0}, s13})).data(), 0), 1);
    EXPECT_EQ(Demux_ProcessPacket(&sys, Packet(0x0010, true, 3, tsgen::concat({{0}, s14})).data(), 0), 0);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, s14);

    // pointer_field above 183 is a syntax error.
    EXPECT_EQ(Demux_ProcessPacket(&sys, Packet(0x0010, true, 4, Bytes{184}).data(), 0), 2);
}

// Sends the same 2000-byte section to a filter without buffer options, which may grow its buffer,
// and to one held at 1024 bytes.
TEST_F(DemuxTest, LargeSectionGrowsOnlyWhenAllowed)
{
    FilterUser grow{&rec, 1}, fixed{&rec, 2};
    AddSection(0x0010, &grow);
    Mpeg2BufferOption opt{1024, 0};
    AddSection(0x0011, &fixed, &opt);
    Bytes big = Section(0x40, 2000 - 12);
    ASSERT_EQ(big.size(), 2000u);
    tsgen::Packetiser p;
    p.section(0x0010, big);
    p.section(0x0011, big);
    Bytes ts = p.take();
    // Keeps only the first error. The packets of 0x0010 come first and give none, so it stems from
    // the 1024-byte filter.
    int firstErrorFixed = -1;
    for (size_t pos = 0; pos < ts.size(); pos += 188) {
        int r = Demux_ProcessPacket(&sys, ts.data() + pos, 0);
        if (r != 0 && firstErrorFixed < 0) {
            firstErrorFixed = r;
        }
    }
    EXPECT_EQ(firstErrorFixed, 1);
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].filter, 1);
    EXPECT_EQ(rec.got[0].data, big);
    // The grown buffer is kept at the section's size.
    PidListNode* n = sys.pidList.head->next;
    // Finds the node by key, stepping over the list head. The loop relies on the filter for 0x0010
    // still being registered.
    while (n->key != 0x0010) {
        n = n->next;
    }
    EXPECT_EQ(n->info->processor->bufferOption->bufferSize, 2000u);
}

TEST_F(DemuxTest, ContinuityBreakDropsThePartialSection)
{
    FilterUser u{&rec, 1};
    AddSection(0x0010, &u);
    tsgen::Packetiser p;
    Bytes first = Section(0x40, 400, 0x01), second = Section(0x40, 20, 0x02);
    // 412 bytes and a pointer_field: 184 + 184 + 45.
    p.section(0x0010, first);  // three packets
    p.section(0x0010, second);
    Bytes ts = p.take();
    ASSERT_EQ(ts.size(), 4 * 188u);
    std::vector<int> results;
    for (size_t i : {0, 2, 3}) {  // packet 1 is lost
        results.push_back(Demux_ProcessPacket(&sys, ts.data() + i * 188, 0));
    }
    // The packet after the gap reports 5 and the partial section is thrown away. The next packet
    // has the counter that follows and starts a section, so it is taken as usual.
    EXPECT_EQ(results, (std::vector<int>{0, 5, 0}));
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, second);

    // A repeated counter counts as a break too, and the repeated packet is dropped.
    rec.got.clear();
    tsgen::Packetiser q;
    q.section(0x0010, second);
    Bytes one = q.take();
    // Gives the packet the counter last seen on this PID, so it looks like a repeat although its
    // start of a section is complete.
    one[3] = (one[3] & 0xF0) | (ts[3 * 188 + 3] & 0x0F);
    EXPECT_EQ(Demux_ProcessPacket(&sys, one.data(), 0), 5);
    EXPECT_TRUE(rec.got.empty());

    // A jump onto a packet that starts a section is reported, and the section is still
    // assembled; a jump onto a packet that continues one loses that section only.
    rec.got.clear();
    tsgen::Packetiser r;
    r.section(0x0010, first);
    r.section(0x0010, second);
    Bytes again = r.take();
    for (size_t i = 0; i < again.size(); i += 188) {
        // Shifting every counter by 7 keeps the packets consecutive among themselves but makes the
        // whole stream jump against the previous one.
        again[i + 3] = (uint8_t)((again[i + 3] & 0xF0) | ((again[i + 3] + 7) & 0x0F));
    }
    // This counter is 4 past the last one and still gives 0: after the dropped repeat the next
    // counter is taken as it comes.
    EXPECT_EQ(Demux_ProcessPacket(&sys, again.data(), 0), 0);
    EXPECT_EQ(Demux_ProcessPacket(&sys, again.data() + 3 * 188, 0), 5);  // jump onto a start
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, second);
    EXPECT_EQ(Demux_ProcessPacket(&sys, again.data(), 0), 5);  // jump onto a start again
    EXPECT_EQ(Demux_ProcessPacket(&sys, again.data() + 2 * 188, 0), 5);  // jump onto a continuation
    // The jump before it cost only the section under way; this packet is in step and its section
    // is delivered.
    EXPECT_EQ(Demux_ProcessPacket(&sys, again.data() + 3 * 188, 0), 0);
    ASSERT_EQ(rec.got.size(), 2u);
    EXPECT_EQ(rec.got[1].data, second);
}

// On this PID each further filter gets a key of its own, the PID plus a slot number in the top
// three bits: slot 1 is 0x1FC8 + 0x2000 = 0x3FC8 and slot 2 is 0x5FC8. Three bits give eight
// slots, hence eight filters.
TEST_F(DemuxTest, PmtPidKeysAndFilterLimits)
{
    FilterUser u1{&rec, 1}, u2{&rec, 2}, u3{&rec, 3};
    EXPECT_EQ(AddSection(0x1FC8, &u1), 0x1FC8);
    EXPECT_EQ(AddSection(0x1FC8, &u2), 0x3FC8);
    EXPECT_EQ(AddSection(0x1FC8, &u3), 0x5FC8);
    tsgen::Packetiser p;
    Bytes pmt = tsgen::pmt(1, 0x100, {}, {{0x1B, 0x100, {}}});
    p.section(0x1FC8, pmt);
    Feed(p.take());
    ASSERT_EQ(rec.got.size(), 3u);
    EXPECT_EQ(rec.got[0].filter, 3);  // newest first
    EXPECT_EQ(rec.got[1].filter, 2);
    EXPECT_EQ(rec.got[2].filter, 1);

    // A PES filter only goes on a PID without filters.
    FilterUser pes{&rec, 9};
    EXPECT_EQ(AddPes(0x1FC8, &pes), 0);
    // A filter of no kind is refused as well, with key 0.
    EXPECT_EQ(Mpeg2System_AddPid(&sys, 0x0100, MPEG2_KIND_NONE, nullptr, OnData, nullptr, &pes), 0);

    // Keys stay unique after a removal; a ninth filter on one PID is refused.
    EXPECT_EQ(Mpeg2System_RemovePid(&sys, 0x3FC8), 1);
    // The key is gone, so a second removal reports 0.
    EXPECT_EQ(Mpeg2System_RemovePid(&sys, 0x3FC8), 0);
    FilterUser more[8];
    std::vector<uint16_t> keys;
    for (auto& m : more) {
        m = FilterUser{&rec, 10};
        keys.push_back(AddSection(0x1FC8, &m));
    }
    // The lowest free slot is taken first: 0x3FC8, just released, then the slots after 0x5FC8,
    // which is still in use. Six filters join the two that remained, and the last two are refused.
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x3FC8, 0x7FC8, 0x9FC8, 0xBFC8, 0xDFC8, 0xFFC8, 0, 0}));
    FilterUser plain[9];
    int added = 0;
    for (auto& m : plain) {
        m = FilterUser{&rec, 11};
        // On this PID all filters share the PID as their key; the ninth gets 0 and is not counted.
        added += AddSection(0x0027, &m) == 0x0027;
    }
    EXPECT_EQ(added, 8);
    // Eight on each of the two PIDs.
    EXPECT_EQ(Mpeg2System_GetFilterCount(&sys), 16);
    EXPECT_EQ(Mpeg2System_RemoveAllPid(&sys), 1);
    EXPECT_EQ(Mpeg2System_GetFilterCount(&sys), 0);
}

// Checks that removing filters from inside a callback changes the walk at once. Filters run newest
// first, so the order here is c, b, a, and each packet carries two sections.
TEST_F(DemuxTest, CallbacksMayRemoveFiltersDuringTheWalk)
{
    FilterUser a{&rec, 1}, b{&rec, 2}, c{&rec, 3};
    uint16_t ka = AddSection(0x1FC8, &a);
    uint16_t kb = AddSection(0x1FC8, &b);
    AddSection(0x1FC8, &c);
    // c (newest, first to run) removes b; b must not be called; a still is. a removes itself.
    c.removeKey = kb;
    // a stops after its first section too, as it removes itself and returns 1.
    a.removeOwn = true;
    tsgen::Packetiser p;
    p.sections(0x1FC8, {tsgen::pmt(1, 0x100, {}, {}), tsgen::pmt(2, 0x100, {}, {})});
    Feed(p.take());
    std::vector<int> order;
    for (auto& d : rec.got) {
        order.push_back(d.filter);
    }
    // Returning 1 ends c's processing of the packet, so c sees only its first section.
    EXPECT_EQ(order, (std::vector<int>{3, 1}));
    // Only c is left: b was removed by c and a by itself.
    EXPECT_EQ(Mpeg2System_GetFilterCount(&sys), 1);
    EXPECT_EQ(Mpeg2System_RemovePid(&sys, ka), 0);

    // A callback that removes its own filter but still returns 0 does not crash the walk.
    rec.got.clear();
    struct Rude {
        static int Cb(uint16_t, uint8_t*, uint32_t, void*, void* user, uint32_t, uint32_t, uint32_t)
        {
            auto* u = static_cast<FilterUser*>(user);
            u->rec->got.push_back({});
            // On the second section the key is already gone, and the call has nothing to remove.
            Mpeg2System_RemovePid(u->system, u->ownKey);
            return 0;
        }
    };
    FilterUser r{&rec, 4};
    r.system = &sys;
    r.ownKey = Mpeg2System_AddPid(&sys, 0x0030, MPEG2_KIND_SECTION, nullptr, Rude::Cb, nullptr, &r);
    tsgen::Packetiser q;
    q.sections(0x0030, {Section(0x40, 20), Section(0x40, 20)});
    Feed(q.take());
    // Its processor outlives the callback, so the rest of the packet is still read safely.
    EXPECT_EQ(rec.got.size(), 2u);
    // The one still counted is c from the first half of the test.
    EXPECT_EQ(Mpeg2System_GetFilterCount(&sys), 1);
}

TEST_F(DemuxTest, ACallbackMayRestartTheDemultiplexer)
{
    // As a scan restart does: every filter goes, the demultiplexer starts afresh, and the walk
    // of the chunk under way touches nothing that was released.
    struct Restart {
        static int Cb(uint16_t, uint8_t*, uint32_t, void*, void* user, uint32_t, uint32_t, uint32_t)
        {
            auto* u = static_cast<FilterUser*>(user);
            u->rec->got.push_back({});
            // Releases every filter, including the one whose callback is running, while the packet
            // is still being handled.
            Mpeg2System_Terminate(u->system);
            Mpeg2System_Initialize(u->system);
            return 1;
        }
    };
    FilterUser a{&rec, 1}, b{&rec, 2};
    a.system = b.system = &sys;
    Mpeg2System_AddPid(&sys, 0x0010, MPEG2_KIND_SECTION, nullptr, Restart::Cb, nullptr, &a);
    Mpeg2System_AddPid(&sys, 0x0010, MPEG2_KIND_SECTION, nullptr, Restart::Cb, nullptr, &b);
    tsgen::Packetiser p;
    p.section(0x0010, Section(0x40, 20));
    p.section(0x0010, Section(0x40, 20));
    Bytes ts = p.take();
    // The extra 100 bytes are too few for a packet. They must end up as the remainder of the
    // restarted demultiplexer, which shows that the walk goes on to the end of the chunk.
    ts.resize(ts.size() + 100, 0x47);  // and a remainder
    EXPECT_EQ(Feed(ts), 0);
    // One delivery out of a possible four: the other filter is not called for this packet, and no
    // filter is left for the second one.
    EXPECT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(Mpeg2System_GetFilterCount(&sys), 0);
    EXPECT_EQ(sys.demux.remainedLength, 100);
}

TEST_F(DemuxTest, OneFiltersErrorDoesNotHideThePacketFromOthers)
{
    FilterUser small{&rec, 1}, big{&rec, 2};
    // Below the 512 bytes of the large section but ample for the 32 of the next one.
    Mpeg2BufferOption opt{300, 0};
    AddSection(0x0027, &small, &opt);
    AddSection(0x0027, &big);  // newest: runs first
    tsgen::Packetiser p;
    Bytes large = Section(0x4E, 500), next = Section(0x4E, 20);
    p.section(0x0027, large);
    p.section(0x0027, next);
    Feed(p.take());
    std::vector<int> got;
    for (auto& d : rec.got) {
        got.push_back(d.filter);
    }
    // The small filter fails on the large section but keeps its continuity for the next one.
    EXPECT_EQ(got, (std::vector<int>{2, 2, 1}));
}

namespace {

// One packetiser for all PES packets keeps the counters running from one to the next.
Bytes PesStream(uint16_t pid, const std::vector<Bytes>& pesPackets)
{
    tsgen::Packetiser p;
    for (auto& pes : pesPackets) {
        p.pesPacket(pid, pes);
    }
    return p.take();
}

}  // namespace

// A PES of open length has no end of its own, so the demultiplexer can hand it over only when the
// next one starts. The second PES has no successor and is not delivered.
TEST_F(DemuxTest, OpenLengthVideoPesIsDeliveredAtTheNextStart)
{
    FilterUser v{&rec, 1};
    // Starts at 200 bytes and may grow, which the 1000-byte payload needs.
    Mpeg2BufferOption opt{200, 1};
    ASSERT_EQ(AddPes(0x0111, &v, &opt), 0x0111);
    Bytes es1(1000, 0x5A), es2(50, 0x6B);
    Bytes pes1 = tsgen::pes(0xE0, es1, 900000, 897000, true);
    Bytes pes2 = tsgen::pes(0xE0, es2, 903003, -1, true);
    Feed(PesStream(0x0111, {pes1, pes2}));
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, es1);
    const PesHeaderInfo& h = rec.got[0].pes;
    EXPECT_EQ(h.stream_kind, (uint32_t)PES_KIND_VIDEO);
    EXPECT_EQ(h.PTS_DTS_flags, 3);
    // The 33-bit stamp is held without its lowest bit: 900000 becomes 450000. The header is that
    // of the finished PES, although the next one, with 903003, has already begun.
    EXPECT_EQ(h.PTS, 900000u >> 1);
    EXPECT_EQ(h.DTS, 897000u >> 1);
    // The stamp without its low nine bits: 900000 / 512 gives 1757.
    EXPECT_EQ(h.PTS_high, 900000u >> 9);
    // Counts the bytes after the first six: the rest of the header and the payload.
    EXPECT_EQ(h.PES_packet_length, pes1.size() - 6);
    EXPECT_EQ(h.discontinuity, 0u);
}

TEST_F(DemuxTest, PesDiscontinuityIsFlaggedOnce)
{
    FilterUser a{&rec, 1};
    AddPes(0x0112, &a);
    std::vector<Bytes> pes;
    for (int i = 0; i < 4; ++i) {
        pes.push_back(tsgen::pes(0xC0, Bytes(300, (uint8_t)i), 1000 * i));  // two packets each, bounded
    }
    Bytes ts = PesStream(0x0112, pes);
    ASSERT_EQ(ts.size(), 8 * 188u);
    // Drop packet 2 (start of the second PES).
    Bytes cut = tsgen::concat({Bytes(ts.begin(), ts.begin() + 2 * 188), Bytes(ts.begin() + 3 * 188, ts.end())});
    // The stream now goes from the end of the first PES straight to the second half of the second
    // one. That packet shows the break and has no start to belong to.
    Feed(cut);
    // The second PES lost its start; the third follows the break and says so; the fourth does not.
    ASSERT_EQ(rec.got.size(), 3u);
    EXPECT_EQ(rec.got[0].data, Bytes(300, 0));
    EXPECT_EQ(rec.got[0].pes.discontinuity, 0u);
    EXPECT_EQ(rec.got[1].data, Bytes(300, 2));
    EXPECT_EQ(rec.got[1].pes.discontinuity, 1u);
    EXPECT_EQ(rec.got[2].data, Bytes(300, 3));
    EXPECT_EQ(rec.got[2].pes.discontinuity, 0u);
    // The last PES carries 3 * 1000.
    EXPECT_EQ(rec.got[2].pes.PTS, 3000u >> 1);
}

TEST_F(DemuxTest, PassThroughHookAndFixedPesBuffer)
{
    // A pass-through filter sees each payload with its header, and each adaptation field.
    struct Raw {
        static int Data(uint16_t pid, uint8_t* data, uint32_t length, void* info, void* user, uint32_t, uint32_t,
                        uint32_t)
        {
            auto* got = static_cast<std::vector<std::string>*>(user);
            auto* h = static_cast<TsPacketHeader*>(info);
            got->push_back("data " + std::to_string(pid) + " " + std::to_string(length) + " cc " +
                           std::to_string(h->continuity_counter) + " first " + std::to_string(data[0]));
            return 0;
        }
        static int Field(uint16_t pid, TsAdaptationField* f, void* user)
        {
            static_cast<std::vector<std::string>*>(user)->push_back("field " + std::to_string(pid) + " pcr " +
                                                                    std::to_string(f->program_clock_reference_base));
            return 0;
        }
        static void Hook(uint16_t pid, const uint8_t* packet, uint32_t length, void* user)
        {
            static_cast<std::vector<std::string>*>(user)->push_back("other " + std::to_string(pid) + " " +
                                                                    std::to_string(length) + " " +
                                                                    std::to_string(packet[0]));
        }
    };
    std::vector<std::string> got;
    ASSERT_EQ(Mpeg2System_AddPid(&sys, 0x0200, 4, nullptr, Raw::Data, Raw::Field, &got), 0x0200);
    // The hook receives packets of PIDs that have no filter, such as 0x0300 below.
    Demux_SetNotRegisteredPidCallback(&sys.demux, Raw::Hook, &got);
    tsgen::Packetiser p;
    // A packet with only an adaptation field: it must reach Field and cause no call of Data.
    p.pcrOnly(0x0200, {1000, 0});
    Bytes payload(184, 0x33);
    p.raw(Packet(0x0200, false, 1, payload));
    p.raw(Packet(0x0300, false, 0, payload));
    Feed(p.take());
    // 512 is PID 0x0200 and 500 is the PCR base 1000 without its lowest bit. A filter gets the 184
    // payload bytes, the first being 0x33 or 51; the hook gets all 188, starting with the sync
    // byte 0x47 or 71.
    EXPECT_EQ(got, (std::vector<std::string>{"field 512 pcr 500", "data 512 184 cc 1 first 51", "other 768 188 71"}));

    // A PES larger than a fixed buffer is dropped with code 1; the next one is delivered.
    FilterUser u{&rec, 1};
    Mpeg2BufferOption fixed{256, 0};
    AddPes(0x0112, &u, &fixed);
    Bytes big = tsgen::pes(0xC0, Bytes(400, 1), 100), small = tsgen::pes(0xC0, Bytes(100, 2), 200);
    Bytes ts = PesStream(0x0112, {big, small});
    std::vector<int> codes;
    for (size_t pos = 0; pos < ts.size(); pos += 188) {
        codes.push_back(Demux_ProcessPacket(&sys, ts.data() + pos, 0));
    }
    // The first packet would fit into 256 bytes, so the error there comes from the length
    // announced in the header. The other two packets of the large PES pass without a further
    // error.
    EXPECT_EQ(codes, (std::vector<int>{1, 0, 0, 0}));
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0].data, Bytes(100, 2));
}

TEST(PesHeader, Analysis)
{
    struct Case {
        const char* name;
        Bytes pes;
        int expected;
        uint32_t kind;
        uint32_t payloadLength;
    };
    // The stamps are chosen to reach the 33rd bit: PTS has every bit set and DTS only the top one.
    Bytes ok = tsgen::pes(0xE0, Bytes(10, 1), 0x1FFFFFFFF, 0x100000000);
    Bytes badMarker = ok;
    // Byte 11 ends in a marker bit that must be 1.
    badMarker[11] &= 0xFE;
    Bytes badDtsPrefix = ok;
    // The DTS must start with the four bits 0001; this makes them 0010.
    badDtsPrefix[14] = (badDtsPrefix[14] & 0x0F) | 0x20;
    Bytes forbidden = tsgen::pes(0xE0, Bytes(10, 1), 100);
    // Sets the two PTS_DTS flags to 01, a DTS without a PTS, which the standard forbids.
    forbidden[7] = (forbidden[7] & 0x3F) | 0x40;
    Bytes scrambled = tsgen::pes(0xC0, Bytes(10, 1), 100);
    scrambled[6] |= 0x10;
    Bytes longHeader = tsgen::pes(0xC0, Bytes(10, 1), 100);
    // Claims a header reaching far beyond the few bytes of this packet.
    longHeader[8] = 180;
    Bytes noPayload = tsgen::pes(0xC0, {}, 100);
    Bytes padding{0, 0, 1, 0xBE, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes badPadding{0, 0, 1, 0xBE, 0, 4, 0xFF, 0x00, 0xFF, 0xFF};
    Bytes privateTwo{0, 0, 1, 0xBF, 0, 3, 1, 2, 3};
    Bytes lowId{0, 0, 1, 0xBB, 0, 3, 1, 2, 3};
    Bytes noStart{0, 1, 1, 0xE0, 0, 3, 0x80, 0, 0, 1};
    Bytes escr = tsgen::pes(0xE0, Bytes(4, 1), -1);
    escr[7] |= 0x20;  // ESCR flag without room in the header
    Case cases[] = {
        {"pts+dts", ok, 0, PES_KIND_VIDEO, 10},
        {"marker", badMarker, 2, 0, 0},
        {"dts prefix", badDtsPrefix, 2, 0, 0},
        {"forbidden flags", forbidden, 2, 0, 0},
        {"scrambled", scrambled, 2, 0, 0},
        {"header length 180", longHeader, 2, 0, 0},
        {"no payload", noPayload, 2, 0, 0},
        {"padding", padding, 0, PES_KIND_PADDING_STREAM, 4},
        {"bad padding", badPadding, 2, 0, 0},
        {"private stream 2", privateTwo, 0, PES_KIND_PRIVATE_STREAM_2, 3},
        {"stream id below 0xBC", lowId, 2, 0, 0},
        {"no start code", noStart, 2, 0, 0},
        {"ESCR outside the header", escr, 2, 0, 0},
    };
    for (auto& c : cases) {
        PesHeaderInfo h;
        EXPECT_EQ(Mpeg2Pes_AnalyzePesHeader(c.pes.data(), (uint32_t)c.pes.size(), &h), c.expected) << c.name;
        // The kind and length columns count only for accepted headers; for the others they are
        // placeholders.
        if (c.expected == 0) {
            EXPECT_EQ(h.stream_kind, c.kind) << c.name;
            EXPECT_EQ(h.payload_length, c.payloadLength) << c.name;
        }
    }
    PesHeaderInfo h;
    ASSERT_EQ(Mpeg2Pes_AnalyzePesHeader(ok.data(), (uint32_t)ok.size(), &h), 0);
    // All 33 bits do not fit the 32-bit field, so the upper 32 are here and the lowest one is in
    // PTS_bit0. For DTS, 0x100000000 gives 0x80000000 and 0.
    EXPECT_EQ(h.PTS, 0xFFFFFFFFu);
    EXPECT_EQ(h.PTS_bit0, 1);
    EXPECT_EQ(h.DTS, 0x80000000u);
    EXPECT_EQ(h.DTS_bit0, 0);
    struct KindCase {
        uint8_t id;
        uint32_t kind;
    } kinds[] = {{0xBC, 1}, {0xBD, 2}, {0xC5, 5}, {0xEF, 6}, {0xF2, 9}, {0xF4, 11}, {0xF8, 15},
                 {0xF9, 16}, {0xFB, 18}, {0xFD, 19}, {0xFF, 20}, {0xB0, 0}};
    for (auto& k : kinds) {
        // The cast prints the id as a number; a uint8_t would come out as a character.
        EXPECT_EQ(Mpeg2Pes_GetStreamKind(k.id), k.kind) << std::hex << (int)k.id;
    }
}
