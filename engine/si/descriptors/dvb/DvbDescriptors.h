/*
 * Declares flat, fixed-size C records for DVB descriptors, the functions that decode them, and a
 * lookup from tag to decoder. A caller picks a decoder by the tag byte, passes the descriptor's
 * first byte, casts the returned void pointer to the record for that tag, and steps on by the
 * out-word. Variable parts become a count with parallel arrays, or a length with inline bytes. The
 * arrays are sized from the 255-byte body divided by the smallest entry, so entries past count or
 * bytes past length carry no data from the stream.
 */
#pragma once
// The rest of the EN 300 468 (and EN 301 192 targeting) descriptor family: decoders that no
// dispatch table reaches, for callers that walk descriptor loops themselves. Same contract as
// si/Descriptors.h: the out-word gets descriptor_length + 2 first, the caller guarantees that many
// readable bytes, and no field is read past descriptor_length (a loop keeps only whole entries).
// Loops and texts live inside the record (a descriptor holds at most 255 bytes), so every record
// is released as a plain one by Clear_Descriptors.
#include <stdint.h>

#include "si/Descriptors.h"

// The limit comes from the 8-bit descriptor_length field. With tag and length bytes a whole
// descriptor takes up to 257 bytes, which is why consumed sizes need more than a uint8_t while
// lengths inside the body do not.
#define DVB_DESCRIPTOR_MAX 255

// The extra byte leaves room for the terminator after a full 255-byte text. Prefer length over
// strlen where the text may use a two-byte character table, since such text can contain zero
// bytes.
typedef struct DvbText {
    uint8_t length;
    char text[DVB_DESCRIPTOR_MAX + 1];  // NUL-terminated
} DvbText;

// Unlike DvbText there is no terminator and zero is an ordinary value, so length is the sole end
// marker.
typedef struct DvbBytes {
    uint8_t length;
    uint8_t bytes[DVB_DESCRIPTOR_MAX];
} DvbBytes;

// 0x06, 0x08: private bytes after an optional id.
typedef struct TargetSmartcardDescriptor {
    DescriptorHead head;
    // Takes 4 of the body's bytes, which leaves at most 251 for private_data.
    uint32_t super_CA_system_id;
    DvbBytes private_data;
} TargetSmartcardDescriptor;
typedef struct TargetSerialNumberDescriptor {
    DescriptorHead head;
    DvbBytes serial_data;
} TargetSerialNumberDescriptor;

// 0x07
typedef struct TargetMACAddressDescriptor {
    DescriptorHead head;
    uint64_t MAC_addr_mask;  // 48 bits
    uint8_t count;
    // The mask and each address take 6 bytes. 255 / 6 gives 42 as an upper bound; with the mask
    // taken off, 249 / 6 lets at most 41 addresses arrive.
    uint64_t MAC_addr[42];
} TargetMACAddressDescriptor;

// 0x09
typedef struct TargetIPAddressDescriptor {
    DescriptorHead head;
    uint32_t IPv4_addr_mask;
    uint8_t count;
    // The 4-byte mask comes out of the same 255 bytes, so at most 251 / 4 = 62 of the 63 slots can
    // fill.
    uint32_t IPv4_addr[63];
} TargetIPAddressDescriptor;

// 0x0A
typedef struct TargetIPv6AddressDescriptor {
    DescriptorHead head;
    uint8_t IPv6_addr_mask[16];
    uint8_t count;
    // After the 16-byte mask, 239 / 16 leaves room for 14 addresses; 15 is the bound without the
    // mask.
    uint8_t IPv6_addr[15][16];
} TargetIPv6AddressDescriptor;

// 0x0C, 0x0D
typedef struct IPMACPlatformNameDescriptor {
    DescriptorHead head;
    char ISO_639_language_code[4];
    DvbText text;
} IPMACPlatformNameDescriptor;

// 0x0E
typedef struct TargetMACAddressRangeDescriptor {
    DescriptorHead head;
    uint8_t count;
    // A low and a high address with the same index form one range. A pair takes 12 bytes, so 255 /
    // 12 = 21 pairs fit.
    uint64_t MAC_addr_low[21];
    uint64_t MAC_addr_high[21];
} TargetMACAddressRangeDescriptor;

// 0x0F
typedef struct TargetIPSlashDescriptor {
    DescriptorHead head;
    uint8_t count;
    uint32_t IPv4_addr[51];
    // A prefix length rather than a bit mask: 24 means 0xFFFFFF00. Code that builds the mask by
    // shifting must treat 0 apart, because shifting a 32-bit value by 32 is undefined in C, and
    // must reject values above 32, which a byte can hold. Five bytes an entry give 255 / 5 = 51.
    uint8_t IPv4_slash_mask[51];
} TargetIPSlashDescriptor;

// 0x10
typedef struct TargetIPSourceSlashDescriptor {
    DescriptorHead head;
    uint8_t count;
    // One entry is a source address and prefix followed by a destination address and prefix, 5 + 5
    // bytes, so 255 / 10 = 25. The four arrays share one index and must be read together.
    uint32_t IPv4_source_addr[25];
    uint8_t IPv4_source_slash_mask[25];
    uint32_t IPv4_dest_addr[25];
    uint8_t IPv4_dest_slash_mask[25];
} TargetIPSourceSlashDescriptor;

// 0x11
typedef struct TargetIPv6SlashDescriptor {
    DescriptorHead head;
    uint8_t count;
    // Sixteen address bytes plus one prefix byte make 17, and 255 / 17 is exactly 15. The prefix
    // can reach 128 here, not 32.
    uint8_t IPv6_addr[15][16];
    uint8_t IPv6_slash_mask[15];
} TargetIPv6SlashDescriptor;

// 0x12
typedef struct TargetIPv6SourceSlashDescriptor {
    DescriptorHead head;
    uint8_t count;
    // A source and destination pair takes 2 x 17 = 34 bytes, so seven pairs use 238 bytes and an
    // eighth cannot fit.
    uint8_t IPv6_source_addr[7][16];
    uint8_t IPv6_source_slash_mask[7];
    uint8_t IPv6_dest_addr[7][16];
    uint8_t IPv6_dest_slash_mask[7];
} TargetIPv6SourceSlashDescriptor;

// 0x13
typedef struct IPMACStreamLocationDescriptor {
    DescriptorHead head;
    uint16_t network_id;
    uint16_t original_network_id;
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint8_t component_tag;
} IPMACStreamLocationDescriptor;

// 0x14
typedef struct ISPAccessModeDescriptor {
    DescriptorHead head;
    uint8_t access_mode;
} ISPAccessModeDescriptor;

// 0x41
typedef struct ServiceListDescriptor {
    DescriptorHead head;
    uint8_t count;
    // Two id bytes and one type byte per service: 255 / 3 = 85, with service_type[i] belonging to
    // service_id[i].
    uint16_t service_id[85];
    uint8_t service_type[85];
} ServiceListDescriptor;

// 0x42, 0x67, 0x68, 0x73, 0x74, 0x71: their bytes as sent.
typedef struct RawBytesDescriptor {
    DescriptorHead head;
    DvbBytes data;
} RawBytesDescriptor;

// 0x43
typedef struct SatelliteDeliverySystemDescriptor {
    DescriptorHead head;
    // In BCD each hex digit is one decimal digit, so eight digits fill all 32 bits. Convert digit
    // by digit before doing arithmetic: 0x01175725 stands for the digits 01175725, but as a plain
    // integer it is 18306853.
    uint32_t frequency;         // 8 BCD digits
    // Tenths of a degree in BCD: 0x0192 is 19.2 degrees, and west_east_flag gives the side.
    uint16_t orbital_position;  // 4 BCD digits
    uint8_t west_east_flag;
    uint8_t polarization;
    uint8_t roll_off;
    uint8_t modulation_system;
    uint8_t modulation_type;
    // Seven digits take 28 bits; the remaining 4 bits of the same 32-bit word on the wire are
    // FEC_inner. The two must be split apart before the BCD digits are read.
    uint32_t symbol_rate;  // 7 BCD digits
    uint8_t FEC_inner;
} SatelliteDeliverySystemDescriptor;

// 0x44
typedef struct CableDeliverySystemDescriptor {
    DescriptorHead head;
    // BCD like the satellite field, but the decimal point sits elsewhere: cable counts in MHz with
    // four digits before the point, satellite in GHz with three. The two values cannot be compared
    // directly.
    uint32_t frequency;  // 8 BCD digits
    uint8_t FEC_outer;
    uint8_t modulation;
    uint32_t symbol_rate;  // 7 BCD digits
    uint8_t FEC_inner;
} CableDeliverySystemDescriptor;

// 0x45
typedef struct VBIDataService {
    uint8_t data_service_id;
    uint8_t data_service_descriptor_length;
    uint8_t count;  // line entries (ids 1, 2, 4-7)
    // A line entry is a single byte that packs a parity bit with a 5-bit offset, so the bound is
    // the byte limit itself.
    uint8_t field_parity[DVB_DESCRIPTOR_MAX];
    uint8_t line_offset[DVB_DESCRIPTOR_MAX];
} VBIDataService;
typedef struct VBIDataDescriptor {
    DescriptorHead head;
    uint8_t count;
    VBIDataService service[85];
} VBIDataDescriptor;

// 0x46, 0x56
typedef struct TeletextDescriptor {
    DescriptorHead head;
    uint8_t count;
    char ISO_639_language_code[51][4];
    uint8_t teletext_type[51];
    // Magazine and type share one byte, with 3 bits for the magazine. On the wire magazine 0
    // stands for 8, so magazine 0 with page number 0x88 is page 888. Language, this byte and the
    // page byte make 5 bytes an entry, hence 51.
    uint8_t teletext_magazine_number[51];
    uint8_t teletext_page_number[51];
} TeletextDescriptor;

// 0x47
typedef struct BouquetNameDescriptor {
    DescriptorHead head;
    DvbText name;
} BouquetNameDescriptor;

// 0x48
typedef struct ServiceDescriptor {
    DescriptorHead head;
    uint8_t service_type;
    // Both names share one body with the type byte and two length bytes, so their lengths add up
    // to at most 252.
    DvbText service_provider_name;
    DvbText service_name;
} ServiceDescriptor;

// 0x49
typedef struct CountryAvailabilityDescriptor {
    DescriptorHead head;
    // Tells whether the listed countries are the ones where the service is meant to be available
    // or the ones where it is not. The list has no meaning without it.
    uint8_t country_availability_flag;
    uint8_t count;
    char country_code[85][4];
} CountryAvailabilityDescriptor;

// 0x4A
typedef struct LinkageDescriptor {
    DescriptorHead head;
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    uint16_t service_id;
    uint8_t linkage_type;
    // Its layout depends on linkage_type, so callers must check that before parsing. The seven
    // bytes ahead of it leave at most 248.
    DvbBytes private_data;  // everything after linkage_type
} LinkageDescriptor;

// 0x4B
typedef struct NVODReferenceDescriptor {
    DescriptorHead head;
    uint8_t count;
    // Three 16-bit ids identify one service: 6 bytes an entry, 255 / 6 = 42.
    uint16_t transport_stream_id[42];
    uint16_t original_network_id[42];
    uint16_t service_id[42];
} NVODReferenceDescriptor;

// 0x4C
typedef struct TimeShiftedServiceDescriptor {
    DescriptorHead head;
    uint16_t reference_service_id;
} TimeShiftedServiceDescriptor;

// 0x4E
typedef struct ExtendedEventItem {
    uint8_t item_description_length;
    char item_description[DVB_DESCRIPTOR_MAX + 1];
    uint8_t item_length;
    char item[DVB_DESCRIPTOR_MAX + 1];
} ExtendedEventItem;
typedef struct ExtendedEventDescriptor {
    DescriptorHead head;
    // Numbering starts at 0, so a last_descriptor_number of 2 means three descriptors. Long event
    // texts are split across them and must be joined in this order, per language.
    uint8_t descriptor_number;
    uint8_t last_descriptor_number;
    char ISO_639_language_code[4];
    uint8_t length_of_items;
    uint8_t item_count;
    // An item with two empty strings still costs its two length bytes, which makes the bound about
    // half the body. Each slot reserves 514 bytes, so the array alone is 126 x 514 = 64764 bytes;
    // pass this record by pointer, not by value or on a small stack.
    ExtendedEventItem items[126];
    DvbText text;
} ExtendedEventDescriptor;

// 0x4F
typedef struct TimeShiftedEventDescriptor {
    DescriptorHead head;
    uint16_t reference_service_id;
    uint16_t reference_event_id;
} TimeShiftedEventDescriptor;

// 0x50
typedef struct ComponentDescriptor {
    DescriptorHead head;
    uint8_t stream_content_ext;
    uint8_t stream_content;
    // Means something only together with stream_content: the same component_type value names
    // different formats for video, audio and subtitles.
    uint8_t component_type;
    uint8_t component_tag;
    char ISO_639_language_code[4];
    DvbText text;
} ComponentDescriptor;

// 0x51
typedef struct MosaicCell {
    uint8_t logical_cell_id;
    uint8_t logical_cell_presentation_info;
    uint8_t elementary_cell_field_length;
    // Bound loops over elementary_cell_id by this count, not by the field length the stream
    // announced.
    uint8_t elementary_cell_count;
    uint8_t elementary_cell_id[DVB_DESCRIPTOR_MAX];
    // Selects which of the ids below were sent. Check it before reading them, since an id of 0
    // cannot show by itself that it was absent.
    uint8_t cell_linkage_info;
    uint16_t bouquet_id;
    uint16_t original_network_id;
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint16_t event_id;
} MosaicCell;
typedef struct MosaicDescriptor {
    DescriptorHead head;
    uint8_t mosaic_entry_point;
    uint8_t number_of_horizontal_elementary_cells;
    uint8_t number_of_vertical_elementary_cells;
    uint8_t count;
    // The smallest cell entry is 4 bytes (two for id and presentation, one field length, one
    // linkage byte), so the 84 slots exceed what 254 bytes can hold.
    MosaicCell cell[84];
} MosaicDescriptor;

// 0x53
typedef struct CAIdentifierDescriptor {
    DescriptorHead head;
    uint8_t count;
    uint16_t CA_system_id[127];
} CAIdentifierDescriptor;

// 0x57
typedef struct TelephoneDescriptor {
    DescriptorHead head;
    uint8_t foreign_availability;
    uint8_t connection_type;
    // The length fields are 2, 3, 2, 3 and 4 bits wide, in this order, so the codes reach 3, 7, 3,
    // 7 and 15 characters. Each array below is one larger, which leaves room for a terminator.
    uint8_t country_prefix_length;
    uint8_t international_area_code_length;
    uint8_t operator_code_length;
    uint8_t national_area_code_length;
    uint8_t core_number_length;
    char country_prefix[4];
    char international_area_code[8];
    char operator_code[4];
    char national_area_code[8];
    char core_number[16];
} TelephoneDescriptor;

// 0x59
typedef struct SubtitlingDescriptor {
    DescriptorHead head;
    uint8_t count;
    // Three language bytes, one type byte and two 16-bit page ids make 8 bytes, so 255 / 8 = 31.
    char ISO_639_language_code[31][4];
    uint8_t subtitling_type[31];
    uint16_t composition_page_id[31];
    uint16_t ancillary_page_id[31];
} SubtitlingDescriptor;

// 0x5A
typedef struct TerrestrialDeliverySystemDescriptor {
    DescriptorHead head;
    // Plain binary, not BCD as in the satellite and cable records: 47400000 is 474 MHz.
    uint32_t centre_frequency;  // units of 10 Hz
    uint8_t bandwidth;
    uint8_t priority;
    uint8_t Time_Slicing_indicator;
    uint8_t MPE_FEC_indicator;
    uint8_t constellation;
    uint8_t hierarchy_information;
    uint8_t code_rate_HP_stream;
    uint8_t code_rate_LP_stream;
    uint8_t guard_interval;
    uint8_t transmission_mode;
    uint8_t other_frequency_flag;
} TerrestrialDeliverySystemDescriptor;

// 0x5B, 0x5C
typedef struct MultilingualNameDescriptor {
    DescriptorHead head;
    uint8_t count;
    char ISO_639_language_code[63][4];
    // An empty name still costs three language bytes and a length byte, so 255 / 4 = 63 names at
    // most.
    DvbText name[63];
} MultilingualNameDescriptor;

// 0x5D
typedef struct MultilingualServiceNameDescriptor {
    DescriptorHead head;
    uint8_t count;
    char ISO_639_language_code[51][4];
    // Each language carries two length-prefixed names, so the smallest entry is 3 + 1 + 1 = 5
    // bytes and 51 fit.
    DvbText service_provider_name[51];
    DvbText service_name[51];
} MultilingualServiceNameDescriptor;

// 0x5E
typedef struct MultilingualComponentDescriptor {
    DescriptorHead head;
    uint8_t component_tag;
    uint8_t count;
    char ISO_639_language_code[63][4];
    DvbText text[63];
} MultilingualComponentDescriptor;

// 0x5F
typedef struct PrivateDataSpecifierDescriptor {
    DescriptorHead head;
    uint32_t private_data_specifier;
} PrivateDataSpecifierDescriptor;

// 0x60
typedef struct ServiceMoveDescriptor {
    DescriptorHead head;
    uint16_t new_original_network_id;
    uint16_t new_transport_stream_id;
    uint16_t new_service_id;
} ServiceMoveDescriptor;

// 0x61
typedef struct ShortSmoothingBufferDescriptor {
    DescriptorHead head;
    uint8_t sb_size;
    uint8_t sb_leak_rate;
    DvbBytes DVB_reserved;
} ShortSmoothingBufferDescriptor;

// 0x62
typedef struct FrequencyListDescriptor {
    DescriptorHead head;
    uint8_t coding_type;
    uint8_t count;
    // coding_type decides how to read these words: BCD in the satellite or cable form, or binary
    // in 10 Hz units for terrestrial. After its byte, 254 / 4 = 63 entries fit.
    uint32_t centre_frequency[63];
} FrequencyListDescriptor;

// 0x63
typedef struct PartialTransportStreamDescriptor {
    DescriptorHead head;
    // The two rates are 22-bit fields and need 32 bits of storage; the 14-bit buffer size fits in
    // 16.
    uint32_t peak_rate;
    uint32_t minimum_overall_smoothing_rate;
    uint16_t maximum_overall_smoothing_buffer;
} PartialTransportStreamDescriptor;

// 0x64
typedef struct DataBroadcastDescriptor {
    DescriptorHead head;
    uint16_t data_broadcast_id;
    uint8_t component_tag;
    // The selector and the text share what eight fixed bytes leave over, so together they hold at
    // most 247 bytes. The selector's layout depends on data_broadcast_id.
    DvbBytes selector;
    char ISO_639_language_code[4];
    DvbText text;
} DataBroadcastDescriptor;

// 0x65
typedef struct ScramblingDescriptor {
    DescriptorHead head;
    uint8_t scrambling_mode;
} ScramblingDescriptor;

// 0x66
typedef struct DataBroadcastIdDescriptor {
    DescriptorHead head;
    uint16_t data_broadcast_id;
    DvbBytes id_selector;
} DataBroadcastIdDescriptor;

// 0x69
typedef struct PDCDescriptor {
    DescriptorHead head;
    uint32_t programme_identification_label;  // 20 bits
} PDCDescriptor;

// 0x6A
typedef struct AC3Descriptor {
    DescriptorHead head;
    // Each flag says whether its matching byte below was sent. An absent byte takes no space and
    // moves the later ones forward, so the flags settle both the offsets and which values may be
    // used.
    uint8_t component_type_flag, bsid_flag, mainid_flag, asvc_flag;
    uint8_t component_type, bsid, mainid, asvc;
    DvbBytes additional_info;
} AC3Descriptor;

// 0x6B, 0x70: one identifier byte.
typedef struct IdentifierByteDescriptor {
    DescriptorHead head;
    uint8_t identifier;
} IdentifierByteDescriptor;

// 0x6C
typedef struct CellListSubcell {
    uint8_t cell_id_extension;
    uint16_t subcell_latitude;
    uint16_t subcell_longitude;
    uint16_t subcell_extent_of_latitude;
    uint16_t subcell_extent_of_longitude;
} CellListSubcell;
typedef struct CellListCell {
    uint16_t cell_id;
    // Two's complement kept in an unsigned type: convert to int16_t before scaling by 90 / 32768
    // degrees. 0x4000 is 45 degrees north, and 0xC000 becomes -16384, 45 degrees south. Longitude
    // works the same way with 180 in place of 90.
    uint16_t cell_latitude;
    uint16_t cell_longitude;
    // On the wire the two extents are 12 bits each and share three bytes, so they stay below 4096.
    // They are unsigned, unlike the corner coordinates.
    uint16_t cell_extent_of_latitude;
    uint16_t cell_extent_of_longitude;
    uint8_t subcell_count;
    // A subcell takes 8 bytes, so 31 bounds the loop even before the cell's own 10 bytes are taken
    // off.
    CellListSubcell subcell[31];
} CellListCell;
typedef struct CellListDescriptor {
    DescriptorHead head;
    uint8_t count;
    // A cell without subcells takes 10 bytes, so 25 fit. Cells and subcells draw on the same 255
    // bytes, so both bounds cannot be reached in one descriptor.
    CellListCell cell[25];
} CellListDescriptor;

// 0x6D
typedef struct CellFrequencyLinkCell {
    uint16_t cell_id;
    uint32_t frequency;
    uint8_t subcell_count;
    uint8_t cell_id_extension[51];
    // Each subcell is one extension byte and a 4-byte frequency, paired by index: 255 / 5 = 51.
    uint32_t transposer_frequency[51];
} CellFrequencyLinkCell;
typedef struct CellFrequencyLinkDescriptor {
    DescriptorHead head;
    uint8_t count;
    // Two id bytes, four frequency bytes and one loop length make 7, so 255 / 7 = 36 cells.
    CellFrequencyLinkCell cell[36];
} CellFrequencyLinkDescriptor;

// 0x6E
typedef struct AnnouncementSupportDescriptor {
    DescriptorHead head;
    uint16_t announcement_support_indicator;
    uint8_t count;
    uint8_t announcement_type[63];
    // Decides whether the ids and component_tag at the same index were sent, so check it before
    // using them.
    uint8_t reference_type[63];
    uint16_t original_network_id[63];
    uint16_t transport_stream_id[63];
    uint16_t service_id[63];
    uint8_t component_tag[63];
} AnnouncementSupportDescriptor;

// 0x6F
typedef struct ApplicationSignallingDescriptor {
    DescriptorHead head;
    uint8_t count;
    uint16_t application_type[85];
    uint8_t AIT_version_number[85];
} ApplicationSignallingDescriptor;

// 0x72
typedef struct ServiceAvailabilityDescriptor {
    DescriptorHead head;
    // Reverses the meaning of the list: when set, the service is available in the listed cells;
    // when clear, it is unavailable there.
    uint8_t availability_flag;
    uint8_t count;
    uint16_t cell_id[127];
} ServiceAvailabilityDescriptor;

// 0x75
typedef struct TVAIdDescriptor {
    DescriptorHead head;
    uint8_t count;
    uint16_t TVA_id[85];
    uint8_t running_status[85];
} TVAIdDescriptor;

// 0x76
typedef struct ContentIdentifierEntry {
    uint8_t crid_type;
    // Picks the form of the reference: carried inline as text, or held elsewhere and named by
    // crid_ref. Test it before reading either.
    uint8_t crid_location;
    uint8_t crid_length;  // location 0
    char crid[DVB_DESCRIPTOR_MAX + 1];
    uint16_t crid_ref;  // location 1
} ContentIdentifierEntry;
typedef struct ContentIdentifierDescriptor {
    DescriptorHead head;
    uint8_t count;
    ContentIdentifierEntry entry[127];
} ContentIdentifierDescriptor;

// 0x77
typedef struct TimeSliceFecIdentifierDescriptor {
    DescriptorHead head;
    uint8_t time_slicing;
    uint8_t mpe_fec;
    uint8_t frame_size;
    uint8_t max_burst_duration;
    uint8_t max_average_rate;
    uint8_t time_slice_fec_id;
    // Three fixed bytes come first, so at most 252 remain.
    DvbBytes id_selector;
} TimeSliceFecIdentifierDescriptor;

// 0x78
typedef struct ECMRepetitionRateDescriptor {
    DescriptorHead head;
    uint16_t CA_system_ID;
    uint16_t ECM_repetition_rate;
    DvbBytes private_data;
} ECMRepetitionRateDescriptor;

// 0x79
typedef struct S2SatelliteDeliverySystemDescriptor {
    DescriptorHead head;
    uint8_t scrambling_sequence_selector;
    uint8_t multiple_input_stream_flag;
    uint8_t backwards_compatibility_indicator;
    // Sent as three bytes only when the selector is set, which moves input_stream_identifier from
    // offset 1 to offset 4 of the body. Zero is a valid value for both optional fields, so test
    // the flags, not the values.
    uint32_t scrambling_sequence_index;  // 18 bits, when selected
    uint8_t input_stream_identifier;     // when flagged
} S2SatelliteDeliverySystemDescriptor;

// 0x7B
typedef struct DTSDescriptor {
    DescriptorHead head;
    // The fields from here to extended_surround_flag are 4, 6, 7, 14, 6, 1 and 2 bits wide: 40
    // bits, or 5 bytes. They cross byte boundaries (fsize starts at bit 17), and up to 250 bytes
    // are left for additional_info.
    uint8_t sample_rate_code;
    uint8_t bit_rate_code;
    uint8_t nblks;
    uint16_t fsize;
    uint8_t surround_mode;
    uint8_t lfe_flag;
    uint8_t extended_surround_flag;
    DvbBytes additional_info;
} DTSDescriptor;

// 0x7C
typedef struct AACDescriptor {
    DescriptorHead head;
    uint8_t profile_and_level;
    // AAC_type counts only when this is set. The flag byte is itself optional: a one-byte body
    // ends after profile_and_level.
    uint8_t AAC_type_flag;
    uint8_t AAC_type;
    DvbBytes additional_info;
} AACDescriptor;

// 0x7F
typedef struct ExtendedDescriptor {
    DescriptorHead head;
    // A second tag space of its own: a value here is unrelated to the ordinary descriptor tag with
    // the same number, and it decides how selector is laid out.
    uint8_t descriptor_tag_extension;
    DvbBytes selector;
} ExtendedDescriptor;

// 0xFC (ARIB)
typedef struct EmergencyInformationService {
    uint16_t service_id;
    uint8_t start_end_flag;
    uint8_t signal_level;
    // Counted in bytes, while area_code_count counts codes. Each 12-bit code is padded to two
    // bytes on the wire, so a length of 6 means 3 codes.
    uint8_t area_code_length;
    uint8_t area_code_count;
    uint16_t area_code[126];  // 12 bits each
} EmergencyInformationService;
typedef struct EmergencyInformationDescriptor {
    DescriptorHead head;
    uint8_t count;
    // A service without area codes takes 4 bytes, so 255 / 4 = 63. The tag lies in DVB's
    // user-defined range, so other networks can use it for something else; read this record only
    // for ARIB streams.
    EmergencyInformationService service[63];
} EmergencyInformationDescriptor;

// The void pointer carries no type, so the compiler cannot catch a cast to the wrong record. The
// tag numbers above the structs give the pairing, and several decoders share one record.
void* Decode_target_smartcard(const uint8_t* d, uint32_t* consumed);
void* Decode_target_MAC_address(const uint8_t* d, uint32_t* consumed);
void* Decode_target_serial_number(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IP_address(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IPv6_address(const uint8_t* d, uint32_t* consumed);
void* Decode_IP_MAC_platform_name(const uint8_t* d, uint32_t* consumed);
void* Decode_IP_MAC_platform_provider_name(const uint8_t* d, uint32_t* consumed);
void* Decode_target_MAC_address_range(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IP_slash(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IP_source_slash(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IPv6_slash(const uint8_t* d, uint32_t* consumed);
void* Decode_target_IPv6_source_slash(const uint8_t* d, uint32_t* consumed);
void* Decode_IP_MAC_stream_location(const uint8_t* d, uint32_t* consumed);
void* Decode_ISP_access_mode(const uint8_t* d, uint32_t* consumed);
void* Decode_service_list(const uint8_t* d, uint32_t* consumed);
// Gives a RawBytesDescriptor, as do the other tags listed with 0x42; their payload is left for the
// caller to interpret.
void* Decode_stuffing(const uint8_t* d, uint32_t* consumed);
void* Decode_satellite_delivery_system(const uint8_t* d, uint32_t* consumed);
void* Decode_cable_delivery_system(const uint8_t* d, uint32_t* consumed);
void* Decode_VBI_data_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_VBI_teletext_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_bouquet_name(const uint8_t* d, uint32_t* consumed);
void* Decode_service(const uint8_t* d, uint32_t* consumed);
void* Decode_country_availability(const uint8_t* d, uint32_t* consumed);
void* Decode_linkage(const uint8_t* d, uint32_t* consumed);
void* Decode_NVOD_reference(const uint8_t* d, uint32_t* consumed);
void* Decode_time_shifted_service_(const uint8_t* d, uint32_t* consumed);
void* Decode_extended_event_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_time_shifted_event_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_component_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_mosaic(const uint8_t* d, uint32_t* consumed);
void* Decode_CA_identifier(const uint8_t* d, uint32_t* consumed);
void* Decode_teletext_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_telephone(const uint8_t* d, uint32_t* consumed);
void* Decode_telephone_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_subtitling_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_terrestrial_delivery_system(const uint8_t* d, uint32_t* consumed);
// The network and bouquet forms share MultilingualNameDescriptor, so once the tag is dropped the
// record's own fields cannot tell them apart.
void* Decode_multilingual_network_name(const uint8_t* d, uint32_t* consumed);
void* Decode_multilingual_bouquet_name(const uint8_t* d, uint32_t* consumed);
void* Decode_multilingual_service_name(const uint8_t* d, uint32_t* consumed);
void* Decode_multilingual_component_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_private_data_specifier(const uint8_t* d, uint32_t* consumed);
void* Decode_service_move_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_short_smoothing_buffer_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_frequency_list(const uint8_t* d, uint32_t* consumed);
void* Decode_partial_transport_stream_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_data_broadcast(const uint8_t* d, uint32_t* consumed);
void* Decode_scrambling_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_data_broadcast_id(const uint8_t* d, uint32_t* consumed);
void* Decode_transport_stream_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_DSNG_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_PDC_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_AC_3_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_ancillary_data_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_cell_list(const uint8_t* d, uint32_t* consumed);
void* Decode_cell_frequency_link(const uint8_t* d, uint32_t* consumed);
void* Decode_announcement_support(const uint8_t* d, uint32_t* consumed);
void* Decode_application_signalling_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_adaptation_field_data_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_service_identifier(const uint8_t* d, uint32_t* consumed);
void* Decode_service_availability(const uint8_t* d, uint32_t* consumed);
void* Decode_default_authority(const uint8_t* d, uint32_t* consumed);
void* Decode_related_content_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_TVA_id_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_content_identifier_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_time_slice_fec_identifier(const uint8_t* d, uint32_t* consumed);
void* Decode_ECM_repetition_rate_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_S2_satellite_delivery_system_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_DTS_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_AAC_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_extended_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_emergency_information_descriptor(const uint8_t* d, uint32_t* consumed);

// The family's decoder for a tag, or null.
DescriptorDecodeFunc DvbDescriptors_FindDecoder(uint8_t tag);
