#pragma once
// Host settings of the daemon: every path, port and limit that the phone fixes, overridable by
// environment so tests and host runs need neither root nor the phone's file system.
#include <stddef.h>
#include <stdint.h>
#include <string>

// Directory of the pid file and the power-event record (RUKD_RUN_DIR, default "/tmp").
std::string TC_SETTINGS_run_dir();
// Path of a socket of the reserved namespace: ANDROID_SOCKET_DIR when set, else "/dev/socket"
// under the device root.
std::string TC_SETTINGS_socket_path(const char* name);
// User the daemon drops to when started as root (RUKD_UID, default 9004).
uint32_t TC_SETTINGS_uid();
// Extra group whose members may use the local socket (RUKD_ALLOWED_GID; -1, none, by default).
long TC_SETTINGS_allowed_gid();
// TCP port of the station listener (RUKD_TCP_PORT, default 11000).
uint16_t TC_SETTINGS_tcp_port();
// Largest request payload accepted from a peer (RUKD_MAX_PAYLOAD, default 16 MiB).
uint32_t TC_SETTINGS_max_payload();
// Largest number of connected TCP stations (RUKD_MAX_CLIENTS, default 64).
int TC_SETTINGS_max_clients();
// Largest number of clients on the local socket, counted apart from the stations
// (RUKD_MAX_LOCAL_CLIENTS, default 16).
int TC_SETTINGS_max_local_clients();
// Time a frame may take to arrive once its first byte has come; the connection is closed after
// it (RUKD_FRAME_READ_MS, default 30000; 0 waits for ever).
int TC_SETTINGS_frame_read_ms();
// Bound on waiting for the modem's answer (RUKD_FTM_TIMEOUT_MS, default 5000).
int TC_SETTINGS_ftm_timeout_ms();
// Program path that marks a live daemon in a process's command line (RUKD_PROGRAM_PATH,
// default "/system/bin/rukd").
std::string TC_SETTINGS_program_path();
// Program started as the BATCH test engine (RUKD_BATCH_PROGRAM, default "/system/bin/batch").
std::string TC_SETTINGS_batch_program();
// Value VERIFY_EFUSE action 3 programs into the AP efuse field when it is still 0
// (RUKD_AP_EFUSE_VALUE; -1, nothing blown, when unset or not a number).
long TC_SETTINGS_ap_efuse_value();
// Group given to the hidden-menu program, akey and fts element files (RUKD_ELEMENT_GID, default 1000).
long TC_SETTINGS_element_gid();
// The 8-byte key the Cypress generation-3 bootloader expects in its exit command
// (RUKD_CYTTSP3_BL_KEY, 16 hex digits; default 0001020304050607).
void TC_SETTINGS_cyttsp3_bootloader_key(uint8_t key[8]);
