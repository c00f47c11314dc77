#pragma once
// What the Brazilian AIT side and the object carousel share: the information file, the output
// directories and the confined, all-or-nothing file writes below the base directory.
#include <stdint.h>

#include "dsmcc/DSMCCManager.h"
#include "dsmcc/DSMCCSection.h"

// Closes datFileHandle and opens the information file again ("r+b"); false when it does not open.
bool DSMCC_InfoOpen(QZDSMCCManager* m);
// The whole file from position 0 into records (room for DSMCC_INFO_MAX_RECORDS); whole records only.
uint32_t DSMCC_InfoRead(QZDSMCCManager* m, uint8_t* records);
int DSMCC_InfoFind(const uint8_t* records, uint32_t count, uint8_t channel);
void DSMCC_InfoNewRecord(uint8_t* record, uint8_t channel, uint8_t aitVersion);
// Replaces the file by count records through a temporary sibling; datFileHandle reopened.
bool DSMCC_InfoWrite(QZDSMCCManager* m, const uint8_t* records, uint32_t count);

// Directory path (a trailing '/' ignored) made below the base directory without following links.
bool DSMCC_MakeDirectory(QZDSMCCManager* m, const char* path);
bool DSMCC_RemoveDirectory(QZDSMCCManager* m, const char* path);
// The whole content under path, or nothing: a temporary sibling renamed into place.
bool DSMCC_WriteFileAtomic(QZDSMCCManager* m, const char* path, const uint8_t* data, uint32_t length);

// diiMessageVersionBaseDirectory = aitBaseDirectory + v + "/".
void DSMCC_SetDownloadDirectory(QZDSMCCManager* m, uint32_t v);
// What each caller traces when the information file or the channel's record is missing, or the
// download directory cannot be made.
typedef struct DsmccRecordTexts {
    const char* noFile;
    const char* noRecord;
    const char* makeDir;
} DsmccRecordTexts;
extern const DsmccRecordTexts kDsmccVersionCheckTexts;
extern const DsmccRecordTexts kDsmccDownloadTexts;

// The directory set and made, the channel's record marked under way with v.
void DSMCC_StartDownloadDirectory(QZDSMCCManager* m, uint32_t v, const DsmccRecordTexts& texts);
// Progress 100 and the initial object's full path through slots 8 and 6.
void DSMCC_ReportCompleted(QZDSMCCManager* m);

// The DII a decoded 0x3B section carries, or null (a DSI shares the table id).
const UserNetworkMessage* DSMCC_AsDii(const DSMCCSection* s);
