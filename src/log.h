#pragma once
// The general log: putlog, its masks, and the ring of recent lines that the
// administration interface shows.
#include <atomic>
#include <pthread.h>
#include <string>
#include <vector>

// One bit per subsystem; LOG_ADVICE (0) is always logged.
enum LogMask : int {
    LOG_ADVICE = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIME = 16,
    LOG_COOKIE = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
};

// Number of masks in the help list (1 .. 134217728).
constexpr int LOG_MASK_COUNT = 28;
// Help name of the i-th mask (mask 1 << i), i in [0, LOG_MASK_COUNT).
const char *log_mask_help(int i);
// Prefix word of a mask ("request: "); "" for a value that is no single mask.
const char *log_mask_prefix(int mask);

// Longest line, newline included; the buffer keeps one more for its end.
constexpr int LOG_LINE_MAX = 8192;

// Formats, stamps and writes one line: to the ring (all but debug), to
// standard output in the foreground and to the general log file when the
// mask is 0 or in loglevel.  The line is formatted before any lock and
// goes to the file through its batch (logfile_write): written by the log
// writer, by this thread, or by the thread writing that file at the
// moment; the ring lock is taken for the copy, and logfile_lock only to
// open the file or rotate it.  Never call it while holding a leaf lock.
// Allocates the ring's copy of the line and its place in the batch.
void putlog(int mask, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Debug lines cost nothing unless the debug bit is set.
#define LOG_DEBUGF(...) \
    do { if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, __VA_ARGS__); } while (0)

struct LOGBUFFER_NODE {
    LOGBUFFER_NODE *older = nullptr;
    LOGBUFFER_NODE *newer = nullptr;
    char *text = nullptr;  // right behind the node, in the block the ring frees
};

struct LOGBUFFER {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    int count = 0;
    int capacity = 0;
    LOGBUFFER_NODE *newest = nullptr;  // owned by the ring
    LOGBUFFER_NODE *oldest = nullptr;
    // Lines added while another thread held the lock, newest first through
    // `older`, pushed without any lock: every worker logs several lines per
    // request, and writers queueing on the lock cost more than the lines.
    // They join the list at the next add that finds the lock free, and
    // before the ring is read, resized or cleared.
    std::atomic<LOGBUFFER_NODE *> incoming{nullptr};
    std::atomic<int> waiting{0};
};

// A new ring of the given capacity; allocation failure is fatal.
LOGBUFFER *logbuffer_create(int capacity);
// Adds a copy of line as the newest, dropping the oldest when full.
void logbuffer_add(LOGBUFFER *ring, const char *line);
// Keeps the n newest lines and sets capacity to n; n < 0 does nothing.
void logbuffer_resize(LOGBUFFER *ring, int n);
// The lines, newest first, and the capacity into *capacity when given.
std::vector<std::string> logbuffer_lines(LOGBUFFER *ring, int *capacity = nullptr);
// Drops every line; capacity stays.
void logbuffer_clear(LOGBUFFER *ring);

// General log file state.  logfile_lock serialises opening and rotating the
// general log and both access logs; lines are written without it.  An open
// descriptor is never closed while the program runs (a rotation puts the new
// file behind the same number), so a writer may use the number it read.
extern int logfd;
extern volatile int logflg;  // -1: rotate at the next line
extern pthread_mutex_t logfile_lock;
// Builds "<dir>/<stamp>-<base>" for a rotation of path into out; returns 0
// when path has no '/' (no rotation) or the name does not fit.
int log_rotated_name(const char *path, const char *stamp, char *out, size_t len);

struct LogBatch;
// A log file that lines reach on an O_APPEND descriptor, whole lines per
// write.  Opening and rotating take logfile_lock.
struct LogFile {
    const char *name;
    int *fd;
    volatile int *flag;  // -1: rotate before the next line
    const char *legend;  // starts a new, empty file ("" for none)
    int *reopen;         // a rotation renamed the file; the next open replaces it
    LogBatch *batch;
};
// Lines wait here for the log writer (log_writer_start), or, without it,
// while another thread is writing to their file: they leave with that
// thread's next write.  Under load one write carries many lines, and the
// file's writers do not queue in the kernel.
struct LogBatch {
    pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    std::string pending;   // under lock
    std::string out;       // the writing thread's
    bool writing = false;  // under lock
    // Signalled whenever the writing thread takes the waiting lines.
    pthread_cond_t drained = PTHREAD_COND_INITIALIZER;
    // Where the waiting lines go, for the log writer (under lock).
    LogFile file{};
    int (*opener)(const char *) = nullptr;
};
// The batches of the general log and of the two access logs.
extern LogBatch general_log_batch, access_log_batch, extended_log_batch;

// Appends len bytes of whole lines to the file, opening it with opener
// (called without logfile_lock) or rotating it first when that is due.  A
// file that cannot be opened loses the lines.
void logfile_write(const LogFile &f, const char *text, size_t len, int (*opener)(const char *name));
// Before the process ends or a rotation: writes out the lines that wait,
// or waits, at most about 200 ms per log, for the thread writing them out
// to finish, without ever blocking on a batch's lock.
void log_flush_all();
// A crash's last words: writes what waits into the files already open,
// never blocking on a lock.  A batch that another thread is writing out,
// or whose lock is held, is given about 200 ms in all to come free; one
// still busy then keeps its lines.
void log_write_waiting_at_crash();
// Starts the log writer; from then on a line reaches its file delay_ms
// after the first line of its batch instead of before logfile_write
// returns.  Stopping writes out what waits (for tests; the process keeps
// the writer to its end).
void log_writer_start(int delay_ms = 2);
void log_writer_stop();
// The descriptor a line may be written to without logfile_lock, or -1.
int logfile_ready_fd(const LogFile &f);
// Does a pending rotation: renames the file to its name stamped with now
// and marks it for reopening.  Under logfile_lock, so it logs nothing.  The
// descriptor stays open (writers may hold its number); the new file comes
// behind the same number when it is opened.  Returns the descriptor lines
// may go to now, or -1 when the file must be opened first.
int logfile_rotate_locked(const LogFile &f, const struct tm *now);
// Makes fd, freshly opened, the file's descriptor unless another writer did
// so first, writing the legend into a new, empty file before any line can
// reach it.  Under logfile_lock.  Returns the descriptor to write to.
int logfile_install_locked(const LogFile &f, int fd);
// One write of the whole text, repeated only after a signal or a short write;
// a full disk loses the text, as there is nowhere to report it.
void log_write_all(int fd, const char *p, size_t len);

// loglevel and daemonize live with the command line (main.h).
extern int loglevel;
