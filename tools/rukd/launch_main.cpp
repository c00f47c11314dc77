// rukd-launch: starts the daemon the way init does on the phone, under a device root on this host.
//   rukd-launch --root DIR [--rukd PATH] [--prop KEY=VALUE]... [-- extra environment is inherited]
// Creates DIR/dev/socket/local_rukd (mode 0660), hands it over as ANDROID_SOCKET_local_rukd and
// execs the daemon with argv[0] "/system/bin/rukd". Unless already set, it also points
// TANSY_DEVIO_ROOT at DIR, ANDROID_SOCKET_DIR at DIR/dev/socket, RUKD_RUN_DIR at DIR/tmp and
// TANSY_PROPERTY_FILE at DIR/properties.
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void mkdirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty()) mkdir(cur.c_str(), 0755);
        }
        if (i < path.size()) cur += path[i];
    }
}

static void setDefault(const char* name, const std::string& value) {
    const char* v = getenv(name);
    if (!v || !*v) setenv(name, value.c_str(), 1);
}

int main(int argc, char** argv) {
    std::string root, rukd;
    std::vector<std::pair<std::string, std::string>> props;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (k == "--rukd" && i + 1 < argc) {
            rukd = argv[++i];
        } else if (k == "--prop" && i + 1 < argc) {
            std::string kv = argv[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "rukd-launch: --prop needs KEY=VALUE\n");
                return 2;
            }
            props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else {
            fprintf(stderr, "usage: rukd-launch --root DIR [--rukd PATH] [--prop KEY=VALUE]...\n");
            return 2;
        }
    }
    if (root.empty()) {
        fprintf(stderr, "rukd-launch: --root is required\n");
        return 2;
    }
    char real[PATH_MAX];
    mkdirs(root);
    if (!realpath(root.c_str(), real)) {
        fprintf(stderr, "rukd-launch: bad root %s\n", root.c_str());
        return 1;
    }
    root = real;
    if (rukd.empty()) {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = 0;
        std::string dir = self;
        rukd = dir.substr(0, dir.rfind('/')) + "/rukd";
    }
    setDefault("TANSY_DEVIO_ROOT", root);
    setDefault("ANDROID_SOCKET_DIR", root + "/dev/socket");
    setDefault("RUKD_RUN_DIR", root + "/tmp");
    setDefault("TANSY_PROPERTY_FILE", root + "/properties");
    mkdirs(getenv("ANDROID_SOCKET_DIR"));
    mkdirs(getenv("RUKD_RUN_DIR"));
    for (auto& kv : props) {
        if (property_set(kv.first.c_str(), kv.second.c_str()) != 0) {
            fprintf(stderr, "rukd-launch: cannot set %s\n", kv.first.c_str());
            return 1;
        }
    }
    int fd = socket_local_server("local_rukd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (fd < 0) {
        fprintf(stderr, "rukd-launch: cannot create the init socket: %s\n", strerror(errno));
        return 1;
    }
    char path[PATH_MAX];
    if (socket_local_path("local_rukd", ANDROID_SOCKET_NAMESPACE_RESERVED, path, sizeof path) == 0) chmod(path, 0660);
    fcntl(fd, F_SETFD, 0);
    setenv("ANDROID_SOCKET_local_rukd", std::to_string(fd).c_str(), 1);
    char* args[] = {const_cast<char*>("/system/bin/rukd"), nullptr};
    execv(rukd.c_str(), args);
    fprintf(stderr, "rukd-launch: cannot exec %s: %s\n", rukd.c_str(), strerror(errno));
    return 1;
}
