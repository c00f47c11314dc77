#pragma once
// State of one data-broadcast reception of the current service: the data streams found in its
// PMT, the carousel's section filters, the output paths, the module and reassembly tables. One
// zeroed record per service, made and freed by the service manager; every entry point runs on
// the engine thread.
#include <stdint.h>

#include "demux/Mpeg2System.h"

#define MAX_FILE_NAME_COUNT 255
#define MAX_THE_NUMBER_OF_MULTI_MOUDLES 255
#define MAX_THE_NUMBER_OF_MODULE_IDS 255
#define DSMCC_SECTION_FLAG_COUNT 256

// One module being reassembled from its DDB sections.
typedef struct DdmBufferingEntry {
    uint8_t* buffer;
    uint32_t summedLength;
    uint32_t allocatedSize;
    uint32_t key;  // PID << 16 | module_id; 0xFFFFFFFF when free
    uint8_t last_section_number;
    uint8_t version_number;
    // One flag per section number: section_number is 8 bits wide (a real module has 94 blocks).
    uint8_t received[DSMCC_SECTION_FLAG_COUNT];
} DdmBufferingEntry;

// One module announced by a DII.
typedef struct ModuleEntry {
    uint32_t moduleSize;
    uint32_t done;  // non-zero once the module was written (Japan)
    uint16_t moduleId;
    uint8_t moduleVersion;  // as listed by the DII: a delivered module of another version is not taken
    uint32_t originalSize;  // from a 0x09 or 0xC2 module descriptor; 0 when none
} ModuleEntry;

struct HierarchyNode;
struct DsmccNodeIndex;

typedef struct QZDSMCCManager {
    char baseDirectory[MAX_FILE_NAME_COUNT];
    char channelBaseDirectory[MAX_FILE_NAME_COUNT];
    char aitBaseDirectory[MAX_FILE_NAME_COUNT];
    char diiMessageVersionBaseDirectory[MAX_FILE_NAME_COUNT];
    char infoFilePath[MAX_FILE_NAME_COUNT];
    char oldDirectories[MAX_FILE_NAME_COUNT][MAX_FILE_NAME_COUNT];
    uint32_t baseDirectoryLength;
    uint32_t channelBaseDirectoryLength;
    uint32_t aitBaseDirectoryLength;
    uint32_t diiMessageVersionBaseDirectoryLength;
    uint32_t oldDirectoryWillBeRemovedCount;
    struct HierarchyNode* hierarchyHead;
    char initialObjectName[MAX_FILE_NAME_COUNT];
    DdmBufferingEntry ddmBuffering[MAX_THE_NUMBER_OF_MULTI_MOUDLES];
    uint32_t initialObjectNameLength;
    uint16_t DSMCCPid;        // component tag 0x80: the carousel
    uint16_t DSMCCPid8B;      // component tag 0x8B: the second carousel
    uint16_t DSMCCPid89;      // component tag 0x89: first event-message stream
    uint16_t DSMCCPid8A;      // component tag 0x8A: second event-message stream
    uint16_t diiVersion80;    // 0xFFFF when none
    uint16_t diiVersion8B;    // 0xFFFF when none
    uint8_t carouselFilterActive;
    uint16_t aitPid;
    uint8_t aitVersion;       // 0xFF when none
    uint8_t serviceGatewayProcessed;
    uint8_t allComplete;
    uint8_t carouselInitialised;
    uint32_t pendingObjectKeys[MAX_FILE_NAME_COUNT];
    ModuleEntry moduleTable80[MAX_THE_NUMBER_OF_MODULE_IDS];
    ModuleEntry moduleTable8B[MAX_THE_NUMBER_OF_MODULE_IDS];
    uint32_t moduleCount80;   // 0xFFFFFFFF: no DII taken yet (Japan)
    uint32_t moduleCount8B;
    char tempFolder[MAX_FILE_NAME_COUNT];
    uint32_t tempFolderLength;
    uint8_t tempFolderCreated;
    void* datFileHandle;
    uint8_t progressValue;
    uint16_t pmtFilterKey;
    uint16_t pmtPid;          // written by the service manager
    uint16_t lastAuxiliaryEventMessageId;  // 0xFFFF when none
    uint32_t blockSize80;
    uint32_t blockSize8B;
    uint8_t newAitVersion;
    uint8_t aitVersionAlreadyComplete;
    uint8_t carouselFilterAdded;
    uint32_t currentDiiVersion;    // 0xFFFFFFFF when none
    uint32_t completedDiiVersion;
    uint32_t totalModuleSize;
    uint32_t receivedByteCount;
    struct DsmccNodeIndex* nodeIndex;  // the node list by object key (Brazil); null when none
} QZDSMCCManager;

int DSMCC_StartVersionCheck(QZDSMCCManager* manager, const char* baseDirectory, uint32_t length);
int DSMCC_StopVersionCheck(QZDSMCCManager* manager);
int DSMCC_PmtCallback(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                      uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);

// Output below the base directory: path (which starts with it) is reached without following any
// link planted below it, through the OS table's confined calls; null or -1 for a path elsewhere.
void* DSMCC_OpenBelow(QZDSMCCManager* manager, const char* path, int mode);
int DSMCC_PathBelow(QZDSMCCManager* manager, int op, const char* path, const char* path2);

// Opens a section filter of the manager on pid (user word: the manager); the filter's key.
uint16_t DSMCC_AddSectionFilter(QZDSMCCManager* manager, uint16_t pid, Mpeg2DataCallback callback);
void DSMCC_RemoveFilter(uint16_t key);

// Brazilian carousel entry points the manager calls.
int DSMCC_AitCB_BrzilVersionCheck(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                                  uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int DSMCC_Teminate_Brazil(QZDSMCCManager* manager, uint32_t mode);
