/*
 * Switches LEDs by writing a number as text to their sysfs files. Some LED types have a fixed
 * file; the others are looked up in a map, read from a config file on first use, which gives one
 * or three control methods, each an index into a table of paths. Lookups copy the record out under
 * gMapLock, so the file writes run without it. Enable and disable report through *status and
 * return 0, the setters return 0 for success, and the map calls return 1 for success.
 */
#include "tc_leds_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gLedsErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
const char* const kBacklight = "/sys/class/leds/lcd-backlight/brightness";
const char* const kTorch = "/sys/class/leds/led:flash_0/brightness";
const char* const kAf = "/sys/class/leds/af-led/brightness";
// Tried in order; the first that opens is used, and an invalid one is not replaced by the second.
const char* const kMapFiles[2] = {"/data/local/k7q/rukd_leds.cfg", "/system/etc/halvane/k7q/rukd_leds.cfg"};
// Indexed by control method, 0 to 18. The null entries 0, 1, 11 and 12 must stay refused by
// TC_CMN_DRV_LEDS_set_control_method, which checks them before indexing. Methods 16 to 18 share
// one file and differ in the value written.
const char* const kMethods[19] = {nullptr,
                                  nullptr,
                                  "/sys/class/leds/red/brightness",
                                  "/sys/class/leds/green/brightness",
                                  "/sys/class/leds/blue/brightness",
                                  "/sys/class/leds/button-backlight/brightness",
                                  "/sys/class/leds/keyboard-backlight/brightness",
                                  "/sys/class/leds/keyboard1-backlight/brightness",
                                  "/sys/class/leds/keyboard2-backlight/brightness",
                                  "/sys/class/leds/alt-key-light/brightness",
                                  "/sys/class/leds/shift-key-light/brightness",
                                  nullptr,
                                  nullptr,
                                  "/sys/class/leds/charging/brightness",
                                  "/sys/class/leds/led:flash_0/brightness",
                                  "/sys/class/leds/white/brightness",
                                  "/sys/class/leds/rgb/control",
                                  "/sys/class/leds/rgb/control",
                                  "/sys/class/leds/rgb/control"};

// The map is loaded and read under this lock, so a reload never races a lookup.
std::mutex gMapLock;
// Set only after a whole file has been accepted, so a failed load is tried again on the next call.
bool gMapLoaded = false;
TC_LEDS_MAP_RECORD_T gMap[TC_LEDS_MAP_MAX];
int gMapCount = 0;

// LED types are decimal here but hex in the map file: type 32 is written as 20 there, and
// tri-color type 39 as 27.
bool singleType(uint32_t t) { return (t >= 10 && t <= 12) || (t >= 32 && t <= 38); }
bool triType(uint32_t t) { return t >= 39 && t <= 41; }
bool mappedType(uint32_t t) { return singleType(t) || triType(t); }

// The caller holds gMapLock. Each line is a hex LED type followed by one or three hex methods: "20
// 10" gives type 32 method 16, and "27 2 3 4" gives type 39 the red, green and blue files. Records
// collect in a local array and reach gMap only if no line is invalid.
bool loadLocked() {
    if (gMapLoaded) return true;
    FILE* f = nullptr;
    const char* used = nullptr;
    for (const char* p : kMapFiles) {
        f = devio_fopen(p, "r");
        if (f) {
            used = p;
            break;
        }
    }
    if (!f) {
        // This errno comes from the second path, the last one tried.
        TC_LOG_ERROR("open LEDS map file failed, errno = %d (%s)", errno, strerror(errno));
        return false;
    }
    TC_LOG_INFO("use LEDS map file: %s", used);
    TC_LEDS_MAP_RECORD_T recs[TC_LEDS_MAP_MAX];
    int n = 0;
    bool ok = true;
    char line[256];
    while (ok && fgets(line, sizeof line, f)) {
        // fgets stores at most 255 characters, so a full buffer without a newline means the line
        // goes on.
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            // An over-long line is invalid, not read as two.
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Mapping file <%s> has an over-long line", used);
            ok = false;
            break;
        }
        // A comment needs its # in the first column; further in, it fails as a number and makes
        // the file invalid.
        if (line[0] == '#' || line[0] == '\n') continue;
        unsigned long long v[5];
        int count = 0;
        char* p = line;
        bool bad = false;
        while (true) {
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
            if (!*p) break;
            char* end;
            errno = 0;
            unsigned long long x = strtoull(p, &end, 16);
            // end equals p when no digit was found, and errno is set when the number overflows.
            // Either one rejects the whole file.
            if (end == p || errno) {
                bad = true;
                break;
            }
            // Counting goes on past the array's size, so extra numbers are noticed without being
            // stored.
            if (count < 5) v[count] = x;
            ++count;
            p = end;
        }
        if (bad || count > 4) {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Mapping file <%s> has an invalid line", used);
            ok = false;
            break;
        }
        // Blank lines and a type without methods are skipped before the type is checked.
        if (count < 2) continue;
        // 0xFF fills the places of methods not given.
        uint32_t m[3] = {0xFF, 0xFF, 0xFF};
        // Clamped instead of cut: 0x100000002 would otherwise become 2, a valid method, while
        // 0xFFFFFFFF fails the range checks below.
        for (int i = 1; i < count; ++i) m[i - 1] = v[i] > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v[i]);
        TC_LOG_INFO("Read led_id=0x%02x, control=%d, method1=0x%02x, method2=0x%02x, method3=0x%02x",
                    static_cast<unsigned>(v[0] & 0xFF), count - 1, m[0], m[1], m[2]);
        // The type is checked whole before it is narrowed to a byte.
        if (v[0] > 0xFF || !mappedType(static_cast<uint32_t>(v[0]))) {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Mapping file has invalid LED ID 0x%02x.",
                                   static_cast<unsigned>(v[0] > 0xFF ? 0xFFFFFFFFu : v[0]));
            ok = false;
            break;
        }
        uint32_t type = static_cast<uint32_t>(v[0]);
        // Checked before recs[n] is written, so the array can't overrun.
        if (n >= TC_LEDS_MAP_MAX) {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Mapping file <%s> has more LED IDs than Max %d allowed.", used,
                                   TC_LEDS_MAP_MAX);
            ok = false;
            break;
        }
        int methods = count - 1;
        if (methods == 1) {
            if (!singleType(type)) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr,
                                       "LED 0x%02x has wrong control item: %d (1 for single, 3 for tri-color)", type,
                                       methods);
                ok = false;
            } else if (m[0] < 1 || m[0] > 18) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Single colore LED 0x%02x has no valid control method 0x%02x", type,
                                       m[0]);
                ok = false;
            } else {
                TC_LOG_INFO("Method_1 = 0x%02x", m[0]);
            }
        } else if (methods == 3) {
            // A tri-color type may have 0 for a color it doesn't use, but at least one method must
            // be nonzero.
            if (!triType(type)) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr,
                                       "LED 0x%02x has wrong control item: %d (1 for single, 3 for tri-color)", type,
                                       methods);
                ok = false;
            } else if (m[0] > 18 || m[1] > 18 || m[2] > 18) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Tri-color LED 0x%02x has wrong control methods: 0x%02x, 0x%02x, 0x%02x",
                                       type, m[0], m[1], m[2]);
                ok = false;
            } else if (!m[0] && !m[1] && !m[2]) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr,
                                       "Tri-color LED 0x%02x has no supported control methods: 0x%02x, 0x%02x, 0x%02x",
                                       type, m[0], m[1], m[2]);
                ok = false;
            } else {
                TC_LOG_INFO("Method_1 = 0x%02x", m[0]);
                TC_LOG_INFO("Method_2 = 0x%02x", m[1]);
                TC_LOG_INFO("Method_3 = 0x%02x", m[2]);
            }
        } else {
            // Reached with two methods, the one count left between the accepted 1 and 3.
            TC_CMN_DRV_ERR_STR_set(&gLedsErr,
                                   "LED 0x%02x has wrong number of control methods %d (1 for single, 3 for tri-color)",
                                   type, methods);
            ok = false;
        }
        if (!ok) break;
        recs[n].type = static_cast<uint8_t>(type);
        recs[n].count = static_cast<uint8_t>(methods);
        memcpy(recs[n].methods, m, sizeof m);
        TC_LOG_INFO("Record Led_ID = 0x%02x, Control_Item = %d (Method 0xff=no_value)", type, methods);
        ++n;
    }
    fclose(f);
    if (!ok) return false;  // discarded: the next call reads the file again
    // A file without records is still a successful load, leaving an empty map that is not read
    // again until a reset.
    memcpy(gMap, recs, sizeof(TC_LEDS_MAP_RECORD_T) * n);
    gMapCount = n;
    gMapLoaded = true;
    if (n)
        TC_LOG_INFO("Retrieved control methods for %d LEDS from mapping file", n);
    else
        TC_LOG_INFO("No LED ID configured in mapping file <%s>", used);
    return true;
}

// Skips unused methods (0) and returns 1 if a write failed. With all set, it carries on after a
// failure so that the remaining colors are still written.
int setMethodsTo(const TC_LEDS_MAP_RECORD_T& r, uint32_t value, bool all) {
    int failed = 0;
    for (int i = 0; i < r.count; ++i) {
        if (r.methods[i] == 0) continue;
        if (TC_CMN_DRV_LEDS_set_control_method(r.methods[i], value) != 0) {
            failed = 1;
            if (!all) break;
        }
    }
    return failed;
}
}  // namespace

int TC_CMN_DRV_LEDS_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gLedsErr);
}

int tc_cmn_drv_set_leds_state(const char* path, uint32_t value) {
    TC_LOG_INFO("Opening file path = %s ", path);
    // Matches the separate red, green and blue LED directories, not the shared rgb one. If the
    // file is absent, turning on with 255 fails, while other values succeed, so switching off a
    // missing LED is no error.
    bool colour = strstr(path, "/red/") || strstr(path, "/green/") || strstr(path, "/blue/");
    if (colour && devio_access(path, F_OK) != 0) {
        if (value == 255) {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "%s doesn't exist, led turn on is not supported", path);
            return 1;
        }
        return 0;
    }
    int fd = devio_open(path, O_RDWR | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "tc_cmn_drv_set_leds_state ERROR: open file <%s>  error. errno = %d (%s)",
                               path, errno, strerror(errno));
        return 1;
    }
    char text[16];
    // Values up to 255 are written in decimal and larger ones in hex without a prefix: 255 gives
    // "255", 0xFF0000 gives "ff0000" and 0x00FF00 gives "ff00".
    snprintf(text, sizeof text, value < 256 ? "%u" : "%x", value);
    TC_LOG_INFO("Writing %s to file %s", text, path);
    ssize_t n = devio_write(fd, text, strlen(text));
    // Saved before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (n != static_cast<ssize_t>(strlen(text))) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "tc_cmn_drv_set_leds_state ERROR: failed to write file <%s>. errno = %d (%s)",
                               path, e, strerror(e));
        return 1;
    }
    TC_LOG_INFO("Successfully wrote file <%s>", path);
    return 0;
}

// Returns 2 for methods 1, 11 and 12, 1 for method 0, a number above 18 or a failed write, and 0
// on success. The map loader lets 1, 11 and 12 through, so they are refused here, on use.
int TC_CMN_DRV_LEDS_set_control_method(uint32_t method, uint32_t value) {
    TC_LOG_INFO("Set control method 0x%02x with value %d", method, value);
    if (method == 1 || method == 11 || method == 12) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Not supported method: 0x%02x", method);
        return 2;
    }
    if (method == 0) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Not supported method: 0x%02x", method);
        return 1;
    }
    if (method > 18) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Invalid control method: 0x%02x", method);
        return 1;
    }
    return tc_cmn_drv_set_leds_state(kMethods[method], value);
}

int TC_CMN_DRV_LEDS_load_map(void) {
    std::lock_guard<std::mutex> g(gMapLock);
    return loadLocked() ? 1 : 0;
}

// Loads the map if needed and copies the record out, so a later reset can't change it under the
// caller. If a type is listed twice, the first line wins. *record is untouched when 0 is returned.
int TC_CMN_DRV_LEDS_find_map(uint32_t type, TC_LEDS_MAP_RECORD_T* record) {
    std::lock_guard<std::mutex> g(gMapLock);
    if (loadLocked()) {
        for (int i = 0; i < gMapCount; ++i)
            if (gMap[i].type == type) {
                *record = gMap[i];
                TC_LOG_INFO("Found %d mapped methods for LED 0x%02x", gMap[i].count, type);
                return 1;
            }
    }
    TC_CMN_DRV_ERR_STR_set(&gLedsErr, "No control methods mapped for LED 0x%02x", type);
    return 0;
}

// Makes the next lookup read the config file again.
void TC_CMN_DRV_LEDS_reset_map(void) {
    std::lock_guard<std::mutex> g(gMapLock);
    gMapLoaded = false;
    gMapCount = 0;
}

// Any nonzero value of on gives full brightness. Returns 0 when the whole text was written,
// otherwise 1.
int TC_CMN_DRV_LEDS_set_backlight(int on) {
    int fd = devio_open(kBacklight, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "open failed, errno = %d (%s)", errno, strerror(errno));
        return 1;
    }
    const char* v = on ? "255" : "0";
    ssize_t n = devio_write(fd, v, strlen(v));
    devio_close(fd);
    return n == static_cast<ssize_t>(strlen(v)) ? 0 : 1;
}

// *status starts at 1, so each early return reports a failure. For a mapped type, action 2 picks
// colors by config and other actions switch on the whole LED. Unmapped types accept action 0 for
// types 1 and 23, and action 1 for type 7.
int TC_CMN_DRV_LEDS_enable_led(uint32_t type, uint32_t action, uint32_t config, int* status) {
    *status = 1;
    if (mappedType(type)) {
        TC_LEDS_MAP_RECORD_T r;
        if (!TC_CMN_DRV_LEDS_find_map(type, &r)) return 0;
        if (r.count == 1) {
            if (action == 2) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Single color or Keypad region LED 0x%02x not support Enable Color Comb",
                                       type);
                return 0;
            }
            // Methods 16 to 18 take a 24-bit color: 16 gets 0xFF0000, 18 gets 0x00FF00, and 17
            // falls under 255, which is 0x0000FF. Plain brightness files also get 255.
            uint32_t v = r.methods[0] == 16 ? 0xFF0000 : r.methods[0] == 18 ? 0x00FF00 : 255;
            *status = TC_CMN_DRV_LEDS_set_control_method(r.methods[0], v) ? 1 : 0;
            return 0;
        }
        if (action == 2) {
            TC_LOG_INFO("Tri-color LED 0x%02x has color comb enable with config: 0x%02x", type, config);
            if (config == 0 || config > 7) {
                TC_CMN_DRV_ERR_STR_set(&gLedsErr, "Tri-color LED 0x%02x has invalid color comb config 0x%02x", type,
                                       config);
                return 0;
            }
            // Bits 0 to 2 of config select the first to third method: 5 lights the first and
            // third. Unselected colors are left as they are, and selecting one whose method is 0
            // fails.
            for (int i = 0; i < 3; ++i)
                if (config & (1u << i))
                    if (TC_CMN_DRV_LEDS_set_control_method(r.methods[i], 255) != 0) return 0;
            *status = 0;
            return 0;
        }
        // Unused colors are skipped. The first failed write ends the loop, leaving colors already
        // lit on.
        for (int i = 0; i < 3; ++i) {
            if (r.methods[i] == 0) {
                TC_LOG_INFO("Skip Control Method 0x%02x for enable. It is not used for LED 0x%02x.", r.methods[i], type);
                continue;
            }
            TC_LOG_INFO("Tri-color LED 0x%02x: enable with Control Method 0x%02x", type, r.methods[i]);
            if (TC_CMN_DRV_LEDS_set_control_method(r.methods[i], 255) != 0) return 0;
        }
        *status = 0;
        return 0;
    }
    if (action == 0) {
        if (type == 1) {
            *status = TC_CMN_DRV_LEDS_set_backlight(1) ? 1 : 0;
        } else if (type == 23) {
            *status = tc_cmn_drv_set_leds_state(kAf, 255) ? 1 : 0;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Led type %d not supported by driver",
                                   static_cast<int>(type));
        }
    } else if (action == 1) {
        // Type 7 takes only config 0; another config gives *status 3, apart from the general
        // failure 1.
        if (type == 7 && config == 0) {
            TC_LOG_INFO("Set camera torch on");
            int r = tc_cmn_drv_set_leds_state(kTorch, 255);
            TC_LOG_INFO("Set camera torch (%d) return %d.", 255, r);
            *status = r ? 1 : 0;
        } else if (type == 7) {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Invalid camera flash mode");
            *status = 3;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Led type %d not supported by driver",
                                   static_cast<int>(type));
        }
    } else {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Invalid enable action");
    }
    return 0;
}

// *status is 0 on success, 1 when the lookup or a write fails, and 2 for a type not handled here.
int TC_CMN_DRV_LEDS_disable_led(uint32_t type, int* status) {
    *status = 0;
    if (type == 1) {
        *status = TC_CMN_DRV_LEDS_set_backlight(0) ? 1 : 0;
    } else if (type == 7) {
        TC_LOG_INFO("Set camera torch off");
        int r = tc_cmn_drv_set_leds_state(kTorch, 0);
        TC_LOG_INFO("Set camera torch (%d) return %d.", 0, r);
        *status = r ? 1 : 0;
    } else if (mappedType(type)) {
        TC_LEDS_MAP_RECORD_T r;
        if (!TC_CMN_DRV_LEDS_find_map(type, &r)) {
            *status = 1;
            return 0;
        }
        // This loop only logs; the zeros are written by setMethodsTo after it, which tries each
        // used color even if one fails.
        for (int i = 0; i < r.count; ++i) {
            if (r.methods[i] == 0) {
                TC_LOG_INFO("Skip Control Method 0x%02x for disable. It is not used for LED 0x%02x.", r.methods[i], type);
            } else {
                TC_LOG_INFO("Disable LED 0x%02x with Control Method 0x%02x", type, r.methods[i]);
            }
        }
        *status = setMethodsTo(r, 0, true);
    } else if (type == 23) {
        *status = tc_cmn_drv_set_leds_state(kAf, 0) ? 1 : 0;
    } else {
        *status = 2;
    }
    return 0;
}
