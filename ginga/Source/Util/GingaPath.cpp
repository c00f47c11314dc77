/*
 * Turns path text into absolute, normalised paths and decides whether a named path stays under a
 * root directory. The string helpers drop "." and ".." from the text without looking at the disk;
 * GingaPath_Resolve builds on them and is the one function that asks the file system where a path
 * really leads. Results go to the caller's buffer whole or not at all.
 */
#include "Util/GingaPath.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The size must cover the terminator, so "/a" needs 3 bytes; when it does not fit, out is left
// untouched.
bool CopyOut(const std::string& s, char* out, size_t outSize) {
    if (!out || s.size() + 1 > outSize) return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// Both paths must be normalised already. The byte after the root must be a slash, so root "/a/b"
// takes "/a/b/c" but not "/a/bc"; "/" ends in its own slash and needs its own case.
bool Within(const std::string& path, const std::string& root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

bool NormalizeString(const std::string& in, std::string* out) {
    if (in.empty() || in[0] != '/') return false;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        std::string part = in.substr(i, j - i);
        if (part == "..") {
            // A ".." at the top is dropped, so "/a/../../b" becomes "/b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string r;
    for (const std::string& p : parts) r += "/" + p;
    *out = r.empty() ? "/" : r;
    return true;
}

bool AbsoluteString(const char* path, std::string* out) {
    if (!path || !*path) return false;
    std::string p = path;
    if (p[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return false;
        p = std::string(cwd) + "/" + p;
    }
    return NormalizeString(p, out);
}

}  // namespace

int GingaPath_Normalize(const char* path, char* out, size_t outSize) {
    std::string r;
    if (!path || !NormalizeString(path, &r) || !CopyOut(r, out, outSize)) return GINGA_PATH_INVALID;
    return GINGA_PATH_OK;
}

int GingaPath_Absolute(const char* path, char* out, size_t outSize) {
    std::string r;
    if (!AbsoluteString(path, &r) || !CopyOut(r, out, outSize)) return GINGA_PATH_INVALID;
    return GINGA_PATH_OK;
}

int GingaPath_DirName(const char* path, char* out, size_t outSize) {
    if (!path) return GINGA_PATH_INVALID;
    std::string p = path;
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    return CopyOut(dir, out, outSize) ? GINGA_PATH_OK : GINGA_PATH_INVALID;
}

int GingaPath_Resolve(const char* root, const char* baseDir, const char* uri, size_t uriLength, char* out,
                      size_t outSize) {
    // A zero byte would cut the path short where it is later passed as a C string.
    if (!uri || uriLength == 0 || uriLength >= PATH_MAX || memchr(uri, 0, uriLength)) return GINGA_PATH_INVALID;
    std::string base;
    if (!AbsoluteString(baseDir ? baseDir : ".", &base)) return GINGA_PATH_INVALID;
    std::string top;
    if (root) {
        if (!AbsoluteString(root, &top)) return GINGA_PATH_INVALID;
    } else {
        top = base;
    }
    std::string u(uri, uriLength);
    std::string joined = u[0] == '/' ? u : base + "/" + u;
    if (joined.size() >= PATH_MAX) return GINGA_PATH_INVALID;
    std::string norm;
    if (!NormalizeString(joined, &norm)) return GINGA_PATH_INVALID;
    if (!Within(norm, top)) return GINGA_PATH_OUTSIDE;
    char real[PATH_MAX];
    // When realpath fails, as for a missing file, the lexical path is what goes out.
    if (realpath(norm.c_str(), real)) {
        char realTop[PATH_MAX];
        // The root may itself be a link, so a real file path has to be compared with the real
        // root.
        std::string t = realpath(top.c_str(), realTop) ? std::string(realTop) : top;
        if (!Within(real, t)) return GINGA_PATH_OUTSIDE;
        norm = real;
    }
    return CopyOut(norm, out, outSize) ? GINGA_PATH_OK : GINGA_PATH_INVALID;
}

const char* GingaPath_Refusal(int result) {
    switch (result) {
        case GINGA_PATH_OK: return "accepted";
        case GINGA_PATH_OUTSIDE: return "leaves the application root";
        default: return "not a usable path (empty, a zero byte inside or too long)";
    }
}
