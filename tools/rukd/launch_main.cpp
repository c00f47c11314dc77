// rukd-launch: starts the daemon the way init does on the phone, under a device root on this host
// (what it does: kUsage below). The rest of the environment is inherited.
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

// Calls mkdir on each prefix that ends at a slash and on the whole path, so "/a/b" makes "/a" and
// then "/a/b"; the empty prefix before a leading slash is skipped. Results are ignored, since
// directories that already exist fail here too, so a caller that depends on the path has to check
// it afterwards.
static void mkdirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty()) mkdir(cur.c_str(), 0755);
        }
        if (i < path.size()) cur += path[i];
    }
}

// A variable that is set but empty counts as unset. It does exist in the environment, though, so
// setenv has to be told to overwrite it.
static void setDefault(const char* name, const std::string& value) {
    const char* v = getenv(name);
    if (!v || !*v) setenv(name, value.c_str(), 1);
}

static const char kUsage[] =
    "usage: rukd-launch --root DIR [--rukd PATH] [--prop KEY=VALUE]...\n"
    "Starts the daemon as init does on the phone, under the device root DIR (made when missing):\n"
    "creates DIR/dev/socket/local_rukd (mode 0660), hands it over as ANDROID_SOCKET_local_rukd and\n"
    "runs the daemon (PATH, default: rukd beside this program) as /system/bin/rukd, in its place.\n"
    "Unless set, TANSY_DEVIO_ROOT is DIR, ANDROID_SOCKET_DIR DIR/dev/socket, RUKD_RUN_DIR DIR/tmp and\n"
    "TANSY_PROPERTY_FILE DIR/properties; each --prop is set in that property store first.\n"
    "Run as root, the daemon drops to RUKD_UID (9004): RUKD_UID=$(id -u) keeps the caller's user.\n";

int main(int argc, char** argv) {
    std::string root, rukd;
    std::vector<std::pair<std::string, std::string>> props;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Checked ahead of the branches below, so each of them can take argv[++i] without a bounds
        // test. An empty value is refused like a missing one.
        if ((k == "--root" || k == "--rukd" || k == "--prop") && (i + 1 >= argc || !*argv[i + 1])) {
            fprintf(stderr, "rukd-launch: %s needs a value\n", k.c_str());
            return 2;
        }
        if (k == "--root") {
            root = argv[++i];
        } else if (k == "--rukd") {
            rukd = argv[++i];
        } else if (k == "--prop") {
            std::string kv = argv[++i];
            // Splits at the first equals sign, so a=b=c gives the key a and the value b=c. The
            // value may be empty, the key may not.
            size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                fprintf(stderr, "rukd-launch: --prop needs KEY=VALUE, not %s\n", kv.c_str());
                return 2;
            }
            props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else {
            fprintf(stderr, "rukd-launch: unknown option %s\n", k.c_str());
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (root.empty()) {
        fprintf(stderr, "rukd-launch: --root is required (see --help)\n");
        return 2;
    }
    struct stat st;
    // A missing root passes, because it is made below; only an existing path of another kind is
    // refused.
    if (stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "rukd-launch: the root %s is not a directory\n", root.c_str());
        return 2;
    }
    char real[PATH_MAX];
    mkdirs(root);
    // Needs the directory to exist, so it follows mkdirs and also reveals whether that worked. The
    // absolute path keeps the variables derived from it valid in any working directory.
    if (!realpath(root.c_str(), real)) {
        fprintf(stderr, "rukd-launch: cannot make the root %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    root = real;
    if (rukd.empty()) {
        char self[PATH_MAX];
        // readlink writes no terminator, so one byte of the buffer is kept back for it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = 0;
        std::string dir = self;
        rukd = dir.substr(0, dir.rfind('/')) + "/rukd";
    }
    // errno is saved at once because the stat below may overwrite it. The directory test is
    // separate since X_OK also succeeds on a directory that may be searched.
    int runnable = access(rukd.c_str(), X_OK), why = errno;
    bool isDir = stat(rukd.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (runnable != 0 || isDir) {
        fprintf(stderr, "rukd-launch: cannot run the daemon %s: %s\n", rukd.c_str(),
                isDir ? "it is a directory" : strerror(why));
        return 1;
    }
    // These come before the property and socket calls below, which run in this process and need
    // the store and the socket directory settled.
    setDefault("TANSY_DEVIO_ROOT", root);
    setDefault("ANDROID_SOCKET_DIR", root + "/dev/socket");
    setDefault("RUKD_RUN_DIR", root + "/tmp");
    setDefault("TANSY_PROPERTY_FILE", root + "/properties");
    // Read back from the environment, as a value set by the caller wins over the default.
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
    // Clears close-on-exec, so that the listening socket survives execv under the same number,
    // which the variable below passes on as decimal text.
    fcntl(fd, F_SETFD, 0);
    setenv("ANDROID_SOCKET_local_rukd", std::to_string(fd).c_str(), 1);
    char* args[] = {const_cast<char*>("/system/bin/rukd"), nullptr};
    // Replaces this process and keeps its PID, so the lines after it run only on failure. The
    // daemon sees the phone's path as argv[0], whatever file is really run.
    execv(rukd.c_str(), args);
    fprintf(stderr, "rukd-launch: cannot exec %s: %s\n", rukd.c_str(), strerror(errno));
    return 1;
}
