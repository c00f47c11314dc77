/*
 * Gives the caption tests their inputs and lets them see what the engine hands back. An Engine
 * sets up the shared base layer with a callback that copies each caption frame into its frames,
 * and transcode collects the calls made by transcodeCaption in the same way. The callbacks reach
 * their targets through two file-level pointers, so one Engine and one transcode may be active at
 * a time. Other helpers build frame records and expected calls, or convert between UTF-8 strings
 * and code points.
 */
#include "CaptionFixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/TansyModules.h"
#include "caption/Caption.h"
#include "caption/CaptionTrans.h"
#include "demux/Mpeg2System.h"
#include "os/OSDriver.h"

namespace capfix {
namespace {

Engine* gEngine = nullptr;
// Set only while transcode runs; OnTranscode uses it without a check.
std::vector<Call>* gCalls = nullptr;

void OnCaptionFrame(uint32_t a, uint32_t b, uint8_t* statement, uint32_t length, uint32_t ptsA, uint32_t ptsB,
                    void* patterns, uintptr_t user)
{
    if (gEngine == nullptr) return;
    Frame f;
    // The bytes are copied here and in the pattern loop, so a Frame does not depend on the
    // callback's buffers afterwards.
    f.statement.assign(statement, statement + length);
    f.ptsA = ptsA;
    f.ptsB = ptsB;
    f.user = user;
    for (auto* p = static_cast<const _QZCaptionPatternData*>(patterns); p; p = p->next) {
        f.patterns.push_back({p->characterCode, p->width, p->height, Bytes(p->patternData, p->patternData + p->patternLength)});
    }
    gEngine->frames.push_back(f);
}

int InitDemux(Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int TermDemux(Mpeg2System* s) { return Mpeg2System_Terminate(s); }

void OnTranscode(int* words, int count, int a, int b)
{
    Call c;
    c.null = words == nullptr;
    c.count = count;
    c.a = a;
    c.b = b;
    for (int i = 0; words && i < count; ++i) c.words.push_back((uint32_t)words[i]);
    gCalls->push_back(c);
}

void put32(Bytes& b, uint32_t v)
{
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}

void put16(Bytes& b, uint16_t v)
{
    uint8_t x[2];
    std::memcpy(x, &v, 2);
    b.insert(b.end(), x, x + 2);
}

}  // namespace

Bytes sample(const std::string& name)
{
    std::ifstream f(std::string(TANSY_SHARED_TESTDATA) + "/captions/libaribcaption/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Engine::Engine()
{
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    gEngine = this;
    // The record is filled before TansyBase_Initialize receives its address below, and the OS
    // driver and the module table are in place by then too.
    media.CaptionFrame = OnCaptionFrame;
    media.user = 0x5A5A;
    TansyModules m{};
    m.mpeg2SystemSize = sizeof(Mpeg2System);
    m.Mpeg2System_Initialize = InitDemux;
    m.Mpeg2System_Terminate = TermDemux;
    TansyBase_SetModules(&m);
    TansyBase_Initialize(&media, nullptr, nullptr, nullptr);
}

Engine::~Engine()
{
    // Termination comes first, while the demultiplexer functions and gEngine are still set.
    TansyBase_Terminate();
    TansyModules none{};
    TansyBase_SetModules(&none);
    gEngine = nullptr;
}

Bytes record(uint32_t region, const std::vector<Pattern>& patterns, const Bytes& statement)
{
    // With two patterns of 36 bytes, 4 + 1 + 2 * 14 + 72 = 105 bytes come before the statement.
    // The pattern bytes follow the last header, so a reader finds them by adding up the sizes.
    Bytes r;
    put32(r, region);
    r.push_back((uint8_t)patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        put32(r, i + 1 < patterns.size() ? 1 : 0);
        put32(r, 0);
        put16(r, (uint16_t)patterns[i].bytes.size());
        put16(r, patterns[i].code);
        r.push_back(patterns[i].width);
        r.push_back(patterns[i].height);
    }
    for (auto& p : patterns) r.insert(r.end(), p.bytes.begin(), p.bytes.end());
    r.insert(r.end(), statement.begin(), statement.end());
    return r;
}

Call text(const Units& units, int a)
{
    Call c;
    c.words = units;
    c.count = (int)units.size();
    c.a = a;
    return c;
}

Call control(int a, int b)
{
    Call c;
    c.null = true;
    c.a = a;
    c.b = b;
    return c;
}

std::string describe(const std::vector<Call>& calls)
{
    std::ostringstream o;
    for (auto& c : calls) {
        o << "(";
        if (c.null) {
            o << "null";
        } else {
            o << std::hex;
            // Long texts are cut to 12 words, while the count printed after them is the recorded
            // one.
            for (size_t i = 0; i < c.words.size() && i < 12; ++i) o << (i ? " " : "") << "0x" << c.words[i];
            if (c.words.size() > 12) o << " ...";
            o << std::dec;
        }
        o << ", " << c.count << ", " << c.a << ", " << c.b << ") ";
    }
    return o.str();
}

std::vector<Call> transcode(const Bytes& r)
{
    std::vector<Call> calls;
    gCalls = &calls;
    transcodeCaption(r.data(), (int)r.size(), OnTranscode);
    gCalls = nullptr;
    return calls;
}

std::vector<Frame> parsePayload(const Bytes& payload, uint8_t selectedLanguage)
{
    Engine engine;
    CaptionManager manager{};
    manager.selectedLanguage = selectedLanguage;
    // The callback gets a writable copy, since the caller's payload is const.
    Bytes copy = payload;
    PesHeaderInfo info{};
    info.PTS = 45000;
    Caption_DataReceivedCallback(0x130, copy.data(), (uint32_t)copy.size(), &info, &manager, 0, 0, 0);
    return engine.frames;
}

std::string utf8(const Units& units)
{
    std::string s;
    for (uint32_t u : units) {
        if (u < 0x80) {
            s += (char)u;
        } else if (u < 0x800) {
            s += (char)(0xC0 | u >> 6);
            s += (char)(0x80 | (u & 0x3F));
        } else {
            // Units are expected to be at most 0xFFFF, since no four-byte form is written. U+3042
            // gives E3 81 82.
            s += (char)(0xE0 | u >> 12);
            s += (char)(0x80 | ((u >> 6) & 0x3F));
            s += (char)(0x80 | (u & 0x3F));
        }
    }
    return s;
}

Units codePoints(const std::string& s)
{
    Units out;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        uint32_t u;
        size_t n;
        if (c < 0x80) {
            u = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            u = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            u = c & 0x0F;
            n = 3;
        } else {
            u = c & 0x07;
            n = 4;
        }
        // The lead byte alone decides the length; the bound on i + k keeps a sequence cut off at
        // the end within the string.
        for (size_t k = 1; k < n && i + k < s.size(); ++k) u = u << 6 | ((uint8_t)s[i + k] & 0x3F);
        out.push_back(u);
        i += n;
    }
    return out;
}

}  // namespace capfix
