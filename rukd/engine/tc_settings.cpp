/*
 * Turns environment variables into typed settings, with a fixed default for each. Nothing is
 * cached: a getter reads the environment anew on every call, so a change shows at the next call.
 * Numbers go through one range-checked parser, and a bad value gives the default without any
 * message.
 */
#include "tc_settings.h"

#include <cutils/sockets.h>
#include <devio/devio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string envOr(const char* name, const char* dflt) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::string(dflt);
}

// The default is not checked against lo and hi, which lets -1 stand for "not set" while the
// accepted range starts at 0.
long envLong(const char* name, long dflt, long lo, long hi) {
    const char* v = getenv(name);
    if (!v || !*v) return dflt;
    char* end = nullptr;
    // strtol does not clear errno on success, so an old error would otherwise reject a good value.
    errno = 0;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. A tail as in "64k" gives the default.
    long n = strtol(v, &end, 0);
    if (errno != 0 || *end != 0 || n < lo || n > hi) return dflt;
    return n;
}

}  // namespace

std::string TC_SETTINGS_run_dir() { return envOr("RUKD_RUN_DIR", "/tmp"); }

std::string TC_SETTINGS_socket_path(const char* name) {
    const char* dir = getenv("ANDROID_SOCKET_DIR");
    // A directory from the environment is used as it stands; only the built-in one goes through
    // devio_resolve.
    if (dir && *dir) return std::string(dir) + "/" + name;
    char buf[4096];
    std::string path = std::string(ANDROID_SOCKET_DIR) + "/" + name;
    return devio_resolve(path.c_str(), buf, sizeof buf) ? std::string(buf) : path;
}

uint32_t TC_SETTINGS_uid() { return static_cast<uint32_t>(envLong("RUKD_UID", 9004, 0, 0x7fffffffL)); }

long TC_SETTINGS_allowed_gid() { return envLong("RUKD_ALLOWED_GID", -1, 0, 0x7fffffffL); }

// 0 lets the system pick a free port (tests and benchmarks run many daemons at once).
uint16_t TC_SETTINGS_tcp_port() { return static_cast<uint16_t>(envLong("RUKD_TCP_PORT", 11000, 0, 65535)); }

uint32_t TC_SETTINGS_max_payload() {
    return static_cast<uint32_t>(envLong("RUKD_MAX_PAYLOAD", 16L << 20, 0, 0x7fffffffL));
}

int TC_SETTINGS_max_clients() { return static_cast<int>(envLong("RUKD_MAX_CLIENTS", 64, 1, 4096)); }

int TC_SETTINGS_max_local_clients() { return static_cast<int>(envLong("RUKD_MAX_LOCAL_CLIENTS", 16, 1, 4096)); }

int TC_SETTINGS_frame_read_ms() { return static_cast<int>(envLong("RUKD_FRAME_READ_MS", 30000, 0, 3600000)); }

int TC_SETTINGS_ftm_timeout_ms() { return static_cast<int>(envLong("RUKD_FTM_TIMEOUT_MS", 5000, 1, 600000)); }

std::string TC_SETTINGS_program_path() { return envOr("RUKD_PROGRAM_PATH", "/system/bin/rukd"); }

std::string TC_SETTINGS_batch_program() { return envOr("RUKD_BATCH_PROGRAM", "/system/bin/batch"); }

long TC_SETTINGS_ap_efuse_value() { return envLong("RUKD_AP_EFUSE_VALUE", -1, 0, 0xffffffffL); }

long TC_SETTINGS_element_gid() { return envLong("RUKD_ELEMENT_GID", 1000, 0, 0x7fffffffL); }

void TC_SETTINGS_cyttsp3_bootloader_key(uint8_t key[8]) {
    static const uint8_t kDefault[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 8; ++i) key[i] = kDefault[i];
    const char* v = getenv("RUKD_CYTTSP3_BL_KEY");
    // The override is all or nothing: unless there are exactly 16 hex digits, the default already
    // copied stays whole.
    if (!v || strlen(v) != 16 || strspn(v, "0123456789abcdefABCDEF") != 16) return;
    for (int i = 0; i < 8; ++i) {
        // Two digits make one byte, so a value starting with "1f" gives key[0] = 0x1f.
        char h[3] = {v[2 * i], v[2 * i + 1], 0};
        key[i] = static_cast<uint8_t>(strtoul(h, nullptr, 16));
    }
}
