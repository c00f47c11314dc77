#pragma once
// Sockets as init hands them to services, and local (Unix-domain) socket helpers.
// init passes a socket named in a service's definition as the environment variable
// ANDROID_SOCKET_<name> holding the descriptor number; a launcher or test does the same.
// Sockets of the reserved namespace live in the directory named by ANDROID_SOCKET_DIR
// (default "/dev/socket").
#include <sys/socket.h>

#define ANDROID_SOCKET_ENV_PREFIX "ANDROID_SOCKET_"
#define ANDROID_SOCKET_DIR "/dev/socket"

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

#ifdef __cplusplus
extern "C" {
#endif

// The descriptor init created for `name`, or -1 when there is none or it is not open.
int android_get_control_socket(const char* name);
// Connected local client socket (type SOCK_STREAM, SOCK_DGRAM or SOCK_SEQPACKET), or -1.
int socket_local_client(const char* name, int namespaceId, int type);
// Bound and, for stream types, listening local server socket, or -1. A stale socket file is replaced.
int socket_local_server(const char* name, int namespaceId, int type);
// Fills `buf` with the file-system path the name maps to in that namespace; 0 or -1.
int socket_local_path(const char* name, int namespaceId, char* buf, unsigned long size);

#ifdef __cplusplus
}
#endif
