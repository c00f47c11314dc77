/*
 * Turns raw broadcast descriptors into zeroed heap records and releases them again.
 * Descriptor_FindDecoder picks a decoder by tag from the EIT, NIT, PMT or BIT table; the decoder
 * allocates through NewRecord and copies fields out, keeping its reads within descriptor_length.
 * Records link through head.next, and Clear_Descriptors walks such a chain, choosing the release
 * by the stored tag. A decoder whose record owns further memory therefore needs a case there or a
 * clear function in the PMT slot. Of the dispatch tables only the two PMT function arrays are
 * writable, so other modules can install functions there.
 */
#include "si/Descriptors.h"

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define SI_TRACE(...) DebugPolicy_Trace(QE_PSISI, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// Zero lengths are ordinary input here, such as an empty name; the driver is not called for them.
void CopyBytes(void* dst, const void* src, uint32_t n)
{
    if (n != 0) {
        Os()->Memcpy(dst, src, n);
    }
}

// Allocates the record and fills the common head; the out-word is written first. The head keeps
// the tag of the decoder that made the record, so its release always matches its layout.
void* NewRecord(uint8_t tag, const uint8_t* d, uint32_t* consumed, uint32_t size, const char* failText = nullptr)
{
    uint32_t length = d[1];
    // Set before the allocation, so that a caller can step over the descriptor even when no record
    // comes back. The 2 covers the tag and length bytes.
    if (consumed != nullptr) {
        *consumed = length + 2;
    }
    // The cast relies on the head being the first member of each record type. Zeroed memory also
    // gives null links and 0 for fields a short descriptor does not reach.
    DescriptorHead* head = static_cast<DescriptorHead*>(OsDriver_AllocZero(size));
    if (head == nullptr) {
        // Traces the tag found in the data, d[0], which may differ from the decoder's own tag
        // stored in the head.
        SI_TRACE(failText != nullptr ? failText : "[QE_PSISI] Descriptor Memory Alloc Error(descriptor_tag:0x%x)\n\r",
                 d[0]);
        return nullptr;
    }
    head->descriptor_tag = tag;
    head->descriptor_length = length;
    return head;
}

// A NUL-terminated copy of n bytes in its own buffer; null for n 0 or an allocation failure.
char* NewText(const uint8_t* src, uint32_t n, bool* failed)
{
    *failed = false;
    // An empty text is not a failure: the result is null too, and only the flag tells the two
    // apart.
    if (n == 0) {
        return nullptr;
    }
    // The extra byte is already zero and ends the string after the copy.
    char* text = static_cast<char*>(OsDriver_AllocZero(n + 1));
    if (text == nullptr) {
        *failed = true;
        return nullptr;
    }
    CopyBytes(text, src, n);
    return text;
}

template <typename T>
void FreeChain(T* item)
{
    while (item != nullptr) {
        // The link has to be read before the item that holds it is freed.
        T* next = item->next;
        Os()->Free(item);
        item = next;
    }
}

// Two decimal digits from one byte: 0x23 gives 2 * 10 + 3 = 23. Digits are not checked, so 0xFF
// gives 165 and callers can see hours or minutes out of range.
uint8_t Bcd(uint8_t b)
{
    return (uint8_t)((b >> 4) * 10 + (b & 0x0F));
}

}  // namespace

// Gives decoders in other modules the same allocation path, as NewRecord has internal linkage.
void* Descriptor_NewRecord(uint8_t tag, const uint8_t* d, uint32_t* consumed, uint32_t size)
{
    return NewRecord(tag, d, consumed, size);
}

uint32_t getBits_tansy(const uint8_t* buffer, uint32_t byteOffset, uint32_t bitOffset, uint32_t bitCount)
{
    if (bitCount == 0) {
        return 0;
    }
    // 24 bits plus a shift of up to 7 make 31, which fits the 32-bit window. The error value needs
    // more than 24 bits, so it cannot be mistaken for a result. A null buffer gives it too, unless
    // the count is 0.
    if (bitCount > 24 || buffer == nullptr) {
        return 0xFEFEFEFEu;
    }
    const uint8_t* p = buffer + byteOffset + bitOffset / 8;
    uint32_t shift = bitOffset % 8;
    // Bytes touched by the field, rounded up. For bitOffset 2 and bitCount 5 that is 14 / 8 = 1; a
    // byte 0xB6 is then shifted right by 8 - 2 - 5 = 1 to 0x5B, and the mask 0x1F leaves 0x1B.
    uint32_t bytes = (shift + bitCount + 7) / 8;
    uint32_t window = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        window = window << 8 | p[i];
    }
    window >>= bytes * 8 - shift - bitCount;
    return window & ((1u << bitCount) - 1);
}

// out needs room for four characters. As a zero byte becomes '.', the string is three characters
// long for whatever input.
char* getISO639_3(char* out, const uint8_t* in)
{
    for (int i = 0; i < 3; ++i) {
        out[i] = (in[i] >= 0x20 && in[i] <= 0x7E) ? (char)in[i] : '.';
    }
    out[3] = '\0';
    return out;
}

// The casts to int truncate at each step and the result depends on it. For 56949, y is 114, m is
// 11 and day is 56949 - 14956 - 41638 - 336 = 19; with k 0 that is 19 October 2014.
void ParseMJD(const uint8_t* bytes, BroadcastTime* time)
{
    double mjd = (double)((uint32_t)bytes[0] << 8 | bytes[1]);
    int y = (int)((mjd - 15078.2) / 365.25);
    int m = (int)((mjd - 14956.1 - (int)(y * 365.25)) / 30.6001);
    int day = (int)mjd - 14956 - (int)(y * 365.25) - (int)(m * 30.6001);
    // The formula counts January and February as months 14 and 15 of the year before. For 57075, y
    // is 114 and m is 15, so k is 1 and the result is year 2015, month 15 - 1 - 12 = 2, day 22.
    int k = (m == 14 || m == 15) ? 1 : 0;
    time->year = (uint16_t)(y + k + 1900);
    time->month = (uint16_t)(m - 1 - 12 * k);
    time->day = (uint16_t)day;
}

void ParseBCD(const uint8_t* bytes, BroadcastTime* time)
{
    time->hour = Bcd(bytes[0]);
    time->minute = Bcd(bytes[1]);
    time->second = Bcd(bytes[2]);
}

void* Decode_network_name(const uint8_t* d, uint32_t* consumed)
{
    NetworkNameDescriptor* r =
        static_cast<NetworkNameDescriptor*>(NewRecord(0x40, d, consumed, sizeof(NetworkNameDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    r->name_length = d[1];
    CopyBytes(r->text, d + 2, r->name_length);
    // The length is one byte, at most 255, so the terminator fits in text[256]. name points into
    // the record itself: one plain free releases it all, but a byte copy of the record would still
    // point at the original.
    r->text[r->name_length] = '\0';
    r->name = r->text;
    SI_TRACE("[QE_PSISI] network_name: %s\n\r", r->text);
    return r;
}

void* Decode_short_event_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ShortEventDescriptor* r = static_cast<ShortEventDescriptor*>(NewRecord(0x4D, d, consumed, sizeof(ShortEventDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    // Every inner length is bounded by descriptor_length.
    uint32_t end = 2 + (uint32_t)d[1];
    uint32_t pos = 2;
    // With fewer than three bytes the language stays an empty string. pos advances all the same,
    // so the later checks must cope with a pos beyond end.
    if (pos + 3 <= end) {
        getISO639_3(r->ISO_639_language_code, d + pos);
    }
    pos += 3;
    uint32_t nameLength = pos < end ? d[pos] : 0;
    pos += 1;
    // Cuts the name to what is left. With descriptor_length 10, end is 12 and the name starts at
    // 6, so a stated length of 20 becomes 6; no byte then remains for the text length, which is
    // taken as 0.
    if (pos + nameLength > end) {
        nameLength = pos < end ? end - pos : 0;
    }
    const uint8_t* name = d + pos;
    pos += nameLength;
    uint32_t textLength = pos < end ? d[pos] : 0;
    pos += 1;
    if (pos + textLength > end) {
        textLength = pos < end ? end - pos : 0;
    }
    bool failed = false;
    r->event_name_length = (uint8_t)nameLength;
    r->event_name = NewText(name, nameLength, &failed);
    // NewText resets the flag on entry, so a second call after a failed first one would hide the
    // failure.
    if (!failed) {
        r->text_length = (uint8_t)textLength;
        r->text = NewText(d + pos, textLength, &failed);
    }
    if (failed) {
        SI_TRACE("[QE_PSISI] Descriptor Memory Alloc Error1(descriptor_tag:0x%x)\n\r", d[0]);
        Clear_short_event_descriptor(r);
        return nullptr;
    }
    return r;
}

void* Decode_content_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ContentDescriptor* r = static_cast<ContentDescriptor*>(NewRecord(0x54, d, consumed, sizeof(ContentDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    // tail addresses the link to fill next, which keeps items in broadcast order without a special
    // case for the first.
    ContentItem** tail = &r->first;
    // Only whole two-byte entries are taken: with length 5, end is 7, items are read at 2 and 4,
    // and the last byte is ignored.
    for (uint32_t pos = 2; pos + 2 <= end; pos += 2) {
        ContentItem* item = static_cast<ContentItem*>(OsDriver_AllocZero(sizeof(ContentItem)));
        if (item == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor pCur Memory Alloc Error(descriptor_tag:0x%x)\n\r", d[0]);
            // Finished items are already linked to the record, so this releases them along with
            // it.
            Clear_content_descriptor(r);
            return nullptr;
        }
        item->content_nibble_level_1 = d[pos] >> 4;
        item->content_nibble_level_2 = d[pos] & 0x0F;
        item->user_nibble_1 = d[pos + 1] >> 4;
        item->user_nibble_2 = d[pos + 1] & 0x0F;
        *tail = item;
        tail = &item->next;
    }
    return r;
}

void* Decode_parental_rating_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ParentalRatingDescriptor* r =
        static_cast<ParentalRatingDescriptor*>(NewRecord(0x55, d, consumed, sizeof(ParentalRatingDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    ParentalRatingItem** tail = &r->first;
    // Four bytes an entry, three of country code and one of rating; a shorter remainder is
    // dropped. The code is copied as sent, without the filtering of getISO639_3.
    for (uint32_t pos = 2; pos + 4 <= end; pos += 4) {
        ParentalRatingItem* item = static_cast<ParentalRatingItem*>(OsDriver_AllocZero(sizeof(ParentalRatingItem)));
        if (item == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor pCur Memory Alloc Error(descriptor_tag:0x%x)\n\r", d[0]);
            Clear_parental_rating_descriptor(r);
            return nullptr;
        }
        CopyBytes(item->country_code, d + pos, 3);
        item->country_code[3] = '\0';
        item->rating = d[pos + 3];
        *tail = item;
        tail = &item->next;
    }
    return r;
}

void* Decode_local_time_offset_descriptor(const uint8_t* d, uint32_t* consumed)
{
    LocalTimeOffsetDescriptor* r =
        static_cast<LocalTimeOffsetDescriptor*>(NewRecord(0x58, d, consumed, sizeof(LocalTimeOffsetDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    LocalTimeOffsetItem** tail = &r->first;
    // An entry is 13 bytes: country 3, region and polarity 1, current offset 2, time of change 5,
    // next offset 2.
    for (uint32_t pos = 2; pos + 13 <= end; pos += 13) {
        const uint8_t* e = d + pos;
        LocalTimeOffsetItem* item = static_cast<LocalTimeOffsetItem*>(OsDriver_AllocZero(sizeof(LocalTimeOffsetItem)));
        if (item == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor pCur Memory Alloc Error(descriptor_tag:0x%x)\n\r", d[0]);
            Clear_local_time_offset_descriptor(r);
            return nullptr;
        }
        CopyBytes(item->country_code, e, 3);
        item->country_code[3] = '\0';
        // The region is the top six bits and the polarity the lowest; bit 1 is skipped. 0x0D gives
        // region 3, polarity 1.
        item->country_region_id = e[3] >> 2;
        item->local_time_offset_polarity = e[3] & 1;
        item->local_time_offset.hour = Bcd(e[4]);
        item->local_time_offset.minute = Bcd(e[5]);
        // The two calls fill separate halves of the same time: the date from bytes 6 and 7, the
        // clock from 8 to 10.
        ParseMJD(e + 6, &item->time_of_change);
        ParseBCD(e + 8, &item->time_of_change);
        item->next_time_offset.hour = Bcd(e[11]);
        item->next_time_offset.minute = Bcd(e[12]);
        *tail = item;
        tail = &item->next;
    }
    return r;
}

void* Decode_digital_copy_control_descriptor(const uint8_t* d, uint32_t* consumed)
{
    DigitalCopyControlDescriptor* r =
        static_cast<DigitalCopyControlDescriptor*>(NewRecord(0xC1, d, consumed, sizeof(DigitalCopyControlDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    uint32_t pos = 2;
    if (pos >= end) {
        return r;
    }
    // For 0x3D the fields are recording control 0, both flags 1, copy type 3 and APS 1. With copy
    // type 0 the APS bits are ignored and the field stays 0.
    uint8_t b = d[pos++];
    r->digital_recording_control_data = b >> 6;
    r->maximum_bitrate_flag = (b >> 5) & 1;
    r->component_control_flag = (b >> 4) & 1;
    r->copy_control_type = (b >> 2) & 3;
    if (r->copy_control_type != 0) {
        r->APS_control_data = b & 3;
    }
    if (r->maximum_bitrate_flag) {
        if (pos >= end) {
            return r;
        }
        r->maximum_bitrate = d[pos++];
    }
    if (!r->component_control_flag || pos >= end) {
        return r;
    }
    r->component_control_length = d[pos++];
    // Only the loop bound is cut to the descriptor; component_control_length keeps the value as
    // sent, so it may exceed what the chain holds.
    uint32_t loopEnd = pos + r->component_control_length;
    if (loopEnd > end) {
        loopEnd = end;
    }
    DigitalCopyComponent** tail = &r->first;
    while (pos + 2 <= loopEnd) {
        uint8_t cb = d[pos + 1];
        // Bit 5 says whether a bitrate byte follows, so the entry size is known only after its
        // second byte. The check below stops at an entry whose third byte would lie outside the
        // loop.
        uint32_t size = (cb & 0x20) ? 3 : 2;
        if (pos + size > loopEnd) {
            break;
        }
        DigitalCopyComponent* c = static_cast<DigitalCopyComponent*>(OsDriver_AllocZero(sizeof(DigitalCopyComponent)));
        if (c == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor pSubCur Memory Alloc Error(descriptor_tag:0x%x)\n\r", d[0]);
            Clear_digital_copy_control_descriptor(r);
            return nullptr;
        }
        c->component_tag = d[pos];
        c->digital_recording_control_data = cb >> 6;
        c->maximum_bitrate_flag = (cb >> 5) & 1;
        c->component_control_flag = (cb >> 4) & 1;
        c->copy_control_type = (cb >> 2) & 3;
        if (c->copy_control_type != 0) {
            c->APS_control_data = cb & 3;
        }
        if (size == 3) {
            c->maximum_bitrate = d[pos + 2];
        }
        *tail = c;
        tail = &c->next;
        pos += size;
    }
    return r;
}

void* Decode_TS_information(const uint8_t* d, uint32_t* consumed)
{
    TSInformationDescriptor* r =
        static_cast<TSInformationDescriptor*>(NewRecord(0xCD, d, consumed, sizeof(TSInformationDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    uint32_t pos = 2;
    if (pos + 2 > end) {
        return r;
    }
    r->remote_control_key_id = d[pos];
    // Six bits of name length and two of type count: 0x2A gives 10 and 2. The name is thus at most
    // 63 characters and fits ts_name with its terminator.
    uint32_t nameLength = d[pos + 1] >> 2;
    uint32_t typeCount = d[pos + 1] & 3;
    pos += 2;
    if (pos + nameLength > end) {
        nameLength = end - pos;
    }
    r->length_of_ts_name = (uint8_t)nameLength;
    CopyBytes(r->ts_name, d + pos, nameLength);
    r->ts_name[nameLength] = '\0';
    pos += nameLength;
    TransmissionType** tail = &r->first;
    uint32_t decoded = 0;
    while (decoded < typeCount && pos + 2 <= end) {
        uint32_t services = d[pos + 1];
        // A group is taken only if all its service ids fit. A group that does not fit ends the
        // loop, and the count stored at the end covers just the linked groups.
        if (pos + 2 + 2 * services > end) {
            break;
        }
        TransmissionType* t = static_cast<TransmissionType*>(OsDriver_AllocZero(sizeof(TransmissionType)));
        if (t == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor pSubCur Memory Alloc Error(descriptor_tag:0x%x)\n\r", d[0]);
            r->transmission_type_count = (uint8_t)decoded;
            Clear_TS_information(r);
            return nullptr;
        }
        t->transmission_type_info = d[pos];
        t->num_of_service = (uint8_t)services;
        for (uint32_t i = 0; i < services; ++i) {
            t->service_id[i] = (uint16_t)(d[pos + 2 + 2 * i] << 8 | d[pos + 3 + 2 * i]);
        }
        *tail = t;
        tail = &t->next;
        ++decoded;
        pos += 2 + 2 * services;
    }
    r->transmission_type_count = (uint8_t)decoded;
    return r;
}

void* Decode_extension_broadcaster_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ExtensionBroadcasterDescriptor* r =
        static_cast<ExtensionBroadcasterDescriptor*>(NewRecord(0xCE, d, consumed, sizeof(ExtensionBroadcasterDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    uint32_t end = 2 + (uint32_t)d[1];
    if (end < 3) {
        return r;
    }
    r->broadcaster_type = d[2] >> 4;
    // Only type 1 is read further, and that needs bytes 3 to 5, hence end of at least 6. Otherwise
    // the record is returned with the remaining fields 0.
    if (r->broadcaster_type != 1 || end < 6) {
        return r;
    }
    r->terrestrial_broadcaster_id = (uint16_t)(d[3] << 8 | d[4]);
    uint32_t affiliations = d[5] >> 4;
    r->number_of_broadcaster_id_loop = d[5] & 0x0F;
    // end is at least 6 here, so the subtraction cannot wrap. With length 5 and three ids
    // announced, one is kept. The broadcaster id count is stored, but the ids it counts are not
    // read.
    if (6 + affiliations > end) {
        affiliations = end - 6;
    }
    r->number_of_affiliation_id_loop = (uint8_t)affiliations;
    if (affiliations != 0) {
        r->affiliation_id = static_cast<uint8_t*>(OsDriver_AllocZero(affiliations));
        if (r->affiliation_id == nullptr) {
            SI_TRACE("[QE_PSISI] Descriptor Memory Alloc Error2(descriptor_tag:0x%x)\n\r", d[0]);
            Os()->Free(r);
            return nullptr;
        }
        CopyBytes(r->affiliation_id, d + 6, affiliations);
    }
    return r;
}

void* Decode_content_availability_descriptor(const uint8_t* d, uint32_t* consumed)
{
    ContentAvailabilityDescriptor* r =
        static_cast<ContentAvailabilityDescriptor*>(NewRecord(0xDE, d, consumed, sizeof(ContentAvailabilityDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    // An empty descriptor still yields a record, with the four fields 0; only the length in the
    // head tells it from a byte with those bits clear.
    if (d[1] >= 1) {
        uint8_t b = d[2];
        r->image_constraint_token = (b >> 5) & 1;
        r->retention_mode = (b >> 4) & 1;
        r->retention_state = (b >> 1) & 7;
        r->encryption_mode = b & 1;
    }
    return r;
}

void* Decode_Partial_reception(const uint8_t* d, uint32_t* consumed)
{
    // The out-word is written here as well, because the limit check can return before NewRecord
    // runs.
    uint32_t length = d[1];
    if (consumed != nullptr) {
        *consumed = length + 2;
    }
    // Keeps the loop below inside service_id[9]. Length 18 or 19 gives nine ids, an odd last byte
    // being dropped; length 20 would give ten and is refused.
    if (length / 2 > MAX_PARTIAL_RECEPTION_SERVICE_ID) {
        SI_TRACE("[QE_PSISI] MAX_PARTIAL_RECEPTION_SERVICE_ID Over Error(descriptor_tag:0x%x)\n\r", d[0]);
        return nullptr;
    }
    PartialReceptionDescriptor* r =
        static_cast<PartialReceptionDescriptor*>(NewRecord(0xFB, d, consumed, sizeof(PartialReceptionDescriptor)));
    if (r == nullptr) {
        return nullptr;
    }
    for (uint32_t pos = 2; pos + 2 <= 2 + length; pos += 2) {
        r->service_id[r->count++] = (uint16_t)(d[pos] << 8 | d[pos + 1]);
    }
    return r;
}

void Clear_plain_descriptor(void* record)
{
    Os()->Free(record);
}

void Clear_short_event_descriptor(void* record)
{
    ShortEventDescriptor* r = static_cast<ShortEventDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    // The buffers go first, since their addresses are read from the record.
    Os()->Free(r->event_name);
    Os()->Free(r->text);
    Os()->Free(r);
}

void Clear_content_descriptor(void* record)
{
    ContentDescriptor* r = static_cast<ContentDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    FreeChain(r->first);
    Os()->Free(r);
}

void Clear_parental_rating_descriptor(void* record)
{
    ParentalRatingDescriptor* r = static_cast<ParentalRatingDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    FreeChain(r->first);
    Os()->Free(r);
}

void Clear_local_time_offset_descriptor(void* record)
{
    LocalTimeOffsetDescriptor* r = static_cast<LocalTimeOffsetDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    FreeChain(r->first);
    Os()->Free(r);
}

void Clear_digital_copy_control_descriptor(void* record)
{
    DigitalCopyControlDescriptor* r = static_cast<DigitalCopyControlDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    FreeChain(r->first);
    Os()->Free(r);
}

void Clear_TS_information(void* record)
{
    TSInformationDescriptor* r = static_cast<TSInformationDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    // The whole chain, whatever the count says.
    FreeChain(r->first);
    Os()->Free(r);
}

void Clear_extension_broadcaster_descriptor(void* record)
{
    ExtensionBroadcasterDescriptor* r = static_cast<ExtensionBroadcasterDescriptor*>(record);
    if (r == nullptr) {
        return;
    }
    Os()->Free(r->affiliation_id);
    Os()->Free(r);
}

namespace {

// Tags that have a clear operation of their own (most of them plain records).
bool HasClearOperation(uint32_t tag)
{
    // Affects the trace only: Clear_Descriptors frees the record whichever way this answers.
    return (tag >= 0x06 && tag <= 0x0A) || (tag >= 0x0C && tag <= 0x14) || tag == 0x1D ||
           (tag >= 0x40 && tag <= 0x79) || tag == 0x7B || tag == 0x7C || tag == 0x7F || tag == 0xC1 ||
           tag == 0xCD || tag == 0xCE || tag == 0xDE || (tag >= 0xFB && tag <= 0xFD);
}

// Tries the clear functions other modules put in the PMT slots. False means that no function is
// installed for the tag, and the caller then frees the record alone.
bool ClearInstalled(DescriptorHead* d)
{
    for (uint32_t i = 0; i < PMT_DESCRIPTOR_COUNT; ++i) {
        if (PMT_descriptor_matching[i] == d->descriptor_tag && g_pPMTDscrClearFunc_6[i] != nullptr) {
            g_pPMTDscrClearFunc_6[i](d);
            return true;
        }
    }
    return false;
}

}  // namespace

void Clear_Descriptors(void* first, uint32_t)
{
    DescriptorHead* d = static_cast<DescriptorHead*>(first);
    while (d != nullptr) {
        DescriptorHead* next = d->next;
        // The listed tags have records that own further memory. Those of 0x40, 0xDE and 0xFB hold
        // all their data inline, so the plain release is enough. As the listed cases come first, a
        // clear function installed for 0xC1 would not be reached.
        switch (d->descriptor_tag) {
        case 0x4D: Clear_short_event_descriptor(d); break;
        case 0x54: Clear_content_descriptor(d); break;
        case 0x55: Clear_parental_rating_descriptor(d); break;
        case 0x58: Clear_local_time_offset_descriptor(d); break;
        case 0xC1: Clear_digital_copy_control_descriptor(d); break;
        case 0xCD: Clear_TS_information(d); break;
        case 0xCE: Clear_extension_broadcaster_descriptor(d); break;
        default:
            if (ClearInstalled(d)) {
                break;
            }
            if (!HasClearOperation(d->descriptor_tag)) {
                SI_TRACE("Clear_Descriptors / Unknown descriptor_tag:0x%x\n\r", d->descriptor_tag);
            }
            Clear_plain_descriptor(d);
            break;
        }
        d = next;
    }
}

// Position links a tag to its decoder, so an entry added here needs one at the same index in the
// function array. Tag 0x58 is in none of the four tables, so a lookup in them never yields its
// decoder.
const uint8_t EIT_descriptor_matching[EIT_DESCRIPTOR_COUNT] = {
    0x42, 0x4A, 0x4D, 0x4E, 0x4F, 0x50, 0x53, 0x54, 0x55, 0x57, 0x5E, 0x5F, 0x61, 0x64, 0x69, 0x75, 0x76, 0x7F,
};
const DescriptorDecodeFunc g_pEITDscrDecodeFunc_6[EIT_DESCRIPTOR_COUNT] = {
    nullptr, nullptr, Decode_short_event_descriptor, nullptr, nullptr, nullptr, nullptr,
    Decode_content_descriptor, Decode_parental_rating_descriptor, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

const uint8_t Nit_descriptor_matching[NIT_DESCRIPTOR_COUNT] = {
    0x40, 0x41, 0x42, 0x43, 0x44, 0x4A, 0x5A, 0x5B, 0x5F, 0x62, 0x6C, 0x6D, 0x73, 0x77, 0x79, 0x7F, 0xCD, 0xFB,
};
const DescriptorDecodeFunc g_pNitDscrDecodeFunc_6[NIT_DESCRIPTOR_COUNT] = {
    Decode_network_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Decode_TS_information, Decode_Partial_reception,
};

// 0x52 (stream identifier) and 0xFD (data component) belong to the data-carousel descriptor
// module, which installs its decoders in their slots.
const uint8_t PMT_descriptor_matching[PMT_DESCRIPTOR_COUNT] = {
    0x45, 0x46, 0x51, 0x52, 0x56, 0x59, 0x5F, 0x60, 0x65, 0x66, 0x6A, 0x6B,
    0x6F, 0x70, 0x74, 0x78, 0x7A, 0x7B, 0x7C, 0x7F, 0xC1, 0xDE, 0xFC, 0xFD,
};
// Writable, unlike the other three decoder tables. The slots left for installation are index 3 for
// 0x52 and index 23 for 0xFD.
DescriptorDecodeFunc g_pPMTDscrDecodeFunc_6[PMT_DESCRIPTOR_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Decode_digital_copy_control_descriptor,
    Decode_content_availability_descriptor, nullptr, nullptr,
};
// Starts out all null. A module whose record owns more memory must set the slot at the decoder's
// index, or only the record itself is freed.
DescriptorClearFunc g_pPMTDscrClearFunc_6[PMT_DESCRIPTOR_COUNT] = {};

const uint8_t BIT_descriptor_matching[BIT_DESCRIPTOR_COUNT] = {0x41, 0xC5, 0xCE, 0xD7, 0xD8, 0xDA};
const DescriptorDecodeFunc g_pBITDscrDecodeFunc_6[BIT_DESCRIPTOR_COUNT] = {
    nullptr, nullptr, Decode_extension_broadcaster_descriptor, nullptr, nullptr, nullptr,
};

// Both arrays must hold count entries. The scan is linear and stops at the first match, so it does
// not depend on the sorting, and a repeated tag would be ignored.
DescriptorDecodeFunc Descriptor_FindDecoder(const uint8_t* tags, const DescriptorDecodeFunc* funcs, uint32_t count,
                                            uint8_t tag)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (tags[i] == tag) {
            return funcs[i];
        }
    }
    return nullptr;
}
