#pragma once
// Descriptor decoders: each turns one descriptor into a heap record whose first fields are the
// common head, released by Clear_Descriptors. Which decoder runs for which tag is fixed per table
// by the sorted dispatch tables below.
#include <stdint.h>

#include "si/BroadcastTime.h"

typedef struct DescriptorHead DescriptorHead;
struct DescriptorHead {
    uint32_t descriptor_tag;
    uint32_t descriptor_length;
    DescriptorHead* next;
};

// (descriptor bytes from the tag on, out-word) -> record or null. The out-word receives
// descriptor_length + 2 before anything else. The caller guarantees that descriptor_length + 2
// bytes are readable.
typedef void* (*DescriptorDecodeFunc)(const uint8_t* descriptor, uint32_t* consumed);

// 0x40
typedef struct NetworkNameDescriptor {
    DescriptorHead head;
    char* name;  // points at text
    uint8_t name_length;
    char text[256];
} NetworkNameDescriptor;

// 0x4D
typedef struct ShortEventDescriptor {
    DescriptorHead head;
    char ISO_639_language_code[4];
    uint8_t event_name_length;
    uint8_t text_length;
    char* event_name;  // null when the length is 0
    char* text;        // null when the length is 0
} ShortEventDescriptor;

// 0x54
typedef struct ContentItem ContentItem;
struct ContentItem {
    ContentItem* next;
    uint8_t content_nibble_level_1;
    uint8_t content_nibble_level_2;
    uint8_t user_nibble_1;
    uint8_t user_nibble_2;
};
typedef struct ContentDescriptor {
    DescriptorHead head;
    ContentItem* first;
} ContentDescriptor;

// 0x55
typedef struct ParentalRatingItem ParentalRatingItem;
struct ParentalRatingItem {
    ParentalRatingItem* next;
    char country_code[4];
    uint8_t rating;
};
typedef struct ParentalRatingDescriptor {
    DescriptorHead head;
    ParentalRatingItem* first;
} ParentalRatingDescriptor;

// 0x58
typedef struct LocalTimeOffsetItem LocalTimeOffsetItem;
struct LocalTimeOffsetItem {
    LocalTimeOffsetItem* next;
    char country_code[4];
    uint8_t country_region_id;
    uint8_t local_time_offset_polarity;
    BroadcastTime local_time_offset;  // hour and minute only
    BroadcastTime time_of_change;
    BroadcastTime next_time_offset;   // hour and minute only
};
typedef struct LocalTimeOffsetDescriptor {
    DescriptorHead head;
    LocalTimeOffsetItem* first;
} LocalTimeOffsetDescriptor;

// 0xC1
typedef struct DigitalCopyComponent DigitalCopyComponent;
struct DigitalCopyComponent {
    DigitalCopyComponent* next;
    uint8_t component_tag;
    uint8_t digital_recording_control_data;
    uint8_t maximum_bitrate_flag;
    uint8_t component_control_flag;  // reserved bit in the component byte
    uint8_t copy_control_type;
    uint8_t APS_control_data;
    uint8_t maximum_bitrate;
};
typedef struct DigitalCopyControlDescriptor {
    DescriptorHead head;
    uint8_t digital_recording_control_data;
    uint8_t maximum_bitrate_flag;
    uint8_t component_control_flag;
    uint8_t copy_control_type;
    uint8_t APS_control_data;
    uint8_t maximum_bitrate;
    uint8_t component_control_length;
    DigitalCopyComponent* first;
} DigitalCopyControlDescriptor;

// 0xCD
#define TS_INFO_MAX_SERVICES 256
typedef struct TransmissionType TransmissionType;
struct TransmissionType {
    TransmissionType* next;
    uint16_t service_id[TS_INFO_MAX_SERVICES];
    uint8_t num_of_service;
    uint8_t transmission_type_info;
};
typedef struct TSInformationDescriptor {
    DescriptorHead head;
    TransmissionType* first;
    char ts_name[64];
    uint8_t length_of_ts_name;
    uint8_t remote_control_key_id;
    uint8_t transmission_type_count;  // the number of items in the chain
} TSInformationDescriptor;

// 0xCE
typedef struct ExtensionBroadcasterDescriptor {
    DescriptorHead head;
    uint8_t broadcaster_type;
    uint16_t terrestrial_broadcaster_id;
    uint8_t number_of_affiliation_id_loop;  // bytes in affiliation_id
    uint8_t number_of_broadcaster_id_loop;
    uint8_t* affiliation_id;
} ExtensionBroadcasterDescriptor;

// 0xDE
typedef struct ContentAvailabilityDescriptor {
    DescriptorHead head;
    uint8_t image_constraint_token;
    uint8_t retention_mode;
    uint8_t retention_state;
    uint8_t encryption_mode;
} ContentAvailabilityDescriptor;

// 0xFB
#define MAX_PARTIAL_RECEPTION_SERVICE_ID 9
typedef struct PartialReceptionDescriptor {
    DescriptorHead head;
    uint16_t service_id[MAX_PARTIAL_RECEPTION_SERVICE_ID];
    uint16_t count;
} PartialReceptionDescriptor;

void* Decode_network_name(const uint8_t* d, uint32_t* consumed);
void* Decode_short_event_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_content_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_parental_rating_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_local_time_offset_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_digital_copy_control_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_TS_information(const uint8_t* d, uint32_t* consumed);
void* Decode_extension_broadcaster_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_content_availability_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_Partial_reception(const uint8_t* d, uint32_t* consumed);

// A zeroed record of `size` bytes with its head filled for `tag`; the out-word gets
// descriptor_length + 2 first. Null (traced) when the allocation fails.
void* Descriptor_NewRecord(uint8_t tag, const uint8_t* d, uint32_t* consumed, uint32_t size);

// Releases the chain from `first`, each record by its own tag. `tag` is not used.
void Clear_Descriptors(void* first, uint32_t tag);
void Clear_short_event_descriptor(void* record);
void Clear_content_descriptor(void* record);
void Clear_parental_rating_descriptor(void* record);
void Clear_local_time_offset_descriptor(void* record);
void Clear_digital_copy_control_descriptor(void* record);
void Clear_TS_information(void* record);
void Clear_extension_broadcaster_descriptor(void* record);
void Clear_plain_descriptor(void* record);

// bitCount bits, MSB first, starting bitOffset bits after buffer + byteOffset; 0 for a count
// of 0, 0xFEFEFEFE above 24. Reads only the bytes that hold those bits.
uint32_t getBits_tansy(const uint8_t* buffer, uint32_t byteOffset, uint32_t bitOffset, uint32_t bitCount);
// Copies 3 bytes and a NUL; bytes outside 0x20-0x7E become '.'.
char* getISO639_3(char* out, const uint8_t* in);

// Dispatch tables: parallel arrays sorted by tag; a null function marks a tag known but not
// decoded.
#define EIT_DESCRIPTOR_COUNT 18
#define NIT_DESCRIPTOR_COUNT 18
#define PMT_DESCRIPTOR_COUNT 24
#define BIT_DESCRIPTOR_COUNT 6
extern const uint8_t EIT_descriptor_matching[EIT_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pEITDscrDecodeFunc_6[EIT_DESCRIPTOR_COUNT];
extern const uint8_t Nit_descriptor_matching[NIT_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pNitDscrDecodeFunc_6[NIT_DESCRIPTOR_COUNT];
extern const uint8_t PMT_descriptor_matching[PMT_DESCRIPTOR_COUNT];
extern DescriptorDecodeFunc g_pPMTDscrDecodeFunc_6[PMT_DESCRIPTOR_COUNT];
// Clears of the decoders installed into the PMT table by other modules; null: a plain record.
typedef int (*DescriptorClearFunc)(void* record);
extern DescriptorClearFunc g_pPMTDscrClearFunc_6[PMT_DESCRIPTOR_COUNT];
extern const uint8_t BIT_descriptor_matching[BIT_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pBITDscrDecodeFunc_6[BIT_DESCRIPTOR_COUNT];

// The decoder for `tag` in a table, or null (unknown or not decoded).
DescriptorDecodeFunc Descriptor_FindDecoder(const uint8_t* tags, const DescriptorDecodeFunc* funcs, uint32_t count,
                                            uint8_t tag);
