#pragma once
// Test hook: while a LogCapture lives, every log line (after the priority gate) is also kept
// in memory so a test can assert on exact texts.
#include <mutex>
#include <string>
#include <vector>

namespace android {

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // True when a line with this tag (any tag if null) contains `needle`.
    bool contains(const char* tag, const std::string& needle) const;
    size_t count(const char* tag, const std::string& needle) const;
    void clear();

    void add(int prio, const char* tag, const char* text);

private:
    mutable std::mutex mLock;
    std::vector<LogLine> mLines;
    LogCapture* mPrev;
};

// Re-reads TANSY_LOG_LEVEL and TANSY_LOG_FILE (they are read once, at the first line).
void log_reload_settings();

}  // namespace android
