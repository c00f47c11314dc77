#pragma once
// ARIB caption PES of the playing service: checked (length, CRC-16, header bytes), parsed into a
// data group with its management or statement data, data units and 1-byte DRCS patterns, and
// each statement body handed with the PES's patterns to the caption-frame slot. Engine thread.
// Every length read from the stream is held to its enclosing buffer; a fault drops the PES.
#include <stdint.h>

#include "caption/CaptionPatternData.h"

#define CAPTION_PES_MIN_LENGTH 7
#define CAPTION_PES_MAX_LENGTH 4096

typedef struct CaptionManager {
    uint16_t PID;
    // Of the first caption language, taken from the first management data while still 0.
    uint8_t ISO_639_language_code[3];
    uint8_t captionStatus;     // 1 while captions are wanted
    uint8_t isRegistered;      // 1 while the PID is registered with the demultiplexer
    uint8_t selectedLanguage;  // 0 first language, 1 second
} CaptionManager;

typedef struct CaptionLanguage {
    struct CaptionLanguage* next;
    uint8_t ISO_639_language_code[3];
    uint8_t language_tag;
    uint8_t DMF;
    uint8_t DC;  // when DMF is 12, 13 or 14
    uint8_t Format;
    uint8_t TCS;
    uint8_t rollup_mode;
} CaptionLanguage;

typedef struct DrcsFont {
    struct DrcsFont* next;
    uint8_t fontId;
    uint8_t mode;
    uint8_t depth;
    uint8_t width;
    uint8_t height;
    uint16_t patternLength;
    uint8_t* patternData;
} DrcsFont;

typedef struct DrcsCode {
    struct DrcsCode* next;
    DrcsFont* fontList;
    uint16_t CharacterCode;
    uint8_t NumberOfFont;
} DrcsCode;

typedef struct DrcsPatternData {
    DrcsCode* codeList;
    uint8_t NumberOfCode;
} DrcsPatternData;

typedef struct CaptionDataUnit {
    struct CaptionDataUnit* next;
    uint8_t data_unit_parameter;
    DrcsPatternData* drcsPatternData;  // data_unit_parameter 0x30
    uint8_t* data_unit_data_byte;      // data_unit_parameter 0x20, the statement body
    uint32_t data_unit_size;
} CaptionDataUnit;

typedef struct CaptionManagementData {
    CaptionLanguage* languageList;
    CaptionDataUnit* dataUnitList;
    uint32_t data_unit_loop_length;
    uint8_t OTM_hours;  // BCD, when TMD is 2
    uint8_t OTM_minutes;
    uint8_t OTM_seconds;
    uint8_t TMD;
    uint8_t num_languages;
} CaptionManagementData;

typedef struct CaptionStatementData {
    CaptionDataUnit* dataUnitList;
    uint8_t STM_hours;  // BCD, when TMD is 1 or 2
    uint8_t STM_minutes;
    uint8_t STM_seconds;
    uint32_t data_unit_loop_length;
    uint8_t TMD;
} CaptionStatementData;

// At most one of the two is set; neither for a statement of the language not selected.
typedef struct CaptionDataGroup {
    CaptionManagementData* managementData;
    CaptionStatementData* statementData;
} CaptionDataGroup;

int CaptionManager_Initialize(CaptionManager* captionManager, uint16_t pid);
int CaptionManager_Teminate(CaptionManager* captionManager);
void CaptionManager_SetCaptionStatus(CaptionManager* captionManager, uint8_t status);
uint8_t CaptionManager_GetCaptionStatus(CaptionManager* captionManager);

// The demultiplexer's PES callback; user is the CaptionManager. Always 0.
int Caption_DataReceivedCallback(uint16_t pid, uint8_t* payload, uint32_t length, void* info, void* user,
                                 uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);

// groupLength bounds the group: data_group_size must fit in it.
CaptionDataGroup* Caption_ParseDataGroup(const uint8_t* groupBytes, uint32_t groupLength, uint8_t selectedLanguage);
CaptionManagementData* Caption_ParseManagermentGroupA(const uint8_t* bytes, uint32_t size);
CaptionStatementData* Caption_ParseStatementGroupA(const uint8_t* bytes, uint32_t size);
// The caller holds loopLength to its buffer. Null for an empty loop or any fault.
CaptionDataUnit* Caption_ParseDataUnit(const uint8_t* bytes, uint32_t loopLength);
DrcsPatternData* Caption_ParseDrcsPatternData_ForOneByte(const uint8_t* bytes, uint32_t size);

int Caption_ClearDataGroup(CaptionDataGroup* group);
int Caption_ClearDrcsPatternData_ForOneByte(DrcsPatternData* patternData);
void Caption_ClearDataUnitList(CaptionDataUnit* list);

// Bytes of one DRCS pattern: width x height pixels of as many bits as depth + 2 levels need.
uint32_t Caption_DrcsPatternLength(uint8_t depth, uint8_t width, uint8_t height);
