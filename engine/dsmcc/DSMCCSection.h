/*
 * Declares the record trees a section or a completed module is decoded into, with the calls that
 * build and free them. A section's table_id decides what its message pointer refers to. For a
 * download block the path runs from DSMCCSection through DownloadDataMessage to DownloadDataBlock,
 * whose bytes go to DecodeBIOP and come back as a list of BIOPMessage. Repeated items are singly
 * linked through next, and the records point to their children, so a tree is released from its
 * root with the Clear call for that type. Because one pointer serves several types, table_id or
 * kind has to be read before a cast.
 */
#pragma once
// DSM-CC sections (DII 0x3B, DDB 0x3C, stream descriptors 0x3D) into records, the reassembly of
// multi-section modules in the manager's table, and the BIOP messages of a completed module.
// Callers check the CRC; every length inside is checked against the record that holds it, and
// a decode that fails releases whatever it had built.
#include <stdint.h>

#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCManager.h"

typedef struct DSMCCSection {
    // The pointer carries no type of its own: test table_id, then test for null, before casting.
    // The fuzz entry's DecodeOne does both before it reaches the block.
    void* message;  // UserNetworkMessage (0x3B), DownloadDataMessage (0x3C), descriptor list (0x3D)
    uint16_t table_id_extension;
    uint16_t event_msg_group_id;  // 0x3D
    uint8_t data_event_id;        // 0x3D
    uint8_t table_id;
    uint8_t version_number;
    uint8_t current_next_indicator;
    uint8_t section_number;
    uint8_t last_section_number;
} DSMCCSection;

// Same fields as DsmccDownloadDataHeader except for the 32-bit word, which is transaction_id here
// and downloadId there, so the two are not interchangeable.
typedef struct DsmccMessageHeader {
    uint8_t* adaptationDataByte;
    uint8_t adaptationType;
    uint32_t transaction_id;
    uint16_t messageId;
    uint16_t messageLength;
    uint8_t protocolDiscriminator;
    uint8_t dsmccType;
    uint8_t adaptationLength;
} DsmccMessageHeader;

typedef struct DsmccDownloadDataHeader {
    uint8_t* adaptationDataByte;
    uint8_t adaptationType;
    uint32_t downloadId;
    uint16_t messageId;
    // Counts what follows this field, adaptation bytes included. WalkModule in the fuzz entry
    // shows the sum: adaptationLength 0 and messageLength 6 + n, for 6 bytes of block fields and n
    // bytes of data.
    uint16_t messageLength;
    uint8_t protocolDiscriminator;
    uint8_t dsmccType;
    uint8_t adaptationLength;
} DsmccDownloadDataHeader;

typedef struct CompatibilitySubDescriptor CompatibilitySubDescriptor;
struct CompatibilitySubDescriptor {
    CompatibilitySubDescriptor* next;
    uint8_t* data;
    uint8_t subDescriptorType;
    uint8_t subDescriptorLength;
};

typedef struct CompatibilityDescriptorNode CompatibilityDescriptorNode;
struct CompatibilityDescriptorNode {
    CompatibilityDescriptorNode* next;
    CompatibilitySubDescriptor* firstSubDescriptor;
    uint32_t specifierData;
    uint16_t model;
    uint16_t version;
    uint8_t descriptorType;
    uint8_t descriptorLength;
    uint8_t specifierType;
    uint8_t subDescriptorCount;
};

// Root of a two-level list: nodes hang from first, and each node has its own list of sub
// descriptors. The inner levels have no Clear call of their own here, so release goes through
// ClearCompatibilityDescriptor.
typedef struct CompatibilityDescriptor {
    CompatibilityDescriptorNode* first;
    uint16_t compatibilityDescriptorLength;
    uint16_t descriptorCount;
} CompatibilityDescriptor;

typedef struct DiiModule DiiModule;
struct DiiModule {
    DiiModule* next;
    DescriptorHead* moduleDescriptors;
    uint32_t moduleSize;
    uint16_t moduleId;
    uint8_t moduleVersion;
    uint8_t moduleInfoLength;
};

typedef struct UserNetworkMessage {
    DsmccMessageHeader* header;
    CompatibilityDescriptor* compatibilityDescriptor;
    DiiModule* firstModule;
    DescriptorHead* privateDescriptors;
    // Take the event id with a shift by 28: a downloadId of 0xC0000001 belongs to data_event_id
    // 12.
    uint32_t downloadId;  // upper 4 bits: data_event_id
    uint32_t tCDownloadWindow;
    uint32_t tCDownloadScenario;
    // Size of a module's blocks except for the last, which holds the remainder. With 4066, a
    // module of 5000 bytes travels as block 0 of 4066 bytes and block 1 of 934.
    uint16_t blockSize;
    uint16_t numberOfModules;
    uint16_t privateDataLength;
    uint8_t windowSize;
    uint8_t ackPeriod;
} UserNetworkMessage;

typedef struct DownloadDataBlock {
    uint8_t* blockDataByte;  // the whole module after reassembly
    // Length of blockDataByte, 32 bits wide because a reassembled module can be far larger than
    // the single section that completed it.
    uint32_t dataLength;
    uint16_t moduleId;
    uint16_t blockNumber;
    uint8_t moduleVersion;
} DownloadDataBlock;

typedef struct DownloadDataMessage {
    DsmccDownloadDataHeader* downloadDataHeader;
    DownloadDataBlock* downloadDataBlock;  // messageId 0x1003 only
} DownloadDataMessage;

typedef struct ServiceContext ServiceContext;
struct ServiceContext {
    ServiceContext* next;
    uint8_t* context_data_byte;
    uint32_t context_id;
    uint16_t context_data_length;
};

typedef struct BIOPFurtherTap BIOPFurtherTap;
// BIOPProfileBody keeps one tap in its own fields (tapId, tapUse, association_tag, selector_type,
// transactionId, timeout). Taps in this list keep their selector as raw bytes with a length.
struct BIOPFurtherTap {
    BIOPFurtherTap* next;
    uint8_t* selector_byte;
    uint16_t id;
    uint16_t use;
    uint16_t association_tag;
    uint8_t selector_length;
};

typedef struct BIOPLiteComponent BIOPLiteComponent;
struct BIOPLiteComponent {
    BIOPLiteComponent* next;
    uint8_t* component_data_byte;
    uint32_t componentId_tag;
    uint8_t component_data_length;
};

typedef struct BIOPProfileBody {
    BIOPFurtherTap* firstTap;
    BIOPLiteComponent* firstLiteComponent;
    // Room for four bytes, although objectKey_length can express 255: reading that many bytes from
    // here stays in bounds only while the length is 4 or less. BIOPMessage holds its key through a
    // pointer instead.
    uint8_t objectKey[4];
    uint32_t profileId_tag;
    uint32_t profile_data_length;
    uint32_t objectLocationComponentId_tag;
    uint32_t carouselId;
    uint32_t connBinderComponentId_tag;
    uint32_t transactionId;
    uint32_t timeout;
    uint16_t moduleId;
    uint16_t tapId;
    uint16_t tapUse;
    uint16_t association_tag;
    uint16_t selector_type;
    uint8_t profile_data_byte_order;
    uint8_t liteComponents_count;
    uint8_t objectLocationComponent_data_length;
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t objectKey_length;
    uint8_t connBinderComponent_data_length;
    uint8_t taps_count;
    uint8_t selector_length;
} BIOPProfileBody;

// The two tags differ only in their last byte, so compare all 32 bits. The tag decides whether
// TaggedProfile.profileBody may be used.
#define TAG_LITE_OPTIONS 0x49534F05u
#define TAG_BIOP 0x49534F06u

typedef struct TaggedProfile TaggedProfile;
struct TaggedProfile {
    TaggedProfile* next;
    BIOPProfileBody* profileBody;  // TAG_BIOP only
    uint32_t profileId_tag;
    uint32_t profile_data_length;
};

typedef struct IOP_IOR {
    TaggedProfile* firstProfile;
    char* type_id;
    uint32_t type_id_length;
    uint32_t taggedProfiles_count;
} IOP_IOR;

typedef struct BIOPBinding BIOPBinding;
struct BIOPBinding {
    BIOPBinding* next;
    // Bytes from the broadcast, to be handled with id_length and not as a plain C string: they may
    // hold a slash, ".." or a zero in the middle. DSMCC_IsSafeBindingName takes the pointer and
    // the length for this reason.
    char* id;
    char* kind;
    IOP_IOR* ior;
    uint8_t* objectInfo;
    uint16_t objectInfo_length;
    uint8_t nameComponents_count;
    uint8_t bindingType;
    uint8_t id_length;
    uint8_t kind_length;
};

typedef struct DirectoryMessage {
    ServiceContext* firstServiceContext;
    BIOPBinding* firstBinding;
    uint8_t* objectInfo;
    uint32_t messageBody_length;
    uint16_t bindings_count;
    uint8_t serviceContextList_count;
} DirectoryMessage;

typedef struct FileMessage {
    ServiceContext* firstServiceContext;
    uint8_t* objectInfo;  // after the 8-byte ContentSize
    uint8_t* content;
    // Upper half of the 64-bit ContentSize. A file of 5000 bytes has 0 here and 5000 in
    // contentSizeLow, while content_length describes the bytes at content.
    uint32_t contentSizeHigh;
    uint32_t contentSizeLow;
    uint32_t messageBody_length;
    uint32_t content_length;
    uint8_t serviceContextList_count;
} FileMessage;

// Values for BIOPMessage.kind. A service gateway message has the layout of a directory, so both
// fit DirectoryMessage. The stream kinds have no body type in this header, so look at kind before
// casting body.
enum BIOPKind {
    BIOP_KIND_OTHER = 0,
    BIOP_KIND_DIRECTORY = 1,
    BIOP_KIND_FILE = 2,
    BIOP_KIND_STREAM = 3,
    BIOP_KIND_SERVICE_GATEWAY = 4,
    BIOP_KIND_STREAM_EVENT = 5,
};

typedef struct BIOPMessage BIOPMessage;
struct BIOPMessage {
    BIOPMessage* next;
    void* body;  // DirectoryMessage or FileMessage
    uint8_t* objectKey;
    uint32_t magic;
    uint32_t message_size;
    uint32_t objectKind_length;
    uint32_t objectKind;
    uint16_t objectInfo_length;
    uint8_t biop_version_major;
    uint8_t biop_version_minor;
    uint8_t byte_order;
    uint8_t message_type;
    uint8_t objectKey_length;
    uint32_t kind;
};

// length: the section without its CRC_32. accept flags: 0x3B, 0x3C, 0x3D.
DSMCCSection* DecodeDSMCCSection(const uint8_t* section, uint32_t length, QZDSMCCManager* manager, uint16_t pid,
                                 uint8_t acceptDII, uint8_t acceptDDB, uint8_t acceptEvent);
// Call it with table_id as decoded, since that value tells what message points to. Release BIOP
// records made from the block first, in the order DecodeOne uses.
int ClearDSMCCSection(DSMCCSection* section);

UserNetworkMessage* DecodeUserNetworkMessage(const uint8_t* bytes, uint32_t length);
DsmccMessageHeader* DecodeDsmccMessageHeader(const uint8_t* bytes, uint32_t length, uint32_t* consumed);
CompatibilityDescriptor* DecodeCompatibilityDescriptor(const uint8_t* bytes, uint32_t length, uint32_t* consumed,
                                                       int* failed);
DownloadDataMessage* DecodeDownloadDataMessage(const uint8_t* bytes, uint32_t length);
DsmccDownloadDataHeader* DecodeDsmccDownloadDataHeader(const uint8_t* bytes, uint32_t length, uint32_t* consumed);
DownloadDataBlock* DecodeDownloadDataBlock(const uint8_t* bytes, uint32_t length, uint32_t* consumed);

uint32_t GetObjectNumber(const uint8_t* bytes, uint32_t length);
BIOPMessage* DecodeBIOP(const uint8_t* bytes, uint32_t length);
DirectoryMessage* DecodeDirectoryMessage(const uint8_t* objectInfo, uint32_t remaining, uint16_t objectInfo_length);
FileMessage* DecodeFileMessage(const uint8_t* objectInfo, uint32_t remaining, uint16_t objectInfo_length);
IOP_IOR* DecodeIOP_IOR(const uint8_t* bytes, uint32_t length, uint32_t* consumed);
BIOPProfileBody* DecodeBIOPProfileBody(const uint8_t* taggedProfile, uint32_t length);

int ClearDsmccMessageHeader(DsmccMessageHeader* header);
int ClearCompatibilityDescriptor(CompatibilityDescriptor* descriptor);
int ClearUserNetworkMessage(UserNetworkMessage* message);
int ClearDsmccDownloadDataHeader(DsmccDownloadDataHeader* header);
int ClearDownloadDataBlock(DownloadDataBlock* block);
int ClearDownloadDataMessage(DownloadDataMessage* message);
// Takes the head that DecodeBIOP returned, so keep that pointer while walking next.
int ClearBIOP(BIOPMessage* first);
int ClearDirectoryMessage(DirectoryMessage* message);
int ClearFileMessage(FileMessage* message);
int ClearIOP_IOR(IOP_IOR* ior);
int ClearBIOPProfileBody(BIOPProfileBody* body);

// Largest module a DII may announce and an inflated module may reach (TANSY_DSMCC_MODULE_CAP,
// bytes; default 8 MiB).
uint32_t DSMCC_GetModuleCap(void);

// Frees every reassembly buffer and frees the entries; by PID half of the key when pid is non-zero.
void DSMCC_ResetDdmBuffering(QZDSMCCManager* manager, uint16_t pid, int all);
