// AUDIO (0x0079): request checks, the unsupported operations, and sample recording from the
// simulated sound card (alsa-lib's file plugin over the null device for capture, our control
// plugin for the mixer), with amixer as an independent reader of the controls set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "drivers/tc_audio_drv.h"
#include "handler_test_util.h"

// Checks the audio handler from the request bytes down to the sound card. Each request goes
// through audio(), and recorded samples are compared with the known capture file by way of
// swapped(), while mixer writes are seen in the plugin's log and through amixer. The active state
// declared here is a global of the daemon that lasts from one request to the next, so SetUp clears
// it and one test sets it by hand. The card is described by files that tests may overwrite; SetUp
// writes them anew, and the ALSA paths must be in the environment before the first request.
extern std::atomic<int> tc_audio_active_audio_state;

namespace {

// An answer's text without the NUL that ends an error text.
std::string text(const std::vector<uint8_t>& d) {
    std::string s(d.begin(), d.end());
    if (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

// What the microphone hears: a 1 kHz tone at 44.1 kHz with a slow ramp added, so that every
// sample differs from its neighbours' positions and an offset or byte-order slip shows.
std::string toneFile(size_t samples) {
    std::string out;
    for (size_t i = 0; i < samples; ++i) {
        // The peak is 12000 + 3999 = 15999, which stays well inside 16 bits, so the cast below
        // never wraps.
        double v = 12000.0 * sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 44100.0) + static_cast<double>(i % 4000);
        int16_t s = static_cast<int16_t>(lrint(v));
        // Low byte first, the order of the raw capture file; the daemon answers the other way
        // round.
        out.push_back(static_cast<char>(s & 0xff));
        out.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return out;
}

class Audio : public HandlerTest {
protected:
    // Shared by the whole suite and static because swapped(), itself static, reads the expected
    // bytes from it.
    static std::string capture;
    static void SetUpTestSuite() {
        HandlerTest::SetUpTestSuite();
        // alsa-lib takes its configuration and plugin directory from these variables when it loads
        // them, so they are set once before any test opens the card.
        setenv("ALSA_CONFIG_PATH", TANSY_SOURCE_DIR "/testdata/alsa/rukdsim.conf", 1);
        setenv("ALSA_PLUGIN_DIR", TANSY_BINARY_DIR "/sim/alsa", 1);
        setenv("RUKDSIM_DIR", (root + "/card").c_str(), 1);
        // 20000 samples are 40000 bytes. The longest stretch a test looks at ends at 5 x 1764 +
        // 5292 = 14112 bytes, so no comparison runs past the end.
        capture = toneFile(20000);
        writeFile("/card/capture.raw", capture);
    }
    void SetUp() override {
        HandlerTest::SetUp();
        // These name the mixer and capture devices that the daemon opens. The failure test points
        // them at a missing device, so they are set again for each test.
        setenv("RUKD_ALSA_CTL", "rukdsim", 1);
        setenv("RUKD_ALSA_PCM", "rukdsim", 1);
        std::ifstream in(TANSY_SOURCE_DIR "/testdata/alsa/controls");
        // Restores the full list of controls, since a test may have replaced it with a smaller
        // card.
        writeFile("/card/controls", std::string(std::istreambuf_iterator<char>(in), {}));
        unlink((root + "/card/state").c_str());
        // The log is compared as a whole, so lines from an earlier test would break the
        // comparison.
        unlink((root + "/card/log").c_str());
        tc_audio_active_audio_state = 0;
    }
    void TearDown() override {
        unsetenv("RUKD_ALSA_CTL");
        unsetenv("RUKD_ALSA_PCM");
        HandlerTest::TearDown();
    }
    rukdstation::Frame audio(const std::vector<uint8_t>& payload) {
        return run(TC_AUDIO_handler_main, 0x0079, payload);
    }
    // amixer's view of one control's value line (": values=...").
    static std::string amixer(const std::string& name) {
        // The name is put in single quotes for the shell and must not contain one. Error output is
        // merged in, so when amixer fails its message is returned and shows up in the failed
        // comparison.
        std::string cmd = "amixer -D rukdsim cget name='" + name + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "popen failed";
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        // The leading colon and space tell the value line from the line that describes the
        // control, which also has a values= entry giving the number of values.
        size_t at = out.find(": values=");
        // The marker is 9 characters long. For ": values=17" the newline is 11 characters after
        // the marker's start, so 11 - 9 = 2 characters are kept. Without a marker the full output
        // is returned.
        return at == std::string::npos ? out : out.substr(at + 9, out.find('\n', at) - at - 9);
    }
    // The capture's bytes from offset, as the daemon answers them (big-endian samples).
    static std::vector<uint8_t> swapped(size_t offset, size_t n) {
        std::vector<uint8_t> v;
        // Swaps the two bytes of one sample per step, so offset and n must both be even.
        for (size_t i = 0; i < n; i += 2) {
            v.push_back(static_cast<uint8_t>(capture[offset + i + 1]));
            v.push_back(static_cast<uint8_t>(capture[offset + i]));
        }
        return v;
    }
};
std::string Audio::capture;

TEST_F(Audio, RecordsAfterFiveDiscardedPeriodsBigEndian) {
    // The bytes after the action 0x0004 are input path, sub-action, rate, processor and number of
    // segments. Here that is path 0, rate 1 and three segments.
    auto f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x03});
    ASSERT_EQ(6, f.result) << text(f.data);
    // A segment at rate 1 is 1764 bytes and three make 5292. One byte that equals the segment
    // count comes before the samples.
    ASSERT_EQ(1u + 5292u, f.data.size());
    EXPECT_EQ(3, f.data[0]);
    // The comparison starts 5 x 1764 = 8820 bytes into the capture, which proves that exactly five
    // periods were thrown away. One more or fewer would shift the ramp and fail.
    EXPECT_EQ(swapped(5 * 1764, 5292), std::vector<uint8_t>(f.data.begin() + 1, f.data.end()));
    // The reset table, then path 1, in order; amixer reads what was left set.
    EXPECT_EQ("MultiMedia1 Mixer PRI_MI2S_TX=0\nDEC1 MUX=ZERO\nADC2 MUX=ZERO\n"
              "MultiMedia1 Mixer PRI_MI2S_TX=1\nMI2S_TX Channels=One\nDEC1 MUX=ADC1\nADC1 Volume=17\n"
              "DEC1 Volume=84\n",
              readFile("/card/log"));
    // amixer prints an enumerated control as the index of its item, so ADC1 reads as 1 because
    // ZERO is item 0.
    EXPECT_EQ("1", amixer("DEC1 MUX"));  // ADC1
    EXPECT_EQ("17", amixer("ADC1 Volume"));
    EXPECT_EQ("84", amixer("DEC1 Volume"));
}

TEST_F(Audio, SecondInputPathAndSegmentSizesOfEachRate) {
    struct {
        uint8_t rate;
        uint32_t segment;
    } rows[] = {{0, 320}, {2, 1920}, {3, 640}};
    for (auto& r : rows) {
        // The two optional bytes at the end are the mutes. Muting one channel is accepted; the
        // request checks show that muting both is not.
        auto f = audio({0x00, 0x04, 0x03, 0x00, r.rate, 0x01, 0x01, 0x00, 0x01});
        ASSERT_EQ(6, f.result) << int(r.rate) << " " << text(f.data);
        ASSERT_EQ(1 + r.segment, f.data.size());
        // Each recording is expected from the same place near the start of the capture, so the
        // device has to be opened anew for each request and must not carry on where the last one
        // stopped.
        EXPECT_EQ(swapped(5 * r.segment, r.segment), std::vector<uint8_t>(f.data.begin() + 1, f.data.end()));
    }
    EXPECT_EQ("2", amixer("DEC1 MUX"));  // ADC2
    EXPECT_EQ("2", amixer("ADC2 MUX"));  // INP3
    EXPECT_EQ("80", amixer("ADC3 Volume"));
    EXPECT_EQ("75", amixer("DEC1 Volume"));
}

TEST_F(Audio, RecordingFailuresAnswerTheDriverText) {
    // Processor 0 passes the handler's check, which refuses 2, and is turned down by the driver.
    // Hence the result is 0x87 with the driver's text and not 0x85. Input path 5 below is the same
    // kind of case.
    auto f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Sampling audio failed, err = 3, status = 4; Not supported processor for sample", text(f.data));
    f = audio({0x00, 0x04, 0x05, 0x00, 0x01, 0x01, 0x03});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Sampling audio failed, err = 4, status = 1; None supported input path 5", text(f.data));
    EXPECT_EQ("", readFile("/card/log"));  // refused before any control was touched

    // A card without the control, one that refuses the value, no capture device.
    writeFile("/card/controls", "int MultiMedia1 Mixer PRI_MI2S_TX = 0 1\nenum ADC2 MUX = ZERO INP3\n");
    f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Sampling audio failed, err = 4, status = 1; Unable to find mixer control", text(f.data));
    std::ifstream in(TANSY_SOURCE_DIR "/testdata/alsa/controls");
    std::string controls(std::istreambuf_iterator<char>(in), {});
    // All the controls exist now, but ADC1 Volume ends at 10 and the path sets it to 17. The card
    // refuses the value with -22, which is EINVAL.
    writeFile("/card/controls", "int MultiMedia1 Mixer PRI_MI2S_TX = 0 1\nenum MI2S_TX Channels = One\n"
                                "enum DEC1 MUX = ZERO ADC1\nenum ADC2 MUX = ZERO\nint ADC1 Volume = 0 10\n"
                                "int DEC1 Volume = 0 124\n");
    f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Sampling audio failed, err = 4, status = 1; Filed to set ctl: ret = -22", text(f.data));
    // The full card is back, so that the mixer steps succeed and the missing capture device is
    // what fails.
    writeFile("/card/controls", controls);
    setenv("RUKD_ALSA_PCM", "rukdsim_absent", 1);
    f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_NE(std::string::npos,
              text(f.data).find("Sampling audio failed, err = 4, status = 1; pcm_is_ready retruned 0, msg cannot "
                                "open device 'rukdsim_absent'"))
        << text(f.data);
    // The capture device is still missing too, yet the answer names the mixer: the mixer is opened
    // before the PCM.
    setenv("RUKD_ALSA_CTL", "rukdsim_absent", 1);
    f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ("Sampling audio failed, err = 4, status = 1; Unable to open Mixer for card 0", text(f.data));
}

TEST_F(Audio, RequestChecks) {
    // Requests that break several rules at once pin down the order of the checks. For a recording
    // it is path, sub-action, rate, segments, processor and then mutes: with rate 4, processor 2
    // and 0 segments the rate is reported, and once the rate is valid the segments are. A tone
    // takes four bytes, so a count of 2 with four bytes is too short. Complete requests for
    // unsupported operations get past the checks and answer 0x87 with the driver's text.
    struct {
        std::vector<uint8_t> payload;
        uint8_t result;
        const char* text;  // the whole answer text; null: no data
    } rows[] = {
        {{0x00}, 0x80, nullptr},
        {{0x00, 0x08}, 0x85, "Invalid action = 0x0008"},
        {{0x00, 0x00}, 6, nullptr},  // stop with nothing active
        // Record sample: order of the checks, mutes.
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x01}, 0x80, nullptr},
        {{0x00, 0x04, 0x12, 0x00, 0x01, 0x01, 0x01}, 0x85, "Invalid input path setting = 0x12"},
        {{0x00, 0x04, 0x00, 0x01, 0x04, 0x02, 0x00}, 0x85, "Invalid action = 0x01"},
        {{0x00, 0x04, 0x00, 0x00, 0x04, 0x02, 0x00}, 0x85, "Invalid sample rate = 0x04"},
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x02, 0x00}, 0x85, "Invalid number of segments = 0x00"},
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x02, 0x01}, 0x85, "Invalid processor = 0x02"},
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}, 0x85,
         "Invalid settings to mute both left and right channels"},
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x02, 0x00}, 0x85, "Invalid input mute setting"},
        {{0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01}, 0x80, nullptr},
        // Tones.
        {{0x00, 0x01, 0x00, 0x00, 0x00}, 0x80, nullptr},
        {{0x00, 0x01, 0x00, 0x02, 0x00, 0x32, 0x01, 0, 1, 0, 2}, 0x85, "Invalid output mute setting"},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 101, 0x01, 0, 1, 0, 2}, 0x85, "Invalid output volume setting = 101%"},
        {{0x00, 0x01, 0x10, 0x00, 0x00, 100, 0x01, 0, 1, 0, 2}, 0x85, "Invalid output path setting = 0x10"},
        {{0x00, 0x01, 0x0f, 0x00, 0x00, 100}, 0x80, nullptr},
        {{0x00, 0x01, 0x0f, 0x00, 0x00, 100, 0x00}, 0x85, "Invalid number of tones = 0x00"},
        {{0x00, 0x01, 0x0f, 0x00, 0x00, 100, 0x05}, 0x85, "Invalid number of tones = 0x05"},
        {{0x00, 0x01, 0x0f, 0x00, 0x00, 100, 0x02, 0, 1, 0, 2}, 0x80, nullptr},
        {{0x00, 0x01, 0x0f, 0x01, 0x00, 100, 0x01, 0x03, 0xe8, 0, 2}, 0x87,
         "Playing tone failed, err = 3, status = 0; AUDIO_start_tone is not supported"},
        // Media: a 16-bit name with its NUL.
        {{0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0, 'a', 0, 'b'}, 0x85, "NULL missing in filename"},
        {{0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0, 'a', 0, 'b', 0}, 0x80,
         "Odd filename length for media file, len = 5"},
        {{0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0, 'a', 0, 0}, 0x87,
         "Playing media file failed, err = 3, status = 0; AUDIO_play_media is not supported"},
        // Loopbacks by type.
        {{0x00, 0x03, 0x12}, 0x85, "Invalid input path setting = 0x12"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x08}, 0x85, "Invalid loopback type = 0x08"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0x01}, 0x85,
         "Invalid settings to mute both left and right channels"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x04}, 0x87,
         "Starting DSP loopback failed, err = 3, status = 0; AUDIO_start_dsp_loopback is not supported"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01}, 0x87,
         "Starting IC loopback failed, err = 3, status = 0; AUDIO_start_audio_ic_loopback is not supported"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x06}, 0x87,
         "Starting AP loopback failed, err = 3, status = 0; AUDIO_start_ap_loopback is not supported"},
        {{0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x10, 0x07}, 0x87,
         "Enable I2S0failed, err = 3, status = 0; AUDIO_enable_i2s0 is not supported"},
        // Interrupt line, calibration, smart boost.
        {{0x00, 0x05}, 0x80, nullptr},
        {{0x00, 0x05, 0x02}, 0x87,
         "Interrupt line test failed, err = 3, status = 0; AUDIO_interrupt is not supported"},
        {{0x00, 0x06, 0x03}, 0x85, "Invalid cal type = 0x0003"},
        {{0x00, 0x06, 0x00}, 0x87, "Audio cal failed , err = 3, status = 0; AUDIO_calibrate is not supported"},
        {{0x00, 0x06, 0x01}, 0x87,
         "Audio cal failed , err = 3, status = 0; AUDIO_force_calibrate is not supported"},
        {{0x00, 0x06, 0x02}, 0x87, "Audio cal failed , err = 3, status = 0; AUDIO_read_calibrate is not supported"},
        {{0x00, 0x07, 0x00}, 0x87,
         "Audio smart boost test failed , err = 3, status = 0; AUDIO smart boost test is not supported"},
    };
    for (auto& r : rows) {
        auto f = audio(r.payload);
        SCOPED_TRACE(testing::PrintToString(r.payload));
        EXPECT_EQ(r.result, f.result) << text(f.data);
        // Texts are compared in full, not searched for a part. Where the text is null, data is
        // checked to be empty for result 6 alone; for 0x80 the result is enough.
        if (r.text) {
            EXPECT_EQ(r.text, text(f.data));
        } else if (r.result == 6) {
            EXPECT_TRUE(f.data.empty());
        }
    }
    // Neither a refused request nor an unsupported start may mark audio as active; otherwise later
    // starts would be turned away.
    EXPECT_EQ(0, tc_audio_active_audio_state.load());
}

TEST_F(Audio, ActiveStateGatesStartsAndRecording) {
    // A start that succeeded on another phone leaves its state: the next start and a recording
    // during a loopback are refused, a stop runs that state's operation.
    tc_audio_active_audio_state = 3;
    auto f = audio({0x00, 0x01, 0x0f, 0x00, 0x00, 100, 0x01, 0x03, 0xe8, 0, 2});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Audio command already active, state = 3", text(f.data));
    f = audio({0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Unable to do sample audio while doing loopback", text(f.data));
    f = audio({0x00, 0x00});
    EXPECT_EQ(0x87, f.result);
    EXPECT_EQ("Stopping active audio failed, err = 3, tone = 0, media = 0, dsp = 1, ic = 0, ap = 0; "
              "AUDIO_stop_dsp_loopback is not supported",
              text(f.data));
    // The stop failed, so the state must stay: the loopback still counts as running and a later
    // stop can try again.
    EXPECT_EQ(3, tc_audio_active_audio_state.load());
    // Tone playing (1) does not stop a recording.
    tc_audio_active_audio_state = 1;
    f = audio({0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01});
    EXPECT_EQ(6, f.result) << text(f.data);
    // One segment at rate 0 is 320 bytes, with the leading byte in front.
    EXPECT_EQ(1u + 320u, f.data.size());
}

}  // namespace
