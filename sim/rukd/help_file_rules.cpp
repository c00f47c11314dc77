// Helper messages that reach files: what the privileged helper does on the phone, done beneath
// the device root without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "help_table.h"

namespace rukdsim {

namespace {

HelpAnswer errorAnswer(const std::string& text) {
    HelpAnswer a;
    a.status = 5;
    a.data.assign(text.begin(), text.end());
    a.data.push_back(0);
    return a;
}

std::string genericArg(const HelpMessage& m) {
    if (m.data.size() < 1 + 256) return "";
    const char* p = reinterpret_cast<const char*>(m.data.data() + 1);
    return std::string(p, strnlen(p, 256));
}

// A phone path below dir (no "..", no further '/'); opened beneath the root without links.
int openIn(const std::string& root, const std::string& dir, const std::string& path) {
    if (path.compare(0, dir.size(), dir) != 0) return -1;
    std::string name = path.substr(dir.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    int d = open((root + dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return -1;
    int fd = openat(d, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(d);
    return fd;
}

}  // namespace

void addFileRules(HelpTable& t, const std::string& root) {
    t.add(18, -1, [root](const HelpMessage& m) {
        if (m.data.size() != 264) return errorAnswer("bad tombstone request");
        const char* p = reinterpret_cast<const char*>(m.data.data());
        std::string path(p, strnlen(p, 256));
        uint32_t offset, length;
        memcpy(&offset, m.data.data() + 256, 4);
        memcpy(&length, m.data.data() + 260, 4);
        int fd = openIn(root, "/data/tombstones/", path);
        if (fd < 0) return errorAnswer("cannot open " + path);
        HelpAnswer a;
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
        int d = open((root + path.substr(0, slash)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return byteAnswer(1);
        std::string name = path.substr(slash + 1);
        struct stat st;
        bool ok = fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                  unlinkat(d, name.c_str(), 0) == 0;
        close(d);
        return byteAnswer(ok ? 0 : 1);
    });
}

}  // namespace rukdsim
