/*
 * Downloads the data carousels of the current channel into files, then watches them for a new
 * version. DSMCC_Initialize_Japan prepares the output folder and puts DSMCC_SectionCB_Japan on the
 * PIDs; there a DII fills a module table, delivered modules are written against that table, and
 * stream-descriptor sections go to the InteractiveInterface slots. Once the listed modules are
 * done, the same PIDs get DSMCC_SectionCB_JapanVersionCheck, which waits for a DII of another
 * version and initialises again. Both callbacks share the PIDs, versions, tables and counts kept
 * in QZDSMCCManager. A BIT filter is started and stopped along with them and reports affiliation
 * ids.
 */
#include "dsmcc/DSMCCJapan.h"

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "dsmcc/DSMCCSection.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "si/PsiSi.h"

#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// The fixed PID of the BIT sections. DSMCC_StartBit and DSMCC_StopBit use it for the filter, and
// DSMCC_BitDataCallback refuses sections of another PID.
const uint16_t kBitPid = 0x0024;
const int kFileWrite = 2;  // "wb"

InteractiveInterface* Slots()
{
    return TansyBase_GetInteractiveInterface();
}

// A PID of 0 stands for a stream the service does not have, so there is no filter to take away.
void RemoveIf(uint16_t pid)
{
    if (pid != 0) {
        DSMCC_RemoveFilter(pid);
    }
}

// The two callbacks trace the same texts under their own names.
struct CallbackTexts {
    // The two tables below fill these fields by position, so the order here must match theirs.
    // shortLength, checksum, location1, location2, exceed and eventMsgId are passed as the format
    // itself with one argument, so each needs exactly one integer conversion; the others are
    // printed through "%s" or take no argument.
    const char* bufNull;
    const char* over4096;
    const char* shortLength;
    const char* checksum;
    const char* crc;
    const char* nullManager;
    const char* separator;
    const char* firstCommand;
    const char* number;
    const char* location1;
    const char* location2;
    const char* exceed;
    const char* eventMsgId;
};

const CallbackTexts kDownloadTexts = {
    "DSMCC SectionCB Japan / _buf is NULL / Error\n\r",
    "DSMCC SectionCB Japan / _length over 4096 Error\n",
    "DSMCC SectionCB Japan / _length(%d) below 12 Error\n",
    "DSMCC SectionCB Japan / Oops~ checksum / PID(0x%x)\n\r",
    "DSMCC SectionCB Japan / CRC Error\n\r",
    "DSMCC SectionCB Japan / _callbackParam(QZDSMCCManager*) is NULL Error",
    "DSMCC SectionCB Japan / seperator Error !!!!!\n\r",
    "DSMCC SectionCB Japan / First Command Error !!!!!\n\r",
    "DSMCC SectionCB Japan / number Error !!!!!\n\r",
    "DSMCC SectionCB Japan / location1( 0x%x ) Error !!!!!\n\r",
    "DSMCC SectionCB Japan / location2( 0x%x ) Error !!!!!\n\r",
    "DSMCC SectionCB Japan / Exceed private_data_byte_length( %d ) Error !!!!!\n\r",
    "DSMCC SectionCB Japan / event_msg_id 0x%x\n\r",
};

const CallbackTexts kVersionCheckTexts = {
    "DSMCC SectionCB JapanVersionCheck / _buf is NULL / Error\n\r",
    "DSMCC SectionCB JapanVersionCheck / _length over 4096 Error\n",
    "DSMCC SectionCB JapanVersionCheck / _length(%d) below 12 Error\n",
    "DSMCC SectionCB JapanVersionCheck / Oops~ checksum / PID(0x%x)\n\r",
    "DSMCC SectionCB JapanVersionCheck / CRC Error\n\r",
    "DSMCC SectionCB JapanVersionCheck / _callbackParam(QZDSMCCManager*) is NULL Error",
    "DSMCC SectionCB JapanVersionCheck / seperator Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / First Command Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / number Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / location1( 0x%x ) Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / location2( 0x%x ) Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / Exceed private_data_byte_length( %d ) Error !!!!!\n\r",
    "DSMCC SectionCB JapanVersionCheck / event_msg_id 0x%x\n\r",
};

// The common checks of both callbacks; the decoded section or null.
DSMCCSection* CheckAndDecode(const CallbackTexts& t, uint16_t pid, const uint8_t* section, uint32_t length,
                             QZDSMCCManager* m, uint8_t acceptDDB)
{
    // The order of the checks matters: the length must be known to be at least 12 before length -
    // 4 is used as an index, because the subtraction is unsigned and would wrap for a shorter
    // section.
    if (section == nullptr) {
        DSMCC_TRACE("%s", t.bufNull);
        return nullptr;
    }
    if (length > 4096) {
        DSMCC_TRACE("%s", t.over4096);
        return nullptr;
    }
    // Shorter than a section header with its CRC: nothing to check.
    if (length < 12) {
        DSMCC_TRACE(t.shortLength, length);
        return nullptr;
    }
    // The top bit of byte 1 is the section_syntax_indicator. In a DSM-CC section 0 means that the
    // last four bytes hold a checksum in place of a CRC, and such sections are dropped here.
    if ((section[1] & 0x80) == 0) {
        DSMCC_TRACE(t.checksum, pid);
        return nullptr;
    }
    // The CRC is stored big-endian in the last four bytes and covers everything before them. Last
    // bytes 12 34 56 78 give 0x12345678.
    uint32_t crc = (uint32_t)section[length - 4] << 24 | (uint32_t)section[length - 3] << 16 |
                   (uint32_t)section[length - 2] << 8 | section[length - 1];
    if (crc32_chcek(section, length - 4) != crc) {
        DSMCC_TRACE("%s", t.crc);
        return nullptr;
    }
    if (m == nullptr) {
        DSMCC_TRACE("%s", t.nullManager);
        return nullptr;
    }
    // The decoder gets the length without the CRC. A section returned from here belongs to the
    // caller, which must give it back through ReleaseWith.
    return DecodeDSMCCSection(section, length - 4, m, pid, 1, acceptDDB, 1);
}

// A 0x3B section that decoded as a DII (the DSI shares the table id but is no DII).
UserNetworkMessage* AsDii(DSMCCSection* s)
{
    return s->table_id == 0x3B ? static_cast<UserNetworkMessage*>(s->message) : nullptr;
}

// Tells the host which carousel a DII belongs to and whether it is empty. The first argument is
// the top four bits of downloadId, so 0x30000001 gives 3; the last is true for a DII without
// modules. The tests for a non-zero pid keep PID 0 from matching a stream that is not set.
void ReportDataEvent(QZDSMCCManager* m, uint16_t pid, const UserNetworkMessage* dii)
{
    InteractiveInterface* ii = Slots();
    if (ii == nullptr || ii->DataEventChanged == nullptr) {
        return;
    }
    if (pid == m->DSMCCPid && pid != 0) {
        ii->DataEventChanged((uint8_t)(dii->downloadId >> 28), 0x80, dii->numberOfModules == 0);
    } else if (pid == m->DSMCCPid8B && pid != 0) {
        ii->DataEventChanged((uint8_t)(dii->downloadId >> 28), 0x8B, dii->numberOfModules == 0);
    }
}

// Reads two ASCII digits, "07" giving 7. ok is only ever cleared here, so a caller can set it
// once, read several numbers and test it at the end.
uint32_t TwoDigits(const uint8_t* p, bool* ok)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
        *ok = false;
        return 0;
    }
    return (uint32_t)(p[0] - '0') * 10 + (p[1] - '0');
}

// A "DPA-EMSUBI" message into info. 1 taken, 0 not such a message (skip it), -1 an error.
int ParseAuxiliary(const CallbackTexts& t, const GeneralEventDescriptor* g, DsmccAuxiliaryInfo* info)
{
    // The layout is fixed up to offset 42: the name at 0, the command at 11, the mark number at
    // 17, STEXT at 20, the text number at 26, T or B at 38, L or R at 40 and the text from 42.
    // HandleEvents calls this only with more than 43 bytes, which is what makes the fixed offsets
    // readable without further checks.
    const uint8_t* d = g->private_data_byte;
    const uint32_t n = g->private_data_length;
    if (Os()->Memcmp(d, "DPA-EMSUBI", 10) != 0) {
        return 0;
    }
    if (d[10] != '|' || d[16] != '|') {
        DSMCC_TRACE("%s", t.separator);
        return -1;
    }
    // CLEAR carries nothing else that is used, so it returns before the separators and fields of
    // DMARK are looked at. The rest of info stays zero.
    if (Os()->Memcmp(d + 11, "CLEAR", 5) == 0) {
        info->command = 3;
        return 1;
    }
    if (Os()->Memcmp(d + 11, "DMARK", 5) != 0) {
        DSMCC_TRACE("%s", t.firstCommand);
        return -1;
    }
    info->command = 1;
    static const uint32_t kSeparators[] = {19, 25, 28, 34, 37, 39};
    for (uint32_t at : kSeparators) {
        if (d[at] != '|') {
            DSMCC_TRACE("%s", t.separator);
            return -1;
        }
    }
    bool ok = true;
    info->markNumber = (uint8_t)TwoDigits(d + 17, &ok);
    // The text is optional. Without STEXT at offset 20 the text fields stay zero, but the
    // separators after it and both location letters are still required.
    const bool text = Os()->Memcmp(d + 20, "STEXT", 5) == 0;
    if (text) {
        info->textFlag = 2;
        info->textNumber = (uint8_t)TwoDigits(d + 26, &ok);
    }
    if (!ok) {
        DSMCC_TRACE("%s", t.number);
        return -1;
    }
    if (d[38] == 'T') {
        info->location1 = 1;
    } else if (d[38] == 'B') {
        info->location1 = 2;
    } else {
        DSMCC_TRACE(t.location1, d[38]);
        return -1;
    }
    if (d[40] == 'L') {
        info->location2 = 3;
    } else if (d[40] == 'R') {
        info->location2 = 4;
    } else {
        DSMCC_TRACE(t.location2, d[40]);
        return -1;
    }
    if (text) {
        uint32_t pos = 42;
        // The text ends at the next '|' or when info->text is full, whichever comes first. Running
        // out of private data before either is an error. A text that fills the buffer has no
        // terminator, so textLength is what tells its end.
        while (info->textLength < sizeof(info->text)) {
            if (pos >= n) {
                DSMCC_TRACE(t.exceed, pos);
                return -1;
            }
            if (d[pos] == '|') {
                break;
            }
            info->text[info->textLength++] = d[pos++];
        }
    }
    return 1;
}

// 1 when every descriptor was handled, 0 after an auxiliary-message error.
int HandleEvents(const CallbackTexts& t, QZDSMCCManager* m, uint16_t pid, DSMCCSection* s)
{
    InteractiveInterface* ii = Slots();
    // For table id 0x3D the message is a chain of descriptors, not a UserNetworkMessage; both
    // callbacks call this only after checking the table id.
    for (DescriptorHead* d = static_cast<DescriptorHead*>(s->message); d != nullptr; d = d->next) {
        if (d->descriptor_tag != 0x40) {
            continue;
        }
        const GeneralEventDescriptor* g = reinterpret_cast<GeneralEventDescriptor*>(d);
        DSMCC_TRACE(t.eventMsgId, g->event_msg_id);
        // An auxiliary message has 0xC8 in the high byte of its id and a running number in the low
        // byte, so 0xC805 is number 5. It must also be in group 1, differ from the number handled
        // last and be long enough for ParseAuxiliary. Whatever misses one of these tests goes on
        // to EventMessage.
        if ((g->event_msg_id >> 8) == 0xC8 && (g->event_msg_id & 0xFF) != m->lastAuxiliaryEventMessageId &&
            g->event_msg_group_id == 1 && g->private_data_length > 43) {
            DsmccAuxiliaryInfo info = {};
            int r = ParseAuxiliary(t, g, &info);
            if (r < 0) {
                return 0;
            }
            if (r == 0) {
                continue;
            }
            // The number is remembered only after the message has parsed, so a damaged one does
            // not block a later good copy with the same number.
            m->lastAuxiliaryEventMessageId = g->event_msg_id & 0xFF;
            if (ii != nullptr && ii->AuxiliaryInfo != nullptr) {
                ii->AuxiliaryInfo(&info);
            }
            continue;
        }
        const char* tag = pid == m->DSMCCPid ? "80" : pid == m->DSMCCPid8B ? "8B" : pid == m->DSMCCPid89 ? "89" : "8A";
        if (ii != nullptr && ii->EventMessage != nullptr) {
            // The private data still belongs to the section, which the callback clears as soon as
            // HandleEvents is back.
            ii->EventMessage(g->event_msg_group_id, (uint8_t)(g->event_msg_id >> 8), (uint8_t)(g->event_msg_id & 0xFF),
                             s->data_event_id, g->private_data_byte, g->private_data_length, tag, 2);
        }
    }
    return 1;
}

// Mode 0 clears the 0x80 carousel, mode 1 the 0x8B carousel and mode 2 both. The cleared state has
// a meaning elsewhere: a moduleSize of 0 in the first entry lets TakeModuleTable fill the table,
// and a count of 0xFFFFFFFF tells CarouselComplete that no DII has been taken, which is not the
// same as a DII with 0 modules.
void ResetModules(QZDSMCCManager* m, uint32_t mode)
{
    if (mode == 0 || mode == 2) {
        Os()->Memset(m->moduleTable80, 0, sizeof(m->moduleTable80));
        for (ModuleEntry& e : m->moduleTable80) e.moduleId = 0xFFFF;
        m->moduleCount80 = 0xFFFFFFFF;
    }
    if (mode == 1 || mode == 2) {
        Os()->Memset(m->moduleTable8B, 0, sizeof(m->moduleTable8B));
        for (ModuleEntry& e : m->moduleTable8B) e.moduleId = 0xFFFF;
        m->moduleCount8B = 0xFFFFFFFF;
    }
}

// Uses the same modes as ResetModules: 0 and 1 name one carousel by its PID, while 2 covers both
// and so passes no PID.
void ResetBuffering(QZDSMCCManager* m, uint32_t mode)
{
    if (mode == 2) {
        DSMCC_ResetDdmBuffering(m, 0, 1);
    } else {
        DSMCC_ResetDdmBuffering(m, mode == 0 ? m->DSMCCPid : m->DSMCCPid8B, 0);
    }
}

void TakeModuleTable(QZDSMCCManager* m, const UserNetworkMessage* dii, bool on80)
{
    ModuleEntry* table = on80 ? m->moduleTable80 : m->moduleTable8B;
    // DIIs are repeated in the stream. Once the first entry has a size the table is in use, and
    // filling it again would wipe the done marks of modules already written. Only ResetModules
    // opens it for the next DII.
    if (table[0].moduleSize != 0) {
        return;
    }
    DsmccFilesInfo files = {};
    files.componentTag = on80 ? 0x80 : 0x8B;
    uint32_t i = 0;
    for (const DiiModule* mod = dii->firstModule; mod != nullptr && i < MAX_THE_NUMBER_OF_MODULE_IDS;
         mod = mod->next, ++i) {
        table[i].moduleId = mod->moduleId;
        table[i].moduleSize = mod->moduleSize;
        table[i].moduleVersion = mod->moduleVersion;
        table[i].originalSize = DSMCC_ModuleOriginalSize(mod);
        table[i].done = 0;
        files.moduleId[i] = mod->moduleId;
    }
    // i, not numberOfModules, is the count that is kept, so it matches the entries really filled
    // even if the chain is shorter than announced.
    files.moduleCount = (uint16_t)i;
    if (on80) {
        m->moduleCount80 = i;
        m->blockSize80 = dii->blockSize;
    } else {
        m->moduleCount8B = i;
        m->blockSize8B = dii->blockSize;
    }
    InteractiveInterface* ii = Slots();
    if (ii != nullptr && ii->FilesInfo != nullptr) {
        ii->FilesInfo(&files);
    }
}

bool CarouselComplete(const ModuleEntry* table, uint32_t count)
{
    // Without this test the loop below would run over a table that no DII has filled. A count of 0
    // passes and counts as complete, since there is nothing to wait for.
    if (count == 0xFFFFFFFF) {
        return false;
    }
    for (uint32_t i = 0; i < count && i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
        if (table[i].done == 0) return false;
    }
    return true;
}

// Writes a temporary sibling and renames it into place, so a file of the final name is always
// whole. Both are reached below the base directory without following links: a link planted in
// the output folder (for the channel or either name) is refused, never written through.
bool WriteModuleFile(QZDSMCCManager* m, const char* path, const uint8_t* data, uint32_t length)
{
    // The path has at most MAX_FILE_NAME_COUNT - 1 characters; ".part" adds five and the
    // terminator one, so eight extra bytes are enough for any path that WriteModule accepts.
    char temporary[MAX_FILE_NAME_COUNT + 8];
    int n = Os()->SnPrintf(temporary, sizeof(temporary), "%s.part", path);
    if (n < 0 || (uint32_t)n >= sizeof(temporary)) {
        return false;
    }
    void* f = DSMCC_OpenBelow(m, temporary, kFileWrite);
    if (f == nullptr) {
        DSMCC_TRACE("DSMCC SectionCB Japan / File(%s) Open Fail, Error !!!!!\n", path);
        return false;
    }
    uint32_t written = length == 0 ? 0 : Os()->FileWrite(f, data, length);
    // The close is not reported through the table: the size taken before it (which flushes the
    // buffer to the file) tells whether everything reached the file.
    uint32_t size = written == length ? Os()->FileSize(f) : 0xFFFFFFFF;
    Os()->FileClose(f);
    // The rename is tried only after the close and only if both sizes agree, because || stops at
    // the first failure. On any failure the temporary file is removed, and a file already under
    // the final name is left as it was.
    if (written != length || size != length || DSMCC_PathBelow(m, OSDRIVER_BELOW_RENAME, temporary, path) != 0) {
        DSMCC_TRACE("DSMCC SectionCB Japan / File(%s) Write Fail(%u of %u), Error !!!!!\n", path, written, length);
        DSMCC_PathBelow(m, OSDRIVER_BELOW_REMOVE_FILE, temporary, nullptr);
        return false;
    }
    return true;
}

// Writes one delivered module; 1 written, 0 not.
int WriteModule(QZDSMCCManager* m, ModuleEntry* entry, uint16_t tag, uint16_t version, const DownloadDataBlock* b)
{
    char path[MAX_FILE_NAME_COUNT];
    // The name is made of decimal numbers: tag 0x80, module 3 and DII version 5 give "128_3_5"
    // below the channel folder. The version is that of the DII, not the module's own, so files of
    // different carousel versions get different names.
    int n = Os()->SnPrintf(path, sizeof(path), "%s%d_%d_%d", m->channelBaseDirectory, tag, b->moduleId, version);
    // DSMCC_Initialize_Japan leaves this empty when it could not form a channel folder, and that
    // turns off all writing.
    if (m->channelBaseDirectory[0] == '\0') {
        DSMCC_TRACE("DSMCC SectionCB Japan / no channelBaseDirectory for module 0x%x Error !!!!!\n", b->moduleId);
        return 0;
    }
    if (n < 0 || (uint32_t)n >= sizeof(path)) {
        DSMCC_TRACE("DSMCC SectionCB Japan / path of module 0x%x longer than %d Error !!!!!\n", b->moduleId,
                    MAX_FILE_NAME_COUNT - 1);
        return 0;
    }
    const uint8_t* data = b->blockDataByte;
    uint32_t length = b->dataLength;
    uint8_t* inflated = nullptr;
    // Whether to inflate is decided by the two bytes of a zlib header, not by the descriptors;
    // these only supply the expected size. Anything else is written as delivered. Where inflating
    // fails, done stays 0 and a later delivery of the module is tried again.
    if (length >= 2 && data[0] == 0x78 && data[1] == 0x9C) {
        inflated = DSMCC_InflateModule("DSMCC SectionCB Japan", data, length, entry->originalSize, &length);
        if (inflated == nullptr) {
            return 0;
        }
        data = inflated;
    }
    bool ok = WriteModuleFile(m, path, data, length);
    // data may point into inflated, so the buffer can be freed only after the file has been
    // written.
    Os()->Free(inflated);
    if (!ok) {
        return 0;
    }
    // done is non-zero for an empty module too.
    entry->done = length != 0 ? length : 1;
    InteractiveInterface* ii = Slots();
    if (ii != nullptr && ii->FileComplete != nullptr) {
        ii->FileComplete(path, (uint32_t)n);
    }
    return 1;
}

// Ends every path of the two section callbacks once a section has been decoded. The section and
// its message must not be used after this.
int ReleaseWith(DSMCCSection* s, int result)
{
    ClearDSMCCSection(s);
    return result;
}

}  // namespace

// Returns the size from the first of the two compression descriptors in chain order, or 0 when
// there is neither, which makes DSMCC_InflateModule begin with its own start size.
uint32_t DSMCC_ModuleOriginalSize(const DiiModule* mod)
{
    for (DescriptorHead* d = mod->moduleDescriptors; d != nullptr; d = d->next) {
        if (d->descriptor_tag == 0x09) return reinterpret_cast<CompressedModuleDescriptor*>(d)->original_size;
        if (d->descriptor_tag == 0xC2) return reinterpret_cast<CompressionTypeDescriptor*>(d)->original_size;
    }
    return 0;
}

// Inflates a zlib module into a buffer sized from the announced original size, else grown up to
// the cap. Null on failure (traced).
uint8_t* DSMCC_InflateModule(const char* who, const uint8_t* data, uint32_t length, uint32_t originalSize,
                             uint32_t* outLength)
{
    const uint32_t kInflateStart = 260224;
    const uint32_t cap = DSMCC_GetModuleCap();
    // An announced size above the cap is ignored rather than cut down, so the attempt then begins
    // at the start size. An announced size that proves too small is grown like any other.
    uint32_t size = (originalSize != 0 && originalSize <= cap) ? originalSize : kInflateStart;
    if (size > cap) size = cap;
    for (;;) {
        uint8_t* out = static_cast<uint8_t*>(OsDriver_AllocZero(size));
        if (out == nullptr) {
            DSMCC_TRACE("%s / decompressedBuffer Memory Alloc FATAL Error !!!!!\n", who);
            return nullptr;
        }
        // uncompress reads the capacity from destLength and replaces it with the real size, so it
        // is set anew for each attempt. On success the caller owns the buffer and frees it with
        // the OS driver's Free.
        uLongf destLength = size;
        int z = uncompress(out, &destLength, data, length);
        if (z == Z_OK) {
            DSMCC_TRACE("%s / KIV_uncompress return Z_OK, compressed length %d\n", who, length);
            *outLength = (uint32_t)destLength;
            return out;
        }
        Os()->Free(out);
        if (z == Z_BUF_ERROR && size < cap) {
            // Each attempt starts over with a buffer twice as large. With a cap of 1000000 the
            // sizes are 260224, 520448 and 1000000, after which it gives up. Comparing with half
            // the cap keeps the doubling from passing the cap or overflowing.
            size = size > cap / 2 ? cap : size * 2;
            continue;
        }
        DSMCC_TRACE("%s / KIV_uncompress return %d Error, compressed length %d\n", who, z, length);
        return nullptr;
    }
}



// Runs on the PIDs after the download is complete. It decodes with acceptDDB 0, writes no files
// and passes events on as before. It returns 1 only after it has restarted the download.
int DSMCC_SectionCB_JapanVersionCheck(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t,
                                      uint32_t, uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    DSMCCSection* s = CheckAndDecode(kVersionCheckTexts, pid, section, length, m, 0);
    if (s == nullptr) {
        return 0;
    }
    if (s->table_id == 0x3B) {
        UserNetworkMessage* dii = AsDii(s);
        if (dii == nullptr) {
            return ReleaseWith(s, 0);
        }
        ReportDataEvent(m, pid, dii);
        // stored stays null for a DII on another PID than the two carousels, and such a DII never
        // causes a restart.
        uint16_t* stored = nullptr;
        if (pid == m->DSMCCPid && pid != 0) {
            stored = &m->diiVersion80;
        } else if (pid == m->DSMCCPid8B && pid != 0) {
            stored = &m->diiVersion8B;
        }
        if (stored != nullptr && *stored != s->table_id_extension) {
            DSMCC_TRACE("DSMCC SectionCB JapanVersionCheck / DII Version Change %d to %d\n", *stored,
                        s->table_id_extension);
            *stored = s->table_id_extension;
            // The new version is stored before the restart, so DSMCC_SectionCB_Japan does not take
            // the same DII for one more change. The filters must go before DSMCC_Initialize_Japan,
            // which puts the download callback on these same PIDs and starts the BIT filter again.
            // Mode 2 drops both tables, even if only one carousel changed.
            m->carouselFilterActive = 0;
            RemoveIf(m->DSMCCPid);
            RemoveIf(m->DSMCCPid8B);
            RemoveIf(m->DSMCCPid89);
            RemoveIf(m->DSMCCPid8A);
            DSMCC_StopBit();
            DSMCC_Initialize_Japan(m, 2);
            return ReleaseWith(s, 1);
        }
        return ReleaseWith(s, 0);
    }
    if (s->table_id == 0x3D) {
        HandleEvents(kVersionCheckTexts, m, pid, s);
    }
    return ReleaseWith(s, 0);
}

// mode chooses which carousel's buffers and table are reset, as in ResetModules; the filters are
// added for each PID that is set, whatever the mode. It returns 0 only for a null manager or a
// DSMCCPid of 0. Trouble with the folder is traced and does not stop the start, so events are
// still received.
int DSMCC_Initialize_Japan(QZDSMCCManager* manager, uint32_t mode)
{
    if (manager == nullptr) {
        DSMCC_TRACE("DSMCC Initialize Japan / parameter _dsmccManager is NULL Error !!!!!\n");
        return 0;
    }
    if (manager->DSMCCPid == 0) {
        DSMCC_TRACE("DSMCC Initialize Japan / _dsmccManager->DSMCCPid is 0 Error\n");
        return 0;
    }
    char channel[MAX_FILE_NAME_COUNT];
    uint32_t baseLength = Os()->StrLen(manager->baseDirectory);
    const char* separator =
        (baseLength > 0 && (manager->baseDirectory[baseLength - 1] == '/' || manager->baseDirectory[baseLength - 1] == '\\'))
            ? ""
            : "/";
    char digits[16];
    // The folder name has two digits, channel 7 giving "07".
    Os()->SnPrintf(digits, sizeof(digits), "%02u", TansyBase_GetCurrentChannel());
    digits[2] = '\0';
    int n = Os()->SnPrintf(channel, sizeof(channel), "%s%s%s", manager->baseDirectory, separator, digits);
    if (baseLength == 0) {
        // No base directory was taken: nothing is written rather than under "/".
        DSMCC_TRACE("DSMCC Initialize Japan / baseDirectory is empty Error !!!!!\n");
        manager->channelBaseDirectory[0] = '\0';
        manager->channelBaseDirectoryLength = 0;
    } else if (n < 0 || (uint32_t)n + 1 >= sizeof(channel)) {
        DSMCC_TRACE("DSMCC Initialize Japan / channelBaseDirectory longer than %d Error !!!!!\n", MAX_FILE_NAME_COUNT - 2);
        manager->channelBaseDirectory[0] = '\0';
        manager->channelBaseDirectoryLength = 0;
    } else {
        if (DSMCC_PathBelow(manager, OSDRIVER_BELOW_MAKE_DIR, channel, nullptr) != 0) {
            DSMCC_TRACE("DSMCC Initialize Japan / channelBaseDirectory, make dir1(%s) Fail, Error !!!!!\n", channel);
        }
        // The length test above has left room for the slash and the terminator. Base "/data" and
        // channel 7 give "/data/07" with n = 8; the slash makes the length 9, and 10 bytes are
        // copied with the terminator. WriteModule relies on the closing slash because it appends
        // the file name directly.
        channel[n] = '/';
        channel[n + 1] = '\0';
        OsDriver_Copy(manager->channelBaseDirectory, channel, (uint32_t)n + 2);
        manager->channelBaseDirectoryLength = (uint32_t)n + 1;
    }

    if (manager->DSMCCPid8B != 0) {
        DSMCC_AddSectionFilter(manager, manager->DSMCCPid8B, DSMCC_SectionCB_Japan);
        DSMCC_TRACE("DSMCC Initialize Japan / DSMCC Added PID 2 : 0x%x\n", manager->DSMCCPid8B);
    }
    if (manager->DSMCCPid89 != 0) {
        DSMCC_AddSectionFilter(manager, manager->DSMCCPid89, DSMCC_SectionCB_Japan);
        DSMCC_TRACE("DSMCC Initialize Japan / DSMCC Added PID 3 : 0x%x\n", manager->DSMCCPid89);
    }
    if (manager->DSMCCPid8A != 0) {
        DSMCC_AddSectionFilter(manager, manager->DSMCCPid8A, DSMCC_SectionCB_Japan);
        DSMCC_TRACE("DSMCC Initialize Japan / DSMCC Added PID 4 : 0x%x\n", manager->DSMCCPid8A);
    }
    DSMCC_StartBit(manager);
    DSMCC_AddSectionFilter(manager, manager->DSMCCPid, DSMCC_SectionCB_Japan);
    DSMCC_TRACE("DSMCC Initialize Japan / DSMCC Added PID : 0x%x\n", manager->DSMCCPid);

    ResetBuffering(manager, mode);
    manager->hierarchyHead = nullptr;
    manager->serviceGatewayProcessed = 0;
    manager->allComplete = 0;
    Os()->Memset(manager->pendingObjectKeys, 0, sizeof(manager->pendingObjectKeys));
    // Progress is forgotten here, so the next DII of the reset carousel fills its table again.
    ResetModules(manager, mode);
    Os()->Memset(manager->tempFolder, 0, sizeof(manager->tempFolder));
    manager->tempFolderLength = 0;
    manager->tempFolderCreated = 0;
    manager->carouselInitialised = 1;
    return 1;
}

// Removes the filters of every PID that is set and the BIT filter; mode affects only the
// buffering. The module tables, counts and versions are left alone, and a restart needs
// DSMCC_Initialize_Japan to clear them.
int DSMCC_Teminate_Japan(QZDSMCCManager* manager, uint32_t mode)
{
    if (manager == nullptr) {
        return 0;
    }
    if (manager->DSMCCPid != 0) {
        DSMCC_RemoveFilter(manager->DSMCCPid);
        DSMCC_TRACE("DSMCCManager Teminate / DSMCC Removed PID : 0x%x\n", manager->DSMCCPid);
        // DSMCC_SectionCB_Japan calls this function too, so the pause also holds up that callback.
        Os()->Sleep(10);
        ResetBuffering(manager, mode);
    }
    if (manager->DSMCCPid8B != 0) {
        DSMCC_RemoveFilter(manager->DSMCCPid8B);
        DSMCC_TRACE("DSMCCManager Teminate / DSMCC Removed PID 2 : 0x%x\n", manager->DSMCCPid8B);
    }
    if (manager->DSMCCPid89 != 0) {
        DSMCC_RemoveFilter(manager->DSMCCPid89);
        DSMCC_TRACE("DSMCCManager Teminate / DSMCC Removed PID 3 : 0x%x\n", manager->DSMCCPid89);
    }
    if (manager->DSMCCPid8A != 0) {
        DSMCC_RemoveFilter(manager->DSMCCPid8A);
        DSMCC_TRACE("DSMCCManager Teminate / DSMCC Removed PID 4 : 0x%x\n", manager->DSMCCPid8A);
    }
    DSMCC_StopBit();
    Os()->Memset(manager->initialObjectName, 0, sizeof(manager->initialObjectName));
    manager->initialObjectNameLength = 0;
    manager->carouselInitialised = 0;
    return 1;
}

int DSMCC_SectionCB_Japan(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                          uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    DSMCC_TRACE("DecodeDSMCCSection / Start (((((((((((((((((((((((((((((((((((((((((((((\n");
    DSMCCSection* s = CheckAndDecode(kDownloadTexts, pid, section, length, m, 1);
    DSMCC_TRACE("DecodeDSMCCSection / End ))))))))))))))))))))))))))))))))))))))))))))\n");
    if (s == nullptr) {
        return 0;
    }
    // 0 means that a stream is not set, so a section on PID 0 must not match an unset DSMCCPid8B.
    const bool on80 = pid == m->DSMCCPid && pid != 0;
    const bool on8B = pid == m->DSMCCPid8B && pid != 0;
    if (s->table_id == 0x3B) {
        UserNetworkMessage* dii = AsDii(s);
        if (dii == nullptr) {
            return ReleaseWith(s, 0);
        }
        ReportDataEvent(m, pid, dii);
        // The tables have a fixed size, so a larger DII is refused as a whole instead of being
        // taken in part. The host has already been told of it by then.
        if (dii->numberOfModules > MAX_THE_NUMBER_OF_MODULE_IDS) {
            DSMCC_TRACE("DSMCC SectionCB Japan / MAX_THE_NUMBER_OF_MODULE_IDS < UNM->numberOfModules( %d ) Error",
                        dii->numberOfModules);
            return ReleaseWith(s, 0);
        }
        if (on80 || on8B) {
            // When the version differs as well, the restart below clears this table again, and the
            // next repeat of the DII fills it for good.
            TakeModuleTable(m, dii, on80);
        }
        if (on80 && s->table_id_extension != m->diiVersion80) {
            DSMCC_TRACE("DSMCC SectionCB Japan / 0x80 / DII Version Change %d to %d\n", m->diiVersion80,
                        s->table_id_extension);
            // The new version is stored between the two calls; without that each repeat of the DII
            // would restart the download. Mode 0 keeps the table and the done marks of the 0x8B
            // carousel, although its filter is removed and added again. The 0x8B case below
            // mirrors this with mode 1.
            DSMCC_Teminate_Japan(m, 0);
            m->diiVersion80 = s->table_id_extension;
            DSMCC_Initialize_Japan(m, 0);
            return ReleaseWith(s, 1);
        }
        if (on8B && s->table_id_extension != m->diiVersion8B) {
            DSMCC_TRACE("DSMCC SectionCB Japan / 0x8B / DII Version Change %d to %d\n", m->diiVersion8B,
                        s->table_id_extension);
            DSMCC_Teminate_Japan(m, 1);
            m->diiVersion8B = s->table_id_extension;
            DSMCC_Initialize_Japan(m, 1);
            return ReleaseWith(s, 1);
        }
        return ReleaseWith(s, 0);
    }
    if (s->table_id == 0x3D) {
        HandleEvents(kDownloadTexts, m, pid, s);
        return ReleaseWith(s, 0);
    }
    if (s->table_id != 0x3C) {
        return ReleaseWith(s, 0);
    }
    DownloadDataMessage* ddm = static_cast<DownloadDataMessage*>(s->message);
    DownloadDataBlock* b = ddm != nullptr ? ddm->downloadDataBlock : nullptr;
    // What gets past here is handled as a whole module, as WriteModule puts its data into one
    // file. An empty module passes if its data pointer is not null.
    if (b == nullptr || b->blockDataByte == nullptr) {
        DSMCC_TRACE("!!!!!!!!!!!!!!!!!!!!!!!!! 22222\n\r");
        return ReleaseWith(s, 0);
    }
    DSMCC_TRACE("DSMCC SectionCB Japan / DDB / PID 0x%x, ModuleId 0x%x, blockDataByte Length : %d\n\r", pid, b->moduleId,
                b->dataLength);
    if ((on80 || on8B) && !(m->moduleTable80[0].moduleSize == 0 && m->moduleTable8B[0].moduleSize == 0)) {
        ModuleEntry* table = on80 ? m->moduleTable80 : m->moduleTable8B;
        uint32_t count = on80 ? m->moduleCount80 : m->moduleCount8B;
        // The count is 0xFFFFFFFF while this carousel has no DII and only the other one has, so
        // the second bound is what ends the walk then.
        for (uint32_t i = 0; i < count && i < MAX_THE_NUMBER_OF_MODULE_IDS; ++i) {
            ModuleEntry* e = &table[i];
            // Modules are repeated in the carousel; a non-zero done skips those already written.
            if (e->moduleId != b->moduleId || e->done != 0) {
                continue;
            }
            // A module of another version than the DII lists is not this carousel's.
            if (e->moduleVersion != b->moduleVersion) {
                DSMCC_TRACE("DSMCC SectionCB Japan / module 0x%x version %d, DII lists %d\n", b->moduleId,
                            b->moduleVersion, e->moduleVersion);
                break;
            }
            WriteModule(m, e, on80 ? 0x80 : 0x8B, on80 ? m->diiVersion80 : m->diiVersion8B, b);
            break;
        }
    }
    // The 0x80 carousel is always needed, the 0x8B one only if the service has it. With three
    // modules in 0x80 and two in 0x8B, the switch comes when the fifth is written.
    bool complete = CarouselComplete(m->moduleTable80, m->moduleCount80) &&
                    (m->DSMCCPid8B == 0 || CarouselComplete(m->moduleTable8B, m->moduleCount8B));
    if (!complete) {
        return ReleaseWith(s, 0);
    }
    // The old filters are removed first because the version check goes on the same PIDs. This also
    // stops the BIT filter, so it is started again at the end. The tables keep their done marks
    // until the next DSMCC_Initialize_Japan.
    DSMCC_Teminate_Japan(m, 2);
    m->carouselFilterActive = 1;
    DSMCC_AddSectionFilter(m, m->DSMCCPid, DSMCC_SectionCB_JapanVersionCheck);
    if (m->DSMCCPid8B != 0) DSMCC_AddSectionFilter(m, m->DSMCCPid8B, DSMCC_SectionCB_JapanVersionCheck);
    if (m->DSMCCPid89 != 0) DSMCC_AddSectionFilter(m, m->DSMCCPid89, DSMCC_SectionCB_JapanVersionCheck);
    if (m->DSMCCPid8A != 0) DSMCC_AddSectionFilter(m, m->DSMCCPid8A, DSMCC_SectionCB_JapanVersionCheck);
    DSMCC_StartBit(m);
    return ReleaseWith(s, 1);
}

int DSMCC_StartBit(QZDSMCCManager* manager)
{
    DSMCC_AddSectionFilter(manager, kBitPid, DSMCC_BitDataCallback);
    return 1;
}

int DSMCC_StopBit(void)
{
    DSMCC_RemoveFilter(kBitPid);
    return 1;
}

// Returns 0 on every path, as nothing here changes the filters. The lower limit of 16 also keeps
// length - 4 from wrapping in the CRC check.
int DSMCC_BitDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t)
{
    if (section == nullptr) {
        DSMCC_TRACE("DSMCCManager BitDataCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length < 16 || length > 1024) {
        DSMCC_TRACE("DSMCCManager BitDataCallback / (_length < 16) || (1024 < _length) / Error\n\r");
        return 0;
    }
    uint32_t crc = (uint32_t)section[length - 4] << 24 | (uint32_t)section[length - 3] << 16 |
                   (uint32_t)section[length - 2] << 8 | section[length - 1];
    if (crc32_chcek(section, length - 4) != crc) {
        DSMCC_TRACE("DSMCCManager BitDataCallback / CRC Error\n\r");
        return 0;
    }
    if (pid != kBitPid) {
        DSMCC_TRACE("DSMCCManager BitDataCallback / strange PID 0x%x Error\n\r", pid);
        return 0;
    }
    // Unlike the DSM-CC decoder above, this one is given the full length with the CRC.
    BitSection* bit = DecodeBitSection(section, length);
    if (bit == nullptr) {
        return 0;
    }
    InteractiveInterface* ii = Slots();
    // Serves both the descriptors of the whole table and those of each broadcaster. Only tag 0xCE
    // has the layout that the cast expects, so the tag is tested first. The ids are part of the
    // decoded section, so it is cleared only after the last report.
    auto report = [ii](DescriptorHead* d) {
        for (; d != nullptr; d = d->next) {
            if (d->descriptor_tag != 0xCE || ii == nullptr || ii->AffiliationIds == nullptr) continue;
            ExtensionBroadcasterDescriptor* e = reinterpret_cast<ExtensionBroadcasterDescriptor*>(d);
            ii->AffiliationIds(e->affiliation_id, e->number_of_affiliation_id_loop);
        }
    };
    report(bit->first_descriptor);
    for (BitBroadcaster* b = bit->first_broadcaster; b != nullptr; b = b->next) {
        report(b->first_descriptor);
    }
    ClearBitSection(bit);
    return 0;
}
