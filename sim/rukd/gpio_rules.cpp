// The helper's GPIO sub-commands of message 38: 19 exports a GPIO as the kernel's export does
// (the directory with "value" 0 and "direction" in), 15 and 14 open (0666) and restore (0644) a
// file's permissions under the root, so a grant and its restore show in the file's mode.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "help_table.h"

namespace rukdsim {

static std::string text1(const HelpMessage& m) {
    if (m.data.size() < 257) return "";
    const char* p = reinterpret_cast<const char*>(m.data.data() + 1);
    return std::string(p, strnlen(p, 256));
}

void addGpioRules(HelpTable& t, const std::string& root) {
    t.add(38, 19, [root](const HelpMessage& m) {
        std::string num = text1(m);
        char* end = nullptr;
        long n = strtol(num.c_str(), &end, 10);
        if (num.empty() || *end || n <= 0 || n > 1023) return byteAnswer(1);
        std::string dir = root + "/sys/class/gpio/gpio" + std::to_string(n);
        for (size_t i = 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        struct stat st;
        if (stat((dir + "/value").c_str(), &st) != 0) std::ofstream(dir + "/value") << "0\n";
        if (stat((dir + "/direction").c_str(), &st) != 0) std::ofstream(dir + "/direction") << "in\n";
        return byteAnswer(0);
    });
    // Only paths of GPIO and signal files are opened up.
    auto perm = [root](mode_t mode) {
        return [root, mode](const HelpMessage& m) {
            std::string p = text1(m);
            bool ok = (p.compare(0, 16, "/sys/class/gpio/") == 0 || p.compare(0, 13, "/sys/devices/") == 0 ||
                       p.compare(0, 11, "/sys/class/") == 0 || p.compare(0, 9, "/sys/bus/") == 0) &&
                      p.find("..") == std::string::npos;
            if (ok) chmod((root + p).c_str(), mode);  // a file not there yet keeps the answer
            return byteAnswer(ok ? 0 : 1);
        };
    };
    t.add(38, 15, perm(0666));
    t.add(38, 14, perm(0644));
}

}  // namespace rukdsim
