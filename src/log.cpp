#include "log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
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
    // Every node carries its text, in the same block, from logbuffer_add on.
    VK_ASSERT(n->text == reinterpret_cast<char *>(n + 1));
    n->~LOGBUFFER_NODE();
    free(n);
}

// Set when a rotation renamed the general log and its new file is not open
// yet: lines take the locked path, which opens it.
int log_reopen = 0;

int log_open(const char *name) {
    // Not the descriptor-exhaustion wrapper: it logs, and the line that
    // opens the general log would come back here.
    return open(name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_LARGEFILE, 0640);
}

const LogFile &general_log() {
    static const LogFile f = {logfile, &logfd, &logflg, "", &log_reopen, &general_log_batch};
    return f;
}

// The descriptor in place, or -1 when the file is closed or renamed.
int current_locked(const LogFile &f) { return *f.fd != -1 && !*f.reopen ? *f.fd : -1; }
}  // namespace

const char *log_mask_help(int i) { return (i >= 0 && i < LOG_MASK_COUNT) ? kMasks[i].help : ""; }

const char *log_mask_prefix(int mask) {
    if (mask == LOG_ADVICE) return "advice: ";
    for (const MaskName &m : kMasks)
        if (m.mask == mask) return m.prefix;
    return "";
}

int logfile_ready_fd(const LogFile &f) {
    int fd = __atomic_load_n(f.fd, __ATOMIC_ACQUIRE);
    if (fd == -1 || __atomic_load_n(f.flag, __ATOMIC_ACQUIRE) == -1 ||
        __atomic_load_n(f.reopen, __ATOMIC_ACQUIRE))
        return -1;
    return fd;
}

int logfile_rotate_locked(const LogFile &f, const struct tm *now) {
    if (*f.flag != -1 || *f.fd == -1) return current_locked(f);
    __atomic_store_n(f.flag, 0, __ATOMIC_RELEASE);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", now);
    char target[1024];
    // A name without a directory part is not rotated.
    if (!log_rotated_name(f.name, stamp, target, sizeof target)) return current_locked(f);
    // A second rotation within the same second must not replace the file of
    // the first: the next free name gets ".1", ".2", ...  When none is free
    // the log simply goes on in the open file.
    size_t base = strlen(target);
    struct stat st;
    for (int n = 1; n < 100 && stat(target, &st) == 0; n++)
        snprintf(target + base, sizeof target - base, ".%d", n);
    if (stat(target, &st) == 0) return current_locked(f);
    fsync(*f.fd);
    rename(f.name, target);
    __atomic_store_n(f.reopen, 1, __ATOMIC_RELEASE);
    return -1;
}

int logfile_install_locked(const LogFile &f, int fd) {
    int current = current_locked(f);
    if (current != -1) {
        close(fd);  // another writer opened the file meanwhile
        return current;
    }
    struct stat st;
    if (f.legend[0] != '\0' && fstat(fd, &st) == 0 && st.st_size == 0)
        log_write_all(fd, f.legend, strlen(f.legend));
    if (*f.fd == -1) {
        __atomic_store_n(f.fd, fd, __ATOMIC_RELEASE);
    } else {
        // A line already on its way with the old number ends in the renamed
        // file, as if written just before the rotation.
        dup2(fd, *f.fd);
        close(fd);
    }
    __atomic_store_n(f.reopen, 0, __ATOMIC_RELEASE);
    return *f.fd;
}

LogBatch general_log_batch, access_log_batch, extended_log_batch;

namespace {
// Lines waiting beyond this while the writer is busy (a stalled disk) are
// written by their own thread instead, so waiting lines stay bounded.
constexpr size_t LOG_BATCH_MAX = 1 << 20;
// With the log writer, a batch holds at most about this much: a logger
// that finds it full writes it out itself, or, while it is being written,
// waits for that write as it would for its own (wait_for_room_locked).
// The buffers so stay below the size the allocator would map on its own,
// whose release makes every thread's arena keep more memory from then on.
constexpr size_t LOG_DEFER_MAX = 48 * 1024;

// The batch this thread is writing out, if any.
thread_local const LogBatch *writing_here = nullptr;

// The descriptor for f, opened, rotated or reopened first when due; -1 when
// the file cannot be opened.
int logfile_fd(const LogFile &f, int (*opener)(const char *)) {
    int fd = logfile_ready_fd(f);
    if (fd != -1) return fd;
    time_t t = time(nullptr);
    struct tm now;
    localtime_cached(t, &now);
    {
        MutexGuard g(logfile_lock, LK_LEAF);
        fd = logfile_rotate_locked(f, &now);
    }
    if (fd != -1) return fd;
    int opened = opener(f.name);
    if (opened == -1) return -1;
    MutexGuard g(logfile_lock, LK_LEAF);
    return logfile_install_locked(f, opened);
}

// Takes the batch's waiting lines out to the file until none wait.  The
// caller has set b.writing; this clears it.  An opener that logs may
// drain another batch inside this one: the outer mark comes back after it.
void drain_batch(LogBatch &b, const LogFile &f, int (*opener)(const char *)) {
    const LogBatch *outer = writing_here;
    writing_here = &b;
    for (;;) {
        {
            MutexGuard g(b.lock, LK_LEAF);
            b.out.clear();
            if (b.pending.empty()) {
                b.writing = false;
                writing_here = outer;
                return;
            }
            b.out.swap(b.pending);
            pthread_cond_broadcast(&b.drained);
        }
        int fd = logfile_fd(f, opener);
        if (fd != -1) log_write_all(fd, b.out.data(), b.out.size());
        // A burst must not leave a large buffer behind for good.
        if (b.out.capacity() > 128 * 1024) std::string().swap(b.out);
    }
}

// While it runs, lines wait in their batches for the log writer, which
// takes them out writer_delay after the first of them arrived: a busy
// proxy then makes one write per file every few milliseconds instead of
// one or more per request, and a request no longer waits for the disk.
// Stopped or never started, every line is written by the thread that logs
// it, or the one writing that file at the moment.
std::chrono::milliseconds writer_delay{2};  // set before the writer starts
std::atomic<bool> writer_running{false};
std::mutex writer_m;
std::condition_variable writer_cv;
bool writer_asleep = false;  // under writer_m
bool writer_stop = false;    // under writer_m
pthread_t writer_tid;

LogBatch *const all_batches[] = {&general_log_batch, &access_log_batch, &extended_log_batch};

bool lines_waiting() {
    for (LogBatch *b : all_batches) {
        MutexGuard g(b->lock, LK_LEAF);
        if (!b->pending.empty()) return true;
    }
    return false;
}

// Under b.lock: when lines wait and nobody writes them out, the caller
// becomes their writer and gets where they go.
bool claim_locked(LogBatch &b, LogFile &f, int (*&opener)(const char *)) {
    if (b.writing || b.pending.empty()) return false;
    b.writing = true;
    f = b.file;
    opener = b.opener;
    return true;
}

// Writes out what waits in b unless another thread already does.
void write_waiting(LogBatch &b) {
    LogFile f;
    int (*opener)(const char *) = nullptr;
    bool mine;
    {
        MutexGuard g(b.lock, LK_LEAF);
        mine = claim_locked(b, f, opener);
    }
    if (mine) drain_batch(b, f, opener);
}

// Under b.lock: a full batch being written out holds its loggers back
// until that write took the lines, as their own write would; for a second
// at most, after which the line joins the batch anyway, so that no logger
// can wait for good on a writer that waits for it.  The second is counted
// on the monotonic clock: a clock set back must not stretch it.
void wait_for_room_locked(LogBatch &b) {
    if (!b.writing || b.pending.size() < LOG_DEFER_MAX) return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    while (b.writing && b.pending.size() >= LOG_DEFER_MAX)
        if (pthread_cond_clockwait(&b.drained, &b.lock, CLOCK_MONOTONIC, &until) == ETIMEDOUT) return;
}

void *log_writer(void *) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(writer_m);
            // Asleep again after every wake-up that found nothing: another
            // thread may have written the lines out meanwhile.
            while (!writer_stop && !lines_waiting()) {
                writer_asleep = true;
                writer_cv.wait(lk);
            }
            writer_asleep = false;
            if (writer_stop) return nullptr;
        }
        std::this_thread::sleep_for(writer_delay);
        for (LogBatch *b : all_batches) write_waiting(*b);
    }
}

void wake_writer() {
    std::lock_guard<std::mutex> lk(writer_m);
    if (writer_asleep) {
        writer_asleep = false;
        writer_cv.notify_one();
    }
}

// A child of fork has no writer: it writes its own lines.
void forget_writer_in_child() { writer_running.store(false, std::memory_order_relaxed); }
}  // namespace

void logfile_write(const LogFile &f, const char *text, size_t len, int (*opener)(const char *)) {
    LogBatch &b = *f.batch;
    // A line logged by the writing thread itself on its way (an open that
    // logs, a fatal error) is written at once: nobody else would take it.
    bool alone = writing_here == &b;
    bool deferred = writer_running.load(std::memory_order_acquire);
    bool first = false;
    if (!alone) {
        MutexGuard g(b.lock, LK_LEAF);
        if (deferred) wait_for_room_locked(b);
        if (b.pending.size() >= LOG_BATCH_MAX) {
            alone = true;
        } else {
            first = b.pending.empty() && !b.writing;
            b.pending.append(text, len);
            if (b.writing) return;  // the writing thread takes it along
            if (deferred && b.pending.size() < LOG_DEFER_MAX) {
                if (first) {
                    b.file = f;
                    b.opener = opener;
                }
            } else {
                b.writing = true;
                deferred = false;  // this thread writes the batch out now
            }
        }
    }
    if (alone) {
        int fd = logfile_fd(f, opener);
        if (fd != -1) log_write_all(fd, text, len);
        return;
    }
    if (deferred) {
        if (first) wake_writer();
        return;
    }
    drain_batch(b, f, opener);
}

void log_writer_start(int delay_ms) {
    if (writer_running.load()) return;
    writer_delay = std::chrono::milliseconds(delay_ms);
    static bool fork_handler = false;
    if (!fork_handler && pthread_atfork(nullptr, nullptr, forget_writer_in_child) == 0)
        fork_handler = true;
    {
        std::lock_guard<std::mutex> lk(writer_m);
        writer_stop = false;
    }
    int rc = pthread_create(&writer_tid, nullptr, log_writer, nullptr);
    if (rc != 0) {
        errno = rc;
        LOG_SYSCALL("pthread_create", "log lines are written by the threads that log them");
        return;
    }
    writer_running.store(true, std::memory_order_release);
}

void log_writer_stop() {
    if (!writer_running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lk(writer_m);
        writer_stop = true;
        writer_cv.notify_one();
    }
    pthread_join(writer_tid, nullptr);
    log_flush_all();
}

void log_write_waiting_at_crash() {
    // A batch that another thread is writing out (a slow disk) is given a
    // moment, shared by all of them: that thread holds the lines logged
    // just before the crash and takes the ones behind them along.  Only
    // async-signal-safe waits here.
    int naps = 200;
    const struct timespec nap = {0, 1000 * 1000};
    for (LogBatch *b : all_batches) {
        for (;;) {
            bool locked = pthread_mutex_trylock(&b->lock) == 0;
            if (locked && (!b->writing || b == writing_here)) {
                int fd = b->file.fd != nullptr ? __atomic_load_n(b->file.fd, __ATOMIC_ACQUIRE) : -1;
                if (!b->writing && fd != -1) {
                    log_write_all(fd, b->pending.data(), b->pending.size());
                    b->pending.clear();
                }
                pthread_mutex_unlock(&b->lock);
                break;
            }
            if (locked) pthread_mutex_unlock(&b->lock);
            if (naps-- <= 0) break;
            nanosleep(&nap, nullptr);
        }
    }
}

void log_flush_all() {
    for (LogBatch *b : all_batches) {
        if (b == writing_here) continue;  // this thread is the one to wait for
        for (int i = 0; i < 200; i++) {
            // Never blocks: the ending thread may itself hold the lock.
            if (pthread_mutex_trylock(&b->lock) != 0) {
                usleep(1000);
                continue;
            }
            bool done = !b->writing && b->pending.empty();
            LogFile f;
            int (*opener)(const char *) = nullptr;
            bool take = claim_locked(*b, f, opener);
            pthread_mutex_unlock(&b->lock);
            if (done) break;
            if (take) drain_batch(*b, f, opener);
            else usleep(1000);
        }
    }
}

void log_write_all(int fd, const char *p, size_t len) {
    size_t done = 0;
    for (int tries = 0; done < len && tries < 100; tries++) {
        ssize_t n = write(fd, p + done, len - done);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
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
    thread_local TimeText stamp;
    const TimeText &now = localtime_text(stamp, "%Y %m %d %H:%M:%S", time(nullptr));
    memcpy(line, now.text, now.len);
    size_t len = now.len;
    // The rest of the head by hand: one formatting pass per line is enough.
    char id[16];
    size_t id_len = 0;
    unsigned v = thread_clientid_or_zero();
    do {
        id[id_len++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    line[len++] = ' ';
    line[len++] = '[';
    while (id_len > 0) line[len++] = id[--id_len];
    line[len++] = ']';
    line[len++] = ' ';
    const char *prefix = log_mask_prefix(mask);
    size_t prefix_len = strlen(prefix);
    memcpy(line + len, prefix, prefix_len);
    len += prefix_len;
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
    logfile_write(general_log(), line, len, log_open);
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

// Moves the waiting lines into the list, in the order they were added, then
// keeps the keep newest; returns what fell out, to be freed after the lock.
LOGBUFFER_NODE *settle_locked(LOGBUFFER *ring, int keep) {
    LOGBUFFER_NODE *batch = ring->incoming.exchange(nullptr, std::memory_order_acquire);
    if (batch == nullptr) return trim_locked(ring, keep);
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
    return trim_locked(ring, keep);
}
}  // namespace

void logbuffer_add(LOGBUFFER *ring, const char *line) {
    // Copy before anything else: allocation failure is fatal and the fatal
    // path logs.
    // The node and its text in one block: one allocation per line.
    size_t len = strlen(line);
    void *block = malloc(sizeof(LOGBUFFER_NODE) + len + 1);
    if (block == nullptr) VK_FATAL_ALLOC(sizeof(LOGBUFFER_NODE) + len + 1);
    LOGBUFFER_NODE *node = new (block) LOGBUFFER_NODE;
    node->text = reinterpret_cast<char *>(node + 1);
    memcpy(node->text, line, len + 1);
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
            dropped = settle_locked(ring, ring->capacity);
        } else if (waiting > RING_WAITING_MAX) {
            g.release();
            WriteGuard w(ring->lock, LK_LEAF);
            dropped = settle_locked(ring, ring->capacity);
        }
    }
    free_chain(dropped);
}

std::vector<std::string> logbuffer_lines(LOGBUFFER *ring, int *capacity) {
    std::vector<std::string> lines;
    LOGBUFFER_NODE *dropped;
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring, ring->capacity);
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
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring, n);
        ring->capacity = n;
    }
    free_chain(dropped);
}

void logbuffer_clear(LOGBUFFER *ring) {
    LOGBUFFER_NODE *dropped;
    {
        WriteGuard g(ring->lock, LK_LEAF);
        dropped = settle_locked(ring, 0);
    }
    free_chain(dropped);
}
