#pragma once
// Brazilian data broadcasting of a one-seg service: the AIT's AUTOSTART application and its
// initial object, the per-channel information file "dsmccinfo.dat", the DII version watch and
// the object carousel written as a directory tree under the card's base directory.
#include <stdint.h>

#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCManager.h"

typedef struct AitApplication AitApplication;
struct AitApplication {
    DescriptorHead* first_descriptor;
    AitApplication* next;
    uint32_t organization_id;
    uint16_t application_id;
    uint16_t application_descriptors_loop_length;
    uint8_t application_control_code;
};

typedef struct AitSection {
    AitApplication* sub_table;
    DescriptorHead* first_descriptor;
    uint16_t application_type;
    uint16_t section_length;
    uint16_t common_descriptors_length;
    uint8_t table_id;
    uint8_t version_number;
    uint8_t section_number;
    uint8_t last_section_number;
    uint8_t section_syntax_indicator;
    uint8_t current_next_indicator;
} AitSection;

// One object named by a binding of the service gateway or of a directory.
struct HierarchyNode {
    struct HierarchyNode* next;
    char* fileOrDirectoryName;
    char* fullPathAndName;
    uint32_t nameLength;
    uint32_t pathLength;
    uint32_t kind;  // 1 directory, 2 file, 0 anything else
    uint32_t moduleId;
    uint32_t objectKeyLength;
    uint32_t objectKeyData;
    uint32_t complete;
    uint32_t depth;
    // A binding whose name would leave its directory, or whose IOR carries no BIOP profile:
    // nothing is written for it, no key finds it, and it never completes.
    uint32_t refused;
    uint32_t childrenTaken;  // directories: their bindings were entered
};
typedef struct HierarchyNode DsmccHierarchy;

// Information file records.
#define DSMCC_INFO_RECORD_SIZE 12
#define DSMCC_INFO_MAX_RECORDS 256

AitSection* DecodeAitSection(const uint8_t* section, uint32_t length);
int ClearAitSection(AitSection* ait);

int DSMCC_SectionCB_BrazilVersionCheck(uint16_t pid, uint8_t* section, uint32_t length, void* ignored,
                                       void* manager, uint32_t mode, uint32_t firstPacketIndex,
                                       uint32_t lastPacketIndex);
int DSMCC_SectionCB_Brazil(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                           uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int DSMCC_Initialize_Brazil(QZDSMCCManager* manager, uint32_t mode);

uint32_t MemOfUnderFourByteToInt(const uint8_t* bytes, uint32_t length);
DsmccHierarchy* FindDsmccHierarchy(DsmccHierarchy* head, uint32_t objectKeyData);
DsmccHierarchy* FindLastDsmccHierarchy(DsmccHierarchy* head);
int IsAllDirFileComplete(DsmccHierarchy* head);

// 1 when name (n bytes, a trailing NUL not counted) is one path component the carousel may write.
int DSMCC_IsSafeBindingName(const char* name, uint32_t n);
// 1 when the initial class is a relative path of safe components of at most 254 bytes.
int DSMCC_IsSafeInitialClass(const char* name, uint32_t n);
