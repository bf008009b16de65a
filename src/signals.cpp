#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "accesslog.h"
#include "compat.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "threads.h"

namespace {
constexpr int BACKTRACE_FRAMES = 20;
constexpr size_t ALTSTACK_SIZE = 65536;

// Self-pipe between the deferring handler and the signal thread.
int signal_pipe[2] = {-1, -1};
// Local time offset captured at set-up: localtime_r is not safe in a handler.
long crash_utc_offset = 0;
// The first crashing thread reports; any other waits briefly, then exits.
std::atomic<int> crashing{0};

// The alternate stack of one thread: a guard page below the usable area.
struct AltStack {
    void *base = nullptr;
    size_t length = 0;
    ~AltStack() {
        if (base == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, length);
    }
};
thread_local AltStack thread_altstack;

void signal_defer(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(signal_pipe[1], &b, 1);
    (void)w;  // a full pipe already holds a wake-up for the signal thread
    errno = saved;
}

void *signal_thread(void *) {
    for (;;) {
        unsigned char got[64];
        ssize_t n = read(signal_pipe[0], got, sizeof got);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_SYSCALL("read", "signal pipe closed, signals are no longer handled");
            return nullptr;
        }
        for (ssize_t i = 0; i < n; i++) {
            switch (got[i]) {
            case SIGHUP: sighup(SIGHUP); break;
            case SIGTERM: term_signal_handler(SIGTERM);
            case SIGUSR1: sigusr1(SIGUSR1); break;
            case SIGUSR2: sigusr2(SIGUSR2); break;
            case SIGPIPE: sigpipe(SIGPIPE); break;
            default: break;
            }
        }
    }
}

// Appends text; returns the new length, never past cap.
size_t put_text(char *buf, size_t at, size_t cap, const char *text) {
    while (*text != '\0' && at < cap) buf[at++] = *text++;
    return at;
}

size_t put_number(char *buf, size_t at, size_t cap, unsigned long v, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < (int)sizeof digits);
    while (n < width && n < (int)sizeof digits) digits[n++] = '0';
    while (n > 0 && at < cap) buf[at++] = digits[--n];
    return at;
}

void write_all(int fd, const char *p, size_t len) {
    // Bounded: a descriptor that takes nothing ends the attempt.
    for (int tries = 0; len > 0 && tries < 16; tries++) {
        ssize_t w = write(fd, p, len);
        if (w == -1 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        len -= (size_t)w;
    }
}

[[noreturn]] void crash(int mask, const char *text) {
    if (crashing.exchange(1) != 0) {
        // Another thread is writing its report; give it a moment.
        for (int i = 0; i < 100; i++) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        _exit(1);
    }
    // Lines logged before the crash come before its report.
    log_write_waiting_at_crash();
    void *frames[BACKTRACE_FRAMES];
    int n = backtrace(frames, BACKTRACE_FRAMES);
    int fd = logfd;
    backtrace_symbols_fd(frames, n, fd != -1 ? fd : 2);

    if (mask == LOG_ADVICE || (mask & loglevel)) {
        struct timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char line[512];
        size_t len = signal_format_line(line, sizeof line, now.tv_sec, crash_utc_offset,
                                        thread_clientid_or_zero(), log_mask_prefix(mask), text);
        if (!daemonize) write_all(1, line, len);
        if (fd == -1 && logfile[0] != '\0')
            fd = open(logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd != -1) write_all(fd, line, len);
    }
    if (pidfile_owned && pidfile[0] != '\0') unlink(pidfile);
    _exit(1);
}

void install(int sig, void (*handler)(int), int extra_flags) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | extra_flags;
    if (sigaction(sig, &sa, nullptr) == -1) LOG_SYSCALL("sigaction", "signal %d keeps its default", sig);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long z, long *y, unsigned *m, unsigned *d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned long doe = (unsigned long)(z - era * 146097);
    unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long year = (long)yoe + era * 400;
    unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned long mp = (5 * doy + 2) / 153;
    *d = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    *m = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
    *y = year + (*m <= 2 ? 1 : 0);
}
}  // namespace

size_t signal_format_line(char *buf, size_t len, time_t now, long utc_offset, unsigned clientid,
                          const char *prefix, const char *text) {
    if (len < 2) {
        if (len == 1) buf[0] = '\0';
        return 0;
    }
    size_t cap = len - 1;
    long t = (long)now + utc_offset;
    long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long secs = t - days * 86400;
    long year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    size_t at = 0;
    at = put_number(buf, at, cap, (unsigned long)year, 4);
    at = put_text(buf, at, cap, " ");
    at = put_number(buf, at, cap, month, 2);
    at = put_text(buf, at, cap, " ");
    at = put_number(buf, at, cap, day, 2);
    at = put_text(buf, at, cap, " ");
    at = put_number(buf, at, cap, (unsigned long)(secs / 3600), 2);
    at = put_text(buf, at, cap, ":");
    at = put_number(buf, at, cap, (unsigned long)(secs / 60 % 60), 2);
    at = put_text(buf, at, cap, ":");
    at = put_number(buf, at, cap, (unsigned long)(secs % 60), 2);
    at = put_text(buf, at, cap, " [");
    at = put_number(buf, at, cap, clientid, 1);
    at = put_text(buf, at, cap, "] ");
    at = put_text(buf, at, cap, prefix);
    at = put_text(buf, at, cap, text);
    if (at == cap && at > 0) at--;  // keep room for the newline
    buf[at++] = '\n';
    buf[at] = '\0';
    return at;
}

void sighup(int) {
    putlog(LOG_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs");
    fd_failure();
}

void term_signal_handler(int) {
    putlog(LOG_ADVICE, "Recieved TERM Signal to EXIT");
    // Only a pid file this process wrote is ours to remove: in the
    // foreground, or after a refused start, the file belongs to another run.
    if (pidfile_owned && pidfile[0] != '\0') unlink(pidfile);
    fflush(stdout);
    log_flush_all();
    // _exit: static destructors must not run under the live threads.
    _exit(0);
}

void sigusr1(int) {
    putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
    // Lines logged before the signal belong in the files being rotated.
    log_flush_all();
    MutexGuard g(logfile_lock, LK_LEAF);
    // Writers read the flags without the lock.
    __atomic_store_n(&logflg, -1, __ATOMIC_RELEASE);
    __atomic_store_n(&slogflg, -1, __ATOMIC_RELEASE);
    __atomic_store_n(&elogflg, -1, __ATOMIC_RELEASE);
}

void sigusr2(int) { putlog(LOG_ADVICE, "Recieved Test Signal for USR2"); }

void sigpipe(int) { putlog(LOG_ERROR, "Recieved Signal for Broken pipe"); }

void sigiot(int) { crash(LOG_ERROR, "Recieved Signal for IOT trap "); }

void sigsegv(int) { crash(LOG_ADVICE, "Recieved Signal for Segmentation violation"); }

void signal_altstack_install() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    long page = sysconf(_SC_PAGESIZE);
    size_t usable = ALTSTACK_SIZE > (size_t)SIGSTKSZ ? ALTSTACK_SIZE : (size_t)SIGSTKSZ;
    size_t length = usable + (size_t)page;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        LOG_SYSCALL("mmap", "no alternate signal stack for this thread");
        return;
    }
    // A guard page below the stack turns an overflow of the handler into a
    // second fault instead of silent corruption.
    mprotect(base, (size_t)page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char *>(base) + page;
    ss.ss_size = usable;
    if (sigaltstack(&ss, nullptr) == -1) {
        LOG_SYSCALL("sigaltstack", "no alternate signal stack for this thread");
        munmap(base, length);
        return;
    }
    thread_altstack.base = base;
    thread_altstack.length = length;
}

void signal_setup() {
    // backtrace loads its unwinder on first use, which may allocate: do it
    // now, not in a crash handler.
    void *warm[2];
    backtrace(warm, 2);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    crash_utc_offset = local.tm_gmtoff;

    signal_altstack_install();
    install(SIGSEGV, sigsegv, SA_ONSTACK);
    install(SIGABRT, sigiot, SA_ONSTACK);

    bool deferred = pipe2(signal_pipe, O_CLOEXEC) == 0;
    if (!deferred) LOG_SYSCALL("pipe2", "signals keep their default action");
    // The handler must never block: a full pipe drops the byte.
    if (deferred && fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK) == -1) {
        LOG_SYSCALL("fcntl", "signals keep their default action");
        deferred = false;
    }
    if (deferred && thread_create_internal(signal_thread, nullptr) == -1) {
        putlog(LOG_ERROR, "signal thread could not start, signals keep their default action");
        deferred = false;
    }
    if (!deferred) {
        install(SIGPIPE, SIG_IGN, 0);  // a vanished client must not end the process
        return;
    }
    for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) install(sig, signal_defer, 0);
}
