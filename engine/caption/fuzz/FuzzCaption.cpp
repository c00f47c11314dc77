// Fuzz entry for the caption module. The first input byte picks the path: 0 the PES callback
// (each statement body then goes through transcodeCaption as the media framework would hand it
// back), 1 a caption frame record straight into transcodeCaption, 2 Row2Unicode, 3
// RowData2Unicode_ForBrazil, 4 SJIS2Unicode, 5 Row2Unicode_ForBrazil_EPG, 6 the DRCS parser.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/TansyBase.h"
#include "base/TansyModules.h"
#include "caption/AribText.h"
#include "caption/Caption.h"
#include "caption/CaptionTrans.h"
#include "demux/Mpeg2System.h"
#include "os/OSDriver.h"

namespace {

// Carries the region bit of the current input to OnCaptionFrame, which writes it into the record
// head.
uint32_t g_region;

void OnCell(int* words, int count, int a, int b)
{
    // volatile keeps the reads from being optimised away, so a sanitizer sees each access to
    // words.
    volatile int sink = 0;
    for (int i = 0; words && i < count; ++i) sink ^= words[i];  // every word must be readable
    (void)sink;
    (void)a;
    (void)b;
}

// Rebuilds the flat record transcodeCaption reads from the linked pattern list. Pattern bytes are
// collected separately because every header has to come before the first of them.
void OnCaptionFrame(uint32_t, uint32_t, uint8_t* statement, uint32_t length, uint32_t, uint32_t, void* patterns,
                    uintptr_t)
{
    std::vector<uint8_t> r(5);
    memcpy(r.data(), &g_region, 4);
    uint8_t n = 0;
    std::vector<uint8_t> bytes;
    // The record counts its patterns in one byte, so the list is cut at 255.
    for (auto* p = static_cast<const _QZCaptionPatternData*>(patterns); p && n < 255; p = p->next, ++n) {
        // transcodeCaption only tests the link for zero, so 1 can stand in for a real pointer.
        uint32_t link = p->next ? 1 : 0, pointer = 0;
        const uint8_t* l = reinterpret_cast<const uint8_t*>(&link);
        r.insert(r.end(), l, l + 4);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(&pointer);
        r.insert(r.end(), q, q + 4);
        const uint8_t* len = reinterpret_cast<const uint8_t*>(&p->patternLength);
        r.insert(r.end(), len, len + 2);
        const uint8_t* code = reinterpret_cast<const uint8_t*>(&p->characterCode);
        r.insert(r.end(), code, code + 2);
        r.push_back(p->width);
        r.push_back(p->height);
        bytes.insert(bytes.end(), p->patternData, p->patternData + p->patternLength);
    }
    // The count is known only after the walk, so its place in the head is filled in here.
    r[4] = n;
    r.insert(r.end(), bytes.begin(), bytes.end());
    r.insert(r.end(), statement, statement + length);
    transcodeCaption(r.data(), (int)r.size(), OnCell);
}

int InitDemux(Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int TermDemux(Mpeg2System* s) { return Mpeg2System_Terminate(s); }

// Runs once per process. modules and media are static so that the pointers handed over stay valid
// after Setup returns.
void Setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    static TansyModules modules{};
    modules.mpeg2SystemSize = sizeof(Mpeg2System);
    modules.Mpeg2System_Initialize = InitDemux;
    modules.Mpeg2System_Terminate = TermDemux;
    TansyBase_SetModules(&modules);
    static MediaDataInterface media{};
    media.CaptionFrame = OnCaptionFrame;
    TansyBase_Initialize(&media, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Setup();
    const uint8_t mode = data[0];
    // A copy of exactly the remaining bytes lets a sanitizer catch reads past the input's end.
    std::vector<uint8_t> in(data + 1, data + size);
    // The low four bits pick the path, bit 4 the region and bit 5 the language: 0x10 is path 0
    // with region 1, 0x20 path 0 with language 1.
    g_region = (mode >> 4) & 1;
    switch (mode & 0x0F) {
    case 0: {
        CaptionManager manager{};
        manager.selectedLanguage = (mode >> 5) & 1;
        PesHeaderInfo info{};
        info.PTS = 90000;
        Caption_DataReceivedCallback(0x130, in.data(), (uint32_t)in.size(), &info, &manager, 0, 0, 0);
        break;
    }
    case 1:
        transcodeCaption(in.data(), (int)in.size(), OnCell);
        break;
    case 2: {
        uint16_t out[ROW2UNICODE_MAX_UNITS];
        Row2Unicode(in.data(), (uint32_t)in.size(), out);
        break;
    }
    case 3:
    case 4: {
        // Both functions take no length and depend on a terminating zero. The output gets one unit
        // more than the terminated input.
        in.push_back(0);
        std::vector<uint16_t> out(in.size() + 1);
        if ((mode & 0x0F) == 3) {
            RowData2Unicode_ForBrazil(in.data(), out.data());
        } else {
            SJIS2Unicode(in.data(), out.data());
        }
        break;
    }
    case 5: {
        uint16_t out[BRAZIL_EPG_TEXT_SIZE + 1];
        Row2Unicode_ForBrazil_EPG(in.data(), (uint32_t)in.size(), out);
        break;
    }
    // Takes every path number from 6 to 15. The parsed list goes straight to the clearing
    // function, so parsing and release are exercised together.
    default:
        Caption_ClearDrcsPatternData_ForOneByte(
            Caption_ParseDrcsPatternData_ForOneByte(in.data(), (uint32_t)in.size()));
        break;
    }
    return 0;
}
