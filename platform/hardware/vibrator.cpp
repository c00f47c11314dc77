/*
 * Starts the vibrator by writing the timeout as a decimal line to its sysfs node.
 */
#include <hardware_legacy/vibrator.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <devio/devio.h>

extern "C" int vibrator_on(int timeout_ms) {
    int fd = devio_open("/sys/class/timed_output/vibrator/enable", O_RDWR | O_TRUNC);
    if (fd < 0) return -1;
    char text[16];
    // Even "-2147483648\n" needs only 13 bytes with its NUL.
    int n = snprintf(text, sizeof text, "%d\n", timeout_ms);
    ssize_t w = devio_write(fd, text, static_cast<size_t>(n));
    devio_close(fd);
    return w == n ? 0 : -1;
}
