#pragma once
#include <stddef.h>
// Runs one of the phone's programs: the absolute path resolved under the device root, started by
// posix_spawn with a fixed argument vector (never through a shell) and waited for.

// argv[0] is the resolved path; `arg` (may be null) the one argument; standard output is the
// daemon's. Returns the exit status, or -1 when the program could not be started or did not exit
// normally.
int TC_CMN_DRV_run_program(const char* path, const char* arg);

// Runs path with argv[1..] = args (null-terminated list, may be null), its standard output
// through a pipe into out: at most size - 1 bytes kept, NUL-terminated, the rest read and dropped
// (the program never blocks on a full pipe). A program still running after timeout_ms is killed.
// Returns 0 once the program ended by itself (exited or killed by a signal) with *wait_status
// waitpid's status, or -1 with errno set when it could not be started (errno of the start) or was
// killed at the deadline (ETIMEDOUT).
int TC_CMN_DRV_run_program_output(const char* path, const char* const* args, char* out, size_t size,
                                  int timeout_ms, int* wait_status);
