// Prints what the engine reads from ARIB caption PES: the data group, its data units and DRCS
// patterns, and the cells transcodeCaption reports for each statement body.
//   caption_dump PAYLOAD.bin [--region 0|1]              one PES payload (data_identifier first)
//   caption_dump --ts STREAM.ts --pid PID [--region 0|1]  every caption PES on PID of a stream
#include <errno.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/TansyBase.h"
#include "base/TansyModules.h"
#include "caption/Caption.h"
#include "caption/CaptionTrans.h"
#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "os/OSDriver.h"
#include "tsgen/tsgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One record per caption frame callback. OnCaptionFrame appends them while
// Caption_DataReceivedCallback runs, and Dump decodes them once that call has returned.
struct Frame {
    Bytes record;
};

// Goes into the first four bytes of each record and decides how OnCell reads its arguments, so it
// must be set before the first Dump. 0 is printed as Japan, anything else as Brazil.
uint32_t g_region = 0;
std::vector<Frame> g_frames;
// Counts payloads refused for their length too, so main's "no caption PES" means that nothing
// reached Dump at all.
unsigned g_pesCount = 0;

// Appends one code point in one, two or three bytes. U+3042 takes the last branch: 0xE0 | 3, 0x80
// | 1, 0x80 | 2, giving E3 81 82.
void Utf8(std::string& s, uint32_t u)
{
    if (u < 0x80) {
        s += (char)u;
    } else if (u < 0x800) {
        s += (char)(0xC0 | u >> 6);
        s += (char)(0x80 | (u & 0x3F));
    } else {
        s += (char)(0xE0 | u >> 12);
        s += (char)(0x80 | ((u >> 6) & 0x3F));
        s += (char)(0x80 | (u & 0x3F));
    }
}

// Copies the bytes as they lie in memory, so multi-byte fields enter the record in host byte
// order.
void Put(Bytes& b, const void* p, size_t n)
{
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}

// The caption frame record, as the media bridge writes it for the media framework.
void OnCaptionFrame(uint32_t, uint32_t, uint8_t* statement, uint32_t length, uint32_t, uint32_t, void* patterns,
                    uintptr_t)
{
    // Record layout: 4 bytes of region, 1 byte pattern count, a 14-byte header per pattern, the
    // pattern bytes, then the statement. Two patterns of 36 bytes with a 10-byte statement make 4
    // + 1 + 28 + 72 + 10 = 115 bytes.
    Frame f;
    Put(f.record, &g_region, 4);
    std::vector<const _QZCaptionPatternData*> list;
    // The count is stored in one byte, so the walk stops at 255 patterns; a null list gives a
    // count of 0.
    for (auto* p = static_cast<const _QZCaptionPatternData*>(patterns); p && list.size() < 255; p = p->next)
        list.push_back(p);
    f.record.push_back((uint8_t)list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        // The link is only a flag that another header follows, 1 or 0, and the pointer slot is
        // always 0. No address from this process enters the record.
        uint32_t link = i + 1 < list.size() ? 1 : 0, pointer = 0;
        Put(f.record, &link, 4);
        Put(f.record, &pointer, 4);
        Put(f.record, &list[i]->patternLength, 2);
        Put(f.record, &list[i]->characterCode, 2);
        f.record.push_back(list[i]->width);
        f.record.push_back(list[i]->height);
    }
    // The pattern bytes follow all the headers, in the same order and without separators. A reader
    // finds each one by adding up the patternLength values before it.
    for (auto* p : list) Put(f.record, p->patternData, p->patternLength);
    Put(f.record, statement, length);
    g_frames.push_back(f);
}

// Receives each cell from transcodeCaption. Null words mean a control cell, with its kind in a and
// its value in b; otherwise words holds count values that are either glyph data or code points.
void OnCell(int* words, int count, int a, int b)
{
    if (words == nullptr) {
        static const char* const kinds[] = {"end", "clear screen", "colour", "new line", "size", "flashing",
                                            "foreground-colour character"};
        // 100 lies outside the kinds table, so it is handled before the table lookup.
        if (a == 100) {
            printf("    cell: time wait %d ms\n", b);
        } else if (a >= 0 && a <= 6) {
            // The range test above matches the seven entries of kinds; a new kind needs both a new
            // string and a new upper bound.
            printf("    cell: %s", kinds[a]);
            if (a == 2 || a == 4 || a == 5) printf(" %d", b);
            printf("\n");
        } else {
            printf("    cell: control %d %d\n", a, b);
        }
        return;
    }
    // In region 0 a nonzero b is enough to mark a glyph. In other regions a must also exceed 2, so
    // a = 2, b = 5 prints as text while a = 36, b = 36 prints as a glyph.
    if (b != 0 && count > 0 && (g_region == 0 || a > 2)) {
        printf("    cell: glyph %dx%d, %d bytes\n", a, b, count);
        return;
    }
    std::string s;
    for (int i = 0; i < count; ++i) Utf8(s, (uint32_t)words[i]);
    // Region 0 text with a = 0 is printed plainly. In all other cases a is shown, so that the
    // value is not lost from the dump.
    if (g_region == 0 && a == 0) {
        printf("    cell: text \"%s\"\n", s.c_str());
    } else {
        printf("    cell: text %d \"%s\"\n", a, s.c_str());
    }
}

// Serves both management and statement data, since their unit lists have the same type. A null
// list prints nothing.
void PrintUnits(const CaptionDataUnit* u)
{
    for (; u; u = u->next) {
        switch (u->data_unit_parameter) {
        case 0x20:
            printf("  unit 0x20 statement body, %u bytes\n", u->data_unit_size);
            break;
        case 0x30:
            // A unit may have no pattern data: it then shows 0 codes and the loop below starts
            // from null.
            printf("  unit 0x30 1-byte DRCS, %u bytes, %u codes\n", u->data_unit_size,
                   u->drcsPatternData ? u->drcsPatternData->NumberOfCode : 0);
            for (const DrcsCode* c = u->drcsPatternData ? u->drcsPatternData->codeList : nullptr; c; c = c->next) {
                for (const DrcsFont* f = c->fontList; f; f = f->next) {
                    printf("    pattern 0x%04X: font %u mode %u depth %u, %ux%u, %u bytes\n", c->CharacterCode,
                           f->fontId, f->mode, f->depth, f->width, f->height, f->patternLength);
                }
            }
            break;
        default:
            printf("  unit 0x%02X (contents skipped)\n", u->data_unit_parameter);
            break;
        }
    }
}

// Runs the payload through the engine twice: Caption_ParseDataGroup for the structure, then
// Caption_DataReceivedCallback for the frames. The PTS is in 45 kHz ticks, so 90000 prints as 2000
// ms.
void Dump(const uint8_t* payload, uint32_t length, uint32_t pts45k)
{
    ++g_pesCount;
    printf("PES %u: %u bytes, PTS %u ms\n", g_pesCount, length, pts45k / 45);
    // Must come before any indexing: length is unsigned, and length - 5 would wrap on a very short
    // payload.
    if (length < CAPTION_PES_MIN_LENGTH || length > CAPTION_PES_MAX_LENGTH) {
        printf("  length outside %d-%d: ignored\n", CAPTION_PES_MIN_LENGTH, CAPTION_PES_MAX_LENGTH);
        return;
    }
    // The CRC covers what lies between the 3 header bytes and the 2 CRC bytes, which are stored
    // high byte first. For 40 bytes that is offsets 3 to 37, compared with bytes 38 and 39. A
    // mismatch is only reported and the dump goes on.
    uint16_t crc = CrcCcitt(payload + 3, length - 5);
    bool crcOk = crc == ((uint32_t)payload[length - 2] << 8 | payload[length - 1]);
    printf("  data_identifier 0x%02X, private_stream_id 0x%02X, CRC-16 %s\n", payload[0], payload[1],
           crcOk ? "ok" : "bad");
    // The group lies between the 3 header bytes and the CRC: its own 5-byte header may not fit.
    const uint8_t* g = payload + 3;
    const uint32_t groupLength = length - 5;
    // Guards the reads of g[0] to g[4] below.
    if (groupLength < 5) {
        printf("  group: %u bytes, shorter than its 5-byte header\n", groupLength);
    } else {
        // The first byte holds a 6-bit id above a 2-bit version: 0x81 prints as id 0x20, version
        // 1. The size is big-endian, so 01 2C is 300.
        printf("  group: data_group_id 0x%02X, version %u, link %u/%u, data_group_size %u\n", g[0] >> 2, g[0] & 3,
               g[1], g[2], (uint32_t)g[3] << 8 | g[4]);
    }
    CaptionDataGroup* group = Caption_ParseDataGroup(g, groupLength, 0);
    if (group == nullptr) {
        printf("  group not parsed\n");
    } else if (group->managementData) {
        const CaptionManagementData* m = group->managementData;
        printf("  management data: TMD %u, %u languages\n", m->TMD, m->num_languages);
        for (const CaptionLanguage* l = m->languageList; l; l = l->next) {
            // The precision in %.3s stops after the three code bytes, so no terminating zero is
            // needed.
            printf("    language %u \"%.3s\": DMF 0x%X, format 0x%X, TCS %u, rollup %u\n", l->language_tag,
                   (const char*)l->ISO_639_language_code, l->DMF, l->Format, l->TCS, l->rollup_mode);
        }
        PrintUnits(m->dataUnitList);
    } else if (group->statementData) {
        printf("  statement data: TMD %u, data_unit_loop_length %u\n", group->statementData->TMD,
               group->statementData->data_unit_loop_length);
        PrintUnits(group->statementData->dataUnitList);
    } else {
        printf("  statement of the second language\n");
    }
    // Has to stay after the prints above, which walk lists belonging to the group.
    if (group) Caption_ClearDataGroup(group);

    // Drops the frames of the previous PES, which would otherwise be printed again under this one.
    g_frames.clear();
    // A new zeroed manager for each PES, so no manager state passes from one payload to the next.
    CaptionManager manager{};
    PesHeaderInfo info{};
    info.PTS = pts45k;
    // The payload is const here while the callback takes a writable pointer, so it works on a
    // copy.
    Bytes copy(payload, payload + length);
    Caption_DataReceivedCallback(0, copy.data(), length, &info, &manager, 0, 0, 0);
    for (size_t i = 0; i < g_frames.size(); ++i) {
        printf("  frame %zu (%s): %zu record bytes\n", i + 1, g_region == 0 ? "Japan" : "Brazil",
               g_frames[i].record.size());
        transcodeCaption(g_frames[i].record.data(), (int)g_frames[i].record.size(), OnCell);
    }
}

// The demultiplexer's callback for the chosen PID. Without header info the PTS is taken as 0.
int OnPes(uint16_t, uint8_t* data, uint32_t length, void* info, void*, uint32_t, uint32_t, uint32_t)
{
    const PesHeaderInfo* h = static_cast<const PesHeaderInfo*>(info);
    Dump(data, length, h ? h->PTS : 0);
    return 0;
}

// These two fill the module table that main passes to TansyBase_SetModules, next to the size of
// Mpeg2System.
int InitDemux(Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int TermDemux(Mpeg2System* s) { return Mpeg2System_Terminate(s); }

// Returns true only for a file that was read to its end and is not empty, and prints the reason
// otherwise. Bytes read before an error stay in out, so callers must go by the result.
bool ReadFile(const char* path, Bytes* out)
{
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "caption_dump: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st {};
    // On Linux fopen can open a directory for reading and only the read fails; this check gives a
    // clearer message.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        fprintf(stderr, "caption_dump: %s is a directory\n", path);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must be
    // asked before fclose.
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) {
        fprintf(stderr, "caption_dump: cannot read %s\n", path);
    } else if (out->empty()) {
        fprintf(stderr, "caption_dump: %s is empty\n", path);
        ok = false;
    }
    return ok;
}

// data_identifier (caption or superimpose) and private_stream_id, as a receiver looks for them;
// a damaged group past them is still dumped, since showing it is what the tool is for.
bool IsCaptionPayload(const char* path, const Bytes& payload)
{
    // The size is tested first, so a one-byte file is refused without reading payload[1].
    if (payload.size() >= 2 && (payload[0] == 0x80 || payload[0] == 0x81) && payload[1] == 0xFF) return true;
    fprintf(stderr,
            "caption_dump: %s is not an ARIB caption PES payload (data_identifier 0x80 or 0x81, then "
            "private_stream_id 0xFF)\n",
            path);
    return false;
}

const char kUsage[] = "usage: caption_dump PAYLOAD.bin [--region 0|1]\n"
                      "       caption_dump --ts STREAM.ts --pid PID [--region 0|1]\n"
                      "Prints the data group of a caption PES payload (or of every caption PES on PID of a\n"
                      "transport stream) and the cells the transcoder reports for it; --region 1 is Brazil.\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* file = nullptr;
    const char* ts = nullptr;
    long pid = -1;
    // Help is looked for in a pass of its own, so it is honoured even after an option that would
    // be refused.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // v is null for the last argument. An option without its value then fails its own branch
        // and ends in Usage, because it starts with a dash.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        char* end = nullptr;
        if (a == "--region" && v) {
            long r = strtol(v, &end, 0);
            if (*end || r < 0) return Usage();
            g_region = (uint32_t)r;
            ++i;
        } else if (a == "--ts" && v) {
            ts = v;
            ++i;
        } else if (a == "--pid" && v) {
            pid = strtol(v, &end, 0);
            // 0x1FFF is the PID of null packets, so 0x1FFE is the highest accepted. Base 0 allows
            // decimal and 0x forms.
            if (*end || pid < 0 || pid > 0x1FFE) return Usage();
            ++i;
        } else if (a[0] != '-' && file == nullptr) {
            file = argv[i];
        } else {
            return Usage();
        }
    }
    // Exactly one input must be given: both or neither is an error, and a stream also needs its
    // PID.
    if ((file == nullptr) == (ts == nullptr) || (ts && pid < 0)) return Usage();

    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules modules{};
    modules.mpeg2SystemSize = sizeof(Mpeg2System);
    modules.Mpeg2System_Initialize = InitDemux;
    modules.Mpeg2System_Terminate = TermDemux;
    TansyBase_SetModules(&modules);
    MediaDataInterface media{};
    // This hook is how frames get back to Dump, so it is set before TansyBase_Initialize receives
    // the interface.
    media.CaptionFrame = OnCaptionFrame;
    if (!TansyBase_Initialize(&media, nullptr, nullptr, nullptr)) {
        fprintf(stderr, "caption_dump: engine record not initialised\n");
        return 1;
    }
    Bytes input;
    int rc = 0;
    // From here failures set rc instead of returning, so that TansyBase_Terminate runs on each
    // path.
    if (!ReadFile(file ? file : ts, &input)) {
        rc = 1;
    } else if (file && !IsCaptionPayload(file, input)) {
        rc = 1;
    } else if (ts && tsgen::packetSize(input) == 0) {
        fprintf(stderr, "caption_dump: %s is not a transport stream (no 188- or 204-byte packets)\n", ts);
        rc = 1;
    } else if (file) {
        // A bare payload carries no PES header, hence a PTS of 0.
        Dump(input.data(), (uint32_t)input.size(), 0);
    } else {
        Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
        Mpeg2System_SetRegion(sys, g_region ? 1 : 0);
        // The filter is added before any data is fed, so that packets from the start of the file
        // can reach OnPes.
        if (!Mpeg2System_AddPid(sys, (uint16_t)pid, MPEG2_KIND_PES, nullptr, OnPes, nullptr, nullptr)) {
            fprintf(stderr, "caption_dump: cannot filter PID 0x%lx\n", pid);
            rc = 1;
        } else {
            Mpeg2System_SetTargetStream(sys, 1);
            // Feeds 7520 bytes at a time and whatever remains at the end: 20000 bytes go in as
            // 7520, 7520 and 4960.
            for (size_t off = 0; off < input.size(); off += 188 * 40) {
                size_t n = input.size() - off < 188 * 40 ? input.size() - off : 188 * 40;
                Mpeg2System_ProcessData(sys, input.data() + off, (uint32_t)n, 1, 0);
            }
            if (g_pesCount == 0) printf("no caption PES on PID 0x%lx\n", pid);
        }
    }
    TansyBase_Terminate();
    return rc;
}
