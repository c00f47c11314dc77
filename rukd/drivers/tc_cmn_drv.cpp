/*
 * Gives driver modules their shared groundwork: a locked last-error text, I2C lookups, input
 * device searches, power requests, UTF-16 to UTF-8 conversion and a CDMA radio check. Error text
 * builds up in a module's slot through TC_CMN_DRV_ERR_STR_set and leaves through
 * TC_CMN_DRV_ERR_STR_get, which empties the slot. Device files are opened through devio, while
 * directory scans use hostPath, because opendir and lstat need the resolved name. Between calls
 * this code itself keeps the touch fd and its driver name, guarded by gTouchLock.
 */
#include "tc_cmn_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

// The first message after a read allocates the buffer; later ones are appended after "; ", so a
// chain of failures reads from the deepest cause outward. A null slot drops the message, which
// lets callers without a slot use the same helpers.
void TC_CMN_DRV_ERR_STR_set(TC_CMN_DRV_ERR_STR_SLOT* slot, const char* format, ...) {
    if (!slot) return;
    va_list ap;
    va_start(ap, format);
    pthread_mutex_lock(&slot->lock);
    if (!slot->text) {
        slot->text = static_cast<char*>(calloc(1, TC_RSP_ERROR_MAX));
        if (!slot->text) {
            TC_LOG_ERROR("ERROR: Failed to create driver error string");
        } else {
            vsnprintf(slot->text, TC_RSP_ERROR_MAX, format, ap);
            TC_LOG_ERROR("ERROR: Driver error string set to: %s", slot->text);
        }
    } else {
        int len = static_cast<int>(strlen(slot->text));
        // Room left beside the terminator. With a 1000-byte buffer and 990 characters used, remain
        // is 9: the separator takes 2 bytes and the new text gets 7, its terminator included. With
        // 2 or less the new message is dropped and the old text stays.
        int remain = TC_RSP_ERROR_MAX - 1 - len;
        TC_LOG_INFO("Length of old error string= %d, remainging size = %d", len, remain);
        if (2 < remain) {
            memcpy(slot->text + len, "; ", 3);
            vsnprintf(slot->text + len + 2, static_cast<size_t>(remain - 3 + 1), format, ap);
            TC_LOG_ERROR("ERROR: Combined Driver error string set to: %s", slot->text);
        }
    }
    pthread_mutex_unlock(&slot->lock);
    va_end(ap);
}

// Reading consumes the text: the buffer is freed, so a second call without a new error gives an
// empty string. With a usable dst the result is terminated even when the slot is null or empty,
// and text longer than max_len - 1 is cut.
int TC_CMN_DRV_ERR_STR_get(uint32_t max_len, char* dst, TC_CMN_DRV_ERR_STR_SLOT* slot) {
    if (!dst || max_len == 0) return 0;
    dst[0] = 0;
    if (!slot) return 0;
    pthread_mutex_lock(&slot->lock);
    if (slot->text) {
        size_t n = strlen(slot->text);
        // The zero max_len case has already returned, so this subtraction cannot wrap.
        if (n > max_len - 1) n = max_len - 1;
        memcpy(dst, slot->text, n);
        dst[n] = 0;
        free(slot->text);
        slot->text = nullptr;
    }
    pthread_mutex_unlock(&slot->lock);
    return 0;
}

// Falls back to the path as given when devio cannot resolve it, so the caller's own open reports
// the error.
static std::string hostPath(const char* path) {
    char buf[4096];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string(path);
}

// Walks the boards below one bus until one has the wanted address, then reads the named property
// from that board's directory. Returns 1 when exactly size bytes were filled; a shorter property
// returns 0 but may leave part of dst written.
int TC_UTIL_DT_read_i2c_property(int bus, uint32_t address, const char* property, void* dst, uint32_t size) {
    if (!dst || !property) return 0;
    char dir[256];
    snprintf(dir, sizeof dir, "/proc/device-tree/System@0/I2C@%d/", bus);
    DIR* d = opendir(hostPath(dir).c_str());
    if (!d) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Failed to opendir: %s, errno: %d (%s)", dir, e, strerror(e));
        return 0;
    }
    int ok = 0;
    while (struct dirent* ent = readdir(d)) {
        if (strncmp(ent->d_name, "I2C,Board@", 10) != 0) continue;
        char path[512];
        snprintf(path, sizeof path, "/proc/device-tree/System@0/I2C@%d/%s/i2c,address", bus, ent->d_name);
        int fd = devio_open(path, O_RDONLY);
        if (fd < 0) {
            int e = errno;
            TC_LOG_ERROR("Failed to open: %s, errno: %d (%s)", path, e, strerror(e));
            continue;
        }
        uint32_t readAddr = 0;
        ssize_t len = devio_read(fd, &readAddr, sizeof readAddr);
        devio_close(fd);
        // The four bytes are compared as read, without a byte swap, so address must have the same
        // layout as the property.
        if (len == 4 && readAddr == address) {
            snprintf(path, sizeof path, "/proc/device-tree/System@0/I2C@%d/%s/%s", bus, ent->d_name, property);
            fd = devio_open(path, O_RDONLY);
            if (fd >= 0) {
                uint32_t got = 0;
                // A read may deliver less than asked, so it goes on from got until size is
                // reached; an interrupted read is repeated, while end of file or another error
                // ends it.
                while (got < size) {
                    ssize_t r = devio_read(fd, static_cast<uint8_t*>(dst) + got, size - got);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) break;
                    got += static_cast<uint32_t>(r);
                }
                devio_close(fd);
                ok = got == size;
            } else {
                int e = errno;
                TC_LOG_ERROR("Failed to open: %s, errno: %d (%s)", path, e, strerror(e));
            }
            break;
        }
        TC_LOG_INFO("len = %d, read_addr = 0x%x", static_cast<int>(len), readAddr);
    }
    closedir(d);
    return ok;
}

// Takes bus and address from the name of a symbolic link in a driver's sysfs directory. If the
// directory cannot be opened, no link fits, or the bus is over the limit, the fallback decides the
// result; without one the answer is 0. Both out-pointers may be null.
int TC_UTIL_find_i2c_link(const char* driver_dir, int* bus, uint16_t* address, TC_UTIL_I2C_LINK_FALLBACK_T fallback,
                          TC_CMN_DRV_ERR_STR_SLOT* slot) {
    std::string host = hostPath(driver_dir);
    DIR* d = opendir(host.c_str());
    if (!d) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(slot, "Failed to opendir %s, errno = %d (%s)", driver_dir, e, strerror(e));
    } else {
        while (struct dirent* ent = readdir(d)) {
            std::string full = host + "/" + ent->d_name;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            unsigned char linkBus = 0;
            unsigned short linkAddr = 0;
            char tail = 0;
            // The tail character makes longer names fail: "2-0020" converts two fields and gives
            // bus 2, address 0x20, while "2-0020x" converts three and is skipped.
            if (sscanf(ent->d_name, "%hhu-%4hx%c", &linkBus, &linkAddr, &tail) != 2) continue;
            TC_LOG_INFO("Found link, name = %s", ent->d_name);
            TC_LOG_INFO("Found i2c address!  link_bus = %x, link_addr = %x", linkBus, linkAddr);
            if (linkBus < TC_UTIL_I2C_MCU_BUS_LIMIT) {
                if (bus) *bus = linkBus;
                if (address) *address = linkAddr;
                closedir(d);
                return 1;
            }
            TC_CMN_DRV_ERR_STR_set(slot, "Found link bus over MCU I2C bus limit! link_bus = %x", linkBus);
            // A link over the limit ends the scan, and the fallback then runs with this message
            // already in the slot.
            break;
        }
        closedir(d);
    }
    return fallback ? fallback(bus, address, slot) : 0;
}

int TC_UTIL_check_i2c_bus(int bus) { return bus >= 0 && bus < TC_UTIL_I2C_MCU_BUS_LIMIT ? bus : -1; }

// Gives the code limit for an event type. The 0 for unknown types makes the range check in
// TC_UTIL_INPUT_find_device reject them whatever the code.
static int eventMax(int type) {
    switch (type) {
        case EV_SYN: return SYN_MAX;
        case EV_KEY: return KEY_MAX;
        case EV_REL: return REL_MAX;
        case EV_ABS: return ABS_MAX;
        case EV_MSC: return MSC_MAX;
        case EV_SW: return SW_MAX;
        case EV_LED: return LED_MAX;
        case EV_SND: return SND_MAX;
        case EV_REP: return REP_MAX;
        case EV_FF: return FF_MAX;
        case EV_FF_STATUS: return FF_STATUS_MAX;
        default: return 0;
    }
}

// Returns an open read-write fd for the first node that reports the event code and, if driver_name
// is given, whose name begins with it. The caller owns that fd. Returns -1 when nothing matches;
// nodes that fail a test are closed before the scan moves on.
int TC_UTIL_INPUT_find_device(const char* driver_name, int type, int code) {
    const char* dirName = "/dev/input";
    DIR* d = opendir(hostPath(dirName).c_str());
    if (!d) {
        int e = errno;
        TC_LOG_ERROR("ERROR: Open input device directory: %s error! errno = %d (%s)", dirName, e, strerror(e));
        return -1;
    }
    int found = -1;
    while (struct dirent* ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dirName, ent->d_name);
        int max = eventMax(type);
        // The arguments are the same for every node, so a bad pair ends the scan instead of trying
        // the next one.
        if (type < 0 || type > 30 || code < 0 || code >= max) {
            TC_LOG_ERROR("ERROR: Event type or code error, type = %d, code =%d", type, code);
            break;
        }
        int fd = devio_open(path, O_RDWR);
        if (fd < 0) {
            TC_LOG_ERROR("ERROR: Open device :%s error!", path);
            continue;
        }
        // Sized for keys, the largest code space, so the bitmaps of the other types fit too. It is
        // cleared first because the driver may fill fewer bytes.
        uint8_t bits[(KEY_MAX + 1) / 8 + 1];
        memset(bits, 0, sizeof bits);
        if (devio_ioctl(fd, EVIOCGBIT(type, (max + 1) / 8), bits) < 0) {
            TC_LOG_ERROR("ERROR: Verify event_type %d failed!", type);
            devio_close(fd);
            continue;
        }
        // One bit per code, lowest bit first: ABS_MT_POSITION_X is 53, so it is bit 5 of byte 6.
        if (!(bits[code / 8] & (1u << (code % 8)))) {
            TC_LOG_INFO("%s does not support event_code %d!", path, code);
            devio_close(fd);
            continue;
        }
        TC_LOG_INFO("%s support event_code %d!", path, code);
        if (driver_name) {
            char name[32];
            memset(name, 0, sizeof name);
            if (devio_ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) {
                int e = errno;
                TC_LOG_ERROR("ERROR: EVIOCGNAME failed to get event name for driver %s, err %d <%s>", driver_name, e,
                             strerror(e));
                devio_close(fd);
                continue;
            }
            name[sizeof name - 1] = 0;
            // A prefix test, so a device name with a suffix after driver_name still matches.
            if (strncmp(name, driver_name, strlen(driver_name)) != 0) {
                TC_LOG_INFO("event name <%s> != driver name <%s>", name, driver_name);
                devio_close(fd);
                continue;
            }
            TC_LOG_INFO("event name <%s> = driver name <%s>", name, driver_name);
        }
        TC_LOG_INFO("Found device: fd = %d for event type %d and code %d", fd, type, code);
        found = fd;
        break;
    }
    closedir(d);
    return found;
}

// Accepts a lid switch under whatever name; a successful call opens a new fd that the caller must
// close.
int TC_UTIL_INPUT_find_flip_device(void) { return TC_UTIL_INPUT_find_device(nullptr, EV_SW, SW_LID); }

namespace {
pthread_mutex_t gTouchLock = PTHREAD_MUTEX_INITIALIZER;
// The cached touch fd, or -1 for none. It and gTouchName change together under gTouchLock.
int gTouchFd = -1;
char gTouchName[32];
}  // namespace

// Keeps one touch device open across calls, so repeated requests for the same driver skip the
// scan. The fd stays owned by this cache and callers must not close it. A failed search is not
// cached, so the next call scans again.
int TC_UTIL_INPUT_get_touch_device(const char* driver_name) {
    if (!driver_name) return -1;
    pthread_mutex_lock(&gTouchLock);
    if (gTouchFd >= 0) {
        // Compares 31 characters, the part of a name that gTouchName can hold, so a longer driver
        // name still matches its cut copy.
        if (strncmp(gTouchName, driver_name, sizeof gTouchName - 1) == 0) {
            TC_LOG_INFO("Current fd %d is valid for drv <%s> ", gTouchFd, driver_name);
            int fd = gTouchFd;
            pthread_mutex_unlock(&gTouchLock);
            return fd;
        }
        TC_LOG_INFO("Close current fd %d for drv <%s> ", gTouchFd, gTouchName);
        // An fd handed out earlier for the previous driver ends here, so callers must not keep one
        // across a request for another driver.
        devio_close(gTouchFd);
        gTouchFd = -1;
        gTouchName[0] = 0;
    }
    int fd = TC_UTIL_INPUT_find_device(driver_name, EV_ABS, ABS_MT_POSITION_X);
    if (fd >= 0) {
        gTouchFd = fd;
        snprintf(gTouchName, sizeof gTouchName, "%s", driver_name);
    }
    pthread_mutex_unlock(&gTouchLock);
    return fd;
}

void TC_PAL_record_power_event(const char* what) {
    std::string path = TC_SETTINGS_run_dir() + "/rukd_power_events";
    // Append mode puts new lines after earlier ones, and O_NOFOLLOW makes the open fail if the
    // last path component is a symbolic link. An open failure is silent.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = std::string(what) + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

// Flushes file data first, before the mode is even checked, then acts on it. Recovery is just
// recorded, with no property set. The return value is 1 for unknown modes and failed requests too,
// so callers cannot use it to detect failure.
int TC_UTIL_power_control(int mode) {
    sync();
    int ret = 0;
    const char* powerctl = nullptr;
    switch (mode) {
        case TC_UTIL_POWER_OFF:
            TC_LOG_INFO("sync, remount, and power off");
            powerctl = "shutdown";
            break;
        case TC_UTIL_POWER_RESTART:
            TC_LOG_INFO("sync, remount, and restart");
            powerctl = "reboot";
            break;
        case TC_UTIL_POWER_BOOTLOADER:
            TC_LOG_INFO("sync, remount, and boot to fastboot mode");
            powerctl = "reboot,bootloader";
            break;
        case TC_UTIL_POWER_RECOVERY:
            TC_LOG_INFO("sync, remount, and boot to recovery mode");
            TC_PAL_record_power_event("reboot(recovery)");
            break;
        default:
            return 1;
    }
    if (powerctl) {
        ret = property_set("sys.powerctl", powerctl);
        // Recorded whatever property_set returned; ret itself goes no further than the log.
        TC_PAL_record_power_event((std::string("sys.powerctl=") + powerctl).c_str());
    }
    int e = errno;
    sleep(1);
    TC_LOG_INFO("ret = %d, errno = %d (%s)", ret, e, strerror(e));
    return 1;
}

// Counts units up to the zero terminator, stopping at 65535 because the count is 16 bits wide.
// Null counts as 0.
uint16_t TC_UTIL_UNICODE_strlen(const uint16_t* text) {
    uint16_t n = 0;
    if (text) {
        while (text[n] && n < 0xFFFF) ++n;
    }
    TC_LOG_INFO("Unicode filename length = %d ", n);
    return n;
}

// Writes one to three bytes and returns how many, without a terminator, so out needs room for
// three. For example 0x41 stays 41, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
int TC_UTIL_UNICODE_utf8_encode(uint16_t unit, char* out) {
    if (!out) return 0;
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | (unit >> 6));
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

// The result comes from malloc and the caller must free it. Null input or a failed allocation
// gives null; empty text gives an empty string.
char* TC_UTIL_UNICODE_to_utf8(const uint16_t* text) {
    if (!text) return nullptr;
    uint16_t n = TC_UTIL_UNICODE_strlen(text);
    // Three bytes is the largest encoding of one 16-bit unit; the extra byte holds the terminator.
    char* out = static_cast<char*>(malloc(static_cast<size_t>(n) * 3 + 1));
    if (!out) return nullptr;
    size_t pos = 0;
    for (uint16_t i = 0; i < n; ++i) pos += static_cast<size_t>(TC_UTIL_UNICODE_utf8_encode(text[i], out + pos));
    out[pos] = 0;
    TC_LOG_INFO("UTF8 string length = %d ", static_cast<int>(pos));
    TC_ENGINE_hex_dump(text, static_cast<uint32_t>(n) * 2);
    TC_ENGINE_hex_dump(out, static_cast<uint32_t>(pos));
    return out;
}

namespace {
struct CdmaPlatform {
    const char* name;
    const char* radios;
};
// Each character of radios is one accepted radio value for that platform. The LAST entry stops the
// search and must stay at the end.
const CdmaPlatform kCdmaTable[] = {
    {"MSM8974", "34"}, {"MSM8926", "245"}, {"MSM8226", "3"}, {"MSM8210", "3"}, {"APQ8084", "4\x06"},
    {"MSM8916", "23e"}, {"MSM8610", "3"}, {"MSM8939", "2"}, {"MSM8992", "2"}, {"MSM8994", "1"}, {"LAST", ""},
};
}  // namespace

// Takes the radio and platform from cpuinfo and looks the pair up in kCdmaTable. A missing file, a
// missing value or radio '0' answers 0. If a line is repeated, its last value counts.
int check_if_unit_has_cdma(void) {
    FILE* f = devio_fopen("/proc/cpuinfo", "r");
    if (!f) return 0;
    char line[64];
    char radio = 0;
    char platform[8] = {0};
    while (fgets(line, sizeof line, f)) {
        char* colon = strchr(line, ':');
        if (!strncmp(line, "Radio", 5) && colon && strlen(colon) > 2) {
            // Skips the colon and the space after it; the length test ensures this character
            // exists.
            radio = colon[2];
            TC_LOG_INFO("radio: %c", radio);
        } else if ((!strncmp(line, "MSM Hardware", 12) || !strncmp(line, "SOC name", 8)) && colon &&
                   strlen(colon) > 2) {
            // Keeps seven characters, the length of the platform names in the table, so
            // "MSM8974AB" is looked up as "MSM8974".
            snprintf(platform, sizeof platform, "%.7s", colon + 2);
            TC_LOG_INFO("platform: %s", platform);
        }
    }
    fclose(f);
    if (!platform[0] || !radio || radio == '0') return 0;
    for (const CdmaPlatform* p = kCdmaTable; strcmp(p->name, "LAST") != 0; ++p) {
        // radio is nonzero here; a zero would match the terminator of radios and make strchr
        // succeed for that platform.
        if (!strcmp(p->name, platform) && strchr(p->radios, radio)) {
            TC_LOG_INFO("Found CDMA Radio type %c", radio);
            return 1;
        }
    }
    return 0;
}

int TC_ENGINE_is_protected_access_allowed(void) { return 1; }
