#pragma once
// Descriptor-exhaustion wrappers and thin platform shims: one place for each
// platform call that the units share.
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// One resolved IPv4 address; owned by whoever receives it, freed by
// hostent_free (misc.h).
struct HOSTENT {
    char *address = nullptr;  // heap block of 4 bytes, network order
    int length = 0;           // always 4
};

// Each wrapper returns the call's result.  When the call fails because the
// process or the system ran out of descriptors (EMFILE, ENFILE) it frees the
// idle pools (fd_failure) and retries once, logging a failed retry; any other
// failure returns at once, unlogged, with errno set.
int s_open(const char *path, int flags, int mode);
int s_open64(const char *path, int flags, int mode);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);
int s_socket(int family, int type, int protocol);
// The accepted descriptor is close-on-exec from birth (accept4), so it never
// leaks into a program that another thread starts meanwhile.  Logs every
// failure but ENOTSOCK, EAGAIN and EINTR, at most once a second, and backs
// off about 100 ms after one so an accept loop never spins.
int s_accept(int socket, struct sockaddr *address, socklen_t *length);

// Logs, then closes every idle client and server connection.
void fd_failure();
void client_pool_failure();
void server_pool_failure();
// Cleaners that the pools install when they exist; null until then.
extern void (*compat_clientpool_clean)();
extern void (*compat_serverpool_clean)();

// Creates /a, /a/b, ... for the pieces of path (always taken from the root),
// mode 0755; 1 on success, -1 (logged) on failure or a path over 255 chars.
int create_recursive_directory(const char *path);

void p_clearenv();
int p_setenv(const char *name, const char *value, int overwrite);
int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
void *p_mremap(void *address, size_t old_length, size_t new_length, int extra);
// Reentrant look-up of the first IPv4 address; null when none.  Grows its
// work buffer on ERANGE.  The result is the caller's (hostent_free).
HOSTENT *p_gethostbyname(const char *name);
