/*
 * Records microphone audio through tinyalsa and answers the other audio requests as unsupported. A
 * recording checks its arguments, resets the mixer and applies the table for the chosen input,
 * then opens the PCM device, discards the first periods, fills the caller's buffer and swaps each
 * sample to big-endian. The mixer must be set before the device is opened, and the device is
 * closed on every path after a successful open. Return 0 with *status 0 means the whole requested
 * length was captured. Failures leave their text in one shared slot.
 */
#include "tc_audio_drv.h"

#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_cmd.h"
#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

#define TC_AUDIO_CARD 0
#define TC_AUDIO_DEVICE 0
// With 20 ms periods the device buffer holds 8 x 20 = 160 ms.
#define TC_AUDIO_PERIOD_COUNT 8
// These are read and thrown away, so the first 5 x 20 = 100 ms of a capture never reach the
// caller.
#define TC_AUDIO_SKIP_PERIODS 5
#define TC_AUDIO_NAME_LEN 128
#define TC_AUDIO_VALUE_LEN 64

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Both fields are interpreted by their first character. A name starting with a digit is a control
// number counted from 1, otherwise a control name; a value starting with a digit is set as an
// integer, otherwise as an enum string.
struct MixerEntry {
    char name[TC_AUDIO_NAME_LEN];
    char value[TC_AUDIO_VALUE_LEN];
};

// Applied before either input path so that routes left by an earlier recording are switched off.
// As in the other tables, the "LAST" row is what stops the loop and must stay at the end.
const MixerEntry kReset[] = {
    {"MultiMedia1 Mixer PRI_MI2S_TX", "0"},
    {"DEC1 MUX", "ZERO"},
    {"ADC2 MUX", "ZERO"},
    {"LAST", ""},
};
const MixerEntry kPath1[] = {
    {"MultiMedia1 Mixer PRI_MI2S_TX", "1"},
    {"MI2S_TX Channels", "One"},
    {"DEC1 MUX", "ADC1"},
    {"ADC1 Volume", "17"},
    {"DEC1 Volume", "84"},
    {"LAST", ""},
};
// Reaches the decimator through ADC2, which needs its own input selected as well, hence one more
// mux than in kPath1.
const MixerEntry kPath2[] = {
    {"MultiMedia1 Mixer PRI_MI2S_TX", "1"},
    {"DEC1 MUX", "ADC2"},
    {"ADC2 MUX", "INP3"},
    {"ADC3 Volume", "80"},
    {"DEC1 Volume", "75"},
    {"LAST", ""},
};

// The text is passed as an argument rather than as the format, so a percent sign in it would be
// harmless. The callers' *status is not written here.
int unsupported(const char* text) {
    TC_CMN_DRV_ERR_STR_set(&gSlot, "%s", text);
    return 3;
}

// A whole decimal number in [lo, hi], else false.
bool parseNumber(const char* s, long lo, long hi, long* v) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long n = strtol(s, &end, 10);
    // Refuses text with no digits, trailing characters and values outside the limits: "17" is
    // accepted, "17a" and "" are not.
    if (end == s || *end != 0 || errno == ERANGE || n < lo || n > hi) return false;
    *v = n;
    return true;
}

uint32_t rateOf(uint8_t code) {
    switch (code) {
        case 0: return 8000;
        case 1: return 44100;
        case 2: return 48000;
        case 3: return 16000;
        // Zero marks an unknown code; the recorder checks for it before touching the mixer or the
        // device.
        default: return 0;
    }
}
}  // namespace

int TC_CMN_DRV_AUDIO_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}

// Size of 20 ms of mono 16-bit sound. For 44100 Hz that is 44100 * 20 / 1000 = 882 samples, or
// 1764 bytes. Multiplying before dividing keeps it exact, since 44100 / 1000 would already lose
// the 100. An unknown code gives 0.
uint32_t TC_CMN_DRV_AUDIO_segment_bytes(uint8_t rate_code) { return rateOf(rate_code) * 20 / 1000 * 2; }

// Opens the mixer for this one table, applies the rows in order and stops at the first failure.
// Rows already applied stay in force, as nothing is rolled back.
int tc_audio_set_mixer_path(int table) {
    const MixerEntry* path = table == TC_AUDIO_MIXER_RESET    ? kReset
                             : table == TC_AUDIO_MIXER_PATH_1 ? kPath1
                             : table == TC_AUDIO_MIXER_PATH_2 ? kPath2
                                                              : nullptr;
    if (!path) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "None supported path %d", table);
        return -1;
    }
    struct mixer* mixer = mixer_open(TC_AUDIO_CARD);
    if (!mixer) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to open Mixer for card %d", TC_AUDIO_CARD);
        return -1;
    }
    TC_LOG_INFO("Mixer successfully opended for card %d", TC_AUDIO_CARD);
    int result = 0;
    for (int i = 0; result == 0 && strcmp(path[i].name, "LAST") != 0; ++i) {
        const MixerEntry& e = path[i];
        TC_LOG_INFO("Loop item %d, path name %s, value %s", i, e.name, e.value);
        struct mixer_ctl* ctl = nullptr;
        // The cast keeps a negative char from reaching isdigit, whose behaviour is undefined for
        // such values.
        if (isdigit(static_cast<unsigned char>(e.name[0]))) {
            long number = 0;
            // Controls are numbered from 1 here: "0" would select control -1.
            if (parseNumber(e.name, 1, 0x7fffffffL, &number)) {
                TC_LOG_INFO("get mixer ctrl for driver %d", static_cast<int>(number - 1));
                // The table counts from 1 and tinyalsa from 0, so "5" selects control 4.
                ctl = mixer_get_ctl(mixer, static_cast<unsigned int>(number - 1));
            }
        } else {
            TC_LOG_INFO("get mixer ctrl by name for driver %s", e.name);
            ctl = mixer_get_ctl_by_name(mixer, e.name);
        }
        if (!ctl) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to find mixer control");
            result = -1;
            break;
        }
        int ret;
        if (isdigit(static_cast<unsigned char>(e.value[0]))) {
            long v = 0;
            ret = parseNumber(e.value, -0x7fffffffL - 1, 0x7fffffffL, &v) ? 0 : -EINVAL;
            if (ret == 0) {
                TC_LOG_INFO("called mixer_ctl_set_value: value = %d", static_cast<int>(v));
                // Sets index 0 only, so on a control with several values the others keep their
                // setting.
                ret = mixer_ctl_set_value(ctl, 0, static_cast<int>(v));
            }
        } else {
            TC_LOG_INFO("called mixer_ctl_set_enum_by_string: %s", e.value);
            ret = mixer_ctl_set_enum_by_string(ctl, e.value);
        }
        if (ret != 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Filed to set ctl: ret = %d", ret);
            result = -1;
        }
    }
    mixer_close(mixer);
    return result;
}

// The buffer must hold segment bytes times segments: rate code 3 with 10 segments needs 640 * 10 =
// 6400. A wrong processor returns 3 with *status 4; later failures return 4 with *status 1. The
// mute flags are only logged.
int tc_cmn_drv_record_audio(uint32_t input_path, uint8_t mute_left, uint8_t mute_right, uint8_t segments,
                            uint8_t rate_code, uint8_t processor, uint8_t* buffer, uint8_t* status) {
    *status = 4;
    if (processor != 1) return unsupported("Not supported processor for sample");
    *status = 1;
    uint32_t rate = rateOf(rate_code);
    uint32_t segment = TC_CMN_DRV_AUDIO_segment_bytes(rate_code);
    uint32_t size = segment * segments;
    TC_LOG_INFO("Sample: rate %d, channel %d, segement %d,  size %d", static_cast<int>(rate), 1,
                static_cast<int>(segment), static_cast<int>(size));
    TC_LOG_INFO("input_path 0x%02x, mute_left = 0x%02x, mute_rgiht = 0x%02x", static_cast<unsigned>(input_path),
                mute_left, mute_right);
    int table;
    if (input_path == 0) {
        table = TC_AUDIO_MIXER_PATH_1;
    } else if (input_path == 3) {
        table = TC_AUDIO_MIXER_PATH_2;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "None supported input path %d", static_cast<int>(input_path));
        return 4;
    }
    if (rate == 0 || segments == 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to get sammple data");
        return 4;
    }
    // The reset has to come first, because run afterwards it would turn off the route just
    // selected.
    if (tc_audio_set_mixer_path(TC_AUDIO_MIXER_RESET) != 0 || tc_audio_set_mixer_path(table) != 0) return 4;

    struct pcm_config config;
    // Leaves the threshold fields at zero, for which tinyalsa picks its own defaults.
    memset(&config, 0, sizeof config);
    config.channels = 1;
    config.rate = rate;
    // Counted in frames, not bytes: 48000 Hz gives 960.
    config.period_size = rate * 20 / 1000;
    config.period_count = TC_AUDIO_PERIOD_COUNT;
    config.format = PCM_FORMAT_S16_LE;
    TC_LOG_INFO("Config: rate %d, chans %d, period_size %d, period_count %d, format %d", config.rate,
                config.channels, config.period_size, config.period_count, static_cast<int>(config.format));
    struct pcm* pcm = pcm_open(TC_AUDIO_CARD, TC_AUDIO_DEVICE, PCM_IN, &config);
    if (!pcm) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to open PCM: card = %d, device = %d", TC_AUDIO_CARD, TC_AUDIO_DEVICE);
        return 4;
    }
    // tinyalsa can return a non-null handle even when opening failed, so this is the check that
    // matters, and the handle still has to be closed.
    if (!pcm_is_ready(pcm)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "pcm_is_ready retruned %d, msg %s", pcm_is_ready(pcm), pcm_get_error(pcm));
        pcm_close(pcm);
        return 4;
    }
    // Two bytes per mono frame, which equals the segment size computed earlier; the requested size
    // is therefore a whole number of these reads.
    uint32_t read_limit = config.period_size * 2;
    uint32_t bufsize = read_limit;
    if (size < read_limit) {
        TC_LOG_INFO("bufsize %d < read_limit %d", static_cast<int>(size), static_cast<int>(read_limit));
        bufsize = size;
    }
    TC_LOG_INFO("buffer size %d", static_cast<int>(bufsize));
    uint8_t* chunk = static_cast<uint8_t*>(calloc(1, read_limit));
    // The capture starts at the first read, so the pause loses nothing.
    sleep(1);
    TC_LOG_INFO("samp size %d", static_cast<int>(size));
    uint32_t rec = 0;
    // A failed allocation is treated like a failed read, so it skips both loops and still reaches
    // the common close.
    bool failed = chunk == nullptr;
    for (int skip = 0; !failed && skip < TC_AUDIO_SKIP_PERIODS; ++skip) {
        TC_LOG_INFO("skip loop %d", skip);
        failed = pcm_read(pcm, chunk, read_limit) != 0;
    }
    uint32_t next = bufsize;
    // Reads a full period each time but copies only what is still wanted. With 640-byte periods
    // and 3 segments, rec goes 640, 1280, 1920; next is then 0 and the loop ends without writing
    // past the buffer.
    while (!failed && rec < size) {
        if (pcm_read(pcm, chunk, read_limit) != 0) {
            failed = true;
            break;
        }
        memcpy(buffer + rec, chunk, next);
        rec += next;
        TC_LOG_INFO("read byte %d, rec size %d", static_cast<int>(next), static_cast<int>(rec));
        next = size - rec < bufsize ? size - rec : bufsize;
        TC_LOG_INFO("nums to read next time = %d, rec_size = %d", static_cast<int>(next), static_cast<int>(rec));
    }
    // Has to precede pcm_close, which releases the handle that owns the message.
    if (failed) TC_LOG_ERROR("pcm_read failed: %s", pcm_get_error(pcm));
    free(chunk);
    if (!failed && rec == size) {
        TC_LOG_INFO("replace audio data from host to network endian");
        // The device delivers little-endian samples, so 0x1234 arrives as 34 12 and leaves as 12
        // 34. A partial capture is not swapped, as the call fails anyway.
        for (uint32_t i = 0; i + 1 < size; i += 2) {
            uint8_t t = buffer[i];
            buffer[i] = buffer[i + 1];
            buffer[i + 1] = t;
        }
        TC_LOG_INFO("Data sample done: sample data size %d", static_cast<int>(size));
    }
    pcm_close(pcm);
    if (failed || rec != size) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Unable to get sammple data");
        return 4;
    }
    TC_LOG_INFO("tc_cmn_drv_record_audio is sucessfull");
    *status = 0;
    TC_LOG_INFO("Successfully done AP sample");
    return 0;
}

// This and the functions below only record their text and return 3. Their arguments are ignored
// and their output pointers are not written, so a caller must go by the return value and not read
// *status.
int AUDIO_start_tone(const TC_AUDIO_OUTPUT_SETTINGS_T*, uint8_t, const TC_AUDIO_TONE_T*, uint8_t*) {
    return unsupported("AUDIO_start_tone is not supported");
}
int AUDIO_stop_tone(uint8_t*) { return unsupported("AUDIO_stop_tone is not supported"); }
int AUDIO_play_media(const TC_AUDIO_OUTPUT_SETTINGS_T*, const uint16_t*, uint8_t*) {
    return unsupported("AUDIO_play_media is not supported");
}
int AUDIO_stop_media(uint8_t*) { return unsupported("AUDIO_stop_media file is not supported"); }
int AUDIO_start_dsp_loopback(uint8_t, const TC_AUDIO_OUTPUT_SETTINGS_T*, uint8_t,
                                        const TC_AUDIO_INPUT_SETTINGS_T*, uint8_t*) {
    return unsupported("AUDIO_start_dsp_loopback is not supported");
}
int AUDIO_stop_dsp_loopback(uint8_t*) { return unsupported("AUDIO_stop_dsp_loopback is not supported"); }
int AUDIO_start_audio_ic_loopback(uint8_t, const TC_AUDIO_OUTPUT_SETTINGS_T*,
                                             const TC_AUDIO_INPUT_SETTINGS_T*, uint8_t*) {
    return unsupported("AUDIO_start_audio_ic_loopback is not supported");
}
int AUDIO_stop_audio_ic_loopback(uint8_t*) {
    return unsupported("AUDIO_stop_audio_ic_loopback is not supported");
}
int AUDIO_start_ap_loopback(uint8_t, const TC_AUDIO_OUTPUT_SETTINGS_T*, uint8_t,
                                       const TC_AUDIO_INPUT_SETTINGS_T*, uint8_t*) {
    return unsupported("AUDIO_start_ap_loopback is not supported");
}
int AUDIO_stop_ap_loopback(uint8_t*) { return unsupported("AUDIO_stop_ap_loopback is not supported"); }
int AUDIO_enable_i2s0(uint8_t*) { return unsupported("AUDIO_enable_i2s0 is not supported"); }
int AUDIO_disable_i2s0(uint8_t*) { return unsupported("AUDIO_disable_i2s0 is not supported"); }
int AUDIO_interrupt(uint8_t, uint8_t*) { return unsupported("AUDIO_interrupt is not supported"); }
// The result and length outputs stay as the caller left them, so they carry no calibration data
// after this call.
int AUDIO_calibrate(uint8_t*, uint32_t*, uint8_t*) { return unsupported("AUDIO_calibrate is not supported"); }
int AUDIO_force_calibrate(uint8_t*) { return unsupported("AUDIO_force_calibrate is not supported"); }
int AUDIO_read_calibrate(uint8_t*, uint32_t*, uint8_t*) {
    return unsupported("AUDIO_read_calibrate is not supported");
}
int AUDIO_smart_boost_test(uint8_t, uint8_t*) {
    return unsupported("AUDIO smart boost test is not supported");
}
