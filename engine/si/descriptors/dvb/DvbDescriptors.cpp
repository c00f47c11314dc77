/*
 * Decodes single DVB descriptors, each into one flat record. DvbDescriptors_FindDecoder maps a tag
 * to its decoder; the decoder calls New, which allocates the record and aims a Reader at the
 * payload, and then reads the fields in coded order. Missing bytes read as zeros, so a short
 * descriptor still gives a record, and null is returned only when New gives none. Repeated entries
 * are taken while a whole one remains and the array cap is not reached. The decoders never reset
 * count, so they rely on New delivering records in which it is 0.
 */
#include "si/descriptors/dvb/DvbDescriptors.h"

#include <string.h>

#include "os/DebugPolicy.h"

#define SI_TRACE(...) DebugPolicy_Trace(QE_PSISI, "", 0, __VA_ARGS__)

namespace {

// The payload of one descriptor (after tag and length); every read is bounded by it and a read
// past the end yields zeros and marks the reader, so loops keep only whole entries.
struct Reader {
    const uint8_t* p;
    // Comes from the descriptor's single length byte, so it is at most 255. The casts to uint8_t
    // in text() and rest() depend on that.
    uint32_t len;
    // Offset of the next byte. It may run past len after reads beyond the end.
    uint32_t at = 0;

    // Tests at against len first, because the unsigned subtraction would wrap to a huge count once
    // at has passed the end.
    uint32_t left() const { return at < len ? len - at : 0; }
    bool has(uint32_t n) const { return left() >= n; }
    // Past the end, at still advances while the result is 0. A cut-off u32 over the two bytes 0xAB
    // 0xCD therefore gives 0xABCD0000.
    uint8_t u8() { return at < len ? p[at++] : (at++, 0); }
    // The first byte goes into v in a statement of its own, which fixes the order of the two
    // reads. The wider readers are built the same way.
    uint16_t u16() { uint16_t v = u8(); return (uint16_t)(v << 8 | u8()); }
    uint32_t u24() { uint32_t v = u16(); return v << 8 | u8(); }
    uint32_t u32() { uint32_t v = u16(); return v << 16 | u16(); }
    uint64_t u48() { uint64_t v = u16(); return v << 32 | u32(); }
    // Always fills n bytes of out, with zeros for those beyond the payload.
    void bytes(uint8_t* out, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) out[i] = u8();
    }
    void lang(char out[4]) {
        // Braces guarantee left-to-right evaluation, so the three letters stay in order.
        uint8_t b[3] = {u8(), u8(), u8()};
        getISO639_3(out, b);
    }
    // A text of n bytes (clipped to what is left) into a NUL-terminated field.
    void text(DvbText* t, uint32_t n) {
        // A text length that claims too much is cut rather than rejected. The field needs room for
        // n characters and the NUL.
        if (n > left()) n = left();
        t->length = (uint8_t)n;
        bytes(reinterpret_cast<uint8_t*>(t->text), n);
        t->text[n] = '\0';
    }
    // Takes what remains, possibly nothing, and leaves the reader at the end. It therefore has to
    // be the last read of a decoder.
    void rest(DvbBytes* b) {
        uint32_t n = left();
        b->length = (uint8_t)n;
        bytes(b->bytes, n);
    }
};

// Common start of the decoders. The caller guarantees that d holds 2 + d[1] readable bytes. The
// reader is set up even when the result is null, so callers test the record before they store into
// it. T must be a type that can be cast from the void* record that Descriptor_NewRecord returns.
template <typename T>
T* New(uint8_t tag, const uint8_t* d, uint32_t* consumed, Reader* r)
{
    r->p = d + 2;
    r->len = d[1];
    return static_cast<T*>(Descriptor_NewRecord(tag, d, consumed, sizeof(T)));
}

// For descriptors kept as undecoded payload; T needs a data member that rest() can fill.
template <typename T>
void* RawBytes(uint8_t tag, const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    T* x = New<T>(tag, d, consumed, &r);
    if (x != nullptr) r.rest(&x->data);
    return x;
}

// Shared by tags 0x0C and 0x0D, which have the same layout of a language code followed by text.
void* PlatformName(uint8_t tag, const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    IPMACPlatformNameDescriptor* x = New<IPMACPlatformNameDescriptor>(tag, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // With fewer than three bytes the language is left as allocated, and the one or two bytes
    // present go into the text.
    if (r.has(3)) r.lang(x->ISO_639_language_code);
    r.text(&x->text, r.left());
    return x;
}

// Shared by tags 0x46 and 0x56. An entry is 5 bytes, and the longest payload of 255 bytes holds
// exactly 51 of them.
void* Teletext(uint8_t tag, const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TeletextDescriptor* x = New<TeletextDescriptor>(tag, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(5) && x->count < 51) {
        uint8_t i = x->count++;
        r.lang(x->ISO_639_language_code[i]);
        uint8_t b = r.u8();
        // The upper 5 bits are the type and the lower 3 the magazine: 0x0A gives type 1 and
        // magazine 2.
        x->teletext_type[i] = b >> 3;
        x->teletext_magazine_number[i] = b & 0x07;
        x->teletext_page_number[i] = r.u8();
    }
    return x;
}

// Shared by the network and bouquet name descriptors. Each entry is a language, a length byte and
// the name, so at least 4 bytes, and 255 / 4 gives the cap of 63.
void* MultilingualName(uint8_t tag, const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    MultilingualNameDescriptor* x = New<MultilingualNameDescriptor>(tag, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(4) && x->count < 63) {
        uint8_t i = x->count;
        r.lang(x->ISO_639_language_code[i]);
        uint8_t n = r.u8();
        // A name that does not fit ends the list. Its slot already has a language, but count has
        // not been raised, so readers that go by count do not see it.
        if (!r.has(n)) break;
        r.text(&x->name[i], n);
        x->count++;
    }
    return x;
}

// For descriptors of which only the first payload byte is kept. An empty payload gives 0.
template <typename T>
void* IdentifierByte(uint8_t tag, const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    T* x = New<T>(tag, d, consumed, &r);
    if (x != nullptr) x->identifier = r.u8();
    return x;
}

}  // namespace

// The 4-byte id is followed by private data of any length. If the payload is shorter than the id,
// the missing bytes are zeros and private_data is empty.
void* Decode_target_smartcard(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetSmartcardDescriptor* x = New<TargetSmartcardDescriptor>(0x06, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->super_CA_system_id = r.u32();
    r.rest(&x->private_data);
    return x;
}

void* Decode_target_MAC_address(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetMACAddressDescriptor* x = New<TargetMACAddressDescriptor>(0x07, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // The mask comes once, ahead of the addresses. Each address then takes 6 bytes, and an
    // incomplete one at the end is dropped.
    x->MAC_addr_mask = r.u48();
    while (r.has(6) && x->count < 42) x->MAC_addr[x->count++] = r.u48();
    return x;
}

// The whole payload is the serial number, so only its length limits it.
void* Decode_target_serial_number(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetSerialNumberDescriptor* x = New<TargetSerialNumberDescriptor>(0x08, d, consumed, &r);
    if (x != nullptr) r.rest(&x->serial_data);
    return x;
}

void* Decode_target_IP_address(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPAddressDescriptor* x = New<TargetIPAddressDescriptor>(0x09, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // One mask applies to the whole list. The 4-byte addresses follow, and up to three leftover
    // bytes are ignored.
    x->IPv4_addr_mask = r.u32();
    while (r.has(4) && x->count < 63) x->IPv4_addr[x->count++] = r.u32();
    return x;
}

void* Decode_target_IPv6_address(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPv6AddressDescriptor* x = New<TargetIPv6AddressDescriptor>(0x0A, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // The mask is read unconditionally, so a payload under 16 bytes gives a mask padded with zeros
    // and no addresses.
    r.bytes(x->IPv6_addr_mask, 16);
    while (r.has(16) && x->count < 15) r.bytes(x->IPv6_addr[x->count++], 16);
    return x;
}

void* Decode_IP_MAC_platform_name(const uint8_t* d, uint32_t* consumed) { return PlatformName(0x0C, d, consumed); }

void* Decode_IP_MAC_platform_provider_name(const uint8_t* d, uint32_t* consumed)
{
    return PlatformName(0x0D, d, consumed);
}

void* Decode_target_MAC_address_range(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetMACAddressRangeDescriptor* x = New<TargetMACAddressRangeDescriptor>(0x0E, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // A range is two 6-byte addresses, low then high, and 255 / 12 allows 21.
    while (r.has(12) && x->count < 21) {
        x->MAC_addr_low[x->count] = r.u48();
        // count goes up with the second store, so both ends of a range share one index.
        x->MAC_addr_high[x->count++] = r.u48();
    }
    return x;
}

// Entries are a 4-byte address and a one-byte prefix length, 5 bytes together, which gives the cap
// of 51.
void* Decode_target_IP_slash(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPSlashDescriptor* x = New<TargetIPSlashDescriptor>(0x0F, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(5) && x->count < 51) {
        x->IPv4_addr[x->count] = r.u32();
        x->IPv4_slash_mask[x->count++] = r.u8();
    }
    return x;
}

void* Decode_target_IP_source_slash(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPSourceSlashDescriptor* x = New<TargetIPSourceSlashDescriptor>(0x10, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Source address and mask, then destination address and mask: 10 bytes, at most 25 in a
    // payload.
    while (r.has(10) && x->count < 25) {
        // Taking the index and raising count at once is fine here because has(10) already proved
        // that the whole entry is present.
        uint8_t i = x->count++;
        x->IPv4_source_addr[i] = r.u32();
        x->IPv4_source_slash_mask[i] = r.u8();
        x->IPv4_dest_addr[i] = r.u32();
        x->IPv4_dest_slash_mask[i] = r.u8();
    }
    return x;
}

void* Decode_target_IPv6_slash(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPv6SlashDescriptor* x = New<TargetIPv6SlashDescriptor>(0x11, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // 16 address bytes plus one mask byte make 17, and 255 / 17 is exactly 15.
    while (r.has(17) && x->count < 15) {
        r.bytes(x->IPv6_addr[x->count], 16);
        x->IPv6_slash_mask[x->count++] = r.u8();
    }
    return x;
}

void* Decode_target_IPv6_source_slash(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TargetIPv6SourceSlashDescriptor* x = New<TargetIPv6SourceSlashDescriptor>(0x12, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Two IPv6 addresses with a mask each take 34 bytes, so at most 7 fit.
    while (r.has(34) && x->count < 7) {
        uint8_t i = x->count++;
        r.bytes(x->IPv6_source_addr[i], 16);
        x->IPv6_source_slash_mask[i] = r.u8();
        r.bytes(x->IPv6_dest_addr[i], 16);
        x->IPv6_dest_slash_mask[i] = r.u8();
    }
    return x;
}

// A fixed layout of 9 bytes. No length is tested: fields missing from a short payload are 0, and
// extra bytes are ignored.
void* Decode_IP_MAC_stream_location(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    IPMACStreamLocationDescriptor* x = New<IPMACStreamLocationDescriptor>(0x13, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->network_id = r.u16();
    x->original_network_id = r.u16();
    x->transport_stream_id = r.u16();
    x->service_id = r.u16();
    x->component_tag = r.u8();
    return x;
}

// Only the first byte is used; an empty payload gives mode 0.
void* Decode_ISP_access_mode(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ISPAccessModeDescriptor* x = New<ISPAccessModeDescriptor>(0x14, d, consumed, &r);
    if (x != nullptr) x->access_mode = r.u8();
    return x;
}

void* Decode_service_list(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ServiceListDescriptor* x = New<ServiceListDescriptor>(0x41, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // A 2-byte id and a type byte per service; 255 / 3 gives the cap of 85.
    while (r.has(3) && x->count < 85) {
        uint8_t i = x->count++;
        x->service_id[i] = r.u16();
        x->service_type[i] = r.u8();
        SI_TRACE("[QE_PSISI] ServiceID: 0x%x -> ServiceType: 0x%x\n\r", x->service_id[i], x->service_type[i]);
    }
    return x;
}

void* Decode_stuffing(const uint8_t* d, uint32_t* consumed) { return RawBytes<RawBytesDescriptor>(0x42, d, consumed); }

// Splits the fixed layout into fields. Frequency, position and symbol rate keep their coded
// digits, with no conversion to a number or unit.
void* Decode_satellite_delivery_system(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    SatelliteDeliverySystemDescriptor* x = New<SatelliteDeliverySystemDescriptor>(0x43, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->frequency = r.u32();
    x->orbital_position = r.u16();
    uint8_t b = r.u8();
    // The five fields share one byte as 1, 2, 2, 1 and 2 bits. For 0xA1 that gives flag 1,
    // polarization 1, roll-off 0, system 0 and type 1.
    x->west_east_flag = b >> 7;
    x->polarization = (b >> 5) & 0x03;
    x->roll_off = (b >> 3) & 0x03;
    x->modulation_system = (b >> 2) & 0x01;
    x->modulation_type = b & 0x03;
    uint32_t s = r.u32();
    // The top 28 bits are the symbol rate and the low 4 the inner FEC: 0x02750003 gives 0x0275000
    // and 3.
    x->symbol_rate = s >> 4;
    x->FEC_inner = s & 0x0F;
    return x;
}

void* Decode_cable_delivery_system(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    CableDeliverySystemDescriptor* x = New<CableDeliverySystemDescriptor>(0x44, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->frequency = r.u32();
    // The upper 12 bits of these two bytes are reserved, so just the last nibble is kept.
    x->FEC_outer = r.u16() & 0x0F;
    x->modulation = r.u8();
    uint32_t s = r.u32();
    x->symbol_rate = s >> 4;
    x->FEC_inner = s & 0x0F;
    return x;
}

// Each service entry has an id, a length and that many bytes. Only certain ids carry line data;
// the bytes of others are read past and not kept.
void* Decode_VBI_data_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    VBIDataDescriptor* x = New<VBIDataDescriptor>(0x45, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(2) && x->count < 85) {
        VBIDataService* s = &x->service[x->count];
        s->data_service_id = r.u8();
        s->data_service_descriptor_length = r.u8();
        // The entry claims more than is left. It stays uncounted and decoding stops, as the start
        // of a next entry is unknown.
        if (!r.has(s->data_service_descriptor_length)) break;
        uint8_t id = s->data_service_id;
        // Ids 1, 2 and 4 to 7 use one byte per line, with the field parity in bit 5 and the offset
        // in the low 5 bits. 0x27 gives parity 1 and offset 7.
        bool lines = id == 1 || id == 2 || (id >= 4 && id <= 7);
        for (uint32_t i = 0; i < s->data_service_descriptor_length; ++i) {
            // The byte is read for all ids, which keeps the reader in step with the length for
            // those that are not stored.
            uint8_t b = r.u8();
            if (lines) {
                s->field_parity[s->count] = (b >> 5) & 0x01;
                s->line_offset[s->count++] = b & 0x1F;
            }
        }
        x->count++;
    }
    return x;
}

void* Decode_VBI_teletext_descriptor(const uint8_t* d, uint32_t* consumed) { return Teletext(0x46, d, consumed); }

void* Decode_bouquet_name(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    BouquetNameDescriptor* x = New<BouquetNameDescriptor>(0x47, d, consumed, &r);
    if (x != nullptr) r.text(&x->name, r.left());
    return x;
}

void* Decode_service(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ServiceDescriptor* x = New<ServiceDescriptor>(0x48, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->service_type = r.u8();
    // The length byte is read while the argument is evaluated, before text() starts on the
    // characters behind it. If the provider name is cut short, the service name's length reads as
    // 0 and that name is empty.
    r.text(&x->service_provider_name, r.u8());
    r.text(&x->service_name, r.u8());
    return x;
}

void* Decode_country_availability(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    CountryAvailabilityDescriptor* x = New<CountryAvailabilityDescriptor>(0x49, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // The flag is the top bit of the first byte; the rest of that byte is reserved. Three-letter
    // codes follow until fewer than three bytes remain.
    x->country_availability_flag = r.u8() >> 7;
    while (r.has(3) && x->count < 85) r.lang(x->country_code[x->count++]);
    return x;
}

void* Decode_linkage(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    LinkageDescriptor* x = New<LinkageDescriptor>(0x4A, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->transport_stream_id = r.u16();
    x->original_network_id = r.u16();
    x->service_id = r.u16();
    x->linkage_type = r.u8();
    // Everything after linkage_type is kept raw, whatever the type, so any type-specific fields
    // are left at the front of private_data.
    r.rest(&x->private_data);
    return x;
}

void* Decode_NVOD_reference(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    NVODReferenceDescriptor* x = New<NVODReferenceDescriptor>(0x4B, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Three 16-bit ids per entry, 6 bytes; 255 / 6 gives the cap of 42.
    while (r.has(6) && x->count < 42) {
        uint8_t i = x->count++;
        x->transport_stream_id[i] = r.u16();
        x->original_network_id[i] = r.u16();
        x->service_id[i] = r.u16();
    }
    return x;
}

void* Decode_time_shifted_service_(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TimeShiftedServiceDescriptor* x = New<TimeShiftedServiceDescriptor>(0x4C, d, consumed, &r);
    if (x != nullptr) x->reference_service_id = r.u16();
    return x;
}

// Unpacks one part of an extended event text: a list of description and item pairs, followed by
// free text. Joining the parts by descriptor_number is left to the user of the records.
void* Decode_extended_event_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ExtendedEventDescriptor* x = New<ExtendedEventDescriptor>(0x4E, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    x->descriptor_number = b >> 4;
    x->last_descriptor_number = b & 0x0F;
    r.lang(x->ISO_639_language_code);
    x->length_of_items = r.u8();
    // The item area starts after 5 payload bytes, so a length_of_items of 10 ends it at offset 15.
    // The next line cuts an overlong claim at the payload's end.
    uint32_t itemsEnd = r.at + x->length_of_items;
    if (itemsEnd > r.len) itemsEnd = r.len;
    // An item needs two length bytes even when both of its texts are empty.
    while (r.at + 2 <= itemsEnd && x->item_count < 126) {
        ExtendedEventItem* it = &x->items[x->item_count];
        uint8_t n = r.u8();
        // The 1 is the item's own length byte, which must follow the description inside the item
        // area. With itemsEnd 15 and r.at 6, a description of 3 characters needs 10 and passes;
        // one of 9 needs 16 and ends the list.
        if (r.at + n + 1 > itemsEnd) break;
        // A temporary, because an item stores lengths and characters in separate members rather
        // than in DvbText.
        DvbText t;
        r.text(&t, n);
        it->item_description_length = t.length;
        // One more than the length, so the terminating NUL is copied too.
        memcpy(it->item_description, t.text, (size_t)t.length + 1);
        n = r.u8();
        // Leaves the item uncounted, although its description has already been copied into the
        // slot.
        if (r.at + n > itemsEnd) break;
        r.text(&t, n);
        it->item_length = t.length;
        memcpy(it->item, t.text, (size_t)t.length + 1);
        x->item_count++;
    }
    // Puts the reader at the end of the item area even if the loop stopped early, so that the text
    // length is read from the right byte.
    r.at = itemsEnd;
    r.text(&x->text, r.u8());
    return x;
}

void* Decode_time_shifted_event_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TimeShiftedEventDescriptor* x = New<TimeShiftedEventDescriptor>(0x4F, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->reference_service_id = r.u16();
    x->reference_event_id = r.u16();
    return x;
}

void* Decode_component_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ComponentDescriptor* x = New<ComponentDescriptor>(0x50, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    // The high nibble extends the content code in the low nibble: 0x15 gives extension 1 and
    // content 5.
    x->stream_content_ext = b >> 4;
    x->stream_content = b & 0x0F;
    x->component_type = r.u8();
    x->component_tag = r.u8();
    r.lang(x->ISO_639_language_code);
    // This text has no length byte; it runs to the end of the descriptor.
    r.text(&x->text, r.left());
    return x;
}

// Unpacks the grid size and then cells of variable length. A cell has a list of elementary cells
// and a link whose size depends on cell_linkage_info. A cell is counted only when all of its parts
// were present.
void* Decode_mosaic(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    MosaicDescriptor* x = New<MosaicDescriptor>(0x51, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    x->mosaic_entry_point = b >> 7;
    // Both cell numbers are stored as the raw 3-bit codes. Bit 3 between them is skipped.
    x->number_of_horizontal_elementary_cells = (b >> 4) & 0x07;
    x->number_of_vertical_elementary_cells = b & 0x07;
    while (r.has(3) && x->count < 84) {
        MosaicCell* c = &x->cell[x->count];
        uint16_t w = r.u16();
        // Of these 16 bits the top 6 are the cell id, the low 3 the presentation info, and the 7
        // between are reserved. 0x0802 gives id 2 and info 2.
        c->logical_cell_id = (uint8_t)(w >> 10);
        c->logical_cell_presentation_info = w & 0x07;
        c->elementary_cell_field_length = r.u8();
        // The extra byte is cell_linkage_info, which directly follows the list.
        if (!r.has(c->elementary_cell_field_length + 1u)) break;
        for (uint32_t i = 0; i < c->elementary_cell_field_length; ++i) c->elementary_cell_id[c->elementary_cell_count++] = r.u8() & 0x3F;
        c->cell_linkage_info = r.u8();
        // Bytes that the link takes: 2 for a bouquet id, 6 for the three service ids, 8 when an
        // event id follows them, and 0 for other values, which have no link data.
        uint32_t need = c->cell_linkage_info == 1 ? 2 : c->cell_linkage_info == 2 || c->cell_linkage_info == 3 ? 6
                        : c->cell_linkage_info == 4 ? 8 : 0;
        if (!r.has(need)) break;
        if (c->cell_linkage_info == 1) c->bouquet_id = r.u16();
        // Kinds 2, 3 and 4 start with the same three ids, and kind 4 adds the event id below. The
        // order of the reads must follow the coded order.
        if (c->cell_linkage_info >= 2 && c->cell_linkage_info <= 4) {
            c->original_network_id = r.u16();
            c->transport_stream_id = r.u16();
            c->service_id = r.u16();
        }
        if (c->cell_linkage_info == 4) c->event_id = r.u16();
        x->count++;
    }
    return x;
}

void* Decode_CA_identifier(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    CAIdentifierDescriptor* x = New<CAIdentifierDescriptor>(0x53, d, consumed, &r);
    // The payload is a plain list of 16-bit ids; 255 / 2 gives the cap of 127, and an odd last
    // byte is dropped.
    if (x == nullptr) return nullptr;
    while (r.has(2) && x->count < 127) x->CA_system_id[x->count++] = r.u16();
    return x;
}

void* Decode_teletext_descriptor(const uint8_t* d, uint32_t* consumed) { return Teletext(0x56, d, consumed); }

// Three bytes pack the flags and five digit counts, and the digits of all five parts follow
// without separators.
void* Decode_telephone(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TelephoneDescriptor* x = New<TelephoneDescriptor>(0x57, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    x->foreign_availability = (b >> 5) & 0x01;
    x->connection_type = b & 0x1F;
    b = r.u8();
    // The field widths limit the counts: 3 for the country prefix, 7 for the international area
    // code, 3 for the operator code, 7 for the national area code and 15 for the core number.
    x->country_prefix_length = (b >> 5) & 0x03;
    x->international_area_code_length = (b >> 2) & 0x07;
    x->operator_code_length = b & 0x03;
    b = r.u8();
    x->national_area_code_length = (b >> 4) & 0x07;
    x->core_number_length = b & 0x0F;
    // Pairs each output with its count. The rows must stay in coded order, as each part starts
    // where the one before it ended.
    struct {
        char* out;
        uint8_t n;
    } parts[] = {{x->country_prefix, x->country_prefix_length},
                 {x->international_area_code, x->international_area_code_length},
                 {x->operator_code, x->operator_code_length},
                 {x->national_area_code, x->national_area_code_length},
                 {x->core_number, x->core_number_length}};
    for (auto& part : parts) {
        // Clips a part to the digits that are left. The length field in the record keeps the coded
        // count, so the text can be shorter than it says.
        uint32_t n = part.n < r.left() ? part.n : r.left();
        r.bytes(reinterpret_cast<uint8_t*>(part.out), n);
        part.out[n] = '\0';
    }
    return x;
}

// Forwards to Decode_telephone, which already passes tag 0x57; the lookup table uses this name.
void* Decode_telephone_descriptor(const uint8_t* d, uint32_t* consumed) { return Decode_telephone(d, consumed); }

void* Decode_subtitling_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    SubtitlingDescriptor* x = New<SubtitlingDescriptor>(0x59, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Language, type and two page ids take 8 bytes, and 255 / 8 gives the cap of 31.
    while (r.has(8) && x->count < 31) {
        uint8_t i = x->count++;
        r.lang(x->ISO_639_language_code[i]);
        x->subtitling_type[i] = r.u8();
        x->composition_page_id[i] = r.u16();
        x->ancillary_page_id[i] = r.u16();
    }
    return x;
}

// Reads a 4-byte frequency and three bytes of packed codes. The codes are stored as they are and
// not translated into bandwidths, rates or modes.
void* Decode_terrestrial_delivery_system(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TerrestrialDeliverySystemDescriptor* x = New<TerrestrialDeliverySystemDescriptor>(0x5A, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->centre_frequency = r.u32();
    uint8_t b = r.u8();
    // 3 bits bandwidth, then three single flags; the low 2 bits are reserved. 0x3F gives bandwidth
    // 1 with all three flags set.
    x->bandwidth = b >> 5;
    x->priority = (b >> 4) & 0x01;
    x->Time_Slicing_indicator = (b >> 3) & 0x01;
    x->MPE_FEC_indicator = (b >> 2) & 0x01;
    b = r.u8();
    // Split as 2, 3 and 3 bits.
    x->constellation = b >> 6;
    x->hierarchy_information = (b >> 3) & 0x07;
    x->code_rate_HP_stream = b & 0x07;
    b = r.u8();
    // Split as 3, 2, 2 and 1 bits, so 0x5B gives low-priority rate 2, guard interval 3, mode 1 and
    // other-frequency flag 1.
    x->code_rate_LP_stream = b >> 5;
    x->guard_interval = (b >> 3) & 0x03;
    x->transmission_mode = (b >> 1) & 0x03;
    x->other_frequency_flag = b & 0x01;
    SI_TRACE("[QE_PSISI] centre_frequency: %d\n\r", (int)x->centre_frequency);
    SI_TRACE("[QE_PSISI] other_frequency_flag: 0x%x\n\r", x->other_frequency_flag);
    return x;
}

void* Decode_multilingual_network_name(const uint8_t* d, uint32_t* consumed)
{
    return MultilingualName(0x5B, d, consumed);
}

void* Decode_multilingual_bouquet_name(const uint8_t* d, uint32_t* consumed)
{
    return MultilingualName(0x5C, d, consumed);
}

// As in MultilingualName, but with two texts per entry, so an entry takes at least 5 bytes and at
// most 51 fit.
void* Decode_multilingual_service_name(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    MultilingualServiceNameDescriptor* x = New<MultilingualServiceNameDescriptor>(0x5D, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(5) && x->count < 51) {
        uint8_t i = x->count;
        r.lang(x->ISO_639_language_code[i]);
        uint8_t n = r.u8();
        // Besides the provider name, the length byte of the service name has to be there.
        if (!r.has(n + 1u)) break;
        r.text(&x->service_provider_name[i], n);
        n = r.u8();
        // The provider name is already stored in this slot, but count stays put and the entry is
        // not reported.
        if (!r.has(n)) break;
        r.text(&x->service_name[i], n);
        x->count++;
    }
    return x;
}

void* Decode_multilingual_component_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    MultilingualComponentDescriptor* x = New<MultilingualComponentDescriptor>(0x5E, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // A single tag precedes the list and holds for all of its languages. The entries then follow
    // the scheme of MultilingualName.
    x->component_tag = r.u8();
    while (r.has(4) && x->count < 63) {
        uint8_t i = x->count;
        r.lang(x->ISO_639_language_code[i]);
        uint8_t n = r.u8();
        if (!r.has(n)) break;
        r.text(&x->text[i], n);
        x->count++;
    }
    return x;
}

void* Decode_private_data_specifier(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    PrivateDataSpecifierDescriptor* x = New<PrivateDataSpecifierDescriptor>(0x5F, d, consumed, &r);
    if (x != nullptr) x->private_data_specifier = r.u32();
    return x;
}

// Gives the three ids under which the service is found after the move. Ids missing from a short
// payload are 0.
void* Decode_service_move_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ServiceMoveDescriptor* x = New<ServiceMoveDescriptor>(0x60, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->new_original_network_id = r.u16();
    x->new_transport_stream_id = r.u16();
    x->new_service_id = r.u16();
    return x;
}

void* Decode_short_smoothing_buffer_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ShortSmoothingBufferDescriptor* x = New<ShortSmoothingBufferDescriptor>(0x61, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    // The top 2 bits are the size code and the low 6 the leak rate code: 0x85 gives 2 and 5. Bytes
    // after this one are kept raw.
    x->sb_size = b >> 6;
    x->sb_leak_rate = b & 0x3F;
    r.rest(&x->DVB_reserved);
    return x;
}

void* Decode_frequency_list(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    FrequencyListDescriptor* x = New<FrequencyListDescriptor>(0x62, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Only the low 2 bits count. The code says how the frequencies are to be read; they are stored
    // raw whatever it is.
    x->coding_type = r.u8() & 0x03;
    while (r.has(4) && x->count < 63) {
        x->centre_frequency[x->count] = r.u32();
        SI_TRACE("[QE_PSISI] frequency_list[%d]: 0x%x\n\r", x->count, x->centre_frequency[x->count]);
        x->count++;
    }
    return x;
}

void* Decode_partial_transport_stream_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    PartialTransportStreamDescriptor* x = New<PartialTransportStreamDescriptor>(0x63, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Rates are 22 bits in three bytes and the buffer size is 14 bits in two. The masks drop the
    // two reserved bits above each.
    x->peak_rate = r.u24() & 0x3FFFFF;
    x->minimum_overall_smoothing_rate = r.u24() & 0x3FFFFF;
    x->maximum_overall_smoothing_buffer = r.u16() & 0x3FFF;
    return x;
}

// Selector and text each have a length byte, with the language between them, so the selector must
// be read completely before the language can be found.
void* Decode_data_broadcast(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    DataBroadcastDescriptor* x = New<DataBroadcastDescriptor>(0x64, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->data_broadcast_id = r.u16();
    x->component_tag = r.u8();
    uint8_t n = r.u8();
    // Clipped before it is stored, so selector.length matches the bytes really present. Language
    // and text are then empty or zero.
    if (n > r.left()) n = (uint8_t)r.left();
    x->selector.length = n;
    r.bytes(x->selector.bytes, n);
    r.lang(x->ISO_639_language_code);
    r.text(&x->text, r.u8());
    return x;
}

void* Decode_scrambling_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ScramblingDescriptor* x = New<ScramblingDescriptor>(0x65, d, consumed, &r);
    if (x != nullptr) x->scrambling_mode = r.u8();
    return x;
}

void* Decode_data_broadcast_id(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    DataBroadcastIdDescriptor* x = New<DataBroadcastIdDescriptor>(0x66, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->data_broadcast_id = r.u16();
    // What follows the id is kept raw, since its layout depends on data_broadcast_id.
    r.rest(&x->id_selector);
    return x;
}

void* Decode_transport_stream_descriptor(const uint8_t* d, uint32_t* consumed)
{
    return RawBytes<RawBytesDescriptor>(0x67, d, consumed);
}

void* Decode_DSNG_descriptor(const uint8_t* d, uint32_t* consumed) { return RawBytes<RawBytesDescriptor>(0x68, d, consumed); }

void* Decode_PDC_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    PDCDescriptor* x = New<PDCDescriptor>(0x69, d, consumed, &r);
    // The label is the low 20 bits of three bytes; the top 4 are reserved, so 0xF12345 gives
    // 0x12345.
    if (x != nullptr) x->programme_identification_label = r.u24() & 0xFFFFF;
    return x;
}

// The first byte announces which optional bytes follow. A field whose flag is clear takes no room
// in the payload and is left as allocated, so users check the flag before the value.
void* Decode_AC_3_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    AC3Descriptor* x = New<AC3Descriptor>(0x6A, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    x->component_type_flag = b >> 7;
    x->bsid_flag = (b >> 6) & 0x01;
    x->mainid_flag = (b >> 5) & 0x01;
    x->asvc_flag = (b >> 4) & 0x01;
    // The four reads must keep this order. With 0xA0 the next byte is component_type, the one
    // after it mainid, and the rest is additional_info.
    if (x->component_type_flag) x->component_type = r.u8();
    if (x->bsid_flag) x->bsid = r.u8();
    if (x->mainid_flag) x->mainid = r.u8();
    if (x->asvc_flag) x->asvc = r.u8();
    r.rest(&x->additional_info);
    return x;
}

void* Decode_ancillary_data_descriptor(const uint8_t* d, uint32_t* consumed)
{
    return IdentifierByte<IdentifierByteDescriptor>(0x6B, d, consumed);
}

// Unpacks cells with a nested list of subcells. A cell head is 10 bytes, which allows at most 25
// cells, and its last byte gives the size of the subcell list in bytes.
void* Decode_cell_list(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    CellListDescriptor* x = New<CellListDescriptor>(0x6C, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(10) && x->count < 25) {
        CellListCell* c = &x->cell[x->count];
        c->cell_id = r.u16();
        c->cell_latitude = r.u16();
        c->cell_longitude = r.u16();
        // Two 12-bit extents share three bytes: 0x123456 gives latitude 0x123 and longitude 0x456.
        uint32_t e = r.u24();
        c->cell_extent_of_latitude = (uint16_t)(e >> 12);
        c->cell_extent_of_longitude = e & 0xFFF;
        uint8_t n = r.u8();
        // Proves that the subcell list lies inside the payload, so end below never exceeds len. A
        // cell that fails here is not counted.
        if (!r.has(n)) break;
        uint32_t end = r.at + n;
        // A subcell takes 8 bytes, and the cap of 31 is 255 / 8.
        while (r.at + 8 <= end && c->subcell_count < 31) {
            CellListSubcell* s = &c->subcell[c->subcell_count++];
            s->cell_id_extension = r.u8();
            s->subcell_latitude = r.u16();
            s->subcell_longitude = r.u16();
            e = r.u24();
            s->subcell_extent_of_latitude = (uint16_t)(e >> 12);
            s->subcell_extent_of_longitude = e & 0xFFF;
        }
        // Skips a remainder too short for a subcell, so the next cell is read from its proper
        // start.
        r.at = end;
        x->count++;
    }
    return x;
}

void* Decode_cell_frequency_link(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    CellFrequencyLinkDescriptor* x = New<CellFrequencyLinkDescriptor>(0x6D, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // The cell head is id, frequency and list size, 7 bytes; 255 / 7 gives 36.
    while (r.has(7) && x->count < 36) {
        CellFrequencyLinkCell* c = &x->cell[x->count];
        c->cell_id = r.u16();
        c->frequency = r.u32();
        uint8_t n = r.u8();
        if (!r.has(n)) break;
        uint32_t end = r.at + n;
        // A subcell is a one-byte extension and a 4-byte frequency. The list size counts bytes, so
        // 10 means two subcells.
        while (r.at + 5 <= end && c->subcell_count < 51) {
            uint8_t i = c->subcell_count++;
            c->cell_id_extension[i] = r.u8();
            c->transposer_frequency[i] = r.u32();
            SI_TRACE("[QE_PSISI] cell_id_extension[%d]: 0x%x\n\r", i, c->cell_id_extension[i]);
            SI_TRACE("[QE_PSISI] transposer_frequency[%d]: 0x%x\n\r", i, c->transposer_frequency[i]);
        }
        // Leftover bytes of the list are passed over before the next cell.
        r.at = end;
        x->count++;
    }
    return x;
}

// Entries vary in size: one byte, or 8 when the announcement is carried in another place that
// needs ids and a component tag.
void* Decode_announcement_support(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    AnnouncementSupportDescriptor* x = New<AnnouncementSupportDescriptor>(0x6E, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->announcement_support_indicator = r.u16();
    while (r.has(1) && x->count < 63) {
        uint8_t i = x->count;
        uint8_t b = r.u8();
        x->announcement_type[i] = b >> 4;
        // The low 3 bits; bit 3 is reserved. 0x21 gives announcement type 2 and reference type 1.
        x->reference_type[i] = b & 0x07;
        // Reference types 1 to 3 are followed by three 16-bit ids and a tag, 7 bytes. Other values
        // have none, and their id slots stay as allocated.
        if (x->reference_type[i] >= 1 && x->reference_type[i] <= 3) {
            if (!r.has(7)) break;
            x->original_network_id[i] = r.u16();
            x->transport_stream_id[i] = r.u16();
            x->service_id[i] = r.u16();
            x->component_tag[i] = r.u8();
        }
        x->count++;
    }
    return x;
}

void* Decode_application_signalling_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ApplicationSignallingDescriptor* x = New<ApplicationSignallingDescriptor>(0x6F, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(3) && x->count < 85) {
        // 15 bits of type and 5 bits of version; the reserved bits above them are masked off.
        x->application_type[x->count] = r.u16() & 0x7FFF;
        x->AIT_version_number[x->count++] = r.u8() & 0x1F;
    }
    return x;
}

void* Decode_adaptation_field_data_descriptor(const uint8_t* d, uint32_t* consumed)
{
    return IdentifierByte<IdentifierByteDescriptor>(0x70, d, consumed);
}

void* Decode_service_identifier(const uint8_t* d, uint32_t* consumed)
{
    return RawBytes<RawBytesDescriptor>(0x71, d, consumed);
}

void* Decode_service_availability(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ServiceAvailabilityDescriptor* x = New<ServiceAvailabilityDescriptor>(0x72, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // Only the top bit is used. The cell ids begin at the next byte, and (255 - 1) / 2 gives the
    // cap of 127.
    x->availability_flag = r.u8() >> 7;
    while (r.has(2) && x->count < 127) x->cell_id[x->count++] = r.u16();
    return x;
}

void* Decode_default_authority(const uint8_t* d, uint32_t* consumed)
{
    return RawBytes<RawBytesDescriptor>(0x73, d, consumed);
}

void* Decode_related_content_descriptor(const uint8_t* d, uint32_t* consumed)
{
    return RawBytes<RawBytesDescriptor>(0x74, d, consumed);
}

void* Decode_TVA_id_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TVAIdDescriptor* x = New<TVAIdDescriptor>(0x75, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(3) && x->count < 85) {
        x->TVA_id[x->count] = r.u16();
        // Only 3 bits of the third byte are the status. count rises here, after both arrays have
        // been filled at the same index.
        x->running_status[x->count++] = r.u8() & 0x07;
    }
    return x;
}

// Unpacks a list in which each identifier is either written out or given as a 16-bit reference,
// depending on the low 2 bits of its first byte.
void* Decode_content_identifier_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ContentIdentifierDescriptor* x = New<ContentIdentifierDescriptor>(0x76, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(1) && x->count < 127) {
        ContentIdentifierEntry* e = &x->entry[x->count];
        uint8_t b = r.u8();
        e->crid_type = b >> 2;
        e->crid_location = b & 0x03;
        // Location 0 has a length byte and the characters in place. 0x04 as the first byte, for
        // example, means type 1 with the text following.
        if (e->crid_location == 0) {
            if (!r.has(1)) break;
            uint8_t n = r.u8();
            if (!r.has(n)) break;
            e->crid_length = n;
            r.bytes(reinterpret_cast<uint8_t*>(e->crid), n);
            // The text is not terminated in the payload, so the NUL is added here; crid needs room
            // for n + 1.
            e->crid[n] = '\0';
        } else if (e->crid_location == 1) {
            if (!r.has(2)) break;
            e->crid_ref = r.u16();
        }
        x->count++;
    }
    return x;
}

void* Decode_time_slice_fec_identifier(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    TimeSliceFecIdentifierDescriptor* x = New<TimeSliceFecIdentifierDescriptor>(0x77, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    // Bit 7, bits 5 and 6, and bits 0 to 2 are used; bits 3 and 4 are reserved. 0xA3 gives
    // time_slicing 1, mpe_fec 1 and frame_size 3.
    x->time_slicing = b >> 7;
    x->mpe_fec = (b >> 5) & 0x03;
    x->frame_size = b & 0x07;
    x->max_burst_duration = r.u8();
    b = r.u8();
    x->max_average_rate = b >> 4;
    x->time_slice_fec_id = b & 0x0F;
    // Selector bytes are kept raw because their meaning depends on time_slice_fec_id.
    r.rest(&x->id_selector);
    return x;
}

void* Decode_ECM_repetition_rate_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ECMRepetitionRateDescriptor* x = New<ECMRepetitionRateDescriptor>(0x78, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->CA_system_ID = r.u16();
    x->ECM_repetition_rate = r.u16();
    // Private data takes what is left after the two 16-bit fields.
    r.rest(&x->private_data);
    return x;
}

void* Decode_S2_satellite_delivery_system_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    S2SatelliteDeliverySystemDescriptor* x = New<S2SatelliteDeliverySystemDescriptor>(0x79, d, consumed, &r);
    if (x == nullptr) return nullptr;
    uint8_t b = r.u8();
    x->scrambling_sequence_selector = b >> 7;
    x->multiple_input_stream_flag = (b >> 6) & 0x01;
    x->backwards_compatibility_indicator = (b >> 5) & 0x01;
    // Present only when its flag is set, as 18 bits in three bytes. When the flag is clear, the
    // stream identifier, if present, comes directly after the first byte.
    if (x->scrambling_sequence_selector) x->scrambling_sequence_index = r.u24() & 0x3FFFF;
    if (x->multiple_input_stream_flag) x->input_stream_identifier = r.u8();
    return x;
}

void* Decode_DTS_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    DTSDescriptor* x = New<DTSDescriptor>(0x7B, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // sample_rate_code 4, bit_rate_code 6, nblks 7, fsize 14, surround_mode 6, lfe_flag 1,
    // extended_surround_flag 2: 40 bits.
    uint64_t v = (uint64_t)r.u8() << 32 | r.u32();
    // Each shift equals the number of bits below the field: 40 - 4 = 36 here, then 30, 23, 9, 3, 2
    // and 0 as the widths are taken off one by one.
    x->sample_rate_code = (uint8_t)(v >> 36);
    x->bit_rate_code = (v >> 30) & 0x3F;
    x->nblks = (v >> 23) & 0x7F;
    x->fsize = (v >> 9) & 0x3FFF;
    x->surround_mode = (v >> 3) & 0x3F;
    x->lfe_flag = (v >> 2) & 0x01;
    x->extended_surround_flag = v & 0x03;
    r.rest(&x->additional_info);
    return x;
}

void* Decode_AAC_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    AACDescriptor* x = New<AACDescriptor>(0x7C, d, consumed, &r);
    if (x == nullptr) return nullptr;
    x->profile_and_level = r.u8();
    // The part after profile_and_level is optional. Without it the flag, the type and
    // additional_info are left as allocated.
    if (r.has(1)) {
        x->AAC_type_flag = r.u8() >> 7;
        // The type byte exists only when the flag is set; otherwise that byte already belongs to
        // additional_info.
        if (x->AAC_type_flag) x->AAC_type = r.u8();
        r.rest(&x->additional_info);
    }
    return x;
}

void* Decode_extended_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    ExtendedDescriptor* x = New<ExtendedDescriptor>(0x7F, d, consumed, &r);
    if (x == nullptr) return nullptr;
    // The real kind of the descriptor is in this first byte. No extension is decoded further; its
    // bytes go raw into selector.
    x->descriptor_tag_extension = r.u8();
    r.rest(&x->selector);
    return x;
}

// Unpacks services that each carry a list of area codes. A service head is 4 bytes, so 255 / 4
// gives the cap of 63.
void* Decode_emergency_information_descriptor(const uint8_t* d, uint32_t* consumed)
{
    Reader r{};
    EmergencyInformationDescriptor* x = New<EmergencyInformationDescriptor>(0xFC, d, consumed, &r);
    if (x == nullptr) return nullptr;
    while (r.has(4) && x->count < 63) {
        EmergencyInformationService* s = &x->service[x->count];
        s->service_id = r.u16();
        uint8_t b = r.u8();
        s->start_end_flag = b >> 7;
        s->signal_level = (b >> 6) & 0x01;
        s->area_code_length = r.u8();
        // The list does not fit, so this service is not counted and decoding ends.
        if (!r.has(s->area_code_length)) break;
        // area_code_length counts bytes, two per code. A code is the upper 12 bits of its 16, so
        // 0xABCF is stored as 0xABC.
        uint32_t end = r.at + s->area_code_length;
        while (r.at + 2 <= end && s->area_code_count < 126) s->area_code[s->area_code_count++] = r.u16() >> 4;
        // Steps over an odd last byte, so that the next service starts at the right place.
        r.at = end;
        x->count++;
    }
    return x;
}

// Returns null for a tag without an entry, such as 0x4D, 0x55 or 0x58, and the caller has to test
// for that.
DescriptorDecodeFunc DvbDescriptors_FindDecoder(uint8_t tag)
{
    // The tag in a row must agree with the tag its decoder passes to New, since the record is
    // created with the latter. A new decoder is reachable through this lookup only once it has a
    // row here.
    static const struct {
        uint8_t tag;
        DescriptorDecodeFunc f;
    } kTable[] = {
        {0x06, Decode_target_smartcard}, {0x07, Decode_target_MAC_address}, {0x08, Decode_target_serial_number},
        {0x09, Decode_target_IP_address}, {0x0A, Decode_target_IPv6_address}, {0x0C, Decode_IP_MAC_platform_name},
        {0x0D, Decode_IP_MAC_platform_provider_name}, {0x0E, Decode_target_MAC_address_range},
        {0x0F, Decode_target_IP_slash}, {0x10, Decode_target_IP_source_slash}, {0x11, Decode_target_IPv6_slash},
        {0x12, Decode_target_IPv6_source_slash}, {0x13, Decode_IP_MAC_stream_location},
        {0x14, Decode_ISP_access_mode}, {0x41, Decode_service_list}, {0x42, Decode_stuffing},
        {0x43, Decode_satellite_delivery_system}, {0x44, Decode_cable_delivery_system},
        {0x45, Decode_VBI_data_descriptor}, {0x46, Decode_VBI_teletext_descriptor}, {0x47, Decode_bouquet_name},
        {0x48, Decode_service}, {0x49, Decode_country_availability}, {0x4A, Decode_linkage},
        {0x4B, Decode_NVOD_reference}, {0x4C, Decode_time_shifted_service_}, {0x4E, Decode_extended_event_descriptor},
        {0x4F, Decode_time_shifted_event_descriptor}, {0x50, Decode_component_descriptor}, {0x51, Decode_mosaic},
        {0x53, Decode_CA_identifier}, {0x56, Decode_teletext_descriptor}, {0x57, Decode_telephone_descriptor},
        {0x59, Decode_subtitling_descriptor}, {0x5A, Decode_terrestrial_delivery_system},
        {0x5B, Decode_multilingual_network_name}, {0x5C, Decode_multilingual_bouquet_name},
        {0x5D, Decode_multilingual_service_name}, {0x5E, Decode_multilingual_component_descriptor},
        {0x5F, Decode_private_data_specifier}, {0x60, Decode_service_move_descriptor},
        {0x61, Decode_short_smoothing_buffer_descriptor}, {0x62, Decode_frequency_list},
        {0x63, Decode_partial_transport_stream_descriptor}, {0x64, Decode_data_broadcast},
        {0x65, Decode_scrambling_descriptor}, {0x66, Decode_data_broadcast_id},
        {0x67, Decode_transport_stream_descriptor}, {0x68, Decode_DSNG_descriptor}, {0x69, Decode_PDC_descriptor},
        {0x6A, Decode_AC_3_descriptor}, {0x6B, Decode_ancillary_data_descriptor}, {0x6C, Decode_cell_list},
        {0x6D, Decode_cell_frequency_link}, {0x6E, Decode_announcement_support},
        {0x6F, Decode_application_signalling_descriptor}, {0x70, Decode_adaptation_field_data_descriptor},
        {0x71, Decode_service_identifier}, {0x72, Decode_service_availability}, {0x73, Decode_default_authority},
        {0x74, Decode_related_content_descriptor}, {0x75, Decode_TVA_id_descriptor},
        {0x76, Decode_content_identifier_descriptor}, {0x77, Decode_time_slice_fec_identifier},
        {0x78, Decode_ECM_repetition_rate_descriptor}, {0x79, Decode_S2_satellite_delivery_system_descriptor},
        {0x7B, Decode_DTS_descriptor}, {0x7C, Decode_AAC_descriptor}, {0x7F, Decode_extended_descriptor},
        {0xFC, Decode_emergency_information_descriptor},
    };
    // A linear search in which the first match wins; the rows need no particular order, and each
    // tag is listed once.
    for (const auto& e : kTable)
        if (e.tag == tag) return e.f;
    return nullptr;
}
