#pragma once
// Simulated volume daemon on its stream socket: records each NUL-terminated command and answers
// it from a script, one entry per command. Script lines:
//   answer MSG[|MSG...]       the messages, each with its NUL, in one write
//   split N MSG[|MSG...]      the same bytes in two writes, the first N bytes, then the rest
//   close                     close the connection
//   silent                    answer nothing
// Commands past the script are answered "200 0 Command succeeded".
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rukdsim {

struct VoldAnswer {
    enum Kind { ANSWER, CLOSE, SILENT } kind = ANSWER;
    std::string bytes;  // the messages with their NULs
    size_t split = 0;   // 0: one write
};
bool parseVoldAnswer(const std::string& line, VoldAnswer* out);

class VoldSim {
public:
    ~VoldSim();
    int start(const std::string& path);  // 0 or -1
    void stop();
    void push(const VoldAnswer& a);
    bool addScriptLine(const std::string& line);
    std::vector<std::string> commands();
    bool waitCommands(size_t n, int timeout_ms);
    // Appends "vold cmd TEXT" per command to this file.
    void setLogFile(const std::string& path) { mLogFile = path; }

private:
    void run();
    void serve(int fd);
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<VoldAnswer> mScript;
    std::vector<std::string> mCommands;
    std::string mPath, mLogFile;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
};

}  // namespace rukdsim
