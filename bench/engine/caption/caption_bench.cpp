// Caption and table text conversion: Row2Unicode on EPG-sized texts (2,000 names and
// descriptions) beside a scan of the Shift_JIS pairs from the start and glibc iconv CP932 on the
// same Shift_JIS text; transcodeCaption calls per second beside libaribb24's decoder on the same
// statements; and the whole caption decode, PES payloads to text cells, beside libaribb24's
// parser and decoder on the same payloads. Our side runs at log level E, as on a phone.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <log/log_capture.h>

#include <random>
#include <vector>

#include "base/TansyBase.h"
#include "base/TansyModules.h"
#include "bench_ratio.h"
#include "caption/AribText.h"
#include "caption/Caption.h"
#include "caption/CaptionTables.h"
#include "caption/CaptionTrans.h"
#include "demux/Mpeg2System.h"
#include "os/OSDriver.h"
#include "tsgen/tsgen.h"

#ifdef TANSY_HAVE_ARIBB24
#include <stddef.h>
extern "C" {
#include <aribb24/aribb24.h>
#include <aribb24/decoder.h>
#include <aribb24/parser.h>
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// ARIB table text: kanji and symbols in GL, hiragana in GR, alphanumerics after LS1.
Bytes AribText(std::mt19937& rng, size_t characters)
{
    Bytes t;
    for (size_t k = 0; k < characters; ++k) {
        switch (rng() % 4) {
        case 0:
        case 1:
            t.push_back((uint8_t)(0x30 + rng() % 0x18));
            t.push_back((uint8_t)(0x21 + rng() % 0x5E));
            break;
        case 2: t.push_back((uint8_t)(0xA1 + rng() % 0x53)); break;
        default: t.insert(t.end(), {0x0E, (uint8_t)(0x41 + rng() % 26), 0x0F}); break;
        }
    }
    return t;
}

struct Corpus {
    std::vector<Bytes> arib;  // 1,000 names of 10 characters and 1,000 descriptions of 80
    std::vector<Bytes> sjis;  // the same texts as Shift_JIS
    size_t bytes = 0;
    Corpus()
    {
        std::mt19937 rng(2000);
        for (int i = 0; i < 2000; ++i) {
            arib.push_back(AribText(rng, i % 2 ? 80 : 10));
            uint8_t out[ROW2UNICODE_SJIS_SIZE];
            uint32_t n = 0;
            RowData2SJIS(arib.back().data(), (uint32_t)arib.back().size(), out, sizeof out, &n);
            sjis.emplace_back(out, out + n);
            bytes += arib.back().size();
        }
    }
};

const Corpus& corpus()
{
    static Corpus c;
    return c;
}

uint16_t LinearLookup(uint16_t code)
{
    for (int i = 0; i < SJIS_TO_UNICODE_COUNT; ++i) {
        if (SJISToUnicode[i].code == code) return SJISToUnicode[i].unicode;
    }
    return 0x20;
}

void BM_Row2Unicode(benchmark::State& state)
{
    const Corpus& c = corpus();
    uint16_t out[ROW2UNICODE_MAX_UNITS];
    size_t units = 0;
    for (auto _ : state) {
        for (const Bytes& t : c.arib) units += Row2Unicode(t.data(), (uint32_t)t.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
    state.counters["texts/s"] = benchmark::Counter((double)state.iterations() * 2000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Row2Unicode);

// The lookup as a scan from the start of the pairs, for every double-byte code of the texts.
void BM_Row2Unicode_ScanLookup(benchmark::State& state)
{
    const Corpus& c = corpus();
    uint16_t out[ROW2UNICODE_MAX_UNITS];
    for (auto _ : state) {
        for (const Bytes& s : c.sjis) {
            size_t n = 0;
            for (size_t i = 0; i < s.size();) {
                uint8_t b = s[i];
                if (b < 0x80) {
                    out[n++] = b;
                    ++i;
                } else if (b >= 0xA1 && b <= 0xDF) {
                    out[n++] = LinearLookup(b);
                    ++i;
                } else {
                    out[n++] = i + 1 < s.size() ? LinearLookup((uint16_t)(b << 8 | s[i + 1])) : 0x20;
                    i += 2;
                }
            }
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
    state.counters["texts/s"] = benchmark::Counter((double)state.iterations() * 2000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Row2Unicode_ScanLookup);

void BM_IconvCp932(benchmark::State& state)
{
    const Corpus& c = corpus();
    iconv_t cd = iconv_open("UTF-16LE", "CP932");
    if (cd == (iconv_t)-1) {
        state.SkipWithError("iconv lacks CP932");
        return;
    }
    char out[2 * ROW2UNICODE_MAX_UNITS];
    for (auto _ : state) {
        for (const Bytes& s : c.sjis) {
            char* ip = (char*)s.data();
            size_t il = s.size();
            char* op = out;
            size_t ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            iconv(cd, &ip, &il, &op, &ol);
            benchmark::DoNotOptimize(out);
        }
    }
    iconv_close(cd);
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
    state.counters["texts/s"] = benchmark::Counter((double)state.iterations() * 2000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IconvCp932);

// Caption statements as broadcast: position, size and colour controls around a line of text.
std::vector<Bytes> Statements()
{
    std::mt19937 rng(122);
    std::vector<Bytes> out;
    for (int i = 0; i < 100; ++i) {
        Bytes s{0x9B, 0x31, 0x37, 0x30, 0x3B, 0x33, 0x30, 0x20, 0x61, 0x8A, 0x87};
        Bytes text = AribText(rng, 16);
        for (uint8_t& b : text) {
            if (b >= 0xA1) b = (uint8_t)(b - 0x80);  // GR to GL, where both decoders read the same sets
        }
        s.insert(s.end(), {0x1B, 0x6E});
        s.insert(s.end(), text.begin(), text.end());
        s.push_back(0x0D);
        out.push_back(s);
    }
    return out;
}

void Ignore(int*, int, int, int) {}

void QuietLog()
{
    setenv("TANSY_LOG_LEVEL", "E", 1);  // the transcoder logs every call and cell at debug level
    android::log_reload_settings();
}

void BM_TranscodeCaption(benchmark::State& state)
{
    std::vector<Bytes> records;
    for (const Bytes& s : Statements()) {
        Bytes r{0, 0, 0, 0, 0};
        r.insert(r.end(), s.begin(), s.end());
        records.push_back(r);
    }
    QuietLog();
    for (auto _ : state) {
        for (const Bytes& r : records) transcodeCaption(r.data(), (int)r.size(), Ignore);
    }
    state.counters["calls/s"] =
        benchmark::Counter((double)state.iterations() * records.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscodeCaption);

#ifdef TANSY_HAVE_ARIBB24
void BM_Libaribb24Decode(benchmark::State& state)
{
    std::vector<Bytes> statements = Statements();
    arib_instance_t* inst = arib_instance_new(nullptr);
    arib_decoder_t* d = arib_get_decoder(inst);
    char out[4096];
    for (auto _ : state) {
        for (const Bytes& s : statements) {
            arib_initialize_decoder_a_profile(d);
            arib_decode_buffer(d, s.data(), s.size(), out, sizeof out);
            arib_finalize_decoder(d);
        }
        benchmark::DoNotOptimize(out);
    }
    arib_instance_destroy(inst);
    state.counters["calls/s"] =
        benchmark::Counter((double)state.iterations() * statements.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libaribb24Decode);
#endif

// Caption PES payloads as a programme's caption PID carries them: mostly management data and
// clear-screen statements, and one statement in eight with text; each group is sent once, in
// group set A and B by turns (libaribb24 skips a group whose id repeats the one before). A text statement sets its
// display as broadcasters do (SWF, SDF, SDP, a default macro by SS3), then lines of kanji in
// GL, hiragana in GR, katakana after LS1 (G1 holds katakana after macro 0x61) and
// alphanumerics after ESC ) J, with size and colour changes; a few carry DRCS patterns.
struct PesCorpus {
    std::vector<Bytes> payloads;
    size_t bytes = 0;
    size_t statements = 0;

    PesCorpus()
    {
        const char* share = getenv("CAPTION_BENCH_TEXT_SHARE");  // text statements in 8, default 1
        unsigned text = share ? (unsigned)atoi(share) : 1;
        std::mt19937 rng(71237);
        for (int i = 0; i < 8000; ++i) {
            Bytes group;
            uint8_t set = i % 2 ? 0x20 : 0x00;
            unsigned kind = (unsigned)(rng() % 8);
            if (kind >= 8 - text) {
                std::vector<Bytes> units;
                bool drcs = rng() % 10 == 0;
                if (drcs) units.push_back(tsgen::captionDataUnit(0x30, Drcs()));
                units.push_back(tsgen::captionDataUnit(0x20, TextStatement(rng, drcs)));
                group = tsgen::captionGroup(set | 0x01, tsgen::captionStatement(units, 1));
                ++statements;
            } else if (kind < 4) {
                group = tsgen::captionGroup(set, tsgen::captionManagement({tsgen::CaptionLanguageLayout{}}));
            } else {
                group = tsgen::captionGroup(set | 0x01, tsgen::captionStatement({tsgen::captionDataUnit(0x20, {0x0C})}));
            }
            payloads.push_back(tsgen::captionPayload(group));
            bytes += payloads.back().size();
        }
    }

    static Bytes Drcs()
    {
        // One code of DRCS-1, 18 x 18 at two bits a pixel (depth 2).
        Bytes d{1, 0x41, 0x21, 1, 0x01, 2, 18, 18};
        d.insert(d.end(), 18 * 18 * 2 / 8, 0x5A);
        return d;
    }

    static Bytes TextStatement(std::mt19937& rng, bool drcs)
    {
        Bytes s{0x0C, 0x9B, 0x37, 0x20, 0x53, 0x9B, 0x31, 0x37, 0x30, 0x3B, 0x33, 0x30, 0x20, 0x5F,
                0x9B, 0x36, 0x32, 0x30, 0x3B, 0x34, 0x38, 0x30, 0x20, 0x56, 0x1D, 0x61,
                0x9B, 0x33, 0x36, 0x3B, 0x33, 0x36, 0x20, 0x57, 0x9B, 0x34, 0x20, 0x58, 0x9B, 0x32, 0x34, 0x20, 0x59};
        int lines = 1 + (int)(rng() % 2);
        for (int l = 0; l < lines; ++l) {
            s.insert(s.end(), {0x8A, (uint8_t)(0x80 + rng() % 8), 0x9B, 0x31, 0x37, 0x30, 0x3B, 0x34,
                               (uint8_t)(0x30 + l), 0x39, 0x20, 0x61});
            if (drcs && l == 0) s.insert(s.end(), {0x1B, 0x2A, 0x20, 0x41, 0x1B, 0x7D, 0xA1, 0x1D, 0x61});
            for (int k = 0; k < 8; ++k) {
                switch (rng() % 6) {
                case 0:
                case 1:
                    s.push_back((uint8_t)(0x30 + rng() % 0x18));
                    s.push_back((uint8_t)(0x21 + rng() % 0x5E));
                    break;
                case 2:
                case 3:
                    s.push_back((uint8_t)(0xA1 + rng() % 0x53));
                    s.push_back((uint8_t)(0xA1 + rng() % 0x53));
                    break;
                case 4:
                    s.insert(s.end(), {0x0E, (uint8_t)(0x21 + rng() % 0x56), (uint8_t)(0x21 + rng() % 0x56), 0x0F});
                    break;
                default:
                    s.insert(s.end(), {0x89, 0x1B, 0x29, 0x4A, 0x0E, (uint8_t)(0x41 + rng() % 26), 0x0F, 0x1B, 0x29,
                                       0x31, 0x8A});
                    break;
                }
            }
            s.push_back(0x0D);
        }
        return s;
    }
};

const PesCorpus& pesCorpus()
{
    static PesCorpus c;
    return c;
}

size_t gCharacters = 0;

void CountCharacters(int* words, int count, int a, int b)
{
    if (words && a == 0 && b == 0) gCharacters += (size_t)count;
}

// The engine's caption path: the PES callback, the media bridge's record and transcodeCaption.
class CaptionEngine {
public:
    CaptionEngine()
    {
        gSelf = this;
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        static TansyModules modules{};
        modules.mpeg2SystemSize = sizeof(Mpeg2System);
        modules.Mpeg2System_Initialize = [](Mpeg2System* s) { return Mpeg2System_Initialize(s); };
        modules.Mpeg2System_Terminate = [](Mpeg2System* s) { return Mpeg2System_Terminate(s); };
        TansyBase_SetModules(&modules);
        static MediaDataInterface media{};
        media.CaptionFrame = OnCaptionFrame;
        TansyBase_Initialize(&media, nullptr, nullptr, nullptr);
        mRecord.reserve(8192);
    }
    ~CaptionEngine()
    {
        TansyBase_Terminate();
        gSelf = nullptr;
    }

    // Characters of the text cells.
    size_t decode(const PesCorpus& c)
    {
        gCharacters = 0;
        CaptionManager manager{};
        PesHeaderInfo info{};
        for (const Bytes& p : c.payloads) {
            mPayload = p;  // the demultiplexer hands over a buffer of its own
            Caption_DataReceivedCallback(0x130, mPayload.data(), (uint32_t)mPayload.size(), &info, &manager, 0, 0, 0);
        }
        return gCharacters;
    }

private:
    static CaptionEngine* gSelf;
    Bytes mRecord, mPayload;

    static void OnCaptionFrame(uint32_t, uint32_t, uint8_t* statement, uint32_t length, uint32_t, uint32_t,
                               void* patterns, uintptr_t)
    {
        Bytes& r = gSelf->mRecord;
        r.assign(5, 0);
        uint8_t n = 0;
        for (auto* p = static_cast<const _QZCaptionPatternData*>(patterns); p; p = p->next, ++n) {
            CaptionPatternHeader h{p->next ? 1u : 0u, 0, p->patternLength, p->characterCode, p->width, p->height};
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
            r.insert(r.end(), b, b + sizeof h);
        }
        r[4] = n;
        for (auto* p = static_cast<const _QZCaptionPatternData*>(patterns); p; p = p->next)
            r.insert(r.end(), p->patternData, p->patternData + p->patternLength);
        r.insert(r.end(), statement, statement + length);
        transcodeCaption(r.data(), (int)r.size(), CountCharacters);
    }
};
CaptionEngine* CaptionEngine::gSelf = nullptr;

void BM_CaptionPesToCells(benchmark::State& state)
{
    QuietLog();
    const PesCorpus& c = pesCorpus();
    CaptionEngine engine;
    size_t characters = 0;
    for (auto _ : state) characters = engine.decode(c);
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
    state.counters["statements/s"] =
        benchmark::Counter((double)state.iterations() * c.statements, benchmark::Counter::kIsRate);
    state.counters["characters"] = (double)characters;  // a pass, to set beside libaribb24's
}
BENCHMARK(BM_CaptionPesToCells);

#ifdef TANSY_HAVE_ARIBB24
// libaribb24's parser, kept from one PES to the next, hands over only some of the statements
// that follow the first (which ones depends on their sizes). So each PES gets an instance of its
// own, made and destroyed outside the timed pass: the pass holds only parse and decode.
void BM_Libaribb24PesToText(benchmark::State& state)
{
    const PesCorpus& c = pesCorpus();
    std::vector<arib_instance_t*> instances(c.payloads.size());
    std::vector<char> out(16384);
    Bytes payload;
    size_t characters = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto*& inst : instances) {
            inst = arib_instance_new(nullptr);
            arib_get_parser(inst);
            arib_get_decoder(inst);
        }
        characters = 0;
        state.ResumeTiming();
        for (size_t k = 0; k < c.payloads.size(); ++k) {
            payload = c.payloads[k];
            arib_parser_t* parser = arib_get_parser(instances[k]);
            arib_parse_pes(parser, payload.data(), payload.size());
            size_t size = 0;
            const unsigned char* data = arib_parser_get_data(parser, &size);
            if (data == nullptr || size == 0) continue;
            arib_decoder_t* d = arib_get_decoder(instances[k]);
            arib_initialize_decoder_a_profile(d);
            size_t n = arib_decode_buffer(d, data, size, out.data(), out.size());
            arib_finalize_decoder(d);
            for (size_t i = 0; i < n; ++i) characters += ((uint8_t)out[i] & 0xC0) != 0x80 && out[i] != '\n';
        }
        state.PauseTiming();
        for (auto* inst : instances) arib_instance_destroy(inst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * c.bytes));
    state.counters["statements/s"] =
        benchmark::Counter((double)state.iterations() * c.statements, benchmark::Counter::kIsRate);
    state.counters["characters"] = (double)characters;
}
BENCHMARK(BM_Libaribb24PesToText);
#endif

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchratio::runWithRatios({
        {"caption PES to cells (bytes/s, engine at log level E / libaribb24)", "BM_CaptionPesToCells",
         "BM_Libaribb24PesToText", "bytes_per_second"},
        {"caption statements (calls/s, transcodeCaption / libaribb24 decoder)", "BM_TranscodeCaption",
         "BM_Libaribb24Decode", "calls/s"},
    });
    benchmark::Shutdown();
    return 0;
}

