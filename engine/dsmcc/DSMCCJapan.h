#pragma once
// ARIB data carousel of a one-seg service: DII version watch, module download into files under
// the channel directory, event messages and the BIT's affiliation ids, reported through the
// interactive interface.
#include <stdint.h>

#include "dsmcc/DSMCCManager.h"

// Files-info record of interactive slot 2.
typedef struct DsmccFilesInfo {
    uint16_t componentTag;  // 0x80 or 0x8B
    uint16_t moduleCount;
    uint16_t moduleId[MAX_THE_NUMBER_OF_MODULE_IDS];
} DsmccFilesInfo;

// A "DPA-EMSUBI" event message (interactive slot 0).
typedef struct DsmccAuxiliaryInfo {
    uint32_t command;  // 1 mark, 3 clear
    uint8_t markNumber;
    uint32_t textFlag;  // 2 when a text is present
    uint8_t textNumber;
    uint8_t text[60];  // Shift-JIS as broadcast, not terminated
    uint8_t textLength;
    uint32_t location1;  // 1 top, 2 bottom
    uint32_t location2;  // 3 left, 4 right
} DsmccAuxiliaryInfo;

int DSMCC_SectionCB_JapanVersionCheck(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                                      uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int DSMCC_SectionCB_Japan(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                          uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
// mode 0: the 0x80 carousel, 1: the 0x8B carousel, 2: both.
int DSMCC_Initialize_Japan(QZDSMCCManager* manager, uint32_t mode);
int DSMCC_Teminate_Japan(QZDSMCCManager* manager, uint32_t mode);
int DSMCC_StartBit(QZDSMCCManager* manager);
int DSMCC_StopBit(void);
int DSMCC_BitDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* ignored, void* manager,
                          uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);

// The original size a 0x09 or 0xC2 module descriptor announces; 0 when none.
uint32_t DSMCC_ModuleOriginalSize(const struct DiiModule* mod);
// Inflates a zlib module into a buffer sized from originalSize, else grown from 260,224 bytes up to
// the module cap. Null on failure (traced under who).
uint8_t* DSMCC_InflateModule(const char* who, const uint8_t* data, uint32_t length, uint32_t originalSize,
                             uint32_t* outLength);
