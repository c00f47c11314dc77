// Caption and table text conversion: Row2Unicode on EPG-sized texts (2,000 names and
// descriptions) beside a scan of the Shift_JIS pairs from the start and glibc iconv CP932 on the
// same Shift_JIS text; transcodeCaption calls per second beside libaribb24's decoder on the same
// statements.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "caption/AribText.h"
#include "caption/CaptionTables.h"
#include "caption/CaptionTrans.h"

#ifdef TANSY_HAVE_ARIBB24
#include <stddef.h>
extern "C" {
#include <aribb24/aribb24.h>
#include <aribb24/decoder.h>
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

void BM_TranscodeCaption(benchmark::State& state)
{
    std::vector<Bytes> records;
    for (const Bytes& s : Statements()) {
        Bytes r{0, 0, 0, 0, 0};
        r.insert(r.end(), s.begin(), s.end());
        records.push_back(r);
    }
    setenv("TANSY_LOG_LEVEL", "W", 1);  // the transcoder logs every cell at debug level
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

}  // namespace

BENCHMARK_MAIN();
