// CUSTOMIZATION and VERIFY: what the factory installed. Files of the folder are reached only
// beneath it (a name or link leading elsewhere fails as outside the folder); the logo is a raw
// partition whose length is kept in the folder.
#include "tc_customization_handler.h"

#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_beneath.h"
#include "../drivers/tc_cmn_drv.h"
#include "../drivers/tc_rukdhelp.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

// Bytes taken per read. The buffer comes from the heap, so a digest does not put 64 KiB on the
// calling thread's stack.
constexpr size_t kBlock = 64 * 1024;

// MD5 of what fd holds, at most limit bytes when limit > 0 (and then exactly that many).
int md5Fd(int fd, const char* shown, int64_t limit, uint8_t digest[16]) {
    uint8_t* buf = static_cast<uint8_t*>(malloc(kBlock));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both free calls accept null, so this one branch undoes whichever allocation worked, and also
    // covers a digest that could not start.
    if (!buf || !ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        TC_LOG_ERROR("ERROR: Cannot allocate memory for MD5 calculation");
        free(buf);
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    int64_t fed = 0;
    int rc = 0;
    while (limit <= 0 || fed < limit) {
        // The last read is cut to what is left, so bytes past limit never enter the sum: with
        // limit 100000 the reads ask for 65536 and then 34464.
        size_t want = limit > 0 ? static_cast<size_t>(std::min<int64_t>(kBlock, limit - fed)) : kBlock;
        ssize_t n = read(fd, buf, want);
        // A signal may interrupt the read before any data arrives; fed is unchanged, so the same
        // amount is simply asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            TC_LOG_ERROR("ERROR: Could not read %s, %s", shown, strerror(errno));
            rc = -1;
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
        fed += n;
    }
    // End of data before limit is a failure, since a digest of fewer bytes would look valid.
    // Without a limit, end of file is the normal way out.
    if (rc == 0 && limit > 0 && fed < limit) {
        TC_LOG_ERROR("ERROR: Could not sum %s correctly", shown);
        rc = -1;
    }
    unsigned int len = 0;
    if (rc == 0 && EVP_DigestFinal_ex(ctx, digest, &len) != 1) rc = -1;
    EVP_MD_CTX_free(ctx);
    free(buf);
    return rc;
}

// The caller owns the returned descriptor and must close it; -1 means the failure is already
// logged.
int openFolder() {
    int d = TC_UTIL_BENEATH_open_dir(TC_CUSTOMIZATION_DIR);
    if (d < 0) TC_LOG_ERROR("ERROR: Could not open %s, %s", TC_CUSTOMIZATION_DIR, strerror(errno));
    return d;
}

// A name inside the folder ("%s/%s" of folder and name): a descriptor, or -1 when it is missing
// or lies outside.
int openInFolder(const char* name) {
    std::string shown = std::string(TC_CUSTOMIZATION_DIR) + "/" + name;
    int d = openFolder();
    if (d < 0) return -1;
    // Leading slashes are dropped so that the name is taken relative to the folder: "/a.txt" opens
    // a.txt beneath it.
    const char* rel = name;
    while (*rel == '/') ++rel;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then turns such a file away.
    int fd = TC_UTIL_BENEATH_openat(d, rel, O_RDONLY | O_NONBLOCK, 0);
    // Kept before close(d), which may overwrite errno; the choice of message below depends on the
    // open's own error.
    int e = errno;
    close(d);
    if (fd < 0) {
        if (e == EXDEV || e == ELOOP) TC_LOG_ERROR("ERROR: File %s not in customization folder", shown.c_str());
        else TC_LOG_ERROR("ERROR: Could not realpath %s, %s", shown.c_str(), strerror(e));
        return -1;
    }
    struct stat st;
    // The type is checked on the open descriptor, not on the name, so it describes the very file
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        TC_LOG_ERROR("ERROR: Could not open %s, %s", shown.c_str(), "not a regular file");
        close(fd);
        return -1;
    }
    // Non-blocking mode was wanted for the open alone; the caller gets an ordinary blocking
    // descriptor, which it must close.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A limit of -1 makes md5Fd read to the end of the file. digest is meaningful only when 0 is
// returned.
int md5InFolder(const char* name, uint8_t digest[16]) {
    int fd = openInFolder(name);
    if (fd < 0) return -1;
    std::string shown = std::string(TC_CUSTOMIZATION_DIR) + "/" + name;
    int r = md5Fd(fd, shown.c_str(), -1, digest);
    close(fd);
    return r;
}

// Shared by the whole recursion: paths grows across all levels, so the file limit counts the
// entire tree, and failed stops every level once one of them gives up.
struct Collect {
    std::vector<std::string> paths;
    bool failed = false;
};

// Adds the regular files below fd to c.paths, depth first and in directory order. dir is only the
// text put before each name; access goes through fd, which stays open and belongs to the caller.
void collect(int fd, const std::string& dir, int depth, Collect& c) {
    // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate; fd is
    // still needed below for fstatat and openat.
    int dd = dup(fd);
    DIR* d = dd >= 0 ? fdopendir(dd) : nullptr;
    if (!d) {
        if (dd >= 0) close(dd);
        TC_LOG_ERROR("ERROR: Could not open %s, %s", dir.c_str(), strerror(errno));
        c.failed = true;
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        // Besides "." and "..", this leaves out every dot name, so the logo's size file,
        // .clogo_size.txt, is never part of the list.
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
        if (c.failed) return;
        std::string path = dir + "/" + n;
        struct stat st;
        // Links are not followed, so a link shows up as neither file nor folder and is passed over
        // without an error, like devices and sockets.
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            TC_LOG_ERROR("ERROR: Could not lstat %s, %s.", path.c_str(), strerror(errno));
            c.failed = true;
            return;
        }
        if (S_ISREG(st.st_mode)) {
            // Too many files fail the whole walk instead of shortening the list, which would give
            // a digest of only part of the folder. The 256th file is accepted, the 257th is not.
            if (c.paths.size() >= TC_CUSTOMIZATION_MAX_FILES) {
                TC_LOG_ERROR("ERROR: Can not sum more than %d files.", TC_CUSTOMIZATION_MAX_FILES);
                c.failed = true;
                return;
            }
            c.paths.push_back(path);
        } else if (S_ISDIR(st.st_mode)) {
            // The customization folder itself is depth 0, so with a maximum of 4,
            // /customize/a/b/c/d is still walked, while a folder inside d fails the walk.
            if (depth + 1 > TC_CUSTOMIZATION_MAX_DEPTH) {
                TC_LOG_ERROR("ERROR: Can not sum deeper than %d folders.", TC_CUSTOMIZATION_MAX_DEPTH);
                c.failed = true;
                return;
            }
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry has become a link or a
            // file since it was examined above.
            int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                TC_LOG_ERROR("ERROR: Could not open %s, %s", path.c_str(), strerror(errno));
                c.failed = true;
                return;
            }
            collect(sub, path, depth + 1, c);
            close(sub);
        }
    }
}

}  // namespace

// Writes 32 lowercase digits, high half of each byte first, and a closing zero: the byte 0xa7
// becomes "a7".
void TC_CUSTOMIZATION_hex_digest(const uint8_t digest[16], char out[33]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

// Takes a full path and, unlike the named-file functions, does not confine it to the folder. With
// limit 0 or less it sums to the end of the file; otherwise a file shorter than limit fails.
int TC_CUSTOMIZATION_md5_file(const char* path, int64_t limit, uint8_t digest[16]) {
    char host[PATH_MAX];
    if (!devio_resolve(path, host, sizeof host)) return -1;
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: Could not open %s, %s", path, strerror(errno));
        return -1;
    }
    int r = md5Fd(fd, path, limit, digest);
    close(fd);
    return r;
}

// The partition is normally larger than the image, so only the length recorded in the folder is
// summed. A missing or unusable size file therefore means no logo digest.
int TC_CUSTOMIZATION_md5_clogo(uint8_t digest[16]) {
    int fd = openInFolder(TC_CUSTOMIZATION_CLOGO_SIZE_FILE);
    if (fd < 0) return -1;
    char text[11] = {0};
    ssize_t n = read(fd, text, 10);
    close(fd);
    if (n < 0) {
        TC_LOG_ERROR("ERROR: Could not read %s/%s, %s", TC_CUSTOMIZATION_DIR, TC_CUSTOMIZATION_CLOGO_SIZE_FILE,
                     strerror(errno));
        return -1;
    }
    long size = 0;
    // Parsing ends at the first character that is not a digit, so a trailing newline does no harm:
    // "1048576\n" gives 1048576.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) size = size * 10 + (text[i] - '0');
    // Zero, which an empty or non-numeric file yields, must stop here: md5Fd would take it as no
    // limit and sum the whole partition.
    if (size < 1 || size > TC_CUSTOMIZATION_MAX_CLOGO) {
        TC_LOG_ERROR("ERROR: Read out clogo_size = %d", static_cast<int>(size));
        return -1;
    }
    return TC_CUSTOMIZATION_md5_file(TC_CUSTOMIZATION_CLOGO_PART, size, digest);
}

int TC_CUSTOMIZATION_md5_named_file(const char* name, uint8_t digest[16]) { return md5InFolder(name, digest); }

// The logo's name stands for the partition, so a file called clogo.bmp in the folder is not what
// this sums.
int TC_CUSTOMIZATION_md5_by_name(const char* name, uint8_t digest[16]) {
    if (strcmp(name, TC_CUSTOMIZATION_CLOGO_NAME) == 0) return TC_CUSTOMIZATION_md5_clogo(digest);
    return TC_CUSTOMIZATION_md5_named_file(name, digest);
}

// paths is replaced only on success; on -1 the caller's vector is left as it was.
int TC_CUSTOMIZATION_collect_files(std::vector<std::string>* paths) {
    int d = openFolder();
    if (d < 0) return -1;
    Collect c;
    collect(d, TC_CUSTOMIZATION_DIR, 0, c);
    close(d);
    if (c.failed) return -1;
    *paths = std::move(c.paths);
    return 0;
}

// The result is the MD5 of a text made of hex digests: the logo's first, then one per file in path
// order. File names affect only that order and are not summed themselves.
int TC_CUSTOMIZATION_md5_folder(uint8_t digest[16]) {
    std::vector<std::string> paths;
    if (TC_CUSTOMIZATION_collect_files(&paths) != 0) return -1;
    std::string text;
    text.reserve(TC_CUSTOMIZATION_DIGEST_TEXT);
    uint8_t d[16];
    char hex[33];
    // A logo that cannot be summed is left out and does not fail the folder, whereas a listed file
    // that cannot be read does.
    if (TC_CUSTOMIZATION_md5_clogo(d) == 0) {
        TC_CUSTOMIZATION_hex_digest(d, hex);
        text += hex;
    }
    // readdir promises no order, so without sorting the same files could give different digests on
    // two devices.
    std::sort(paths.begin(), paths.end());
    // Length of "/customize/", 11 characters; skipping it turns "/customize/a/b" back into "a/b",
    // the form md5InFolder expects.
    const size_t prefix = strlen(TC_CUSTOMIZATION_DIR) + 1;
    for (const std::string& p : paths) {
        if (md5InFolder(p.c_str() + prefix, d) != 0) return -1;
        TC_CUSTOMIZATION_hex_digest(d, hex);
        text += hex;
    }
    unsigned int len = 0;
    return EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) == 1 ? 0 : -1;
}

// Returns 0 when folder and logo are both erased, -2 when either still holds something, and -1
// when that could not be found out.
int TC_CUSTOMIZATION_check_erased(void) {
    // Packed because the struct is sent as raw bytes: 256 of path followed directly by the flag,
    // 257 in all.
    struct __attribute__((packed)) {
        char path[256];
        uint8_t flag;
    } req;
    memset(&req, 0, sizeof req);
    snprintf(req.path, sizeof req.path, "%s", TC_CUSTOMIZATION_DIR);
    req.flag = 1;
    uint8_t empty = 0;
    static TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_DIR_EMPTY, &req, sizeof req, &empty, 1, &slot)) {
        char drop[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_ERR_STR_get(sizeof drop, drop, &slot);
        TC_LOG_ERROR("ERROR: TC_UTIL_RUKDHELP_send_recv_msg RUKDHELP_CMD_DIR_EMPTY failed");
        return -1;
    }
    if (empty == 0) {
        TC_LOG_INFO("%s not erased.", TC_CUSTOMIZATION_DIR);
        return -2;
    }
    char host[PATH_MAX];
    int fd = devio_resolve(TC_CUSTOMIZATION_CLOGO_PART, host, sizeof host) ? open(host, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: Could not open %s, %s", TC_CUSTOMIZATION_CLOGO_PART, strerror(errno));
        return -1;
    }
    uint8_t head[16] = {0};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 0) {
        TC_LOG_ERROR("ERROR: Could not read %s, %s", TC_CUSTOMIZATION_CLOGO_PART, strerror(errno));
        return -1;
    }
    // A BMP image starts with the letters BM. Only this mark is looked for, so any other content,
    // or fewer than two bytes, counts as erased.
    if (n >= 2 && head[0] == 'B' && head[1] == 'M') {
        TC_LOG_INFO("clogo not erased.");
        return -2;
    }
    return 0;
}

void TC_CUSTOMIZATION_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // Filled only when r ends up 0, so it must not be put in the answer before r is tested.
        uint8_t digest[16];
        int r = 0;
        bool answerDigest = true;
        switch (action) {
            case 0: r = TC_CUSTOMIZATION_md5_named_file(TC_CUSTOMIZATION_PERSONALIZATION, digest); break;
            case 1: {
                uint32_t len = TC_CMD_REQ_get_payload_length(req);
                // The name is used as a C string, so its zero must lie inside the payload. A
                // request with the action byte alone fails here too, because its last byte is the
                // action, 1.
                if (req->payload[len - 1] != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_VALUE, "Filename must be NULL terminated");
                    answerDigest = false;
                    break;
                }
                const char* name = reinterpret_cast<const char*>(TC_CMD_REQ_get_cursor_ptr(req));
                r = TC_CUSTOMIZATION_md5_by_name(name, digest);
                break;
            }
            case 2: r = TC_CUSTOMIZATION_md5_folder(digest); break;
            case 3: {
                answerDigest = false;
                int e = TC_CUSTOMIZATION_check_erased();
                if (e == -1) {
                    TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    // Erased answers 0 and not erased answers 1; both are successful results, and
                    // only -1 is reported as a failure.
                    TC_RSP_BUILDER_put_u8(b, e == 0 ? 0 : 1);
                }
                break;
            }
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_VALUE, "Invalid action");
                answerDigest = false;
                break;
        }
        if (answerDigest) {
            if (r != 0) {
                TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_alloc_data(b, 16);
                TC_RSP_BUILDER_put_bytes(b, digest, 16);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
