// Stand-in for the sensor-hub tools ("/system/bin/msp430", "stm401", "halvsh"): records its
// argument vector in "<root>/data/hub_tool.log" and resets the simulated hub of its name through
// the device server's control socket (RUKD_HUB_CONTROL, else "<root>/dev/i2c-sim"). The root is
// the part of its own path before "/system/bin/".
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char kUsage[] =
    "usage: ROOT/system/bin/HUB ARGS... (rukd-hub-tool linked as the hub tool msp430, stm401 or halvsh)\n"
    "Stands in for the sensor-hub tool HUB under the device root ROOT: records its argument vector in\n"
    "ROOT/data/hub_tool.log and resets the simulated hub named HUB through the device server's control\n"
    "socket (RUKD_HUB_CONTROL, else ROOT/dev/i2c-sim). rukd-sim links it for a device file's\n"
    "\"program PATH\" line.\n";

int main(int argc, char** argv) {
    std::string self = argv[0];
    size_t at = self.rfind("/system/bin/");
    std::string name = self.substr(self.rfind('/') + 1);
    // Not linked under a device root: it stands in for no hub and must not write this host's /data.
    if (at == std::string::npos || name == "rukd-hub-tool") {
        bool help = argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"));
        fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    std::string root = self.substr(0, at);
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]).substr(i ? 0 : root.size());
    mkdir((root + "/data").c_str(), 0755);
    if (FILE* f = fopen((root + "/data/hub_tool.log").c_str(), "ae")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    const char* env = getenv("RUKD_HUB_CONTROL");
    std::string control = env && *env ? env : root + "/dev/i2c-sim";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (control.size() >= sizeof addr.sun_path) return 1;
    memcpy(addr.sun_path, control.c_str(), control.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "%s: no device server at %s\n", name.c_str(), control.c_str());
        return 1;
    }
    std::string cmd = "hub-reset-name " + name + "\n";
    if (write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return 1;
    char answer[64] = {};
    ssize_t n = read(fd, answer, sizeof answer - 1);
    close(fd);
    return n > 2 && strncmp(answer, "ok", 2) == 0 ? 0 : 1;
}
