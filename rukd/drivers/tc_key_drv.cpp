/*
 * Injects key presses into Linux input event nodes and reads key events back, translating between
 * one-byte key codes and node/type/code triples through a map read from a text file. Map and
 * devices are loaded on first use. An event read back is mapped and then offered as the last key,
 * either on request or by a monitor thread that also records it in a ring. gModeLock is the outer
 * lock; the device, last-key and ring locks are taken briefly inside it. The monitor must not take
 * gModeLock, because stopping joins it with that lock held.
 */
#include "tc_key_drv.h"

#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_log.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gKeySlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Map and event devices: loaded and opened once, under one lock.
pthread_mutex_t gDevLock = PTHREAD_MUTEX_INITIALIZER;
bool gMapLoaded = false;
// Indexed by key code; an entry with all bits set marks an unmapped key.
TC_KEY_MAP_ENTRY_T gMap[TC_KEY_MAP_SIZE];
bool gDevicesOpen = false;
// Indexed by event node number, -1 when closed. Each slot is spelled out because an omitted
// initialiser would be 0, which is a valid descriptor.
int gEventFds[TC_KEY_MAX_EVENT_NODES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Guards the three last-key fields below, which the monitor thread and callers on other threads
// both update.
pthread_mutex_t gLastLock = PTHREAD_MUTEX_INITIALIZER;
bool gHaveLast = false;
uint16_t gLastCode = 0xFFFF;
TC_KEY_EVENT_T gLastEvent;

// Initialised statically: two first callers must not race to create it.
pthread_mutex_t gModeLock = PTHREAD_MUTEX_INITIALIZER;
int gKeyMode = TC_KEY_MODE_IDLE;

// Initialised by start_fast_key and destroyed by stop_fast_key, so it is usable only during
// fast-key mode.
pthread_mutex_t gRingLock;
uint16_t* gRing = nullptr;
// Equal indexes mean an empty ring, so one slot stays unused: 2001 slots hold at most 2000 keys.
uint32_t gRingRead = 0, gRingWrite = 0;
pthread_t gMonitor;
std::atomic<bool> gMonitorStop{false};
// Becomes 3 when a ring lock call fails in the monitor; stop_fast_key picks it up after the join.
std::atomic<int> gMonitorStatus{0};

// Has the signature pthread_cleanup_push needs, so the mutex is released even if the thread is
// cancelled inside the guarded block.
void unlockCleanup(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// Reads one hex number, with or without a 0x prefix, and moves *p past it. On failure neither *p
// nor *out changes. A line end counts as a missing number.
bool parseHex(const char** p, unsigned long* out) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s || *s == '\n' || *s == '\r') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 16);
    if (end == s || errno == ERANGE) return false;
    *out = v;
    *p = end;
    return true;
}

// The caller holds gDevLock. Slots go back to -1 so that a later open fills them again and a late
// write finds no descriptor.
void closeDevicesLocked() {
    for (int i = 0; i < TC_KEY_MAX_EVENT_NODES; ++i) {
        if (gEventFds[i] >= 0) {
            TC_LOG_INFO("close event device fd: %d", gEventFds[i]);
            devio_close(gEventFds[i]);
            gEventFds[i] = -1;
        }
    }
    gDevicesOpen = false;
}

// The caller holds gDevLock and has checked that node is below TC_KEY_MAX_EVENT_NODES, since it
// indexes gEventFds. Non-blocking mode matters because reads happen with the lock held.
int openNodeLocked(int node) {
    char path[64];
    snprintf(path, sizeof path, "%s/event%d", TC_KEY_EVENT_DIR, node);
    int fd = devio_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because the log call may change errno before the error text is built.
        int e = errno;
        TC_LOG_ERROR("ERROR: Open device :%s error!  errno = %d (%s)", path, e, strerror(e));
        TC_CMN_DRV_ERR_STR_set(&gKeySlot, "Open device :%s error!  errno = %d (%s)", path, e, strerror(e));
        return -1;
    }
    gEventFds[node] = fd;
    return 0;
}

// The power key's node: the event node whose device name holds "qpnp_pon". getevent is not part
// of this system's host, so each node's name is asked directly.
int findPowerKeyNode() {
    char dirHost[4096];
    if (!devio_resolve(TC_KEY_EVENT_DIR, dirHost, sizeof dirHost)) return -1;
    DIR* d = opendir(dirHost);
    if (!d) return -1;
    int node = -1;
    while (struct dirent* ent = readdir(d)) {
        int n = -1;
        char tail = 0;
        // The extra %c rejects trailing characters: "event3" converts one item and is taken,
        // "event3x" converts two and is skipped, "mouse0" converts none.
        if (sscanf(ent->d_name, "event%d%c", &n, &tail) != 1 || n < 0) continue;
        char path[300];
        snprintf(path, sizeof path, "%s/%s", TC_KEY_EVENT_DIR, ent->d_name);
        int fd = devio_open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        // Zeroed and offered to the ioctl one byte short, so the name stays terminated for strstr.
        char name[64] = {0};
        int r = devio_ioctl(fd, EVIOCGNAME(sizeof name - 1), name);
        devio_close(fd);
        TC_LOG_INFO("add device %d: %s", n, path);
        if (r >= 0 && strstr(name, TC_KEY_POWER_DEVICE_NAME)) {
            TC_LOG_INFO("found power key device");
            node = n;
            break;
        }
    }
    closedir(d);
    return node;
}

}  // namespace

int TC_CMN_DRV_KEY_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gKeySlot); }

// Fields are hex in the order node, type, code, key: "01 01 0072 20" maps key 0x20 to node 1, type
// 1, code 0x72. Text after the fourth number is ignored, and the outputs are untouched when 0 is
// returned.
int TC_UTIL_KEY_parse_map_line(const char* line, uint8_t* key_code, TC_KEY_MAP_ENTRY_T* entry) {
    unsigned long v[4];
    const char* p = line;
    for (unsigned long& x : v) {
        if (!parseHex(&p, &x)) return 0;
    }
    // Values wider than their fields would land in other nodes, types or codes: skipped like
    // key codes above 255.
    if (v[0] > 0xFF || v[1] > 0xFF || v[2] > 0xFFFF || v[3] > 0xFF) return 0;
    entry->event_node = static_cast<uint8_t>(v[0]);
    entry->event_type = static_cast<uint8_t>(v[1]);
    entry->event_code = static_cast<uint16_t>(v[2]);
    *key_code = static_cast<uint8_t>(v[3]);
    return 1;
}

// The caller holds gDevLock. The flag is set before the file is opened, so a missing file gives -1
// once; later calls return 0 with an empty map until a reset.
static int loadMapLocked() {
    if (gMapLoaded) return 0;
    gMapLoaded = true;
    memset(gMap, 0xFF, sizeof gMap);
    FILE* f = devio_fopen(TC_KEY_MAP_FILE_DATA, "r");
    if (!f) f = devio_fopen(TC_KEY_MAP_FILE_SYSTEM, "r");
    if (!f) {
        int e = errno;
        TC_LOG_ERROR("ERROR: open key code map file failed, errno = %d (%s)", e, strerror(e));
        return -1;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        uint8_t key = 0;
        TC_KEY_MAP_ENTRY_T e;
        // Blank lines and lines not starting with a number are passed over. When two lines name
        // the same key, the later one wins.
        if (!TC_UTIL_KEY_parse_map_line(line, &key, &e)) continue;
        gMap[key] = e;
        TC_LOG_INFO("event node: %d, event_type: %d, event code: 0x%04x, key code: 0x%02x", e.event_node, e.event_type,
                    e.event_code, key);
    }
    fclose(f);
    return 0;
}

int TC_UTIL_KEY_load_code_map(void) {
    pthread_mutex_lock(&gDevLock);
    int r = loadMapLocked();
    pthread_mutex_unlock(&gDevLock);
    return r;
}

// Opens the nodes the map mentions plus the power key's node. It is all or nothing: one failed
// open closes the rest, so the next call starts afresh. Once open, it returns 0 at once.
int TC_UTIL_KEY_open_event_devices(void) {
    pthread_mutex_lock(&gDevLock);
    loadMapLocked();
    int r = 0;
    if (!gDevicesOpen) {
        for (int k = 0; k < TC_KEY_MAP_SIZE && r == 0; ++k) {
            int node = gMap[k].event_node;
            if (gMap[k].event_code == 0xFFFF && gMap[k].event_type == 0xFF && node == 0xFF) continue;
            // Nodes of 16 and above have no device here; write_key hands them to the helper.
            // Several keys may share a node, which is opened once.
            if (node >= TC_KEY_MAX_EVENT_NODES || gEventFds[node] >= 0) continue;
            r = openNodeLocked(node);
        }
        if (r == 0) {
            // Opened even if no map line uses it, so power key events can be read. Not finding it
            // is no error.
            int power = findPowerKeyNode();
            if (power >= 0 && power < TC_KEY_MAX_EVENT_NODES) {
                if (gEventFds[power] >= 0) TC_LOG_INFO("device for event node %d already opened", power);
                else r = openNodeLocked(power);
            }
        }
        if (r != 0) closeDevicesLocked();
        else gDevicesOpen = true;
    }
    pthread_mutex_unlock(&gDevLock);
    return r;
}

bool TC_UTIL_KEY_lookup_code(uint8_t key_code, TC_KEY_MAP_ENTRY_T* entry) {
    TC_UTIL_KEY_load_code_map();
    TC_KEY_MAP_ENTRY_T e = gMap[key_code];
    // Node, type and code side by side, for example node 1, type 1, code 0x72 gives 0x01010072.
    // All ones is the unmapped marker.
    uint32_t packed = static_cast<uint32_t>(e.event_node) << 24 | static_cast<uint32_t>(e.event_type) << 16 | e.event_code;
    TC_LOG_INFO("event code is 0x%08x for key code 0x%04x", packed, key_code);
    if (packed == 0xFFFFFFFFu) return false;
    if (entry) *entry = e;
    return true;
}

// The event's value plays no part, so press and release map alike. If several keys share one
// event, the lowest key code is returned; 0xFFFF, outside the key range, means no match.
uint16_t TC_UTIL_KEY_reverse_lookup(const TC_KEY_EVENT_T* ev) {
    TC_UTIL_KEY_load_code_map();
    for (int k = 0; k < TC_KEY_MAP_SIZE; ++k) {
        if (gMap[k].event_node == ev->node && gMap[k].event_type == ev->type && gMap[k].event_code == ev->code)
            return static_cast<uint16_t>(k);
    }
    return 0xFFFF;
}

// *status is 0 on success, 1 for an unmapped key and 3 for other failures. It starts at 3, so an
// early return reports failure without setting it.
int TC_CMN_DRV_KEY_write_key(uint8_t key_code, int value, int* status) {
    *status = 3;
    // Handled before the map lookup, so the dialer key needs no map line for its press. Its
    // release takes the normal path.
    if (key_code == TC_KEY_CALL_DIALER && value == 1) {
        TC_LOG_INFO("Calling intent");
        uint8_t answer = 1;
        if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_CALL_DIALER, "", "", &answer, &gKeySlot) &&
            answer == RUKDHELP_RSP_PASS) {
            TC_LOG_INFO("Sucessfully send call dialer intent");
            *status = 0;
        }
        return 0;
    }
    TC_KEY_MAP_ENTRY_T e;
    if (!TC_UTIL_KEY_lookup_code(key_code, &e)) {
        TC_LOG_ERROR("invalid input key code: %d", key_code);
        *status = 1;
        return 0;
    }
    if (TC_UTIL_KEY_open_event_devices() != 0) return 0;
    TC_LOG_INFO("write event node: %d, type: %d, code: 0x%04x, value: %d", e.event_node, e.event_type, e.event_code,
                value);
    // The helper gets the event code as decimal text, on the press only. A release has nothing to
    // send and counts as done.
    if (e.event_node >= TC_KEY_MAX_EVENT_NODES) {
        if (value != 1) {
            *status = 0;
            return 0;
        }
        char code[16];
        snprintf(code, sizeof code, "%d", e.event_code);
        uint8_t answer = 1;
        if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_KEY_EVENT, code, "", &answer, &gKeySlot) &&
            answer == RUKDHELP_RSP_PASS)
            *status = 0;
        return 0;
    }
    // The host's own event layout: the kernel refuses anything but whole events.
    struct input_event evs[2];
    // Zeroing also makes the second event a SYN_REPORT (type 0, code 0), which closes the report
    // so that readers see the key change.
    memset(evs, 0, sizeof evs);
    evs[0].type = e.event_type;
    evs[0].code = e.event_code;
    evs[0].value = value;
    // Held across the write so that a reset can't close the descriptor in between. If it was
    // already closed, EBADF is reported instead of writing to -1.
    pthread_mutex_lock(&gDevLock);
    int fd = gEventFds[e.event_node];
    ssize_t w = fd >= 0 ? devio_write(fd, evs, sizeof evs) : (errno = EBADF, -1);
    int err = errno;
    pthread_mutex_unlock(&gDevLock);
    if (w == static_cast<ssize_t>(sizeof evs)) {
        TC_LOG_INFO("write event device, key_code: 0x%02x, action: %d", key_code, value);
        *status = 0;
    } else {
        TC_LOG_ERROR("write event device failed, errno = %d (%s)", err, strerror(err));
        TC_CMN_DRV_ERR_STR_set(&gKeySlot, "write event device failed, errno = %d (%s)", err, strerror(err));
    }
    return 0;
}

int TC_CMN_DRV_KEY_press(uint8_t key_code, int* status) { return TC_CMN_DRV_KEY_write_key(key_code, 1, status); }
int TC_CMN_DRV_KEY_release(uint8_t key_code, int* status) { return TC_CMN_DRV_KEY_write_key(key_code, 0, status); }

// Takes one event from the lowest-numbered node that has one. Across nodes, events therefore
// arrive in node order and not in time order, which is why update_last_key compares timestamps.
int TC_CMN_DRV_KEY_read_event(TC_KEY_EVENT_T* ev) {
    int got = 0;
    pthread_mutex_lock(&gDevLock);
    for (int n = 0; n < TC_KEY_MAX_EVENT_NODES && !got; ++n) {
        if (gEventFds[n] < 0) continue;
        struct input_event raw;
        // With nothing pending the non-blocking read fails, and the search moves to the next node.
        if (devio_read(gEventFds[n], &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) continue;
        ev->node = n;
        ev->time.tv_sec = raw.input_event_sec;
        ev->time.tv_usec = raw.input_event_usec;
        ev->type = raw.type;
        ev->code = raw.code;
        ev->value = raw.value;
        TC_LOG_INFO("read out event, node: %d, type: %d, code: 0x%04x, status: %d", n, raw.type, raw.code, raw.value);
        got = 1;
    }
    pthread_mutex_unlock(&gDevLock);
    return got;
}

uint16_t TC_CMN_DRV_KEY_map_event(const TC_KEY_EVENT_T* ev) {
    uint32_t packed = static_cast<uint32_t>(ev->node) << 24 | static_cast<uint32_t>(ev->type) << 16 | ev->code;
    // Returned as it is, whatever the node, so the power key is recognised without a map line. Its
    // result is the input code 116, not a mapped key code.
    if (ev->code == TC_KEY_POWER_CODE) {
        TC_LOG_INFO("this event does not need to map: 0x%08x", packed);
        return TC_KEY_POWER_CODE;
    }
    uint16_t k = TC_UTIL_KEY_reverse_lookup(ev);
    if (k == 0xFFFF) TC_LOG_INFO("this event is not a mapped event: 0x%08x", packed);
    else TC_LOG_INFO("this event is a mapped event: 0x%08x", packed);
    return k;
}

// Unmapped events (0xFFFF), such as the sync events between keys, leave the last key alone. After
// an event at 5 s 100 us, another at 5 s 100 us is ignored and one at 5 s 101 us is taken.
void TC_CMN_DRV_KEY_update_last_key(uint16_t key_code, const TC_KEY_EVENT_T* ev) {
    if (key_code == 0xFFFF) return;
    pthread_mutex_lock(&gLastLock);
    // Only a strictly newer event replaces the last one.
    bool newer = !gHaveLast || ev->time.tv_sec > gLastEvent.time.tv_sec ||
                 (ev->time.tv_sec == gLastEvent.time.tv_sec && ev->time.tv_usec >= gLastEvent.time.tv_usec + 1);
    if (newer) {
        gHaveLast = true;
        gLastCode = key_code;
        gLastEvent = *ev;
    }
    pthread_mutex_unlock(&gLastLock);
}

// Runs until no node has an event pending, leaving the newest mapped one as the last key.
void TC_CMN_DRV_KEY_drain_events(void) {
    TC_LOG_INFO("trying to clear all the history system event");
    TC_KEY_EVENT_T ev;
    while (TC_CMN_DRV_KEY_read_event(&ev)) TC_CMN_DRV_KEY_update_last_key(TC_CMN_DRV_KEY_map_event(&ev), &ev);
}

// *status is 2 in fast-key mode, where the monitor consumes the events, and 3 if the lock fails.
// With no key so far, *status stays 0, *state is NONE and *key_code is not written.
int TC_CMN_DRV_KEY_get_last_key(uint8_t* key_code, uint8_t* state, int* status) {
    *status = 0;
    *state = TC_KEY_STATE_NONE;
    TC_LOG_INFO("Getting last key event...");
    if (pthread_mutex_lock(&gModeLock) != 0) {
        *status = 3;
        return 0;
    }
    // Push and pop must pair up in one block, so the branches between them set *status and fall
    // through instead of returning. The pop with 1 runs the unlock.
    pthread_cleanup_push(unlockCleanup, &gModeLock);
    if (gKeyMode == TC_KEY_MODE_FAST) {
        TC_LOG_ERROR("Could not get last key in fast key mode");
        *status = 2;
    } else {
        gKeyMode = TC_KEY_MODE_LAST_KEY;
        TC_UTIL_KEY_open_event_devices();
        TC_CMN_DRV_KEY_drain_events();
        pthread_mutex_lock(&gLastLock);
        if (!gHaveLast) {
            TC_LOG_INFO("There is no key events in history!");
        } else if (gLastCode == 0xFFFF) {
            *status = 1;
        } else {
            *key_code = static_cast<uint8_t>(gLastCode);
            *state = gLastEvent.value == 1 ? TC_KEY_STATE_PRESSED : TC_KEY_STATE_RELEASED;
        }
        pthread_mutex_unlock(&gLastLock);
        gKeyMode = TC_KEY_MODE_IDLE;
    }
    pthread_cleanup_pop(1);
    return 0;
}

static void* fastKeyMonitor(void*) {
    TC_LOG_INFO("Start fast key monitor thread");
    while (!gMonitorStop.load()) {
        TC_KEY_EVENT_T ev;
        if (!TC_CMN_DRV_KEY_read_event(&ev)) {
            // Waits 10 ms when idle, which also bounds how long an idle monitor takes to notice
            // the stop flag.
            usleep(10000);
            continue;
        }
        uint16_t k = TC_CMN_DRV_KEY_map_event(&ev);
        if (k == 0xFFFF) continue;
        // Stored as TC_KEY_STATE values, the reverse of the event's: 1 becomes 0 (pressed),
        // anything else 1 (released). Key 0x20 is recorded as 0x0020 when pressed and 0x0120 when
        // released.
        uint16_t st = ev.value == 1 ? 0 : 1;
        TC_LOG_INFO("record key event, key code: 0x%x, status: %d", k, st);
        int e = pthread_mutex_lock(&gRingLock);
        if (e != 0) {
            TC_LOG_ERROR("lock ring buf mutex failed, errno = %d (%s)", e, strerror(e));
            gMonitorStatus = 3;
            break;
        }
        gRing[gRingWrite] = static_cast<uint16_t>((k & 0xFF) | st << 8);
        gRingWrite = (gRingWrite + 1) % TC_KEY_FAST_RING_SIZE;
        // Catching up with the reader would look like an empty ring, so the oldest key is dropped.
        // With read at 0 and write wrapping from 2000 to 0, read moves to 1 and 2000 keys remain.
        if (gRingWrite == gRingRead) gRingRead = (gRingRead + 1) % TC_KEY_FAST_RING_SIZE;
        e = pthread_mutex_unlock(&gRingLock);
        if (e != 0) {
            TC_LOG_ERROR("unlock ring buf mutex failed, errno = %d (%s)", e, strerror(e));
            gMonitorStatus = 3;
            break;
        }
        TC_CMN_DRV_KEY_update_last_key(k, &ev);
    }
    TC_LOG_INFO("record key monitor thread finished");
    return nullptr;
}

// Starting twice is harmless: the second call finds the mode set and leaves *status at 0. Failures
// after the lock give 3 and undo what was set up.
int TC_CMN_DRV_KEY_start_fast_key(int* status) {
    *status = 0;
    if (pthread_mutex_lock(&gModeLock) != 0) {
        *status = 2;
        return 0;
    }
    pthread_cleanup_push(unlockCleanup, &gModeLock);
    if (gKeyMode != TC_KEY_MODE_FAST) {
        gRing = static_cast<uint16_t*>(calloc(TC_KEY_FAST_RING_SIZE, sizeof(uint16_t)));
        int e = 0;
        if (!gRing) {
            TC_CMN_DRV_ERR_STR_set(&gKeySlot, "Allocate key event record ring buffer failed");
            TC_CMN_DRV_ERR_STR_set(&gKeySlot, "can't init the fast key event ring buffer");
            *status = 3;
        } else if ((e = pthread_mutex_init(&gRingLock, nullptr)) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gKeySlot, "init ring buf mutex failed, errno = %d (%s)", e, strerror(e));
            TC_CMN_DRV_ERR_STR_set(&gKeySlot, "can't init the fast key event ring buffer");
            free(gRing);
            gRing = nullptr;
            *status = 3;
        } else {
            gRingRead = gRingWrite = 0;
            gKeyMode = TC_KEY_MODE_FAST;
            TC_UTIL_KEY_open_event_devices();
            // Done before the thread starts, so older events update the last key but don't enter
            // the ring.
            TC_CMN_DRV_KEY_drain_events();
            // Still true from an earlier stop; the new monitor would end at once if this came
            // after its creation.
            gMonitorStop = false;
            gMonitorStatus = 0;
            if (pthread_create(&gMonitor, nullptr, fastKeyMonitor, nullptr) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gKeySlot, "creating fast key monitor thread failed");
                gKeyMode = TC_KEY_MODE_IDLE;
                pthread_mutex_destroy(&gRingLock);
                free(gRing);
                gRing = nullptr;
                *status = 3;
            }
        }
    }
    pthread_cleanup_pop(1);
    return 0;
}

int TC_CMN_DRV_KEY_stop_fast_key(int* status) {
    *status = 0;
    if (pthread_mutex_lock(&gModeLock) != 0) {
        *status = 2;
        return 0;
    }
    pthread_cleanup_push(unlockCleanup, &gModeLock);
    if (gKeyMode == TC_KEY_MODE_FAST) {
        // The order matters: raise the flag, wait for the thread, then free the ring and destroy
        // the lock it uses.
        gMonitorStop = true;
        int e = pthread_join(gMonitor, nullptr);
        if (e == 0) {
            TC_LOG_INFO("fast key monitor thread completed");
        } else {
            TC_CMN_DRV_ERR_STR_set(&gKeySlot, "fast key monitor thread did not terminate correctly, errno = %d (%s)", e,
                                   strerror(e));
            *status = 3;
        }
        if (gMonitorStatus != 0) *status = 3;
        gKeyMode = TC_KEY_MODE_IDLE;
        free(gRing);
        gRing = nullptr;
        if (pthread_mutex_destroy(&gRingLock) != 0) *status = 3;
    }
    pthread_cleanup_pop(1);
    return 0;
}

// Moves up to max_n of the oldest recorded keys into dst, which must have room for them. Outside
// fast-key mode it gives zero keys and *status 0. Holding gModeLock keeps the ring from being
// freed meanwhile.
int TC_CMN_DRV_KEY_read_fast_keys(uint16_t* dst, uint32_t max_n, uint32_t* count, int* status) {
    *status = 0;
    *count = 0;
    if (pthread_mutex_lock(&gModeLock) != 0) {
        *status = 2;
        return 0;
    }
    pthread_cleanup_push(unlockCleanup, &gModeLock);
    if (gKeyMode != TC_KEY_MODE_FAST) {
        TC_LOG_INFO("Could not get fast key in normal key mode");
    } else {
        while (*count < max_n) {
            // Locked for one key at a time, so the monitor can add keys during a long read.
            if (pthread_mutex_lock(&gRingLock) != 0) {
                *status = 3;
                break;
            }
            bool empty = gRingRead == gRingWrite;
            if (!empty) {
                dst[(*count)++] = gRing[gRingRead];
                gRingRead = (gRingRead + 1) % TC_KEY_FAST_RING_SIZE;
            }
            pthread_mutex_unlock(&gRingLock);
            if (empty) break;
        }
        TC_LOG_INFO("%d elements successfully read from key event ring buffer", *count);
    }
    pthread_cleanup_pop(1);
    return 0;
}

void TC_CMN_DRV_KEY_reset(void) {
    int st;
    // First, so that the monitor is no longer reading when the devices are closed.
    TC_CMN_DRV_KEY_stop_fast_key(&st);
    pthread_mutex_lock(&gDevLock);
    closeDevicesLocked();
    gMapLoaded = false;
    pthread_mutex_unlock(&gDevLock);
    pthread_mutex_lock(&gLastLock);
    gHaveLast = false;
    gLastCode = 0xFFFF;
    pthread_mutex_unlock(&gLastLock);
    char sink[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_KEY_get_error_string(sizeof sink, sink);
}
