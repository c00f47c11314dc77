#pragma once
#include <stddef.h>
// Runs one of the phone's programs: the absolute path resolved under the device root, started by
// posix_spawn with a fixed argument vector (never through a shell) and waited for.

// argv[0] is the resolved path; `arg` (may be null) the one argument. Returns the exit status,
// or -1 when the program could not be started or did not exit normally.
int TC_CMN_DRV_run_program(const char* path, const char* arg);

// Runs path (resolved under the device root) with argv[1..] = args (null-terminated list, may be
// null), its standard output through a pipe into *output (heap, NUL-terminated, freed by the
// caller; no size cap). *wait_status is waitpid's status. Returns 0 once the program was waited
// for, -1 when it could not be started.
int TC_CMN_DRV_run_program_capture(const char* path, const char* const* args, char** output, int* wait_status);
// As the capture above, bounded: at most size - 1 bytes of output kept (NUL-terminated), and a
// program still running after timeout_ms is killed. Returns the exit status, or -1 when it could
// not be started, was killed or did not exit normally.
int TC_CMN_DRV_run_program_output(const char* path, const char* const* args, char* out, size_t size,
                                  int timeout_ms);
