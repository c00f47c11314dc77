#pragma once
// PCM capture and mixer controls by card and device number, over alsa-lib. Card and device map
// to ALSA names through the settings RUKD_ALSA_CTL (default "hw:%d", the card) and RUKD_ALSA_PCM
// (default "hw:%d,%d", card then device), so a host run can point them at a simulated card.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000

enum pcm_format {
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    PCM_FORMAT_S24_LE,
};

struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;  // frames
    unsigned int period_count;
    enum pcm_format format;
    unsigned int start_threshold;  // 0: the device's default
    unsigned int stop_threshold;
    unsigned int silence_threshold;
};

struct pcm;
struct mixer;
struct mixer_ctl;

// Never null for a valid config: a PCM that failed to open is not ready and keeps the reason.
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config* config);
int pcm_is_ready(struct pcm* pcm);
const char* pcm_get_error(struct pcm* pcm);
// Reads exactly count bytes (a whole number of frames); a capture starts at the first read, an
// overrun is recovered by prepare and restart. 0 on success, else negative (pcm_get_error).
int pcm_read(struct pcm* pcm, void* data, unsigned int count);
int pcm_close(struct pcm* pcm);

// Controls are numbered in the order of the card's element list, from 0.
struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);
struct mixer_ctl* mixer_get_ctl(struct mixer* mixer, unsigned int id);
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);
// Value `id` of the control (integer, boolean or enumeration index); 0 or negative errno.
int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value);
// Every value of an enumeration control set to the item of that text; 0 or negative errno.
int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string);

#ifdef __cplusplus
}
#endif
