#include "socket.h"

#include "filebuf.h"
#include "main.h"
#include "performance.h"
#include "stats.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lock.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "ssl.h"

namespace {

// Outcomes of sending one piece.
enum SendStatus { SEND_DONE, SEND_AGAIN, SEND_FAILED, SEND_TIMEOUT };

// Interrupted calls are retried, but never for ever.
constexpr int kEintrRetries = 8;
// Signals that cut a wait short; the wait resumes within its deadline.
constexpr int kWaitInterruptions = 1000;
// An SSL read that meets only handshake records (session tickets) goes
// round again; a peer that sends nothing else gives up after this many.
constexpr int kSslReadRounds = 16;
// Rounds of an SSL handshake; a real one needs a handful.
constexpr int kHandshakeRounds = 64;
// Waits in a row without a byte moving before a drain gives up early.
constexpr int kDrainIdleRounds = 1000;

// Window starts are kept on the monotonic clock: a wall clock set back
// would otherwise make a throttle sleep for as long as it was moved.
struct timeval mono_timeval() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

int64_t elapsed_ms(const struct timeval &from, const struct timeval &to) {
    return ((int64_t)(to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec)) / 1000;
}

uint32_t round_to_step(uint32_t len) {
    uint64_t cap = ((uint64_t)len + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP;
    // A 4 GiB buffer cannot be described by the 32-bit capacity.
    if (cap > UINT32_MAX) VK_FATAL_ALLOC((size_t)cap);
    return (uint32_t)cap;
}

// The scratch block of a read into the input buffer.  Per thread rather than
// on the stack: BLOCKSIZE may be far larger than a worker's stack allows.
char *read_scratch() {
    thread_local std::vector<char> block;
    if (block.size() < (size_t)BLOCKSIZE) block.resize((size_t)BLOCKSIZE);
    return block.data();
}

// The server name to announce for host, or false when host is empty, too
// long, or an address (names only: RFC 6066).
bool server_name(const char *host, char *name, size_t size) {
    if (host == nullptr) return false;
    size_t len = strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') return false;
    if (len > 0 && host[len - 1] == '.') len--;
    if (len == 0 || len >= size) return false;
    memcpy(name, host, len);
    name[len] = '\0';
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) return false;
    return true;
}

void release_group_locked(LimitGroup *g) {
    if (g != nullptr && g->Delete()) delete g;
}

}  // namespace

// ---------------------------------------------------------------- LimitGroup

LimitGroup::LimitGroup(uint32_t r) : rate(r), quota((int)(r / 10)) {
    VK_ASSERT(pthread_mutex_init(&lock, nullptr) == 0);
}

LimitGroup::~LimitGroup() {
    pthread_mutex_destroy(&lock);
}

void LimitGroup::Lock() {
    lock_note_acquire(LK_LEAF, __FILE__, __LINE__);
    VK_ASSERT(pthread_mutex_lock(&lock) == 0);
}

void LimitGroup::Unlock() {
    VK_ASSERT(pthread_mutex_unlock(&lock) == 0);
    lock_note_release(LK_LEAF);
}

int LimitGroup::Incr(int n) {
    MutexGuard g(lock, LK_LEAF);
    used += n;
    return used;
}

void LimitGroup::Release(LimitGroup *group) {
    if (group == nullptr) return;
    MutexGuard g(atomlock, LK_LEAF);
    release_group_locked(group);
}

// -------------------------------------------------------------------- Socket

Socket::Socket() = default;

Socket::Socket(int descriptor) : fd(descriptor) {
    PrepareFd();
}

Socket::~Socket() {
    // Taps belong to handlers that may have gone before the socket; a
    // failing last flush must not call into them.
    callbacks.clear();
    Flush();
    if (ssl_on) {
        // One close_notify, without waiting for the peer's answer and
        // without blocking on a peer that has stopped reading.
        if (!write_failed_ && fd != -1) {
            if (!nonblocking_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
        ssl_ctx = nullptr;
        ssl_on = 0;
    }
    if (fd != -1) close(fd);
    fd = -1;
    free(in_buf);
    free(out_buf);
    in_buf = out_buf = nullptr;
    SetRate(nullptr, nullptr);
    AccountTraffic();
}

// The traffic totals are fed once, when the socket goes, so the hot read and
// write paths take no shared lock.
void Socket::AccountTraffic() {
    if (performance_log != nullptr) {
        performance_log->set_bytes_in(bytes_in);
        performance_log->set_bytes_out(bytes_out);
    }
    if (global == nullptr) return;
    if (bytes_out != 0) global->stats.Increment("network", "bytes out", (unsigned)bytes_out);
    if (bytes_in != 0) global->stats.Increment("network", "bytes in", (unsigned)bytes_in);
}

void Socket::PrepareFd() {
    if (prepared_fd_ == fd) return;
    prepared_fd_ = fd;
    nonblocking_ = false;
    is_socket_ = true;
    applied_timeout_ = -1;
    rcv_timeout_ms_ = 0;
    if (fd < 0) return;
    // Descriptors must never reach external programs, whoever opened them.
    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags != -1 && (fdflags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC);
    int flags = fcntl(fd, F_GETFL);
    nonblocking_ = flags != -1 && (flags & O_NONBLOCK) != 0;
    ApplyWriteTimeout();
}

// The kernel bounds each blocking send: a peer that takes nothing for the
// whole time-out makes the send return EAGAIN.  This also covers SSL_write,
// which writes through the same descriptor.  The option stays on the
// descriptor, so it is set again only when the time-out changes: the road
// sets it before every request on a kept-alive connection.
void Socket::ApplyWriteTimeout() {
    if (fd < 0 || !is_socket_ || applied_timeout_ == write_timeout_) return;
    struct timeval tv;
    tv.tv_sec = write_timeout_;
    tv.tv_usec = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) {
        applied_timeout_ = write_timeout_;
    } else if (errno == ENOTSOCK) {
        is_socket_ = false;
    }
}

void Socket::SetWriteTimeout(int seconds) {
    write_timeout_ = seconds >= 1 ? seconds : SOCKET_WRITE_TIMEOUT;
    if (prepared_fd_ == fd) ApplyWriteTimeout();
    else PrepareFd();
}

// A receive time-out bounds every blocking read of the descriptor, so it
// is set only for ReadWaiting and taken off before a read that must block
// for as long as it takes.  Like the send time-out it stays while unchanged.
bool Socket::SetReceiveTimeout(int ms) {
    if (rcv_timeout_ms_ == ms) return true;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    rcv_timeout_ms_ = ms;
    return true;
}

int Socket::Blocking(bool on) {
    PrepareFd();
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    int r = fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (r != -1) nonblocking_ = !on;
    return r;
}

uint32_t Socket::SslPending() const {
    if (!ssl_on) return 0;
    int n = SSL_pending(ssl);
    return n > 0 ? (uint32_t)n : 0;
}

uint32_t Socket::Buffered() const {
    return in_len + SslPending();
}

// Waits until fd reports one of events or the deadline passes.  Input
// counts as readable also when the peer has hung up: what it sent before
// closing is still there to read.
bool Socket::WaitFor(short events, int64_t deadline_ms) {
    for (int i = 0; i < kWaitInterruptions; i++) {
        int64_t left = deadline_ms - now_ms();
        if (left < 0) left = 0;
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (r == 1) {
            if (p.revents & POLLNVAL) return false;
            // A peer that answered and then reset or hung up leaves its
            // answer readable: the read that follows returns it, and then
            // the end or the error.
            if ((events & POLLIN) && (p.revents & (POLLERR | POLLHUP))) return true;
            if (p.revents & POLLERR) return false;
            return (p.revents & events) != 0;
        }
        if (r == 0) return false;
        if (errno != EINTR) return false;  // EINTR: a signal, wait again
    }
    return false;
}

// ---------------------------------------------------------------- buffers

void Socket::Clear(int which) {
    if (which == 0) {
        in_len = 0;
        if (in_capacity > SOCKET_BUFFER_STEP) {
            free(in_buf);
            in_buf = nullptr;
            in_capacity = 0;
        }
    } else {
        out_len = 0;
        out_head_ = 0;
        if (out_capacity > SOCKET_BUFFER_STEP) {
            free(out_buf);
            out_buf = nullptr;
            out_capacity = 0;
        }
    }
}

void Socket::Resize(uint32_t len, int which) {
    if (len == 0) {
        Clear(which);
        return;
    }
    if (which != 0) QueueCompact();
    char *&buf = which == 0 ? in_buf : out_buf;
    uint32_t &cap = which == 0 ? in_capacity : out_capacity;
    uint32_t &blen = which == 0 ? in_len : out_len;
    if (!(len <= cap && (uint64_t)cap < (uint64_t)len + SOCKET_BUFFER_STEP)) {
        uint32_t want = round_to_step(len);
        char *block = (char *)xrealloc(buf, want);
        if (block == nullptr) VK_FATAL_ALLOC(want);
        buf = block;
        cap = want;
    }
    blen = len;
}

void Socket::InputConsume(uint32_t n) {
    if (n >= in_len) {
        Clear(0);
        return;
    }
    memmove(in_buf, in_buf + n, in_len - n);
    Resize(in_len - n, 0);
}

// The queue drains from its head without moving the rest, so a long queue
// costs one copy in and one out whatever the size of each push.
void Socket::QueueCompact() {
    if (out_head_ == 0) return;
    if (out_len > 0) memmove(out_buf, out_buf + out_head_, out_len);
    out_head_ = 0;
}

void Socket::QueueAppend(const char *p, uint32_t n) {
    if (n == 0) return;
    // Bytes past 4 GiB cannot be counted by the 32-bit length.
    if ((uint64_t)out_len + n > UINT32_MAX) VK_FATAL_ALLOC((size_t)out_len + n);
    if ((uint64_t)out_head_ + out_len + n > out_capacity) {
        if (out_head_ >= out_len) {
            // At least half the block is sent bytes: moving the rest is paid
            // for by them.
            uint32_t old = out_len;
            Resize(old + n, 1);
            memcpy(out_buf + old, p, n);
            return;
        }
        uint64_t total = (uint64_t)out_head_ + out_len + n;
        if (total > UINT32_MAX) VK_FATAL_ALLOC((size_t)total);
        uint32_t want = round_to_step((uint32_t)total);
        char *block = (char *)xrealloc(out_buf, want);
        if (block == nullptr) VK_FATAL_ALLOC(want);
        out_buf = block;
        out_capacity = want;
    }
    memcpy(out_buf + out_head_ + out_len, p, n);
    out_len += n;
}

void Socket::QueueConsume(uint32_t n) {
    if (n >= out_len) {
        Clear(1);
        return;
    }
    out_head_ += n;
    out_len -= n;
}

void Socket::DropQueue() {
    Clear(1);
    ssl_retry_len_ = 0;
}

int Socket::PushFront(const char *bytes, int len) {
    int old = (int)in_len;
    if (len <= 0 || bytes == nullptr) return old;
    Resize(in_len + (uint32_t)len, 0);
    memmove(in_buf + len, in_buf, (size_t)old);
    memcpy(in_buf, bytes, (size_t)len);
    return old;
}

// ----------------------------------------------------------------- throttle

uint32_t Socket::Throttle(int which) {
    LimitGroup *g = which == 1 ? write_limit : read_limit;
    if (g == nullptr) return 0;
    MutexGuard guard(g->lock, LK_LEAF);
    struct timeval now = mono_timeval();
    if (g->used == 0) {
        g->window_start = now;
        return (uint32_t)g->quota;
    }
    int64_t elapsed = elapsed_ms(g->window_start, now);
    if (elapsed < 0) elapsed = 0;
    if (elapsed >= 100) {
        g->used = 0;
        g->window_start = now;
        int quota = g->quota;
        guard.release();
        sched_yield();
        return (uint32_t)quota;
    }
    if (g->used < g->quota) {
        int left = g->quota - g->used;
        guard.release();
        sched_yield();
        return (uint32_t)left;
    }
    // The window is spent.  Sleeping under the lock makes every socket of
    // the group wait for the same next window.
    usleep((useconds_t)((100 - elapsed) * 1000));
    g->used = 0;
    g->window_start = mono_timeval();
    int quota = g->quota;
    guard.release();
    sched_yield();
    return (uint32_t)quota;
}

void Socket::SetRate(LimitGroup *read, LimitGroup *write) {
    MutexGuard g(atomlock, LK_LEAF);
    // New references first: the same group may be both old and new.
    if (read != nullptr) read->New();
    if (write != nullptr) write->New();
    LimitGroup *old_read = read_limit;
    LimitGroup *old_write = write_limit;
    read_limit = read;
    write_limit = write;
    release_group_locked(old_write);
    release_group_locked(old_read);
}

void Socket::CountIn(uint32_t n) {
    if (read_limit != nullptr) read_limit->Incr((int)n);
    bytes_in += n;
}

void Socket::CountOut(uint32_t n) {
    if (write_limit != nullptr) write_limit->Incr((int)n);
    bytes_out += n;
}

// --------------------------------------------------------------------- input

// One read of at most n bytes.  With wait_first the caller has already
// waited for input, or wants the descriptor's own blocking; otherwise a
// plain socket is read without blocking first and polled only when nothing
// is there, so input that has arrived costs one call and no poll.
int Socket::ReadOnce(char *dst, uint32_t n, int64_t deadline_ms, bool wait_first) {
    // Without a deadline a blocking read waits as long as it takes.
    if (deadline_ms < 0 && rcv_timeout_ms_ != 0 && !SetReceiveTimeout(0)) return -1;
    if (!ssl_on) {
        bool probe = !wait_first;
        for (int i = 0; i < kEintrRetries; i++) {
            ssize_t r = probe ? recv(fd, dst, n, MSG_DONTWAIT) : read(fd, dst, n);
            if (r >= 0) return (int)r;
            if (errno == EINTR) continue;  // a signal: read again
            if (!probe || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
            // Nothing yet.  A zero wait is over already; else wait within
            // the caller's time and read what came.
            if (deadline_ms - now_ms() <= 0) return -1;
            if (!WaitFor(POLLIN, deadline_ms)) return -1;
            probe = nonblocking_;
        }
        return -1;
    }
    for (int i = 0; i < kSslReadRounds; i++) {
        ERR_clear_error();
        int r = SSL_read(ssl, dst, (int)n);
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
        // A handshake record came instead of data, or the descriptor is
        // non-blocking: wait within the caller's time, or block as a plain
        // read would.
        if (nonblocking_ && deadline_ms < 0) {
            errno = EAGAIN;
            return -1;
        }
        if (deadline_ms >= 0 &&
            !WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_ms))
            return -1;
    }
    return -1;
}

int Socket::Deliver(char *buf, int n) {
    if (CallBackEvent(SOCKET_EVENT_READ, n, buf) == -1) return -1;
    return n;
}

int Socket::Read(char *buf, int len, int timeout) {
    int timeout_ms = -1;
    if (timeout >= 0) timeout_ms = timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
    return ReadMs(buf, len, timeout_ms, true);
}

int Socket::ReadMs(char *buf, int len, int timeout_ms, bool capped) {
    if (len < -1 || (len > 0 && buf == nullptr)) return -1;
    if (len == 0) return 0;
    if (len == -1 && capped && in_len >= SOCKET_INPUT_MAX) return -1;
    PrepareFd();
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;

    // Decoded SSL bytes are input as good as buffered ones: polling the
    // descriptor for them would wait for bytes that already came.  A plain
    // socket with nothing buffered is not polled here: ReadOnce tries the
    // read first and waits only when it finds nothing.  Bytes already
    // buffered still wait for more first, as they always have.
    bool probe = deadline >= 0 && !ssl_on && is_socket_ && (len == -1 || in_len == 0);
    if (deadline >= 0 && !probe && (len == -1 || in_len < (uint32_t)len) && SslPending() == 0) {
        if (!WaitFor(POLLIN, deadline)) return -1;
    }

    int delivered = 0;
    if (len != -1 && in_len > 0) {
        uint32_t take = in_len < (uint32_t)len ? in_len : (uint32_t)len;
        memcpy(buf, in_buf, take);
        if (take == (uint32_t)len) {
            InputConsume(take);
            return Deliver(buf, len);
        }
        Clear(0);
        delivered = (int)take;
    }

    uint32_t n = Throttle(0);
    if (n == 0 || n > (uint32_t)BLOCKSIZE) n = (uint32_t)BLOCKSIZE;
    if (len == -1) {
        char *scratch = read_scratch();
        int r = ReadOnce(scratch, n, deadline, !probe);
        if (r > 0) {
            CountIn((uint32_t)r);
            uint32_t old = in_len;
            Resize(old + (uint32_t)r, 0);
            memcpy(in_buf + old, scratch, (size_t)r);
        }
        return r;
    }
    // Straight into the caller's block: a relayed block costs one read.
    uint32_t want = (uint32_t)(len - delivered);
    if (want > n) want = n;
    int r = ReadOnce(buf + delivered, want, deadline, !probe);
    if (r > 0) {
        CountIn((uint32_t)r);
        delivered += r;
    }
    if (delivered == 0) return r;
    return Deliver(buf, delivered);
}

int Socket::ReadWaiting(int timeout_ms) {
    PrepareFd();
    // A zero time-out would be none at all; buffered or decoded input, a
    // descriptor without socket options or a non-blocking one read as ever.
    if (timeout_ms <= 0 || ssl_on || !is_socket_ || nonblocking_ || in_len > 0 ||
        !SetReceiveTimeout(timeout_ms))
        return ReadMs(nullptr, -1, timeout_ms < 0 ? 0 : timeout_ms, true);
    int64_t deadline = now_ms() + timeout_ms;
    uint32_t n = Throttle(0);
    if (n == 0 || n > (uint32_t)BLOCKSIZE) n = (uint32_t)BLOCKSIZE;
    char *scratch = read_scratch();
    ssize_t r = recv(fd, scratch, n, 0);
    if (r > 0) {
        CountIn((uint32_t)r);
        Resize((uint32_t)r, 0);
        memcpy(in_buf, scratch, (size_t)r);
        return (int)r;
    }
    if (r == 0) return 0;
    if (errno != EINTR) return -1;  // EAGAIN: the time-out
    // A signal cut the wait short: the rest of it is waited as Read does.
    int64_t left = deadline - now_ms();
    return left > 0 ? ReadMs(nullptr, -1, (int)left, true) : -1;
}

int Socket::ReadNow(char *buf, int len) {
    if (len <= 0 || buf == nullptr) return -1;
    PrepareFd();
    if (Buffered() > 0) return ReadMs(buf, len, -1, true);
    if (ssl_on || !is_socket_) return SOCKET_AGAIN;
    uint32_t n = Throttle(0);
    if (n == 0 || n > (uint32_t)BLOCKSIZE) n = (uint32_t)BLOCKSIZE;
    uint32_t want = (uint32_t)len < n ? (uint32_t)len : n;
    for (int i = 0; i < kEintrRetries; i++) {
        ssize_t r = recv(fd, buf, want, MSG_DONTWAIT);
        if (r > 0) {
            CountIn((uint32_t)r);
            return Deliver(buf, (int)r);
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;  // a signal: read again
        return errno == EAGAIN || errno == EWOULDBLOCK ? SOCKET_AGAIN : -1;
    }
    return -1;
}

int Socket::GetLine(char *dst, int size, int timeout) {
    uint32_t limit = size > SOCKET_LINE_MAX ? (uint32_t)size : (uint32_t)SOCKET_LINE_MAX;
    int64_t deadline = -1;
    if (timeout >= 0)
        deadline = now_ms() + (int64_t)(timeout > INT_MAX / 1000 ? INT_MAX / 1000 : timeout) * 1000;
    uint32_t searched = 0;
    int last = 0;
    const char *nl = nullptr;
    // Each round buffers at least one more byte or returns, and the
    // buffered length is capped by limit.
    for (bool first = true;; first = false) {
        if (in_len > searched)
            nl = (const char *)memchr(in_buf + searched, '\n', in_len - searched);
        if (nl != nullptr) break;
        searched = in_len;
        if (in_len >= limit) return -1;
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0 && !first) return -1;
            wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : (int)left);
        }
        int r = ReadMs(nullptr, -1, wait_ms, false);
        if (r <= 0) return r;
        last = r;
    }
    uint32_t line = (uint32_t)(nl - in_buf) + 1;
    int result;
    if (size == -1) {
        result = last;
    } else if (size <= 0 || dst == nullptr) {
        result = 0;  // nowhere to copy to
    } else {
        uint32_t n = line < (uint32_t)size ? line : (uint32_t)size;
        memcpy(dst, in_buf, n);
        if (n < (uint32_t)size) dst[n] = '\0';
        else dst[n - 1] = '\0';
        result = (int)n;
    }
    InputConsume(line);
    return result;
}

// -------------------------------------------------------------------- output

// Sends n bytes from p.  A blocking descriptor sends them all, as a blocking
// write would, each call bounded by the write time-out (SEND_TIMEOUT when
// the peer took nothing for that long).  A non-blocking one makes one
// attempt (SEND_AGAIN for what it could not take).  *sent counts what went
// out whatever the outcome.
int Socket::SendBytes(const char *p, uint32_t n, uint32_t *sent) {
    PrepareFd();
    *sent = 0;
    int interrupted = 0;
    while (*sent < n) {
        const char *at = p + *sent;
        uint32_t left = n - *sent;
        if (ssl_on) {
            ERR_clear_error();
            int w = SSL_write(ssl, at, (int)(left > INT_MAX ? INT_MAX : left));
            if (w > 0) {
                *sent += (uint32_t)w;
                ssl_retry_len_ = 0;
                continue;
            }
            int e = SSL_get_error(ssl, w);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                // The library holds part of this record: the next write must
                // repeat the same bytes, which stay at the queue's head.
                ssl_retry_len_ = left;
                ssl_want_read_ = e == SSL_ERROR_WANT_READ;
                return nonblocking_ ? SEND_AGAIN : SEND_TIMEOUT;
            }
            return SEND_FAILED;
        }
        ssize_t w = is_socket_ ? send(fd, at, left, MSG_NOSIGNAL) : write(fd, at, left);
        if (w > 0) {
            *sent += (uint32_t)w;
            if (nonblocking_ && *sent < n) return SEND_AGAIN;
            continue;
        }
        if (w == -1 && errno == EINTR && ++interrupted < kEintrRetries) continue;
        if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return nonblocking_ ? SEND_AGAIN : SEND_TIMEOUT;
        return SEND_FAILED;
    }
    return SEND_DONE;
}

// One send of the whole queue followed by n bytes from p, for a plain
// blocking socket.  *sent counts what went out, queue bytes first; the
// caller accounts for them.
int Socket::SendWithQueue(const char *p, uint32_t n, uint32_t *sent) {
    PrepareFd();
    *sent = 0;
    struct iovec iov[2];
    iov[0].iov_base = out_buf + out_head_;
    iov[0].iov_len = out_len;
    iov[1].iov_base = const_cast<char *>(p);
    iov[1].iov_len = n;
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (int i = 0; i < kEintrRetries; i++) {
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w >= 0) {
            *sent = (uint32_t)w;
            return SEND_DONE;
        }
        if (errno == EINTR) continue;  // a signal before any byte went: again
        // The send time-out ran out with nothing taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SEND_TIMEOUT;
        return SEND_FAILED;
    }
    return SEND_FAILED;
}

int Socket::Failed() {
    CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    return -1;
}

// One push of the queue's head.  Result: bytes sent (0: the socket took
// nothing now), -1 on failure; a time-out drops the queue for good.
int Socket::Push() {
    uint32_t n;
    if (ssl_retry_len_ != 0 && ssl_retry_len_ <= out_len) {
        n = ssl_retry_len_;
    } else {
        n = Throttle(1);
        if (n == 0 || n > out_len) n = out_len;
    }
    uint32_t sent = 0;
    int st = SendBytes(out_buf + out_head_, n, &sent);
    if (sent > 0) {
        CountOut(sent);
        QueueConsume(sent);
    }
    if (st == SEND_TIMEOUT) {
        write_failed_ = true;
        DropQueue();
        return -1;
    }
    if (st == SEND_FAILED) return -1;
    return (int)sent;
}

// Pushes until at most bound bytes are queued.  Every byte that moves
// restarts the time-out; a peer that takes nothing for the whole of it
// fails the transfer and the queue is dropped.
int Socket::Drain(uint32_t bound) {
    int64_t deadline = now_ms() + (int64_t)write_timeout_ * 1000;
    int idle = 0;
    while (out_len > bound) {
        int r = Push();
        if (r == -1) return -1;
        if (r > 0) {
            deadline = now_ms() + (int64_t)write_timeout_ * 1000;
            idle = 0;
            continue;
        }
        if (now_ms() >= deadline || ++idle > kDrainIdleRounds) {
            write_failed_ = true;
            DropQueue();
            return -1;
        }
        WaitFor(ssl_retry_len_ != 0 && ssl_want_read_ ? POLLIN : POLLOUT, deadline);
    }
    return 0;
}

int Socket::Hold(const char *buf, int len) {
    if (write_failed_) return Failed();
    if (len < 0 || (len > 0 && buf == nullptr)) return -1;
    if (len == 0) return 0;
    QueueAppend(buf, (uint32_t)len);
    CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char *>(buf));
    return 0;
}

int Socket::Write(const char *buf, int len) {
    if (write_failed_) return Failed();
    int pushed = 0;
    uint32_t sent = 0;
    // Queued bytes (a held header, held blocks of a body) and these leave
    // with one call when nothing stands between them.
    if (out_len > 0 && len > 0 && buf != nullptr && JoinsWrites()) {
        uint32_t queued = out_len;
        uint32_t got = 0;
        int st = SendWithQueue(buf, (uint32_t)len, &got);
        if (got > 0) CountOut(got);
        QueueConsume(got < queued ? got : queued);
        if (st == SEND_TIMEOUT) {
            write_failed_ = true;
            DropQueue();
            return Failed();
        }
        if (st == SEND_FAILED) return Failed();
        // A part of the queue is still there: the ordinary way below sends it.
        if (got > queued) sent = got - queued;
    }
    if (out_len > 0) {
        pushed = Push();
        if (pushed == -1) return Failed();
    }
    if (len == -1) return pushed;
    if (len < -1 || (len > 0 && buf == nullptr)) return -1;
    if (len == 0) return 0;
    uint32_t ulen = (uint32_t)len;
    // Only a throttled socket that may wait holds its writer back; a
    // non-blocking one is driven by a caller that must not wait here.
    bool pushback = write_limit != nullptr && !nonblocking_;

    if (out_len > 0) {
        if (pushback && (uint64_t)out_len + ulen > SOCKET_THROTTLE_QUEUE_MAX) {
            uint32_t keep = ulen < SOCKET_THROTTLE_QUEUE_MAX ? SOCKET_THROTTLE_QUEUE_MAX - ulen : 0;
            if (Drain(keep) == -1) return Failed();
        }
        if (out_len > 0) {
            QueueAppend(buf, ulen);
            CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char *>(buf));
            return 0;
        }
    }

    while (sent < ulen) {
        uint32_t n = Throttle(1);
        if (n == 0 || ulen - sent < n) n = ulen - sent;
        uint32_t got = 0;
        int st = SendBytes(buf + sent, n, &got);
        if (got > 0) CountOut(got);
        sent += got;
        if (st == SEND_TIMEOUT) {
            write_failed_ = true;
            DropQueue();
            return Failed();
        }
        if (st == SEND_FAILED) return Failed();
        if (st == SEND_AGAIN) break;
        // Throttled: the caller waits until only the bound is left to queue.
        if (!pushback || ulen - sent <= SOCKET_THROTTLE_QUEUE_MAX) break;
    }
    if (sent < ulen) QueueAppend(buf + sent, ulen - sent);
    CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char *>(buf));
    return (int)sent;
}

int Socket::PutSock(const char *format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    if (n < (int)sizeof small) return Write(small, n);
    auto big = scratch_block(SOCKET_PUTSOCK_MAX);
    va_start(ap, format);
    vsnprintf(big.get(), SOCKET_PUTSOCK_MAX, format, ap);
    va_end(ap);
    if (n > SOCKET_PUTSOCK_MAX - 1) n = SOCKET_PUTSOCK_MAX - 1;
    return Write(big.get(), n);
}

int Socket::Flush() {
    if (write_failed_) return Failed();
    if (out_len == 0) return 0;
    if (Drain(0) == -1) return Failed();
    return 0;
}

unsigned Socket::WriteFilebuf(const Filebuf *fb) {
    if (fb == nullptr || fb->size <= 0) return (unsigned)WriteAndFlush("", 0);
    return (unsigned)WriteAndFlush(fb->data, (size_t)fb->size);
}

// Write's result, or -1 when the flush could not deliver everything.
int Socket::WriteAndFlush(const char *data, size_t len) {
    int result = 0;
    size_t done = 0;
    // Write takes an int length; larger buffers go in pieces.
    do {
        size_t piece = len - done > (size_t)(INT_MAX / 2) ? (size_t)(INT_MAX / 2) : len - done;
        int r = Write(data + done, (int)piece);
        if (r == -1) return -1;
        result += r;
        done += piece;
    } while (done < len);
    if (Flush() == -1) return -1;
    return result;
}

// ----------------------------------------------------------------- data taps

int Socket::CallBackAdd(int (*fn)(void *, int, char *), void *data, int mask) {
    SocketCallBack cb;
    cb.fn = fn;
    cb.data = data;
    cb.id = next_callback_id++;
    cb.mask = mask;
    callbacks.push_back(cb);
    return cb.id;
}

int Socket::CallBackMaskSet(int id, int mask) {
    for (SocketCallBack &cb : callbacks) {
        if (cb.id == id) {
            cb.mask = mask;
            return mask;
        }
    }
    // Ids come only from CallBackAdd on this socket: a stranger is a
    // handler bug that would tap the wrong stream.
    VK_FATAL();
}

int Socket::CallBackMaskGet(int id) {
    for (const SocketCallBack &cb : callbacks)
        if (cb.id == id) return cb.mask;
    VK_FATAL();
}

int Socket::CallBackRemove(int id) {
    for (size_t i = 0; i < callbacks.size(); i++) {
        if (callbacks[i].id == id) {
            callbacks.erase(callbacks.begin() + (long)i);
            return 1;
        }
    }
    VK_FATAL();
}

int Socket::CallBackEvent(int event, int len, char *buf) {
    // By index: a tap may add another while the walk runs.
    for (size_t i = 0; i < callbacks.size(); i++) {
        if ((callbacks[i].mask & event) == 0) continue;
        if (callbacks[i].Call(len, buf) == -1) return -1;
    }
    return 0;
}

// ----------------------------------------------------------------------- SSL

bool Socket::Encrypt(int mode, const char *host) {
    if (mode != 1 || ssl_on || fd < 0) return false;
    PrepareFd();
    SSL_CTX *ctx = ssl_client_ctx();
    if (ctx == nullptr) return false;
    SSL *s = SSL_new(ctx);
    if (s == nullptr) return false;
    SSL_set_connect_state(s);
    if (SSL_set_fd(s, fd) != 1) {
        SSL_free(s);
        return false;
    }
    char name[256];
    // Origins sharing an address pick the site by this name.
    if (server_name(host, name, sizeof name)) SSL_set_tlsext_host_name(s, name);

    // The handshake runs non-blocking so that a server that never answers
    // cannot hold the worker beyond the time-out.
    bool was_nonblocking = nonblocking_;
    int flags = fcntl(fd, F_GETFL);
    if (!was_nonblocking && flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int64_t deadline = now_ms() + (int64_t)write_timeout_ * 1000;
    bool ok = false;
    for (int i = 0; i < kHandshakeRounds; i++) {
        ERR_clear_error();
        int r = SSL_connect(s);
        if (r == 1) {
            ok = true;
            break;
        }
        int e = SSL_get_error(s, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (!WaitFor(POLLIN, deadline)) break;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(POLLOUT, deadline)) break;
        } else {
            break;
        }
    }
    if (!was_nonblocking && flags != -1) fcntl(fd, F_SETFL, flags);
    if (!ok) {
        SSL_free(s);
        return false;
    }
    ssl = s;
    ssl_ctx = ctx;
    ssl_on = 1;
    return true;
}
