#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "compat.h"
#include "lock.h"
#include "main.h"
#include "misc.h"
#include "mem.h"
#include "threads.h"

int logfd = -1;
volatile int logflg = 0;
pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {
struct MaskName {
    int mask;
    const char *help;
    const char *prefix;
};
const MaskName kMasks[LOG_MASK_COUNT] = {
    {LOG_REQUEST, "requests", "request: "},
    {LOG_NETWORK, "network", "network: "},
    {LOG_URLFILTER, "url filtering", "url filter: "},
    {LOG_HEADER, "header filtering", "header: "},
    {LOG_MIME, "mime filtering", "mime filter: "},
    {LOG_COOKIE, "cookie filtering", "cookie filter: "},
    {LOG_REDIRECT, "redirections", "redirect: "},
    {LOG_TEMPLATE, "templates", "template: "},
    {LOG_KEYWORD, "keyword filtering", "keyword filter: "},
    {LOG_REWRITE, "rewriting", "rewriting: "},
    {LOG_LIMITS, "limits", "limits: "},
    {LOG_CACHE, "caching", "cache: "},
    {LOG_PREFETCH, "prefetching", "prefetch: "},
    {LOG_ICP, "ICP", "ICP: "},
    {LOG_FORWARD, "forwarding", "forwarding: "},
    {LOG_SYNC, "config syncronization", "sync: "},
    {LOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {LOG_EXTERNAL, "external parsers", "external: "},
    {LOG_ICAP, "ICAP", "ICAP: "},
    {LOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {LOG_URLBL, "URL blacklist", "URL blacklist: "},
    {LOG_URLCOMMAND, "URL commands", "URL command: "},
    {LOG_MODULE, "modules", "module: "},
    {LOG_SECURITY, "security", "security: "},
    {LOG_WARNING, "warnings", "warning: "},
    {LOG_ERROR, "errors", "error: "},
    {LOG_PROFILES, "profiles", "profiles: "},
    {LOG_DEBUG, "debug", "debug: "},
};

void node_free(LOGBUFFER_NODE *n) {
    // Every node carries its text from logbuffer_add on.
    VK_ASSERT(n->text != nullptr);
    free(n->text);
    delete n;
}

// Set when a rotation could not open the new file: lines are lost until an
// open succeeds, as for a log that never opened.  logfd then still holds the
// renamed file, which takes no more lines.
int log_reopen = 0;

int log_open() {
    // Not the descriptor-exhaustion wrapper: it logs, and this thread holds
    // logfile_lock.
    return open(logfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_LARGEFILE, 0640);
}

// The descriptor lines may be written to without logfile_lock: open, no
// rotation pending, not waiting to be reopened.  -1 sends the writer to the
// locked path.
int log_ready_fd() {
    int fd = __atomic_load_n(&logfd, __ATOMIC_ACQUIRE);
    if (fd == -1 || __atomic_load_n(&logflg, __ATOMIC_ACQUIRE) == -1 ||
        __atomic_load_n(&log_reopen, __ATOMIC_ACQUIRE))
        return -1;
    return fd;
}

// Renames the general log when a rotation is pending and opens the new file
// in its place; called under logfile_lock.  Writers outside the lock may
// still hold the descriptor number, so it is never closed: dup2 puts the
// new file behind the same number, and a line already on its way ends in
// the renamed file, as if written just before the rotation.
void rotate_locked(const struct tm *now) {
    if (logflg != -1 || logfd == -1) return;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", now);
    char target[1024];
    if (!log_rotated_name(logfile, stamp, target, sizeof target)) {
        __atomic_store_n(&logflg, 0, __ATOMIC_RELEASE);  // a name without a directory part is not rotated
        return;
    }
    __atomic_store_n(&logflg, 0, __ATOMIC_RELEASE);
    // A second rotation within the same second must not replace the file of
    // the first: the next free name gets ".1", ".2", ...  When none is free
    // the log simply goes on in the open file.
    size_t base = strlen(target);
    struct stat st;
    for (int n = 1; n < 100 && stat(target, &st) == 0; n++)
        snprintf(target + base, sizeof target - base, ".%d", n);
    if (stat(target, &st) == 0) return;
    fsync(logfd);
    rename(logfile, target);
    __atomic_store_n(&log_reopen, 1, __ATOMIC_RELEASE);
}

// Opens the log (again) when it is closed; under logfile_lock.  False when
// it cannot be opened: the line is lost.
bool open_locked() {
    if (logfd != -1 && !log_reopen) return true;
    int fd = log_open();
    if (fd == -1) return false;
    if (logfd == -1) {
        __atomic_store_n(&logfd, fd, __ATOMIC_RELEASE);
    } else {
        dup2(fd, logfd);
        close(fd);
    }
    __atomic_store_n(&log_reopen, 0, __ATOMIC_RELEASE);
    return true;
}
}  // namespace

const char *log_mask_help(int i) { return (i >= 0 && i < LOG_MASK_COUNT) ? kMasks[i].help : ""; }

const char *log_mask_prefix(int mask) {
    if (mask == LOG_ADVICE) return "advice: ";
    for (const MaskName &m : kMasks)
        if (m.mask == mask) return m.prefix;
    return "";
}

int log_rotated_name(const char *path, const char *stamp, char *out, size_t len) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) return 0;
    int n = snprintf(out, len, "%.*s/%s-%s", (int)(slash - path), path, stamp, slash + 1);
    return n > 0 && (size_t)n < len;
}

void putlog(int mask, const char *format, ...) {
    if (mask == LOG_DEBUG && !(loglevel & LOG_DEBUG)) return;

    char line[LOG_LINE_MAX + 1];
    time_t t = time(nullptr);
    struct tm now;
    localtime_cached(t, &now);
    size_t len = strftime(line, sizeof line, "%Y %m %d %H:%M:%S", &now);
    len += snprintf(line + len, sizeof line - len, " [%u] %s", thread_clientid_or_zero(),
                    log_mask_prefix(mask));
    va_list ap;
    va_start(ap, format);
    // Room for LOG_LINE_MAX - 1 characters: a cut text is exactly 8191 long
    // and gets its newline below.
    int n = vsnprintf(line + len, LOG_LINE_MAX - len, format, ap);
    va_end(ap);
    if (n > 0) len += ((size_t)n < LOG_LINE_MAX - len) ? (size_t)n : LOG_LINE_MAX - len - 1;

    if (mask != LOG_DEBUG && global != nullptr && global->logbuffer != nullptr)
        logbuffer_add(global->logbuffer, line);

    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }
    if (mask != LOG_ADVICE && !(mask & loglevel)) return;

    if (!daemonize) {
        fputs(line, stdout);
        fflush(stdout);
    }
    if (logfile[0] == '\0') return;
    // One write per line on an O_APPEND descriptor: the kernel appends each
    // whole, so lines of different threads never interleave and writers do
    // not wait for each other here.  Only opening and rotating take the lock.
    int fd = log_ready_fd();
    if (fd == -1) {
        MutexGuard g(logfile_lock, LK_LEAF);
        rotate_locked(&now);
        if (!open_locked()) return;
        fd = logfd;
    }
    ssize_t w = write(fd, line, len);
    (void)w;  // a full disk loses the line; there is nowhere to report it
}

LOGBUFFER *logbuffer_create(int capacity) {
    LOGBUFFER *ring = new (std::nothrow) LOGBUFFER;
    if (ring == nullptr) VK_FATAL_ALLOC(sizeof(LOGBUFFER));
    ring->capacity = capacity;
    return ring;
}

namespace {
// Lines waiting beyond this many join the list even if that means waiting
// for the lock: a reader that holds it long cannot make them pile up.
constexpr int RING_WAITING_MAX = 4096;

void free_chain(LOGBUFFER_NODE *n) {
    while (n != nullptr) {
        LOGBUFFER_NODE *older = n->older;
        node_free(n);
        n = older;
    }
}

// Drops the oldest lines until at most keep are listed; returns them
// chained through `older`, to be freed after the lock is let go.
LOGBUFFER_NODE *trim_locked(LOGBUFFER *ring, int keep) {
    LOGBUFFER_NODE *dropped = nullptr;
    while (ring->count > keep && ring->oldest != nullptr) {
        LOGBUFFER_NODE *n = ring->oldest;
        ring->oldest = n->newer;
        if (ring->oldest != nullptr) ring->oldest->older = nullptr;
        else ring->newest = nullptr;
        ring->count--;
        n->older = dropped;
        n->newer = nullptr;
        dropped = n;
    }
    return dropped;
}

// Moves the waiting lines into the list, in the order they were added, and
// keeps the capacity; returns what fell out.
LOGBUFFER_NODE *settle_locked(LOGBUFFER *ring) {
    LOGBUFFER_NODE *batch = ring->incoming.exchange(nullptr, std::memory_order_acquire);
    if (batch == nullptr) return nullptr;
    int n = 1;
    LOGBUFFER_NODE *last = batch;
    batch->newer = nullptr;
    while (last->older != nullptr) {
        last->older->newer = last;
        last = last->older;
        n++;
    }
    ring->waiting.fetch_sub(n, std::memory_order_relaxed);
    last->older = ring->newest;
    if (ring->newest != nullptr) ring->newest->newer = last;
    ring->newest = batch;
    if (ring->oldest == nullptr) ring->oldest = last;
    ring->count += n;
    return trim_locked(ring, ring->capacity);
}
}  // namespace

void logbuffer_add(LOGBUFFER *ring, const char *line) {
    // Copy before anything else: allocation failure is fatal and the fatal
    // path logs.
    size_t len = strlen(line);
    char *text = static_cast<char *>(malloc(len + 1));
    LOGBUFFER_NODE *node = new (std::nothrow) LOGBUFFER_NODE;
    if (text == nullptr || node == nullptr) {
        free(text);
        delete node;
        VK_FATAL_ALLOC(len + 1);
    }
    memcpy(text, line, len + 1);
    node->text = text;
    LOGBUFFER_NODE *head = ring->incoming.load(std::memory_order_relaxed);
    do {
        node->older = head;
    } while (!ring->incoming.compare_exchange_weak(head, node, std::memory_order_release,
                                                   std::memory_order_relaxed));
    int waiting = ring->waiting.fetch_add(1, std::memory_order_relaxed) + 1;
    LOGBUFFER_NODE *dropped = nullptr;
    {
        // Whoever finds the lock free moves every waiting line in; a thread
        // that finds it taken leaves its line to the holder or the next add.
        WriteGuard g(ring->lock, LK_LEAF, MutexGuard::Try{});
        if (g.owns()) {
            dropped = settle_locked(ring);
        } else if (waiting > RING_WAITING_MAX) {
            g.release();
            WriteGuard w(ring->lock, LK_LEAF);
            dropped = settle_locked(ring);
        }
    }
    free_chain(dropped);
}

std::vector<std::string> logbuffer_lines(LOGBUFFER *ring, int *capacity) {
    std::vector<std::string> lines;
    LOGBUFFER_NODE *dropped;
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring);
        if (capacity != nullptr) *capacity = ring->capacity;
        lines.reserve((size_t)ring->count);
        for (const LOGBUFFER_NODE *n = ring->newest; n != nullptr; n = n->older) lines.emplace_back(n->text);
    }
    free_chain(dropped);
    return lines;
}

void logbuffer_resize(LOGBUFFER *ring, int n) {
    if (n < 0) return;
    LOGBUFFER_NODE *dropped;
    LOGBUFFER_NODE *cut;
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring);
        cut = trim_locked(ring, n);
        ring->capacity = n;
    }
    free_chain(dropped);
    free_chain(cut);
}

void logbuffer_clear(LOGBUFFER *ring) {
    LOGBUFFER_NODE *dropped;
    LOGBUFFER_NODE *cut;
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring);
        cut = trim_locked(ring, 0);
    }
    free_chain(dropped);
    free_chain(cut);
}
