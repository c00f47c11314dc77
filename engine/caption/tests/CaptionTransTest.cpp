// The exported transcoder: record parsing, the Japan and Brazil interpreters with their
// callback protocol, on golden statements, the real samples and libaribb24's reading of them.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <printf.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <log/log_capture.h>

#include "CaptionFixtures.h"
#include "caption/CaptionTrans.h"

#ifdef TANSY_HAVE_ARIBB24
#include <stddef.h>
extern "C" {
#include <aribb24/aribb24.h>
#include <aribb24/decoder.h>
#include <aribb24/parser.h>
}
#endif

using namespace capfix;

namespace {

const Call kEnd = control(0, 0);

std::vector<Call> Japan(const Bytes& statement, const std::vector<Pattern>& patterns = {})
{
    return transcode(record(0, patterns, statement));
}

std::vector<Call> Brazil(const Bytes& statement) { return transcode(record(1, {}, statement)); }

// Text of all text cells, in order.
Units TextOf(const std::vector<Call>& calls, bool japan = true)
{
    Units u;
    for (auto& c : calls) {
        if (!c.null && (japan ? c.a == 0 && c.b == 0 : true)) u.insert(u.end(), c.words.begin(), c.words.end());
    }
    return u;
}

TEST(TranscodeJapan, GoldenStatements)
{
    unsetenv("TANSY_LOG_LEVEL");
    android::log_reload_settings();
    android::LogCapture log;
    // N = 0: the statement follows the 5-byte header directly.
    EXPECT_EQ((std::vector<Call>{text({0xFF21}), control(3, 0), kEnd}), Japan({0x0E, 0x41, 0x0D}));
    EXPECT_TRUE(log.contains("CaptionTrans", "data new length = 8, sizeof(int+unsigned char) = 5, "
                                             "patternDataLength = 0, captionDataLength = 3, "));
    EXPECT_TRUE(log.contains("CaptionTrans", "========== Japan Caption Start ========== nFrameCounter = 2"));
    EXPECT_TRUE(log.contains("CaptionTrans", "New Line"));
    EXPECT_TRUE(log.contains("CaptionTrans", "---------- Japan Caption End ----------"));

    struct Case {
        const char* what;
        Bytes statement;
        std::vector<Call> calls;
    } cases[] = {
        {"TIME wait", {0x9D, 0x20, 0x45}, {control(100, 500), kEnd}},
        {"TIME other", {0x9D, 0x21, 0x45}, {kEnd}},
        {"CS discards the run", {0x0E, 0x41, 0x42, 0x0C, 0x43}, {control(1, 0), text({0xFF23}), kEnd}},
        {"colours", {0x80, 0x87, 0x0E, 0x41}, {control(2, 0), control(2, 7), text({0xFF21}), kEnd}},
        {"sizes", {0x88, 0x89, 0x8A}, {control(4, 1), control(4, 2), control(4, 3), kEnd}},
        {"flashing", {0x91, 0x40, 0x91, 0x47, 0x91, 0x4F, 0x91, 0x41},
         {control(5, 1), control(5, 2), control(5, 3), kEnd}},
        {"DEL", {0x0E, 0x41, 0x7F, 0x42}, {text({0xFF21}), control(6, 0), text({0xFF22}), kEnd}},
        {"kanji, hiragana, katakana", {0x30, 0x21, 0x1B, 0x6E, 0x22, 0x1B, 0x2B, 0x31, 0x1B, 0x6F, 0x22, 0x0F, 0x7D, 0x7A},
         {text({0x4E9C, 0x3042, 0x30A2, 0xE2BC}), kEnd}},
        {"LS3 brings the macro set, which has no 0x22", {0x1B, 0x6F, 0x22}, {kEnd}},
        {"GR kanji and the 0xFD 0xFA pair", {0xB0, 0xA1, 0xFD, 0xFA, 0xA1, 0xA2}, {text({0x4E9C, 0x266A, 0x3001}), kEnd}},
        {"a space", {0x0E, 0x41, 0x20, 0x42}, {text({0xFF21, 0x20, 0xFF22}), kEnd}},
        {"a GL second byte out of range is not consumed", {0x30, 0x0D, 0x30}, {text({0x30FB}), control(3, 0),
                                                                                text({0x30FB}), kEnd}},
        {"a GR second byte out of range", {0xB0, 0x0D}, {text({0x30FB}), control(3, 0), kEnd}},
        {"SS3 calls a default macro, SS2 takes one hiragana", {0x1D, 0x61, 0x9B, 0x37, 0x20, 0x53, 0x19, 0x41, 0x30, 0x21},
         {text({0x3061, 0x4E9C}), kEnd}},
    };
    for (const Case& c : cases) {
        std::vector<Call> got = Japan(c.statement);
        EXPECT_EQ(c.calls, got) << c.what << ": " << describe(got);
    }
}

// glibc calls this for every %d any printf formats while it is registered.
int gFormattedIntegers = 0;

int CountingIntegerConversion(FILE* stream, const struct printf_info* info, const void* const* args)
{
    ++gFormattedIntegers;
    long v = info->is_long ? *static_cast<const long*>(args[0]) : *static_cast<const int*>(args[0]);
    char digits[24];
    int n = 0;
    unsigned long m = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        digits[n++] = (char)('0' + m % 10);
        m /= 10;
    } while (m);
    if (v < 0) digits[n++] = '-';
    for (int i = n - 1; i >= 0; --i) fputc(digits[i], stream);
    return n;
}

int IntegerArgument(const struct printf_info* info, size_t n, int* types, int* sizes)
{
    if (n > 0) {
        types[0] = info->is_long ? (PA_INT | PA_FLAG_LONG) : PA_INT;
        sizes[0] = info->is_long ? (int)sizeof(long) : (int)sizeof(int);
    }
    return 1;
}

// Every call logs its lengths and each control cell at debug level: below TANSY_LOG_LEVEL none
// of it may be formatted.
TEST(TranscodeJapan, DebugLinesBelowTheLogLevelAreNotFormatted)
{
    Bytes r = record(0, {}, {0x80, 0x87, 0x0E, 0x41, 0x9D, 0x20, 0x45, 0x0D});
    auto formatted = [&](const char* level) {
        setenv("TANSY_LOG_LEVEL", level, 1);
        android::log_reload_settings();
        android::LogCapture log;
        gFormattedIntegers = 0;
        register_printf_specifier('d', CountingIntegerConversion, IntegerArgument);
        std::vector<Call> got = transcode(r);
        register_printf_specifier('d', nullptr, nullptr);
        EXPECT_EQ(6u, got.size()) << level;
        return std::make_pair(gFormattedIntegers, log.count("CaptionTrans", ""));
    };
    auto [errorFormats, errorLines] = formatted("E");
    auto [debugFormats, debugLines] = formatted("D");
    unsetenv("TANSY_LOG_LEVEL");
    android::log_reload_settings();
    EXPECT_EQ(0, errorFormats);
    EXPECT_EQ(0u, errorLines);
    // At D the hook sees at least the lengths (4), the cell count (1) and the two colours (2).
    EXPECT_GE(debugFormats, 7);
    EXPECT_EQ(7u, debugLines);
}

// Parameters are consumed whole and never printed; the run goes on across them.
TEST(TranscodeJapan, ControlParametersAreNotText)
{
    struct Case {
        const char* what;
        Bytes control;
    } cases[] = {
        {"ESC ( F", {0x1B, 0x28, 0x4A}},     {"ESC * SP F", {0x1B, 0x2A, 0x20, 0x41}},
        {"ESC $ F", {0x1B, 0x24, 0x42}},     {"ESC $ + SP F", {0x1B, 0x24, 0x2B, 0x20, 0x40}},
        {"SZX", {0x8B, 0x60}},               {"COL 1", {0x90, 0x51}},
        {"COL 2", {0x90, 0x20, 0x44}},       {"CDC", {0x92, 0x20, 0x40}},
        {"POL", {0x93, 0x40}},               {"WMM", {0x94, 0x44}},
        {"MACRO", {0x95, 0x4F}},             {"MACRO definition", {0x95, 0x40, 0x61, 0x1B, 0x28, 0x4A, 0x95, 0x4F}},
        {"HLC", {0x97, 0x41}},               {"RPC", {0x98, 0x42}},
        {"APS", {0x1C, 0x41, 0x42}},         {"PAPF", {0x16, 0x41}},
        {"CSI", {0x9B, 0x31, 0x37, 0x30, 0x3B, 0x33, 0x30, 0x20, 0x5F}},
        {"SPL STL", {0x99, 0x9A}},
    };
    for (const Case& c : cases) {
        Bytes s{0x0E, 0x41};
        s.reserve(s.size() + c.control.size() + 1);
        s.insert(s.end(), c.control.begin(), c.control.end());
        s.push_back(0x42);
        std::vector<Call> got = Japan(s);
        EXPECT_EQ((Units{0xFF21, 0xFF22}), TextOf(got)) << c.what << ": " << describe(got);
        EXPECT_EQ(1, std::count_if(got.begin(), got.end(), [](const Call& k) { return k.null; })) << c.what;
        // Cut off at any point, a control takes nothing past the statement.
        for (size_t cut = 3; cut < s.size(); ++cut) Japan(Bytes(s.begin(), s.begin() + (long)cut));
    }
}

TEST(TranscodeJapan, GlyphsOfTheRecordsPatterns)
{
    Pattern a{0x4121, 18, 36, Bytes(162, 0x0F)}, b{0x4122, 2, 2, {1}};
    // ESC * SP 0x41 puts DRCS-1 in G2; LS2R brings it to GR; ESC ( SP 0x41 and LS0 to GL.
    Bytes s{0x1B, 0x2A, 0x20, 0x41, 0x1B, 0x7D, 0xA1, 0x0E, 0x41, 0xA2, 0xA3, 0x1B, 0x28, 0x20, 0x41, 0x0F, 0x22};
    std::vector<Call> got = Japan(s, {a, b});
    Call glyphA;
    glyphA.words.assign(162, 0x0F);
    glyphA.count = 162;
    glyphA.a = 18;
    glyphA.b = 36;
    Call glyphB;
    glyphB.words = {1};
    glyphB.count = 1;
    glyphB.a = 2;
    glyphB.b = 2;
    // 0xA3 (0x4123) has no pattern: nothing; a redesignation of G2 ends the DRCS set there.
    EXPECT_EQ((std::vector<Call>{glyphA, text({0xFF21}), glyphB, glyphB, kEnd}), got) << describe(got);
    EXPECT_EQ((std::vector<Call>{text({0x3050, 0x3041}), kEnd}),
              Japan({0x1B, 0x2A, 0x20, 0x41, 0x1B, 0x2A, 0x30, 0x1B, 0x7D, 0xB0, 0xA1}, {a}));
    // Without a DRCS designation no byte is a glyph, whatever its value.
    EXPECT_EQ((std::vector<Call>{text({0x30FB}), kEnd}), Japan({0x21}, {a}));
}

// Designations, shifts and macros as broadcasts use them; the sets libaribb24 does not read
// (mosaic, JIS X 0201 katakana, JIS compatible kanji plane 2) give what their definitions say.
TEST(TranscodeJapan, CodeSetState)
{
    Pattern drcs0{0x4021, 2, 2, {7}}, drcs10{0x4A21, 2, 2, {8}};
    Call glyph = text({7}), glyph10 = text({8});
    glyph.a = glyph.b = glyph10.a = glyph10.b = 2;
    struct Case {
        const char* what;
        Bytes statement;
        std::vector<Call> calls;
    } cases[] = {
        {"katakana into G1, LS1", {0x1B, 0x29, 0x31, 0x0E, 0x26, 0x3D}, {text({0x30A6, 0x30BD}), kEnd}},
        {"SS3 calls macro 0x61, hiragana from GR, a middle size", {0x1D, 0x61, 0xA2, 0xF9, 0x89, 0xFA},
         {text({0x3042, 0x30FC}), control(4, 2), text({0x3002}), kEnd}},
        {"katakana in G1, then LS2 for the hiragana prolonged sound mark",
         {0x1B, 0x29, 0x31, 0x0E, 0x56, 0x36, 0x1B, 0x6E, 0x79}, {text({0x30D6, 0x30B6, 0x30FC}), kEnd}},
        {"kana marks: hiragana, katakana, macro 0x60 and GR",
         {0x1B, 0x29, 0x30, 0x0E, 0x77, 0x78, 0x79, 0x1B, 0x29, 0x31, 0x77, 0x78, 0x79, 0x1D, 0x60, 0xF7, 0xF8, 0xF9},
         {text({0x309D, 0x309E, 0x30FC, 0x30FD, 0x30FE, 0x30FC, 0x309D, 0x309E, 0x30FC}), kEnd}},
        {"GR follows G2 once invoked", {0x1B, 0x7D, 0x1B, 0x2A, 0x31, 0xA2, 0x1B, 0x2A, 0x4A, 0xC1},
         {text({0x30A2, 0xFF21}), kEnd}},
        {"a single shift to a 2-byte set takes two bytes", {0x1B, 0x28, 0x4A, 0x1B, 0x24, 0x2A, 0x42, 0x19, 0x30, 0x21, 0x41},
         {text({0x4E9C, 0xFF21}), kEnd}},
        {"the single shift waits past controls for its GL character", {0x19, 0x20, 0x0D, 0xA4, 0xA2, 0x22, 0x30, 0x21},
         {text({0x20}), control(3, 0), text({0x3042, 0x3042, 0x4E9C}), kEnd}},
        // libaribb24 does not obey this designation.
        {"a macro set designated into G0", {0x1B, 0x28, 0x20, 0x70, 0x6E, 0x21, 0x0E, 0x21}, {text({0x30A1, 0x3041}), kEnd}},
        {"a mosaic set takes one byte a character and gives none", {0x1B, 0x28, 0x32, 0x21, 0x22, 0x0E, 0x41},
         {text({0xFF21}), kEnd}},
        {"mosaic macro 0x63, then ESC ) J", {0x1D, 0x63, 0x0E, 0x41, 0x1B, 0x29, 0x4A, 0x41}, {text({0xFF21}), kEnd}},
        {"JIS X 0201 katakana are half-width", {0x1B, 0x29, 0x49, 0x0E, 0x31, 0x5F, 0x60}, {text({0xFF71, 0xFF9F}), kEnd}},
        {"JIS compatible kanji plane 2 takes two bytes and gives none", {0x1B, 0x24, 0x3A, 0x21, 0x21, 0x0E, 0x41},
         {text({0xFF21}), kEnd}},
        {"a 2-byte DRCS takes two bytes and has no pattern here", {0x1B, 0x24, 0x29, 0x20, 0x40, 0x0E, 0x21, 0x21, 0x0F, 0x30, 0x21},
         {text({0x4E9C}), kEnd}},
        {"macro 0x62 puts the DRCS of final byte 0x40 in G1", {0x1D, 0x62, 0x0E, 0x21}, {glyph, kEnd}},
        {"DRCS-10 is not the alphanumeric set", {0x1B, 0x28, 0x20, 0x4A, 0x21, 0x1D, 0x69, 0x21}, {glyph10, glyph10, kEnd}},
        {"an incomplete designation at the end", {0x0E, 0x41, 0x1B, 0x29}, {text({0xFF21}), kEnd}},
    };
    for (const Case& c : cases) {
        std::vector<Call> got = Japan(c.statement, {drcs0, drcs10});
        EXPECT_EQ(c.calls, got) << c.what << ": " << describe(got);
    }
}

TEST(TranscodeJapan, WorkingStorageLimits)
{
    // 150 new lines: 100 cells, then the end call.
    std::vector<Call> got = Japan(Bytes(150, 0x0D));
    ASSERT_EQ(101u, got.size());
    EXPECT_EQ(kEnd, got.back());
    // 300 characters fill more than one cell; none is lost.
    Bytes s{0x0E};
    s.insert(s.end(), 300, 0x41);
    got = Japan(s);
    EXPECT_EQ(Units(300, 0xFF21), TextOf(got));
    for (auto& c : got) EXPECT_LE(c.count, 255);
    // Only the first 15 patterns are matched.
    std::vector<Pattern> many;
    for (int i = 0; i < 16; ++i) many.push_back({(uint16_t)(0x4121 + i), 1, 1, {(uint8_t)i}});
    Bytes g{0x1B, 0x28, 0x20, 0x41};
    for (int i = 0; i < 16; ++i) g.push_back((uint8_t)(0x21 + i));
    got = Japan(g, many);
    EXPECT_EQ(16u, got.size());
}

TEST(TranscodeRecord, LengthsAreCheckedBeforeAnything)
{
    Pattern p{0x4121, 2, 2, {1, 2, 3}};
    Bytes r = record(0, {p}, {0x0E, 0x41});
    EXPECT_EQ(2u, transcode(r).size());
    // Shorter than 5 + 14 N + the pattern bytes: no callbacks at all.
    for (size_t cut : {0, 4, 5, 18, 19, 21}) EXPECT_TRUE(transcode(Bytes(r.begin(), r.begin() + (long)cut)).empty()) << cut;
    Bytes bad = r;
    bad[13] = 0xFF;  // pattern length 0x..FF: past the record
    bad[14] = 0xFF;
    EXPECT_TRUE(transcode(bad).empty());
    transcodeCaption(nullptr, 10, nullptr);
}

TEST(TranscodeBrazil, FirstThreeTextCellsAndNoEndCall)
{
    Bytes five;
    for (char c : std::string("um\rdois\rtres\rquatro\rcinco")) five.push_back((uint8_t)c);
    std::vector<Call> got = Brazil(five);
    auto t = [](const char* s, int index) {
        Units u;
        for (const char* p = s; *p; ++p) u.push_back((uint8_t)*p);
        return text(u, index);
    };
    EXPECT_EQ((std::vector<Call>{t("um", 0), t("dois", 1), t("tres", 2)}), got) << describe(got);

    struct Case {
        const char* what;
        Bytes statement;
        size_t calls;
    } cases[] = {
        {"ESC ends it", {'a', 0x1B, 0x28, 0x42, 'b'}, 0},
        {"LS1 ends it", {'a', 0x0E, 'b'}, 0},
        {"LS0 ends it", {'a', 0x0F, 'b'}, 0},
        {"SS2 ends it", {'a', 0x19, 'b'}, 0},
        {"unassigned C1 ends it", {'a', 0x8C, 'b'}, 0},
        {"controls with parameters go on", {'a', 0x9B, 0x37, 0x20, 0x53, 0x1C, 0x4C, 0x40, 0x90, 0x50, 0x91, 0x40,
                                            0x9D, 0x20, 0x41, 0x8B, 0x60, 0x88, 'b'}, 1},
        {"colours split the run", {'a', 0x87, 'b'}, 2},
        {"CS discards", {'a', 0x0C, 'b'}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.calls, Brazil(c.statement).size()) << c.what;
    EXPECT_EQ((Units{'a', 'b'}), TextOf(Brazil({'a', 0x9B, 0x37, 0x20, 0x53, 0x1C, 0x4C, 0x40, 'b'}), false));
    EXPECT_EQ((Units{'N', 0xE3, 'o'}), TextOf(Brazil({'N', 0xE3, 'o'}), false));
}

TEST(TranscodeSamples, RealCaptionsGiveTheirCells)
{
    Bytes one = sample("sample_data_1.bin"), drcs = sample("sample_data_drcs_1.bin"),
          latin = sample("sample_data_latin_1.bin");
    if (one.empty() || drcs.empty() || latin.empty()) GTEST_SKIP() << "no shared caption samples";

    std::vector<Frame> frames = parsePayload(latin);
    ASSERT_EQ(1u, frames.size());
    std::vector<Call> got = transcode(record(1, {}, frames[0].statement));
    ASSERT_EQ(3u, got.size()) << describe(got);
    EXPECT_EQ("Não, gente, por mim, se", utf8(got[0].words));
    EXPECT_EQ("quiserem falar sobre", utf8(got[1].words));
    EXPECT_EQ("isso, menor problema,", utf8(got[2].words));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, got[i].a);

    frames = parsePayload(one);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ((std::vector<Call>{control(1, 0), kEnd}), transcode(record(0, {}, frames[0].statement)));
    got = transcode(record(0, {}, frames[1].statement));
    // Row 93 cell 90 is an additional symbol, which takes a private-use code here.
    EXPECT_EQ((std::vector<Call>{control(4, 3), control(2, 7), text({0xE2BC, 0x301C}), kEnd}), got) << describe(got);

    frames = parsePayload(drcs);
    ASSERT_EQ(2u, frames.size());
    std::vector<Pattern> patterns = frames[1].patterns;
    got = transcode(record(0, patterns, frames[1].statement));
    std::vector<std::pair<int, int>> glyphs;
    for (auto& c : got) {
        if (!c.null && c.count > 100) glyphs.push_back({c.count, c.a});
    }
    // 0x4121, 0x4122, 0x4123, 0x4121, 0x4122 in the order the statement draws them.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{162, 18}, {162, 18}, {324, 36}, {162, 18}, {162, 18}}), glyphs)
        << describe(got);
    EXPECT_EQ(kEnd, got.back());
}

TEST(TranscodeExport, OnlyTheDecoratedNameIsExported)
{
    std::string path = std::string(TANSY_BINARY_DIR) + "/lib/libTansyPG.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) GTEST_SKIP() << "cannot load " << path << ": " << dlerror();
    EXPECT_NE(nullptr, dlsym(lib, "_Z16transcodeCaptionPKhiPFvPiiiiE"));
    EXPECT_EQ(nullptr, dlsym(lib, "transcodeCaption"));
    EXPECT_EQ(nullptr, dlsym(lib, "_Z11Row2UnicodePKhjPt"));
    dlclose(lib);
}

#ifdef TANSY_HAVE_ARIBB24
// libaribb24 reads the same PES (its parser) and statements (its decoder). Both sides are
// normalised: full-width ASCII and the ideographic space to ASCII, new lines dropped; DRCS
// characters, which libaribb24 writes as U+3013, are dropped too unless the glyph cells are
// rendered as U+3013 on our side. Differences expected in advance: additional symbols
// (libaribb24 gives their Unicode, we give private-use codes: FoldPrivateUse maps them), and the
// Latin set, which libaribb24 does not read.
std::string hex(const Bytes& b)
{
    std::string out;
    char x[4];
    for (uint8_t v : b) {
        snprintf(x, sizeof x, "%02x ", v);
        out += x;
    }
    return out;
}

Units Normalise(const Units& u, bool keepDrcs = false)
{
    Units out;
    for (uint32_t c : u) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0x3000) c = ' ';
        if (c == '\n' || (c == 0x3013 && !keepDrcs)) continue;
        out.push_back(c);
    }
    return out;
}

Units Aribb24(const Bytes& pesPayload, bool parse)
{
    arib_instance_t* inst = arib_instance_new(nullptr);
    const unsigned char* data = pesPayload.data();
    size_t size = pesPayload.size();
    if (parse) {
        arib_parse_pes(arib_get_parser(inst), pesPayload.data(), pesPayload.size());
        data = arib_parser_get_data(arib_get_parser(inst), &size);
    }
    arib_decoder_t* d = arib_get_decoder(inst);
    arib_initialize_decoder_a_profile(d);
    std::vector<char> out(size * 8 + 64, 0);
    size_t n = arib_decode_buffer(d, data, size, out.data(), out.size());
    arib_finalize_decoder(d);
    arib_instance_destroy(inst);
    return codePoints(std::string(out.data(), n));
}

// Text cells as they are, each glyph cell as U+3013.
Units Rendered(const std::vector<Call>& calls)
{
    Units u;
    for (auto& c : calls) {
        if (c.null) continue;
        if (c.a == 0 && c.b == 0) {
            u.insert(u.end(), c.words.begin(), c.words.end());
        } else {
            u.push_back(0x3013);
        }
    }
    return u;
}

// Our private-use code of each additional symbol (rows 90-94 of the kanji set) to libaribb24's
// reading of the same character.
const std::map<uint32_t, Units>& PrivateUseToUnicode()
{
    static std::map<uint32_t, Units> map = [] {
        std::map<uint32_t, Units> m;
        for (uint8_t row = 90; row <= 94; ++row) {
            for (uint8_t cell = 1; cell <= 94; ++cell) {
                Bytes s{(uint8_t)(0x20 + row), (uint8_t)(0x20 + cell)};
                Units ours = TextOf(Japan(s));
                if (ours.size() == 1 && ours[0] >= 0xE000 && ours[0] <= 0xF8FF) m[ours[0]] = Aribb24(s, false);
            }
        }
        return m;
    }();
    return map;
}

Units FoldPrivateUse(const Units& u)
{
    Units out;
    for (uint32_t c : u) {
        auto it = PrivateUseToUnicode().find(c);
        if (it == PrivateUseToUnicode().end()) {
            out.push_back(c);
        } else {
            out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
    return out;
}

Units Ours(const Bytes& pesPayload)
{
    Units u;
    for (auto& f : parsePayload(pesPayload)) {
        Units t = Rendered(transcode(record(0, f.patterns, f.statement)));
        u.insert(u.end(), t.begin(), t.end());
    }
    return u;
}

TEST(TranscodeOracle, Libaribb24ReadsTheSamplesAlike)
{
    Bytes one = sample("sample_data_1.bin"), drcs = sample("sample_data_drcs_1.bin");
    if (one.empty() || drcs.empty()) GTEST_SKIP() << "no shared caption samples";
    Units ours = Normalise(Ours(one));
    Units theirs = Normalise(Aribb24(one, true));
    ASSERT_EQ(2u, ours.size());
    EXPECT_EQ(0xE2BCu, ours[0]);  // additional symbol ♬
    EXPECT_EQ(theirs, Normalise(FoldPrivateUse(ours))) << utf8(theirs) << " / " << utf8(ours);

    // The DRCS sample: a default macro and ESC ) 0 / ESC ) J redesignate G1 between katakana,
    // hiragana and alphanumerics; DRCS-1 in G2 is drawn from GR after LS2R. libaribb24 puts
    // characters of its own for the glyphs it knows (a space for one of them here): the
    // comparison leaves glyphs and spaces out.
    ours = Normalise(Ours(drcs), true);
    EXPECT_EQ("〓バサバサッ!〓しらきいん りりちよ(白鬼院〓々蝶)〓あっ…〓", utf8(ours));
    auto bare = [](Units u) {
        u.erase(std::remove_if(u.begin(), u.end(), [](uint32_t c) { return c == 0x3013 || c == ' '; }), u.end());
        return u;
    };
    theirs = Normalise(Aribb24(drcs, true));
    EXPECT_EQ(bare(theirs), bare(ours)) << utf8(theirs) << " / " << utf8(ours);
}

// Caption statements over the mechanisms of the code-set state, with a model of that state just
// good enough to write whole characters: which element holds a 2-byte set, a DRCS set or the
// macro set. Characters come from 0x30-0x4F (0xB0-0xCF from GR): kanji of rows and cells
// 16-47, digits and capitals, kana away from the positions where libaribb24 reads otherwise
// (alphanumeric 0x22, 0x27, 0x5C, 0x7E; hiragana 0x74-0x76). The mosaic sets, and so the
// macros 0x63-0x65 and 0x6F, are left out: libaribb24 stops decoding at them; so is ESC I SP p,
// the macro set's designation, which libaribb24 does not obey, and the DRCS sets of final bytes
// 0x42 and 0x4A (with the macros 0x66, 0x69 and 0x6B that use them), which libaribb24 reads as
// the kanji and alphanumeric sets. A single shift to a 2-byte set from a 1-byte set in GL is
// left out too: libaribb24 then takes one byte.
enum Mechanism : unsigned {
    ONE_BYTE_SETS = 1,   // ESC I F into G0-G3
    TWO_BYTE_SETS = 2,   // ESC $ F, ESC $ I F
    DRCS_SETS = 4,       // ESC I SP F, with the record's patterns for the codes drawn
    LOCKING_GL = 8,      // LS0, LS1, LS2, LS3
    LOCKING_GR = 16,     // LS1R, LS2R, LS3R
    SINGLE_SHIFTS = 32,  // SS2, SS3
    MACROS = 64,         // default macros called from G3 through SS3, LS3 and LS3R
};

class StatementWriter {
public:
    StatementWriter(std::mt19937& r, unsigned m) : rng(r), mechanisms(m) {}

    Bytes s;
    std::vector<Pattern> patterns;
    unsigned used = 0;  // mechanisms written so far

    void step()
    {
        switch (rng() % 12) {
        case 0: designate(); break;
        case 1:
        case 2: lockingShift(); break;
        case 3:
            if (has(SINGLE_SHIFTS) || (has(MACROS) && g[3].kind == Kind::Macro)) singleShift();
            break;
        case 4: control(); break;
        case 5:
            if (gr >= 0) character(gr, true);
            break;
        default: character(gl, false); break;
        }
    }

private:
    enum class Kind { OneByte, TwoByte, Drcs, Macro };
    struct Set {
        Kind kind;
        uint8_t final;
    };
    std::mt19937& rng;
    unsigned mechanisms;
    Set g[4] = {{Kind::TwoByte, 0}, {Kind::OneByte, 0}, {Kind::OneByte, 0}, {Kind::Macro, 0}};
    int gl = 0, gr = -1;

    bool has(unsigned m) const { return (mechanisms & m) != 0; }
    uint8_t pick(std::initializer_list<uint8_t> v) { return v.begin()[rng() % v.size()]; }

    void designate()
    {
        std::vector<unsigned> kinds;
        for (unsigned m : {ONE_BYTE_SETS, TWO_BYTE_SETS, DRCS_SETS}) {
            if (has(m)) kinds.push_back(m);
        }
        if (kinds.empty()) return;
        unsigned m = kinds[rng() % kinds.size()];
        int e = (int)(rng() % 4);
        uint8_t i = (uint8_t)(0x28 + e);
        if (m == ONE_BYTE_SETS) {
            s.insert(s.end(), {0x1B, i, pick({0x4A, 0x30, 0x31, 0x36, 0x37, 0x38})});
            g[e] = {Kind::OneByte, 0};
        } else if (m == TWO_BYTE_SETS) {
            uint8_t f = pick({0x42, 0x39, 0x3B});
            if (e == 0) {
                s.insert(s.end(), {0x1B, 0x24, f});
            } else {
                s.insert(s.end(), {0x1B, 0x24, i, f});
            }
            g[e] = {Kind::TwoByte, 0};
        } else {
            uint8_t f = pick({0x41, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F});
            s.insert(s.end(), {0x1B, i, 0x20, f});
            g[e] = {Kind::Drcs, f};
        }
        used |= m;
    }

    void lockingShift()
    {
        bool toGr = has(LOCKING_GR) && (!has(LOCKING_GL) || rng() % 2);
        if (toGr) {
            int e = 1 + (int)(rng() % 3);
            s.insert(s.end(), {0x1B, (uint8_t)(e == 1 ? 0x7E : e == 2 ? 0x7D : 0x7C)});
            gr = e;
            used |= LOCKING_GR;
        } else if (has(LOCKING_GL) || has(MACROS)) {
            int e = (int)(rng() % 4);
            if (!has(LOCKING_GL)) e = 3;  // LS3 to reach the macro set
            if (e == 0) s.push_back(0x0F);
            if (e == 1) s.push_back(0x0E);
            if (e >= 2) s.insert(s.end(), {0x1B, (uint8_t)(e == 2 ? 0x6E : 0x6F)});
            gl = e;
            if (has(LOCKING_GL)) used |= LOCKING_GL;
        }
    }

    void singleShift()
    {
        int e = has(SINGLE_SHIFTS) ? 2 + (int)(rng() % 2) : 3;
        if (g[e].kind == Kind::TwoByte && g[gl].kind != Kind::TwoByte) return;  // libaribb24 takes one byte
        s.push_back(e == 2 ? 0x19 : 0x1D);
        if (rng() % 4 == 0) control();  // the shift waits for the next GL character
        if (has(SINGLE_SHIFTS)) used |= SINGLE_SHIFTS;
        character(e, false);
    }

    void control()
    {
        switch (rng() % 5) {
        case 0: s.push_back((uint8_t)(0x80 + rng() % 8)); break;
        case 1: s.push_back((uint8_t)(0x88 + rng() % 3)); break;
        case 2: s.push_back(0x20); break;
        case 3: s.push_back(0x0D); break;
        default: s.insert(s.end(), {0x9B, 0x31, 0x3B, 0x32, 0x20, 0x61}); break;
        }
    }

    // One character of element, from GL or GR.
    void character(int element, bool fromGr)
    {
        uint8_t high = fromGr ? 0x80 : 0;
        Set& set = g[element];
        if (set.kind == Kind::Drcs) {
            uint8_t c = (uint8_t)(0x21 + rng() % 3);
            uint16_t code = (uint16_t)(set.final << 8 | c);
            bool known = std::any_of(patterns.begin(), patterns.end(), [&](const Pattern& p) { return p.code == code; });
            if (!known && patterns.size() == CAPTION_MAX_GLYPH_CODES) {
                // No room for another pattern: an alphanumeric character in its place.
                s.insert(s.end(), {0x1B, (uint8_t)(0x28 + element), 0x4A});
                set = {Kind::OneByte, 0};
            } else {
                if (!known) patterns.push_back({code, 2, 2, {(uint8_t)patterns.size()}});
                s.push_back(c | high);
                return;
            }
        }
        if (set.kind == Kind::Macro) {
            static const uint8_t kMacros[] = {0x60, 0x61, 0x62, 0x67, 0x68, 0x6A, 0x6C, 0x6D, 0x6E};
            uint8_t m = kMacros[rng() % sizeof kMacros];
            s.push_back(m | high);
            applyMacro(m);
            used |= MACROS;
            return;
        }
        s.push_back((uint8_t)((0x30 + rng() % 32) | high));
        if (set.kind == Kind::TwoByte) s.push_back((uint8_t)((0x30 + rng() % 32) | high));
    }

    // G0-G3 after a default macro, which then does LS0 and LS2R.
    void applyMacro(uint8_t m)
    {
        const Set K{Kind::TwoByte, 0}, O{Kind::OneByte, 0}, M{Kind::Macro, 0};
        auto d = [](int f) { return Set{Kind::Drcs, (uint8_t)f}; };
        switch (m) {
        case 0x60:
        case 0x61: g[0] = K, g[1] = O, g[2] = O; break;
        case 0x62: g[0] = K, g[1] = d(0x40), g[2] = O; break;
        case 0x6C:
        case 0x6D: g[0] = K, g[1] = d(0x43 + (m - 0x6C)), g[2] = O; break;
        case 0x6E: g[0] = O, g[1] = O, g[2] = O; break;
        default: {
            int f = 0x41 + (m - 0x66) * 3;  // 0x67, 0x68, 0x6A: three DRCS sets each
            g[0] = d(f), g[1] = d(f + 1), g[2] = d(f + 2);
            break;
        }
        }
        g[3] = M;
        gl = 0;
        gr = 2;
    }
};

TEST(TranscodeOracle, EachCodeSetMechanismAgreesWithLibaribb24)
{
    struct Case {
        const char* what;
        unsigned mechanisms;
    } cases[] = {
        {"1-byte sets into G0-G3", ONE_BYTE_SETS | LOCKING_GL},
        {"2-byte sets into G0-G3", TWO_BYTE_SETS | LOCKING_GL},
        {"DRCS sets", DRCS_SETS | LOCKING_GL | LOCKING_GR},
        {"locking shifts into GL", LOCKING_GL | ONE_BYTE_SETS},
        {"locking shifts into GR", LOCKING_GR | ONE_BYTE_SETS | TWO_BYTE_SETS},
        {"single shifts", SINGLE_SHIFTS | ONE_BYTE_SETS | TWO_BYTE_SETS | DRCS_SETS},
        {"default macros", MACROS | LOCKING_GR},
        {"all of them", ONE_BYTE_SETS | TWO_BYTE_SETS | DRCS_SETS | LOCKING_GL | LOCKING_GR | SINGLE_SHIFTS | MACROS},
    };
    std::mt19937 rng(0xB24);
    for (const Case& c : cases) {
        unsigned used = 0;
        for (int n = 0; n < 150; ++n) {
            StatementWriter w(rng, c.mechanisms);
            for (int k = 0; k < 40; ++k) w.step();
            used |= w.used;
            Units ours = Normalise(FoldPrivateUse(Rendered(Japan(w.s, w.patterns))), true);
            Units theirs = Normalise(Aribb24(w.s, false), true);
            ASSERT_EQ(theirs, ours) << c.what << ", statement " << n << " " << hex(w.s)
                                    << "\n" << utf8(theirs) << " / " << utf8(ours);
        }
        EXPECT_EQ(c.mechanisms, used & c.mechanisms) << c.what << ": not every mechanism was written";
    }
}

// Rows 90-94 of the kanji set (additional symbols, also the set ESC $ ;) give private-use
// codes that map one to one onto libaribb24's symbols.
TEST(TranscodeOracle, AdditionalSymbolsAreLibaribb24sSymbolsInPrivateUse)
{
    // The positions libaribb24 reads (it stops decoding at the others).
    std::vector<std::pair<uint8_t, uint8_t>> symbols;
    for (uint8_t row = 90; row <= 94; ++row) {
        for (uint8_t cell = 1; cell <= 94; ++cell) {
            Units ours = TextOf(Japan({(uint8_t)(0x20 + row), (uint8_t)(0x20 + cell)}));
            ASSERT_EQ(1u, ours.size());
            EXPECT_TRUE(ours[0] >= 0xE000 && ours[0] <= 0xF8FF) << (int)row << "/" << (int)cell;
            if (!PrivateUseToUnicode().at(ours[0]).empty()) symbols.push_back({row, cell});
        }
    }
    EXPECT_GT(symbols.size(), 200u);
    std::mt19937 rng(0x3B);
    for (int n = 0; n < 50; ++n) {
        Bytes s{0x1B, 0x24, 0x2A, 0x3B, 0x1B, 0x7D};  // the additional symbols into G2 and GR
        for (int k = 0; k < 20; ++k) {
            auto [row, cell] = symbols[rng() % symbols.size()];
            if (rng() % 2) {
                s.insert(s.end(), {(uint8_t)(0xA0 + row), (uint8_t)(0xA0 + cell)});
            } else {
                s.insert(s.end(), {(uint8_t)(0x20 + row), (uint8_t)(0x20 + cell)});  // G0 kanji
            }
        }
        EXPECT_EQ(Normalise(Aribb24(s, false)), Normalise(FoldPrivateUse(TextOf(Japan(s))))) << n;
    }
}

TEST(TranscodeOracle, Libaribb24ReadsGeneratedStatementsAlike)
{
    std::mt19937 rng(0xCA9);
    auto kanji = [&](Bytes& s) {
        // Level-1 kanji and row 4-5 kana: the same in both.
        int row = rng() % 2 ? 16 + (int)(rng() % 31) : 4 + (int)(rng() % 2);
        int cell = 1 + (int)(rng() % (row == 4 ? 83 : row == 5 ? 86 : 94));
        if (row == 47 && cell > 51) cell = 51;
        s.push_back((uint8_t)(0x20 + row));
        s.push_back((uint8_t)(0x20 + cell));
    };
    for (int n = 0; n < 200; ++n) {
        Bytes s;
        for (int k = 0; k < 30; ++k) {
            switch (rng() % 7) {
            case 0:
            case 1: kanji(s); break;
            case 2: s.insert(s.end(), {0x0E, (uint8_t)(0x30 + rng() % 10), (uint8_t)(0x41 + rng() % 26), 0x0F}); break;
            case 3: s.insert(s.end(), {0x1B, 0x6E, (uint8_t)(0x21 + rng() % 0x53), 0x0F}); break;
            case 4: s.push_back((uint8_t)(0x88 + rng() % 3)); break;
            case 5: s.push_back((uint8_t)(0x80 + rng() % 8)); break;
            default: s.insert(s.end(), {0x9B, 0x31, 0x3B, 0x32, 0x20, 0x61}); break;
            }
        }
        Units ours = Normalise(TextOf(Japan(s)));
        Units theirs = Normalise(Aribb24(s, false));
        ASSERT_EQ(theirs, ours) << "statement " << n << ": " << utf8(theirs) << " / " << utf8(ours);
    }
}
#endif

}  // namespace
