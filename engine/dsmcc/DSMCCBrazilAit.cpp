// AIT reception, the information file and the DII version watch of region Brazil.
#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "dsmcc/DSMCCBrazil.h"
#include "dsmcc/DSMCCBrazilFiles.h"
#include "dsmcc/DSMCCSection.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

// Two section callbacks share the manager and run in turn. The first checks and decodes an AIT
// section and, when its version is new, stores the initial object name and the version directory.
// It then brings the channel's record in the information file into line and opens a filter on the
// carousel PID. The second callback watches DII messages on that filter and compares their version
// with the stored one. A DII recorded as complete is reported from the directory already there; a
// changed one starts a download directory, drops the watch and hands over to
// DSMCC_Initialize_Brazil.
#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

// Big-endian read: bytes 0x12 0x34 give 0x1234. The caller must have checked that two bytes are
// readable.
uint16_t U16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// The records of one descriptor loop [from, to) through the AIT table; unknown tags skipped.
DescriptorHead* DecodeAitLoop(const uint8_t* s, uint32_t from, uint32_t to, bool second)
{
    DescriptorHead* first = nullptr;
    DescriptorHead** tail = &first;
    uint32_t pos = from;
    while (pos + 2 <= to) {
        const uint8_t tag = s[pos];
        const uint32_t size = s[pos + 1] + 2u;
        // The loop condition guarantees at least two bytes before the end, so the subtraction
        // cannot wrap. With 5 bytes left, a descriptor whose length byte is 4 needs 6 and ends the
        // walk.
        if (size > to - pos) {
            break;  // a descriptor running past its loop ends the loop
        }
        DescriptorDecodeFunc decode = DSMCC_FindAitDecoder(tag);
        uint32_t consumed = 0;
        void* record = decode != nullptr ? decode(s + pos, &consumed) : nullptr;
        if (record == nullptr) {
            DSMCC_TRACE(second ? "AIT Unknown Second Descriptor(0x%x) Exist\n" : "AIT Unknown Descriptor(0x%x) Exist\n",
                        tag);
        } else {
            DSMCC_TRACE(second ? "AIT Second Descriptor(0x%x) Parsing\n" : "AIT Descriptor(0x%x) Parsing\n", tag);
            // Each decoded record is used through its leading DescriptorHead. Appending at the
            // tail keeps the section's order, which TakeInitialObject relies on when it takes the
            // first usable descriptor of an application.
            DescriptorHead* d = static_cast<DescriptorHead*>(record);
            d->next = nullptr;
            *tail = d;
            tail = &d->next;
        }
        // The step comes from the descriptor's own length byte, not from what the decoder reports
        // as consumed, so unknown or undecodable descriptors are passed over the same way. It is
        // at least 2, so the loop always moves on.
        pos += size;
    }
    return first;
}

void TraceApplicationType(uint16_t t)
{
    // The text is used as a format string with one integer argument, so a new case needs exactly
    // one matching conversion.
    const char* text = "application_type(0x%x), Subject to registration with DVB\n";
    switch (t) {
    case 0: text = "application_type(0x%x), reserved\n"; break;
    case 1: text = "application_type(0x%x), DVB-J or Ginga-J\n"; break;
    case 2: text = "application_type(0x%x), DVB-HTML\n"; break;
    case 6: text = "application_type(0x%x), ACAP-J\n"; break;
    case 7: text = "application_type(0x%x), ARIB - BML\n"; break;
    case 8: text = "application_type(0x%x), Reserved Ginga\n"; break;
    case 9: text = "application_type(0x%x), Ginga-NCL\n"; break;
    default: break;
    }
    DSMCC_TRACE(text, t);
}

void TraceControlCode(uint8_t c)
{
    const char* text = "application_control_code(0x%x), reserved, Error\n";
    switch (c) {
    case 1: text = "application_control_code(0x%x), AUTOSTART\n"; break;
    case 2: text = "application_control_code(0x%x), PRESENT\n"; break;
    case 3: text = "application_control_code(0x%x), DESTROY\n"; break;
    case 4: text = "application_control_code(0x%x), KILL\n"; break;
    case 6: text = "application_control_code(0x%x), REMOTE\n"; break;
    case 7: text = "application_control_code(0x%x), UNBOUND\n"; break;
    default: break;
    }
    DSMCC_TRACE(text, c);
}

bool CrcMatches(const uint8_t* section, uint32_t length)
{
    // Shorter input would make length - 4 wrap around and the CRC reads start before the buffer.
    if (length < 4) {
        return false;
    }
    // The last four bytes hold the expected CRC, high byte first; the computation covers
    // everything before them. The length passed in must therefore end exactly at the end of the
    // section.
    uint32_t crc = (uint32_t)section[length - 4] << 24 | (uint32_t)section[length - 3] << 16 |
                   (uint32_t)section[length - 2] << 8 | section[length - 1];
    return crc32_chcek(section, length - 4) == crc;
}

void ReportVersion(uint32_t ait, uint32_t dii)
{
    InteractiveInterface* ii = TansyBase_GetInteractiveInterface();
    if (ii != nullptr && ii->CarouselVersionChanged != nullptr) {
        ii->CarouselVersionChanged(ait, dii);
    }
}

void OpenVersionCheckFilter(QZDSMCCManager* m)
{
    // Calling this again after the filter was added does nothing. With a PID of 0 neither flag is
    // set, so a later call can still open the filter.
    if (m->carouselFilterAdded || m->DSMCCPid == 0) {
        return;
    }
    m->carouselFilterAdded = 1;
    m->carouselFilterActive = 1;
    DSMCC_AddSectionFilter(m, m->DSMCCPid, DSMCC_SectionCB_BrazilVersionCheck);
}

// Takes the initial object of the applications: the last one with a usable initial class wins.
bool TakeInitialObject(QZDSMCCManager* m, const AitSection* ait)
{
    bool found = false;
    for (const AitApplication* app = ait->sub_table; app != nullptr; app = app->next) {
        for (const DescriptorHead* d = app->first_descriptor; d != nullptr; d = d->next) {
            // Descriptors of both tags are read through the one location layout; only the initial
            // class and its length are used.
            if (d->descriptor_tag != 0x04 && d->descriptor_tag != 0x07) {
                continue;
            }
            const GingaJApplicationLocationDescriptor* loc =
                reinterpret_cast<const GingaJApplicationLocationDescriptor*>(d);
            if (loc->initial_class_byte == nullptr || loc->initial_class_length == 0) {
                continue;
            }
            if (!DSMCC_IsSafeInitialClass(loc->initial_class_byte, loc->initial_class_length)) {
                DSMCC_TRACE("AITProcessor_SectionCallback / Initial Object Name refused (unsafe path, %d bytes)\n",
                            loc->initial_class_length);
                continue;
            }
            // The whole buffer is cleared first, because a new name shorter than the previous one
            // would otherwise keep the old tail behind it.
            Os()->Memset(m->initialObjectName, 0, MAX_FILE_NAME_COUNT);
            uint32_t n = loc->initial_class_length;
            OsDriver_Copy(m->initialObjectName, loc->initial_class_byte, n);
            m->initialObjectNameLength = n;
            found = true;
            DSMCC_TRACE("AITProcessor_SectionCallback / Initial Object Name(%s)\n", m->initialObjectName);
            // Leaves only the descriptor loop: the first usable descriptor of an application
            // counts, while a later application can still overwrite the name. If applications A
            // and B both have one, B's remains.
            break;
        }
    }
    return found;
}

}  // namespace

AitSection* DecodeAitSection(const uint8_t* section, uint32_t length)
{
    DSMCC_TRACE("~~~~~ DecodeAitSection Start ~~~~~\n");
    if (section == nullptr) {
        return nullptr;
    }
    // The memory must be zeroed: both list heads start as null, so ClearAitSection can release a
    // partly built section.
    AitSection* ait = static_cast<AitSection*>(OsDriver_AllocZero(sizeof(AitSection)));
    if (ait == nullptr) {
        DSMCC_TRACE("AIT / application_information_section Alloc Error\n");
        return nullptr;
    }
    // Header fields of a buffer too short to hold them read as zero and fail the checks below.
    uint8_t header[10] = {0};
    OsDriver_Copy(header, section, length < 10 ? length : 10);
    ait->table_id = header[0];
    ait->section_syntax_indicator = header[1] >> 7;
    ait->section_length = (uint16_t)(U16(header + 1) & 0x0FFF);
    ait->application_type = U16(header + 3);
    // A byte of 0xC7 gives version 3 and current_next_indicator 1: shifted right it is 0x63, and
    // the low five bits are 3.
    ait->version_number = (header[5] >> 1) & 0x1F;
    ait->current_next_indicator = header[5] & 1;
    ait->section_number = header[6];
    ait->last_section_number = header[7];
    ait->common_descriptors_length = (uint16_t)(U16(header + 8) & 0x0FFF);
    // The walk stops at the first CRC byte of the section or of the buffer, whichever comes first.
    uint32_t total = 3u + ait->section_length;
    if (total > length) {
        total = length;
    }
    // A section needs 16 bytes: 10 of header, 2 for the application loop length and 4 of CRC. The
    // limit of 1021 plus the 3 leading bytes equals the 1024 accepted by the AIT callback.
    if (ait->table_id != 0x74 || ait->section_syntax_indicator != 1 || ait->section_length > 1021 ||
        ait->current_next_indicator != 1 || total < 16) {
        // clang-format off
        DSMCC_TRACE("AIT / Header Syntax Error / Table_id(0x%x), section_syntax_indicator(%d), section_length(%d), current_next_indicator(%d)\n",
                    ait->table_id, ait->section_syntax_indicator, ait->section_length, ait->current_next_indicator);
        // clang-format on
        Os()->Free(ait);
        return nullptr;
    }
    const uint32_t crcAt = total - 4;
    TraceApplicationType(ait->application_type);
    DSMCC_TRACE("version_number(%d), section_number(%d), last_section_number(%d)\n", ait->version_number,
                ait->section_number, ait->last_section_number);
    DSMCC_TRACE("common_descriptors_length(%d)\n", ait->common_descriptors_length);
    uint32_t commonEnd = 10u + ait->common_descriptors_length;
    // An overlong common loop is cut at the CRC. The application position below still uses the
    // declared length, so it then lies past the CRC and no application is read.
    if (commonEnd > crcAt) {
        commonEnd = crcAt;
    }
    ait->first_descriptor = DecodeAitLoop(section, 10, commonEnd, false);
    AitApplication** tail = &ait->sub_table;
    // Skips the 10 header bytes, the common descriptors and the two-byte application loop length,
    // which is not read; the CRC position bounds the loop instead. Without common descriptors the
    // first application starts at 12.
    uint32_t pos = 12u + ait->common_descriptors_length;
    while (pos + 9 <= crcAt) {
        AitApplication* app = static_cast<AitApplication*>(OsDriver_AllocZero(sizeof(AitApplication)));
        if (app == nullptr) {
            DSMCC_TRACE("AIT Sub Table Memory Alloc Error\n\r");
            // Applications already linked into the section are released along with it, so the
            // caller gets either a full result or null.
            ClearAitSection(ait);
            return nullptr;
        }
        const uint8_t* p = section + pos;
        app->organization_id = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        app->application_id = U16(p + 4);
        app->application_control_code = p[6];
        app->application_descriptors_loop_length = (uint16_t)(U16(p + 7) & 0x0FFF);
        // clang-format off
        DSMCC_TRACE("organization_id(0x%x), application_id(0x%x), application_control_code(0x%x), application_descriptors_loop_length(%d)\n",
                    app->organization_id, app->application_id, app->application_control_code,
                    app->application_descriptors_loop_length);
        // clang-format on
        TraceControlCode(app->application_control_code);
        pos += 9;
        uint32_t end = pos + app->application_descriptors_loop_length;
        // Keeps the descriptor walk out of the CRC. With the CRC at 28, an application at 12 has
        // its descriptors from 21; a declared length of 10 would end at 31 and is cut to 28, which
        // also ends the outer loop.
        if (end > crcAt) {
            end = crcAt;
        }
        app->first_descriptor = DecodeAitLoop(section, pos, end, true);
        *tail = app;
        tail = &app->next;
        pos = end;
    }
    DSMCC_TRACE("~~~~~ DecodeAitSection End ~~~~~\n");
    return ait;
}

// Releases the section with its applications and both levels of descriptors, so no pointer into
// them may be used afterwards. Returns 0 for null and 1 otherwise.
int ClearAitSection(AitSection* ait)
{
    if (ait == nullptr) {
        return 0;
    }
    AitApplication* app = ait->sub_table;
    while (app != nullptr) {
        // The link has to be read before the application that holds it is freed.
        AitApplication* next = app->next;
        Clear_AIT_descriptors(app->first_descriptor);
        Os()->Free(app);
        app = next;
    }
    Clear_AIT_descriptors(ait->first_descriptor);
    Os()->Free(ait);
    return 1;
}

// Returns 0 on every path; results show only in the manager, the information file and the version
// report. A section has to pass the size and CRC checks before it is decoded, and the decoded copy
// is released on each way out.
int DSMCC_AitCB_BrzilVersionCheck(uint16_t, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                                  uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    if (section == nullptr) {
        DSMCC_TRACE("AITProcessor_SectionCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length > 1024) {
        DSMCC_TRACE("AITProcessor_SectionCallback / _length over 1024 Error\n");
        return 0;
    }
    if (!CrcMatches(section, length)) {
        DSMCC_TRACE("AITProcessor_SectionCallback / CRC Error\n\r");
        return 0;
    }
    if (m == nullptr) {
        DSMCC_TRACE("AITProcessor_SectionCallback / _callbackParam(QZDSMCCManager*) is NULL Error");
        return 0;
    }
    AitSection* ait = DecodeAitSection(section, length);
    if (ait == nullptr) {
        DSMCC_TRACE("AITProcessor_SectionCallback / pAITSection is NULL Error");
        return 0;
    }
    if (ait->sub_table == nullptr) {
        DSMCC_TRACE("AITProcessor_SectionCallback / pAITSection->sub_table is NULL Error");
        ClearAitSection(ait);
        return 0;
    }
    if (ait->sub_table->application_control_code != 1) {
        DSMCC_TRACE("AITProcessor_SectionCallback / application_control_code( %d ) is not '1'",
                    ait->sub_table->application_control_code);
        ClearAitSection(ait);
        return 0;
    }
    // The AIT is broadcast repeatedly, so this is the usual exit once a version has been handled.
    if (ait->version_number == m->aitVersion) {
        ClearAitSection(ait);
        return 0;
    }
    DSMCC_TRACE("AITProcessor_SectionCallback / Version Change %d to %d", m->aitVersion, ait->version_number);
    // Stored before the initial object is looked for, so repeats of a version without a usable one
    // stop at the comparison above.
    m->aitVersion = ait->version_number;
    const bool haveObject = TakeInitialObject(m, ait);
    // The name now lies in the manager's own buffer, so the descriptors it came from can go.
    ClearAitSection(ait);
    if (!haveObject) {
        return 0;
    }
    m->newAitVersion = 1;
    Os()->Memset(m->aitBaseDirectory, 0, MAX_FILE_NAME_COUNT);
    // The version becomes a subdirectory of the channel's directory: base "x/" and version 5 give
    // "x/5/". A path that does not fit leaves the length at 0.
    int n = Os()->SnPrintf(m->aitBaseDirectory, MAX_FILE_NAME_COUNT, "%s%u/", m->channelBaseDirectory,
                           (unsigned)m->aitVersion);
    m->aitBaseDirectoryLength = n > 0 && n < MAX_FILE_NAME_COUNT ? (uint32_t)n : 0;

    uint8_t records[DSMCC_INFO_RECORD_SIZE * DSMCC_INFO_MAX_RECORDS];
    uint32_t count = 0;
    const uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
    // When no information file can be opened, one is written with a single record for this
    // channel. If that fails too, the callback ends before any version is reported or filter
    // opened.
    if (m->datFileHandle == nullptr && !DSMCC_InfoOpen(m)) {
        uint8_t fresh[DSMCC_INFO_RECORD_SIZE];
        DSMCC_InfoNewRecord(fresh, channel, m->aitVersion);
        if (!DSMCC_InfoWrite(m, fresh, 1)) {
            DSMCC_TRACE("dat File(%s) Open( W_PLUS_B ) Fail, Error !!!!!\n", m->infoFilePath);
            return 0;
        }
    } else {
        if (!DSMCC_InfoOpen(m)) {
            DSMCC_TRACE("dat File(%s) Open( R_PLUS_B ) Fail, Error !!!!!\n", m->infoFilePath);
            return 0;
        }
        count = DSMCC_InfoRead(m, records);
        int at = DSMCC_InfoFind(records, count, channel);
        if (at < 0) {
            DSMCC_InfoNewRecord(records + count * DSMCC_INFO_RECORD_SIZE, channel, m->aitVersion);
            DSMCC_InfoWrite(m, records, count + 1);
        } else {
            uint8_t* r = records + at * DSMCC_INFO_RECORD_SIZE;
            // Byte 1 matching means this AIT version is recorded as complete. The flag then lets
            // the DII watch compare its first version with the recorded one instead of downloading
            // at once.
            if (r[1] == m->aitVersion) {
                m->newAitVersion = 0;
                m->aitVersionAlreadyComplete = 1;
                if (!m->carouselFilterAdded && m->DSMCCPid != 0) {
                    // Bytes 4 to 7 hold the DII version, high byte first: 00 00 12 34 gives
                    // 0x1234. It is loaded before the filter opens because the callback compares
                    // against it.
                    m->completedDiiVersion =
                        (uint32_t)r[4] << 24 | (uint32_t)r[5] << 16 | (uint32_t)r[6] << 8 | r[7];
                    OpenVersionCheckFilter(m);
                }
                return 0;
            }
            // Only byte 3 and the last four bytes change here; the entries read above for a
            // complete version, byte 1 and bytes 4 to 7, stay as they were.
            r[3] = m->aitVersion;
            Os()->Memset(r + 8, 0xFF, 4);
            DSMCC_InfoWrite(m, records, count);
        }
    }
    // All ones stands for a DII version not yet known. It cannot clash with a real one, as those
    // are masked to 30 bits.
    ReportVersion(m->aitVersion, 0xFFFFFFFF);
    if (!DSMCC_MakeDirectory(m, m->aitBaseDirectory)) {
        DSMCC_TRACE("aitBaseDirectory, make dir 1(%s) Fail, Error !!!!!\n", m->aitBaseDirectory);
    }
    OpenVersionCheckFilter(m);
    return 0;
}

int DSMCC_SectionCB_BrazilVersionCheck(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t,
                                       uint32_t, uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    if (section == nullptr) {
        DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length > 4096) {
        DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / _length over 4096 Error\n");
        return 0;
    }
    // Eight header bytes and four CRC bytes are the minimum. The top bit of the second byte is the
    // section syntax indicator, and sections without it are dropped before the CRC comparison.
    if (length < 12 || (section[1] & 0x80) == 0) {
        DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / Oops~ checksum / PID(0x%x)\n\r", pid);
        return 0;
    }
    if (!CrcMatches(section, length)) {
        DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / CRC Error\n\r");
        return 0;
    }
    if (m == nullptr) {
        DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / _callbackParam(QZDSMCCManager*) is NULL Error");
        return 0;
    }
    DSMCCSection* s = DecodeDSMCCSection(section, length - 4, m, pid, 1, 0, 0);
    if (s == nullptr) {
        return 0;
    }
    const UserNetworkMessage* dii = DSMCC_AsDii(s);
    if (dii == nullptr) {
        ClearDSMCCSection(s);
        return 0;
    }
    // The top two bits are dropped before versions are compared, so 0x80020004 counts as
    // 0x00020004. The value must be taken before the section is released.
    const uint32_t v = dii->header->transaction_id & 0x3FFFFFFF;
    ClearDSMCCSection(s);
    if (m->aitVersionAlreadyComplete) {
        // The flag serves one DII only. If its version is not the recorded one, control falls
        // through to the ordinary change test.
        m->aitVersionAlreadyComplete = 0;
        if (v == m->completedDiiVersion) {
            // Marking the version as current makes later repeats of this DII leave at the change
            // test, so completion is not reported again. The filter stays open and keeps watching
            // for a new version.
            m->currentDiiVersion = v;
            DSMCC_SetDownloadDirectory(m, v);
            if (m->diiMessageVersionBaseDirectoryLength + m->initialObjectNameLength > MAX_FILE_NAME_COUNT) {
                // clang-format off
                DSMCC_TRACE("DSMCC SectionCB BrazilVersionCheck / initialObjectNameLength( %d ) + baseDirectoryLength( %d) is over MAX_FILE_NAME_COUNT Error !!!!!\n",
                            m->initialObjectNameLength, m->diiMessageVersionBaseDirectoryLength);
                // clang-format on
                return 0;
            }
            DSMCC_ReportCompleted(m);
            return 0;
        }
    }
    // A new AIT version forces a download even when the DII version is unchanged, since each AIT
    // version has its own directory.
    if (!m->newAitVersion && v == m->currentDiiVersion) {
        return 0;
    }
    m->newAitVersion = 0;
    m->currentDiiVersion = v;
    ReportVersion(m->aitVersion, v);
    DSMCC_StartDownloadDirectory(m, v, kDsmccVersionCheckTexts);
    // carouselFilterAdded stays set, so a later AIT change does not add this watch a second time
    // through OpenVersionCheckFilter.
    m->carouselFilterActive = 0;
    DSMCC_RemoveFilter(pid);
    DSMCC_Initialize_Brazil(m, 2);
    // The only path that returns 1: the watch's filter has been removed and reception set up anew.
    return 1;
}
