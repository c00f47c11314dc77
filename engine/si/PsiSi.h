/*
 * Defines the records that a decoded section is unpacked into, and the Decode and Clear pairs that
 * create and release them. A root owns what hangs from it: its lists, and through each list entry
 * that entry's descriptor chain, so one Clear call on the root is enough. Length fields repeat
 * what the section claimed, which can be more than was decoded.
 */
#pragma once
// Section decoders: one complete section into a tree of heap records, released by the Clear
// twin. Callers check the section's length and CRC first; the decoders stay inside both the
// delivered length and the section's own lengths whatever the section claims.
#include <stdint.h>

#include "si/BroadcastTime.h"
#include "si/Descriptors.h"

typedef struct EitEvent EitEvent;
// One event of an EIT. first_descriptor is null when no descriptor was decoded.
struct EitEvent {
    DescriptorHead* first_descriptor;
    EitEvent* next;
    uint8_t start_time[5];  // MJD (16 bits), then hour, minute, second in BCD
    uint8_t duration[3];    // BCD
    uint16_t event_id;
    // As coded in the section, before clipping, so it is no measure of how many descriptors are in
    // the chain.
    uint16_t descriptors_loop_length;
    uint8_t running_status;
    uint8_t free_CA_mode;
};

// first_event starts the events in section order and is null when the section has none.
typedef struct EitSection {
    EitEvent* first_event;
    uint16_t section_length;
    uint16_t service_id;
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    uint8_t table_id;
    uint8_t section_syntax_indicator;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
    uint8_t segment_last_section_number;
    uint8_t last_table_id;
} EitSection;

typedef struct NitTransportStream NitTransportStream;
// One entry of the NIT's second loop, owned by the NitSection that links it.
struct NitTransportStream {
    DescriptorHead* first_descriptor;
    NitTransportStream* next;
    uint16_t transport_stream_id;
    uint16_t original_network_id;
    uint16_t transport_descriptors_length;
};

// first_descriptor holds the network's own descriptors; those of a stream hang from its
// NitTransportStream.
typedef struct NitSection {
    NitTransportStream* first_transport_stream;
    DescriptorHead* first_descriptor;
    uint16_t section_length;
    uint16_t network_id;
    uint16_t network_descriptors_length;
    // Stays 0 when the section ends before this field.
    uint16_t transport_stream_loop_length;
    // ClearNitSection refuses to free a root in which this is not 0x40.
    uint8_t table_id;
    uint8_t section_syntax_indicator;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
} NitSection;

typedef struct PmtStream PmtStream;
// One elementary stream. Its descriptor loop length is not kept.
struct PmtStream {
    DescriptorHead* first_descriptor;
    PmtStream* next;
    uint16_t elementary_PID;
    uint8_t stream_type;
};

typedef struct PmtSection {
    PmtStream* first_stream;
    DescriptorHead* first_descriptor;
    uint16_t section_length;
    uint16_t program_number;
    uint16_t PCR_PID;
    uint16_t program_info_length;
    uint8_t version_number;
    // Must stay 0x02, or ClearPmtSection frees nothing.
    uint8_t table_id;
} PmtSection;

// Has no lists, just the time and one optional descriptor.
typedef struct TotSection {
    LocalTimeOffsetDescriptor* local_time_offset;  // null when the section has none
    uint8_t table_id;
    uint8_t section_length;  // low byte
    BroadcastTime JST_time;
} TotSection;

typedef struct BitBroadcaster BitBroadcaster;
struct BitBroadcaster {
    uint32_t broadcaster_id;
    uint32_t broadcaster_descriptors_length;
    BitBroadcaster* next;
    DescriptorHead* first_descriptor;
};

// first_descriptor applies to the original network as a whole; each broadcaster carries a chain of
// its own.
typedef struct BitSection {
    uint32_t section_length;
    uint32_t original_network_id;
    uint32_t version_number;
    uint32_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
    uint8_t broadcast_view_propriety;
    uint32_t first_descriptors_length;
    DescriptorHead* first_descriptor;
    BitBroadcaster* first_broadcaster;
} BitSection;

// The Decode functions return null for a rejected section or when a section, event, stream or
// broadcaster record cannot be allocated. They keep no pointer to the section bytes in the fields
// they fill themselves.
EitSection* DecodeEitSection(const uint8_t* section, uint32_t length);
// The Clear functions return 1 when they freed the tree and 0 when they did nothing, as for null.
int ClearEitSection(EitSection* eit);
NitSection* DecodeNitSection(const uint8_t* section, uint32_t length);
int ClearNitSection(NitSection* nit);
PmtSection* DecodePmtSection(const uint8_t* section, uint32_t length);
int ClearPmtSection(PmtSection* pmt);
TotSection* DecodeTOTSection(const uint8_t* section, uint32_t length);
int ClearTOTSection(TotSection* tot);
BitSection* DecodeBitSection(const uint8_t* section, uint32_t length);
int ClearBitSection(BitSection* bit);
