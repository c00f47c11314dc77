#pragma once
// Start-up: single instance, privilege drop, engine run.
#include <string>

#include "tc_dispatch.h"

#define TC_PAL_PID_FILE_NAME "ap_rukd.pid"
#define TC_PROP_SECURITY_CRITICAL_ERROR "rukd.security_critical_error"
#define TC_PAL_CAP_VERSION 0x19980330u
#define TC_PAL_RUKD_CAPS 0x02403000u

// "<run dir>/ap_rukd.pid".
std::string TC_PAL_pid_file_path(void);
int TC_PAL_remove_stale_pid_file(void);
int TC_PAL_is_single_instance_running(void);
// Keeps the four capabilities across the change to the daemon's user; only when run as root.
// 0, or -1 with "rukd.security_critical_error" set.
int TC_PAL_drop_privileges(void);
int TC_ENGINE_main(const TC_ENGINE_HANDLER_ENTRY_T* table);
// SIGTERM and SIGINT end the engine cleanly.
void TC_ENGINE_install_signal_handlers(void);
// The program: returns its exit status.
int TC_PAL_rukd_main(int argc, char** argv);
