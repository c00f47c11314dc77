#pragma once
// Audio driver: the recording of a microphone sample on the application processor (PCM and
// mixer of card 0); every other audio operation is not supported on this phone.
#include <stdint.h>

#define TC_AUDIO_MAX_TONES 4
#define TC_AUDIO_MAX_DEVICES 5

typedef struct {
    uint8_t path;
    uint8_t mute_left;
    uint8_t mute_right;
    uint8_t volume;
} TC_AUDIO_OUTPUT_SETTINGS_T;

typedef struct {
    uint32_t path;
    uint8_t mute_left;
    uint8_t mute_right;
} TC_AUDIO_INPUT_SETTINGS_T;

typedef struct {
    uint16_t frequency;
    uint16_t level;
} TC_AUDIO_TONE_T;

// Mixer path tables for tc_audio_set_mixer_path.
#define TC_AUDIO_MIXER_RESET 0
#define TC_AUDIO_MIXER_PATH_1 1
#define TC_AUDIO_MIXER_PATH_2 2

int TC_CMN_DRV_AUDIO_get_error_string(uint32_t max_len, char* dst);

// Bytes of one 20 ms segment of mono 16-bit samples at the rate code (0-3), 0 for another code.
uint32_t TC_CMN_DRV_AUDIO_segment_bytes(uint8_t rate_code);
// Records segments x 20 ms from the input path into buffer (segments x segment bytes), samples
// big-endian. Returns 0 (status 0 on success), 4 on failure, 3 for a processor other than 1.
int tc_cmn_drv_record_audio(uint32_t input_path, uint8_t mute_left, uint8_t mute_right, uint8_t segments,
                            uint8_t rate_code, uint8_t processor, uint8_t* buffer, uint8_t* status);
// Sets the mixer controls of one path table on card 0; 0, or -1 with the driver text set.
int tc_audio_set_mixer_path(int table);

// Not supported here: each sets its text and returns 3, outputs untouched.
int AUDIO_start_tone(const TC_AUDIO_OUTPUT_SETTINGS_T* out, uint8_t count, const TC_AUDIO_TONE_T* tones,
                                uint8_t* status);
int AUDIO_stop_tone(uint8_t* status);
int AUDIO_play_media(const TC_AUDIO_OUTPUT_SETTINGS_T* out, const uint16_t* name, uint8_t* status);
int AUDIO_stop_media(uint8_t* status);
int AUDIO_start_dsp_loopback(uint8_t input_path, const TC_AUDIO_OUTPUT_SETTINGS_T* out, uint8_t type,
                                        const TC_AUDIO_INPUT_SETTINGS_T* in, uint8_t* status);
int AUDIO_stop_dsp_loopback(uint8_t* status);
int AUDIO_start_audio_ic_loopback(uint8_t input_path, const TC_AUDIO_OUTPUT_SETTINGS_T* out,
                                             const TC_AUDIO_INPUT_SETTINGS_T* in, uint8_t* status);
int AUDIO_stop_audio_ic_loopback(uint8_t* status);
int AUDIO_start_ap_loopback(uint8_t input_path, const TC_AUDIO_OUTPUT_SETTINGS_T* out, uint8_t type,
                                       const TC_AUDIO_INPUT_SETTINGS_T* in, uint8_t* status);
int AUDIO_stop_ap_loopback(uint8_t* status);
int AUDIO_enable_i2s0(uint8_t* status);
int AUDIO_disable_i2s0(uint8_t* status);
int AUDIO_interrupt(uint8_t line_type, uint8_t* status);
// The calibration reads fill 2 bytes per device into data and the device count into *devices.
int AUDIO_calibrate(uint8_t* data, uint32_t* devices, uint8_t* status);
int AUDIO_force_calibrate(uint8_t* status);
int AUDIO_read_calibrate(uint8_t* data, uint32_t* devices, uint8_t* status);
int AUDIO_smart_boost_test(uint8_t value, uint8_t* status);
