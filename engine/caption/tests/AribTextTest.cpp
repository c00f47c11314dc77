// Text conversion against glibc iconv and libaribb24, and the tables against their derivation.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <thread>

#include "CaptionFixtures.h"
#include "CaptionTableDerive.h"
#include "caption/AribText.h"
#include "caption/CaptionTables.h"

#ifdef TANSY_HAVE_ARIBB24
#include <stddef.h>
extern "C" {
#include <aribb24/aribb24.h>
#include <aribb24/decoder.h>
}
#endif

using namespace capfix;

namespace {

// One Shift_JIS (or CP932) code through iconv, 0 when it has no single code point.
uint32_t Iconv(const char* from, uint16_t code)
{
    iconv_t cd = iconv_open("UCS-4LE", from);
    if (cd == (iconv_t)-1) return 0;
    // Both bytes are passed, so this suits two-byte codes; a single-byte one would go in behind a
    // zero byte.
    uint8_t in[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    char* ip = (char*)in;
    size_t il = 2;
    uint32_t out[2] = {0, 0};
    char* op = (char*)out;
    size_t ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return r == (size_t)-1 || sizeof out - ol != 4 ? 0 : out[0];
}

uint16_t Sjis(int row, int cell) { return captiontables::JisToSjis(row, cell); }

Units Convert(const Bytes& src)
{
    uint16_t out[ROW2UNICODE_MAX_UNITS];
    int n = Row2Unicode(src.data(), (uint32_t)src.size(), out);
    EXPECT_EQ(0, out[n]);
    return Units(out, out + n);
}

Units Brazil(const Bytes& src)
{
    // This converter takes no length and stops at a zero byte, so one is appended. The output
    // starts as 0xFFFF, which makes a missing terminator show up.
    Bytes z = src;
    z.push_back(0);
    std::vector<uint16_t> out(z.size() + 1, 0xFFFF);
    int n = RowData2Unicode_ForBrazil(z.data(), out.data());
    EXPECT_EQ(0, out[n]);
    return Units(out.begin(), out.begin() + n);
}

// Runs the derivation again and compares it entry by entry with the committed arrays, so an edit
// to one side without the other fails here.
TEST(CaptionTables, CommittedTablesAreWhatIconvDerivesAgain)
{
    std::string error;
    std::vector<uint16_t> kanji = captiontables::DeriveKanjiSet(&error);
    std::vector<captiontables::Pair> pairs = captiontables::DeriveSjisToUnicode(&error);
    if (kanji.empty() || pairs.empty()) GTEST_SKIP() << "iconv lacks SJIS or CP932: " << error;
    // The sizes are asserted first because the loops index the committed arrays up to the derived
    // length.
    ASSERT_EQ(95u * 96u, kanji.size());
    for (size_t i = 0; i < kanji.size(); ++i) ASSERT_EQ(kanji[i], KanjiCharacterSet[i]) << "kanji index " << i;
    ASSERT_EQ((size_t)SJIS_TO_UNICODE_COUNT, pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(pairs[i].code, SJISToUnicode[i].code) << i;
        ASSERT_EQ(pairs[i].unicode, SJISToUnicode[i].unicode) << std::hex << pairs[i].code;
    }
}

// Checks chosen entries against values written out here, without iconv, so a mistake shared by the
// derivation and the arrays can still be noticed. Many sit at edges: run starts and ends, gaps,
// and the codes around skipped trail bytes.
TEST(CaptionTables, AnchorsOfTheSets)
{
    struct Anchor {
        uint16_t code, unicode;
    } pairs[] = {
        {0x5C, 0x00A5}, {0x7E, 0x203E}, {0xA1, 0xFF61}, {0xDF, 0xFF9F}, {0x8140, 0x3000}, {0x8145, 0x30FB},
        {0x815F, 0xFF3C}, {0x8160, 0x301C}, {0x8161, 0x2016}, {0x817C, 0xFF0D}, {0x8191, 0x00A2}, {0x8192, 0x00A3},
        {0x81CA, 0x00AC}, {0x82A0, 0x3042}, {0x889F, 0x4E9C}, {0x8740, 0x2460}, {0xEB40, 0xE080}, {0xED9F, 0xE0C9},
        {0xEE40, 0xE1A7}, {0xEFFC, 0xE3A6}, {0xF040, 0xE080}, {0xEB41, 0xE081}, {0xEB80, 0xE0BF},
    };
    for (const Anchor& a : pairs) EXPECT_EQ(a.unicode, UnicodeLookupTable(a.code)) << std::hex << a.code;
    EXPECT_EQ(0x0020, UnicodeLookupTable(0x8540));  // no pair
    EXPECT_EQ(0x0020, UnicodeLookupTable(0xF0FD));

    struct Kanji {
        int row, cell;
        uint16_t code;
    } kanji[] = {
        {13, 1, 0x8740}, {13, 31, 0x8145}, {13, 90, 0x8145}, {85, 1, 0xF040}, {89, 94, 0xF29E}, {90, 1, 0xED9F},
        {94, 94, 0xEFFC}, {84, 6, 0xEAA4}, {84, 7, 0x8145}, {47, 51, 0}, {47, 52, 0x8145},
        {9, 1, 0x8145}, {15, 94, 0x8145}, {16, 1, 0x889F}, {1, 1, 0x8140}, {1, 0, 0x8145},
    };
    // Entry 9 is (47, 51), left as 0 above. Row 47 gives lead 0x98 and cell 51 trail 0x72, so the
    // code is 0x9872. The index is a position, so adding entries before it means changing it.
    kanji[9].code = Sjis(47, 51);
    for (const Kanji& k : kanji) EXPECT_EQ(k.code, KanjiCharacterSet[k.row * 96 + k.cell]) << k.row << "/" << k.cell;

    // The one-byte sets are indexed by byte minus 0x20. The kana follow the codes of JIS rows 5
    // and 4, and the unused places checked here hold the middle dot 0x8145.
    EXPECT_EQ(0x8340, KatakanaCharacterSet[0x21 - 0x20]);
    EXPECT_EQ(0x8380, KatakanaCharacterSet[0x60 - 0x20]);  // 0x837F is not a katakana
    EXPECT_EQ(0x8396, KatakanaCharacterSet[0x76 - 0x20]);
    EXPECT_EQ(0x8141, KatakanaCharacterSet[0x7D - 0x20]);
    EXPECT_EQ(0x8145, KatakanaCharacterSet[0]);
    EXPECT_EQ(0x829F, HiraganaCharacterSet[0x21 - 0x20]);
    EXPECT_EQ(0x82F1, HiraganaCharacterSet[0x73 - 0x20]);
    EXPECT_EQ(0x8145, HiraganaCharacterSet[0x74 - 0x20]);
    // The iteration marks of each kana, and the prolonged sound mark U+30FC in both.
    EXPECT_EQ(0x8154, HiraganaCharacterSet[0x77 - 0x20]);
    EXPECT_EQ(0x8155, HiraganaCharacterSet[0x78 - 0x20]);
    EXPECT_EQ(0x8152, KatakanaCharacterSet[0x77 - 0x20]);
    EXPECT_EQ(0x8153, KatakanaCharacterSet[0x78 - 0x20]);
    for (const uint16_t* set : {HiraganaCharacterSet, KatakanaCharacterSet}) {
        EXPECT_EQ(0x815B, set[0x79 - 0x20]);
        EXPECT_EQ(0x30FC, UnicodeLookupTable(set[0x79 - 0x20]));
    }
    for (auto [b, code] : {std::pair<int, int>{0x21, 0x8149}, {0x30, 0x824F}, {0x41, 0x8260}, {0x61, 0x8281},
                           {0x7E, 0x8160}, {0x20, 0}, {0x7F, 0}})
        EXPECT_EQ(code, AlphanumericCharacterSet[b - 0x20]) << std::hex << b;
    // The full-width forms of ASCII where JIS has them.
    for (int b = 0x21; b <= 0x7D; ++b) {
        // These two bytes are left out, and the run stops before 0x7E because that maps to the
        // wave dash code 0x8160. For the rest the distance is constant: 0x41 gives 0xFF01 + 0x20 =
        // 0xFF21.
        if (b == 0x22 || b == 0x27) continue;
        EXPECT_EQ(0xFF01u + (b - 0x21), UnicodeLookupTable(AlphanumericCharacterSet[b - 0x20])) << std::hex << b;
    }
}

TEST(SjisToUnicode, EveryJisCodeMatchesIconvAndTheSearchMatchesAScan)
{
    if (Iconv("SJIS", 0x889F) == 0) GTEST_SKIP() << "iconv lacks SJIS";
    int checked = 0;
    for (int row = 1; row <= 94; ++row) {
        for (int cell = 1; cell <= 94; ++cell) {
            uint16_t code = Sjis(row, cell);
            uint32_t expect = Iconv(row == 13 ? "CP932" : "SJIS", code);
            if (expect == 0) continue;
            if (code == 0x817C) expect = 0xFF0D;
            uint8_t in[3] = {(uint8_t)(code >> 8), (uint8_t)code, 0};
            uint16_t out[3];
            ASSERT_EQ(1, SJIS2Unicode(in, out));
            ASSERT_EQ(expect, out[0]) << row << "/" << cell;
            ++checked;
        }
    }
    // 6879 characters of JIS X 0208 and 83 of row 13. The kanji set keeps 74 cells of that row (94
    // less 20 gaps), yet the other nine codes still convert. The fixed total also keeps the test
    // from passing when iconv rejects codes and the loop skips them.
    EXPECT_EQ(6879 + 83, checked);
    for (int b = 0xA1; b <= 0xDF; ++b) EXPECT_EQ(0xFF61u + (b - 0xA1), UnicodeLookupTable((uint16_t)b));
    // Sorted and unique, so the binary search finds what a scan from the start finds.
    for (int i = 1; i < SJIS_TO_UNICODE_COUNT; ++i) ASSERT_LT(SJISToUnicode[i - 1].code, SJISToUnicode[i].code);

    // Single bytes give themselves; a lead byte cut off by the end stops the conversion.
    const uint8_t mixed[] = {'A', 0x5C, 0xB1, 0x82, 0xA0, 0x88, 0};
    uint16_t out[8];
    ASSERT_EQ(4, SJIS2Unicode(mixed, out));
    EXPECT_EQ((Units{'A', 0x5C, 0xFF71, 0x3042}), Units(out, out + 4));
    const uint8_t stops[] = {'A', 0x1F, 'B', 0};
    EXPECT_EQ(1, SJIS2Unicode(stops, out));
}

// Each case is a separate call that starts with kanji in GL and hiragana in GR. 0x30 0x21 recurs
// as a marker: it means (16, 1), Shift_JIS 0x889F, U+4E9C, so at the end of a case it comes out
// right only if the bytes before it were consumed whole and kanji is in GL.
TEST(Row2UnicodeTest, SetsInvocationsAndControls)
{
    struct Case {
        const char* what;
        Bytes src;
        Units expect;
    } cases[] = {
        {"kanji GL, hiragana GR", {0x30, 0x21, 0xA4, 0xA2, 0x20}, {0x4E9C, 0x3044, 0x3042, 0x20}},
        {"LS1 alphanumeric, LS0", {0x0E, 0x41, 0x0F, 0x30, 0x21}, {0xFF21, 0x4E9C}},
        {"LS2 / LS3", {0x1B, 0x6E, 0x22, 0x1B, 0x6F, 0x22}, {0x3042, 0x30A2}},
        {"iteration and prolonged sound marks", {0x1B, 0x6E, 0x77, 0x78, 0x79, 0x1B, 0x6F, 0x77, 0x78, 0x79},
         {0x309D, 0x309E, 0x30FC, 0x30FD, 0x30FE, 0x30FC}},
        {"LS1R / LS3R", {0x1B, 0x7E, 0xC1, 0x1B, 0x7C, 0xA2}, {0xFF21, 0x30A2}},
        {"ESC $ * ; then LS2R: kanji in GR", {0x1B, 0x24, 0x2A, 0x3B, 0x1B, 0x7D, 0xB0, 0xA1}, {0x4E9C}},
        {"a kanji ends the additional-symbol state", {0x1B, 0x24, 0x2A, 0x3B, 0xB0, 0xA1, 0x1B, 0x7D, 0xA2},
         {0x4E9C, 0x3042}},
        {"ESC $ ; puts G0 back in GL", {0x0E, 0x1B, 0x24, 0x3B, 0x30, 0x21}, {0x4E9C}},
        {"designations are read whole", {0x1B, 0x28, 0x4A, 0x1B, 0x2A, 0x20, 0x41, 0x1B, 0x24, 0x29, 0x20, 0x40, 0x30, 0x21},
         {0x4E9C}},
        {"C1 parameters are not text", {0x90, 0x20, 0x41, 0x8B, 0x41, 0x9B, 0x31, 0x3B, 0x32, 0x20, 0x61, 0x89, 0x30, 0x21},
         {0x4E9C}},
        {"a GL second byte out of range is not consumed", {0x30, 0x0E, 0x41}, {0x30FB, 0xFF21}},
        {"a second byte past the end", {0x30}, {0x30FB}},
        {"SS2 takes its byte", {0x19, 0x41, 0x30, 0x21}, {0x4E9C}},
        {"DEL, 0x80-0xA0 and 0xFF are skipped", {0x7F, 0xA0, 0xFF, 0x80, 0x30, 0x21}, {0x4E9C}},
    };
    // An incomplete kanji gives one middle dot, U+30FB. In 0x30 0x0E 0x41 the byte 0x0E is then
    // read as a control and selects alphanumerics, so 0x41 gives 0xFF21.
    for (const Case& c : cases) EXPECT_EQ(c.expect, Convert(c.src)) << c.what;
}

TEST(Row2UnicodeTest, LongTextStaysInItsBuffersOnEveryThread)
{
    // 300 one-byte characters become 600 Shift_JIS bytes: what fits the buffer is converted whole.
    Bytes src{0x0E};
    src.insert(src.end(), 300, 0x41);
    Units u = Convert(src);
    // One byte of the Shift_JIS buffer goes to the terminator and a character takes two, so the
    // integer division gives the number of whole characters that fit.
    EXPECT_EQ((size_t)(ROW2UNICODE_SJIS_SIZE - 1) / 2, u.size());
    for (uint32_t c : u) ASSERT_EQ(0xFF21u, c);

    std::vector<Bytes> texts;
    std::mt19937 rng(23);
    for (int i = 0; i < 8; ++i) {
        Bytes t;
        // The sum stays within 0x21-0x7E, and setting the top bit on every third byte moves it to
        // 0xA1-0xFE. The texts thus mix both halves of the code table and hold no control bytes.
        for (int k = 0; k < 200; ++k) t.push_back((uint8_t)(0x21 + rng() % 0x5E) | (k % 3 ? 0 : 0x80));
        texts.push_back(t);
    }
    std::vector<Units> expect;
    // The expected units come from this thread before the others start, so a converter that shared
    // a buffer between threads could show up as a difference.
    for (auto& t : texts) expect.push_back(Convert(t));
    std::vector<std::thread> threads;
    std::vector<int> bad(texts.size(), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        // i is captured by value because the loop goes on changing it. The vectors taken by
        // reference outlive the threads, and each thread counts in its own element of bad, so no
        // lock is needed.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) {
                uint16_t out[ROW2UNICODE_MAX_UNITS];
                int n = Row2Unicode(texts[i].data(), (uint32_t)texts[i].size(), out);
                if (Units(out, out + n) != expect[i]) ++bad[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int b : bad) EXPECT_EQ(0, b);
}

TEST(BrazilText, LatinAndSpecialCharacters)
{
    // 0xA4, 0xA6 and 0xBE follow ISO 8859-15, while 0xF0 gives 0x00F5. The other bytes here pass
    // through unchanged.
    EXPECT_EQ((Units{'N', 0xE3, 'o', 0x20AC, 0x0160, 0x00F5, 0x0178, 0xA1}),
              Brazil({'N', 0xE3, 'o', 0xA4, 0xA6, 0xF0, 0xBE, 0xA1}));
    // 0x01 is a prefix: the byte after it picks a special character, so the first six bytes give
    // three units and x is ordinary text again.
    EXPECT_EQ((Units{0x266A, 0x2026, 0x215E, 'x'}), Brazil({0x01, 0x21, 0x01, 0x40, 0x01, 0x4B, 'x'}));
    // An index past the table, an empty entry, and controls give nothing.
    EXPECT_EQ((Units{'a', 'b'}), Brazil({0x01, 0x90, 'a', 0x01, 0x22, 0x0D, 0x80, 0xA0, 0xFF, 'b'}));
    EXPECT_EQ((Units{'a'}), Brazil({'a', 0x01}));

    Bytes longText(300, 'z');
    // Room for BRAZIL_EPG_TEXT_SIZE units and the terminator, which is written even when the text
    // is cut.
    std::vector<uint16_t> out(BRAZIL_EPG_TEXT_SIZE + 1, 0xFFFF);
    EXPECT_EQ(BRAZIL_EPG_TEXT_SIZE, Row2Unicode_ForBrazil_EPG(longText.data(), (uint32_t)longText.size(), out.data()));
    EXPECT_EQ(0, out[BRAZIL_EPG_TEXT_SIZE]);
    Bytes shortText{'o', 'l', 0xE1};
    EXPECT_EQ(3, Row2Unicode_ForBrazil_EPG(shortText.data(), 3, out.data()));
    EXPECT_EQ(0xE1, out[2]);
}

#ifdef TANSY_HAVE_ARIBB24
// libaribb24's decoder on the same table text: kanji in GL, hiragana in GR, alphanumerics after
// LS1. Normalised: full-width ASCII and the ideographic space to ASCII. Known difference: row 1
// cell 32, where libaribb24 gives REVERSE SOLIDUS and JIS FULLWIDTH REVERSE SOLIDUS.
TEST(Row2UnicodeTest, AgreesWithLibaribb24OnGeneratedText)
{
    // 0xFF01-0xFF5E lie 0xFEE0 above ASCII, so 0xFF21 becomes 0x41. Both results pass through
    // this, so a difference in width alone does not count.
    auto normalise = [](Units u) {
        Units out;
        for (uint32_t c : u) {
            if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
            if (c == 0x3000) c = ' ';
            out.push_back(c);
        }
        return out;
    };
    arib_instance_t* inst = arib_instance_new(nullptr);
    arib_decoder_t* decoder = arib_get_decoder(inst);
    std::mt19937 rng(0xA21B);
    int compared = 0;
    for (int text = 0; text < 300; ++text) {
        Bytes src;
        for (int k = 0; k < 40; ++k) {
            switch (rng() % 4) {
            case 0: {
                int row = 1 + (int)(rng() % 84), cell = 1 + (int)(rng() % 94);
                if (row >= 9 && row <= 15) row = 16;
                // continue here goes on with the k loop, so a text can hold fewer than 40 items.
                // Cells that iconv does not map are left out of the comparison.
                if (Iconv("SJIS", Sjis(row, cell)) == 0 || (row == 1 && cell == 32)) continue;
                src.push_back((uint8_t)(0x20 + row));
                src.push_back((uint8_t)(0x20 + cell));
                break;
            }
            // 0xA1-0xF3 in GR matches 0x21-0x73, the unbroken kana run of the hiragana set.
            case 1: src.push_back((uint8_t)(0xA1 + rng() % 0x53)); break;
            case 2: {
                uint8_t b = (uint8_t)(0x21 + rng() % 0x5E);
                if (b == 0x22 || b == 0x27 || b == 0x5C || b == 0x7E) b = 0x41;
                // 0x0F directly after the letter puts kanji back in GL; otherwise the next kanji
                // bytes would be read as alphanumerics.
                src.insert(src.end(), {0x0E, b, 0x0F});
                break;
            }
            default: src.push_back(0x20); break;
            }
        }
        // The decoder is set up and finalised for each text, so no shift state carries over from
        // the one before.
        arib_initialize_decoder_a_profile(decoder);
        std::vector<char> buf(src.size() * 8 + 16, 0);
        size_t n = arib_decode_buffer(decoder, src.data(), src.size(), buf.data(), buf.size());
        arib_finalize_decoder(decoder);
        ASSERT_EQ(normalise(codePoints(std::string(buf.data(), n))), normalise(Convert(src))) << "text " << text;
        ++compared;
    }
    arib_instance_destroy(inst);
    EXPECT_EQ(300, compared);
}
#endif

}  // namespace
