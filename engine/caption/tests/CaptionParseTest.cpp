// The caption PES path: checks, data groups, units and DRCS, on real samples and generated ones.
#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "CaptionFixtures.h"
#include "caption/Caption.h"
#include "demux/Mpeg2System.h"
#include "os/DebugPolicy.h"
#include "tsgen/tsgen.h"

using namespace capfix;
using tsgen::captionDataUnit;
using tsgen::captionGroup;
using tsgen::captionPayload;
using tsgen::captionStatement;

namespace {

// Sets up a fresh engine, manager and log capture for each test. The tests mostly feed PES
// payloads straight to Caption_DataReceivedCallback and judge by the frames recorded in engine and
// the traces in log. log is declared last, so it starts after the engine is up and ends before it
// goes.
class CaptionParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TANSY_LOG_LEVEL");
        android::log_reload_settings();
        // Several tests assert on trace texts, so tracing must be on for the caption module;
        // TearDown turns the module's switch off again.
        DebugPolicy_SwitchOnTrace(1);
        DebugPolicy_SwitchOnModuleTrace(QE_CAPTION, 1);
    }
    void TearDown() override { DebugPolicy_SwitchOnModuleTrace(QE_CAPTION, 0); }

    // Hands a payload to the callback as the demultiplexer would.
    void deliver(Bytes payload, uint32_t pts = 90000, uint32_t mode = 0)
    {
        PesHeaderInfo info{};
        info.PTS = pts;
        Caption_DataReceivedCallback(0x130, payload.data(), (uint32_t)payload.size(), &info, &manager, mode, 0, 0);
    }
    Bytes statementPayload(const std::vector<Bytes>& units, uint8_t groupId = 0x01)
    {
        return captionPayload(captionGroup(groupId, captionStatement(units)));
    }
    Engine engine;
    CaptionManager manager{};
    android::LogCapture log;
};

TEST_F(CaptionParse, RealSamplesGiveTheirBodiesAndPatterns)
{
    Bytes one = sample("sample_data_1.bin"), drcs = sample("sample_data_drcs_1.bin"),
          latin = sample("sample_data_latin_1.bin");
    if (one.empty() || drcs.empty() || latin.empty()) GTEST_SKIP() << "no shared caption samples";

    // 45 ticks of info.PTS make one unit of ptsA and ptsB, so 45 * 1234 arrives as 1234.
    deliver(one, 45 * 1234);
    ASSERT_EQ(2u, engine.frames.size());
    EXPECT_EQ((Bytes{0x0C}), engine.frames[0].statement);
    EXPECT_EQ(63u, engine.frames[1].statement.size());
    EXPECT_EQ(0x9B, engine.frames[1].statement[0]);
    for (auto& f : engine.frames) {
        EXPECT_EQ(1234u, f.ptsA);
        EXPECT_EQ(1234u, f.ptsB);
        EXPECT_EQ(0x5A5Au, f.user);
        EXPECT_TRUE(f.patterns.empty());
    }

    engine.frames.clear();
    deliver(drcs);
    // Two bodies (CS, then the text), each with the three patterns of the PES.
    ASSERT_EQ(2u, engine.frames.size());
    for (auto& f : engine.frames) {
        ASSERT_EQ(3u, f.patterns.size());
        EXPECT_EQ(0x4121, f.patterns[0].code);
        EXPECT_EQ(0x4122, f.patterns[1].code);
        EXPECT_EQ(0x4123, f.patterns[2].code);
        EXPECT_EQ(18, f.patterns[0].width);
        EXPECT_EQ(36, f.patterns[0].height);
        // 18 x 36 pixels at two bits each are 1296 bits, or 162 bytes; the 36 x 36 pattern takes
        // 324.
        EXPECT_EQ(162u, f.patterns[0].bytes.size());
        EXPECT_EQ(162u, f.patterns[1].bytes.size());
        EXPECT_EQ(36, f.patterns[2].width);
        EXPECT_EQ(324u, f.patterns[2].bytes.size());
        // The first pattern starts right after its font header in the unit.
        EXPECT_EQ(Bytes(drcs.begin() + 0x1F, drcs.begin() + 0x1F + 162), f.patterns[0].bytes);
        // The first pattern ends at 31 + 162 = 193. Seven bytes of code and font header precede
        // each further one, so the third starts at 193 + 7 + 162 + 7 = 369 and ends at 693, which
        // is 0x2B5.
        EXPECT_EQ(Bytes(drcs.begin() + 0x2B5 - 324, drcs.begin() + 0x2B5), f.patterns[2].bytes);  // fills the unit
    }
    EXPECT_EQ(154u, engine.frames[1].statement.size());

    engine.frames.clear();
    deliver(latin);
    ASSERT_EQ(1u, engine.frames.size());
    EXPECT_EQ(150u, engine.frames[0].statement.size());
}

TEST_F(CaptionParse, LengthModeCrcAndHeaderChecks)
{
    // A 7-byte PES with a valid CRC reaches the group parse (here: an unknown group id).
    Bytes seven = captionPayload({0x3C, 0x00});
    // Three header bytes, two of group and two of CRC. 0x3C shifted right by two gives the id 0xf
    // named in the trace.
    ASSERT_EQ(7u, seven.size());
    deliver(seven);
    EXPECT_TRUE(log.contains(nullptr, "Caption_ParseDataGroup / data_group_id(0xf) Error"));

    log.clear();
    Bytes six = captionPayload({0x3C});
    deliver(six);
    Bytes big = statementPayload({captionDataUnit(0x20, Bytes(4200, 0x41))});
    // Cutting the payload also removes its CRC. Since no trace is expected, the length must be
    // refused before a CRC error could be reported.
    big.resize(4097);
    deliver(big);
    // This mode value drops a payload that is otherwise well formed, also without a trace.
    deliver(statementPayload({captionDataUnit(0x20, {0x41})}), 0, 0xFFFFFFFFu);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(engine.frames.empty());

    struct Case {
        size_t at;
        uint8_t value;
        bool refreshCrc;
        const char* trace;
    } cases[] = {
        {9, 0x21, false, "[QE_CAPTION] Caption_DataReceivedCallback / CRC 16 Error"},
        {0, 0x81, false, "[CAPTION] data_identifier syntax Error : 129"},
        {1, 0xFE, false, "[CAPTION] private_stream_id syntax Error : 254"},
        {2, 0xF1, false, "[CAPTION] Unknow byte syntax Error : 241"},
    };
    // Each case changes one byte of a newly built payload and leaves the CRC as it was. Byte 9
    // lies in the group and breaks the CRC; bytes 0 to 2 are the header, whose traces give the bad
    // value in decimal, 0x81 as 129.
    for (const Case& c : cases) {
        log.clear();
        Bytes p = statementPayload({captionDataUnit(0x20, {0x0E, 0x41})});
        p[c.at] = c.value;
        deliver(p);
        EXPECT_TRUE(log.contains(nullptr, c.trace)) << c.trace;
    }
    EXPECT_TRUE(engine.frames.empty());
}

TEST_F(CaptionParse, TwoBodiesShareThePatternsAndOtherUnitsAreSkipped)
{
    Bytes drcsUnit{2, 0x41, 0x21, 1, 0x01, 0, 16, 18};
    drcsUnit.insert(drcsUnit.end(), 36, 0xAA);  // 16 x 18, two tones: 36 bytes
    drcsUnit.insert(drcsUnit.end(), {0x41, 0x22, 0});  // a code without a font: no pattern
    // The pattern unit stands between the two bodies, yet the first body must carry its pattern
    // too, so frames can go out only after the whole loop is read.
    deliver(statementPayload({captionDataUnit(0x20, {0x0E, 0x41}), captionDataUnit(0x30, drcsUnit),
                              captionDataUnit(0x28, {1, 2, 3}), captionDataUnit(0x20, {0x0E, 0x42})}),
            45 * 10);
    ASSERT_EQ(2u, engine.frames.size());
    EXPECT_EQ((Bytes{0x0E, 0x41}), engine.frames[0].statement);
    EXPECT_EQ((Bytes{0x0E, 0x42}), engine.frames[1].statement);
    for (auto& f : engine.frames) {
        ASSERT_EQ(1u, f.patterns.size());
        EXPECT_EQ(0x4121, f.patterns[0].code);
        EXPECT_EQ(36u, f.patterns[0].bytes.size());
        EXPECT_EQ(10u, f.ptsB);
    }

    // A unit of parameter 0x29 drops the whole statement.
    engine.frames.clear();
    log.clear();
    // The body in front of the 0x29 unit is well formed and must still not come out.
    deliver(statementPayload({captionDataUnit(0x20, {0x0E, 0x41}), captionDataUnit(0x29, {1})}));
    EXPECT_TRUE(engine.frames.empty());
    EXPECT_TRUE(log.contains(nullptr, "[QE_CAPTION] Caption_ParseDataUnit / data_unit_parameter syntax Error"));
}

TEST_F(CaptionParse, StatementTimeAndSecondLanguageGating)
{
    // TMD 1: data_unit_loop_length follows the five bytes of STM.
    deliver(captionPayload(captionGroup(0x01, captionStatement({captionDataUnit(0x20, {0x0E, 0x43})}, 1))));
    ASSERT_EQ(1u, engine.frames.size());
    EXPECT_EQ((Bytes{0x0E, 0x43}), engine.frames[0].statement);

    engine.frames.clear();
    // Groups 0x01 and 0x21 carry the first language, 0x02 and 0x22 the second. With
    // selectedLanguage 0 just 0x21 of these three payloads gives a frame; with 1 just the
    // second-language pair does.
    Bytes second = statementPayload({captionDataUnit(0x20, {0x0E, 0x44})}, 0x02);
    Bytes secondB = statementPayload({captionDataUnit(0x20, {0x0E, 0x45})}, 0x22);
    Bytes firstB = statementPayload({captionDataUnit(0x20, {0x0E, 0x46})}, 0x21);
    deliver(second);
    deliver(secondB);
    deliver(firstB);
    ASSERT_EQ(1u, engine.frames.size());
    EXPECT_EQ(0x46, engine.frames[0].statement[1]);
    manager.selectedLanguage = 1;
    engine.frames.clear();
    deliver(second);
    deliver(secondB);
    deliver(firstB);
    ASSERT_EQ(2u, engine.frames.size());
    EXPECT_EQ(0x44, engine.frames[0].statement[1]);
    EXPECT_EQ(0x45, engine.frames[1].statement[1]);
}

TEST_F(CaptionParse, ManagementDataGivesTheFirstLanguageOnce)
{
    tsgen::CaptionLanguageLayout jpn, eng, por;
    eng.code = "eng";
    por.code = "por";
    por.dmf = 13;  // carries DC
    // The first language of the first management group is kept: por comes before jpn here, and the
    // later group with eng does not replace it.
    deliver(captionPayload(captionGroup(0x00, tsgen::captionManagement({por, jpn}))));
    deliver(captionPayload(captionGroup(0x20, tsgen::captionManagement({eng}))));
    EXPECT_EQ(0, memcmp(manager.ISO_639_language_code, "por", 3));
    EXPECT_TRUE(engine.frames.empty());

    Bytes data = tsgen::captionManagement({jpn});
    // Parses the management body alone, without group header or CRC, to look at the language list
    // itself.
    CaptionManagementData* m = Caption_ParseManagermentGroupA(data.data(), (uint32_t)data.size());
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->num_languages);
    ASSERT_NE(nullptr, m->languageList);
    EXPECT_EQ(0x0A, m->languageList->DMF);
    EXPECT_EQ(0x0F, m->languageList->Format);
    CaptionDataGroup g{m, nullptr};
    // The group handed to Caption_ClearDataGroup comes from OsDriver_AllocZero and not from the
    // stack. Neither copy nor m is used after that call.
    CaptionDataGroup* copy = static_cast<CaptionDataGroup*>(OsDriver_AllocZero(sizeof g));
    *copy = g;
    EXPECT_EQ(1, Caption_ClearDataGroup(copy));
    EXPECT_EQ(0, Caption_ClearDataGroup(nullptr));
    EXPECT_TRUE(log.contains(nullptr, "Caption_ClearDataGroup / Input parameter is NULL / Error"));
}

// Lengths from the stream that run past their enclosing buffer drop the PES, whatever they claim.
TEST_F(CaptionParse, LengthsBeyondTheirBuffersDropThePes)
{
    Bytes body = captionDataUnit(0x20, {0x0E, 0x41});
    Bytes font{1, 0x41, 0x21, 1, 0x01, 0, 16, 18};
    font.insert(font.end(), 36, 0x55);
    struct Case {
        const char* what;
        Bytes group;
    };
    Bytes statement = captionStatement({body});
    Bytes groupTooBig = captionGroup(0x01, statement);
    // The indexes here and below pick the low byte of a big-endian length. The group size is at 3
    // to 4, the loop length at 1 to 3 after the TMD byte, and the unit size at 6 to 8, since the
    // first unit starts at 4. captionPayload adds the CRC afterwards, so it matches and the length
    // is the one thing wrong.
    groupTooBig[4] += 1;  // data_group_size one past the PES
    Bytes loopTooBig = statement;
    loopTooBig[3] += 1;  // data_unit_loop_length one past the group
    Bytes unitTooBig = captionStatement({body});
    unitTooBig[8] += 1;  // data_unit_size one past the loop
    Bytes shortFont = font;
    // Leaves 35 of the 36 bytes that 16 x 18 pixels at one bit need.
    shortFont.resize(shortFont.size() - 1);
    Bytes manyCodes = font;
    manyCodes[0] = 2;  // a second code that is not there
    Case cases[] = {
        {"data_group_size", groupTooBig},
        {"data_unit_loop_length", captionGroup(0x01, loopTooBig)},
        {"data_unit_size", captionGroup(0x01, unitTooBig)},
        {"pattern bytes", captionGroup(0x01, captionStatement({body, captionDataUnit(0x30, shortFont)}))},
        {"NumberOfCode", captionGroup(0x01, captionStatement({body, captionDataUnit(0x30, manyCodes)}))},
        {"unit header", captionGroup(0x01, captionStatement({body, Bytes{0x1F, 0x20, 0x00}}))},
        {"unit separator", captionGroup(0x01, captionStatement({Bytes{0x1E, 0x20, 0, 0, 1, 0x41}}))},
        {"unit size 0", captionGroup(0x01, captionStatement({Bytes{0x1F, 0x20, 0, 0, 0}}))},
    };
    for (const Case& c : cases) {
        engine.frames.clear();
        deliver(captionPayload(c.group));
        EXPECT_TRUE(engine.frames.empty()) << c.what;
    }
    // The same units, held within their buffers, are delivered.
    deliver(captionPayload(captionGroup(0x01, captionStatement({body, captionDataUnit(0x30, font)}))));
    // Shows that the cases above fail for their lengths and not because such units are refused
    // anyway.
    ASSERT_EQ(1u, engine.frames.size());
    EXPECT_EQ(1u, engine.frames[0].patterns.size());
}

TEST(CaptionDrcs, PatternLengthCountsBitsPerPixel)
{
    // The first argument is two less than the number of levels, and a pixel takes the fewest bits
    // that can tell the levels apart. 3 means five levels and three bits: 18 * 36 * 3 / 8 = 243
    // bytes.
    EXPECT_EQ(36u, Caption_DrcsPatternLength(0, 16, 18));
    EXPECT_EQ(162u, Caption_DrcsPatternLength(2, 18, 36));
    EXPECT_EQ(324u, Caption_DrcsPatternLength(2, 36, 36));
    EXPECT_EQ(162u, Caption_DrcsPatternLength(1, 18, 36));  // three levels take two bits
    EXPECT_EQ(243u, Caption_DrcsPatternLength(3, 18, 36));  // five levels: three bits
    EXPECT_EQ(324u, Caption_DrcsPatternLength(14, 18, 36));  // sixteen levels: four bits
    // A single bit still takes a whole byte, so the length is rounded up.
    EXPECT_EQ(1u, Caption_DrcsPatternLength(0, 1, 1));
}

TEST(CaptionManagerTest, RegistersThePidAndReceivesPesThroughTheDemultiplexer)
{
    Engine engine;
    DebugPolicy_SwitchOnTrace(1);
    DebugPolicy_SwitchOnModuleTrace(QE_CAPTION, 1);
    android::LogCapture log;
    CaptionManager manager{};
    // PID 0 is refused, and a manager that never registered has nothing to terminate.
    EXPECT_EQ(0, CaptionManager_Initialize(&manager, 0));
    EXPECT_EQ(0, CaptionManager_Teminate(&manager));
    Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
    // Later counts are compared with this one, so the test does not depend on how many filters the
    // demultiplexer already holds.
    uint16_t before = Mpeg2System_GetFilterCount(sys);
    ASSERT_EQ(1, CaptionManager_Initialize(&manager, 0x130));
    EXPECT_EQ(1, manager.isRegistered);
    EXPECT_EQ(before + 1, Mpeg2System_GetFilterCount(sys));

    CaptionManager other{};
    // A second manager cannot take the same PID; it stays unregistered, and the first one goes on
    // receiving.
    EXPECT_EQ(0, CaptionManager_Initialize(&other, 0x130));
    EXPECT_EQ(0, other.isRegistered);
    EXPECT_TRUE(log.contains(nullptr, "CaptionManager_Initialize / Mpeg2System_AddPid(0x130) Fail Error"));

    CaptionManager_SetCaptionStatus(&manager, 1);
    EXPECT_EQ(1, CaptionManager_GetCaptionStatus(&manager));

    Bytes payload = captionPayload(captionGroup(0x01, captionStatement({captionDataUnit(0x20, {0x0E, 0x41, 0x0D})})));
    tsgen::Packetiser p;
    p.pesPacket(0x130, tsgen::pes(0xBD, payload, 90000 * 2));
    // The frame checked below is that of the first PES. A second PES and a null packet follow it,
    // and the check asks for at least one frame, not for two.
    p.pesPacket(0x130, tsgen::pes(0xBD, payload, 90000 * 3));
    p.nullPackets(1);
    Bytes ts = p.take();
    Mpeg2System_SetTargetStream(sys, 1);
    Mpeg2System_ProcessData(sys, ts.data(), (uint32_t)ts.size(), 1, 0);
    ASSERT_GE(engine.frames.size(), 1u);
    EXPECT_EQ((Bytes{0x0E, 0x41, 0x0D}), engine.frames[0].statement);
    EXPECT_EQ(2000u, engine.frames[0].ptsB);  // 90 kHz PTS 180000 = 2 s

    // Terminating gives the filter back, so the second call below finds no PID to remove and
    // returns 0 with a trace.
    EXPECT_EQ(1, CaptionManager_Teminate(&manager));
    EXPECT_EQ(0, manager.isRegistered);
    EXPECT_EQ(before, Mpeg2System_GetFilterCount(sys));
    EXPECT_EQ(0, CaptionManager_Teminate(&manager));
    EXPECT_TRUE(log.contains(nullptr, "CaptionManager_Teminate / RemovePid(0x130) Fail Error"));
    // This test does not use the fixture, so it turns the module trace off itself.
    DebugPolicy_SwitchOnModuleTrace(QE_CAPTION, 0);
}

}  // namespace
