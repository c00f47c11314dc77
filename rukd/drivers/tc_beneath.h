#pragma once
// Station-named files are reached beneath one directory: the directory is opened under the
// device root (its own links followed, "/sdcard" is one), the rest is resolved by the kernel
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so neither a link nor a file swapped
// after a name check leads outside (EXDEV). Kernels without openat2 get a component walk with
// O_NOFOLLOW that refuses every link.
#include <fcntl.h>
#include <sys/types.h>

// The directory (a phone path) as a descriptor, or -1 with errno.
int TC_UTIL_BENEATH_open_dir(const char* dir);
// rel ("" or "." for the directory itself) beneath dirfd; O_CREAT creates with exactly `mode`
// (the process umask does not apply). A descriptor, or -1 with errno.
int TC_UTIL_BENEATH_openat(int dirfd, const char* rel, int flags, mode_t mode);
// The parent directory of rel beneath dirfd (O_DIRECTORY), with rel's last name (trailing
// slashes dropped; never empty, "." or "..") in last; -1 with errno.
#define TC_UTIL_BENEATH_NAME_MAX 256
int TC_UTIL_BENEATH_open_parent(int dirfd, const char* rel, char last[TC_UTIL_BENEATH_NAME_MAX]);
// Convenience: open_dir(dir), then openat(rel).
int TC_UTIL_BENEATH_open(const char* dir, const char* rel, int flags, mode_t mode);

// Tests: 1 makes every resolution take the component walk.
extern int tc_beneath_force_walk;
