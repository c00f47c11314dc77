/* Simulated sound card controls for alsa-lib (snd_ctl_ext "rukdsim"): the controls come from a
 * description file, their values live in a state file shared by every process that opens the
 * card (the daemon, amixer), and every write is appended to a log.
 *
 * Description lines ('#' starts a comment):
 *   int NAME = MIN MAX [INITIAL]
 *   enum NAME = ITEM ITEM ...        (initial value: the first item)
 * State lines: NAME=VALUE (integer, or the item's index). Log lines: NAME=VALUE as written (the
 * enumeration item's text for enumerations). */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The size counts the terminator, so a name has at most 43 characters. */
#define RUKDSIM_NAME_MAX 44 /* a control id's name holds 44 bytes */
#define RUKDSIM_ITEM_MAX 64
#define RUKDSIM_ITEMS_MAX 32

/* One control and its current value. For an enumeration value is an index into item, with min 0
   and max items - 1, so one range check serves both kinds. */
typedef struct {
    char name[RUKDSIM_NAME_MAX];
    int is_enum;
    long min, max, value;
    unsigned int items;
    char item[RUKDSIM_ITEMS_MAX][RUKDSIM_ITEM_MAX];
} rukdsim_ctl_t;

/* One open card. ext is embedded and its private_data points back at this struct, which is how the
   callbacks find it. A control's key is its index in ctl, so the order of the description fixes
   the keys. log is NULL when none was configured. The struct owns ctl, state and log. */
typedef struct {
    snd_ctl_ext_t ext;
    rukdsim_ctl_t* ctl;
    unsigned int count;
    char* state;
    char* log;
} rukdsim_t;

/* Trims in place: the trailing blanks and line end are cut from the buffer itself, the leading
   ones are skipped by returning a later start. */
static char* trim(char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = 0;
    return s;
}

/* realloc may move the array, so a pointer into sim->ctl does not survive this call; controls are
   added only while the description loads, before a key is handed out. On failure the old array
   stays in sim->ctl for the caller to free. */
static int add_ctl(rukdsim_t* sim, const rukdsim_ctl_t* c) {
    rukdsim_ctl_t* p = realloc(sim->ctl, (sim->count + 1) * sizeof *p);
    if (!p) return -ENOMEM;
    sim->ctl = p;
    sim->ctl[sim->count++] = *c;
    return 0;
}

/* A malformed description is refused whole: a test must not run against half a card. */
static int load_description(rukdsim_t* sim, const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -errno;
    char line[1024];
    int err = 0;
    while (!err && fgets(line, sizeof line, f)) {
        char* s = trim(line);
        if (*s == 0 || *s == '#') continue;
        rukdsim_ctl_t c;
        memset(&c, 0, sizeof c);
        /* Cutting at the first '=' splits kind and name from the values: "int Volume = 0 31 20"
           leaves "int Volume " in s and "0 31 20" in args. */
        char* eq = strchr(s, '=');
        if (!eq) { err = -EINVAL; break; }
        *eq = 0;
        char* args = trim(eq + 1);
        if (strncmp(s, "int ", 4) == 0) {
            s = trim(s + 4);
            int n = sscanf(args, "%ld %ld %ld", &c.min, &c.max, &c.value);
            /* MIN and MAX are required. "int Gain = 3 9" starts at 3; an initial value outside the
               range refuses the file. */
            if (n < 2 || c.min > c.max) { err = -EINVAL; break; }
            if (n < 3) c.value = c.min;
            if (c.value < c.min || c.value > c.max) { err = -EINVAL; break; }
        } else if (strncmp(s, "enum ", 5) == 0) {
            s = trim(s + 5);
            c.is_enum = 1;
            for (char* tok = strtok(args, " \t"); tok; tok = strtok(NULL, " \t")) {
                /* This break leaves the token loop only; err carries the refusal to the check
                   after the branches. An item has at most 63 characters, so that its terminator
                   fits. */
                if (c.items == RUKDSIM_ITEMS_MAX || strlen(tok) >= RUKDSIM_ITEM_MAX) { err = -EINVAL; break; }
                strcpy(c.item[c.items++], tok);
            }
            if (!err && c.items == 0) err = -EINVAL;
            /* With three items max is 2; min and value are still 0 from the memset, which selects
               the first item. */
            c.max = (long)c.items - 1;
        } else {
            err = -EINVAL;
        }
        if (err) break;
        /* The name is empty for a line such as "int = 0 5". */
        if (*s == 0 || strlen(s) >= RUKDSIM_NAME_MAX) { err = -EINVAL; break; }
        strcpy(c.name, s);
        err = add_ctl(sim, &c);
    }
    fclose(f);
    return err;
}

static rukdsim_ctl_t* find_by_name(rukdsim_t* sim, const char* name) {
    for (unsigned int i = 0; i < sim->count; ++i)
        if (strcmp(sim->ctl[i].name, name) == 0) return &sim->ctl[i];
    return NULL;
}

/* Lays saved values over the initial ones, so it must run after load_description. A missing file
   is no error and leaves the initial values. */
static void load_state(rukdsim_t* sim) {
    FILE* f = fopen(sim->state, "r");
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char* eq = strrchr(line, '=');
        if (!eq) continue;
        *eq = 0;
        rukdsim_ctl_t* c = find_by_name(sim, line);
        char* end;
        long v = strtol(eq + 1, &end, 10);
        /* A line for an unknown control, without a number or out of range is skipped. That keeps
           value within min..max even if the description has changed since the save, and log_write
           relies on it to index item. */
        if (c && end != eq + 1 && v >= c->min && v <= c->max) c->value = v;
    }
    fclose(f);
}

/* Written to a temporary file and renamed, so a reader in another process sees a whole state. */
static int save_state(rukdsim_t* sim) {
    /* Room for the path, the four characters of ".new" and the terminator. */
    size_t n = strlen(sim->state) + 5;
    char* tmp = malloc(n);
    if (!tmp) return -ENOMEM;
    snprintf(tmp, n, "%s.new", sim->state);
    FILE* f = fopen(tmp, "w");
    int err = f ? 0 : -errno;
    for (unsigned int i = 0; f && i < sim->count; ++i) fprintf(f, "%s=%ld\n", sim->ctl[i].name, sim->ctl[i].value);
    /* Buffered text may reach the file only here, so a failed close counts as a failed save; the
       rename is then skipped and the previous state file stays. */
    if (f && fclose(f) != 0) err = -EIO;
    if (!err && rename(tmp, sim->state) != 0) err = -errno;
    free(tmp);
    return err;
}

/* Runs after the state was saved, so a refused or unsaved write leaves no line. A log that cannot
   be opened does not fail the write. */
static void log_write(rukdsim_t* sim, const rukdsim_ctl_t* c) {
    if (!sim->log) return;
    FILE* f = fopen(sim->log, "a");
    if (!f) return;
    if (c->is_enum) fprintf(f, "%s=%s\n", c->name, c->item[c->value]);
    else fprintf(f, "%s=%ld\n", c->name, c->value);
    fclose(f);
}

/* Returns NULL for a key past the end, which includes SND_CTL_EXT_KEY_NOT_FOUND, the largest key. */
static rukdsim_ctl_t* ctl_of(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key) {
    rukdsim_t* sim = ext->private_data;
    return key < sim->count ? &sim->ctl[key] : NULL;
}

/* The open function also calls this when snd_ctl_ext_create fails. ext lies inside sim, so it is
   gone after the last free. */
static void sim_close(snd_ctl_ext_t* ext) {
    rukdsim_t* sim = ext->private_data;
    free(sim->ctl);
    free(sim->state);
    free(sim->log);
    free(sim);
}

static int sim_elem_count(snd_ctl_ext_t* ext) { return (int)((rukdsim_t*)ext->private_data)->count; }

static int sim_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
    rukdsim_ctl_t* c = ctl_of(ext, offset);
    if (!c) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, c->name);
    return 0;
}

static snd_ctl_ext_key_t sim_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
    rukdsim_t* sim = ext->private_data;
    /* A numid counts from 1: numid 1 is key 0, and with three controls numid 4 is not found. Zero
       means the id has no number and the control is looked up by interface, index and name. */
    unsigned int numid = snd_ctl_elem_id_get_numid(id);
    if (numid > 0) return numid <= sim->count ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    rukdsim_ctl_t* c = find_by_name(sim, snd_ctl_elem_id_get_name(id));
    return c ? (snd_ctl_ext_key_t)(c - sim->ctl) : SND_CTL_EXT_KEY_NOT_FOUND;
}

static int sim_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                             unsigned int* count) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c) return -EINVAL;
    *type = c->is_enum ? SND_CTL_ELEM_TYPE_ENUMERATED : SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = 1;
    return 0;
}

static int sim_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || c->is_enum) return -EINVAL;
    *imin = c->min;
    *imax = c->max;
    *istep = 1;
    return 0;
}

static int sim_get_enumerated_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || !c->is_enum) return -EINVAL;
    *items = c->items;
    return 0;
}

static int sim_get_enumerated_name(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int item, char* name,
                                   size_t name_max_len) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    /* A buffer of length 0 has no room for the terminator; a short one gets the text cut. */
    if (!c || !c->is_enum || item >= c->items || name_max_len == 0) return -EINVAL;
    snprintf(name, name_max_len, "%s", c->item[item]);
    return 0;
}

static int sim_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || c->is_enum) return -EINVAL;
    *value = c->value;
    return 0;
}

static int sim_read_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || !c->is_enum) return -EINVAL;
    *items = (unsigned int)c->value;
    return 0;
}

/* Out-of-range values are refused, as a kernel driver refuses them. */
static int sim_write(snd_ctl_ext_t* ext, rukdsim_ctl_t* c, long v) {
    if (v < c->min || v > c->max) return -EINVAL;
    /* The result is 1 for a changed value and 0 for the same one. Writing the current value again
       is still saved and logged. */
    int changed = c->value != v;
    c->value = v;
    int err = save_state(ext->private_data);
    if (err) return err;
    log_write(ext->private_data, c);
    return changed;
}

static int sim_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || c->is_enum) return -EINVAL;
    return sim_write(ext, c, value[0]);
}

static int sim_write_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
    rukdsim_ctl_t* c = ctl_of(ext, key);
    if (!c || !c->is_enum) return -EINVAL;
    /* A huge index fails the range check whether long keeps it positive or turns it negative. */
    return sim_write(ext, c, (long)items[0]);
}

static void sim_subscribe_events(snd_ctl_ext_t* ext, int subscribe) {
    (void)ext;
    (void)subscribe;
}

static int sim_read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask) {
    (void)ext;
    (void)id;
    (void)event_mask;
    /* There are no events to deliver, in line with the poll_fd of -1 set at open. */
    return -EAGAIN;
}

static const snd_ctl_ext_callback_t rukdsim_callback = {
    .close = sim_close,
    .elem_count = sim_elem_count,
    .elem_list = sim_elem_list,
    .find_elem = sim_find_elem,
    .get_attribute = sim_get_attribute,
    .get_integer_info = sim_get_integer_info,
    .get_enumerated_info = sim_get_enumerated_info,
    .get_enumerated_name = sim_get_enumerated_name,
    .read_integer = sim_read_integer,
    .read_enumerated = sim_read_enumerated,
    .write_integer = sim_write_integer,
    .write_enumerated = sim_write_enumerated,
    .subscribe_events = sim_subscribe_events,
    .read_event = sim_read_event,
};

SND_CTL_PLUGIN_DEFINE_FUNC(rukdsim) {
    (void)root;
    const char* controls = NULL;
    const char* state = NULL;
    const char* log = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
        const char** dst = strcmp(id, "controls") == 0 ? &controls
                           : strcmp(id, "state") == 0  ? &state
                           : strcmp(id, "log") == 0    ? &log
                                                       : NULL;
        /* An unknown field refuses the card, so a misspelt name does not pass unnoticed. */
        if (!dst || snd_config_get_string(n, dst) < 0) {
            SNDERR("rukdsim: bad field %s", id);
            return -EINVAL;
        }
    }
    if (!controls || !state) {
        SNDERR("rukdsim: controls and state are required");
        return -EINVAL;
    }
    rukdsim_t* sim = calloc(1, sizeof *sim);
    if (!sim) return -ENOMEM;
    int err = load_description(sim, controls);
    if (!err) {
        /* The strings belong to the configuration tree, so the card keeps copies for as long as it
           is open. */
        sim->state = strdup(state);
        sim->log = log ? strdup(log) : NULL;
        if (!sim->state || (log && !sim->log)) err = -ENOMEM;
    }
    /* private_data is not set yet, so sim_close cannot do this. calloc zeroed the pointers, and
       free accepts those still NULL. */
    if (err) {
        SNDERR("rukdsim: cannot load %s", controls);
        free(sim->ctl);
        free(sim->state);
        free(sim->log);
        free(sim);
        return err;
    }
    load_state(sim);
    sim->ext.version = SND_CTL_EXT_VERSION;
    sim->ext.card_idx = 0;
    snprintf(sim->ext.id, sizeof sim->ext.id, "rukdsim");
    snprintf(sim->ext.driver, sizeof sim->ext.driver, "rukdsim");
    snprintf(sim->ext.name, sizeof sim->ext.name, "rukdsim");
    snprintf(sim->ext.longname, sizeof sim->ext.longname, "Simulated sound card controls");
    snprintf(sim->ext.mixername, sizeof sim->ext.mixername, "rukdsim");
    sim->ext.poll_fd = -1;
    sim->ext.callback = &rukdsim_callback;
    /* From here on sim_close can find and free sim. */
    sim->ext.private_data = sim;
    err = snd_ctl_ext_create(&sim->ext, name, mode);
    if (err < 0) {
        sim_close(&sim->ext);
        return err;
    }
    *handlep = sim->ext.handle;
    return 0;
}

/* Exports the versioned symbol alsa-lib checks when it loads the plugin. */
SND_CTL_PLUGIN_SYMBOL(rukdsim);
