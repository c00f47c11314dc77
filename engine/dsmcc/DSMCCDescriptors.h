#pragma once
// Descriptors of the data-broadcast tables: DII module and private descriptors, the general
// event descriptor of stream-descriptor sections, the PMT's stream_identifier and
// data_component descriptors and the AIT descriptors. Records start with the common head; each
// decoder's caller guarantees descriptor_length + 2 readable bytes.
#include <stdint.h>

#include "si/Descriptors.h"

// 0x01 (DII)
typedef struct TypeDescriptor {
    DescriptorHead head;
    uint8_t* text;  // descriptor_length bytes, not terminated; null when empty
} TypeDescriptor;

// 0x09 (DII)
typedef struct CompressedModuleDescriptor {
    DescriptorHead head;
    uint32_t original_size;
    uint8_t compression_method;
} CompressedModuleDescriptor;

// 0xC2 (DII)
typedef struct CompressionTypeDescriptor {
    DescriptorHead head;
    uint32_t original_size;
    uint8_t compression_type;
} CompressionTypeDescriptor;

// 0x40 (stream descriptors)
typedef struct GeneralEventDescriptor {
    DescriptorHead head;
    uint8_t* private_data_byte;
    uint32_t private_data_length;
    uint8_t event_msg_MJD_JST_time[5];
    uint8_t event_msg_NPT[5];
    uint8_t event_msg_relativeTime[5];
    uint16_t event_msg_group_id;
    uint16_t event_msg_id;
    uint8_t time_mode;
    uint8_t event_msg_type;
} GeneralEventDescriptor;

// 0x52 (PMT)
typedef struct StreamIdentifierDescriptor {
    DescriptorHead head;
    uint8_t component_tag;
} StreamIdentifierDescriptor;

// 0xFD (PMT)
typedef struct DataComponentDescriptor {
    DescriptorHead head;
    uint16_t data_component_id;
    uint16_t additional_info;  // bytes 6-7 for id 0x000D, else 0
} DataComponentDescriptor;

// 0x00 (AIT)
typedef struct ApplicationProfile ApplicationProfile;
struct ApplicationProfile {
    ApplicationProfile* next;
    uint16_t application_profile;
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t version_micro;
};
typedef struct ApplicationDescriptor {
    DescriptorHead head;
    ApplicationProfile* first;
    uint8_t* transport_protocol_label;
    uint8_t application_profiles_length;
    uint8_t service_bound_flag;
    uint8_t visibility;
    uint8_t application_priority;
    uint8_t transport_protocol_label_length;
} ApplicationDescriptor;

// 0x01 (AIT)
typedef struct ApplicationName ApplicationName;
struct ApplicationName {
    ApplicationName* next;
    char* application_name;  // NUL-terminated; null when empty
    char ISO_639_language_code[4];
    uint8_t application_name_length;
};
typedef struct ApplicationNameDescriptor {
    DescriptorHead head;
    ApplicationName* first;
} ApplicationNameDescriptor;

// 0x02 (AIT)
typedef struct TransportProtocolDescriptor {
    DescriptorHead head;
    uint16_t original_network_id;
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint8_t component_tag;
    uint8_t remote_connection;
    uint8_t* selector_byte;
    uint8_t selector_length;
    uint16_t protocol_id;
    uint8_t transport_protocol_label;
} TransportProtocolDescriptor;

// 0x03 and 0x06 (AIT)
typedef struct GingaJParameter GingaJParameter;
struct GingaJParameter {
    GingaJParameter* next;
    char* parameter_byte;  // NUL-terminated; null when empty
    uint8_t parameter_length;
};
typedef struct GingaJApplicationDescriptor {
    DescriptorHead head;
    GingaJParameter* first;
} GingaJApplicationDescriptor;

// 0x04 and 0x07 (AIT)
typedef struct GingaJApplicationLocationDescriptor {
    DescriptorHead head;
    char* base_directory_byte;
    char* classpath_extension_byte;
    char* initial_class_byte;
    uint8_t base_directory_length;
    uint8_t classpath_extension_length;
    uint8_t initial_class_length;
} GingaJApplicationLocationDescriptor;

void* Decode_type_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_compressed_module_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_compression_type_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_General_event_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_stream_identifer_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_data_component_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_application_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_application_name_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_transport_protocol_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_ginga_j_application_descriptor(const uint8_t* d, uint32_t* consumed);
void* Decode_ginga_j_application_location_descriptor(const uint8_t* d, uint32_t* consumed);

int Clear_type_descriptor(void* record);
int Clear_compressed_module_descriptor(void* record);
int Clear_compression_type_descriptor(void* record);
int Clear_General_event_descriptor(void* record);
int Clear_stream_identifer_descriptor(void* record);
int Clear_data_component_descriptor(void* record);
int Clear_application_descriptor(void* record);
int Clear_application_name_descriptor(void* record);
int Clear_transport_protocol_descriptor(void* record);
int Clear_ginga_j_application_descriptor(void* record);
int Clear_ginga_j_application_location_descriptor(void* record);

// Loop walkers: the chain of records of a loop, or null. A descriptor that would run past the
// loop's end ends the walk.
DescriptorHead* DecodeDII_descriptor_list(const uint8_t* bytes, uint32_t length);
DescriptorHead* DecodeDSMCC_descriptor_list(const uint8_t* bytes, uint32_t length);
int ClearDII_descriptor_list(DescriptorHead* first);
int ClearDSMCC_descriptor_list(DescriptorHead* first);

void Clear_DII_descriptors(DescriptorHead* first);
void Clear_DSMCC_descriptors(DescriptorHead* first);
void Clear_AIT_descriptors(DescriptorHead* first);

#define DII_DESCRIPTOR_COUNT 3
#define DSMCC_SECTION_DESCRIPTOR_COUNT 1
#define AIT_DESCRIPTOR_COUNT 12
extern const uint8_t DII_descriptor_matching[DII_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pDIIDscrDecodeFunc_6[DII_DESCRIPTOR_COUNT];
extern const uint8_t DSMCC_section_descriptor_matching[DSMCC_SECTION_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pDSMCCSectionDscrDecodeFunc_6[DSMCC_SECTION_DESCRIPTOR_COUNT];
extern const uint32_t AIT_descriptor_matching[AIT_DESCRIPTOR_COUNT];
extern const DescriptorDecodeFunc g_pAITDscrDecodeFunc_6[AIT_DESCRIPTOR_COUNT];

// The AIT decoder for tag, or null (unknown or empty entry).
DescriptorDecodeFunc DSMCC_FindAitDecoder(uint32_t tag);

// Puts the stream_identifier and data_component decoders and their clears into the PMT table.
void DSMCC_InstallPmtDescriptors(void);
