#pragma once
// Runs one of the phone's programs: the absolute path resolved under the device root, started by
// posix_spawn with a fixed argument vector (never through a shell) and waited for.

// argv[0] is the resolved path; `arg` (may be null) the one argument. Returns the exit status,
// or -1 when the program could not be started or did not exit normally.
int TC_CMN_DRV_run_program(const char* path, const char* arg);
