// Helper messages that reach files: what the privileged helper does on the phone, done beneath
// the device root without following links.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "help_table.h"

namespace rukdsim {

namespace {

// The closing zero byte counts as data, so a text of 11 characters gives 12 bytes.
HelpAnswer errorAnswer(const std::string& text) {
    HelpAnswer a;
    a.status = 5;
    a.data.assign(text.begin(), text.end());
    a.data.push_back(0);
    return a;
}

// Skips the first data byte and reads a 256-byte text field behind it. A field filled to the end
// without a zero is still read within its bounds; data that is too short gives "", which the
// caller turns down as a path.
std::string genericArg(const HelpMessage& m) {
    if (m.data.size() < 1 + 256) return "";
    const char* p = reinterpret_cast<const char*>(m.data.data() + 1);
    return std::string(p, strnlen(p, 256));
}

// A phone path below dir (no "..", no further '/'); opened beneath the root without links.
int openIn(const std::string& root, const std::string& dir, const std::string& path) {
    // dir has to end in '/', because what follows it is taken as the bare file name.
    if (path.compare(0, dir.size(), dir) != 0) return -1;
    std::string name = path.substr(dir.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    int d = open((root + dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return -1;
    // O_NOFOLLOW makes the open fail when the name is a link. The descriptor outlives d and
    // belongs to the caller, who must close it.
    int fd = openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(d);
    return fd;
}

// Walks depth first and appends phone paths, not host paths. Names are collected and the directory
// closed before descending, so deep trees hold no chain of open descriptors, and sorting makes the
// order independent of the host file system.
void findFiles(const std::string& root, const std::string& phoneDir, const std::string& pattern,
               std::vector<std::string>* out) {
    DIR* d = opendir((root + phoneDir).c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string p = (phoneDir == "/" ? "" : phoneDir) + "/" + n;
        struct stat st;
        // lstat describes a link itself, so links are neither entered nor listed and cannot lead
        // the walk into a loop.
        if (lstat((root + p).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) findFiles(root, p, pattern, out);
        else if (S_ISREG(st.st_mode) && fnmatch(pattern.c_str(), p.c_str(), 0) == 0) out->push_back(p);
    }
}

// Returns "" when the file cannot be opened, for instance because it vanished since the search;
// its list line then has no digest before the path.
std::string sha1Hex(const std::string& hostPath) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    close(fd);
    unsigned char md[20];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return toHex(md, len);
}

// Packs the values one after another, four bytes each in the host's byte order.
HelpAnswer i32Answer(std::initializer_list<int32_t> vs) {
    HelpAnswer a;
    for (int32_t v : vs) {
        uint8_t b[4];
        memcpy(b, &v, 4);
        a.data.insert(a.data.end(), b, b + 4);
    }
    return a;
}

}  // namespace

// Messages 0, 1 and 2 form a sequence over one shared state: 0 stores the matching paths, 1 builds
// the digest list from them, 2 hands that list out. The handlers and the caller share ownership of
// the state, so its lock guards every use of it here.
std::shared_ptr<FileRulesState> addFileRules(HelpTable& t, const std::string& root) {
    auto state = std::make_shared<FileRulesState>();
    t.add(22, -1, [root](const HelpMessage& m) {
        if (m.data.size() != 257) return errorAnswer("bad directory request");
        const char* p = reinterpret_cast<const char*>(m.data.data());
        std::string path(p, strnlen(p, 256));
        DIR* d = opendir((root + path).c_str());
        // Stays true when the directory cannot be opened, so a missing directory answers 1 just as
        // an empty one does.
        bool empty = true;
        if (d) {
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
            }
            closedir(d);
        }
        return byteAnswer(empty ? 1 : 0);
    });
    t.add(0, -1, [root, state](const HelpMessage& m) {
        if (m.data.size() != 256) return errorAnswer("bad pattern request");
        const char* p = reinterpret_cast<const char*>(m.data.data());
        std::vector<std::string> found;
        // The walk runs before the lock is taken, so a long search does not hold up the other
        // messages.
        findFiles(root, "/", std::string(p, strnlen(p, 256)), &found);
        std::lock_guard<std::mutex> g(state->lock);
        state->found = found;
        return i32Answer({static_cast<int32_t>(found.size())});
    });
    t.add(1, -1, [root, state](const HelpMessage& m) {
        if (m.data.size() != 4) return errorAnswer("bad query request");
        uint32_t num;
        memcpy(&num, m.data.data(), 4);
        std::lock_guard<std::mutex> g(state->lock);
        // A num of 0 asks for all. With 3 paths found, 0 gives 3, 2 gives 2 and 9 gives 3.
        size_t n = num == 0 ? state->found.size() : std::min<size_t>(num, state->found.size());
        state->list.clear();
        for (size_t i = 0; i < n; ++i) state->list += sha1Hex(root + state->found[i]) + "  " + state->found[i] + "\n";
        return i32Answer({static_cast<int32_t>(n), static_cast<int32_t>(state->list.size())});
    });
    t.add(2, -1, [state](const HelpMessage& m) {
        uint32_t size = 0;
        if (m.data.size() == 4) memcpy(&size, m.data.data(), 4);
        std::lock_guard<std::mutex> g(state->lock);
        // The size must repeat exactly the second number answered by message 1. The length test is
        // needed as well, or a malformed request would pass as size 0 while the list is empty.
        if (m.data.size() != 4 || size != state->list.size()) return errorAnswer("list size mismatch");
        HelpAnswer a;
        a.data.assign(state->list.begin(), state->list.end());
        return a;
    });
    t.add(3, -1, [state](const HelpMessage&) {
        std::lock_guard<std::mutex> g(state->lock);
        return byteAnswer(state->verifyResult);
    });
    t.add(18, -1, [root](const HelpMessage& m) {
        // 264 bytes are a 256-byte name field, a 4-byte offset and a 4-byte length.
        if (m.data.size() != 264) return errorAnswer("bad tombstone request");
        const char* p = reinterpret_cast<const char*>(m.data.data());
        std::string path(p, strnlen(p, 256));
        uint32_t offset, length;
        memcpy(&offset, m.data.data() + 256, 4);
        memcpy(&length, m.data.data() + 260, 4);
        int fd = openIn(root, "/data/tombstones/", path);
        if (fd < 0) return errorAnswer("cannot open " + path);
        HelpAnswer a;
        // The answer keeps the requested size however little is read, with the real count in
        // front: asking for 100 bytes where 30 remain gives 104 bytes starting with the number 30.
        // A failed read counts as 0.
        a.data.resize(4 + static_cast<size_t>(length));
        ssize_t n = pread(fd, a.data.data() + 4, length, offset);
        close(fd);
        uint32_t actual = n < 0 ? 0 : static_cast<uint32_t>(n);
        memcpy(a.data.data(), &actual, 4);
        return a;
    });
    t.add(38, 25, [root](const HelpMessage& m) {
        std::string path = genericArg(m);
        size_t slash = path.rfind('/');
        if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos || slash == std::string::npos) {
            return byteAnswer(1);
        }
        // For a file directly under "/" the directory part is empty and the root itself is opened.
        // Check and removal both go through d, so they act in the same directory even if its path
        // is renamed meanwhile.
        int d = open((root + path.substr(0, slash)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return byteAnswer(1);
        std::string name = path.substr(slash + 1);
        struct stat st;
        // A link, a directory or a missing file answers 1, as does a path ending in '/', whose
        // name is empty.
        bool ok = fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                  unlinkat(d, name.c_str(), 0) == 0;
        close(d);
        return byteAnswer(ok ? 0 : 1);
    });
    return state;
}

}  // namespace rukdsim
