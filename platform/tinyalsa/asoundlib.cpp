/*
 * Offers a small PCM and mixer interface on top of ALSA's own library. A pcm is opened and
 * configured in one step, read in whole frames and closed; a failed open still hands back an
 * object unless memory runs out, so callers check pcm_is_ready and can fetch the reason with
 * pcm_get_error before closing it. A mixer lists the card's controls once at opening, and the
 * control pointers it gives out belong to it and die with mixer_close. Environment settings can
 * replace the default device names.
 */
#include <alsa/asoundlib.h>
#include <tinyalsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// handle is null unless the stream is open and configured; frame_bytes is the size of one sample
// for all channels together, and error keeps the text of the last failure.
struct pcm {
    snd_pcm_t* handle;
    unsigned int frame_bytes;
    char error[256];
};

// A plain record whose id and info are freed by mixer_close, not by a destructor, so copying it
// into the vector neither duplicates nor releases them.
struct mixer_ctl {
    struct mixer* mixer;
    snd_ctl_elem_id_t* id;
    snd_ctl_elem_info_t* info;
};

struct mixer {
    snd_ctl_t* handle;
    std::vector<mixer_ctl> ctls;
};

namespace {

// The setting's text with its "%d" fields replaced, in order, by the numbers; any other '%' is
// kept as it stands (the text comes from the environment: it is no format string).
std::string alsaName(const char* setting, const char* fallback, unsigned int a, unsigned int b) {
    const char* v = getenv(setting);
    std::string in = v && *v ? v : fallback, out;
    unsigned int nums[2] = {a, b};
    size_t used = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // With 1 and 0, "hw:%d,%d" becomes "hw:1,0"; a third "%d" would stay as text because there
        // are only two numbers.
        if (in[i] == '%' && i + 1 < in.size() && in[i + 1] == 'd' && used < 2) {
            out += std::to_string(nums[used++]);
            ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

void setError(struct pcm* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setError(struct pcm* p, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(p->error, sizeof p->error, format, ap);
    va_end(ap);
}

snd_pcm_format_t alsaFormat(enum pcm_format f, unsigned int* bytes) {
    switch (f) {
        case PCM_FORMAT_S16_LE: *bytes = 2; return SND_PCM_FORMAT_S16_LE;
        case PCM_FORMAT_S32_LE: *bytes = 4; return SND_PCM_FORMAT_S32_LE;
        case PCM_FORMAT_S8: *bytes = 1; return SND_PCM_FORMAT_S8;
        // ALSA keeps a 24-bit sample of this format in a 4-byte word, so it takes as much room as
        // S32_LE.
        case PCM_FORMAT_S24_LE: *bytes = 4; return SND_PCM_FORMAT_S24_LE;
    }
    *bytes = 0;
    return SND_PCM_FORMAT_UNKNOWN;
}

int configure(struct pcm* p, const struct pcm_config* c) {
    unsigned int sample_bytes = 0;
    snd_pcm_format_t format = alsaFormat(c->format, &sample_bytes);
    if (format == SND_PCM_FORMAT_UNKNOWN || c->channels == 0 || c->period_size == 0 || c->period_count == 0) {
        setError(p, "invalid pcm configuration");
        return -EINVAL;
    }
    // Stereo S16_LE gives 2 * 2 = 4 bytes per frame.
    p->frame_bytes = sample_bytes * c->channels;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = c->period_size;
    // Counted in frames, not bytes: a period of 1024 with a count of 4 asks for 4096.
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(c->period_size) * c->period_count;
    int r;
    const char* step = "snd_pcm_hw_params_any";
    // Starts from everything the device can do, and each later call narrows that. The first
    // failure skips the rest and leaves step naming the setting that was refused, for the message
    // below.
    if ((r = snd_pcm_hw_params_any(p->handle, hw)) >= 0) {
        step = "access";
        r = snd_pcm_hw_params_set_access(p->handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (r >= 0) {
        step = "format";
        r = snd_pcm_hw_params_set_format(p->handle, hw, format);
    }
    if (r >= 0) {
        step = "channels";
        r = snd_pcm_hw_params_set_channels(p->handle, hw, c->channels);
    }
    if (r >= 0) {
        step = "rate";
        // The final 0 asks for exactly this rate, so a device that cannot run at it fails here
        // instead of settling on a neighbour.
        r = snd_pcm_hw_params_set_rate(p->handle, hw, c->rate, 0);
    }
    if (r >= 0) {
        step = "period size";
        r = snd_pcm_hw_params_set_period_size(p->handle, hw, period, 0);
    }
    if (r >= 0) {
        step = "buffer size";
        // Unlike the period, the buffer may be moved to a nearby size the device supports; the
        // local variable receives it and the caller is not told.
        r = snd_pcm_hw_params_set_buffer_size_near(p->handle, hw, &buffer);
    }
    if (r >= 0) {
        step = "snd_pcm_hw_params";
        r = snd_pcm_hw_params(p->handle, hw);  // leaves the stream prepared, not started
    }
    if (r < 0) {
        setError(p, "cannot set hw params (%s): %s", step, snd_strerror(r));
        return r;
    }
    // A threshold of 0 means not given and leaves ALSA's value alone; the current parameters are
    // read first so that the ones not given are written back unchanged.
    if (c->start_threshold || c->stop_threshold || c->silence_threshold) {
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        r = snd_pcm_sw_params_current(p->handle, sw);
        if (r >= 0 && c->start_threshold) r = snd_pcm_sw_params_set_start_threshold(p->handle, sw, c->start_threshold);
        if (r >= 0 && c->stop_threshold) r = snd_pcm_sw_params_set_stop_threshold(p->handle, sw, c->stop_threshold);
        if (r >= 0 && c->silence_threshold)
            r = snd_pcm_sw_params_set_silence_threshold(p->handle, sw, c->silence_threshold);
        if (r >= 0) r = snd_pcm_sw_params(p->handle, sw);
        if (r < 0) {
            setError(p, "cannot set sw params: %s", snd_strerror(r));
            return r;
        }
    }
    return 0;
}

}  // namespace

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config* config) {
    struct pcm* p = static_cast<struct pcm*>(calloc(1, sizeof(struct pcm)));
    if (!p) return nullptr;
    if (!config) {
        setError(p, "no pcm configuration");
        return p;
    }
    std::string name = alsaName("RUKD_ALSA_PCM", "hw:%d,%d", card, device);
    snd_pcm_stream_t stream = (flags & PCM_IN) ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int r = snd_pcm_open(&p->handle, name.c_str(), stream, 0);
    if (r < 0) {
        p->handle = nullptr;
        setError(p, "cannot open device '%s': %s", name.c_str(), snd_strerror(r));
        return p;
    }
    // configure has already put its message in error; nulling the handle makes pcm_is_ready report
    // 0 and keeps pcm_close from closing it twice.
    if (configure(p, config) < 0) {
        snd_pcm_close(p->handle);
        p->handle = nullptr;
    }
    return p;
}

int pcm_is_ready(struct pcm* pcm) { return pcm && pcm->handle ? 1 : 0; }

const char* pcm_get_error(struct pcm* pcm) { return pcm ? pcm->error : "no pcm"; }

// Keeps reading until count bytes have arrived and then returns 0, not a byte count. An error
// midway returns a negative code, though part of data may already be filled.
int pcm_read(struct pcm* pcm, void* data, unsigned int count) {
    if (!pcm_is_ready(pcm)) return -EBADF;
    if (pcm->frame_bytes == 0 || count % pcm->frame_bytes != 0) {
        setError(pcm, "read of %u bytes is not a whole number of frames", count);
        return -EINVAL;
    }
    snd_pcm_uframes_t left = count / pcm->frame_bytes;
    char* dst = static_cast<char*>(data);
    bool recovered = false;
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm->handle, dst, left);
        // recovered limits this to one restart, so a second overrun in the same read falls through
        // to the error return rather than looping.
        if (n == -EPIPE && !recovered) {
            // Overrun: the samples of the gap are lost; start again from now, once per read.
            recovered = true;
            int r = snd_pcm_prepare(pcm->handle);
            if (r >= 0) r = snd_pcm_start(pcm->handle);
            if (r < 0) {
                setError(pcm, "cannot recover from overrun: %s", snd_strerror(r));
                return r;
            }
            continue;
        }
        if (n == -EINTR || n == -EAGAIN) continue;
        if (n < 0) {
            setError(pcm, "cannot read stream data: %s", snd_strerror(static_cast<int>(n)));
            return static_cast<int>(n);
        }
        // A read may bring fewer frames than asked: 400 of 1024 four-byte frames move dst by 1600
        // bytes and leave 624 to fetch.
        dst += static_cast<size_t>(n) * pcm->frame_bytes;
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return 0;
}

int pcm_close(struct pcm* pcm) {
    if (!pcm) return 0;
    if (pcm->handle) snd_pcm_close(pcm->handle);
    free(pcm);
    return 0;
}

struct mixer* mixer_open(unsigned int card) {
    std::string name = alsaName("RUKD_ALSA_CTL", "hw:%d", card, 0);
    snd_ctl_t* handle = nullptr;
    if (snd_ctl_open(&handle, name.c_str(), 0) < 0) return nullptr;
    snd_ctl_elem_list_t* list = nullptr;
    struct mixer* m = nullptr;
    // The first listing has no room for ids and just reports how many exist; the second, after
    // space for that many is allocated, fills them in.
    bool ok = snd_ctl_elem_list_malloc(&list) == 0 && snd_ctl_elem_list(handle, list) == 0;
    unsigned int count = ok ? snd_ctl_elem_list_get_count(list) : 0;
    ok = ok && snd_ctl_elem_list_alloc_space(list, count) == 0 && snd_ctl_elem_list(handle, list) == 0;
    if (ok) {
        m = new (std::nothrow) struct mixer;
        ok = m != nullptr;
    }
    if (ok) {
        m->handle = handle;
        for (unsigned int i = 0; ok && i < snd_ctl_elem_list_get_used(list); ++i) {
            mixer_ctl c{m, nullptr, nullptr};
            ok = snd_ctl_elem_id_malloc(&c.id) == 0 && snd_ctl_elem_info_malloc(&c.info) == 0;
            if (ok) {
                snd_ctl_elem_list_get_id(list, i, c.id);
                snd_ctl_elem_info_set_id(c.info, c.id);
                ok = snd_ctl_elem_info(handle, c.info) == 0;
            }
            if (ok) {
                m->ctls.push_back(c);
            } else {
                snd_ctl_elem_id_free(c.id);
                snd_ctl_elem_info_free(c.info);
            }
        }
    }
    if (list) {
        snd_ctl_elem_list_free_space(list);
        snd_ctl_elem_list_free(list);
    }
    if (!ok) {
        // Once m exists it owns handle, and mixer_close releases both along with the controls
        // gathered so far; before that there is just handle to close.
        if (m) mixer_close(m);
        else snd_ctl_close(handle);
        return nullptr;
    }
    return m;
}

void mixer_close(struct mixer* mixer) {
    if (!mixer) return;
    for (auto& c : mixer->ctls) {
        snd_ctl_elem_id_free(c.id);
        snd_ctl_elem_info_free(c.info);
    }
    snd_ctl_close(mixer->handle);
    delete mixer;
}

struct mixer_ctl* mixer_get_ctl(struct mixer* mixer, unsigned int id) {
    // id is the position in the list read at opening. The pointer stays valid until mixer_close
    // because ctls does not change after mixer_open.
    return mixer && id < mixer->ctls.size() ? &mixer->ctls[id] : nullptr;
}

struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name) {
    if (!mixer || !name) return nullptr;
    for (auto& c : mixer->ctls)
        if (strcmp(snd_ctl_elem_id_get_name(c.id), name) == 0) return &c;
    return nullptr;
}

namespace {
int writeValue(struct mixer_ctl* ctl, unsigned int id, long value, bool all) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_id(v, ctl->id);
    // Current values are loaded first because the write covers the whole element; without this,
    // setting one channel would overwrite the others.
    int r = snd_ctl_elem_read(ctl->mixer->handle, v);
    if (r < 0) return r;
    unsigned int count = snd_ctl_elem_info_get_count(ctl->info);
    if (id >= count) return -EINVAL;
    // On a two-channel control, all covers 0 and 1, while id 1 alone covers just 1. A value out of
    // range returns before anything is written.
    for (unsigned int i = all ? 0 : id; i < (all ? count : id + 1); ++i) {
        switch (snd_ctl_elem_info_get_type(ctl->info)) {
            case SND_CTL_ELEM_TYPE_BOOLEAN:
                if (value != 0 && value != 1) return -EINVAL;
                snd_ctl_elem_value_set_boolean(v, i, value);
                break;
            case SND_CTL_ELEM_TYPE_INTEGER:
                if (value < snd_ctl_elem_info_get_min(ctl->info) || value > snd_ctl_elem_info_get_max(ctl->info))
                    return -EINVAL;
                snd_ctl_elem_value_set_integer(v, i, value);
                break;
            case SND_CTL_ELEM_TYPE_ENUMERATED:
                if (value < 0 || static_cast<unsigned long>(value) >= snd_ctl_elem_info_get_items(ctl->info))
                    return -EINVAL;
                snd_ctl_elem_value_set_enumerated(v, i, static_cast<unsigned int>(value));
                break;
            default: return -EINVAL;
        }
    }
    r = snd_ctl_elem_write(ctl->mixer->handle, v);
    // ALSA returns a positive number when the write changed the value, which is folded into 0 for
    // success.
    return r < 0 ? r : 0;
}
}  // namespace

int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value) {
    return ctl ? writeValue(ctl, id, value, false) : -EINVAL;
}

int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string) {
    if (!ctl || !string || snd_ctl_elem_info_get_type(ctl->info) != SND_CTL_ELEM_TYPE_ENUMERATED) return -EINVAL;
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    unsigned int items = snd_ctl_elem_info_get_items(ctl->info);
    for (unsigned int i = 0; i < items; ++i) {
        // Works on a copy, since asking for an item's name overwrites the info structure and
        // ctl->info must keep describing the control.
        snd_ctl_elem_info_copy(info, ctl->info);
        snd_ctl_elem_info_set_item(info, i);
        int r = snd_ctl_elem_info(ctl->mixer->handle, info);
        if (r < 0) return r;
        if (strcmp(snd_ctl_elem_info_get_item_name(info), string) == 0) return writeValue(ctl, 0, i, true);
    }
    return -EINVAL;
}
