// TST_CAMERA (0x0061): detection files and property, the flash tool (a fake program under the
// device root that logs its argv), flash writes through the helper simulator, the test-pattern
// configuration file and the request checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/tc_tst_camera_drv.h"
#include "handler_test_util.h"

// Sets the remembered mech shutter state that the handler's gate consults. With 1, request 82 is
// refused as a bad parameter (0x85); with 0 it goes on to the driver.
void TC_TST_CAMERA_reset_mech_shutter(uint32_t v);

namespace {

// Copies by length, so NUL bytes inside an answer survive. The detection rows depend on this when
// they compare names framed by NULs.
std::string text(const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); }
// A substring match, so a row may give just the telling part of a longer error message.
bool has(const rukdstation::Frame& f, const std::string& s) { return text(f.data).find(s) != std::string::npos; }

// Starts the tests from one known state: shutter open, rear property empty, no detect files, no
// flash log, and a fake flash tool in place. A test then adds just the files it needs.
class TstCamera : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        TC_TST_CAMERA_reset_mech_shutter(0);
        property_set(TC_TST_CAMERA_PROP_REAR, "");
        unlink((root + TC_TST_CAMERA_DETECT_FILE).c_str());
        unlink((root + TC_TST_CAMERA_DETECT_FALLBACK).c_str());
        // The tool appends to its log, so a leftover file would break the exact comparison with
        // "read 18\n".
        unlink((root + "/flash.log").c_str());
        // The flash tool: logs its arguments, prints what the test put in flash.out.
        writeFile(TC_TST_CAMERA_FLASH_TOOL,
                  "#!/bin/sh\necho \"$@\" >> '" + root + "/flash.log'\ncat '" + root + "/flash.out' 2>/dev/null\n");
        // The script must carry execute permission, or it cannot be started as a program and
        // register reads would fail for the wrong reason.
        chmod((root + TC_TST_CAMERA_FLASH_TOOL).c_str(), 0755);
    }
    void TearDown() override {
        // The shutter state lives outside the fixture object, so a test that closes it would
        // otherwise leave request 82 blocked for the tests that follow.
        TC_TST_CAMERA_reset_mech_shutter(0);
        HandlerTest::TearDown();
    }
    // Sends one request through the real handler entry. The first payload byte selects the action
    // and the rest are its parameters.
    rukdstation::Frame cam(const std::vector<uint8_t>& payload) {
        return run(TC_TST_CAMERA_handler_main, 0x0061, payload);
    }
};

// Action 51 takes its source from the second byte: 0 or no byte reads the detect files, 1 reads
// the rear property. The property rows succeed with both files absent, while the file rows fail in
// that case.
TEST_F(TstCamera, Detection) {
    struct {
        const char* first;     // null: absent
        const char* fallback;  // null: absent
        const char* prop;
        std::vector<uint8_t> payload;
        uint8_t result;
        // The expected name is NUL, text, NUL, so the lengths are given explicitly: 6 for "0660",
        // 9 for "rear_ov". The literal "\0" stands apart from "0660" because "\0066" in one piece
        // would be read as an octal escape followed by other characters.
        std::string data;  // "" with result 6: the single byte 1
    } rows[] = {
        {"1\n", nullptr, "", {51}, 6, std::string("\0" "0660\0", 6)},
        {nullptr, "Y1", "", {51, 0}, 6, std::string("\0" "0660\0", 6)},
        {"", nullptr, "", {51}, 6, "\x01"},
        {"0\n", "1", "", {51}, 6, "\x01"},  // the first file answers, with no imager
        {nullptr, nullptr, "", {51}, 0x87, "Detect failed; driver err = 0, status = 1; Open camera detect file failed"},
        {nullptr, nullptr, "rear_ov", {51, 1}, 6, std::string("\0rear_ov\0", 9)},
        {nullptr, nullptr, "", {51, 1}, 6, "\x01"},
    };
    for (auto& r : rows) {
        // Both files go before a row is laid out, so a null entry really means absent and not left
        // over from the previous row.
        unlink((root + TC_TST_CAMERA_DETECT_FILE).c_str());
        unlink((root + TC_TST_CAMERA_DETECT_FALLBACK).c_str());
        if (r.first) writeFile(TC_TST_CAMERA_DETECT_FILE, r.first);
        if (r.fallback) writeFile(TC_TST_CAMERA_DETECT_FALLBACK, r.fallback);
        property_set(TC_TST_CAMERA_PROP_REAR, r.prop);
        auto f = cam(r.payload);
        EXPECT_EQ(r.result, f.result) << text(f.data);
        // Success is compared byte for byte, failure just by the message fragment.
        if (r.result == 6) EXPECT_EQ(r.data, text(f.data));
        else EXPECT_TRUE(has(f, r.data)) << text(f.data);
    }
}

// The register address is sent high byte first, and the answer is a zero byte followed by the
// value as two bytes. Of the two "R:" lines the first one counts, giving 0x3f and not 0x00.
TEST_F(TstCamera, ReadRegisterThroughTheFlashTool) {
    writeFile("/flash.out", "flash v1\nR: 0012=3f rest\nR: 0012=00\n");
    auto f = cam({49, 0x00, 0x12});
    ASSERT_EQ(6, f.result) << text(f.data);
    EXPECT_EQ((std::vector<uint8_t>{0, 0x00, 0x3f}), f.data);
    // The tool gets the address in decimal: bytes 0x00 0x12 form 0x0012, which is 18.
    EXPECT_EQ("read 18\n", readFile("/flash.log"));
    // No "R:" line: the last line.
    writeFile("/flash.out", "x\nline:   42\n");
    f = cam({49, 0x01, 0x00});
    EXPECT_EQ((std::vector<uint8_t>{0, 0x00, 0x42}), f.data);
    // Empty output, a line too short to hold the value, and digits that are not hex must all end
    // in an error instead of being answered as register value 0.
    for (const char* out : {"", "R: 1\n", "R: 0012=zz\n"}) {
        writeFile("/flash.out", out);
        f = cam({49, 0x00, 0x12});
        EXPECT_EQ(0x87, f.result) << out;
        EXPECT_TRUE(has(f, "Read reg failed; driver err = 0, status = 1")) << text(f.data);
    }
    // A tool that cannot be started is a driver failure (0x87), whereas a request with half an
    // address is a length error (0x80).
    unlink((root + TC_TST_CAMERA_FLASH_TOOL).c_str());
    EXPECT_EQ(0x87, cam({49, 0x00, 0x12}).result);
    EXPECT_EQ(0x80, cam({49, 0x00}).result);
}

// The value is the two hex digits at offsets 8 and 9 of the chosen line, so "abcdefghAB" gives
// 0xab and the nine characters of "123456789" give -1. The chosen line is the first one starting
// with "R:", else the last line: in the final row "second" is chosen and is too short, although
// the line before it has digits.
TEST_F(TstCamera, FlashOutputParser) {
    struct {
        const char* out;
        int value;
    } rows[] = {{"R: 0012=3f", 0x3f}, {"abcdefghAB", 0xab}, {"123456789", -1}, {"", -1},
                {"R:......09\nR:......10", 0x09}, {"first....77\nsecond", -1}};
    for (auto& r : rows) EXPECT_EQ(r.value, TC_TST_CAMERA_parse_flash_output(r.out)) << r.out;
}

// Address 0xFF00 is not a register here: its data picks a command, 0 for sub 11 without argument
// and 1 to 5 for sub 12 with a word. Other addresses go out as sub 13 with address and data in
// hex, padded with spaces to two places, so 3 and 5 become " 3  5".
TEST_F(TstCamera, WriteRegisterThroughTheHelper) {
    struct {
        uint16_t address, data;
        uint8_t sub;
        const char* arg;
    } rows[] = {{0xFF00, 0, 11, ""},     {0xFF00, 1, 12, "init"}, {0xFF00, 2, 12, "low"}, {0xFF00, 3, 12, "high"},
                {0xFF00, 4, 12, "off"},  {0xFF00, 5, 12, "release"}, {0x0012, 0x34, 13, "12 34"},
                {0x0003, 0x05, 13, " 3  5"}};
    size_t n = 0;
    for (auto& r : rows) {
        // One reply is queued per request, before the request that will consume it.
        script("reply hex=00");
        auto f = cam({50, uint8_t(r.address >> 8), uint8_t(r.address), uint8_t(r.data >> 8), uint8_t(r.data)});
        EXPECT_EQ(6, f.result) << text(f.data);
        EXPECT_EQ((std::vector<uint8_t>{0}), f.data);
        auto got = help().received();
        // The received list grows over the whole test, so the count must rise by exactly one per
        // write. The assertion also guards the back() calls below.
        ASSERT_EQ(++n, got.size());
        EXPECT_EQ(38u, got.back().msgId);
        // One sub-command byte plus a 512-byte area for the argument, which is read up to its NUL.
        ASSERT_EQ(513u, got.back().data.size());
        EXPECT_EQ(r.sub, got.back().data[0]);
        EXPECT_EQ(std::string(r.arg), std::string(reinterpret_cast<const char*>(&got.back().data[1])));
    }
    // Data 6 lies just past the known commands. It is refused before the helper is contacted,
    // which the unchanged message count confirms.
    auto f = cam({50, 0xFF, 0x00, 0x00, 0x06});
    EXPECT_EQ(0x87, f.result);
    EXPECT_TRUE(has(f, "Write reg failed; driver err = 0, status = 1; Command not supported")) << text(f.data);
    EXPECT_EQ(n, help().received().size());
    // A nonzero first byte in the helper's reply turns the write into a failure.
    script("reply hex=01");
    f = cam({50, 0x00, 0x12, 0x00, 0x34});
    EXPECT_TRUE(has(f, "Write reg failed; driver err = 0, status = 1")) << text(f.data);
}

// A section is picked by pattern number and detected camera name; detect file content "1" yields
// "0660". All rows end in 0x87, so the message shows how far the request got: exposure 5000 passes
// the range check and reaches the driver, which answers err 3, while 5001 is stopped by the
// parser.
TEST_F(TstCamera, TestPatternConfiguration) {
    writeFile(TC_TST_CAMERA_DETECT_FILE, "1");
    const std::string cfg = std::string(TC_DEFAULT_PATH) + "rukd_camera.cfg";
    struct {
        std::string content;
        // The value 0xff is a marker of this table, not a pattern number: it sends the clear
        // request {8, 1} instead of {8, 0, number, ...}.
        uint8_t number;
        std::string answer;
    } rows[] = {
        {"[test_pattern_1 \"0660\"]\nexposure_control=5000\n", 1,
         "Failed to set attribute 0; driver err = 3, status = 0; This test is not supported"},
        {"[test_pattern_1 \"0660\"]\n  exposure_control = 5001\n", 1,
         "Exposure control value out of range in config file, value used = 5001"},
        {"[test_pattern_1 \"0660\"]\n# comment\n\ngain_control=0\n", 1,
         "Gain control value out of range in config file, value used = 0"},
        {"[test_pattern_1 \"0660\"]\nexposure_compensation=-13\n", 1,
         "Exposure compensation value out of range in config file, value used = -13"},
        {"[test_pattern_1 \"0660\"]\noptical_black=1\n", 1, "Failed to set attribute 9"},
        {"[test_pattern_1 \"0660\"]\niso_value=99999999999\n", 1, "Unknown parameter value found, line = iso_value=99999999999"},
        {"[test_pattern_1 \"0660\"]\nbrightness=3\n", 1, "Unknown parameter value found, line = brightness=3"},
        {"[test_pattern_1 \"0660\"]\n[test_pattern_2 \"0660\"]\ngain_control=0\n", 1,
         "Test pattern failed; driver err = 3, status = 0; This test is not supported"},
        {"[test_pattern_1 \"0660\"]\n", 1, "Test pattern failed; driver err = 3"},
        {"[test_pattern_1 \"0660\"]\n", 2, "Unable to find section 'test_pattern_2'"},
        {"[clear \"0660\"]\n", 0xff, "Test pattern failed; driver err = 3"},
    };
    for (auto& r : rows) {
        writeFile(cfg, r.content);
        auto f = r.number == 0xff ? cam({8, 1}) : cam({8, 0, r.number, 0x00, 0x01});
        EXPECT_EQ(0x87, f.result) << r.content;
        EXPECT_TRUE(has(f, r.answer)) << r.content << " -> " << text(f.data);
    }
    // The order of removal matters. With the camera still detected, the missing configuration is
    // reported; once the detect file is gone too, the detection error wins, so detection comes
    // before opening the configuration.
    unlink((root + cfg).c_str());
    EXPECT_TRUE(has(cam({8, 1}), "Failed to open " + cfg));
    unlink((root + TC_TST_CAMERA_DETECT_FILE).c_str());
    EXPECT_TRUE(has(cam({8, 1}), "Detect camera failed; driver err = 0, status = 1"));
    // An unknown action and a short payload keep their own codes with no camera present, so they
    // are checked ahead of detection.
    EXPECT_EQ(0x85, cam({8, 2}).result);
    EXPECT_EQ(0x80, cam({8, 0, 1}).result);
}

// Three codes tell the stages apart: 0x80 for length, 0x85 for a parameter out of range, 0x87 when
// the checks passed and the driver refused. Limits are tested from both sides: 200 percent reaches
// the driver and 201 does not, and quality 100 passes while 0 and 101 fail.
TEST_F(TstCamera, RequestChecksAndStubs) {
    struct {
        std::vector<uint8_t> payload;
        uint8_t result;
        const char* text;
    } rows[] = {
        {{}, 0x80, nullptr},
        {{6, 200}, 0x87, "DLI execution failure; driver err = 3, status = 0; This test is not supported"},
        {{6, 201}, 0x85, "TST_CAMERA percent value invalid: 201 - must be less than or equal to 200"},
        {{6, 100, 2}, 0x85, "TST_CAMERA algorithm type invalid : 2 "},
        {{54, 0}, 0x85, "TST_CAMERA percent value invalid: 0 - must be in range 1 to 100"},
        {{54, 101}, 0x85, "TST_CAMERA percent value invalid: 101 - must be in range 1 to 100"},
        {{54, 100}, 0x87, "Set JPEG quality failed; driver err = 3"},
        {{1, 3}, 0x85, "TST_CAMERA capture jpeg unknown action : 3 "},
        {{10, 0, 3}, 0x85, "TST_CAMERA enhanced viewfinder unknown viewfinder state 3"},
        {{10, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x85, "TST_CAMERA enhanced viewfinder unknown media type 1"},
        {{10, 2}, 0x85, "TST_CAMERA enhanced viewfinder unknown action 2"},
        {{11, 0, 1, 0}, 0x85, "Invalid intensity of 0 used, valid range is 1 to 100"},
        {{11, 0, 3}, 0x85, "Invalid flash mode 3 used"},
        {{13, 2}, 0x85, "TST_CAMERA MIPI frame counters unknown action : 2 "},
        {{14, 0, 0, 8}, 0x85, "Invalid mode 0x0008"},
        {{14, 1, 0, 0}, 0x85, "Invalid action 0x01"},
        {{16, 1, 0, 3, 0, 0, 0}, 0x85, "TST_CAMERA calibrate invalid parameter"},
        {{16, 2}, 0x85, "TST_CAMERA calibrate unknown action : 2"},
        {{17, 1}, 0x85, "Algorithm type invalid = 1"},
        {{81, 0, 101}, 0x85, "Lens position = 101, must be in range 0 - 100"},
        {{96, 0, 101}, 0x85, "Aperture position = 101, must be in range 0 - 100"},
        {{97, 2, 0, 101}, 0x85, "TST_CAMERA strobe charge level 101 invalid"},
        {{97, 6, 0, 0}, 0x85, "TST_CAMERA strobe setting - unknown setting : 6 "},
        {{100, 2}, 0x85, "TST_CAMERA mech shutter - unknown setting : 2 "},
        {{100, 1}, 0x87, "Set mech shutter failed; driver err = 3"},
        {{101, 1}, 0x85, "TST_CAMERA luminance - unknown measurement unit : 1 "},
        {{12}, 0x87, "Failed to verify calibration data; driver err = 3"},
        {{82}, 0x87, "Query sharpness failed; driver err = 3"},
        {{2}, 0x85, "Invalid parameter in RUKD(TST_CAMERA) request : 2 "},
    };
    for (auto& r : rows) {
        auto f = cam(r.payload);
        EXPECT_EQ(r.result, f.result) << text(f.data);
        // A null text means that just the result code is checked.
        if (r.text) {
            EXPECT_TRUE(has(f, r.text)) << text(f.data);
        }
    }
    // The shutter setting did not change (its driver failed): the gate is still open.
    EXPECT_EQ(0x87, cam({82}).result);
    // Forces the closed state directly, since the request that would set it fails in the driver.
    TC_TST_CAMERA_reset_mech_shutter(1);
    auto f = cam({82});
    EXPECT_EQ(0x85, f.result);
    EXPECT_TRUE(has(f, "Invalid param in RUKD(TST_CAMERA)- when mech shutter is forced closed, request : 82 "));
    // Luminance and the shutter setting itself are not gated: both still reach the driver with the
    // shutter closed.
    EXPECT_EQ(0x87, cam({101, 0}).result);
    EXPECT_EQ(0x87, cam({100, 0}).result);
}

}  // namespace
