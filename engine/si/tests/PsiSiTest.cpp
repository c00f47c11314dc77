/*
 * Checks the PSI/SI decoding from single bit fields up to whole EIT, PMT, NIT, TOT and BIT
 * sections. Input bytes mostly come from the tsgen builders, pass through a decoder, and the
 * resulting records are either turned into text by tsdump and compared with literal strings or
 * inspected field by field. Records belong to the test after decoding, so they are printed or
 * checked first and then handed to the matching Clear function. Tests that look for log messages
 * switch the QE_PSISI trace on at the start and off again at the end, because that switch outlives
 * a single test.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>

#include <string>
#include <vector>

#include "SiPrint.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "si/Descriptors.h"
#include "si/PsiSi.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

// Each line gets its own newline, the last one too, so expected strings end in "\n" and an empty
// list gives "".
std::string Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (auto& l : lines) {
        s += l + "\n";
    }
    return s;
}

// Decodes one descriptor alone and prints it; "" when the decoder gives no record.
std::string DecodeOne(DescriptorDecodeFunc f, const Bytes& d, uint32_t* consumed = nullptr)
{
    uint32_t used = 0;
    // The decoder gets no buffer size, so the length byte inside the descriptor is the one bound
    // it has.
    DescriptorHead* r = static_cast<DescriptorHead*>(f(d.data(), &used));
    // Handed out before the null check so that a refused descriptor still reports how many bytes
    // it took; the case with ten partial reception ids relies on this.
    if (consumed != nullptr) {
        *consumed = used;
    }
    if (r == nullptr) {
        return "";
    }
    std::vector<std::string> out;
    tsdump::PrintDescriptors(r, "", out);
    // The strings in out are independent of the records, so the list can be released before the
    // text is returned.
    Clear_Descriptors(r, 0);
    // at() throws if the printer produced no line, where an index would read past the end of the
    // vector.
    return out.at(0);
}

}  // namespace

TEST(SiUtil, BitsLanguageAndTime)
{
    const uint8_t b[] = {0xA5, 0x5A, 0xC3, 0x3C};
    // Arguments are the buffer, a byte index, a bit offset counted from the most significant bit,
    // and a bit count. Skipping four bits of 0xA5 0x5A leaves 5 and 5, hence 0x55.
    EXPECT_EQ(getBits_tansy(b, 0, 4, 8), 0x55u);
    // A request for 25 bits is answered with a marker value instead of data, while the 24 bits
    // asked for further down are still served. Zero bits give 0.
    EXPECT_EQ(getBits_tansy(b, 0, 4, 25), 0xFEFEFEFEu);
    EXPECT_EQ(getBits_tansy(b, 0, 0, 0), 0u);
    EXPECT_EQ(getBits_tansy(b, 1, 0, 16), 0x5AC3u);
    // The widest read at the largest offset: 7 + 24 = 31 bits, so it spans all four bytes.
    // Shifting the 32-bit value right by one drops the single bit left over, and the mask removes
    // the seven skipped at the front.
    EXPECT_EQ(getBits_tansy(b, 0, 7, 24), (0xA55AC33Cu >> 1) & 0xFFFFFF);
    EXPECT_EQ(getBits_tansy(b, 3, 0, 8), 0x3Cu);  // the last byte: nothing beyond it is read
    EXPECT_EQ(getBits_tansy(b, 3, 4, 4), 0xCu);

    char lang[4];
    const uint8_t code[] = {'j', 0x01, 'n'};
    // The unprintable byte 0x01 comes out as a dot. The buffer needs four bytes, three for the
    // code and one for the terminator.
    EXPECT_STREQ(getISO639_3(lang, code), "j.n");

    // 0xC079 is day 49273 of the Modified Julian Date, which is 13 October 1993. The time is BCD,
    // so 0x12 means twelve and not eighteen. The two parsers fill separate parts of the same
    // BroadcastTime.
    const uint8_t mjd[] = {0xC0, 0x79};
    const uint8_t bcd[] = {0x12, 0x45, 0x00};
    BroadcastTime t{};
    ParseMJD(mjd, &t);
    ParseBCD(bcd, &t);
    EXPECT_EQ(t.year, 1993u);
    EXPECT_EQ(t.month, 10u);
    EXPECT_EQ(t.day, 13u);
    EXPECT_EQ(t.hour, 12u);
    EXPECT_EQ(t.minute, 45u);
    EXPECT_EQ(t.second, 0u);
    // The generator's inverse conversion agrees over a range of dates, leap days included.
    for (auto d : {tsgen::DateTime{2000, 2, 29}, tsgen::DateTime{2026, 12, 31}, tsgen::DateTime{2026, 1, 1},
                   tsgen::DateTime{1999, 3, 1}}) {
        uint16_t m = tsgen::mjd(d.year, d.month, d.day);
        // The day number is sent with its high byte first. Only the date fields are checked here,
        // as the time in t still stems from the earlier ParseBCD call.
        const uint8_t mb[] = {(uint8_t)(m >> 8), (uint8_t)m};
        ParseMJD(mb, &t);
        EXPECT_EQ((int)t.year, d.year);
        EXPECT_EQ((int)t.month, d.month);
        EXPECT_EQ((int)t.day, d.day);
    }
}

TEST(Descriptors, DecodersAndTheirBounds)
{
    // One row per descriptor, with a label that names it in failure messages. The malformed rows
    // set lengths that disagree with the bytes present and expect what fits to be kept: a short
    // event name length of 200 followed by just 'a' and 'b' yields the name "ab" and an empty
    // text.
    struct Case {
        const char* name;
        DescriptorDecodeFunc decode;
        // Some rows end in the middle of an item, which is then dropped. Content data of three
        // bytes, 0x12 0x34 0x56, gives one item 1/2/3/4. A TS information descriptor that
        // announces three types keeps the first, whose two ids are complete, and drops the second,
        // which claims 100 ids with one byte left; the printed count is therefore 1, not 3.
        Bytes descriptor;
        // An empty string expects no record at all. That differs from a record without entries:
        // twelve bytes of local time offset are one short of an entry and still give a record with
        // its heading, while ten partial reception ids are refused as a whole.
        std::string expected;
    } cases[] = {
        {"network name", Decode_network_name, tsgen::networkNameDescriptor("NHK"),
         "descriptor 0x40 network_name name=\"NHK\""},
        {"short event, no name", Decode_short_event_descriptor, tsgen::shortEventDescriptor("jpn", "", "abcde"),
         "descriptor 0x4d short_event lang=jpn name=\"\" text=\"abcde\""},
        {"short event, language byte 0x01", Decode_short_event_descriptor,
         tsgen::shortEventDescriptor(std::string("p\x01r", 3), "n", "t"),
         "descriptor 0x4d short_event lang=p.r name=\"n\" text=\"t\""},
        {"short event, name longer than the descriptor", Decode_short_event_descriptor,
         tsgen::descriptor(0x4D, Bytes{'j', 'p', 'n', 200, 'a', 'b'}),
         "descriptor 0x4d short_event lang=jpn name=\"ab\" text=\"\""},
        {"short event, text longer than the descriptor", Decode_short_event_descriptor,
         tsgen::descriptor(0x4D, Bytes{'j', 'p', 'n', 1, 'a', 9, 'x'}),
         "descriptor 0x4d short_event lang=jpn name=\"a\" text=\"x\""},
        {"content, two items", Decode_content_descriptor, tsgen::descriptor(0x54, Bytes{0x12, 0x34, 0x56, 0x78}),
         "descriptor 0x54 content 1/2/3/4 5/6/7/8"},
        {"content, length 3", Decode_content_descriptor, tsgen::descriptor(0x54, Bytes{0x12, 0x34, 0x56}),
         "descriptor 0x54 content 1/2/3/4"},
        {"parental rating", Decode_parental_rating_descriptor,
         tsgen::parentalRatingDescriptor({{"BRA", 0x03}, {"JPN", 0x11}}),
         "descriptor 0x55 parental_rating \"BRA\"=3 \"JPN\"=17"},
        {"local time offset", Decode_local_time_offset_descriptor, tsgen::localTimeOffsetDescriptor({{}}),
         "descriptor 0x58 local_time_offset \"JPN\" region=0 polarity=0 offset=09:00 change=2026-01-01 00:00:00 "
         "next=09:00"},
        {"local time offset, 12 bytes", Decode_local_time_offset_descriptor, tsgen::descriptor(0x58, Bytes(12, 0x30)),
         "descriptor 0x58 local_time_offset"},
        {"digital copy control with components", Decode_digital_copy_control_descriptor,
         tsgen::digitalCopyControlDescriptor(2, 1, 3, 40, {{0x81, 1, true, 2, 1, 20}, {0x83, 0, false, 0, 0, 0}}),
         "descriptor 0xc1 digital_copy_control recording=2 copy_type=1 aps=3 max_bitrate=40 [tag=0x81 recording=1 "
         "copy_type=2 aps=1 max_bitrate=20] [tag=0x83 recording=0 copy_type=0 aps=0]"},
        {"digital copy control, type 0 keeps no APS", Decode_digital_copy_control_descriptor,
         tsgen::digitalCopyControlDescriptor(0, 0, 0, -1), "descriptor 0xc1 digital_copy_control recording=0 copy_type=0 aps=0"},
        {"digital copy control, component length past the end", Decode_digital_copy_control_descriptor,
         tsgen::descriptor(0xC1, Bytes{0x10 | 0x04, 50, 0x81, 0x04, 0x82}),
         "descriptor 0xc1 digital_copy_control recording=0 copy_type=1 aps=0 [tag=0x81 recording=0 copy_type=1 aps=0]"},
        {"TS information", Decode_TS_information,
         tsgen::tsInformationDescriptor(5, "TANSY", {{0x0F, {0x0400, 0x0401}}, {0xAF, {0x0588}}}),
         "descriptor 0xcd ts_information remote_control_key_id=5 name=\"TANSY\" types=2 [0x0f: 0x0400 0x0401] [0xaf: "
         "0x0588]"},
        {"TS information, counts beyond the descriptor", Decode_TS_information,
         tsgen::descriptor(0xCD, Bytes{5, (3 << 2) | 3, 'A', 'B', 'C', 0x0F, 2, 0x04, 0x00, 0x04, 0x01, 0xAF, 100, 1}),
         "descriptor 0xcd ts_information remote_control_key_id=5 name=\"ABC\" types=1 [0x0f: 0x0400 0x0401]"},
        {"TS information, name beyond the descriptor", Decode_TS_information,
         tsgen::descriptor(0xCD, Bytes{5, (60 << 2) | 1, 'A', 'B'}),
         "descriptor 0xcd ts_information remote_control_key_id=5 name=\"AB\" types=0"},
        {"extension broadcaster, terrestrial", Decode_extension_broadcaster_descriptor,
         tsgen::extensionBroadcasterDescriptor(1, 0x1234, {0x01, 0x02}, {{0x7FE0, 1}}),
         "descriptor 0xce extension_broadcaster type=1 terrestrial_broadcaster_id=0x1234 affiliations=0x01,0x02 "
         "broadcasters=1"},
        {"extension broadcaster, type 2", Decode_extension_broadcaster_descriptor,
         tsgen::descriptor(0xCE, Bytes{0x2F, 0x12, 0x34, 0x56}), "descriptor 0xce extension_broadcaster type=2"},
        {"extension broadcaster, affiliations beyond the descriptor", Decode_extension_broadcaster_descriptor,
         tsgen::descriptor(0xCE, Bytes{0x1F, 0x00, 0x01, 0xF0, 0x07}),
         "descriptor 0xce extension_broadcaster type=1 terrestrial_broadcaster_id=0x0001 affiliations=0x07 "
         "broadcasters=0"},
        {"content availability", Decode_content_availability_descriptor,
         tsgen::contentAvailabilityDescriptor(true, true, false, 5, true),
         "descriptor 0xde content_availability image_constraint=1 retention_mode=0 retention_state=5 encryption=1"},
        {"partial reception, nine", Decode_Partial_reception,
         tsgen::partialReceptionDescriptor({1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "descriptor 0xfb partial_reception 0x0001 0x0002 0x0003 0x0004 0x0005 0x0006 0x0007 0x0008 0x0009"},
        {"partial reception, ten", Decode_Partial_reception,
         tsgen::partialReceptionDescriptor({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), ""},
    };
    for (auto& c : cases) {
        uint32_t consumed = 0;
        EXPECT_EQ(DecodeOne(c.decode, c.descriptor, &consumed), c.expected) << c.name;
        // The full size is expected even for cut or refused content: ten ids make 2 + 20 = 22
        // bytes consumed with no record returned. A walk that advances by this count then lands on
        // the next descriptor.
        EXPECT_EQ(consumed, c.descriptor.size()) << c.name;
    }
}

TEST(Descriptors, DispatchTablesAreSortedAndPlaced)
{
    // Tags and functions are parallel arrays, so index i must mean the same descriptor in both.
    // The decoded list holds the tags expected to have a function.
    struct Table {
        const uint8_t* tags;
        const DescriptorDecodeFunc* funcs;
        uint32_t count;
        std::vector<uint8_t> decoded;
    } tables[] = {
        {EIT_descriptor_matching, g_pEITDscrDecodeFunc_6, EIT_DESCRIPTOR_COUNT, {0x4D, 0x54, 0x55}},
        {Nit_descriptor_matching, g_pNitDscrDecodeFunc_6, NIT_DESCRIPTOR_COUNT, {0x40, 0xCD, 0xFB}},
        {PMT_descriptor_matching, g_pPMTDscrDecodeFunc_6, PMT_DESCRIPTOR_COUNT, {0xC1, 0xDE}},
        {BIT_descriptor_matching, g_pBITDscrDecodeFunc_6, BIT_DESCRIPTOR_COUNT, {0xCE}},
    };
    for (auto& t : tables) {
        std::vector<uint8_t> decoded;
        for (uint32_t i = 0; i < t.count; ++i) {
            if (i > 0) {
                // Strictly less, so a tag entered twice fails as well as one out of order.
                EXPECT_LT(t.tags[i - 1], t.tags[i]);
            }
            // A null function marks a listed tag that has no decoder. Collecting the others in
            // table order catches a function placed at the wrong index when that index was meant
            // to be empty.
            if (t.funcs[i] != nullptr) {
                decoded.push_back(t.tags[i]);
            }
        }
        EXPECT_EQ(decoded, t.decoded);
    }
    // Finding the expected function by tag also ties the tag to its own decoder, which the
    // comparison of tag lists above cannot show.
    EXPECT_EQ(Descriptor_FindDecoder(Nit_descriptor_matching, g_pNitDscrDecodeFunc_6, NIT_DESCRIPTOR_COUNT, 0xCD),
              &Decode_TS_information);
    EXPECT_EQ(Descriptor_FindDecoder(Nit_descriptor_matching, g_pNitDscrDecodeFunc_6, NIT_DESCRIPTOR_COUNT, 0x41),
              nullptr);
}

TEST(Descriptors, ClearReleasesEachRecordOnce)
{
    android::LogCapture log;
    DebugPolicy_SwitchOnModuleTrace(QE_PSISI, 1);
    // Built by the EIT decoder and released through its Clear twin; LeakSanitizer and ASan see
    // any leak or double release. The unknown record (tag 0x99) is released as a plain one.
    Bytes se = tsgen::shortEventDescriptor("jpn", "a", "b");
    Bytes ct = tsgen::contentDescriptorNibbles({{1, 2, 3, 4}, {5, 6, 7, 8}});
    Bytes pr = tsgen::parentalRatingDescriptor({{"JPN", 1}});
    // The decoders need somewhere to write the consumed size; its value is not used in this test.
    uint32_t n = 0;
    auto* a = static_cast<DescriptorHead*>(Decode_short_event_descriptor(se.data(), &n));
    auto* b = static_cast<DescriptorHead*>(Decode_content_descriptor(ct.data(), &n));
    auto* c = static_cast<DescriptorHead*>(Decode_parental_rating_descriptor(pr.data(), &n));
    // This record is built by hand because no decoder yields tag 0x99. It comes from the driver's
    // Malloc instead of new, as Clear_Descriptors takes over its release.
    auto* d = static_cast<DescriptorHead*>(TansyBase_GetOSDriver()->Malloc(sizeof(DescriptorHead)));
    *d = DescriptorHead{0x99, 0, nullptr};
    // Joins four separately made records into one list, so a single call must pick the right
    // release for 0x4D, 0x54, 0x55 and 0x99 in turn. After that call none of the four pointers may
    // be used.
    a->next = b;
    b->next = c;
    c->next = d;
    Clear_Descriptors(a, 0);
    EXPECT_TRUE(log.contains(nullptr, "Clear_Descriptors / Unknown descriptor_tag:0x99"));
    DebugPolicy_SwitchOnModuleTrace(QE_PSISI, 0);
}

TEST(Sections, EitCases)
{
    android::LogCapture log;
    DebugPolicy_SwitchOnModuleTrace(QE_PSISI, 1);
    tsgen::EventLayout e;
    e.eventId = 0x0102;
    e.start = {2026, 12, 21, 20, 0, 0};
    // The short event sits between two descriptors that the EIT decoder does not decode. Its
    // presence in the printout shows that an unknown tag is skipped by its length and does not end
    // the loop.
    e.descriptors = tsgen::concat({tsgen::descriptor(0x99, Bytes{1, 2, 3}), tsgen::shortEventDescriptor("jpn", "N", "T"),
                                   tsgen::descriptor(0x4E, Bytes(5, 0))});
    Bytes s = tsgen::eit(0x4E, 0x0400, 0x7FE1, 0x7FE1, 0, 1, {e}, 3);
    EitSection* eit = DecodeEitSection(s.data(), (uint32_t)s.size());
    ASSERT_NE(eit, nullptr);
    EXPECT_EQ(Lines(tsdump::PrintEit(eit)),
              "EIT table_id=0x4e service_id=0x0400 ts_id=0x7fe1 on_id=0x7fe1 version=3 section=0/1 segment_last=1 "
              "last_table_id=0x4e\n"
              "  event event_id=0x0102 start=2026-12-21 20:00:00 duration=01:00:00 running_status=4 free_CA_mode=0\n"
              "    descriptor 0x4d short_event lang=jpn name=\"N\" text=\"T\"\n");
    EXPECT_TRUE(log.contains(nullptr, "[QE_PSISI] EIT Unknown Descriptor Parsing(descriptor_tag:0x99)"));
    EXPECT_TRUE(log.contains(nullptr, "[QE_PSISI] EIT Unknown Descriptor Parsing(descriptor_tag:0x4e)"));
    // Clear returns 1 when it released a section and 0 when it was given null, as checked at the
    // end of this test.
    EXPECT_EQ(ClearEitSection(eit), 1);

    Bytes empty = tsgen::eit(0x50, 0x0400, 1, 1, 0, 0, {});
    eit = DecodeEitSection(empty.data(), (uint32_t)empty.size());
    ASSERT_NE(eit, nullptr);
    // A section without events is valid: it decodes to a record whose event list is null, in
    // contrast to the null result for a refused section.
    EXPECT_EQ(eit->first_event, nullptr);
    ClearEitSection(eit);

    // Emptied so that the syntax error looked for below can come only from the decode that
    // follows.
    log.clear();
    Bytes other = tsgen::eit(0x4F, 0x0400, 1, 1, 0, 0, {e});
    // The event is the same one that decoded above, so the table id 0x4F is what gets this section
    // refused.
    EXPECT_EQ(DecodeEitSection(other.data(), (uint32_t)other.size()), nullptr);
    EXPECT_TRUE(log.contains(nullptr, "[QE_PSISI] EIT Syntax Error"));
    EXPECT_EQ(ClearEitSection(nullptr), 0);
    DebugPolicy_SwitchOnModuleTrace(QE_PSISI, 0);
}

TEST(Sections, PmtNitTotBit)
{
    Bytes pmtSection = tsgen::pmt(0x0400, 0x0111, {},
                                  {{0x1B, 0x0111, tsgen::contentAvailabilityDescriptor(false, true, true, 2, false)},
                                   {0x0F, 0x0112, {}}});
    PmtSection* pmt = DecodePmtSection(pmtSection.data(), (uint32_t)pmtSection.size());
    ASSERT_NE(pmt, nullptr);
    // The PID is passed in separately because a PMT section does not carry the PID it was received
    // on.
    EXPECT_EQ(Lines(tsdump::PrintPmt(pmt, 0x1FC8)),
              "PMT pid=0x1fc8 program_number=0x0400 version=0 PCR_PID=0x0111\n"
              "  stream stream_type=0x1b pid=0x0111\n"
              "    descriptor 0xde content_availability image_constraint=1 retention_mode=1 retention_state=2 "
              "encryption=0\n"
              "  stream stream_type=0x0f pid=0x0112\n");
    // Clear checks the table id before it releases anything. The right id has to be put back
    // afterwards, or the second call would refuse too and the record would leak.
    pmt->table_id = 0x03;
    EXPECT_EQ(ClearPmtSection(pmt), 0);  // refused, nothing released
    pmt->table_id = 0x02;
    EXPECT_EQ(ClearPmtSection(pmt), 1);

    Bytes nitSection = tsgen::nit(0x7FE1, tsgen::networkNameDescriptor("Net"), {});
    NitSection* nit = DecodeNitSection(nitSection.data(), (uint32_t)nitSection.size());
    ASSERT_NE(nit, nullptr);
    // With no transport streams the loop length is 0 and the list is null, yet the section itself
    // is accepted.
    EXPECT_EQ(nit->transport_stream_loop_length, 0);
    EXPECT_EQ(nit->first_transport_stream, nullptr);
    EXPECT_EQ(ClearNitSection(nit), 1);
    Bytes notActual = tsgen::nit(0x7FE1, {}, {}, 0, 0x41);
    // Table id 0x41 describes another network; the decoder accepts the actual network's 0x40 and
    // returns null here.
    EXPECT_EQ(DecodeNitSection(notActual.data(), (uint32_t)notActual.size()), nullptr);

    tsgen::DateTime jst{1993, 10, 13, 12, 45, 0};
    Bytes bare = tsgen::tot(jst, {});
    TotSection* tot = DecodeTOTSection(bare.data(), (uint32_t)bare.size());
    ASSERT_NE(tot, nullptr);
    // A time table with an empty descriptor loop still decodes, so code that reads the offset has
    // to test this pointer first.
    EXPECT_EQ(tot->local_time_offset, nullptr);
    EXPECT_EQ(Lines(tsdump::PrintTot(tot)), "TOT jst=1993-10-13 12:45:00\n");
    ClearTOTSection(tot);
    // The local time offset is found by its tag, not by its position.
    Bytes withLto = tsgen::tot(jst, tsgen::concat({tsgen::descriptor(0x40, Bytes{'x'}),
                                                   tsgen::localTimeOffsetDescriptor({{}})}));
    tot = DecodeTOTSection(withLto.data(), (uint32_t)withLto.size());
    ASSERT_NE(tot, nullptr);
    ASSERT_NE(tot->local_time_offset, nullptr);
    // One entry takes 13 bytes: three for the country code, one for region and polarity, two for
    // the offset, five for the time of change and two for the next offset.
    EXPECT_EQ(tot->local_time_offset->head.descriptor_length, 13u);
    EXPECT_EQ(tot->local_time_offset->first->local_time_offset.hour, 9u);
    ClearTOTSection(tot);

    Bytes bitSection = tsgen::bit(0x7FE1, true, tsgen::descriptor(0x41, Bytes{1, 2, 3}),
                                  {{0x01, tsgen::extensionBroadcasterDescriptor(1, 0x10, {0x05}, {})},
                                   {0x02, tsgen::extensionBroadcasterDescriptor(2, 0, {}, {})}});
    BitSection* bit = DecodeBitSection(bitSection.data(), (uint32_t)bitSection.size());
    ASSERT_NE(bit, nullptr);
    // The 0x41 descriptor passed in ahead of the broadcasters leaves no line in the printout. The
    // second broadcaster shows its type alone, because the further fields are printed for type 1.
    EXPECT_EQ(Lines(tsdump::PrintBit(bit)),
              "BIT on_id=0x7fe1 version=0 section=0/0 broadcast_view_propriety=1\n"
              "  broadcaster broadcaster_id=0x01\n"
              "    descriptor 0xce extension_broadcaster type=1 terrestrial_broadcaster_id=0x0010 affiliations=0x05 "
              "broadcasters=0\n"
              "  broadcaster broadcaster_id=0x02\n"
              "    descriptor 0xce extension_broadcaster type=2\n");
    ClearBitSection(bit);
}

TEST(Sections, InconsistentLengthsStopCleanly)
{
    // Sections whose CRC is right but whose inner lengths are not: every loop stops at its
    // enclosing length, the CRC and the delivered length.
    tsgen::EventLayout e;
    e.descriptors = tsgen::shortEventDescriptor("jpn", "Name", "Text");
    // Two identical events, so that losing the second one is visible once the first claims too
    // many bytes.
    Bytes eit = tsgen::eit(0x4E, 1, 1, 1, 0, 0, {e, e});
    Bytes eitLoop = eit;
    // The events start after 14 header bytes. Within an event the id takes two bytes, the start
    // time five and the duration three, which puts this field at offset 10. The mask keeps the
    // running status and the CA flag in the upper four bits.
    eitLoop[14 + 10] = (eitLoop[14 + 10] & 0xF0) | 0x0F;  // descriptors_loop_length 0xF.. of event 1
    eitLoop[14 + 11] = 0xFF;
    // The CRC has to match the changed bytes again, so that the outcome depends on the inner
    // length and not on the checksum.
    tsgen::refreshSection(eitLoop);
    EitSection* r = DecodeEitSection(eitLoop.data(), (uint32_t)eitLoop.size());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->first_event, nullptr);
    // A length of 0xFFF = 4095 is cut at the end of the section, so the first event's descriptor
    // loop takes in the bytes of the second and none remain for another event.
    EXPECT_EQ(r->first_event->next, nullptr);
    ClearEitSection(r);

    Bytes nit = tsgen::nit(1, tsgen::networkNameDescriptor("N"), {{1, 1, tsgen::partialReceptionDescriptor({1})}});
    Bytes nitBig = nit;
    // Setting both bytes to 0xFF fills the 12-bit length and the four bits above it. The network
    // loop then runs up to the CRC and swallows the transport stream loop, which explains the null
    // list below.
    nitBig[8] = 0xFF;  // network_descriptors_length 0xFFF
    nitBig[9] = 0xFF;
    tsgen::refreshSection(nitBig);
    NitSection* n = DecodeNitSection(nitBig.data(), (uint32_t)nitBig.size());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->first_transport_stream, nullptr);
    ClearNitSection(n);

    // section_length beyond the delivered bytes: refused.
    Bytes pmt = tsgen::pmt(1, 0x100, {}, {{0x1B, 0x100, {}}});
    // The section is unchanged, but the size passed is one byte less than its own length field
    // requires.
    EXPECT_EQ(DecodePmtSection(pmt.data(), (uint32_t)pmt.size() - 1), nullptr);
    Bytes pmtEs = pmt;
    // Twelve header bytes come first as there are no program descriptors; the stream type and PID
    // take three more before this length. Nothing lies between it and the CRC, so the stream is
    // kept with an empty descriptor list.
    pmtEs[12 + 3] = 0xFF;  // ES_info_length 0xFFF
    pmtEs[12 + 4] = 0xFF;
    tsgen::refreshSection(pmtEs);
    PmtSection* p = DecodePmtSection(pmtEs.data(), (uint32_t)pmtEs.size());
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->first_stream, nullptr);
    EXPECT_EQ(p->first_stream->first_descriptor, nullptr);
    ClearPmtSection(p);

    Bytes tot = tsgen::tot({}, tsgen::localTimeOffsetDescriptor({{}}));
    Bytes totShort = tot;
    // Three leading bytes, five of time and two of loop length put the descriptor's tag at 10 and
    // its length at 11. The length goes from 13 to 40 while the loop length still covers one
    // 15-byte descriptor, so the offset is dropped and the time table kept.
    totShort[11] = 40;  // the descriptor claims more than the loop holds
    tsgen::refreshSection(totShort);
    TotSection* t = DecodeTOTSection(totShort.data(), (uint32_t)totShort.size());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->local_time_offset, nullptr);
    ClearTOTSection(t);

    // Two bytes before the CRC are not a broadcaster.
    Bytes bit = tsgen::bit(1, false, {}, {});
    // The insertion point is just before the four CRC bytes. A broadcaster needs three bytes, one
    // for its id and two for its descriptor length, so these two fall one short.
    bit.insert(bit.end() - 4, {0x01, 0xF0});
    tsgen::refreshSection(bit);
    BitSection* b = DecodeBitSection(bit.data(), (uint32_t)bit.size());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->first_broadcaster, nullptr);
    ClearBitSection(b);

    // Too short for its own header.
    Bytes tiny{0x02, 0xB0, 0x05, 0, 1, 0xC1, 0, 0};
    // The length field says 5 and 3 + 5 = 8 bytes are delivered, so the two agree. The refusal
    // comes from the size itself, since the fixed part of a PMT takes 12 bytes before the CRC.
    EXPECT_EQ(DecodePmtSection(tiny.data(), (uint32_t)tiny.size()), nullptr);
}
