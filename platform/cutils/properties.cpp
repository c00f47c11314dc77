/*
 * Stores string properties as key=value lines in one text file that processes of the same user
 * share. Nothing is cached: a lookup parses the whole file again, so it sees what other processes
 * have set. A change takes the lock, reads the file, edits the map and replaces the file by
 * rename, and that order keeps concurrent writers from losing each other's updates. The typed
 * getters build on property_get and fall back to the caller's default when the text does not
 * parse.
 */
#include <cutils/properties.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::string storePath() {
    const char* p = getenv("TANSY_PROPERTY_FILE");
    // A variable that is set but empty counts as unset.
    if (p && *p) return p;
    return "/tmp/tansy-properties-" + std::to_string(getuid());
}

// Serialises writers of every process; readers see whole files thanks to the atomic rename.
class StoreLock {
public:
    explicit StoreLock(const std::string& path) {
        // The lock sits in a file of its own because the store is replaced on each write. A lock
        // on the store would stay with the old file, and a writer opening the new one would not be
        // held back.
        mFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (mFd >= 0) {
            while (flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() {
        // Closing the descriptor also releases the flock; the lock file itself stays.
        if (mFd >= 0) close(mFd);
    }
    bool ok() const { return mFd >= 0; }

private:
    int mFd;
};

std::map<std::string, std::string> readStore(const std::string& path) {
    std::map<std::string, std::string> m;
    FILE* f = fopen(path.c_str(), "re");
    // A store that cannot be opened reads as empty, which covers the time before the first
    // property_set.
    if (!f) return m;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[n - 1] == '\n') line[--n] = 0;
        // Splits at the first '=', so `a=b=c` gives key `a` and value `b=c`. That is unambiguous
        // because validKey allows no '=' in a key. If a key appears twice, the later line wins.
        char* eq = strchr(line, '=');
        if (!eq || eq == line) continue;
        m[std::string(line, eq)] = std::string(eq + 1);
    }
    free(line);
    fclose(f);
    return m;
}

bool writeStore(const std::string& path, const std::map<std::string, std::string>& m) {
    // Lies beside the store, since rename is atomic only within one file system. Callers hold the
    // StoreLock.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string all;
    for (const auto& kv : m) all += kv.first + "=" + kv.second + "\n";
    size_t off = 0;
    while (off < all.size()) {
        ssize_t w = write(fd, all.data() + off, all.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(w);
    }
    // Flushed before the rename, so a crash should not leave the new name pointing to unwritten
    // data.
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The platform's rule: letters, digits and ". _ - : @", with no empty dot-separated segment.
bool validKey(const char* key) {
    if (!key || !*key) return false;
    size_t n = strlen(key);
    if (n >= PROPERTY_KEY_MAX * 8) return false;  // names longer than the classic limit are allowed, within reason
    if (key[0] == '.' || key[n - 1] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        char c = key[i];
        // Looking one ahead stays in bounds, as the last character is followed by the NUL.
        if (c == '.' && key[i + 1] == '.') return false;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    if (!value) return 0;
    std::string v;
    if (validKey(key)) {
        auto m = readStore(storePath());
        auto it = m.find(key);
        if (it != m.end()) v = it->second;
    }
    // A missing key, an invalid key and a stored empty value all lead to the default.
    if (v.empty() && default_value) v = default_value;
    // `value` must have room for PROPERTY_VALUE_MAX bytes; longer text, including a long default,
    // is cut to leave space for the NUL.
    size_t n = v.size() < PROPERTY_VALUE_MAX - 1 ? v.size() : PROPERTY_VALUE_MAX - 1;
    memcpy(value, v.data(), n);
    value[n] = 0;
    return static_cast<int>(n);
}

extern "C" int property_set(const char* key, const char* value) {
    if (!validKey(key)) return -1;
    if (!value) value = "";
    size_t n = strlen(value);
    if (n >= PROPERTY_VALUE_MAX) return -1;
    // A line break would end the entry early, and the rest would be read back as a separate line.
    if (memchr(value, '\n', n) || memchr(value, '\r', n)) return -1;
    std::string path = storePath();
    StoreLock lock(path);
    if (!lock.ok()) return -1;
    auto m = readStore(path);
    auto it = m.find(key);
    // A read-only property can be set once, while it is missing or empty. The check runs under the
    // lock, so two processes cannot both be first.
    if (strncmp(key, "ro.", 3) == 0 && it != m.end() && !it->second.empty()) return -1;
    if (it != m.end() && it->second == value) return 0;
    m[key] = value;
    return writeStore(path, m) ? 0 : -1;
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    char buf[PROPERTY_VALUE_MAX];
    if (property_get(key, buf, "") == 0) return default_value;
    if (!strcmp(buf, "1") || !strcmp(buf, "y") || !strcmp(buf, "yes") || !strcmp(buf, "on") || !strcmp(buf, "true"))
        return 1;
    if (!strcmp(buf, "0") || !strcmp(buf, "n") || !strcmp(buf, "no") || !strcmp(buf, "off") || !strcmp(buf, "false"))
        return 0;
    return default_value;
}

extern "C" int64_t property_get_int64(const char* key, int64_t default_value) {
    char buf[PROPERTY_VALUE_MAX];
    if (property_get(key, buf, "") == 0) return default_value;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts prefixes: `0x10` is 16 and `010` is 8. errno is cleared first because strtoll
    // sets it only on failure, and the *end test rejects text such as `12ms`.
    long long v = strtoll(buf, &end, 0);
    if (errno != 0 || end == buf || *end != 0) return default_value;
    return v;
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
    int64_t v = property_get_int64(key, default_value);
    return v < INT32_MIN || v > INT32_MAX ? default_value : static_cast<int32_t>(v);
}

extern "C" int property_list(void (*fn)(const char*, const char*, void*), void* cookie) {
    if (!fn) return -1;
    // Walks a private copy in key order with no lock held, so the callback may call property_set.
    for (const auto& kv : readStore(storePath())) fn(kv.first.c_str(), kv.second.c_str(), cookie);
    return 0;
}
