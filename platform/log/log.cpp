/*
 * Filters log lines by priority and writes them to a file or stderr, with a copy to the current
 * LogCapture. The print functions format into a fixed buffer and end in __android_log_write, which
 * holds gLock across filter, capture and output. Settings come from the environment, read by
 * loadLocked at first use and again by log_reload_settings. Captures form a stack: each saves its
 * predecessor and restores it when destroyed, so they must end in reverse order of creation.
 */
#include <log/log.h>
#include <log/log_capture.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace android {
namespace {

std::mutex gLock;  // orders whole lines and guards the settings below
bool gLoaded = false;
int gMinPrio = ANDROID_LOG_VERBOSE;
// gMinPrio once loaded, -1 before: read without the lock by the checks that skip formatting.
std::atomic<int> gThreshold{-1};
FILE* gFile = nullptr;
LogCapture* gCapture = nullptr;

// The first letter decides, so "debug" and "D" mean the same. Other text is read as a number, 5
// being warn; unset, empty, zero or unreadable text gives verbose.
int parsePrio(const char* s) {
    if (!s || !*s) return ANDROID_LOG_VERBOSE;
    switch (s[0]) {
        case 'V': case 'v': return ANDROID_LOG_VERBOSE;
        case 'D': case 'd': return ANDROID_LOG_DEBUG;
        case 'I': case 'i': return ANDROID_LOG_INFO;
        case 'W': case 'w': return ANDROID_LOG_WARN;
        case 'E': case 'e': return ANDROID_LOG_ERROR;
        case 'F': case 'f': return ANDROID_LOG_FATAL;
        case 'S': case 's': return ANDROID_LOG_SILENT;
        default: break;
    }
    int v = atoi(s);
    return v > 0 ? v : ANDROID_LOG_VERBOSE;
}

// Call with gLock held. If the log file cannot be opened, gFile stays null and lines go to stderr.
void loadLocked() {
    if (gLoaded) return;
    gLoaded = true;
    gMinPrio = parsePrio(getenv("TANSY_LOG_LEVEL"));
    const char* path = getenv("TANSY_LOG_FILE");
    if (path && *path) {
        // Append mode adds to what is there, "e" closes the file on exec, and line buffering
        // passes each line on as it ends.
        gFile = fopen(path, "ae");
        if (gFile) setvbuf(gFile, nullptr, _IOLBF, 0);
    }
    gThreshold.store(gMinPrio, std::memory_order_relaxed);
}

char prioLetter(int prio) {
    // Indexed by priority: 0 and 1 have no letter, 2 is V and 8 is S.
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio <= ANDROID_LOG_SILENT ? letters[prio] : '?';
}

}  // namespace

void log_reload_settings() {
    std::lock_guard<std::mutex> g(gLock);
    if (gFile) fclose(gFile);
    gFile = nullptr;
    gLoaded = false;
    loadLocked();
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> g(gLock);
    mPrev = gCapture;
    gCapture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> g(gLock);
    gCapture = mPrev;
}

void LogCapture::add(int prio, const char* tag, const char* text) {
    // __android_log_write calls this with gLock held, so mLock nests inside it and nothing here
    // may log: gLock is not recursive.
    std::lock_guard<std::mutex> g(mLock);
    mLines.push_back({prio, tag ? tag : "", text ? text : ""});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mLock);
    return mLines;
}

size_t LogCapture::count(const char* tag, const std::string& needle) const {
    std::lock_guard<std::mutex> g(mLock);
    size_t n = 0;
    for (const auto& l : mLines) {
        // A null tag matches lines of every tag.
        if (tag && l.tag != tag) continue;
        if (l.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

bool LogCapture::contains(const char* tag, const std::string& needle) const { return count(tag, needle) > 0; }

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(mLock);
    mLines.clear();
}

}  // namespace android

using namespace android;

// Returns the length of the text without any newline added here, or 0 when the line is filtered
// out.
extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (!text) text = "";
    if (!tag) tag = "";
    std::lock_guard<std::mutex> g(gLock);
    loadLocked();
    if (prio < gMinPrio) return 0;
    if (gCapture) gCapture->add(prio, tag, text);
    FILE* out = gFile ? gFile : stderr;
    size_t len = strlen(text);
    // One line per call; a trailing newline in the text is not doubled.
    const char* nl = len && text[len - 1] == '\n' ? "" : "\n";
    fprintf(out, "%c/%s(%d:%d): %s%s", prioLetter(prio), tag, static_cast<int>(getpid()),
            static_cast<int>(syscall(SYS_gettid)), text, nl);
    return static_cast<int>(len);
}

extern "C" int __android_log_is_loggable(int prio, const char*, int) {
    int threshold = gThreshold.load(std::memory_order_relaxed);
    // A negative threshold means the settings are not loaded yet; only then is the lock needed.
    if (threshold < 0) {
        std::lock_guard<std::mutex> g(gLock);
        loadLocked();
        threshold = gMinPrio;
    }
    return prio >= threshold ? 1 : 0;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    // A line below the threshold is dropped before it costs any formatting.
    if (!__android_log_is_loggable(prio, tag, ANDROID_LOG_VERBOSE)) return 0;
    // Longer text is cut to 1023 characters.
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char buf[1024];
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    } else {
        snprintf(buf, sizeof buf, "Assertion failed: %s", cond ? cond : "");
    }
    // A minimum level above fatal can suppress this line, but the abort follows regardless.
    __android_log_write(ANDROID_LOG_FATAL, tag, buf);
    abort();
}
