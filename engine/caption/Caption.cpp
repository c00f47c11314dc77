/*
 * Takes one caption PES at a time from raw bytes to frames for the media interface.
 * Caption_DataReceivedCallback checks the packet and has Caption_ParseDataGroup build a tree: a
 * group holds management or statement data, which holds data units, which hold text or DRCS codes
 * with their fonts. The callback then gathers the patterns, passes each statement body on with
 * them, and frees everything before it returns. The parsers share one pattern: check the remaining
 * length, allocate a zeroed node, link it, then fill it, so that a fault midway can be cleaned up
 * by walking the partial list.
 */
#include "caption/Caption.h"

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define CAPTION_TRACE(...) DebugPolicy_Trace(QE_CAPTION, __FILE__, __LINE__, __VA_ARGS__)

namespace {

OSDriver* os() { return TansyBase_GetOSDriver(); }

// Big-endian reads without a bounds check: the caller must know that two bytes, or three for U24,
// are there. For U24, 00 01 2C is 300.
uint32_t U16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t U24(const uint8_t* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

void FreeLanguages(CaptionLanguage* l)
{
    while (l) {
        CaptionLanguage* next = l->next;
        os()->Free(l);
        l = next;
    }
}

void FreeFonts(DrcsFont* f)
{
    while (f) {
        DrcsFont* next = f->next;
        if (f->patternData) os()->Free(f->patternData);
        os()->Free(f);
        f = next;
    }
}

// Frees the nodes only. Their patternData pointers are borrowed from the fonts of the data group,
// which frees the pixels itself.
void FreePatternList(_QZCaptionPatternData* p)
{
    while (p) {
        _QZCaptionPatternData* next = p->next;
        os()->Free(p);
        p = next;
    }
}

// The units after data_unit_loop_length, held to what is left of the enclosing data.
CaptionDataUnit* ParseUnitsAfterLoopLength(const uint8_t* bytes, uint32_t remaining, uint32_t loopLength)
{
    // An empty loop and an overlong one both give null, so the callers keep their management or
    // statement data with no units.
    if (loopLength == 0) return nullptr;
    if (loopLength > remaining) {
        CAPTION_TRACE("[QE_CAPTION] data_unit_loop_length(%u) runs past the data group(%u) / Error\n\r", loopLength,
                      remaining);
        return nullptr;
    }
    return Caption_ParseDataUnit(bytes, loopLength);
}

}  // namespace

// The loop finds the smallest bit count that can tell depth + 2 levels apart, and the total is
// rounded up to whole bytes. Depth 2 has 4 levels and needs 2 bits, so 36 x 36 pixels take 2592
// bits or 324 bytes; 5 x 5 pixels at depth 0 take 25 bits or 4 bytes.
uint32_t Caption_DrcsPatternLength(uint8_t depth, uint8_t width, uint8_t height)
{
    uint32_t levels = (uint32_t)depth + 2;
    uint32_t bits = 1;
    while ((1u << bits) < levels) ++bits;
    return ((uint32_t)width * height * bits + 7) / 8;
}

int Caption_DataReceivedCallback(uint16_t pid, uint8_t* payload, uint32_t length, void* info, void* user,
                                 uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex)
{
    CaptionManager* manager = static_cast<CaptionManager*>(user);
    if (mode == 0xFFFFFFFFu || payload == nullptr || manager == nullptr) return 0;
    // This must come before the other checks: the minimum length makes the three header bytes and
    // the two CRC bytes readable and keeps length - 5 from wrapping.
    if (length < CAPTION_PES_MIN_LENGTH || length > CAPTION_PES_MAX_LENGTH) return 0;
    // The CRC covers the data group alone: three header bytes in front and the two CRC bytes at
    // the end are left out, hence length - 5. The same span is parsed below.
    if (CrcCcitt(payload + 3, length - 5) != U16(payload + length - 2)) {
        CAPTION_TRACE("[QE_CAPTION] Caption_DataReceivedCallback / CRC 16 Error\n\r");
        return 0;
    }
    if (payload[0] != 0x80) {
        CAPTION_TRACE("[CAPTION] data_identifier syntax Error : %d\n", payload[0]);
        return 0;
    }
    if (payload[1] != 0xFF) {
        CAPTION_TRACE("[CAPTION] private_stream_id syntax Error : %d\n", payload[1]);
        return 0;
    }
    if (payload[2] != 0xF0) {
        CAPTION_TRACE("[CAPTION] Unknow byte syntax Error : %d\n", payload[2]);
        return 0;
    }
    CaptionDataGroup* group = Caption_ParseDataGroup(payload + 3, length - 5, manager->selectedLanguage);
    if (group == nullptr) return 0;

    _QZCaptionPatternData* patterns = nullptr;
    _QZCaptionPatternData** tail = &patterns;
    CaptionStatementData* statement = group->statementData;
    bool failed = false;
    // Patterns are collected from all units before any body is sent, so a body that comes ahead of
    // its DRCS unit still gets them.
    for (CaptionDataUnit* u = statement ? statement->dataUnitList : nullptr; u && !failed; u = u->next) {
        if (u->drcsPatternData == nullptr) continue;
        for (DrcsCode* c = u->drcsPatternData->codeList; c; c = c->next) {
            if (c->fontList == nullptr) continue;  // a code without a font has nothing to draw
            _QZCaptionPatternData* pd =
                static_cast<_QZCaptionPatternData*>(OsDriver_AllocZero(sizeof(_QZCaptionPatternData)));
            if (pd == nullptr) {
                CAPTION_TRACE("[QE_CAPTION] Caption_DataReceivedCallback / pCurPD malloc Fail / Error\n\r");
                // The break leaves only the inner loop; the flag ends the outer one and also holds
                // back the frames and the language code, so no body goes out with half its
                // patterns.
                failed = true;
                break;
            }
            pd->characterCode = c->CharacterCode;
            pd->width = c->fontList->width;
            // Only the first font of a code is used; further ones are parsed but not passed on.
            pd->height = c->fontList->height;
            pd->patternLength = c->fontList->patternLength;
            // Borrowed, not copied: the pixels belong to the group and live until
            // Caption_ClearDataGroup below. It can be null with a length of 0, when the font
            // carried no pattern.
            pd->patternData = c->fontList->patternData;
            *tail = pd;
            tail = &pd->next;
        }
    }
    if (!failed && statement) {
        const PesHeaderInfo* pes = static_cast<const PesHeaderInfo*>(info);
        // Without header information the frame is sent with time 0 rather than dropped.
        uint32_t ptsMs = pes ? pes->PTS / 45 : 0;
        MediaDataInterface* media = TansyBase_GetMediaDataInterface();
        for (CaptionDataUnit* u = statement->dataUnitList; u; u = u->next) {
            // Units other than statement bodies have no data bytes and are passed over here.
            if (u->data_unit_data_byte == nullptr || media == nullptr || media->CaptionFrame == nullptr) continue;
            // The body and the pattern list are both freed before this callback returns, so the
            // pointers given here are good only for the duration of the call. patterns is null
            // when the PES brought none.
            media->CaptionFrame(0, 0, u->data_unit_data_byte, u->data_unit_size, ptsMs, ptsMs, patterns, media->user);
        }
    }
    if (!failed && group->managementData && group->managementData->languageList) {
        uint8_t* code = manager->ISO_639_language_code;
        // Three zero bytes mean that no code has been taken yet. Once set, later management data
        // does not replace it here.
        if (code[0] == 0 && code[1] == 0 && code[2] == 0) {
            const uint8_t* first = group->managementData->languageList->ISO_639_language_code;
            code[0] = first[0];
            code[1] = first[1];
            code[2] = first[2];
        }
    }
    // The list goes first, while the group that owns the pixels it points to still exists.
    FreePatternList(patterns);
    Caption_ClearDataGroup(group);
    return 0;
}

CaptionDataGroup* Caption_ParseDataGroup(const uint8_t* groupBytes, uint32_t groupLength, uint8_t selectedLanguage)
{
    if (groupBytes == nullptr || groupLength < 1) return nullptr;
    // The id is the upper six bits: a first byte of 0x84 gives 0x21, a statement in the first
    // language. Ids with 0x20 added are treated like those without.
    uint8_t id = groupBytes[0] >> 2;
    int kind;  // 0 management, 1 statement, 2 a statement of the language not selected
    switch (id) {
    case 0x00:
    case 0x20:
        kind = 0;
        break;
    case 0x01:
    case 0x21:
        kind = selectedLanguage == 0 ? 1 : 2;
        break;
    case 0x02:
    case 0x22:
        kind = selectedLanguage == 1 ? 1 : 2;
        break;
    default:
        CAPTION_TRACE("Caption_ParseDataGroup / data_group_id(0x%x) Error\n", id);
        return nullptr;
    }
    uint32_t size = groupLength >= 5 ? U16(groupBytes + 3) : 0;
    // The length test stands before the subtraction, because groupLength - 5 would wrap for a
    // shorter group and let any size through.
    if (groupLength < 5 || size > groupLength - 5) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseDataGroup / data_group_size(%u) runs past the PES(%u) / Error\n\r",
                      size, groupLength);
        return nullptr;
    }
    CaptionDataGroup* group = static_cast<CaptionDataGroup*>(OsDriver_AllocZero(sizeof(CaptionDataGroup)));
    if (group == nullptr) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseDataGroup / caption malloc Fail / Error\n\r");
        return nullptr;
    }
    if (kind == 0) {
        group->managementData = Caption_ParseManagermentGroupA(groupBytes + 5, size);
    } else if (kind == 1) {
        group->statementData = Caption_ParseStatementGroupA(groupBytes + 5, size);
    }
    // The group is returned even if the inner parser gave null or the statement was in the other
    // language, so a caller must test both pointers.
    return group;
}

CaptionManagementData* Caption_ParseManagermentGroupA(const uint8_t* bytes, uint32_t size)
{
    if (bytes == nullptr || size < 1) return nullptr;
    CaptionManagementData* m =
        static_cast<CaptionManagementData*>(OsDriver_AllocZero(sizeof(CaptionManagementData)));
    if (m == nullptr) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseManagermentGroupA / captionManagementData malloc Fail / Error\n\r");
        return nullptr;
    }
    uint32_t pos = 0;
    m->TMD = bytes[pos++] >> 6;
    bool ok = true;
    if (m->TMD == 2) {
        // OTM: nine BCD digits (hh mm ss mmm) and four reserved bits.
        if (size - pos < 5) {
            ok = false;
        } else {
            // Hours, minutes and seconds are kept as raw BCD, so 0x12 means 12. The milliseconds
            // in the last two bytes are skipped by the step of 5.
            m->OTM_hours = bytes[pos];
            m->OTM_minutes = bytes[pos + 1];
            m->OTM_seconds = bytes[pos + 2];
            pos += 5;
        }
    }
    if (ok && pos < size) {
        m->num_languages = bytes[pos++];
    } else {
        ok = false;
    }
    // tail points at the link to fill next, first the list head and then each node's next. Entries
    // keep their stream order and the first needs no special case.
    CaptionLanguage** tail = &m->languageList;
    for (uint32_t i = 0; ok && i < m->num_languages; ++i) {
        if (size - pos < 1) {
            ok = false;
            break;
        }
        uint8_t dmf = bytes[pos] & 0x0F;
        // Size of the whole entry: tag byte, optional DC byte, three language bytes and a format
        // byte. That is 5, or 6 when DMF is 12 to 14. Checking it once covers all the reads below.
        uint32_t need = 1 + (dmf >= 12 && dmf <= 14 ? 1 : 0) + 3 + 1;
        if (size - pos < need) {
            ok = false;
            break;
        }
        CaptionLanguage* l = static_cast<CaptionLanguage*>(OsDriver_AllocZero(sizeof(CaptionLanguage)));
        if (l == nullptr) {
            CAPTION_TRACE("[QE_CAPTION] Caption_ParseManagermentGroupA / pCur malloc Fail / Error\n\r");
            FreeLanguages(m->languageList);
            os()->Free(m);
            return nullptr;
        }
        l->language_tag = bytes[pos] >> 5;
        l->DMF = dmf;
        ++pos;
        if (dmf >= 12 && dmf <= 14) l->DC = bytes[pos++];
        l->ISO_639_language_code[0] = bytes[pos];
        l->ISO_639_language_code[1] = bytes[pos + 1];
        l->ISO_639_language_code[2] = bytes[pos + 2];
        pos += 3;
        // One byte holds three fields: 0x81 gives Format 8, TCS 0 and rollup_mode 1.
        l->Format = bytes[pos] >> 4;
        l->TCS = (bytes[pos] >> 2) & 3;
        l->rollup_mode = bytes[pos] & 3;
        ++pos;
        *tail = l;
        tail = &l->next;
    }
    if (ok && size - pos >= 3) {
        m->data_unit_loop_length = U24(bytes + pos);
        pos += 3;
        // A fault among the units leaves this list null but keeps the languages, so the callback
        // can still take its language code.
        m->dataUnitList = ParseUnitsAfterLoopLength(bytes + pos, size - pos, m->data_unit_loop_length);
    } else {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseManagermentGroupA / management data runs past the data group "
                      "/ Error\n\r");
        // Units are parsed only on the other branch, so the languages are all there is to free
        // besides m itself.
        FreeLanguages(m->languageList);
        os()->Free(m);
        return nullptr;
    }
    return m;
}

CaptionStatementData* Caption_ParseStatementGroupA(const uint8_t* bytes, uint32_t size)
{
    if (bytes == nullptr || size < 1) return nullptr;
    uint32_t pos = 0;
    uint8_t tmd = bytes[pos++] >> 6;
    // The time is held in locals until the fixed fields are known to fit. Nothing is allocated
    // before that, so the early returns have nothing to free.
    uint8_t stm[3] = {0, 0, 0};
    if (tmd == 1 || tmd == 2) {
        if (size - pos < 5) return nullptr;
        stm[0] = bytes[pos];
        stm[1] = bytes[pos + 1];
        stm[2] = bytes[pos + 2];
        pos += 5;
    }
    if (size - pos < 3) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseStatementGroupA / statement data runs past the data group / Error\n\r");
        return nullptr;
    }
    CaptionStatementData* s = static_cast<CaptionStatementData*>(OsDriver_AllocZero(sizeof(CaptionStatementData)));
    if (s == nullptr) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseStatementGroupA / captionStatementData malloc Fail / Error\n\r");
        return nullptr;
    }
    s->TMD = tmd;
    s->STM_hours = stm[0];
    s->STM_minutes = stm[1];
    s->STM_seconds = stm[2];
    s->data_unit_loop_length = U24(bytes + pos);
    pos += 3;
    s->dataUnitList = ParseUnitsAfterLoopLength(bytes + pos, size - pos, s->data_unit_loop_length);
    return s;
}

// Walks units of a five-byte header (separator, parameter, three-byte size) and a body. The result
// is all or nothing: one bad unit discards those already parsed.
CaptionDataUnit* Caption_ParseDataUnit(const uint8_t* bytes, uint32_t loopLength)
{
    CaptionDataUnit* head = nullptr;
    CaptionDataUnit** tail = &head;
    uint32_t pos = 0;
    // Doubles as error flag and trace text. Each failure sets it and breaks, so the cleanup stands
    // in one place after the loop.
    const char* fault = nullptr;
    while (bytes && pos < loopLength) {
        // pos never passes loopLength, because each step forward is checked first; the unsigned
        // difference therefore cannot wrap.
        if (loopLength - pos < 5) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / data unit header runs past the loop / Error\n\r";
            break;
        }
        if (bytes[pos] != 0x1F) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / unit_separator syntax Error\n\r";
            break;
        }
        uint8_t parameter = bytes[pos + 1];
        uint32_t unitSize = U24(bytes + pos + 2);
        pos += 5;
        if (unitSize == 0) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / data_unit_size is 0 / Error\n\r";
            break;
        }
        if (unitSize > loopLength - pos) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / data_unit_size runs past the loop / Error\n\r";
            break;
        }
        // An unknown parameter fails the whole loop. Of the known ones only 0x20 and 0x30 have
        // their bodies kept; the rest become units with no data and a size of 0.
        bool known = parameter == 0x20 || parameter == 0x30 || parameter == 0x28 || parameter == 0x2C ||
                     parameter == 0x31 || parameter == 0x34 || parameter == 0x35;
        if (!known) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / data_unit_parameter syntax Error\n\r";
            break;
        }
        CaptionDataUnit* u = static_cast<CaptionDataUnit*>(OsDriver_AllocZero(sizeof(CaptionDataUnit)));
        if (u == nullptr) {
            fault = "[QE_CAPTION] Caption_ParseDataUnit / pCur malloc Fail / Error\n\r";
            break;
        }
        *tail = u;
        // The unit is linked before its body is read, so that a failure below leaves it in the
        // list for Caption_ClearDataUnitList to free.
        tail = &u->next;
        u->data_unit_parameter = parameter;
        if (parameter == 0x20) {
            u->data_unit_data_byte = static_cast<uint8_t*>(os()->Malloc(unitSize));
            if (u->data_unit_data_byte == nullptr) {
                fault = "[QE_CAPTION] Caption_ParseDataUnit / pCur->data_unit_data_byte malloc Fail / Error\n\r";
                break;
            }
            OsDriver_Copy(u->data_unit_data_byte, bytes + pos, unitSize);
            u->data_unit_size = unitSize;
        } else if (parameter == 0x30) {
            u->drcsPatternData = Caption_ParseDrcsPatternData_ForOneByte(bytes + pos, unitSize);
            if (u->drcsPatternData == nullptr) {
                fault = "[QE_CAPTION] Caption_ParseDataUnit / DRCS data unit is malformed / Error\n\r";
                break;
            }
            u->data_unit_size = unitSize;
        }
        // The step uses the size from the unit header, not what the DRCS parser consumed, so spare
        // bytes after the last pattern do no harm.
        pos += unitSize;
    }
    if (fault) {
        CAPTION_TRACE("%s", fault);
        Caption_ClearDataUnitList(head);
        return nullptr;
    }
    return head;
}

DrcsPatternData* Caption_ParseDrcsPatternData_ForOneByte(const uint8_t* bytes, uint32_t size)
{
    if (bytes == nullptr || size < 1) return nullptr;
    DrcsPatternData* d = static_cast<DrcsPatternData*>(OsDriver_AllocZero(sizeof(DrcsPatternData)));
    if (d == nullptr) {
        CAPTION_TRACE("[QE_CAPTION] Caption_ParseDrcsPatternData / drcsPatternData malloc Fail / Error\n\r");
        return nullptr;
    }
    uint32_t pos = 0;
    d->NumberOfCode = bytes[pos++];
    DrcsCode** codeTail = &d->codeList;
    const char* fault = nullptr;
    // A break in the font loop leaves only that loop; the fault test here stops the outer one.
    for (uint32_t i = 0; i < d->NumberOfCode && !fault; ++i) {
        if (size - pos < 3) {
            fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / code runs past the data unit / Error\n\r";
            break;
        }
        DrcsCode* c = static_cast<DrcsCode*>(OsDriver_AllocZero(sizeof(DrcsCode)));
        if (c == nullptr) {
            fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / pCodeCur malloc Fail / Error\n\r";
            break;
        }
        *codeTail = c;
        codeTail = &c->next;
        // A code entry starts with a two-byte character code and a font count, followed by that
        // many fonts.
        c->CharacterCode = (uint16_t)U16(bytes + pos);
        c->NumberOfFont = bytes[pos + 2];
        pos += 3;
        DrcsFont** fontTail = &c->fontList;
        for (uint32_t k = 0; k < c->NumberOfFont; ++k) {
            if (size - pos < 1) {
                fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / font runs past the data unit / Error\n\r";
                break;
            }
            DrcsFont* f = static_cast<DrcsFont*>(OsDriver_AllocZero(sizeof(DrcsFont)));
            if (f == nullptr) {
                fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / pFontCur malloc Fail / Error\n\r";
                break;
            }
            *fontTail = f;
            fontTail = &f->next;
            f->fontId = bytes[pos] >> 4;
            f->mode = bytes[pos] & 0x0F;
            ++pos;
            if (f->mode > 1) continue;
            if (size - pos < 3) {
                fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / font header runs past the data unit / Error\n\r";
                break;
            }
            f->depth = bytes[pos];
            f->width = bytes[pos + 1];
            f->height = bytes[pos + 2];
            pos += 3;
            uint32_t length = Caption_DrcsPatternLength(f->depth, f->width, f->height);
            // The second limit protects patternLength, which has 16 bits: 255 x 255 pixels at
            // depth 255 need 9 bits each, or 73154 bytes.
            if (length > size - pos || length > 0xFFFF) {
                fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / pattern runs past the data unit / Error\n\r";
                break;
            }
            // A width or height of 0 gives a length of 0. The font stays in the list with a null
            // pattern.
            if (length > 0) {
                f->patternData = static_cast<uint8_t*>(os()->Malloc(length));
                if (f->patternData == nullptr) {
                    fault = "[QE_CAPTION] Caption_ParseDrcsPatternData / pFontCur->patternData malloc Fail / Error\n\r";
                    break;
                }
                OsDriver_Copy(f->patternData, bytes + pos, length);
            }
            f->patternLength = (uint16_t)length;
            pos += length;
        }
    }
    if (fault) {
        CAPTION_TRACE("%s", fault);
        // Works on a half-built tree, since nodes start zeroed and are linked at once: a missing
        // pattern or font list is simply null.
        Caption_ClearDrcsPatternData_ForOneByte(d);
        return nullptr;
    }
    return d;
}

void Caption_ClearDataUnitList(CaptionDataUnit* u)
{
    while (u) {
        // next is read before the node is freed, as the node may not be touched afterwards.
        CaptionDataUnit* next = u->next;
        if (u->data_unit_data_byte) os()->Free(u->data_unit_data_byte);
        if (u->drcsPatternData) Caption_ClearDrcsPatternData_ForOneByte(u->drcsPatternData);
        os()->Free(u);
        u = next;
    }
}

int Caption_ClearDrcsPatternData_ForOneByte(DrcsPatternData* patternData)
{
    // Null counts as success here, whereas Caption_ClearDataGroup traces it and returns 0.
    if (patternData == nullptr) return 1;
    DrcsCode* c = patternData->codeList;
    while (c) {
        DrcsCode* next = c->next;
        FreeFonts(c->fontList);
        os()->Free(c);
        c = next;
    }
    os()->Free(patternData);
    return 1;
}

int Caption_ClearDataGroup(CaptionDataGroup* group)
{
    if (group == nullptr) {
        CAPTION_TRACE("Caption_ClearDataGroup / Input parameter is NULL / Error\n");
        return 0;
    }
    // Children are freed before the struct that points to them. Either part may be null, and both
    // are for a statement in the language not selected.
    if (group->managementData) {
        FreeLanguages(group->managementData->languageList);
        Caption_ClearDataUnitList(group->managementData->dataUnitList);
        os()->Free(group->managementData);
    }
    if (group->statementData) {
        Caption_ClearDataUnitList(group->statementData->dataUnitList);
        os()->Free(group->statementData);
    }
    os()->Free(group);
    return 1;
}
