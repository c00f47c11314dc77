/*
 * Runs audio commands, chosen by a 16-bit action: starting a tone, media file or loopback,
 * stopping it, recording samples, and a few hardware tests. A successful start stores which kind
 * is running in the shared state; while that is set, further starts are refused, and the stop
 * action uses it to pick the matching driver call. Each helper parses its bytes in wire order,
 * validates them, calls the driver and puts any error into the reply builder.
 * TC_AUDIO_handler_main sets the success result when no error is there, then sends and frees the
 * reply.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_audio_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// These limits are inclusive: the checks refuse only values above them.
#define TC_AUDIO_MAX_OUTPUT_PATH 15
#define TC_AUDIO_MAX_INPUT_PATH 17
#define TC_AUDIO_MAX_VOLUME 100
#define TC_AUDIO_MAX_LOOPBACK_TYPE 7

// Handlers of different connections run in parallel: the state is shared between them.
std::atomic<int> tc_audio_active_audio_state{0};

namespace {

// ST_NONE must stay 0, the value the state starts with. The numbers also appear in the text of the
// "already active" error, so reordering them changes what clients see.
enum { ST_NONE = 0, ST_TONE, ST_MEDIA, ST_DSP_LOOPBACK, ST_IC_LOOPBACK, ST_AP_LOOPBACK, ST_I2S0 };

// Reads the four output bytes in the order path, left mute, right mute, volume. All four are
// consumed before any is checked. On false the error is already in the builder and the caller just
// returns.
bool parseOutput(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, TC_AUDIO_OUTPUT_SETTINGS_T* out) {
    if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) return false;
    out->path = TC_CMD_REQ_get_u8(req);
    out->mute_left = TC_CMD_REQ_get_u8(req);
    out->mute_right = TC_CMD_REQ_get_u8(req);
    out->volume = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Parsed output setting, output path = 0x%02x", out->path);
    TC_LOG_INFO("Parsed output setting, mute left   = 0x%02x", out->mute_left);
    TC_LOG_INFO("Parsed output setting, mute right  = 0x%02x", out->mute_right);
    TC_LOG_INFO("Parsed output setting, volume      = 0x%02x", out->volume);
    // Muting both channels is allowed for output, unlike for input.
    if (out->mute_left > 1 || out->mute_right > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid output mute setting");
        return false;
    }
    if (out->volume > TC_AUDIO_MAX_VOLUME) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid output volume setting = %d%%", out->volume);
        return false;
    }
    if (out->path > TC_AUDIO_MAX_OUTPUT_PATH) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid output path setting = 0x%02x", out->path);
        return false;
    }
    TC_LOG_INFO("Successfully parsed output settings");
    return true;
}

bool checkInputPath(TC_RSP_BUILDER_T* b, uint32_t path) {
    TC_LOG_INFO("Parsed input setting, input path  = 0x%02x", static_cast<unsigned>(path));
    if (path > TC_AUDIO_MAX_INPUT_PATH) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid input path setting = 0x%02x",
                                 static_cast<unsigned>(path));
        return false;
    }
    TC_LOG_INFO("Successfully parsed input path");
    return true;
}

// The optional mute bytes at the end of the request.
bool parseInputBalance(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, TC_AUDIO_INPUT_SETTINGS_T* in) {
    // The defaults go in first, so a request without mute bytes yields valid settings.
    in->mute_left = 0;
    in->mute_right = 0;
    if (TC_CMD_REQ_get_remaining(req) == 0) {
        TC_LOG_INFO("Default input balance: no mute on both left and right channels");
        return true;
    }
    // The two bytes come as a pair: none at all is fine, but a single one is an error.
    if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return false;
    in->mute_left = TC_CMD_REQ_get_u8(req);
    in->mute_right = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Parsed input setting, mute left   = 0x%02x", in->mute_left);
    TC_LOG_INFO("Parsed input setting, mute right  = 0x%02x", in->mute_right);
    if (in->mute_left > 1 || in->mute_right > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid input mute setting");
        return false;
    }
    // Each byte is valid alone, but with both channels muted there would be no input left to use.
    if (in->mute_left == 1 && in->mute_right == 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid settings to mute both left and right channels");
        return false;
    }
    TC_LOG_INFO("Successfully parsed input balance");
    return true;
}

// Returns true when the driver reported a problem, after putting it in the builder, so callers can
// return at once. The format must take exactly two integers, the return value first and then the
// status.
bool failed(TC_RSP_BUILDER_T* b, int err, uint8_t status, const char* format) {
    if (err == 0 && status == 0) return false;
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_AUDIO_get_error_string, format, err,
                                    status);
    return true;
}

void stop(TC_RSP_BUILDER_T* b) {
    // Read once, so the driver call and the error text below refer to the same command even if
    // another connection changes the state meanwhile.
    int state = tc_audio_active_audio_state.load();
    TC_LOG_INFO("Stopping active audio command, active command = %d", state);
    // Starts at 0, unlike a pessimistic default, because with nothing active no driver function
    // runs and the stop must still succeed.
    uint8_t status = 0;
    int err = 0;
    switch (state) {
        case ST_TONE: err = AUDIO_stop_tone(&status); break;
        case ST_MEDIA: err = AUDIO_stop_media(&status); break;
        case ST_DSP_LOOPBACK: err = AUDIO_stop_dsp_loopback(&status); break;
        case ST_IC_LOOPBACK: err = AUDIO_stop_audio_ic_loopback(&status); break;
        case ST_AP_LOOPBACK: err = AUDIO_stop_ap_loopback(&status); break;
        case ST_I2S0: err = AUDIO_disable_i2s0(&status); break;
        default: break;
    }
    if (err != 0 || status != 0) {
        // The flags print as 1 for the command that was active and 0 for the others. There is none
        // for I2S0, so a failed disable shows all of them as 0.
        TC_RSP_BUILDER_set_driver_error(
            b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_AUDIO_get_error_string,
            "Stopping active audio failed, err = %d, tone = %d, media = %d, dsp = %d, ic = %d, ap = %d", err,
            state == ST_TONE, state == ST_MEDIA, state == ST_DSP_LOOPBACK, state == ST_IC_LOOPBACK,
            state == ST_AP_LOOPBACK);
        // The state is left alone on failure, so the command still counts as active and the client
        // can send the stop again.
        return;
    }
    TC_LOG_INFO("Successfully stopped active audio");
    // Cleared only after the driver has confirmed the stop; from here on a new start is accepted.
    tc_audio_active_audio_state.store(ST_NONE);
}

void playTones(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    TC_AUDIO_OUTPUT_SETTINGS_T out;
    if (!parseOutput(req, b, &out) || !TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t count = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Parsed number of tones          = %d", count);
    // The count must be checked before the loop, since it bounds the writes into the fixed array
    // below.
    if (count < 1 || count > TC_AUDIO_MAX_TONES) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid number of tones = 0x%02x", count);
        return;
    }
    // Each tone takes four bytes, two for the frequency and two for the level, so three tones need
    // 12.
    if (!TC_CMD_REQ_check_remaining(req, 4u * count, b)) return;
    TC_AUDIO_TONE_T tones[TC_AUDIO_MAX_TONES];
    for (int i = 0; i < count; ++i) {
        tones[i].frequency = TC_CMD_REQ_get_u16(req);
        tones[i].level = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("Parsed tone[%d] frequency       = 0x%04x", i, tones[i].frequency);
        TC_LOG_INFO("Parsed tone[%d] frequency level = 0x%04x", i, tones[i].level);
    }
    uint8_t status = 0;
    int err = AUDIO_start_tone(&out, count, tones, &status);
    if (failed(b, err, status, "Playing tone failed, err = %d, status = %d")) return;
    TC_LOG_INFO("Successfully started to play tone(s)");
    // Stored only after a successful start. A failed one leaves the state at none and doesn't
    // block the next request.
    tc_audio_active_audio_state.store(ST_TONE);
}

void playMedia(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    TC_AUDIO_OUTPUT_SETTINGS_T out;
    if (!parseOutput(req, b, &out) || !TC_CMD_REQ_check_min_remaining(req, 4, b)) return;
    uint32_t len = TC_CMD_REQ_get_remaining(req);
    // The file name consists of 16-bit units, so its length in bytes must be even: 8 bytes hold
    // four units.
    if (len % 2 != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Odd filename length for media file, len = %d",
                                 static_cast<int>(len));
        return;
    }
    if (len == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Zero filename length for media file");
        return;
    }
    uint16_t* name = TC_CMD_REQ_get_wfilename(req, b);
    if (!name) return;
    uint8_t status = 0;
    int err = AUDIO_play_media(&out, name, &status);
    // Released before the result is looked at, so the early return on failure can't leak it.
    free(name);
    if (failed(b, err, status, "Playing media file failed, err = %d, status = %d")) return;
    tc_audio_active_audio_state.store(ST_MEDIA);
}

// The request holds the input path, the four output bytes, the loopback type and optionally two
// mute bytes. The mute bytes come last because their presence is judged by what remains after
// everything else.
void loopback(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t path = TC_CMD_REQ_get_u8(req);
    if (!checkInputPath(b, path)) return;
    TC_AUDIO_OUTPUT_SETTINGS_T out;
    if (!parseOutput(req, b, &out) || !TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Loopback type = 0x%02x", type);
    if (type > TC_AUDIO_MAX_LOOPBACK_TYPE) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid loopback type = 0x%02x", type);
        return;
    }
    TC_AUDIO_INPUT_SETTINGS_T in;
    // parseInputBalance fills in the mute fields only, so the path read at the start has to be
    // copied here.
    in.path = path;
    if (!parseInputBalance(req, b, &in)) return;
    uint8_t status = 0;
    // The type selects the driver function: 0 is the audio IC, 1 to 4 the DSP, 5 and 6 the AP, and
    // 7 is I2S0. Each branch stores its own state, because each has its own stop function.
    if (type >= 1 && type <= 4) {
        int err = AUDIO_start_dsp_loopback(path, &out, type, &in, &status);
        if (failed(b, err, status, "Starting DSP loopback failed, err = %d, status = %d")) return;
        TC_LOG_INFO("Successfully started DSP loopback");
        tc_audio_active_audio_state.store(ST_DSP_LOOPBACK);
    } else if (type == 0) {
        int err = AUDIO_start_audio_ic_loopback(path, &out, &in, &status);
        if (failed(b, err, status, "Starting IC loopback failed, err = %d, status = %d")) return;
        TC_LOG_INFO("Successfully started audio IC loopback");
        tc_audio_active_audio_state.store(ST_IC_LOOPBACK);
    } else if (type == 5 || type == 6) {
        int err = AUDIO_start_ap_loopback(path, &out, type, &in, &status);
        if (failed(b, err, status, "Starting AP loopback failed, err = %d, status = %d")) return;
        TC_LOG_INFO("Successfully started AP loopback");
        tc_audio_active_audio_state.store(ST_AP_LOOPBACK);
    } else {
        // Only type 7 gets this far. Paths, volume and mutes had to be valid as well, although
        // this call doesn't take them.
        int err = AUDIO_enable_i2s0(&status);
        if (failed(b, err, status, "Enable I2S0failed, err = %d, status = %d")) return;
        TC_LOG_INFO("Successfully enabled I2S0");
        tc_audio_active_audio_state.store(ST_I2S0);
    }
}

void recordSample(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    int state = tc_audio_active_audio_state.load();
    // A running loopback rules out recording, but a tone or media file may go on playing, so it
    // can be recorded. Recording itself never changes the state, since it is finished when the
    // reply is sent.
    if (state == ST_DSP_LOOPBACK || state == ST_IC_LOOPBACK || state == ST_AP_LOOPBACK) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Unable to do sample audio while doing loopback");
        return;
    }
    // Five fixed bytes: input path, action, rate, processor and number of segments. What follows
    // them is taken as the optional mute bytes.
    if (!TC_CMD_REQ_check_min_remaining(req, 5, b)) return;
    TC_AUDIO_INPUT_SETTINGS_T in;
    in.path = TC_CMD_REQ_get_u8(req);
    if (!checkInputPath(b, in.path)) return;
    uint8_t act = TC_CMD_REQ_get_u8(req);
    uint8_t rate = TC_CMD_REQ_get_u8(req);
    uint8_t processor = TC_CMD_REQ_get_u8(req);
    uint8_t segments = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Action             = 0x%02x", act);
    TC_LOG_INFO("Rate               = 0x%02x", rate);
    TC_LOG_INFO("Processor          = 0x%02x", processor);
    TC_LOG_INFO("Number of segments = 0x%02x", segments);
    if (act != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action = 0x%02x", act);
        return;
    }
    if (rate > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid sample rate = 0x%02x", rate);
        return;
    }
    if (segments < 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid number of segments = 0x%02x", segments);
        return;
    }
    if (processor > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid processor = 0x%02x", processor);
        return;
    }
    if (!parseInputBalance(req, b, &in)) return;
    // The rate determines the bytes per segment, so it must have been checked before this call.
    // Segments range from 1 to 255 here.
    uint32_t size = TC_CMN_DRV_AUDIO_segment_bytes(rate) * segments;
    TC_LOG_INFO(" sample data size before %d", static_cast<int>(size));
    uint8_t* data = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(size, b));
    if (!data) return;
    // Parts the driver leaves unwritten are sent as silence and not as leftover memory.
    memset(data, 0, size);
    uint8_t status = 0;
    int err = tc_cmn_drv_record_audio(in.path, in.mute_left, in.mute_right, segments, rate, processor, data, &status);
    if (!failed(b, err, status, "Sampling audio failed, err = %d, status = %d")) {
        TC_LOG_INFO(" num_segments %d", segments);
        TC_LOG_INFO(" sample data size %d", static_cast<int>(size));
        // One byte for the number of segments, then the samples.
        TC_RSP_BUILDER_alloc_data(b, 1 + size);
        TC_RSP_BUILDER_put_u8(b, segments);
        TC_RSP_BUILDER_put_bytes(b, data, size);
    }
    // Runs whether the recording succeeded or not, since the failure branch doesn't return early.
    free(data);
}

void interruptLine(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Interrupt type = 0x%02x", type);
    uint8_t status = 0;
    int err = AUDIO_interrupt(type, &status);
    if (failed(b, err, status, "Interrupt line test failed, err = %d, status = %d")) return;
    TC_LOG_INFO("Interrupt line test is Successfull");
    TC_RSP_BUILDER_alloc_data(b, 1);
    // A non-zero status has already been reported as an error above, so this byte is 0 in each
    // successful reply.
    TC_RSP_BUILDER_put_u8(b, status);
}

void calibration(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    // Limits the type to 0, 1 and 2, on which the choice below depends: its last branch takes
    // whatever is neither 0 nor 1.
    if (type > 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid cal type = 0x%04x", type);
        return;
    }
    // Two bytes per device, zeroed so that an entry the driver skips reads as 0.
    uint8_t data[2 * TC_AUDIO_MAX_DEVICES] = {0};
    uint32_t devices = 0;
    uint8_t status = 0;
    int err = type == 0   ? AUDIO_calibrate(data, &devices, &status)
              : type == 1 ? AUDIO_force_calibrate(&status)
                          : AUDIO_read_calibrate(data, &devices, &status);
    if (failed(b, err, status, "Audio cal failed , err = %d, status = %d")) return;
    // The count comes from the driver and sets how many bytes are copied out of the fixed array,
    // so it must be checked before the reply is built.
    if (devices > TC_AUDIO_MAX_DEVICES) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Too many audio devices. Supported: %d, returned: %d",
                                 TC_AUDIO_MAX_DEVICES, static_cast<int>(devices));
        return;
    }
    TC_LOG_INFO("Audio cal test is Successful");
    // Type 1 returns no measurements, so its reply carries just the result. For the others, three
    // devices give six bytes.
    if (type != 1) {
        TC_RSP_BUILDER_alloc_data(b, 2 * devices);
        TC_RSP_BUILDER_put_bytes(b, data, 2 * devices);
    }
}

void smartBoost(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t value = TC_CMD_REQ_get_u8(req);
    // Zero is accepted but replaced, so the driver sees a value from 1 to 255.
    if (value == 0) value = 1;
    uint8_t status = 0;
    int err = AUDIO_smart_boost_test(value, &status);
    if (failed(b, err, status, "Audio smart boost test failed , err = %d, status = %d")) return;
    TC_LOG_INFO("Smart boost test is Successfull");
}

}  // namespace

void TC_AUDIO_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t act = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("Action = 0x%04x", act);
        int state = tc_audio_active_audio_state.load();
        if (act >= 1 && act <= 3) TC_LOG_INFO("Check audio active, tc_audio_active_audio_state = %d", state);
        // Only the three start actions depend on nothing being active. Stop has to work while
        // something runs, and the other actions either do their own check or none at all.
        if (act >= 1 && act <= 3 && state != ST_NONE) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Audio command already active, state = %d", state);
        } else {
            switch (act) {
                case 0: stop(b); break;
                case 1: playTones(req, b); break;
                case 2: playMedia(req, b); break;
                case 3: loopback(req, b); break;
                case 4: recordSample(req, b); break;
                case 5: interruptLine(req, b); break;
                case 6: calibration(req, b); break;
                case 7: smartBoost(req, b); break;
                default: TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action = 0x%04x", act); break;
            }
        }
        // The helpers report nothing but errors, so success is set here for all actions at once. A
        // helper that fails without recording an error would be answered as successful.
        if (!TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    // Also reached when the request is too short for an action; the result set above is then
    // skipped and the builder goes out as the length check left it.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
