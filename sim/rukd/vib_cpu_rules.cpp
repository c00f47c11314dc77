// The helper's vibrator GPIO (38/36) and second-core (38/16) sub-commands.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "help_table.h"

namespace rukdsim {

// Takes the text from a message of one leading byte and a 256-byte field. Anything under 257 bytes
// gives "", which both rules below answer with 1. The length cap covers a field filled without a
// NUL.
static std::string firstText(const HelpMessage& m) {
    if (m.data.size() < 257) return "";
    const char* p = reinterpret_cast<const char*>(m.data.data() + 1);
    return std::string(p, strnlen(p, 256));
}

void addVibratorCpuRules(HelpTable& t, const std::string& root) {
    t.add(38, 36, [root](const HelpMessage& m) {
        std::string v = firstText(m);
        if (v != "1" && v != "0") return byteAnswer(1);
        // The result is ignored because the directory may already exist.
        mkdir((root + "/data").c_str(), 0755);
        std::ofstream(root + "/data/vib_gpio") << v << "\n";
        return byteAnswer(0);
    });
    t.add(38, 16, [root](const HelpMessage& m) {
        std::string v = firstText(m);
        if (v != "start" && v != "stop") return byteAnswer(1);
        // Starting the second core brings it online; stopping leaves the daemon to write "0".
        std::string online = root + "/sys/devices/system/cpu/cpu1/online";
        struct stat st;
        // Without a cpu1 directory nothing is written, yet the answer is still 0.
        if (v == "start" && stat((root + "/sys/devices/system/cpu/cpu1").c_str(), &st) == 0)
            std::ofstream(online) << "1\n";
        return byteAnswer(0);
    });
}

}  // namespace rukdsim
