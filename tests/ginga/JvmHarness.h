#pragma once
// Runs com.kiv.mtv.ginga.GingaHarness in a real JVM (java -Xcheck:jni) over libWendrel.so and
// collects what it printed: the natives' results, the hook object's log and the JVM's warnings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace jvmharness {

struct JvmRun {
    int status = -1;
    std::string out;
    bool Has(const std::string& s) const { return out.find(s) != std::string::npos; }
    size_t Count(const std::string& s) const {
        size_t n = 0;
        for (size_t p = out.find(s); p != std::string::npos; p = out.find(s, p + s.size())) n++;
        return n;
    }
    // Hook lines in their order.
    std::vector<std::string> Hook() const {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("hook ", 0) == 0) lines.push_back(l.substr(5));
        return lines;
    }
    // -Xcheck:jni warnings raised by our code; the JDK's own font rasteriser raises some of its own.
    std::vector<std::string> JniWarnings() const {
        std::vector<std::string> found;
        std::istringstream in(out);
        std::string l;
        bool inBlock = false, decided = false;
        std::string block;
        auto close = [&] {
            if (inBlock && !decided) found.push_back(block);
            inBlock = false;
        };
        while (std::getline(in, l)) {
            if (l.find("WARNING") != std::string::npos && l.find("WARNING in native method") == std::string::npos) {
                found.push_back(l);  // e.g. local references beyond the frame's capacity
            } else if (l.find("WARNING in native method") != std::string::npos) {
                close();
                inBlock = true;
                decided = false;
                block = l;
            } else if (inBlock && !decided && l.find("\tat ") == 0) {
                decided = l.find("sun.font.") != std::string::npos;
                if (!decided) {
                    block += "\n" + l;
                    found.push_back(block);
                    decided = true;
                }
            }
        }
        close();
        return found;
    }
};

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string Fixture(const std::string& name) { return std::string(TANSY_SOURCE_DIR) + "/tests/ginga/fixtures/" + name; }
inline std::string Doc(const std::string& name) { return std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/" + name; }

// env: settings for the JVM's process, as "NAME=value" words.
inline JvmRun Harness(const std::vector<std::string>& args, const std::string& cwd = "",
                      const std::vector<std::string>& env = {}) {
    std::string cmd = cwd.empty() ? "" : "cd " + Quote(cwd) + " && ";
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        cmd += e.substr(0, eq + 1) + Quote(e.substr(eq + 1)) + " ";
    }
    const char* preload = getenv("WENDREL_TEST_JVM_PRELOAD");
    if (preload && *preload) cmd += "LD_PRELOAD=" + Quote(preload) + " ";
    cmd += Quote(WENDREL_TEST_JAVA);
    cmd += " -Xcheck:jni -Djava.awt.headless=true -Djava.library.path=" + Quote(std::string(TANSY_BINARY_DIR) + "/lib");
    cmd += " -cp " + Quote(std::string(TANSY_BINARY_DIR) + "/java/ginga.jar") + " com.kiv.mtv.ginga.GingaHarness";
    for (const std::string& a : args) cmd += " " + Quote(a);
    // Frames and hook lines are waited for generously: a script may spend its whole budget first,
    // and with every core busy that budget's processor time takes far longer on the clock.
    if (!args.empty()) cmd += " --wait 120000";
    cmd += " 2>&1";
    JvmRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A sanitizer build needs its runtimes preloaded into the JVM; without them the library cannot load.
inline std::string MissingRuntime() {
    const char* preload = getenv("WENDREL_TEST_JVM_PRELOAD");
    if (!preload || !*preload) return "";
    std::string list = preload;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string lib = list.substr(start, end - start);
        if (!lib.empty() && (lib[0] != '/' || access(lib.c_str(), R_OK) != 0)) return lib;
        start = end + 1;
    }
    return "";
}

#define SKIP_WITHOUT_RUNTIMES()                                                                  \
    do {                                                                                         \
        std::string missing = MissingRuntime();                                                  \
        if (!missing.empty()) GTEST_SKIP() << "sanitizer runtime " << missing << " not found";   \
    } while (0)

inline void ExpectClean(const JvmRun& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    auto w = r.JniWarnings();
    EXPECT_TRUE(w.empty()) << w.size() << " JNI warnings, first:\n" << (w.empty() ? "" : w[0]);
    EXPECT_FALSE(r.Has("ERROR: AddressSanitizer")) << r.out;
    EXPECT_FALSE(r.Has("runtime error:")) << r.out;
}

}  // namespace jvmharness
