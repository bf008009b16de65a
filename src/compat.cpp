/*
 * Wraps open, fopen, opendir, socket and accept so that running out of descriptors empties the
 * idle pools through installed cleaners and retries once, and adds thin shims for the environment,
 * poll, mremap, directory creation and IPv4 lookup. The cleaners are function pointers that stay
 * null until the pools set them, so an exhaustion before then only logs and retries. Every wrapper
 * preserves errno across its own logging, so callers can inspect the failed call's error.
 */
#include "compat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "mem.h"

// Each failure handler tests these before calling, so the wrappers work even before any pool
// exists.
void (*compat_clientpool_clean)() = nullptr;
void (*compat_serverpool_clean)() = nullptr;

namespace {
// ENFILE is the system-wide table, EMFILE the process limit; only these are worth a cleanup, since
// closing pooled connections frees descriptors.
bool out_of_descriptors(int e) { return e == ENFILE || e == EMFILE; }

}  // namespace

void fd_failure() {
    putlog(LOG_ERROR, "failure opening file descriptor, attempting to free resources");
    if (compat_clientpool_clean != nullptr) compat_clientpool_clean();
    if (compat_serverpool_clean != nullptr) compat_serverpool_clean();
}

void client_pool_failure() {
    putlog(LOG_ERROR, "flushing client pool, attempting to free resources");
    if (compat_clientpool_clean != nullptr) compat_clientpool_clean();
}

void server_pool_failure() {
    putlog(LOG_ERROR, "flushing outbound connections, attempting to free resources");
    if (compat_serverpool_clean != nullptr) compat_serverpool_clean();
}

int s_open(const char *path, int flags, int mode) {
    int fd = open(path, flags, mode);
    // Success, or any other error, returns the first result untouched, so only exhaustion costs a
    // cleanup and a second call.
    if (fd != -1 || !out_of_descriptors(errno)) return fd;
    fd_failure();
    fd = open(path, flags, mode);
    if (fd == -1) {
        // Saved because the log call may itself change errno; the caller sees the retried open's
        // error.
        int e = errno;
        log_syscall("open", e, "s_open", "failed to open file %s", path);
        errno = e;
    }
    return fd;
}

int s_open64(const char *path, int flags, int mode) {
    // With _FILE_OFFSET_BITS=64 open is open64.
    int fd = open(path, flags | O_LARGEFILE, mode);
    if (fd != -1 || !out_of_descriptors(errno)) return fd;
    fd_failure();
    fd = open(path, flags | O_LARGEFILE, mode);
    if (fd == -1) {
        int e = errno;
        log_syscall("open64", e, "s_open64", "failed to open file %s", path);
        errno = e;
    }
    return fd;
}

FILE *s_fopen(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (f != nullptr || !out_of_descriptors(errno)) return f;
    fd_failure();
    f = fopen(path, mode);
    if (f == nullptr) {
        int e = errno;
        log_syscall("fopen", e, "s_fopen", "unable to open file");
        errno = e;
    }
    return f;
}

DIR *s_opendir(const char *path) {
    DIR *d = opendir(path);
    if (d != nullptr || !out_of_descriptors(errno)) return d;
    fd_failure();
    d = opendir(path);
    if (d == nullptr) {
        int e = errno;
        log_syscall("opendir", e, "s_opendir", "unable to open directory");
        errno = e;
    }
    return d;
}

int s_socket(int family, int type, int protocol) {
    int s = socket(family, type, protocol);
    if (s != -1 || !out_of_descriptors(errno)) return s;
    fd_failure();
    s = socket(family, type, protocol);
    if (s == -1) {
        int e = errno;
        char text[128];
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s unable to create socket", e,
               strerror_r(e, text, sizeof text), "s_socket");
        errno = e;
    }
    return s;
}

int s_accept(int socket, struct sockaddr *address, socklen_t *length) {
    static time_t last_logged;  // racy by design: only thins out log lines
    int s = accept4(socket, address, length, SOCK_CLOEXEC);
    if (s != -1) return s;
    int e = errno;
    // These return quietly with errno still as accept4 left it and no pause, so a non-blocking
    // accept loop simply tries again.
    if (e == ENOTSOCK || e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return -1;
    time_t now = time(nullptr);
    if (now != last_logged) {
        last_logged = now;
        log_syscall("accept", e, "s_accept", "unable to connect on a socket");
    }
    // After the cleanup the call is retried once; a quiet error on the retry returns at once, any
    // other is logged and falls through to the pause.
    if (out_of_descriptors(e)) {
        fd_failure();
        s = accept4(socket, address, length, SOCK_CLOEXEC);
        if (s != -1) return s;
        e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return -1;
        log_syscall("accept", e, "s_accept", "unable to connect on a socket");
    }
    // Reached by every logged failure, including a failed retry; errno is restored after
    // nanosleep, which may overwrite it.
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    errno = e;
    return -1;
}

// Example: "a//b/" creates "/a" then "/a/b"; repeated and trailing slashes are skipped and a
// relative path is built from the root.
int create_recursive_directory(const char *path) {
    char built[256];
    size_t len = 0;
    built[0] = '\0';
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // Room is needed for the slash, the piece and the terminator: with len 250 and a 5-char
        // piece, 250 + 1 + 5 = 256 is refused.
        if (len + 1 + n >= sizeof built) {
            log_syscall("mkdir", ENAMETOOLONG, "create_recursive_directory", "%s", path);
            return -1;
        }
        built[len++] = '/';
        memcpy(built + len, p, n);
        len += n;
        built[len] = '\0';
        // EEXIST is accepted so levels that already exist are passed over.
        if (mkdir(built, 0755) == -1 && errno != EEXIST) {
            log_syscall("mkdir", errno, "create_recursive_directory",
                        "failed to create directory %s", path);
            return -1;
        }
        p += n;
    }
    return 1;
}

void p_clearenv() { clearenv(); }
int p_setenv(const char *name, const char *value, int overwrite) {
    return setenv(name, value, overwrite);
}
int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }
void *p_mremap(void *address, size_t old_length, size_t new_length, int extra) {
    (void)extra;
    // extra is ignored and moving is always allowed, so the caller must use the returned address.
    return mremap(address, old_length, new_length, MREMAP_MAYMOVE);
}

HOSTENT *p_gethostbyname(const char *name) {
    std::vector<char> work(1024);
    struct hostent he, *result = nullptr;
    int herr = 0;
    for (int tries = 0; tries < 8; tries++) {
        int rc = gethostbyname_r(name, &he, work.data(), work.size(), &result, &herr);
        // Any result other than ERANGE ends the loop, success or failure; a failure leaves result
        // null.
        if (rc != ERANGE) break;
        work.resize(work.size() * 2);  // bounded: at most 128 KiB after 8 tries
    }
    // Only the first address is kept, and an answer whose family is not IPv4 gives null.
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr)
        return nullptr;
    HOSTENT *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
    if (h == nullptr) VK_FATAL_ALLOC(sizeof(HOSTENT));
    h->address = static_cast<char *>(xmalloc(4));
    if (h->address == nullptr) VK_FATAL_ALLOC(4);
    // The address is copied because it points into work, which is freed when the function returns.
    memcpy(h->address, result->h_addr_list[0], 4);
    h->length = 4;
    return h;
}
