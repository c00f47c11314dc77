/*
 * Turns one raw section at a time into a tree of heap records and frees such trees again. Each
 * decoder checks the table id, gets the end of the body from CrcStart, allocates a zeroed root,
 * copies the fixed header and then walks the variable part. DecodeDescriptorLoop handles the
 * descriptors of EIT, NIT, PMT and BIT through a DispatchTable, while TOT scans its loop itself
 * for a single tag. Claimed lengths move the position forward, but reads are clipped to the
 * enclosing loop or the CRC. When an event, stream or broadcaster record cannot be allocated, the
 * matching Clear function releases the half-built tree and null is returned.
 */
#include "si/PsiSi.h"

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define SI_TRACE(...) DebugPolicy_Trace(QE_PSISI, "", 0, __VA_ARGS__)

namespace {

// The driver is fetched again for each Free; no pointer to it is kept between calls.
OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// Big-endian: the bytes 0x12 0x34 give 0x1234. The caller makes sure that two bytes are readable.
uint32_t U16(const uint8_t* p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

// Drops the top four bits of the first byte, which hold flags or reserved bits in these layouts:
// 0xF0 0x0F gives 15. The result is at most 4095, so sums of a position and a length stay far from
// overflowing 32 bits.
uint32_t U12(const uint8_t* p)
{
    return ((uint32_t)p[0] & 0x0F) << 8 | p[1];
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// Where CRC_32 starts, or 0 when the section is cut short of its own section_length or too
// short to hold `minSectionLength` bytes after the length field.
uint32_t CrcStart(const uint8_t* s, uint32_t length, uint32_t minSectionLength)
{
    // Must come first, since the length field sits in bytes 1 and 2.
    if (s == nullptr || length < 3) {
        return 0;
    }
    uint32_t sectionLength = U12(s + 1);
    if (sectionLength < minSectionLength || 3 + sectionLength > length) {
        return 0;
    }
    // section_length counts the bytes after the 3-byte head, including the 4 CRC bytes. With 15
    // the section ends at 18 and the CRC starts at 14. The smallest minimum passed in is 11, so an
    // accepted section gives at least 10 and cannot be mistaken for the 0 that means failure.
    return 3 + sectionLength - 4;
}

// Ties a table type's tag list and decoder list to its trace texts. Both texts are used as format
// strings with the tag as the only argument, so each must hold exactly one integer conversion.
struct DispatchTable {
    const uint8_t* tags;
    const DescriptorDecodeFunc* funcs;
    uint32_t count;
    const char* foundText;
    const char* unknownText;
};

// Decodes the descriptors in [start, end) into a chain; a descriptor that would run past `end`
// ends the loop.
DescriptorHead* DecodeDescriptorLoop(const uint8_t* s, uint32_t start, uint32_t end, const DispatchTable& table)
{
    DescriptorHead* first = nullptr;
    // tail points at the link to fill next, first the head and later the last record's next, so
    // records keep section order without a special case for the first one.
    DescriptorHead** tail = &first;
    uint32_t pos = start;
    // Tag and length byte must both fit before they are read. A start at or beyond end gives an
    // empty chain, which the section decoders count on when an earlier length overshoots.
    while (pos + 2 <= end) {
        uint8_t tag = s[pos];
        // The length byte excludes the two head bytes, so a value of 3 means 5 bytes in all.
        uint32_t size = 2 + (uint32_t)s[pos + 1];
        if (pos + size > end) {
            break;
        }
        DescriptorDecodeFunc decode = Descriptor_FindDecoder(table.tags, table.funcs, table.count, tag);
        if (decode != nullptr) {
            SI_TRACE(table.foundText, tag);
            uint32_t consumed = 0;
            // The cast from void* needs every decoder in the table to return a record that begins
            // with its DescriptorHead. A null result just leaves this descriptor out of the chain;
            // the loop carries on.
            DescriptorHead* record = static_cast<DescriptorHead*>(decode(s + pos, &consumed));
            if (record != nullptr) {
                // The record ends the chain until another is linked behind it, so its next is
                // cleared here whatever the decoder left there.
                record->next = nullptr;
                *tail = record;
                tail = &record->next;
            }
        } else {
            SI_TRACE(table.unknownText, tag);
        }
        // The step uses the descriptor's own length and ignores consumed, so a decoder that reads
        // too little or reports a wrong count cannot shift the descriptors after it.
        pos += size;
    }
    return first;
}

const DispatchTable kEitTable = {EIT_descriptor_matching, g_pEITDscrDecodeFunc_6, EIT_DESCRIPTOR_COUNT,
                                 "[QE_PSISI] EIT Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                 "[QE_PSISI] EIT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};
const DispatchTable kNitTable = {Nit_descriptor_matching, g_pNitDscrDecodeFunc_6, NIT_DESCRIPTOR_COUNT,
                                 "[PSISI] NIT Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                 "[QE_PSISI] NIT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};
// Same tags and decoders as kNitTable; only the trace text for a known tag differs, to tell the
// per-stream loops from the network loop.
const DispatchTable kNitSecondTable = {Nit_descriptor_matching, g_pNitDscrDecodeFunc_6, NIT_DESCRIPTOR_COUNT,
                                       "[PSISI] NIT Second Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                       "[QE_PSISI] NIT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};
const DispatchTable kPmtTable = {PMT_descriptor_matching, g_pPMTDscrDecodeFunc_6, PMT_DESCRIPTOR_COUNT,
                                 "[PSISI] PMT Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                 "[QE_PSISI] PMT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};
// Used for the elementary stream loops. It differs from kPmtTable only in the trace text for a
// known tag.
const DispatchTable kPmtSecondTable = {PMT_descriptor_matching, g_pPMTDscrDecodeFunc_6, PMT_DESCRIPTOR_COUNT,
                                       "[PSISI] PMT Second Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                       "[QE_PSISI] PMT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};
const DispatchTable kBitTable = {BIT_descriptor_matching, g_pBITDscrDecodeFunc_6, BIT_DESCRIPTOR_COUNT,
                                 "[PSISI] BIT Descriptor Parsing..(descriptor_tag:0x%x)\n\r",
                                 "[QE_PSISI] BIT Unknown Descriptor Parsing(descriptor_tag:0x%x)\n\r"};

}  // namespace

// Returns a tree that the caller releases with ClearEitSection, or null on a rejected section or a
// failed allocation. An accepted section without events gives a root whose first_event is null.
EitSection* DecodeEitSection(const uint8_t* s, uint32_t length)
{
    SI_TRACE("[QE_PSISI] ---------- EIT PARSING -------------\n");
    uint32_t crcStart = 0;
    if (s != nullptr && length >= 3) {
        uint8_t tableId = s[0];
        // Accepts the present/following and schedule tables of the actual transport stream. The
        // ids for other streams, 0x4F and 0x60 to 0x6F, end up as a syntax error.
        bool actual = tableId == 0x4E || (tableId >= 0x50 && tableId <= 0x5F);
        if (actual && (s[1] & 0x80)) {
            // The 15 is 11 header bytes after the length field plus 4 CRC bytes. At that minimum
            // crcStart is 14, exactly where the event loop starts, so each header read below is
            // inside the section.
            crcStart = CrcStart(s, length, 15);
        }
    }
    if (crcStart == 0) {
        SI_TRACE("[QE_PSISI] EIT Syntax Error\n");
        return nullptr;
    }
    // Zeroed memory matters: the list head must be null for an empty section and for a Clear call
    // after a partial decode.
    EitSection* eit = static_cast<EitSection*>(OsDriver_AllocZero(sizeof(EitSection)));
    if (eit == nullptr) {
        SI_TRACE("[QE_PSISI] EIT Memory Alloc Error\n");
        return nullptr;
    }
    eit->table_id = s[0];
    eit->section_syntax_indicator = s[1] >> 7;
    eit->section_length = (uint16_t)U12(s + 1);
    eit->service_id = (uint16_t)U16(s + 3);
    eit->version_number = (s[5] >> 1) & 0x1F;
    eit->current_next_indicator = s[5] & 1;
    eit->section_number = s[6];
    eit->last_section_number = s[7];
    eit->transport_stream_id = (uint16_t)U16(s + 8);
    eit->original_network_id = (uint16_t)U16(s + 10);
    eit->segment_last_section_number = s[12];
    eit->last_table_id = s[13];

    EitEvent** tail = &eit->first_event;
    uint32_t pos = 14;
    // An event head is 12 bytes, so a shorter remainder before the CRC is ignored.
    while (pos + 12 <= crcStart) {
        EitEvent* event = static_cast<EitEvent*>(OsDriver_AllocZero(sizeof(EitEvent)));
        if (event == nullptr) {
            SI_TRACE("[QE_PSISI] EIT Sub Table Memory Alloc Error\n");
            // Events finished so far are already linked to eit, so this one call frees them and
            // their descriptors too.
            ClearEitSection(eit);
            return nullptr;
        }
        const uint8_t* e = s + pos;
        event->event_id = (uint16_t)U16(e);
        // Start time and duration are copied as coded; nothing is converted here.
        for (int i = 0; i < 5; ++i) {
            event->start_time[i] = e[2 + i];
        }
        for (int i = 0; i < 3; ++i) {
            event->duration[i] = e[7 + i];
        }
        event->running_status = e[10] >> 5;
        event->free_CA_mode = (e[10] >> 4) & 1;
        // Bytes 10 and 11 are shared: 3 bits running status, 1 bit CA mode, then this 12-bit
        // length. For 0x90 0x14 that is status 4, mode 1, length 20.
        event->descriptors_loop_length = (uint16_t)U12(e + 10);
        uint32_t loopStart = pos + 12;
        // An overlong claim is cut at the CRC, so CRC bytes are never decoded as descriptors.
        uint32_t loopEnd = Min(loopStart + event->descriptors_loop_length, crcStart);
        event->first_descriptor = DecodeDescriptorLoop(s, loopStart, loopEnd, kEitTable);
        *tail = event;
        tail = &event->next;
        // The step uses the unclipped length. If it overshoots, pos lands beyond crcStart and the
        // loop ends, rather than reading an event from the wrong place.
        pos = loopStart + event->descriptors_loop_length;
    }
    return eit;
}

// Returns 1 after freeing the tree and 0 for null. The pointer is dead afterwards.
int ClearEitSection(EitSection* eit)
{
    if (eit == nullptr) {
        return 0;
    }
    EitEvent* e = eit->first_event;
    while (e != nullptr) {
        // next has to be saved before the event that holds it is freed.
        EitEvent* next = e->next;
        Clear_Descriptors(e->first_descriptor, 0);
        Os()->Free(e);
        e = next;
    }
    Os()->Free(eit);
    return 1;
}

// Unpacks the network's own descriptors first, then one record per transport stream. Release the
// result with ClearNitSection; null means a rejected section or no memory.
NitSection* DecodeNitSection(const uint8_t* s, uint32_t length)
{
    SI_TRACE("[QE_PSISI] ---------- NIT PARSING -------------\n\r");
    uint32_t crcStart = 0;
    if (s != nullptr && length >= 3 && s[0] == 0x40 && (s[1] & 0x80)) {
        // The 13 covers 7 header bytes, the two 2-byte loop lengths and the CRC. With both loops
        // empty crcStart is 12, and the second length at bytes 10 and 11 just fits.
        crcStart = CrcStart(s, length, 13);
    }
    if (crcStart == 0) {
        SI_TRACE("[QE_PSISI] NIT Syntax Error\n\r");
        return nullptr;
    }
    NitSection* nit = static_cast<NitSection*>(OsDriver_AllocZero(sizeof(NitSection)));
    if (nit == nullptr) {
        SI_TRACE("[QE_PSISI] NIT Memory Alloc Error\n\r");
        return nullptr;
    }
    // Has to be set before the stream loop, because ClearNitSection frees nothing unless it finds
    // 0x40 here.
    nit->table_id = s[0];
    nit->section_syntax_indicator = s[1] >> 7;
    nit->section_length = (uint16_t)U12(s + 1);
    nit->network_id = (uint16_t)U16(s + 3);
    nit->version_number = (s[5] >> 1) & 0x1F;
    nit->current_next_indicator = s[5] & 1;
    nit->section_number = s[6];
    nit->last_section_number = s[7];
    SI_TRACE("[QE_PSISI] NIT network_id: 0x%x\n\r", nit->network_id);
    nit->network_descriptors_length = (uint16_t)U12(s + 8);
    uint32_t pos = 10;
    nit->first_descriptor =
        DecodeDescriptorLoop(s, pos, Min(pos + nit->network_descriptors_length, crcStart), kNitTable);
    pos += nit->network_descriptors_length;
    // A network loop that reaches the CRC leaves no room for the second loop length. The root is
    // still returned, with its network descriptors and no streams.
    if (pos + 2 > crcStart) {
        return nit;
    }
    nit->transport_stream_loop_length = (uint16_t)U12(s + pos);
    pos += 2;
    // The stream loop has a length of its own, so streams and their descriptors are bounded by it
    // and not just by the CRC.
    uint32_t loopEnd = Min(pos + nit->transport_stream_loop_length, crcStart);
    NitTransportStream** tail = &nit->first_transport_stream;
    // Two ids and a descriptor length make up a 6-byte stream head.
    while (pos + 6 <= loopEnd) {
        NitTransportStream* ts = static_cast<NitTransportStream*>(OsDriver_AllocZero(sizeof(NitTransportStream)));
        if (ts == nullptr) {
            SI_TRACE("[QE_PSISI] NIT Sub Table Memory Alloc Error\n\r");
            ClearNitSection(nit);
            return nullptr;
        }
        ts->transport_stream_id = (uint16_t)U16(s + pos);
        ts->original_network_id = (uint16_t)U16(s + pos + 2);
        ts->transport_descriptors_length = (uint16_t)U12(s + pos + 4);
        uint32_t start = pos + 6;
        ts->first_descriptor =
            DecodeDescriptorLoop(s, start, Min(start + ts->transport_descriptors_length, loopEnd), kNitSecondTable);
        *tail = ts;
        tail = &ts->next;
        pos = start + ts->transport_descriptors_length;
    }
    return nit;
}

// Returns 1 when the tree was freed, and 0 for null or for a root whose table_id is not 0x40, in
// which case nothing is freed. Callers must therefore leave table_id alone.
int ClearNitSection(NitSection* nit)
{
    if (nit == nullptr) {
        return 0;
    }
    if (nit->table_id != 0x40) {
        SI_TRACE("[QE_PSISI] Clear NIT Section -Syntax Error\n\r");
        return 0;
    }
    Clear_Descriptors(nit->first_descriptor, 0);
    NitTransportStream* ts = nit->first_transport_stream;
    while (ts != nullptr) {
        NitTransportStream* next = ts->next;
        Clear_Descriptors(ts->first_descriptor, 0);
        Os()->Free(ts);
        ts = next;
    }
    Os()->Free(nit);
    return 1;
}

// Unpacks the program's descriptors, then one record per elementary stream. Release the result
// with ClearPmtSection; null means a rejected section or no memory.
PmtSection* DecodePmtSection(const uint8_t* s, uint32_t length)
{
    SI_TRACE("[QE_PSISI] ---------- PMT PARSING -------------\n\r");
    uint32_t crcStart = 0;
    if (s != nullptr && length >= 3 && s[0] == 0x02 && (s[1] & 0x80)) {
        // 13 is 9 header bytes up to program_info_length plus the CRC, which puts crcStart at 12
        // for a section without streams.
        crcStart = CrcStart(s, length, 13);
    }
    if (crcStart == 0) {
        SI_TRACE("[QE_PSISI]  PMT Syntax Error\n\r");
        return nullptr;
    }
    PmtSection* pmt = static_cast<PmtSection*>(OsDriver_AllocZero(sizeof(PmtSection)));
    if (pmt == nullptr) {
        SI_TRACE("[QE_PSISI]  PMT Memory Alloc Error\n\r");
        return nullptr;
    }
    // ClearPmtSection checks this id, so it must be in place before a failed stream allocation can
    // call it.
    pmt->table_id = s[0];
    pmt->section_length = (uint16_t)U12(s + 1);
    pmt->program_number = (uint16_t)U16(s + 3);
    pmt->version_number = (s[5] >> 1) & 0x1F;
    // PIDs are 13 bits wide; the mask removes the three reserved bits, so 0xE1 0x00 gives 0x0100.
    pmt->PCR_PID = (uint16_t)(U16(s + 8) & 0x1FFF);
    pmt->program_info_length = (uint16_t)U12(s + 10);
    uint32_t pos = 12;
    pmt->first_descriptor = DecodeDescriptorLoop(s, pos, Min(pos + pmt->program_info_length, crcStart), kPmtTable);
    pos += pmt->program_info_length;
    PmtStream** tail = &pmt->first_stream;
    // A stream head is 5 bytes: type, PID and info length. Nothing is read if the program loop
    // already ran past the CRC.
    while (pos + 5 <= crcStart) {
        PmtStream* es = static_cast<PmtStream*>(OsDriver_AllocZero(sizeof(PmtStream)));
        if (es == nullptr) {
            SI_TRACE("[QE_PSISI] PMT Sub Table Memory Alloc Error\n\r");
            ClearPmtSection(pmt);
            return nullptr;
        }
        es->stream_type = s[pos];
        es->elementary_PID = (uint16_t)(U16(s + pos + 1) & 0x1FFF);
        // Used for walking only; the stream record does not keep it.
        uint32_t esInfoLength = U12(s + pos + 3);
        uint32_t start = pos + 5;
        es->first_descriptor = DecodeDescriptorLoop(s, start, Min(start + esInfoLength, crcStart), kPmtSecondTable);
        *tail = es;
        tail = &es->next;
        pos = start + esInfoLength;
    }
    return pmt;
}

// Returns 1 when the tree was freed, and 0 without freeing anything for null or a table_id other
// than 0x02.
int ClearPmtSection(PmtSection* pmt)
{
    if (pmt == nullptr) {
        return 0;
    }
    if (pmt->table_id != 0x02) {
        SI_TRACE("[QE_PSISI] Clear PMT Section -Syntax Error\n\r");
        return 0;
    }
    Clear_Descriptors(pmt->first_descriptor, 0);
    PmtStream* es = pmt->first_stream;
    while (es != nullptr) {
        PmtStream* next = es->next;
        Clear_Descriptors(es->first_descriptor, 0);
        Os()->Free(es);
        es = next;
    }
    Os()->Free(pmt);
    return 1;
}

// Keeps the time and at most one local time offset descriptor. The section_syntax_indicator is not
// tested, unlike in the other decoders here.
TotSection* DecodeTOTSection(const uint8_t* s, uint32_t length)
{
    uint32_t crcStart = 0;
    if (s != nullptr && length >= 3 && s[0] == 0x73) {
        // 11 is 5 time bytes, the 2-byte loop length and the CRC, so crcStart is at least 10,
        // where the descriptors start.
        crcStart = CrcStart(s, length, 11);
    }
    if (crcStart == 0) {
        SI_TRACE("[QE_PSISI] TOT Syntax Error\n\r");
        return nullptr;
    }
    TotSection* tot = static_cast<TotSection*>(OsDriver_AllocZero(sizeof(TotSection)));
    if (tot == nullptr) {
        SI_TRACE("[QE_PSISI] DecodeTOTSection / tot_section Memory Alloc Fail / Error\n\r");
        return nullptr;
    }
    tot->table_id = s[0];
    // Takes just the low 8 bits: a section_length of 0x104 is stored as 4. The bounds come from
    // CrcStart, which uses all 12 bits.
    tot->section_length = s[2];
    // The date starts at byte 3 and the time of day at byte 5; both calls fill the same JST_time.
    ParseMJD(s + 3, &tot->JST_time);
    ParseBCD(s + 5, &tot->JST_time);
    uint32_t loopLength = U12(s + 8);
    uint32_t end = Min(10 + loopLength, crcStart);
    // The first local time offset descriptor of the loop; others are not kept.
    for (uint32_t pos = 10; pos + 2 <= end;) {
        uint32_t size = 2 + (uint32_t)s[pos + 1];
        if (pos + size > end) {
            break;
        }
        if (s[pos] == 0x58) {
            uint32_t consumed = 0;
            tot->local_time_offset =
                static_cast<LocalTimeOffsetDescriptor*>(Decode_local_time_offset_descriptor(s + pos, &consumed));
            break;
        }
        pos += size;
    }
    return tot;
}

// Returns 1 after freeing and 0 for null. The single descriptor goes through the same release call
// as a whole chain.
int ClearTOTSection(TotSection* tot)
{
    if (tot == nullptr) {
        return 0;
    }
    Clear_Descriptors(tot->local_time_offset, 0);
    Os()->Free(tot);
    return 1;
}

// Tests table id, syntax bit and length one by one so that each has its own trace text. Release
// the result with ClearBitSection.
BitSection* DecodeBitSection(const uint8_t* s, uint32_t length)
{
    if (s == nullptr || length < 3) {
        // There may be no table id to read here, so 0 is traced instead.
        SI_TRACE("[QE_PSISI] DecodeBitSection Error / table_id is not 0xC4 0x%x \n\r", 0u);
        return nullptr;
    }
    if (s[0] != 0xC4) {
        SI_TRACE("[QE_PSISI] DecodeBitSection Error / table_id is not 0xC4 0x%x \n\r", s[0]);
        return nullptr;
    }
    if (!(s[1] & 0x80)) {
        SI_TRACE("[QE_PSISI] DecodeBitSection Error / section_syntax_indicator is not 0x01 0x%x \n\r", s[1] >> 7);
        return nullptr;
    }
    // 11 is 5 header bytes, the 2-byte descriptor length and the CRC.
    uint32_t crcStart = CrcStart(s, length, 11);
    if (crcStart == 0) {
        SI_TRACE("[QE_PSISI] DecodeBitSection Error / section_length 0x%x \n\r", U12(s + 1));
        return nullptr;
    }
    BitSection* bit = static_cast<BitSection*>(OsDriver_AllocZero(sizeof(BitSection)));
    if (bit == nullptr) {
        SI_TRACE("[QE_PSISI]  BIT Memory Alloc Error\n\r");
        return nullptr;
    }
    bit->section_length = U12(s + 1);
    bit->original_network_id = U16(s + 3);
    bit->version_number = (s[5] >> 1) & 0x1F;
    bit->current_next_indicator = s[5] & 1;
    bit->section_number = s[6];
    bit->last_section_number = s[7];
    // Bit 4 of byte 8 is the flag, and the low nibble of the same byte starts the 12-bit length
    // that U12 reads next.
    bit->broadcast_view_propriety = (s[8] >> 4) & 1;
    bit->first_descriptors_length = U12(s + 8);
    uint32_t pos = 10;
    bit->first_descriptor = DecodeDescriptorLoop(s, pos, Min(pos + bit->first_descriptors_length, crcStart), kBitTable);
    pos += bit->first_descriptors_length;
    BitBroadcaster** tail = &bit->first_broadcaster;
    // A broadcaster's head is three bytes.
    while (pos + 3 <= crcStart) {
        BitBroadcaster* b = static_cast<BitBroadcaster*>(OsDriver_AllocZero(sizeof(BitBroadcaster)));
        if (b == nullptr) {
            SI_TRACE("[QE_PSISI]  BIT sub table Memory Alloc Error\n\r");
            ClearBitSection(bit);
            return nullptr;
        }
        b->broadcaster_id = s[pos];
        b->broadcaster_descriptors_length = U12(s + pos + 1);
        uint32_t start = pos + 3;
        b->first_descriptor =
            DecodeDescriptorLoop(s, start, Min(start + b->broadcaster_descriptors_length, crcStart), kBitTable);
        *tail = b;
        tail = &b->next;
        pos = start + b->broadcaster_descriptors_length;
    }
    return bit;
}

// Returns 1 after freeing and 0 for null. No table id is checked; the record does not hold one.
int ClearBitSection(BitSection* bit)
{
    if (bit == nullptr) {
        return 0;
    }
    Clear_Descriptors(bit->first_descriptor, 0);
    BitBroadcaster* b = bit->first_broadcaster;
    while (b != nullptr) {
        BitBroadcaster* next = b->next;
        Clear_Descriptors(b->first_descriptor, 0);
        Os()->Free(b);
        b = next;
    }
    Os()->Free(bit);
    return 1;
}
