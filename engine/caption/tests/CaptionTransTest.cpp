// The exported transcoder: record parsing, the Japan and Brazil interpreters with their
// callback protocol, on golden statements, the real samples and libaribb24's reading of them.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <random>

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
        {"kanji, hiragana, katakana", {0x30, 0x21, 0x1B, 0x6E, 0x22, 0x1B, 0x6F, 0x22, 0x0F, 0x7D, 0x7A},
         {text({0x4E9C, 0x3042, 0x30A2, 0xE2BC}), kEnd}},
        {"GR kanji and the 0xFD 0xFA pair", {0xB0, 0xA1, 0xFD, 0xFA, 0xA1, 0xA2}, {text({0x4E9C, 0x266A, 0x3001}), kEnd}},
        {"a space", {0x0E, 0x41, 0x20, 0x42}, {text({0xFF21, 0x20, 0xFF22}), kEnd}},
        {"a GL second byte out of range is not consumed", {0x30, 0x0D, 0x30}, {text({0x30FB}), control(3, 0),
                                                                                text({0x30FB}), kEnd}},
        {"a GR second byte out of range", {0xB0, 0x0D}, {text({0x30FB}), control(3, 0), kEnd}},
        {"SS2 and SS3 take their byte", {0x1D, 0x61, 0x9B, 0x37, 0x20, 0x53, 0x19, 0x41, 0x30, 0x21},
         {text({0x4E9C}), kEnd}},
    };
    for (const Case& c : cases) {
        std::vector<Call> got = Japan(c.statement);
        EXPECT_EQ(c.calls, got) << c.what << ": " << describe(got);
    }
}

// Parameters are consumed whole and never printed; the run goes on across them.
TEST(TranscodeJapan, ControlParametersAreNotText)
{
    struct Case {
        const char* what;
        Bytes control;
    } cases[] = {
        {"ESC ( F", {0x1B, 0x28, 0x4A}},     {"ESC * SP F", {0x1B, 0x2A, 0x20, 0x41}},
        {"ESC $ F", {0x1B, 0x24, 0x42}},     {"ESC $ ) SP F", {0x1B, 0x24, 0x29, 0x20, 0x40}},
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
    EXPECT_EQ((std::vector<Call>{text({0x4E9C}), kEnd}),
              Japan({0x1B, 0x2A, 0x20, 0x41, 0x1B, 0x2A, 0x30, 0x1B, 0x7D, 0xB0, 0xA1}, {a}));
    // Without a DRCS designation no byte is a glyph, whatever its value.
    EXPECT_EQ((std::vector<Call>{text({0x30FB}), kEnd}), Japan({0x21}, {a}));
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
// normalised: full-width ASCII and the ideographic space to ASCII, new lines and DRCS dropped.
// Differences expected in advance: additional symbols (libaribb24 gives their Unicode, we give
// private-use codes), sets that a statement or a macro redesignates (we keep the fixed sets),
// and the Latin set, which libaribb24 does not read.
Units Normalise(const Units& u)
{
    Units out;
    for (uint32_t c : u) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0x3000) c = ' ';
        if (c == '\n' || c == 0x3013) continue;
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

Units Ours(const Bytes& pesPayload)
{
    Units u;
    for (auto& f : parsePayload(pesPayload)) {
        Units t = TextOf(transcode(record(0, f.patterns, f.statement)));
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
    ours[0] = 0x266C;
    EXPECT_EQ(theirs, ours) << utf8(theirs) << " / " << utf8(ours);

    // The DRCS sample: the kanji runs (G0, never redesignated) agree; the runs after LS1 differ
    // because a macro and ESC ) 0 redesignate G1 to katakana and hiragana, which we do not obey.
    ours = Normalise(Ours(drcs));
    theirs = Normalise(Aribb24(drcs, true));
    auto contains = [](const Units& hay, const std::string& needle) {
        Units n = codePoints(needle);
        return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
    };
    EXPECT_TRUE(contains(theirs, "白鬼院")) << utf8(theirs);
    EXPECT_TRUE(contains(ours, "白鬼院")) << utf8(ours);
    EXPECT_TRUE(contains(theirs, "々蝶")) << utf8(theirs);
    EXPECT_TRUE(contains(ours, "々蝶")) << utf8(ours);
    EXPECT_TRUE(contains(theirs, "バサバサッ"));
    EXPECT_TRUE(contains(ours, "P5P5C"));  // the same bytes in the fixed alphanumeric set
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
