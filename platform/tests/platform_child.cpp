// Child process for the platform tests: does one thing named on its command line.
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <devio/devio.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

static const char kUsage[] =
    "usage: platform_child setprop KEY VALUE | getprop KEY | ctlsock NAME | ioctl DEVICE\n"
    "The platform tests' child process: does the one thing its arguments name, in a process of its own.\n"
    "  setprop KEY VALUE  sets a property in the store of TANSY_PROPERTY_FILE\n"
    "  getprop KEY        prints a property (\"<unset>\" when it has none)\n"
    "  ctlsock NAME       writes \"from-child\" to the init socket ANDROID_SOCKET_NAME\n"
    "  ioctl DEVICE       opens a served device, issues an ioctl, polls, reads, and prints the results\n";

// The exit status is 0 for success, 1 when setprop, ctlsock or opening the device fails, and 2 for
// a missing, unknown or incomplete command.
int main(int argc, char** argv) {
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd = argv[1];
    // The argument count is part of the match, so setprop without a VALUE falls through to the
    // usage error at the end.
    if (cmd == "setprop" && argc == 4) return property_set(argv[2], argv[3]) == 0 ? 0 : 1;
    if (cmd == "getprop" && argc == 3) {
        char v[PROPERTY_VALUE_MAX];
        property_get(argv[2], v, "<unset>");
        printf("%s\n", v);
        return 0;
    }
    if (cmd == "ctlsock" && argc == 3) {
        int fd = android_get_control_socket(argv[2]);
        if (fd < 0) return 1;
        const char msg[] = "from-child";
        // The terminating NUL is left out, so 10 bytes must go out; a short write counts as
        // failure.
        return write(fd, msg, sizeof msg - 1) == static_cast<ssize_t>(sizeof msg - 1) ? 0 : 1;
    }
    if (cmd == "ioctl" && argc == 3) {
        // Opens a device served by another process, issues an ioctl that returns data, reads.
        int fd = devio_open(argv[2], O_RDWR);
        if (fd < 0) return 1;
        // Preset to 0, so the value printed is defined even if the ioctl stores nothing.
        unsigned int v = 0;
        int r = devio_ioctl(fd, _IOR('t', 9, unsigned int), &v);
        struct pollfd p = {fd, POLLIN, 0};
        int pr = devio_poll(&p, 1, 5000);
        char buf[16] = {0};
        // Reading at most 15 of the 16 zeroed bytes keeps a terminator behind the text for printf.
        ssize_t n = devio_read(fd, buf, sizeof buf - 1);
        // Failures after the open show only in this line: the exit status stays 0, so the caller
        // has to check the printed results.
        printf("ioctl=%d value=0x%x poll=%d read=%s\n", r, v, pr, n > 0 ? buf : "");
        devio_close(fd);
        return 0;
    }
    fprintf(stderr, "platform_child: unknown or incomplete command %s\n%s", cmd.c_str(), kUsage);
    return 2;
}
