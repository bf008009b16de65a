#include "clientpool.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "lock.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "performance.h"
#include "socket.h"
#include "threads.h"

int new_client = 0;
void (*clientpool_after_poll_for_test)() = nullptr;

namespace {
// Idle times are measured on the monotonic clock, so setting the wall clock
// neither closes every pooled client at once nor keeps them for ever.
time_t pool_clock() { return (time_t)(now_ms() / 1000); }

// Runs f with the connection's client id as this thread's log context, then
// puts the thread's own id back (a worker may be the one cleaning).
template <typename F>
void as_client(CONNECTION_T *conn, F f) {
    unsigned previous = thread_clientid_or_zero();
    thread_set_clientid(conn->client_id);
    f();
    thread_set_clientid(previous);
}

void close_connection(CONNECTION_T *conn) {
    as_client(conn, [conn] { net_close(conn); });
}

void clean_all_for_fd_failure() {
    if (global != nullptr && global->clientpool != nullptr) global->clientpool->Clean();
}

// Errors and hang-ups are always reported; one event per arming, so an
// entry is judged once and a worker reading the socket is never raced.
constexpr uint32_t CLIENT_EVENTS = EPOLLIN | EPOLLONESHOT;
// Events taken per wait; more stay pending for the next pass.
constexpr int EVENTS_PER_PASS = 256;
// Bounds the wake-pipe drain of one pass at four times a default pipe's
// capacity; bytes left would only make the next poll return at once.
constexpr int WAKE_DRAIN_READS = 64;
}  // namespace

ClientPool::ClientPool() {
    mutex_init_adaptive(&lock);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&tick_cond_, &ca);
    pthread_condattr_destroy(&ca);
    // Non-blocking on both ends: Wakeup never stalls an accepting or serving
    // thread behind a full pipe, and the drain stops when the pipe is empty.
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) == -1) {
        LOG_SYSCALL("pipe", "client pool failed to create its wakepipe");
        VK_FATAL();
    }
    events_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (events_fd_ == -1) {
        LOG_SYSCALL("epoll_create1", "client pool failed to create its event set");
        VK_FATAL();
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;  // level: bytes left keep the next wait short
    ev.data.u64 = 0;
    if (epoll_ctl(events_fd_, EPOLL_CTL_ADD, wake_pipe[0], &ev) == -1) {
        LOG_SYSCALL("epoll_ctl", "client pool failed to watch its wakepipe");
        VK_FATAL();
    }
}

ClientPool::~ClientPool() {
    Clean();
    close(events_fd_);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    pthread_cond_destroy(&tick_cond_);
    pthread_mutex_destroy(&lock);
}

void ClientPool::Add(CONNECTION_T *conn) {
    // The section's lock comes before the pool's mutex in the lock order, so
    // the limit is decided here, while the caller still owns the record.
    int limit = general_timeout_get(conn, GENERAL_TIMEOUT_REQUEST);
    add_at(conn, pool_clock(), limit);
}

void ClientPool::add_for_test(CONNECTION_T *conn, time_t added, int idle_limit) {
    add_at(conn, added, idle_limit);
}

void ClientPool::add_at(CONNECTION_T *conn, time_t added, int idle_limit) {
    // Only a connection with a client socket can be polled.
    VK_ASSERT(conn != nullptr && conn->client != nullptr);
    bool wake = false;
    {
        MutexGuard g(lock);
        clientpool_t e;
        e.conn = conn;
        e.added = added;
        e.idle_limit = idle_limit;
        e.serial = next_serial_++;
        entries.push_back(e);
        by_serial_[e.serial] = std::prev(entries.end());
        if (conn->requests == 0) new_client++;
        // Armed under the mutex: once the entry is listed, Clean may close
        // the connection as soon as the mutex is free.
        arm_locked(e);
        if (conn->client->Buffered() > 0) {
            buffered_added_ = true;
            wake = true;
        }
        // A client just accepted has no worker that will look for its
        // request next (next_ready): while the pool thread waits long and no
        // worker waits on the set, nobody would see it come.
        if (conn->requests == 0 && long_waiting_ && !leading_) pthread_cond_signal(&tick_cond_);
    }
    if (wake) Wakeup();
}

void ClientPool::arm_locked(const clientpool_t &e) {
    int fd = e.conn->client->fd;
    if (fd < 0) return;  // judged by the idle walk alone
    struct epoll_event ev = {};
    ev.events = CLIENT_EVENTS;
    ev.data.u64 = e.serial;
    if ((size_t)fd >= registered_.size()) registered_.resize((size_t)fd + 1, 0);
    // A descriptor stays registered while its connection lives (disarmed
    // after its event) and leaves the set when it is closed.
    bool known = registered_[fd] == e.conn->client_id && e.conn->client_id != 0;
    int rc = epoll_ctl(events_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc == -1 && (errno == ENOENT || errno == EEXIST))
        rc = epoll_ctl(events_fd_, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc == -1) {
        LOG_SYSCALL("epoll_ctl", "client pool failed to watch a client");
        registered_[fd] = 0;
        return;  // the idle walk still closes it in time
    }
    registered_[fd] = e.conn->client_id;
}

void ClientPool::Wakeup() {
    const char byte = 0;
    for (int tries = 0; tries < 3; tries++) {
        if (write(wake_pipe[1], &byte, 1) == 1) return;
        // EAGAIN: the pipe is full, hence readable: the wake-up is pending.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != EINTR) {
            LOG_SYSCALL("write", "client pool failed to write to wakepipe");
            return;
        }
    }
}

void ClientPool::Poll() {
    for (;;) {
        // Read afresh every pass.  A time-out below one second would turn
        // the pool thread into a busy loop.
        int t = CLIENT_POOL_TIMEOUT < 1 ? 1 : CLIENT_POOL_TIMEOUT;
        int wait_ms = t > INT_MAX / 1000 ? INT_MAX : t * 1000;
        pass(wait_ms, pool_clock());
    }
}

void ClientPool::poll_pass_for_test(int wait_ms, time_t start) { pass(wait_ms, start); }

void ClientPool::drain_wake_pipe(int pooled) {
    char scratch[4096];
    int total = 0;
    for (int i = 0; i < WAKE_DRAIN_READS; i++) {
        ssize_t r = read(wake_pipe[0], scratch, sizeof scratch);
        if (r > 0) {
            total += (int)r;
            if ((size_t)r < sizeof scratch) break;
            continue;
        }
        if (r == -1 && errno == EINTR) continue;
        if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r == -1) {
            // Named after the pool's thread body, as every line of its pass is.
            log_syscall("read", errno, "Poll", "client pool failed to read from wakepipe");
            putlog(LOG_ADVICE, "system unstable, please restart the service");
        }
        break;
    }
    if (total > 0)
        LOG_DEBUGF("client pool: size:%d poll received wakeup %d signals", pooled, total);
}

void ClientPool::pass(int wait_ms, time_t start) {
    int taken;
    int pooled;
    uint64_t boundary;
    {
        MutexGuard g(lock);
        taken = new_client;
        new_client = 0;
        pooled = (int)entries.size();
        // Entries that arrive during the wait are judged by a later pass.
        boundary = next_serial_;
    }
    performance_log->set_clients_in_pool(pooled);
    if (taken >= 1) performance_log->set_connections_handled(taken);
    give_back_memory();

    struct epoll_event events[EVENTS_PER_PASS];
    Tick tick;
    bool leading;
    {
        MutexGuard g(lock);
        tick = tick_wait_locked(POOL_TICK_MS, wait_ms);
        leading = leading_;
    }
    int ready = 0;
    if (tick == TICK_ELAPSED) {
        // Workers that took connections since the last tick keep up, and
        // one more is brought in per tick for a backlog that lasts (one
        // held up by its server leaves the others to serve).  None taken
        // means the serving workers are all held up: every ready
        // connection goes to a worker.
        unsigned long taken = taken_.load(std::memory_order_relaxed);
        bool keeping_up = taken != taken_at_tick_;
        taken_at_tick_ = taken;
        // A worker waiting on the set takes what comes: nobody is held up.
        int want = leading ? 0 : keeping_up ? 1 : EVENTS_PER_PASS;
        if (want > 0) ready = epoll_wait(events_fd_, events, want, 0);
    } else {
        // Woken (the last worker stopped, a connection may be watched by
        // nobody, or the wake pipe wants draining) or no worker serves:
        // every ready connection is the pool's.
        ready = epoll_wait(events_fd_, events, EVENTS_PER_PASS, tick == TICK_NONE ? wait_ms : 0);
    }
    if (ready == -1) {
        int e = errno;
        if (e == EINTR) return;
        log_syscall("poll", e, "Poll", "client pool poll failed, socket unavailable");
        fd_failure();
        return;
    }
    if (clientpool_after_poll_for_test != nullptr) clientpool_after_poll_for_test();

    // Entries are judged under the mutex and leave the list there, so each
    // has exactly one fate even when Clean runs at the same time; handing
    // over and closing happen after the mutex is released.
    std::vector<CONNECTION_T *> handoff;
    std::vector<CONNECTION_T *> closing;
    bool woken = false;
    {
        MutexGuard g(lock);
        auto leave = [this](Entry it) {
            by_serial_.erase(it->serial);
            entries.erase(it);
        };
        for (int i = 0; i < ready; i++) {
            uint64_t serial = events[i].data.u64;
            if (serial == 0) {
                woken = true;
                continue;
            }
            auto found = by_serial_.find(serial);
            if (found == by_serial_.end()) continue;  // left the pool meanwhile
            Entry it = found->second;
            // A reset or hung-up client is closed even when the kernel also
            // reports it readable: nobody could receive an answer.
            if (events[i].events & (EPOLLERR | EPOLLHUP)) closing.push_back(it->conn);
            else handoff.push_back(it->conn);
            leave(it);
        }
        if (start != walked_ || buffered_added_) {
            walked_ = start;
            buffered_added_ = false;
            for (auto it = entries.begin(); it != entries.end();) {
                Entry here = it++;
                if (here->serial >= boundary) break;  // list order is serial order
                // Input already buffered in the socket counts as readable,
                // since no event reports it.
                if (here->conn->client->Buffered() > 0) handoff.push_back(here->conn);
                else if (start - here->added >= here->idle_limit) closing.push_back(here->conn);
                else continue;
                leave(here);
            }
        }
    }
    if (woken) drain_wake_pipe(pooled);

    int failed = 0;
    for (CONNECTION_T *conn : handoff) {
        as_client(conn, [conn, &failed] {
            // No idle worker and no new thread: the client is closed rather
            // than left waiting with a request nobody reads.
            if (process_new(conn) < 0) {
                net_close(conn);
                failed++;
            }
        });
    }
    for (CONNECTION_T *conn : closing) close_connection(conn);
    if (failed > 0) performance_log->set_threading_error(failed);
}

void ClientPool::give_back_memory() {
    // Each worker thread allocates from an arena of its own, and what a
    // burst of clients freed stays with those arenas after its threads are
    // gone: hundreds of connections would leave the process tens of
    // megabytes larger for good.
    int64_t now = now_ms();
    if (now - trimmed_ms_ < MEMORY_TRIM_MS) return;
    trimmed_ms_ = now;
    malloc_trim(0);
}

ClientPool::Tick ClientPool::tick_wait_locked(int ms, int long_ms) {
    if (busy_workers_ == 0) return TICK_NONE;
    // Nobody can be held up while nothing is pooled, or while the only busy
    // worker waits on the set itself; a worker that changes either wakes
    // this thread (next_ready).
    long_waiting_ = entries.empty() || (leading_ && busy_workers_ == 1);
    if (long_waiting_) ms = long_ms;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
    }
    ticking_ = true;
    int rc = pthread_cond_timedwait(&tick_cond_, &lock, &until);
    ticking_ = false;
    long_waiting_ = false;
    return rc == ETIMEDOUT ? TICK_ELAPSED : TICK_WOKEN;
}

void ClientPool::worker_busy() {
    MutexGuard g(lock);
    busy_workers_++;
}

void ClientPool::worker_idle() {
    MutexGuard g(lock);
    // The last serving worker hands the watch back to the pool thread at
    // once: nobody else would look before the tick.
    if (--busy_workers_ <= 0) {
        busy_workers_ = 0;
        if (ticking_) pthread_cond_signal(&tick_cond_);
    }
}

// The entry of a ready event leaves the pool for the worker that took it.
// Null for the wake pipe (the pool thread is woken to drain it) and for an
// entry that left meanwhile; *hung_up tells that the client hung up.
CONNECTION_T *ClientPool::claim_locked(const struct epoll_event &ev, bool *hung_up) {
    *hung_up = false;
    if (ev.data.u64 == 0) {
        if (ticking_) pthread_cond_signal(&tick_cond_);
        return nullptr;
    }
    auto found = by_serial_.find(ev.data.u64);
    if (found == by_serial_.end()) return nullptr;
    Entry it = found->second;
    CONNECTION_T *conn = it->conn;
    *hung_up = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
    by_serial_.erase(it->serial);
    entries.erase(it);
    taken_.fetch_add(1, std::memory_order_relaxed);
    return conn;
}

// A claimed connection for the worker, or null when it hung up (closed
// here, without the mutex).
CONNECTION_T *ClientPool::served_or_closed(CONNECTION_T *conn, bool hung_up) {
    if (conn == nullptr || !hung_up) return conn;
    close_connection(conn);
    return nullptr;
}

CONNECTION_T *ClientPool::take_ready() {
    // Bounded: every event taken is one entry leaving the pool, and the wake
    // pipe, level-triggered, ends the loop.
    for (int tries = 0; tries < EVENTS_PER_PASS; tries++) {
        struct epoll_event ev;
        if (epoll_wait(events_fd_, &ev, 1, 0) != 1) return nullptr;
        CONNECTION_T *conn;
        bool hung_up;
        {
            MutexGuard g(lock);
            conn = claim_locked(ev, &hung_up);
        }
        if (ev.data.u64 == 0) return nullptr;
        if ((conn = served_or_closed(conn, hung_up)) != nullptr) return conn;
    }
    return nullptr;
}

CONNECTION_T *ClientPool::next_ready(int lead_ms) {
    {
        MutexGuard g(lock);
        if (leading_ || busy_workers_ > 1) {
            // Another worker leads, or the busy ones look when they finish.
            // This worker's connection, just pooled, may be watched by
            // nobody while they serve: the pool thread must look again.
            if (long_waiting_) pthread_cond_signal(&tick_cond_);
            g.release();
            return take_ready();
        }
        leading_ = true;
    }
    struct epoll_event ev;
    int ready = epoll_wait(events_fd_, &ev, 1, lead_ms);
    CONNECTION_T *conn = nullptr;
    bool hung_up = false;
    {
        MutexGuard g(lock);
        leading_ = false;
        if (ready == 1) conn = claim_locked(ev, &hung_up);
        // Serving now, this worker no longer watches the other pooled
        // connections: the pool thread does, while it serves.
        if (long_waiting_ && !entries.empty()) pthread_cond_signal(&tick_cond_);
    }
    return served_or_closed(conn, hung_up);
}

void ClientPool::Clean() {
    LOG_DEBUGF("client pool: load shedding");
    std::list<clientpool_t> gone;
    {
        MutexGuard g(lock);
        gone.swap(entries);
        by_serial_.clear();
    }
    Wakeup();
    for (clientpool_t &e : gone) close_connection(e.conn);
}

void ClientPool::load_shedding() {
    LOG_DEBUGF("client pool: load shedding");
    std::list<clientpool_t> gone;
    {
        MutexGuard g(lock);
        int count = (int)entries.size();
        while (!entries.empty() && MAXTHREADS / (count + 1) <= overload_factor) {
            by_serial_.erase(entries.front().serial);
            gone.splice(gone.end(), entries, entries.begin());
            if (count > 0) count--;
        }
    }
    if (gone.empty()) return;
    Wakeup();
    for (clientpool_t &e : gone) close_connection(e.conn);
}

void ClientPool::show_connections(Filebuf *fb) {
    struct Row {
        unsigned id;
        std::string ip;
        int requests;
        long idle;
    };
    std::vector<Row> rows;
    time_t now = pool_clock();
    {
        MutexGuard g(lock);
        rows.reserve(entries.size());
        for (const clientpool_t &e : entries)
            rows.push_back({e.conn->client_id,
                            e.conn->client_ip != nullptr ? e.conn->client_ip : "",
                            e.conn->requests, (long)(now - e.added)});
    }
    std::string out =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    bool even = true;
    for (const Row &r : rows) {
        char line[512];
        snprintf(line, sizeof line,
                 "<tr class=\"%s\"><td>%d</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                 even ? "listeven" : "listodd", (int)r.id, r.ip.c_str(), r.requests, (int)r.idle);
        out += line;
        even = !even;
    }
    out += "</table>\n";
    (void)fb->Add(out.data(), (int)out.size());
}

void clientpool_init() {
    global->clientpool = std::make_unique<ClientPool>().release();  // lives for the process
    compat_clientpool_clean = clean_all_for_fd_failure;
}

void *clientpool_thread(void *arg) {
    (void)arg;
    try {
        global->clientpool->Poll();
    } catch (...) {
        VK_FATAL();
    }
}
