#include "tc_panic_drv.h"

#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

std::string hostPath(const char* path) {
    char buf[PATH_MAX];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string(path);
}

// 1 exists (size in *size), 0 missing, -1 another error.
int statFile(const char* path, uint64_t* size) {
    struct stat st;
    if (stat(hostPath(path).c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

bool TC_CMN_DRV_PANIC_read_file(const char* path, uint64_t offset, uint32_t n, uint8_t* buf) {
    FILE* f = fopen(hostPath(path).c_str(), "rb");
    if (!f) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Open file failed: %s, errno=%d(%s)", path, errno, strerror(errno));
        return false;
    }
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "fseek failed: %d, errno=%d(%s)", static_cast<int>(offset), errno, strerror(errno));
        fclose(f);
        return false;
    }
    size_t got = n ? fread(buf, 1, n, f) : 0;
    if (got != n) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "fread for %s failed, error value = %d, errno=%d(%s)", path,
                               static_cast<int>(got), errno, strerror(errno));
        fclose(f);
        return false;
    }
    fclose(f);
    return true;
}

struct Tombstone {
    std::string name;
    struct timespec mtime;
};

// The first ten tombstone names of the directory, oldest first; -1 on a listing failure.
int listTombstones(std::vector<Tombstone>* out, bool* missing) {
    *missing = false;
    std::string dir = hostPath(TC_PANIC_AP_DIR);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) {
            *missing = true;
            return 0;
        }
        TC_CMN_DRV_ERR_STR_set(&gSlot, "open dir %s failed, errno=%d(%s)", TC_PANIC_AP_DIR, errno, strerror(errno));
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        if (out->size() >= TC_PANIC_MAX_AP) break;
        if (TC_CMN_DRV_PANIC_is_tombstone_name(e->d_name)) out->push_back({e->d_name, {0, 0}});
    }
    closedir(d);
    return static_cast<int>(out->size());
}

// 0 with the path and size of record id, -2 for an id beyond the records, -1 on failure.
int TC_CMN_DRV_PANIC_get_tombstone_path(uint32_t id, std::string* path, uint64_t* size) {
    std::vector<Tombstone> list;
    bool missing;
    if (listTombstones(&list, &missing) < 0) return -1;
    for (Tombstone& t : list) {
        std::string p = std::string(TC_PANIC_AP_DIR) + t.name;
        struct stat st;
        if (stat(hostPath(p.c_str()).c_str(), &st) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "stat file %s failed, errno=%d(%s)", p.c_str(), errno, strerror(errno));
            return -1;
        }
        t.mtime = st.st_mtim;
    }
    std::sort(list.begin(), list.end(), [](const Tombstone& a, const Tombstone& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.name < b.name;
    });
    if (id >= list.size()) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id), static_cast<int>(list.size()));
        return -2;
    }
    *path = std::string(TC_PANIC_AP_DIR) + list[id].name;
    return statFile(path->c_str(), size) == 1 ? 0 : -1;
}

// 0 with the sections, -1 when the file is invalid or unreadable (a missing file has none).
int TC_CMN_DRV_PANIC_scan_java_traces(std::vector<TC_PANIC_JAVA_SECTION_T>* sections) {
    FILE* f = fopen(hostPath(TC_PANIC_JAVA_FILE).c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) return 0;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Open file failed: %s, errno=%d(%s)", TC_PANIC_JAVA_FILE, errno, strerror(errno));
        return -1;
    }
    int starts = 0, ends = 0;
    bool ok = TC_CMN_DRV_PANIC_scan_java_stream(f, sections, &starts, &ends);
    fclose(f);
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s is invalid, start_flag_count = %d, end_flag_count = %d", TC_PANIC_JAVA_FILE,
                               starts, ends);
        return -1;
    }
    return 0;
}

bool TC_CMN_DRV_PANIC_erase_file(const char* path) {
    TC_LOG_INFO("Erasing panic file %s", path);
    uint8_t answer = 1;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_ERASE_FILE, path, "", &answer, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: TC_UTIL_RUKDHELP_send_recv_msg failed");
        return false;
    }
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: RUKDHELP to erase %s failed", path);
        return false;
    }
    return true;
}

// Status of erasing one file through the helper: 0 also when it is not there.
uint32_t TC_CMN_DRV_PANIC_erase_if_present(const char* path) {
    if (statFile(path, nullptr) != 1) {
        TC_LOG_INFO("panic file %s does not exist", path);
        return TC_PANIC_STATUS_OK;
    }
    return TC_CMN_DRV_PANIC_erase_file(path) ? TC_PANIC_STATUS_OK : TC_PANIC_STATUS_HELPER;
}

// Every regular tombstone_* entry; links and directories stay.
void unlinkTombstones() {
    int d = open(hostPath(TC_PANIC_AP_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    int dd = dup(d);
    DIR* dir = dd >= 0 ? fdopendir(dd) : nullptr;
    if (!dir) {
        if (dd >= 0) close(dd);
        close(d);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, "tombstone_", 10) == 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(d, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) unlinkat(d, n.c_str(), 0);
    }
    close(d);
}

void unsupported(uint32_t type, const char* all) {
    if (type == TC_PANIC_TYPE_2) TC_CMN_DRV_ERR_STR_set(&gSlot, "not supported now");
    else if (type == TC_PANIC_TYPE_BP1) TC_CMN_DRV_ERR_STR_set(&gSlot, "BP1 core dump Panic not supported");
    else if (type == TC_PANIC_TYPE_ALL) TC_CMN_DRV_ERR_STR_set(&gSlot, "not supported All_PANICS type when %s", all);
    else TC_CMN_DRV_ERR_STR_set(&gSlot, "Unknown panic type: %d", static_cast<int>(type));
}

}  // namespace

int TC_CMN_DRV_PANIC_is_tombstone_name(const char* name) {
    return strncmp(name, "tombstone_", 10) == 0 && strlen(name) < 20;
}

bool TC_CMN_DRV_PANIC_scan_java_stream(FILE* in, std::vector<TC_PANIC_JAVA_SECTION_T>* sections, int* starts,
                                       int* ends) {
    char line[1024];
    bool open = false, afterEnd = true;
    uint64_t start = 0;
    *starts = *ends = 0;
    sections->clear();
    while (true) {
        off_t pos = ftello(in);
        if (!fgets(line, sizeof line, in)) break;
        uint64_t at = static_cast<uint64_t>(pos);
        bool begin = strncmp(line, "----- pid ", 10) == 0 || strncmp(line, "----- begin pid ", 16) == 0;
        if (begin) {
            if (open) sections->push_back({start, at - start});
            open = true;
            start = at;
            ++*starts;
        } else if (!open && afterEnd && strlen(line) >= 2) {
            open = true;
            start = at;
            ++*starts;
        }
        if (open && strncmp(line, "----- end ", 10) == 0) {
            uint64_t end = static_cast<uint64_t>(ftello(in));
            sections->push_back({start, end - start});
            open = false;
            afterEnd = true;
            ++*ends;
        }
    }
    return !open;
}

int TC_CMN_DRV_PANIC_get_panic_status(uint32_t type, uint32_t* count, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *count = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
        case TC_PANIC_TYPE_KERNEL: {
            const char* f = type == TC_PANIC_TYPE_BP ? TC_PANIC_BP_FILE : TC_PANIC_KERNEL_CONSOLE;
            int r = statFile(f, nullptr);
            if (r < 0) {
                if (type == TC_PANIC_TYPE_BP) TC_CMN_DRV_ERR_STR_set(&gSlot, "stat of BP failed, filename: %s", f);
                else TC_CMN_DRV_ERR_STR_set(&gSlot, "stat of Kernel failed, filename: %s", f);
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(r);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_AP: {
            std::vector<Tombstone> list;
            bool missing;
            int n = listTombstones(&list, &missing);
            if (n < 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic count failed");
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(n);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> s;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&s) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic count failed");
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(s.size());
            return TC_PANIC_RET_OK;
        }
        default:
            // Only logged: the status command steps over these types and never reads a text, which
            // would otherwise be left to prefix the next reported failure.
            if (type == TC_PANIC_TYPE_2) TC_LOG_INFO("not supported now");
            else if (type == TC_PANIC_TYPE_BP1) TC_LOG_INFO("BP1 core dump Panic not supported");
            else if (type == TC_PANIC_TYPE_ALL) TC_LOG_INFO("not supported All_PANICS type when get_panic_status");
            else TC_LOG_INFO("Unknown panic type: %d", static_cast<int>(type));
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

int TC_CMN_DRV_PANIC_get_panic_descriptor(uint32_t type, uint32_t id, uint32_t* kind, uint32_t* size, char* path,
                                          size_t path_len, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *kind = 0;
    *size = 0;
    if (path_len) path[0] = 0;
    uint64_t s = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (statFile(TC_PANIC_BP_FILE, &s) != 1) s = 0;
            *size = static_cast<uint32_t>(s);
            return TC_PANIC_RET_OK;
        case TC_PANIC_TYPE_AP: {
            std::string p;
            int r = TC_CMN_DRV_PANIC_get_tombstone_path(id, &p, &s);
            if (r == -2) {
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (r != 0 || p.size() >= path_len) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get panic_id = %d, filename = %s file failed", static_cast<int>(id),
                                       p.c_str());
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic descriptor failed");
                return TC_PANIC_RET_FAIL;
            }
            memcpy(path, p.c_str(), p.size() + 1);
            *kind = 1;
            *size = static_cast<uint32_t>(s);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_KERNEL: {
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            uint64_t c = 0, t = 0;
            if (statFile(TC_PANIC_KERNEL_CONSOLE, &c) == 1 && statFile(TC_PANIC_KERNEL_THREADS, &t) == 1) {
                *size = static_cast<uint32_t>(c + t);
            }
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> sec;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&sec) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java descriptor failed");
                return TC_PANIC_RET_FAIL;
            }
            if (id >= sec.size()) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id),
                                       static_cast<int>(sec.size()));
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            *size = static_cast<uint32_t>(sec[id].size);
            return TC_PANIC_RET_OK;
        }
        default:
            unsupported(type, "get_panic_descriptor");
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

int TC_CMN_DRV_PANIC_read_ap_data(const std::string& path, uint32_t offset, uint32_t n, uint8_t* buffer) {
    TC_PANIC_AP_READ_REQ_T req;
    memset(&req, 0, sizeof req);
    snprintf(req.path, sizeof req.path, "%s", path.c_str());
    req.offset = offset;
    req.length = n;
    std::vector<uint8_t> answer(static_cast<size_t>(n) + 4);
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_READ_AP_PANIC, &req, sizeof req, answer.data(),
                                        static_cast<uint32_t>(answer.size()), &gSlot)) {
        return TC_PANIC_RET_FAIL;
    }
    uint32_t actual;
    memcpy(&actual, answer.data(), 4);
    if (actual != n) {
        TC_LOG_ERROR("ERROR: temphelp return %d byte data", static_cast<int>(actual));
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: temphelp return %d byte data", static_cast<int>(actual));
        return TC_PANIC_RET_FAIL;
    }
    memcpy(buffer, answer.data() + 4, n);
    return TC_PANIC_RET_OK;
}

int TC_CMN_DRV_PANIC_get_panic_data(uint32_t type, uint32_t id, uint32_t offset, uint32_t size, uint32_t* length,
                                    uint8_t* buffer, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *length = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
        case TC_PANIC_TYPE_KERNEL: {
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                return TC_PANIC_RET_INVALID;
            }
            if (size == 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para requested_panic_size: %d", static_cast<int>(size));
                return TC_PANIC_RET_INVALID;
            }
            uint64_t c = 0, t = 0;
            if (type == TC_PANIC_TYPE_BP) {
                if (statFile(TC_PANIC_BP_FILE, &c) != 1) c = 0;
            } else if (statFile(TC_PANIC_KERNEL_CONSOLE, &c) != 1 || statFile(TC_PANIC_KERNEL_THREADS, &t) != 1) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "stat kernel log error, errno=%d(%s)", errno, strerror(errno));
                return TC_PANIC_RET_FAIL;
            }
            uint64_t total = c + t;
            if (offset >= total) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para panic_data_offset: %d, panic_size = %d",
                                       static_cast<int>(offset), static_cast<int>(total));
                return TC_PANIC_RET_INVALID;
            }
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, total - offset));
            if (type == TC_PANIC_TYPE_BP) {
                if (!TC_CMN_DRV_PANIC_read_file(TC_PANIC_BP_FILE, offset, n, buffer)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read log file");
                    return TC_PANIC_RET_FAIL;
                }
            } else {
                // The record is the console followed by the threads.
                uint32_t inConsole = offset < c ? static_cast<uint32_t>(std::min<uint64_t>(n, c - offset)) : 0;
                if (inConsole && !TC_CMN_DRV_PANIC_read_file(TC_PANIC_KERNEL_CONSOLE, offset, inConsole, buffer)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read apanic_console log file");
                    return TC_PANIC_RET_FAIL;
                }
                uint64_t threadsAt = offset + inConsole - c;
                if (n > inConsole &&
                    !TC_CMN_DRV_PANIC_read_file(TC_PANIC_KERNEL_THREADS, threadsAt, n - inConsole, buffer + inConsole)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read apanic_thread file");
                    return TC_PANIC_RET_FAIL;
                }
            }
            *length = n;
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_AP: {
            std::string p;
            uint64_t s = 0;
            int r = TC_CMN_DRV_PANIC_get_tombstone_path(id, &p, &s);
            if (r == -2) {
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (r != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic file failed");
                return TC_PANIC_RET_FAIL;
            }
            if (offset > s) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic_data_offset=%d is invalid", static_cast<int>(offset));
                return TC_PANIC_RET_INVALID;
            }
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, s - offset));
            if (n == 0) return TC_PANIC_RET_OK;
            int rr = TC_CMN_DRV_PANIC_read_ap_data(p, offset, n, buffer);
            if (rr == TC_PANIC_RET_OK) *length = n;
            return rr;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> sec;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&sec) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic data failed");
                return TC_PANIC_RET_FAIL;
            }
            if (id >= sec.size()) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id),
                                       static_cast<int>(sec.size()));
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (offset > sec[id].size) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para panic_data_offset = %d, data_size = %d",
                                       static_cast<int>(offset), static_cast<int>(sec[id].size));
                return TC_PANIC_RET_INVALID;
            }
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, sec[id].size - offset));
            if (n && !TC_CMN_DRV_PANIC_read_file(TC_PANIC_JAVA_FILE, sec[id].offset + offset, n, buffer)) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic data failed");
                return TC_PANIC_RET_FAIL;
            }
            *length = n;
            return TC_PANIC_RET_OK;
        }
        default:
            unsupported(type, "get_panic_data");
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

int TC_CMN_DRV_PANIC_erase_panic(uint32_t type, uint32_t* status) {
    if (type != TC_PANIC_TYPE_ALL) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic type");
        *status = TC_PANIC_STATUS_UNSUPPORTED;
        return TC_PANIC_RET_OK;
    }
    uint32_t bp = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_BP_FILE);
    // Removed here without a shell: the traces file and each regular tombstone.
    unlink(hostPath(TC_PANIC_JAVA_FILE).c_str());
    unlinkTombstones();
    uint32_t last = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_KERNEL_CONSOLE);
    if (last == TC_PANIC_STATUS_OK) last = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_KERNEL_THREADS);
    // A modem log the helper could not erase is not reported as erased.
    *status = last != TC_PANIC_STATUS_OK ? last : bp;
    sync();
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
    return TC_PANIC_RET_OK;
}

int TC_CMN_DRV_PANIC_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot); }
