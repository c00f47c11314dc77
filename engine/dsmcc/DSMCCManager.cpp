/*
 * Finds the data-broadcast streams in a service's PMT, opens section filters for them and composes
 * the output paths below the base directory. A start builds the paths, opens the PMT filter and
 * resets the record; the PMT callback then runs on PMT sections until one qualifies, notes the
 * stream PIDs in the record and closes the PMT filter. The region picks the branch: Brazil watches
 * the AIT, other regions watch the DII version of the 0x80 carousel. The stop ends a running
 * carousel first, then drops the filters and returns the record to its idle values. The two path
 * calls at the end confine file access to the base directory the start stored.
 */
#include "dsmcc/DSMCCManager.h"

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCJapan.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "si/PsiSi.h"

#define DSMCC_TRACE(...) DebugPolicy_Trace(QE_DSMCC, "", 0, __VA_ARGS__)

namespace {

OSDriver* Os()
{
    return TansyBase_GetOSDriver();
}

const uint8_t kRegionBrazil = 1;

// Appends text to a 255-byte path field; refuses (and leaves the field alone) when it would not fit.
bool AppendPath(char* field, uint32_t* length, const char* text)
{
    uint32_t have = Os()->StrLen(field);
    uint32_t add = Os()->StrLen(text);
    // The terminator needs a byte as well: 250 characters plus 4 give 254, with the NUL at index
    // 254, the last of the field, while 251 plus 4 make 255 and are refused.
    if (have + add >= MAX_FILE_NAME_COUNT) {
        DSMCC_TRACE("DSMCCManager / path(%s%s) longer than %d Error\n", field, text, MAX_FILE_NAME_COUNT - 1);
        return false;
    }
    // Copies add + 1 bytes so that the text's own terminator comes along and the field stays a
    // valid string for the next StrLen.
    OsDriver_Copy(field + have, text, add + 1);
    if (length != nullptr) {
        *length = have + add;
    }
    return true;
}

// Sets the per-visit fields to their "none" values, which differ by field: 0 for PIDs, 0xFF for
// the AIT version, 0xFFFF for the DII versions and the event id. It runs after the PMT filter was
// opened, so it must leave pmtFilterKey and the composed paths alone. The file handle is just
// nulled; closing it is the stop's job.
void ResetOnStart(QZDSMCCManager* m)
{
    m->aitPid = 0;
    m->diiVersion80 = 0xFFFF;
    m->diiVersion8B = 0xFFFF;
    m->aitVersion = 0xFF;
    m->datFileHandle = nullptr;
    m->carouselInitialised = 0;
    m->progressValue = 0;
    m->DSMCCPid = 0;
    m->DSMCCPid8B = 0;
    m->DSMCCPid89 = 0;
    m->DSMCCPid8A = 0;
    m->lastAuxiliaryEventMessageId = 0xFFFF;
    m->newAitVersion = 0;
    m->currentDiiVersion = 0xFFFFFFFF;
}

// The part of path below the base directory, or null for a path elsewhere.
const char* Below(const QZDSMCCManager* m, const char* path)
{
    const uint32_t n = m->baseDirectoryLength;
    // A path equal to the base is refused like a shorter one, so the returned part is never empty.
    // The stored base ends in a separator, so the compare cannot take /data/xy for something below
    // /data/x.
    if (n == 0 || path == nullptr || Os()->StrLen(path) <= n || Os()->Memcmp(path, m->baseDirectory, n) != 0) {
        return nullptr;
    }
    return path + n;
}

// These are the DSM-CC stream types B and D of ISO/IEC 13818-6; streams of other types are passed
// over when carousels are looked for.
bool IsDsmccStream(uint8_t type)
{
    return type == 0x0B || type == 0x0D;
}

}  // namespace

uint16_t DSMCC_AddSectionFilter(QZDSMCCManager* manager, uint16_t pid, Mpeg2DataCallback callback)
{
    return Mpeg2System_AddPid(TansyBase_GetMpeg2SystemManager(), pid, 1, nullptr, callback, nullptr, manager);
}

void DSMCC_RemoveFilter(uint16_t key)
{
    Mpeg2System_RemovePid(TansyBase_GetMpeg2SystemManager(), key);
}

// pmtPid must be set in the record before this call. The result is 0 only for a null manager: a
// refused or missing base directory is not an error, the version watch starts anyway and the paths
// stay without output.
int DSMCC_StartVersionCheck(QZDSMCCManager* manager, const char* baseDirectory, uint32_t length)
{
    if (manager == nullptr) {
        DSMCC_TRACE("DSMCCManager StartVersionCheck / parameter _dsmccManager is NULL Error !!!!!\n");
        return 0;
    }
    // Clears the whole field first, because the copy below brings length bytes and no terminator.
    Os()->Memset(manager->baseDirectory, 0, MAX_FILE_NAME_COUNT);
    manager->baseDirectoryLength = 0;
    // The service manager refuses longer texts; room is kept for the separator.
    if (baseDirectory != nullptr && length > 0 && length < MAX_FILE_NAME_COUNT - 1) {
        // The longest text taken has 253 characters; with the separator it fills 254, and the
        // terminator gets the last byte.
        OsDriver_Copy(manager->baseDirectory, baseDirectory, length);
        manager->baseDirectoryLength = length;
        char last = manager->baseDirectory[length - 1];
        if (last != '/' && last != '\\') {
            AppendPath(manager->baseDirectory, &manager->baseDirectoryLength, "/");
        }
    } else if (baseDirectory != nullptr && length >= MAX_FILE_NAME_COUNT - 1) {
        DSMCC_TRACE("DSMCCManager StartVersionCheck / baseDirectory length(%d) Error\n", length);
    }

    // Without a base directory nothing is composed: no directory of the working directory is made.
    if (TansyBase_GetRegion() == kRegionBrazil && manager->baseDirectoryLength > 0) {
        Os()->Memset(manager->channelBaseDirectory, 0, MAX_FILE_NAME_COUNT);
        char digits[16] = {0};
        Os()->SnPrintf(digits, sizeof(digits), "%u", TansyBase_GetCurrentChannel());
        // Keeps at most two characters of the channel number: channel 13 gives "13", and channel 7
        // gives "7", which already ends before this index.
        digits[2] = '\0';
        if (AppendPath(manager->channelBaseDirectory, nullptr, manager->baseDirectory) &&
            AppendPath(manager->channelBaseDirectory, &manager->channelBaseDirectoryLength, digits)) {
            // The directory is made while the path still lacks its closing slash. A failure is
            // traced only, and the slash is added regardless, since files are later placed by
            // appending to this path.
            if (DSMCC_PathBelow(manager, OSDRIVER_BELOW_MAKE_DIR, manager->channelBaseDirectory, nullptr) != 0) {
                DSMCC_TRACE("channelBaseDirectory, make dir(%s) Fail, Error !!!!!\n", manager->channelBaseDirectory);
            }
            AppendPath(manager->channelBaseDirectory, &manager->channelBaseDirectoryLength, "/");
        }
        Os()->Memset(manager->infoFilePath, 0, MAX_FILE_NAME_COUNT);
        if (AppendPath(manager->infoFilePath, nullptr, manager->baseDirectory)) {
            AppendPath(manager->infoFilePath, nullptr, "dsmccinfo.dat");
        }
    }

    manager->pmtFilterKey = DSMCC_AddSectionFilter(manager, manager->pmtPid, DSMCC_PmtCallback);
    DSMCC_TRACE("DSMCCManager StartVersionCheck / DSMCC Added PID 0x%x, Return PID 0x%x\n", manager->pmtPid,
                manager->pmtFilterKey);
    // The reset comes last and wipes the PIDs and versions of an earlier visit, so that the first
    // PMT finds aitPid at 0 and no stale carousel PID.
    ResetOnStart(manager);
    return 1;
}

// Returns 1 once a PMT is accepted. A 0 leaves the PMT filter open, so the next section gets its
// try. The first pass decides whether the service qualifies (and takes the Brazilian PIDs); the
// second, not used for Brazil, sorts the data streams by component tag.
int DSMCC_PmtCallback(uint16_t, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    QZDSMCCManager* m = static_cast<QZDSMCCManager*>(user);
    if (section == nullptr) {
        DSMCC_TRACE("DSMCC PmtCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    // 16 bytes are the 12 fixed bytes of a PMT plus its 4 CRC bytes, so the CRC reads below stay
    // inside the section; 1024 is the largest PMT section.
    if (length < 16 || length > 1024) {
        DSMCC_TRACE("DSMCC PmtCallback / (_length < 16) || (1024 < _length) / Error\n\r");
        return 0;
    }
    uint32_t crc = (uint32_t)section[length - 4] << 24 | (uint32_t)section[length - 3] << 16 |
                   (uint32_t)section[length - 2] << 8 | section[length - 1];
    if (crc32_chcek(section, length - 4) != crc) {
        DSMCC_TRACE("DSMCC PmtCallback / CRC Error\n\r");
        return 0;
    }
    if (m == nullptr) {
        return 0;
    }
    PmtSection* pmt = DecodePmtSection(section, length);
    if (pmt == nullptr) {
        return 0;
    }
    const bool brazil = TansyBase_GetRegion() == kRegionBrazil;
    bool tagTaken = false;
    // Qualification outside Brazil: 1 nothing found, 2 component tag 0x80 seen, 3 data component
    // 0x000D with another additional_info, 4 with additional_info 0x000C. The order of descriptors
    // counts: 0x52 then 0xFD goes 1, 2, 4, but 0xFD before 0x52 is passed over and ends at 2.
    uint32_t state = 1;
    bool firstDsmccSeen = false;
    for (PmtStream* s = pmt->first_stream; s != nullptr; s = s->next) {
        if (s->stream_type == 0x05 && brazil) {
            // The PMT can come through here several times before a carousel stream is found. The
            // test keeps the first 0x05 stream and opens the AIT filter only once.
            if (m->aitPid == 0) {
                m->aitPid = s->elementary_PID;
                m->carouselFilterAdded = 0;
                DSMCC_AddSectionFilter(m, m->aitPid, DSMCC_AitCB_BrzilVersionCheck);
                DSMCC_TRACE("DSMCC PmtCallback / AIT PID Add(0x%x)\n", m->aitPid);
            }
            continue;
        }
        if (!IsDsmccStream(s->stream_type)) {
            continue;
        }
        if (brazil) {
            for (DescriptorHead* d = s->first_descriptor; d != nullptr; d = d->next) {
                if (d->descriptor_tag != 0x52) {
                    continue;
                }
                // With tags 0x40 then 0x80 the second stream's PID wins; with 0x80 then 0x40 the
                // first one stays. A lone stream of another tag is accepted too.
                uint8_t tag = reinterpret_cast<StreamIdentifierDescriptor*>(d)->component_tag;
                // A later 0x80 stream replaces an earlier stream of another tag, never the reverse.
                if (tag == 0x80 || !tagTaken) {
                    m->DSMCCPid = s->elementary_PID;
                    tagTaken = true;
                    break;
                }
            }
            continue;
        }
        // Only the first data stream of the PMT moves state; the others are sorted by tag in the
        // second pass.
        if (firstDsmccSeen) {
            continue;
        }
        firstDsmccSeen = true;
        for (DescriptorHead* d = s->first_descriptor; d != nullptr; d = d->next) {
            if (d->descriptor_tag == 0x52) {
                if (state == 1 && reinterpret_cast<StreamIdentifierDescriptor*>(d)->component_tag == 0x80) {
                    state = 2;
                }
            } else if (d->descriptor_tag == 0xFD && state == 2) {
                DataComponentDescriptor* dc = reinterpret_cast<DataComponentDescriptor*>(d);
                if (dc->data_component_id == 0x000D) {
                    state = dc->additional_info == 0x000C ? 4 : 3;
                } else if (dc->additional_info != 0x000C) {
                    state = 2;
                }
            }
        }
    }
    if ((brazil && !tagTaken) || (!brazil && state != 4)) {
        ClearPmtSection(pmt);
        return 0;
    }
    DSMCC_RemoveFilter(m->pmtFilterKey);
    // A zero key tells DSMCC_StopVersionCheck that the PMT filter is already gone.
    m->pmtFilterKey = 0;
    if (brazil) {
        ClearPmtSection(pmt);
        return 1;
    }
    for (PmtStream* s = pmt->first_stream; s != nullptr; s = s->next) {
        if (!IsDsmccStream(s->stream_type)) {
            continue;
        }
        for (DescriptorHead* d = s->first_descriptor; d != nullptr; d = d->next) {
            if (d->descriptor_tag != 0x52) {
                continue;
            }
            uint8_t tag = reinterpret_cast<StreamIdentifierDescriptor*>(d)->component_tag;
            // Only the 0x80 stream gets its filter here; the other three PIDs are just noted.
            // carouselFilterActive goes with that filter, and the stop drops the carousel PIDs on
            // the strength of it.
            if (tag == 0x80) {
                m->DSMCCPid = s->elementary_PID;
                m->carouselFilterActive = 1;
                DSMCC_AddSectionFilter(m, m->DSMCCPid, DSMCC_SectionCB_JapanVersionCheck);
                DSMCC_TRACE("DSMCC PmtCallback / DSMCC Added PID : 0x%x\n", m->DSMCCPid);
            } else if (tag == 0x8B) {
                m->DSMCCPid8B = s->elementary_PID;
                DSMCC_TRACE("DSMCC PmtCallback / DSMCC Added PID : 0x%x\n", m->DSMCCPid8B);
            } else if (tag == 0x89) {
                m->DSMCCPid89 = s->elementary_PID;
                DSMCC_TRACE("DSMCC PmtCallback / DSMCC Added PID : 0x%x / to operate first event message\n",
                            m->DSMCCPid89);
            } else if (tag == 0x8A) {
                m->DSMCCPid8A = s->elementary_PID;
                DSMCC_TRACE("DSMCC PmtCallback / DSMCC Added PID : 0x%x / to operate second event message\n",
                            m->DSMCCPid8A);
            } else {
                // An unknown tag moves on to the stream's next descriptor, whereas a known one
                // ends the search through the break below.
                continue;
            }
            break;
        }
    }
    ClearPmtSection(pmt);
    return 1;
}

int DSMCC_StopVersionCheck(QZDSMCCManager* manager)
{
    if (manager == nullptr) {
        return 0;
    }
    const bool brazil = TansyBase_GetRegion() == kRegionBrazil;
    // The carousel is ended first, while its PIDs, paths and file handle are still in the record;
    // the steps below clear them.
    if (manager->carouselInitialised) {
        if (brazil) {
            DSMCC_Teminate_Brazil(manager, 2);
        } else {
            DSMCC_Teminate_Japan(manager, 2);
        }
    }
    if (manager->pmtFilterKey != 0) {
        DSMCC_RemoveFilter(manager->pmtFilterKey);
        manager->pmtFilterKey = 0;
        DSMCC_TRACE("DSMCCManager StopVersionCheck / DSMCC Removed PMT PIDs : 0x1FC8 ~ 0x1FCF\n");
    }
    if (manager->aitPid != 0) {
        DSMCC_RemoveFilter(manager->aitPid);
        DSMCC_TRACE("DSMCCManager StopVersionCheck / DSMCC Removed AIT PID : 0x%x\n", manager->aitPid);
    }
    if (manager->carouselFilterActive) {
        manager->carouselFilterActive = 0;
        if (manager->DSMCCPid != 0) {
            DSMCC_RemoveFilter(manager->DSMCCPid);
        }
        manager->DSMCCPid = 0;
        uint16_t* others[] = {&manager->DSMCCPid8B, &manager->DSMCCPid89, &manager->DSMCCPid8A};
        for (uint16_t* pid : others) {
            if (*pid != 0) {
                DSMCC_RemoveFilter(*pid);
                *pid = 0;
            }
        }
    }
    if (brazil) {
        uint32_t n = manager->oldDirectoryWillBeRemovedCount;
        // The count is checked against the array size as well, so a count beyond 255 cannot index
        // past oldDirectories.
        for (uint32_t i = 0; i < n && i < MAX_FILE_NAME_COUNT; ++i) {
            DSMCC_PathBelow(manager, OSDRIVER_BELOW_REMOVE_DIR, manager->oldDirectories[i], nullptr);
        }
        // Each start gathers its own list: a full list from earlier visits must not keep the
        // next one from queueing anything.
        manager->oldDirectoryWillBeRemovedCount = 0;
    } else {
        DSMCC_StopBit();
    }
    manager->DSMCCPid8B = 0;
    manager->aitPid = 0;
    if (manager->datFileHandle != nullptr) {
        Os()->FileClose(manager->datFileHandle);
        manager->datFileHandle = nullptr;
    }
    manager->carouselInitialised = 0;
    manager->progressValue = 0;
    manager->lastAuxiliaryEventMessageId = 0xFFFF;
    manager->newAitVersion = 0;
    manager->currentDiiVersion = 0xFFFFFFFF;
    return 1;
}

void* DSMCC_OpenBelow(QZDSMCCManager* manager, const char* path, int mode)
{
    const char* rel = Below(manager, path);
    if (rel == nullptr || Os()->FileOpenBelow == nullptr) {
        return nullptr;
    }
    return Os()->FileOpenBelow(manager->baseDirectory, rel, mode);
}

int DSMCC_PathBelow(QZDSMCCManager* manager, int op, const char* path, const char* path2)
{
    const char* rel = Below(manager, path);
    // path2 is optional: null is handed on as null, but a given path2 outside the base directory
    // refuses the whole call, so a two-path operation cannot reach out of the base with either
    // end.
    const char* rel2 = path2 != nullptr ? Below(manager, path2) : nullptr;
    if (rel == nullptr || (path2 != nullptr && rel2 == nullptr) || Os()->PathBelow == nullptr) {
        return -1;
    }
    return Os()->PathBelow(op, manager->baseDirectory, rel, rel2);
}
